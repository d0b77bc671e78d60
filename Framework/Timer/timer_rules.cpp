// Repeat rules: when a timer fires first, and when next after a firing.
//
// Dates are reckoned on the local calendar with plain arithmetic (64-bit day
// numbers, no time zone), and only the final local date and time of day is
// turned into seconds, as mktime turns it with the daylight-saving flag left
// to mktime. So "the next day" is always the next date at the same local
// time, also across a change of summer time, and a date past what time_t
// holds is found out instead of wrapping.
#include "timer_internal.h"

#include <cstring>
#include <limits>

#include "common/clock.h"
#include "zel_bus.h"

int (*g_pfnTimerIsWorkDay)(int year, int day) = CurrentIsWorkDay;

namespace {

constexpr int64_t kDaySeconds = 86400;
// A day search that finds no fitting day in ten years gives up; with the
// repaired weekday mask and a calendar of one year it ends long before.
constexpr int kMaxSearchDays = 3660;
// Missed monthly and yearly timers step through their firings; this many
// steps cover any clock jump that time_t can hold.
constexpr int kMaxCatchUpSteps = 100000;

const uint8_t g_DayOfMonth[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};

int64_t FloorDiv(int64_t a, int64_t b) {
    int64_t q = a / b;
    if (a % b != 0 && ((a < 0) != (b < 0))) --q;
    return q;
}

bool IsLeapYear(int64_t fullYear) {
    return (fullYear % 4 == 0 && fullYear % 100 != 0) || fullYear % 400 == 0;
}

int MonthLastDay(int tmYear, int tmMon) {
    return g_DayOfMonth[tmMon] + (tmMon == 1 && IsLeapYear(static_cast<int64_t>(tmYear) + 1900) ? 1 : 0);
}

}  // namespace

int64_t zel::timer::TimerDaysFromCivil(int64_t y, int64_t m, int64_t d) {
    y -= m <= 2 ? 1 : 0;
    const int64_t era = FloorDiv(y, 400);
    const int64_t yoe = y - era * 400;
    const int64_t doy = (153 * ((m + 9) % 12) + 2) / 5 + d - 1;
    const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + doe - 719468;
}

