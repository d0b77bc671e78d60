/*
 * Gives the tests a private directory tree and helpers that work in and around it: files, forked
 * children, loopback datagrams, a second user and an address-space cap. A global gtest environment
 * creates the tree before the tests start and exports it as ZEL_ROOT, so the path helpers depend
 * on its set-up having run. The child helpers share one runner, which sends the child's standard
 * output to a file in the tree, turns new assertion failures into an exit status and hands both
 * back to the parent. Forked children inherit the tree's path but must leave its removal to the
 * process that made it.
 */
#include "zel_test.h"

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif
#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <grp.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

namespace zel::test {

namespace {

std::string g_root;
// Assigned only on the child side of a fork, so it names the console of the process that reads it.
std::string g_childConsolePath;
// Joined with the process id to give each child its own console file, also when a child forks
// again.
int g_childCount = 0;

// Creates every level in turn, so "/tmp/dl" makes "/tmp" and then "/tmp/dl". The result of mkdir
// is ignored because levels that already exist are expected to fail.
void MakeDirs(const std::string &path) {
    std::string partial;
    std::stringstream ss(path);
    std::string piece;
    while (std::getline(ss, piece, '/')) {
        // A leading slash yields an empty first piece, which starts the path at "/"; doubled
        // slashes are skipped.
        if (piece.empty()) {
            partial = partial.empty() ? "/" : partial;
            continue;
        }
        if (partial.size() > 1 || (partial.size() == 1 && partial != "/")) partial += "/";
        partial += piece;
        mkdir(partial.c_str(), 0755);
    }
}

void RemoveTree(const std::string &path) {
    std::string cmd = "rm -rf '" + path + "'";
    if (std::system(cmd.c_str()) != 0) std::fprintf(stderr, "could not remove %s\n", path.c_str());
}

// Creates the binary's private ZEL_ROOT tree before any test runs.
class RootEnvironment : public ::testing::Environment {
public:
    void SetUp() override {
        const char *base = std::getenv("TMPDIR");
        std::string templ = std::string(base && *base ? base : "/tmp") + "/zeltest.XXXXXX";
        // mkdtemp replaces the X's in place, so it needs a writable, null-terminated copy.
        std::vector<char> buf(templ.begin(), templ.end());
        buf.push_back('\0');
        ASSERT_NE(nullptr, mkdtemp(buf.data())) << std::strerror(errno);
        g_root = buf.data();
        setenv("ZEL_ROOT", g_root.c_str(), 1);
        for (const char *dir : {"/tmp", "/tmp/dl", "/mnt/UDISK", "/dev/input", "/etc/zel", "/usr/sbin"}) {
            MakeDirs(g_root + dir);
        }
        // ServerMode set: start-up does not spend its five configuration retries.
        WriteCompanionConfig("Global: { ServerMode = 2; };\n");
    }
    void TearDown() override {
        // Only the process that made the tree removes it.
        if (getpid() == owner_ && !std::getenv("ZEL_KEEP_TEST_ROOT")) RemoveTree(g_root);
    }

private:
    // Recorded when the environment object is built. A forked child inherits the value but has
    // another process id, so the two differ there.
    pid_t owner_ = getpid();
};

// The initializer registers the environment before main runs; gtest then owns the object and
// deletes it.
[[maybe_unused]] ::testing::Environment *const g_env = ::testing::AddGlobalTestEnvironment(new RootEnvironment);

}  // namespace

const std::string &Root() {
    return g_root;
}

// Plain concatenation: devicePath has to begin with a slash.
std::string RootPath(const std::string &devicePath) {
    return g_root + devicePath;
}

// An empty fallbackText leaves a fallback file from an earlier call in place.
void WriteCompanionConfig(const std::string &text, const std::string &fallbackText) {
    WriteFile(RootPath("/etc/zel/zel.cfg"), text);
    if (!fallbackText.empty()) WriteFile(RootPath("/etc/zel/zel.default.cfg"), fallbackText);
}

// Empty lines are kept, but a final newline adds none: "a\n\nb\n" gives "a", "" and "b".
std::vector<std::string> Lines(const std::string &text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) lines.push_back(line);
    return lines;
}

