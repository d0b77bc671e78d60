// zelctl as a real process on a private bus, against real module processes
// (the scriptable module program, the raw libdbus client) and the example
// controller: what each verb prints and with which exit code, with the times,
// unique names and process ids masked; what the modules received; and its
// help against the manual page.
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "bus_fixture.h"
#include "bus_protocol.h"
#include "zel_test.h"

// Each test here spawns zelctl as a child process and compares its exit code, standard output and
// standard error with fixed texts. Tool owns one such process and its pipes, RunTool drives a Tool
// to its end and hands back a Result, and the fixture gives its tests a private bus daemon and a
// device tree that zelctl is pointed at through environment variables. Module processes on the
// same bus report what reached them, so a test can check both what zelctl said and what it did.
// Many tests send a last command as a fence: once the module reports the fence, earlier commands
// would already have shown. What varies between runs is masked before comparison, and time-outs
// are scaled for slow builds.
extern char **environ;

namespace zel::test {
namespace {

using Clock = std::chrono::steady_clock;
using zel::bustest::Escape;

// Milliseconds scaled for slow builds: qemu runs the programs many times
// slower, the sanitizers a few times.
int Ms(int ms) {
    // The factors multiply, so a sanitized build under an emulator waits 18 times as long:
    // Ms(5000) gives 5000 in a plain build, 15000 with the sanitizers, 30000 emulated and 90000
    // with both. The largest value passed in here, 30000, becomes 540000 and stays well inside an
    // int.
    int f = 1;
    if (!EmulatorPrefix().empty()) f *= 6;
    if (kSanitized) f *= 3;
    return ms * f;
}

// The --timeout for zelctl's own waits, scaled the same way.
std::string TimeoutArg(double seconds) {
    // The scale comes from Ms, so the program's own limit grows along with the test's deadline
    // around it. TimeoutArg(0.5) is "--timeout=0.500000" in a plain build and "--timeout=1.500000"
    // with the sanitizers. A message that quotes this limit differs between builds and has to go
    // through WithinN before it is compared.
    return "--timeout=" + std::to_string(seconds * Ms(1000) / 1000.0);
}

using zel::test::Lines;

// A message with its time-out, which the slow builds scale, as "within N s".
std::string WithinN(const std::string &text) {
    // "within 0.5 s" and "within 1.5 s" both become "within N s". Tests that pass a literal 0.5 to
    // zelctl skip this and compare the number itself.
    return std::regex_replace(text, std::regex("within [0-9.]+ s"), "within N s");
}

// Times, unique names and process ids vary from run to run.
std::string Mask(std::string s) {
    // The full date has to go before the bare time. The other way round, "2026-01-02T03:04:05.678"
    // would turn into "2026-01-02TTIME", and the date pattern would no longer match it.
    s = std::regex_replace(s, std::regex("[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}\\.[0-9]{3}"), "DATE");
    s = std::regex_replace(s, std::regex("[0-9]{2}:[0-9]{2}:[0-9]{2}\\.[0-9]{3}"), "TIME");
    // Bus connections get unique names such as ":1.7", counted up by the daemon as clients
    // connect. The number depends on how many processes came earlier, so only the ":1." part is
    // kept.
    s = std::regex_replace(s, std::regex(":1\\.[0-9]+"), ":1.N");
    s = std::regex_replace(s, std::regex("pid [0-9]+"), "pid N");
    return s;
}

// The differences between the child's environment and the test's own. A name with a value is set,
// a name with nullopt is removed, and a name that is not in the map is inherited. An empty string
// is a value: the variable exists and is empty, which one of the bus tests tells apart from a
// removed one.
struct Env {
    std::map<std::string, std::optional<std::string>> vars;  // nullopt: removed
};

// Builds the child's environment as "NAME=value" strings without touching the test's own, so runs
// with different settings do not affect each other.
std::vector<std::string> Environment(const Env &e) {
    std::vector<std::string> env;
    for (char **p = environ; *p != nullptr; p++) {
        std::string kv = *p;
        // The name is the part before the first '='. Each name in the map is left out here, also
        // those about to get a new value, so the loop below cannot produce a second entry for the
        // same variable.
        if (e.vars.count(kv.substr(0, kv.find('='))) == 0) env.push_back(kv);
    }
    for (const auto &[k, v] : e.vars) {
        if (v) env.push_back(k + "=" + *v);
    }
    return env;
}

// Where a run's standard output goes: a pipe the test reads, a device that
// is always full, or nowhere (the descriptor closed).
enum class StdOut { kPipe, kFull, kClosed };

// How to start one child. This is an aggregate filled by position, as in Spawn{withInput} and
// Spawn{input.has_value(), out}, so the order of the fields matters and a new one belongs at the
// end. The defaults give an empty standard input, a readable standard output and the normal action
// for SIGPIPE.
struct Spawn {
    bool input = false;  // standard input a pipe the test writes, else /dev/null
    StdOut out = StdOut::kPipe;
    bool ignorePipeSignal = false;  // SIGPIPE ignored, as after a shell's trap '' PIPE
};

// One zelctl process with its three standard streams on pipes.
class Tool {
public:
    Tool(const std::vector<std::string> &args, const Env &env, bool withInput = false)
        : Tool(args, env, Spawn{withInput}) {}
    // Prepares pipes, descriptor actions and signal settings, spawns the program and keeps the
    // test's ends of the pipes. A constructor cannot return an error, so a failed step is recorded
    // with ADD_FAILURE and pid_ stays or becomes -1, which Signal, Describe and the destructor
    // check before they use it.
    Tool(const std::vector<std::string> &args, const Env &env, const Spawn &how) {
        const bool withInput = how.input;
        int in[2], out[2], err[2];
        // Close-on-exec makes the pipe ends disappear from the child when the program starts; the
        // copies that dup2 places on descriptors 0, 1 and 2 do not carry the flag and survive. If
        // the child kept the writing end of its own standard input, it would wait for an end of
        // file that could not come.
        if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) {
            ADD_FAILURE() << "pipe: " << std::strerror(errno);
            return;
        }
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        if (withInput) {
            posix_spawn_file_actions_adddup2(&fa, in[0], STDIN_FILENO);
        } else {
            posix_spawn_file_actions_addopen(&fa, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
        }
        // For a full or closed standard output the pipe made above is simply not handed over. Its
        // writing end is then closed in both processes, so the reading end reports end of file at
        // once and Wait is not held up by it.
        if (how.out == StdOut::kPipe) {
            posix_spawn_file_actions_adddup2(&fa, out[1], STDOUT_FILENO);
        } else if (how.out == StdOut::kFull) {
            // Writes to /dev/full fail with ENOSPC, which gives the reason "No space left on
            // device" that the output tests expect.
            posix_spawn_file_actions_addopen(&fa, STDOUT_FILENO, "/dev/full", O_WRONLY, 0);
        } else {
            posix_spawn_file_actions_addclose(&fa, STDOUT_FILENO);
        }
        posix_spawn_file_actions_adddup2(&fa, err[1], STDERR_FILENO);
        posix_spawnattr_t attr;
        posix_spawnattr_init(&attr);
        sigset_t none, defaults;
        // The child starts with no signal blocked and with default actions for SIGINT and SIGTERM,
        // whatever the test runner inherited. A runner started in the background by a shell may
        // have SIGINT ignored, and without the reset the monitor tests that end zelctl with a
        // signal would depend on that.
        sigemptyset(&none);
        sigemptyset(&defaults);
        // SIGPIPE is left out of the reset list when it has to be ignored, because listing it
        // would undo the ignored state the child is about to inherit.
        if (!how.ignorePipeSignal) sigaddset(&defaults, SIGPIPE);
        sigaddset(&defaults, SIGINT);
        sigaddset(&defaults, SIGTERM);
        posix_spawnattr_setsigmask(&attr, &none);
        posix_spawnattr_setsigdefault(&attr, &defaults);
        // The mask and the default set stored above take effect only when these flags name them.
        posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
        std::vector<std::string> argv = HelperArgv(ZEL_ZELCTL, args);
        std::vector<std::string> envv = Environment(env);
        // These arrays hold pointers into the strings of argv and envv, so both vectors must be
        // complete before the pointers are taken and must stay alive and unchanged until the spawn
        // has returned. The closing null pointers end the lists, as exec expects.
        std::vector<char *> cargv, cenv;
        for (std::string &w : argv) cargv.push_back(&w[0]);
        cargv.push_back(nullptr);
        for (std::string &w : envv) cenv.push_back(&w[0]);
        cenv.push_back(nullptr);
        // An ignored signal stays ignored across exec: the child gets SIGPIPE
        // ignored from this process for the moment of the spawn.
        struct sigaction ignore {
        }, old{};
        ignore.sa_handler = SIG_IGN;
        // A signal's action belongs to the whole test process, so the old one is put back right
        // after the spawn. The child has its own copy by then and keeps ignoring the signal.
        if (how.ignorePipeSignal) sigaction(SIGPIPE, &ignore, &old);
        int rc = posix_spawnp(&pid_, cargv[0], &fa, &attr, cargv.data(), cenv.data());
        if (how.ignorePipeSignal) sigaction(SIGPIPE, &old, nullptr);
        posix_spawn_file_actions_destroy(&fa);
        posix_spawnattr_destroy(&attr);
        ::close(in[0]);
        ::close(out[1]);
        ::close(err[1]);
        // The child's ends were closed just above, so end of file on out_ and err_ arrives when
        // the child, and whoever inherited its streams, has closed them. NextLine and Wait depend
        // on that; a writing end kept open here would make Wait run to its deadline each time.
        in_ = in[1];
        out_ = out[0];
        err_ = err[0];
        if (!withInput) CloseInput();
        // posix_spawnp returns the error number instead of setting errno, so the message is made
        // from rc.
        if (rc != 0) {
            pid_ = -1;
            ADD_FAILURE() << "posix_spawnp: " << std::strerror(rc);
        }
    }
    // Ends a child that still runs, for example after a failed assertion left the test early, and
    // reaps it so that no zombie stays behind. Wait sets pid_ to -1 once it has reaped the child,
    // so a process id that the system has given out again is not killed here.
    ~Tool() {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
        CloseInput();
        if (out_ >= 0) ::close(out_);
        if (err_ >= 0) ::close(err_);
    }
    // The object owns a process and three descriptors; a copy would kill the process and close the
    // descriptors a second time.
    Tool(const Tool &) = delete;
    Tool &operator=(const Tool &) = delete;

    // Writes all of text to standard input and closes it, reading the
    // outputs meanwhile so that a full pipe blocks nobody.
    void Input(const std::string &text) {
        // Hands Pour the rest of the text from the current offset. Pour writes as much of it as
        // the pipe takes and asks again, so a text of two megabytes goes through in many pieces.
        Pour(text.size(), [&text](size_t off) { return std::make_pair(text.data() + off, text.size() - off); });
    }

    // Writes "y\n" lines to standard input, as yes(1) does, until limit bytes
    // are written or the reader has gone; closes it then. The bytes written.
    size_t Flood(size_t limit) {
        // The chunk is 32768 repeats of the two-byte line, 65536 bytes in all, made once per call.
        const std::string chunk = [] {
            std::string c;
            while (c.size() < 65536) c += "y\n";
            return c;
        }();
        // A write may stop anywhere, even between the 'y' and its newline, so the next piece
        // continues at the same place of the repeating pattern. At offset 65537 the position is 1,
        // and the piece is the 65535 bytes that begin with the newline. The second bound keeps the
        // total from passing limit.
        return Pour(limit, [&](size_t off) {
            size_t at = off % chunk.size();
            return std::make_pair(chunk.data() + at, std::min(chunk.size() - at, limit - off));
        });
    }

    // Closes the reading end of standard output, as a reader that is done does.
    void CloseOutput() {
        // Marking the output as ended as well keeps Wait, Pour and WaitErr from polling the closed
        // descriptor, and makes NextLine give up once the lines already read are used up. The
        // child's next write meets a pipe without a reader.
        if (out_ >= 0) ::close(out_);
        out_ = -1;
        outEof_ = true;
    }

    // The next line of standard output within timeoutMs.
    bool NextLine(std::string *line, int timeoutMs) {
        // Lines are cut from the collected output without removing them: consumed_ marks where the
        // next one starts, and out still holds the whole text for later checks. With "a\nb\n"
        // read, the first call returns "a" and moves consumed_ to 2, the second returns "b" and
        // moves it to 4.
        auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
        for (;;) {
            // The buffer is searched before the deadline and the end of output are looked at, so
            // lines that arrived together are still handed out after the child has gone. A last
            // piece without a newline is not returned as a line.
            size_t nl = out.find('\n', consumed_);
            if (nl != std::string::npos) {
                *line = out.substr(consumed_, nl - consumed_);
                consumed_ = nl + 1;
                return true;
            }
            int left = static_cast<int>(
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count());
            if (left <= 0 || outEof_) return false;
            pollfd fds[2] = {{out_, POLLIN, 0}, {err_, POLLIN, 0}};
            // A time-out and an interrupted poll are treated alike: the loop goes round and the
            // deadline check decides.
            if (::poll(fds, 2, left) <= 0) continue;
            if (fds[0].revents && !ReadSome(out_, &out)) outEof_ = true;
            // Standard error is read here too, although the caller waits for the other stream. A
            // child blocked on a full error pipe could not print the line.
            if (fds[1].revents) ReadSome(err_, &err);
        }
    }

    // Waits until standard error holds text.
    bool WaitErr(const std::string &text, int timeoutMs) {
        // Returns at once if the text has been read earlier, and false at the deadline or when
        // standard error ends without it. Some tests wait for a text that does not come, just to
        // let the child run for a while; a child that ends cuts that pause short.
        auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
        while (err.find(text) == std::string::npos) {
            int left = static_cast<int>(
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count());
            if (left <= 0) return false;
            // poll skips an entry whose descriptor is -1. Without this, a standard output at its
            // end would be reported ready again and again, and the loop would spin until the
            // deadline.
            pollfd fds[2] = {{outEof_ ? -1 : out_, POLLIN, 0}, {err_, POLLIN, 0}};
            if (::poll(fds, 2, left) <= 0) continue;
            if (fds[0].revents && !ReadSome(out_, &out)) outEof_ = true;
            if (fds[1].revents && !ReadSome(err_, &err)) return err.find(text) != std::string::npos;
        }
        return true;
    }

    // The check matters beyond tidiness: kill with a process id of -1 addresses every process the
    // user may signal, and -1 is what pid_ holds after a failed spawn or once Wait has reaped the
    // child.
    void Signal(int sig) {
        if (pid_ > 0) ::kill(pid_, sig);
    }

