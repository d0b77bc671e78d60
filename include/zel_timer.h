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
#include "zel_result.h"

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

/** Starts the alarm service: the 200 ms tick on a loop.
 *
 * The first tick comes on the loop's next turn, then one every 200 ms; each
 * tick fires the timers due in its second. The id counter starts at 1. The tick
 * stays on the loop of the first call; a later call restarts it there. Timers
 * may be added before it; they fire once the tick runs.
 *
 * Returns: uv_timer_start's result (0, or libuv's negative code); UV_EINVAL,
 * -22 (ZEL_TIMER_NO_LOOP), for a NULL loop; -1 (ZEL_TIMER_INVALID) from a timer
 * callback.
 * Threads: the loop's thread; the callbacks of every timer run there. From a
 * timer callback it is refused (LOG_Error "Called from a timer callback:
 * refused"): it would restart the tick that is running.
 * Ownership: the loop stays the caller's; the tick's handle is the library's.
 * Example: examples/alarm.c (main); docs/alarms.md, "Starting the service".
 * See also: AlarmTimerAdd, AlarmTimerCleanup.
 */
ZEL_API int AlarmTimerInit(uv_loop_t *pLoop);

/** Restarts the tick on the same loop and sets the id counter back to 1.
 *
 * The timers stay and go on firing; after it an id can belong to an old and a
 * new timer.
 *
 * Returns: the restart's uv_timer_start result, 0 when AlarmTimerInit never
 * ran, -1 (ZEL_TIMER_INVALID) from a timer callback (refused, as
 * AlarmTimerInit).
 * Threads: the loop's thread.
 * Ownership: nothing is handed out.
 * Example: docs/alarms.md, "Starting the service".
 * See also: AlarmTimerInit, AlarmTimerRemove.
 */
ZEL_API int AlarmTimerCleanup(void);

/** Adds a timer: a callback at a local calendar time, once or by a repeat rule.
 *
 * The fields follow struct tm (year from 1900, month 0-11, day 1-31); -1 stands
 * for the current value. For EVERY_TIME, hour, minute and second are the
 * interval from now (-1 counts as 0). weekDays is used by WEEKDAY (bit 0 Sunday
 * ... bit 6 Saturday); WORKDAY and REPEAT_MODE_HOLIDAY follow the controller's
 * workday calendar (CurrentIsWorkDay). Out-of-range values are read as mktime
 * reads them. priority orders the timers due in the same second (the larger
 * first; equal ones in the order they were added). A timer fires only in the
 * tick of its second: a second missed (a blocked loop, the clock set forward)
 * does not fire late; a repeating timer goes on with its next time.
 * docs/alarms.md has the rules of every mode, of summer time and of a clock or
 * zone change.
 *
 * Returns: the new id (1, 2, 3, ... also with several threads adding), or -1.
 * Errors: *pErr, when pErr is not NULL: 0; -1 (ZEL_TIMER_INVALID) for a NULL
 * callback, an unknown mode, a time that cannot be reached or lies two seconds
 * or more in the past; -20
 * (ZEL_TIMER_NO_MEMORY) when the record cannot be allocated. A refused add uses
 * up no id. If the table itself cannot grow the process ends with status -1.
 * Threads: any thread, from a timer callback too (a snooze): a timer added
 * there for a second the tick has already walked fires at the next tick. The
 * callback runs on the loop's thread, in the tick of the second it is due,
 * without the table's lock; an add from another thread does not wait for it.
 * Ownership: pUserData stays the caller's and is passed as it is; it must live
 * until the timer is removed or, for NONE, has fired.
 * Example: examples/alarm.c (main, TrySetWorkdayAlarm); docs/alarms.md, "Adding
 * and removing".
 * See also: AlarmTimerRemove, AlarmTimerInit, DumpTimerRepeatModeString,
 * CurrentIsWorkDay.
 */
ZEL_API int AlarmTimerAdd(int year, int month, int day, int hour, int minute, int second, int weekDays,
                          int repMode, OnTimerCallback pOnTimerCb, int priority, void *pUserData, int *pErr);

/** Removes a timer by its id.
 *
 * A removed timer does not fire again. A NONE timer that has fired is gone with
 * its id already.
 *
 * Returns: timerId; -2 (ZEL_TIMER_NOT_FOUND) when no timer has that id (logged
 * at LOG_Error "Can't find item: %u").
 * Threads: any thread, from a timer callback too: a timer removed by an earlier
 * callback of the same tick does not fire, and one removed in its own callback
 * is not re-armed. A remove from another thread does not wait for a callback
 * that is running.
 * Ownership: the timer's pUserData is the caller's again once this returns,
 * except when another thread removed the timer while its callback runs: that
 * callback finishes with it (free such data on the loop's thread).
 * Example: docs/alarms.md, "Adding and removing".
 * See also: AlarmTimerAdd.
 */
ZEL_API int AlarmTimerRemove(uint32_t timerId);

/** The name of a repeat mode.
 *
 * Only the low 8 bits of mode count.
 *
 * Returns: "NONE" ... "REPEAT_MODE_HOLIDAY" (the enumerator's name), or
 * "Unknown Mode".
 * Threads: any thread, from a timer callback too.
 * Ownership: a static string: never free it.
 * Example: docs/alarms.md, "Repeat modes".
 * See also: AlarmTimerAdd.
 */
ZEL_API const char *DumpTimerRepeatModeString(int mode);

#ifdef __cplusplus
}
#endif

#endif /* ZEL_TIMER_H */
