// The bus engine's message filter (DBusOnMsgCb, as libdbus calls it for each
// message the connection receives) fed with whole D-Bus messages: built with
// libdbus's own API from fuzzed choices (type, interface, member, path,
// sender, the arguments' types, counts and values, the texts), or read from
// fuzzed bytes by dbus_message_demarshal where libdbus accepts them. No bus
// is needed: the filter reads nothing but the message and the engine's
// records, so the owners of the module names are set the way the bus sets
// them, by NameOwnerChanged signals of org.freedesktop.DBus through the same
// filter. Both receipt modes run: the module's callback, and the polling
// queue with a small bound, drained the way DBusGetMessage is.
//
// Input: a first byte of mode (bit 7: raw bytes for the demarshaller; bit 4:
// the module names owned from the start; bit 0: polling; bits 1 to 3: the
// queue's bound), then operations (an owner change,
// a message of any shape, a well-formed command, a take from the queue).
//
// What must hold, for every message, against an independent reading of it
// through libdbus's iterators: what is not a command of the interface is left
// to other handlers; a command with the wrong arguments, from its own module,
// from a sender that does not own the module it claims, or not addressed to
// this module is dropped (nothing reaches the module, nothing is queued); a
// command the library consumes (configuration, calendar, log configuration,
// Wi-Fi status, the commands 0 and the configuration notice) never reaches
// the module, and the calendar and Wi-Fi status it accepts are applied; any
// other command reaches the module once, with exactly its fields, in order;
// the queue stops the reading past its bound and lets it go on below half
// of it; nothing is left behind.
#include <dbus/dbus.h>
#include <sys/stat.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <string>
#include <vector>

#include "Framework/libuvEngine/libuv_dbus_internal.h"
#include "zel_bus.h"
#include "zel_companion.h"
#include "zel_log.h"

