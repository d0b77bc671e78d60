// zelctl: the verbs that act as a module (send, broadcast, log, workday). Each
// looks at the bus first with a plain connection (is it there, is the name
// to act as free, is the addressee present, has the device booted), then
// starts the engine as that module, does its one thing, makes sure the bus
// has taken what was sent and leaves.
#include <arpa/inet.h>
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

#include "common/device_paths.h"
#include "tools/result_names.h"
#include "tools/zelctl.h"
#include "zel_bus.h"
#include "zel_companion.h"
#include "zel_log.h"

namespace zelctl {
namespace {

using Clock = std::chrono::steady_clock;

int MsLeft(Clock::time_point deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left > 0 ? static_cast<int>(left) : 0;
}

std::string Seconds(int ms) {
    char buf[32];
    std::snprintf(buf, sizeof(buf), "%g s", ms / 1000.0);
    return buf;
}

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
        return Fail(kExitRefused, "standard input holds more than %d bytes: the library refuses a text of %d bytes "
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
int Prepare(const Options &o, const std::vector<int> &addressees) {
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
DBusConnection *StartEngine(const Options &o, bool callbackMode) {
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
        conn = DBusWithLibuvInit(uv_default_loop(), asName.c_str(), callbackMode ? IgnoreCommand : nullptr, nullptr,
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
    case ZEL_BUS_BROADCAST_TOO_LONG:
        return "a text of 2097152 bytes or more";
    case ZEL_BUS_NO_SUCH_MODULE:
        return "no such module, or no own object path";
    case ZEL_BUS_NOT_QUEUED:
        return "not queued (a text that is not UTF-8, or libdbus refused it)";
    case ZEL_BUS_NO_MEMORY:
        return "out of memory";
    default:
        return "refused";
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

int RunSend(const Options &o) {
    if (o.args.size() < 2 || o.args.size() > 3) return Usage("MODULE CMD [TEXT|-] expected");
    int id = ModuleId(o.args[0]);
    if (id < 0) return Usage("no module named '%s'", o.args[0].c_str());
    uint32_t cmd = 0;
    if (!ParseU32(o.args[1], &cmd)) return Usage("'%s' is not a command number", o.args[1].c_str());
    if (id == AsId(o)) return Usage("%s cannot send to itself: choose another module with --as", o.as.c_str());
    std::string text;
    int rc = ReadText(o.args, 2, &text);
    if (rc != kExitDone) return rc;
    if ((rc = Prepare(o, {id})) != kExitDone) return rc;
    DBusConnection *conn = StartEngine(o, false);
    if (conn == nullptr) Leave(o, kExitUnavailable);
    rc = DBusSendToCommand(conn, ModuleBusName(id).c_str(), cmd, text.c_str());
    Conclude(o, conn, rc,
             "sent command " + CmdText(cmd) + ", " + std::to_string(text.size()) + " bytes, to " +
                 ModuleShortName(id) + " as " + o.as);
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
    Conclude(o, conn, rc,
             std::string("log of ") + ModuleShortName(id) + ": " + shown + " (command 0xF300 " + record + ") as " +
                 o.as);
}

int RunWorkday(const Options &o) {
    if (o.args.size() > 1) return Usage("at most one YEAR expected");
    int year = 0;
    if (!o.args.empty()) {
        uint32_t y = 0;
        if (!ParseU32(o.args[0], &y) || y < 2018 || y > 9999) {
            return Usage("'%s' is not a year from 2018 to 9999 (earlier years have no calendar)",
                         o.args[0].c_str());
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

}  // namespace zelctl
