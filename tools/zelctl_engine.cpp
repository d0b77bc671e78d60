// zelctl: the verbs that act as a module (send, broadcast, log, workday). Each
// looks at the bus first with a plain connection (is it there, is the name
// to act as free, is the addressee present, has the device booted), then
// starts the engine as that module, does its one thing, makes sure the bus
// has taken what was sent and leaves.
#include <arpa/inet.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/device_paths.h"
#include "tools/result_names.h"
#include "tools/zelctl.h"
#include "zel_bus.h"
#include "zel_companion.h"
#include "zel_log.h"

namespace zelctl {
namespace {

using Clock = std::chrono::steady_clock;

// The text of a command: the word, standard input for "-" (without one final
// newline), "" when there is none. kExitDone, a usage error's code, or
// kExitRefused for standard input longer than any text that travels.
int ReadText(const std::vector<std::string> &args, size_t at, std::string *text) {
    text->clear();
    if (at >= args.size()) return kExitDone;
    if (args[at] != "-") {
        *text = args[at];
        return kExitDone;
    }
    // The library refuses a text of DBUS_MSG_MAX_PAD_SIZE bytes or more, so
    // reading stops one byte past it: with its final newline dropped, input
    // of that length is such a text already.
    constexpr size_t kInputMax = DBUS_MSG_MAX_PAD_SIZE + 1;
    char buf[65536];
    while (text->size() < kInputMax) {
        ssize_t n = ::read(STDIN_FILENO, buf, std::min(sizeof(buf), kInputMax - text->size()));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return Usage("standard input cannot be read: %s", std::strerror(errno));
        if (n == 0) break;
        text->append(buf, static_cast<size_t>(n));
    }
    if (text->find('\0') != std::string::npos) {
        return Usage("standard input holds a NUL byte: a text ends at its first NUL");
    }
    if (text->size() >= kInputMax) {
        return Fail(kExitRefused,
                    "standard input holds more than %d bytes: the library refuses a text of %d bytes "
                    "or more",
                    DBUS_MSG_MAX_PAD_SIZE, DBUS_MSG_MAX_PAD_SIZE);
    }
    if (!text->empty() && text->back() == '\n') text->pop_back();
    return kExitDone;
}

int AsId(const Options &o) {
    return ModuleId(o.as);
}

// The boot-state file must read "done", or the engine's start-up would wait
// for it for ever.
int CheckBooted() {
    const std::string path = zel::DevicePath(zel::kBootStateFile);
    FILE *fp = std::fopen(path.c_str(), "rb");
    if (fp == nullptr) {
        return Fail(kExitUnavailable, "no boot-state file %s: not a device (ZEL_ROOT names no device tree?)",
                    path.c_str());
    }
    char head[4] = {0, 0, 0, 0};
    size_t n = std::fread(head, 1, sizeof(head), fp);
    std::fclose(fp);
    if (n != 4 || std::memcmp(head, "done", 4) != 0) {
        return Fail(kExitUnavailable, "the boot-state file %s does not read \"done\": the device has not booted",
                    path.c_str());
    }
    return kExitDone;
}

// Everything that would make the start-up fail, hang or take a running
// module's name, checked with a plain connection.
// owners, when given, gets the unique names of the addressees.
int Prepare(const Options &o, const std::vector<int> &addressees, std::vector<std::string> *owners = nullptr) {
    BusClient bus(o);
    int rc = bus.Open();
    if (rc != kExitDone) return rc;
    const std::string asName = ModuleBusName(AsId(o));
    std::string owner;
    if (!bus.Owner(asName, &owner)) return kExitUnavailable;
    if (!owner.empty() && !o.replace) {
        uint32_t pid = bus.Pid(owner);
        std::string who = owner + (pid ? ", pid " + std::to_string(pid) : std::string());
        return Fail(kExitUnavailable,
                    "%s is taken (%s): acting as %s would take the name from its owner; "
                    "choose another module with --as, or --replace",
                    asName.c_str(), who.c_str(), o.as.c_str());
    }
    for (int id : addressees) {
        if (!bus.Owner(ModuleBusName(id), &owner)) return kExitUnavailable;
        if (owner.empty()) {
            return Fail(kExitUnavailable, "%s is not on the bus (%s has no owner)", ModuleShortName(id),
                        ModuleBusName(id).c_str());
        }
        if (owners != nullptr) owners->push_back(owner);
    }
    return CheckBooted();
}

void IgnoreCommand(uv_loop_t *, DBusConnection *, BusMsgRecord *) {}

// What the start-up spends on Global.ServerMode when the configuration does
// not have it: five tries a second apart, then the lookups after them.
constexpr int kServerModeAllowanceMs = 6000;

// How long the engine's start-up may take: the time-out for its calls to the
// bus, and the server-mode tries when the configuration makes them fail.
int StartUpLimitMs(const Options &o) {
    CfgFileInit();
    int err = 0;
    CfgGetIntValueV1("Global.ServerMode", PUBLISH_MODE, &err);
    return o.timeoutMs + (err != 0 ? kServerModeAllowanceMs : 0);
}

// Starts the engine as the module of --as; null with the reason printed.
// Its calls to the bus wait as long as libdbus likes (for ever for a bus
// that went silent after the look with the plain connection): the whole
// start-up has a limit instead, past which the process ends.
DBusConnection *StartEngine(const Options &o, bool callbackMode, OnBusMsgCallback onCommand = IgnoreCommand) {
    int code = kExitDone;
    const std::string address = BusAddress(&code);
    if (!o.verbose) SilenceConsole();
    const int limitMs = StartUpLimitMs(o);
    const std::string asName = ModuleBusName(AsId(o));
    int err = 0;
    DBusConnection *conn = nullptr;
    {
        Watchdog watchdog(limitMs, MessagePrefix() + "the library's start-up did not end within " + Seconds(limitMs) +
                                       ": no answer from the bus at " + address + "\n");
        conn = DBusWithLibuvInit(uv_default_loop(), asName.c_str(), callbackMode ? onCommand : nullptr, nullptr,
                                 nullptr, &err);
    }
    if (!o.verbose) ZEL_DisableLogOut();
    if (conn != nullptr) {
        // libdbus would end the process with 1 and no word when the bus goes
        // away; the verbs say so and end with kExitUnavailable instead.
        dbus_connection_set_exit_on_disconnect(conn, FALSE);
        return conn;
    }
    if (err == ZEL_BUS_NAME_NOT_OWNED) {
        Fail(kExitUnavailable, "%s cannot be taken: its owner does not give it up", asName.c_str());
    } else if (err == ZEL_BUS_NO_SESSION_BUS) {
        Fail(kExitUnavailable, "the library found no session bus");
    } else {
        Fail(kExitUnavailable, "the library did not start as %s: %s", asName.c_str(),
             zel::tools::ResultText(err, zel::tools::kBusStart).c_str());
    }
    return nullptr;
}

// Writes what the connection holds within the time-out: false when the bus
// did not take it.
bool FlushWithin(const Options &o, DBusConnection *conn) {
    auto deadline = Clock::now() + std::chrono::milliseconds(o.timeoutMs);
    while (dbus_connection_get_is_connected(conn) && dbus_connection_has_messages_to_send(conn)) {
        int left = MsLeft(deadline);
        if (left == 0) break;
        dbus_connection_read_write(conn, left);
    }
    return !dbus_connection_has_messages_to_send(conn) && dbus_connection_get_is_connected(conn);
}

// The engine has no shut-down and its threads run until the process ends:
// leave without running exit handlers under them.
[[noreturn]] void Leave(const Options &o, int code) {
    code = FinishOutput(code);
    std::fflush(stdout);
    // With --verbose the log's output thread still has lines to write.
    if (o.verbose) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    std::fflush(stderr);
    _exit(code);
}

const char *SendError(int rc) {
    switch (rc) {
    case ZEL_BUS_SEND_TOO_LONG:
    case ZEL_BUS_BROADCAST_TOO_LONG: return "a text of 2097152 bytes or more";
    case ZEL_BUS_NO_SUCH_MODULE: return "no such module, or no own object path";
    case ZEL_BUS_NOT_QUEUED: return "not queued (a text that is not UTF-8, or libdbus refused it)";
    case ZEL_BUS_NO_MEMORY: return "out of memory";
    default: return "refused";
    }
}

// What follows a send: the library's answer, the flush, the report.
[[noreturn]] void Conclude(const Options &o, DBusConnection *conn, int rc, const std::string &done) {
    if (rc < 0) {
        // A code the sends do not give is the converter's (the JSON sends).
        const unsigned groups =
            zel::tools::ResultNames(rc, zel::tools::kBusSend).empty() ? zel::tools::kJson : zel::tools::kBusSend;
        Fail(kExitRefused, "the library refused to send: %s, %s", zel::tools::ResultText(rc, groups).c_str(),
             SendError(rc));
        Leave(o, kExitRefused);
    }
    if (!FlushWithin(o, conn)) {
        Fail(kExitUnavailable, "the bus did not take the command within %s", Seconds(o.timeoutMs).c_str());
        Leave(o, kExitUnavailable);
    }
    if (!o.quiet) Out().Printf("%s\n", done.c_str());
    Leave(o, kExitDone);
}

std::string CmdText(uint32_t cmd) {
    char buf[48];
    std::snprintf(buf, sizeof(buf), "%u (0x%X)", cmd, cmd);
    return buf;
}

// ---- workday --------------------------------------------------------------

bool Leap(int y) {
    return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
}

// 0 Monday .. 6 Sunday.
int Weekday(int y, int m, int d) {
    static const int t[] = {0, 3, 2, 5, 0, 3, 5, 1, 4, 6, 2, 4};
    if (m < 3) y -= 1;
    int sunday0 = (y + y / 4 - y / 100 + y / 400 + t[m - 1] + d) % 7;
    return (sunday0 + 6) % 7;
}

int DaysIn(int y, int m) {
    static const int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return m == 2 && Leap(y) ? 29 : days[m - 1];
}

std::string Centered(const std::string &s, size_t width) {
    size_t left = s.size() < width ? (width - s.size()) / 2 : 0;
    std::string out(left, ' ');
    out += s;
    if (out.size() < width) out.append(width - out.size(), ' ');
    return out;
}

void RightTrimmedLine(std::string line) {
    while (!line.empty() && line.back() == ' ') line.pop_back();
    Out().Put(line + "\n");
}

// working[d]: 1 working day, 0 day off, by day of the year.
void PrintCalendar(int year, const std::vector<int> &working) {
    static const char *const kMonths[] = {"January", "February", "March",     "April",   "May",      "June",
                                          "July",    "August",   "September", "October", "November", "December"};
    constexpr size_t kMonthWidth = 21;  // seven cells of "dd" and a mark
    constexpr const char *kGap = "  ";
    RightTrimmedLine(Centered(std::to_string(year), kMonthWidth * 3 + 4));
    int firstDay[13];
    firstDay[1] = 0;
    for (int m = 2; m <= 12; m++) firstDay[m] = firstDay[m - 1] + DaysIn(year, m - 1);
    for (int row = 0; row < 4; row++) {
        Out().Put("\n");
        std::string names, heads;
        for (int c = 0; c < 3; c++) {
            if (c) names += kGap, heads += kGap;
            names += Centered(kMonths[row * 3 + c], kMonthWidth);
            heads += "Mo Tu We Th Fr Sa Su ";
        }
        RightTrimmedLine(names);
        RightTrimmedLine(heads);
        for (int week = 0; week < 6; week++) {
            std::string line;
            bool any = false;
            for (int c = 0; c < 3; c++) {
                int m = row * 3 + c + 1;
                if (c) line += kGap;
                int lead = Weekday(year, m, 1);
                for (int col = 0; col < 7; col++) {
                    int day = week * 7 + col - lead + 1;
                    if (day < 1 || day > DaysIn(year, m)) {
                        line += "   ";
                        continue;
                    }
                    any = true;
                    char cell[8];
                    bool off = working[static_cast<size_t>(firstDay[m] + day - 1)] == 0;
                    std::snprintf(cell, sizeof(cell), "%2d%c", day, off ? '*' : ' ');
                    line += cell;
                }
            }
            if (any) RightTrimmedLine(line);
        }
    }
    int workDays = 0;
    for (int w : working) workDays += w;
    Out().Printf("\n 7  working day    7* day off\n%d: %d working days, %d days off\n", year, workDays,
                 static_cast<int>(working.size()) - workDays);
}

}  // namespace

namespace {

// The words of send and call: MODULE CMD [TEXT|-]. kExitDone, or the code of
// a usage error; act names what the module cannot do to itself.
int AddressedCommand(const Options &o, const char *act, int *id, uint32_t *cmd, std::string *text) {
    if (o.args.size() < 2 || o.args.size() > 3) return Usage("MODULE CMD [TEXT|-] expected");
    *id = ModuleId(o.args[0]);
    if (*id < 0) return Usage("no module named '%s'", o.args[0].c_str());
    if (!ParseU32(o.args[1], cmd)) return Usage("'%s' is not a command number", o.args[1].c_str());
    if (*id == AsId(o)) return Usage("%s cannot %s itself: choose another module with --as", o.as.c_str(), act);
    return ReadText(o.args, 2, text);
}

}  // namespace

int RunSend(const Options &o) {
    int id = -1;
    uint32_t cmd = 0;
    std::string text;
    int rc = AddressedCommand(o, "send to", &id, &cmd, &text);
    if (rc != kExitDone) return rc;
    if ((rc = Prepare(o, {id})) != kExitDone) return rc;
    DBusConnection *conn = StartEngine(o, false);
    if (conn == nullptr) Leave(o, kExitUnavailable);
    rc = DBusSendToCommand(conn, ModuleBusName(id).c_str(), cmd, text.c_str());
    Conclude(o, conn, rc,
             "sent command " + CmdText(cmd) + ", " + std::to_string(text.size()) + " bytes, to " + ModuleShortName(id) +
                 " as " + o.as);
}

int RunBroadcast(const Options &o) {
    if (o.args.size() < 2 || o.args.size() > 3) return Usage("MASK|all|MODULE,MODULE... CMD [TEXT|-] expected");
    const std::string &targets = o.args[0];
    uint32_t mask = 0;
    if (targets == "all") {
        mask = 0xFFFFFFFFU;
    } else if (!ParseU32(targets, &mask)) {
        size_t start = 0;
        for (;;) {
            size_t comma = targets.find(',', start);
            std::string item = targets.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
            int id = ModuleId(item);
            if (id < 0) return Usage("no module named '%s'", item.c_str());
            mask |= MODULE_BIT(id);
            if (comma == std::string::npos) break;
            start = comma + 1;
        }
    }
    uint32_t cmd = 0;
    if (!ParseU32(o.args[1], &cmd)) return Usage("'%s' is not a command number", o.args[1].c_str());
    std::string text;
    int rc = ReadText(o.args, 2, &text);
    if (rc != kExitDone) return rc;
    if ((rc = Prepare(o, {})) != kExitDone) return rc;
    DBusConnection *conn = StartEngine(o, false);
    if (conn == nullptr) Leave(o, kExitUnavailable);
    rc = DBusBoardcastCommand(conn, mask, cmd, text.c_str());
    char maskHex[16];
    std::snprintf(maskHex, sizeof(maskHex), "0x%X", mask);
    Conclude(o, conn, rc,
             "broadcast command " + CmdText(cmd) + ", " + std::to_string(text.size()) + " bytes, to " +
                 MaskNames(mask) + " (" + maskHex + ") as " + o.as);
}

int RunLog(const Options &o) {
    if (o.args.size() < 2 || o.args.size() > 3) return Usage("MODULE SETTING expected");
    int id = ModuleId(o.args[0]);
    if (id < 0) return Usage("no module named '%s'", o.args[0].c_str());
    if (id == AsId(o)) return Usage("%s cannot send to itself: choose another module with --as", o.as.c_str());
    const std::string &what = o.args[1];
    const std::string value = o.args.size() > 2 ? o.args[2] : "";
    LogConfigUpdate u{0, 0, 0};
    std::string shown = what;
    if ((what == "on" || what == "off") && o.args.size() == 2) {
        u = {0, what == "on" ? 1U : 0U, 0};
    } else if (what == "file" && (value == "on" || value == "off")) {
        u = {1, value == "on" ? 1U : 0U, 0};
        shown += " " + value;
    } else if (what == "level" && value == "reset") {
        u = {3, 0, 0};
        shown += " reset";
    } else if (what == "level" && value.size() > 1 && (value[0] == '+' || value[0] == '-')) {
        static const std::map<std::string, uint32_t> kLevels = {
            {"fatal", 0x1}, {"error", 0x2}, {"warn", 0x4},  {"debug", 0x8},  {"info", 0x10},
            {"test", 0x20}, {"call", 0x40}, {"devp", 0x80}, {"step", 0x100}, {"unknown", 0x200}};
        std::string bitsWord = value.substr(1);
        uint32_t bits = 0;
        if (!ParseU32(bitsWord, &bits)) {
            size_t start = 0;
            for (;;) {
                size_t comma = bitsWord.find(',', start);
                std::string item =
                    bitsWord.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
                auto level = kLevels.find(item);
                if (level == kLevels.end()) return Usage("'%s' is not a level or a number", item.c_str());
                bits |= level->second;
                if (comma == std::string::npos) break;
                start = comma + 1;
            }
        }
        // Removing no bits is how the log is told to reset its mask.
        if (bits == 0) return Usage("level %s changes no level bits", value.c_str());
        u = {3, bits, value[0] == '+' ? 1U : 0U};
        char buf[32];
        std::snprintf(buf, sizeof(buf), " %c0x%X", value[0], bits);
        shown += buf;
    } else if (what == "udp" && value == "off") {
        u = {4, 0, 0};
        shown += " off";
    } else if (what == "udp" && !value.empty()) {
        size_t colon = value.rfind(':');
        uint32_t port = 0;
        struct in_addr addr;
        if (colon == std::string::npos || inet_pton(AF_INET, value.substr(0, colon).c_str(), &addr) != 1 ||
            !ParseU32(value.substr(colon + 1), &port) || port == 0 || port > 0xFFFF) {
            return Usage("'%s' is not HOST:PORT (a dotted IPv4 address and a port)", value.c_str());
        }
        // The log reads an address of 0 as "stop".
        if (addr.s_addr == 0) return Usage("0.0.0.0 names no server: 'udp off' stops the datagrams");
        u = {4, addr.s_addr, port};
        shown += " " + value;
    } else {
        return Usage("'%s' is not a log setting", (what + (value.empty() ? "" : " " + value)).c_str());
    }
    int rc = Prepare(o, {id});
    if (rc != kExitDone) return rc;
    DBusConnection *conn = StartEngine(o, false);
    if (conn == nullptr) Leave(o, kExitUnavailable);
    rc = DBusJsonSendToCommand(conn, ModuleBusName(id).c_str(), BUS_CMD_LOG_CONFIG, JSON_LOG_CONFIG_TYPE, &u, 0);
    char record[96];
    std::snprintf(record, sizeof(record), "{\"kind\":%d,\"setting\":%u,\"extra\":%u}", u.kind, u.setting, u.extra);
    Conclude(
        o, conn, rc,
        std::string("log of ") + ModuleShortName(id) + ": " + shown + " (command 0xF300 " + record + ") as " + o.as);
}

int RunWorkday(const Options &o) {
    if (o.args.size() > 1) return Usage("at most one YEAR expected");
    int year = 0;
    if (!o.args.empty()) {
        uint32_t y = 0;
        if (!ParseU32(o.args[0], &y) || y < 2018 || y > 9999) {
            return Usage("'%s' is not a year from 2018 to 9999 (earlier years have no calendar)", o.args[0].c_str());
        }
        year = static_cast<int>(y);
    } else {
        time_t now = std::time(nullptr);
        struct tm tmNow;
        localtime_r(&now, &tmNow);
        year = tmNow.tm_year + 1900;
    }
    if (AsId(o) == MODULE_CONTROLLER) return Usage("the controller cannot ask itself: choose another --as");
    int rc = Prepare(o, {MODULE_CONTROLLER});
    if (rc != kExitDone) return rc;
    DBusConnection *conn = StartEngine(o, true);
    if (conn == nullptr) Leave(o, kExitUnavailable);
    // Without a calendar a lookup asks the controller for one; its answer is
    // taken and stored by the library on the loop's thread.
    const int tmYear = year - 1900;
    CurrentIsWorkDay(tmYear, 0);
    auto deadline = Clock::now() + std::chrono::milliseconds(o.timeoutMs);
    uv_loop_t *loop = uv_default_loop();
    while (!IsHolidayDBSynced() && MsLeft(deadline) > 0) {
        uv_run(loop, UV_RUN_NOWAIT);
        if (!dbus_connection_get_is_connected(conn)) {
            Fail(kExitUnavailable, "the bus went away");
            Leave(o, kExitUnavailable);
        }
    }
    if (!IsHolidayDBSynced()) {
        Fail(kExitUnavailable, "no controller answered within %s", Seconds(o.timeoutMs).c_str());
        Leave(o, kExitUnavailable);
    }
    int first = CurrentIsWorkDay(tmYear, 0);
    if (first == ZEL_BUS_WORKDAY_OTHER_YEAR) {
        Fail(kExitUnavailable, "the controller answered with the calendar of another year");
        Leave(o, kExitUnavailable);
    }
    if (first < 0) {
        Fail(kExitUnavailable, "the controller's answer holds no calendar (%s)",
             zel::tools::ResultText(first, zel::tools::kWorkday).c_str());
        Leave(o, kExitUnavailable);
    }
    std::vector<int> working(Leap(year) ? 366 : 365);
    for (size_t d = 0; d < working.size(); d++) {
        int r = CurrentIsWorkDay(tmYear, static_cast<int>(d));
        if (r < 0) {
            Fail(kExitUnavailable, "the calendar changed while it was read (%s)",
                 zel::tools::ResultText(r, zel::tools::kWorkday).c_str());
            Leave(o, kExitUnavailable);
        }
        working[d] = r;
    }
    PrintCalendar(year, working);
    Leave(o, kExitDone);
}

// ---- call, config and wifi ----------------------------------------------------

namespace {

// What call waits for, touched on the loop's thread only (this one).
struct CallWait {
    int from = -1;                                // the module called
    const std::vector<uint32_t> *cmds = nullptr;  // --cmd: the answers taken
    std::string owner;                            // the unique name of its bus name's owner
    std::string destination;                      // the bus name of --as
    bool answered = false;
    Command answer;
};
CallWait g_call;

// The engine passes on only what the owner of the sender's bus name sent to
// this module; call takes the first point-to-point command of the module called.
void OnCallAnswer(uv_loop_t *, DBusConnection *, BusMsgRecord *m) {
    if (g_call.answered || m->msgKind != 0 || static_cast<int>(m->srcModId) != g_call.from) return;
    if (!g_call.cmds->empty() && std::find(g_call.cmds->begin(), g_call.cmds->end(), m->busCmd) == g_call.cmds->end()) {
        return;
    }
    g_call.answered = true;
    Command &c = g_call.answer;
    c.api = true;
    c.sender = g_call.owner;
    c.destination = g_call.destination;
    c.src = m->srcModId;
    c.mask = m->dstMask;
    c.cmd = m->busCmd;
    c.size = m->msgSize;
    c.text = m->pMsgText != nullptr ? m->pMsgText : "";
}

void OnCallTick(uv_timer_t *) {}

// Conclude's first half, for the verbs that go on after the send: leaves
// when the library refused it or the bus did not take it.
void EnsureTaken(const Options &o, DBusConnection *conn, int rc) {
    if (rc < 0) Conclude(o, conn, rc, "");
    if (!FlushWithin(o, conn)) {
        Fail(kExitUnavailable, "the bus did not take the command within %s", Seconds(o.timeoutMs).c_str());
        Leave(o, kExitUnavailable);
    }
}

// The configuration commands a module takes (the configuration store's).
constexpr uint32_t kCfgSet = BUS_CMD_CFG_FIRST;         // 2304
constexpr uint32_t kCfgRemove = BUS_CMD_CFG_FIRST + 1;  // 2305
constexpr uint32_t kCfgReload = BUS_CMD_CFG_FIRST + 2;  // 2306
constexpr uint32_t kCfgSave = BUS_CMD_CFG_FIRST + 3;    // 2307
// A key the store takes from the bus has at most this many names.
constexpr size_t kCfgKeyNamesMax = 16;

// Whether the store takes the key of a set or remove: 1 to 16 names joined by
// single dots, each a letter or '*' and then letters, digits, '-', '_' or
// '*', none "true" or "false" in any case. It drops any other key without a
// word, so the refusal is told here.
bool StoreTakesKey(const std::string &key) {
    size_t names = 0, start = 0;
    for (;;) {
        size_t dot = key.find('.', start);
        std::string name = key.substr(start, dot == std::string::npos ? std::string::npos : dot - start);
        if (++names > kCfgKeyNamesMax || name.empty()) return false;
        auto letter = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
        if (!letter(name[0]) && name[0] != '*') return false;
        for (char c : name) {
            if (!letter(c) && !(c >= '0' && c <= '9') && c != '-' && c != '_' && c != '*') return false;
        }
        std::string lower = name;
        for (char &c : lower) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
        if (lower == "true" || lower == "false") return false;
        if (dot == std::string::npos) return true;
        start = dot + 1;
    }
}

// The value of a set: a JSON number, true, false or string; 0x hexadecimal
// as an integer; any other word as a text. kExitDone or a usage error's code.
int ConfigValue(const std::string &word, nlohmann::json *value) {
    uint32_t hex = 0;
    if (word.size() > 2 && word[0] == '0' && (word[1] == 'x' || word[1] == 'X') && ParseU32(word, &hex)) {
        *value = hex;
        return kExitDone;
    }
    nlohmann::json parsed = nlohmann::json::parse(word, nullptr, false);
    if (parsed.is_discarded()) {
        *value = word;
    } else if (parsed.is_number() || parsed.is_boolean() || parsed.is_string()) {
        *value = parsed;
    } else {
        return Usage(
            "'%s' is not a value the configuration takes: a number, true, false or a text "
            "(in JSON quotes for this one)",
            word.c_str());
    }
    return kExitDone;
}

// The configuration file as a save leaves it: what stat (through links) tells.
struct FileState {
    bool exists = false;
    struct stat st {};
};

FileState StateOf(const std::string &path) {
    FileState f;
    f.exists = ::stat(path.c_str(), &f.st) == 0;
    return f;
}

// A save writes a new file and renames it over the old one.
bool Replaced(const FileState &before, const FileState &now) {
    if (!now.exists) return false;
    if (!before.exists) return true;
    return now.st.st_ino != before.st.st_ino || now.st.st_dev != before.st.st_dev ||
           now.st.st_mtim.tv_sec != before.st.st_mtim.tv_sec || now.st.st_mtim.tv_nsec != before.st.st_mtim.tv_nsec;
}

// config get: the setting in the configuration file, through the getters
// every module reads it with. There is no command that asks a running module.
int ConfigGet(const Options &o) {
    if (o.args.size() != 2) return Usage("get KEY expected");
    // A --timeout is let pass: get has nothing to wait for.
    for (const char *opt : {"--as", "--replace", "--verbose", "--quiet"}) {
        if (o.given.count(opt)) return Usage("option %s does not apply to config get", opt);
    }
    const std::string &key = o.args[1];
    if (key.empty()) return Usage("an empty KEY names no setting");
    const std::string path = zel::DevicePath(zel::kCompanionCfgFile);
    int rc = CfgFileInit();
    if (rc == -ENOENT) return Fail(kExitUnavailable, "no configuration file %s", path.c_str());
    if (rc != 0) return Fail(kExitUnavailable, "the configuration file %s does not load (%d)", path.c_str(), rc);
    nlohmann::json value;
    if (const char *text = CfgGetStringValue(key.c_str(), nullptr)) {
        value = text;
    } else {
        int err = 0;
        int n = CfgGetIntValueV1(key.c_str(), 0, &err);
        if (err == 0) {
            value = n;
        } else if (err == -ENOENT) {
            return Fail(kExitUnavailable, "%s has no setting %s", path.c_str(), TerminalText(key).c_str());
        } else if (err == -ERANGE) {
            return Fail(kExitUnavailable, "the setting %s is an integer beyond 32 bits, which the getters do not read",
                        TerminalText(key).c_str());
        } else if (CfgGetBoolValue(key.c_str(), 0) == CfgGetBoolValue(key.c_str(), 1)) {
            value = CfgGetBoolValue(key.c_str(), 0) != 0;
        } else {
            return Fail(kExitUnavailable,
                        "the setting %s is not an integer, a boolean or a text (a fraction, a group or a list), "
                        "which the getters do not read",
                        TerminalText(key).c_str());
        }
    }
    if (o.json) {
        nlohmann::ordered_json j;
        j["key"] = key;
        j["value"] = value;
        Out().Put(TerminalJson(j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace)) + "\n");
    } else if (value.is_string()) {
        Out().Put(TerminalText(value.get<std::string>()) + "\n");
    } else {
        Out().Put(value.dump() + "\n");
    }
    return kExitDone;
}

}  // namespace

