// Timer callbacks that call into the service: a callback adds timers (a
// snooze) and removes them, its own included, in the tick that runs it;
// another thread's add or remove does not wait for a callback that is slow;
// starting or stopping the service from a callback stays refused. A real
// libuv loop with the test clock; each case in a child process of its own.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "timer_test_util.h"

namespace zel::test {
namespace {

const char *kStart = "2024-03-01 10:00:00";

// A NONE timer at that second with a callback of its own.
int OnceWith(time_t at, OnTimerCallback cb, void *user = nullptr, int *pErr = nullptr) {
    Fields f = FieldsOf(at);
    return AlarmTimerAdd(f.year, f.month, f.day, f.hour, f.minute, f.second, 0, NONE, cb, 0, user, pErr);
}

// A daily timer at 10:00:01 with a callback of its own.
int DailyWith(OnTimerCallback cb, void *user = nullptr) {
    return AlarmTimerAdd(-1, -1, -1, 10, 0, 1, 0, EVERY_DAY, cb, 0, user, nullptr);
}

std::vector<uint32_t> Ids(std::initializer_list<int> ids) {
    std::vector<uint32_t> v;
    for (int id : ids) v.push_back(static_cast<uint32_t>(id));
    return v;
}

// ---- A callback adds timers -------------------------------------------------------

struct SnoozeResult {
    int now = -1, later = -1;
    int nowErr = 99, laterErr = 99;
};
SnoozeResult g_snooze;

// Rings, then asks again for its own second (which the tick has walked past)
// and for five seconds later.
void Snoozes(uint32_t id, time_t now, void *user) {
    RecordFiring(id, now, user);
    g_snooze.now = OnceWith(now, RecordFiring, nullptr, &g_snooze.nowErr);
    g_snooze.later = OnceWith(now + 5, RecordFiring, nullptr, &g_snooze.laterErr);
}

TEST(TimerCallbackAdds, SnoozeTakesTheNextIdsAndFires) {
    ZEL_IN_CHILD([] {
        UseZone("UTC");
        StartTimerLog();
        TimerLoop tl(kStart);
        const time_t t = tl.start();
        const int ring = OnceWith(t + 1, Snoozes);
        const int after = AddOnce(t + 1);  // due in the same second, behind it
        ASSERT_EQ(2, after);
        tl.Advance(1);
        ASSERT_TRUE(tl.RunUntil([] { return g_firings.size() >= 3; })) << ChildConsole();
        EXPECT_EQ(0, g_snooze.nowErr);
        EXPECT_EQ(0, g_snooze.laterErr);
        EXPECT_EQ(3, g_snooze.now) << "the ids go on from the same counter";
        EXPECT_EQ(4, g_snooze.later);
        // The rest of the tick ran, and the timer for the second already
        // walked fired at the next tick.
        EXPECT_EQ(Ids({ring, after, 3}), FiredIds());
        for (const Firing &f : g_firings) EXPECT_EQ(t + 1, f.now);
        EXPECT_EQ(Ids({4}), TableOrderIds());
        EXPECT_TRUE(TableIsConsistent());
        tl.Advance(5);
        ASSERT_TRUE(tl.RunUntil([] { return g_firings.size() >= 4; }));
        EXPECT_EQ(4u, g_firings[3].id);
        EXPECT_EQ(t + 6, g_firings[3].now);
        EXPECT_EQ(nullptr, g_TimerTbl);
        EXPECT_EQ(0u, CountInConsole("Called from a timer callback")) << ChildConsole();
    });
}

// Each link adds the next one for its own second: one link per tick, never
// a loop within a tick. The EVERY_TIME timer of interval 0 fires at every
// tick of the second and so marks each tick.
int g_links = 0;

void AddsTheNextLink(uint32_t id, time_t now, void *user) {
    RecordFiring(id, now, user);
    if (++g_links < 4) OnceWith(now, AddsTheNextLink);
}

TEST(TimerCallbackAdds, ATimerForTheTicksOwnSecondWaitsForTheNextTick) {
    ZEL_IN_CHILD([] {
        UseZone("UTC");
        TimerLoop tl(kStart);
        const int everyTick = AlarmTimerAdd(-1, -1, -1, 0, 0, 0, 0, EVERY_TIME, RecordFiring, 0, nullptr, nullptr);
        ASSERT_EQ(2, OnceWith(tl.start(), AddsTheNextLink));
        ASSERT_TRUE(tl.RunUntil([] { return g_firings.size() >= 8; }));
        const std::vector<uint32_t> fired = FiredIds();
        EXPECT_EQ(Ids({everyTick, 2, everyTick, 3, everyTick, 4, everyTick, 5}),
                  std::vector<uint32_t>(fired.begin(), fired.begin() + 8));
        EXPECT_TRUE(TableIsConsistent());
    });
}

// A slow callback finds the clock in the next second: what it adds for the
// second it was called for still fires, at the next tick. An add from
// outside a callback for a second just past stays missed, as before.
int g_late = -1;

void SlowSnooze(uint32_t id, time_t now, void *user) {
    RecordFiring(id, now, user);
    zel::clock::AdvanceTestClock(kSecNs);  // the callback took a second
    g_late = OnceWith(now, RecordFiring);
}

TEST(TimerCallbackAdds, ASecondPassedDuringTheCallbackIsNotMissed) {
    ZEL_IN_CHILD([] {
        UseZone("UTC");
        TimerLoop tl(kStart);
        const time_t t = tl.start();
        const int ring = OnceWith(t + 1, SlowSnooze);
        tl.Advance(1);
        ASSERT_TRUE(tl.RunUntil([] { return !g_firings.empty(); }));
        ASSERT_GT(g_late, 0);
        const int outside = AddOnce(t + 1);  // the clock shows t + 2
        ASSERT_GT(outside, 0);
        ASSERT_TRUE(tl.RunUntil([] { return g_firings.size() >= 2; }));
        tl.RunTicks(2);
        EXPECT_EQ(Ids({ring, g_late}), FiredIds());
        EXPECT_EQ(t + 2, g_firings[1].now) << "the tick's second";
        EXPECT_EQ(Ids({outside}), TableOrderIds());
        EXPECT_TRUE(TableIsConsistent());
    });
}

// ---- A callback removes timers --------------------------------------------------------

// Three timers due in one second, fired in the order A, B, C (indexes 0-2);
// one of their callbacks removes some of them.
struct RemovalCase {
    const char *name;
    bool onceA;                // A is NONE, else every timer is daily
    int by;                    // whose callback removes
    std::vector<int> targets;  // what it removes, in order
    std::vector<int> results;  // AlarmTimerRemove's results: an index for its id, or the code itself
    std::vector<int> fired;    // in this second
    std::vector<int> kept;     // in the table afterwards, in its order
};

struct Removal {
    std::vector<uint32_t> ids;
    int by = -1;
    std::vector<int> targets;
    std::vector<int> results;
};
Removal g_removal;

void Removes(uint32_t id, time_t now, void *user) {
    RecordFiring(id, now, user);
    if (id != g_removal.ids[static_cast<size_t>(g_removal.by)]) return;
    for (int target : g_removal.targets) g_removal.results.push_back(AlarmTimerRemove(g_removal.ids[target]));
}

std::vector<uint32_t> IdsAt(const std::vector<int> &indexes) {
    std::vector<uint32_t> v;
    for (int i : indexes) v.push_back(g_removal.ids[static_cast<size_t>(i)]);
    return v;
}

class TimerCallbackRemoves : public ::testing::TestWithParam<RemovalCase> {};

TEST_P(TimerCallbackRemoves, TheTickFollows) {
    const RemovalCase c = GetParam();
    ZEL_IN_CHILD([&c] {
        UseZone("UTC");
        TimerLoop tl(kStart);
        const time_t t = tl.start();
        g_removal.by = c.by;
        g_removal.targets = c.targets;
        for (int i = 0; i < 3; ++i) {
            const int id = i == 0 && c.onceA ? OnceWith(t + 1, Removes) : DailyWith(Removes);
            ASSERT_GT(id, 0);
            g_removal.ids.push_back(static_cast<uint32_t>(id));
        }
        tl.Advance(1);
        ASSERT_TRUE(tl.RunUntil([&c] { return g_firings.size() >= c.fired.size(); }));
        tl.RunTicks(1);
        std::vector<int> expected;
        for (int r : c.results) expected.push_back(r >= 0 ? static_cast<int>(g_removal.ids[r]) : r);
        EXPECT_EQ(expected, g_removal.results);
        EXPECT_EQ(IdsAt(c.fired), FiredIds());
        EXPECT_EQ(IdsAt(c.kept), TableOrderIds()) << "removed timers are not re-armed";
        EXPECT_TRUE(TableIsConsistent());
        // The next day only the kept ones ring (the remover's removals of
        // timers already gone give -2 now).
        g_firings.clear();
        g_removal.results.clear();
        tl.Advance(86400);
        ASSERT_TRUE(tl.RunUntil([&c] { return g_firings.size() >= c.kept.size(); }));
        tl.RunTicks(1);
        const std::vector<uint32_t> fired = FiredIds();
        const std::vector<uint32_t> kept = IdsAt(c.kept);
        EXPECT_EQ(std::set<uint32_t>(kept.begin(), kept.end()), std::set<uint32_t>(fired.begin(), fired.end()));
        EXPECT_EQ(c.kept.size(), fired.size());
        EXPECT_TRUE(TableIsConsistent());
    });
}

const std::vector<RemovalCase> kRemovals = {
    {"NoneRemovesItself", true, 0, {0}, {0}, {0, 1, 2}, {2, 1}},
    {"RepeatingRemovesItself", false, 0, {0}, {0}, {0, 1, 2}, {2, 1}},
    {"RemovesALaterDueTimer", false, 0, {2, 2}, {2, -2}, {0, 1}, {1, 0}},
    {"RemovesAnEarlierRepeatingTimerThatFired", false, 1, {0}, {0}, {0, 1, 2}, {2, 1}},
    {"RemovesAnEarlierNoneTimerThatFired", true, 1, {0}, {-2}, {0, 1, 2}, {2, 1}},
    {"RemovesItselfAndTheOthers", false, 1, {1, 0, 2}, {1, 0, 2}, {0, 1}, {}},
};

INSTANTIATE_TEST_SUITE_P(Cases, TimerCallbackRemoves, ::testing::ValuesIn(kRemovals),
                         [](const ::testing::TestParamInfo<RemovalCase> &i) { return std::string(i.param.name); });

// ---- Other threads while a callback runs ---------------------------------------------

// A callback that blocks until the test releases it (or three seconds pass).
struct Gate {
    std::mutex m;
    std::condition_variable cv;
    bool entered = false;
    bool released = false;
    bool returned = false;