namespace {

constexpr uint32_t kOwnId = MODULE_ALARM;
constexpr const char *kOwnerSenders[] = {":1.1", ":1.2", ":1.3", ":1.4", ":1.5", ":1.6", ":1.7", ":1.8"};
constexpr size_t kBounds[] = {64, 200, 512, 1024, 4096, 16384, 65536, kDefaultPollQueueBytes};

// The message being checked, for the report of a failed check.
std::string g_context;

[[noreturn]] void Fail(const char *what, long got, long want) {
    std::fprintf(stderr, "bus message fuzz: %s: got %ld, want %ld (%s)\n", what, got, want, g_context.c_str());
    std::abort();
}

void Check(bool ok, const char *what, long got = 0, long want = 0) {
    if (!ok) Fail(what, got, want);
}

std::string Str(const char *s) {
    return s != nullptr ? s : "";
}

// A record as the module must see it.
struct Delivery {
    uint32_t src, dst, busCmd, size;
    int32_t kind;
    std::string text;
};

std::vector<Delivery> g_delivered;  // what the module's callback received

void OnMsg(uv_loop_t *, DBusConnection *, BusMsgRecord *m) {
    Check(m->pMsgText != nullptr, "a record without text");
    Check(m->reserved == 0, "reserved field", m->reserved, 0);
    g_delivered.push_back({m->srcModId, m->dstMask, m->busCmd, m->msgSize, m->msgKind, m->pMsgText});
}

// ---- The model ---------------------------------------------------------------------

std::string g_owner[MODULE_MAX];  // the unique name that owns each module name
bool g_polling = false;
size_t g_bound = 0;
size_t g_queuedBytes = 0;
bool g_paused = false;
struct Queued {
    bool isApi;
    Delivery rec;
};
std::deque<Queued> g_queue;

// What one queued command costs the queue: its item (the record, a flag and
// the list's two links) and its text with the NUL.
struct ItemShape {
    int isApiCall;
    BusMsgRecord msg;
    void *next, *prev;
};
size_t ItemBytes(const std::string &text) {
    return sizeof(ItemShape) + text.size() + 1;
}

// The top-level arguments of a message, read through an iterator.
struct Arg {
    int type;
    uint32_t u = 0;
    std::string s;
};
std::vector<Arg> ReadArgs(DBusMessage *msg) {
    std::vector<Arg> args;
    DBusMessageIter it;
    if (!dbus_message_iter_init(msg, &it)) return args;
    do {
        Arg a{dbus_message_iter_get_arg_type(&it), 0, {}};
        if (a.type == DBUS_TYPE_UINT32) {
            dbus_uint32_t v = 0;
            dbus_message_iter_get_basic(&it, &v);
            a.u = v;
        } else if (a.type == DBUS_TYPE_STRING) {
            const char *v = nullptr;
            dbus_message_iter_get_basic(&it, &v);
            a.s = Str(v);
        }
        args.push_back(a);
    } while (dbus_message_iter_next(&it));
    return args;
}

bool Types(const std::vector<Arg> &args, const char *want) {
    if (args.size() != std::strlen(want)) return false;
    for (size_t i = 0; i < args.size(); i++) {
        if (args[i].type != want[i]) return false;
    }
    return true;
}

int ModuleOfName(const std::string &name) {
    for (int i = 0; i < MODULE_MAX; i++) {
        if (name == g_pModInfoTable[i].pBusName) return i;
    }
    return -1;
}

// What the calendar and the Wi-Fi status must read after a command: as they
// were, unless a consumed command set them.
struct Effects {
    WorkDayRecord day;
    int wifiNow;
    Effects() : day(g_workDayArray), wifiNow(GetCurrWIFIConnStatus()) {}
};

// Processes a command the module would take: consumed (with its effects) or
// for the module (true), by the rules of point-to-point commands and
// broadcasts.
bool ForModule(bool isApi, Delivery *d, Effects *fx) {
    if (isApi) {
        d->kind = 0;
        if (d->size >= DBUS_MSG_MAX_PAD_SIZE || d->size != d->text.size()) return false;
        if (d->busCmd == 0 || d->busCmd == BUS_CMD_LOG_CONFIG) return false;
        if (d->busCmd >= BUS_CMD_CFG_FIRST && d->busCmd <= BUS_CMD_CFG_LAST) return false;
        if (d->busCmd == BUS_CMD_WORKDAY_ANSWER) {
            int err = 1;
            auto *rec = static_cast<WorkDayRecord *>(Json2Struct(d->text.c_str(), JSON_WORKDAY_TYPE, 0, &err));
            if (rec != nullptr && err == 0) {
                fx->day = *rec;
                fx->day.synced = 1;
            }
            std::free(rec);
            return false;
        }
        return true;
    }
    d->kind = 1;
    if (d->size >= DBUS_MSG_MAX_PAD_SIZE) return false;
    switch (d->busCmd) {
    case BUS_CMD_WIFI_STATUS: {
        int err = 1;
        auto *rec = static_cast<WifiStatusRecord *>(Json2Struct(d->text.c_str(), JSON_WIFI_STATUS_TYPE, 0, &err));
        if (rec != nullptr && err == 0) fx->wifiNow = rec->wifiConnStatus != 0 ? 1 : 0;
        std::free(rec);
        return false;
    }
    case BUS_CMD_CFG_NOTIFY:
    case BUS_CMD_LOG_CONFIG:
    case 0: return false;
    default: d->dst = 0xFFFFFFFFu; return true;
    }
}

void CheckEffects(const Effects &fx) {
    const WorkDayRecord &now = g_workDayArray;
    Check(now.synced == fx.day.synced && now.year == fx.day.year &&
              std::memcmp(now.dayFlags, fx.day.dayFlags, sizeof(now.dayFlags)) == 0,
          "the calendar", now.year, fx.day.year);
    Check(GetCurrWIFIConnStatus() == fx.wifiNow, "the Wi-Fi status", GetCurrWIFIConnStatus(), fx.wifiNow);
}

void CheckSame(const Delivery &got, const Delivery &want) {
    Check(got.src == want.src, "srcModId", got.src, want.src);
    Check(got.dst == want.dst, "dstMask", got.dst, want.dst);
    Check(got.busCmd == want.busCmd, "busCmd", got.busCmd, want.busCmd);
    Check(got.size == want.size, "msgSize", got.size, want.size);
    Check(got.kind == want.kind, "msgKind", got.kind, want.kind);
    Check(got.text == want.text, "the text", static_cast<long>(got.text.size()), static_cast<long>(want.text.size()));
}

// The log configuration command changes where and whether the process logs:
// only updates that keep the log where it is (kinds 0 to 3) are let through.
bool HarmlessLogUpdate(const std::string &text) {
    int err = 1;
    auto *u = static_cast<LogConfigUpdate *>(Json2Struct(text.c_str(), JSON_LOG_CONFIG_TYPE, 0, &err));
    const bool ok = u == nullptr || err != 0 || (u->kind >= 0 && u->kind <= 3);
    std::free(u);
    return ok;
}

// Takes the head of the queue and checks it against the model.
void TakeOne() {
    g_context = "a take from the queue";
    Effects fx;
    BusMsgRecord *got = DBusGetMessage();
    if (g_queue.empty()) {
        Check(got == nullptr, "a record from an empty queue");
        return;
    }
    Queued head = g_queue.front();
    g_queue.pop_front();
    g_queuedBytes -= ItemBytes(head.rec.text);
    if (g_paused && g_queuedBytes < g_bound / 2) g_paused = false;
    const bool forModule = ForModule(head.isApi, &head.rec, &fx);
    Check((got != nullptr) == forModule, "a queued command handed to the module", got != nullptr, forModule);
    if (got != nullptr) {
        Check(got->reserved == 0, "reserved field", got->reserved, 0);
        CheckSame({got->srcModId, got->dstMask, got->busCmd, got->msgSize, got->msgKind, Str(got->pMsgText)}, head.rec);
        DBusMsgCleanup(got);
    }
    CheckEffects(fx);
    Check(DBusReceiptPaused() == g_paused, "receipt paused after a take", DBusReceiptPaused(), g_paused);
}

// Runs one message through the filter and checks what it did. False when
// the message was left out (it would change the process's log).
bool Feed(DBusMessage *msg) {
    const int type = dbus_message_get_type(msg);
    const std::string iface = Str(dbus_message_get_interface(msg));
    const std::string member = Str(dbus_message_get_member(msg));
    const char *senderText = dbus_message_get_sender(msg);
    const std::vector<Arg> args = ReadArgs(msg);
    g_context = "type " + std::to_string(type) + ", " + iface + "." + member + " from " +
                (senderText ? senderText : "(none)") + ", signature " + Str(dbus_message_get_signature(msg));

    // The bus's own notice of a name that changed hands.
    const bool ownerNotice = type == DBUS_MESSAGE_TYPE_SIGNAL && iface == DBUS_INTERFACE_DBUS &&
                             member == "NameOwnerChanged" && Str(senderText) == DBUS_SERVICE_DBUS;
    const bool isNotify =
        type == DBUS_MESSAGE_TYPE_SIGNAL && iface == DBUS_INTERFACE_NAME && member == DBUS_SIGNAL_NOTIFY;
    // A method call may leave its interface out (the protocol lets the
    // receiver choose): "API" is then this interface's.
    const bool isApi = type == DBUS_MESSAGE_TYPE_METHOD_CALL &&
                       (dbus_message_get_interface(msg) == nullptr || iface == DBUS_INTERFACE_NAME) &&
                       member == DBUS_METHOD_API;

    bool passes = false;
    Delivery d{};
    if (!ownerNotice && (isApi || isNotify) && Types(args, isApi ? "uuuus" : "uuus")) {
        d.src = args[0].u;
        d.dst = args[1].u;
        d.busCmd = args[2].u;
        d.size = isApi ? args[3].u : static_cast<uint32_t>(args[3].s.size());
        d.text = args.back().s;
        const bool owns =
            d.src < MODULE_MAX && senderText != nullptr && !g_owner[d.src].empty() && g_owner[d.src] == senderText;
        const uint32_t ownBit = MODULE_BIT(kOwnId);
        passes = d.src != kOwnId && owns && (isApi ? d.dst == ownBit : (d.dst & ownBit) != 0);
        if (passes && d.busCmd == BUS_CMD_LOG_CONFIG && !HarmlessLogUpdate(d.text)) return false;
    }

    const size_t before = g_delivered.size();
    Effects fx;
    const DBusHandlerResult rc = DBusOnMsgCb(nullptr, msg, nullptr);
    const DBusHandlerResult wantRc =
        (ownerNotice || !(isApi || isNotify)) ? DBUS_HANDLER_RESULT_NOT_YET_HANDLED : DBUS_HANDLER_RESULT_HANDLED;
    Check(rc == wantRc, "the filter's result", rc, wantRc);

    if (ownerNotice) {
        if (args.size() >= 3 && args[0].type == DBUS_TYPE_STRING && args[1].type == DBUS_TYPE_STRING &&
            args[2].type == DBUS_TYPE_STRING) {
            const int mod = ModuleOfName(args[0].s);
            if (mod >= 0) g_owner[mod] = args[2].s;
        }
    } else if (passes && !g_polling) {
        Delivery want = d;
        if (ForModule(isApi, &want, &fx)) {
            Check(g_delivered.size() == before + 1, "a command delivered once",
                  static_cast<long>(g_delivered.size() - before), 1);
            CheckSame(g_delivered.back(), want);
        }
    } else if (passes) {
        g_queue.push_back({isApi, d});
        g_queuedBytes += ItemBytes(d.text);
        if (!g_paused && g_queuedBytes > g_bound) g_paused = true;
    }
    CheckEffects(fx);
    Check(g_delivered.size() == before || (passes && !g_polling), "a dropped command reached the module",
          static_cast<long>(g_delivered.size() - before), 0);
    Check(DBusReceiptPaused() == g_paused, "receipt paused", DBusReceiptPaused(), g_paused);
    // Reading stops past the bound, so the queue never holds more than the
    // bound and the one command that passed it.
    Check(g_queuedBytes <= g_bound + (g_queue.empty() ? 0 : ItemBytes(g_queue.back().rec.text)), "the queue's bound",
          static_cast<long>(g_queuedBytes), static_cast<long>(g_bound));
    return true;
}

// ---- Building messages from the input ------------------------------------------------

struct Input {
    const uint8_t *data;
    size_t size;
    size_t at = 0;
    bool More() const { return at < size; }
    uint8_t Byte() { return at < size ? data[at++] : 0; }
    uint32_t U32() {
        uint32_t v = 0;
        for (int i = 0; i < 4; i++) v = v << 8 | Byte();
        return v;
    }
    // A text that libdbus takes: no NUL, and bytes past 0x7F only where they
    // make UTF-8 (else they become '?'). Texts that are not UTF-8 reach the
    // demarshaller in the raw mode, which refuses them.
    std::string Text() {
        size_t n = Byte();
        if (n >= 0xF0) n = (n - 0xF0) * 256 + Byte();  // now and then a longer one
        std::string s;
        for (size_t i = 0; i < n && More(); i++) {
            uint8_t c = Byte();
            if (c != 0) s.push_back(static_cast<char>(c));
        }
        if (!dbus_validate_utf8(s.c_str(), nullptr)) {
            for (char &c : s) {
                if (static_cast<uint8_t>(c) >= 0x80) c = '?';
            }
        }
        return s;
    }
    // A number for a command's field: module identifiers in and out of range,
    // masks, the command numbers the library consumes, sizes near the limit.
    uint32_t Field() {
        uint8_t b = Byte();
        static const uint32_t kSpecial[] = {MODULE_BIT(kOwnId),
                                            0xFFFFFFFFu,
                                            MODULE_BIT(kOwnId) | 1u,
                                            0,
                                            BUS_CMD_CFG_FIRST,
                                            BUS_CMD_CFG_FIRST + 1,
                                            BUS_CMD_CFG_FIRST + 2,
                                            BUS_CMD_CFG_FIRST + 3,
                                            BUS_CMD_CFG_LAST,
                                            BUS_CMD_CFG_NOTIFY,
                                            BUS_CMD_WIFI_STATUS,
                                            BUS_CMD_WORKDAY_ANSWER,
                                            BUS_CMD_LOG_CONFIG,
                                            DBUS_MSG_MAX_PAD_SIZE,
                                            DBUS_MSG_MAX_PAD_SIZE - 1,
                                            MODULE_MAX,
                                            5000};
        if (b < 0xE0) return b;
        const size_t i = b - 0xE0;
        if (i < sizeof(kSpecial) / sizeof(kSpecial[0])) return kSpecial[i];
        return U32();
    }
};

const char *SenderOf(uint8_t sel) {
    if (sel < 8) return kOwnerSenders[sel];
    if (sel == 8) return DBUS_SERVICE_DBUS;
    if (sel == 9) return ":1.99";
    if (sel == 10) return "velmora.zel.wifi";
    return nullptr;  // no sender field
}

bool AppendArg(DBusMessageIter *it, Input &in) {
    switch (in.Byte() % 8) {
    case 0:
    case 1: {
        dbus_uint32_t v = in.Field();
        return dbus_message_iter_append_basic(it, DBUS_TYPE_UINT32, &v);
    }
    case 2:
    case 3: {
        std::string s = in.Text();
        const char *p = s.c_str();
        return dbus_message_iter_append_basic(it, DBUS_TYPE_STRING, &p);
    }
    case 4: {
        dbus_int32_t v = static_cast<dbus_int32_t>(in.Field());
        return dbus_message_iter_append_basic(it, DBUS_TYPE_INT32, &v);
    }
    case 5: {
        unsigned char v = in.Byte();
        return dbus_message_iter_append_basic(it, DBUS_TYPE_BYTE, &v);
    }
    case 6: {
        DBusMessageIter sub;
        if (!dbus_message_iter_open_container(it, DBUS_TYPE_ARRAY, DBUS_TYPE_STRING_AS_STRING, &sub)) return false;
        const int n = in.Byte() % 3;
        for (int i = 0; i < n; i++) {
            std::string s = in.Text();
            const char *p = s.c_str();
            if (!dbus_message_iter_append_basic(&sub, DBUS_TYPE_STRING, &p)) return false;
        }
        return dbus_message_iter_close_container(it, &sub);
    }
    default: {
        DBusMessageIter sub;
        if (!dbus_message_iter_open_container(it, DBUS_TYPE_VARIANT, DBUS_TYPE_UINT32_AS_STRING, &sub)) return false;
        dbus_uint32_t v = in.Field();
        return dbus_message_iter_append_basic(&sub, DBUS_TYPE_UINT32, &v) &&
               dbus_message_iter_close_container(it, &sub);
    }
    }
}

// A message of any shape: type, interface, member, path, sender, arguments.
DBusMessage *AnyMessage(Input &in) {
    static const char *kIfaces[] = {DBUS_INTERFACE_NAME, DBUS_INTERFACE_DBUS, "velmora.zel.Other"};
    static const char *kMembers[] = {DBUS_METHOD_API, DBUS_SIGNAL_NOTIFY, "NameOwnerChanged", "Other"};
    static const char *kPaths[] = {"/velmora/zel/alarm", "/velmora/zel/wifi", "/", DBUS_PATH_DBUS};
    const uint8_t type = in.Byte();
    const char *iface = kIfaces[in.Byte() % 3];
    const char *member = kMembers[in.Byte() % 4];
    const char *path = kPaths[in.Byte() % 4];
    DBusMessage *msg = nullptr;
    switch (type % 4) {
    case 0:
        msg = dbus_message_new_method_call((type & 4) ? nullptr : "velmora.zel.alarm", path,
                                           (type & 8) ? nullptr : iface, member);
        break;
    case 1: msg = dbus_message_new_signal(path, iface, member); break;
    case 2:
        msg = dbus_message_new(DBUS_MESSAGE_TYPE_ERROR);
        if (msg != nullptr && !dbus_message_set_error_name(msg, DBUS_ERROR_FAILED)) {
            dbus_message_unref(msg);
            return nullptr;
        }
        if (msg != nullptr) dbus_message_set_reply_serial(msg, 1);
        break;
    default:
        msg = dbus_message_new(DBUS_MESSAGE_TYPE_METHOD_RETURN);
        if (msg != nullptr) dbus_message_set_reply_serial(msg, 1);
        break;
    }
    if (msg == nullptr) return nullptr;
    if (const char *sender = SenderOf(in.Byte() % 12)) dbus_message_set_sender(msg, sender);
    DBusMessageIter it;
    dbus_message_iter_init_append(msg, &it);
    const int n = in.Byte() % 8;
    for (int i = 0; i < n; i++) {
        if (!AppendArg(&it, in)) {
            dbus_message_unref(msg);
            return nullptr;
        }
    }
    return msg;
}

// A command of the interface with the right arguments, from a sender that
// mostly owns the module it claims: the fields and the text are the input's.
DBusMessage *Command(Input &in) {
    const uint8_t how = in.Byte();
    const bool isApi = (how & 1) == 0;
    const uint8_t claim = in.Byte();
    const uint32_t src = claim < 0xC0 ? claim % (MODULE_MAX + 2) : in.U32();
    const uint32_t dst = in.Field();
    const uint32_t busCmd = in.Field();
    std::string text = in.Text();
    // The declared size: the text's, or one near it.
    const uint32_t size = static_cast<uint32_t>(text.size()) + ((how & 2) ? static_cast<int8_t>(in.Byte()) : 0);
    DBusMessage *msg = isApi ? dbus_message_new_method_call("velmora.zel.alarm", "/velmora/zel/alarm",
                                                            DBUS_INTERFACE_NAME, DBUS_METHOD_API)
                             : dbus_message_new_signal("/velmora/zel/wifi", DBUS_INTERFACE_NAME, DBUS_SIGNAL_NOTIFY);
    if (msg == nullptr) return nullptr;
    const char *sender = (how & 4) ? SenderOf(in.Byte() % 12) : (src < MODULE_MAX ? kOwnerSenders[src % 8] : ":1.99");
    if (sender != nullptr) dbus_message_set_sender(msg, sender);
    const char *p = text.c_str();
    const bool ok =
        isApi ? dbus_message_append_args(msg, DBUS_TYPE_UINT32, &src, DBUS_TYPE_UINT32, &dst, DBUS_TYPE_UINT32, &busCmd,
                                         DBUS_TYPE_UINT32, &size, DBUS_TYPE_STRING, &p, DBUS_TYPE_INVALID)
              : dbus_message_append_args(msg, DBUS_TYPE_UINT32, &src, DBUS_TYPE_UINT32, &dst, DBUS_TYPE_UINT32, &busCmd,
                                         DBUS_TYPE_STRING, &p, DBUS_TYPE_INVALID);
    if (!ok) {
        dbus_message_unref(msg);
        return nullptr;
    }
    return msg;
}

// The bus's notice that a module name changed hands, now and then not quite
// one (another sender or interface, an argument missing or more of them).
DBusMessage *OwnerChange(Input &in) {
    const uint8_t nameSel = in.Byte(), ownerSel = in.Byte(), flags = in.Byte();
    std::string name = nameSel < MODULE_MAX ? g_pModInfoTable[nameSel].pBusName
                                            : (nameSel & 1 ? "velmora.zel.nobody" : "org.example.Other");
    const char *owner = ownerSel % 9 == 8 ? "" : kOwnerSenders[ownerSel % 9];
    DBusMessage *msg = dbus_message_new_signal(DBUS_PATH_DBUS, (flags & 8) ? "velmora.zel.Other" : DBUS_INTERFACE_DBUS,
                                               "NameOwnerChanged");
    if (msg == nullptr) return nullptr;
    dbus_message_set_sender(msg, (flags & 1) ? ":1.9" : DBUS_SERVICE_DBUS);
    const char *n = name.c_str(), *old = "";
    bool ok = (flags & 2)
                  ? dbus_message_append_args(msg, DBUS_TYPE_STRING, &n, DBUS_TYPE_STRING, &old, DBUS_TYPE_INVALID)
                  : dbus_message_append_args(msg, DBUS_TYPE_STRING, &n, DBUS_TYPE_STRING, &old, DBUS_TYPE_STRING,
                                             &owner, DBUS_TYPE_INVALID);
    if (ok && (flags & 4)) {
        dbus_uint32_t extra = 1;
        ok = dbus_message_append_args(msg, DBUS_TYPE_UINT32, &extra, DBUS_TYPE_INVALID);
    }
    if (!ok) {
        dbus_message_unref(msg);
        return nullptr;
    }
    return msg;
}

// Runs a message and lets it go. While the queue is over its bound the loop
// reads nothing: the queue is taken from first, as the module would.
void Run(DBusMessage *msg) {
    if (msg == nullptr) return;
    while (DBusReceiptPaused()) TakeOne();
    Feed(msg);
    dbus_message_unref(msg);
}

// Gives a module name to an owner (or to none), through the filter like any
// owner change.
void SetOwner(int mod, const char *owner) {
    DBusMessage *msg = dbus_message_new_signal(DBUS_PATH_DBUS, DBUS_INTERFACE_DBUS, "NameOwnerChanged");
    if (msg == nullptr) std::abort();
    dbus_message_set_sender(msg, DBUS_SERVICE_DBUS);
    const char *name = g_pModInfoTable[mod].pBusName, *none = "";
    if (!dbus_message_append_args(msg, DBUS_TYPE_STRING, &name, DBUS_TYPE_STRING, &none, DBUS_TYPE_STRING, &owner,
                                  DBUS_TYPE_INVALID)) {
        std::abort();
    }
    Feed(msg);
    dbus_message_unref(msg);
    Check(g_owner[mod] == owner, "an owner set");
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    // The configuration commands save and reload the store: a device tree of
    // its own.
    static char root[] = "/tmp/zel-fuzz-bus-XXXXXX";
    if (mkdtemp(root) == nullptr) std::abort();
    setenv("ZEL_ROOT", root, 1);
    std::string etc = std::string(root) + "/etc";
    mkdir(etc.c_str(), 0700);
    mkdir((etc + "/zel").c_str(), 0700);
    ZEL_DisableLogOut();
    std::memset(&g_LibuvDBusParam, 0, sizeof(g_LibuvDBusParam));
    g_LibuvDBusParam.modId = static_cast<int>(kOwnId);
    g_LibuvDBusParam.pBusName = g_pModInfoTable[kOwnId].pBusName;
    g_LibuvDBusParam.pObjPath = g_pModInfoTable[kOwnId].pObjPath;
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 1) return 0;
    const uint8_t mode = data[0];
    g_polling = (mode & 1) != 0;
    g_bound = kBounds[(mode >> 1) & 7];
    g_busLimits.pollQueueBytes.store(g_bound);
    g_LibuvDBusParam.pOnMsgCb = g_polling ? nullptr : OnMsg;
    g_delivered.clear();
    WorkDayClear();
    g_WifiConnStatus.store(0);