int RunCall(const Options &o) {
    int id = -1;
    uint32_t cmd = 0;
    std::string text;
    int rc = AddressedCommand(o, "call", &id, &cmd, &text);
    if (rc != kExitDone) return rc;
    std::vector<std::string> owners;
    if ((rc = Prepare(o, {id}, &owners)) != kExitDone) return rc;
    g_call.from = id;
    g_call.cmds = &o.cmds;
    g_call.owner = owners.empty() ? "" : owners[0];
    g_call.destination = ModuleBusName(AsId(o));
    DBusConnection *conn = StartEngine(o, true, OnCallAnswer);
    if (conn == nullptr) Leave(o, kExitUnavailable);
    rc = DBusSendToCommand(conn, ModuleBusName(id).c_str(), cmd, text.c_str());
    EnsureTaken(o, conn, rc);
    // The answer is taken on the loop's thread, this one; the timer makes
    // sure each turn ends in time to look at the clock.
    uv_loop_t *loop = uv_default_loop();
    uv_timer_t tick;
    uv_timer_init(loop, &tick);
    uv_timer_start(&tick, OnCallTick, 10, 10);
    auto deadline = Clock::now() + std::chrono::milliseconds(o.timeoutMs);
    while (!g_call.answered && MsLeft(deadline) > 0) {
        uv_run(loop, UV_RUN_ONCE);
        if (!dbus_connection_get_is_connected(conn)) {
            Fail(kExitUnavailable, "the bus went away");
            Leave(o, kExitUnavailable);
        }
    }
    if (!g_call.answered) {
        Fail(kExitUnavailable, "%s sent no command back within %s", ModuleShortName(id), Seconds(o.timeoutMs).c_str());
        Leave(o, kExitUnavailable);
    }
    Out().Put(FormatCommand(g_call.answer, true, o) + "\n");
    Leave(o, kExitDone);
}