    // Waits for the exit, reading both outputs to their end; -1 after timeoutMs.
    int Wait(int timeoutMs) {
        // Both outputs are read to their end before the exit status is asked for, because a child
        // with more to print than a pipe holds cannot exit until somebody reads. When the deadline
        // passes, pid_ is kept, so that Describe can still look at the process and the destructor
        // can kill it.
        auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
        bool outOpen = !outEof_, errOpen = true;
        while (outOpen || errOpen) {
            int left = static_cast<int>(
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count());
            if (left <= 0) return -1;
            pollfd fds[2] = {{outOpen ? out_ : -1, POLLIN, 0}, {errOpen ? err_ : -1, POLLIN, 0}};
            if (::poll(fds, 2, left) <= 0) continue;
            if (fds[0].revents && !ReadSome(out_, &out)) outOpen = false;
            if (fds[1].revents && !ReadSome(err_, &err)) errOpen = false;
        }
        int status = 0;
        // The streams can close a moment before the process is gone, so the status is polled every
        // 2 ms instead of being expected at once. A blocking waitpid would ignore the deadline.
        while (::waitpid(pid_, &status, WNOHANG) == 0) {
            if (Clock::now() > deadline) return -1;
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        pid_ = -1;
        // Death by a signal is reported the way a shell does it: SIGKILL gives 137 and SIGPIPE
        // 141. These values cannot be mistaken for the exit codes 0 to 4 that the tests expect,
        // nor for the -1 of a run that did not end.
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }

    // What a run that did not end was doing: each of its threads' state and
    // the kernel function it waits in, and the other processes that still
    // hold its output pipes (a child it left behind), for the failure message.
    std::string Describe() const {
        // Only useful before the child is reaped, which is the case after Wait has returned -1. It
        // reads /proc, where processes and threads may vanish between two steps, so what cannot be
        // opened or read is passed over.
        if (pid_ <= 0) return "no process";
        std::string text = "process " + std::to_string(pid_) + ":";
        const std::string task = "/proc/" + std::to_string(pid_) + "/task";
        if (DIR *d = ::opendir(task.c_str())) {
            while (dirent *e = ::readdir(d)) {
                if (e->d_name[0] == '.') continue;
                const std::string stat = ReadFile(task + "/" + e->d_name + "/stat");
                // In a stat line the program's name stands in parentheses and may itself hold
                // spaces or a ')'. The state letter is therefore looked for after the last one: in
                // "12 (a) b) S 1" it is the character two places on, 'S'.
                const size_t close = stat.rfind(')');
                const std::string state = close != std::string::npos ? stat.substr(close + 2, 1) : "?";
                text += std::string(" [") + e->d_name + " " + state + " " +
                        ReadFile(task + "/" + e->d_name + "/wchan") + "]";
            }
            ::closedir(d);
        } else {
            text += " gone";
        }
        // The link of a pipe descriptor names the pipe by its inode, and both ends carry the same
        // name. Another process with an equal link therefore holds this pipe open, which is what
        // would keep Wait from seeing the end of the output.
        for (int fd : {out_, err_}) {
            if (fd < 0) continue;
            char mine[64] = "";
            ssize_t n = ::readlink(("/proc/self/fd/" + std::to_string(fd)).c_str(), mine, sizeof(mine) - 1);
            if (n <= 0) continue;
            mine[n] = '\0';
            if (DIR *procs = ::opendir("/proc")) {
                while (dirent *p = ::readdir(procs)) {
                    // Directories named by a number are processes. The test itself is skipped,
                    // since it holds the reading ends by design.
                    if (p->d_name[0] < '0' || p->d_name[0] > '9' || std::atoi(p->d_name) == ::getpid()) continue;
                    const std::string fds = std::string("/proc/") + p->d_name + "/fd";
                    DIR *pd = ::opendir(fds.c_str());
                    if (pd == nullptr) continue;
                    while (dirent *f = ::readdir(pd)) {
                        char link[64] = "";
                        ssize_t m = ::readlink((fds + "/" + f->d_name).c_str(), link, sizeof(link) - 1);
                        if (m > 0 && std::string(link, static_cast<size_t>(m)) == mine) {
                            text += std::string("; ") + mine + " held by " + p->d_name + " (" +
                                    ReadFile(std::string("/proc/") + p->d_name + "/comm") + ")";
                            // One descriptor is enough to name the process for this pipe.
                            break;
                        }
                    }
                    ::closedir(pd);
                }
                ::closedir(procs);
            }
        }
        // Names read from /proc end in a newline; replacing them keeps the failure message on one
        // line.
        std::replace(text.begin(), text.end(), '\n', ' ');
        return text;
    }

    // Everything read from the child so far, added to by each method that polls. StartMonitor
    // clears err once the monitor is up, so that tests can compare what follows exactly. Text must
    // not be removed from the front of out, because consumed_ is an offset into it.
    std::string out, err;

private:
    // Writes total bytes taken from next(offset) to standard input and closes
    // it; stops early when the reader has gone. The bytes written.
    size_t Pour(size_t total, const std::function<std::pair<const char *, size_t>(size_t)> &next) {
        // Feeds the child while reading what it prints. If this side blocked on a full input pipe
        // while the child blocked on a full output pipe, neither would move, so the descriptor is
        // made non-blocking and poll watches the three streams together. Closing the input at the
        // end is what tells the child that the text is complete.
        size_t off = 0;
        ::fcntl(in_, F_SETFL, O_NONBLOCK);
        // Writing to a pipe whose reader has gone raises SIGPIPE in the writing thread, which by
        // default would end the whole test program. While it is blocked the signal stays pending,
        // and write reports EPIPE instead.
        sigset_t pipeSet, old;
        sigemptyset(&pipeSet);
        sigaddset(&pipeSet, SIGPIPE);
        pthread_sigmask(SIG_BLOCK, &pipeSet, &old);
        auto deadline = Clock::now() + std::chrono::milliseconds(Ms(30000));
        while (off < total && Clock::now() < deadline) {
            pollfd fds[3] = {{in_, POLLOUT, 0}, {outEof_ ? -1 : out_, POLLIN, 0}, {err_, POLLIN, 0}};
            // The short wait of 100 ms lets the loop look at its deadline again even if nothing
            // happens on the streams.
            if (::poll(fds, 3, 100) <= 0) continue;
            // An error on the writing end means that the child has closed its standard input or
            // ended. For a child that refuses the rest of its input this is the expected way out,
            // so it is not recorded as a failure; the caller sees it in the byte count.
            if (fds[0].revents & (POLLERR | POLLHUP)) break;
            if (fds[0].revents & POLLOUT) {
                std::pair<const char *, size_t> piece = next(off);
                ssize_t n = ::write(in_, piece.first, piece.second);
                // A full pipe and an interrupted call are tried again on the next round; other
                // errors end the writing.
                if (n < 0 && errno != EAGAIN && errno != EINTR) break;
                if (n > 0) off += static_cast<size_t>(n);
            }
            if (fds[1].revents && !ReadSome(out_, &out)) outEof_ = true;
            if (fds[2].revents) ReadSome(err_, &err);
        }
        timespec zero{0, 0};
        // Takes a SIGPIPE that became pending during the writes, without waiting if there is none.
        // It has to happen before the old mask returns on the next line, or the signal would be
        // delivered at that moment.
        sigtimedwait(&pipeSet, nullptr, &zero);
        pthread_sigmask(SIG_SETMASK, &old, nullptr);
        CloseInput();
        return off;
    }

    // Returns true as long as more may follow: bytes were read, or the call was interrupted or
    // found nothing yet. False means end of file or a real error, and the callers then stop
    // watching the stream, where they keep track of it.
    static bool ReadSome(int fd, std::string *to) {
        char buf[65536];
        ssize_t n = ::read(fd, buf, sizeof(buf));
        if (n > 0) to->append(buf, static_cast<size_t>(n));
        return n > 0 || (n < 0 && (errno == EINTR || errno == EAGAIN));
    }
    // Can be called repeatedly: the first call closes the descriptor and the -1 turns later ones
    // into no-ops. Pour, the constructor and the destructor depend on this.
    void CloseInput() {
        if (in_ >= 0) ::close(in_);
        in_ = -1;
    }

    // The child from a successful spawn until Wait has reaped it, -1 otherwise.
    pid_t pid_ = -1;
    int in_ = -1, out_ = -1, err_ = -1;
    // Offset in out just behind the last line that NextLine returned.
    size_t consumed_ = 0;
    // Set when standard output has reached its end or CloseOutput has closed it; out_ is not
    // polled any more from then on.
    bool outEof_ = false;
};

// What a finished run left behind. The code is the value of Tool::Wait: the exit code, 128 plus
// the signal's number, or -1 for a run that did not end.
struct Result {
    int code = -1;
    std::string out, err;
};

// A run to its end; a run that does not end within the deadline fails the test.
Result RunTool(const std::vector<std::string> &args, const Env &env, const std::optional<std::string> &input = {},
               StdOut out = StdOut::kPipe) {
    // An absent input and an empty one differ: without a value the child reads /dev/null, while an
    // empty string gives it a pipe that is closed straight away.
    Tool t(args, env, Spawn{input.has_value(), out});
    if (input) t.Input(*input);
    Result r;
    r.code = t.Wait(Ms(30000));
    // The function returns a value, so a fatal assertion cannot be used here. The caller gets the
    // -1 and the output so far, and the Tool's destructor kills the process that hangs.
    EXPECT_NE(-1, r.code) << "zelctl did not end: " << ::testing::PrintToString(args) << "\n"
                          << t.Describe() << "\nstandard error so far: " << t.err;
    r.out = t.out;
    r.err = t.err;
    return r;
}

// Gives each test its own bus daemon and device tree, so names owned, files saved and messages
// sent in one test cannot reach another. Processes a test keeps in local variables end before the
// fixture's members do, which means the bus outlives them unless the test kills it.
class Zelctl : public ::testing::Test {
protected:
    void SetUp() override {
        bus_ = std::make_unique<DBusDaemon>();
        // Stops the test early: without an address every later check would fail for the same
        // reason and hide it.
        ASSERT_FALSE(bus_->address().empty());
        root_ = MakeModuleRoot("zelctl");
    }

    // The environment of a run against the private bus and a booted tree.
    Env BusEnv() const {
        // UTC fixes the local time that zelctl sees. The test of call relies on it when it expects
        // the offset "+00:00" in a JSON line, whatever zone the machine is set to.
        Env e;
        e.vars["DBUS_SESSION_BUS_ADDRESS"] = bus_->address();
        e.vars["ZEL_ROOT"] = root_;
        e.vars["TZ"] = "UTC";
        return e;
    }

    Result Zel(const std::vector<std::string> &args, const std::optional<std::string> &input = {}) {
        // The time-out goes before the verb, where zelctl accepts options as well. Two seconds,
        // scaled, bound zelctl's own waits, well below the 30 that RunTool allows, so that an
        // unanswered wait ends with zelctl's message and not with the test's deadline.
        std::vector<std::string> a = {TimeoutArg(2)};
        a.insert(a.end(), args.begin(), args.end());
        return RunTool(a, BusEnv(), input);
    }

    // The module program as module shortName (callback mode), started.
    std::unique_ptr<ModuleProcess> Module(const std::string &shortName, const std::vector<std::string> &extra = {}) {
        // Waits for the module's "init" event, so the module has its connection when this returns
        // and a command sent next finds it. Each module gets a tree of its own, numbered by
        // roots_: the first alarm lives in one made for "m1_alarm", apart from root_. Its log and
        // its saved configuration are therefore not the files zelctl sees.
        std::vector<std::string> args = {"--name", "velmora.zel." + shortName};
        args.insert(args.end(), extra.begin(), extra.end());
        auto p = std::make_unique<ModuleProcess>(ZEL_BUS_MODULE, args, bus_->address(),
                                                 MakeModuleRoot("m" + std::to_string(++roots_) + "_" + shortName));
        std::string init = p->WaitEvent("init ", Ms(10000));
        EXPECT_EQ("ok", EventField(init, "conn")) << shortName << ": " << init;
        return p;
    }

    std::unique_ptr<ModuleProcess> Raw() {
        // This client composes messages field by field and takes a bus name when it is told to
        // hold one. The tests use it for what a proper module would not do: claiming another
        // sender, giving a wrong size, or owning a name without answering.
        auto p = std::make_unique<ModuleProcess>(ZEL_RAW_CLIENT, std::vector<std::string>{}, bus_->address());
        EXPECT_NE("", p->WaitEvent("ready ", Ms(5000)));
        return p;
    }

    // The next "msg" event of a module.
    static std::string NextMsg(ModuleProcess &m) { return m.WaitEvent("msg ", Ms(5000)); }

    // A monitor that has said it watches (with --verbose, on standard error):
    // whatever is sent from then on reaches it.
    std::unique_ptr<Tool> StartMonitor(const std::vector<std::string> &extra = {}, const Spawn &how = {}) {
        // The --verbose here is what makes the monitor announce itself on standard error. Without
        // waiting for that line a test could send its first command before the monitor listens,
        // and then miss it in the output.
        std::vector<std::string> args = {TimeoutArg(2), "monitor", "--verbose"};
        args.insert(args.end(), extra.begin(), extra.end());
        auto t = std::make_unique<Tool>(args, BusEnv(), how);
        EXPECT_TRUE(t->WaitErr("zelctl: monitor: watching the bus at " + bus_->address() + "\n", Ms(10000))) << t->err;
        // Drops the start-up text, so a test can demand that standard error is empty or holds
        // exactly one message afterwards.
        t->err.clear();
        return t;
    }

