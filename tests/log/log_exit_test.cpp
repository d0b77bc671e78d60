// The log of a real module process (log_exit_program): its console colours
// with and without NO_COLOR, and its last lines, which reach the console, the
// log file and the UDP log server when the program returns from main or calls
// exit(), also from another thread, a fork's child or an exit handler, and a
// stalled console that holds the exit up no longer than its bound.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <map>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "log_test_util.h"

extern char **environ;

namespace zel::test {
namespace {

using Clock = std::chrono::steady_clock;

long MsSince(Clock::time_point t) {
    return static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t).count());
}

// The companion configuration of the program: the log's exit bound and, when
// given, the UDP log server on 127.0.0.1 (module 0: the base port is the port).
std::string ProgramConfig(int exitDrainMs, int udpPort) {
    std::string log = "ExitDrainMs = " + std::to_string(exitDrainMs) + ";";
    if (udpPort > 0) {
        log += " LogToUDPServer: { Enable = true; UdpBasePort = " + std::to_string(udpPort) +
               "; UdpServerIp = \"127.0.0.1\"; };";
    }
    return "Global: { Log: { " + log + " }; };\n";
}

// One run of log_exit_program: standard input and output on pipes (the output
// pipe one page long when stalled, and then read only after the exit), the
// test's ZEL_ROOT, NO_COLOR as given (absent when not).
class Program {
public:
    Program(const std::string &mode, int lines, std::optional<std::string> noColor = std::nullopt, bool stalled = false,
            const std::vector<std::string> &moreEnv = {}) {
        int in[2], out[2];
        if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) {
            ADD_FAILURE() << "pipe";
            return;
        }
        if (stalled) ::fcntl(out[1], F_SETPIPE_SZ, 4096);
        std::vector<std::string> words = HelperArgv(ZEL_LOG_EXIT_PROGRAM, {mode, std::to_string(lines)});
        std::vector<char *> argv;
        for (std::string &w : words) argv.push_back(&w[0]);
        argv.push_back(nullptr);
        // The environment of the test, NO_COLOR as the case says.
        std::vector<std::string> env;
        for (char **e = environ; *e != nullptr; e++) {
            if (std::strncmp(*e, "NO_COLOR=", 9) != 0) env.emplace_back(*e);
        }
        if (noColor) env.push_back("NO_COLOR=" + *noColor);
        for (const std::string &e : moreEnv) {
            const std::string name = e.substr(0, e.find('=') + 1);
            env.erase(
                std::remove_if(env.begin(), env.end(), [&](const std::string &x) { return x.rfind(name, 0) == 0; }),
                env.end());
            env.push_back(e);
        }
        std::vector<char *> envp;
        for (std::string &e : env) envp.push_back(&e[0]);
        envp.push_back(nullptr);
        started_ = Clock::now();
        pid_ = ::fork();
        if (pid_ == 0) {
            // A group of its own, so that its children end with it.
            ::setpgid(0, 0);
            ::dup2(in[0], STDIN_FILENO);
            ::dup2(out[1], STDOUT_FILENO);
            ::execvpe(argv[0], argv.data(), envp.data());
            _exit(127);
        }
        ::close(in[0]);
        ::close(out[1]);
        in_ = in[1];
        out_ = out[0];
    }
    ~Program() {
        if (pid_ > 0) {
            ::kill(-pid_, SIGKILL);
            if (!reaped_) ::waitpid(pid_, nullptr, 0);
        }
        if (in_ >= 0) ::close(in_);
        if (out_ >= 0) ::close(out_);
    }

    pid_t pid() const { return pid_; }
    // Ends standard input (the hold mode returns from main then).
    void CloseInput() {
        ::close(in_);
        in_ = -1;
    }

    // Reads standard output until it holds `lines` newlines, it is closed, or
    // the time is up.
    const std::string &ReadLines(size_t lines, int timeoutMs = 5000) {
        const auto until = Clock::now() + std::chrono::milliseconds(timeoutMs);
        while (static_cast<size_t>(std::count(console_.begin(), console_.end(), '\n')) < lines &&
               Clock::now() < until) {
            pollfd p = {out_, POLLIN, 0};
            if (::poll(&p, 1, 20) <= 0) continue;
            char buf[65536];
            ssize_t n = ::read(out_, buf, sizeof(buf));
            if (n <= 0) break;
            console_.append(buf, static_cast<size_t>(n));
        }
        return console_;
    }
    // Everything up to the end of standard output.
    const std::string &ReadAll(int timeoutMs = 5000) { return ReadLines(SIZE_MAX, timeoutMs); }

    // Waits for the exit: its status (128 + signal when killed by one), -1 on
    // a timeout; *ms is how long the program ran.
    int Wait(int timeoutMs, long *ms = nullptr) {
        const auto until = Clock::now() + std::chrono::milliseconds(timeoutMs);
        int status = 0;
        for (;;) {
            pid_t r = ::waitpid(pid_, &status, WNOHANG);
            if (r == pid_) break;
            if (Clock::now() > until) return -1;
            ::usleep(1000);
        }
        reaped_ = true;
        if (ms != nullptr) *ms = MsSince(started_);
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }

    // Its log file: <ZEL_ROOT>/tmp/<program>_<pid>.log.
    std::string LogFile() const { return RootPath("/tmp/log_exit_program_" + std::to_string(pid_) + ".log"); }