    void Block() {
        std::unique_lock<std::mutex> lock(m);
        entered = true;
        cv.notify_all();
        cv.wait_for(lock, std::chrono::seconds(3), [this] { return released; });
        returned = true;
    }
    void WaitEntered() {
        std::unique_lock<std::mutex> lock(m);
        cv.wait_for(lock, std::chrono::seconds(5), [this] { return entered; });
    }
    // Whether the callback is still blocked, then lets it go.
    bool StillBlockedThenRelease() {
        std::unique_lock<std::mutex> lock(m);
        const bool blocked = entered && !returned;
        released = true;
        cv.notify_all();
        return blocked;
    }
    bool Returned() {
        std::unique_lock<std::mutex> lock(m);
        return returned;
    }
};
Gate g_gate;

void Blocks(uint32_t id, time_t now, void *user) {
    RecordFiring(id, now, user);
    g_gate.Block();
}

TEST(TimerCallbackThreads, AnAddDoesNotWaitForASlowCallback) {
    ZEL_IN_CHILD([] {
        UseZone("UTC");
        TimerLoop tl(kStart);
        const time_t t = tl.start();
        const int slow = OnceWith(t + 1, Blocks);
        int dueNow = -1, daily = -1;
        bool addedWhileBlocked = false;
        std::thread other([&] {
            g_gate.WaitEntered();
            dueNow = AddOnce(t + 1);
            daily = AlarmTimerAdd(-1, -1, -1, 12, 0, 0, 0, EVERY_DAY, RecordFiring, 0, nullptr, nullptr);
            addedWhileBlocked = g_gate.StillBlockedThenRelease();
        });
        tl.Advance(1);
        EXPECT_TRUE(tl.RunUntil([] { return g_gate.Returned(); }, 6000));
        other.join();
        EXPECT_TRUE(addedWhileBlocked) << "the adds waited for the callback";
        EXPECT_EQ(2, dueNow);
        EXPECT_EQ(3, daily);
        // Due in the second whose callbacks were running: the next tick.
        ASSERT_TRUE(tl.RunUntil([] { return g_firings.size() >= 2; }));
        EXPECT_EQ(Ids({slow, dueNow}), FiredIds());
        EXPECT_EQ(Ids({daily}), TableOrderIds());
        EXPECT_TRUE(TableIsConsistent());
    });
}

// Another thread removes the daily timer whose callback is running and one
// due after it: the remove returns at once, the running callback finishes
// and its timer is not re-armed, the other one does not fire.
TEST(TimerCallbackThreads, ARemoveWhileItsCallbackRunsEndsTheTimer) {
    ZEL_IN_CHILD([] {
        UseZone("UTC");
        TimerLoop tl(kStart);
        const int running = DailyWith(Blocks);
        const int behind = DailyWith(RecordFiring);
        const int kept = DailyWith(RecordFiring);
        std::vector<int> results;
        bool removedWhileBlocked = false;
        std::thread other([&] {
            g_gate.WaitEntered();
            results.push_back(AlarmTimerRemove(static_cast<uint32_t>(running)));
            results.push_back(AlarmTimerRemove(static_cast<uint32_t>(behind)));
            results.push_back(AlarmTimerRemove(static_cast<uint32_t>(running)));
            removedWhileBlocked = g_gate.StillBlockedThenRelease();
        });
        tl.Advance(1);
        EXPECT_TRUE(tl.RunUntil([] { return g_gate.Returned(); }, 6000));
        other.join();
        ASSERT_TRUE(tl.RunUntil([] { return g_firings.size() >= 2; }));
        tl.RunTicks(1);
        EXPECT_TRUE(removedWhileBlocked) << "the removes waited for the callback";
        EXPECT_EQ((std::vector<int>{running, behind, -2}), results);
        EXPECT_EQ(Ids({running, kept}), FiredIds());
        EXPECT_EQ(Ids({kept}), TableOrderIds());
        EXPECT_TRUE(TableIsConsistent());
        g_firings.clear();
        tl.Advance(86400);
        ASSERT_TRUE(tl.RunUntil([] { return !g_firings.empty(); }));
        tl.RunTicks(1);
        EXPECT_EQ(Ids({kept}), FiredIds());
    });
}

// Callbacks that add and remove while three threads do the same: every id
// is given once, from one counter, and the table stays in order.
std::atomic<int> g_chainLeft{0};
std::vector<int> g_chainIds;

void AddsAndRemoves(uint32_t id, time_t now, void *user) {
    RecordFiring(id, now, user);
    if (g_chainLeft.fetch_sub(1) <= 0) return;
    const int far = AlarmTimerAdd(-1, -1, -1, 23, 0, 0, 0, EVERY_DAY, RecordFiring, 0, nullptr, nullptr);
    g_chainIds.push_back(far);
    g_chainIds.push_back(OnceWith(now, AddsAndRemoves));
    if (g_chainIds.size() % 4 == 0) AlarmTimerRemove(static_cast<uint32_t>(far));
}

TEST(TimerCallbackThreads, CallbacksAndThreadsShareTheIds) {
    ZEL_IN_CHILD([] {
        UseZone("UTC");
        TimerLoop tl(kStart);
        constexpr int kThreads = 3;
        constexpr int kEach = 200;
        constexpr int kLinks = 10;  // a tick each
        g_chainLeft = kLinks;
        ASSERT_EQ(1, OnceWith(tl.start(), AddsAndRemoves));
        std::vector<std::vector<int>> ids(kThreads);
        std::atomic<int> running{kThreads};
        std::vector<std::thread> threads;
        for (int i = 0; i < kThreads; ++i) {
            threads.emplace_back([i, &ids, &running] {
                for (int n = 0; n < kEach; ++n) {
                    const int id =
                        AlarmTimerAdd(-1, -1, -1, 22, n % 60, 0, 0, EVERY_DAY, RecordFiring, 0, nullptr, nullptr);
                    ids[i].push_back(id);
                    if (n % 2 == 0) AlarmTimerRemove(static_cast<uint32_t>(id));
                    if (n % 20 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
                }
                running--;
            });
        }
        tl.RunUntil([&] { return running.load() == 0 && g_chainLeft.load() < 0; }, 20000);
        for (std::thread &th : threads) th.join();
        EXPECT_LT(g_chainLeft.load(), 0) << "the chain ran out";
        std::set<int> all(g_chainIds.begin(), g_chainIds.end());
        all.insert(1);
        for (const std::vector<int> &v : ids) all.insert(v.begin(), v.end());
        EXPECT_EQ(0u, all.count(-1));
        const size_t given = 1 + g_chainIds.size() + kThreads * kEach;
        EXPECT_EQ(given, all.size()) << "an id given twice";
        EXPECT_EQ(static_cast<uint32_t>(given + 1), g_iAlarmId.load());
        EXPECT_EQ(static_cast<size_t>(kLinks + 1), g_firings.size());
        EXPECT_TRUE(TableIsConsistent());
    });
}

// ---- The clock, and the service itself -----------------------------------------------

// A daily timer's callback finds the clock set back a day (a time server's
// answer while callbacks ran) and adds two timers. The tick re-arms the
// timer from the second it fired in; the next tick sees the step and puts
// every repeating timer on the new date, the callback's included, while the
// NONE timer keeps its instant.
int g_stepNone = -1, g_stepDaily = -1;

void StepsTheClock(uint32_t id, time_t now, void *user) {
    RecordFiring(id, now, user);
    if (g_firings.size() > 1) return;
    StepWallClock(-86400);
    g_stepNone = OnceWith(now + 2, RecordFiring);
    g_stepDaily = AlarmTimerAdd(-1, -1, -1, 10, 0, 5, 0, EVERY_DAY, RecordFiring, 0, nullptr, nullptr);
}

TEST(TimerCallbackClock, AStepDuringTheCallbacksIsFollowedByTheNextTick) {
    ZEL_IN_CHILD([] {
        UseZone("UTC");
        StartTimerLog();
        TimerLoop tl(kStart);
        const time_t t = tl.start();
        const int daily = DailyWith(StepsTheClock);
        tl.Advance(1);
        ASSERT_TRUE(tl.RunUntil([] { return g_firings.size() >= 2; })) << ChildConsole();
        tl.RunTicks(1);
        EXPECT_TRUE(LogShows("Wall clock stepped by -86400 s: repeating timers re-armed"));
        ASSERT_GT(g_stepNone, 0);
        ASSERT_GT(g_stepDaily, 0);
        // It rang again when the clock showed 10:00:01 once more, a day back.
        EXPECT_EQ(Ids({daily, daily}), FiredIds());
        EXPECT_EQ(t + 1, g_firings[0].now);
        EXPECT_EQ(t + 1 - 86400, g_firings[1].now);
        EXPECT_EQ(t + 1, StampOf(daily));
        EXPECT_EQ(Local("2024-02-29 10:00:05"), StampOf(g_stepDaily));
        EXPECT_EQ(t + 3, StampOf(g_stepNone)) << "a NONE timer keeps its instant";
        EXPECT_TRUE(TableIsConsistent());
    });
}

// A callback may not start or stop the service that runs it; its adds and
// removes work, and the service goes on.
std::vector<int> g_fromCallback;

void CallsTheService(uint32_t id, time_t now, void *) {
    int err = 99;
    g_fromCallback.push_back(AlarmTimerAdd(-1, -1, -1, -1, -1, -1, 0, NONE, RecordFiring, 0, nullptr, &err));
    g_fromCallback.push_back(err);
    g_fromCallback.push_back(AlarmTimerRemove(id + 1));
    g_fromCallback.push_back(AlarmTimerRemove(id + 1));
    g_fromCallback.push_back(AlarmTimerInit(g_pMainLoop));
    g_fromCallback.push_back(AlarmTimerCleanup());
    RecordFiring(id, now, nullptr);
}

TEST(TimerCallbackService, StartingOrStoppingTheServiceIsRefused) {
    ChildResult r = RunInChild(
        [] {
            UseZone("UTC");
            StartTimerLog();
            TimerLoop tl(kStart);
            const time_t t = tl.start();
            ASSERT_EQ(1, AlarmTimerAdd(-1, -1, -1, -1, -1, -1, 0, NONE, CallsTheService, 0, nullptr, nullptr));
            ASSERT_EQ(2, AddOnce(t + 1));
            ASSERT_EQ(3, AddOnce(t + 1));
            ASSERT_TRUE(tl.RunUntil([] { return g_firings.size() >= 2; }));
            EXPECT_EQ((std::vector<int>{4, 0, 2, -2, -1, -1}), g_fromCallback);
            EXPECT_TRUE(WaitFor([] { return CountInConsole("Called from a timer callback: refused") == 2; }))
                << ChildConsole();
            EXPECT_TRUE(LogShows("AlarmTimerInit("));
            EXPECT_TRUE(LogShows("AlarmTimerCleanup("));
            // The tick goes on: the id counter was not reset, the next second works.
            EXPECT_EQ((std::vector<uint32_t>{1, 4}), FiredIds());
            EXPECT_EQ((std::vector<uint32_t>{3}), TableOrderIds());
            EXPECT_EQ(5, AddOnce(t + 1));
            tl.Advance(1);
            ASSERT_TRUE(tl.RunUntil([] { return g_firings.size() >= 4; }));
            EXPECT_EQ((std::vector<uint32_t>{1, 4, 3, 5}), FiredIds());
        },
        15000);
    EXPECT_FALSE(r.timedOut) << "the callback's call hung on the table's lock";
    EXPECT_EQ(0, r.exitCode) << r.console;
}

}  // namespace
}  // namespace zel::test
