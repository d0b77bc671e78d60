// The repeat rules against a reference written from the rules in the plainest
// way: dates are walked one day at a time with a month-length table, nothing
// is normalised by arithmetic, and only the final local date and time goes to
// mktime. For random timers added at random moments over several years, in
// UTC and in a zone with summer time, both give the same firings.
#include <cstdint>
#include <limits>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "timer_test_util.h"

namespace zel::test {
namespace {

namespace ref {

struct Date {
    int y;  // full year
    int m;  // 1-12
    int d;  // 1-31
};

bool Leap(int y) {
    if (y % 400 == 0) return true;
    if (y % 100 == 0) return false;
    return y % 4 == 0;
}

// The month indexes the table unchecked, so callers must pass 1 to 12. Tomorrow, DayOfMonthCounted
// and the step in Firings keep months in that range before they ask.
int MonthDays(int y, int m) {
    static const int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    if (m == 2 && Leap(y)) return 29;
    return days[m - 1];
}

Date Tomorrow(Date t) {
    t.d++;
    if (t.d > MonthDays(t.y, t.m)) {
        t.d = 1;
        t.m++;
        if (t.m > 12) {
            t.m = 1;
            t.y++;
        }
    }
    return t;
}

// The day that lies n days after the 1st of month m (13 is January of the
// next year), counted one day at a time.
Date DayOfMonthCounted(int y, int m, int n) {
    // One year is carried at most. That is enough for tm_mon 12, which is month 13 here, and for
    // the month after December.
    if (m > 12) {
        m -= 12;
        y++;
    }
    Date t{y, m, 1};
    // Day n is n - 1 steps from the 1st: day 31 of April 2024 is 30 steps on, 1 May, and day 29 of
    // February 2023 is 1 March.
    for (int i = 1; i < n; ++i) t = Tomorrow(t);
    return t;
}

// 0 Sunday ... 6 Saturday (Sakamoto).
int Weekday(Date t) {
    static const int k[] = {0, 3, 2, 5, 0, 3, 5, 1, 4, 6, 2, 4};
    // January and February count with the year before, so a leap day comes last. For 2024-06-01
    // the sum is 2024 + 506 - 20 + 5 + 3 + 1 = 2519, and 2519 % 7 = 6, a Saturday.
    int y = t.m < 3 ? t.y - 1 : t.y;
    return (y + y / 4 - y / 100 + y / 400 + k[t.m - 1] + t.d) % 7;
}

// Counts from 0 as tm_yday does, which is the form Fits passes to TestIsWorkDay: 1 March is 60 in
// 2024 and 59 in 2023.
int YearDay(Date t) {
    int n = t.d - 1;
    for (int m = 1; m < t.m; ++m) n += MonthDays(t.y, m);
    return n;
}

// mktime's answer; -1 for a time that time_t cannot hold (past 2038-01-19
// with 32 bits), where a timer's firings end.
time_t At(Date t, int h, int mi, int s) {
    struct tm x {};
    x.tm_year = t.y - 1900;
    x.tm_mon = t.m - 1;
    x.tm_mday = t.d;
    x.tm_hour = h;
    x.tm_min = mi;
    x.tm_sec = s;
    // Leaves it to mktime whether summer time applies on that date. With 0 the fields would be
    // read as standard time, and summer firings would be an hour off.
    x.tm_isdst = -1;
    return mktime(&x);
}

struct Timer {
    int mode;
    int year, month, day;  // tm_year, tm_mon (0-11) or -1, day or -1
    int hour, minute, second;
    int weekDays;
};

struct Result {
    std::vector<time_t> firings;
    bool ended = false;  // the rule found no further firing
};

// 1 fits, 0 does not, -1 no answer.
int Fits(const Timer &t, Date d) {
    if (t.mode == WEEKEND) return Weekday(d) == 0 || Weekday(d) == 6;
    if (t.mode == WEEKDAY) {
        int mask = t.weekDays;
        bool none = true;
        // Only the low eight bits decide whether a mask is empty: 0x100 selects nothing and
        // becomes Sunday, while 0x102 keeps its Monday. Bit 7 forces Sunday whatever else is set.
        for (int bit = 0; bit < 8; ++bit) {
            if (mask & (1 << bit)) none = false;
        }
        if (none || (mask & 0x80)) mask = 1;
        return (mask >> Weekday(d)) & 1;
    }
    int answer = TestIsWorkDay(d.y - 1900, YearDay(d));
    if (answer < 0) return -1;
    if (t.mode == WORKDAY) return answer == 1;
    return answer == 0;  // REPEAT_MODE_HOLIDAY
}

Result Firings(const Timer &t, time_t added, size_t count) {
    Result r;
    struct tm now;
    localtime_r(&added, &now);
    const Date today{now.tm_year + 1900, now.tm_mon + 1, now.tm_mday};
    const int h = t.hour == -1 ? now.tm_hour : t.hour;
    const int mi = t.minute == -1 ? now.tm_min : t.minute;
    const int s = t.second == -1 ? now.tm_sec : t.second;
    // One second of lateness is allowed: for a timer added at 10:00:00, 09:59:59 is not past and
    // 09:59:58 is.
    auto past = [&](Date d) { return At(d, h, mi, s) + 1 < added; };

    if (t.mode == EVERY_TIME) {
        int64_t interval = 0;
        if (t.hour > 0) interval += t.hour * 3600;
        if (t.minute > 0) interval += t.minute * 60;
        if (t.second > 0) interval += t.second;
        for (size_t k = 1; k <= count; ++k) {
            // Each firing is counted from the moment of adding, in 64 bits, so a sum beyond a
            // 32-bit time_t can be compared with the limit instead of wrapping. An interval of 0
            // repeats the same second.
            int64_t when = static_cast<int64_t>(added) + static_cast<int64_t>(k) * interval;
            if (when > static_cast<int64_t>(std::numeric_limits<time_t>::max())) {
                r.ended = true;
                break;
            }
            r.firings.push_back(static_cast<time_t>(when));
        }
        return r;
    }
    if (t.mode == NONE) {
        int y = t.year == -1 ? today.y : t.year + 1900;
        int m = t.month == -1 ? today.m : t.month + 1;
        int d = t.day == -1 ? today.d : t.day;
        time_t when = At(DayOfMonthCounted(y, m, d), h, mi, s);
        if (when != -1 && when + 1 >= added) r.firings.push_back(when);
        r.ended = true;
        return r;
    }
    if (t.mode == EVERY_MONTH_DAY || t.mode == EVERY_YEAR_DAY || t.mode == REPEAT_MODE_MONTH_LAST_DAY) {
        Date d;
        if (t.mode == EVERY_MONTH_DAY) {
            d = DayOfMonthCounted(today.y, today.m, t.day == -1 ? today.d : t.day);
        } else if (t.mode == EVERY_YEAR_DAY) {
            d = DayOfMonthCounted(today.y, t.month == -1 ? today.m : t.month + 1, t.day == -1 ? today.d : t.day);
        } else {
            d = Date{today.y, today.m, MonthDays(today.y, today.m)};
        }
        // Steps from the date last reached, not from the day asked for: day 31 added in April
        // gives 1 May, then 1 June. Only the last-day rule looks up the month's length afresh.
        auto step = [&](Date x) {
            if (t.mode == EVERY_MONTH_DAY) return DayOfMonthCounted(x.y, x.m + 1, x.d);
            if (t.mode == EVERY_YEAR_DAY) return DayOfMonthCounted(x.y + 1, x.m, x.d);
            int y = x.m == 12 ? x.y + 1 : x.y;
            int m = x.m == 12 ? 1 : x.m + 1;
            return Date{y, m, MonthDays(y, m)};
        };
        // Has to come before the past check: At's -1 plus one is 0, which would look like a past
        // time and move the date on.
        if (At(d, h, mi, s) == -1) {
            r.ended = true;
            return r;
        }
        // One step is enough, as it leads into the next month or year and so beyond today.
        if (past(d)) d = step(d);
        while (r.firings.size() < count) {
            time_t when = At(d, h, mi, s);
            if (when == -1) {
                r.ended = true;
                break;
            }
            r.firings.push_back(when);
            d = step(d);
        }
        return r;
    }
    // The day-based rules: every fitting day from today (tomorrow when
    // today's time is past) at the time of day.
    Date d = past(today) ? Tomorrow(today) : today;
    while (r.firings.size() < count) {
        int fit = t.mode == EVERY_DAY ? 1 : Fits(t, d);
        // Without a calendar answer the search stops, and the firings found so far stay in the
        // result.
        if (fit < 0) {
            r.ended = true;
            return r;
        }
        if (fit == 1) {
            time_t when = At(d, h, mi, s);
            if (when == -1) {
                r.ended = true;
                return r;
            }
            r.firings.push_back(when);
        }
        d = Tomorrow(d);
    }
    return r;
}

}  // namespace ref

std::string Describe(const ref::Timer &t, time_t added) {
    std::ostringstream o;
    o << DumpTimerRepeatModeString(t.mode) << " year " << t.year << " month " << t.month << " day " << t.day << " time "
      << t.hour << ":" << t.minute << ":" << t.second << " mask 0x" << std::hex << t.weekDays << std::dec << " added "
      << LocalText(added, true);
    return o.str();
}

void CompareRandomTimers(const char *tz, uint32_t seed, int trials) {
    UseZone(tz);
    std::mt19937 rng(seed);
    auto pick = [&rng](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };

    // A calendar of 2022 to 2028 with random holidays and working weekend days.
    std::vector<std::string> off, working;
    for (int y = 2022; y <= 2028; ++y) {
        for (int i = 0; i < 12; ++i) {
            char buf[40];
            // Days stop at 28 so that the date exists in every month. A date may be drawn twice or
            // land in both lists; the reference asks TestIsWorkDay instead of reading these lists.
            std::snprintf(buf, sizeof(buf), "%04d-%02d-%02d", y, pick(1, 12), pick(1, 28));
            (i % 3 == 0 ? working : off).push_back(buf);
        }
    }
    HoldCalendar(2022, 2028, off, working);

    const time_t from = Local("2023-01-01 00:00:00");
    const time_t to = Local("2027-12-31 23:59:59");
    const int modes[] = {NONE,
                         EVERY_DAY,
                         WORKDAY,
                         WEEKEND,
                         WEEKDAY,
                         EVERY_MONTH_DAY,
                         EVERY_YEAR_DAY,
                         EVERY_TIME,
                         REPEAT_MODE_MONTH_LAST_DAY,
                         REPEAT_MODE_HOLIDAY};
    constexpr size_t kFirings = 25;
    for (int trial = 0; trial < trials; ++trial) {
        time_t added = from + static_cast<time_t>(std::uniform_int_distribution<int64_t>(0, to - from)(rng));
        ref::Timer t{};
        t.mode = modes[pick(0, 9)];
        t.year = pick(0, 3) == 0 ? -1 : pick(122, 127);
        t.month = pick(0, 3) == 0 ? -1 : pick(0, 11);
        t.day = pick(0, 3) == 0 ? -1 : pick(1, 31);
        t.hour = pick(0, 5) == 0 ? -1 : pick(0, 23);
        t.minute = pick(0, 5) == 0 ? -1 : pick(0, 59);
        t.second = pick(0, 5) == 0 ? -1 : pick(0, 59);
        // One mask in four may have bits above Saturday, which brings in the repair of empty masks
        // and of bit 7.
        t.weekDays = pick(0, 3) == 0 ? pick(0, 0xFFF) : pick(0, 0x7F);
        if (pick(0, 3) == 0) {
            // Close to the moment of adding, where past and not past meet.
            time_t near = added + pick(-2, 2);
            struct tm n;
            localtime_r(&near, &n);
            t.hour = n.tm_hour;
            t.minute = n.tm_min;
            t.second = n.tm_sec;
        }
        // These values replace any chosen above: an interval is no clock time, so 30 hours or 90
        // minutes are valid, and -1 and 0 add nothing.
        if (t.mode == EVERY_TIME) {
            t.hour = pick(-1, 30);
            t.minute = pick(-1, 90);
            t.second = pick(-1, 90);
        }
        // The generator runs on from trial to trial, so a failing trial is repeated by running its
        // seed from trial 0.
        const std::string what =
            Describe(t, added) + " (seed " + std::to_string(seed) + ", trial " + std::to_string(trial) + ")";

        ref::Result expected = ref::Firings(t, added, kFirings);

        AlarmTimerItem item = RuleItem(t.mode, t.year, t.month, t.day, t.hour, t.minute, t.second, t.weekDays);
        std::vector<time_t> got;
        bool ended = false;
        time_t ts = __timerFirstTime(&item, TimerNow(added));
        // The first computation can return a time already past, so refusing it is decided here,
        // with the same one-second allowance as the reference. The difference is taken in 64 bits.
        if (ts == 0 || static_cast<int64_t>(ts) - static_cast<int64_t>(added) < -1) {
            ended = true;
        } else {
            got.push_back(ts);
            // Each firing serves as the present moment for the next computation, and the item
            // carries its state along. NONE has no next firing and counts as ended, as in the
            // reference.
            while (t.mode != NONE && got.size() < kFirings) {
                ts = __timerNextTime(&item, TimerNow(ts));
                if (ts == 0) {
                    ended = true;
                    break;
                }
                got.push_back(ts);
            }
            if (t.mode == NONE) ended = true;
        }
        ASSERT_EQ(expected.firings.size(), got.size()) << what;
        for (size_t i = 0; i < got.size(); ++i) {
            // The text includes the UTC offset, so the two passes through the repeated hour in
            // autumn stay distinct.
            ASSERT_EQ(LocalText(expected.firings[i], true), LocalText(got[i], true)) << what << ", firing " << i;
        }
        // Both sides are false when the limit of 25 firings stopped them, so this tells a rule
        // that ran out from one that was cut off.
        ASSERT_EQ(expected.ended, ended) << what;
    }
}

TEST(TimerRulesReference, RandomTimersInUtc) {
    CompareRandomTimers("UTC", 20240501u, 3000);
}

TEST(TimerRulesReference, RandomTimersWithSummerTime) {
    CompareRandomTimers("Europe/Berlin", 20241027u, 3000);
}

}  // namespace
}  // namespace zel::test