    // Now and then every module name already has its owner (the senders the
    // commands mostly claim).
    if (mode & 0x10) {
        for (int i = 0; i < MODULE_MAX; i++) SetOwner(i, kOwnerSenders[i % 8]);
    }

    Input in{data + 1, size - 1};
    if (mode & 0x80) {
        // Raw bytes: each message libdbus accepts from them, in turn.
        while (in.More()) {
            const char *buf = reinterpret_cast<const char *>(in.data + in.at);
            const int len = static_cast<int>(in.size - in.at);
            const int need = dbus_message_demarshal_bytes_needed(buf, len);
            if (need <= 0 || need > len) break;
            DBusError err;
            dbus_error_init(&err);
            DBusMessage *msg = dbus_message_demarshal(buf, need, &err);
            dbus_error_free(&err);
            in.at += static_cast<size_t>(need);
            Run(msg);
        }
    } else {
        while (in.More()) {
            switch (in.Byte() % 4) {
            case 0: Run(OwnerChange(in)); break;
            case 1: Run(AnyMessage(in)); break;
            case 2: Run(Command(in)); break;
            default: TakeOne(); break;
            }
        }
    }

    // What is left in the queue comes out in order, and then nothing.
    while (!g_queue.empty()) TakeOne();
    TakeOne();
    Check(!DBusReceiptPaused(), "receipt paused with an empty queue");
    if (g_polling) Check(g_delivered.empty(), "the callback called in polling mode");
    for (int i = 0; i < MODULE_MAX; i++) {
        if (!g_owner[i].empty()) SetOwner(i, "");
    }
    ZEL_DisableLogOut();
    return 0;
}
