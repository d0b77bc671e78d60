// Log output thread: writes every queued item, in queue order, to the console,
// the log file and the UDP log server.
#include "log_internal.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "common/boundary.h"
#include "common/locks.h"
#include "log/log_colors.h"
#include "log/log_datagram.h"
#include "zel_bus.h"

LogProcessInfo g_LogProcessInfo;
std::atomic<int> g_bEnLogToFile{1};
uint32_t g_LogRdPos = 0;
uv_mutex_t g_logSockLock = PTHREAD_MUTEX_INITIALIZER;
int g_logSock = -1;
struct sockaddr_in g_logAddr;
void (*g_pLogBatchHook)(uint32_t rdPos, uint32_t count) = nullptr;
int (*g_pfnLogWifiStatus)(void) = GetCurrWIFIConnStatus;

namespace {

constexpr uint32_t kBatchItems = 100;
constexpr int64_t kLogFileLimit = 0x100000;  // 1 MiB

void __logColorOutput(const char *start, const std::string &line) {
    if (start == nullptr) {
        std::fwrite(line.data(), 1, line.size(), stdout);
        return;
    }
    // The reset goes before a final newline, so the colour never bleeds into it.
    bool newline = !line.empty() && line.back() == '\n';
    size_t body = newline ? line.size() - 1 : line.size();
    std::fputs(start, stdout);
    std::fwrite(line.data(), 1, body, stdout);
    std::fputs(zel::logcolor::kReset, stdout);
    if (newline) std::fputc('\n', stdout);
}

// "[%04d-%02d-%02d %02d:%02d:%02d.%03ld] [%s] " with the local time of the
// item; the part up to the seconds is cached per second.
class HeaderFormatter {
public:
    void Append(std::string *line, uint32_t sec, uint32_t usec, const char *letter) {
        if (!valid_ || sec != sec_) {
            time_t t = static_cast<time_t>(sec);
            struct tm tm;
            localtime_r(&t, &tm);
            int n = std::snprintf(prefix_, sizeof(prefix_), "[%04d-%02d-%02d %02d:%02d:%02d.", tm.tm_year + 1900,
                                  tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
            prefixLen_ = n > 0 ? static_cast<size_t>(n) : 0;
            sec_ = sec;
            valid_ = true;
        }
        line->append(prefix_, prefixLen_);
        // "%03ld" of the milliseconds, by hand: it runs for every line.
        uint32_t ms = usec / 1000;
        if (ms < 1000) {
            char digits[3] = {static_cast<char>('0' + ms / 100), static_cast<char>('0' + ms / 10 % 10),
                              static_cast<char>('0' + ms % 10)};
            line->append(digits, sizeof(digits));
        } else {
            char wide[16];
            int n = std::snprintf(wide, sizeof(wide), "%03ld", static_cast<long>(ms));
            line->append(wide, static_cast<size_t>(n));
        }
        line->append("] [");
        line->append(letter);
        line->append("] ");
    }

private:
    bool valid_ = false;
    uint32_t sec_ = 0;
    char prefix_[64];
    size_t prefixLen_ = 0;
};

class DatagramSender {
public:
    ~DatagramSender() { std::free(buf_); }

    // Builds and sends one datagram if there is a socket; the check, the
    // sequence number and the send happen under one hold of the socket lock,
    // so a socket closed meanwhile never costs a number.
    void Send(const LogItem *item) {
        zel::MutexGuard guard(&g_logSockLock);
        if (g_logSock == -1) return;
        size_t len = zel::logwire::kHeaderSize + item->textLen;
        if (len > cap_) {
            auto *grown = static_cast<unsigned char *>(std::realloc(buf_, len));
            if (grown == nullptr) return;  // this datagram only; the sequence stays
            buf_ = grown;
            cap_ = len;
        }
        zel::logwire::EncodeHeader({seq_, static_cast<uint32_t>(g_LogProcessInfo.pid), item->time.sec,
                                    item->time.usec, static_cast<uint32_t>(item->level)},
                                   buf_);
        std::memcpy(buf_ + zel::logwire::kHeaderSize, item->text, item->textLen);
        seq_++;
        (void)::sendto(g_logSock, buf_, len, 0, reinterpret_cast<const sockaddr *>(&g_logAddr), sizeof(g_logAddr));
    }

private:
    unsigned char *buf_ = nullptr;
    size_t cap_ = 0;
    uint16_t seq_ = 0;
};

// Takes the next batch off the queue: the items up to the next multiple of
// 100 of the read count, or to the end of the queue.
LogItem *TakeBatch(uint32_t *count) {
    zel::WriteGuard guard(&g_uvLogLock);
    LogItem *head = g_pLogItemList;
    if (head == nullptr) return nullptr;
    uint32_t room = kBatchItems - g_LogRdPos % kBatchItems;
    uint32_t n = 1;
    LogItem *last = head;
    while (n < room && last->next != nullptr) {
        last = last->next;
        n++;
    }
    g_pLogItemList = last->next;
    if (g_pLogItemList == nullptr) g_pLogItemTail = nullptr;
    last->next = nullptr;
    *count = n;
    return head;
}

void SleepOneMillisecond() {
    struct timespec ts = {0, 1000000};
    while (nanosleep(&ts, &ts) != 0) {
    }
}

// Back-to-back batches start on a 1 ms grid, so that neither the writes nor
// the timer's wake-up latency stretch the interval between them. A thread that
// woke late may catch up by one slot (its next batch follows at once); one
// that fell further behind, or found the queue empty, starts a new grid. So
// the thread writes at most 100 items per millisecond on average.
class BatchPacer {
public:
    void Reset() { onGrid_ = false; }
    void PauseAfterBatch() {
        struct timespec now;
        clock_gettime(CLOCK_MONOTONIC, &now);
        if (onGrid_) {
            Advance(&next_);
            struct timespec slotAfter = next_;
            Advance(&slotAfter);
            if (Before(slotAfter, now)) onGrid_ = false;
        }
        if (!onGrid_) {
            next_ = now;
            Advance(&next_);
            onGrid_ = true;
        }
        while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &next_, nullptr) == EINTR) {
        }
    }

private:
    static void Advance(struct timespec *t) {
        t->tv_nsec += 1000000;
        if (t->tv_nsec >= 1000000000) {
            t->tv_nsec -= 1000000000;
            t->tv_sec++;
        }
    }
    static bool Before(const struct timespec &a, const struct timespec &b) {
        return a.tv_sec < b.tv_sec || (a.tv_sec == b.tv_sec && a.tv_nsec < b.tv_nsec);
    }
    bool onGrid_ = false;
    struct timespec next_ = {0, 0};
};