int RunConfig(const Options &o) {
    static const char *const kWhat = "get KEY, set MODULE KEY VALUE, remove MODULE KEY, save MODULE or reload MODULE";
    if (o.args.empty()) return Usage("%s expected", kWhat);
    const std::string &what = o.args[0];
    if (what == "get") return ConfigGet(o);
    if (o.given.count("--json")) return Usage("option --json applies to config get only");
    size_t words = what == "set" ? 4 : what == "remove" ? 3 : what == "save" || what == "reload" ? 2 : 0;
    if (words == 0) return Usage("'%s' is not a configuration command: %s expected", what.c_str(), kWhat);
    if (o.args.size() != words) {
        return Usage("%s expected", what == "set"      ? "set MODULE KEY VALUE"
                                    : what == "remove" ? "remove MODULE KEY"
                                                       : (what + " MODULE").c_str());
    }
    int id = ModuleId(o.args[1]);
    if (id < 0) return Usage("no module named '%s'", o.args[1].c_str());
    if (id == AsId(o)) return Usage("%s cannot send to itself: choose another module with --as", o.as.c_str());
    uint32_t cmd = what == "set" ? kCfgSet : what == "remove" ? kCfgRemove : what == "save" ? kCfgSave : kCfgReload;
    std::string text, shown = what;
    if (words > 2) {
        const std::string &key = o.args[2];
        if (!StoreTakesKey(key)) {
            return Usage(
                "'%s' is not a key the configuration takes: 1 to 16 names joined by dots, each a letter "
                "or '*' and then letters, digits, '-', '_' or '*' (not true or false)",
                key.c_str());
        }
        nlohmann::ordered_json j;
        j["key"] = key;
        if (what == "set") {
            nlohmann::json value;
            int rc = ConfigValue(o.args[3], &value);
            if (rc != kExitDone) return rc;
            j["value"] = value;
        }
        try {
            text = j.dump();
        } catch (const nlohmann::json::exception &) {
            return Usage("'%s' is not UTF-8, which no text on the bus may be", o.args[words - 1].c_str());
        }
        shown += " " + key + (what == "set" ? " " + j["value"].dump() : std::string());
    }
    const std::string path = zel::DevicePath(zel::kCompanionCfgFile);
    int rc = Prepare(o, {id});
    if (rc != kExitDone) return rc;
    DBusConnection *conn = StartEngine(o, false);
    if (conn == nullptr) Leave(o, kExitUnavailable);
    const FileState before = StateOf(path);
    rc = DBusSendToCommand(conn, ModuleBusName(id).c_str(), cmd, text.c_str());
    std::string done = std::string("config of ") + ModuleShortName(id) + ": " + shown + " (command " +
                       std::to_string(cmd) + (text.empty() ? "" : " " + text) + ") as " + o.as;
    if (cmd != kCfgSave) Conclude(o, conn, rc, done);
    EnsureTaken(o, conn, rc);
    // The module does not answer a save: the file it replaces tells.
    auto deadline = Clock::now() + std::chrono::milliseconds(o.timeoutMs);
    while (!Replaced(before, StateOf(path)) && MsLeft(deadline) > 0) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (!Replaced(before, StateOf(path))) {
        Fail(kExitUnavailable,
             "%s did not replace %s within %s: it refused the save (nothing loaded, a folder or a permission "
             "missing), or it saves another file",
             ModuleShortName(id), path.c_str(), Seconds(o.timeoutMs).c_str());
        Leave(o, kExitUnavailable);
    }
    if (!o.quiet) Out().Printf("%s: %s written\n", done.c_str(), path.c_str());
    Leave(o, kExitDone);
}

int RunWifi(const Options &o) {
    if (o.args.size() != 1 || (o.args[0] != "on" && o.args[0] != "off")) return Usage("on or off expected");
    WifiStatusRecord st;
    st.wifiConnStatus = o.args[0] == "on" ? 1 : 0;
    int rc = Prepare(o, {});
    if (rc != kExitDone) return rc;
    DBusConnection *conn = StartEngine(o, false);
    if (conn == nullptr) Leave(o, kExitUnavailable);
    rc = DBusJsonBoardcastCommand(conn, 0xFFFFFFFFU, BUS_CMD_WIFI_STATUS, JSON_WIFI_STATUS_TYPE, &st, 0);
    Conclude(o, conn, rc,
             "Wi-Fi status " + o.args[0] + " (command 0xB07 {\"wifiConnStatus\":" + std::to_string(st.wifiConnStatus) +
                 "}) broadcast to all as " + o.as);
}

}  // namespace zelctl
