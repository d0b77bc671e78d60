// The record-to-JSON converter for every record kind (the calendar, the log
// configuration update, the Wi-Fi status, a kind a module registers, a kind
// nobody converts), and the bus filter's handling of the commands it consumes
// itself, whose texts are these records' JSON.
//
// Input: a byte that picks the kind (and the command), a byte for the
// declared size, then the text.
//
// What must hold: the converter answers exactly as an independent reading of
// the text says (the same error, the same fields); what it encodes decodes to
// the same record; a null result always comes with an error; the filter
// consumes its commands and applies the Wi-Fi status it accepts.
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <nlohmann/json.hpp>

#include "Framework/libuvEngine/libuv_dbus_internal.h"
#include "zel_bus.h"
#include "zel_companion.h"
#include "zel_log.h"

namespace {

using nlohmann::json;

constexpr int kModuleKind = 100;  // registered below
constexpr int kUnknownKind = 101;

void Check(bool ok, const char *what, long got, long want, const std::string &text) {
    if (ok) return;
    std::fprintf(stderr, "companion json fuzz: %s: got %ld, want %ld for '%s'\n", what, got, want, text.c_str());
    std::abort();
}

// A module's own kind: the text itself is the record.
void *DecodeText(const char *text, int, int *pErr) {
    char *copy = strdup(text);
    if (copy == nullptr) *pErr = -ENOMEM;
    return copy;
}
char *EncodeText(const void *rec, int, int *pErr) {
    char *copy = strdup(static_cast<const char *>(rec));
    if (copy == nullptr) *pErr = -ENOMEM;
    return copy;
}

// An integer member by the converter's documented rules: missing is -EINVAL
// when required (else def), not an integer -EINVAL, outside [lo, hi] -ERANGE.
int Member(const json &obj, const char *name, int64_t lo, int64_t hi, bool required, int64_t *out) {
    auto it = obj.find(name);
    if (it == obj.end()) {
        *out = 0;
        return required ? -EINVAL : 0;
    }
    if (!it->is_number_integer()) return -EINVAL;
    if (it->is_number_unsigned()) {
        uint64_t v = it->get<uint64_t>();
        if (v > static_cast<uint64_t>(hi)) return -ERANGE;
        *out = static_cast<int64_t>(v);
        return 0;
    }
    int64_t v = it->get<int64_t>();
    if (v < lo || v > hi) return -ERANGE;
    *out = v;
    return 0;
}

// The error the converter must give for the text, with the expected record.
int Expected(const std::string &text, int kind, unsigned char *rec) {
    if (kind == kModuleKind) return 0;
    if (kind == kUnknownKind) return -ENOTSUP;
    json doc = json::parse(text, nullptr, false);
    if (doc.is_discarded() || !doc.is_object()) return -EINVAL;
    int64_t a = 0, b = 0, c = 0;
    int err;
    if (kind == JSON_WIFI_STATUS_TYPE) {
        if ((err = Member(doc, "wifiConnStatus", INT32_MIN, INT32_MAX, true, &a)) != 0) return err;
        WifiStatusRecord r{static_cast<int32_t>(a)};
        std::memcpy(rec, &r, sizeof(r));
        return 0;
    }
    if (kind == JSON_LOG_CONFIG_TYPE) {
        if ((err = Member(doc, "kind", INT32_MIN, INT32_MAX, true, &a)) != 0) return err;
        if ((err = Member(doc, "setting", 0, UINT32_MAX, true, &b)) != 0) return err;
        if ((err = Member(doc, "extra", 0, UINT32_MAX, false, &c)) != 0) return err;
        LogConfigUpdate r{};
        r.kind = static_cast<int32_t>(a);
        r.setting = static_cast<uint32_t>(b);
        r.extra = static_cast<uint32_t>(c);
        std::memcpy(rec, &r, sizeof(r));
        return 0;
    }
    // The calendar: a shorter "dayFlags" leaves the other days at 0.
    if ((err = Member(doc, "synced", INT32_MIN, INT32_MAX, false, &a)) != 0) return err;
    if ((err = Member(doc, "year", INT32_MIN, INT32_MAX, true, &b)) != 0) return err;
    auto days = doc.find("dayFlags");
    if (days == doc.end() || !days->is_array()) return -EINVAL;
    WorkDayRecord r{};
    if (days->size() > sizeof(r.dayFlags)) return -ERANGE;
    size_t i = 0;
    for (const json &d : *days) {
        int64_t v = 0;
        json holder = {{"d", d}};
        if ((err = Member(holder, "d", 0, 255, true, &v)) != 0) return err;
        r.dayFlags[i++] = static_cast<uint8_t>(v);
    }
    r.synced = static_cast<int32_t>(a);
    r.year = static_cast<int32_t>(b);
    std::memcpy(rec, &r, sizeof(r));
    return 0;
}

size_t RecordSize(int kind) {
    switch (kind) {
    case JSON_WORKDAY_TYPE: return sizeof(WorkDayRecord);
    case JSON_LOG_CONFIG_TYPE: return sizeof(LogConfigUpdate);
    case JSON_WIFI_STATUS_TYPE: return sizeof(WifiStatusRecord);
    default: return 0;
    }
}

struct Command {
    uint32_t busCmd;
    int kind;
    bool broadcast;
};

// The commands the filter consumes, and the record kind of each one's text.
constexpr Command kCommands[] = {
    {BUS_CMD_WIFI_STATUS, JSON_WIFI_STATUS_TYPE, true},
    {BUS_CMD_WORKDAY_ANSWER, JSON_WORKDAY_TYPE, false},
    {BUS_CMD_LOG_CONFIG, JSON_LOG_CONFIG_TYPE, false},
    {BUS_CMD_LOG_CONFIG, JSON_LOG_CONFIG_TYPE, true},
    {BUS_CMD_CFG_NOTIFY, JSON_WIFI_STATUS_TYPE, true},
    {0, JSON_WIFI_STATUS_TYPE, false},
    {0, JSON_WIFI_STATUS_TYPE, true},
};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    JsonRegisterType(kModuleKind, DecodeText, EncodeText);
    // The filter's log lines stay inside the process.
    ZEL_DisableLogOut();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 2) return 0;
    static const int kKinds[] = {JSON_WORKDAY_TYPE, JSON_LOG_CONFIG_TYPE, JSON_WIFI_STATUS_TYPE, kModuleKind,
                                 kUnknownKind};
    std::string text(reinterpret_cast<const char *>(data + 2), size - 2);
    text = text.substr(0, std::strlen(text.c_str()));  // a C text, as the bus gives it
    const int kind = kKinds[data[0] % 5];

    unsigned char want[sizeof(WorkDayRecord)] = {};
    const int wantErr = Expected(text, kind, want);
    int err = 1;
    void *rec = Json2Struct(text.c_str(), kind, 0, &err);
    Check((rec == nullptr) == (err != 0), "a result and its error disagree", err, wantErr, text);
    Check(err == wantErr, "decoding error", err, wantErr, text);
    if (rec != nullptr) {
        const size_t n = kind == kModuleKind ? text.size() + 1 : RecordSize(kind);
        if (kind != kModuleKind) Check(std::memcmp(rec, want, n) == 0, "decoded fields", 0, 0, text);
        int encErr = 1;
        char *again = Struct2Json(rec, kind, 0, &encErr);
        Check(again != nullptr && encErr == 0, "encoding a decoded record", encErr, 0, text);
        int decErr = 1;
        void *rec2 = Json2Struct(again, kind, 0, &decErr);
        Check(rec2 != nullptr && decErr == 0 && std::memcmp(rec, rec2, n) == 0, "an encoded record reads back", decErr,
              0, again);
        std::free(rec2);
        std::free(again);
        std::free(rec);
    }

    // The filter, with the text as a consumed command's.
    const Command &c = kCommands[(data[0] / 5) % (sizeof(kCommands) / sizeof(kCommands[0]))];
    unsigned char cmdRec[sizeof(WorkDayRecord)] = {};
    const int cmdErr = Expected(text, c.kind, cmdRec);
    BusMsgRecord m{};
    m.srcModId = data[1] % MODULE_MAX;
    m.dstMask = c.broadcast ? 0xFFFFFFFFu : 1u;
    m.busCmd = c.busCmd;
    // Now and then a declared size that is not the text's.
    m.msgSize = (data[1] & 0x80) ? static_cast<uint32_t>(data[1] & 0x7F) : static_cast<uint32_t>(text.size());
    m.pMsgText = &text[0];
    // The log configuration command changes where and whether the process logs:
    // only updates that keep the log where it is (kinds 0 to 3).
    if (c.kind == JSON_LOG_CONFIG_TYPE && (cmdErr != 0 || reinterpret_cast<LogConfigUpdate *>(cmdRec)->kind > 3 ||
                                           reinterpret_cast<LogConfigUpdate *>(cmdRec)->kind < 0)) {
        return 0;
    }
    const int before = GetCurrWIFIConnStatus();
    const int handed = c.broadcast ? DBusOnBoardcastMsgWorkCb(&m) : DBusOnMsgWorkAPICb(&m);
    Check(handed == 0, "a consumed command was handed to the module", handed, 0, text);
    if (c.busCmd == BUS_CMD_WIFI_STATUS) {
        const int now = GetCurrWIFIConnStatus();
        const int wantNow = cmdErr == 0 ? (reinterpret_cast<WifiStatusRecord *>(cmdRec)->wifiConnStatus != 0) : before;
        Check(now == wantNow, "the Wi-Fi status applied", now, wantNow, text);
    }
    ZEL_DisableLogOut();
    return 0;
}