namespace {

using zel::timer::TimerDaysFromCivil;

void CivilFromDays(int64_t z, int64_t *y, int *m, int *d) {
    z += 719468;
    const int64_t era = FloorDiv(z, 146097);
    const int64_t doe = z - era * 146097;
    const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const int64_t mp = (5 * doy + 2) / 153;
    *d = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
    *m = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
    *y = yoe + era * 400 + (*m <= 2 ? 1 : 0);
}

// Normalises a local broken-down time the way mktime does (day 31 of a
// 30-day month is the 1st of the next, month 12 is January of the next year,
// weekday and day of the year recomputed), without a time zone. False when
// the year leaves tm_year's range.
bool NormalizeWall(struct tm *t) {
    const int64_t yearShift = FloorDiv(t->tm_mon, 12);
    const int64_t mon = t->tm_mon - yearShift * 12;
    const int64_t fullYear = static_cast<int64_t>(t->tm_year) + 1900 + yearShift;
    int64_t days = TimerDaysFromCivil(fullYear, mon + 1, 1) + static_cast<int64_t>(t->tm_mday) - 1;
    int64_t secs = static_cast<int64_t>(t->tm_hour) * 3600 + static_cast<int64_t>(t->tm_min) * 60 + t->tm_sec;
    days += FloorDiv(secs, kDaySeconds);
    secs -= FloorDiv(secs, kDaySeconds) * kDaySeconds;
    int64_t y;
    int m, d;
    CivilFromDays(days, &y, &m, &d);
    if (y - 1900 > std::numeric_limits<int>::max() || y - 1900 < std::numeric_limits<int>::min()) return false;
    t->tm_year = static_cast<int>(y - 1900);
    t->tm_mon = m - 1;
    t->tm_mday = d;
    t->tm_hour = static_cast<int>(secs / 3600);
    t->tm_min = static_cast<int>(secs / 60 % 60);
    t->tm_sec = static_cast<int>(secs % 60);
    t->tm_wday = static_cast<int>(days + 4 - FloorDiv(days + 4, 7) * 7);  // 1970-01-01 was a Thursday
    t->tm_yday = static_cast<int>(days - TimerDaysFromCivil(y, 1, 1));
    t->tm_isdst = -1;
    return true;
}

// Local wall time to seconds: normalised, then what mktime gives it with
// the daylight-saving flag left to mktime (-1), without mktime's reading of
// the zone file (timer_zone.cpp). On success t is mktime's answer, which
// describes the same instant. False when the time is not representable in
// time_t (past 2038-01-19 where time_t has 32 bits).
bool ToSeconds(struct tm *t, time_t *out) {
    if (!NormalizeWall(t)) return false;
    return zel::timer::TimerLocalToSeconds(t, out);
}

time_t Fail(AlarmTimerItem *item) {
    item->timeStamp = 0;
    return 0;
}

// The record fires on that date (normalised) at its time of day.
time_t ArmAt(AlarmTimerItem *item, int tmYear, int tmMon, int tmMday) {
    struct tm t;
    std::memset(&t, 0, sizeof(t));
    t.tm_year = tmYear;
    t.tm_mon = tmMon;
    t.tm_mday = tmMday;
    t.tm_hour = item->todSeconds / 3600;
    t.tm_min = item->todSeconds / 60 % 60;
    t.tm_sec = item->todSeconds % 60;
    time_t s;
    if (!ToSeconds(&t, &s)) return Fail(item);
    item->fireTime = t;
    item->timeStamp = s;
    return s;
}

// The record fires at that instant.
time_t ArmAtInstant(AlarmTimerItem *item, int64_t when) {
    if (when <= 0 || when > static_cast<int64_t>(std::numeric_limits<time_t>::max())) return Fail(item);
    const time_t s = static_cast<time_t>(when);
    struct tm t;
    if (localtime_r(&s, &t) == nullptr) return Fail(item);
    item->fireTime = t;
    item->timeStamp = s;
    return s;
}

// The date of t alone, with its weekday and day of the year.
struct tm DateOf(const struct tm &t) {
    struct tm d;
    std::memset(&d, 0, sizeof(d));
    d.tm_year = t.tm_year;
    d.tm_mon = t.tm_mon;
    d.tm_mday = t.tm_mday;
    NormalizeWall(&d);
    return d;
}

bool NextDay(struct tm *c) {
    c->tm_mday += 1;
    return NormalizeWall(c);
}

int64_t IntervalSeconds(const AlarmTimerItem *item) {
    int64_t i = 0;
    if (item->hour > 0) i += static_cast<int64_t>(item->hour) * 3600;
    if (item->minute > 0) i += static_cast<int64_t>(item->minute) * 60;
    if (item->second > 0) i += item->second;
    return i;
}

// 1: the day fits the record's mode, 0: it does not, -1: no answer.
int DayFits(const AlarmTimerItem *item, const struct tm &c) {
    switch (item->repMode) {
    case WORKDAY: {
        int r = g_pfnTimerIsWorkDay(c.tm_year, c.tm_yday);
        return r < 0 ? -1 : (r != 0 ? 1 : 0);
    }
    case REPEAT_MODE_HOLIDAY: {
        int r = g_pfnTimerIsWorkDay(c.tm_year, c.tm_yday);
        return r < 0 ? -1 : (r == 0 ? 1 : 0);
    }
    case WEEKEND: return c.tm_wday == 0 || c.tm_wday == 6 ? 1 : 0;
    case WEEKDAY: return (static_cast<uint32_t>(item->weekDays) >> c.tm_wday) & 1u;
    default: return -1;
    }
}

time_t DaySearch(AlarmTimerItem *item, struct tm c) {
    for (int i = 0; i < kMaxSearchDays; ++i) {
        int fit = DayFits(item, c);
        if (fit < 0) break;
        if (fit > 0) return ArmAt(item, c.tm_year, c.tm_mon, c.tm_mday);
        if (!NextDay(&c)) break;
    }
    return Fail(item);
}

// The last day of the month after fireTime's month, at the time of day.
time_t ToNextMonthLastDay(AlarmTimerItem *item) {
    const struct tm &f = item->fireTime;
    if (f.tm_mon == 11) return ArmAt(item, f.tm_year + 1, 0, 31);
    return ArmAt(item, f.tm_year, f.tm_mon + 1, MonthLastDay(f.tm_year, f.tm_mon + 1));
}

bool IsDaySearchMode(int mode) {
    return mode == WORKDAY || mode == WEEKEND || mode == WEEKDAY || mode == REPEAT_MODE_HOLIDAY;
}

// The first firing of a day-based rule at or after earliest: the rule's
// firings are its fitting days at the time of day, so it is today's or lies
// on a later day.
time_t DayRuleFrom(AlarmTimerItem *item, const TimerNow &now, int64_t earliest) {
    struct tm c = DateOf(now.Local());
    for (int tries = 0; tries < 2; ++tries) {
        time_t s = item->repMode == EVERY_DAY ? ArmAt(item, c.tm_year, c.tm_mon, c.tm_mday) : DaySearch(item, c);
        if (s == 0) return 0;
        if (static_cast<int64_t>(s) >= earliest) return s;
        if (!NextDay(&c)) return Fail(item);
    }
    return Fail(item);
}

}  // namespace