private:
    pid_t pid_ = -1;
    int in_ = -1;
    int out_ = -1;
    bool reaped_ = false;
    Clock::time_point started_;
    std::string console_;
};

// The text of the program's line i of n ("line" or "child line").
std::string LineText(const std::string &what, int i, int n) {
    return what + " " + std::to_string(i) + " of " + std::to_string(n);
}

// The texts after the header, in order, of the lines of a console or a file
// (colour codes taken out) that start with what.
std::vector<std::string> Texts(const std::string &output, const std::string &what) {
    static const std::regex colour("\x1b\\[[0-9;]*m");
    static const std::regex header(R"(^\[\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3}\] \[[A-Z?]\] )");
    std::vector<std::string> texts;
    for (const std::string &raw : Lines(std::regex_replace(output, colour, ""))) {
        std::string line = std::regex_replace(raw, header, "");
        if (line.rfind(what + " ", 0) == 0) texts.push_back(line);
    }
    return texts;
}

std::vector<std::string> Expected(const std::string &what, int n) {
    std::vector<std::string> texts;
    for (int i = 0; i < n; i++) texts.push_back(LineText(what, i, n));
    return texts;
}

// The texts of the datagrams, in order, that start with what.
std::vector<std::string> DatagramTexts(const std::vector<std::string> &datagrams, const std::string &what) {
    std::vector<std::string> texts;
    for (const std::string &raw : datagrams) {
        Datagram d;
        if (!ParseDatagram(raw, &d)) continue;
        if (!d.text.empty() && d.text.back() == '\n') d.text.pop_back();
        if (d.text.rfind(what + " ", 0) == 0) texts.push_back(d.text);
    }
    return texts;
}

// ---- NO_COLOR -----------------------------------------------------------------

struct ColourCase {
    const char *label;
    std::optional<std::string> noColor;  // absent: not in the environment
    bool coloured;
};

void PrintTo(const ColourCase &c, std::ostream *os) {
    *os << c.label;
}

class LogNoColor : public ::testing::TestWithParam<ColourCase> {};

