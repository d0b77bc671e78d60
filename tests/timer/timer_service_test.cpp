// The alarm timer service on a real libuv loop: the 200 ms tick is a real uv
// timer, the wall clock is the test clock, moved by whole seconds. Each case
// runs in a child process of its own (the log, the clock and the table are
// process-wide).
#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "timer_test_util.h"

namespace zel::test {
namespace {

const char *kStart = "2024-03-01 10:00:00";

std::string Num(int64_t v) {
    return std::to_string(v);
}

TEST(TimerService, FiresByTimeThenPriorityAndTiesKeepTheirOrder) {
    ZEL_IN_CHILD([] {
        UseZone("UTC");
        TimerLoop tl(kStart);
        ASSERT_EQ(0, tl.initResult());
        const time_t t = tl.start();
        int a = AddOnce(t + 2, 9);
        int b = AddOnce(t + 1, 1);
        int c = AddOnce(t + 1, 5);
        int d = AddOnce(t + 1, 1);
        int e = AddOnce(t + 1, 5);
        ASSERT_GT(a, 0);
        const std::vector<uint32_t> order = {uint32_t(c), uint32_t(e), uint32_t(b), uint32_t(d), uint32_t(a)};
        EXPECT_EQ(order, TableOrderIds());
        tl.RunTicks(2);
        EXPECT_TRUE(g_firings.empty()) << "nothing is due yet";
        tl.Advance(1);
        ASSERT_TRUE(tl.RunUntil([] { return g_firings.size() >= 4; }));
        EXPECT_EQ(std::vector<uint32_t>(order.begin(), order.begin() + 4), FiredIds());
        for (const Firing &f : g_firings) EXPECT_EQ(t + 1, f.now);
        tl.Advance(1);
        ASSERT_TRUE(tl.RunUntil([] { return g_firings.size() >= 5; }));
        EXPECT_EQ(order, FiredIds());
        EXPECT_EQ(nullptr, g_TimerTbl);
    });
}

// Timers due in the same second with the same priority fire in the order of
// the table: a new one stands after the timers already there, and a re-armed
// one before those that were behind it, so that equal daily timers fire in
// turned order from one day to the next.
TEST(TimerService, EqualTimersFireInTheTableOrderAcrossReArms) {
    ZEL_IN_CHILD([] {
        UseZone("UTC");
        TimerLoop tl(kStart);
        const time_t t = tl.start();
        auto daily = [](int priority) {
            return AlarmTimerAdd(-1, -1, -1, 10, 0, 1, 0, EVERY_DAY, RecordFiring, priority, nullptr, nullptr);
        };
        const uint32_t a = daily(0), b = daily(0), c = daily(0), d = daily(5);
        const uint32_t early = AddOnce(t + 1 + 86400);  // there before the re-arms
        EXPECT_EQ((std::vector<uint32_t>{d, a, b, c, early}), TableOrderIds());
        tl.Advance(1);
        ASSERT_TRUE(tl.RunUntil([] { return g_firings.size() >= 4; }));
        EXPECT_EQ((std::vector<uint32_t>{d, a, b, c}), FiredIds());
        const uint32_t late = AddOnce(t + 1 + 86400);  // added after them
        EXPECT_EQ((std::vector<uint32_t>{d, c, b, a, early, late}), TableOrderIds());
        EXPECT_TRUE(TableIsConsistent());
        g_firings.clear();
        tl.Advance(86400);
        ASSERT_TRUE(tl.RunUntil([] { return g_firings.size() >= 6; }));
        EXPECT_EQ((std::vector<uint32_t>{d, c, b, a, early, late}), FiredIds());
        for (const Firing &f : g_firings) EXPECT_EQ(t + 1 + 86400, f.now);
        EXPECT_EQ((std::vector<uint32_t>{d, a, b, c}), TableOrderIds());
        EXPECT_TRUE(TableIsConsistent());
    });
}

TEST(TimerService, NoneFiresOnceWithItsSecondAndUserValueAndIsGone) {
    ZEL_IN_CHILD([] {
        UseZone("UTC");
        StartTimerLog();
        TimerLoop tl(kStart);
        int user = 7;
        int err = 99;
        int id = AddOnce(tl.start(), 0, &user, &err);
        ASSERT_EQ(1, id);
        EXPECT_EQ(0, err);
        // Due in this very second: the next tick fires it.
        ASSERT_TRUE(tl.RunUntil([] { return !g_firings.empty(); }));
        tl.RunTicks(3);
        ASSERT_EQ(1u, g_firings.size());
        EXPECT_EQ(1u, g_firings[0].id);
        EXPECT_EQ(tl.start(), g_firings[0].now);
        EXPECT_EQ(&user, g_firings[0].user);
        EXPECT_EQ(nullptr, FindTimer(1));
        EXPECT_EQ(ZEL_TIMER_NOT_FOUND, AlarmTimerRemove(1));
        EXPECT_TRUE(LogShows("AlarmTimerRemove(")) << ChildConsole();
        EXPECT_TRUE(LogShows("Can't find item: 1"));
        EXPECT_EQ(ZEL_TIMER_NOT_FOUND, AlarmTimerRemove(12345));
        EXPECT_TRUE(LogShows("Can't find item: 12345"));
    });
}

TEST(TimerService, AddAndRefusalMessages) {
    ZEL_IN_CHILD([] {
        UseZone("UTC");
        StartTimerLog();
        TimerLoop tl(kStart);
        const time_t t = tl.start();
        int err = 0;
        EXPECT_EQ(1, AlarmTimerAdd(-1, -1, -1, 12, 30, -1, 0, EVERY_DAY, RecordFiring, 3, nullptr, &err));
        EXPECT_TRUE(LogShows("[timer.cpp] - AlarmTimerAdd(")) << ChildConsole();
        EXPECT_TRUE(
            LogShows("):Add: 1 [1900-00-00 12:30:00] at [2024-03-01 12:30:00], repMode = EVERY_DAY, "
                     "priority = 3, Timestamp = " +
                     Num(t + 9000) + ""));
        EXPECT_EQ(ZEL_TIMER_INVALID, AlarmTimerAdd(124, 2, 1, 9, 59, 58, 0, NONE, RecordFiring, 0, nullptr, &err));
        EXPECT_EQ(ZEL_TIMER_INVALID, err);
        EXPECT_TRUE(LogShows("Add Timer Error: [2024-03-01 09:59:58], repMode = NONE(1), -2, " + Num(t - 2) + "/" +
                             Num(t) + ""))
            << ChildConsole();
        EXPECT_EQ(ZEL_TIMER_INVALID, AlarmTimerAdd(-1, -1, -1, 8, 0, 0, 0, 42, RecordFiring, 0, nullptr, &err));
        EXPECT_EQ(ZEL_TIMER_INVALID, err);
        EXPECT_TRUE(LogShows("repMode = Unknown Mode(42), "));
        // No callback, no error slot: the input error alone.
        EXPECT_EQ(ZEL_TIMER_INVALID, AlarmTimerAdd(-1, -1, -1, 8, 0, 0, 0, NONE, nullptr, 0, nullptr, nullptr));
        EXPECT_TRUE(LogShows("):Input Params Error: pOnTimerCb = "));
        err = 5;
        EXPECT_EQ(ZEL_TIMER_INVALID, AlarmTimerAdd(-1, -1, -1, 8, 0, 0, 0, NONE, nullptr, 0, nullptr, &err));
        EXPECT_EQ(ZEL_TIMER_INVALID, err);
        // The refusals used up no id.
        EXPECT_EQ(2, AddOnce(t + 5));
    });
}

TEST(TimerService, IdsCountFromOneAndStartAgainAfterCleanup) {
    ZEL_IN_CHILD([] {
        UseZone("UTC");
        TimerLoop tl(kStart);
        const time_t t = tl.start();
        EXPECT_EQ(1, AddOnce(t + 100));
        EXPECT_EQ(2, AddOnce(t + 200));
        EXPECT_EQ(ZEL_TIMER_INVALID, AddOnce(t - 2));
        EXPECT_EQ(3, AddOnce(t + 300));
        for (uint32_t id : {1u, 2u, 3u}) EXPECT_EQ(static_cast<int>(id), AlarmTimerRemove(id));
        EXPECT_EQ(nullptr, g_TimerTbl) << "the table is released with its last record";
        EXPECT_EQ(4, AddOnce(t + 1)) << "ids go on from the counter";
        EXPECT_EQ(5, AddOnce(t + 400));
        EXPECT_EQ(0, AlarmTimerCleanup());
        EXPECT_EQ(1, AddOnce(t + 500));
        EXPECT_EQ(3u, HASH_COUNT(g_TimerTbl)) << "the earlier timers stay";
        // And still fire after the restart.
        tl.Advance(1);
        ASSERT_TRUE(tl.RunUntil([] { return !g_firings.empty(); }));
        EXPECT_EQ(4u, g_firings[0].id);
        EXPECT_EQ(1, AlarmTimerRemove(1));
        EXPECT_EQ(5, AlarmTimerRemove(5));
        EXPECT_EQ(nullptr, g_TimerTbl);
    });
}

TEST(TimerService, InitAndCleanupEdges) {
    ZEL_IN_CHILD([] {
        EXPECT_EQ(0, AlarmTimerCleanup()) << "before any start there is nothing to restart";
        EXPECT_EQ(UV_EINVAL, AlarmTimerInit(nullptr));
        EXPECT_EQ(nullptr, g_pMainLoop);
        uv_loop_t loop;
        uv_loop_init(&loop);
        EXPECT_EQ(0, AlarmTimerInit(&loop));
        EXPECT_EQ(&loop, g_pMainLoop);
        EXPECT_TRUE(uv_is_active(reinterpret_cast<uv_handle_t *>(&g_uvTimer)));
        EXPECT_EQ(0, AlarmTimerCleanup());
        EXPECT_TRUE(uv_is_active(reinterpret_cast<uv_handle_t *>(&g_uvTimer)));
        EXPECT_EQ(200u, uv_timer_get_repeat(&g_uvTimer));
        TimerLoop::CloseLoop(&loop);
    });
}

// A timer missed by 1 to 10 s neither fires nor goes; past 10 s a NONE timer
// is removed with the warning.
TEST(TimerService, OverdueNoneWaitsTenSecondsThenIsRemoved) {
    ZEL_IN_CHILD([] {
        UseZone("UTC");
        StartTimerLog();
        TimerLoop tl(kStart);
        const time_t t = tl.start();
        int id = AddOnce(t + 1);
        ASSERT_EQ(1, id);
        tl.Advance(3);  // its second was never seen
        tl.RunTicks(2);
        EXPECT_TRUE(g_firings.empty());
        EXPECT_NE(nullptr, FindTimer(1));
        tl.Advance(8);  // 10 s overdue: still waiting
        tl.RunTicks(2);
        EXPECT_NE(nullptr, FindTimer(1));
        tl.Advance(1);
        ASSERT_TRUE(tl.RunUntil([] { return g_TimerTbl == nullptr; }));
        EXPECT_TRUE(g_firings.empty());
        EXPECT_TRUE(LogShows("__timerout200msCb(")) << ChildConsole();
        EXPECT_TRUE(LogShows("Remove out of time timer: 1, " + Num(t + 12) + ", " + Num(t + 1) + ""));
    });
}

// The walk goes on past a head that is a few seconds overdue: the timers
// behind it fire in their seconds, while the missed one still does not fire.
TEST(TimerService, MissedHeadDoesNotHoldBackTheTimersBehindIt) {
    ZEL_IN_CHILD([] {
        UseZone("UTC");
        TimerLoop tl(kStart);
        const time_t t = tl.start();
        int missed = AddOnce(t + 1, 9);
        int later = AddOnce(t + 3);
        int again = AddOnce(t + 4);
        tl.Advance(3);
        ASSERT_TRUE(tl.RunUntil([] { return !g_firings.empty(); }));
        tl.Advance(1);
        ASSERT_TRUE(tl.RunUntil([] { return g_firings.size() >= 2; }));
        tl.RunTicks(2);
        EXPECT_EQ((std::vector<uint32_t>{uint32_t(later), uint32_t(again)}), FiredIds());
        EXPECT_EQ(t + 3, g_firings[0].now);
        EXPECT_EQ(t + 4, g_firings[1].now);
        EXPECT_EQ((std::vector<uint32_t>{uint32_t(missed)}), TableOrderIds());
    });
}

// A repeating timer more than 10 s overdue goes on with its first firing
// after now by its rule instead of being deleted.
TEST(TimerService, OverdueRepeatingTimersAreReArmed) {
    ZEL_IN_CHILD([] {
        UseZone("UTC");
        StartTimerLog();
        TimerLoop tl(kStart);
        const time_t t = tl.start();
        int daily = AlarmTimerAdd(-1, -1, -1, 10, 0, 1, 0, EVERY_DAY, RecordFiring, 0, nullptr, nullptr);
        int weekly = AlarmTimerAdd(-1, -1, -1, 10, 0, 2, 0x20, WEEKDAY, RecordFiring, 0, nullptr, nullptr);  // Friday
        int every5 = AlarmTimerAdd(-1, -1, -1, 0, 0, 5, 0, EVERY_TIME, RecordFiring, 0, nullptr, nullptr);
        int monthly = AlarmTimerAdd(-1, -1, 1, 10, 0, 3, 0, EVERY_MONTH_DAY, RecordFiring, 0, nullptr, nullptr);
        ASSERT_GT(daily, 0);
        ASSERT_GT(weekly, 0);
        ASSERT_GT(every5, 0);
        ASSERT_GT(monthly, 0);
        tl.Advance(23);
        ASSERT_TRUE(tl.RunUntil([&] {
            AlarmTimerItem *item = FindTimer(daily);
            return item == nullptr || item->timeStamp != t + 1;
        }));
        tl.RunTicks(1);
        for (int id : {daily, weekly, every5, monthly}) ASSERT_NE(nullptr, FindTimer(id)) << id << " was removed";
        EXPECT_TRUE(g_firings.empty()) << "a missed timer does not fire late";
        EXPECT_EQ(t + 1 + 86400, FindTimer(daily)->timeStamp);
        EXPECT_EQ(t + 2 + 7 * 86400, FindTimer(weekly)->timeStamp);
        EXPECT_EQ(t + 25, FindTimer(every5)->timeStamp) << "the interval keeps its phase";
        EXPECT_EQ("2024-04-01 10:00:03", LocalText(FindTimer(monthly)->timeStamp));
        EXPECT_TRUE(LogShows("Re-arm out of time timer: " + Num(daily) + ", " + Num(t + 23) + ", " + Num(t + 1)))
            << ChildConsole();
        EXPECT_TRUE(LogShows("Readd Timer: " + Num(daily) +
                             " at [2024-03-02 10:00:01], repMode = EVERY_DAY, "
                             "Timestamp = " +
                             Num(t + 1 + 86400) + ""));
        // And they fire at those times.
        tl.Advance(2);
        ASSERT_TRUE(tl.RunUntil([] { return !g_firings.empty(); }));
        EXPECT_EQ(static_cast<uint32_t>(every5), g_firings[0].id);
        tl.Advance(86400 + 1 - 25);
        ASSERT_TRUE(tl.RunUntil([&] {
            std::vector<uint32_t> ids = FiredIds();
            return std::count(ids.begin(), ids.end(), static_cast<uint32_t>(daily)) > 0;
        }));
    });
}

// An interval of 0 is due again in the same second after every firing; once
// overdue, no time after now can be reached and the timer goes with the
// repeat error.
TEST(TimerService, EveryTimeZeroFiresEveryTickThenGoesWithTheRepeatError) {
    ZEL_IN_CHILD([] {
        UseZone("UTC");
        StartTimerLog();
        TimerLoop tl(kStart);
        int id = AlarmTimerAdd(-1, -1, -1, 0, 0, 0, 0, EVERY_TIME, RecordFiring, 0, nullptr, nullptr);
        ASSERT_EQ(1, id);
        ASSERT_TRUE(tl.RunUntil([] { return g_firings.size() >= 3; }));
        for (const Firing &f : g_firings) EXPECT_EQ(tl.start(), f.now);
        tl.Advance(11);
        ASSERT_TRUE(tl.RunUntil([] { return g_TimerTbl == nullptr; }));
        EXPECT_TRUE(LogShows("Timer 1 repeat error: ret = 0, timestamp = 0")) << ChildConsole();
    });
}

// Four threads add and remove while the tick runs on the loop's thread.
TEST(TimerService, ConcurrentAddsAndRemovesFromFourThreads) {
    ZEL_IN_CHILD([] {
        UseZone("UTC");
        TimerLoop tl(kStart);
        constexpr int kThreads = 4;
        constexpr int kEach = 150;
        std::vector<std::vector<int>> onceIds(kThreads), keptIds(kThreads);
        std::atomic<int> failures{0};
        std::atomic<int> running{kThreads};
        std::vector<std::thread> threads;
        for (int i = 0; i < kThreads; ++i) {
            threads.emplace_back([i, &onceIds, &keptIds, &failures, &running] {
                for (int n = 0; n < kEach; ++n) {
                    // Due now: fires at the next tick.
                    int once = AlarmTimerAdd(-1, -1, -1, -1, -1, -1, 0, NONE, RecordFiring, n, nullptr, nullptr);
                    int daily =
                        AlarmTimerAdd(-1, -1, -1, 23, n % 60, 0, 0, EVERY_DAY, RecordFiring, 0, nullptr, nullptr);
                    if (once <= 0 || daily <= 0) failures++;
                    onceIds[i].push_back(once);
                    if (n % 2 == 0) {
                        if (AlarmTimerRemove(static_cast<uint32_t>(daily)) != daily) failures++;
                    } else {
                        keptIds[i].push_back(daily);
                    }
                }
                running--;
            });
        }
        tl.RunUntil([&] { return running.load() == 0; }, 30000);
        for (std::thread &th : threads) th.join();
        const size_t onces = kThreads * kEach;
        ASSERT_TRUE(tl.RunUntil([&] { return g_firings.size() >= onces; }));
        tl.RunTicks(1);
        EXPECT_EQ(0, failures.load());
        std::set<int> all;
        for (int i = 0; i < kThreads; ++i) {
            all.insert(onceIds[i].begin(), onceIds[i].end());
        }
        std::vector<uint32_t> fired = FiredIds();
        std::set<uint32_t> firedSet(fired.begin(), fired.end());
        EXPECT_EQ(onces, fired.size()) << "each due timer fired once";
        EXPECT_EQ(onces, firedSet.size());
        for (int id : all) EXPECT_EQ(1u, firedSet.count(static_cast<uint32_t>(id))) << id;
        std::set<uint32_t> kept;
        for (int i = 0; i < kThreads; ++i) {
            for (int id : keptIds[i]) {
                kept.insert(static_cast<uint32_t>(id));
                all.insert(id);
            }
        }
        std::vector<uint32_t> table = TableOrderIds();
        EXPECT_EQ(kept, std::set<uint32_t>(table.begin(), table.end()));
        // Every id from 1 up was given once; the removed ones included.
        EXPECT_EQ(static_cast<uint32_t>(2 * onces + 1), g_iAlarmId.load());
        EXPECT_EQ(onces + kept.size(), all.size());
        // The list stays sorted.
        for (size_t k = 1; k < table.size(); ++k) {
            EXPECT_LE(FindTimer(table[k - 1])->timeStamp, FindTimer(table[k])->timeStamp);
        }
        EXPECT_TRUE(TableIsConsistent());
    });
}

// The end of a 32-bit time_t: a timer past it is refused, and a re-arm that
// would pass it removes the timer. With 64 bits both are ordinary times.
TEST(TimerService, TimesPast2038) {
    ZEL_IN_CHILD([] {
        UseZone("UTC");
        StartTimerLog();
        TimerLoop tl("2038-01-18 04:00:00");
        const time_t t = tl.start();
        int err = 0;
        int late = AlarmTimerAdd(138, 0, 19, 3, 14, 8, 0, NONE, RecordFiring, 0, nullptr, &err);
        int last = AlarmTimerAdd(138, 0, 19, 3, 14, 7, 0, NONE, RecordFiring, 0, nullptr, nullptr);
        int daily = AlarmTimerAdd(-1, -1, -1, 4, 0, 1, 0, EVERY_DAY, RecordFiring, 0, nullptr, nullptr);
        EXPECT_EQ(2147483647, static_cast<int64_t>(FindTimer(last)->timeStamp));
        tl.Advance(1);
        ASSERT_TRUE(tl.RunUntil([] { return !g_firings.empty(); }));
        tl.RunTicks(1);
        if (kTime32) {
            EXPECT_EQ(ZEL_TIMER_INVALID, late);
            EXPECT_EQ(ZEL_TIMER_INVALID, err);
            EXPECT_TRUE(LogShows("Add Timer Error: [2038-01-19 03:14:08], repMode = NONE(1), ")) << ChildConsole();
            EXPECT_EQ(nullptr, FindTimer(daily));
            EXPECT_TRUE(LogShows("Timer " + Num(daily) + " repeat error: ret = 0, timestamp = 0"));
            EXPECT_EQ(0u, CountInConsole("Readd Timer: " + Num(daily))) << "never re-armed to a wrapped time";
        } else {
            EXPECT_GT(late, 0);
            EXPECT_EQ(0, err);
            EXPECT_EQ(2147483648, static_cast<int64_t>(FindTimer(late)->timeStamp));
            ASSERT_NE(nullptr, FindTimer(daily));
            EXPECT_EQ(t + 1 + 86400, FindTimer(daily)->timeStamp);
        }
    });
}

}  // namespace
}  // namespace zel::test
