// Start-up of the bus engine in module processes: refused starts and their
// codes, the boot-state wait, the server-mode sources, the configuration
// environment; and GetServerModeFromCC against an HTTP service on port 1705.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <ostream>

#include "bus_suite.h"
#include "zel_bus.h"

extern char **environ;

namespace zel::bustest {
namespace {

using zel::test::MakeModuleRoot;
using zel::test::ReadFile;
using zel::test::WriteFile;

// ---- Refused start-ups ------------------------------------------------------

struct RefusedCase {
    const char *label;
    std::vector<std::string> options;
    int expectedErrno;  // 7777: left as the caller set it
    int modId;          // what the module table gave for the name
};

void PrintTo(const RefusedCase &c, std::ostream *os) {
    *os << c.label;
}

class StartupRefused : public BusEngine, public ::testing::WithParamInterface<RefusedCase> {};

// A refused start-up neither waits for the boot nor joins the bus, and says
// why in the log (started beforehand by the program, as the engine's own log
// is not running yet).
TEST_P(StartupRefused, ReturnsNullWithoutStartingAnything) {
    const RefusedCase &c = GetParam();
    std::vector<std::string> options = c.options;
    options.push_back("--prelog");
    auto m = Start("alarm", options, "", false);
    std::string init = m->WaitEvent("init ", Ms(5000));
    EXPECT_EQ("null", EventField(init, "conn"));
    EXPECT_EQ(std::to_string(c.expectedErrno), EventField(init, "errno"));
    std::string log = WaitLog(LogPath(*m), "Input params error");
    EXPECT_NE(std::string::npos, log.find("Input params error: pLoop = ")) << log;
    EXPECT_EQ(std::string::npos, log.find("Ver:")) << "no banner: the log was not started by the engine\n" << log;
    for (const std::string &line : m->Console()) {
        EXPECT_EQ(std::string::npos, line.find("Wait boot status")) << line;
    }
    auto raw = Raw();
    EXPECT_EQ("owner velmora.zel.alarm -", raw->Command("owner velmora.zel.alarm", "owner ", Ms(5000)));
    EXPECT_EQ("modid " + std::to_string(c.modId), m->Command("modid", "modid ", Ms(3000)))
        << "the name is looked up before the arguments are checked";
}

INSTANTIATE_TEST_SUITE_P(Bus, StartupRefused,
                         ::testing::Values(RefusedCase{"NullLoop", {"--null-loop"}, -1, 1},
                                           RefusedCase{"NullName", {"--null-name"}, -1, 0},
                                           RefusedCase{"NullErrno", {"--null-errno"}, 7777, 1}),
                         [](const ::testing::TestParamInfo<RefusedCase> &info) { return info.param.label; });

TEST_F(BusEngine, StartupWithoutReachableBusIsMinus3) {
    std::string root = MakeModuleRoot("nobus");
    ModuleProcess m(ZEL_BUS_MODULE, {"--name", BusName("alarm")}, "unix:path=" + root + "/no-such-bus", root);
    std::string init = m.WaitEvent("init ", Ms(10000));
    EXPECT_EQ("null", EventField(init, "conn")) << init;
    EXPECT_EQ(std::to_string(ZEL_BUS_NO_SESSION_BUS), EventField(init, "errno")) << init;
    EXPECT_NE(std::string::npos,
              WaitLog(LogPath(m), "Could not acquire the session bus").find("dbus: Could not acquire the session bus"));
}

TEST_F(BusEngine, StartupWithNameHeldByRawClientIsMinus5) {
    auto raw = RawHolding("alarm");
    auto m = Start("alarm", {}, "", false);
    std::string init = m->WaitEvent("init ", Ms(10000));
    EXPECT_EQ("null", EventField(init, "conn")) << init;
    EXPECT_EQ(std::to_string(ZEL_BUS_NAME_NOT_OWNED), EventField(init, "errno")) << init;
    EXPECT_NE(std::string::npos, WaitLog(LogPath(*m), "Could not request dbus name").find("Could not request"));
    // The name stays with the client.
    std::string unique = raw->Command("unique", "unique ", Ms(3000)).substr(7);
    EXPECT_EQ("owner velmora.zel.alarm " + unique, raw->Command("owner velmora.zel.alarm", "owner ", Ms(3000)));
}

TEST_F(BusEngine, StartupWithNameHeldBySecondModuleIsMinus5) {
    auto first = Start("alarm");
    auto second = Start("alarm", {}, "", false);
    std::string init = second->WaitEvent("init ", Ms(10000));
    EXPECT_EQ("null", EventField(init, "conn")) << init;
    EXPECT_EQ(std::to_string(ZEL_BUS_NAME_NOT_OWNED), EventField(init, "errno")) << init;
    // The first one still owns the name and receives.
    auto sender = Start("player");
    EXPECT_TRUE(Fence(*sender, *first, "alarm").empty());
    // The refused one did not stay in the bus's queue for the name: once the
    // first one has gone, the name is free for a new start, not handed to a
    // process whose start-up failed.
    first.reset();
    auto third = Start("alarm", {}, "", false);
    std::string again = third->WaitEvent("init ", Ms(10000));
    EXPECT_EQ("ok", EventField(again, "conn")) << again;
}

// Success leaves *pErrno as it was; the configuration environment stored
// before start-up is cleared by it, stored after it is kept, and null is
// refused without touching the stored one.
TEST_F(BusEngine, StartupSuccessAndConfigurationEnvironment) {
    auto m = Start("alarm", {"--cfginit-before"}, "", false);
    EXPECT_EQ("cfginit rc=0", m->WaitEvent("cfginit ", Ms(5000)));
    std::string init = m->WaitEvent("init ", Ms(10000));
    EXPECT_EQ("ok", EventField(init, "conn"));
    EXPECT_EQ("7777", EventField(init, "errno"));
    EXPECT_EQ("cfgenv run 0x0", m->Command("cfgenv", "cfgenv ", Ms(3000)));
    EXPECT_EQ("cfginit rc=0", m->Command("cfginit 0x5678", "cfginit ", Ms(3000)));
    EXPECT_EQ("cfgenv run 0x5678", m->Command("cfgenv", "cfgenv ", Ms(3000)));
    EXPECT_EQ("cfginit rc=" + std::to_string(ZEL_BUS_BAD_ARGUMENT), m->Command("cfginit 0", "cfginit ", Ms(3000)));
    EXPECT_EQ("cfgenv run 0x5678", m->Command("cfgenv", "cfgenv ", Ms(3000)));
}

// A bus name outside the module table still starts, as identifier 0 with no
// object path, and a warning naming it says so; a name of the table starts
// without one.
TEST_F(BusEngine, NameOutsideTheTableStartsWithAWarning) {
    auto stranger = Start("stranger");
    auto alarm = Start("alarm");
    const std::string warning = "Bus name velmora.zel.stranger is not in the module table";
    std::string log = WaitLog(LogPath(*stranger), warning);
    std::string line;
    for (const std::string &l : zel::test::Lines(log)) {
        if (l.find(warning) != std::string::npos) line = l;
    }
    ASSERT_NE("", line) << log;
    EXPECT_NE(std::string::npos, line.find("[W]")) << line;
    EXPECT_EQ("modid 0", stranger->Command("modid", "modid "));
    EXPECT_EQ("sent op=bcast rc=" + std::to_string(ZEL_BUS_NO_SUCH_MODULE),
              stranger->Command("bcast 2 5070 s:x", "sent "));
    // The loop's first turn logs after start-up: a warning would be before it.
    std::string alarmLog = WaitLog(LogPath(*alarm), "Create POOL by FD");
    EXPECT_NE(std::string::npos, alarmLog.find("Create POOL by FD")) << alarmLog;
    EXPECT_EQ(std::string::npos, alarmLog.find("not in the module table")) << alarmLog;
}

// A limit that is not positive is refused for its default, with a warning,
// and the engine works.
TEST_F(BusEngine, NonPositiveLimitsAreRefused) {
    std::string root = MakeModuleRoot("bad_limits");
    WriteFile(root + "/etc/zel/zel.cfg",
              "Global: { ServerMode = 2; Bus: { PollQueueMaxBytes = -1; TurnMaxCommands = 0; TurnMaxMs = -5; }; };\n");
    auto alarm = Start("alarm", {"--poll-thread"}, root);
    auto controller = Start("controller");
    std::string log = WaitLog(LogPath(*alarm), "Global.Bus.TurnMaxMs");
    EXPECT_NE(std::string::npos, log.find("Global.Bus.PollQueueMaxBytes = -1 is not a limit: 8388608 is used")) << log;
    EXPECT_NE(std::string::npos, log.find("Global.Bus.TurnMaxCommands = 0 is not a limit: 256 is used")) << log;
    EXPECT_NE(std::string::npos, log.find("Global.Bus.TurnMaxMs = -5 is not a limit: 5 is used")) << log;
    EXPECT_EQ("sent op=burst rc=0 count=300", controller->Command("burst velmora.zel.alarm 5071 300 16", "sent "));
    EXPECT_EQ(300u, Fence(*controller, *alarm, "alarm").size());
}

// ---- Closed standard descriptors ----------------------------------------------

struct ClosedStdCase {
    const char *label;
    std::vector<int> closedAtStart;  // the program is started without these
    std::string closedBy;            // or it closes 0 to 2 itself just before: "init", "log"
};

void PrintTo(const ClosedStdCase &c, std::ostream *os) {
    *os << c.label;
}

class ClosedStd : public BusEngine, public ::testing::WithParamInterface<ClosedStdCase> {};

std::string FdTarget(pid_t pid, int fd) {
    char link[256];
    std::string path = "/proc/" + std::to_string(pid) + "/fd/" + std::to_string(fd);
    ssize_t n = ::readlink(path.c_str(), link, sizeof(link) - 1);
    return n > 0 ? std::string(link, static_cast<size_t>(n)) : "closed";
}

// Each standard descriptor the program was started without, or closed before
// the engine or the log started, is /dev/null: the loop's epoll descriptor,
// the bus socket and the log file get numbers of their own, the console lines
// go nowhere, and the bus works.
TEST_P(ClosedStd, GetDevNullAndTheBusWorks) {
    if (Emulated()) GTEST_SKIP() << "the emulator's own files take the free descriptors first";
    const ClosedStdCase &c = GetParam();
    std::vector<std::string> args = {"--name", BusName("alarm"), "--io-fds"};
    std::vector<int> nulls = c.closedAtStart;
    if (!c.closedBy.empty()) {
        args.insert(args.end(), {"--close-std", c.closedBy});
        if (c.closedBy == "log") args.push_back("--prelog");
        nulls = {0, 1, 2};
    }
    zel::test::ProgramIo io;
    io.highFds = true;
    io.closed = c.closedAtStart;
    ModuleProcess alarm(ZEL_BUS_MODULE, args, Address(), MakeModuleRoot(std::string("std_") + c.label), io);
    if (c.closedBy == "log") {
        EXPECT_EQ("stdfds 0=/dev/null 1=/dev/null 2=/dev/null", alarm.WaitEvent("stdfds ", Ms(5000)))
            << "right after ZEL_InitLOG";
    }
    EXPECT_EQ("ok", EventField(alarm.WaitEvent("init ", Ms(10000)), "conn"));
    for (int fd : nulls) EXPECT_EQ("/dev/null", FdTarget(alarm.pid(), fd)) << "descriptor " << fd;
    auto controller = Start("controller");
    EXPECT_TRUE(Fence(*controller, alarm, "alarm").empty());
    EXPECT_NE(std::string::npos, WaitLog(LogPath(alarm), "Ver:").find("Ver:")) << "the log writes its file";
    EXPECT_TRUE(alarm.Running());
}

INSTANTIATE_TEST_SUITE_P(Bus, ClosedStd,
                         ::testing::Values(ClosedStdCase{"StdoutAtStart", {1}, ""},
                                           ClosedStdCase{"AllAtStart", {0, 1, 2}, ""},
                                           ClosedStdCase{"AllBeforeTheEngine", {}, "init"},
                                           ClosedStdCase{"AllBeforeTheLog", {}, "log"}),
                         [](const ::testing::TestParamInfo<ClosedStdCase> &info) { return info.param.label; });

// ---- Boot-state wait ----------------------------------------------------------

struct BootCase {
    const char *label;
    bool present;         // the file exists when the module starts
    std::string content;  // what it holds then
    bool proceeds;        // start-up goes on with that content
};

void PrintTo(const BootCase &c, std::ostream *os) {
    *os << c.label;
}

class BootWait : public BusEngine, public ::testing::WithParamInterface<BootCase> {};

TEST_P(BootWait, GoesOnOnlyWhenTheFileReadsDone) {
    const BootCase &c = GetParam();
    std::string root = MakeModuleRoot("boot", false);
    const std::string bootFile = root + "/tmp/booting_state";
    if (c.present) WriteFile(bootFile, c.content);
    auto m = Start("alarm", {}, root, false);
    if (c.proceeds) {
        EXPECT_EQ("ok", EventField(m->WaitEvent("init ", Ms(10000)), "conn"));
    } else {
        // Still waiting a while later: no start-up result.
        std::string line;
        bool saw = false;
        const std::string waitLine = c.present ? "Wait boot status done ......" : "Wait boot status file create ......";
        while (!saw && m->ReadLine(&line, Ms(5000))) saw = line == waitLine;
        EXPECT_TRUE(saw) << "no \"" << waitLine << "\"";
        EXPECT_EQ("", m->WaitEvent("init ", 300));
        WriteFile(bootFile, "done");
        EXPECT_EQ("ok", EventField(m->WaitEvent("init ", Ms(10000)), "conn"));
    }
    size_t created = 0, done = 0;
    for (const std::string &line : m->Console()) {
        created += line == "Wait boot status file create ......";
        done += line == "Boot status done ......";
    }
    EXPECT_EQ(1u, created);
    EXPECT_EQ(1u, done);
}

INSTANTIATE_TEST_SUITE_P(Bus, BootWait,
                         ::testing::Values(BootCase{"Missing", false, "", false}, BootCase{"Done", true, "done", true},
                                           BootCase{"DoneNewline", true, "done\n", true},
                                           BootCase{"UpperCase", true, "DONE", false},
                                           BootCase{"LeadingBlank", true, " done", false}),
                         [](const ::testing::TestParamInfo<BootCase> &info) { return info.param.label; });

// A module started outside a prepared tree says which file it waits for: one
// line with the full path when a wait starts, not one per poll.
struct BootNameCase {
    const char *label;
    bool present;           // the file exists when the module starts
    std::string content;    // what it holds then
    const char *firstWait;  // the end of the line the wait shows ("" none)
};

void PrintTo(const BootNameCase &c, std::ostream *os) {
    *os << c.label;
}

class BootWaitNamesTheFile : public BusEngine, public ::testing::WithParamInterface<BootNameCase> {};

TEST_P(BootWaitNamesTheFile, OnceWithTheFullPath) {
    const BootNameCase &c = GetParam();
    std::string root = MakeModuleRoot("bootname", false);
    const std::string bootFile = root + "/tmp/booting_state";
    if (c.present) WriteFile(bootFile, c.content);
    auto m = Start("alarm", {}, root, false);
    const std::string prefix = "Waiting without limit for the boot status file ";
    const std::string created = prefix + bootFile + " to be created";
    const std::string done = prefix + bootFile + " to read \"done\"";
    if (c.firstWait[0] != '\0') {
        const std::string expected = prefix + bootFile + " " + c.firstWait;
        std::string line;
        bool saw = false;
        while (!saw && m->ReadLine(&line, Ms(5000))) saw = line == expected;
        ASSERT_TRUE(saw) << "no \"" << expected << "\"";
        // Some thirty polls later, still waiting and still said once.
        EXPECT_EQ("", m->WaitEvent("init ", 300));
        if (!c.present) {
            // A file that appears without "done" starts the second wait.
            WriteFile(bootFile, "wait");
            saw = false;
            while (!saw && m->ReadLine(&line, Ms(5000))) saw = line == done;
            EXPECT_TRUE(saw) << "no \"" << done << "\"";
            EXPECT_EQ("", m->WaitEvent("init ", 300));
        }
        WriteFile(bootFile, "done");
    }
    EXPECT_EQ("ok", EventField(m->WaitEvent("init ", Ms(10000)), "conn"));
    size_t createdLines = 0, doneLines = 0, named = 0;
    for (const std::string &line : m->Console()) {
        createdLines += line == created;
        doneLines += line == done;
        named += line.find(bootFile) != std::string::npos;
    }
    EXPECT_EQ(c.present ? 0u : 1u, createdLines);
    EXPECT_EQ(c.firstWait[0] != '\0' ? 1u : 0u, doneLines);
    EXPECT_EQ(createdLines + doneLines, named) << "no other line names the file";
}

INSTANTIATE_TEST_SUITE_P(Bus, BootWaitNamesTheFile,
                         ::testing::Values(BootNameCase{"Missing", false, "", "to be created"},
                                           BootNameCase{"NotDone", true, "wait", "to read \"done\""},
                                           BootNameCase{"Done", true, "done", ""}),
                         [](const ::testing::TestParamInfo<BootNameCase> &info) { return info.param.label; });

// ---- Port 1705: the controller's local HTTP service ---------------------------

// Holds the machine-wide lock of port 1705, so that test binaries of other
// builds running at the same time take turns.
class Port1705Lock {
public:
    Port1705Lock() {
        fd_ = ::open("/tmp/zel-port-1705.lock", O_RDWR | O_CREAT | O_CLOEXEC, 0666);
        if (fd_ >= 0) ::flock(fd_, LOCK_EX);
    }
    ~Port1705Lock() {
        if (fd_ >= 0) ::close(fd_);
    }
    // Whether 1705 on 127.0.0.1 can be bound now (nobody else serves there).
    static bool PortFree() {
        int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        int one = 1;
        ::setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(1705);
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bool ok = ::bind(s, reinterpret_cast<sockaddr *>(&addr), sizeof(addr)) == 0;
        ::close(s);
        return ok;
    }

private:
    int fd_ = -1;
};

bool Connects1705() {
    int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(1705);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool ok = ::connect(s, reinterpret_cast<sockaddr *>(&addr), sizeof(addr)) == 0;
    ::close(s);
    return ok;
}

// python3's http.server on 127.0.0.1:1705 serving a folder; /httpenv/999 is
// the file of that name when the test writes one.
class Http1705 {
public:
    explicit Http1705(const std::string &dir) {
        std::vector<std::string> argv = {"python3", "-I",     "-B",        "-m",          "http.server",
                                         "1705",    "--bind", "127.0.0.1", "--directory", dir};
        std::vector<char *> cargv;
        for (std::string &w : argv) cargv.push_back(&w[0]);
        cargv.push_back(nullptr);
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_addopen(&fa, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&fa, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
        if (posix_spawnp(&pid_, "python3", &fa, nullptr, cargv.data(), environ) != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&fa);
        ok_ = pid_ > 0 && zel::test::WaitFor(Connects1705, 10000);
    }
    ~Http1705() {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            int status;
            ::waitpid(pid_, &status, 0);
        }
    }
    bool ok() const { return ok_; }

private:
    pid_t pid_ = -1;
    bool ok_ = false;
};

struct CcCase {
    const char *label;
    const char *body;  // nullptr: no /httpenv/999 (the service answers 404)
    int expectedMode;
    int expectedErr;
};

void PrintTo(const CcCase &c, std::ostream *os) {
    *os << c.label;
}

class ServerModeFromCC : public ::testing::TestWithParam<CcCase> {};

TEST_P(ServerModeFromCC, ReadsTheThirdFieldOfTheEnvLine) {
    const CcCase &c = GetParam();
    Port1705Lock lock;
    if (!Port1705Lock::PortFree()) GTEST_SKIP() << "port 1705 is in use on this machine";
    std::string dir = zel::test::RootPath("/srv1705");
    ::mkdir(dir.c_str(), 0755);
    ::mkdir((dir + "/httpenv").c_str(), 0755);
    if (c.body != nullptr) {
        WriteFile(dir + "/httpenv/999", c.body);
    } else {
        ::unlink((dir + "/httpenv/999").c_str());
    }
    Http1705 server(dir);
    ASSERT_TRUE(server.ok()) << "python3 http.server did not listen on 1705";
    int err = 12345;
    EXPECT_EQ(c.expectedMode, GetServerModeFromCC(7, &err));
    EXPECT_EQ(c.expectedErr, err);
    // The error out-parameter is optional.
    EXPECT_EQ(c.expectedMode, GetServerModeFromCC(7, nullptr));
}

INSTANTIATE_TEST_SUITE_P(Bus, ServerModeFromCC,
                         ::testing::Values(CcCase{"Three", "ok\nenv: x 3\n", 3, 0},
                                           CcCase{"NoEnvLine", nullptr, 7, ZEL_BUS_SERVER_MODE_NO_ANSWER},
                                           CcCase{"NotANumber", "env: x abc\n", 7, ZEL_BUS_SERVER_MODE_NOT_A_NUMBER},
                                           CcCase{"OutOfIntRange", "env: x 99999999999\n", 7,
                                                  ZEL_BUS_SERVER_MODE_NOT_A_NUMBER}),
                         [](const ::testing::TestParamInfo<CcCase> &info) { return info.param.label; });

TEST(BusServerModeFromCC, NoServiceIsDefaultWithMinus2) {
    Port1705Lock lock;
    if (!Port1705Lock::PortFree()) GTEST_SKIP() << "port 1705 is in use on this machine";
    int err = 0;
    EXPECT_EQ(2, GetServerModeFromCC(2, &err));
    EXPECT_EQ(ZEL_BUS_SERVER_MODE_NO_ANSWER, err);
}

// ---- Server mode at start-up ---------------------------------------------------

// A configuration without Global.ServerMode costs five tries a second apart;
// then the fallback copy's ServerMode is taken, and when that fails too the
// controller's service, and when nobody answers, PUBLISH_MODE. The two
// modules run side by side, so the test takes the five seconds once.
TEST_F(BusEngine, ServerModeFallsBackAfterFiveTries) {
    Port1705Lock lock;  // nobody of ours serves 1705 meanwhile
    if (!Port1705Lock::PortFree()) GTEST_SKIP() << "port 1705 is in use on this machine";
    std::string rootV2 = MakeModuleRoot("mode_v2");
    WriteFile(rootV2 + "/etc/zel/zel.cfg", "Global: { Other = 1; };\n");
    WriteFile(rootV2 + "/etc/zel/zel.default.cfg", "ServerMode = 1;\n");
    std::string rootNone = MakeModuleRoot("mode_none");
    WriteFile(rootNone + "/etc/zel/zel.cfg", "Global: { Other = 1; };\n");
    ::unlink((rootNone + "/etc/zel/zel.default.cfg").c_str());

    auto started = std::chrono::steady_clock::now();
    auto v2 = Start("alarm", {}, rootV2, false);
    auto none = Start("player", {}, rootNone, false);
    EXPECT_EQ("ok", EventField(v2->WaitEvent("init ", Ms(15000)), "conn"));
    EXPECT_EQ("ok", EventField(none->WaitEvent("init ", Ms(15000)), "conn"));
    auto took = std::chrono::steady_clock::now() - started;
    EXPECT_GE(took, std::chrono::milliseconds(4500)) << "five tries with a pause of a second after each";

    std::string logV2 = WaitLog(LogPath(*v2), "Recovery Server Mode OK");
    EXPECT_EQ(5u, Count(logV2, "ServerMode = 2, Error = -2")) << logV2;
    EXPECT_NE(std::string::npos, logV2.find("Read Server Mode Error: ret = -2")) << logV2;
    EXPECT_NE(std::string::npos, logV2.find("Recovery Server Mode OK: ServerMode = 1")) << logV2;
    bool testMode = false;
    for (const std::string &line : v2->Console()) testMode |= line == "Default server addresses (TEST_MODE):";
    EXPECT_TRUE(testMode) << "the mode of the fallback copy is the one in use";

    std::string logNone = WaitLog(LogPath(*none), "Set to default");
    EXPECT_EQ(5u, Count(logNone, "ServerMode = 2, Error = -2")) << logNone;
    EXPECT_NE(std::string::npos, logNone.find("CfgGetInvValueV2 Read Server Mode Error: ret = -61")) << logNone;
    EXPECT_NE(std::string::npos,
              logNone.find("GetServerModeFromCC Read Server Mode Error: ret = -2, Set to default: PUBLISH_MODE"))
        << logNone;
    bool publish = false;
    for (const std::string &line : none->Console()) publish |= line == "Default server addresses (PUBLISH_MODE):";
    EXPECT_TRUE(publish);
}

// The engine's start-up hands the log the module identifier and the Wi-Fi
// status: the datagrams go to the base port plus the identifier (alarm: 1),
// and none is sent while the bus has set the Wi-Fi status.
TEST_F(BusEngine, LogDatagramsFollowTheEnginesModuleIdAndWifiStatus) {
    zel::test::UdpSink sink;
    ASSERT_GT(sink.port(), 1);
    std::string root = MakeModuleRoot("udp_hooks");
    WriteFile(root + "/etc/zel/zel.cfg",
              "Global: { ServerMode = 2; Log: { LogToUDPServer: { Enable = true; UdpBasePort = " +
                  std::to_string(sink.port() - 1) + "; UdpServerIp = \"127.0.0.1\"; }; }; };\n");
    auto alarm = Start("alarm", {}, root);
    auto controller = Start("controller");
    const std::string logPath = LogPath(*alarm);
    // Whether a datagram with text arrives; the log file shows it was written.
    auto datagramWith = [&](const std::string &text) {
        EXPECT_EQ("logged", alarm->Command("log 2 s:" + text, "logged"));
        EXPECT_NE(std::string::npos, WaitLog(logPath, text).find(text));
        for (const std::string &raw : sink.Drain(Ms(300))) {
            if (raw.find(text) != std::string::npos) return true;
        }
        return false;
    };
    EXPECT_TRUE(datagramWith("probe-on"));
    auto wifi = [&](int status) {
        std::string sent =
            controller->Command("bcast 2 2823 s:{\"wifiConnStatus\":" + std::to_string(status) + "}", "sent ");
        EXPECT_EQ("0", EventField(sent, "rc"));
        Fence(*controller, *alarm, "alarm");
    };
    wifi(5);
    ASSERT_EQ("wifi 1", alarm->Command("wifi", "wifi "));
    EXPECT_FALSE(datagramWith("probe-off"));
    wifi(0);
    ASSERT_EQ("wifi 0", alarm->Command("wifi", "wifi "));
    EXPECT_TRUE(datagramWith("probe-back"));
}

}  // namespace
}  // namespace zel::bustest
