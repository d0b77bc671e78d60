// The harness's own process isolation: what a child's failures, exceptions,
// hangs and descendants do to the parent.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

#include <gtest/gtest-spi.h>

#include "zel_test.h"

namespace zel::test {
namespace {

TEST(ChildProcess, FailuresExitCodesAndConsoleReachTheParent) {
    ChildResult ok = RunInChild([] { std::printf("hello from the child\n"); });
    EXPECT_EQ(0, ok.exitCode);
    EXPECT_FALSE(ok.timedOut);
    EXPECT_EQ("hello from the child\n", ok.console);

    ChildResult failed = RunInChild([] { ADD_FAILURE() << "on purpose"; });
    EXPECT_EQ(1, failed.exitCode);
    EXPECT_NE(std::string::npos, failed.console.find("on purpose"));

    // SIGKILL, which no sanitizer runtime can turn into an ordinary exit.
    ChildResult killed = RunInChild([] { kill(getpid(), SIGKILL); });
    EXPECT_EQ(128 + SIGKILL, killed.exitCode);
}

TEST(ChildProcess, AnExceptionFailsTheChildAndLeavesTheRootTree) {
    ChildResult r = RunInChild([] { throw std::runtime_error("thrown on purpose"); });
    EXPECT_EQ(1, r.exitCode);
    EXPECT_NE(std::string::npos, r.console.find("thrown on purpose"));
    EXPECT_TRUE(FileExists(Root())) << "the child must not tear the parent's tree down";
    EXPECT_TRUE(FileExists(RootPath("/etc/zel/zel.cfg")));
}

TEST(ChildProcess, TimeoutKillsTheChildAndWhatItStarted) {
    const std::string pidFile = RootPath("/tmp/grandchild.pid");
    ChildResult r = RunInChild(
        [pidFile] {
            pid_t grandchild = fork();
            if (grandchild == 0) {
                for (;;) pause();
            }
            WriteFile(pidFile, std::to_string(grandchild));
            for (;;) pause();
        },
        300);
    EXPECT_TRUE(r.timedOut);
    EXPECT_EQ(128 + SIGKILL, r.exitCode);
    pid_t grandchild = static_cast<pid_t>(std::stol(ReadFile(pidFile)));
    // Killed (it may linger as a zombie of init for a moment, so allow for that).
    EXPECT_TRUE(WaitFor([grandchild] {
        std::string stat = ReadFile("/proc/" + std::to_string(grandchild) + "/stat");
        return stat.empty() || stat.find(") Z") != std::string::npos;
    }));
}

void RunWithSigchldIgnored() {
    struct sigaction ignore = {}, old = {};
    ignore.sa_handler = SIG_IGN;
    sigaction(SIGCHLD, &ignore, &old);
    ChildResult r = RunInChild([] { ADD_FAILURE() << "a failure the parent must not lose"; });
    sigaction(SIGCHLD, &old, nullptr);
    EXPECT_NE(0, r.exitCode) << "an unknown end is never a pass";
}

TEST(ChildProcess, AChildThatCannotBeWaitedForIsNotAPass) {
    // With SIGCHLD ignored the kernel reaps the child itself and waitpid fails.
    EXPECT_NONFATAL_FAILURE(RunWithSigchldIgnored(), "waitpid");
}

TEST(OtherUser, PlantsFilesInASharedFolderUnderItsOwnUid) {
    if (!OtherUserAvailable()) GTEST_SKIP() << "needs root to act as another user";
    const std::string dir = RootPath("/tmp/shared_probe");
    MakeSharedFolder(dir);
    struct stat st;
    ASSERT_EQ(0, ::stat(dir.c_str(), &st));
    EXPECT_EQ(01777u, st.st_mode & 07777u);
    EXPECT_TRUE(RunAsOtherUser([&] {
        EXPECT_NE(0u, geteuid());
        EXPECT_EQ(0, ::symlink("/nonexistent", (dir + "/link").c_str())) << std::strerror(errno);
    }));
    ASSERT_EQ(0, ::lstat((dir + "/link").c_str(), &st));
    EXPECT_EQ(OtherUserUid(), st.st_uid);
    // A failed assertion as the other user is the caller's failure too.
    EXPECT_NONFATAL_FAILURE(EXPECT_FALSE(RunAsOtherUser([] { ADD_FAILURE() << "planted wrong"; })), "planted wrong");
}

}  // namespace
}  // namespace zel::test