    std::unique_ptr<DBusDaemon> bus_;
    std::string root_;
    // Makes the names of the module trees differ, even when a test starts the same module twice.
    int roots_ = 0;
};

// ---- Help and usage --------------------------------------------------------

// The zelctl section of the manual page.
std::string ManualSection() {
    // Returns the text from the heading to the next one of the same level, or an empty string if
    // there is none. The search for the end starts one character on, as it would otherwise find
    // the section's own heading. Subheadings do not end the section: "\n### " has a third '#'
    // where "\n## " wants a space.
    std::string doc = ReadFile(ZEL_TOOLS_DOC);
    size_t at = doc.find("\n## zelctl\n");
    if (at == std::string::npos) return "";
    size_t end = doc.find("\n## ", at + 1);
    return doc.substr(at, end == std::string::npos ? std::string::npos : end - at);
}

// Compares in both directions: each option a verb's help prints must be in the manual's section,
// and each option under OPTIONS there must occur in some help. The set collects the names from the
// general help and the verbs' helps for the second direction.
TEST(ZelctlHelp, EveryVerbsHelpMatchesTheManualPage) {
    const std::string section = ManualSection();
    ASSERT_FALSE(section.empty()) << "docs/tools.md has no zelctl section";
    for (const char *heading : {"### NAME", "### SYNOPSIS", "### DESCRIPTION", "### VERBS", "### OPTIONS", "### OUTPUT",
                                "### EXIT STATUS", "### EXAMPLES"}) {
        EXPECT_NE(std::string::npos, section.find(heading)) << heading;
    }
    // With the bus variable removed, a help text that needed a connection would fail here.
    Env noBus;
    noBus.vars["DBUS_SESSION_BUS_ADDRESS"] = std::nullopt;
    Result top = RunTool({"--help"}, noBus);
    EXPECT_EQ(0, top.code);
    EXPECT_EQ("", top.err);
    std::set<std::string> all = OptionsIn(top.out);
    for (const char *verb :
         {"send", "broadcast", "call", "monitor", "list", "wait", "log", "config", "wifi", "workday", "help"}) {
        SCOPED_TRACE(verb);
        Result h = RunTool({verb, "--help"}, noBus);
        EXPECT_EQ(0, h.code);
        EXPECT_EQ("", h.err);
        // Calling rfind with position 0 tests for a prefix without searching further into the
        // text.
        EXPECT_EQ(0u, h.out.rfind(std::string("Usage: zelctl ") + verb, 0)) << h.out;
        EXPECT_EQ(h.out, RunTool({"help", verb}, noBus).out);
        // The verb is described in VERBS, and every option it takes in OPTIONS.
        EXPECT_NE(std::string::npos, section.find(std::string("`") + verb)) << verb;
        for (const std::string &opt : OptionsIn(h.out)) {
            EXPECT_NE(std::string::npos, section.find("`" + opt)) << opt << " of " << verb << " is not in the page";
            all.insert(opt);
        }
    }
    // And the page lists no option the program does not have.
    size_t options = section.find("### OPTIONS");
    size_t output = section.find("### OUTPUT");
    // The length below is the unsigned difference output - options, which would wrap round if the
    // headings stood in the other order.
    ASSERT_LT(options, output);
    for (const std::string &opt : OptionsIn(section.substr(options, output - options))) {
        EXPECT_EQ(1u, all.count(opt)) << opt << " is in the page but not in any help";
    }
}

// Usage errors come before any look at the bus: they end with 1 and a
// message even with no bus at all.
TEST(ZelctlUsage, BadCommandLinesEndWithOne) {
    // A command line and its exact message. The exit code 1 and the empty standard output are
    // common to the table and checked in the loop.
    struct Case {
        std::vector<std::string> args;
        std::string err;
    };
    // Several rows sit just outside a limit. 4294967296 is 2 to the power of 32, one more than an
    // unsigned 32-bit number holds; port 70000 is above 65535; the key from A to Q has 17 names
    // where 16 are allowed; and 2017 is the year before the first calendar. A limit that moves in
    // zelctl needs these rows moved with it.
    const std::vector<Case> cases = {
        {{}, "zelctl: no verb given\nTry 'zelctl --help'.\n"},
        {{"frob"}, "zelctl: unknown verb 'frob'\nTry 'zelctl --help'.\n"},
        {{"list", "--count", "3"}, "zelctl: list: option --count does not apply to list\nTry 'zelctl list --help'.\n"},
        {{"list", "--bogus"}, "zelctl: list: unknown option --bogus\nTry 'zelctl list --help'.\n"},
        {{"list", "extra"}, "zelctl: list: no words expected, only options\nTry 'zelctl list --help'.\n"},
        {{"send", "alarm"}, "zelctl: send: MODULE CMD [TEXT|-] expected\nTry 'zelctl send --help'.\n"},
        {{"send", "frob", "1"}, "zelctl: send: no module named 'frob'\nTry 'zelctl send --help'.\n"},
        {{"send", "24", "1"}, "zelctl: send: no module named '24'\nTry 'zelctl send --help'.\n"},
        {{"send", "alarm", "0x1G"}, "zelctl: send: '0x1G' is not a command number\nTry 'zelctl send --help'.\n"},
        {{"send", "alarm", "4294967296"},
         "zelctl: send: '4294967296' is not a command number\nTry 'zelctl send --help'.\n"},
        {{"send", "--as", "nobody", "alarm", "1"},
         "zelctl: send: --as: no module named 'nobody'\nTry 'zelctl send --help'.\n"},
        {{"send", "--as", "alarm", "alarm", "1"},
         "zelctl: send: alarm cannot send to itself: choose another module with --as\n"
         "Try 'zelctl send --help'.\n"},
        {{"send", "--timeout", "0", "alarm", "1"},
         "zelctl: send: --timeout: '0' is not a number of seconds above 0\nTry 'zelctl send --help'.\n"},
        {{"send", "alarm", "1", "--timeout"},
         "zelctl: send: option --timeout needs a value\nTry 'zelctl send --help'.\n"},
        {{"broadcast", "alarm,frob", "1"},
         "zelctl: broadcast: no module named 'frob'\nTry 'zelctl broadcast --help'.\n"},
        {{"monitor", "--count", "0"},
         "zelctl: monitor: --count: '0' is not a count above 0\nTry 'zelctl monitor --help'.\n"},
        {{"monitor", "--module", "alarm,,player"},
         "zelctl: monitor: --module: 'alarm,,player' is not a list of modules\nTry 'zelctl monitor --help'.\n"},
        {{"log", "alarm", "loud"}, "zelctl: log: 'loud' is not a log setting\nTry 'zelctl log --help'.\n"},
        {{"log", "alarm", "level", "-0"}, "zelctl: log: level -0 changes no level bits\nTry 'zelctl log --help'.\n"},
        {{"log", "alarm", "level", "+loud"},
         "zelctl: log: 'loud' is not a level or a number\nTry 'zelctl log --help'.\n"},
        {{"log", "alarm", "udp", "localhost:9"},
         "zelctl: log: 'localhost:9' is not HOST:PORT (a dotted IPv4 address and a port)\nTry 'zelctl log --help'.\n"},
        {{"log", "alarm", "udp", "127.0.0.1:70000"},
         "zelctl: log: '127.0.0.1:70000' is not HOST:PORT (a dotted IPv4 address and a port)\n"
         "Try 'zelctl log --help'.\n"},
        {{"log", "alarm", "udp", "0.0.0.0:9"},
         "zelctl: log: 0.0.0.0 names no server: 'udp off' stops the datagrams\nTry 'zelctl log --help'.\n"},
        {{"workday", "2017"},
         "zelctl: workday: '2017' is not a year from 2018 to 9999 (earlier years have no calendar)\n"
         "Try 'zelctl workday --help'.\n"},
        {{"workday", "--as", "controller"},
         "zelctl: workday: the controller cannot ask itself: choose another --as\nTry 'zelctl workday --help'.\n"},
        {{"help", "frob"}, "zelctl: help: unknown verb 'frob'\nTry 'zelctl help --help'.\n"},
        {{"call", "alarm"}, "zelctl: call: MODULE CMD [TEXT|-] expected\nTry 'zelctl call --help'.\n"},
        {{"call", "--as", "alarm", "alarm", "1"},
         "zelctl: call: alarm cannot call itself: choose another module with --as\nTry 'zelctl call --help'.\n"},
        {{"call", "alarm", "1", "--quiet"},
         "zelctl: call: option --quiet does not apply to call\n"
         "Try 'zelctl call --help'.\n"},
        {{"wait"}, "zelctl: wait: MODULE... expected\nTry 'zelctl wait --help'.\n"},
        {{"wait", "alarm", "frob"}, "zelctl: wait: no module named 'frob'\nTry 'zelctl wait --help'.\n"},
        {{"config"},
         "zelctl: config: get KEY, set MODULE KEY VALUE, remove MODULE KEY, save MODULE or reload MODULE "
         "expected\nTry 'zelctl config --help'.\n"},
        {{"config", "put", "alarm"},
         "zelctl: config: 'put' is not a configuration command: get KEY, set MODULE KEY VALUE, remove MODULE KEY, "
         "save MODULE or reload MODULE expected\nTry 'zelctl config --help'.\n"},
        {{"config", "set", "alarm", "Global.X"},
         "zelctl: config: set MODULE KEY VALUE expected\nTry 'zelctl config --help'.\n"},
        {{"config", "save"}, "zelctl: config: save MODULE expected\nTry 'zelctl config --help'.\n"},
        {{"config", "get", "--as", "wifi", "Global.X"},
         "zelctl: config: option --as does not apply to config get\nTry 'zelctl config --help'.\n"},
        {{"config", "save", "alarm", "--json"},
         "zelctl: config: option --json applies to config get only\nTry 'zelctl config --help'.\n"},
        {{"config", "remove", "frob", "Global.X"},
         "zelctl: config: no module named 'frob'\nTry 'zelctl config --help'.\n"},
        // Keys and values the store would drop without a word.
        {{"config", "set", "alarm", "Global..X", "1"},
         "zelctl: config: 'Global..X' is not a key the configuration takes: 1 to 16 names joined by dots, each a "
         "letter or '*' and then letters, digits, '-', '_' or '*' (not true or false)\nTry 'zelctl config --help'.\n"},
        {{"config", "remove", "alarm", "Global.True"},
         "zelctl: config: 'Global.True' is not a key the configuration takes: 1 to 16 names joined by dots, each a "
         "letter or '*' and then letters, digits, '-', '_' or '*' (not true or false)\nTry 'zelctl config --help'.\n"},
        {{"config", "set", "alarm", "Global.List.[0]", "1"},
         "zelctl: config: 'Global.List.[0]' is not a key the configuration takes: 1 to 16 names joined by dots, "
         "each a letter or '*' and then letters, digits, '-', '_' or '*' (not true or false)\n"
         "Try 'zelctl config --help'.\n"},
        {{"config", "set", "alarm", "A.B.C.D.E.F.G.H.I.J.K.L.M.N.O.P.Q", "1"},
         "zelctl: config: 'A.B.C.D.E.F.G.H.I.J.K.L.M.N.O.P.Q' is not a key the configuration takes: 1 to 16 names "
         "joined by dots, each a letter or '*' and then letters, digits, '-', '_' or '*' (not true or false)\n"
         "Try 'zelctl config --help'.\n"},
        {{"config", "set", "alarm", "Global.X", "[1]"},
         "zelctl: config: '[1]' is not a value the configuration takes: a number, true, false or a text (in JSON "
         "quotes for this one)\nTry 'zelctl config --help'.\n"},
        {{"config", "set", "alarm", "Global.X", "null"},
         "zelctl: config: 'null' is not a value the configuration takes: a number, true, false or a text (in JSON "
         "quotes for this one)\nTry 'zelctl config --help'.\n"},
        {{"config", "set", "alarm", "Device.Name", "\xff"},
         "zelctl: config: '\xff' is not UTF-8, which no text on the bus may be\nTry 'zelctl config --help'.\n"},
        {{"wifi"}, "zelctl: wifi: on or off expected\nTry 'zelctl wifi --help'.\n"},
        {{"wifi", "maybe"}, "zelctl: wifi: on or off expected\nTry 'zelctl wifi --help'.\n"},
        // A long option is its whole name: no abbreviation, even an unambiguous one.
        {{"list", "--js"}, "zelctl: list: unknown option --js\nTry 'zelctl list --help'.\n"},
        {{"--verb", "list"}, "zelctl: unknown option --verb\nTry 'zelctl --help'.\n"},
        {{"---json", "list"}, "zelctl: unknown option ---json\nTry 'zelctl --help'.\n"},
        {{"list", "--=x"}, "zelctl: list: unknown option --=x\nTry 'zelctl list --help'.\n"},
        // An unknown option is refused even beside --help.
        {{"list", "-h", "--bogus"}, "zelctl: list: unknown option --bogus\nTry 'zelctl list --help'.\n"},
        // '=' with nothing after it: an empty value, or a value where none is taken.
        {{"send", "--as=", "alarm", "1"}, "zelctl: send: --as: no module named ''\nTry 'zelctl send --help'.\n"},
        {{"send", "--timeout=", "alarm", "1"},
         "zelctl: send: --timeout: '' is not a number of seconds above 0\nTry 'zelctl send --help'.\n"},
        {{"list", "--json="}, "zelctl: list: option --json takes no value\nTry 'zelctl list --help'.\n"},
        {{"list", "--help=x"}, "zelctl: list: option --help takes no value\nTry 'zelctl list --help'.\n"},
        // The word after an option that takes a value is its value, whatever it looks like.
        {{"send", "--as", "-h", "alarm", "1"}, "zelctl: send: --as: no module named '-h'\nTry 'zelctl send --help'.\n"},
        {{"send", "--as", "--", "alarm", "1"}, "zelctl: send: --as: no module named '--'\nTry 'zelctl send --help'.\n"},
        {{"send", "--as", "--quiet", "alarm", "1"},
         "zelctl: send: --as: no module named '--quiet'\nTry 'zelctl send --help'.\n"},
        // After "--" every word is the verb's, an option's name too.
        {{"list", "--", "--json"}, "zelctl: list: no words expected, only options\nTry 'zelctl list --help'.\n"},
        {{"--", "--help"}, "zelctl: unknown verb '--help'\nTry 'zelctl --help'.\n"},
        // A word with a single '-' is a word, -h alone excepted.
        {{"list", "-hx"}, "zelctl: list: no words expected, only options\nTry 'zelctl list --help'.\n"},
        {{"-h=x"}, "zelctl: unknown verb '-h=x'\nTry 'zelctl --help'.\n"},
        {{"-j", "list"}, "zelctl: unknown verb '-j'\nTry 'zelctl --help'.\n"},
        // A repeated option: every value is checked, wherever it stands.
        {{"send", "--timeout", "0", "--timeout", "1", "alarm", "1"},
         "zelctl: send: --timeout: '0' is not a number of seconds above 0\nTry 'zelctl send --help'.\n"},
        {{"send", "--timeout", "1", "alarm", "1", "--timeout", "0"},
         "zelctl: send: --timeout: '0' is not a number of seconds above 0\nTry 'zelctl send --help'.\n"},
    };
    // The variable is removed so that the order of checks shows: if zelctl looked for the bus
    // first, these runs would end with 2 and the text about the missing bus.
    Env noBus;
    noBus.vars["DBUS_SESSION_BUS_ADDRESS"] = std::nullopt;
    for (const Case &c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.args));
        Result r = RunTool(c.args, noBus);
        EXPECT_EQ(1, r.code);
        EXPECT_EQ("", r.out);
        EXPECT_EQ(c.err, r.err);
    }
    // A text from standard input that holds a NUL cannot travel as a C string.
    Result r = RunTool({"send", "alarm", "1", "-"}, noBus, std::string("ab\0cd", 5));
    // The input above was built with its length of 5, since a string made from the bare literal
    // would have ended after "ab". zelctl has to refuse it and not send the two bytes in front of
    // the NUL.
    EXPECT_EQ(1, r.code);
    EXPECT_EQ(
        "zelctl: send: standard input holds a NUL byte: a text ends at its first NUL\n"
        "Try 'zelctl send --help'.\n",
        r.err);
}

// Command lines that parse: the options before, between and after the
// verb's words, "--" and "-h" as words. Without a bus each gets as far as
// its look at the bus, which shows what the parse took.
TEST(ZelctlUsage, OptionsStandAnywhereAndWordsStayWords) {
    // Here the code is part of the row: 2 means the command line was accepted and the run stopped
    // at the missing bus, 0 means the help was shown. A parse error would give 1.
    struct Case {
        std::vector<std::string> args;
        int code;
        std::string err;
    };
    const std::string noBusText = "no bus: DBUS_SESSION_BUS_ADDRESS is not set\n";
    const std::vector<Case> cases = {
        {{"--timeout", "1", "send", "alarm", "1", "x"}, 2, "zelctl: send: " + noBusText},
        {{"send", "alarm", "--timeout=1", "1", "--quiet", "x"}, 2, "zelctl: send: " + noBusText},
        {{"send", "alarm", "1", "x", "--as", "wifi", "--replace"}, 2, "zelctl: send: " + noBusText},
        // A repeated option whose values are all good.
        {{"send", "--timeout", "0.5", "--timeout=1", "alarm", "1"}, 2, "zelctl: send: " + noBusText},
        // "-h" after "--" is the text, not a request for help.
        {{"send", "alarm", "1", "--", "-h"}, 2, "zelctl: send: " + noBusText},
        // A level's word with a single '-' is no option.
        {{"log", "alarm", "level", "-0x8"}, 2, "zelctl: log: " + noBusText},
        {{"log", "alarm", "level", "-debug,info"}, 2, "zelctl: log: " + noBusText},
        // -h anywhere outside the words asks for the help, which then wins over the verb's run.
        {{"send", "alarm", "-h", "1"}, 0, ""},
        {{"-h", "list"}, 0, ""},
    };
    Env noBus;
    noBus.vars["DBUS_SESSION_BUS_ADDRESS"] = std::nullopt;
    for (const Case &c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.args));
        Result r = RunTool(c.args, noBus);
        EXPECT_EQ(c.code, r.code);
        EXPECT_EQ(c.err, r.err);
        if (c.code == 0) {
            // The verb is the first word, or the second when the line starts with -h. So "send
            // alarm -h 1" must begin with "Usage: zelctl send", and "-h list" with "Usage: zelctl
            // list".
            EXPECT_EQ(0u, r.out.rfind("Usage: zelctl " + c.args[c.args[0] == "-h" ? 1 : 0], 0)) << r.out;
        } else {
            EXPECT_EQ("", r.out);
        }
    }
}

// Standard input is read only as far as a text can travel: one byte past the
// library's limit is refused, before any look at the bus.
TEST(ZelctlUsage, AnEndlessStandardInputIsRefusedPastTheTextLimit) {
    Env noBus;
    noBus.vars["DBUS_SESSION_BUS_ADDRESS"] = std::nullopt;
    // 64 MiB, or 67108864 bytes, which is 32 times the limit of 2097152. The distance leaves room
    // for what is still in the pipe when zelctl stops reading.
    constexpr size_t kFlood = size_t{64} << 20;
    for (const auto &args :
         std::vector<std::vector<std::string>>{{"send", "alarm", "1", "-"}, {"broadcast", "all", "1", "-"}}) {
        SCOPED_TRACE(args[0]);
        Tool t(args, noBus, true);
        // Flood returns when zelctl has gone, or after the whole amount. The count includes bytes
        // that were written to the pipe but not read, so it is compared with the full amount below
        // and not with the limit itself.
        size_t written = t.Flood(kFlood);
        // The refusal of a text that is too long has the code 3, the same that the library's own
        // refusals get, although the bus has not been looked at yet.
        EXPECT_EQ(3, t.Wait(Ms(10000)));
        EXPECT_LT(written, kFlood) << "zelctl read all of its input";
        EXPECT_EQ("", t.out);
        EXPECT_EQ("zelctl: " + args[0] +
                      ": standard input holds more than 2097152 bytes: the library refuses a text of 2097152 bytes "
                      "or more\n",
                  t.err);
    }
}

// ---- No bus, no device ---------------------------------------------------------

sockaddr_un UnixAddress(const std::string &path) {
    // The address starts zeroed, and snprintf ends the path with a NUL and cuts it if it is longer
    // than sun_path. That array is small, about a hundred bytes on Linux, so the sockets need
    // short paths.
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof(addr.sun_path), "%s", path.c_str());
    return addr;
}

// A socket listening at path (whatever was there before removed).
int ListenAt(const std::string &path) {
    // A socket file left at the path would make bind fail with "address in use", so it is removed
    // first. The caller owns the descriptor that is returned, and also has to remove the file.
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr = UnixAddress(path);
    ::unlink(path.c_str());
    EXPECT_EQ(0, ::bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof(addr)));
    EXPECT_EQ(0, ::listen(fd, 64));
    return fd;
}

// A listening socket that accepts and never answers: a bus that hangs.
class SilentSocket {
public:
    // No accept call is made. The kernel completes the connections from the listen queue, and what
    // the client writes stays unread, so the client believes it is connected and waits.
    // Connections pile up in the queue for as long as the object lives; its length of 64 has to
    // cover the ten verbs run against one socket.
    explicit SilentSocket(const std::string &path) : path_(path), fd_(ListenAt(path)) {}
    ~SilentSocket() {
        ::close(fd_);
        ::unlink(path_.c_str());
    }

private:
    std::string path_;
    int fd_ = -1;
};

