// zelctl: what the verbs share. The command line, the exit codes, the module
// names, the output stream and the plain bus connection that looks at the bus
// before the engine is started (or instead of it).
#ifndef ZEL_TOOLS_ZELCTL_H
#define ZEL_TOOLS_ZELCTL_H

#include <dbus/dbus.h>
#include <signal.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <set>
#include <string>
#include <vector>

#include "tools/tool_output.h"

namespace zelctl {

// Exit codes a script can rely on.
enum ExitCode {
    kExitDone = 0,
    kExitUsage = 1,
    kExitUnavailable = 2,  // no bus, a name not available, no boot-state file, no answer
    kExitRefused = 3,      // the library refused to send
    kExitOutput = 4,       // standard output could not be written
};

struct Options {
    std::string verb;
    std::vector<std::string> args;  // the verb's words after the options are taken out
    std::string as = "logCtrl";     // --as
    bool replace = false;           // --replace
    int timeoutMs = 2000;           // --timeout
    bool verbose = false;           // --verbose
    bool quiet = false;             // --quiet
    bool json = false;              // --json
    bool full = false;              // --full
    long count = 0;                 // --count (0: no limit)
    std::vector<int> modules;       // --module
    std::vector<uint32_t> cmds;     // --cmd
    bool version = false;           // --version
    std::set<std::string> given;    // the options on the command line
};

// Where the verbs print their results: standard output, or the original
// standard output once the engine's console has been pointed elsewhere.
zel::tools::Output &Out();
// Flushes Out() and, when any write to it failed, says so on standard error:
// kExitOutput for a run that was otherwise done, else code.
int FinishOutput(int code);
// Points standard output at /dev/null for the rest of the process and keeps
// the original for Out(): the engine's start-up lines and the log's output
// thread write to descriptor 1 at any moment.
void SilenceConsole();

// "zelctl: <verb>: <message>" on standard error; returns code.
int Fail(int code, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
// "zelctl: <verb>: ", or "zelctl: " before a verb is known.
std::string MessagePrefix();
// A usage error: the message and where to find help; returns kExitUsage.
int Usage(const char *fmt, ...) __attribute__((format(printf, 1, 2)));

// The milliseconds until deadline, 0 once it has passed.
int MsLeft(std::chrono::steady_clock::time_point deadline);
// A time-out as the messages give it: "2 s", "0.5 s".
std::string Seconds(int ms);

// ---- Modules ------------------------------------------------------------
// A module given as its short name ("alarm"), its bus name
// ("velmora.zel.alarm") or its identifier ("1"); -1 when it is none of them.
int ModuleId(const std::string &word);
const char *ModuleShortName(int id);
std::string ModuleBusName(int id);
// The modules of a mask, "alarm,player"; "all" for 0xFFFFFFFF, "none" for 0;
// bits above the table as "+0x...".
std::string MaskNames(uint32_t mask);
// A number in decimal or 0x hexadecimal, the whole word, within 32 bits.
bool ParseU32(const std::string &word, uint32_t *value);

// Ends the process with kExitUnavailable and text on standard error when it
// is still armed after ms: libdbus waits without a limit for a bus that took
// the connection and then stays silent.
class Watchdog {
public:
    Watchdog(int ms, const std::string &text);
    ~Watchdog();
    Watchdog(const Watchdog &) = delete;
    Watchdog &operator=(const Watchdog &) = delete;

private:
    struct sigaction old_;
};

// ---- The plain connection ---------------------------------------------------
// A private libdbus connection to the bus of DBUS_SESSION_BUS_ADDRESS, never
// the autolaunched one, whose every call waits at most the time-out.
class BusClient {
public:
    explicit BusClient(const Options &o) : o_(o) {}
    ~BusClient();
    BusClient(const BusClient &) = delete;
    BusClient &operator=(const BusClient &) = delete;

    // 0, or kExitUnavailable with the reason printed.
    int Open();
    void Close();
    DBusConnection *conn() const { return conn_; }

    // The unique name that owns name, "" when none; false (reason printed)
    // when the bus did not answer.
    bool Owner(const std::string &name, std::string *unique);
    // The process id of a connection, 0 when the bus does not tell.
    uint32_t Pid(const std::string &unique);
    // A method call of the bus itself; the reply or null with err set.
    DBusMessage *CallBus(DBusMessage *call, DBusError *err);

private:
    const Options &o_;
    DBusConnection *conn_ = nullptr;
};

// The bus address, or "" with the reason printed (unset, or one that would
// start a bus of its own).
std::string BusAddress(int *code);

// ---- Commands as monitor shows them ------------------------------------------
struct Command {
    bool api = false;
    std::string sender;       // unique name of the D-Bus sender
    std::string destination;  // API: the bus name it went to
    uint32_t src = 0, mask = 0, cmd = 0, size = 0;
    std::string text;
};
// One line of monitor's output for a command received now: text, or with
// --json one JSON object; owner tells whether the sender owns the bus name
// of the module it claims.
std::string FormatCommand(const Command &c, bool owner, const Options &o);
// A text from the outside made safe for a terminal, as monitor shows texts:
// control characters escaped (\n, \t, \xNN), the backslash doubled.
std::string TerminalText(const std::string &text);
// A JSON text with the C1 characters and DEL escaped as \u009b, as monitor
// writes its JSON lines.
std::string TerminalJson(const std::string &dumped);

// ---- Verbs -----------------------------------------------------------------
int RunSend(const Options &o);
int RunBroadcast(const Options &o);
int RunLog(const Options &o);
int RunWorkday(const Options &o);
int RunMonitor(const Options &o);
int RunList(const Options &o);
int RunCall(const Options &o);
int RunWait(const Options &o);
int RunConfig(const Options &o);
int RunWifi(const Options &o);
}  // namespace zelctl

#endif  // ZEL_TOOLS_ZELCTL_H
