// Programs of the build that a test starts run as target programs: in a cross
// build under the emulator, the same one that runs the test itself.
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "zel_test.h"

namespace {

// Besides a plain word, these hold what a shell would split or interpret: a blank, a single quote,
// a variable, a semicolon and backquotes. Each must arrive unchanged.
const std::vector<std::string> kArgs = {"plain", "two words", "it's", "$HOME;`x`"};

// Mirrors the probe's output format. The width is the test's own, so a probe built for another
// pointer size fails the comparison; a 64-bit test expects bits=64 first.
std::string ExpectedOutput() {
    std::string out = "bits=" + std::to_string(sizeof(void *) * 8) + "\n";
    for (const std::string &a : kArgs) out += "arg=" + a + "\n";
    return out;
}

TEST(HelperProcess, EmulatorPrefixMatchesTheBuild) {
    const std::vector<std::string> prefix = zel::test::EmulatorPrefix();
#if ZEL_TEST_CROSSCOMPILED
    ASSERT_FALSE(prefix.empty()) << "a cross build's tests must get ZEL_TEST_EMULATOR";
#else
    EXPECT_TRUE(prefix.empty());
#endif
    const std::vector<std::string> argv = zel::test::HelperArgv("/some/prog", {"x"});
    ASSERT_EQ(prefix.size() + 2, argv.size());
    EXPECT_EQ("/some/prog", argv[prefix.size()]);
    EXPECT_EQ("x", argv.back());
}

TEST(HelperProcess, ArgvRunsTheTargetProgram) {
    int out[2];
    ASSERT_EQ(0, pipe(out));
    std::vector<std::string> words = zel::test::HelperArgv(ZEL_HELPER_PROBE, kArgs);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        dup2(out[1], STDOUT_FILENO);
        close(out[0]);
        close(out[1]);
        std::vector<char *> argv;
        // The pointers refer to the strings in words, which must not change before the exec.
        for (std::string &w : words) argv.push_back(w.data());
        argv.push_back(nullptr);
        execvp(argv[0], argv.data());
        // 127 cannot be mistaken for the probe's 7, and _exit skips the exit handlers inherited
        // from the test.
        _exit(127);
    }
    // While the parent holds a write end, read would never report the end of the output.
    close(out[1]);
    std::string got;
    char buf[256];
    ssize_t n;
    while ((n = read(out[0], buf, sizeof(buf))) > 0) got.append(buf, static_cast<size_t>(n));
    close(out[0]);
    int status = 0;
    // Waiting only after reading to the end keeps a child with much output from blocking on a full
    // pipe.
    ASSERT_EQ(pid, waitpid(pid, &status, 0));
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(7, WEXITSTATUS(status));
    EXPECT_EQ(ExpectedOutput(), got);
}

TEST(HelperProcess, CommandLineRunsTheTargetProgramThroughTheShell) {
    const std::string cmd = zel::test::HelperCommand(ZEL_HELPER_PROBE, kArgs);
    FILE *p = popen(cmd.c_str(), "r");
    ASSERT_NE(nullptr, p) << cmd;
    std::string got;
    char buf[256];
    size_t n;
    while ((n = fread(buf, 1, sizeof(buf), p)) > 0) got.append(buf, n);
    int status = pclose(p);
    // pclose returns a wait status, not an exit code, so it needs the same decoding as waitpid's.
    ASSERT_TRUE(WIFEXITED(status)) << cmd;
    EXPECT_EQ(7, WEXITSTATUS(status)) << cmd;
    EXPECT_EQ(ExpectedOutput(), got) << cmd;
}

}  // namespace
