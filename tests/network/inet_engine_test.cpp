// The transfer engine on a real loop: start-up, which sweep collects an end, sockets that cannot be watched, the watchdog on the test
// clock, and shut-down.
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "common/clock.h"
#include "inet_async_test_util.h"
#include "zel_bus.h"

namespace zel::test {
namespace {

// Nanoseconds in a second. It is 64 bits wide, so that products such as kStart * kSec
// (5,000,000,000,000) do not overflow.
constexpr int64_t kSec = 1000000000;

TEST(InetEngine, StartsOnTheDefaultLoopBeforeTheBusAndOnlyOnce) {
    ZEL_IN_CHILD([] {
        HttpServer server;
        // Checked before the start: with no bus runtime there yet, the loop the engine takes can
        // only be libuv's default one.
        ASSERT_EQ(nullptr, DBusLibuvGetRuntime());
        StartEngine();
        EXPECT_EQ(uv_default_loop(), g_pMainLoop);
        // Kept so that the second InetInit below can be shown to return 0 and leave the same multi
        // handle in place instead of building a new one.
        CURLM *multi = g_pCurl;
        ASSERT_NE(nullptr, multi);
        // The watchdog's timer is on that loop, and waits for a transfer.
        EXPECT_EQ(uv_default_loop(), g_uvDlTm.loop);
        EXPECT_FALSE(uv_is_active(reinterpret_cast<uv_handle_t *>(&g_uvDlTm)));
        EXPECT_EQ(0, InetInit());
        EXPECT_EQ(multi, g_pCurl);
        EXPECT_EQ(uv_default_loop(), g_pMainLoop);
        // And it works there.
        ASSERT_NE(nullptr, InetHttpDlFileAsync(server.Url("/bytes?n=1000").c_str(), RootPath("/tmp/a").c_str(),
                                               RecordReport, nullptr, nullptr));
        // Both halves are needed: a request's report can come before its table entry is gone, so a
        // report alone does not mean that the engine has finished with it.
        ASSERT_TRUE(RunUntil([] { return !g_inetReports.empty() && TableEmpty(); }));
        EXPECT_EQ(0, g_inetReports[0].result);
    });
}

// StartEngine is left out on purpose, so no server is needed either. The missing destination file
// shows that the refusal comes before anything is created on disk.
TEST(InetEngine, NotStartedRefusesRequests) {
    ZEL_IN_CHILD([] {
        EXPECT_EQ(nullptr, InetHttpDlFileAsync("http://127.0.0.1:1/x", RootPath("/tmp/x").c_str(), RecordReport,
                                               nullptr, nullptr));
        EXPECT_EQ(nullptr, InetHttpWebServicePostAsync("http://127.0.0.1:1/x", "b", RecordReport, nullptr));
        EXPECT_FALSE(FileExists(RootPath("/tmp/x")));
    });
}

// An end collected by the timer's sweep is finished like any other: a real
// time-out still reports -28; a destination written directly keeps the bytes
// that came, while one behind a working file is left as it was (here: not
// there) and the working file goes.
TEST(InetEngine, TimeOutOnTheTimerReportsMinus28AndKeepsOnlyWrittenBytes) {
    // The two paths can lead to the two ways of writing, directly or behind a working file.
    for (const char *where : {"/tmp/slow.bin", "/mnt/UDISK/slow.bin"}) {
        ZEL_IN_CHILD([where] {
            HttpServer server;
            StartEngine();
            std::string dest = RootPath(where);
            // Asks the engine's own rule with the free space of /tmp, so that the checks below
            // follow what this host really does. With too little space even the /mnt/UDISK path
            // may be written directly.
            bool working = InetUseWorkingFile(dest.c_str(), GetPartitionFreeSize((RootPath("/tmp") + "/").c_str()));
            // The server promises 100000 bytes but goes quiet after 3000, so the transfer can end
            // only by a time-out.
            const char *id = InetHttpDlFileAsync(server.Url("/bytes?n=100000&stall_after=3000").c_str(), dest.c_str(),
                                                 RecordReport, nullptr, nullptr);
            ASSERT_NE(nullptr, id);
            // Set on the easy handle before the loop is run below. At 400 ms libcurl's own
            // time-out comes well before the watchdog's first look after a second, so the end is
            // libcurl's and not the watchdog's.
            curl_easy_setopt(InetFindRequest(id)->pEasy, CURLOPT_TIMEOUT_MS, 400L);
            ASSERT_TRUE(RunUntil([] { return !g_inetReports.empty() && TableEmpty(); }));
            ASSERT_EQ(1u, g_inetReports.size());
            EXPECT_EQ(ZEL_INET_TIMED_OUT, g_inetReports[0].result);
            EXPECT_EQ(3000u, g_inetReports[0].size);
            // Shows that the end was collected on the intended path; the result code alone would
            // be the same for a cut by the watchdog.
            EXPECT_GT(g_InetEndsByTimer, 0u);
            if (working) {
                EXPECT_FALSE(FileExists(dest));
            } else {
                EXPECT_TRUE(ReadFile(dest) == PatternBytes(3000));
            }
            // Holds in both cases: either a working file was never made or it was removed with the
            // failed request.
            EXPECT_TRUE(FolderEntries(RootPath("/tmp/dl")).empty());
        });
    }
}

// A transfer whose end only the timer's sweep can collect (the engine never
// hears of its sockets, so libcurl moves it on its timer alone) ends like any
// other: libcurl's result, the bytes flushed, closed and copied to the
// destination.
int IgnoreSockets(CURL *, curl_socket_t, int, void *, void *) {
    // 0 tells libcurl that the callback succeeded. No poll handle is made, so no socket event ever
    // reaches the engine for these transfers.
    return 0;
}

TEST(InetEngine, SuccessCollectedOnTheTimerIsFinishedLikeAnyOther) {
    ZEL_IN_CHILD([] {
        HttpServer server;
        StartEngine();
        // Has to come after StartEngine, which makes g_pCurl, and before the request, so that the
        // engine's own socket callback never hears of this transfer's sockets.
        curl_multi_setopt(g_pCurl, CURLMOPT_SOCKETFUNCTION, IgnoreSockets);
        // 104857600 bytes are 100 MiB. With that much free in /tmp the test takes the /mnt/UDISK
        // destination, so that the copy from the working file is covered too; with less it falls
        // back to a file in /tmp.
        bool working = GetPartitionFreeSize((RootPath("/tmp") + "/").c_str()) >= 104857600;
        std::string dest = RootPath(working ? "/mnt/UDISK/ontimer.bin" : "/tmp/ontimer.bin");
        const char *id =
            InetHttpDlFileAsync(server.Url("/bytes?n=50000").c_str(), dest.c_str(), RecordReport, nullptr, nullptr);
        ASSERT_NE(nullptr, id);
        ASSERT_TRUE(RunUntil([] { return !g_inetReports.empty() && TableEmpty(); }));
        ASSERT_EQ(1u, g_inetReports.size());
        EXPECT_EQ(0, g_inetReports[0].result);
        EXPECT_EQ(50000u, g_inetReports[0].size);
        // Exactly one, as there was one request: the sweep collected its end once, and no socket
        // event took part.
        EXPECT_EQ(1u, g_InetEndsByTimer);
        EXPECT_EQ(PatternBytes(50000), ReadFile(dest));
        EXPECT_TRUE(FolderEntries(RootPath("/tmp/dl")).empty());
    });
}

// A socket that the loop refuses to watch fails its transfer once (libcurl's
// -2) instead of leaving it stuck, and nothing of it stays behind: no poll
// handle, no descriptor, no table entry, no working file.
int g_pollInitCalls = 0;

// Has the signature of uv_poll_init_socket, so it can take its place in g_pInetPollInit. It leaves
// the handle untouched, as the loop then knows nothing of it, and counts the calls so that a
// second attempt would show.
int RefusePollInit(uv_loop_t *, uv_poll_t *, uv_os_sock_t) {
    g_pollInitCalls++;
    return UV_EBADF;
}

// The open sockets and files of downloads (what a transfer would leave open).
size_t TransferDescriptors() {
    // Works on the link targets in /proc/self/fd, where a socket reads like "socket:[12345]" and a
    // file shows its path. The count takes in sockets of the whole process, not just the engine's,
    // so it means something only when compared with an earlier count.
    size_t count = 0;
    for (const std::string &entry : FolderEntries("/proc/self/fd")) {
        char target[512] = {0};
        // readlink does not end the text with a zero. The zeroed buffer and the length of one less
        // keep the terminator, and an entry whose descriptor has been closed since the listing is
        // skipped.
        if (readlink(("/proc/self/fd/" + entry).c_str(), target, sizeof(target) - 1) <= 0) continue;
        std::string link = target;
        // rfind with position 0 can match at the very start only, so this is a prefix test. The
        // /tmp/unwatched prefix covers the destination used when there is too little space for the
        // other one.
        if (link.rfind("socket:", 0) == 0 || link.rfind(RootPath("/mnt/UDISK"), 0) == 0 ||
            link.rfind(RootPath("/tmp/dl"), 0) == 0 || link.rfind(RootPath("/tmp/unwatched"), 0) == 0) {
            count++;
        }
    }
    return count;
}

size_t PollHandles() {
    size_t count = 0;
    // uv_walk takes a plain function pointer, so the lambda can capture nothing and reaches the
    // counter through arg.
    uv_walk(
        g_pMainLoop,
        [](uv_handle_t *handle, void *arg) {
            if (handle->type == UV_POLL) ++*static_cast<size_t *>(arg);
        },
        &count);
    return count;
}

TEST(InetEngine, SocketThatCannotBeWatchedFailsItsTransferOnce) {
    ZEL_IN_CHILD([] {
        HttpServer server;
        StartEngine();
        bool working = GetPartitionFreeSize((RootPath("/tmp") + "/").c_str()) >= 104857600;
        std::string dest = RootPath(working ? "/mnt/UDISK/unwatched.bin" : "/tmp/unwatched.bin");
        // Taken once server and engine are up, so that sockets they hold for themselves are part
        // of the base and only what a transfer leaves behind makes a difference.
        size_t descriptors = TransferDescriptors();
        // Must be in place before the first request, as the engine calls through this pointer when
        // libcurl asks for a socket to be watched.
        g_pInetPollInit = RefusePollInit;
        // Kind 0 is a download and kind 1 a post; both must fail in the same way. The counter
        // starts again at 0 for each, so that the check for one call holds per request.
        for (int kind = 0; kind < 2; kind++) {
            g_pollInitCalls = 0;
            const char *id =
                kind == 0 ? InetHttpDlFileAsync(server.Url("/bytes?n=1000").c_str(), dest.c_str(), RecordReport,
                                                nullptr, nullptr)
                          : InetHttpWebServicePostAsync(server.Url("/answer?n=5").c_str(), "x", RecordReport, nullptr);
            ASSERT_NE(nullptr, id);
            // The id is copied before the loop runs, so that the reports can still be searched for
            // it once the request's table entry is gone.
            std::string copy = id;
            ASSERT_TRUE(RunUntil([&] { return ReportsOf(copy).size() == 1 && TableEmpty(); })) << kind;
            // Gives a second report or a late retry 200 ms to turn up, since the wait above stops
            // as soon as the first report is in and the table is empty.
            RunFor(200);
            ASSERT_EQ(1u, ReportsOf(copy).size()) << kind;
            EXPECT_EQ(ZEL_INET_UNWATCHED, ReportsOf(copy)[0].result) << kind;
            EXPECT_EQ(0u, ReportsOf(copy)[0].size) << kind;
            // One refused attempt ends the transfer; the engine does not try again to watch the
            // socket.
            EXPECT_EQ(1, g_pollInitCalls) << kind;
            EXPECT_EQ(0u, PollHandles()) << kind;
            EXPECT_EQ(descriptors, TransferDescriptors()) << kind;
            EXPECT_TRUE(FolderEntries(RootPath("/tmp/dl")).empty()) << kind;
        }
        EXPECT_TRUE(LogShows("uv_poll_init_socket Error"));
        // The transfers failed before any request was sent, which also fits the reported size of
        // 0.
        EXPECT_TRUE(server.Requests().empty());
        // The engine is not left stuck: with sockets watched again a download goes through.
        g_pInetPollInit = uv_poll_init_socket;
        ASSERT_NE(nullptr, InetHttpDlFileAsync(server.Url("/bytes?n=1000").c_str(), dest.c_str(), RecordReport, nullptr,
                                               nullptr));
        // Three reports: the two refused requests of the loop above and this download, which is
        // therefore at index 2.
        ASSERT_TRUE(RunUntil([] { return g_inetReports.size() == 3 && TableEmpty(); }));
        EXPECT_EQ(0, g_inetReports[2].result);
        EXPECT_EQ(PatternBytes(1000), ReadFile(dest));
    });
}

// The watchdog on the test clock (its timer still ticks in real time).
struct ClockCursor {
    // How far the test clock has been moved since the cursor was made, in nanoseconds. It is right
    // only while nothing else advances the clock.
    int64_t offset = 0;
    // Takes seconds since the start and not a step. AdvanceTestClock wants the difference, so
    // MoveTo(10) followed by MoveTo(11) advances by 10 s and then by 1 s.
    void MoveTo(int64_t sec) {
        clock::AdvanceTestClock(sec * kSec - offset);
        offset = sec * kSec;
    }
};

// Where the test clock starts, in seconds. As 5000 is already more than 1800, a download's age has
// to be measured from its own start; taken from zero, the duration rule would cut at once.
constexpr int64_t kStart = 5000;

TEST(InetWatchdog, SpeedRuleCutsAfterTenSeconds) {
    ZEL_IN_CHILD([] {
        HttpServer server;
        StartEngine();
        // Set before the request is made, so that its start time is read from the test clock. From
        // here on, time for the rules passes only through the cursor.
        clock::UseTestClock({1700000000, 0}, kStart * kSec);
        ClockCursor cursor;
        const char *id = InetHttpDlFileAsync(server.Url("/bytes?n=1000000&stall_after=5000").c_str(),
                                             RootPath("/tmp/slow").c_str(), RecordReport, nullptr, nullptr);
        ASSERT_NE(nullptr, id);
        std::string copy = id;
        // The entry can be looked up without a null check because the server stalls after 5000
        // bytes and the test clock stands still: nothing can end the transfer meanwhile.
        ASSERT_TRUE(RunUntil([&] { return InetFindRequest(copy.c_str())->dataSize == 5000; }));
        cursor.MoveTo(10);
        RunFor(2200);  // two ticks: 10 s is not more than 10 s
        EXPECT_TRUE(g_inetReports.empty());
        cursor.MoveTo(11);
        // At 11 s the limit is passed, and 5000 bytes in 11 s are about 454 bytes a second. The
        // 3000 ms of real time leave room for the next tick, which comes within a second.
        ASSERT_TRUE(RunUntil([] { return !g_inetReports.empty(); }, 3000));
        EXPECT_EQ(ZEL_INET_TIMED_OUT, g_inetReports[0].result);
        EXPECT_EQ(5000u, g_inetReports[0].size);
        // Tells which rule cut. No data has come for 11 s either, so the stall rule would give the
        // same -28; the logged text shows that the speed rule was the one. 5000 bytes are written
        // as 5K.
        EXPECT_TRUE(LogShows("Download Speed less than 10k/s: " + copy + " (5K/11s)"));
        ASSERT_TRUE(RunUntil(TableEmpty, 3000));
        EXPECT_EQ(1u, g_inetReports.size());
    });
}

TEST(InetWatchdog, StallRuleCutsTheOlderFirstOnePerTick) {
    ZEL_IN_CHILD([] {
        HttpServer server;
        StartEngine();
        clock::UseTestClock({1700000000, 0}, kStart * kSec);
        ClockCursor cursor;
        // 200000 bytes in the 11 s used below are about 18 kB/s, well above the 10 kB/s of the
        // speed rule, so only the stall rule can cut these two.
        std::string url = server.Url("/bytes?n=1000000&stall_after=200000");
        std::string first =
            InetHttpDlFileAsync(url.c_str(), RootPath("/tmp/s1").c_str(), RecordReport, nullptr, nullptr);
        std::string second =
            InetHttpDlFileAsync(url.c_str(), RootPath("/tmp/s2").c_str(), RecordReport, nullptr, nullptr);
        // Both must have all their bytes before the clock moves, or the later one would get data
        // at 11 s and no longer count as stalled.
        ASSERT_TRUE(RunUntil([&] {
            return InetFindRequest(first.c_str())->dataSize == 200000 &&
                   InetFindRequest(second.c_str())->dataSize == 200000;
        }));
        cursor.MoveTo(11);
        ASSERT_TRUE(RunUntil([] { return !g_inetReports.empty(); }, 3000));
        // The clock made both downloads overdue at the same moment, yet the first tick reports
        // just one. The second follows at a later tick without the clock being moved again.
        ASSERT_EQ(1u, g_inetReports.size());
        EXPECT_EQ(first, g_inetReports[0].id);
        EXPECT_EQ(ZEL_INET_TIMED_OUT, g_inetReports[0].result);
        ASSERT_TRUE(RunUntil([] { return g_inetReports.size() == 2; }, 3000));
        EXPECT_EQ(second, g_inetReports[1].id);
        EXPECT_TRUE(LogShows("Download Timeout: " + first));
        EXPECT_TRUE(LogShows("Download Timeout: " + second));
        ASSERT_TRUE(RunUntil(TableEmpty, 3000));
        EXPECT_EQ(2u, g_inetReports.size());
    });
}

// Data keeps coming (each chunk moves the test clock on so that the average
// stays above 10 kB/s and no gap reaches 10 s) until the download is older
// than 1800 s. The watchdog looks once a real second: on a fast host all 20 MB
// are in before its first look and it cuts at the stall, 1904 s; on a slow one
// it looks while the data still comes, as soon as the clock has passed 1800 s.
TEST(InetWatchdog, DurationRuleCutsAfter1800Seconds) {
    ZEL_IN_CHILD([] {
        HttpServer server;
        StartEngine();
        clock::UseTestClock({1700000000, 0}, kStart * kSec);
        // Static because the progress callback below is passed as a plain function pointer and so
        // cannot capture a local.
        static ClockCursor cursor;
        const char *id = InetHttpDlFileAsync(
            server.Url("/bytes?n=30000000&stall_after=20000000").c_str(), RootPath("/tmp/long").c_str(), RecordReport,
            [](const char *, const char *pReqId, uint8_t, void *) {
                InetReqContext *req = InetFindRequest(pReqId);
                // Ties the clock to the data at 10500 bytes a second, just above the 10 kB/s
                // limit: 20000000 bytes put it at 1904 s. The age first exceeds 1800 s at 1801 s,
                // which is 18910500 bytes.
                int64_t sec = req->dataSize / 10500;
                // Moves forward only. Several chunks can fall into the same second, and then the
                // clock stays where it is.
                if (sec * kSec > cursor.offset) cursor.MoveTo(sec);
            },
            nullptr);
        ASSERT_NE(nullptr, id);
        // Small reads (libcurl reads at most 100 buffers per socket event), so
        // that one event never moves the clock by 10 s.
        curl_easy_setopt(InetFindRequest(id)->pEasy, CURLOPT_BUFFERSIZE, 1024L);
        std::string copy = id;
        ASSERT_TRUE(RunUntil([] { return !g_inetReports.empty(); }, 8000));
        EXPECT_EQ(ZEL_INET_TIMED_OUT, g_inetReports[0].result);
        const uint32_t size = g_inetReports[0].size;
        // 1800 * 10500 is 18900000, the least that can have come once the clock stands at 1800 s.
        // The upper bound is where the server stalls.
        EXPECT_GE(size, 1800u * 10500u) << "cut before 1800 s";
        EXPECT_LE(size, 20000000u);
        // The text is checked up to the slash only, as the seconds after it depend on how early
        // the watchdog looked.
        EXPECT_TRUE(LogShows("Download More than 1800 seconds: " + copy + " (" + std::to_string(size / 1000) + "K/"));
        ASSERT_TRUE(RunUntil(TableEmpty, 3000));
    });
}

// Posts record no start: only the stall rule watches them.
TEST(InetWatchdog, PostsAreWatchedForStallsOnly) {
    ZEL_IN_CHILD([] {
        HttpServer server;
        StartEngine();
        clock::UseTestClock({1700000000, 0}, kStart * kSec);
        ClockCursor cursor;
        // This post gets no body byte at all, while the next one gets 10 and then stalls. The
        // difference decides which of them the watchdog can cut.
        std::string silent =
            InetHttpWebServicePostAsync(server.Url("/bytes?n=100&stall_after=0").c_str(), "a=1", RecordReport, nullptr);
        std::string stalled = InetHttpWebServicePostAsync(server.Url("/bytes?n=100&stall_after=10").c_str(), "a=1",
                                                          RecordReport, nullptr);
        ASSERT_TRUE(RunUntil([&] { return InetFindRequest(stalled.c_str())->dataSize == 10; }));
        RunFor(100);
        // 2000 s is past the limits of all three rules. Were posts held to the speed or the
        // duration rule, the wait below would show it in the log text or in a second report.
        cursor.MoveTo(2000);
        ASSERT_TRUE(RunUntil([] { return !g_inetReports.empty(); }, 3000));
        // Two more ticks in which the silent post could be cut; it has to outlive them.
        RunFor(2200);
        ASSERT_EQ(1u, g_inetReports.size());
        EXPECT_EQ(stalled, g_inetReports[0].id);
        EXPECT_EQ(ZEL_INET_TIMED_OUT, g_inetReports[0].result);
        EXPECT_TRUE(LogShows("Download Timeout: " + stalled));
        EXPECT_NE(nullptr, InetFindRequest(silent.c_str()));
        // Nothing else would end the silent post here, and the table would not become empty. The
        // cancel makes a report of its own, which is the second one counted below.
        EXPECT_EQ(0, InetCancelDownload(silent.c_str()));
        ASSERT_TRUE(RunUntil(TableEmpty, 3000));
        EXPECT_EQ(2u, g_inetReports.size());
    });
}

// The engine's timers that are armed on its loop (found by walking the loop).
std::vector<std::string> ActiveEngineTimers() {
    // Pairs a handle with a readable name, so that a failed comparison says which timer was left
    // armed.
    struct Own {
        const uv_handle_t *handle;
        const char *name;
    };
    // Static, so that the lambda given to uv_walk can read it without a capture.
    static const Own own[] = {
        {reinterpret_cast<uv_handle_t *>(&g_uvDlTm), "watchdog"},
        {reinterpret_cast<uv_handle_t *>(&g_uvCurlTm), "engine timer"},
    };
    std::vector<std::string> found;
    uv_walk(
        g_pMainLoop,
        [](uv_handle_t *handle, void *arg) {
            // A timer that exists but is stopped does not count: only an armed one wakes the loop.
            // Timers that are not in the table are passed over further down.
            if (handle->type != UV_TIMER || !uv_is_active(handle)) return;
            auto *names = static_cast<std::vector<std::string> *>(arg);
            bool ours = false;
            for (const Own &o : own) ours = ours || o.handle == handle;
            if (ours) names->push_back(handle == own[0].handle ? own[0].name : own[1].name);
        },
        &found);
    return found;
}

// An idle engine keeps no timer of its own armed, so an idle loop sleeps: the
// watchdog ticks only from the first transfer's start to the last one's end,
// and a stalled download is still cut once, with -28, after an idle spell.
TEST(InetWatchdog, TicksOnlyWhileTransfersRun) {
    ZEL_IN_CHILD([] {
        HttpServer server;
        StartEngine();
        RunFor(20);
        EXPECT_EQ(std::vector<std::string>{}, ActiveEngineTimers());

        std::string quick = InetHttpDlFileAsync(server.Url("/bytes?n=1000").c_str(), RootPath("/tmp/q").c_str(),
                                                RecordReport, nullptr, nullptr);
        // Checked before the loop has run again: starting the request is what arms the watchdog,
        // not a later event.
        EXPECT_TRUE(uv_is_active(reinterpret_cast<uv_handle_t *>(&g_uvDlTm)));
        ASSERT_TRUE(RunUntil([] { return g_inetReports.size() == 1 && TableEmpty(); }));
        EXPECT_EQ(0, g_inetReports[0].result);
        RunFor(20);
        EXPECT_EQ(std::vector<std::string>{}, ActiveEngineTimers());

        // Switched over only now, so the quick download ran on the ordinary clock and the stalled
        // one gets its start time from the test clock.
        clock::UseTestClock({1700000000, 0}, kStart * kSec);
        ClockCursor cursor;
        std::string stalled = InetHttpDlFileAsync(server.Url("/bytes?n=100000&stall_after=1000").c_str(),
                                                  RootPath("/tmp/st").c_str(), RecordReport, nullptr, nullptr);
        ASSERT_TRUE(RunUntil([&] { return InetFindRequest(stalled.c_str())->dataSize == 1000; }));
        EXPECT_TRUE(uv_is_active(reinterpret_cast<uv_handle_t *>(&g_uvDlTm)));
        cursor.MoveTo(11);
        ASSERT_TRUE(RunUntil([] { return g_inetReports.size() == 2; }, 3000));
        EXPECT_EQ(stalled, g_inetReports[1].id);
        EXPECT_EQ(-28, g_inetReports[1].result);
        EXPECT_EQ(1000u, g_inetReports[1].size);
        EXPECT_TRUE(LogShows("Download Speed less than 10k/s: " + stalled + " (1K/11s)"));
        ASSERT_TRUE(RunUntil(TableEmpty, 3000));
        // With the table empty the watchdog must have stopped itself; a further tick could
        // otherwise add a third report or leave the timer armed.
        RunFor(1200);  // past the next tick the watchdog would have had
        EXPECT_EQ(2u, g_inetReports.size());
        EXPECT_EQ(std::vector<std::string>{}, ActiveEngineTimers());
    });
}

TEST(InetEngine, UnInitEndsRunningRequestsOnceAndCanStartAgain) {
    ZEL_IN_CHILD([] {
        HttpServer server;
        StartEngine();
        std::string dl = InetHttpDlFileAsync(server.Url("/bytes?n=100000&stall_after=1000").c_str(),
                                             RootPath("/tmp/u1").c_str(), RecordReport, nullptr, nullptr);
        std::string post =
            InetHttpWebServicePostAsync(server.Url("/bytes?n=100&stall_after=5").c_str(), "x", RecordReport, nullptr);
        // Waits for the download alone, so that there are known bytes to look for in its file; the
        // post only has to be still unfinished.
        ASSERT_TRUE(RunUntil([&] { return InetFindRequest(dl.c_str())->dataSize == 1000; }));
        InetUnInit();
        EXPECT_EQ(nullptr, g_pCurl);
        // Checked straight after the call, without turning the loop: InetUnInit makes the
        // outstanding reports itself before it returns. The table may take some turns of the loop
        // to empty, hence the wait below.
        EXPECT_EQ(2u, g_inetReports.size());
        for (const InetReport &r : g_inetReports) EXPECT_EQ(ZEL_INET_TIMED_OUT, r.result);
        ASSERT_TRUE(RunUntil(TableEmpty));
        EXPECT_EQ(PatternBytes(1000), ReadFile(RootPath("/tmp/u1")));
        // A second stop with no engine running changes nothing; the wait for exactly three reports
        // further down would fail if it reported the old requests again.
        InetUnInit();
        ASSERT_EQ(0, InetInit());
        ASSERT_NE(nullptr, InetHttpDlFileAsync(server.Url("/bytes?n=500").c_str(), RootPath("/tmp/u2").c_str(),
                                               RecordReport, nullptr, nullptr));
        ASSERT_TRUE(RunUntil([] { return g_inetReports.size() == 3 && TableEmpty(); }));
        EXPECT_EQ(0, g_inetReports[2].result);
        InetUnInit();
        // One turn without blocking lets close callbacks still pending from the last stop run.
        uv_run(g_pMainLoop, UV_RUN_NOWAIT);
    });
}

// Calls into the engine from its own callbacks. libcurl refuses calls into
// its multi handle from inside its callbacks (its recursive-call guard), so
// what a progress callback starts is handed to libcurl once libcurl has
// returned, and a cancel made there reports after it.
struct Reentry {
    // The callbacks are plain function pointers, so what they share with the test body is kept in
    // static members. The server stays owned by the test body, which has to keep it alive while
    // requests run.
    static inline HttpServer *server = nullptr;  // the one the callbacks reach
    // True just while a progress callback is inside InetCancelDownload.
    static inline bool inProgress = false;
    static inline bool reportInsideProgress = false;
    // Ids handed out by calls made inside callbacks, or "(null)" where the call was refused, as a
    // std::string must not be built from a null pointer.
    static inline std::string retry;
    static inline std::string second;
    static inline std::string post;
};

void StartWithServer(HttpServer *server) {
    Reentry::server = server;
    StartEngine();
}

void RecordOutsideProgress(const char *pData, uint32_t size, const char *pUrl, const char *pPath, const char *pReqId,
                           int result, void *pUserData) {
    // The loop and its callbacks share one thread, so finding the flag set here means that the
    // report was made from within the cancel call and not after it.
    if (Reentry::inProgress) Reentry::reportInsideProgress = true;
    RecordReport(pData, size, pUrl, pPath, pReqId, result, pUserData);
}

TEST(InetReentry, CancelFromProgressReportsAfterLibcurlAndARetryFromTheReportStarts) {
    ZEL_IN_CHILD([] {
        HttpServer server;
        StartWithServer(&server);
        const char *id = InetHttpDlFileAsync(
            server.Url("/bytes?n=5000000&rate=1000000").c_str(), RootPath("/tmp/r1.bin").c_str(),
            [](const char *d, uint32_t n, const char *u, const char *p, const char *i, int r, void *user) {
                RecordOutsideProgress(d, n, u, p, i, r, user);
                // Starts the retry while the first request is still being reported, so the engine
                // has to cope with a new table entry at that point.
                const char *again =
                    InetHttpDlFileAsync(Reentry::server->Url("/bytes?n=20000").c_str(), RootPath("/tmp/r2.bin").c_str(),
                                        RecordOutsideProgress, nullptr, nullptr);
                Reentry::retry = again ? again : "(null)";
            },
            [](const char *, const char *pReqId, uint8_t, void *) {
                // Waits for the first byte, so that a transfer really under way is cancelled, and
                // does nothing once a report is in.
                if (InetFindRequest(pReqId)->dataSize == 0 || !g_inetReports.empty()) return;
                Reentry::inProgress = true;
                EXPECT_EQ(0, InetCancelDownload(pReqId));
                Reentry::inProgress = false;
            },
            nullptr);
        ASSERT_NE(nullptr, id);
        std::string first = id;
        ASSERT_TRUE(RunUntil([] { return g_inetReports.size() == 2 && TableEmpty(); }));
        // The wait above ends at two reports; this extra time would let a repeated report of the
        // cancelled download show.
        RunFor(200);
        EXPECT_FALSE(Reentry::reportInsideProgress);
        ASSERT_EQ(2u, g_inetReports.size());
        EXPECT_EQ(first, g_inetReports[0].id);
        EXPECT_EQ(ZEL_INET_TIMED_OUT, g_inetReports[0].result);
        EXPECT_EQ(Reentry::retry, g_inetReports[1].id);
        EXPECT_EQ(0, g_inetReports[1].result);
        EXPECT_EQ(PatternBytes(20000), ReadFile(RootPath("/tmp/r2.bin")));
        EXPECT_TRUE(LogShows("Cancel Download: " + first));
    });
}

TEST(InetReentry, DownloadAndPostStartedFromAProgressCallbackGoThrough) {
    ZEL_IN_CHILD([] {
        HttpServer server;
        StartWithServer(&server);
        const char *id = InetHttpDlFileAsync(
            server.Url("/bytes?n=300000&rate=3000000").c_str(), RootPath("/tmp/p1.bin").c_str(), RecordReport,
            [](const char *, const char *, uint8_t, void *) {
                // Lets the callback act once. Since "(null)" is not empty either, a refused start
                // is not tried again at each further progress call.
                if (!Reentry::second.empty()) return;
                const char *dl = InetHttpDlFileAsync(Reentry::server->Url("/bytes?n=40000").c_str(),
                                                     RootPath("/tmp/p2.bin").c_str(), RecordReport, nullptr, nullptr);
                const char *post = InetHttpWebServicePostAsync(Reentry::server->Url("/answer?n=77").c_str(), "a=1",
                                                               RecordReport, nullptr);
                Reentry::second = dl ? dl : "(null)";
                Reentry::post = post ? post : "(null)";
            },
            nullptr);
        ASSERT_NE(nullptr, id);
        std::string first = id;
        ASSERT_TRUE(RunUntil([] { return g_inetReports.size() == 3 && TableEmpty(); }));
        for (const std::string &each : {first, Reentry::second, Reentry::post}) {
            ASSERT_EQ(1u, ReportsOf(each).size()) << each;
            EXPECT_EQ(0, ReportsOf(each)[0].result) << each;
        }
        EXPECT_EQ(PatternBytes(300000), ReadFile(RootPath("/tmp/p1.bin")));
        EXPECT_EQ(PatternBytes(40000), ReadFile(RootPath("/tmp/p2.bin")));
        EXPECT_EQ(PatternBytes(77), ReportsOf(Reentry::post)[0].data.substr(0, 77));
        // One request each for the two downloads and the post: handing them over after libcurl
        // returned did not send any of them twice.
        EXPECT_EQ(3u, server.Requests().size());
    });
}

// InetUnInit from inside each kind of callback: carried out once the callback
// has returned, every request reported once, and the engine starts again.
TEST(InetReentry, UnInitFromACallbackIsCarriedOutAfterIt) {
    // The last value is the nested case: InetUnInit is called from the test body, and the reports
    // it makes call it again.
    enum From { kProgress, kDownloadReport, kPostReport, kReportMadeByUnInit };
    for (From from : {kProgress, kDownloadReport, kPostReport, kReportMadeByUnInit}) {
        ZEL_IN_CHILD([from] {
            HttpServer server;
            StartEngine();
            static int s_calls = 0;
            // Records first and stops afterwards, so the report that triggers the stop is itself
            // counted. It captures nothing, so that it converts to the engine's callback type.
            auto stop = [](const char *d, uint32_t n, const char *u, const char *p, const char *i, int r, void *user) {
                RecordReport(d, n, u, p, i, r, user);
                s_calls++;
                InetUnInit();
            };
            // Two requests that stay running until the engine stops.
            bool stopOnReport = from == kReportMadeByUnInit;
            // In the nested case the two running requests carry the stopping callback themselves;
            // otherwise they only record and a third request sets off the stop.
            std::string stalled = InetHttpDlFileAsync(server.Url("/bytes?n=100000&stall_after=1000").c_str(),
                                                      RootPath("/tmp/st.bin").c_str(),
                                                      stopOnReport ? stop : RecordReport, nullptr, nullptr);
            std::string silent = InetHttpWebServicePostAsync(server.Url("/bytes?n=100&stall_after=0").c_str(), "x",
                                                             stopOnReport ? stop : RecordReport, nullptr);
            ASSERT_TRUE(RunUntil([&] { return InetFindRequest(stalled.c_str())->dataSize == 1000; }));
            std::string trigger;
            if (from == kProgress) {
                trigger = InetHttpDlFileAsync(
                    server.Url("/bytes?n=300000&rate=3000000").c_str(), RootPath("/tmp/t.bin").c_str(), RecordReport,
                    [](const char *, const char *, uint8_t, void *) {
                        // Progress can be called many times for one transfer; the counter lets
                        // only the first call stop the engine.
                        if (s_calls++ == 0) InetUnInit();
                    },
                    nullptr);
            } else if (from == kDownloadReport) {
                trigger = InetHttpDlFileAsync(server.Url("/bytes?n=1000").c_str(), RootPath("/tmp/t.bin").c_str(), stop,
                                              nullptr, nullptr);
            } else if (from == kPostReport) {
                trigger = InetHttpWebServicePostAsync(server.Url("/answer?n=10").c_str(), "x", stop, nullptr);
            }
            if (from == kReportMadeByUnInit) InetUnInit();
            // The stop may be put off until the callback has returned, so the test waits for the
            // multi handle to go instead of checking it at once.
            ASSERT_TRUE(RunUntil([] { return g_pCurl == nullptr && TableEmpty(); })) << from;
            RunFor(200);
            EXPECT_EQ(1u, ReportsOf(stalled).size()) << from;
            EXPECT_EQ(ZEL_INET_TIMED_OUT, ReportsOf(stalled)[0].result) << from;
            EXPECT_EQ(1u, ReportsOf(silent).size()) << from;
            EXPECT_EQ(ZEL_INET_TIMED_OUT, ReportsOf(silent)[0].result) << from;
            // Empty in the nested case, which has no third request. Its result is left unchecked
            // because it differs: the progress case is cut short by the stop, while the other two
            // have already ended by themselves.
            if (!trigger.empty()) {
                EXPECT_EQ(1u, ReportsOf(trigger).size()) << from;
            }
            EXPECT_TRUE(ReadFile(RootPath("/tmp/st.bin")) == PatternBytes(1000)) << from;
            ASSERT_EQ(0, InetInit());
            // Two or three reports are in by now, depending on the case, so the next download is
            // counted from here.
            size_t before = g_inetReports.size();
            ASSERT_NE(nullptr, InetHttpDlFileAsync(server.Url("/bytes?n=500").c_str(), RootPath("/tmp/u.bin").c_str(),
                                                   RecordReport, nullptr, nullptr));
            ASSERT_TRUE(RunUntil([&] { return g_inetReports.size() == before + 1 && TableEmpty(); }));
            EXPECT_EQ(0, g_inetReports.back().result);
            InetUnInit();
            uv_run(g_pMainLoop, UV_RUN_NOWAIT);
        });
    }
}

// The engine is the loop's: a second thread's calls are refused with a
// LOG_Error line and change nothing, while the loop goes on.
TEST(InetThreads, CallsFromAnotherThreadAreRefused) {
    ZEL_IN_CHILD([] {
        HttpServer server;
        StartEngine();
        std::string running = InetHttpDlFileAsync(server.Url("/bytes?n=400000&rate=1000000").c_str(),
                                                  RootPath("/tmp/loop.bin").c_str(), RecordReport, nullptr, nullptr);
        std::string url = server.Url("/bytes?n=1000");
        std::string dest = RootPath("/tmp/other.bin");
        // Atomic because the other thread writes them while the loop's thread reads.
        std::atomic<bool> done{false};
        std::atomic<int> started{0};
        std::thread other([&] {
            for (int i = 0; i < 1000; i++) {
                if (InetHttpDlFileAsync(url.c_str(), dest.c_str(), RecordReport, nullptr, nullptr) != nullptr)
                    started++;
                if (InetHttpWebServicePostAsync(url.c_str(), "x", RecordReport, nullptr) != nullptr) started++;
                // Aimed at the running download. Had it been carried out, that download would not
                // end with result 0 and all its 400000 bytes.
                InetCancelDownload(running.c_str());
            }
            // Comes last, after the 1000 rounds of requests. The multi handle still being there at
            // the end shows that this stop was refused too.
            InetUnInit();
            done = true;
        });
        // The loop keeps turning while the other thread calls in, so refused calls and a live
        // transfer really overlap.
        ASSERT_TRUE(RunUntil([&] { return done.load(); }, 8000));
        other.join();
        EXPECT_EQ(0, started.load());
        ASSERT_TRUE(RunUntil([] { return !g_inetReports.empty() && TableEmpty(); }));
        ASSERT_EQ(1u, g_inetReports.size());
        EXPECT_EQ(running, g_inetReports[0].id);
        EXPECT_EQ(0, g_inetReports[0].result);
        EXPECT_EQ(PatternBytes(400000), ReadFile(RootPath("/tmp/loop.bin")));
        EXPECT_NE(nullptr, g_pCurl);
        EXPECT_FALSE(FileExists(dest));
        // Just the running download reached the server; none of the 2000 refused starts was queued
        // and sent later.
        EXPECT_EQ(1u, server.Requests().size());
        EXPECT_TRUE(LogShows("InetHttpDlFileAsync called outside the loop's thread"));
        EXPECT_TRUE(LogShows("InetCancelDownload called outside the loop's thread"));
        EXPECT_TRUE(LogShows("InetUnInit called outside the loop's thread"));
    });
}

}  // namespace
}  // namespace zel::test
