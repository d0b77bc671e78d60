// The log in processes that fork: shell commands run while threads log at full
// speed, a child that does not exec gets a log of its own, and a console whose
// reader went away does not end the module.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "log_test_util.h"

namespace zel::test {
namespace {

#if defined(__SANITIZE_THREAD__)
constexpr bool kThreadSanitizer = true;
#else
constexpr bool kThreadSanitizer = false;
#endif
#if defined(__SANITIZE_ADDRESS__)
constexpr bool kAddressSanitizer = true;
#else
constexpr bool kAddressSanitizer = false;
#endif

// Threads that log numbered lines ("P<thread>-<n>") until told to stop or
// until each has written its share.
class Producers {
public:
    Producers(int threads, int linesEach, int pauseUs) {
        for (int t = 0; t < threads; t++) {
            workers_.emplace_back([this, t, linesEach, pauseUs] {
                for (int n = 0; n < linesEach && !stop_.load(); n++) {
                    ZEL_LOG_UNTAG(LOG_Error, "P%d-%d\n", t, n);
                    logged_.fetch_add(1);
                    if (pauseUs > 0) usleep(static_cast<useconds_t>(pauseUs));
                }
            });
        }
    }
    ~Producers() { Join(); }
    void Join() {
        stop_.store(true);
        for (std::thread &w : workers_) {
            if (w.joinable()) w.join();
        }
    }
    uint32_t logged() const { return logged_.load(); }

private:
    std::atomic<bool> stop_{false};
    std::atomic<uint32_t> logged_{0};
    std::vector<std::thread> workers_;
};

// Waits for a process until the deadline; kills it when it is still running.
// Its exit status, or -1 for one that had to be killed.
int WaitChild(pid_t pid, int timeoutMs) {
    int status = 0;
    bool done = WaitFor([&] { return ::waitpid(pid, &status, WNOHANG) == pid; }, timeoutMs);
    if (!done) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, &status, 0);
        return -1;
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

TEST(LogFork, ShellCommandsWhileThreadsLogAtFullSpeed) {
    ZEL_IN_CHILD([] {
        InitLog("");
        ASSERT_EQ(0, ZEL_RunLogService());
        Producers producers(4, 1 << 30, 0);
        for (int i = 0; i < 40; i++) {
            char *out = nullptr;
            ASSERT_EQ(0, GetShellExecResult("echo shell-$((1 + 1))", &out));
            ASSERT_NE(nullptr, out);
            EXPECT_STREQ("shell-2\n", out);
            std::free(out);
            int status = std::system("exit 3");
            ASSERT_TRUE(WIFEXITED(status));
            EXPECT_EQ(3, WEXITSTATUS(status));
        }
        producers.Join();
        EXPECT_GT(producers.logged(), 0u);
    });
}

// A child that does not exec: its log calls work at once, nothing of the
// parent's is written twice, and ZEL_RunLogService starts the child's own
// output with the child's process id.
TEST(LogFork, ChildWithoutExecGetsALogOfItsOwn) {
    ZEL_IN_CHILD([] {
        InitLog("");
        ASSERT_EQ(0, ZEL_RunLogService());
        const std::string file = OwnLogFile();
        const bool underEmulator = !EmulatorPrefix().empty();
        std::vector<pid_t> children;
        uint32_t logged = 0;
        {
            Producers producers(4, 2000, 50);
            for (int i = 0; i < 10; i++) {
                usleep(5000);
                pid_t pid = ::fork();
                ASSERT_GE(pid, 0);
                if (pid == 0) {
                    // Inherited nothing of the parent's queue, and the locks are usable.
                    bool ok = g_pLogItemList == nullptr && g_LogProcessInfo.pid == static_cast<int32_t>(getpid());
                    ZEL_LOG(LOG_Error, "child %d\n", static_cast<int>(getpid()));
                    ok = ok && g_pLogItemList != nullptr && g_pLogItemList->next == nullptr;
                    // Neither TSan nor qemu's user-mode emulation can start
                    // threads in the child of a threaded process, and ASan's
                    // allocator (GCC 12's runtime) deadlocks now and then in
                    // such a child that starts several, the more the likelier.
                    if (!kThreadSanitizer && !kAddressSanitizer && !underEmulator) {
                        ok = ok && ZEL_RunLogService() == 0;
                        const std::string mine = "child " + std::to_string(getpid()) + "\n";
                        ok = ok && WaitFor([&] { return ReadFile(file).find(mine) != std::string::npos; }, 10000);
                    }
                    _exit(ok ? 0 : 1);
                }
                children.push_back(pid);
            }
            producers.Join();
            logged = producers.logged();
            ASSERT_TRUE(WaitItemsWritten(logged));
        }
        for (pid_t pid : children) EXPECT_EQ(0, WaitChild(pid, 20000)) << "child " << pid;

        // Every line of the parent's appears once in the shared file (which is
        // flushed a moment after each batch).
        std::map<std::string, int> seen;
        WaitFor([&] {
            seen.clear();
            std::string text = ReadFile(file);
            size_t start = 0;
            for (size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1) {
                std::string line = text.substr(start, nl - start);
                if (!line.empty() && line[0] == 'P') seen[line]++;
            }
            return seen.size() >= logged;
        });
        int duplicated = 0;
        for (const auto &entry : seen) duplicated += entry.second > 1 ? 1 : 0;
        EXPECT_EQ(0, duplicated) << "lines written twice";
        EXPECT_EQ(logged, seen.size()) << "every line of the parent's is in the file";
    });
}

// The console thread is between its write into standard output's buffer and
// the flush when another thread forks: the child, which flushes its standard
// output, writes only its own bytes, and the parent's line once.
std::atomic<int> g_consoleWindow{0};  // 1: the thread sits in the window

void PauseInConsoleWindow() {
    int expected = 0;
    if (!g_consoleWindow.compare_exchange_strong(expected, 1)) return;
    usleep(50 * 1000);  // long enough for the other thread's fork to come
    g_consoleWindow.store(2);
}

TEST(LogFork, ForkWhileTheConsoleWrites) {
    ZEL_IN_CHILD([] {
        const std::string path = OwnLogFile() + ".console";
        std::fflush(stdout);
        int saved = ::dup(STDOUT_FILENO);
        int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND, 0600);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(STDOUT_FILENO, ::dup2(fd, STDOUT_FILENO));
        ::close(fd);

        InitLog("");
        ASSERT_EQ(0, ZEL_RunLogService());
        g_pLogConsoleWriteHook = PauseInConsoleWindow;
        ZEL_LOG_UNTAG(LOG_Error, "parent line\n");
        bool inWindow = WaitFor([] { return g_consoleWindow.load() != 0; }, 5000);
        pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            // What exit() would flush; _exit, so that LeakSanitizer does not
            // take the parent's thread memory for leaks.
            std::fputs("child bytes\n", stdout);
            std::fflush(stdout);
            _exit(0);
        }
        int status = WaitChild(pid, 5000);
        bool written = WaitItemsWritten(1) && WaitFor([] { return LogConsoleBacklog() == 0; }, 5000);
        g_pLogConsoleWriteHook = nullptr;

        std::fflush(stdout);
        ::dup2(saved, STDOUT_FILENO);
        ::close(saved);
        EXPECT_TRUE(inWindow);
        EXPECT_EQ(0, status);
        EXPECT_TRUE(written);
        const std::string console = ReadFile(path);
        ::unlink(path.c_str());
        size_t count = 0;
        for (size_t at = 0; (at = console.find("parent line", at)) != std::string::npos; at++) count++;
        EXPECT_EQ(1u, count) << console;
        EXPECT_NE(std::string::npos, console.find("child bytes\n")) << console;
    });
}

