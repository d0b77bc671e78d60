// The same module program written on sd-bus: a bus client on the address in
// DBUS_SESSION_BUS_ADDRESS, its own name, a filter for the method calls and a
// match for the broadcasts, an sd_bus_process / sd_bus_wait loop; commands
// built in the same wire form as the library's, without expecting a reply.
#include <systemd/sd-bus.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "bus_role.h"

namespace zel::busbench {

namespace {

struct SdState {
    RoleArgs args;
    Tally *tally;
    uint32_t ownBit;
};

void Take(SdState *st, bool api, uint32_t src, uint32_t mask, uint32_t cmd, const char *text) {
    if (src == static_cast<uint32_t>(st->args.modId)) return;
    if (api ? mask != st->ownBit : (mask & st->ownBit) == 0) return;
    st->tally->OnCommand(cmd, text);
}

// Method calls "API"; everything else goes on to the match.
int OnSdFilter(sd_bus_message *m, void *data, sd_bus_error *) {
    if (sd_bus_message_is_method_call(m, kInterface, "API") <= 0) return 0;
    auto *st = static_cast<SdState *>(data);
    uint32_t src = 0, mask = 0, cmd = 0, size = 0;
    const char *text = nullptr;
    if (sd_bus_message_has_signature(m, "uuuus") > 0 &&
        sd_bus_message_read(m, "uuuus", &src, &mask, &cmd, &size, &text) >= 0) {
        Take(st, true, src, mask, cmd, text);
    }
    return 1;
}

int OnSdSignal(sd_bus_message *m, void *data, sd_bus_error *) {
    if (sd_bus_message_is_signal(m, kInterface, "Notify") <= 0) return 0;
    auto *st = static_cast<SdState *>(data);
    uint32_t src = 0, mask = 0, cmd = 0;
    const char *text = nullptr;
    if (sd_bus_message_has_signature(m, "uuus") > 0 && sd_bus_message_read(m, "uuus", &src, &mask, &cmd, &text) >= 0) {
        Take(st, false, src, mask, cmd, text);
    }
    return 1;
}

int SendSd(sd_bus *bus, const RoleArgs &a, uint32_t cmd, const char *text) {
    sd_bus_message *m = nullptr;
    int r;
    if (a.mode == Mode::Broadcast) {
        std::string path = ObjPath(a.modId);
        r = sd_bus_message_new_signal(bus, &m, path.c_str(), kInterface, "Notify");
        if (r >= 0) r = sd_bus_message_append(m, "uuus", uint32_t(a.modId), BroadcastMask(a.modId), cmd, text);
    } else {
        std::string dest = BusName(a.targetId), path = ObjPath(a.targetId);
        r = sd_bus_message_new_method_call(bus, &m, dest.c_str(), path.c_str(), kInterface, "API");
        if (r >= 0) r = sd_bus_message_set_expect_reply(m, 0);
        if (r >= 0) {
            r = sd_bus_message_append(m, "uuuus", uint32_t(a.modId), 1u << a.targetId, cmd, uint32_t(std::strlen(text)),
                                      text);
        }
    }
    if (r >= 0) {
        r = sd_bus_send(bus, m, nullptr);
        // The write queue is full: empty it and queue again.
        if (r == -ENOBUFS && sd_bus_flush(bus) >= 0) r = sd_bus_send(bus, m, nullptr);
    }
    sd_bus_message_unref(m);
    return r < 0 ? r : 0;
}

}  // namespace

int RunRole(const RoleArgs &a) {
    sd_bus *bus = nullptr;
    const char *address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    if (address == nullptr || sd_bus_new(&bus) < 0 || sd_bus_set_address(bus, address) < 0 ||
        sd_bus_set_bus_client(bus, 1) < 0 || sd_bus_start(bus) < 0) {
        Report("error bus");
        return 1;
    }
    std::string name = BusName(a.modId);
    if (sd_bus_request_name(bus, name.c_str(), SD_BUS_NAME_REPLACE_EXISTING) < 0) {
        Report("error name");
        return 1;
    }
    static Tally tally(a);
    static SdState state{a, &tally, 1u << a.modId};
    if (sd_bus_add_match(bus, nullptr, kMatchRule, OnSdSignal, &state) < 0 ||
        sd_bus_add_filter(bus, nullptr, OnSdFilter, &state) < 0) {
        Report("error match");
        return 1;
    }
    if (a.as == "idle") ArmIdleReport();
    Report("ready");
    if (a.as == "send") {
        if (!WaitFor("go")) return 1;
        RunSendSequence(a, [&](uint32_t cmd, const char *text) { return SendSd(bus, a, cmd, text); });
        sd_bus_flush(bus);
        WaitFor("quit");
        std::_Exit(0);
    }
    while (!tally.Ended() && !tally.Stalled()) {
        int r = sd_bus_process(bus, nullptr);
        if (r < 0) break;
        if (r > 0) continue;
        // Idle, for ever (as the raw libdbus role).
        if (sd_bus_wait(bus, a.as == "idle" ? UINT64_MAX : 500000) < 0) break;
    }
    tally.ReportResult();
    std::_Exit(0);
}

}  // namespace zel::busbench
