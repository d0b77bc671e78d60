// Asynchronous downloads against a real HTTP(S) server on 127.0.0.1: where the
// bytes go, the names of the destination and the working file, cancelling,
// failures of the network and of the disk.
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>
#include <uuid/uuid.h>

#include <cstdlib>
#include <random>
#include <set>

#include "inet_async_test_util.h"

namespace zel::test {
namespace {

constexpr uint64_t kMiB = 1024 * 1024;

bool TmpHasRoomForWorkingFiles() {
    return GetPartitionFreeSize((RootPath("/tmp") + "/").c_str()) >= 100 * kMiB;
}

TEST(InetDownloadNames, DestinationAndWorkingPath) {
    struct Case {
        const char *url;
        const char *path;
        const char *expected;
    } cases[] = {
        {"http://h/a/b.bin", nullptr, "./b.bin"},
        {"http://h/a/b.bin", "", "./b.bin"},
        {"nourlslash", nullptr, "./nourlslash"},
        {"http://h/a/b.bin", "/data/fw.img", "/data/fw.img"},
    };
    for (const Case &c : cases) {
        char dl[kInetPathMax];
        ASSERT_TRUE(InetBuildDestination(c.url, c.path, dl)) << c.url;
        EXPECT_STREQ(c.expected, dl) << c.url;
    }
    char tmp[kInetPathMax];
    ASSERT_TRUE(InetBuildWorkingPath("/data/fw.img", "U", tmp));
    EXPECT_EQ(RootPath("/tmp/dl/fw.img_U.dl"), tmp);
    ASSERT_TRUE(InetBuildWorkingPath("nameonly", "U", tmp));
    EXPECT_EQ(RootPath("/tmp/dl/nameonly_U.dl"), tmp);

    // 255 characters fit, 256 do not; nothing is cut short.
    char dl[kInetPathMax];
    std::string fits = "/" + std::string(254, 'a');
    EXPECT_TRUE(InetBuildDestination("u", fits.c_str(), dl));
    EXPECT_EQ(fits, dl);
    std::string tooLong = "/" + std::string(255, 'a');
    EXPECT_FALSE(InetBuildDestination("u", tooLong.c_str(), dl));
    EXPECT_FALSE(InetBuildDestination(("http://h/" + std::string(254, 'b')).c_str(), nullptr, dl));
    std::string longName = "/data/" + std::string(240, 'c');
    EXPECT_FALSE(InetBuildWorkingPath(longName.c_str(), "0123456789abcdef0123456789abcdef0123", tmp));
}

TEST(InetDownloadNames, WorkingFileNeedsRoomAndADestinationOutsideTmp) {
    struct Case {
        std::string dl;
        uint64_t freeBytes;
        bool working;
    } cases[] = {
        {"/data/fw.img", 104857600, true},
        {"/data/fw.img", 104857599, false},
        {"/data/fw.img", 0, false},
        {RootPath("/tmp/fw.img"), 1ull << 40, false},
        {RootPath("/tmpx/fw.img"), 1ull << 40, true},
        {"./fw.img", 104857600, true},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(c.working, InetUseWorkingFile(c.dl.c_str(), c.freeBytes)) << c.dl << " " << c.freeBytes;
    }
}

TEST(InetDownload, StraightToTmpHoldsTheBytes) {
    ZEL_IN_CHILD([] {
        HttpServer server;
        StartEngine();
        std::string dest = RootPath("/tmp/direct.bin");
        const char *id = InetHttpDlFileAsync(server.Url("/bytes?n=300000").c_str(), dest.c_str(), RecordReport,
                                             RecordPercent, reinterpret_cast<void *>(0x5a));
        ASSERT_NE(nullptr, id);
        std::string idCopy = id;
        EXPECT_EQ(36u, idCopy.size());
        EXPECT_EQ(std::string::npos, idCopy.find_first_not_of("0123456789abcdef-"));
        ASSERT_TRUE(RunUntil([] { return !g_inetReports.empty() && TableEmpty(); }));
        ASSERT_EQ(1u, g_inetReports.size());
        const InetReport &r = g_inetReports[0];
        EXPECT_EQ(0, r.result);
        EXPECT_FALSE(r.hasData);
        EXPECT_EQ(300000u, r.size);
        EXPECT_EQ(dest, r.path);
        EXPECT_EQ(idCopy, r.id);
        EXPECT_EQ(reinterpret_cast<void *>(0x5a), r.user);
        EXPECT_EQ(PatternBytes(300000), ReadFile(dest));
        ASSERT_FALSE(g_inetPercents.empty());
        EXPECT_EQ(100, g_inetPercents.back());
        EXPECT_TRUE(FolderEntries(RootPath("/tmp/dl")).empty());
        EXPECT_TRUE(LogShows("Download(0): " + idCopy));
        // Query values are masked in the log.
        EXPECT_TRUE(LogShows("Begin Download: " + server.Url("/bytes?n=***") + " --> " + dest));
    });
}

TEST(InetDownload, ThroughTheWorkingFileToADestinationOutsideTmp) {
    if (!TmpHasRoomForWorkingFiles()) GTEST_SKIP() << "less than 100 MiB free under /tmp";
    ZEL_IN_CHILD([] {
        HttpServer server;
        StartEngine();
        std::string dest = RootPath("/mnt/UDISK/fw.img");
        static std::string s_id;
        static bool s_sawWorkingFile = false;
        const char *id = InetHttpDlFileAsync(
            server.Url("/bytes?n=400000&rate=2000000").c_str(), dest.c_str(), RecordReport,
            [](const char *, const char *, uint8_t, void *) {
                if (!s_id.empty() && FileExists(RootPath("/tmp/dl/fw.img_" + s_id + ".dl"))) s_sawWorkingFile = true;
            },
            nullptr);
        ASSERT_NE(nullptr, id);
        s_id = id;
        ASSERT_TRUE(RunUntil([] { return !g_inetReports.empty() && TableEmpty(); }));
        ASSERT_EQ(1u, g_inetReports.size());
        EXPECT_EQ(0, g_inetReports[0].result);
        EXPECT_TRUE(s_sawWorkingFile);
        EXPECT_EQ(PatternBytes(400000), ReadFile(dest));
        EXPECT_TRUE(FolderEntries(RootPath("/tmp/dl")).empty());
    });
}

TEST(InetDownload, NoPathTakesTheUrlsLastPartInTheWorkingDirectory) {
    ZEL_IN_CHILD([] {
        HttpServer server;
        StartEngine();
        std::string dir = RootPath("/tmp/cwd");
        mkdir(dir.c_str(), 0755);
        ASSERT_EQ(0, chdir(dir.c_str()));
        const char *id = InetHttpDlFileAsync(server.Url("/bytes?n=1000").c_str(), nullptr, RecordReport, nullptr,
                                             nullptr);
        ASSERT_NE(nullptr, id);
        ASSERT_TRUE(RunUntil([] { return !g_inetReports.empty() && TableEmpty(); }));
        EXPECT_EQ(0, g_inetReports[0].result);
        EXPECT_EQ("./bytes?n=1000", g_inetReports[0].path);
        EXPECT_EQ(PatternBytes(1000), ReadFile(dir + "/bytes?n=1000"));
    });
}

TEST(InetDownload, RefusedArguments) {
    ZEL_IN_CHILD([] {
        HttpServer server;
        StartEngine();
        std::string url = server.Url("/bytes?n=10");
        EXPECT_EQ(nullptr, InetHttpDlFileAsync(nullptr, "/x", RecordReport, nullptr, nullptr));
        EXPECT_EQ(nullptr, InetHttpDlFileAsync("", "/x", RecordReport, nullptr, nullptr));
        EXPECT_EQ(nullptr, InetHttpDlFileAsync(url.c_str(), "/x", nullptr, nullptr, nullptr));

        // A destination that does not fit is refused, not cut short.
        std::string tooLong = RootPath("/tmp/") + std::string(256, 'n');
        EXPECT_EQ(nullptr, InetHttpDlFileAsync(url.c_str(), tooLong.c_str(), RecordReport, nullptr, nullptr));
        EXPECT_TRUE(LogShows("Destination path too long"));
        // A destination (written directly) whose folder is missing.
        std::string missing = RootPath("/tmp/nodir/x.bin");
        EXPECT_EQ(nullptr, InetHttpDlFileAsync(url.c_str(), missing.c_str(), RecordReport, nullptr, nullptr));
        EXPECT_TRUE(LogShows("Open " + missing + " Error: -2"));
        if (TmpHasRoomForWorkingFiles()) {
            // The same behind a working file: refused before any byte is fetched.
            std::string missingOut = RootPath("/mnt/UDISK/nodir/x.bin");
            EXPECT_EQ(nullptr, InetHttpDlFileAsync(url.c_str(), missingOut.c_str(), RecordReport, nullptr, nullptr));
            EXPECT_TRUE(LogShows("Open " + missingOut + " Error: -2"));
            // A destination that fits whose working file's name does not.
            std::string dir = RootPath("/mnt/UDISK/");
            std::string longDest = dir + std::string(kInetPathMax - 1 - dir.size(), 'w');
            EXPECT_EQ(nullptr, InetHttpDlFileAsync(url.c_str(), longDest.c_str(), RecordReport, nullptr, nullptr));
            EXPECT_TRUE(LogShows("Working path too long"));
            EXPECT_FALSE(FileExists(longDest));
            EXPECT_TRUE(FolderEntries(RootPath("/tmp/dl")).empty());
        }
        EXPECT_TRUE(TableEmpty());
        RunFor(200);
        EXPECT_TRUE(g_inetReports.empty());
        EXPECT_TRUE(server.Requests().empty());
    });
}

TEST(InetDownload, WorkingFolderMustBeARealFolderOfOurOwn) {
    if (!TmpHasRoomForWorkingFiles()) GTEST_SKIP() << "less than 100 MiB free under /tmp";
    ZEL_IN_CHILD([] {
        HttpServer server;
        StartEngine();
        std::string dlDir = RootPath("/tmp/dl");
        std::string elsewhere = RootPath("/tmp/elsewhere");
        ASSERT_EQ(0, rmdir(dlDir.c_str()));
        // Missing: made in-process, mode 0700.
        const char *id = InetHttpDlFileAsync(server.Url("/bytes?n=5000").c_str(),
                                             RootPath("/mnt/UDISK/a.bin").c_str(), RecordReport, nullptr, nullptr);
        ASSERT_NE(nullptr, id);
        struct stat st;
        ASSERT_EQ(0, lstat(dlDir.c_str(), &st));
        EXPECT_TRUE(S_ISDIR(st.st_mode));
        EXPECT_EQ(0700u, st.st_mode & 07777);
        ASSERT_TRUE(RunUntil([] { return g_inetReports.size() == 1 && TableEmpty(); }));
        EXPECT_EQ(0, g_inetReports[0].result);

        // A link in its place is not followed: the download writes its destination directly.
        ASSERT_EQ(0, rmdir(dlDir.c_str()));
        mkdir(elsewhere.c_str(), 0700);
        ASSERT_EQ(0, symlink(elsewhere.c_str(), dlDir.c_str()));
        id = InetHttpDlFileAsync(server.Url("/bytes?n=6000").c_str(), RootPath("/mnt/UDISK/b.bin").c_str(),
                                 RecordReport, nullptr, nullptr);
        ASSERT_NE(nullptr, id);
        EXPECT_TRUE(FolderEntries(elsewhere).empty());
        ASSERT_TRUE(RunUntil([] { return g_inetReports.size() == 2 && TableEmpty(); }));
        EXPECT_EQ(0, g_inetReports[1].result);
        EXPECT_EQ(PatternBytes(6000), ReadFile(RootPath("/mnt/UDISK/b.bin")));
        EXPECT_TRUE(FolderEntries(elsewhere).empty());
        EXPECT_TRUE(LogShows("Working folder " + dlDir + " refused"));

        // A folder of another user neither.
        ASSERT_EQ(0, unlink(dlDir.c_str()));
        ASSERT_EQ(0, mkdir(dlDir.c_str(), 0700));
        if (geteuid() == 0) {
            ASSERT_EQ(0, chown(dlDir.c_str(), 12345, 12345));
            id = InetHttpDlFileAsync(server.Url("/bytes?n=7000").c_str(), RootPath("/mnt/UDISK/c.bin").c_str(),
                                     RecordReport, nullptr, nullptr);
            ASSERT_NE(nullptr, id);
            EXPECT_TRUE(FolderEntries(dlDir).empty());
            ASSERT_TRUE(RunUntil([] { return g_inetReports.size() == 3 && TableEmpty(); }));
            EXPECT_EQ(0, g_inetReports[2].result);
            EXPECT_EQ(PatternBytes(7000), ReadFile(RootPath("/mnt/UDISK/c.bin")));
            // The tree is shared by the cases that follow: give the folder back.
            ASSERT_EQ(0, chown(dlDir.c_str(), geteuid(), getegid()));
        }
    });
}

// The working file is made new: a name already there, a file or a link
// planted to point elsewhere, refuses the download and is left as it was. The
// identifier's bytes are fixed so that the name is known beforehand.
void FixedUuid(unsigned char *out) {
    for (int i = 0; i < 16; i++) out[i] = static_cast<unsigned char>(0xa0 + i);
}

TEST(InetDownload, WorkingFileIsNeverOpenedThroughWhatIsThere) {
    if (!TmpHasRoomForWorkingFiles()) GTEST_SKIP() << "less than 100 MiB free under /tmp";
    ZEL_IN_CHILD([] {
        HttpServer server;
        StartEngine();
        g_pInetUuidGenerate = FixedUuid;
        unsigned char bytes[16];
        FixedUuid(bytes);
        char id[37];
        uuid_unparse_lower(bytes, id);
        std::string working = RootPath("/tmp/dl/w.bin_") + id + ".dl";
        std::string victim = RootPath("/tmp/victim");
        WriteFile(victim, "keep");
        std::string url = server.Url("/bytes?n=5000");
        std::string dest = RootPath("/mnt/UDISK/w.bin");
        for (bool link : {true, false}) {
            if (link) {
                ASSERT_EQ(0, symlink(victim.c_str(), working.c_str()));
            } else {
                WriteFile(working, "planted");
            }
            EXPECT_EQ(nullptr, InetHttpDlFileAsync(url.c_str(), dest.c_str(), RecordReport, nullptr, nullptr));
            EXPECT_TRUE(LogShows("Open " + working + " Error: -17"));
            struct stat st;
            ASSERT_EQ(0, lstat(working.c_str(), &st));
            EXPECT_EQ(link, S_ISLNK(st.st_mode));
            EXPECT_EQ(link ? "keep" : "planted", ReadFile(working));
            EXPECT_EQ("keep", ReadFile(victim));
            EXPECT_FALSE(FileExists(dest));
            ASSERT_EQ(0, unlink(working.c_str()));
        }
        EXPECT_TRUE(TableEmpty());
        // With the name free the same download goes through.
        ASSERT_NE(nullptr, InetHttpDlFileAsync(url.c_str(), dest.c_str(), RecordReport, nullptr, nullptr));
        ASSERT_TRUE(RunUntil([] { return g_inetReports.size() == 1 && TableEmpty(); }));
        EXPECT_EQ(0, g_inetReports[0].result);
        EXPECT_EQ(PatternBytes(5000), ReadFile(dest));
        EXPECT_EQ("keep", ReadFile(victim));
        EXPECT_EQ(1u, server.Requests().size());
    });
}

TEST(InetDownload, ProgressWithoutAKnownSizeIsZeroPercent) {
    ZEL_IN_CHILD([] {
        HttpServer server;
        StartEngine();
        std::string dest = RootPath("/tmp/chunked.bin");
        ASSERT_NE(nullptr, InetHttpDlFileAsync(server.Url("/bytes?n=200000&nolength=1&rate=1000000").c_str(),
                                               dest.c_str(), RecordReport, RecordPercent, nullptr));
        ASSERT_TRUE(RunUntil([] { return !g_inetReports.empty() && TableEmpty(); }));
        EXPECT_EQ(0, g_inetReports[0].result);
        EXPECT_EQ(PatternBytes(200000), ReadFile(dest));
        ASSERT_FALSE(g_inetPercents.empty());
        for (int p : g_inetPercents) EXPECT_EQ(0, p);
    });
}

// Cancelling while data flows: the one report comes from the cancel itself,
// nothing follows, and the bytes received so far are at the destination.
TEST(InetDownload, CancelDuringDataKeepsTheBytesAndReportsOnce) {
    for (const char *where : {"/tmp/cancel.bin", "/mnt/UDISK/cancel.bin"}) {
        ZEL_IN_CHILD([where] {
            HttpServer server;
            StartEngine();
            static std::string s_id;
            static int s_cancelReturn = -1;
            static size_t s_reportsInCancel = 0;
            std::string dest = RootPath(where);
            const char *id = InetHttpDlFileAsync(
                server.Url("/bytes?n=5000000&rate=500000").c_str(), dest.c_str(), RecordReport,
                [](const char *, const char *pReqId, uint8_t percent, void *) {
                    if (percent >= 2 && s_cancelReturn == -1) {
                        s_cancelReturn = InetCancelDownload(pReqId);
                        s_reportsInCancel = g_inetReports.size();
                    }
                },
                nullptr);
            ASSERT_NE(nullptr, id);
            s_id = id;
            ASSERT_TRUE(RunUntil([] { return TableEmpty(); }));
            EXPECT_EQ(0, s_cancelReturn);
            EXPECT_EQ(1u, s_reportsInCancel);  // made before InetCancelDownload returned
            RunFor(300);
            ASSERT_EQ(1u, g_inetReports.size());
            const InetReport &r = g_inetReports[0];
            EXPECT_EQ(-28, r.result);
            EXPECT_EQ(s_id, r.id);
            EXPECT_EQ(dest, r.path);
            EXPECT_GT(r.size, 0u);
            EXPECT_LT(r.size, 5000000u);
            EXPECT_EQ(PatternBytes(r.size), ReadFile(dest));
            EXPECT_TRUE(FolderEntries(RootPath("/tmp/dl")).empty());
            EXPECT_TRUE(LogShows("Cancel Download: " + s_id));
            // Once released the identifier is unknown: nothing happens.
            EXPECT_EQ(0, InetCancelDownload(s_id.c_str()));
            EXPECT_EQ(0, InetCancelDownload("no-such-request"));
            EXPECT_EQ(0, InetCancelDownload(nullptr));
            EXPECT_EQ(0, InetCancelDownload(""));
            EXPECT_EQ(1u, g_inetReports.size());
        });
    }
}

TEST(InetDownload, SecondCancelMakesNoCall) {
    ZEL_IN_CHILD([] {
        HttpServer server;
        StartEngine();
        const char *id = InetHttpDlFileAsync(server.Url("/bytes?n=100000&stall_after=10").c_str(),
                                             RootPath("/tmp/twice.bin").c_str(), RecordReport, nullptr, nullptr);
        ASSERT_NE(nullptr, id);
        std::string copy = id;
        EXPECT_EQ(0, InetCancelDownload(id));
        ASSERT_EQ(1u, g_inetReports.size());
        EXPECT_EQ(-28, g_inetReports[0].result);
        EXPECT_EQ(0, InetCancelDownload(copy.c_str()));
        EXPECT_EQ(1u, g_inetReports.size());
        // Even a transfer that never sends again is released, within a watchdog tick or two.
        EXPECT_TRUE(RunUntil(TableEmpty, 3000));
        EXPECT_EQ(1u, g_inetReports.size());
    });
}

TEST(InetDownload, NetworkFailuresReachTheCallerAsLibcurlsCode) {
    ZEL_IN_CHILD([] {
        TestCa ca = MakeTestCa(RootPath("/ca"));
        TestCa other = MakeOtherCa(RootPath("/ca"));
        HttpServer tlsServer(&ca);
        // Trust the other CA only: the server's certificate does not verify.
        StartEngine(other.caFile);
        uint16_t closedPort = FreeTcpPort();
        struct Case {
            std::string url;
            int result;
        } cases[] = {
            {"http://127.0.0.1:" + std::to_string(closedPort) + "/x", -7},
            {"http://no-such-host.invalid/x", -6},
            {tlsServer.Url("/bytes?n=10"), -60},
        };
        int n = 0;
        for (const Case &c : cases) {
            std::string dest = RootPath("/tmp/fail" + std::to_string(n++));
            const char *id = InetHttpDlFileAsync(c.url.c_str(), dest.c_str(), RecordReport, nullptr, nullptr);
            ASSERT_NE(nullptr, id) << c.url;
            std::string copy = id;
            ASSERT_TRUE(RunUntil([&] { return ReportsOf(copy).size() == 1 && TableEmpty(); }, 8000)) << c.url;
            EXPECT_EQ(c.result, ReportsOf(copy)[0].result) << c.url;
            EXPECT_EQ(0u, ReportsOf(copy)[0].size) << c.url;
        }
    });
}

TEST(InetDownload, HttpsWithTheRightCa) {
    ZEL_IN_CHILD([] {
        TestCa ca = MakeTestCa(RootPath("/ca"));
        HttpServer tlsServer(&ca);
        StartEngine(ca.caFile);
        std::string dest = RootPath("/tmp/tls.bin");
        ASSERT_NE(nullptr,
                  InetHttpDlFileAsync(tlsServer.Url("/bytes?n=70000").c_str(), dest.c_str(), RecordReport, nullptr,
                                      nullptr));
        ASSERT_TRUE(RunUntil([] { return !g_inetReports.empty() && TableEmpty(); }));
        EXPECT_EQ(0, g_inetReports[0].result);
        EXPECT_EQ(PatternBytes(70000), ReadFile(dest));
    });
}

// A disk that fills up is a failure (libcurl's write error), never a success
// with a short file.
TEST(InetDownload, FullDiskIsReportedAsAWriteError) {
    ZEL_IN_CHILD([] {
        HttpServer server;
        StartEngine();
        signal(SIGXFSZ, SIG_IGN);
        struct rlimit lim = {256 * 1024, 256 * 1024};
        ASSERT_EQ(0, setrlimit(RLIMIT_FSIZE, &lim));
        std::string dest = RootPath("/tmp/full.bin");
        ASSERT_NE(nullptr, InetHttpDlFileAsync(server.Url("/bytes?n=1000000").c_str(), dest.c_str(), RecordReport,
                                               nullptr, nullptr));
        ASSERT_TRUE(RunUntil([] { return !g_inetReports.empty() && TableEmpty(); }));
        ASSERT_EQ(1u, g_inetReports.size());
        EXPECT_EQ(-23, g_inetReports[0].result);
        // Every byte counted is in the file, up to the limit.
        EXPECT_EQ(256u * 1024u, g_inetReports[0].size);
        EXPECT_EQ(PatternBytes(256 * 1024), ReadFile(dest));
        EXPECT_TRUE(LogShows("Write " + dest + " Error: -27"));
    });
}

// The copy from the working file fails (its destination folder went away
// during the transfer): a failure, and the complete data stays in the
// working file.
TEST(InetDownload, FailedCopyToTheDestinationIsAFailureAndKeepsTheWorkingFile) {
    if (!TmpHasRoomForWorkingFiles()) GTEST_SKIP() << "less than 100 MiB free under /tmp";
    ZEL_IN_CHILD([] {
        HttpServer server;
        StartEngine();
        static std::string s_dir = RootPath("/mnt/UDISK/gone");
        ASSERT_EQ(0, mkdir(s_dir.c_str(), 0755));
        const char *id = InetHttpDlFileAsync(
            server.Url("/bytes?n=300000&rate=1000000").c_str(), (s_dir + "/f.bin").c_str(), RecordReport,
            [](const char *, const char *, uint8_t, void *) { rmdir(s_dir.c_str()); }, nullptr);
        ASSERT_NE(nullptr, id);
        std::string copy = id;
        ASSERT_TRUE(RunUntil([] { return !g_inetReports.empty() && TableEmpty(); }));
        ASSERT_EQ(1u, g_inetReports.size());
        EXPECT_EQ(-23, g_inetReports[0].result);
        EXPECT_EQ(300000u, g_inetReports[0].size);
        std::string working = RootPath("/tmp/dl/f.bin_" + copy + ".dl");
        EXPECT_EQ(PatternBytes(300000), ReadFile(working));
        EXPECT_TRUE(LogShows("Download kept in " + working));
    });
}

// Two hundred downloads started and cancelled at random: each gets at most
// one report, none after its cancel, and everything is released.
TEST(InetDownload, ManyStartedAndCancelledAtRandom) {
    ZEL_IN_CHILD(
        [] {
            HttpServer server;
            StartEngine();
            std::mt19937 rng(12345);
            static std::set<std::string> s_cancelled;
            std::vector<std::string> ids;
            std::string url = server.Url("/bytes?n=200000&rate=2000000");
            for (int i = 0; i < 200; i++) {
                std::string dest = RootPath("/tmp/many" + std::to_string(i));
                const char *id = InetHttpDlFileAsync(url.c_str(), dest.c_str(), RecordReport, nullptr, nullptr);
                ASSERT_NE(nullptr, id);
                ids.push_back(id);
                RunFor(static_cast<int>(rng() % 3));
                // Cancel a random running one now and then.
                if (rng() % 2 == 0) {
                    const std::string &victim = ids[rng() % ids.size()];
                    size_t before = ReportsOf(victim).size();
                    InetCancelDownload(victim.c_str());
                    if (before == 0) s_cancelled.insert(victim);
                }
            }
            ASSERT_TRUE(RunUntil(TableEmpty, 20000));
            RunFor(200);
            for (const std::string &id : ids) {
                std::vector<InetReport> reports = ReportsOf(id);
                ASSERT_EQ(1u, reports.size()) << id;
                if (s_cancelled.count(id)) {
                    EXPECT_EQ(-28, reports[0].result);
                } else {
                    EXPECT_EQ(0, reports[0].result);
                }
            }
            EXPECT_FALSE(s_cancelled.empty());
            InetUnInit();
            uv_run(g_pMainLoop, UV_RUN_NOWAIT);
        },
        90000);
}

}  // namespace
}  // namespace zel::test