// Runs ten verbs against five kinds of missing bus, 50 processes in all, and expects the same
// reason from each verb behind its own name.
TEST_F(Zelctl, WithoutABusEveryVerbEndsWithTwo) {
    const std::vector<std::vector<std::string>> verbs = {{"list"},
                                                         {"monitor"},
                                                         {"send", "alarm", "1", "x"},
                                                         {"broadcast", "all", "1"},
                                                         {"log", "alarm", "on"},
                                                         {"workday", "2026"},
                                                         {"call", "alarm", "1"},
                                                         {"wait", "alarm"},
                                                         {"config", "save", "alarm"},
                                                         {"wifi", "on"}};
    const std::string dead = Root() + "/no-bus-here";
    const std::string silentPath = Root() + "/silent-bus";
    SilentSocket silent(silentPath);
    // A row's address goes straight into the environment: nullopt removes the variable and "" sets
    // it to nothing, and zelctl is expected to treat these alike.
    struct Bus {
        std::optional<std::string> address;
        std::string err;  // after "zelctl: <verb>: "
    };
    const std::vector<Bus> buses = {
        {std::nullopt, "no bus: DBUS_SESSION_BUS_ADDRESS is not set\n"},
        {"", "no bus: DBUS_SESSION_BUS_ADDRESS is not set\n"},
        {"autolaunch:", "no bus: DBUS_SESSION_BUS_ADDRESS asks for an autolaunched bus\n"},
        {"unix:path=" + dead, "no bus answers at unix:path=" + dead + " (libdbus: LIBDBUS)\n"},
        {"unix:path=" + silentPath, "no bus answers at unix:path=" + silentPath + " (no answer within 0.5 s)\n"},
    };
    for (const Bus &b : buses) {
        for (const auto &verb : verbs) {
            SCOPED_TRACE(b.address.value_or("(unset)") + " " + verb[0]);
            Env e = BusEnv();
            e.vars["DBUS_SESSION_BUS_ADDRESS"] = b.address;
            // A literal 0.5 and not TimeoutArg, because the message for the silent socket quotes
            // the number and is compared as it stands.
            std::vector<std::string> args = {"--timeout", "0.5"};
            args.insert(args.end(), verb.begin(), verb.end());
            Result r = RunTool(args, e);
            EXPECT_EQ(2, r.code);
            EXPECT_EQ("", r.out);
            // What libdbus says about a failed connection is its own wording, so the part in
            // parentheses is replaced. The fixed "(no answer within 0.5 s)" does not match the
            // pattern and is compared in full.
            EXPECT_EQ("zelctl: " + verb[0] + ": " + b.err,
                      std::regex_replace(r.err, std::regex("\\(libdbus: .*\\)"), "(libdbus: LIBDBUS)"));
        }
    }
}

// The alarm and the controller run on the bus, so the addressees exist and the boot state is the
// one thing that can stop these verbs. It is tried twice: with no boot-state file, and with a file
// that reads something other than "done".
TEST_F(Zelctl, WithoutABootedDeviceTheEngineVerbsEndWithTwo) {
    auto alarm = Module("alarm");
    auto controller = Module("controller");
    const std::string unbooted = MakeModuleRoot("unbooted", false);
    const std::string booting = MakeModuleRoot("booting", false);
    // Any content but "done" will do; the message quotes the word that is expected and not the one
    // found.
    WriteFile(booting + "/tmp/booting_state", "boot");
    for (const auto &verb : std::vector<std::vector<std::string>>{{"send", "alarm", "1", "x"},
                                                                  {"broadcast", "all", "1"},
                                                                  {"log", "alarm", "on"},
                                                                  {"workday", "2026"},
                                                                  {"call", "alarm", "1"},
                                                                  {"config", "set", "alarm", "Global.X", "1"},
                                                                  {"wifi", "off"}}) {
        SCOPED_TRACE(verb[0]);
        Env e = BusEnv();
        e.vars["ZEL_ROOT"] = unbooted;
        std::vector<std::string> args = {TimeoutArg(2)};
        args.insert(args.end(), verb.begin(), verb.end());
        Result r = RunTool(args, e);
        EXPECT_EQ(2, r.code);
        EXPECT_EQ("", r.out);
        EXPECT_EQ("zelctl: " + verb[0] + ": no boot-state file " + unbooted +
                      "/tmp/booting_state: not a device (ZEL_ROOT names no device tree?)\n",
                  r.err);
        e.vars["ZEL_ROOT"] = booting;
        r = RunTool(args, e);
        EXPECT_EQ(2, r.code);
        EXPECT_EQ("zelctl: " + verb[0] + ": the boot-state file " + booting +
                      "/tmp/booting_state does not read \"done\": the device has not booted\n",
                  r.err);
    }
    // Nothing of it reached the module: the next command it sees is the fence.
    ASSERT_EQ(0, Zel({"send", "alarm", "7000", "fence"}).code);
    // The head of the next message must be the fence. A command that had slipped through from one
    // of the refused runs would have arrived earlier and be seen here instead.
    EXPECT_EQ("fence", EventField(NextMsg(*alarm), "head"));
    // monitor and list need no device.
    Env e = BusEnv();
    // The tree without a boot-state file is used again, this time with a verb that just asks the
    // bus.
    e.vars["ZEL_ROOT"] = unbooted;
    Result r = RunTool({"list"}, e);
    EXPECT_EQ(0, r.code);
    EXPECT_EQ("", r.err);
}

// ---- send and broadcast ----------------------------------------------------------

TEST_F(Zelctl, SendAndBroadcastReachTheModulesAsTheGivenModule) {
    // Follows commands to the receiving modules and compares what zelctl reports with what they
    // got. The masks have one bit per module, at the place of its identifier: alarm is 1 and has
    // 0x2, player is 4 and has 0x10, and both together are 0x12.
    auto alarm = Module("alarm");
    auto player = Module("player");

    Result r = Zel({"send", "alarm", "0x1001", "{\"volume\": 30}"});
    EXPECT_EQ(0, r.code);
    EXPECT_EQ("", r.err);
    EXPECT_EQ("sent command 4097 (0x1001), 14 bytes, to alarm as logCtrl\n", r.out);
    // Source 19 is logCtrl, the sender when --as is not given. Kind 0 marks a command sent to one
    // module, kind 1 further down a broadcast.
    std::string m = NextMsg(*alarm);
    EXPECT_EQ("19", EventField(m, "src"));
    EXPECT_EQ("0x2", EventField(m, "dst"));
    EXPECT_EQ("4097", EventField(m, "cmd"));
    EXPECT_EQ("0", EventField(m, "kind"));
    EXPECT_EQ(Escape("{\"volume\": 30}"), EventField(m, "head"));

    // From standard input without its final newline, to a bus name, as another module.
    r = Zel({"send", "--as", "wifi", "velmora.zel.alarm", "42", "-"}, std::string("line one\nline two\n"));
    // The input has 18 bytes, two lines of eight characters with a newline each. The last newline
    // is dropped, which leaves the 17 bytes reported here, and the one in the middle stays.
    EXPECT_EQ(0, r.code);
    EXPECT_EQ("sent command 42 (0x2A), 17 bytes, to alarm as wifi\n", r.out);
    m = NextMsg(*alarm);
    EXPECT_EQ("7", EventField(m, "src"));
    EXPECT_EQ("17", EventField(m, "size"));
    EXPECT_EQ(Escape("line one\nline two"), EventField(m, "head"));

    // By identifier, no text, quiet.
    r = Zel({"send", "--quiet", "4", "7"});
    EXPECT_EQ(0, r.code);
    EXPECT_EQ("", r.out);
    m = NextMsg(*player);
    EXPECT_EQ("7", EventField(m, "cmd"));
    EXPECT_EQ("0", EventField(m, "len"));

    // Broadcasts: all, a mask, a list of names and identifiers.
    r = Zel({"broadcast", "all", "0x2001", "hello"});
    EXPECT_EQ(0, r.code);
    EXPECT_EQ("broadcast command 8193 (0x2001), 5 bytes, to all (0xFFFFFFFF) as logCtrl\n", r.out);
    for (ModuleProcess *p : {alarm.get(), player.get()}) {
        m = NextMsg(*p);
        EXPECT_EQ("1", EventField(m, "kind"));
        EXPECT_EQ("8193", EventField(m, "cmd"));
        EXPECT_EQ("hello", EventField(m, "head"));
    }
    // Two broadcasts follow each other before the messages are read. The first is for the player
    // alone and the second for both, so the player must see two and the alarm just the second.
    r = Zel({"broadcast", "0x10", "0x2002", "to-player"});
    EXPECT_EQ("broadcast command 8194 (0x2002), 9 bytes, to player (0x10) as logCtrl\n", r.out);
    r = Zel({"broadcast", "alarm,4", "0x2003", "to-both"});
    EXPECT_EQ("broadcast command 8195 (0x2003), 7 bytes, to alarm,player (0x12) as logCtrl\n", r.out);
    EXPECT_EQ("to-player", EventField(NextMsg(*player), "head"));
    EXPECT_EQ("to-both", EventField(NextMsg(*player), "head"));
    // The alarm's next command is the second broadcast: the first was not its.
    EXPECT_EQ("to-both", EventField(NextMsg(*alarm), "head"));

    // Nothing but its own lines: the library's start-up and log lines stay
    // off the console, unless asked for.
    r = Zel({"--verbose", "send", "alarm", "7000", "v"});
    EXPECT_EQ(0, r.code);
    // This line comes from the library's start-up. It reaches standard output because of
    // --verbose; the exact comparisons above show that it is missing without it.
    EXPECT_NE(std::string::npos, r.out.find("Wait boot status")) << r.out;
    EXPECT_NE(std::string::npos, r.out.find("sent command 7000 (0x1B58), 1 bytes, to alarm as logCtrl\n"));
    EXPECT_EQ("v", EventField(NextMsg(*alarm), "head"));
}

