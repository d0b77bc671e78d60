/* Alarm timers: callbacks at a local calendar time, once or by a repeat rule,
 * checked by a 200 ms tick on the module's libuv loop.
 *
 *   AlarmTimerInit(loop);
 *   int err;
 *   int id = AlarmTimerAdd(-1, -1, -1, 7, 30, 0, 0, EVERY_DAY, OnWakeUp, 0, NULL, &err);
 *
 * Dates and times follow struct tm: the year counts from 1900, the month runs
 * 0-11; -1 in a field stands for its current value. Times are the device's
 * local time (TZ), daylight saving included. docs/alarms.md has the rules. */
#ifndef ZEL_TIMER_H
#define ZEL_TIMER_H

#include <stdint.h>
#include <time.h>
#include <uv.h>

#include "zel_export.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef enum {
    NONE = 1,                       /* once, at the requested date and time */
    EVERY_DAY = 2,                  /* every day at the requested time */
    WORKDAY = 3,                    /* on the working days of the workday calendar */
    WEEKEND = 4,                    /* on Saturdays and Sundays */
    WEEKDAY = 5,                    /* on the days of weekDays: bit 0 Sunday ... bit 6 Saturday */
    EVERY_MONTH_DAY = 6,            /* on the requested day of every month */
    EVERY_YEAR_DAY = 7,             /* on the requested month and day of every year */
    EVERY_TIME = 8,                 /* every hour:minute:second interval from the moment of adding */
    REPEAT_MODE_MONTH_LAST_DAY = 9, /* on the last day of every month */
    REPEAT_MODE_HOLIDAY = 10        /* on the days off of the workday calendar */
} REPEAT_MODE;

/* Runs on the loop's thread in the second of the firing; now is that second.
 * It may add and remove timers (its own too); AlarmTimerInit and
 * AlarmTimerCleanup refuse with -1. */
typedef void (*OnTimerCallback)(uint32_t timerId, time_t now, void *pUserData);

/* Starts the 200 ms tick on pLoop and sets the id counter to 1. Call once, on
 * the loop's thread. uv_timer_start's result; UV_EINVAL for a NULL loop. */
ZEL_API int AlarmTimerInit(uv_loop_t *pLoop);
/* Stops the tick and starts it again on the same loop with the id counter at
 * 1; the timers stay. uv_timer_start's result, or 0 before AlarmTimerInit. */
ZEL_API int AlarmTimerCleanup(void);
/* Adds a timer (any thread). For EVERY_TIME, hour, minute and second are the
 * interval. The new id (1 or more), or -1 with *pErr (when pErr is not NULL)
 * -1 for a NULL callback, a time that cannot be reached or lies two seconds or
 * more in the past, or -20 when out of memory. */
ZEL_API int AlarmTimerAdd(int year, int month, int day, int hour, int minute, int second, int weekDays,
                          int repMode, OnTimerCallback pOnTimerCb, int priority, void *pUserData, int *pErr);
/* Removes a timer (any thread): timerId, or -2 when there is none of that id. */
ZEL_API int AlarmTimerRemove(uint32_t timerId);
/* "NONE" ... "REPEAT_MODE_HOLIDAY", or "Unknown Mode"; only the low 8 bits
 * of mode count. A static string. */
ZEL_API const char *DumpTimerRepeatModeString(int mode);

#ifdef __cplusplus
}
#endif

#endif /* ZEL_TIMER_H */
