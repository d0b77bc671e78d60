// Transfers and the loop's turns: each turn hands the transfers at most their
// share of data (what comes after waits, paused, for the next turn), and a
// working file is copied to its destination in libuv's pool. Whatever the
// share: the same bytes, the reports in their order, one report per transfer.
#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <map>

#include "inet_async_test_util.h"

namespace zel::test {
namespace {

bool TmpHasRoomForWorkingFiles() {
    return GetPartitionFreeSize((RootPath("/tmp") + "/").c_str()) >= 100u * 1024u * 1024u;
}

// What the transfers' callbacks saw, in order: progress and reports of every
// request, and the bytes each turn of the loop handed to files and answers
// (counted between two check phases, and at each report, since a post is
// released in the turn that ends it).
struct TurnLog {
    struct Event {
        std::string id;
        bool report;
        int percent;
    };
    static inline std::vector<Event> events;
    static inline std::map<std::string, uint32_t> counted;  // bytes of each request so far
    static inline uint32_t thisTurn = 0;
    static inline uint32_t largestTurn = 0;
    // A working file's destination at its report: what the callback finds there.
    static inline std::map<std::string, std::string> destinationAtReport;
    static inline std::map<std::string, bool> workingFileAtReport;

    static void Count(const std::string &id, uint32_t size) {
        uint32_t &last = counted[id];
        thisTurn += size - last;
        last = size;
    }
    static void OnCheck(uv_check_t *) {
        ReqHandleItem *item = nullptr;
        ReqHandleItem *tmp = nullptr;
        HASH_ITER(hh, g_ReqHandleTbl, item, tmp) {
            Count(item->pReqId, item->pReq->dataSize);
        }
        largestTurn = std::max(largestTurn, thisTurn);
        thisTurn = 0;
    }
    static void OnReport(const char *d, uint32_t n, const char *u, const char *p, const char *i, int r, void *user) {
        Count(i, n);
        events.push_back({i, true, 0});
        if (std::string(p).rfind(RootPath("/mnt/UDISK"), 0) == 0) {
            destinationAtReport[i] = ReadFile(p);
            workingFileAtReport[i] = !FolderEntries(RootPath("/tmp/dl")).empty();
        }
        RecordReport(d, n, u, p, i, r, user);
    }
    static void OnProgress(const char *, const char *i, uint8_t percent, void *) {
        events.push_back({i, false, percent});
    }
};

uv_check_t g_meter;

void StartMeter() {
    uv_check_init(g_pMainLoop, &g_meter);
    uv_check_start(&g_meter, TurnLog::OnCheck);
    uv_unref(reinterpret_cast<uv_handle_t *>(&g_meter));
}

// Every request's progress comes before its one report, in percents that
// never go back.
void ExpectOrderedReports(const std::vector<std::string> &ids) {
    for (const std::string &id : ids) {
        bool reported = false;
        int percent = 0;
        for (const TurnLog::Event &e : TurnLog::events) {
            if (e.id != id) continue;
            EXPECT_FALSE(reported) << id << ": something after its report";
            if (e.report) {
                reported = true;
            } else {
                EXPECT_GE(e.percent, percent) << id;
                percent = e.percent;
            }
        }
        EXPECT_TRUE(reported) << id;
    }
}

// The smallest shares: one chunk a turn (TurnMaxBytes = 1) and a turn of one
// microsecond. Downloads (plain, through a working file, without a length,
// over TLS) and a post run at once from a server that sends as fast as it
// can: each ends once with every byte in place, the working file's report
// comes after its copy, and with TurnMaxBytes = 1 no turn of the loop hands
// over more than libcurl's largest chunk.
TEST(InetTurnShare, EveryTransferGetsItsBytesAcrossManyShortTurns) {
    for (const char *share : {"TurnMaxBytes = 1;", "TurnMaxUs = 1;"}) {
        ZEL_IN_CHILD([share] {
            TestCa ca = MakeTestCa(RootPath("/ca"));
            HttpServer server;
            HttpServer tlsServer(&ca);
            StartEngine(ca.caFile, share);
            StartMeter();
            const uint32_t n = 600000;
            bool working = TmpHasRoomForWorkingFiles();
            struct Job {
                std::string url;
                std::string dest;  // "" for the post
            } jobs[] = {
                {server.Url("/bytes?n=600000"), RootPath("/tmp/plain.bin")},
                {server.Url("/bytes?n=600000"), RootPath(working ? "/mnt/UDISK/work.bin" : "/tmp/work.bin")},
                {server.Url("/bytes?n=600000&nolength=1"), RootPath("/tmp/chunked.bin")},
                {tlsServer.Url("/bytes?n=600000"), RootPath("/tmp/tls.bin")},
                {server.Url("/answer?n=600000"), ""},
            };
            std::vector<std::string> ids;
            for (const Job &job : jobs) {
                const char *id = job.dest.empty()
                                     ? InetHttpWebServicePostAsync(job.url.c_str(), "a=1", TurnLog::OnReport, nullptr)
                                     : InetHttpDlFileAsync(job.url.c_str(), job.dest.c_str(), TurnLog::OnReport,
                                                           TurnLog::OnProgress, nullptr);
                ASSERT_NE(nullptr, id) << job.url;
                ids.push_back(id);
            }
            ASSERT_TRUE(RunUntil([] { return g_inetReports.size() == 5 && TableEmpty(); }, 15000)) << share;
            RunFor(100);
            for (size_t k = 0; k < ids.size(); k++) {
                std::vector<InetReport> reports = ReportsOf(ids[k]);
                ASSERT_EQ(1u, reports.size()) << share << " " << jobs[k].url;
                EXPECT_EQ(0, reports[0].result) << share << " " << jobs[k].url;
                EXPECT_EQ(n, reports[0].size) << share << " " << jobs[k].url;
                if (jobs[k].dest.empty()) {
                    EXPECT_TRUE(reports[0].data.substr(0, n) == PatternBytes(n)) << share;
                } else {
                    EXPECT_TRUE(ReadFile(jobs[k].dest) == PatternBytes(n)) << share << " " << jobs[k].dest;
                }
            }
            ExpectOrderedReports({ids[0], ids[1], ids[2], ids[3]});
            if (working) {
                EXPECT_TRUE(TurnLog::destinationAtReport[ids[1]] == PatternBytes(n)) << share;
                EXPECT_FALSE(TurnLog::workingFileAtReport[ids[1]]) << share;
            }
            EXPECT_TRUE(FolderEntries(RootPath("/tmp/dl")).empty());
            EXPECT_GT(g_InetPauses, 0u) << share;
            if (std::string(share) == "TurnMaxBytes = 1;") {
                EXPECT_LE(TurnLog::largestTurn, static_cast<uint32_t>(CURL_MAX_WRITE_SIZE));
            }
        });
    }
}

// Starts beyond the turn's TurnMaxStarts get their identifier at once and are
// handed to libcurl in the turns that follow, in the order they were made,
// two a turn; each then ends once with its bytes.
struct StartLog {
    static inline std::vector<std::string> ids;
    static inline std::vector<size_t> handedOver;  // per turn: how many left the waiting list
    static inline bool inOrder = true;
    static size_t HandedOver() {
        size_t n = 0;
        for (const std::string &id : ids) {
            InetReqContext *req = InetFindRequest(id.c_str());
            if (req != nullptr && req->pending) break;
            n++;
        }
        // None after the first still waiting may have gone ahead of it.
        for (size_t k = n; k < ids.size(); k++) {
            InetReqContext *req = InetFindRequest(ids[k].c_str());
            if (req == nullptr || !req->pending) inOrder = false;
        }
        return n;
    }
    static void OnCheck(uv_check_t *) { handedOver.push_back(HandedOver()); }
};

TEST(InetTurnShare, StartsBeyondTheTurnsShareFollowInTheNextTurns) {
    ZEL_IN_CHILD([] {
        HttpServer server;
        StartEngine("", "TurnMaxStarts = 2;");
        for (int k = 0; k < 6; k++) {
            std::string n = std::to_string(10000 + k);
            const char *id =
                InetHttpDlFileAsync(server.Url("/bytes?n=" + n).c_str(),
                                    RootPath("/tmp/start" + std::to_string(k)).c_str(), RecordReport, nullptr, nullptr);
            ASSERT_NE(nullptr, id);
            StartLog::ids.push_back(id);
        }
        StartLog::handedOver.push_back(StartLog::HandedOver());
        uv_check_t check;
        uv_check_init(g_pMainLoop, &check);
        uv_check_start(&check, StartLog::OnCheck);
        uv_unref(reinterpret_cast<uv_handle_t *>(&check));
        ASSERT_TRUE(RunUntil([] { return g_inetReports.size() == 6 && TableEmpty(); }));
        uv_check_stop(&check);
        EXPECT_EQ(2u, StartLog::handedOver.front());
        for (size_t t = 1; t < StartLog::handedOver.size(); t++) {
            EXPECT_LE(StartLog::handedOver[t], StartLog::handedOver[t - 1] + 2) << "turn " << t;
        }
        EXPECT_TRUE(StartLog::inOrder);
        for (int k = 0; k < 6; k++) {
            std::vector<InetReport> reports = ReportsOf(StartLog::ids[k]);
            ASSERT_EQ(1u, reports.size()) << k;
            EXPECT_EQ(0, reports[0].result) << k;
            EXPECT_TRUE(ReadFile(RootPath("/tmp/start" + std::to_string(k))) == PatternBytes(10000 + k)) << k;
        }
        EXPECT_EQ(6u, server.Requests().size());
    });
}

// A cancel or InetUnInit while the transfer waits paused for its turn: -28 at
// once and nothing after it, no byte written after it (a destination written
// directly keeps exactly the bytes reported), a working file's destination
// left as it was, and everything released.
TEST(InetTurnShare, CancelOrUnInitWhilePausedReportsOnce) {
    enum How { kCancel, kUnInit };
    for (const char *where : {"/tmp/paused.bin", "/mnt/UDISK/paused.bin"}) {
        for (How how : {kCancel, kUnInit}) {
            ZEL_IN_CHILD([where, how] {
                HttpServer server;
                StartEngine("", "TurnMaxBytes = 1;");
                std::string dest = RootPath(where);
                bool working = InetUseWorkingFile(dest.c_str(), GetPartitionFreeSize((RootPath("/tmp") + "/").c_str()));
                const char *id = InetHttpDlFileAsync(server.Url("/bytes?n=5000000").c_str(), dest.c_str(), RecordReport,
                                                     nullptr, nullptr);
                ASSERT_NE(nullptr, id);
                std::string copy = id;
                ASSERT_TRUE(RunUntil([&] {
                    InetReqContext *req = InetFindRequest(copy.c_str());
                    return req->paused && req->dataSize > 0;
                }));
                uint32_t written = InetFindRequest(copy.c_str())->dataSize;
                if (how == kCancel) {
                    EXPECT_EQ(0, InetCancelDownload(copy.c_str()));
                } else {
                    InetUnInit();
                    EXPECT_EQ(nullptr, g_pCurl);
                }
                ASSERT_EQ(1u, g_inetReports.size()) << where << " " << how;
                EXPECT_EQ(ZEL_INET_TIMED_OUT, g_inetReports[0].result);
                EXPECT_EQ(written, g_inetReports[0].size);
                ASSERT_TRUE(RunUntil(TableEmpty)) << where << " " << how;
                RunFor(200);
                EXPECT_EQ(1u, g_inetReports.size()) << where << " " << how;
                if (working) {
                    EXPECT_FALSE(FileExists(dest)) << where << " " << how;
                } else {
                    EXPECT_TRUE(ReadFile(dest) == PatternBytes(written)) << where << " " << how;
                }
                EXPECT_TRUE(FolderEntries(RootPath("/tmp/dl")).empty()) << where << " " << how;
                if (how == kUnInit) {
                    // Started again, the engine's turns work as before.
                    ASSERT_EQ(0, InetInit());
                    ASSERT_NE(nullptr,
                              InetHttpDlFileAsync(server.Url("/bytes?n=100000").c_str(),
                                                  RootPath("/tmp/again.bin").c_str(), RecordReport, nullptr, nullptr));
                    ASSERT_TRUE(RunUntil([] { return g_inetReports.size() == 2 && TableEmpty(); }));
                    EXPECT_EQ(0, g_inetReports[1].result);
                    EXPECT_TRUE(ReadFile(RootPath("/tmp/again.bin")) == PatternBytes(100000));
                }
            });
        }
    }
}

// The copy of a working file in its place: it notes the thread it runs on and
// waits (at most 3 s) until the test lets it go on, so that the test can act
// while it runs.
struct CopyGate {
    static inline pthread_t loopThread;
    static inline std::atomic<int> calls{0};
    static inline std::atomic<bool> onLoopThread{false};
    static inline std::atomic<bool> started{false};
    static inline std::atomic<bool> go{false};

