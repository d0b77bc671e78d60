// I/O faults under a running path: the log's file on a full disk.
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <string>

#include "log_test_util.h"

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
            char want[16];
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

}  // namespace
}  // namespace zel::test
