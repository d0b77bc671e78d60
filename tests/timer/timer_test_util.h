// Helpers of the alarm timer suites: a fixed time zone, a workday calendar of
// the tests' own behind the family's seam, local times written as text, and a
// real libuv loop with the test clock for the service.
#ifndef ZEL_TIMER_TEST_UTIL_H
#define ZEL_TIMER_TEST_UTIL_H

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "Framework/Timer/timer_internal.h"
#include "common/clock.h"
#include "common/locks.h"
#include "zel_companion.h"
#include "zel_log.h"
#include "zel_test.h"
#include "zel_timer.h"

namespace zel::test {

using namespace zel::timer;

constexpr bool kTime32 = sizeof(time_t) == 4;

inline void UseZone(const char *tz) {
    setenv("TZ", tz, 1);
    tzset();
}

// ---- Calendar -------------------------------------------------------------------
// Days off by tm_year and tm_yday for the years the calendar holds; Saturdays
// and Sundays are off unless listed as working days. Any other year has no
// answer (-2, as the bus engine's calendar answers for a year it does not hold).
struct TestCalendar {
    std::map<int, std::vector<uint8_t>> years;  // tm_year -> dayFlags (0 working)
};
inline TestCalendar g_testCalendar;

inline int TestIsWorkDay(int year, int day) {
    if (day < 0 || day > 365) return -1;
    auto it = g_testCalendar.years.find(year);
    if (it == g_testCalendar.years.end()) return -2;
    return it->second[static_cast<size_t>(day)] == 0 ? 1 : 0;
}

// "YYYY-MM-DD" to tm_year and tm_yday.
inline void YearDay(const std::string &date, int *tmYear, int *yday) {
    struct tm t;
    std::memset(&t, 0, sizeof(t));
    std::sscanf(date.c_str(), "%d-%d-%d", &t.tm_year, &t.tm_mon, &t.tm_mday);
    t.tm_year -= 1900;
    t.tm_mon -= 1;
    t.tm_hour = 12;
    t.tm_isdst = -1;
    time_t s = mktime(&t);
    localtime_r(&s, &t);
    *tmYear = t.tm_year;
    *yday = t.tm_yday;
}

// Holds full years first..last with the weekends off, then the extra days off
// and the working weekend days given as "YYYY-MM-DD".
inline void HoldCalendar(int first, int last, const std::vector<std::string> &daysOff = {},
                         const std::vector<std::string> &workingDays = {}) {
    g_testCalendar.years.clear();
    for (int y = first; y <= last; ++y) {
        std::vector<uint8_t> flags(366, 0);
        for (int yday = 0; yday < 366; ++yday) {
            struct tm t;
            std::memset(&t, 0, sizeof(t));
            t.tm_year = y - 1900;
            t.tm_mday = 1 + yday;
            t.tm_hour = 12;
            t.tm_isdst = -1;
            mktime(&t);
            if (t.tm_year == y - 1900 && (t.tm_wday == 0 || t.tm_wday == 6)) flags[yday] = 1;
        }
        g_testCalendar.years[y - 1900] = flags;
    }
    int y, d;
    for (const std::string &s : daysOff) {
        YearDay(s, &y, &d);
        g_testCalendar.years.at(y)[d] = 1;
    }
    for (const std::string &s : workingDays) {
        YearDay(s, &y, &d);
        g_testCalendar.years.at(y)[d] = 0;
    }
    g_pfnTimerIsWorkDay = TestIsWorkDay;
}

// ---- Local times as text -----------------------------------------------------------

// "YYYY-MM-DD HH:MM:SS" read as local time (mktime decides summer time).
// A record as AlarmTimerAdd fills it in before the first computation: the
// requested fields (-1 where not asked), the weekday mask and the mode.
inline AlarmTimerItem RuleItem(int mode, int year, int month, int day, int hour, int minute, int second,
                               int weekDays = 0) {
    AlarmTimerItem item{};
    item.year = year;
    item.month = month;
    item.day = day;
    item.hour = hour;
    item.minute = minute;
    item.second = second;
    item.weekDays = weekDays;
    item.repMode = mode;
    return item;
}

// "YYYY-MM-DD HH:MM:SS" as the fields of a local broken-down time.
inline struct tm WallOf(const std::string &text) {
    struct tm t;
    std::memset(&t, 0, sizeof(t));
    std::sscanf(text.c_str(), "%d-%d-%d %d:%d:%d", &t.tm_year, &t.tm_mon, &t.tm_mday, &t.tm_hour, &t.tm_min, &t.tm_sec);
    t.tm_year -= 1900;
    t.tm_mon -= 1;
    return t;
}

inline time_t Local(const std::string &text) {
    struct tm t = WallOf(text);
    t.tm_isdst = -1;
    return mktime(&t);
}

// Local text of a second, with the UTC offset when withOffset.
inline std::string LocalText(time_t s, bool withOffset = false) {
    struct tm t;
    if (localtime_r(&s, &t) == nullptr) return "(none)";
    char buf[64];
    std::strftime(buf, sizeof(buf), withOffset ? "%Y-%m-%d %H:%M:%S %z" : "%Y-%m-%d %H:%M:%S", &t);
    return buf;
}

inline std::string TmText(const struct tm &t) {
    char buf[64];
    std::snprintf(buf, sizeof(buf), "%04d-%02d-%02d %02d:%02d:%02d", t.tm_year + 1900, t.tm_mon + 1, t.tm_mday,
                  t.tm_hour, t.tm_min, t.tm_sec);
    return buf;
}

// ---- The service on a real loop -------------------------------------------------------

// The log on, to the console, so that a child's console shows its messages.
inline void StartTimerLog() {
    WriteCompanionConfig("Global: { Log: { Enable = true; Level = 0x11F; LogToFile = false; }; };\n");
    CfgFileInit();
    ZEL_InitLOG("timer", 0, 1);
    ZEL_RunLogService();
}

inline bool LogShows(const std::string &text, int timeoutMs = 3000) {
    return WaitFor([&] { return ChildConsole().find(text) != std::string::npos; }, timeoutMs);
}

inline size_t CountInConsole(const std::string &text) {
    std::string c = ChildConsole();
    size_t n = 0;
    for (size_t at = c.find(text); at != std::string::npos; at = c.find(text, at + 1)) ++n;
    return n;
}

constexpr int64_t kSecNs = 1000000000;

// The test clock at a local time (whole second) and the service on a loop of
// its own. The tick is a real uv timer, so it comes every 200 ms of real time
// while the wall clock stands where the test puts it.
class TimerLoop {
public:
    explicit TimerLoop(const std::string &localStart) {
        start_ = Local(localStart);
        zel::clock::UseTestClock(zel::clock::WallTime{static_cast<int64_t>(start_), 0}, 0);
        uv_loop_init(&loop_);
        result_ = AlarmTimerInit(&loop_);
    }
    ~TimerLoop() {
        CloseLoop(&loop_);
        zel::clock::UseRealClock();
    }

