// Receipt in module processes: who accepts what (addressing), the commands
// the library consumes (both forms, both modes), polling, the sender check
// against forged commands of a plain libdbus client, heartbeat notices, and
// messages of other interfaces.
#include <algorithm>
#include <chrono>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "bus_suite.h"

namespace zel::bustest {
namespace {

// ---- Addressing ----------------------------------------------------------------

class Addressing : public BusEngine, public ::testing::WithParamInterface<Mode> {};

// controller (0) and player (4) are modules of the chosen mode, ota (6)
// sends; player and controller answer the fences.
TEST_P(Addressing, PointToPointAndBroadcastMasks) {
    auto controller = Start("controller", ModeOptions(GetParam()));
    auto player = Start("player", ModeOptions(GetParam()));
    auto ota = Start("ota", ModeOptions(GetParam()));

    // Point-to-point reaches exactly its target, as kind 0 with the target's bit.
    EXPECT_EQ("sent op=send rc=0", ota->Command("send velmora.zel.player 5000 s:hello", "sent "));
    std::vector<std::string> got = Fence(*ota, *player, "player");
    ASSERT_EQ(1u, got.size());
    auto f = zel::test::EventFields(got[0]);
    EXPECT_EQ("6", f["src"]);
    EXPECT_EQ("0x10", f["dst"]);
    EXPECT_EQ("5000", f["cmd"]);
    EXPECT_EQ("5", f["size"]);
    EXPECT_EQ("5", f["len"]);
    EXPECT_EQ("0", f["kind"]);
    EXPECT_EQ("0", f["reserved"]);
    EXPECT_EQ("hello", f["head"]);
    EXPECT_TRUE(Fence(*ota, *controller, "controller").empty());

    // Everyone: every other module, with the mask shown as 0xFFFFFFFF and kind 1.
    EXPECT_EQ("sent op=bcast rc=0", ota->Command("bcast 0xFFFFFFFF 5001 s:to-all", "sent "));
    // Only the player's bit and the sender's own: the sender ignores its own.
    EXPECT_EQ("sent op=bcast rc=0", ota->Command("bcast 0x50 5002 s:player-and-self", "sent "));
    // Nobody's bit.
    EXPECT_EQ("sent op=bcast rc=0", ota->Command("bcast 0 5003 s:nobody", "sent "));
    // No text: "" of size 0.
    EXPECT_EQ("sent op=bcast rc=0", ota->Command("bcast 0x11 5004 -", "sent "));
    EXPECT_EQ("sent op=send rc=0", ota->Command("send velmora.zel.player 5005 -", "sent "));

    got = Fence(*ota, *player, "player", 0xFFFFFFFF);
    ASSERT_EQ(4u, got.size());
    f = zel::test::EventFields(got[0]);
    EXPECT_EQ("5001", f["cmd"]);
    EXPECT_EQ("0xffffffff", f["dst"]);
    EXPECT_EQ("1", f["kind"]);
    EXPECT_EQ("6", f["size"]);
    EXPECT_EQ("5002", Cmd(got[1]));
    EXPECT_EQ("0xffffffff", EventField(got[1], "dst")) << "the mask is overwritten before the module sees it";
    EXPECT_EQ("5004", Cmd(got[2]));
    EXPECT_EQ("0", EventField(got[2], "size"));
    EXPECT_EQ("%", EventField(got[2], "head"));
    EXPECT_EQ("0", EventField(got[2], "nulltext"));
    EXPECT_EQ("5005", Cmd(got[3]));
    EXPECT_EQ("0", EventField(got[3], "kind"));
    EXPECT_EQ("0", EventField(got[3], "size"));
    EXPECT_EQ("%", EventField(got[3], "head"));

    got = Until(*controller, "fence-" + std::to_string(fences_));
    ASSERT_EQ(2u, got.size());
    EXPECT_EQ("5001", Cmd(got[0]));
    EXPECT_EQ("5004", Cmd(got[1]));

    // The sender saw none of its own broadcasts (with its bit in each mask):
    // from the start of its output, whatever its own replies' waits passed
    // (its polling thread reports apart from them), the fence is all it got.
    EXPECT_TRUE(Fence(*player, *ota, "ota").empty());
    EXPECT_EQ(1u, ota->Events("msg ").size());
}

// A plain client holding the wifi name (7) sends what no module would: a
// point-to-point command with two bits in its mask is dropped, a broadcast
// with the same mask is taken by both modules.
TEST_P(Addressing, PointToPointNeedsTheOwnBitAlone) {
    auto player = Start("player", ModeOptions(GetParam()));
    auto ota = Start("ota", ModeOptions(GetParam()));
    auto raw = RawHolding("wifi");
    EXPECT_EQ("sent ok", raw->Command("api velmora.zel.player u:7 u:0x50 u:5010 u:3 s:s:two", "sent "));
    EXPECT_EQ("sent ok", raw->Command("notify /velmora/zel/wifi u:7 u:0x50 u:5011 s:s:two", "sent "));
    std::vector<std::string> got = RawFence(*raw, 7, *player, "player", 4);
    ASSERT_EQ(1u, got.size());
    EXPECT_EQ("5011", Cmd(got[0]));
    EXPECT_EQ("1", EventField(got[0], "kind"));
    got = RawFence(*raw, 7, *ota, "ota", 6);
    ASSERT_EQ(1u, got.size());
    EXPECT_EQ("5011", Cmd(got[0]));
}

INSTANTIATE_TEST_SUITE_P(Bus, Addressing, ::testing::Values(Mode::kCallback, Mode::kPollThread),
                         [](const ::testing::TestParamInfo<Mode> &info) { return ModeName(info.param); });

// ---- Commands the library consumes -------------------------------------------------

enum class Check { kNone, kCfgValue, kWifi, kSynced, kLogConfig };

struct ConsumedCase {
    const char *label;
    // Commands of the sender (controller); {R} is the receiver's bus name.
    std::vector<std::string> steps;
    // The command numbers the receiver's module part sees, in order.
    std::vector<std::string> delivered;
    Check check;
    std::string key;  // kCfgValue: the key read back
    int expected;     // kCfgValue, kWifi, kSynced: the value read back; kLogConfig: 1 applied
};

void PrintTo(const ConsumedCase &c, std::ostream *os) {
    *os << c.label;
}

class Consumed : public BusEngine, public ::testing::WithParamInterface<std::tuple<ConsumedCase, Mode>> {};

std::string Expand(std::string step, const std::string &receiver) {
    size_t at;
    while ((at = step.find("{R}")) != std::string::npos) step.replace(at, 3, receiver);
    return step;
}

TEST_P(Consumed, ConsumedOrHandedOn) {
    const ConsumedCase &c = std::get<0>(GetParam());
    auto alarm = Start("alarm", ModeOptions(std::get<1>(GetParam())));
    auto controller = Start("controller");
    std::string logPath;
    if (c.check == Check::kLogConfig) {
        logPath = LogPath(*alarm);
        // LOG_Test (0x20) is not among the levels at start.
        alarm->Command("log 32 s:probe-before", "logged");
    }
    for (const std::string &step : c.steps) {
        std::string sent = controller->Command(Expand(step, BusName("alarm")), "sent ");
        EXPECT_EQ("0", EventField(sent, "rc")) << step;
    }
    std::vector<std::string> got = Fence(*controller, *alarm, "alarm");
    std::vector<std::string> cmds;
    for (const std::string &e : got) cmds.push_back(Cmd(e));
    EXPECT_EQ(c.delivered, cmds);
    switch (c.check) {
    case Check::kNone: break;
    case Check::kCfgValue:
        EXPECT_EQ("cfgget key=" + c.key + " value=" + std::to_string(c.expected),
                  alarm->Command("cfgget " + c.key, "cfgget "));
        break;
    case Check::kWifi: EXPECT_EQ("wifi " + std::to_string(c.expected), alarm->Command("wifi", "wifi ")); break;
    case Check::kSynced: EXPECT_EQ("synced " + std::to_string(c.expected), alarm->Command("synced", "synced ")); break;
    case Check::kLogConfig: {
        alarm->Command("log 32 s:probe-after", "logged");
        std::string log = WaitLog(logPath, "probe-after");
        EXPECT_NE(std::string::npos, log.find("probe-after")) << "the log configuration was not applied";
        EXPECT_EQ(std::string::npos, log.find("probe-before"));
        break;
    }
    }
}

const char kSetValue[] = "s:{\"key\":\"Test.Value\",\"value\":42}";

const ConsumedCase kConsumedCases[] = {
    {"ZeroApi", {"send {R} 0 s:zero"}, {}, Check::kNone, "", 0},
    {"ZeroNotify", {"bcast 2 0 s:zero"}, {}, Check::kNone, "", 0},
    {"CfgSetApi", {std::string("send {R} 2304 ") + kSetValue}, {}, Check::kCfgValue, "Test.Value", 42},
    {"CfgRemoveApi",
     {"send {R} 2305 s:{\"key\":\"Global.ServerMode\"}"},
     {},
     Check::kCfgValue,
     "Global.ServerMode",
     -999},
    {"CfgOthersApi",
     {"send {R} 2306 -", "send {R} 2307 -", "send {R} 2308 -", "send {R} 2309 -"},
     {},
     Check::kCfgValue,
     "Global.ServerMode",
     2},
    {"CfgSetNotify", {std::string("bcast 2 2304 ") + kSetValue}, {"2304"}, Check::kCfgValue, "Test.Value", -999},
    {"CfgNotifyDropped", {"bcast 2 2310 s:x"}, {}, Check::kNone, "", 0},
    {"CfgNotifyNumberApi", {"send {R} 2310 s:x"}, {"2310"}, Check::kNone, "", 0},
    {"WifiOnNotify", {"bcast 2 2823 s:{\"wifiConnStatus\":5}"}, {}, Check::kWifi, "", 1},
    {"WifiOffNotify",
     {"bcast 2 2823 s:{\"wifiConnStatus\":5}", "bcast 2 2823 s:{\"wifiConnStatus\":0}"},
     {},
     Check::kWifi,
     "",
     0},
    {"WifiBadJsonNotify",
     {"bcast 2 2823 s:{\"wifiConnStatus\":5}", "bcast 2 2823 s:{\"wifiConnStatus\":"},
     {},
     Check::kWifi,
     "",
     1},
    {"WifiApi", {"send {R} 2823 s:{\"wifiConnStatus\":5}"}, {"2823"}, Check::kWifi, "", 0},
    {"CalendarApi", {"jsend {R} 61697 8 2018"}, {}, Check::kSynced, "", 1},
    {"CalendarNotify", {"jbcast 2 61697 8 2018"}, {"61697"}, Check::kSynced, "", 0},
    {"LogConfigApi", {"send {R} 62208 s:{\"kind\":3,\"setting\":32,\"extra\":1}"}, {}, Check::kLogConfig, "", 1},
    {"LogConfigNotify",
     {"bcast 0xFFFFFFFF 62208 s:{\"kind\":3,\"setting\":32,\"extra\":1}"},
     {},
     Check::kLogConfig,
     "",
     1},
};

INSTANTIATE_TEST_SUITE_P(Bus, Consumed,
                         ::testing::Combine(::testing::ValuesIn(kConsumedCases),
                                            ::testing::Values(Mode::kCallback, Mode::kPollThread)),
                         [](const ::testing::TestParamInfo<std::tuple<ConsumedCase, Mode>> &info) {
                             return std::string(std::get<0>(info.param).label) + ModeName(std::get<1>(info.param));
                         });

// ---- Polling ----------------------------------------------------------------------

// A consumed command at the head of the queue takes effect when it is polled
// off, on the polling thread: that poll returns null and the next one the
// ordinary command behind it.
TEST_F(BusEngine, PollingConsumesTheHeadWhenPolled) {
    auto alarm = Start("alarm", {"--poll"});
    auto controller = Start("controller");
    std::string logPath = LogPath(*alarm);
    EXPECT_EQ("sent op=send rc=0",
              controller->Command("send velmora.zel.alarm 62208 s:{\"kind\":3,\"setting\":32,\"extra\":1}", "sent "));
    EXPECT_EQ("sent op=send rc=0", controller->Command("send velmora.zel.alarm 5020 s:behind", "sent "));
    // Both have reached the filter once the sender's heartbeat is noted.
    WaitLog(logPath, "Daemon controller(0) Msg: [Connect]");
    alarm->Command("log 32 s:probe-queued", "logged");
    std::vector<std::string> polls;
    std::string msg;
    for (int i = 0; i < 200 && msg.empty(); i++) {
        std::string r = alarm->Command("poll", "", 3000);
        if (r.rfind("msg ", 0) == 0) {
            msg = r;
        } else {
            polls.push_back(r);
        }
    }
    ASSERT_FALSE(msg.empty()) << "the ordinary command never came";
    EXPECT_EQ("5020", Cmd(msg));
    EXPECT_EQ("poll", EventField(msg, "via"));
    EXPECT_EQ("behind", EventField(msg, "head"));
    ASSERT_FALSE(polls.empty());
    EXPECT_EQ("poll null", polls.back());
    alarm->Command("log 32 s:probe-polled", "logged");
    std::string log = WaitLog(logPath, "probe-polled");
    EXPECT_NE(std::string::npos, log.find("probe-polled"));
    EXPECT_EQ(std::string::npos, log.find("probe-queued")) << "applied before it was polled";
    EXPECT_EQ("poll null", alarm->Command("poll", "poll "));
}

// The resident size of a process in KiB (VmRSS), 0 when it cannot be read.
long VmRssKiB(pid_t pid) {
    std::string status = zel::test::ReadFile("/proc/" + std::to_string(pid) + "/status");
    size_t at = status.find("VmRSS:");
    return at == std::string::npos ? 0 : std::strtol(status.c_str() + at + 6, nullptr, 10);
}

// A module that does not poll holds about its queue's bound (1 MiB here) of a
// burst of 25 MiB (10 MiB in the slow builds): past the bound it stops reading
// the connection, and the rest waits in the bus. Once it polls, every command
// arrives, in order.
TEST_F(BusEngine, PollingQueueStopsReadingAtItsBound) {
    const int count = Emulated() || zel::test::kSanitized ? 40 : 100;
    const int size = 262144;
    std::string root = zel::test::MakeModuleRoot("bounded_alarm");
    zel::test::WriteFile(root + "/etc/zel/zel.cfg",
                         "Global: { ServerMode = 2; Bus: { PollQueueMaxBytes = 1048576; }; };\n");
    auto alarm = Start("alarm", {"--poll-thread", "--poll-hold"}, root);
    auto controller = Start("controller");
    const long before = VmRssKiB(alarm->pid());
    ASSERT_GT(before, 0);
    EXPECT_EQ("sent op=burst rc=0 count=" + std::to_string(count),
              controller->Command("burst velmora.zel.alarm 5025 " + std::to_string(count) + " " + std::to_string(size),
                                  "sent ", Ms(30000)));
    // Read without a bound, the burst is in the module within a moment.
    long peak = before;
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(1500);
    while (std::chrono::steady_clock::now() < until) {
        peak = std::max(peak, VmRssKiB(alarm->pid()));
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // The bound, the command being read, libdbus's buffers, the allocator's
    // slack; the sanitizers' shadow and quarantine on top.
    const long allowedKiB = zel::test::kSanitized ? 16384 : 6144;
    EXPECT_LT(peak - before, allowedKiB) << "VmRSS went from " << before << " to " << peak << " KiB";
    // Not reading, the module still sends.
    EXPECT_EQ("sent op=send rc=0", alarm->Command("send velmora.zel.controller 5027 s:while-full", "sent "));
    EXPECT_EQ("5027", Cmd(controller->WaitEvent("msg ", Ms(3000))));

    // The polling thread's first messages come before "released": they stay
    // for the fence.
    alarm->Send("release");
    EXPECT_EQ("released", alarm->PeekEvent("released", Ms(5000)));
    std::vector<std::string> got = Fence(*controller, *alarm, "alarm");
    ASSERT_EQ(static_cast<size_t>(count), got.size());
    for (int i = 0; i < count; i++) {
        EXPECT_EQ(std::to_string(size), EventField(got[i], "len"));
        ASSERT_EQ(0u, EventField(got[i], "head").rfind("seq=" + std::to_string(i) + ";", 0)) << got[i];
    }
}

TEST_F(BusEngine, CallbackModeHasNothingToPoll) {
    auto alarm = Start("alarm");
    auto controller = Start("controller");
    EXPECT_EQ("sent op=send rc=0", controller->Command("send velmora.zel.alarm 5021 s:x", "sent "));
    EXPECT_EQ("cb", EventField(alarm->WaitEvent("msg "), "via"));
    EXPECT_EQ("poll null", alarm->Command("poll", "poll "));
    EXPECT_EQ("cleanup ok", alarm->Command("cleanupnull", "cleanup "));
}

// ---- One turn's work -----------------------------------------------------------------

// A burst that piled up while the module's loop was held, to a callback that
// takes a millisecond per command: each turn of the loop reads and
// dispatches a bounded piece of it, so a 50 ms timer on the same loop keeps
// firing on time throughout, and every command still arrives, in order.
TEST_F(BusEngine, SlowCallbackBurstLeavesTheLoopsTimersServed) {
    const int count = Emulated() ? 400 : 1500;
    auto alarm = Start("alarm", {"--slow-ms", "1", "--slow-count", "1000000"});
    auto controller = Start("controller");
    // One write: the ticker starts as soon as the loop is free again.
    alarm->Send("block 1000\nticker 50");
    EXPECT_EQ("sent op=burst rc=0 count=" + std::to_string(count),
              controller->Command("burst velmora.zel.alarm 5026 " + std::to_string(count) + " 16", "sent ", Ms(20000)));
    // The loop may dispatch the burst's first commands before it reads the
    // block: the replies are looked for without passing them.
    EXPECT_EQ("blocked", alarm->PeekEvent("blocked", Ms(5000)));
    EXPECT_EQ("ticker started", alarm->PeekEvent("ticker ", Ms(5000)));
    // A millisecond per command: the burst alone takes 1.5 s, more on a busy host.
    const auto dispatching = std::chrono::steady_clock::now();
    std::vector<std::string> got = Fence(*controller, *alarm, "alarm", 0, 20000);
    const long burstMs = static_cast<long>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - dispatching).count());
    std::string report = alarm->Command("ticker 0", "tick-report ");
    ASSERT_EQ(static_cast<size_t>(count), got.size());
    for (size_t i = 0; i < got.size(); i++) {
        ASSERT_EQ(0u, EventField(got[i], "head").rfind("seq=" + std::to_string(i) + ";", 0)) << got[i];
    }
    // A loop that dispatched the burst in one go would leave a gap of the
    // whole burst; measured against the burst as it went here, a busy host
    // (which stretches both) is no stall.
    EXPECT_LT(std::stol(EventField(report, "max")), burstMs / 2) << report << ", the burst took " << burstMs << " ms";
    EXPECT_GE(std::stol(EventField(report, "ticks")), 10) << report;
}

// ---- Forged commands ---------------------------------------------------------------

struct ForgedCase {
    const char *label;
    std::string command;  // of the raw client (which holds the wifi name, 7)
    std::string logText;  // what the receiver logs
    std::string claimed;  // heartbeat notice that must not appear
};

void PrintTo(const ForgedCase &c, std::ostream *os) {
    *os << c.label;
}

class Forged : public BusEngine, public ::testing::WithParamInterface<std::tuple<ForgedCase, Mode>> {};

TEST_P(Forged, DroppedAndLoggedWithoutHeartbeat) {
    const ForgedCase &c = std::get<0>(GetParam());
    auto alarm = Start("alarm", ModeOptions(std::get<1>(GetParam())));
    auto controller = Start("controller");
    auto player = Start("player");
    std::string logPath = LogPath(*alarm);
    auto raw = RawHolding("wifi");
    EXPECT_EQ("sent ok", raw->Command(c.command, "sent "));
    // A round trip to the bus: the command has been routed before the fence.
    raw->Command("owner velmora.zel.alarm", "owner ");
    EXPECT_TRUE(Fence(*controller, *alarm, "alarm").empty()) << "a forged command was delivered";
    std::string log = WaitLog(logPath, c.logText);
    EXPECT_NE(std::string::npos, log.find(c.logText)) << log;
    // Notices come in order: once the fence's sender is noted, a notice of the
    // claimed module would be there too.
    log = WaitLog(logPath, "Daemon controller(0) Msg: [Connect]");
    EXPECT_NE(std::string::npos, log.find("Daemon controller(0) Msg: [Connect]"));
    EXPECT_EQ(std::string::npos, log.find(c.claimed)) << log;
    EXPECT_TRUE(alarm->Running());
}

const ForgedCase kForgedCases[] = {
    {"ClaimsRunningModule", "api velmora.zel.alarm u:4 u:2 u:5030 u:1 s:s:x",
     "Drop API Message: busCmd = 5030, srcModId = 4 is not sender", "player(4) Msg"},
    {"ClaimsAbsentModule", "api velmora.zel.alarm u:9 u:2 u:5031 u:1 s:s:x",
     "Drop API Message: busCmd = 5031, srcModId = 9 is not sender", "(9) Msg"},
    {"ClaimsIdOutOfRange", "api velmora.zel.alarm u:24 u:2 u:5032 u:1 s:s:x",
     "Drop API Message: busCmd = 5032, srcModId = 24 is not sender", "(24) Msg"},
    {"NotifyClaimsRunningModule", "notify /velmora/zel/player u:4 u:0xFFFFFFFF u:5033 s:s:x",
     "Drop Notify Message: busCmd = 5033, srcModId = 4 is not sender", "player(4) Msg"},
    {"NotifyClaimsIdOutOfRange", "notify /velmora/zel/wifi u:100 u:0xFFFFFFFF u:5034 s:s:x",
     "Drop Notify Message: busCmd = 5034, srcModId = 100 is not sender", "(100) Msg"},
    {"ApiWrongTypes", "api velmora.zel.alarm i:7 u:2 u:5035 u:1 s:s:x", "Receive API Message Error:", "wifi(7) Msg"},
    {"ApiTooFew", "api velmora.zel.alarm u:7 u:2 u:5036 s:s:x", "Receive API Message Error:", "wifi(7) Msg"},
    {"ApiTooMany", "api velmora.zel.alarm u:7 u:2 u:5037 u:1 s:s:x u:1", "Receive API Message Error:", "wifi(7) Msg"},
    {"ApiTextAsNumber", "api velmora.zel.alarm u:7 u:2 u:5038 u:1 u:1", "Receive API Message Error:", "wifi(7) Msg"},
    {"NotifyWrongTypes", "notify /velmora/zel/wifi u:7 u:2 y:1 s:s:x", "Receive Notify Message Error:", "wifi(7) Msg"},
    {"NotifyTooFew", "notify /velmora/zel/wifi u:7 u:2 s:s:x", "Receive Notify Message Error:", "wifi(7) Msg"},
    {"NotifyTooMany", "notify /velmora/zel/wifi u:7 u:2 u:5039 u:1 s:s:x",
     "Receive Notify Message Error:", "wifi(7) Msg"},
};

INSTANTIATE_TEST_SUITE_P(Bus, Forged,
                         ::testing::Combine(::testing::ValuesIn(kForgedCases),
                                            ::testing::Values(Mode::kCallback, Mode::kPollThread)),
                         [](const ::testing::TestParamInfo<std::tuple<ForgedCase, Mode>> &info) {
                             return std::string(std::get<0>(info.param).label) + ModeName(std::get<1>(info.param));
                         });

// Messages of another interface, and method calls of another member, are
// left to other handlers: nothing delivered, nobody refreshed.
TEST_F(BusEngine, OtherInterfaceAndMemberAreLeftAlone) {
    auto alarm = Start("alarm");
    auto controller = Start("controller");
    std::string logPath = LogPath(*alarm);
    auto raw = RawHolding("wifi");
    EXPECT_EQ("sent ok",
              raw->Command("signal /velmora/zel/wifi velmora.zel.Other Notify u:7 u:0xFFFFFFFF u:5040 s:s:x", "sent "));
    EXPECT_EQ("sent ok", raw->Command("call velmora.zel.alarm /velmora/zel/alarm velmora.zel.Tuneweave Other u:7 u:2 "
                                      "u:5041 u:1 s:s:x",
                                      "sent "));
    EXPECT_EQ("sent ok", raw->Command("call velmora.zel.alarm /velmora/zel/alarm velmora.zel.Other API u:7 u:2 "
                                      "u:5042 u:1 s:s:x",
                                      "sent "));
    raw->Command("owner velmora.zel.alarm", "owner ");
    EXPECT_TRUE(Fence(*controller, *alarm, "alarm").empty());
    std::string log = WaitLog(logPath, "Daemon controller(0) Msg: [Connect]");
    EXPECT_EQ(std::string::npos, log.find("wifi(7) Msg")) << log;
    EXPECT_EQ(std::string::npos, log.find("Message Error")) << log;
    EXPECT_EQ(std::string::npos, log.find("Drop ")) << log;
}

// A command from another module notes that module with the heartbeat daemon,
// and a genuine owner is accepted; a module that comes back under a new
// unique name is accepted again, and the old claim to its id stays refused.
TEST_F(BusEngine, HeartbeatAndRestartedSender) {
    auto alarm = Start("alarm");
    std::string logPath = LogPath(*alarm);
    auto raw = Raw();
    {
        auto player = Start("player");
        EXPECT_EQ("sent op=bcast rc=0", player->Command("bcast 2 5050 s:first", "sent "));
        EXPECT_EQ("5050", Cmd(alarm->WaitEvent("msg ")));
        std::string log = WaitLog(logPath, "Daemon player(4) Msg: [Connect]");
        EXPECT_NE(std::string::npos, log.find("Daemon player(4) Msg: [Connect]")) << log;
    }
    // The old player is gone; its successor has another unique name.
    zel::test::WaitFor(
        [&] { return raw->Command("owner velmora.zel.player", "owner ") == "owner velmora.zel.player -"; }, Ms(3000));
    auto player = Start("player");
    EXPECT_EQ("sent op=send rc=0", player->Command("send velmora.zel.alarm 5051 s:second", "sent "));
    std::string msg = alarm->WaitEvent("msg ");
    EXPECT_EQ("5051", Cmd(msg));
    EXPECT_EQ("4", EventField(msg, "src"));
    EXPECT_EQ("sent ok", raw->Command("api velmora.zel.alarm u:4 u:2 u:5052 u:1 s:s:x", "sent "));
    raw->Command("owner velmora.zel.alarm", "owner ");
    EXPECT_TRUE(Fence(*player, *alarm, "alarm").empty());
    EXPECT_NE(std::string::npos, WaitLog(logPath, "srcModId = 4 is not sender").find("srcModId = 4 is not sender"));
}

}  // namespace
}  // namespace zel::bustest
