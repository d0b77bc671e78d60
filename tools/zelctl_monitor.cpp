// zelctl: monitor and list, which need no module name of their own. monitor
// becomes a monitor of the bus (org.freedesktop.DBus.Monitoring) and decodes
// every command of the interface; list asks the bus who owns the 24 names.
#include <signal.h>
#include <sys/time.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>

#include <nlohmann/json.hpp>

#include "tools/tool_time.h"
#include "tools/zelctl.h"
#include "zel_bus.h"

namespace zelctl {
namespace {

using ordered_json = nlohmann::ordered_json;

// Texts longer than this are cut on a text line (not in --json).
constexpr size_t kShownTextMax = 160;
// The companion converter keeps nine levels of objects and arrays and drops
// what nests deeper. A text that nests deeper is shown as plain text, so that
// no tree and no rendering of one grows with a sender's nesting.
constexpr int kJsonDepthMax = 9;

volatile sig_atomic_t g_stop = 0;

void OnStopSignal(int) {
    g_stop = 1;
}

// The C1 characters and DEL that a dump leaves as they are, escaped as the
// dump escapes C0 ones (\u009b). They stand only inside strings, where the
// escape means the same character.
std::string EscapedControls(const std::string &dumped) {
    std::string out;
    const auto *p = reinterpret_cast<const unsigned char *>(dumped.data());
    for (size_t i = 0; i < dumped.size();) {
        zel::tools::Piece piece = zel::tools::NextPiece(p + i, dumped.size() - i);
        if (piece.control) {
            char buf[8];
            std::snprintf(buf, sizeof(buf), "\\u%04x", piece.len == 2 ? p[i + 1] : p[i]);
            out += buf;
        } else {
            out.append(dumped, i, piece.len);
        }
        i += piece.len;
    }
    return out;
}

std::string Dumped(const ordered_json &j) {
    return EscapedControls(j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

void Scalar(const ordered_json &j, std::string *out) {
    *out += Dumped(j);
}

// Whether the objects and arrays of a text nest deeper than kJsonDepthMax,
// brackets inside strings not counted; found before anything is parsed.
bool NestsTooDeep(const std::string &text) {
    int depth = 0;
    bool inString = false;
    for (size_t i = 0; i < text.size(); i++) {
        char c = text[i];
        if (inString) {
            if (c == '\\') {
                i++;
            } else if (c == '"') {
                inString = false;
            }
        } else if (c == '"') {
            inString = true;
        } else if (c == '[' || c == '{') {
            if (++depth > kJsonDepthMax) return true;
        } else if (c == ']' || c == '}') {
            depth--;
        }
    }
    return false;
}

// A JSON value on one line with a blank after each ':' and ','.
void OneLine(const ordered_json &j, std::string *out) {
    if (j.is_object()) {
        *out += '{';
        bool first = true;
        for (auto it = j.begin(); it != j.end(); ++it) {
            if (!first) *out += ", ";
            first = false;
            Scalar(ordered_json(it.key()), out);
            *out += ": ";
            OneLine(it.value(), out);
        }
        *out += '}';
    } else if (j.is_array()) {
        *out += '[';
        bool first = true;
        for (const auto &e : j) {
            if (!first) *out += ", ";
            first = false;
            OneLine(e, out);
        }
        *out += ']';
    } else {
        Scalar(j, out);
    }
}

// A text on one line: the control characters (C1 ones too, byte by byte)
// as \n, \t, \r and \xNN, the backslash doubled.
std::string Escaped(const std::string &text) {
    std::string out;
    const auto *p = reinterpret_cast<const unsigned char *>(text.data());
    for (size_t i = 0; i < text.size();) {
        zel::tools::Piece piece = zel::tools::NextPiece(p + i, text.size() - i);
        for (size_t k = i; k < i + piece.len; k++) {
            unsigned char c = p[k];
            if (c == '\n') {
                out += "\\n";
            } else if (c == '\t') {
                out += "\\t";
            } else if (c == '\r') {
                out += "\\r";
            } else if (c == '\\') {
                out += "\\\\";
            } else if (piece.control) {
                char buf[8];
                std::snprintf(buf, sizeof(buf), "\\x%02X", c);
                out += buf;
            } else {
                out += static_cast<char>(c);
            }
        }
        i += piece.len;
    }
    return out;
}

// Cuts a rendered text at a character boundary (UTF-8 continuation bytes
// stay with their character).
std::string Cut(const std::string &s, size_t max) {
    if (s.size() <= max) return s;
    size_t at = max;
    while (at > 0 && (static_cast<unsigned char>(s[at]) & 0xC0) == 0x80) at--;
    return s.substr(0, at);
}

// The local time of tv: "10:15:02.331", or for JSON "2026-03-04T10:15:02.331".
std::string TimeText(const struct timeval &tv, bool iso) {
    struct tm tmNow;
    localtime_r(&tv.tv_sec, &tmNow);
    char buf[48];
    std::strftime(buf, sizeof(buf), iso ? "%Y-%m-%dT%H:%M:%S" : "%H:%M:%S", &tmNow);
    char ms[8];
    std::snprintf(ms, sizeof(ms), ".%03d", static_cast<int>(tv.tv_usec / 1000) % 1000);
    return std::string(buf) + ms;
}

std::string TimeNow(bool iso) {
    struct timeval tv;
    gettimeofday(&tv, nullptr);
    return TimeText(tv, iso);
}

// The two time fields of a JSON line: "time" as it always was, and "iso" in
// the form zel-logview writes too, with the offset.
void JsonTimes(ordered_json *j) {
    struct timeval tv;
    gettimeofday(&tv, nullptr);
    (*j)["time"] = TimeText(tv, true);
    (*j)["iso"] = zel::tools::IsoLocalTime(tv.tv_sec, static_cast<unsigned>(tv.tv_usec));
}

class Monitor {
public:
    explicit Monitor(const Options &o) : o_(o), bus_(o), watch_(o) {}

    int Run();

private:
    void NoteOwner(DBusMessage *msg);
    void Show(DBusMessage *msg);
    bool Wanted(const Command &c) const;
    void PrintCommand(const Command &c);
    void PrintMalformed(DBusMessage *msg, const char *why);
    void Emit(const std::string &line);
    // Whether what is shown can still be written.
    bool OutputTaken();

    const Options &o_;
    BusClient bus_;    // looks up the owners before watching starts
    BusClient watch_;  // the monitor connection
    std::string owners_[MODULE_MAX];
    long shown_ = 0;
};

int Monitor::Run() {
    int rc = watch_.Open();
    if (rc != kExitDone) return rc;
    // Becoming a monitor first, then asking for the owners: a change of owner
    // in between arrives after the answers and is applied in order.
    static const char *const kRules[] = {
        "type='method_call',interface='" DBUS_INTERFACE_NAME "'",
        "type='signal',interface='" DBUS_INTERFACE_NAME "'",
        "type='signal',sender='" DBUS_SERVICE_DBUS "',interface='" DBUS_INTERFACE_DBUS
        "',member='NameOwnerChanged',arg0namespace='velmora.zel'",
    };
    DBusMessage *call = dbus_message_new_method_call(DBUS_SERVICE_DBUS, DBUS_PATH_DBUS,
                                                     "org.freedesktop.DBus.Monitoring", "BecomeMonitor");
    const char *const *rules = kRules;
    dbus_uint32_t flags = 0;
    if (call == nullptr || !dbus_message_append_args(call, DBUS_TYPE_ARRAY, DBUS_TYPE_STRING, &rules, 3,
                                                     DBUS_TYPE_UINT32, &flags, DBUS_TYPE_INVALID)) {
        if (call) dbus_message_unref(call);
        return Fail(kExitUnavailable, "out of memory");
    }
    DBusError err;
    dbus_error_init(&err);
    DBusMessage *reply = watch_.CallBus(call, &err);
    dbus_message_unref(call);
    if (reply == nullptr) {
        rc = Fail(kExitUnavailable, "the bus does not let this connection monitor it (libdbus: %s)",
                  err.message ? err.message : "no reason given");
        dbus_error_free(&err);
        return rc;
    }
    dbus_message_unref(reply);

    if ((rc = bus_.Open()) != kExitDone) return rc;
    for (int id = 0; id < MODULE_MAX; id++) {
        if (!bus_.Owner(ModuleBusName(id), &owners_[id])) return kExitUnavailable;
    }
    bus_.Close();
    if (o_.verbose) {
        int code = kExitDone;
        Fail(kExitDone, "watching the bus at %s", BusAddress(&code).c_str());
    }

    struct sigaction sa;
    std::memset(&sa, 0, sizeof(sa));
    sa.sa_handler = OnStopSignal;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);

    DBusConnection *conn = watch_.conn();
    while (!g_stop) {
        // A signal ends the wait early (no SA_RESTART); the flag is seen then.
        if (!dbus_connection_read_write(conn, 100)) {
            return Fail(kExitUnavailable, "the bus went away");
        }
        while (DBusMessage *msg = dbus_connection_pop_message(conn)) {
            if (dbus_message_is_signal(msg, DBUS_INTERFACE_LOCAL, "Disconnected")) {
                dbus_message_unref(msg);
                return Fail(kExitUnavailable, "the bus went away");
            }
            if (dbus_message_is_signal(msg, DBUS_INTERFACE_DBUS, "NameOwnerChanged")) {
                NoteOwner(msg);
            } else if (dbus_message_has_interface(msg, DBUS_INTERFACE_NAME)) {
                Show(msg);
            }
            dbus_message_unref(msg);
            if (!OutputTaken()) return FinishOutput(kExitDone);
            if (o_.count > 0 && shown_ >= o_.count) return kExitDone;
        }
        // A reader that went away is seen without waiting for a command to show.
        if (!OutputTaken()) return FinishOutput(kExitDone);
    }
    return kExitDone;
}

bool Monitor::OutputTaken() {
    if (Out().error() == 0 && zel::tools::ReaderGone(::fileno(Out().stream()))) Out().Failed(EPIPE);
    return Out().error() == 0;
}

void Monitor::NoteOwner(DBusMessage *msg) {
    const char *name = nullptr, *oldOwner = nullptr, *newOwner = nullptr;
    if (!dbus_message_get_args(msg, nullptr, DBUS_TYPE_STRING, &name, DBUS_TYPE_STRING, &oldOwner, DBUS_TYPE_STRING,
                               &newOwner, DBUS_TYPE_INVALID)) {
        return;
    }
    int id = ModuleId(name);
    // ModuleId also reads identifiers; a bus name is never one.
    if (id >= 0 && std::strcmp(name, ModuleBusName(id).c_str()) == 0) owners_[id] = newOwner ? newOwner : "";
}

void Monitor::Show(DBusMessage *msg) {
    int type = dbus_message_get_type(msg);
    const char *member = dbus_message_get_member(msg);
    Command c;
    c.api = type == DBUS_MESSAGE_TYPE_METHOD_CALL;
    const char *want = c.api ? DBUS_METHOD_API : DBUS_SIGNAL_NOTIFY;
    if ((type != DBUS_MESSAGE_TYPE_METHOD_CALL && type != DBUS_MESSAGE_TYPE_SIGNAL) || member == nullptr ||
        std::strcmp(member, want) != 0) {
        PrintMalformed(msg, "member");
        return;
    }
    if (!dbus_message_has_signature(msg, c.api ? "uuuus" : "uuus")) {
        PrintMalformed(msg, "signature");
        return;
    }
    const char *text = nullptr;
    bool ok = c.api ? dbus_message_get_args(msg, nullptr, DBUS_TYPE_UINT32, &c.src, DBUS_TYPE_UINT32, &c.mask,
                                            DBUS_TYPE_UINT32, &c.cmd, DBUS_TYPE_UINT32, &c.size, DBUS_TYPE_STRING,
                                            &text, DBUS_TYPE_INVALID)
                    : dbus_message_get_args(msg, nullptr, DBUS_TYPE_UINT32, &c.src, DBUS_TYPE_UINT32, &c.mask,
                                            DBUS_TYPE_UINT32, &c.cmd, DBUS_TYPE_STRING, &text, DBUS_TYPE_INVALID);
    if (!ok) {
        PrintMalformed(msg, "signature");
        return;
    }
    c.text = text ? text : "";
    if (!c.api) c.size = static_cast<uint32_t>(c.text.size());
    const char *sender = dbus_message_get_sender(msg);
    c.sender = sender ? sender : "";
    const char *dest = dbus_message_get_destination(msg);
    c.destination = dest ? dest : "";
    if (!Wanted(c)) return;
    PrintCommand(c);
}

bool Monitor::Wanted(const Command &c) const {
    if (!o_.modules.empty()) {
        bool any = false;
        for (int id : o_.modules) {
            if (c.src == static_cast<uint32_t>(id) || (c.mask & MODULE_BIT(id)) != 0) any = true;
        }
        if (!any) return false;
    }
    if (!o_.cmds.empty()) {
        bool any = false;
        for (uint32_t cmd : o_.cmds) any = any || cmd == c.cmd;
        if (!any) return false;
    }
    return true;
}

void Monitor::Emit(const std::string &line) {
    Out().Put(line + "\n");
    Out().Flush();
    shown_++;
}

void Monitor::PrintCommand(const Command &c) {
    const bool known = c.src < MODULE_MAX;
    const bool owner = known && !owners_[c.src].empty() && owners_[c.src] == c.sender;
    Emit(FormatCommand(c, owner, o_));
}

void Monitor::PrintMalformed(DBusMessage *msg, const char *why) {
    if (!o_.modules.empty() || !o_.cmds.empty()) return;
    const char *sender = dbus_message_get_sender(msg);
    const char *member = dbus_message_get_member(msg);
    const char *signature = dbus_message_get_signature(msg);
    const char *kind = dbus_message_get_type(msg) == DBUS_MESSAGE_TYPE_METHOD_CALL ? "call" : "signal";
    if (o_.json) {
        ordered_json j;
        JsonTimes(&j);
        j["kind"] = "malformed";
        j["type"] = kind;
        j["member"] = member ? member : "";
        j["signature"] = signature ? signature : "";
        j["busSender"] = sender ? sender : "";
        Emit(Dumped(j));
        return;
    }
    std::string line = TimeNow(false) + " ?      malformed " + kind + " " + (member ? member : "?") + "(" +
                       (signature ? signature : "") + ") from " + (sender ? sender : "?");
    if (std::strcmp(why, "member") == 0) line += ": not a command of the interface";
    Emit(line);
}

}  // namespace

std::string TerminalText(const std::string &text) {
    return Escaped(text);
}

std::string TerminalJson(const std::string &dumped) {
    return EscapedControls(dumped);
}

std::string FormatCommand(const Command &c, bool owner, const Options &o) {
    const bool known = c.src < MODULE_MAX;
    const std::string name = known ? ModuleShortName(static_cast<int>(c.src)) : "id" + std::to_string(c.src);
    // The module whose bit the mask of a point-to-point command holds should
    // be the one it was sent to.
    std::string targets = MaskNames(c.mask);
    bool elsewhere = false;
    if (c.api) {
        int destId = ModuleId(c.destination);
        bool destIsModule = destId >= 0 && c.destination == ModuleBusName(destId);
        elsewhere = !(destIsModule && c.mask == MODULE_BIT(destId));
    }
    // The members in the sender's order.
    ordered_json parsed = NestsTooDeep(c.text) ? ordered_json(ordered_json::value_t::discarded)
                                               : ordered_json::parse(c.text, nullptr, false);
    const bool isJson = !c.text.empty() && !parsed.is_discarded();
    if (o.json) {
        ordered_json j;
        JsonTimes(&j);
        j["kind"] = c.api ? "API" : "Notify";
        j["srcModId"] = c.src;
        j["sender"] = name;
        j["busSender"] = c.sender;
        j["senderIsOwner"] = owner;
        j["dstMask"] = c.mask;
        ordered_json list = ordered_json::array();
        if (c.mask == 0xFFFFFFFFU) {
            list.push_back("all");
        } else {
            for (int id = 0; id < MODULE_MAX; id++) {
                if (c.mask & MODULE_BIT(id)) list.push_back(ModuleShortName(id));
            }
        }
        j["targets"] = list;
        if (c.api) j["destination"] = c.destination;
        j["busCmd"] = c.cmd;
        char hex[16];
        std::snprintf(hex, sizeof(hex), "0x%X", c.cmd);
        j["busCmdHex"] = hex;
        j["size"] = c.size;
        j["textLength"] = c.text.size();
        j["text"] = c.text;
        if (isJson) j["json"] = parsed;
        return Dumped(j);
    }
    std::string line = TimeNow(false);
    line += c.api ? " API    " : " Notify ";
    line += name;
    if (!owner) line += "[forged by " + (c.sender.empty() ? std::string("?") : c.sender) + "]";
    line += " -> " + targets;
    if (c.api && elsewhere) line += "[sent to " + (c.destination.empty() ? std::string("?") : c.destination) + "]";
    char buf[96];
    std::snprintf(buf, sizeof(buf), " cmd=%u/0x%X size=%u", c.cmd, c.cmd, c.size);
    line += buf;
    if (c.api && c.size != c.text.size()) line += "(text " + std::to_string(c.text.size()) + ")";
    std::string shown;
    if (c.text.empty()) {
        shown = "(no text)";
    } else if (isJson) {
        OneLine(parsed, &shown);
    } else {
        shown = Escaped(c.text);
    }
    if (!o.full && shown.size() > kShownTextMax) {
        shown = Cut(shown, kShownTextMax) + "... (" + std::to_string(c.text.size()) + " bytes)";
    }
    line += " " + shown;
    return line;
}

int RunMonitor(const Options &o) {
    if (!o.args.empty()) return Usage("no words expected, only options");
    Monitor m(o);
    return m.Run();
}

int RunList(const Options &o) {
    if (!o.args.empty()) return Usage("no words expected, only options");
    BusClient bus(o);
    int rc = bus.Open();
    if (rc != kExitDone) return rc;
    zel::tools::Output &out = Out();
    if (!o.json) out.Printf("%-2s  %-22s  %-34s  %-8s  %s\n", "ID", "MODULE", "BUS NAME", "UNIQUE", "PID");
    for (int id = 0; id < MODULE_MAX; id++) {
        std::string owner;
        if (!bus.Owner(ModuleBusName(id), &owner)) return kExitUnavailable;
        if (owner.empty()) continue;
        uint32_t pid = bus.Pid(owner);
        if (o.json) {
            ordered_json j;
            j["id"] = id;
            j["module"] = ModuleShortName(id);
            j["busName"] = ModuleBusName(id);
            j["unique"] = owner;
            if (pid) j["pid"] = pid;
            out.Put(j.dump() + "\n");
        } else {
            std::string pidText = pid ? std::to_string(pid) : "-";
            out.Printf("%2d  %-22s  %-34s  %-8s  %s\n", id, ModuleShortName(id), ModuleBusName(id).c_str(),
                       owner.c_str(), pidText.c_str());
        }
    }
    return kExitDone;
}

}  // namespace zelctl
