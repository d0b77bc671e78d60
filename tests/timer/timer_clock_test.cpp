// The alarm timer service when the clock does what a device's clock does: the
// wall clock stepped back and forward against the monotonic clock (a time
// server's first answer, a user setting the time), the local zone changed at
// run time, summer time, and many timers due in one second. A real libuv
// loop with the test clock; each case in a child process of its own.
#include <chrono>
#include <climits>
#include <string>
#include <vector>

#include "timer_test_util.h"

namespace zel::test {
namespace {

std::string Num(int64_t v) {
    return std::to_string(v);
}

// The console line that holds text, or an empty text.
std::string LineWith(const std::string &text) {
    const std::string c = ChildConsole();
    const size_t at = c.find(text);
    if (at == std::string::npos) return "";
    const size_t begin = c.rfind('\n', at);
    const size_t end = c.find('\n', at);
    const size_t from = begin == std::string::npos ? 0 : begin + 1;
    return c.substr(from, end == std::string::npos ? std::string::npos : end - from);
}

int Repeating(int mode, int month, int day, int hour, int minute, int second, int weekDays = 0) {
    return AlarmTimerAdd(-1, month, day, hour, minute, second, weekDays, mode, RecordFiring, 0, nullptr, nullptr);
}

// The clock stepped back a day after the timers fired at 10:00:30 on Friday
// 1 March 2024: every repeating timer goes on from the new now by its rule,
// so that they ring again when the clock shows their time; EVERY_TIME keeps
// its interval in elapsed time; a NONE timer keeps its instant.
TEST(TimerClockStep, SteppedBackADayEveryRepeatingTimerFollowsTheNewNow) {
    ZEL_IN_CHILD([] {
        UseZone("UTC");
        HoldCalendar(2024, 2024);
        StartTimerLog();
        TimerLoop tl("2024-03-01 10:00:00");
        const time_t t = tl.start();
        struct Case {
            const char *name;
            int id;
            const char *afterStep;  // the next firing after the step, local text
        };
        std::vector<Case> cases = {
            {"EVERY_DAY", Repeating(EVERY_DAY, -1, -1, 10, 0, 30), "2024-03-01 10:00:30"},
            {"WEEKDAY Thu+Fri", Repeating(WEEKDAY, -1, -1, 10, 0, 30, 0x30), "2024-03-01 10:00:30"},
            {"WORKDAY", Repeating(WORKDAY, -1, -1, 10, 0, 30), "2024-03-01 10:00:30"},
            {"WEEKEND", Repeating(WEEKEND, -1, -1, 10, 0, 30), "2024-03-02 10:00:30"},
            {"EVERY_MONTH_DAY", Repeating(EVERY_MONTH_DAY, -1, 1, 10, 0, 30), "2024-03-01 10:00:30"},
            {"EVERY_YEAR_DAY", Repeating(EVERY_YEAR_DAY, 2, 1, 10, 0, 30), "2024-03-01 10:00:30"},
            {"MONTH_LAST_DAY", Repeating(REPEAT_MODE_MONTH_LAST_DAY, -1, -1, 10, 0, 41), "2024-02-29 10:00:41"},
            {"EVERY_TIME 25 s", Repeating(EVERY_TIME, -1, -1, 0, 0, 25), "2024-02-29 10:00:50"},
        };
        const int once = AddOnce(t + 60);
        for (const Case &c : cases) ASSERT_GT(c.id, 0) << c.name;
        tl.RunTicks(1);
        tl.Advance(25);
        ASSERT_TRUE(tl.RunUntil([] { return g_firings.size() >= 1; }));
        tl.Advance(5);
        ASSERT_TRUE(tl.RunUntil([] { return g_firings.size() >= 6; })) << "the five timers of 10:00:30";
        tl.Advance(10);  // 10:00:40
        tl.RunTicks(1);
        g_firings.clear();

        StepWallClock(-86400);  // Thursday 29 February, 10:00:40
        ASSERT_TRUE(tl.RunUntil([&] { return StampOf(cases[0].id) == Local("2024-03-01 10:00:30"); }))
            << "the daily alarm is still at " << LocalText(StampOf(cases[0].id));
        for (const Case &c : cases) EXPECT_EQ(c.afterStep, LocalText(StampOf(c.id))) << c.name;
        EXPECT_EQ(t + 60, StampOf(once)) << "a NONE timer keeps its instant";
        EXPECT_TRUE(TableIsConsistent());
        EXPECT_TRUE(LogShows("Wall clock stepped by -86400 s: repeating timers re-armed")) << ChildConsole();
        EXPECT_TRUE(LogShows("Readd Timer: " + Num(cases[0].id) + " at [2024-03-01 10:00:30], repMode = EVERY_DAY"));
        // The tick's messages name the tick.
        for (const char *text : {"):Wall clock stepped by", "):Readd Timer: "}) {
            EXPECT_NE(std::string::npos, LineWith(text).find("[timer.cpp] - __timerout200msCb(")) << LineWith(text);
        }
        EXPECT_TRUE(g_firings.empty());

        // They ring at those times: the interval 25 s after its last firing,
        // the last-day timer in a second, the daily ones when the clock
        // shows 10:00:30 again.
        tl.Advance(1);
        ASSERT_TRUE(tl.RunUntil([] { return g_firings.size() >= 1; }));
        EXPECT_EQ(static_cast<uint32_t>(cases[6].id), g_firings[0].id);
        tl.Advance(9);
        ASSERT_TRUE(tl.RunUntil([] { return g_firings.size() >= 2; }));
        EXPECT_EQ(static_cast<uint32_t>(cases[7].id), g_firings[1].id);
        EXPECT_EQ(Local("2024-02-29 10:00:50"), g_firings[1].now);
        g_firings.clear();
        tl.Advance(86400 - 20);
        ASSERT_TRUE(tl.RunUntil([] { return g_firings.size() >= 5; }));
        EXPECT_EQ(Local("2024-03-01 10:00:30"), g_firings[0].now);
    });
}

// Stepped forward an hour: EVERY_TIME keeps its interval (it fires the
// interval after its last firing, in elapsed time, not at a point of a grid
// counted on the new clock); a daily timer whose time the step passed over
// goes to its next day; a NONE timer keeps its instant, which the step left
// an hour behind: it is removed as out of time.
TEST(TimerClockStep, SteppedForwardEveryTimeKeepsItsInterval) {
    ZEL_IN_CHILD([] {
        UseZone("UTC");
        StartTimerLog();
        TimerLoop tl("2024-03-01 10:00:00");
        const time_t t = tl.start();
        const int every = Repeating(EVERY_TIME, -1, -1, 0, 1, 10);  // 70 s
        const int daily = Repeating(EVERY_DAY, -1, -1, 10, 0, 30);
        const int once = AddOnce(t + 20);
        tl.RunTicks(1);
        tl.Advance(10);
        tl.RunTicks(1);
        StepWallClock(3600);  // 11:00:10
        ASSERT_TRUE(tl.RunUntil([&] { return StampOf(every) != t + 70; }));
        EXPECT_EQ(t + 3600 + 70, StampOf(every));
        EXPECT_EQ(t + 30 + 86400, StampOf(daily));
        EXPECT_EQ(nullptr, FindTimer(static_cast<uint32_t>(once)));
        EXPECT_TRUE(LogShows("Wall clock stepped by 3600 s: repeating timers re-armed")) << ChildConsole();
        EXPECT_TRUE(LogShows("Remove out of time timer: " + Num(once) + ", " + Num(t + 3610) + ", " + Num(t + 20)));
        tl.Advance(60);
        ASSERT_TRUE(tl.RunUntil([] { return !g_firings.empty(); }));
        EXPECT_EQ(static_cast<uint32_t>(every), g_firings[0].id);
        EXPECT_EQ(t + 3670, g_firings[0].now);
        // An ordinary move of time (both clocks) is no step.
        tl.Advance(3);
        tl.RunTicks(2);
        EXPECT_EQ(1u, CountInConsole("Wall clock stepped by"));
    });
}

// The local zone changed at run time (TZ and tzset, as a new /etc/localtime
// is seen): a daily 07:00 alarm rings at 07:00 of the new zone; EVERY_TIME and
// NONE keep their instants.
TEST(TimerClockZone, DailyAlarmRingsAtItsTimeInTheNewZone) {
    ZEL_IN_CHILD([] {
        UseZone("Europe/Berlin");
        StartTimerLog();
        TimerLoop tl("2024-03-01 10:00:00");  // 09:00 UTC
        const time_t t = tl.start();
        const int daily = Repeating(EVERY_DAY, -1, -1, 7, 0, 0);
        const int monthly = Repeating(EVERY_MONTH_DAY, -1, 2, 7, 0, 0);
        const int every = Repeating(EVERY_TIME, -1, -1, 1, 0, 0);
        const int once = AddOnce(t + 7200);
        EXPECT_EQ("2024-03-02 07:00:00 +0100", LocalText(StampOf(daily), true));
        tl.RunTicks(1);
        UseZone("Asia/Tokyo");  // now 18:00 there
        tl.Advance(1);
        ASSERT_TRUE(tl.RunUntil([&] { return LocalText(StampOf(daily)) == "2024-03-02 07:00:00"; }))
            << LocalText(StampOf(daily), true);
        EXPECT_EQ("2024-03-02 07:00:00 +0900", LocalText(StampOf(monthly), true));
        EXPECT_EQ(t + 3600, StampOf(every));
        EXPECT_EQ(t + 7200, StampOf(once));
        EXPECT_TRUE(LogShows("Local time offset changed from 3600 s to 32400 s: repeating timers re-armed"))
            << ChildConsole();
        tl.Advance(static_cast<int>(Local("2024-03-02 07:00:00") - tl.now()));
        ASSERT_TRUE(tl.RunUntil([&] {
            for (const Firing &f : g_firings) {
                if (f.id == static_cast<uint32_t>(daily)) return true;
            }
            return false;
        }));
        EXPECT_EQ("2024-03-03 07:00:00 +0900", LocalText(StampOf(daily), true));
    });
}

// A change of summer time is no change of zone: passing the autumn night in
// Berlin re-arms nothing, and a daily 02:30 alarm rings once.
TEST(TimerClockZone, SummerTimeEndingIsNoZoneChange) {
    ZEL_IN_CHILD([] {
        UseZone("Europe/Berlin");
        StartTimerLog();
        TimerLoop tl("2024-10-27 01:59:58");  // CEST; the change is at 03:00 CEST
        const int daily = Repeating(EVERY_DAY, -1, -1, 2, 30, 0);
        const time_t ring = StampOf(daily);
        EXPECT_EQ("2024-10-27 02:30:00", LocalText(ring)) << "one of the two";
        tl.RunTicks(1);
        tl.Advance(static_cast<int>(ring - tl.now()));
        ASSERT_TRUE(tl.RunUntil([] { return !g_firings.empty(); }));
        EXPECT_EQ(ring, g_firings[0].now);
        for (int half = 0; half < 4; ++half) {
            tl.Advance(1800);
            tl.RunTicks(1);
        }
        EXPECT_EQ(1u, g_firings.size());
        EXPECT_EQ("2024-10-28 02:30:00 +0100", LocalText(StampOf(daily), true));
        EXPECT_EQ(0u, CountInConsole("Local time offset changed")) << ChildConsole();
    });
}

// 20,000 daily timers due in one second: the tick that fires them and puts
// each into its place for the next day stays short, and a one-shot timer due
// two seconds later still fires in its second. The bound is far above what
// the tick needs under the sanitizers and qemu; a re-arm that sorts the whole
// table takes half a minute here.
TEST(TimerLoad, TwentyThousandDueTogetherStayWithinTheTick) {
    ChildResult r = RunInChild(
        [] {
            UseZone("UTC");
            TimerLoop tl("2024-03-01 10:00:00");
            const time_t t = tl.start();
            constexpr size_t kDue = 20000;
            g_firings.reserve(kDue + 1);
            for (size_t i = 0; i < kDue; ++i) ASSERT_GT(Repeating(EVERY_DAY, -1, -1, 10, 0, 1), 0);
            const int once = AddOnce(t + 3);
            tl.RunTicks(1);
            tl.Advance(1);
            const auto start = std::chrono::steady_clock::now();
            ASSERT_TRUE(tl.RunUntil([] { return g_firings.size() >= kDue; }, 10000));
            const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
            EXPECT_LT(seconds, 5.0);
            for (size_t i = 0; i < kDue; ++i) ASSERT_EQ(i + 1, g_firings[i].id) << "in the order they were added";
            tl.Advance(2);
            ASSERT_TRUE(tl.RunUntil([] { return g_firings.size() > kDue; }));
            EXPECT_EQ(static_cast<uint32_t>(once), g_firings[kDue].id);
            EXPECT_EQ(t + 3, g_firings[kDue].now);
            // Tomorrow they stand in turned order, as a stable sort after each
            // re-arm leaves them.
            std::vector<uint32_t> order = TableOrderIds();
            ASSERT_EQ(kDue, order.size());
            for (size_t i = 0; i < kDue; ++i) ASSERT_EQ(kDue - i, order[i]);
            EXPECT_TRUE(TableIsConsistent());
        },
        20000);
    EXPECT_FALSE(r.timedOut) << "the tick stalled the loop";
    EXPECT_EQ(0, r.exitCode) << r.console;
}

// A month far out of range is logged as given, widened before the + 1.
TEST(TimerMessages, MonthAtIntMaxIsShownWithoutOverflow) {
    ZEL_IN_CHILD([] {
        UseZone("UTC");
        StartTimerLog();
        TimerLoop tl("2024-03-01 10:00:00");
        int err = 5;
        const int id = AlarmTimerAdd(124, INT_MAX, 1, 8, 0, 0, 0, NONE, RecordFiring, 0, nullptr, &err);
        if (kTime32) {
            EXPECT_EQ(ZEL_TIMER_INVALID, id);
            EXPECT_TRUE(LogShows("Add Timer Error: [2024-2147483648-01 08:00:00], repMode = NONE(1), "))
                << ChildConsole();
        } else {
            EXPECT_EQ(1, id);
            EXPECT_EQ(0, err);
            EXPECT_TRUE(LogShows("Add: 1 [2024-2147483648-01 08:00:00] at [178958994-08-01 08:00:00], repMode = NONE"))
                << ChildConsole();
        }
    });
}

}  // namespace
}  // namespace zel::test
