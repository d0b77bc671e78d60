// The same module program written straight on libdbus: its own name, the
// match rule and a filter, a blocking dispatch loop
// (dbus_connection_read_write_dispatch), commands built by hand in the same
// wire form as the library's.
#include <dbus/dbus.h>

#include <cstdlib>
#include <cstring>

#include "bus_role.h"

namespace zel::busbench {

namespace {

// Runs one module process on the session bus, as sender, receiver or idle listener. RunRole
// connects, takes the bus name, adds the match and the filter, and only then reports "ready", so
// the driver starts nothing too early. A sender then pushes its commands through SendRaw and never
// dispatches. The others dispatch, which brings each message to OnRawMessage and, if it is meant
// for this module, to the Tally that RawState points to.
struct RawState {
    RoleArgs args;
    Tally *tally;
    uint32_t ownBit;
};

// Messages of other kinds go back as not yet handled so that libdbus can still treat them. An
// "API" or "Notify" that is malformed or meant for another module is swallowed here without being
// counted.
DBusHandlerResult OnRawMessage(DBusConnection *, DBusMessage *msg, void *data) {
    auto *st = static_cast<RawState *>(data);
    bool api = dbus_message_is_method_call(msg, kInterface, "API");
    bool notify = !api && dbus_message_is_signal(msg, kInterface, "Notify");
    if (!api && !notify) return DBUS_HANDLER_RESULT_NOT_YET_HANDLED;
    dbus_uint32_t src = 0, mask = 0, cmd = 0, size = 0;
    const char *text = nullptr;
    // The signature is compared first because dbus_message_get_args does not object to extra
    // arguments. text points into msg, so it may be used only until this call returns.
    bool ok =
        api ? dbus_message_has_signature(msg, "uuuus") &&
                  dbus_message_get_args(msg, nullptr, DBUS_TYPE_UINT32, &src, DBUS_TYPE_UINT32, &mask, DBUS_TYPE_UINT32,
                                        &cmd, DBUS_TYPE_UINT32, &size, DBUS_TYPE_STRING, &text, DBUS_TYPE_INVALID)
            : dbus_message_has_signature(msg, "uuus") &&
                  dbus_message_get_args(msg, nullptr, DBUS_TYPE_UINT32, &src, DBUS_TYPE_UINT32, &mask, DBUS_TYPE_UINT32,
                                        &cmd, DBUS_TYPE_STRING, &text, DBUS_TYPE_INVALID);
    if (!ok || src == static_cast<dbus_uint32_t>(st->args.modId)) return DBUS_HANDLER_RESULT_HANDLED;
    // A call must carry exactly this module's bit, a broadcast only has to include it. For module
    // 3 ownBit is 8: mask 0x0C passes in a signal but not in a call.
    if (api ? mask != st->ownBit : (mask & st->ownBit) == 0) return DBUS_HANDLER_RESULT_HANDLED;
    st->tally->OnCommand(cmd, text);
    return DBUS_HANDLER_RESULT_HANDLED;
}

// Returns 0 or -1, which RunSendSequence counts as sent or failed. A broadcast carries the
// sender's own object path, a call the addressee's.
int SendRaw(DBusConnection *conn, const RoleArgs &a, uint32_t cmd, const char *text) {
    DBusMessage *msg;
    dbus_uint32_t src = static_cast<dbus_uint32_t>(a.modId);
    dbus_uint32_t c = cmd;
    dbus_bool_t built;
    if (a.mode == Mode::Broadcast) {
        std::string path = ObjPath(a.modId);
        msg = dbus_message_new_signal(path.c_str(), kInterface, "Notify");
        if (msg == nullptr) return -1;
        dbus_uint32_t mask = BroadcastMask(a.modId);
        built = dbus_message_append_args(msg, DBUS_TYPE_UINT32, &src, DBUS_TYPE_UINT32, &mask, DBUS_TYPE_UINT32, &c,
                                         DBUS_TYPE_STRING, &text, DBUS_TYPE_INVALID);
    } else {
        std::string dest = BusName(a.targetId), path = ObjPath(a.targetId);
        msg = dbus_message_new_method_call(dest.c_str(), path.c_str(), kInterface, "API");
        if (msg == nullptr) return -1;
        dbus_uint32_t mask = 1u << a.targetId;
        dbus_uint32_t size = static_cast<dbus_uint32_t>(std::strlen(text));
        built = dbus_message_append_args(msg, DBUS_TYPE_UINT32, &src, DBUS_TYPE_UINT32, &mask, DBUS_TYPE_UINT32, &c,
                                         DBUS_TYPE_UINT32, &size, DBUS_TYPE_STRING, &text, DBUS_TYPE_INVALID);
    }
    dbus_message_set_no_reply(msg, TRUE);
    // The send only queues the message and takes its own reference, so ours is dropped whether it
    // worked or not.
    bool sent = built && dbus_connection_send(conn, msg, nullptr);
    dbus_message_unref(msg);
    return sent ? 0 : -1;
}

}  // namespace

int RunRole(const RoleArgs &a) {
    DBusError err;
    dbus_error_init(&err);
    DBusConnection *conn = dbus_bus_get(DBUS_BUS_SESSION, &err);
    if (conn == nullptr) {
        Report(std::string("error bus ") + (err.message ? err.message : ""));
        return 1;
    }
    std::string name = BusName(a.modId);
    int reply = dbus_bus_request_name(conn, name.c_str(), DBUS_NAME_FLAG_REPLACE_EXISTING, &err);
    // Waiting in the queue behind another owner also counts as failure: calls addressed to the
    // name would go to that owner.
    if (reply != DBUS_REQUEST_NAME_REPLY_PRIMARY_OWNER) {
        Report("error name");
        return 1;
    }
    // Passing err makes libdbus wait for the daemon's answer, so the match is active before
    // "ready" is reported.
    dbus_bus_add_match(conn, kMatchRule, &err);
    if (dbus_error_is_set(&err)) {
        Report("error match");
        return 1;
    }
    // Static, because the filter keeps a bare pointer to state, and state one to tally.
    static Tally tally(a);
    static RawState state{a, &tally, 1u << a.modId};
    if (!dbus_connection_add_filter(conn, OnRawMessage, &state, nullptr)) return 1;
    // Must come before "ready": without the handler, a SIGUSR1 from the driver would simply kill
    // the process.
    if (a.as == "idle") ArmIdleReport();
    Report("ready");
    if (a.as == "send") {
        if (!WaitFor("go")) return 1;
        RunSendSequence(a, [&](uint32_t cmd, const char *text) { return SendRaw(conn, a, cmd, text); });
        // Writes out what dbus_connection_send has only queued; _Exit below would drop it.
        dbus_connection_flush(conn);
        WaitFor("quit");
        std::_Exit(0);
    }
    // One message per call; the call blocks in poll while nothing is queued.
    // Idle, it waits for ever, as a module with nothing to do does; a
    // receiver looks every 500 ms whether its sender went quiet.
    const int waitMs = a.as == "idle" ? -1 : 500;
    while (!tally.Ended() && dbus_connection_read_write_dispatch(conn, waitMs)) {
        if (tally.Stalled()) break;
    }
    tally.ReportResult();
    std::_Exit(0);
}

}  // namespace zel::busbench
