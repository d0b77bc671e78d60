// Every allocation of the log, post and download paths failed in turn, each
// in a process of its own (fault_sweep.h): the process lives, the path
// reports its failure the way its family does (a lost line, NULL from the
// call, one report with a result code) and works again once memory is back.
// Under the ASan build each child's leak check also runs.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "common/clock.h"
#include "fault_sweep.h"
#include "inet_async_test_util.h"
#include "log_test_util.h"

namespace zel::test {
namespace {

using alloc::Exempt;

// RecordReport, with the test's own bookkeeping kept out of the count.
void ExemptReport(const char *pData, uint32_t size, const char *pUrl, const char *pPath, const char *pReqId, int result,
                  void *pUserData) {
    Exempt e;
    RecordReport(pData, size, pUrl, pPath, pReqId, result, pUserData);
}

// The allocator itself: only the armed call fails, nothing is counted when
// disarmed or inside an Exempt scope, and operator new throws.
TEST(FailAlloc, FailsOnlyTheArmedCall) {
    ZEL_IN_CHILD([] {
        alloc::Arm(3);
        void *a = std::malloc(8);
        void *b = std::calloc(2, 8);
        void *c = std::malloc(8);
        void *d = std::realloc(nullptr, 8);
        long calls = alloc::Disarm();
        EXPECT_NE(nullptr, a);
        EXPECT_NE(nullptr, b);
        EXPECT_EQ(nullptr, c);
        EXPECT_NE(nullptr, d);
        EXPECT_EQ(4, calls);
        EXPECT_TRUE(alloc::Failed());
        std::free(a);
        std::free(b);
        std::free(d);

        alloc::Arm(1);
        {
            Exempt e;
            std::string kept(100, 'x');
            EXPECT_EQ(0, alloc::Calls());
        }
        bool threw = false;
        try {
            auto *p = new std::string(100, 'y');
            delete p;
        } catch (const std::bad_alloc &) {
            threw = true;
        }
        alloc::Disarm();
        EXPECT_TRUE(threw);
        void *after = std::malloc(8);
        EXPECT_NE(nullptr, after);
        std::free(after);
    });
}

// A line through the front (formatting, the queue) and the output thread (the
// console and the file). A line may be lost; the log goes on with the next.
TEST(AllocFaults, LogLine) {
    Sweep([](long failAt) {
        InitLog("");
        ZEL_RunLogService();
        ZEL_LOG(LOG_Info, "warm\n");
        ASSERT_TRUE(WaitItemsWritten(1));
        alloc::Arm(failAt);
        ZEL_LOG(LOG_Error, "line %d of %s\n", 2, "the sweep");
        ZEL_LogStrWithoutPrint(LOG_Warn, "file only\n");
        {
            Exempt e;
            WaitFor([] { return g_itemsWritten.load() >= 3 && LogConsoleBacklog() == 0; }, 1000);
        }
        alloc::Disarm();
        ZEL_LOG(LOG_Info, "after the fault\n");
        ASSERT_TRUE(WaitFor([] { return ChildConsole().find("after the fault") != std::string::npos; }))
            << ChildConsole();
        ASSERT_TRUE(WaitFor([] { return ReadFile(OwnLogFile()).find("after the fault") != std::string::npos; }));
    });
}

// One post or download against a real server (started once, by the parent).
// A first transfer runs unarmed, as on a device that has run for a while:
// libuv ends the process when it cannot start its thread pool or grow its
// table of watched descriptors (its own rule), and both happen only once.
// The armed transfer either returns NULL or is reported exactly once, by
// libcurl or, when libcurl lost track of it, by the watchdog (the test clock
// moves past its rules); then a transfer without a fault goes through.
const char *StartTransfer(const std::string &url, bool download, InetResultCb cb) {
    std::string dest;
    {
        Exempt e;
        dest = RootPath("/tmp/dl_fault.bin");
    }
    return download ? InetHttpDlFileAsync(url.c_str(), dest.c_str(), cb, nullptr, nullptr)
                    : InetHttpWebServicePostAsync(url.c_str(), "a=1", cb, nullptr);
}

void PostOrDownload(long failAt, const std::string &url, bool download) {
    StartEngine();
    clock::UseTestClock({1700000000, 0}, 5000LL * 1000000000LL);
    ASSERT_NE(nullptr, StartTransfer(url, download, RecordReport));
    ASSERT_TRUE(RunUntil([] { return !g_inetReports.empty() && TableEmpty(); }));
    g_inetReports.clear();

    alloc::Arm(failAt);
    const char *id = StartTransfer(url, download, ExemptReport);
    auto reported = [] { return !g_inetReports.empty() && TableEmpty(); };
    if (id != nullptr && !RunUntil(reported, 3000)) {
        std::printf("no report within 3 s: moving the clock past the watchdog's rules\n");
        clock::AdvanceTestClock(11LL * 1000000000LL);
        if (!RunUntil(reported, 2000)) {
            clock::AdvanceTestClock(1800LL * 1000000000LL);
            RunUntil(reported, 2000);
        }
    }
    alloc::Disarm();
    RunFor(100);
    if (id == nullptr) {
        EXPECT_TRUE(g_inetReports.empty());
    } else {
        ASSERT_EQ(1u, g_inetReports.size()) << "one report per transfer";
        EXPECT_TRUE(TableEmpty());
        if (!alloc::Failed()) {
            EXPECT_EQ(0, g_inetReports[0].result);
        }
    }
    g_inetReports.clear();
    ASSERT_NE(nullptr, StartTransfer(url, download, RecordReport));
    ASSERT_TRUE(RunUntil(reported));
    ASSERT_EQ(1u, g_inetReports.size());
    EXPECT_EQ(0, g_inetReports[0].result);
    InetUnInit();
}

// Through libcurl some failed allocations leave a transfer that nothing
// reports (see docs/robustness.md), so these run from scripts/faults.sh, which
// lists what it finds, and not in the ordinary suite.
bool WholeTransferSweeps() {
    const char *v = std::getenv("ZEL_FAULTS_TRANSFERS");
    return v != nullptr && std::string(v) == "1";
}

TEST(AllocFaults, Post) {
    if (!WholeTransferSweeps()) GTEST_SKIP() << "scripts/faults.sh runs it (ZEL_FAULTS_TRANSFERS=1)";
    HttpServer server;
    std::string url = server.Url("/answer?n=3");
    Sweep([&](long failAt) { PostOrDownload(failAt, url, false); });
}

TEST(AllocFaults, Download) {
    if (!WholeTransferSweeps()) GTEST_SKIP() << "scripts/faults.sh runs it (ZEL_FAULTS_TRANSFERS=1)";
    HttpServer server;
    std::string url = server.Url("/bytes?n=5000");
    Sweep([&](long failAt) { PostOrDownload(failAt, url, true); });
}

// Every allocation of the call that starts a transfer, in the calling thread
// only, so that the same call fails each run: the call returns NULL and nothing
// is reported, or the transfer starts and is reported once.
void FailInStart(long failAt, const std::string &url, bool download) {
    StartEngine();
    alloc::Arm(failAt, true);
    const char *id = StartTransfer(url, download, RecordReport);
    alloc::Disarm();
    if (id == nullptr) {
        RunFor(200);
        EXPECT_TRUE(g_inetReports.empty());
        EXPECT_TRUE(TableEmpty());
    } else {
        ASSERT_TRUE(RunUntil([] { return !g_inetReports.empty() && TableEmpty(); }));
        RunFor(100);
        EXPECT_EQ(1u, g_inetReports.size());
    }
    g_inetReports.clear();
    ASSERT_NE(nullptr, StartTransfer(url, download, RecordReport));
    ASSERT_TRUE(RunUntil([] { return !g_inetReports.empty() && TableEmpty(); }));
    EXPECT_EQ(0, g_inetReports[0].result);
    InetUnInit();
}

TEST(AllocFaults, StartOfAPost) {
    HttpServer server;
    std::string url = server.Url("/answer?n=3");
    Sweep([&](long failAt) { FailInStart(failAt, url, false); }, false);
}

TEST(AllocFaults, StartOfADownload) {
    HttpServer server;
    std::string url = server.Url("/bytes?n=5000");
    Sweep([&](long failAt) { FailInStart(failAt, url, true); }, false);
}

}  // namespace
}  // namespace zel::test
