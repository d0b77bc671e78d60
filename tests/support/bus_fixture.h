// Bus fixtures for the suites that drive module processes: a private
// dbus-daemon per test and module programs started as child processes, with
// their standard output read line by line and their standard input written.
//
// Lines that a program prints with the event mark "@@ " (anywhere in the
// line, so that the log's console output sharing the stream does not hide
// them) are its events; Events() and WaitEvent() see only those, Console()
// every line.
#ifndef ZEL_BUS_FIXTURE_H
#define ZEL_BUS_FIXTURE_H

#include <sys/types.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "zel_test.h"

namespace zel::test {

// A private session bus: dbus-daemon --session listening on a socket in a
// folder of its own under parentDir (the test's Root(); the benchmarks give
// their own), or (configFile given) dbus-daemon with that configuration,
// which names the address. Stopped and removed at destruction. The
// constructor fails the test (ADD_FAILURE) and leaves address() empty when
// the daemon does not come up.
class DBusDaemon {
public:
    explicit DBusDaemon(const std::string &configFile = "", const std::string &parentDir = Root());
    ~DBusDaemon();
    DBusDaemon(const DBusDaemon &) = delete;
    DBusDaemon &operator=(const DBusDaemon &) = delete;

    // The value for DBUS_SESSION_BUS_ADDRESS.
    const std::string &address() const { return address_; }
    pid_t pid() const { return pid_; }

private:
    pid_t pid_ = -1;
    std::string dir_;
    std::string address_;
};

// A ZEL_ROOT tree of its own at Root()/<name>: the harness's folders, a copy
// of the companion configuration and, when bootDone, the boot-state file
// reading "done". Two module programs of the same executable need two trees:
// the log removes the log files of earlier runs of its program in its folder.
std::string MakeModuleRoot(const std::string &name, bool bootDone = true);

// The words "key=value" of an event as a map (words without '=' are left out).
std::map<std::string, std::string> EventFields(const std::string &event);
// One field of an event, "" when absent.
std::string EventField(const std::string &event, const std::string &key);

// Where a program's pipes go: its standard input and output, or (highFds)
// descriptors 3 and 4, for a program started with standard descriptors
// closed (those listed in closed; standard error is the test's otherwise).
struct ProgramIo {
    static constexpr int kInputFd = 3;
    static constexpr int kOutputFd = 4;
    bool highFds = false;
    std::vector<int> closed;
};

// A target program run as a child process (through HelperArgv, so under the
// emulator in a cross build), with DBUS_SESSION_BUS_ADDRESS and ZEL_ROOT set,
// standard input and output on pipes (or as io says), standard error shared
// with the test. Killed (SIGKILL) and reaped at destruction.
class ModuleProcess {
public:
    ModuleProcess(const std::string &program, const std::vector<std::string> &args, const std::string &busAddress,
                  const std::string &root = Root(), const ProgramIo &io = ProgramIo());
    ~ModuleProcess();
    ModuleProcess(const ModuleProcess &) = delete;
    ModuleProcess &operator=(const ModuleProcess &) = delete;

    pid_t pid() const { return pid_; }
    const std::string &root() const { return root_; }

    // Writes one line (a newline is added) to the program's standard input.
    void Send(const std::string &line);

    // The next line of standard output, within timeoutMs; false when none
    // comes (or the program closed its output).
    bool ReadLine(std::string *line, int timeoutMs);

    // Every line read so far, and every event (the text after the mark).
    // Both read what is already there first, without waiting.
    std::vector<std::string> Console();
    std::vector<std::string> Events();
    // The events that start with prefix.
    std::vector<std::string> Events(const std::string &prefix);

    // The first event after the cursor that starts with prefix, within
    // timeoutMs; the cursor moves past it, and past every event before it.
    // "" when none came (the cursor is then past everything read).
    //
    // A program's lines from two threads (a command's reply from its loop, a
    // worker's report, a polling thread's messages) come in either order: a
    // wait for one of them passes the other when it came first. Wait for
    // both with WaitEventsInAnyOrder, or for the reply with PeekEvent, which
    // leaves the other thread's lines for the next wait.
    std::string WaitEvent(const std::string &prefix, int timeoutMs = 5000);
    // The first event after the cursor for which pred holds; "" when none.
    // pred sees each event once, in order.
    std::string WaitEventIf(const std::function<bool(const std::string &)> &pred, int timeoutMs = 5000);
    // For each prefix, the first event after the cursor that starts with it
    // (one event answers one prefix, the first of the list it starts with),
    // whichever comes first, within timeoutMs; "" for a prefix that none
    // came for. The cursor moves past the last of them.
    std::vector<std::string> WaitEventsInAnyOrder(const std::vector<std::string> &prefixes, int timeoutMs = 5000);
    // The first event after the cursor that starts with prefix, within
    // timeoutMs, leaving the cursor where it is: the events before it are
    // still there for the next wait. "" when none came.
    std::string PeekEvent(const std::string &prefix, int timeoutMs = 5000);
    // Waits until at least count events start with prefix (from the start of
    // the output, not the cursor); returns them all.
    std::vector<std::string> WaitEvents(const std::string &prefix, size_t count, int timeoutMs = 5000);
    // Send(line), then WaitEvent(prefix).
    std::string Command(const std::string &line, const std::string &prefix, int timeoutMs = 5000);
    // Send(line), then WaitEventsInAnyOrder(prefixes).
    std::vector<std::string> CommandInAnyOrder(const std::string &line, const std::vector<std::string> &prefixes,
                                               int timeoutMs = 5000);

    // Whether the program has ended (reaped) within timeoutMs, and how.
    bool WaitExit(int timeoutMs, int *exitCode = nullptr);
    bool Running();

private:
    // Reads what standard output holds, waiting up to timeoutMs for more.
    // False once the output is closed and drained.
    bool Pump(int timeoutMs);
    // The index of the first event at or after from for which pred holds,
    // reading for up to timeoutMs; npos when none came. pred sees each event
    // once, in order. The cursor stays.
    size_t FindEvent(const std::function<bool(const std::string &)> &pred, size_t from, int timeoutMs);

    pid_t pid_ = -1;
    int in_ = -1;
    int out_ = -1;
    bool eof_ = false;
    bool reaped_ = false;
    int exitCode_ = -1;
    std::string root_;
    std::string partial_;
    std::vector<std::string> lines_;
    size_t readLines_ = 0;  // lines handed out by ReadLine
    std::vector<std::string> events_;
    size_t cursor_ = 0;  // events passed by the waits that move it
};

}  // namespace zel::test

#endif  // ZEL_BUS_FIXTURE_H
