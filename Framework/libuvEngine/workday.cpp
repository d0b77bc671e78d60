// The workday calendar: one year of working days and days off, sent by the
// controller on request and asked by the alarm timers.
#include "libuv_dbus_internal.h"

#include <pthread.h>

#include <atomic>
#include <cstring>
#include <ctime>

#include "common/clock.h"
#include "common/locks.h"
#include "zel_companion.h"
#include "zel_log.h"

WorkDayRecord g_workDayArray;
// Lookups may run on another thread than the replacement (polling mode), and
// must never see half of the new calendar. A leaf: nothing logs or sends
// while holding it.
uv_rwlock_t g_uvWorkDayLock = PTHREAD_RWLOCK_INITIALIZER;

namespace {

// Years before this one never have a calendar: a clock that still shows one
// (the device before its first time sync) asks for nothing.
constexpr int kFirstCalendarYear = 118;  // 2018, counted from 1900

// Lookups made without a calendar; one in ten of them is logged.
std::atomic<unsigned> g_unsyncedLookups{0};

struct tm LocalNow() {
    time_t now = static_cast<time_t>(zel::clock::WallNow().sec);
    struct tm tmNow;
    std::memset(&tmNow, 0, sizeof(tmNow));
    localtime_r(&now, &tmNow);
    return tmNow;
}

}  // namespace

int __reqWorkDayInfo(int year) {
    WorkDayRecord req;
    std::memset(&req, 0, sizeof(req));
    req.year = year > 0 ? year : LocalNow().tm_year;
    if (req.year < kFirstCalendarYear) return 0;
    return DBusJsonSendToCommand(nullptr, g_pModInfoTable[MODULE_CONTROLLER].pBusName, BUS_CMD_WORKDAY_REQUEST,
                                 JSON_WORKDAY_TYPE, &req, 0);
}

void WorkDayStore(const WorkDayRecord &rec) {
    zel::WriteGuard guard(&g_uvWorkDayLock);
    g_workDayArray = rec;
    g_workDayArray.synced = 1;
}

void WorkDayClear() {
    zel::WriteGuard guard(&g_uvWorkDayLock);
    std::memset(&g_workDayArray, 0, sizeof(g_workDayArray));
}

extern "C" {

ZEL_API int CurrentIsWorkDay(int year, int day) {
    if (year != 0) LOG_EX(LOG_Debug, "CurrentIsWorkDay: year = %d, day = %d\n", year, day);
    if (day > 365) {
        LOG_EX(LOG_Error, "Error Input Params: day = %d\n", day);
        return ZEL_BUS_WORKDAY_BAD_DAY;
    }
    int calendarYear;
    {
        zel::ReadGuard guard(&g_uvWorkDayLock);
        calendarYear = g_workDayArray.year;
    }
    if (calendarYear <= 0) {
        __reqWorkDayInfo(year);
        if (g_unsyncedLookups.fetch_add(1, std::memory_order_relaxed) % 10 == 0) {
            LOG_EX(LOG_Error, "Unsync Database: year = %d\n", year);
        }
        return ZEL_BUS_WORKDAY_NO_CALENDAR;
    }
    if (year <= 0 || day < 0) {
        struct tm now = LocalNow();
        if (day < 0) day = now.tm_yday;
        if (year <= 0) year = now.tm_year;
    }
    {
        // The calendar may have been replaced since its year was read: decide
        // on the record as it is now, in one piece.
        zel::ReadGuard guard(&g_uvWorkDayLock);
        calendarYear = g_workDayArray.year;
        if (calendarYear == year + 1900) return g_workDayArray.dayFlags[day] == 0 ? 1 : 0;
    }
    __reqWorkDayInfo(year);
    LOG_EX(LOG_Error, "Have No Current Year Database: year = %d, g_workDayArray.year = %d\n", year, calendarYear);
    return ZEL_BUS_WORKDAY_OTHER_YEAR;
}

ZEL_API int IsHolidayDBSynced(void) {
    zel::ReadGuard guard(&g_uvWorkDayLock);
    return g_workDayArray.synced;
}

}  // extern "C"