// A console whose reader went away (a module run as "prog | head") must not
// end the module: the thread blocks SIGPIPE for itself, so a write to the
// broken pipe fails with EPIPE instead, and takes the signal that the failed
// write left pending. The process's disposition stays as the module set it.
void BlockBrokenPipe() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

void ForgetBrokenPipe() {
    if (!std::ferror(stdout)) return;
    std::clearerr(stdout);
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGPIPE);
    struct timespec now = {0, 0};
    while (sigtimedwait(&set, nullptr, &now) == SIGPIPE) {
    }
}

void OutputLoop() {
    // Keep the 1 ms pause close to 1 ms: the default timer slack adds 50 us.
    prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);
    BlockBrokenPipe();
    HeaderFormatter header;
    DatagramSender datagrams;
    std::string line;
    line.reserve(512);
    BatchPacer pacer;

    for (;;) {
        uint32_t count = 0;
        LogItem *item = TakeBatch(&count);
        if (item == nullptr) {
            pacer.Reset();
            SleepOneMillisecond();
            continue;
        }
        bool wroteFile = false;
        while (item != nullptr) {
            LogItem *next = item->next;
            g_LogRdPos++;
            int64_t size = 0;
            if (g_LogRdPos % kBatchItems == 0) {
                struct stat st;
                size = ::stat(g_LogProcessInfo.logFilePath, &st) == 0 ? static_cast<int64_t>(st.st_size) : -1;
            }

            line.clear();
            if (item->withHeader) header.Append(&line, item->time.sec, item->time.usec, LogLevelToStr(item->level));
            line.append(item->text, item->textLen);

            if (item->printed == 0) {
                __logColorOutput(zel::logcolor::Start(static_cast<uint32_t>(item->level)), line);
                item->printed = 1;
            }

            if (item->textLen > 0 && g_pfnLogWifiStatus() == 0) datagrams.Send(item);

            if (g_LogProcessInfo.file != nullptr && g_bEnLogToFile.load(std::memory_order_relaxed) != 0) {
                if (size >= kLogFileLimit) {
                    std::fflush(g_LogProcessInfo.file);
                    std::fclose(g_LogProcessInfo.file);
                    g_LogProcessInfo.file = LogOpenEmpty(g_LogProcessInfo.logFilePath);
                }
                if (g_LogProcessInfo.file != nullptr) {
                    std::fwrite(line.data(), 1, line.size(), g_LogProcessInfo.file);
                    wroteFile = true;
                }
            }
            std::free(item);
            item = next;
        }
        std::fflush(stdout);
        ForgetBrokenPipe();
        if (g_pLogBatchHook != nullptr) g_pLogBatchHook(g_LogRdPos, count);
        pacer.PauseAfterBatch();
        if (g_LogProcessInfo.file != nullptr && wroteFile) std::fflush(g_LogProcessInfo.file);
    }
}

}  // namespace

FILE *LogOpenEmpty(const char *path) {
    int fd = ::open(path, O_RDWR | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) return nullptr;
    FILE *f = ::fdopen(fd, "w+");
    if (f == nullptr) ::close(fd);
    return f;
}

// A line that cannot grow for want of memory ends the process with status
// -1, the rule of the log's growable strings.
void *__logOutputThread(void *) {
    zel::GuardedOrExit(OutputLoop);
    return nullptr;
}