// "module | head": the console's reader is gone. The output thread goes on
// writing the file, and the module keeps running with its SIGPIPE
// disposition and its threads' signal masks as it set them.
TEST(LogConsole, ClosedPipeDoesNotEndTheModule) {
    ZEL_IN_CHILD([] {
        std::fflush(stdout);
        int saved = ::dup(STDOUT_FILENO);
        int fds[2];
        ASSERT_EQ(0, ::pipe(fds));
        ::close(fds[0]);
        ASSERT_EQ(STDOUT_FILENO, ::dup2(fds[1], STDOUT_FILENO));
        ::close(fds[1]);

        InitLog("");
        ASSERT_EQ(0, ZEL_RunLogService());
        for (int i = 0; i < 300; i++) ZEL_LOG_UNTAG(LOG_Error, "line %d\n", i);
        bool written = WaitItemsWritten(300);
        ZEL_LOG_UNTAG(LOG_Error, "after the pipe broke\n");
        bool more = WaitItemsWritten(301);

        std::fflush(stdout);
        std::clearerr(stdout);
        ::dup2(saved, STDOUT_FILENO);
        ::close(saved);
        EXPECT_TRUE(written);
        EXPECT_TRUE(more);
        // (The file is flushed a moment after the batch.)
        EXPECT_TRUE(WaitFor([] { return ReadFile(OwnLogFile()).find("after the pipe broke\n") != std::string::npos; }));
        struct sigaction action;
        ASSERT_EQ(0, ::sigaction(SIGPIPE, nullptr, &action));
        EXPECT_EQ(SIG_DFL, action.sa_handler) << "the disposition is the module's";
        sigset_t mask;
        ASSERT_EQ(0, ::pthread_sigmask(SIG_BLOCK, nullptr, &mask));
        EXPECT_EQ(0, ::sigismember(&mask, SIGPIPE)) << "the caller's thread mask is unchanged";
    });
}

}  // namespace
}  // namespace zel::test