// A match ends at the first character that is neither a lower-case letter nor a dash, so
// "--dry-run=1" yields "--dry-run". The set drops repeats.
std::set<std::string> OptionsIn(const std::string &text) {
    std::set<std::string> opts;
    const std::regex re("--[a-z][a-z-]*");
    for (auto it = std::sregex_iterator(text.begin(), text.end(), re); it != std::sregex_iterator(); ++it) {
        opts.insert(it->str());
    }
    return opts;
}

// A file that cannot be opened reads as an empty string, the same as an empty file.
std::string ReadFile(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

void WriteFile(const std::string &path, const std::string &content) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
}

// lstat does not follow links, so a dangling symbolic link counts as existing.
bool FileExists(const std::string &path) {
    struct stat st;
    return ::lstat(path.c_str(), &st) == 0;
}

std::vector<std::string> FolderEntries(const std::string &dir) {
    std::vector<std::string> names;
    if (DIR *d = ::opendir(dir.c_str())) {
        while (struct dirent *e = ::readdir(d)) {
            std::string name = e->d_name;
            if (name != "." && name != "..") names.push_back(name);
        }
        ::closedir(d);
    }
    // readdir promises no order; sorting lets tests compare the list directly.
    std::sort(names.begin(), names.end());
    return names;
}