TEST_F(Zelctl, RefusedSendsEndWithThree) {
    auto alarm = Module("alarm");
    // An empty standard output and exit code 3 are common to the rows. The input is given for
    // each, since the refusals depend on the bytes of the text.
    struct Case {
        std::vector<std::string> args;
        std::string input;
        std::string err;
    };
    // The limit is met from both sides of the reader. A text of exactly 2097152 bytes is still
    // read in full and then refused by the library, with its own error number. With a newline
    // behind it there are 2097153 bytes, and zelctl stops before it gets to dropping the newline.
    // The other rows are no UTF-8: 0xC3 begins a two-byte character whose second byte is missing.
    const std::vector<Case> cases = {
        {{"send", "alarm", "1", "-"},
         std::string(2097152, 'a'),
         "zelctl: send: the library refused to send: -1 (ZEL_BUS_SEND_TOO_LONG), a text of 2097152 bytes or more\n"},
        // One byte more than any text that travels, a final newline or not.
        {{"send", "alarm", "1", "-"},
         std::string(2097152, 'a') + "\n",
         "zelctl: send: standard input holds more than 2097152 bytes: the library refuses a text of 2097152 bytes "
         "or more\n"},
        {{"broadcast", "all", "1", "-"},
         std::string(2097152, 'a'),
         "zelctl: broadcast: the library refused to send: -12 (ZEL_BUS_BROADCAST_TOO_LONG), a text of 2097152 bytes or "
         "more\n"},
        {{"send", "alarm", "1", "-"},
         "\xff\xfe",
         "zelctl: send: the library refused to send: -11 (ZEL_BUS_NOT_QUEUED), not queued (a text that is not "
         "UTF-8, or libdbus "
         "refused it)\n"},
        {{"broadcast", "alarm", "1", "-"},
         "\xc3",
         "zelctl: broadcast: the library refused to send: -11 (ZEL_BUS_NOT_QUEUED), not queued (a text that is "
         "not UTF-8, or libdbus "
         "refused it)\n"},
        {{"call", "alarm", "1", "-"},
         std::string(2097152, 'a'),
         "zelctl: call: the library refused to send: -1 (ZEL_BUS_SEND_TOO_LONG), a text of 2097152 bytes or more\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.args));
        Result r = Zel(c.args, c.input);
        EXPECT_EQ(3, r.code);
        EXPECT_EQ("", r.out);
        EXPECT_EQ(c.err, r.err);
    }
    // The longest text that travels goes.
    Result r = Zel({"send", "--quiet", "alarm", "2", "-"}, std::string(2097151, 'b'));
    EXPECT_EQ(0, r.code);
    EXPECT_EQ("", r.err);
    std::string m = NextMsg(*alarm);
    EXPECT_EQ("2", EventField(m, "cmd")) << "a refused command reached the module";
    EXPECT_EQ("2097151", EventField(m, "len"));
}

TEST_F(Zelctl, ANameWithAnOwnerIsNotTakenUnlessAskedTo) {
    // Acting as a module means owning its bus name, so a name that is already owned is a conflict.
    // Three owners are tried: a running module without --replace, the same module with it, and a
    // raw client that allows its name to be taken over.
    auto alarm = Module("alarm");
    auto logCtrl = Module("logCtrl");
    auto raw = Raw();

    // The default --as is a running module: refused, and the module keeps its name.
    Result r = Zel({"send", "alarm", "1", "x"});
    EXPECT_EQ(2, r.code);
    EXPECT_EQ("", r.out);
    EXPECT_EQ(
        "zelctl: send: velmora.zel.logCtrl is taken (:1.N, pid N): acting as logCtrl would take the name "
        "from its owner; choose another module with --as, or --replace\n",
        Mask(r.err));
    // The masked text hides the number, so the real process id is checked apart from it.
    EXPECT_NE(std::string::npos, r.err.find("pid " + std::to_string(logCtrl->pid()) + ")"));
    // --replace cannot take it from a module of the library, which never gives it up.
    r = Zel({"log", "--replace", "alarm", "on"});
    EXPECT_EQ(2, r.code);
    EXPECT_EQ("zelctl: log: velmora.zel.logCtrl cannot be taken: its owner does not give it up\n", r.err);
    EXPECT_NE(std::string::npos, Zel({"list"}).out.find("19  logCtrl  ")) << "the module lost its name";

    // A name whose owner allows replacement.
    EXPECT_EQ("hold rc=1", raw->Command("hold velmora.zel.skins replace", "hold ", Ms(5000)));
    r = Zel({"send", "--as", "skins", "alarm", "1", "x"});
    EXPECT_EQ(2, r.code);
    EXPECT_EQ(
        "zelctl: send: velmora.zel.skins is taken (:1.N, pid N): acting as skins would take the name from "
        "its owner; choose another module with --as, or --replace\n",
        Mask(r.err));
    // The alarm sees 18 as the source, the identifier of skins, which shows that the command went
    // out under the name that was taken over.
    r = Zel({"send", "--as", "skins", "--replace", "alarm", "0x77", "replaced"});
    EXPECT_EQ(0, r.code);
    EXPECT_EQ("sent command 119 (0x77), 8 bytes, to alarm as skins\n", r.out);
    std::string m = NextMsg(*alarm);
    EXPECT_EQ("18", EventField(m, "src"));
    EXPECT_EQ("replaced", EventField(m, "head"));
}

TEST_F(Zelctl, AnAddresseeThatIsNotOnTheBusEndsWithTwo) {
    // Neither module has been started. zelctl has to notice this before sending, as the bus would
    // otherwise leave the user without a word about a command that reached nobody.
    for (const auto &verb :
         std::vector<std::vector<std::string>>{{"send", "player", "1", "x"}, {"log", "player", "off"}}) {
        Result r = Zel(verb);
        EXPECT_EQ(2, r.code);
        EXPECT_EQ("zelctl: " + verb[0] + ": player is not on the bus (velmora.zel.player has no owner)\n", r.err);
    }
    Result r = Zel({"workday", "2026"});
    EXPECT_EQ(2, r.code);
    EXPECT_EQ("zelctl: workday: controller is not on the bus (velmora.zel.controller has no owner)\n", r.err);
    // A broadcast needs nobody.
    r = Zel({"broadcast", "all", "1"});
    EXPECT_EQ(0, r.code);
}

// ---- Output that cannot be written -----------------------------------------------

// Where standard output cannot take a line, and the reason zelctl names.
struct Unwritable {
    // The two cases fail in different ways: one descriptor is open but refuses each write, the
    // other does not exist. The reason is the system's text for the error, ENOSPC or EBADF.
    StdOut out;
    std::string reason;
};
const std::vector<Unwritable> kUnwritable = {{StdOut::kFull, "No space left on device"},
                                             {StdOut::kClosed, "Bad file descriptor"}};

TEST_F(Zelctl, OutputThatCannotBeWrittenEndsWithFour) {
    auto alarm = Module("alarm");
    // Covers texts that need no bus, a listing, and two verbs that act first and report
    // afterwards. The last two show that a failed report changes the exit code but does not undo
    // the action.
    const std::vector<std::vector<std::string>> runs = {{"help"},
                                                        {"send", "--help"},
                                                        {TimeoutArg(2), "list"},
                                                        {TimeoutArg(2), "send", "alarm", "7000", "sent"},
                                                        {TimeoutArg(2), "broadcast", "all", "7001", "broadcast"}};
    for (const Unwritable &u : kUnwritable) {
        for (const auto &args : runs) {
            // A run begins either with its verb or with the time-out option, and in the second
            // case the verb is the next word. For the run of list, args[0] is the option and
            // args[1] is "list".
            const std::string verb = args[0] == "help" || args[0] == "send" ? args[0] : args[1];
            SCOPED_TRACE(u.reason + ": " + ::testing::PrintToString(args));
            Result r = RunTool(args, BusEnv(), {}, u.out);
            // The code 4 is kept for output that cannot be written, apart from 2 for a missing
            // partner and 3 for a refused text, so a script can tell that the command itself may
            // have gone out.
            EXPECT_EQ(4, r.code);
            EXPECT_EQ("zelctl: " + verb + ": standard output cannot be written: " + u.reason + "\n", r.err);
        }
        // What the verbs were asked to do is done all the same.
        EXPECT_EQ("sent", EventField(NextMsg(*alarm), "head"));
        EXPECT_EQ("broadcast", EventField(NextMsg(*alarm), "head"));
    }
    // Quiet, nothing is written: nothing failed.
    Result r = RunTool({TimeoutArg(2), "send", "--quiet", "alarm", "7002", "quiet"}, BusEnv(), {}, StdOut::kFull);
    EXPECT_EQ(0, r.code);
    EXPECT_EQ("", r.err);
    EXPECT_EQ("quiet", EventField(NextMsg(*alarm), "head"));
}

// ---- monitor ---------------------------------------------------------------------

TEST_F(Zelctl, MonitorShowsEveryCommandDecoded) {
    auto alarm = Module("alarm");
    auto player = Module("player");
    auto raw = Raw();
    auto mon = StartMonitor();

    player->Command("send velmora.zel.alarm 4097 s:" + Escape("{\"volume\":30,\"list\":[1,2],\"o\":{}}"), "sent ");
    player->Command("bcast 0xFFFFFFFF 8193 s:hello", "sent ");
    alarm->Command("bcast 0x12 0xB07 s:" + Escape("{\"wifiConnStatus\": 1}"), "sent ");
    // Forged: the raw client claims the player, and an identifier outside the table.
    raw->Command("api velmora.zel.alarm u:4 u:2 u:5 u:3 s:s:abc", "sent ");
    // Identifier 37 belongs to no module and the mask 0 names nobody, so the line shows "id37" and
    // "none". The tab and the newline in the text must come out escaped, or one message would take
    // two lines.
    raw->Command("notify /velmora/zel/x u:37 u:0 u:6 s:s:" + Escape("tab\there\nnext"), "sent ");
    // A size that is not the text's, a mask that is not the addressee's.
    raw->Command("hold velmora.zel.skins", "hold ");
    // The raw client now owns the name of skins, so its claim to be 18 is true and the mark for a
    // forged sender is gone. The size field says 99 while the text has 3 bytes, and both numbers
    // are shown.
    raw->Command("api velmora.zel.alarm u:18 u:2 u:7 u:99 s:s:abc", "sent ");
    // The mask 16 names the player, but the message is addressed to the alarm. The line shows the
    // mask's module and adds the real destination.
    raw->Command("api velmora.zel.alarm u:18 u:16 u:8 u:3 s:s:abc", "sent ");
    // Not a command of the interface.
    raw->Command("api velmora.zel.alarm u:18 s:s:short", "sent ");
    raw->Command("call velmora.zel.alarm /velmora/zel/alarm velmora.zel.Tuneweave Other u:1", "sent ");
    // A long text is cut, with its size.
    player->Command("send velmora.zel.alarm 9 n:300", "sent ");
    player->Command("send velmora.zel.alarm 10 -", "sent ");

    const std::string pattern = zel::bustest::PatternText(300);
    // The sizes are those of the bytes that were sent, not of the text shown: the first message
    // has 33 bytes without spaces and is displayed with spaces after the colons and commas. The
    // long text is cut after 160 characters, followed by its full size.
    const std::vector<std::string> golden = {
        "TIME API    player -> alarm cmd=4097/0x1001 size=33 {\"volume\": 30, \"list\": [1, 2], \"o\": {}}",
        "TIME Notify player -> all cmd=8193/0x2001 size=5 hello",
        "TIME Notify alarm -> alarm,player cmd=2823/0xB07 size=21 {\"wifiConnStatus\": 1}",
        "TIME API    player[forged by :1.N] -> alarm cmd=5/0x5 size=3 abc",
        "TIME Notify id37[forged by :1.N] -> none cmd=6/0x6 size=13 tab\\there\\nnext",
        "TIME API    skins -> alarm cmd=7/0x7 size=99(text 3) abc",
        "TIME API    skins -> player[sent to velmora.zel.alarm] cmd=8/0x8 size=3 abc",
        "TIME ?      malformed call API(us) from :1.N",
        "TIME ?      malformed call Other(u) from :1.N: not a command of the interface",
        "TIME API    player -> alarm cmd=9/0x9 size=300 " + pattern.substr(0, 160) + "... (300 bytes)",
        "TIME API    player -> alarm cmd=10/0xA size=0 (no text)",
    };
    std::vector<std::string> got;
    std::string line;
    while (got.size() < golden.size() && mon->NextLine(&line, Ms(5000))) got.push_back(Mask(line));
    // The whole lists are compared. If the monitor stops early or a line is missing, the loop
    // above ends at its time-out and the difference shows which line it was.
    EXPECT_EQ(golden, got) << mon->err;

    // SIGINT ends it with 0 and nothing on standard error.
    mon->Signal(SIGINT);
    EXPECT_EQ(0, mon->Wait(Ms(10000)));
    EXPECT_EQ("", mon->err);
}

TEST_F(Zelctl, MonitorFiltersCountsAndWritesJsonLines) {
    auto alarm = Module("alarm");
    auto player = Module("player");
    auto raw = Raw();
    {
        // The filters have to hold together: the player must be the sender or among the
        // addressees, and the command one of 0x2001 and 77. Five messages are sent, two fit, and
        // --count 2 then ends the monitor without a signal. A message let through by mistake would
        // use up the count and appear in the wrong place.
        auto mon = StartMonitor({"--module", "player", "--cmd", "0x2001,77", "--count", "2", "--json"});
        alarm->Command("send velmora.zel.player 1 s:not-this-cmd", "sent ");
        alarm->Command("send velmora.zel.controller 77 s:not-this-module", "sent ");
        alarm->Command("send velmora.zel.player 77 s:" + Escape("{\"n\": [1, 2]}"), "sent ");
        // A malformed call has no command number or module to compare with the filters, so it is
        // left out as soon as a filter is set. Without filters the previous test expects it to be
        // shown.
        raw->Command("api velmora.zel.alarm u:18 s:s:malformed-not-shown-with-filters", "sent ");
        // Here the player is the sender and the alarm the addressee, which also counts as a match
        // for --module player.
        player->Command("bcast 0x2 0x2001 s:plain", "sent ");
        EXPECT_EQ(0, mon->Wait(Ms(10000)));
        EXPECT_EQ("", mon->err);
        std::vector<std::string> lines = Lines(mon->out);
        ASSERT_EQ(2u, lines.size()) << mon->out;
        auto first = nlohmann::json::parse(lines[0]);
        EXPECT_EQ("API", first["kind"]);
        EXPECT_EQ(1, first["srcModId"]);
        EXPECT_EQ("alarm", first["sender"]);
        EXPECT_EQ(true, first["senderIsOwner"]);
        EXPECT_EQ(16u, first["dstMask"]);
        EXPECT_EQ(nlohmann::json::array({"player"}), first["targets"]);
        EXPECT_EQ("velmora.zel.player", first["destination"]);
        EXPECT_EQ(77, first["busCmd"]);
        EXPECT_EQ("0x4D", first["busCmdHex"]);
        EXPECT_EQ(13, first["size"]);
        // The text stays as it was sent, while "json" holds the parsed value beside it. A reader
        // of these lines can take either one.
        EXPECT_EQ("{\"n\": [1, 2]}", first["text"]);
        EXPECT_EQ(nlohmann::json::parse("{\"n\": [1, 2]}"), first["json"]);
        EXPECT_EQ("DATE", Mask(first["time"].get<std::string>()));
        auto second = nlohmann::json::parse(lines[1]);
        EXPECT_EQ("Notify", second["kind"]);
        EXPECT_EQ("player", second["sender"]);
        EXPECT_EQ(2u, second["dstMask"]);
        EXPECT_EQ("plain", second["text"]);
        // The two keys are missing altogether, not null: "plain" is no JSON, and a broadcast has
        // no destination name.
        EXPECT_FALSE(second.contains("json"));
        EXPECT_FALSE(second.contains("destination"));
    }
    {
        // A forged sender in JSON; SIGTERM ends it with 0.
        auto mon = StartMonitor({"--json", "--cmd", "5"});
        raw->Command("api velmora.zel.alarm u:4 u:2 u:5 u:1 s:s:x", "sent ");
        std::string line;
        ASSERT_TRUE(mon->NextLine(&line, Ms(5000)));
        auto j = nlohmann::json::parse(line);
        // The sender is the one the message claims, the player. Only senderIsOwner tells that the
        // connection did not own that module's name.
        EXPECT_EQ("player", j["sender"]);
        EXPECT_EQ(false, j["senderIsOwner"]);
        mon->Signal(SIGTERM);
        EXPECT_EQ(0, mon->Wait(Ms(10000)));
    }
    {
        // An owner that changes while it watches: the new owner is the owner.
        auto mon = StartMonitor({"--cmd", "6", "--count", "2"});
        // The same client sends twice with source 8, which is bt. Between the two it takes the
        // name velmora.zel.bt, so the monitor has to follow changes of ownership and not just
        // remember the owners it found at its start.
        raw->Command("api velmora.zel.alarm u:8 u:2 u:6 u:6 s:s:before", "sent ");
        EXPECT_EQ("hold rc=1", raw->Command("hold velmora.zel.bt", "hold "));
        raw->Command("api velmora.zel.alarm u:8 u:2 u:6 u:5 s:s:after", "sent ");
        EXPECT_EQ(0, mon->Wait(Ms(10000)));
        EXPECT_EQ(std::vector<std::string>({"TIME API    bt[forged by :1.N] -> alarm cmd=6/0x6 size=6 before",
                                            "TIME API    bt -> alarm cmd=6/0x6 size=5 after"}),
                  Lines(Mask(mon->out)));
    }
}

TEST_F(Zelctl, MonitorEndsWithTwoWhenTheBusGoesAway) {
    auto raw = Raw();
    auto mon = StartMonitor();
    raw.reset();
    ::kill(bus_->pid(), SIGKILL);
    // The daemon was killed outright and could not say goodbye, so the monitor learns of it from
    // its closed connection alone. That is an error with a message, unlike the end by SIGINT or
    // SIGTERM, which gives 0.
    EXPECT_EQ(2, mon->Wait(Ms(10000)));
    EXPECT_EQ("zelctl: monitor: the bus went away\n", mon->err);
}

TEST_F(Zelctl, MonitorEndsWhenItsOutputCannotBeWritten) {
    auto alarm = Module("alarm");
    auto player = Module("player");
    {
        // The reader is done, and SIGPIPE ignored: the monitor sees it without
        // waiting for another command to show.
        Spawn how;
        // With the default action the child would die from the signal, which Wait reports as 141.
        // Ignored, the failed pipe is left for zelctl to notice, and it has to end with its own
        // code 4.
        how.ignorePipeSignal = true;
        auto mon = StartMonitor({}, how);
        player->Command("send velmora.zel.alarm 5 s:first", "sent ");
        std::string line;
        // One line is read first, which proves that the output worked and that the monitor is idle
        // when the reader goes away.
        ASSERT_TRUE(mon->NextLine(&line, Ms(5000)));
        mon->CloseOutput();
        // No command is sent after the pipe was closed, so the monitor cannot learn of it from a
        // failed write. It has to watch the output itself while it waits for the bus.
        EXPECT_EQ(4, mon->Wait(Ms(5000)));
        EXPECT_EQ("zelctl: monitor: standard output cannot be written: Broken pipe\n", mon->err);
    }
    for (const Unwritable &u : kUnwritable) {
        SCOPED_TRACE(u.reason);
        Spawn how;
        how.out = u.out;
        auto mon = StartMonitor({}, how);
        // A full device or a missing descriptor shows when something is written, so here a command
        // is needed to make the monitor print.
        player->Command("send velmora.zel.alarm 6 s:second", "sent ");
        EXPECT_EQ(4, mon->Wait(Ms(5000)));
        EXPECT_EQ("zelctl: monitor: standard output cannot be written: " + u.reason + "\n", mon->err);
    }
}

// A text nested deeper than the companion converter takes is not parsed: it
// shows as plain text, however deep it goes.
TEST_F(Zelctl, MonitorShowsATextNestedTooDeepAsPlainText) {
    auto alarm = Module("alarm");
    auto player = Module("player");
    // Two monitors watch the same four messages, one in each form. The count ends them when the
    // last has been shown.
    auto text = StartMonitor({"--count", "4"});
    auto json = StartMonitor({"--count", "4", "--json"});
    // The four texts lie around the limit. The first has 100000 levels, which would exhaust the
    // stack of a parser that calls itself for each one. "nine" is an object around eight arrays,
    // nine levels, and is parsed; "ten" has one more and is not. In the last one the brackets
    // stand inside a string and do not count as levels.
    const std::string deep = std::string(100000, '[') + std::string(100000, ']');
    const std::string nine = "{\"a\":[[[[[[[[1]]]]]]]]}";
    const std::string ten = "{\"a\":[[[[[[[[[1]]]]]]]]]}";
    const std::string inString = "{\"a\":\"[[[[[[[[[[{{{{\"}";
    const std::vector<std::string> texts = {deep, nine, ten, inString};
    for (size_t i = 0; i < texts.size(); i++) {
        player->Command("send velmora.zel.alarm " + std::to_string(11 + i) + " s:" + Escape(texts[i]), "sent ");
    }
    EXPECT_EQ(0, text->Wait(Ms(10000))) << text->err;
    EXPECT_EQ(std::vector<std::string>({
                  "TIME API    player -> alarm cmd=11/0xB size=200000 " + std::string(160, '[') + "... (200000 bytes)",
                  "TIME API    player -> alarm cmd=12/0xC size=23 {\"a\": [[[[[[[[1]]]]]]]]}",
                  "TIME API    player -> alarm cmd=13/0xD size=25 " + ten,
                  "TIME API    player -> alarm cmd=14/0xE size=22 {\"a\": \"[[[[[[[[[[{{{{\"}",
              }),
              Lines(Mask(text->out)));
    EXPECT_EQ(0, json->Wait(Ms(10000))) << json->err;
    std::vector<std::string> lines = Lines(json->out);
    ASSERT_EQ(4u, lines.size());
    // In the order of texts: the deep one, nine, ten, and the brackets in a string. The text
    // output shows the same split, as the parsed ones get a space after the colon and "ten"
    // appears exactly as it was sent.
    const bool parsed[] = {false, true, false, true};
    for (size_t i = 0; i < lines.size(); i++) {
        SCOPED_TRACE(i);
        auto j = nlohmann::json::parse(lines[i]);
        EXPECT_EQ(texts[i], j["text"]);
        EXPECT_EQ(parsed[i], j.contains("json"));
        if (parsed[i]) {
            EXPECT_EQ(nlohmann::json::parse(texts[i]), j["json"]);
        }
    }
}

// Whether a line holds a C1 control character (UTF-8 C2 80 to C2 9F) or DEL.
bool HoldsRawControl(const std::string &line) {
    for (size_t i = 0; i < line.size(); i++) {
        auto c = static_cast<unsigned char>(line[i]);
        if (c == 0x7F) return true;
        // In UTF-8 the C1 controls are 0xC2 followed by 0x80 to 0x9F. The bound matters, because
        // 0xC2 0xA0 is the no-break space, an ordinary character that has to pass.
        if (c == 0xC2 && i + 1 < line.size() && static_cast<unsigned char>(line[i + 1]) <= 0x9F) return true;
    }
    return false;
}

// C1 control characters (U+009B opens a control sequence as ESC [ does) are
// escaped as the C0 ones, in plain texts, in JSON texts and in --json; the
// other characters pass as they are.
TEST_F(Zelctl, MonitorEscapesC1ControlCharacters) {
    auto alarm = Module("alarm");
    auto player = Module("player");
    auto text = StartMonitor({"--count", "2"});
    auto json = StartMonitor({"--count", "2", "--json"});
    // The literals are split after \x9B because a hex escape takes in every hex digit behind it,
    // and the following "31m" begins with two. The text mixes C1 controls, an ESC and a DEL with a
    // no-break space, an accented letter and the euro sign, which must come through unchanged.
    const std::string plain =
        "a\xC2\x9B"
        "31m b\xC2\x85 c\x1B[0m \xC2\xA0 caf\xC3\xA9 \xE2\x82\xAC \x7F end";
    const std::string object =
        "{\"k\xC2\x9B\": \"v\xC2\x9B"
        "31m\x7F \xC3\xA9\", \"e\": \"\\u0085\"}";
    player->Command("send velmora.zel.alarm 21 s:" + Escape(plain), "sent ");
    player->Command("send velmora.zel.alarm 22 s:" + Escape(object), "sent ");
    EXPECT_EQ(0, text->Wait(Ms(10000))) << text->err;
    EXPECT_EQ(std::vector<std::string>({
                  "TIME API    player -> alarm cmd=21/0x15 size=" + std::to_string(plain.size()) +
                      " a\\xC2\\x9B"
                      "31m b\\xC2\\x85 c\\x1B[0m "
                      "\xC2\xA0 caf\xC3\xA9 \xE2\x82\xAC \\x7F end",
                  "TIME API    player -> alarm cmd=22/0x16 size=" + std::to_string(object.size()) +
                      " {\"k\\u009b\": \"v\\u009b"
                      "31m\\u007f "
                      "\xC3\xA9\", \"e\": \"\\u0085\"}",
              }),
              Lines(Mask(text->out)));
    EXPECT_EQ(0, json->Wait(Ms(10000))) << json->err;
    std::vector<std::string> lines = Lines(json->out);
    ASSERT_EQ(2u, lines.size());
    for (const std::string &line : lines) EXPECT_FALSE(HoldsRawControl(line)) << line;
    // Escaping must not lose anything: after parsing the line, the text has the same bytes that
    // were sent.
    EXPECT_EQ(plain, nlohmann::json::parse(lines[0])["text"]);
    auto j = nlohmann::json::parse(lines[1]);
    EXPECT_EQ(object, j["text"]);
    EXPECT_EQ(
        "v\xC2\x9B"
        "31m\x7F \xC3\xA9",
        j["json"]["k\xC2\x9B"]);
    EXPECT_EQ("\xC2\x85", j["json"]["e"]);
}

// ---- list ------------------------------------------------------------------------

TEST_F(Zelctl, ListShowsTheModulesOnTheBus) {
    // An empty bus is no error for list. The table keeps its heading, and the JSON form, with one
    // line per module, prints nothing at all.
    Result r = Zel({"list"});
    EXPECT_EQ(0, r.code);
    EXPECT_EQ("ID  MODULE                  BUS NAME                            UNIQUE    PID\n", r.out);
    EXPECT_EQ("", Zel({"list", "--json"}).out);

    auto player = Module("player");
    auto alarm = Module("alarm");
    auto raw = Raw();
    // The two names differ in one point: manufacture_controller is a known module, even if a raw
    // client owns its name here, and notamodule is not. The second must be left out although it
    // has the same prefix. The first is also wide enough to fill its column.
    EXPECT_EQ("hold rc=1", raw->Command("hold velmora.zel.manufacture_controller", "hold "));
    EXPECT_EQ("hold rc=1", raw->Command("hold velmora.zel.notamodule", "hold "));
    r = Zel({"list"});
    EXPECT_EQ(0, r.code);
    EXPECT_EQ("", r.err);
    // The unique name and the process id are replaced together with the spaces between them, since
    // the padding depends on the length of the name.
    std::string masked = std::regex_replace(r.out, std::regex(":1\\.[0-9]+ +[0-9]+\n"), "UNIQUE PID\n");
    // The rows are in the order of the identifiers. The player was started before the alarm, so an
    // order by arrival would show here.
    EXPECT_EQ(
        "ID  MODULE                  BUS NAME                            UNIQUE    PID\n"
        " 1  alarm                   velmora.zel.alarm                   UNIQUE PID\n"
        " 4  player                  velmora.zel.player                  UNIQUE PID\n"
        "22  manufacture_controller  velmora.zel.manufacture_controller  UNIQUE PID\n",
        masked);
    // The process ids are the modules'.
    std::vector<std::string> lines = Lines(r.out);
    ASSERT_EQ(4u, lines.size());
    // The process id is the last word of a row, so it is cut out behind the last space and
    // compared with the real one.
    EXPECT_EQ(std::to_string(alarm->pid()), lines[1].substr(lines[1].rfind(' ') + 1));
    EXPECT_EQ(std::to_string(player->pid()), lines[2].substr(lines[2].rfind(' ') + 1));

    r = Zel({"list", "--json"});
    lines = Lines(r.out);
    ASSERT_EQ(3u, lines.size());
    auto j = nlohmann::json::parse(lines[0]);
    EXPECT_EQ(1, j["id"]);
    EXPECT_EQ("alarm", j["module"]);
    EXPECT_EQ("velmora.zel.alarm", j["busName"]);
    EXPECT_EQ(":1.N", Mask(j["unique"].get<std::string>()));
    EXPECT_EQ(static_cast<int>(alarm->pid()), j["pid"]);
}

// ---- log -------------------------------------------------------------------------

TEST_F(Zelctl, LogChangesTheRunningModulesLog) {
    auto alarm = Module("alarm");
    // The module answers "-" while it has no log file yet, so the question is repeated until a
    // path comes. The 8 characters cut off are the prefix "logpath ".
    std::string path;
    WaitFor(
        [&] {
            path = alarm->Command("logpath", "logpath ", Ms(3000)).substr(8);
            return path != "-" && !path.empty();
        },
        Ms(3000));
    ASSERT_NE("-", path);
    // Writes a line at a level and a fence at LOG_Error, and returns the log
    // once the fence is in it.
    int fences = 0;
    // Makes it possible to test that a line is missing. Log lines reach the file some time after
    // the call, so a missing line could just be late. The fence is logged after it at error level,
    // and once that is in the file the earlier line would be there too. Each fence has its own
    // number, so an old one cannot be taken for it.
    auto logAndFence = [&](int level, const std::string &text) {
        alarm->Command("log " + std::to_string(level) + " s:" + text, "logged");
        std::string fence = "fence-" + std::to_string(++fences);
        alarm->Command("log 2 s:" + fence, "logged");
        std::string log;
        WaitFor(
            [&] {
                log = ReadFile(path);
                return log.find(fence) != std::string::npos;
            },
            Ms(5000));
        EXPECT_NE(std::string::npos, log.find(fence));
        return log;
    };
    struct Step {
        std::vector<std::string> setting;
        std::string out;
        int level;    // a line at this level, then...
        bool shows;   // ...whether it reaches the file
        bool fileOn;  // whether the file is written at all
    };
    // The steps build on each other, as they change one running module. Levels are bits: -info
    // clears 0x10, +0x10 sets it again, and +warn,debug sets 0x4 and 0x8 together, which is 0xC
    // and travels as 12. The reset takes the level back to the module's start, where 0x4 is off,
    // so the step after it can show that bit being switched on.
    const std::vector<Step> steps = {
        {{"level", "-info"}, "level -0x10 (command 0xF300 {\"kind\":3,\"setting\":16,\"extra\":0})", 0x10, false, true},
        {{"level", "+0x10"}, "level +0x10 (command 0xF300 {\"kind\":3,\"setting\":16,\"extra\":1})", 0x10, true, true},
        {{"level", "reset"}, "level reset (command 0xF300 {\"kind\":3,\"setting\":0,\"extra\":0})", 0x4, false, true},
        {{"level", "+warn,debug"},
         "level +0xC (command 0xF300 {\"kind\":3,\"setting\":12,\"extra\":1})",
         0x4,
         true,
         true},
        {{"file", "off"}, "file off (command 0xF300 {\"kind\":1,\"setting\":0,\"extra\":0})", 0x2, false, false},
        {{"file", "on"}, "file on (command 0xF300 {\"kind\":1,\"setting\":1,\"extra\":0})", 0x2, true, true},
        {{"off"}, "off (command 0xF300 {\"kind\":0,\"setting\":0,\"extra\":0})", 0x2, false, false},
        {{"on"}, "on (command 0xF300 {\"kind\":0,\"setting\":1,\"extra\":0})", 0x2, true, true},
    };
    std::vector<std::string> absent;  // lines logged while the file was off
    for (size_t i = 0; i < steps.size(); i++) {
        const Step &s = steps[i];
        SCOPED_TRACE(s.out);
        std::vector<std::string> args = {"log", "alarm"};
        args.insert(args.end(), s.setting.begin(), s.setting.end());
        Result r = Zel(args);
        EXPECT_EQ(0, r.code);
        EXPECT_EQ("", r.err);
        EXPECT_EQ("log of alarm: " + s.out + " as logCtrl\n", r.out);
        // The command is taken on the module's loop; a command sent after it
        // arrives after it.
        ASSERT_EQ(0, Zel({"send", "--quiet", "alarm", "7000", "step"}).code);
        NextMsg(*alarm);
        std::string line = "line-" + std::to_string(i);
        // With the file switched off, a fence would not arrive either and the wait for it would
        // fail. These lines are just logged and remembered.
        if (!s.fileOn) {
            alarm->Command("log " + std::to_string(s.level) + " s:" + line, "logged");
            absent.push_back(line);
            continue;
        }
        std::string log = logAndFence(s.level, line);
        EXPECT_EQ(s.shows, log.find(line) != std::string::npos) << log;
    }
    std::string log = logAndFence(2, "last");
    // Checked at the end, when the file is being written again: the lines must have been dropped,
    // not held back and written later.
    for (const std::string &line : absent) EXPECT_EQ(std::string::npos, log.find(line)) << line;

    // The UDP log server: datagrams go there once named, and stop after off.
    UdpSink sink;
    Result r = Zel({"log", "alarm", "udp", "127.0.0.1:" + std::to_string(sink.port())});
    EXPECT_EQ(0, r.code);
    EXPECT_EQ("log of alarm: udp 127.0.0.1:" + std::to_string(sink.port()) +
                  " (command 0xF300 {\"kind\":4,\"setting\":16777343,\"extra\":" + std::to_string(sink.port()) +
                  "}) as logCtrl\n",
              r.out);
    ASSERT_EQ(0, Zel({"send", "--quiet", "alarm", "7000", "step"}).code);
    NextMsg(*alarm);
    alarm->Command("log 2 s:to-the-server", "logged");
    std::string datagram;
    // Other log lines may go to the server as well, so datagrams are read until the right one
    // comes or none arrives in time.
    bool got = false;
    while (!got && sink.Receive(&datagram, Ms(3000))) got = datagram.find("to-the-server") != std::string::npos;
    EXPECT_TRUE(got) << "no datagram reached the server";
    r = Zel({"log", "alarm", "udp", "off"});
    EXPECT_EQ("log of alarm: udp off (command 0xF300 {\"kind\":4,\"setting\":0,\"extra\":0}) as logCtrl\n", r.out);
    ASSERT_EQ(0, Zel({"send", "--quiet", "alarm", "7000", "step"}).code);
    NextMsg(*alarm);
    alarm->Command("log 2 s:not-to-the-server", "logged");
    // The fence in the file shows that the module has dealt with the line before it. A datagram
    // for that line would have been sent by then, so the short drain that follows is enough to
    // find it.
    logAndFence(2, "after-udp-off");
    for (const std::string &d : sink.Drain(Ms(300))) {
        EXPECT_EQ(std::string::npos, d.find("not-to-the-server"));
    }
}

// ---- workday ---------------------------------------------------------------------

const char kCalendar2026[] =
    "                               2026\n"
    "\n"
    "       January               February                 March\n"
    "Mo Tu We Th Fr Sa Su   Mo Tu We Th Fr Sa Su   Mo Tu We Th Fr Sa Su\n"
    "          1* 2  3* 4*                     1*                     1*\n"
    " 5  6  7  8  9 10*11*   2  3  4  5  6  7* 8*   2  3  4  5  6  7* 8*\n"
    "12 13 14 15 16 17*18*   9 10 11 12 13 14*15*   9 10 11 12 13 14*15*\n"
    "19 20 21 22 23 24*25*  16 17 18 19 20 21*22*  16 17 18 19 20 21*22*\n"
    "26 27 28 29 30 31*     23 24 25 26 27 28*     23 24 25 26 27 28*29*\n"
    "                                              30 31\n"
    "\n"
    "        April                   May                   June\n"
    "Mo Tu We Th Fr Sa Su   Mo Tu We Th Fr Sa Su   Mo Tu We Th Fr Sa Su\n"
    "       1  2  3  4* 5*               1* 2* 3*   1  2  3  4  5  6* 7*\n"
    " 6  7  8  9 10 11*12*   4  5  6  7  8  9*10*   8  9 10 11 12 13*14*\n"
    "13 14 15 16 17 18*19*  11 12 13 14 15 16*17*  15 16 17 18 19 20*21*\n"
    "20 21 22 23 24 25*26*  18 19 20 21 22 23*24*  22 23 24 25 26 27*28*\n"
    "27 28 29 30            25 26 27 28 29 30*31*  29 30\n"
    "\n"
    "        July                  August                September\n"
    "Mo Tu We Th Fr Sa Su   Mo Tu We Th Fr Sa Su   Mo Tu We Th Fr Sa Su\n"
    "       1  2  3  4* 5*                  1* 2*      1  2  3  4  5* 6*\n"
    " 6  7  8  9 10 11*12*   3  4  5  6  7  8* 9*   7  8  9 10 11 12*13*\n"
    "13 14 15 16 17 18*19*  10 11 12 13 14 15*16*  14 15 16 17 18 19*20*\n"
    "20 21 22 23 24 25*26*  17 18 19 20 21 22*23*  21 22 23 24 25 26*27*\n"
    "27 28 29 30 31         24 25 26 27 28 29*30*  28 29 30\n"
    "                       31\n"
    "\n"
    "       October               November               December\n"
    "Mo Tu We Th Fr Sa Su   Mo Tu We Th Fr Sa Su   Mo Tu We Th Fr Sa Su\n"
    "          1  2  3* 4*                     1*      1  2  3  4  5* 6*\n"
    " 5  6  7  8  9 10*11*   2  3  4  5  6  7* 8*   7  8  9 10 11 12*13*\n"
    "12 13 14 15 16 17*18*   9 10 11 12 13 14*15*  14 15 16 17 18 19*20*\n"
    "19 20 21 22 23 24*25*  16 17 18 19 20 21*22*  21 22 23 24 25*26*27*\n"
    "26 27 28 29 30 31*     23 24 25 26 27 28*29*  28 29 30 31\n"
    "                       30\n"
    "\n"
    " 7  working day    7* day off\n"
    "2026: 258 working days, 107 days off\n";

TEST_F(Zelctl, WorkdayShowsTheControllersCalendar) {
    auto controller = std::make_unique<ModuleProcess>(ZEL_CONTROLLER, std::vector<std::string>{"120"}, bus_->address(),
                                                      MakeModuleRoot("controller"));
    std::string line;
    // The controller prints this line when it is on the bus. Asking earlier would end with the
    // message that it is missing.
    bool up = false;
    while (!up && controller->ReadLine(&line, Ms(10000))) up = line.find("controller: on the bus") != std::string::npos;
    ASSERT_TRUE(up);

    Result r = Zel({"workday", "2026"});
    EXPECT_EQ(0, r.code);
    EXPECT_EQ("", r.err);
    // The whole page is compared, so a day in the wrong column shows as well. The totals can be
    // checked by hand: 2026 has 104 Saturdays and Sundays, and the days off on 1 January, 1 May
    // and 25 December fall on weekdays, which makes 107 and leaves 258 of 365.
    EXPECT_EQ(kCalendar2026, r.out);

    // A leap year: 29 February, 366 days (weekends and four holidays off).
    r = Zel({"workday", "--as", "ota", "2024"});
    EXPECT_EQ(0, r.code);
    // In 2024 this is the last week of February, with a Thursday marked as a day off. The leap
    // year has 104 weekend days and four more days off, 108 of 366.
    EXPECT_NE(std::string::npos, r.out.find("26 27 28 29*")) << r.out;
    EXPECT_NE(std::string::npos, r.out.find("2024: 258 working days, 108 days off\n")) << r.out;
    // The controller heard the requests.
    bool heard = false;
    // The controller's own output names the sender, which shows that --as reached it and that the
    // calendar was not worked out by zelctl.
    while (!heard && controller->ReadLine(&line, Ms(5000))) {
        heard = line.find("calendar request from ota -> calendar 2024") != std::string::npos;
    }
    EXPECT_TRUE(heard);
}

TEST_F(Zelctl, WorkdayWithoutAnAnswerEndsWithTwo) {
    // Something holds the controller's name but never answers.
    auto raw = Raw();
    // With an owner for the name, zelctl passes its check that the controller is on the bus and
    // goes on to wait for the answer. Without one it would stop earlier with another message.
    EXPECT_EQ("hold rc=1", raw->Command("hold velmora.zel.controller", "hold "));
    // Scaled: under the emulator the engine's start-up alone takes longer than 0.5 s.
    Result r = RunTool({TimeoutArg(0.5), "workday", "2026"}, BusEnv());
    EXPECT_EQ(2, r.code);
    EXPECT_EQ("", r.out);
    EXPECT_EQ("zelctl: workday: no controller answered within N s\n", WithinN(r.err));
}

TEST_F(Zelctl, WorkdayEndsWithTwoWhenTheBusDiesDuringItsWait) {
    auto raw = Raw();
    EXPECT_EQ("hold rc=1", raw->Command("hold velmora.zel.controller", "hold "));
    // The calendar request on the bus: workday waits for the answer from then on.
    auto mon = StartMonitor({"--cmd", "0xF100", "--count", "1"});
    // libdbus takes its lock of the shared connections and a shared
    // connection's own lock in both orders: dbus_bus_get the one way (the
    // engine's start-up), the status check of a connection found disconnected
    // the other. One thread does both here, so nothing can deadlock; the
    // thread sanitizer's report of it is not this test's matter.
    const std::string suppressions = Root() + "/libdbus.tsan.supp";
    WriteFile(suppressions, "deadlock:libdbus-1.so\n");
    Env e = BusEnv();
    const char *tsan = std::getenv("TSAN_OPTIONS");
    // Options already set for the sanitizer are kept and the new one is added behind them, so
    // settings of the test run still hold for this child.
    e.vars["TSAN_OPTIONS"] = std::string(tsan ? tsan : "") + " suppressions=" + suppressions;
    // The time-out is generous on purpose. If it ran out before the bus is killed, zelctl would
    // report a missing answer and not a lost bus.
    Tool workday({TimeoutArg(5), "workday", "2026"}, e);
    // The monitor ends after it has seen one calendar request. Its exit is the signal that zelctl
    // has sent the request and now waits, so the daemon is not killed before that point.
    EXPECT_EQ(0, mon->Wait(Ms(10000)));
    ::kill(bus_->pid(), SIGKILL);
    EXPECT_EQ(2, workday.Wait(Ms(10000)));
    EXPECT_EQ("", workday.out);
    EXPECT_EQ("zelctl: workday: the bus went away\n", workday.err);
}

// ---- A bus that goes quiet after the look -------------------------------------------

// A bus in front of the test's bus: the first connection (zelctl's look with
// its plain connection) goes through to it; every later one (the engine's)
// is taken and never answered, as by a bus that stopped after the look.
class QuietAfterTheLook {
public:
    // Takes the socket's path out of the address, up to a ',' or ';': "unix:path=/tmp/b,guid=1"
    // gives "/tmp/b". The listening socket and the stop pipe must exist before the thread starts,
    // since Run uses them from its first round.
    QuietAfterTheLook(const std::string &busAddress, const std::string &path) : path_(path) {
        std::smatch m;
        std::regex_search(busAddress, m, std::regex("unix:path=([^,;]+)"));
        busPath_ = m[1];
        listen_ = ListenAt(path_);
        EXPECT_EQ(0, ::pipe2(stop_, O_CLOEXEC));
        thread_ = std::thread([this] { Run(); });
    }
    ~QuietAfterTheLook() {
        // The byte wakes the thread from a poll that has no time limit. The join has to come
        // before the descriptors are closed, because until then the thread may still be using them
        // and adding to open_.
        char c = 0;
        EXPECT_EQ(1, ::write(stop_[1], &c, 1));
        thread_.join();
        for (int fd : {listen_, stop_[0], stop_[1]}) ::close(fd);
        for (int fd : open_) ::close(fd);
        ::unlink(path_.c_str());
    }
    QuietAfterTheLook(const QuietAfterTheLook &) = delete;
    QuietAfterTheLook &operator=(const QuietAfterTheLook &) = delete;

    std::string address() const { return "unix:path=" + path_; }
    // The connections taken so far, the one passed through among them.
    int connections() const { return connections_.load(); }

private:
    static int Connect(const std::string &path) {
        int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un addr = UnixAddress(path);
        EXPECT_EQ(0, ::connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof(addr)));
        return fd;
    }
    // Copies what one side sends to the other; false once it has closed.
    static bool Copy(int from, int to) {
        // Passes on whatever one read gives, writing in a loop because a write may take just a
        // part. A closed peer and an error both give false, which ends the connection for Run.
        char buf[65536];
        ssize_t n = ::read(from, buf, sizeof(buf));
        for (ssize_t off = 0; off < n;) {
            ssize_t w = ::write(to, buf + off, static_cast<size_t>(n - off));
            if (w <= 0) return false;
            off += w;
        }
        return n > 0;
    }
    // One thread serves the listening socket and the connection that is passed through. While
    // there is no such connection its two entries are -1, which poll ignores.
    void Run() {
        int client = -1, bus = -1;  // the connection passed through
        for (;;) {
            pollfd fds[4] = {{stop_[0], POLLIN, 0}, {listen_, POLLIN, 0}, {client, POLLIN, 0}, {bus, POLLIN, 0}};
            if (::poll(fds, 4, -1) < 0) continue;
            if (fds[0].revents) return;
            if (fds[1].revents & POLLIN) {
                int fd = ::accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
                if (fd < 0) continue;
                // Each connection is kept open until the destructor. Closing the later ones here
                // would tell zelctl that the bus has gone, and the point is a bus that is
                // connected but silent.
                open_.push_back(fd);
                // The value before the increment decides, so the first connection is joined to the
                // real bus and the following ones are merely held.
                if (connections_++ == 0) {
                    client = fd;
                    bus = Connect(busPath_);
                    open_.push_back(bus);
                }
            }
            if ((fds[2].revents && !Copy(client, bus)) || (fds[3].revents && !Copy(bus, client))) {
                // Without this a closed peer would be reported ready on each round, and the thread
                // would spin.
                client = bus = -1;  // the look is over; closed with the rest at the end
            }
        }
    }

    std::string path_, busPath_;
    int listen_ = -1;
    int stop_[2] = {-1, -1};
    // Used by the thread alone until it has been joined; the destructor reads it after that, so no
    // lock is needed.
    std::vector<int> open_;
    std::atomic<int> connections_{0};
    std::thread thread_;
};

