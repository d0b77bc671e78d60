/*
 * Starts a private message bus daemon and helper programs as child processes, and talks to the
 * helpers over pipes. Both kinds go through one spawn routine; the daemon's printed address is
 * handed to a helper in its environment. Commands are written to the helper's input, and its
 * output is split into console lines, from which marked ones are also kept as events. No thread
 * reads in the background: output is collected only while a reading or waiting call runs. Waits
 * consume events through a shared cursor, while peeking and listing leave that cursor alone.
 */
#include "bus_fixture.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <thread>

extern char **environ;

namespace zel::test {

namespace {

// The mark may stand anywhere in a line, and the event is what follows its first occurrence: "log
// @@ ready x=1" gives "ready x=1".
constexpr const char kMark[] = "@@ ";

using Clock = std::chrono::steady_clock;

// Never negative, because poll takes a negative timeout as "wait forever". Fractions are cut off,
// so 0.9 ms left counts as 0.
int MsLeft(Clock::time_point deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left < 0 ? 0 : static_cast<int>(left);
}

// The environment of the test with the given variables replaced.
std::vector<std::string> ChildEnvironment(const std::map<std::string, std::string> &set) {
    std::vector<std::string> env;
    for (char **e = environ; *e != nullptr; e++) {
        std::string kv = *e;
        std::string key = kv.substr(0, kv.find('='));
        // An inherited entry that is about to be replaced is dropped, so the child never finds two
        // values for one of the given names.
        if (set.count(key) == 0) env.push_back(kv);
    }
    for (const auto &kv : set) env.push_back(kv.first + "=" + kv.second);
    return env;
}

// The pointers lead into the caller's strings, so words must stay alive and unchanged until the
// spawn call is done. The closing null ends the array, as posix_spawnp requires.
std::vector<char *> CStrings(std::vector<std::string> &words) {
    std::vector<char *> out;
    for (std::string &w : words) out.push_back(&w[0]);
    out.push_back(nullptr);
    return out;
}

// A descriptor of the test that the child gets under another number.
struct FdMove {
    int from;
    int to;
};

// posix_spawnp with the given descriptors moved into place and the listed
// ones closed, so that it is safe from a threaded test process and under
// TSan. The moves' sources must not be among their targets.
pid_t Spawn(std::vector<std::string> argv, std::vector<std::string> env, const std::vector<FdMove> &moves,
            const std::vector<int> &closed = {}, bool quiet = false) {
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    // File actions run in the order they are added: stderr, then the moves, then the closes. A
    // descriptor listed in closed therefore ends up closed even if a move has just filled it.
    if (quiet) posix_spawn_file_actions_addopen(&fa, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    // A copy made by dup2 does not inherit close-on-exec, so pipes opened with O_CLOEXEC reach the
    // child only under their target numbers.
    for (const FdMove &m : moves) posix_spawn_file_actions_adddup2(&fa, m.from, m.to);
    for (int fd : closed) posix_spawn_file_actions_addclose(&fa, fd);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    // Signals the test blocked or ignored (SIGPIPE for FIFO writers) are not
    // the child's business.
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    posix_spawnattr_setsigmask(&attr, &none);
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    // Without these flags the mask and the default set above would have no effect. Both a blocked
    // and an ignored signal would otherwise stay so across the exec.
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    std::vector<char *> cargv = CStrings(argv);
    std::vector<char *> cenv = CStrings(env);
    pid_t pid = -1;
    // The error comes back as the return value, not in errno.
    int rc = posix_spawnp(&pid, cargv[0], &fa, &attr, cargv.data(), cenv.data());
    posix_spawn_file_actions_destroy(&fa);
    posix_spawnattr_destroy(&attr);
    if (rc != 0) {
        ADD_FAILURE() << "posix_spawnp " << argv[0] << ": " << std::strerror(rc);
        return -1;
    }
    return pid;
}

// Creates each level in turn: "/a//b" makes "/a" and then "/a/b". The path must be absolute, since
// a slash is put before the first piece. Results of mkdir are ignored because most levels normally
// exist already.
void MakeDirs(const std::string &path) {
    std::string partial;
    std::stringstream ss(path);
    std::string piece;
    while (std::getline(ss, piece, '/')) {
        if (piece.empty()) continue;
        partial += "/" + piece;
        ::mkdir(partial.c_str(), 0755);
    }
}

}  // namespace

DBusDaemon::DBusDaemon(const std::string &configFile, const std::string &parentDir) {
    std::string templ = parentDir + "/bus.XXXXXX";
    // mkdtemp writes the chosen name over the X's, so it needs a writable, terminated buffer.
    std::vector<char> buf(templ.begin(), templ.end());
    buf.push_back('\0');
    if (::mkdtemp(buf.data()) == nullptr) {
        ADD_FAILURE() << "mkdtemp: " << std::strerror(errno);
        return;
    }
    // Set only once the directory exists; the destructor takes an empty dir_ to mean there is
    // nothing to remove.
    dir_ = buf.data();
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) {
        ADD_FAILURE() << "pipe: " << std::strerror(errno);
        return;
    }
    // The 3 must match the target of the descriptor move below. With --nofork the daemon keeps the
    // pid that was spawned, which the destructor signals and reaps.
    std::vector<std::string> argv = {"dbus-daemon", "--nofork", "--nopidfile", "--print-address=3"};
    if (configFile.empty()) {
        argv.insert(argv.end(), {"--session", "--address=unix:path=" + dir_ + "/bus"});
    } else {
        argv.push_back("--config-file=" + configFile);
    }
    // Quiet: it warns about the descriptor limit it may not raise.
    pid_ = Spawn(argv, ChildEnvironment({}), {{fds[1], 3}}, {}, true);
    ::close(fds[1]);
    // The parent's write end is closed by now, so a daemon that dies early gives end of file
    // instead of using up the ten seconds. The address may come in pieces, hence the reading until
    // a newline.
    std::string got;
    auto deadline = Clock::now() + std::chrono::seconds(10);
    while (pid_ > 0 && got.find('\n') == std::string::npos) {
        pollfd pfd{fds[0], POLLIN, 0};
        int left = MsLeft(deadline);
        if (left == 0 || ::poll(&pfd, 1, left) <= 0) break;
        char chunk[512];
        ssize_t n = ::read(fds[0], chunk, sizeof(chunk));
        if (n <= 0) break;
        got.append(chunk, static_cast<size_t>(n));
    }
    ::close(fds[0]);
    size_t nl = got.find('\n');
    if (nl == std::string::npos) {
        ADD_FAILURE() << "dbus-daemon printed no address (got \"" << got << "\")";
        return;
    }
    address_ = got.substr(0, nl);
}

DBusDaemon::~DBusDaemon() {
    if (pid_ > 0) {
        ::kill(pid_, SIGTERM);
        int status = 0;
        // The daemon gets two seconds to end by itself; after that it is killed and waited for, so
        // that no zombie is left.
        auto deadline = Clock::now() + std::chrono::seconds(2);
        while (::waitpid(pid_, &status, WNOHANG) == 0) {
            if (Clock::now() > deadline) {
                ::kill(pid_, SIGKILL);
                ::waitpid(pid_, &status, 0);
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    }
    // rmdir removes only an empty directory, so the socket has to go first.
    if (!dir_.empty()) {
        ::unlink((dir_ + "/bus").c_str());
        ::rmdir(dir_.c_str());
    }
}

std::string MakeModuleRoot(const std::string &name, bool bootDone) {
    std::string root = Root() + "/" + name;
    for (const char *dir : {"/tmp", "/tmp/dl", "/mnt/UDISK", "/dev/input", "/etc/zel", "/usr/sbin"}) {
        MakeDirs(root + dir);
    }
    // The module gets its own copies, so a change to them does not reach the test's root or
    // another module. A file the test's root lacks is skipped.
    for (const char *file : {"/etc/zel/zel.cfg", "/etc/zel/zel.default.cfg"}) {
        if (FileExists(RootPath(file))) WriteFile(root + file, ReadFile(RootPath(file)));
    }
    if (bootDone) WriteFile(root + "/tmp/booting_state", "done");
    return root;
}

// Splits at white space and then at the first '=': "got cmd=5 text=a=b" gives cmd "5" and text
// "a=b", and "got" is skipped. A value cannot hold a space, and the last of several equal keys
// wins.
std::map<std::string, std::string> EventFields(const std::string &event) {
    std::map<std::string, std::string> fields;
    std::istringstream in(event);
    std::string word;
    while (in >> word) {
        size_t eq = word.find('=');
        if (eq != std::string::npos) fields[word.substr(0, eq)] = word.substr(eq + 1);
    }
    return fields;
}

// A missing key and an empty value look the same to the caller.
std::string EventField(const std::string &event, const std::string &key) {
    auto fields = EventFields(event);
    auto it = fields.find(key);
    return it == fields.end() ? std::string() : it->second;
}

ModuleProcess::ModuleProcess(const std::string &program, const std::vector<std::string> &args,
                             const std::string &busAddress, const std::string &root, const ProgramIo &io)
    : root_(root) {
    int inPipe[2], outPipe[2];
    if (::pipe2(inPipe, O_CLOEXEC) != 0 || ::pipe2(outPipe, O_CLOEXEC) != 0) {
        ADD_FAILURE() << "pipe: " << std::strerror(errno);
        return;
    }
    std::vector<FdMove> moves = {{inPipe[0], STDIN_FILENO}, {outPipe[1], STDOUT_FILENO}};
    if (io.highFds) {
        // Out of the way of 3 and 4 first, so that no move overwrites the
        // source of another.
        for (int *end : {&inPipe[0], &outPipe[1]}) {
            // Takes the lowest free number from 10 up and keeps close-on-exec, so the original can
            // be closed and the child does not inherit the extra copy.
            int high = ::fcntl(*end, F_DUPFD_CLOEXEC, 10);
            ::close(*end);
            *end = high;
        }
        moves = {{inPipe[0], ProgramIo::kInputFd}, {outPipe[1], ProgramIo::kOutputFd}};
    }
    pid_ = Spawn(HelperArgv(program, args),
                 ChildEnvironment({{"DBUS_SESSION_BUS_ADDRESS", busAddress}, {"ZEL_ROOT", root}}), moves, io.closed);
    ::close(inPipe[0]);
    ::close(outPipe[1]);
    // The child's ends are already closed in the parent; holding on to the output's write end
    // would keep out_ from ever reaching end of file.
    in_ = inPipe[1];
    out_ = outPipe[0];
}

ModuleProcess::~ModuleProcess() {
    // Once the child has been reaped its pid may belong to another process, so it must not be
    // signalled again.
    if (pid_ > 0 && !reaped_) {
        ::kill(pid_, SIGKILL);
        int status;
        ::waitpid(pid_, &status, 0);
    }
    if (in_ >= 0) ::close(in_);
    if (out_ >= 0) ::close(out_);
}

void ModuleProcess::Send(const std::string &line) {
    std::string data = line + "\n";
    size_t off = 0;
    // The child is ours: a write to a child that has gone fails with EPIPE
    // instead of a signal only when SIGPIPE is ignored, so block it here.
    sigset_t pipeSet, old;
    sigemptyset(&pipeSet);
    sigaddset(&pipeSet, SIGPIPE);
    // A SIGPIPE from write goes to the writing thread, so blocking it in this thread is enough.
    pthread_sigmask(SIG_BLOCK, &pipeSet, &old);
    // A pipe may accept only part of the data, so off records how far the line has got.
    while (in_ >= 0 && off < data.size()) {
        ssize_t n = ::write(in_, data.data() + off, data.size() - off);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            ADD_FAILURE() << "write to the program's input: " << std::strerror(errno);
            break;
        }
        off += static_cast<size_t>(n);
    }
    // Consume a SIGPIPE raised while it was blocked.
    timespec zero{0, 0};
    // The zero timeout makes this return at once when nothing is pending. It must come before the
    // old mask is restored, or the pending signal would be delivered then.
    sigtimedwait(&pipeSet, nullptr, &zero);
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
}

// Does one poll and at most one read. True means more may come, and that includes a plain timeout,
// so callers keep their own deadline; false means end of file or an error.
bool ModuleProcess::Pump(int timeoutMs) {
    if (out_ < 0 || eof_) return false;
    pollfd pfd{out_, POLLIN, 0};
    int r = ::poll(&pfd, 1, timeoutMs);
    if (r <= 0) return r == 0;
    char chunk[65536];
    ssize_t n = ::read(out_, chunk, sizeof(chunk));
    if (n < 0) return errno == EINTR;
    if (n == 0) {
        eof_ = true;
        if (!partial_.empty()) {
            // A last line without a newline joins the console lines only; events are taken from
            // lines that ended in one.
            lines_.push_back(partial_);
            partial_.clear();
        }
    } else {
        partial_.append(chunk, static_cast<size_t>(n));
    }
    size_t nl;
    // One read can finish several lines or none: "a\n@@ x=1\nb" adds two lines and the event
    // "x=1", and leaves "b" for the next read.
    while ((nl = partial_.find('\n')) != std::string::npos) {
        lines_.push_back(partial_.substr(0, nl));
        partial_.erase(0, nl + 1);
        const std::string &line = lines_.back();
        size_t mark = line.find(kMark);
        if (mark != std::string::npos) events_.push_back(line.substr(mark + std::strlen(kMark)));
    }
    return !eof_;
}

// Keeps its own position in the console lines, apart from the event cursor, so a marked line read
// here can still be waited for as an event.
bool ModuleProcess::ReadLine(std::string *line, int timeoutMs) {
    auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    while (readLines_ >= lines_.size()) {
        int left = MsLeft(deadline);
        // The read that meets end of file may still have added a last line, so the position is
        // checked again before giving up.
        if (!Pump(left) && readLines_ >= lines_.size()) return false;
        if (left == 0 && readLines_ >= lines_.size()) return false;
    }
    *line = lines_[readLines_++];
    return true;
}

std::vector<std::string> ModuleProcess::Console() {
    // Pump also returns true when nothing arrived, so a separate poll decides whether to go on;
    // without it the loop would not end while the child is quiet.
    while (Pump(0) && out_ >= 0) {
        pollfd pfd{out_, POLLIN, 0};
        if (::poll(&pfd, 1, 0) <= 0) break;
    }
    return lines_;
}

std::vector<std::string> ModuleProcess::Events() {
    Console();
    return events_;
}

// Lists matches from the whole run, including events that waits have already consumed.
std::vector<std::string> ModuleProcess::Events(const std::string &prefix) {
    std::vector<std::string> out;
    for (const std::string &e : Events()) {
        if (e.rfind(prefix, 0) == 0) out.push_back(e);
    }
    return out;
}

// Returns an index and leaves the cursor to the caller. The position at carries over between
// reads, so pred sees each event once, which the counting in WaitEventsInAnyOrder relies on.
size_t ModuleProcess::FindEvent(const std::function<bool(const std::string &)> &pred, size_t from, int timeoutMs) {
    auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    size_t at = from;
    for (;;) {
        for (; at < events_.size(); ++at) {
            if (pred(events_[at])) return at;
        }
        int left = MsLeft(deadline);
        // With no time left nothing more is read, so a timeout of 0 searches only the events
        // already collected.
        if (left == 0 || !Pump(left)) {
            // Whatever came with the last read.
            for (; at < events_.size(); ++at) {
                if (pred(events_[at])) return at;
            }
            return std::string::npos;
        }
    }
}

namespace {
bool StartsWith(const std::string &s, const std::string &prefix) {
    return s.rfind(prefix, 0) == 0;
}
}  // namespace

std::string ModuleProcess::WaitEventIf(const std::function<bool(const std::string &)> &pred, int timeoutMs) {
    const size_t at = FindEvent(pred, cursor_, timeoutMs);
    if (at == std::string::npos) {
        // A failed wait consumes everything it looked at; later waits see only newer events.
        cursor_ = std::max(cursor_, events_.size());
        return std::string();
    }
    // Events passed over before the match are consumed too: with the cursor at 2 and a match at 5
    // it moves to 6, and 2 to 4 are not offered again.
    cursor_ = at + 1;
    return events_[at];
}

std::string ModuleProcess::WaitEvent(const std::string &prefix, int timeoutMs) {
    return WaitEventIf([&prefix](const std::string &e) { return StartsWith(e, prefix); }, timeoutMs);
}

// Results stand in the order of the prefixes, with an empty string for one not found. An event
// fills only the first open prefix it matches, so two equal prefixes need two events, and a longer
// prefix belongs before a shorter one that it starts with.
std::vector<std::string> ModuleProcess::WaitEventsInAnyOrder(const std::vector<std::string> &prefixes, int timeoutMs) {
    std::vector<std::string> found(prefixes.size());
    std::vector<bool> have(prefixes.size(), false);
    size_t missing = prefixes.size();
    size_t seen = cursor_;  // events looked at
    size_t last = cursor_;  // past the last one found
    FindEvent(
        [&](const std::string &e) {
            // Counted before the comparison, so seen is one past the current event: with the
            // cursor at 4, a match on the first event looked at sets last to 5.
            ++seen;
            for (size_t i = 0; i < prefixes.size(); i++) {
                if (!have[i] && StartsWith(e, prefixes[i])) {
                    have[i] = true;
                    found[i] = e;
                    last = seen;
                    --missing;
                    break;
                }
            }
            return missing == 0;
        },
        cursor_, timeoutMs);
    // On a timeout too, the cursor stops just past the last match, so later events stay available
    // to other waits.
    cursor_ = last;
    return found;
}

std::string ModuleProcess::PeekEvent(const std::string &prefix, int timeoutMs) {
    const size_t at = FindEvent([&prefix](const std::string &e) { return StartsWith(e, prefix); }, cursor_, timeoutMs);
    return at == std::string::npos ? std::string() : events_[at];
}

// Counts from the first event of the run and neither uses nor moves the cursor, so events already
// consumed count towards the total. It may return more than count, or fewer when time or output
// runs out.
std::vector<std::string> ModuleProcess::WaitEvents(const std::string &prefix, size_t count, int timeoutMs) {
    auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        std::vector<std::string> got;
        for (const std::string &e : events_) {
            if (e.rfind(prefix, 0) == 0) got.push_back(e);
        }
        int left = MsLeft(deadline);
        if (got.size() >= count || left == 0 || !Pump(left)) {
            if (got.size() < count) {
                got.clear();
                for (const std::string &e : events_) {
                    if (e.rfind(prefix, 0) == 0) got.push_back(e);
                }
            }
            return got;
        }
    }
}

// The search starts at the cursor, not at the moment of sending, so an earlier event with this
// prefix that was not consumed would be taken as the answer.
std::string ModuleProcess::Command(const std::string &line, const std::string &prefix, int timeoutMs) {
    Send(line);
    return WaitEvent(prefix, timeoutMs);
}

std::vector<std::string> ModuleProcess::CommandInAnyOrder(const std::string &line,
                                                          const std::vector<std::string> &prefixes, int timeoutMs) {
    Send(line);
    return WaitEventsInAnyOrder(prefixes, timeoutMs);
}

bool ModuleProcess::WaitExit(int timeoutMs, int *exitCode) {
    auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    while (!reaped_ && pid_ > 0) {
        int status = 0;
        pid_t r = ::waitpid(pid_, &status, WNOHANG);
        if (r == pid_) {
            reaped_ = true;
            // Follows the shell's convention for a signal: a child ended by SIGKILL (9) gives 137.
            exitCode_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            break;
        }
        if (Clock::now() > deadline) return false;
        // Keep its output flowing, so that it never blocks on a full pipe.
        if (!Pump(2)) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    // Not reached on a timeout, which leaves the caller's variable untouched. After the child was
    // reaped, further calls give the stored code again.
    if (exitCode) *exitCode = exitCode_;
    return reaped_;
}

// Asks by trying to reap: a child that has ended is collected here, and its exit code is kept for
// a later WaitExit.
bool ModuleProcess::Running() {
    return !WaitExit(0);
}

}  // namespace zel::test
