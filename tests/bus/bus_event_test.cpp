// The event-driven loop (Global.Bus.EventDriven): an idle module's loop
// thread sleeps until something happens, a flood at the sender's full speed
// arrives whole and in order, and a send from another thread that needs the
// loop wakes it. Each test chooses the mode of its modules itself, so this
// suite runs once (the other bus suites run in both modes).
#include <sys/types.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "bus_suite.h"

namespace zel::bustest {
namespace {

using zel::test::EventField;

// A module root whose configuration chooses the loop's mode.
std::string ModeRoot(const std::string &name, bool eventDriven) {
    std::string root = zel::test::MakeModuleRoot(name);
    zel::test::WriteFile(root + "/etc/zel/zel.cfg", std::string("Global: { ServerMode = 2; Bus: { EventDriven = ") +
                                                        (eventDriven ? "true" : "false") + "; }; };\n");
    return root;
}

// The times the thread tid of pid went to sleep and was woken again, or was
// put aside while it ran.
long TaskSwitches(pid_t pid, pid_t tid) {
    std::string status =
        zel::test::ReadFile("/proc/" + std::to_string(pid) + "/task/" + std::to_string(tid) + "/status");
    long n = 0;
    for (const char *field : {"voluntary_ctxt_switches:", "nonvoluntary_ctxt_switches:"}) {
        size_t at = status.find(field);
        if (at == std::string::npos) return -1;
        n += std::strtol(status.c_str() + at + std::strlen(field), nullptr, 10);
    }
    return n;
}

// ---- Idle ------------------------------------------------------------------------

struct IdleCase {
    const char *label;
    bool eventDriven;
};

void PrintTo(const IdleCase &c, std::ostream *os) {
    *os << c.label;
}

class IdleLoop : public BusEngine, public ::testing::WithParamInterface<IdleCase> {};

// The loop's thread (the module program's main thread) over one second of
// doing nothing: the paced loop turns about a thousand times, the
// event-driven one not once. The network engine is stopped, so that its
// download watchdog (a 1 s timer) does not count.
TEST_P(IdleLoop, LoopThreadWakesOnlyWhenPaced) {
    const IdleCase &c = GetParam();
    auto alarm = Start("alarm", {"--no-inet"}, ModeRoot("idle", c.eventDriven));
    // A command goes through the loop, and start-up's last steps are over.
    EXPECT_EQ("echo settled", alarm->Command("echo settled", "echo ", Ms(3000)));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const pid_t pid = alarm->pid();
    const long before = TaskSwitches(pid, pid);
    ASSERT_GE(before, 0);
    std::this_thread::sleep_for(std::chrono::seconds(1));
    const long woken = TaskSwitches(pid, pid) - before;
    if (c.eventDriven) {
        EXPECT_LE(woken, 2) << "the idle event-driven loop woke " << woken << " times in a second";
    } else {
        EXPECT_GE(woken, 100) << "the paced loop turned " << woken << " times in a second";
    }
    EXPECT_EQ("echo still", alarm->Command("echo still", "echo ", Ms(3000)));
}

INSTANTIATE_TEST_SUITE_P(Bus, IdleLoop, ::testing::Values(IdleCase{"Paced", false}, IdleCase{"EventDriven", true}),
                         [](const ::testing::TestParamInfo<IdleCase> &info) { return info.param.label; });

// ---- A flood at the sender's full speed -------------------------------------------

class EventDrivenFlood : public BusEngine, public ::testing::WithParamInterface<Mode> {};

// 100,000 commands (fewer in the slow builds) sent back to back by an
// event-driven sender, which does not pause after a send (a paced one sleeps
// after each), reach the event-driven receiver all of them, in order, each
// once.
TEST_P(EventDrivenFlood, EveryCommandArrivesInOrder) {
    const long count = Emulated() ? 10000 : zel::test::kSanitized ? 20000 : 100000;
    std::vector<std::string> options = ModeOptions(GetParam());
    options.insert(options.end(), {"--tally", "5081"});
    auto alarm = Start("alarm", options, ModeRoot("flood_alarm", true));
    auto controller = Start("controller", {}, ModeRoot("flood_controller", true));
    controller->Send("burst velmora.zel.alarm 5081 " + std::to_string(count) + " 16 timed");
    std::string took = controller->WaitEvent("burst-time ", Ms(20000));
    ASSERT_NE("", took) << "the burst did not end";
    EXPECT_EQ("sent op=burst rc=0 count=" + std::to_string(count), controller->WaitEvent("sent ", Ms(3000)));
    EXPECT_LT(std::stol(EventField(took, "waits")), count / 10) << took;
    EXPECT_EQ(0u, Fence(*controller, *alarm, "alarm").size());
    const std::string n = std::to_string(count);
    EXPECT_EQ("tally got=" + n + " next=" + n + " bad=0", alarm->Command("tally", "tally ", Ms(3000)));
}

INSTANTIATE_TEST_SUITE_P(Bus, EventDrivenFlood, ::testing::Values(Mode::kCallback, Mode::kPollThread),
                         [](const ::testing::TestParamInfo<Mode> &info) { return ModeName(info.param); });

// ---- Commands read outside the engine's callbacks -------------------------------------

// A module's own blocking call on the loop's thread (here one to the bus
// daemon, from a command on its standard input) reads the commands that came
// meanwhile and leaves them queued in libdbus, with the socket drained: the
// event-driven loop has no socket event left to dispatch them with, and
// dispatches them all the same, in order, before it waits again.
TEST_F(BusEngine, EventDrivenDispatchesWhatABlockingCallQueued) {
    const long count = 200;
    auto alarm = Start("alarm", {"--tally", "5082"}, ModeRoot("queued_alarm", true));
    auto controller = Start("controller", {}, ModeRoot("queued_controller", true));
    // The burst goes once the hold has begun: sent earlier, its first commands
    // could be dispatched before it.
    EXPECT_EQ("busblocking", alarm->Command("busblock " + std::to_string(Ms(400)), "busblocking", Ms(3000)));
    EXPECT_EQ("sent op=burst rc=0 count=" + std::to_string(count),
              controller->Command("burst velmora.zel.alarm 5082 " + std::to_string(count) + " 16", "sent ", Ms(3000)));
    // Nothing was dispatched while the loop's thread was held.
    EXPECT_EQ("busblocked rc=0 got=0", alarm->WaitEvent("busblocked ", Ms(5000)));
    const std::string n = std::to_string(count);
    const std::string all = "tally got=" + n + " next=" + n + " bad=0";
    std::string tally = alarm->Command("tally", "tally ", Ms(3000));
    for (int i = 0; i < 50 && tally != all; i++) {
        std::this_thread::sleep_for(std::chrono::milliseconds(Ms(20)));
        tally = alarm->Command("tally", "tally ", Ms(3000));
    }
    EXPECT_EQ(all, tally);
}

// ---- Sends from another thread -------------------------------------------------------

struct OtherThreadCase {
    const char *label;
    std::vector<std::string> options;  // of the sending module
    std::string command;               // its command that sends from another thread
    std::vector<std::string> done;     // the events that report the send, in any order
    std::string cmd;                   // the command number that arrives
    std::string len;                   // and its text's length
};

void PrintTo(const OtherThreadCase &c, std::ostream *os) {
    *os << c.label;
}

class OtherThreadSend : public BusEngine, public ::testing::WithParamInterface<OtherThreadCase> {};

// A text too long for the socket to take at once, sent from a thread other
// than the loop's while the loop waits: libdbus writes what the socket takes
// on the sending thread and asks for the write watch, and only the loop can
// write the rest. The change wakes the loop, and the command arrives at once.
TEST_P(OtherThreadSend, WakesTheWaitingLoop) {
    const OtherThreadCase &c = GetParam();
    std::vector<std::string> options = c.options;
    options.push_back("--no-inet");  // nothing else of the library would wake its loop
    auto alarm = Start("alarm", options, ModeRoot("sender", true));
    auto controller = Start("controller", {}, ModeRoot("receiver", true));
    EXPECT_EQ("echo settled", alarm->Command("echo settled", "echo ", Ms(3000)));
    std::vector<std::string> prefixes;
    for (const std::string &d : c.done) prefixes.push_back(d.substr(0, d.find(' ') + 1));
    EXPECT_EQ(c.done, alarm->CommandInAnyOrder(c.command, prefixes, Ms(3000)));
    std::string got = controller->WaitEvent("msg ", Ms(2000));
    ASSERT_NE("", got) << "the command did not arrive";
    EXPECT_EQ(c.cmd, Cmd(got));
    EXPECT_EQ(c.len, EventField(got, "len"));
}

INSTANTIATE_TEST_SUITE_P(
    Bus, OtherThreadSend,
    ::testing::Values(OtherThreadCase{"PollingThread",
                                      {"--poll-thread"},
                                      "psend velmora.zel.controller 5082 n:2097151",
                                      {"sent op=psend rc=0"},
                                      "5082",
                                      "2097151"},
                      // A record of kind 101 converts to a JSON string as long as its first integer.
                      OtherThreadCase{"AsyncJsonSend",
                                      {},
                                      "ajsend velmora.zel.controller 5083 101 2000000",
                                      {"sent op=ajsend rc=0", "async rc=0"},
                                      "5083",
                                      "2000000"}),
    [](const ::testing::TestParamInfo<OtherThreadCase> &info) { return info.param.label; });

// A polling module whose queue went over its bound stops reading; the polling
// thread that brings it below half again is the only one to know, and its
// change wakes the waiting loop to read the rest.
TEST_F(BusEngine, PollingThreadResumesTheWaitingLoop) {
    const int count = 200;
    std::string root = zel::test::MakeModuleRoot("resume_alarm");
    zel::test::WriteFile(root + "/etc/zel/zel.cfg",
                         "Global: { ServerMode = 2; Bus: { EventDriven = true; PollQueueMaxBytes = 65536; }; };\n");
    auto alarm = Start("alarm", {"--poll-thread", "--poll-hold", "--no-inet"}, root);
    auto controller = Start("controller", {}, ModeRoot("resume_controller", true));
    EXPECT_EQ(
        "sent op=burst rc=0 count=" + std::to_string(count),
        controller->Command("burst velmora.zel.alarm 5084 " + std::to_string(count) + " 4096", "sent ", Ms(5000)));
    // The queue fills up and the loop stops reading before the release. The
    // polling thread's first messages come before "released": they stay for
    // the fence.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    alarm->Send("release");
    EXPECT_EQ("released", alarm->PeekEvent("released", Ms(5000)));
    std::vector<std::string> got = Fence(*controller, *alarm, "alarm");
    ASSERT_EQ(static_cast<size_t>(count), got.size());
    for (int i = 0; i < count; i++) {
        ASSERT_EQ(0u, EventField(got[i], "head").rfind("seq=" + std::to_string(i) + ";", 0)) << got[i];
    }
}

}  // namespace
}  // namespace zel::bustest
