// Log output thread: writes every queued item, in queue order, to the console,
// the log file and the UDP log server.
#include "log_internal.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <limits.h>
#include <pthread.h>
#include <semaphore.h>
#include <signal.h>
#include <stdio_ext.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "common/boundary.h"
#include "common/clock.h"
#include "common/locks.h"
#include "log/log_colors.h"
#include "log/log_datagram.h"

LogProcessInfo g_LogProcessInfo;
std::atomic<int> g_bEnLogToFile{1};
uint32_t g_LogRdPos = 0;
std::atomic<size_t> g_logConsoleLimit{kLogConsoleDefaultBytes};
std::atomic<bool> g_logConsoleColors{true};
uv_mutex_t g_logSockLock = PTHREAD_MUTEX_INITIALIZER;
int g_logSock = -1;
struct sockaddr_in g_logAddr;
void (*g_pLogBatchHook)(uint32_t rdPos, uint32_t count) = nullptr;
int (*g_pfnLogWifiStatus)(void) = LogBusWifiStatus;
bool g_logOutputAsleep = false;
std::atomic<int> g_logExitDrainMs{kLogExitDrainDefaultMs};
void (*g_pLogConsoleWriteHook)(void) = nullptr;

namespace {

// Held by the output thread around each call on the log file's stream (and
// while it is emptied and opened anew), and by a fork: a child must not
// inherit the stream's buffer and offsets half-way through an update. A leaf.
uv_mutex_t g_logFileLock = PTHREAD_MUTEX_INITIALIZER;

// Held around the log's calls of localtime_r, and by a fork: the C library's
// time zone lock, which a fork's child would find held for ever if one of
// them was under way, is then free. A leaf.
uv_mutex_t g_logTimeLock = PTHREAD_MUTEX_INITIALIZER;

// Set on the output and the console thread: an exit on them does not wait for
// the output.
thread_local bool t_logOwnThread = false;

// A counted wake-up: one that comes between the thread's mark and its wait
// is kept, not lost. Set up by LogResetWake before the thread exists.
sem_t g_logOutputWake;

void WaitForWork() {
    while (sem_wait(&g_logOutputWake) != 0 && errno == EINTR) {
    }
}

constexpr uint32_t kBatchItems = 100;
constexpr int64_t kLogFileLimit = 0x100000;  // 1 MiB

// "[%04d-%02d-%02d %02d:%02d:%02d.%03ld] [%s] " with the local time of the
// item; the part up to the seconds is cached per second.
class HeaderFormatter {
public:
    void Append(std::string *line, uint32_t sec, uint32_t usec, const char *letter) {
        if (!valid_ || sec != sec_) {
            time_t t = static_cast<time_t>(sec);
            struct tm tm;
            LogLocalTime(t, &tm);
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
        zel::logwire::EncodeHeader({seq_, static_cast<uint32_t>(g_LogProcessInfo.pid), item->time.sec, item->time.usec,
                                    static_cast<uint32_t>(item->level)},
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
// 100 of the read count, or to the end of the queue. `written` is what the
// previous batch took of the bound: its items are freed now, so producers may
// use the room. With the queue empty, *lost is the count of lines dropped
// since the last one that found room, for the thread to report; and when the
// thread may rest and has nothing to report, it marks itself asleep (*asleep)
// in the same hold of the lock, so that the next append wakes it.
LogItem *TakeBatch(size_t written, bool mayRest, uint32_t *count, uint64_t *lost, bool *asleep) {
    zel::WriteGuard guard(&g_uvLogLock);
    g_logQueueBytes -= written;
    LogItem *head = g_pLogItemList;
    if (head == nullptr) {
        *lost = g_logQueueLost;
        g_logQueueLost = 0;
        *asleep = mayRest && *lost == 0;
        g_logOutputAsleep = *asleep;
        return nullptr;
    }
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
    *lost = 0;
    return head;
}

// A console whose reader went away (a module run as "prog | head") must not
// end the module: the log's threads block SIGPIPE for themselves, so a write
// to the broken pipe fails with EPIPE instead, and take the signal that the
// failed write left pending. The process's disposition stays as the module
// set it.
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

// Appends a console line in its colour (none: the line unchanged) to out. The
// reset goes before a final newline, so the colour never bleeds into it.
void __logColorOutput(const char *start, const std::string &line, std::string *out) {
    if (start == nullptr) {
        out->append(line);
        return;
    }
    bool newline = !line.empty() && line.back() == '\n';
    out->append(start);
    out->append(line, 0, newline ? line.size() - 1 : line.size());
    out->append(zel::logcolor::kReset);
    if (newline) out->push_back('\n');
}

// The escape that starts a console line of the level, or null: the level has
// no colour, or colours are off.
const char *ConsoleColor(uint32_t level) {
    return g_logConsoleColors.load(std::memory_order_relaxed) ? zel::logcolor::Start(level) : nullptr;
}

// The bytes __logColorOutput appends.
size_t ColoredSize(const char *start, const std::string &line) {
    return line.size() + (start != nullptr ? std::strlen(start) + sizeof(zel::logcolor::kReset) - 1 : 0);
}

// A fork's child that logs writes the same console and the same log file as
// the parent, and at the same time: the parent's lines must each reach the
// console or the file in one write, so that none of the child's lands inside
// one. The console takes whole lines in pieces of at most PIPE_BUF bytes (a
// pipe takes such a write at once, unmixed); a longer line goes alone.
size_t ConsolePieceEnd(const std::string &bytes, size_t at) {
    if (bytes.size() - at <= PIPE_BUF) return bytes.size();
    size_t nl = bytes.rfind('\n', at + PIPE_BUF - 1);
    if (nl != std::string::npos && nl >= at) return nl + 1;
    nl = bytes.find('\n', at);
    return nl != std::string::npos ? nl + 1 : bytes.size();
}

// Each piece is written and flushed under one hold of standard output's lock:
// a fork, which takes that lock, never finds the log's bytes in the buffer,
// which its child would write a second time. What the module itself left in
// the buffer goes first, as it would have with the log's bytes.
void WriteConsole(const std::string &bytes) {
    flockfile(stdout);
    std::fflush(stdout);
    for (size_t at = 0; at < bytes.size();) {
        const size_t end = ConsolePieceEnd(bytes, at);
        std::fwrite(bytes.data() + at, 1, end - at, stdout);
        if (g_pLogConsoleWriteHook != nullptr && at == 0) g_pLogConsoleWriteHook();
        std::fflush(stdout);
        at = end;
    }
    ForgetBrokenPipe();
    funlockfile(stdout);
}

// A line goes into the file's buffer only when it fits there whole; one longer
// than the buffer is flushed at once.
void WriteFileLine(FILE *file, const std::string &line) {
    const size_t size = __fbufsize(file);
    const size_t pending = __fpending(file);
    if (pending > 0 && pending + line.size() > size) std::fflush(file);
    std::fwrite(line.data(), 1, line.size(), file);
    if (line.size() > size) std::fflush(file);
}

void FlushFile() {
    zel::MutexGuard guard(&g_logFileLock);
    std::fflush(g_LogProcessInfo.file);
}

// The console's lines go through a bounded buffer of their own to a thread of
// their own, so that a console that does not take them (a stalled pipe
// reader, a slow serial line) never holds back the file and the datagrams.
// The output thread gathers a batch's console bytes and hands them over at
// the batch's end; what the buffer has no room for is dropped, and the output
// thread counts it. Bytes count against the bound from their hand-over until
// they are written.
class ConsoleOut {
public:
    explicit ConsoleOut(size_t capacity) : capacity_(capacity) {
        uv_mutex_init(&lock_);
        uv_cond_init(&ready_);
        // The thread inherits the output thread's mask, SIGPIPE blocked. If it
        // cannot start, the output thread writes the console itself, as it
        // would without this buffer.
        pthread_t thread;
        threaded_ = pthread_create(&thread, nullptr, &ConsoleOut::ThreadMain, this) == 0;
        if (threaded_) pthread_detach(thread);
    }

    // Output thread: a batch starts with the room the buffer has now. While
    // the output thread owes the console a notice (wantRoom), the console
    // thread wakes it each time it has made room.
    void BeginBatch(bool wantRoom) {
        zel::MutexGuard guard(&lock_);
        room_ = backlog_ < capacity_ ? capacity_ - backlog_ : 0;  // a long line may pass the bound
        roomWanted_ = wantRoom;
        batch_.clear();
    }
    // Whether n more bytes fit this batch. A line longer than the whole buffer
    // is taken when the buffer is empty.
    bool Fits(size_t n) const { return batch_.size() + n <= room_ || (room_ == capacity_ && batch_.empty()); }
    void Add(const char *start, const std::string &line) { __logColorOutput(start, line, &batch_); }
    void EndBatch(bool wantRoom) {
        if (batch_.empty()) return;
        if (!threaded_) {
            WriteConsole(batch_);
            return;
        }
        // Copied, not swapped: each of the three buffers keeps its capacity,
        // so that once they have grown a batch allocates nothing.
        zel::MutexGuard guard(&lock_);
        backlog_ += batch_.size();
        pending_.append(batch_);
        roomWanted_ = wantRoom;
        uv_cond_signal(&ready_);
    }

    size_t Backlog() {
        zel::MutexGuard guard(&lock_);
        return backlog_;
    }

private:
    // The output thread's rule: out of memory ends the process with -1.
    static void *ThreadMain(void *self) {
        zel::GuardedOrExit([self] { static_cast<ConsoleOut *>(self)->Run(); });
        return nullptr;
    }
    // Sleeps until the output thread hands bytes over.
    void Run() {
        t_logOwnThread = true;
        std::string writing;
        for (;;) {
            {
                zel::MutexGuard guard(&lock_);
                while (pending_.empty()) uv_cond_wait(&ready_, &lock_);
                writing.swap(pending_);
            }
            WriteConsole(writing);
            bool wake = false;
            {
                zel::MutexGuard guard(&lock_);
                backlog_ -= writing.size();
                wake = roomWanted_;
                roomWanted_ = false;
            }
            writing.clear();
            if (wake) LogWakeOutput();
        }
    }

    const size_t capacity_;
    bool threaded_ = false;
    // Output thread only.
    std::string batch_;
    size_t room_ = 0;
    // Under lock_, a leaf (common/locks.h).
    uv_mutex_t lock_;
    uv_cond_t ready_;
    std::string pending_;
    size_t backlog_ = 0;
    bool roomWanted_ = false;
};

// The console of the running output thread: a fork's child, which has none of
// the parent's threads, makes its own.
std::atomic<ConsoleOut *> g_pLogConsole{nullptr};

// The text of a notice of lost lines, with the prefix of the library's messages.
std::string LostLinesText(uint64_t n) {
    char text[128];
    std::snprintf(text, sizeof(text), "[%s] - %s(%d):lost %llu lines\n", ZEL_FILE_BASENAME, __func__, __LINE__,
                  static_cast<unsigned long long>(n));
    return text;
}

// Writes items and notices to the three outputs.
class Output {
public:
    explicit Output(ConsoleOut *console) : console_(console) { line_.reserve(512); }

    void BeginBatch() {
        console_->BeginBatch(consoleLost_ > 0);
        wroteFile_ = false;
    }
    void EndBatch() { console_->EndBatch(consoleLost_ > 0); }
    bool wroteFile() const { return wroteFile_; }

    // Every 100th item: a file of 1 MiB or more is emptied before that item.
    // The size comes from the open file itself, so a file whose name was
    // removed is emptied all the same, and its name made anew.
    void EmptyFileIfFull() {
        if (g_LogProcessInfo.file == nullptr || g_bEnLogToFile.load(std::memory_order_relaxed) == 0) return;
        struct stat st;
        if (::fstat(fileno(g_LogProcessInfo.file), &st) != 0 || st.st_size < kLogFileLimit) return;
        zel::MutexGuard guard(&g_logFileLock);
        std::fflush(g_LogProcessInfo.file);
        std::fclose(g_LogProcessInfo.file);
        g_LogProcessInfo.file = LogOpenEmpty(g_LogProcessInfo.logFilePath);
    }

    void Write(LogItem *item) {
        line_.clear();
        if (item->withHeader) {
            header_.Append(&line_, item->time.sec, item->time.usec, LogLevelToStr(static_cast<uint32_t>(item->level)));
        }
        line_.append(item->text, item->textLen);

        if (item->printed == 0) {
            ToConsole(ConsoleColor(static_cast<uint32_t>(item->level)), line_);
            item->printed = 1;
        }

        if (item->textLen > 0 && g_pfnLogWifiStatus() == 0) datagrams_.Send(item);

        if (g_LogProcessInfo.file != nullptr && g_bEnLogToFile.load(std::memory_order_relaxed) != 0) {
            zel::MutexGuard guard(&g_logFileLock);
            WriteFileLine(g_LogProcessInfo.file, line_);
            wroteFile_ = true;
        }
    }

    // "lost N lines" at the given time, to every output a line goes to.
    void WriteLost(uint64_t n, uint32_t sec, uint32_t usec) {
        std::string text = LostLinesText(n);
        LogItem notice = {};
        notice.level = LOG_Warn;
        notice.withHeader = 1;
        notice.time.sec = sec;
        notice.time.usec = usec;
        notice.text = &text[0];
        notice.textLen = static_cast<uint32_t>(text.size());
        Write(&notice);
    }

    // With the queue empty: a console that lost lines says so once it has
    // room again, even when no other line comes.
    bool ConsoleOwesNotice() const { return consoleLost_ > 0; }
    void ConsoleNotice() {
        std::string notice;
        if (!ConsoleNoticeFits(0, &notice)) return;
        console_->Add(ConsoleColor(LOG_Warn), notice);
        consoleLost_ = 0;
    }

private:
    void ToConsole(const char *start, const std::string &line) {
        const size_t bytes = ColoredSize(start, line);
        if (consoleLost_ > 0) {
            std::string notice;
            if (!ConsoleNoticeFits(bytes, &notice)) {
                consoleLost_++;
                return;
            }
            console_->Add(ConsoleColor(LOG_Warn), notice);
            consoleLost_ = 0;
        }
        if (console_->Fits(bytes)) {
            console_->Add(start, line);
        } else {
            consoleLost_++;
        }
    }
    // Builds the console's notice, stamped now, when it fits with `more` bytes after it.
    bool ConsoleNoticeFits(size_t more, std::string *notice) {
        if (!console_->Fits(more + 1)) return false;  // no room even without it
        zel::clock::WallTime now = zel::clock::WallNow();
        header_.Append(notice, static_cast<uint32_t>(now.sec), static_cast<uint32_t>(now.usec),
                       LogLevelToStr(LOG_Warn));
        notice->append(LostLinesText(consoleLost_));
        return console_->Fits(ColoredSize(ConsoleColor(LOG_Warn), *notice) + more);
    }

    ConsoleOut *console_;
    HeaderFormatter header_;
    DatagramSender datagrams_;
    std::string line_;
    bool wroteFile_ = false;
    uint64_t consoleLost_ = 0;  // console lines dropped since its last notice
};

// Each batch is written as soon as it is taken, so the output drains at the
// speed the outputs take; the lock is free while the thread writes, so
// producers wait at most for one hand-over of a batch. Once the queue is empty
// and what it lost has been reported, the thread sleeps until a line comes.
void OutputLoop() {
    t_logOwnThread = true;
    BlockBrokenPipe();
    // Never freed: its thread runs for the life of the process.
    auto *console = new ConsoleOut(g_logConsoleLimit.load());
    g_pLogConsole.store(console);
    Output out(console);
    size_t written = 0;
    bool reported = false;  // the queue was found empty and its notices written

    for (;;) {
        uint32_t count = 0;
        uint64_t lost = 0;
        bool asleep = false;
        LogItem *item = TakeBatch(written, reported, &count, &lost, &asleep);
        written = 0;
        if (asleep) {
            WaitForWork();
            reported = false;
            continue;
        }
        if (item == nullptr) {
            if (lost > 0 || out.ConsoleOwesNotice()) {
                out.BeginBatch();
                if (lost > 0) {
                    zel::clock::WallTime now = zel::clock::WallNow();
                    out.WriteLost(lost, static_cast<uint32_t>(now.sec), static_cast<uint32_t>(now.usec));
                } else {
                    out.ConsoleNotice();
                }
                out.EndBatch();
                if (g_LogProcessInfo.file != nullptr && out.wroteFile()) FlushFile();
            }
            reported = true;
            continue;
        }
        reported = false;
        out.BeginBatch();
        while (item != nullptr) {
            LogItem *next = item->next;
            g_LogRdPos++;
            if (g_LogRdPos % kBatchItems == 0) out.EmptyFileIfFull();
            // Without memory for its output the line is lost, not the thread:
            // an exception would end it with the batch unfreed and every later
            // line unwritten.
            zel::GuardedVoid([&out, item] {
                if (item->lostBefore > 0) out.WriteLost(item->lostBefore, item->time.sec, item->time.usec);
                out.Write(item);
            });
            written += LogItemBytes(item->textLen);
            std::free(item);
            item = next;
        }
        zel::GuardedVoid([&out] { out.EndBatch(); });
        if (g_LogProcessInfo.file != nullptr && out.wroteFile()) FlushFile();
        if (g_pLogBatchHook != nullptr) g_pLogBatchHook(g_LogRdPos, count);
    }
}

// A regular file of this process's user, with no other name.
bool IsOwnPlainFile(int fd) {
    struct stat st;
    return ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == ::geteuid() && st.st_nlink == 1;
}

}  // namespace

size_t LogConsoleBacklog() {
    ConsoleOut *console = g_pLogConsole.load();
    return console != nullptr ? console->Backlog() : 0;
}

bool LogOnOwnThread() {
    return t_logOwnThread;
}

// Everything queued is written once the queue is empty, the output thread has
// gone to sleep (it sleeps only after a batch's file flush and its notices)
// and the console thread has written what it was handed. A wait at exit only,
// so it looks every millisecond rather than asking the threads to report; the
// bound is real time (libuv's monotonic clock), whatever clock a test set.
bool LogWaitWritten(int timeoutMs) {
    const uint64_t deadline = uv_hrtime() + static_cast<uint64_t>(timeoutMs) * 1000000u;
    for (;;) {
        bool idle;
        {
            zel::WriteGuard guard(&g_uvLogLock);
            idle = g_pLogItemList == nullptr && g_logOutputAsleep;
        }
        if (idle && LogConsoleBacklog() == 0) return true;
        if (uv_hrtime() >= deadline) return false;
        struct timespec pause = {0, 1000 * 1000};
        nanosleep(&pause, nullptr);
    }
}

// The console thread is stuck in a write to a console that takes nothing (a
// pipe nobody reads, a stopped terminal), holding stdout's buffer full: exit's
// own flush of stdout would block on it for ever. Standard output becomes
// /dev/null, so that the rest of the exit writes there and the process ends;
// what the console had not taken by then is lost, as it would be anyway.
void LogLeaveStalledConsole() {
    if (LogConsoleBacklog() == 0) return;
    int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (null < 0) return;
    if (null != STDOUT_FILENO) {
        ::dup2(null, STDOUT_FILENO);
        ::close(null);
    }
}

// A console thread that holds standard output longer than the wait is stuck
// in its write to a console that takes nothing (see LogLeaveStalledConsole):
// the fork goes ahead rather than waiting for ever. Inside the write the
// stream's pointers stand still, so the child can drop the buffered bytes.
bool LogHoldForFork() {
    uv_mutex_lock(&g_logTimeLock);
    uv_mutex_lock(&g_logFileLock);
    const uint64_t deadline = uv_hrtime() + static_cast<uint64_t>(kLogForkConsoleWaitMs) * 1000000u;
    while (ftrylockfile(stdout) != 0) {
        if (uv_hrtime() >= deadline) return false;
        struct timespec pause = {0, 200 * 1000};
        nanosleep(&pause, nullptr);
    }
    return true;
}

void LogReleaseInParent(bool heldConsole) {
    if (heldConsole) funlockfile(stdout);
    uv_mutex_unlock(&g_logFileLock);
    uv_mutex_unlock(&g_logTimeLock);
}

// The C library gives the child its streams unlocked. The file's buffer holds
// the parent's lines only; standard output's holds the module's own bytes,
// kept as a fork keeps them, unless the console thread was stuck with its
// bytes in it.
void LogResetInChild(bool heldConsole) {
    const pthread_mutex_t fresh = PTHREAD_MUTEX_INITIALIZER;
    std::memcpy(&g_logFileLock, &fresh, sizeof(fresh));
    std::memcpy(&g_logTimeLock, &fresh, sizeof(fresh));
    if (g_LogProcessInfo.file != nullptr) __fpurge(g_LogProcessInfo.file);
    if (!heldConsole) __fpurge(stdout);
}

void LogLocalTime(time_t t, struct tm *tm) {
    zel::MutexGuard guard(&g_logTimeLock);
    localtime_r(&t, tm);
}

void LogForgetConsole() {
    g_pLogConsole.store(nullptr);
}

void LogWakeOutput() {
    sem_post(&g_logOutputWake);
}

void LogResetWake() {
    sem_init(&g_logOutputWake, 0, 0);
}

FILE *LogOpenEmpty(const char *path) {
    // Non-blocking, so that a FIFO planted at the path cannot hold the open.
    const int flags = O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
    int fd = ::open(path, flags | O_CREAT | O_EXCL, 0644);
    if (fd < 0 && errno == EEXIST) {
        fd = ::open(path, flags);
        if (fd >= 0 && !IsOwnPlainFile(fd)) {
            ::close(fd);
            fd = -1;
        }
        // A link, a FIFO, another user's file or a second name of some other
        // file: the name goes (where this user may remove it) and the file is
        // made anew.
        if (fd < 0 && ::unlink(path) == 0) fd = ::open(path, flags | O_CREAT | O_EXCL, 0644);
    }
    if (fd < 0) return nullptr;
    int fl = ::fcntl(fd, F_GETFL);
    if (::ftruncate(fd, 0) != 0 || fl < 0 || ::fcntl(fd, F_SETFL, fl & ~O_NONBLOCK) != 0) {
        ::close(fd);
        return nullptr;
    }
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
