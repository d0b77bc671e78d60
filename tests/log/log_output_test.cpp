// The output thread: console bytes and colours, the log file and its emptying,
// datagrams, order and batches.
#include <signal.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>

#include <algorithm>

#include <regex>
#include <set>
#include <sstream>
#include <thread>
#include <vector>

#include "common/clock.h"
#include "log_test_util.h"

namespace zel::test {
namespace {

const std::string kHeaderRe = R"(\[\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3}\] )";

std::string Esc(const std::string &s) {
    static const std::regex special(R"([.^$|()\[\]{}*+?\\])");
    return std::regex_replace(s, special, R"(\$&)");
}

TEST(LogOutput, ConsoleBytesPerColourClass) {
    ZEL_IN_CHILD([] {
        InitLog("");
        ZEL_EnableLogLevel(LOG_All, 1);
        ZEL_LOG(LOG_Fatal, "fatal\n");
        ZEL_LOG(LOG_Error, "x\n");
        ZEL_LOG(LOG_Warn, "warn\n");
        ZEL_LOG(LOG_Unknown, "unknown\n");
        ZEL_LOG(LOG_Test, "test\n");
        ZEL_LOG(LOG_Call, "call\n");
        ZEL_LOG(LOG_Devp, "devp\n");
        ZEL_LOG(LOG_Debug, "debug\n");
        ZEL_LOG(LOG_Info, "info\n");
        ZEL_LOG(LOG_Step, "step\n");
        ZEL_LogRawString(LOG_Close, "close\n");
        ZEL_LOG(LOG_Error | LOG_Devp, "red wins\n");
        ZEL_LOG(LOG_Error, "no newline");
        ZEL_LOG(LOG_Error, "%s", "");
        ZEL_LOG_UNTAG(LOG_Debug, "untagged, ");
        ZEL_LOG_UNTAG(LOG_Warn, "yellow untagged\n");
        ZEL_LogStrWithoutPrint(LOG_Error, "file and server only\n");
        ZEL_LOG(LOG_Info, "end\n");
        ZEL_RunLogService();
        ASSERT_TRUE(WaitItemsWritten(18));

        const std::string red = "\x1b[31;48m\x1b[1m", yellow = "\x1b[33;48m\x1b[1m", blue = "\x1b[34;48m\x1b[1m",
                          green = "\x1b[32;48m\x1b[1m", reset = "\x1b[0m";
        auto colored = [&](const std::string &start, const char *letter, const std::string &text, bool nl = true) {
            return Esc(start) + kHeaderRe + Esc(std::string("[") + letter + "] " + text) + Esc(reset) +
                   (nl ? "\n" : "");
        };
        auto plain = [&](const char *letter, const std::string &text) {
            return kHeaderRe + Esc(std::string("[") + letter + "] " + text) + "\n";
        };
        std::string re = colored(red, "F", "fatal") + colored(red, "E", "x") + colored(yellow, "W", "warn") +
                         colored(yellow, "U", "unknown") + colored(blue, "T", "test") + colored(blue, "C", "call") +
                         colored(green, "V", "devp") + plain("D", "debug") + plain("I", "info") + plain("S", "step") +
                         plain("?", "close") + colored(red, "?", "red wins") + colored(red, "E", "no newline", false) +
                         colored(red, "E", "", false) + Esc("untagged, ") + Esc(yellow + "yellow untagged" + reset) +
                         "\n" + plain("I", "end");
        std::string console = ChildConsole();
        EXPECT_TRUE(std::regex_match(console, std::regex(re))) << console;
        EXPECT_EQ(std::string::npos, console.find("file and server only"));
    });
}

TEST(LogOutput, FileGetsHeaderAndTextWithoutColours) {
    ZEL_IN_CHILD([] {
        InitLog("");
        ZEL_LOG(LOG_Error, "x\n");
        ZEL_LOG(LOG_Warn, "runs on ");
        ZEL_LOG_UNTAG(LOG_Warn, "into the next\n");
        ZEL_LogStrWithoutPrint(LOG_Debug, "quiet\n");
        ZEL_RunLogService();
        ASSERT_TRUE(WaitItemsWritten(4));
        std::string re = kHeaderRe + Esc("[E] x\n") + kHeaderRe + Esc("[W] runs on into the next\n") + kHeaderRe +
                         Esc("[D] quiet\n");
        ASSERT_TRUE(WaitFor([&] { return std::regex_match(ReadFile(OwnLogFile()), std::regex(re)); }))
            << ReadFile(OwnLogFile());
    });
}

// Process ids of processes that are gone: children that exited and were reaped.
std::vector<pid_t> GonePids(int n) {
    std::vector<pid_t> pids;
    for (int i = 0; i < n; i++) {
        pid_t pid = ::fork();
        if (pid == 0) _exit(0);
        int status = 0;
        ::waitpid(pid, &status, 0);
        pids.push_back(pid);
    }
    return pids;
}

// Only "<program>_<pid>.log" of a process that is gone is removed: not the
// files of running processes (another instance, this one's parent), not the
// files of programs whose names start the same, not look-alikes. A link is
// removed itself; its target stays.
TEST(LogOutput, FileNameAndRemovalOfEarlierRuns) {
    const std::string dir = RootPath("/tmp/");
    const std::vector<pid_t> gone = GonePids(2);
    const std::string g0 = std::to_string(gone[0]), g1 = std::to_string(gone[1]);
    pid_t live = ::fork();
    if (live == 0) {
        ::pause();
        _exit(0);
    }
    const std::string victim = RootPath("/victim.txt");
    WriteFile(victim, "target");
    WriteFile(dir + "log_test_" + g0 + ".log", "old");
    ASSERT_EQ(0, ::symlink(victim.c_str(), (dir + "log_test_" + g1 + ".log").c_str()));
    const std::vector<std::string> kept = {"log_test_" + std::to_string(live) + ".log",  // a second instance, running
                                           "log_test_" + std::to_string(getpid()) + ".log",
                                           "log_test_1.log",                 // init: alive, whoever owns it
                                           "log_test_extra_" + g0 + ".log",  // another program, "log_test_extra"
                                           "log_test_x_2.log",
                                           "log_test_.log",
                                           "log_test_0" + g0 + ".log",
                                           "log_test_+" + g0 + ".log",
                                           "log_test_ " + g0 + ".log",
                                           "log_test_" + g0 + "x.log",
                                           "log_test_" + g0 + ".log.1",
                                           "log_test_99999999999.log",
                                           "log_test.log",
                                           "log_test_" + g0 + ".txt",
                                           "other_" + g0 + ".log",
                                           "xlog_test_" + g0 + ".log"};
    for (const std::string &name : kept) WriteFile(dir + name, "keep");
    ZEL_IN_CHILD([&] {
        InitLog("");
        EXPECT_EQ(dir + "log_test_" + std::to_string(getpid()) + ".log", OwnLogFile());
        EXPECT_STREQ("log_test", g_LogProcessInfo.processName);
        struct stat st;
        for (const std::string &g : {g0, g1}) {
            EXPECT_NE(0, ::lstat((dir + "log_test_" + g + ".log").c_str(), &st)) << g << " is gone: its file too";
        }
        EXPECT_EQ("target", ReadFile(victim)) << "the link's target stays";
        for (const std::string &name : kept) EXPECT_EQ("keep", ReadFile(dir + name)) << name;
        ASSERT_EQ(0, ::lstat(OwnLogFile().c_str(), &st));
        EXPECT_TRUE(S_ISREG(st.st_mode));
        EXPECT_EQ(0, st.st_size);
    });
    ::kill(live, SIGKILL);
    ::waitpid(live, nullptr, 0);
    for (const std::string &name : kept) ::unlink((dir + name).c_str());
}

// A second instance of a program starts while the first runs: the first
// keeps its file and goes on writing into it, where a reader finds it.
TEST(LogOutput, SecondInstanceLeavesTheFirstsFile) {
    ZEL_IN_CHILD([] {
        int ready[2], go[2];
        ASSERT_EQ(0, ::pipe(ready));
        ASSERT_EQ(0, ::pipe(go));
        pid_t first = ::fork();
        if (first == 0) {
            InitLog("");
            ZEL_RunLogService();
            char c = 'r';
            if (::write(ready[1], &c, 1) != 1 || ::read(go[0], &c, 1) != 1) _exit(2);
            ZEL_LOG(LOG_Error, "first goes on\n");
            const std::string mine = OwnLogFile();
            _exit(WaitFor([&] { return ReadFile(mine).find("first goes on\n") != std::string::npos; }) ? 0 : 1);
        }
        char c = 0;
        ASSERT_EQ(1, ::read(ready[0], &c, 1));
        const std::string firstFile = RootPath("/tmp/log_test_" + std::to_string(first) + ".log");
        ASSERT_TRUE(FileExists(firstFile));
        InitLog("");
        EXPECT_TRUE(FileExists(firstFile)) << "the second instance removed the first's file";
        ASSERT_EQ(1, ::write(go[1], &c, 1));
        int status = 0;
        ASSERT_EQ(first, ::waitpid(first, &status, 0));
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the first's line is not in its file";
    });
}

// A file whose name was removed while the process writes it: the size comes
// from the open file, so it is still emptied at 1 MiB, and made anew at its
// name, instead of growing out of sight.
TEST(LogOutput, RemovedFileIsEmptiedAndMadeAnew) {
    ZEL_IN_CHILD([] {
        InitLog("");
        ASSERT_EQ(0, ::unlink(OwnLogFile().c_str()));
        const std::string filler(11000, 'f');
        for (int i = 1; i <= 150; i++) ZEL_LOG(LOG_Debug, "item %03d %s\n", i, filler.c_str());
        ZEL_RunLogService();
        ASSERT_TRUE(WaitItemsWritten(150));
        ASSERT_TRUE(WaitFor([] { return ReadFile(OwnLogFile()).find("item 150 ") != std::string::npos; }))
            << "no file at the log's name";
        const std::string content = ReadFile(OwnLogFile());
        EXPECT_EQ(0u, content.find("[")) << content.substr(0, 80);
        EXPECT_NE(std::string::npos, content.find("] [D] item 100 ")) << "the 100th item starts the new file";
        EXPECT_EQ(std::string::npos, content.find("] [D] item 099 "));
        // No descriptor of the process is left on a removed log file.
        for (const std::string &fd : FolderEntries("/proc/self/fd")) {
            char target[512];
            ssize_t n = ::readlink(("/proc/self/fd/" + fd).c_str(), target, sizeof(target) - 1);
            if (n <= 0) continue;
            target[n] = '\0';
            EXPECT_EQ(nullptr, std::strstr(target, ".log (deleted)")) << target;
        }
    });
}

// Whatever another user, or an accident, left at the log file's own name is
// never written through: a link (its target stays as it was), a FIFO (nothing
// blocks on it), a second name of another file. At start-up, and when the
// file is emptied at 1 MiB after its name was removed, the log gets a regular
// file of its own there.
TEST(LogOutput, PlantedNameAtTheLogFileIsReplaced) {
    const std::string victim = RootPath("/victim.txt");
    const std::string precious(0x100000, 'p');  // as large as a full log file
    WriteFile(victim, precious);
    ZEL_IN_CHILD([&] {
        struct Plant {
            const char *what;
            bool (*plant)(const std::string &path, const std::string &victim);
        };
        const Plant plants[] = {
            {"symbolic link",
             [](const std::string &p, const std::string &v) { return ::symlink(v.c_str(), p.c_str()) == 0; }},
            {"dangling link", [](const std::string &p,
                                 const std::string &v) { return ::symlink((v + ".none").c_str(), p.c_str()) == 0; }},
            {"fifo", [](const std::string &p, const std::string &) { return ::mkfifo(p.c_str(), 0666) == 0; }},
            {"hard link", [](const std::string &p, const std::string &v) { return ::link(v.c_str(), p.c_str()) == 0; }},
        };
        const std::string path = RootPath("/tmp/log_test_" + std::to_string(getpid()) + ".log");
        auto ownRegularFile = [&path] {
            struct stat st;
            return ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_nlink == 1 &&
                   st.st_uid == ::geteuid();
        };
        InitLog("");
        for (const Plant &plant : plants) {
            SCOPED_TRACE(std::string(plant.what) + " at start-up");
            ASSERT_EQ(0, ::unlink(path.c_str()));
            ASSERT_TRUE(plant.plant(path, victim));
            ZEL_InitLOG("tag", 0, 1);
            EXPECT_NE(nullptr, g_LogProcessInfo.file);
            ASSERT_TRUE(ownRegularFile());
        }
        ZEL_RunLogService();
        // Items of 11 KB: every 100th finds the file over 1 MiB and empties it.
        const std::string filler(11000, 'f');
        uint32_t items = 0;
        for (const Plant &plant : plants) {
            SCOPED_TRACE(std::string(plant.what) + " at the emptying");
            ASSERT_EQ(0, ::unlink(path.c_str()));
            ASSERT_TRUE(plant.plant(path, victim));
            for (int i = 0; i < 100; i++) ZEL_LOG(LOG_Error, "item %06u %s\n", ++items, filler.c_str());
            ASSERT_TRUE(WaitItemsWritten(items));
            ASSERT_TRUE(ownRegularFile());
            char first[32];
            std::snprintf(first, sizeof(first), "] [E] item %06u ", items);
            ASSERT_TRUE(WaitFor([&] { return ReadFile(path).find(first) != std::string::npos; }));
            EXPECT_NE(std::string::npos, Lines(ReadFile(path))[0].find(first)) << "the 100th item starts the new file";
        }
    });
    EXPECT_TRUE(ReadFile(victim) == precious) << "a planted name was written through";
    EXPECT_FALSE(FileExists(victim + ".none"));
}

// In a shared sticky folder like the device's /tmp, another user's file at
// the log's name is neither written nor emptied: a root process removes it
// and makes its own.
TEST(LogOutput, AnotherUsersFileAtTheLogFileIsNotUsed) {
    if (!OtherUserAvailable()) GTEST_SKIP() << "needs root and the user nobody";
    const std::string shared = Root() + "/shared";
    MakeSharedFolder(shared + "/tmp");
    ZEL_IN_CHILD([&] {
        const std::string path = shared + "/tmp/log_test_" + std::to_string(getpid()) + ".log";
        ASSERT_TRUE(RunAsOtherUser([&] { WriteFile(path, "planted"); }));
        setenv("ZEL_ROOT", shared.c_str(), 1);
        InitLog("");
        struct stat st;
        ASSERT_EQ(0, ::lstat(path.c_str(), &st));
        EXPECT_EQ(::geteuid(), st.st_uid) << "the other user's file was used";
        ZEL_LOG(LOG_Error, "mine\n");
        ZEL_RunLogService();
        EXPECT_TRUE(WaitFor([&] { return ReadFile(path).find("mine\n") != std::string::npos; }));
    });
}

TEST(LogOutput, EmptiedFileIsNotReopenedThroughASymbolicLink) {
    // A link put in place of the log file while the process runs: when the
    // file has passed 1 MiB, reopening it must not truncate the link's target.
    const std::string victim = RootPath("/victim.txt");
    ZEL_IN_CHILD([victim] {
        InitLog("");
        const std::string path = OwnLogFile();
        ASSERT_EQ(0, ::unlink(path.c_str()));
        WriteFile(victim, std::string(0x100000, 'p'));
        ASSERT_EQ(0, ::symlink(victim.c_str(), path.c_str()));
        for (int i = 0; i < 150; i++) ZEL_LOG(LOG_Error, "line %d\n", i);
        ZEL_RunLogService();
        ASSERT_TRUE(WaitItemsWritten(150));
        EXPECT_EQ(std::string(0x100000, 'p'), ReadFile(victim)) << "the link was followed";
        EXPECT_NE(std::string::npos, ChildConsole().find("line 149")) << "the console goes on";
    });
}

// Items of about 11 KB: 99 of them pass 1 MiB, so the 100th empties the file
// and is its first line; the 200th would again.
TEST(LogOutput, FileIsEmptiedAtTheHundredthItemOnceOverOneMebibyte) {
    ZEL_IN_CHILD([] {
        InitLog("");
        const std::string filler(11000, 'f');
        for (int i = 1; i <= 150; i++) ZEL_LOG(LOG_Debug, "item %03d %s\n", i, filler.c_str());
        ZEL_RunLogService();
        ASSERT_TRUE(WaitItemsWritten(150));
        std::string content;
        ASSERT_TRUE(WaitFor([&] {
            content = ReadFile(OwnLogFile());
            return content.size() >= 51u * 11010;
        }));
        std::istringstream lines(content);
        std::string line;
        int expect = 100, count = 0;
        while (std::getline(lines, line)) {
            std::smatch m;
            ASSERT_TRUE(std::regex_search(line, m, std::regex(R"(\[D\] item (\d{3}) )"))) << line.substr(0, 60);
            EXPECT_EQ(expect++, std::stoi(m[1])) << "line " << count;
            count++;
        }
        EXPECT_EQ(51, count) << "items 100 to 150 after the emptying";
    });
}

TEST(LogOutput, BelowOneMebibyteNothingIsEmptied) {
    ZEL_IN_CHILD([] {
        InitLog("");
        for (int i = 1; i <= 300; i++) ZEL_LOG(LOG_Debug, "item %d\n", i);
        ZEL_RunLogService();
        ASSERT_TRUE(WaitItemsWritten(300));
        ASSERT_TRUE(WaitFor([] { return ReadFile(OwnLogFile()).find("item 300\n") != std::string::npos; }));
        EXPECT_NE(std::string::npos, ReadFile(OwnLogFile()).find("] [D] item 1\n"));
    });
}

std::vector<std::pair<uint32_t, uint32_t>> g_batchLog;
void RecordBatchCb(uint32_t rdPos, uint32_t count) {
    g_batchLog.emplace_back(rdPos, count);
    CountBatchCb(rdPos, count);
}

TEST(LogOutput, BatchesEndAtEachHundredthItem) {
    ZEL_IN_CHILD([] {
        InitLog("");
        g_pLogBatchHook = RecordBatchCb;
        for (int i = 0; i < 250; i++) ZEL_LogStrWithoutPrint(LOG_Debug, "x\n");
        ZEL_RunLogService();
        ASSERT_TRUE(WaitItemsWritten(250));
        // Later items start a batch of their own and again stop at the next hundred.
        for (int i = 0; i < 120; i++) ZEL_LogStrWithoutPrint(LOG_Debug, "y\n");
        ASSERT_TRUE(WaitItemsWritten(370));
        ASSERT_GE(g_batchLog.size(), 5u);
        EXPECT_EQ(std::make_pair(100u, 100u), g_batchLog[0]);
        EXPECT_EQ(std::make_pair(200u, 100u), g_batchLog[1]);
        EXPECT_EQ(std::make_pair(250u, 50u), g_batchLog[2]);
        uint32_t total = 250;
        for (size_t i = 3; i < g_batchLog.size(); i++) {
            total += g_batchLog[i].second;
            EXPECT_EQ(total, g_batchLog[i].first);
            EXPECT_LE(g_batchLog[i].second, 100u);
            // No batch crosses a multiple of 100.
            EXPECT_EQ((g_batchLog[i].first - 1) / 100, (g_batchLog[i].first - g_batchLog[i].second) / 100);
        }
        EXPECT_EQ(370u, total);
    });
}

TEST(LogOutput, FileSwitchStopsAndResumesWrites) {
    ZEL_IN_CHILD([] {
        InitLog("Global: { Log: { LogToFile = false; }; };\n");
        ZEL_LOG(LOG_Error, "not in the file\n");
        ZEL_RunLogService();
        ASSERT_TRUE(WaitItemsWritten(1));
        EXPECT_TRUE(FileExists(OwnLogFile()));
        EXPECT_NE(std::string::npos, ChildConsole().find("not in the file"));
        EXPECT_EQ("", ReadFile(OwnLogFile()));

        LogConfigUpdate on = {1, 7, 0};
        UpgradLogConfigure(&on);
        ZEL_LOG(LOG_Error, "in the file\n");
        ASSERT_TRUE(WaitFor([] { return ReadFile(OwnLogFile()).find("in the file\n") != std::string::npos; }));
        EXPECT_EQ(std::string::npos, ReadFile(OwnLogFile()).find("not in the file"));
    });
}

// Eight threads, every line counted: none lost, each thread's order kept.
TEST(LogOutput, EightProducersLoseNothingAndKeepOrder) {
    ZEL_IN_CHILD([] {
        InitLog("");
        ZEL_RunLogService();
        constexpr int kThreads = 8, kLines = 2000;
        std::vector<std::thread> producers;
        for (int t = 0; t < kThreads; t++) {
            producers.emplace_back([t] {
                for (int i = 0; i < kLines; i++) ZEL_LOG(LOG_Debug, "producer %d line %d\n", t, i);
            });
        }
        for (auto &p : producers) p.join();
        ASSERT_TRUE(WaitItemsWritten(kThreads * kLines, 30000));
        std::string content;
        ASSERT_TRUE(WaitFor([&] {
            content = ReadFile(OwnLogFile());
            return content.find("line " + std::to_string(kLines - 1) + "\n") != std::string::npos &&
                   std::count(content.begin(), content.end(), '\n') == kThreads * kLines;
        }));
        int next[kThreads] = {};
        std::istringstream lines(content);
        std::string line;
        std::regex re(kHeaderRe + R"(\[D\] producer (\d) line (\d+))");
        while (std::getline(lines, line)) {
            std::smatch m;
            ASSERT_TRUE(std::regex_match(line, m, re)) << line;
            int t = std::stoi(m[1]), i = std::stoi(m[2]);
            ASSERT_EQ(next[t], i) << "thread " << t;
            next[t]++;
        }
        for (int t = 0; t < kThreads; t++) EXPECT_EQ(kLines, next[t]) << "thread " << t;
    });
}

TEST(LogDatagram, BytesSequenceAndTimesOnARealSocket) {
    UdpSink sink;
    ZEL_IN_CHILD([&sink] {
        // Module 7 sends to base port + 7.
        InitLog(UdpConfig("127.0.0.1", sink.port() - 7), MODULE_WIFI);
        // Items carry the time they were queued at: the clock is moved, not slept on.
        clock::UseTestClock({1700000000, 250000}, 0);
        ZEL_LOG(LOG_Error, "first %d\n", 1);
        clock::AdvanceTestClock(20 * 1000 * 1000);
        ZEL_LOG_UNTAG(LOG_Warn, "untagged");
        ZEL_LOG(LOG_Error, "%s", "");  // empty: no datagram, no sequence number
        ZEL_LogStrWithoutPrint(LOG_Test, "quiet\n");
        struct timeval before;
        gettimeofday(&before, nullptr);
        ZEL_RunLogService();

        std::vector<Datagram> got;
        std::vector<std::string> raws;
        std::string raw;
        while (got.size() < 4 && sink.Receive(&raw, 5000)) {
            Datagram d;
            ASSERT_TRUE(ParseDatagram(raw, &d));
            got.push_back(d);
            raws.push_back(raw);
        }
        ASSERT_EQ(4u, got.size());
        // The wire bytes themselves, read without the shared layout: big-endian
        // sequence, process id, seconds, microseconds, level, then the text.
        const auto byteAt = [&](size_t i, size_t k) { return static_cast<unsigned char>(raws[i][k]); };
        const uint32_t pid = static_cast<uint32_t>(getpid());
        EXPECT_EQ(0, byteAt(1, 0));
        EXPECT_EQ(1, byteAt(1, 1));
        EXPECT_EQ(pid, (uint32_t{byteAt(1, 2)} << 24) | (uint32_t{byteAt(1, 3)} << 16) | (uint32_t{byteAt(1, 4)} << 8) |
                           byteAt(1, 5));
        EXPECT_EQ(got[1].sec, (uint32_t{byteAt(1, 6)} << 24) | (uint32_t{byteAt(1, 7)} << 16) |
                                  (uint32_t{byteAt(1, 8)} << 8) | byteAt(1, 9));
        EXPECT_EQ(std::string("\0\0\0\x02", 4), raws[1].substr(14, 4)) << "LOG_Error";
        EXPECT_EQ("first 1\n", raws[1].substr(18)) << "the text follows the 18-byte header";
        const std::string debugLine = "UDP Ipaddr = 127.0.0.1, port = " + std::to_string(sink.port()) + "\n";
        const struct {
            uint32_t level;
            std::string textEnd;
        } expected[] = {
            {LOG_Debug, debugLine}, {LOG_Error, "first 1\n"}, {LOG_Warn, "untagged"}, {LOG_Test, "quiet\n"}};
        for (size_t i = 0; i < got.size(); i++) {
            EXPECT_EQ(i, got[i].seq);
            EXPECT_EQ(static_cast<uint32_t>(getpid()), got[i].pid);
            EXPECT_EQ(expected[i].level, got[i].level);
            ASSERT_GE(got[i].text.size(), expected[i].textEnd.size());
            EXPECT_EQ(expected[i].textEnd, got[i].text.substr(got[i].text.size() - expected[i].textEnd.size()));
            EXPECT_LT(got[i].usec, 1000000u);
            // Queued before the thread ran: each carries its queueing time.
            double t = got[i].sec + got[i].usec / 1e6, start = before.tv_sec + before.tv_usec / 1e6;
            EXPECT_LE(t, start);
        }
        EXPECT_NE(std::string::npos, got[0].text.find("__getCfgFromCfgFile"));
        EXPECT_EQ("untagged", got[2].text) << "the datagram carries the text without the header";
        EXPECT_EQ(1700000000u, got[1].sec);
        EXPECT_EQ(250000u, got[1].usec);
        EXPECT_EQ(1700000000u, got[2].sec);
        EXPECT_EQ(270000u, got[2].usec) << "20 ms later on the moved clock";

        // The console header of an item is its datagram's time and level (the
        // console has a thread of its own: it may come a moment later).
        std::string header = ExpectedHeader(got[1].sec, got[1].usec, "E");
        EXPECT_TRUE(WaitFor([&] { return ChildConsole().find(header + "first 1") != std::string::npos; }))
            << header << "\n"
            << ChildConsole();
    });
}

TEST(LogDatagram, NoneWhileWifiStatusIsSetOrWithoutAddress) {
    UdpSink sink;
    ZEL_IN_CHILD([&sink] {
        InitLog(UdpConfig("127.0.0.1", sink.port()));
        std::string raw;
        g_testWifiStatus = 1;
        ZEL_LOG(LOG_Error, "held back\n");
        ZEL_RunLogService();
        ASSERT_TRUE(WaitItemsWritten(2));
        EXPECT_FALSE(sink.Receive(&raw, 300));
        EXPECT_NE(std::string::npos, ChildConsole().find("held back")) << "the console is unaffected";
        g_testWifiStatus = 0;
        ZEL_LOG(LOG_Error, "sent\n");
        ASSERT_TRUE(sink.Receive(&raw));
        Datagram d;
        ASSERT_TRUE(ParseDatagram(raw, &d));
        EXPECT_EQ(0u, d.seq) << "held-back items build no datagram";
    });
    ZEL_IN_CHILD([] {
        InitLog(UdpConfig(nullptr, 10000));
        EXPECT_EQ(-1, g_logSock);
        ZEL_RunLogService();
        ASSERT_TRUE(WaitItemsWritten(1));
        EXPECT_NE(std::string::npos, ChildConsole().find("UDP Ipaddr = (null), port = 10000\n"));
    });
}

}  // namespace
}  // namespace zel::test