// The engine's start-up has the time-out as a whole: its own calls to a
// silent bus would wait for ever.
TEST_F(Zelctl, AStartUpThatTheBusLeavesUnansweredEndsWithTwo) {
    auto alarm = Module("alarm");
    auto raw = Raw();
    EXPECT_EQ("hold rc=1", raw->Command("hold velmora.zel.controller", "hold "));
    for (const auto &verb : std::vector<std::vector<std::string>>{
             {"send", "alarm", "1", "x"}, {"broadcast", "all", "1"}, {"log", "alarm", "on"}, {"workday", "2026"}}) {
        SCOPED_TRACE(verb[0]);
        // A new one for each verb, because the count that lets the first connection through starts
        // at zero with the object.
        QuietAfterTheLook quiet(bus_->address(), Root() + "/quiet-bus");
        Env e = BusEnv();
        e.vars["DBUS_SESSION_BUS_ADDRESS"] = quiet.address();
        std::vector<std::string> args = {TimeoutArg(1)};
        args.insert(args.end(), verb.begin(), verb.end());
        Tool t(args, e);
        EXPECT_EQ(2, t.Wait(Ms(8000)));
        EXPECT_EQ("", t.out);
        EXPECT_EQ("zelctl: " + verb[0] + ": the library's start-up did not end within N s: no answer from the bus at " +
                      quiet.address() + "\n",
                  std::regex_replace(t.err, std::regex("within [0-9.]+ s"), "within N s"));
        // The look passed, and the engine connected.
        EXPECT_EQ(2, quiet.connections());
    }
    // Nothing reached the alarm: the next command it sees is the fence.
    ASSERT_EQ(0, Zel({"send", "alarm", "7000", "fence"}).code);
    EXPECT_EQ("fence", EventField(NextMsg(*alarm), "head"));
}