// The console shows the file's bytes, each line wrapped in its level's colour,
// or, when NO_COLOR asks for none, the file's bytes exactly.
TEST_P(LogNoColor, ConsoleIsTheFileWithOrWithoutColours) {
    const ColourCase &c = GetParam();
    WriteCompanionConfig(ProgramConfig(2000, 0));
    constexpr int kLines = 12;
    Program p("hold", kLines, c.noColor);
    std::string console = p.ReadLines(kLines);
    p.CloseInput();
    EXPECT_EQ(0, p.Wait(5000));
    std::string file;
    EXPECT_TRUE(WaitFor([&] { return Lines(file = ReadFile(p.LogFile())).size() >= kLines; }, 3000)) << file;
    ASSERT_EQ(Expected("line", kLines), Texts(file, "line")) << file;

    const std::map<char, std::string> colours = {{'E', "\x1b[31;48m\x1b[1m"},
                                                 {'W', "\x1b[33;48m\x1b[1m"},
                                                 {'T', "\x1b[34;48m\x1b[1m"},
                                                 {'V', "\x1b[32;48m\x1b[1m"},
                                                 {'I', ""},
                                                 {'D', ""}};
    std::string expected;
    for (const std::string &line : Lines(file)) {
        // "[date time.ms] [L] ": the level letter.
        const std::string start = c.coloured ? colours.at(line.at(line.find("] [") + 3)) : "";
        expected += start.empty() ? line + "\n" : start + line + "\x1b[0m\n";
    }
    EXPECT_EQ(expected, console);
    EXPECT_EQ(c.coloured, console.find('\x1b') != std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Log, LogNoColor,
                         ::testing::Values(ColourCase{"Absent", std::nullopt, true},
                                           ColourCase{"Set", std::string("1"), false},
                                           ColourCase{"AnyValue", std::string("0"), false},
                                           ColourCase{"Empty", std::string(""), true}),
                         [](const ::testing::TestParamInfo<ColourCase> &info) { return info.param.label; });

// ---- The last lines -------------------------------------------------------------

struct EndCase {
    const char *mode;
    int lines;
};

void PrintTo(const EndCase &c, std::ostream *os) {
    *os << c.mode;
}

class LogLastLines : public ::testing::TestWithParam<EndCase> {};

// Every line queued before the end is on the console, in the file and at the
// server, in order, with no call of the program's own.
TEST_P(LogLastLines, ReachEveryOutput) {
    const EndCase &c = GetParam();
    UdpSink sink;
    WriteCompanionConfig(ProgramConfig(5000, sink.port()));
    Program p(c.mode, c.lines);
    std::string console = p.ReadAll();
    long ms = 0;
    EXPECT_EQ(0, p.Wait(5000, &ms));
    EXPECT_LT(ms, 4000) << "the exit waited for its bound";
    EXPECT_EQ(Expected("line", c.lines), Texts(console, "line"));
    EXPECT_EQ(Expected("line", c.lines), Texts(ReadFile(p.LogFile()), "line"));
    EXPECT_EQ(Expected("line", c.lines), DatagramTexts(sink.Drain(300), "line"));
}

INSTANTIATE_TEST_SUITE_P(Log, LogLastLines,
                         ::testing::Values(EndCase{"return", 250}, EndCase{"exit", 250}, EndCase{"thread", 250},
                                           EndCase{"return", 1}),
                         [](const ::testing::TestParamInfo<EndCase> &info) {
                             return std::string(info.param.mode) + "_" + std::to_string(info.param.lines);
                         });

// A fork's child that never started a log output of its own ends at once;
// one that did writes its own last lines, and the parent's come after.
TEST(LogLastLinesFork, ChildrenEndWithTheirOwnLines) {
    // Neither TSan nor qemu's user-mode emulation can start threads in the
    // child of a threaded process, and ASan's allocator may deadlock there.
    const bool talking = !kSanitized && EmulatorPrefix().empty();
    std::vector<std::string> env;
#if defined(__SANITIZE_ADDRESS__)
    // LeakSanitizer's check at the exit of such a child deadlocks now and then
    // (GCC 12's runtime): this program runs without it (the other cases run
    // the same program with it).
    const char *asan = std::getenv("ASAN_OPTIONS");
    env.push_back(std::string("ASAN_OPTIONS=") + (asan != nullptr ? asan : "") + ":detect_leaks=0");
#endif
    UdpSink sink;
    constexpr int kBoundMs = 6000;
    WriteCompanionConfig(ProgramConfig(kBoundMs, sink.port()));
    constexpr int kLines = 120;
    Program p(talking ? "forklog" : "fork", kLines, std::nullopt, false, env);
    std::string console = p.ReadAll(kBoundMs + 4000);
    EXPECT_EQ(0, p.Wait(kBoundMs + 4000));
    std::smatch m;
    ASSERT_TRUE(std::regex_search(console, m, std::regex("child-ms=([0-9]+)"))) << console;
    // Far below the bound (TSan's runtime alone pauses 1 s at the exit of a
    // process it saw threads in).
    EXPECT_LT(std::stol(m[1]), kBoundMs / 2) << "a child without log output waited for it";
    const std::string file = ReadFile(p.LogFile());
    const std::vector<std::string> datagrams = sink.Drain(300);
    std::vector<const char *> whats = {"line"};
    if (talking) whats.push_back("child line");
    for (const char *what : whats) {
        SCOPED_TRACE(what);
        EXPECT_EQ(Expected(what, kLines), Texts(console, what));
        EXPECT_EQ(Expected(what, kLines), Texts(file, what));
        EXPECT_EQ(Expected(what, kLines), DatagramTexts(datagrams, what));
    }
}

// A second exit, from an exit handler of the program's own that runs before
// the log's: the log's handler runs in that exit, once, and the handler's own
// line is written too.
TEST(LogLastLinesExit, SecondExitFromAnExitHandler) {
    UdpSink sink;
    WriteCompanionConfig(ProgramConfig(5000, sink.port()));
    constexpr int kLines = 150;
    Program p("nested", kLines);
    std::string console = p.ReadAll();
    long ms = 0;
    EXPECT_EQ(4, p.Wait(5000, &ms));
    EXPECT_LT(ms, 4000) << "the exit waited for its bound";
    const std::string file = ReadFile(p.LogFile());
    const std::vector<std::string> datagrams = sink.Drain(300);
    for (const char *what : {"line", "bye"}) {
        SCOPED_TRACE(what);
        const int n = std::string(what) == "bye" ? 1 : kLines;
        EXPECT_EQ(Expected(what, n), Texts(console, what));
        EXPECT_EQ(Expected(what, n), Texts(file, what));
        EXPECT_EQ(Expected(what, n), DatagramTexts(datagrams, what));
    }
}

// A console that takes nothing holds the exit up for Global.Log.ExitDrainMs,
// not longer; the file and the server have every line all the same.
TEST(LogLastLinesExit, StalledConsoleExitsWithinTheBound) {
#if defined(__SANITIZE_THREAD__)
    // TSan's runtime flushes standard output at exit under stdio's lock, which
    // the console thread holds in its write to the stalled pipe: the exit of
    // a TSan build waits for that console whatever the log does.
    GTEST_SKIP() << "a TSan build's exit waits for a stalled standard output";
#endif
    UdpSink sink;
    constexpr int kBoundMs = 400;
    WriteCompanionConfig(ProgramConfig(kBoundMs, sink.port()));
    constexpr int kLines = 2000;  // far more than the pipe's page
    Program p("return", kLines, std::nullopt, true);
    long ms = 0;
    int status = p.Wait(kBoundMs + 3000, &ms);
    EXPECT_EQ(0, status) << "still running " << kBoundMs + 3000 << " ms after the start";
    EXPECT_GE(ms, kBoundMs) << "the exit did not wait for the console";
    EXPECT_EQ(Expected("line", kLines), Texts(ReadFile(p.LogFile()), "line"));
    EXPECT_EQ(Expected("line", kLines), DatagramTexts(sink.Drain(300), "line"));
    // What the console took, it took in order (the last line may be cut).
    std::string console = p.ReadAll();
    console.erase(console.rfind('\n') + 1);
    std::vector<std::string> shown = Texts(console, "line");
    std::vector<std::string> all = Expected("line", kLines);
    EXPECT_LT(shown.size(), all.size());
    EXPECT_TRUE(std::equal(shown.begin(), shown.end(), all.begin()));
}

}  // namespace
}  // namespace zel::test