    // Closes the service's tick on its loop, then the loop (the end of a case).
    static void CloseLoop(uv_loop_t *loop) {
        if (g_pMainLoop == loop) {
            uv_close(reinterpret_cast<uv_handle_t *>(&g_uvTimer), nullptr);
        }
        uv_run(loop, UV_RUN_NOWAIT);
        uv_loop_close(loop);
    }
    TimerLoop(const TimerLoop &) = delete;
    TimerLoop &operator=(const TimerLoop &) = delete;

    int initResult() const { return result_; }
    uv_loop_t *loop() { return &loop_; }
    time_t start() const { return start_; }
    time_t now() const { return static_cast<time_t>(zel::clock::WallNow().sec); }

    // Moves the wall clock by whole seconds.
    void Advance(int seconds) { zel::clock::AdvanceTestClock(static_cast<int64_t>(seconds) * kSecNs); }

    // Runs the loop until pred holds or timeoutMs of real time pass.
    bool RunUntil(const std::function<bool()> &pred, int timeoutMs = 3000) {
        for (int waited = 0; waited < timeoutMs; ++waited) {
            uv_run(&loop_, UV_RUN_NOWAIT);
            if (pred()) return true;
            usleep(1000);
        }
        return pred();
    }
    // Runs the loop through n ticks at least.
    void RunTicks(int n) {
        RunUntil([] { return false; }, n * 200 + 100);
    }

private:
    uv_loop_t loop_;
    time_t start_ = 0;
    int result_ = -1;
};

// What reached the callbacks: the id, the tick's second and the user value.
struct Firing {
    uint32_t id;
    time_t now;
    void *user;
};
inline std::vector<Firing> g_firings;

inline void RecordFiring(uint32_t id, time_t now, void *user) {
    g_firings.push_back(Firing{id, now, user});
}

inline std::vector<uint32_t> FiredIds() {
    std::vector<uint32_t> ids;
    for (const Firing &f : g_firings) ids.push_back(f.id);
    return ids;
}

// The ids of the table in its list order.
inline std::vector<uint32_t> TableOrderIds() {
    std::vector<uint32_t> ids;
    zel::ReadGuard guard(&g_uvHashRwLock);
    for (AlarmTimerItem *r = g_TimerTbl; r != nullptr; r = static_cast<AlarmTimerItem *>(r->hh.next)) {
        ids.push_back(r->timerId);
    }
    return ids;
}

// Whether the table's list, linked both ways and ending at the table's tail,
// holds every record once, in the order of the order index, and each record
// is filed in the index under its own time.
inline ::testing::AssertionResult TableIsConsistent() {
    zel::ReadGuard guard(&g_uvHashRwLock);
    std::vector<uint32_t> list;
    AlarmTimerItem *prev = nullptr;
    for (AlarmTimerItem *r = g_TimerTbl; r != nullptr; r = static_cast<AlarmTimerItem *>(r->hh.next)) {
        if (r->hh.prev != prev) return ::testing::AssertionFailure() << "prev of " << r->timerId << " is wrong";
        list.push_back(r->timerId);
        prev = r;
    }
    if (g_TimerTbl != nullptr) {
        if (HASH_COUNT(g_TimerTbl) != list.size()) return ::testing::AssertionFailure() << "count differs";
        if (ELMT_FROM_HH(g_TimerTbl->hh.tbl, g_TimerTbl->hh.tbl->tail) != prev) {
            return ::testing::AssertionFailure() << "the tail is not the last record";
        }
    }
    std::vector<uint32_t> index;
    time_t last = 0;
    for (const TimerOrderKey &k : TimerOrderIndex()) {
        if (k.stamp != k.item->timeStamp) return ::testing::AssertionFailure() << k.item->timerId << " filed wrong";
        if (k.stamp < last) return ::testing::AssertionFailure() << "index out of order";
        last = k.stamp;
        index.push_back(k.item->timerId);
    }
    if (index != list) return ::testing::AssertionFailure() << "the list and the index differ";
    return ::testing::AssertionSuccess();
}

inline AlarmTimerItem *FindTimer(uint32_t id) {
    zel::ReadGuard guard(&g_uvHashRwLock);
    AlarmTimerItem *item = nullptr;
    HASH_FIND_INT(g_TimerTbl, &id, item);
    return item;
}

// The firing time of a timer, 0 when there is none of that id.
inline time_t StampOf(int id) {
    AlarmTimerItem *item = FindTimer(static_cast<uint32_t>(id));
    return item == nullptr ? 0 : item->timeStamp;
}

// Sets the wall clock of the test clock to wall + seconds while the monotonic
// clock stays where it is: a step of the clock, as settimeofday makes it.
inline void StepWallClock(int64_t seconds) {
    const zel::clock::WallTime wall = zel::clock::WallNow();
    zel::clock::UseTestClock(zel::clock::WallTime{wall.sec + seconds, wall.usec}, zel::clock::MonotonicNs());
}

// The local date and time fields of a second, as AlarmTimerAdd takes them.
struct Fields {
    int year, month, day, hour, minute, second;
};
inline Fields FieldsOf(time_t s) {
    struct tm t;
    localtime_r(&s, &t);
    return Fields{t.tm_year, t.tm_mon, t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec};
}

// A NONE timer at that second.
inline int AddOnce(time_t at, int priority = 0, void *user = nullptr, int *pErr = nullptr) {
    Fields f = FieldsOf(at);
    return AlarmTimerAdd(f.year, f.month, f.day, f.hour, f.minute, f.second, 0, NONE, RecordFiring, priority, user,
                         pErr);
}

}  // namespace zel::test

#endif  // ZEL_TIMER_TEST_UTIL_H