// ---- --version ---------------------------------------------------------------------

TEST(ZelctlHelp, VersionIsTheProjectsWithOrWithoutAVerb) {
    Env noBus;
    noBus.vars["DBUS_SESSION_BUS_ADDRESS"] = std::nullopt;
    for (const auto &args :
         std::vector<std::vector<std::string>>{{"--version"}, {"send", "--version"}, {"config", "get", "--version"}}) {
        SCOPED_TRACE(::testing::PrintToString(args));
        Result r = RunTool(args, noBus);
        EXPECT_EQ(0, r.code);
        EXPECT_EQ("", r.err);
        EXPECT_EQ(std::string("zelctl ") + ZEL_PROJECT_VERSION + "\n", r.out);
    }
    // The version does not cover up a wrong verb: the line is refused with 1, as it would be
    // without the option.
    Result r = RunTool({"frob", "--version"}, noBus);
    EXPECT_EQ(1, r.code);
}

// ---- monitor --json times --------------------------------------------------------------

// The JSON lines carry the time with its offset, in the form zel-logview's
// "iso" has, beside the "time" they always had.
TEST_F(Zelctl, MonitorJsonGivesTheTimeWithItsOffset) {
    auto alarm = Module("alarm");
    auto player = Module("player");
    // In these TZ strings the sign is that of POSIX, the time to add to reach UTC, so it is the
    // opposite of the offset printed: "IST-5:30" is east of Greenwich and gives +05:30, "NST3:30"
    // gives -03:30. The half hours make sure that the minutes are printed too. The offsets go into
    // a pattern, which is why the plus signs are escaped.
    for (const auto &[tz, offset] : std::vector<std::pair<std::string, std::string>>{
             {"UTC0", "\\+00:00"}, {"IST-5:30", "\\+05:30"}, {"NST3:30", "-03:30"}}) {
        SCOPED_TRACE(tz);
        Env e = BusEnv();
        e.vars["TZ"] = tz;
        Tool mon({TimeoutArg(2), "monitor", "--verbose", "--json", "--count", "1"}, e);
        ASSERT_TRUE(mon.WaitErr("watching the bus", Ms(10000))) << mon.err;
        player->Command("send velmora.zel.alarm 21 s:t", "sent ");
        ASSERT_EQ(0, mon.Wait(Ms(10000)));
        auto j = nlohmann::json::parse(Lines(mon.out).at(0));
        const std::string iso = j["iso"].get<std::string>();
        EXPECT_TRUE(std::regex_match(
            iso, std::regex("[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}\\.[0-9]{6}" + offset)))
            << iso;
        // The same instant as "time", which keeps its form.
        const std::string time = j["time"].get<std::string>();
        EXPECT_TRUE(
            std::regex_match(time, std::regex("[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}\\.[0-9]{3}")))
            << time;
        // The first 23 characters are the date, the 'T' and the time down to the milliseconds.
        // Equality means that both come from one reading of the clock and that the microseconds
        // are cut off, not rounded.
        EXPECT_EQ(time, iso.substr(0, 23));
        NextMsg(*alarm);
    }
}

// ---- call --------------------------------------------------------------------------------

TEST_F(Zelctl, CallShowsTheFirstCommandTheModuleSendsBack) {
    auto controller = std::make_unique<ModuleProcess>(ZEL_CONTROLLER, std::vector<std::string>{"120"}, bus_->address(),
                                                      MakeModuleRoot("controller"));
    std::string line;
    bool up = false;
    while (!up && controller->ReadLine(&line, Ms(10000))) up = line.find("controller: on the bus") != std::string::npos;
    ASSERT_TRUE(up);

    // The example controller sends every command back to its sender.
    Result r = Zel({"call", "controller", "0x1234", "{\"a\":1}"});
    // The answer is the controller's echo, so it carries the same number and text as the command,
    // with sender and addressee exchanged.
    EXPECT_EQ(0, r.code) << r.err;
    EXPECT_EQ("", r.err);
    EXPECT_EQ("TIME API    controller -> logCtrl cmd=4660/0x1234 size=7 {\"a\": 1}\n", Mask(r.out));

    // As JSON, as another module, with a text from standard input.
    r = Zel({"call", "--json", "--as", "ota", "controller", "77", "-"}, std::string("two\nlines\n"));
    EXPECT_EQ(0, r.code) << r.err;
    // The environment is the same as above, but --as changes where the answer goes: the mask 64 is
    // the bit of identifier 6, ota. The final newline of the input is dropped before sending, so
    // it is missing from the echo as well.
    auto j = nlohmann::json::parse(r.out);
    EXPECT_EQ("API", j["kind"]);
    EXPECT_EQ(0, j["srcModId"]);
    EXPECT_EQ("controller", j["sender"]);
    EXPECT_EQ(true, j["senderIsOwner"]);
    EXPECT_EQ(64u, j["dstMask"]);
    EXPECT_EQ(nlohmann::json::array({"ota"}), j["targets"]);
    EXPECT_EQ("velmora.zel.ota", j["destination"]);
    EXPECT_EQ(77, j["busCmd"]);
    EXPECT_EQ("two\nlines", j["text"]);
    EXPECT_TRUE(std::regex_match(j["iso"].get<std::string>(), std::regex(".*T.*\\.[0-9]{6}\\+00:00")));

    // A long answer is cut as monitor cuts it, unless --full.
    const std::string longText(300, 'x');
    r = Zel({"call", "controller", "78", longText});
    // The cut after 160 characters affects the display alone; the size still says 300, and --full
    // below shows that the whole text had arrived.
    EXPECT_EQ("TIME API    controller -> logCtrl cmd=78/0x4E size=300 " + std::string(160, 'x') + "... (300 bytes)\n",
              Mask(r.out));
    r = Zel({"call", "--full", "controller", "78", longText});
    EXPECT_EQ("TIME API    controller -> logCtrl cmd=78/0x4E size=300 " + longText + "\n", Mask(r.out));

    // --cmd takes only those answers: the echo of 79 is none.
    r = RunTool({TimeoutArg(0.5), "call", "--cmd", "80,81", "controller", "79", "x"}, BusEnv());
    EXPECT_EQ(2, r.code);
    EXPECT_EQ("", r.out);
    EXPECT_EQ("zelctl: call: controller sent no command back within N s\n", WithinN(r.err));
    // The controller heard each of them.
    bool heard = false;
    while (!heard && controller->ReadLine(&line, Ms(5000))) {
        // 0x4F is 79. This tells the expected time-out apart from a command that was not delivered
        // at all.
        heard = line.find("command 0x4F from logCtrl: x -> echoed") != std::string::npos;
    }
    EXPECT_TRUE(heard);
}

TEST_F(Zelctl, CallWithoutAnAnswerEndsWithTwoAndTheCommandSent) {
    auto alarm = Module("alarm");
    auto player = Module("player");
    // Another module's command to logCtrl is no answer of the alarm.
    Tool call({"--timeout", std::to_string(Ms(1000) / 1000.0), "call", "alarm", "0x55", "ping"}, BusEnv());
    // When the alarm has the command, zelctl holds the name logCtrl and is waiting. The player's
    // message sent after that has an addressee and arrives during the wait, from the wrong module.
    std::string m = NextMsg(*alarm);
    EXPECT_EQ("85", EventField(m, "cmd"));
    EXPECT_EQ("ping", EventField(m, "head"));
    EXPECT_EQ("sent op=send rc=0", player->Command("send velmora.zel.logCtrl 5 s:not-the-alarm", "sent "));
    EXPECT_EQ(2, call.Wait(Ms(10000)));
    EXPECT_EQ("", call.out);
    EXPECT_EQ("zelctl: call: alarm sent no command back within N s\n", WithinN(call.err));

    // The module's answer comes while the call waits: a scriptable module
    // answers once it has seen the command.
    Tool answered({TimeoutArg(5), "call", "alarm", "0x56", "ping"}, BusEnv());
    EXPECT_EQ("ping", EventField(NextMsg(*alarm), "head"));
    // The answer uses another number, 0x57 instead of 0x56. Without --cmd the first command from
    // the module that was called counts as its answer, whatever its number is.
    EXPECT_EQ("sent op=send rc=0", alarm->Command("send velmora.zel.logCtrl 0x57 s:pong", "sent "));
    EXPECT_EQ(0, answered.Wait(Ms(10000))) << answered.err;
    EXPECT_EQ("TIME API    alarm -> logCtrl cmd=87/0x57 size=4 pong\n", Mask(answered.out));

    Result r = Zel({"call", "ota", "1"});
    EXPECT_EQ(2, r.code);
    EXPECT_EQ("zelctl: call: ota is not on the bus (velmora.zel.ota has no owner)\n", r.err);
}