const struct tm &TimerNow::Local() const {
    if (!haveLocal_) {
        if (localtime_r(&sec_, &local_) == nullptr) std::memset(&local_, 0, sizeof(local_));
        haveLocal_ = true;
    }
    return local_;
}

TimerNow TimerSample() {
    return TimerNow(static_cast<time_t>(zel::clock::WallNow().sec));
}

time_t __timerFirstTime(AlarmTimerItem *item, const TimerNow &now) {
    const int mode = item->repMode;
    if (mode < NONE || mode > REPEAT_MODE_HOLIDAY) return Fail(item);
    if (mode == WEEKDAY && ((item->weekDays & 0xFF) == 0 || (item->weekDays & 0x80) != 0)) item->weekDays = 1;
    // One interval after the moment of adding; the date plays no part.
    if (mode == EVERY_TIME) return ArmAtInstant(item, static_cast<int64_t>(now.Sec()) + IntervalSeconds(item));

    const struct tm &n = now.Local();
    struct tm w;
    std::memset(&w, 0, sizeof(w));
    w.tm_hour = item->hour == -1 ? n.tm_hour : item->hour;
    w.tm_min = item->minute == -1 ? n.tm_min : item->minute;
    w.tm_sec = item->second == -1 ? n.tm_sec : item->second;
    w.tm_year = n.tm_year;
    w.tm_mon = n.tm_mon;
    w.tm_mday = n.tm_mday;
    switch (mode) {
    case NONE:
        if (item->year != -1) w.tm_year = item->year;
        if (item->month != -1) w.tm_mon = item->month;
        if (item->day != -1) w.tm_mday = item->day;
        break;
    case EVERY_MONTH_DAY:
        item->month = -1;
        item->year = -1;
        if (item->day != -1) w.tm_mday = item->day;
        break;
    case EVERY_YEAR_DAY:
        item->year = -1;
        if (item->month != -1) w.tm_mon = item->month;
        if (item->day != -1) w.tm_mday = item->day;
        break;
    case REPEAT_MODE_MONTH_LAST_DAY: w.tm_mday = MonthLastDay(n.tm_year, n.tm_mon); break;
    default:  // today's date
        break;
    }
    if (!NormalizeWall(&w)) return Fail(item);
    item->todSeconds = w.tm_hour * 3600 + w.tm_min * 60 + w.tm_sec;
    time_t s;
    if (!ToSeconds(&w, &s)) return Fail(item);
    item->fireTime = w;
    item->timeStamp = s;
    if (mode == NONE) return s;

    struct tm c = DateOf(n);
    // One second before now is not past yet.
    if (static_cast<int64_t>(s) + 1 < static_cast<int64_t>(now.Sec())) {
        const struct tm f = item->fireTime;
        switch (mode) {
        case EVERY_MONTH_DAY: return ArmAt(item, f.tm_year, f.tm_mon + 1, f.tm_mday);
        case EVERY_YEAR_DAY: return ArmAt(item, f.tm_year + 1, f.tm_mon, f.tm_mday);
        case REPEAT_MODE_MONTH_LAST_DAY: return ToNextMonthLastDay(item);
        default:
            if (!NextDay(&c)) return Fail(item);
            break;
        }
    }
    if (mode == EVERY_DAY) return ArmAt(item, c.tm_year, c.tm_mon, c.tm_mday);
    if (IsDaySearchMode(mode)) return DaySearch(item, c);
    return item->timeStamp;
}

