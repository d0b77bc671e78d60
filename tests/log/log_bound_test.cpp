// When the log cannot keep up: the queue's bound in bytes and the notice of
// the lines it dropped, and a console that does not take its lines while the
// file and the datagrams go on.
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <regex>
#include <thread>
#include <vector>

#include "log_test_util.h"

namespace zel::test {
namespace {

// A line of the log's own notice of lost lines; *n is its count.
bool IsLostNotice(const std::string &line, uint64_t *n) {
    static const std::regex re(
        R"(\[\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3}\] \[W\] \[log_output\.cpp\] - \w+\(\d+\):lost (\d+) lines)");
    std::smatch m;
    if (!std::regex_match(line, m, re)) return false;
    *n = std::stoull(m[1]);
    return true;
}

// The console's lines without their colour escapes.
std::vector<std::string> PlainLines(const std::string &console) {
    static const std::regex colour("\x1b\\[[0-9;]*m");
    return Lines(std::regex_replace(console, colour, ""));
}

std::string Config(const std::string &logKeys) {
    return "Global: { Log: { " + logKeys + " }; };\n";
}

// Producers find the queue full while the output thread is not running: the
// lines that find no room are dropped; the next one that fits carries their
// count, and a count left when the queue runs empty is reported by the output
// thread. Each loss is one "lost N lines" line, in place, on every output.
TEST(LogQueue, FullQueueDropsAndTheLossIsReportedOnceInPlace) {
    UdpSink sink;
    ZEL_IN_CHILD([&sink] {
        InitLog(Config("QueueBytes = 65536; LogToUDPServer: { Enable = true; UdpBasePort = " +
                       std::to_string(sink.port()) + "; UdpServerIp = \"127.0.0.1\"; };"));
        ASSERT_EQ(1u, QueuedItems()) << "the start-up line about the server";
        // Thirty-two lines of this size leave 1024 bytes of the bound: room for
        // a short line, not for another long one.
        const size_t room = 65536 - QueuedBytes();
        const size_t itemBytes = (room - 1024) / 32;
        const size_t textLen = itemBytes - sizeof(LogItem) - 1;
        auto longLine = [textLen](int i) {
            std::string t = "long " + std::to_string(100 + i) + " ";
            t.append(textLen - t.size() - 1, 'l');
            return t + "\n";
        };
        for (int i = 0; i < 40; i++) ZEL_LogRawString(LOG_Debug, longLine(i).c_str());
        EXPECT_EQ(33u, QueuedItems()) << "eight long lines found no room";
        EXPECT_LE(QueuedBytes(), 65536u);
        ZEL_LogRawString(LOG_Debug, "short\n");
        for (int i = 40; i < 45; i++) ZEL_LogRawString(LOG_Debug, longLine(i).c_str());
        EXPECT_EQ(34u, QueuedItems()) << "the short line fits, the five after it do not";
        EXPECT_LE(QueuedBytes(), 65536u);

        ZEL_RunLogService();
        ASSERT_TRUE(WaitFor([] { return ReadFile(OwnLogFile()).find(":lost 5 lines\n") != std::string::npos; }))
            << "the thread reports the five once the queue is empty";
        ZEL_LogRawString(LOG_Debug, "after\n");
        ASSERT_TRUE(WaitItemsWritten(35));
        ASSERT_TRUE(WaitFor([] { return ReadFile(OwnLogFile()).find("] [D] after\n") != std::string::npos; }));

        std::vector<std::string> file = Lines(ReadFile(OwnLogFile()));
        ASSERT_EQ(1u + 32 + 1 + 1 + 1 + 1, file.size());
        EXPECT_NE(std::string::npos, file[0].find("UDP Ipaddr"));
        for (int i = 0; i < 32; i++) {
            EXPECT_NE(std::string::npos, file[1 + i].find("] [D] long " + std::to_string(100 + i) + " ")) << i;
        }
        uint64_t n = 0;
        EXPECT_TRUE(IsLostNotice(file[33], &n)) << file[33];
        EXPECT_EQ(8u, n);
        EXPECT_NE(std::string::npos, file[34].find("] [D] short"));
        EXPECT_TRUE(IsLostNotice(file[35], &n)) << file[35];
        EXPECT_EQ(5u, n);
        EXPECT_NE(std::string::npos, file[36].find("] [D] after"));

        // The console has the same lines, the notices in the warning colour.
        std::string console = ChildConsole();
        const std::string yellow = "\x1b[33;48m\x1b[1m";
        size_t eight = console.find(":lost 8 lines\x1b[0m\n"), five = console.find(":lost 5 lines\x1b[0m\n");
        ASSERT_NE(std::string::npos, eight) << console.substr(0, 2000);
        ASSERT_NE(std::string::npos, five);
        EXPECT_EQ(yellow, console.substr(console.rfind('\n', eight) + 1, yellow.size()));
        EXPECT_LT(eight, console.find("] [D] short\n"));
        EXPECT_LT(console.find("] [D] short\n"), five);
        EXPECT_LT(five, console.find("] [D] after\n"));

        // And the server, as warnings.
        std::vector<uint64_t> counts;
        const std::regex lostRe(R"(:lost (\d+) lines\n$)");
        for (const std::string &raw : sink.Drain(300)) {
            Datagram d;
            ASSERT_TRUE(ParseDatagram(raw, &d));
            std::smatch m;
            if (!std::regex_search(d.text, m, lostRe)) continue;
            EXPECT_EQ(static_cast<uint32_t>(LOG_Warn), d.level);
            counts.push_back(std::stoull(m[1]));
        }
        EXPECT_EQ((std::vector<uint64_t>{8, 5}), counts);
    });
}

// Four threads log as fast as they can for a moment while the output runs:
// the queue never holds more than its bound, and every line either reaches
// the console or is counted in a notice there.
TEST(LogQueue, FloodStaysWithinTheBoundAndEveryLineIsWrittenOrCounted) {
    ZEL_IN_CHILD([] {
        // A console buffer far larger than the flood, so that what the console
        // shows is what the queue let through.
        InitLog(Config("QueueBytes = 65536; ConsoleBufferBytes = 67108864;"));
        ZEL_RunLogService();
        constexpr int kThreads = 4;
        std::atomic<bool> stop{false};
        std::atomic<size_t> peak{0};
        std::thread sampler([&] {
            while (!stop.load()) {
                size_t now = QueuedBytes();
                if (now > peak.load()) peak.store(now);
                usleep(100);
            }
        });
        std::vector<int> logged(kThreads, 0);
        std::vector<std::thread> producers;
        const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(300);
        for (int t = 0; t < kThreads; t++) {
            producers.emplace_back([t, until, &logged] {
                int i = 0;
                while (std::chrono::steady_clock::now() < until) {
                    for (int k = 0; k < 64; k++) ZEL_LOG(LOG_Debug, "t%d %d\n", t, i++);
                }
                logged[static_cast<size_t>(t)] = i;
            });
        }
        for (std::thread &p : producers) p.join();
        stop.store(true);
        sampler.join();
        EXPECT_LE(peak.load(), 65536u) << "the queue grew past its bound";

        // Once the queue has room again, one more line carries what is left.
        ASSERT_TRUE(WaitFor([] { return QueuedBytes() == 0; }, 20000));
        ZEL_LOG(LOG_Debug, "last\n");
        ASSERT_TRUE(WaitFor([] { return ChildConsole().find("] [D] last\n") != std::string::npos; }, 5000));

        std::vector<int> next(kThreads, 0);
        uint64_t shown = 0, lost = 0, notices = 0;
        static const std::regex lineRe(R"(\[\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3}\] \[D\] t(\d) (\d+))");
        for (const std::string &line : PlainLines(ChildConsole())) {
            std::smatch m;
            uint64_t n = 0;
            if (std::regex_match(line, m, lineRe)) {
                size_t t = std::stoul(m[1]);
                int i = std::stoi(m[2]);
                ASSERT_GE(i, next[t]) << "thread " << t << " out of order";
                next[t] = i + 1;
                shown++;
            } else if (IsLostNotice(line, &n)) {
                lost += n;
                notices++;
            } else {
                EXPECT_NE(std::string::npos, line.find("] [D] last")) << line;
            }
        }
        uint64_t total = 0;
        for (int n : logged) total += static_cast<uint64_t>(n);
        EXPECT_GT(lost, 0u) << "the flood never filled the queue";
        EXPECT_EQ(total, shown + lost) << shown << " shown, " << lost << " lost in " << notices << " notices";
    });
}

// The console is a pipe that nobody reads. The output thread still takes
// every line, the file and the server get them at once, and the console,
// once read again, shows what it held, with a notice in place of each run of
// lines it dropped.
TEST(LogConsole, StalledReaderHoldsBackNeitherFileNorDatagrams) {
    UdpSink sink;
    ZEL_IN_CHILD([&sink] {
        StalledConsole stalled;
        ASSERT_TRUE(stalled.ok());

        // Nothing below may write to standard output (a test failure would)
        // until the pipe is read again: the checks only record.
        InitLog(Config("ConsoleBufferBytes = 4096; LogToUDPServer: { Enable = true; UdpBasePort = " +
                       std::to_string(sink.port()) + "; UdpServerIp = \"127.0.0.1\"; };"));
        ZEL_RunLogService();
        constexpr int kFill = 300, kProbes = 5;
        const std::string pad(100, 'p');
        for (int i = 0; i < kFill; i++) ZEL_LOG(LOG_Error, "fill %03d %s\n", i, pad.c_str());
        const bool tookAll = WaitFor([] { return g_itemsWritten.load() >= kFill + 1; }, 3000);
        int probesSent = 0;
        for (int p = 0; p < kProbes; p++) {
            // As long as the fill lines, so that no line fits the room they leave.
            ZEL_LOG(LOG_Error, "probe %03d %s\n", p, pad.c_str());
            const std::string want = "probe " + std::to_string(1000 + p).substr(1) + " " + pad + "\n";
            std::string raw;
            bool got = false;
            while (!got && sink.Receive(&raw, 2000)) {
                got = raw.size() >= want.size() && raw.compare(raw.size() - want.size(), want.size(), want) == 0;
            }
            if (!got) break;
            probesSent++;
        }
        const bool probesInFile =
            WaitFor([] { return ReadFile(OwnLogFile()).find("probe 004 ") != std::string::npos; }, 2000);
        const std::string heldFile = ReadFile(OwnLogFile());

        ZEL_LOG(LOG_Error, "after\n");

        // Every line logged while the console stalled is on it in order, or
        // counted by a notice in its place: the start-up line is 0, fill i is
        // 1 + i, probe p is 1 + kFill + p, "after" comes last. What the text
        // accounts for so far (with check, each line's place is checked too).
        struct Accounted {
            uint64_t lines = 0;  // shown or counted
            uint64_t lost = 0;
            int notices = 0;
        };
        static const std::regex re(R"(\] \[E\] (fill|probe) (\d+) )");
        auto account = [](const std::string &text, bool check) {
            Accounted a;
            for (const std::string &line : PlainLines(text)) {
                uint64_t n = 0, at = 0;
                std::smatch m;
                if (IsLostNotice(line, &n)) {
                    a.lines += n;
                    a.lost += n;
                    a.notices++;
                    continue;
                }
                if (std::regex_search(line, m, re)) {
                    at = (m[1] == "fill" ? 1 : 1 + kFill) + std::stoull(m[2]);
                } else if (line.find("] [E] after") != std::string::npos) {
                    at = 1 + kFill + kProbes;
                } else if (check) {
                    EXPECT_NE(std::string::npos, line.find("UDP Ipaddr")) << line;
                }
                if (check) {
                    EXPECT_EQ(a.lines, at) << line;
                }
                a.lines = at + 1;
            }
            return a;
        };
        constexpr uint64_t kAll = 1 + kFill + kProbes + 1;

        // Read again: the console writes what it holds, and a notice for each
        // run of lines it dropped. A notice may have fitted the room the fill
        // left while the console stalled, and the last one comes only once the
        // console has made room again: the text is read until it accounts for
        // every line.
        const std::string console = stalled.ReadUntil(
            [&account](const std::string &t) {
                return t.size() > 0 && t.back() == '\n' && account(t, false).lines >= kAll;
            },
            5000);

        stalled.Restore();
        EXPECT_TRUE(tookAll) << "the output thread waited for the console";
        EXPECT_EQ(kProbes, probesSent) << "datagrams stopped with the console";
        EXPECT_TRUE(probesInFile) << "the file stopped with the console";
        for (int i = 0; i < kFill; i++) {
            char want[32];
            std::snprintf(want, sizeof(want), "fill %03d ", i);
            EXPECT_NE(std::string::npos, heldFile.find(want)) << want;
        }
        const Accounted shown = account(console, true);
        EXPECT_EQ(kAll, shown.lines) << "every line shown or counted";
        EXPECT_GT(shown.notices, 0);
        EXPECT_GT(shown.lost, 0u) << "the console never filled";
    });
}

}  // namespace
}  // namespace zel::test
