// Start-up from the configuration keys, run-time updates, the upload fields,
// and socket replacement under concurrent logging.
#include <fcntl.h>
#include <sys/stat.h>

#include <regex>
#include <thread>
#include <vector>

#include "log_test_util.h"

namespace zel::test {
namespace {

// The switches, level mask and socket target at one moment, so that a test can take a copy before
// an update, edit the fields it expects to change and compare the whole.
struct LogState {
    int enable, mask, toFile, sock;
    uint32_t addr;
    uint16_t port;
    // Two sockets count as equal when both are open or both closed, since a replaced socket may
    // get another descriptor number. That is why an expected state can say sock = 1 for "open".
    bool operator==(const LogState &o) const {
        return enable == o.enable && mask == o.mask && toFile == o.toFile && (sock == -1) == (o.sock == -1) &&
               addr == o.addr && port == o.port;
    }
};

// The address stays in network byte order while the port is turned to host order, so expected
// values need htonl() for the one and a plain number for the other.
LogState Snapshot() {
    return {g_bEnableLog.load(), g_iMinLevel.load(),        g_bEnLogToFile.load(),
            g_logSock,           g_logAddr.sin_addr.s_addr, ntohs(g_logAddr.sin_port)};
}

TEST(LogConfig, KeysSetSwitchesMaskAndPort) {
    ZEL_IN_CHILD([] {
        InitLog(
            "Global: { Log: { Enable = false; Level = 0x83; LogToFile = false;\n"
            "  LogToUDPServer: { Enable = true; UdpServerIp = \"127.0.0.1\"; }; }; };\n",
            MODULE_WIFI);
        EXPECT_EQ(0, g_bEnableLog.load());
        EXPECT_EQ(0x83, g_iMinLevel.load());
        EXPECT_EQ(0, g_bEnLogToFile.load());
        EXPECT_NE(-1, g_logSock);
        EXPECT_EQ(10007, ntohs(g_logAddr.sin_port)) << "default base port plus the module id";
        EXPECT_EQ(htonl(INADDR_LOOPBACK), g_logAddr.sin_addr.s_addr);
    });
    // The third argument is the enable switch that stands when the text has no Enable key; the
    // next block passes 0 to show that it is really taken over.
    ZEL_IN_CHILD([] {
        // Absent keys keep the defaults: the enable argument, 0x11F, file on, no socket.
        InitLog("", 0, 1);
        EXPECT_EQ(1, g_bEnableLog.load());
        EXPECT_EQ(0x11F, g_iMinLevel.load());
        EXPECT_EQ(1, g_bEnLogToFile.load());
        EXPECT_EQ(-1, g_logSock);
    });
    ZEL_IN_CHILD([] {
        InitLog("", 0, 0);
        EXPECT_EQ(0, g_bEnableLog.load());
    });
    ZEL_IN_CHILD([] {
        // A text that is not a dotted IPv4 address opens no socket.
        InitLog(UdpConfig("not-an-address", 10000));
        EXPECT_EQ(-1, g_logSock);
    });
}

TEST(LogConfig, UpdatesOfEveryKind) {
    ZEL_IN_CHILD([] {
        InitLog("");
        // Already in network byte order: the update's setting is expected in s_addr unchanged.
        const uint32_t lo = htonl(INADDR_LOOPBACK);
        struct Case {
            LogConfigUpdate update;
            LogState (*expect)(LogState before);
        };
        // The cases build on each other, because each starts from the state the previous one left.
        // The mask, for example, goes from 0x11F to 0x17F (bits 0x60 set), to 0x15D (bits 0x22
        // cleared) and then to 0x83, so reordering them changes what is covered.
        const Case cases[] = {
            {{0, 0, 0},
             [](LogState s) {
                 s.enable = 0;
                 return s;
             }},
            {{0, 5, 0},
             [](LogState s) {
                 // Kind 0 stores the number as given, so 5 stays 5, whereas kind 1 below turns 9
                 // into 1.
                 s.enable = 5;
                 return s;
             }},
            {{1, 0, 0},
             [](LogState s) {
                 s.toFile = 0;
                 return s;
             }},
            {{1, 9, 0},
             [](LogState s) {
                 s.toFile = 1;
                 return s;
             }},
            {{3, LOG_Test | LOG_Call, 1},
             [](LogState s) {
                 s.mask |= 0x60;
                 return s;
             }},
            {{3, LOG_Error | LOG_Test, 0},
             [](LogState s) {
                 s.mask &= ~0x22;
                 return s;
             }},
            {{3, 0, 0},
             [](LogState s) {
                 // A kind 3 update with setting 0 names no bits to clear; it puts the mask back to
                 // 0x83 whatever it was.
                 s.mask = 0x83;
                 return s;
             }},
            {{4, lo, 0x12345678},
             [](LogState s) {
                 s.sock = 1;
                 s.addr = htonl(INADDR_LOOPBACK);
                 // Just the low 16 bits of the value make the port: 0x12345678 gives 0x5678.
                 s.port = 0x5678;
                 return s;
             }},
            {{4, 0, 9000},
             [](LogState s) {
                 // Address 0 closes the socket and clears the target, so the port 9000 that came
                 // with it is not kept.
                 s.sock = -1;
                 s.addr = 0;
                 s.port = 0;
                 return s;
             }},
            {{2, 1, 1}, [](LogState s) { return s; }},
            {{5, 1, 1}, [](LogState s) { return s; }},
            {{6, 1, 1}, [](LogState s) { return s; }},
            {{-1, 1, 1}, [](LogState s) { return s; }},
        };
        for (const Case &c : cases) {
            LogState before = Snapshot();
            // A copy, so that the failure message prints the table's values whatever the call does
            // with its argument.
            LogConfigUpdate u = c.update;
            UpgradLogConfigure(&u);
            LogState want = c.expect(before), got = Snapshot();
            EXPECT_TRUE(want == got) << "kind " << c.update.kind << " setting " << c.update.setting;
        }
        EXPECT_EQ(ZEL_LOG_BAD_ARGUMENT, UpgradLogConfigure(nullptr));
    });
}

TEST(LogConfig, AddressUpdateRedirectsAndStopsDatagrams) {
    UdpSink first, second;
    ZEL_IN_CHILD([&] {
        InitLog(UdpConfig("127.0.0.1", first.port()));
        ZEL_RunLogService();
        std::string raw;
        // Taking this line first empties the sink, so that a later arrival at first can only be a
        // line sent after the switch. It also uses up sequence number 0, which is why the next
        // datagram carries 1.
        ASSERT_TRUE(first.Receive(&raw)) << "the start-up debug line";

        LogConfigUpdate to = {4, htonl(INADDR_LOOPBACK), second.port()};
        UpgradLogConfigure(&to);
        ZEL_LOG(LOG_Error, "to the second\n");
        ASSERT_TRUE(second.Receive(&raw));
        Datagram d;
        ASSERT_TRUE(ParseDatagram(raw, &d));
        EXPECT_EQ(1u, d.seq) << "the sequence runs on across sockets";
        EXPECT_NE(std::string::npos, d.text.find("to the second\n"));
        EXPECT_FALSE(first.Receive(&raw, 200));

        LogConfigUpdate off = {4, 0, 0};
        UpgradLogConfigure(&off);
        ZEL_LOG(LOG_Error, "nowhere\n");
        // Three items are the start-up line and the two logged here. Once the third is through,
        // silence at the sinks means that it was not sent, not that it is still queued.
        ASSERT_TRUE(WaitItemsWritten(3));
        EXPECT_FALSE(second.Receive(&raw, 300));
        EXPECT_FALSE(first.Receive(&raw, 10));
    });
}

// Producers log while another thread keeps replacing and closing the socket
// and a third opens and closes files, so that freed descriptor numbers are
// reused at once. Every datagram that arrives must be whole and numbered in
// order, and no byte may reach the files. Under TSan a send racing a close is
// reported and fails the child.
TEST(LogConfig, SocketReplacementNeverMeetsASend) {
    UdpSink a, b;
    ZEL_IN_CHILD([&] {
        InitLog(UdpConfig("127.0.0.1", a.port()));
        ZEL_RunLogService();
        std::atomic<bool> stop{false};
        std::vector<std::thread> threads;
        // Fewer datagrams in all than the 16-bit sequence can number.
        std::vector<std::thread> producers;
        for (int t = 0; t < 3; t++) {
            producers.emplace_back([t] {
                for (int i = 0; i < 6000; i++) {
                    ZEL_LOG(LOG_Error, "producer %d line %d\n", t, i);
                    // The short pauses stretch the producers' run over many socket replacements,
                    // which come about every 200 microseconds.
                    if (i % 16 == 0) usleep(100);
                }
            });
        }
        const std::string churn = RootPath("/tmp/churn.bin");
        // The file starts empty and is opened for writing, so a byte found in it at the end came
        // through a descriptor number that had belonged to the socket.
        WriteFile(churn, "");
        threads.emplace_back([&stop, churn] {
            while (!stop.load()) {
                int fd = ::open(churn.c_str(), O_WRONLY | O_CLOEXEC);
                if (fd >= 0) ::close(fd);
            }
        });
        threads.emplace_back([&stop, &a, &b] {
            for (int i = 0; !stop.load(); i++) {
                // The rounds go a, b, closed: i = 0 targets a, i = 1 targets b, and i = 2 sets
                // address 0, which makes the port irrelevant.
                LogConfigUpdate u = {4, htonl(INADDR_LOOPBACK), (i % 3 == 0) ? a.port() : b.port()};
                if (i % 3 == 2) u.setting = 0;
                UpgradLogConfigure(&u);
                usleep(200);
            }
        });
        for (auto &p : producers) p.join();
        // 18001 is 3 producers times 6000 lines plus the start-up line. The other threads are
        // stopped only after this wait, so the whole queue is written while sockets are still
        // being replaced.
        ASSERT_TRUE(WaitItemsWritten(18001));
        stop.store(true);
        for (auto &t : threads) t.join();
        LogConfigUpdate last = {4, htonl(INADDR_LOOPBACK), a.port()};
        UpgradLogConfigure(&last);

        std::vector<std::string> all = a.Drain(300);
        for (std::string &d : b.Drain(100)) all.push_back(d);
        // Without this check the loop below would pass with nothing received.
        ASSERT_FALSE(all.empty());
        std::set<uint16_t> seqs;
        // regex_match needs the whole text to fit and "." does not match a newline, so a cut line
        // or two lines run together fail. The second alternative admits the start-up line.
        const std::regex expected(R"(producer \d line \d+\n|.*UDP Ipaddr = .*\n)");
        for (const std::string &raw : all) {
            Datagram d;
            ASSERT_TRUE(ParseDatagram(raw, &d));
            EXPECT_EQ(static_cast<uint32_t>(getpid()), d.pid);
            EXPECT_TRUE(std::regex_match(d.text, expected)) << d.text;
            // Lines written while the socket was closed leave gaps, and b's datagrams are appended
            // after a's, so the numbers are checked for being distinct, not for being consecutive.
            EXPECT_TRUE(seqs.insert(d.seq).second) << "sequence number " << d.seq << " seen twice";
        }
        EXPECT_EQ("", ReadFile(churn)) << "a datagram went to a reused descriptor";
    });
}

TEST(LogConfig, UploadFieldsInOrderWithMacFromTheCommand) {
    const std::string bin = RootPath("/bin");
    ::mkdir(bin.c_str(), 0755);
    WriteFile(bin + "/ifconfig", "#!/bin/sh\necho 'wlan0     Link encap:Ethernet  HWaddr 0a:1b:2c:3d:4e:5f  '\n");
    ::chmod((bin + "/ifconfig").c_str(), 0755);
    ZEL_IN_CHILD([bin] {
        setenv("PATH", (bin + ":" + getenv("PATH")).c_str(), 1);
        InitLog("");
        const char *names[] = {"CPUID", "MAC", "Version", "BuildTime", "SerialNumber", "Datetime", "content"};
        int i = 0;
        for (PostParam *p = g_pLogParamsArray; p != nullptr; p = p->next, i++) {
            // Stops the walk before names[7] is read, and also ends it if the list has a cycle.
            ASSERT_LT(i, 7);
            EXPECT_STREQ(names[i], p->name);
        }
        EXPECT_EQ(7, i);
        // A getter may return null, which EXPECT_STREQ does not treat as equal to ""; the field is
        // expected to be empty then.
        EXPECT_STREQ(GetCpuChipId() ? GetCpuChipId() : "", g_PostLogParams[0].value);
        EXPECT_STREQ("0a:1b:2c:3d:4e:5f\n", g_PostLogParams[1].value) << "the command's output, byte for byte";
        EXPECT_STREQ(GetCurrentVersion() ? GetCurrentVersion() : "", g_PostLogParams[2].value);
        // The day may be padded with a space, as __DATE__ does it: "Build: Jan  5 2024 12:34:56"
        // matches.
        EXPECT_TRUE(std::regex_match(g_PostLogParams[3].value,
                                     std::regex(R"(Build: [A-Z][a-z]{2} [ \d]\d \d{4} \d\d:\d\d:\d\d)")))
            << g_PostLogParams[3].value;
        EXPECT_STREQ(GetCpuSerial() ? GetCpuSerial() : "", g_PostLogParams[4].value);
        EXPECT_STREQ("", g_PostLogParams[5].value);
        EXPECT_STREQ("", g_PostLogParams[6].value);

        // A second start-up rebuilds the same seven-field list, without a cycle.
        ZEL_InitLOG("tag", 0, 1);
        i = 0;
        // The bound of 8 makes a cycle show up as a wrong count instead of an endless loop.
        for (PostParam *p = g_pLogParamsArray; p != nullptr && i < 8; p = p->next) i++;
        EXPECT_EQ(7, i);
    });
    // Now the command fails and prints nothing, so the field falls back to zeros, without the
    // newline that real output brings.
    WriteFile(bin + "/ifconfig", "#!/bin/sh\nexit 1\n");
    ZEL_IN_CHILD([bin] {
        setenv("PATH", (bin + ":" + getenv("PATH")).c_str(), 1);
        InitLog("");
        EXPECT_STREQ("00:00:00:00:00:00", g_PostLogParams[1].value);
    });
}

TEST(LogConfig, LogFilePathTooLongForItsRecordGivesNoFile) {
    ZEL_IN_CHILD([] {
        // A root so long that the log file's path cannot fit its 256 bytes.
        std::string deep = Root() + "/" + std::string(240, 'd');
        // One name of 240 characters is within the usual limit of 255 for a directory entry, so
        // mkdir() works. With its slash and "/tmp" it already takes 245 bytes, leaving 11 for the
        // root, the file's name and the terminator.
        ASSERT_EQ(0, ::mkdir(deep.c_str(), 0755));
        // With tmp in place, a missing directory cannot be the reason that no file is opened.
        ASSERT_EQ(0, ::mkdir((deep + "/tmp").c_str(), 0755));
        setenv("ZEL_ROOT", deep.c_str(), 1);
        InitLog("");
        EXPECT_EQ(nullptr, g_LogProcessInfo.file);
        // The path is left empty rather than cut to fit.
        EXPECT_STREQ("", g_LogProcessInfo.logFilePath);
        // Logged before the service starts, so the line has to wait in the queue and still reach
        // the console without a file.
        ZEL_LOG(LOG_Error, "console only\n");
        ZEL_RunLogService();
        ASSERT_TRUE(WaitFor([] { return ChildConsole().find("console only") != std::string::npos; }));
    });
}

}  // namespace
}  // namespace zel::test
