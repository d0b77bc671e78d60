// The configuration store's fixture, shared by the store's tests and the
// configuration commands' tests: sample files, the commands as calls, and
// what the tests look at on the disk and in the heap.
#ifndef ZEL_TESTS_COMPANION_CFG_FIXTURE_H
#define ZEL_TESTS_COMPANION_CFG_FIXTURE_H

#include <gtest/gtest.h>

#include <dirent.h>
#include <malloc.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "zel_companion.h"
#include "zel_test.h"

namespace zel::test::cfg {

using zel::test::RootPath;
using zel::test::WriteCompanionConfig;

constexpr char kConfig[] = R"(
Global: {
    ServerMode = 1;
    Log: {
        Enable = true;
        Level = 0x11F;
        LogToFile = false;
        LogToUDPServer: {
            Enable = 1;
            UdpBasePort = 9000L;
            UdpServerIp = "127.0.0.1";
        };
    };
    Huge = 5000000000L;
    Ratio = 0.5;
    Name = "first";
    Empty = "";
    List = [1, 2, 3];
};
)";

constexpr char kFallback[] = "ServerMode = 0;\nOnlyHere = 7;\n";

inline void LoadConfig(const std::string &text, const std::string &fallback = kFallback) {
    WriteCompanionConfig(text, fallback);
    ASSERT_EQ(0, CfgFileInit());
}

// Removes both configuration files, whichever of them is there.
inline void RemoveConfigFiles() {
    for (const char *file : {"/etc/zel/zel.cfg", "/etc/zel/zel.default.cfg"}) {
        ::unlink(RootPath(file).c_str());
        ASSERT_FALSE(zel::test::FileExists(RootPath(file))) << file;
    }
}

// Reader threads that are stopped and joined on every way out of a test, a
// failed ASSERT included: a thread still joinable when destroyed would end
// the whole binary in std::terminate.
class ReaderThreads {
public:
    ReaderThreads() = default;
    ReaderThreads(const ReaderThreads &) = delete;
    ReaderThreads &operator=(const ReaderThreads &) = delete;
    ~ReaderThreads() { Stop(); }

    // Starts `count` threads, each running body until Stop.
    template <typename F>
    void Start(int count, F body) {
        for (int t = 0; t < count; ++t) {
            threads_.emplace_back([this, body] {
                while (!stop_.load()) body();
            });
        }
    }
    void Stop() {
        stop_.store(true);
        for (std::thread &t : threads_) {
            if (t.joinable()) t.join();
        }
    }

private:
    std::atomic<bool> stop_{false};
    std::vector<std::thread> threads_;
};

inline int Save() {
    return OnCfgMsgProcess(5, 2307, "");
}

inline int SetText(const std::string &key, const std::string &text) {
    const std::string cmd = R"({"key":")" + key + R"(","value":")" + text + "\"}";
    return OnCfgMsgProcess(5, 2304, cmd.c_str());
}

inline int Remove(const std::string &key) {
    const std::string cmd = R"({"key":")" + key + "\"}";
    return OnCfgMsgProcess(5, 2305, cmd.c_str());
}

// "a.a.a": a key of `levels` names.
inline std::string NestedKey(size_t levels) {
    std::string key = "a";
    for (size_t i = 1; i < levels; ++i) key += ".a";
    return key;
}

// The permission bits of a file, -1 when it can't be looked at.
inline int ModeOf(const std::string &path) {
    struct stat st = {};
    return ::stat(path.c_str(), &st) == 0 ? static_cast<int>(st.st_mode & 07777) : -1;
}

inline bool IsLink(const std::string &path) {
    struct stat st = {};
    return ::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

inline std::string LinkTarget(const std::string &path) {
    char buf[4096];
    ssize_t n = ::readlink(path.c_str(), buf, sizeof(buf));
    return n < 0 ? std::string() : std::string(buf, static_cast<size_t>(n));
}

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// The sanitizer runtimes' count of live heap bytes (their allocator interface;
// gcc ships no header for it).
}  // namespace zel::test::cfg
extern "C" size_t __sanitizer_get_current_allocated_bytes();
namespace zel::test::cfg {
#endif

// The bytes the program has allocated and not freed: the sanitizers' own count
// where they replace malloc, else glibc's (every arena, large blocks included).
inline size_t HeapInUse() {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    return __sanitizer_get_current_allocated_bytes();
#else
    struct mallinfo2 info = ::mallinfo2();
    return info.uordblks + info.hblkhd;
#endif
}

// The exit code of a child, or -1 when it had not ended within timeoutMs (it
// is killed then) or ended by a signal.
inline int WaitForChild(pid_t pid, int timeoutMs) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        int status = 0;
        pid_t r = ::waitpid(pid, &status, WNOHANG);
        if (r == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        if (r < 0 && errno != EINTR) return -1;
        if (std::chrono::steady_clock::now() > deadline) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &status, 0);
            return -1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

}  // namespace zel::test::cfg

#endif  // ZEL_TESTS_COMPANION_CFG_FIXTURE_H