bool WaitFor(const std::function<bool()> &pred, int timeoutMs) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (!pred()) {
        // One more test after the deadline, so a condition that came true during the last sleep
        // still counts.
        if (std::chrono::steady_clock::now() > deadline) return pred();
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

namespace {

// Failed assertions of the running test so far: a child judges itself only by
// those it adds, not by the parent's that it inherited through the fork.
int FailedParts() {
    const ::testing::TestInfo *info = ::testing::UnitTest::GetInstance()->current_test_info();
    // Outside a running test there are no parts to count, so any failure counts as one.
    if (info == nullptr) return ::testing::Test::HasFailure() ? 1 : 0;
    const ::testing::TestResult *result = info->result();
    int failed = 0;
    for (int i = 0; i < result->total_part_count(); i++) failed += result->GetTestPartResult(i).failed() ? 1 : 0;
    return failed;
}

ChildResult RunChild(const std::function<void()> &body, int timeoutMs, bool leakCheck) {
    ChildResult result;
    std::string consolePath =
        g_root + "/child_" + std::to_string(getpid()) + "_" + std::to_string(++g_childCount) + ".out";
    // Text still buffered at the fork would be copied into the child and printed twice.
    std::fflush(stdout);
    std::fflush(stderr);
    pid_t pid = fork();
    if (pid < 0) {
        ADD_FAILURE() << "fork: " << std::strerror(errno);
        return result;
    }
    if (pid == 0) {
        // The copy made by dup2 does not carry O_CLOEXEC, so programs the body starts inherit
        // standard output but not this descriptor. Status 3 means the body never ran.
        int fd = ::open(consolePath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (fd < 0 || dup2(fd, STDOUT_FILENO) < 0) _exit(3);
        ::close(fd);
        g_childConsolePath = consolePath;
        // Its own process group, so that a timeout also ends what it started.
        setpgid(0, 0);
        const int inherited = FailedParts();
        // An exception must not unwind into gtest here: the child would run the
        // rest of the suite, and its environment's tear-down would remove the
        // parent's tree.
        try {
            body();
        } catch (const std::exception &e) {
            ADD_FAILURE() << "exception in the child: " << e.what();
        } catch (...) {
            ADD_FAILURE() << "unknown exception in the child";
        }
#if defined(__SANITIZE_ADDRESS__)
        // _exit skips the leak check that ASan runs at exit.
        if (leakCheck && __lsan_do_recoverable_leak_check() != 0) ADD_FAILURE() << "leaks: see the sanitizer's report";
#else
        (void)leakCheck;
#endif
        // _exit does not flush stdio, so buffered assertion messages would be missing from the
        // console file.
        std::fflush(stdout);
        _exit(FailedParts() > inherited ? 1 : 0);
    }
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    int status = 0;
    bool reaped = false;
    for (;;) {
        // WNOHANG keeps the wait from blocking, so the deadline below is checked about every 2 ms.
        pid_t r = waitpid(pid, &status, WNOHANG);
        if (r == pid) {
            reaped = true;
            break;
        }
        if (r < 0 && errno != EINTR) {
            ADD_FAILURE() << "waitpid: " << std::strerror(errno);
            break;
        }
        if (std::chrono::steady_clock::now() > deadline) {
            result.timedOut = true;
            // The negative id reaches the whole group. The second kill covers a child that has not
            // yet made its own group.
            kill(-pid, SIGKILL);
            kill(pid, SIGKILL);
            reaped = waitpid(pid, &status, 0) == pid;
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    // Death by signal is reported the way shells do, as 128 plus the number: the SIGKILL of a
    // timeout (9) gives 137.
    if (reaped && WIFEXITED(status))
        result.exitCode = WEXITSTATUS(status);
    else if (reaped && WIFSIGNALED(status))
        result.exitCode = 128 + WTERMSIG(status);
    result.console = ReadFile(consolePath);
    ::unlink(consolePath.c_str());
    return result;
}

}  // namespace

ChildResult RunInChild(const std::function<void()> &body, int timeoutMs) {
    return RunChild(body, timeoutMs, true);
}

// For use inside a child: flushes first, so that the file holds all the child has printed so far.
std::string ChildConsole() {
    std::fflush(stdout);
    return ReadFile(g_childConsolePath);
}

// Port 0 lets the kernel choose a free port; getsockname then tells which one it was.
UdpSink::UdpSink(uint16_t port) {
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Asks for 8 MiB so that bursts can queue until the test reads them; the kernel may grant
    // less.
    int rcvbuf = 8 << 20;
    setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof(rcvbuf));
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr *>(&addr), sizeof(addr)) != 0) {
        ADD_FAILURE() << "UdpSink bind: " << std::strerror(errno);
        return;
    }
    socklen_t len = sizeof(addr);
    getsockname(fd_, reinterpret_cast<sockaddr *>(&addr), &len);
    port_ = ntohs(addr.sin_port);
}

UdpSink::~UdpSink() {
    if (fd_ >= 0) ::close(fd_);
}

// An empty datagram returns true with an empty string. The buffer exceeds the largest UDP payload
// over IPv4, 65507 bytes, so nothing is cut off.
bool UdpSink::Receive(std::string *datagram, int timeoutMs) {
    pollfd pfd{fd_, POLLIN, 0};
    if (::poll(&pfd, 1, timeoutMs) != 1) return false;
    char buf[65536];
    ssize_t n = ::recv(fd_, buf, sizeof(buf), 0);
    if (n < 0) return false;
    datagram->assign(buf, static_cast<size_t>(n));
    return true;
}

// The quiet period starts afresh after each datagram, so the total time can exceed quietMs.
std::vector<std::string> UdpSink::Drain(int quietMs) {
    std::vector<std::string> all;
    std::string one;
    while (Receive(&one, quietMs)) all.push_back(one);
    return all;
}

bool OtherUserAvailable() {
    return geteuid() == 0 && getpwnam("nobody") != nullptr;
}

uid_t OtherUserUid() {
    const passwd *pw = getpwnam("nobody");
    return pw ? pw->pw_uid : 65534;
}

void MakeSharedFolder(const std::string &dir) {
    MakeDirs(dir);
    // The sticky bit lets everyone create files here but keeps users from removing each other's,
    // as in /tmp.
    if (::chown(dir.c_str(), 0, 0) != 0 || ::chmod(dir.c_str(), 01777) != 0) {
        ADD_FAILURE() << "cannot share " << dir << ": " << std::strerror(errno);
    }
    // Every folder from the root of the tree down must let the other user through.
    for (std::string up = dir; up.size() >= g_root.size() && up.compare(0, g_root.size(), g_root) == 0;) {
        struct stat st;
        // Adds only search permission for group and others: the 0700 that mkdtemp gives the root
        // becomes 0711.
        if (::stat(up.c_str(), &st) == 0 && up != dir) ::chmod(up.c_str(), (st.st_mode & 07777) | 0011);
        size_t slash = up.find_last_of('/');
        if (slash == std::string::npos || slash == 0) break;
        up.erase(slash);
    }
}

// The body runs in a forked child, so variables it changes stay unchanged in the caller.
bool RunAsOtherUser(const std::function<void()> &body) {
    const passwd *pw = getpwnam("nobody");
    if (pw == nullptr) return false;
    // Copied out because later account lookups may overwrite getpwnam's static record.
    const uid_t uid = pw->pw_uid;
    const gid_t gid = pw->pw_gid;
    // No leak check: a child forked from a process whose threads run sees
    // their blocks as unreachable.
    ChildResult r = RunChild(
        [&] {
            // setuid must come last: it gives up the root rights that the other two calls need.
            if (setgroups(0, nullptr) != 0 || setgid(gid) != 0 || setuid(uid) != 0) {
                ADD_FAILURE() << "cannot become the other user: " << std::strerror(errno);
                return;
            }
            body();
        },
        60000, false);
    if (r.exitCode != 0) ADD_FAILURE() << "other user's child failed:\n" << r.console;
    return r.exitCode == 0;
}

// The number is read before the probe's destructor closes the socket; afterwards nothing reserves
// the port.
uint16_t FreeUdpPort() {
    UdpSink probe;
    return probe.port();
}

// Splits on white space without regard to quotes; if the variable is unset the prefix is empty and
// helpers run directly.
std::vector<std::string> EmulatorPrefix() {
    std::vector<std::string> words;
    const char *emu = std::getenv("ZEL_TEST_EMULATOR");
    std::istringstream in(emu ? emu : "");
    std::string word;
    while (in >> word) words.push_back(word);
    return words;
}

std::vector<std::string> HelperArgv(const std::string &path, const std::vector<std::string> &args) {
    std::vector<std::string> argv = EmulatorPrefix();
    argv.push_back(path);
    argv.insert(argv.end(), args.begin(), args.end());
    return argv;
}

std::string HelperCommand(const std::string &path, const std::vector<std::string> &args) {
    std::string line;
    for (const std::string &word : HelperArgv(path, args)) {
        if (!line.empty()) line += ' ';
        // Single quotes keep every byte; a quote inside is closed, escaped, reopened.
        line += '\'';
        // For example, it's becomes 'it'\''s', and an empty word becomes ''.
        for (char c : word) line += c == '\'' ? std::string("'\\''") : std::string(1, c);
        line += '\'';
    }
    return line;
}

// Leaves about `bytes` of address space beyond what is mapped now. The hard limit drops too and
// the filler mappings stay, so call it in a child that can be thrown away.
bool CapAddressSpace(size_t bytes) {
    const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    unsigned long pages = 0;
    if (FILE *f = std::fopen("/proc/self/statm", "r")) {
        if (std::fscanf(f, "%lu", &pages) != 1) pages = 0;
        std::fclose(f);
    }
    // The first statm field is the total size in pages: 1000 pages of 4096 bytes plus a 64 MiB
    // allowance cap the process at 71,204,864 bytes.
    const rlim_t cap = static_cast<rlim_t>(pages) * page + bytes;
    struct rlimit lim = {cap, cap};
    struct rlimit now = {};
    // Reads the limit back, since an emulator may accept the call without applying it.
    if (setrlimit(RLIMIT_AS, &lim) == 0 && getrlimit(RLIMIT_AS, &now) == 0 && now.rlim_cur == cap) return true;
    // The cap did not take: emulated. Keep one region of `bytes` aside, fill
    // every other free range with inaccessible mappings, then give it back.
    if (sizeof(void *) != 4) return false;
    const int prot = PROT_NONE, flags = MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE;
    void *room = nullptr;
    if (bytes > 0 && (room = mmap(nullptr, bytes, prot, flags, -1, 0)) == MAP_FAILED) return false;
    // A size is repeated until it no longer fits and is then halved, from 1 GiB down to one page,
    // so even small gaps get filled.
    for (size_t chunk = size_t{1} << 30; chunk >= page;) {
        if (mmap(nullptr, chunk, prot, flags, -1, 0) == MAP_FAILED) chunk /= 2;
    }
    if (room != nullptr) munmap(room, bytes);
    return true;
}

bool AddressSpaceCapWorks() {
    if (kSanitized) return false;
    ChildResult r = RunInChild([] {
        if (!CapAddressSpace(size_t{64} << 20)) _exit(1);
        void *p = mmap(nullptr, size_t{512} << 20, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE,
                       -1, 0);
        // Status 0 needs the 512 MiB mapping to be refused under the 64 MiB allowance; 77 means it
        // went through, and 1 that no cap could be set.
        _exit(p == MAP_FAILED ? 0 : 77);
    });
    return r.exitCode == 0;
}

}  // namespace zel::test
