// Helpers of the log tests: start the log in a child process, follow the
// output thread's progress, and decode datagrams.
#ifndef ZEL_LOG_TEST_UTIL_H
#define ZEL_LOG_TEST_UTIL_H

#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <functional>
#include <string>

#include "log/log_datagram.h"
#include "log/log_internal.h"
#include "zel_bus.h"
#include "zel_companion.h"
#include "zel_test.h"

namespace zel::test {

inline std::atomic<uint32_t> g_itemsWritten{0};
inline int g_testModuleId = 0;
inline std::atomic<int> g_testWifiStatus{0};
inline std::atomic<uint32_t> g_batches{0};

inline void CountBatchCb(uint32_t rdPos, uint32_t) {
    g_itemsWritten.store(rdPos);
    g_batches.fetch_add(1);
}

// Configures the companion store, then starts the log as module modId would.
// The console gets its colours whatever the environment the tests run in says.
inline void InitLog(const std::string &config, int modId = 0, int enable = 1) {
    ::unsetenv("NO_COLOR");
    WriteCompanionConfig(config);
    CfgFileInit();
    g_testModuleId = modId;
    g_pfnLogModuleId = [] { return g_testModuleId; };
    g_pfnLogWifiStatus = [] { return g_testWifiStatus.load(); };
    g_pLogBatchHook = CountBatchCb;
    ZEL_InitLOG("tag", 0, enable);
}

// Waits until the output thread has taken n items off the queue in all and
// the console has written what it was handed.
inline bool WaitItemsWritten(uint32_t n, int timeoutMs = 10000) {
    return WaitFor([n] { return g_itemsWritten.load() >= n && LogConsoleBacklog() == 0; }, timeoutMs);
}

// The number of items waiting in the queue (before the output thread runs).
inline size_t QueuedItems() {
    size_t n = 0;
    for (LogItem *i = g_pLogItemList; i != nullptr; i = i->next) n++;
    return n;
}

// What the queued items take of the queue's bound, read off the queue itself.
inline size_t QueuedBytes() {
    uv_rwlock_wrlock(&g_uvLogLock);
    size_t n = 0;
    for (LogItem *i = g_pLogItemList; i != nullptr; i = i->next) n += sizeof(LogItem) + i->textLen + 1;
    uv_rwlock_wrunlock(&g_uvLogLock);
    return n;
}

struct Datagram {
    uint16_t seq = 0;
    uint32_t pid = 0;
    uint32_t sec = 0;
    uint32_t usec = 0;
    uint32_t level = 0;
    std::string text;
};

inline bool ParseDatagram(const std::string &raw, Datagram *d) {
    logwire::Header h;
    if (!logwire::DecodeHeader(reinterpret_cast<const unsigned char *>(raw.data()), raw.size(), &h)) return false;
    d->seq = h.seq;
    d->pid = h.pid;
    d->sec = h.sec;
    d->usec = h.usec;
    d->level = h.level;
    d->text = raw.substr(logwire::kHeaderSize);
    return true;
}

// The header the output thread must give an item of that time and level.
inline std::string ExpectedHeader(uint32_t sec, uint32_t usec, const char *letter) {
    time_t t = static_cast<time_t>(sec);
    struct tm tm;
    localtime_r(&t, &tm);
    char buf[64];
    std::snprintf(buf, sizeof(buf), "[%04d-%02d-%02d %02d:%02d:%02d.%03ld] [%s] ", tm.tm_year + 1900, tm.tm_mon + 1,
                  tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, static_cast<long>(usec / 1000), letter);
    return buf;
}

inline std::string UdpConfig(const char *ip, int basePort) {
    std::string cfg = "Global: { Log: { LogToUDPServer: { Enable = true; UdpBasePort = " + std::to_string(basePort);
    if (ip != nullptr) cfg += std::string("; UdpServerIp = \"") + ip + "\"";
    return cfg + "; }; }; };\n";
}

inline std::string OwnLogFile() {
    return std::string(g_LogProcessInfo.logFilePath);
}

// Standard output on a pipe of one page that nobody reads until the test
// does: a console that does not take its lines. Until Restore(), nothing may
// write to standard output (a test failure would).
class StalledConsole {
public:
    StalledConsole() {
        std::fflush(stdout);
        saved_ = ::dup(STDOUT_FILENO);
        int fds[2];
        if (saved_ < 0 || ::pipe2(fds, O_CLOEXEC) != 0) return;
        ::fcntl(fds[1], F_SETPIPE_SZ, 4096);
        ok_ = ::dup2(fds[1], STDOUT_FILENO) == STDOUT_FILENO;
        ::close(fds[1]);
        read_ = fds[0];
        ::fcntl(read_, F_SETFL, O_NONBLOCK);
    }
    ~StalledConsole() { Restore(); }
    bool ok() const { return ok_; }

    // Reads what the pipe holds until `done` says the text is complete or the
    // time is up.
    std::string ReadUntil(const std::function<bool(const std::string &)> &done, int timeoutMs) {
        std::string text;
        const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        while (!done(text) && std::chrono::steady_clock::now() < until) {
            struct pollfd p = {read_, POLLIN, 0};
            if (::poll(&p, 1, 20) <= 0) continue;
            char buf[4096];
            ssize_t n = ::read(read_, buf, sizeof(buf));
            if (n > 0) text.append(buf, static_cast<size_t>(n));
        }
        return text;
    }

    // Standard output as it was.
    void Restore() {
        if (saved_ >= 0) {
            ::dup2(saved_, STDOUT_FILENO);
            ::close(saved_);
            saved_ = -1;
        }
        if (read_ >= 0) ::close(read_);
        read_ = -1;
    }

private:
    int saved_ = -1;
    int read_ = -1;
    bool ok_ = false;
};

}  // namespace zel::test

#endif  // ZEL_LOG_TEST_UTIL_H