// ---- wait --------------------------------------------------------------------------------

TEST_F(Zelctl, WaitEndsOnceTheModulesAnswer) {
    auto alarm = Module("alarm");
    // Present already: at once.
    Result r = Zel({"wait", "alarm"});
    // Nothing has to be waited for, since the alarm is already there. The process id in the line
    // is compared with the real one below, as the mask hides it.
    EXPECT_EQ(0, r.code);
    EXPECT_EQ("", r.err);
    EXPECT_EQ("alarm is on the bus (:1.N, pid N)\n", Mask(r.out));
    EXPECT_NE(std::string::npos, r.out.find("pid " + std::to_string(alarm->pid()) + ")"));

    // Modules that come later, by bus name and identifier; quiet.
    Tool waiting({TimeoutArg(10), "wait", "velmora.zel.player", "7"}, BusEnv());
    Tool quiet({TimeoutArg(10), "wait", "--quiet", "player"}, BusEnv());
    // Gives both processes time to start and find the modules missing, so that the wait itself is
    // tested. The text does not come, and the call returns false after the pause.
    EXPECT_FALSE(waiting.WaitErr("never", Ms(300)));
    auto player = Module("player");
    auto wifi = Module("wifi");
    EXPECT_EQ(0, waiting.Wait(Ms(15000))) << waiting.err;
    // One line for each module, in the order of the command line; "7" was the identifier of wifi
    // and the line shows its name.
    EXPECT_EQ("player is on the bus (:1.N, pid N)\nwifi is on the bus (:1.N, pid N)\n", Mask(waiting.out));
    EXPECT_EQ("", waiting.err);
    EXPECT_EQ(0, quiet.Wait(Ms(15000)));
    EXPECT_EQ("", quiet.out);
    // Once it has ended, a broadcast reaches the module.
    r = Zel({"broadcast", "wifi", "0x2005", "after-wait"});
    EXPECT_EQ(0, r.code);
    // Arrival on the bus alone would not prove this: the module must already be receiving
    // broadcasts by the time wait reports it.
    EXPECT_EQ("after-wait", EventField(NextMsg(*wifi), "head"));
}

TEST_F(Zelctl, WaitEndsWithTwoAtTheTimeOut) {
    // The limit is a literal because the message quotes it. It is not scaled, and need not be: the
    // module does not exist, so a slow build reaches the same end.
    Result r = RunTool({"--timeout", "0.5", "wait", "player"}, BusEnv());
    EXPECT_EQ(2, r.code);
    EXPECT_EQ("", r.out);
    EXPECT_EQ("zelctl: wait: player is not on the bus within 0.5 s (velmora.zel.player has no owner)\n", r.err);

    // A name whose owner never dispatches is no module on the bus.
    auto raw = Raw();
    EXPECT_EQ("hold rc=1", raw->Command("hold velmora.zel.skins", "hold "));
    // Measures the second run. The unanswered question to the owner must be bounded by the given
    // time-out and not by a longer limit of the bus library's own.
    auto started = Clock::now();
    r = RunTool({"--timeout", "0.5", "wait", "skins"}, BusEnv());
    EXPECT_EQ(2, r.code);
    EXPECT_EQ("zelctl: wait: velmora.zel.skins has an owner (:1.N) that did not answer within 0.5 s\n", Mask(r.err));
    EXPECT_LT(Clock::now() - started, std::chrono::milliseconds(Ms(5000)));

    // The bus going away ends the wait.
    Tool t({TimeoutArg(10), "wait", "player"}, BusEnv());
    EXPECT_FALSE(t.WaitErr("never", Ms(300)));
    // The raw client is ended before the daemon is killed, which leaves zelctl as the process
    // whose reaction is tested. It has ten seconds left, so the message must come from the lost
    // bus and not from the time-out.
    raw.reset();
    ::kill(bus_->pid(), SIGKILL);
    EXPECT_EQ(2, t.Wait(Ms(10000)));
    EXPECT_EQ("zelctl: wait: the bus went away\n", t.err);
}

// ---- config ------------------------------------------------------------------------------

TEST_F(Zelctl, ConfigSetGetSaveRoundTrip) {
    // The module shares zelctl's tree: a save writes the file get reads.
    auto alarm = std::make_unique<ModuleProcess>(
        ZEL_BUS_MODULE, std::vector<std::string>{"--name", "velmora.zel.alarm"}, bus_->address(), root_);
    // Started by hand and not through Module, which would give it a tree of its own. Here the
    // module and zelctl must share root_, or the save could not be seen by get.
    ASSERT_EQ("ok", EventField(alarm->WaitEvent("init ", Ms(10000)), "conn"));
    const std::string file = root_ + "/etc/zel/zel.cfg";
    // In step: the configuration commands are taken on the module's loop, a
    // command sent after them arrives after them.
    auto fence = [&] {
        ASSERT_EQ(0, Zel({"send", "--quiet", "alarm", "7000", "fence"}).code);
        NextMsg(*alarm);
    };

    Result r = Zel({"config", "get", "Global.ServerMode"});
    EXPECT_EQ(0, r.code);
    EXPECT_EQ("2\n", r.out);
    // A missing setting ends with 2 and names the file that was searched, which distinguishes it
    // from a setting with an empty value.
    r = Zel({"config", "get", "Global.Test.Value"});
    EXPECT_EQ(2, r.code);
    EXPECT_EQ("zelctl: config: " + file + " has no setting Global.Test.Value\n", r.err);

    r = Zel({"config", "set", "alarm", "Global.Test.Value", "287"});
    EXPECT_EQ(0, r.code);
    EXPECT_EQ("", r.err);
    EXPECT_EQ(
        "config of alarm: set Global.Test.Value 287 (command 2304 {\"key\":\"Global.Test.Value\",\"value\":287}) "
        "as logCtrl\n",
        r.out);
    fence();
    // In the module's memory; not in the file before a save.
    EXPECT_EQ("cfgget key=Global.Test.Value value=287", alarm->Command("cfgget Global.Test.Value", "cfgget "));
    // set changes the running module and get reads the file, so the two disagree until a save. The
    // module's answer just above is 287, and the file still has no such key.
    EXPECT_EQ(2, Zel({"config", "get", "Global.Test.Value"}).code);

    EXPECT_EQ(0, Zel({"config", "set", "--quiet", "alarm", "Global.Test.Hex", "0x11F"}).code);
    // How the value is written decides its type. 287 and 0x11F are numbers and both are stored as
    // 287; 1.2.0 is no number and becomes a text; "042" in JSON quotes stays a text with its
    // leading zero; and true is a boolean.
    r = Zel({"config", "set", "alarm", "Device.Version", "1.2.0"});
    EXPECT_EQ(
        "config of alarm: set Device.Version \"1.2.0\" (command 2304 {\"key\":\"Device.Version\",\"value\":\"1.2.0\"}) "
        "as logCtrl\n",
        r.out);
    EXPECT_EQ(0, Zel({"config", "set", "alarm", "Global.Test.Digits", "\"042\""}).code);
    EXPECT_EQ(0, Zel({"config", "set", "alarm", "Global.Test.Flag", "true"}).code);
    EXPECT_EQ(0, Zel({"config", "set", "alarm", "Global.Test.Gone", "1"}).code);
    r = Zel({"config", "remove", "alarm", "Global.Test.Gone"});
    EXPECT_EQ("config of alarm: remove Global.Test.Gone (command 2305 {\"key\":\"Global.Test.Gone\"}) as logCtrl\n",
              r.out);

    r = Zel({"config", "save", "alarm"});
    EXPECT_EQ(0, r.code) << r.err;
    EXPECT_EQ("", r.err);
    // The word "written" is zelctl's report that the file has been replaced, so the test reads the
    // file next without a fence.
    EXPECT_EQ("config of alarm: save (command 2307) as logCtrl: " + file + " written\n", r.out);
    const std::string saved = ReadFile(file);
    EXPECT_NE(std::string::npos, saved.find("Value = 287")) << saved;
    EXPECT_EQ(std::string::npos, saved.find("Gone")) << saved;

    // One setting in its two printed forms. The plain form shows a text bare, and the JSON form
    // keeps the type: Global.Test.Digits prints 042 in the one and "042" in quotes in the other.
    struct Read {
        std::string key, text, json;
    };
    for (const Read &c : std::vector<Read>{{"Global.Test.Value", "287", "287"},
                                           {"Global.Test.Hex", "287", "287"},
                                           {"Device.Version", "1.2.0", "\"1.2.0\""},
                                           {"Global.Test.Digits", "042", "\"042\""},
                                           {"Global.Test.Flag", "true", "true"},
                                           {"Global.ServerMode", "2", "2"}}) {
        SCOPED_TRACE(c.key);
        r = Zel({"config", "get", c.key});
        EXPECT_EQ(0, r.code) << r.err;
        EXPECT_EQ(c.text + "\n", r.out);
        r = Zel({"config", "get", "--json", c.key});
        EXPECT_EQ("{\"key\":\"" + c.key + "\",\"value\":" + c.json + "}\n", r.out);
    }
    r = Zel({"config", "get", "Global.Test.Gone"});
    EXPECT_EQ(2, r.code);
    // A group is no value the getters read.
    r = Zel({"config", "get", "Global.Test"});
    EXPECT_EQ(2, r.code);
    EXPECT_EQ(
        "zelctl: config: the setting Global.Test is not an integer, a boolean or a text (a fraction, a group "
        "or a list), which the getters do not read\n",
        r.err);

    // reload: the module takes the file as it is now.
    WriteFile(file, "Global: { ServerMode = 2; Test: { Value = 5; }; };\n");
    r = Zel({"config", "reload", "alarm"});
    EXPECT_EQ("config of alarm: reload (command 2306) as logCtrl\n", r.out);
    fence();
    EXPECT_EQ("cfgget key=Global.Test.Value value=5", alarm->Command("cfgget Global.Test.Value", "cfgget "));
}

TEST_F(Zelctl, ConfigSaveThatLeavesTheFileEndsWithTwo) {
    // A module of another tree saves its own file, not the one zelctl reads.
    auto alarm = Module("alarm");
    // This is the file in zelctl's tree, while the module started above works in another one. Its
    // text is kept to show that the failed save leaves it untouched.
    const std::string file = root_ + "/etc/zel/zel.cfg";
    const std::string before = ReadFile(file);
    ASSERT_EQ(0, Zel({"config", "set", "--quiet", "alarm", "Global.Elsewhere", "1"}).code);
    // zelctl cannot see into the module, so it watches its own copy of the file and gives up when
    // that is not replaced in time. The message lists the possible causes for the same reason.
    Result r = RunTool({TimeoutArg(0.5), "config", "save", "alarm"}, BusEnv());
    EXPECT_EQ(2, r.code);
    EXPECT_EQ("", r.out);
    EXPECT_EQ("zelctl: config: alarm did not replace " + file +
                  " within N s: it refused the save (nothing loaded, a folder or a permission missing), or it saves "
                  "another file\n",
              WithinN(r.err));
    EXPECT_EQ(before, ReadFile(file));
    // The module did save, into its own tree. The check waits, since nothing tells the test when
    // that file is written.
    EXPECT_TRUE(WaitFor(
        [&] { return ReadFile(alarm->root() + "/etc/zel/zel.cfg").find("Elsewhere") != std::string::npos; }, Ms(5000)))
        << "the module's own file";

    // get without a configuration file.
    const std::string bare = MakeModuleRoot("bare");
    // The tree is complete except for this file, so the message about it cannot come from a
    // missing device.
    ASSERT_EQ(0, ::unlink((bare + "/etc/zel/zel.cfg").c_str()));
    Env e = BusEnv();
    e.vars["ZEL_ROOT"] = bare;
    r = RunTool({"config", "get", "Global.ServerMode"}, e);
    EXPECT_EQ(2, r.code);
    EXPECT_EQ("", r.out);
    EXPECT_EQ("zelctl: config: no configuration file " + bare + "/etc/zel/zel.cfg\n", r.err);
}

// ---- wifi --------------------------------------------------------------------------------

TEST_F(Zelctl, WifiStatusReachesTheModulesAndGatesTheirLogDatagrams) {
    auto alarm = Module("alarm");
    // The filter keeps the log and step commands of this test out of the output, so each NextLine
    // below returns a Wi-Fi broadcast.
    auto mon = StartMonitor({"--cmd", "0xB07"});
    auto status = [&] { return alarm->Command("wifi", "wifi ", Ms(3000)); };
    ASSERT_EQ("wifi 0", status());

    UdpSink sink;
    ASSERT_EQ(0, Zel({"log", "--quiet", "alarm", "udp", "127.0.0.1:" + std::to_string(sink.port())}).code);
    // The log setting is taken up on the module's loop. When the step command has arrived, the
    // setting sent before it is in force, and the next log line already goes to the server.
    ASSERT_EQ(0, Zel({"send", "--quiet", "alarm", "7000", "step"}).code);
    NextMsg(*alarm);
    // Status 0: the datagrams go.
    alarm->Command("log 2 s:while-off-first", "logged");
    std::string d;
    bool got = false;
    while (!got && sink.Receive(&d, Ms(3000))) got = d.find("while-off-first") != std::string::npos;
    EXPECT_TRUE(got) << "no datagram while the status was 0";

    Result r = Zel({"wifi", "on"});
    EXPECT_EQ(0, r.code);
    EXPECT_EQ("", r.err);
    EXPECT_EQ("Wi-Fi status on (command 0xB07 {\"wifiConnStatus\":1}) broadcast to all as logCtrl\n", r.out);
    std::string line;
    ASSERT_TRUE(mon->NextLine(&line, Ms(5000)));
    EXPECT_EQ("TIME Notify logCtrl -> all cmd=2823/0xB07 size=20 {\"wifiConnStatus\": 1}", Mask(line));
    // zelctl ends when the broadcast is sent and does not wait for the modules, so the status is
    // asked for until it has changed. Logging before that could still produce a datagram.
    EXPECT_TRUE(WaitFor([&] { return status() == "wifi 1"; }, Ms(5000)));
    // Status 1: none. The log file has the line, and the output thread sends
    // a datagram before it writes the file.
    std::string path = alarm->Command("logpath", "logpath ", Ms(3000)).substr(8);
    alarm->Command("log 2 s:while-on", "logged");
    // Waits for the line in the file, which is written after the datagram would have been sent.
    // When it is there, a datagram for "while-on" would already be on its way to the sink.
    EXPECT_TRUE(WaitFor([&] { return ReadFile(path).find("while-on") != std::string::npos; }, Ms(5000)));

    r = Zel({"wifi", "off"});
    EXPECT_EQ("Wi-Fi status off (command 0xB07 {\"wifiConnStatus\":0}) broadcast to all as logCtrl\n", r.out);
    ASSERT_TRUE(mon->NextLine(&line, Ms(5000)));
    EXPECT_EQ("TIME Notify logCtrl -> all cmd=2823/0xB07 size=20 {\"wifiConnStatus\": 0}", Mask(line));
    EXPECT_TRUE(WaitFor([&] { return status() == "wifi 0"; }, Ms(5000)));
    alarm->Command("log 2 s:while-off-again", "logged");
    std::vector<std::string> datagrams;
    got = false;
    // Collects what arrives up to the line logged after the status went back to 0. A datagram from
    // the time of status 1 would have been sent earlier and would be among them, so the check
    // below does not depend on a pause of a chosen length.
    while (!got && sink.Receive(&d, Ms(3000))) {
        datagrams.push_back(d);
        got = d.find("while-off-again") != std::string::npos;
    }
    EXPECT_TRUE(got) << "no datagram once the status was 0 again";
    // The searched text cannot match the other lines by accident: "while-off-first" and
    // "while-off-again" have an 'f' where "while-on" has its 'n'.
    for (const std::string &seen : datagrams) EXPECT_EQ(std::string::npos, seen.find("while-on")) << seen;
}

}  // namespace
}  // namespace zel::test
