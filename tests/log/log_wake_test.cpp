// The output thread waits for work: an idle log costs no wake-ups, a line
// logged after a long silence still arrives, and draining at full speed keeps
// the bytes, the order, the batches of 100 and the flush after each batch.
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <map>
#include <regex>
#include <set>
#include <thread>
#include <vector>

#include "log_test_util.h"

namespace zel::test {
namespace {

std::set<long> Tasks() {
    std::set<long> tids;
    for (const std::string &name : FolderEntries("/proc/self/task"))
        tids.insert(std::strtol(name.c_str(), nullptr, 10));
    return tids;
}

// How often a thread has blocked so far: each time is one sleep and one wake-up.
long VoluntarySwitches(long tid) {
    const std::string status = ReadFile("/proc/self/task/" + std::to_string(tid) + "/status");
    const std::string key = "voluntary_ctxt_switches:";
    size_t at = status.find("\n" + key);
    return at == std::string::npos ? -1 : std::strtol(status.c_str() + at + 1 + key.size(), nullptr, 10);
}

// Starts the log service and returns its threads: the output thread, the
// backup thread and the console thread that the output thread starts.
std::vector<long> StartLogThreads() {
    // A sanitizer's runtime starts a thread of its own with the process's
    // first new thread: let that be this one.
    std::thread([] {}).join();
    const std::set<long> before = Tasks();
    EXPECT_EQ(0, ZEL_RunLogService());
    std::vector<long> started;
    WaitFor([&] {
        started.clear();
        for (long t : Tasks()) {
            if (before.count(t) == 0) started.push_back(t);
        }
        return started.size() >= 3;
    });
    return started;
}

// Spins (yielding) until the output thread has taken n items in all: the
// 2 ms steps of WaitFor would hide how fast a line comes through.
bool SpinUntilWritten(uint32_t n, int timeoutMs) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (g_itemsWritten.load() < n) {
        if (std::chrono::steady_clock::now() > until) return false;
        sched_yield();
    }
    return true;
}

// Nothing logged for a second: none of the log's threads wakes up, but for
// the backup thread's sweep once a second.
TEST(LogWake, IdleLogThreadsDoNotWakeUp) {
    ZEL_IN_CHILD([] {
        InitLog("");
        ZEL_LOG(LOG_Error, "one line, then silence\n");
        const std::vector<long> threads = StartLogThreads();
        ASSERT_EQ(3u, threads.size()) << "output, console and backup threads";
        ASSERT_TRUE(WaitItemsWritten(1));
        // The backup thread runs its start-up command first.
        usleep(300 * 1000);
        std::vector<long> before;
        for (long t : threads) before.push_back(VoluntarySwitches(t));
        usleep(1000 * 1000);
        long total = 0;
        for (size_t i = 0; i < threads.size(); i++) {
            const long woke = VoluntarySwitches(threads[i]) - before[i];
            ASSERT_GE(before[i], 0) << "no status for thread " << threads[i];
            EXPECT_LE(woke, 2) << "thread " << threads[i] << " woke " << woke << " times in a second";
            total += woke;
        }
        EXPECT_LE(total, 3) << "the log's threads woke " << total << " times in an idle second";
    });
}

// After a long silence, and across many rounds in which the queue runs empty
// just as a line comes, every line comes through at once: no wake-up is lost.
TEST(LogWake, LinesArrivePromptlyAfterSilence) {
    ZEL_IN_CHILD([] {
        InitLog("");
        StartLogThreads();
        usleep(1200 * 1000);
        ZEL_LOG(LOG_Error, "after the silence\n");
        ASSERT_TRUE(SpinUntilWritten(1, 2000)) << "a line after a second of silence did not come";
        ASSERT_TRUE(WaitFor(
            [] { return ReadFile(OwnLogFile()).find("] [E] after the silence\n") != std::string::npos; }, 2000));

        // One line at a time from two threads by turns, each waited for before
        // the next, so that the thread goes to sleep between almost every two.
        uint32_t expect = 1;
        std::atomic<bool> stalled{false};
        for (int round = 0; round < 200 && !stalled.load(); round++) {
            std::thread other([&] {
                ZEL_LogStrWithoutPrint(LOG_Debug, "from the other thread\n");
                if (!SpinUntilWritten(expect + 1, 2000)) stalled.store(true);
            });
            other.join();
            ZEL_LogStrWithoutPrint(LOG_Debug, "from this thread\n");
            if (!SpinUntilWritten(expect + 2, 2000)) stalled.store(true);
            expect += 2;
            if (round % 50 == 0) usleep(20 * 1000);
        }
        EXPECT_FALSE(stalled.load()) << "a line waited in the queue after " << g_itemsWritten.load() << " items";
    });
}

// The console dropped lines and the queue is empty: the output thread sleeps,
// and the console's room, once it comes, wakes it to write the notice.
TEST(LogWake, ConsoleRoomWakesTheThreadForItsNotice) {
    ZEL_IN_CHILD([] {
        StalledConsole stalled;
        ASSERT_TRUE(stalled.ok());
        InitLog("Global: { Log: { ConsoleBufferBytes = 4096; }; };\n");
        StartLogThreads();
        const std::string pad(100, 'p');
        for (int i = 0; i < 200; i++) ZEL_LOG(LOG_Error, "fill %03d %s\n", i, pad.c_str());
        const bool tookAll = WaitFor([] { return g_itemsWritten.load() >= 200; }, 3000);
        usleep(200 * 1000);  // the queue is empty: the output thread sleeps
        const std::string console = stalled.ReadUntil(
            [](const std::string &t) { return t.find(" lines\x1b[0m\n") != std::string::npos; }, 3000);
        stalled.Restore();
        EXPECT_TRUE(tookAll);
        EXPECT_NE(std::string::npos, console.find(":lost ")) << "no notice of the console's lost lines";
        EXPECT_NE(std::string::npos, console.find("] [E] fill 000 "));
    });
}

// The levels the producers take by turns, and the colour each starts with on
// the console (none: the line as it is).
constexpr struct {
    int level;
    const char *colour;
} kLevels[] = {{LOG_Error, "\x1b[31;48m\x1b[1m"}, {LOG_Debug, nullptr},
               {LOG_Warn, "\x1b[33;48m\x1b[1m"},  {LOG_Info, nullptr},
               {LOG_Devp, "\x1b[32;48m\x1b[1m"},  {LOG_Test, "\x1b[34;48m\x1b[1m"}};

std::string ProducerText(int t, int i) {
    return "t" + std::to_string(t) + " line " + std::to_string(i) + " " +
           std::string(static_cast<size_t>(i * 7 % 61), 'x') + "\n";
}

// Four producers by bursts and pauses, so that the thread drains at full
// speed and sleeps by turns: the file and the console have every line once,
// each thread's in order, byte for byte (the console in its colours).
TEST(LogWake, FourProducersKeepBytesAndOrder) {
    ZEL_IN_CHILD([] {
        InitLog("Global: { Log: { ConsoleBufferBytes = 67108864; }; };\n");
        ZEL_EnableLogLevel(LOG_All, 1);
        StartLogThreads();
        constexpr int kThreads = 4, kLines = 2000;
        std::vector<std::thread> producers;
        for (int t = 0; t < kThreads; t++) {
            producers.emplace_back([t] {
                for (int i = 0; i < kLines; i++) {
                    ZEL_LOG(kLevels[(t + i) % 6].level, "%s", ProducerText(t, i).c_str());
                    if (i % 250 == 249) usleep(3000);
                }
            });
        }
        for (auto &p : producers) p.join();
        ASSERT_TRUE(WaitItemsWritten(kThreads * kLines, 30000));
        ASSERT_TRUE(
            WaitFor([] { return Lines(ReadFile(OwnLogFile())).size() == static_cast<size_t>(kThreads * kLines); }));

        // The file: header and text; each line's header is the item's.
        static const std::regex fileRe(R"((\[\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3}\] )\[(\w)\] t(\d) line (\d+) x*)");
        std::map<std::pair<int, int>, std::string> headers;
        int next[kThreads] = {};
        for (const std::string &line : Lines(ReadFile(OwnLogFile()))) {
            std::smatch m;
            ASSERT_TRUE(std::regex_match(line, m, fileRe)) << line;
            int t = std::stoi(m[3]), i = std::stoi(m[4]);
            ASSERT_EQ(next[t], i) << "thread " << t << " out of order in the file";
            next[t]++;
            const int level = kLevels[(t + i) % 6].level;
            ASSERT_EQ(std::string(LogLevelToStr(static_cast<uint32_t>(level))), m[2].str());
            ASSERT_EQ(m[1].str() + "[" + m[2].str() + "] " + ProducerText(t, i), line + "\n");
            headers[{t, i}] = m[1].str() + "[" + m[2].str() + "] ";
        }

        // The console: the same lines, in the same order as the file.
        const std::string console = ChildConsole();
        std::string expected;
        for (const std::string &line : Lines(ReadFile(OwnLogFile()))) {
            std::smatch m;
            std::regex_match(line, m, fileRe);
            const int t = std::stoi(m[3]), i = std::stoi(m[4]);
            const std::string text = headers[{t, i}] + ProducerText(t, i);
            const char *start = kLevels[(t + i) % 6].colour;
            expected += start == nullptr ? text : start + text.substr(0, text.size() - 1) + "\x1b[0m\n";
        }
        EXPECT_TRUE(console == expected)
            << "the console differs from its lines, first at byte "
            << std::mismatch(console.begin(), console.end(), expected.begin(), expected.end()).first - console.begin();
    });
}

std::vector<std::pair<uint32_t, uint32_t>> g_batches100;
std::atomic<int> g_unflushedBatches{0};
// Runs on the output thread after each batch: the whole batch must be in the file.
void CheckBatchCb(uint32_t rdPos, uint32_t count) {
    g_batches100.emplace_back(rdPos, count);
    FILE *f = g_LogProcessInfo.file;
    struct stat st;
    if (f != nullptr && (::fstat(fileno(f), &st) != 0 || st.st_size != ::ftello(f))) g_unflushedBatches.fetch_add(1);
    CountBatchCb(rdPos, count);
}

// Drained at full speed while four threads log: no batch holds more than 100
// items or crosses a multiple of 100, and each is in the file when it ends.
TEST(LogWake, FullSpeedKeepsBatchesOfAHundredFlushedOnce) {
    ZEL_IN_CHILD([] {
        InitLog("");
        g_pLogBatchHook = CheckBatchCb;
        StartLogThreads();
        constexpr int kThreads = 4, kLines = 4000;
        std::vector<std::thread> producers;
        for (int t = 0; t < kThreads; t++) {
            producers.emplace_back([t] {
                for (int i = 0; i < kLines; i++) ZEL_LOG(LOG_Debug, "p%d %d\n", t, i);
            });
        }
        for (auto &p : producers) p.join();
        ASSERT_TRUE(WaitItemsWritten(kThreads * kLines, 30000));
        uint32_t total = 0;
        size_t full = 0;
        for (const auto &b : g_batches100) {
            total += b.second;
            ASSERT_EQ(total, b.first);
            ASSERT_GE(b.second, 1u);
            ASSERT_LE(b.second, 100u);
            ASSERT_EQ((b.first - 1) / 100, (b.first - b.second) / 100) << "a batch crossed a hundred at " << b.first;
            full += b.second == 100 ? 1 : 0;
        }
        EXPECT_EQ(static_cast<uint32_t>(kThreads * kLines), total);
        EXPECT_GT(full, 0u) << "the queue never held a whole batch";
        EXPECT_EQ(0, g_unflushedBatches.load()) << "batches ended with bytes not yet in the file";
    });
}

}  // namespace
}  // namespace zel::test
