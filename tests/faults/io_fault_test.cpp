// I/O faults under a running path: the log's file on a full disk; a
// read-only /tmp under the log, a download and a configuration save.
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <string>

#include "inet_async_test_util.h"
#include "log_test_util.h"
#include "zel_companion.h"

namespace zel::test {
namespace {

// Lines that cannot reach the file still reach the console, in order, and
// the process goes on; the file keeps what fitted. The device's /tmp is a
// tmpfs of 16 KiB here, mounted in a mount namespace of the child's own.
TEST(IoFaults, LogFileOnAFullDisk) {
    if (::geteuid() != 0) GTEST_SKIP() << "mounting a small tmpfs needs root";
    ZEL_IN_CHILD([] {
        if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            ::mount("tmpfs", RootPath("/tmp").c_str(), "tmpfs", 0, "size=16k") != 0) {
            GTEST_SKIP() << "no private tmpfs: " << std::strerror(errno);
        }
        InitLog("");
        ZEL_RunLogService();
        ZEL_LOG(LOG_Info, "before the disk filled\n");
        ASSERT_TRUE(WaitItemsWritten(1));
        ASSERT_TRUE(WaitFor([] { return ReadFile(OwnLogFile()).find("before the disk") != std::string::npos; }))
            << OwnLogFile();
        const int kLines = 400;  // 400 lines of 100 bytes: more than twice the disk
        for (int i = 0; i < kLines; i++) ZEL_LOG(LOG_Info, "line %03d %s\n", i, std::string(60, 'x').c_str());
        ASSERT_TRUE(WaitItemsWritten(kLines + 1));
        std::string console = ChildConsole();
        size_t at = 0;
        for (int i = 0; i < kLines; i++) {
            char want[32];
            std::snprintf(want, sizeof(want), "line %03d ", i);
            at = console.find(want, at);
            ASSERT_NE(std::string::npos, at) << want;
        }
        std::string file = ReadFile(OwnLogFile());
        EXPECT_LE(file.size(), 16u * 1024u);
        EXPECT_GT(file.size(), 8u * 1024u) << "the disk did not fill";
        EXPECT_NE(std::string::npos, file.find("before the disk filled"));
        ZEL_LOG(LOG_Info, "still running\n");
        EXPECT_TRUE(WaitFor([] { return ChildConsole().find("still running") != std::string::npos; }));
        ::umount2(RootPath("/tmp").c_str(), MNT_DETACH);
    });
}

// Makes the device folder read-only in a mount namespace of the child's own
// (a bind mount of it over itself, remounted read-only); false when the
// kernel refuses.
bool ReadOnly(const std::string &dir) {
    return ::mount(dir.c_str(), dir.c_str(), nullptr, MS_BIND, nullptr) == 0 &&
           ::mount(nullptr, dir.c_str(), nullptr, MS_BIND | MS_REMOUNT | MS_RDONLY, nullptr) == 0;
}

// A read-only /tmp (and /etc/zel, where the configuration is saved): the log
// has no file and goes on on the console, a download into /tmp is reported
// once as a failure, a configuration save fails with its code and keeps the
// file, and the process runs on.
TEST(IoFaults, ReadOnlyTmp) {
    if (::geteuid() != 0) GTEST_SKIP() << "a read-only bind mount needs root";
    HttpServer server;
    const std::string url = server.Url("/bytes?n=100000");
    ZEL_IN_CHILD([&] {
        const std::string cfgBefore = "Global: { Name = \"first\"; };\n";
        WriteCompanionConfig(cfgBefore);
        ASSERT_EQ(0, CfgFileInit());
        if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            !ReadOnly(RootPath("/tmp")) || !ReadOnly(RootPath("/etc/zel"))) {
            GTEST_SKIP() << "no private read-only mount: " << std::strerror(errno);
        }
        InitLog("");
        ZEL_RunLogService();
        ZEL_LOG(LOG_Info, "on a read-only disk\n");
        ASSERT_TRUE(WaitItemsWritten(1));
        EXPECT_NE(std::string::npos, ChildConsole().find("on a read-only disk"));
        EXPECT_FALSE(FileExists(OwnLogFile())) << "a log file on a read-only disk";

        ASSERT_EQ(0, InetInit());
        // The destination cannot be made: the start is refused (NULL) with
        // the open's error, and nothing is reported later.
        const std::string dest = RootPath("/tmp/dl/readonly.bin");
        EXPECT_EQ(nullptr, InetHttpDlFileAsync(url.c_str(), dest.c_str(), RecordReport, nullptr, nullptr));
        EXPECT_TRUE(LogShows("Open " + dest + " Error: " + std::to_string(-EROFS))) << ChildConsole();
        RunFor(200);
        EXPECT_TRUE(g_inetReports.empty());
        EXPECT_FALSE(FileExists(dest));
        InetUnInit();

        ASSERT_EQ(0, OnCfgMsgProcess(5, 2304, R"({"key":"Global.Name","value":"second"})"));
        EXPECT_NE(0, OnCfgMsgProcess(5, 2307, "")) << "a save onto a read-only disk";
        EXPECT_EQ(cfgBefore, ReadFile(RootPath("/etc/zel/zel.cfg")));

        ZEL_LOG(LOG_Info, "still running\n");
        EXPECT_TRUE(WaitFor([] { return ChildConsole().find("still running") != std::string::npos; }));
    });
}

}  // namespace
}  // namespace zel::test