time_t __timerNextTime(AlarmTimerItem *item, const TimerNow &now) {
    const struct tm f = item->fireTime;
    struct tm c = DateOf(f);
    switch (item->repMode) {
    case EVERY_DAY:
        if (!NextDay(&c)) return Fail(item);
        return ArmAt(item, c.tm_year, c.tm_mon, c.tm_mday);
    case WORKDAY:
    case WEEKEND:
    case WEEKDAY:
    case REPEAT_MODE_HOLIDAY:
        if (!NextDay(&c)) return Fail(item);
        return DaySearch(item, c);
    case EVERY_MONTH_DAY: return ArmAt(item, f.tm_year, f.tm_mon + 1, f.tm_mday);
    case EVERY_YEAR_DAY: return ArmAt(item, f.tm_year + 1, f.tm_mon, f.tm_mday);
    case EVERY_TIME: return ArmAtInstant(item, static_cast<int64_t>(now.Sec()) + IntervalSeconds(item));
    case REPEAT_MODE_MONTH_LAST_DAY: return ToNextMonthLastDay(item);
    default: return Fail(item);
    }
}

time_t TimerFirstAfter(AlarmTimerItem *item, const TimerNow &now) {
    const int64_t nowSec = static_cast<int64_t>(now.Sec());
    const int mode = item->repMode;
    if (mode == EVERY_TIME) {
        // The next point of the interval's grid, so the timer keeps its phase.
        const int64_t interval = IntervalSeconds(item);
        if (interval <= 0) return Fail(item);
        const int64_t last = static_cast<int64_t>(item->timeStamp);
        const int64_t steps = nowSec >= last ? (nowSec - last) / interval + 1 : 1;
        return ArmAtInstant(item, last + steps * interval);
    }
    if (mode == EVERY_DAY || IsDaySearchMode(mode)) return DayRuleFrom(item, now, nowSec + 1);
    if (mode == EVERY_MONTH_DAY || mode == EVERY_YEAR_DAY || mode == REPEAT_MODE_MONTH_LAST_DAY) {
        for (int i = 0; i < kMaxCatchUpSteps; ++i) {
            time_t s = __timerNextTime(item, now);
            if (s == 0) return 0;
            if (static_cast<int64_t>(s) > nowSec) return s;
        }
        return Fail(item);
    }
    return Fail(item);
}

time_t TimerRearmFromNow(AlarmTimerItem *item, const TimerNow &now, int64_t stepSeconds) {
    const int64_t nowSec = static_cast<int64_t>(now.Sec());
    const int mode = item->repMode;
    if (mode == EVERY_TIME) return ArmAtInstant(item, static_cast<int64_t>(item->timeStamp) + stepSeconds);
    if (mode == EVERY_DAY || IsDaySearchMode(mode)) return DayRuleFrom(item, now, nowSec);
    // The month and year rules: this month's (this year's) firing on the day
    // the record aims at now, else the rule's next one after it.
    const struct tm &n = now.Local();
    const struct tm f = item->fireTime;
    time_t s;
    switch (mode) {
    case EVERY_MONTH_DAY: s = ArmAt(item, n.tm_year, n.tm_mon, f.tm_mday); break;
    case EVERY_YEAR_DAY: s = ArmAt(item, n.tm_year, f.tm_mon, f.tm_mday); break;
    case REPEAT_MODE_MONTH_LAST_DAY: s = ArmAt(item, n.tm_year, n.tm_mon, MonthLastDay(n.tm_year, n.tm_mon)); break;
    default: return Fail(item);
    }
    if (s == 0 || static_cast<int64_t>(s) >= nowSec) return s;
    return __timerNextTime(item, now);
}

extern "C" {

ZEL_API const char *DumpTimerRepeatModeString(int mode) {
    switch (mode & 0xFF) {
    case NONE: return "NONE";
    case EVERY_DAY: return "EVERY_DAY";
    case WORKDAY: return "WORKDAY";
    case WEEKEND: return "WEEKEND";
    case WEEKDAY: return "WEEKDAY";
    case EVERY_MONTH_DAY: return "EVERY_MONTH_DAY";
    case EVERY_YEAR_DAY: return "EVERY_YEAR_DAY";
    case EVERY_TIME: return "EVERY_TIME";
    case REPEAT_MODE_MONTH_LAST_DAY: return "REPEAT_MODE_MONTH_LAST_DAY";
    case REPEAT_MODE_HOLIDAY: return "REPEAT_MODE_HOLIDAY";
    default: return "Unknown Mode";
    }
}

}  // extern "C"
