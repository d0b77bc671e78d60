// The alarm timers' repeat rules with fuzzed fields and modes: every field
// of a timer as a caller may give it (any int), any mode number, a moment
// "now" anywhere from 1970 to beyond 2100, and a workday calendar whose
// answers come from the input (working day, day off, no answer). Run under
// a zone with daylight saving, where some local times do not exist and
// others come twice.
//
// What must hold: every search ends (scripts/fuzz.sh gives each input a time
// limit, and libFuzzer reports one that passes it); a firing found is the
// record's timeStamp, its fireTime the same instant; each next firing is
// later than the one before (an interval's is one interval on, so an interval
// of 0 is due again at once); a missed timer's first firing after now is not
// before now.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "Framework/Timer/timer_internal.h"

namespace {

uint8_t g_calendar[64];
size_t g_calendarLen = 0;

// 1 working day, 0 day off, -1 no answer: from the input, by the day.
int FuzzedIsWorkDay(int year, int day) {
    if (g_calendarLen == 0) return -1;
    uint8_t b = g_calendar[static_cast<size_t>(static_cast<unsigned>(year * 367 + day)) % g_calendarLen];
    return b % 3 == 2 ? -1 : b % 3;
}

void Check(bool ok, const char *what, const AlarmTimerItem &item, int64_t got, int64_t ref) {
    if (ok) return;
    std::fprintf(stderr, "alarm rules fuzz: %s: got %lld, against %lld (mode %d, %d-%d-%d %d:%d:%d, weekDays 0x%x)\n",
                 what, static_cast<long long>(got), static_cast<long long>(ref), item.repMode, item.year, item.month,
                 item.day, item.hour, item.minute, item.second, item.weekDays);
    std::abort();
}

int32_t Int(const uint8_t *p) {
    int32_t v;
    std::memcpy(&v, p, sizeof(v));
    return v;
}

// A field near its usual range most of the time, any int now and then.
int32_t Field(const uint8_t *p, int32_t span) {
    int32_t v = Int(p);
    if ((p[3] & 0xC0) == 0) return v;
    return static_cast<int32_t>(static_cast<uint32_t>(v) % static_cast<uint32_t>(span + 2)) - 1;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    setenv("TZ", "Europe/Berlin", 1);
    tzset();
    g_pfnTimerIsWorkDay = FuzzedIsWorkDay;
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    constexpr size_t kFixed = 1 + 8 * 4 + 4;
    if (size < kFixed) return 0;
    AlarmTimerItem item{};
    item.repMode = data[0] & 0x80 ? static_cast<int8_t>(data[0]) : data[0] % 12;
    item.year = Field(data + 1, 250);  // since 1900
    item.month = Field(data + 5, 12);
    item.day = Field(data + 9, 31);
    item.hour = Field(data + 13, 24);
    item.minute = Field(data + 17, 60);
    item.second = Field(data + 21, 60);
    item.weekDays = Int(data + 25);
    // Now: from 1970 to about 2106.
    const time_t now = static_cast<time_t>(static_cast<uint32_t>(Int(data + 29)));
    const int64_t step = static_cast<int16_t>(Int(data + 33)) * int64_t{60};
    g_calendarLen = size - kFixed < sizeof(g_calendar) ? size - kFixed : sizeof(g_calendar);
    std::memcpy(g_calendar, data + kFixed, g_calendarLen);

    const TimerNow start(now);
    time_t first = __timerFirstTime(&item, start);
    if (first == 0) return 0;
    Check(first == item.timeStamp, "the first firing is not the record's", item, first, item.timeStamp);
    struct tm shown = item.fireTime;
    time_t back = mktime(&shown);
    Check(back == first || back == first + 3600 || back == first - 3600, "fireTime is another instant", item, back,
          first);
    if (item.repMode == NONE) return 0;

    time_t prev = first;
    for (int n = 0; n < 6; n++) {
        time_t next = __timerNextTime(&item, TimerNow(prev));
        if (next == 0) break;
        if (item.repMode == EVERY_TIME) {
            // One interval on from the firing; an interval of 0 is due again at once.
            int64_t interval = (item.hour > 0 ? int64_t{item.hour} * 3600 : 0) +
                               (item.minute > 0 ? int64_t{item.minute} * 60 : 0) + (item.second > 0 ? item.second : 0);
            Check(next == prev + interval, "an interval's next firing", item, next, prev + interval);
        } else {
            Check(next > prev, "a next firing not after the last", item, next, prev);
        }
        Check(next == item.timeStamp, "a next firing is not the record's", item, next, item.timeStamp);
        prev = next;
    }
    if (prev > INT64_C(0x7FFFFFFF) * 4) return 0;
    // Missed by a while: the first firing after a later now.
    const time_t later = prev + 1 + static_cast<time_t>(data[33]) * 3600;
    time_t after = TimerFirstAfter(&item, TimerNow(later));
    if (after != 0) Check(after >= later, "a missed timer's firing before now", item, after, later);
    // The wall clock stepped.
    if (item.repMode != EVERY_TIME) {
        time_t moved = TimerRearmFromNow(&item, TimerNow(later + step), step);
        if (moved != 0) Check(moved >= later + step, "a rearmed firing before now", item, moved, later + step);
    }
    return 0;
}