    static int Copy(const char *pSrcPath, const char *pDstPath) {
        calls++;
        onLoopThread = pthread_equal(pthread_self(), loopThread) != 0;
        started = true;
        for (int waited = 0; waited < 3000 && !go; waited++) usleep(1000);
        return CopyFile(pSrcPath, pDstPath);
    }
    static void Install() {
        loopThread = pthread_self();
        g_pInetCopyFile = Copy;
    }
};

// The loop goes on while a working file is copied, and the report comes once
// the copy is done, with the destination complete and the working file gone.
TEST(InetCopyOffTheLoop, TheLoopRunsDuringTheCopyAndTheReportFollowsIt) {
    if (!TmpHasRoomForWorkingFiles()) GTEST_SKIP() << "less than 100 MiB free under /tmp";
    ZEL_IN_CHILD([] {
        HttpServer server;
        StartEngine();
        CopyGate::Install();
        std::string dest = RootPath("/mnt/UDISK/copied.bin");
        const char *id = InetHttpDlFileAsync(server.Url("/bytes?n=300000").c_str(), dest.c_str(), TurnLog::OnReport,
                                             nullptr, nullptr);
        ASSERT_NE(nullptr, id);
        std::string copy = id;
        ASSERT_TRUE(RunUntil([] { return CopyGate::started.load(); }));
        EXPECT_FALSE(CopyGate::onLoopThread.load());
        // The loop keeps turning meanwhile; the request waits for its copy.
        RunFor(100);
        EXPECT_TRUE(g_inetReports.empty());
        EXPECT_NE(nullptr, InetFindRequest(copy.c_str()));
        CopyGate::go = true;
        ASSERT_TRUE(RunUntil([] { return g_inetReports.size() == 1 && TableEmpty(); }));
        EXPECT_EQ(0, g_inetReports[0].result);
        EXPECT_EQ(300000u, g_inetReports[0].size);
        EXPECT_TRUE(TurnLog::destinationAtReport[copy] == PatternBytes(300000));
        EXPECT_FALSE(TurnLog::workingFileAtReport[copy]);
        EXPECT_EQ(1, CopyGate::calls.load());
    });
}

// A cancel or InetUnInit while one working file is being copied and another
// waits behind it (one pool thread): both get -28 at once and nothing after.
// The copy under way runs to its end, so its destination gets the whole
// download (never a part of it); the one that had not begun is not made, so
// its destination stays as it was. Both working files go.
TEST(InetCopyOffTheLoop, CancelOrUnInitDuringTheCopy) {
    if (!TmpHasRoomForWorkingFiles()) GTEST_SKIP() << "less than 100 MiB free under /tmp";
    enum How { kCancel, kUnInit };
    for (How how : {kCancel, kUnInit}) {
        ZEL_IN_CHILD([how] {
            ASSERT_EQ(0, setenv("UV_THREADPOOL_SIZE", "1", 1));
            HttpServer server;
            StartEngine();
            CopyGate::Install();
            std::string destA = RootPath("/mnt/UDISK/a.bin");
            std::string destB = RootPath("/mnt/UDISK/b.bin");
            WriteFile(destB, "as it was");
            std::string a = InetHttpDlFileAsync(server.Url("/bytes?n=300000").c_str(), destA.c_str(), RecordReport,
                                                nullptr, nullptr);
            ASSERT_TRUE(RunUntil([] { return CopyGate::started.load(); })) << how;
            std::string b = InetHttpDlFileAsync(server.Url("/bytes?n=200000").c_str(), destB.c_str(), RecordReport,
                                                nullptr, nullptr);
            // b's transfer ends; its file waits behind a's copy for the pool.
            ASSERT_TRUE(RunUntil([&] { return InetFindRequest(b.c_str())->pEasy == nullptr; })) << how;
            EXPECT_TRUE(g_inetReports.empty()) << how;
            if (how == kCancel) {
                EXPECT_EQ(0, InetCancelDownload(a.c_str()));
                EXPECT_EQ(0, InetCancelDownload(b.c_str()));
            } else {
                InetUnInit();
            }
            ASSERT_EQ(2u, g_inetReports.size()) << how;
            for (const InetReport &r : g_inetReports) EXPECT_EQ(ZEL_INET_TIMED_OUT, r.result) << how;
            CopyGate::go = true;
            ASSERT_TRUE(RunUntil(TableEmpty)) << how;
            RunFor(200);
            EXPECT_EQ(1u, ReportsOf(a).size()) << how;
            EXPECT_EQ(1u, ReportsOf(b).size()) << how;
            EXPECT_TRUE(ReadFile(destA) == PatternBytes(300000)) << how;
            EXPECT_EQ("as it was", ReadFile(destB)) << how;
            EXPECT_EQ(1, CopyGate::calls.load()) << how;
            EXPECT_TRUE(FolderEntries(RootPath("/tmp/dl")).empty()) << how;
        });
    }
}

}  // namespace
}  // namespace zel::test
