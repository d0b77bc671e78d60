/* The alarm module of the demo: alarm timers (zel_timer.h) on the bus
 * engine's loop, in callback mode.
 *
 *   ZEL_ROOT=<tree> DBUS_SESSION_BUS_ADDRESS=<bus> ./alarm [seconds]
 *
 * Three timers:
 *   - every 3 s (EVERY_TIME);
 *   - once, 5 s after the start (NONE);
 *   - on working days, at the time of day 4 s after the workday calendar came
 *     in (WORKDAY). The rule looks each candidate day up in the calendar,
 *     which the controller sends on request: the module asks
 *     CurrentIsWorkDay every 250 ms until it answers (the engine sends the
 *     request while there is no calendar) and sets the timer then.
 * Each ring is printed and broadcast to every module as a short notice
 * (command 0x2101, a JSON text); the controller echoes the notice back.
 *
 * Ends by itself after the given seconds (default 14) with "summary:" lines.
 * Exit status 0 when the calendar came, the repeating timer rang, the one-shot
 * timer rang, and the workday timer rang or today is no working day.
 */
#define _POSIX_C_SOURCE 200809L
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include "zel_bus.h"
#include "zel_companion.h"
#include "zel_log.h"
#include "zel_timer.h"

#define BUS_NAME "velmora.zel.alarm"
#define CMD_ALARM_NOTICE 0x2101u

typedef struct {
    const char *name; /* in the notices and the summary */
    const char *what; /* in the printed lines */
    unsigned rings;
    char lastRing[16]; /* HH:MM:SS */
} Alarm;

enum { ALARM_EVERY, ALARM_ONCE, ALARM_WORKDAY, ALARM_KINDS };

/* Everything below is touched on the loop's thread only: the timer callbacks,
 * the bus callback and the libuv timers all run there. */
static Alarm g_alarms[ALARM_KINDS] = {
    {"every-3s", "the repeating timer (every 3 s)", 0, ""},
    {"once", "the one-shot timer", 0, ""},
    {"workday", "the workday timer", 0, ""},
};
static int g_today = -1;   /* CurrentIsWorkDay(0, -1) once the calendar is in */
static int g_calendarYear; /* in full */
static int g_workdaySet;   /* 1 set for a working day, 2 not set: the reason is in g_workdayNote */
static char g_workdayNote[160] = "was not set: no calendar from the controller";
static unsigned g_echoes, g_others;

static void HourMinSec(time_t t, char *buf, size_t len) {
    struct tm tm;
    localtime_r(&t, &tm);
    strftime(buf, len, "%H:%M:%S", &tm);
}

/* On the loop's thread, in the tick of the second the timer is due. It must
 * not add or remove timers; broadcasting is fine. */
static void OnRing(uint32_t timerId, time_t now, void *pUserData) {
    Alarm *a = (Alarm *)pUserData;
    a->rings++;
    HourMinSec(now, a->lastRing, sizeof(a->lastRing));
    printf("alarm: %s rang at %s (timer %u, ring %u)\n", a->what, a->lastRing, timerId, a->rings);
    char text[128];
    snprintf(text, sizeof(text), "{\"alarm\": \"%s\", \"ring\": %u, \"at\": \"%s\"}", a->name, a->rings, a->lastRing);
    int rc = DBusBoardcastCommand(NULL, 0xFFFFFFFFU, CMD_ALARM_NOTICE, text);
    LOG_EX(LOG_Info, "%s rang at %s (timer %u): notice broadcast: %d\n", a->name, a->lastRing, timerId, rc);
    if (a == &g_alarms[ALARM_WORKDAY]) {
        snprintf(g_workdayNote, sizeof(g_workdayNote),
                 "rang at %s: today is a working day in the controller's calendar", a->lastRing);
    }
}

/* The next working day of this year after the day of tm, as YYYY-MM-DD in
 * buf; "" when the calendar has none. Only this year is looked up: asking for
 * another year would make the engine fetch that year's calendar instead. */
static void NextWorkingDay(const struct tm *from, char *buf, size_t len) {
    buf[0] = '\0';
    for (int d = 1; d <= 366; d++) {
        struct tm tm = *from;
        tm.tm_mday += d;
        tm.tm_hour = 12; /* clear of a daylight saving change */
        tm.tm_isdst = -1;
        if (mktime(&tm) == (time_t)-1 || tm.tm_year != from->tm_year) return;
        if (CurrentIsWorkDay(tm.tm_year, tm.tm_yday) == 1) {
            strftime(buf, len, "%Y-%m-%d", &tm);
            return;
        }
    }
}

/* Sets the workday timer once the calendar answers. */
static void TrySetWorkdayAlarm(void) {
    int today = CurrentIsWorkDay(0, -1);
    if (today < 0) return; /* -31: none yet (asked for), -2: another year (asked for) */
    time_t now = time(NULL);
    struct tm tmNow;
    localtime_r(&now, &tmNow);
    g_today = today;
    g_calendarYear = tmNow.tm_year + 1900;
    printf("alarm: the calendar %d is in: today is %s\n", g_calendarYear, today ? "a working day" : "a day off");

    /* The time of day 4 s ahead; past midnight that is tomorrow's. */
    time_t at = now + 4;
    struct tm tmAt;
    localtime_r(&at, &tmAt);
    char hms[16];
    HourMinSec(at, hms, sizeof(hms));
    int err = 0;
    int id = AlarmTimerAdd(-1, -1, -1, tmAt.tm_hour, tmAt.tm_min, tmAt.tm_sec, 0, WORKDAY, OnRing, 0,
                           &g_alarms[ALARM_WORKDAY], &err);
    int ringDay = CurrentIsWorkDay(tmAt.tm_year, tmAt.tm_yday);
    if (id < 0) {
        g_workdaySet = 2;
        snprintf(g_workdayNote, sizeof(g_workdayNote),
                 "was not set: AlarmTimerAdd refused %s on working days (%d): the calendar has no working day ahead",
                 hms, err);
    } else if (ringDay == 1) {
        g_workdaySet = 1;
        snprintf(g_workdayNote, sizeof(g_workdayNote), "was set for %s today, a working day, but did not ring", hms);
    } else {
        g_workdaySet = 2;
        char next[16];
        NextWorkingDay(&tmAt, next, sizeof(next));
        snprintf(g_workdayNote, sizeof(g_workdayNote),
                 "did not ring: today is a day off in the controller's calendar; it rings next on %s at %s",
                 next[0] ? next : "the first working day of next year", hms);
    }
    printf("alarm: %s: %s on working days (timer %d)\n", g_alarms[ALARM_WORKDAY].what, hms, id);
    LOG_EX(LOG_Info, "calendar %d in (today %d): workday timer %d at %s\n", g_calendarYear, today, id, hms);
}

static void OnCommand(uv_loop_t *pLoop, DBusConnection *pConn, BusMsgRecord *pMsg) {
    (void)pLoop;
    (void)pConn;
    const char *from = ModuleNameToString((int)pMsg->srcModId);
    if (pMsg->msgKind == 0 && pMsg->srcModId == MODULE_CONTROLLER && pMsg->busCmd == CMD_ALARM_NOTICE) {
        g_echoes++;
        LOG_EX(LOG_Debug, "the controller echoed a notice: %s\n", pMsg->pMsgText);
        return;
    }
    g_others++;
    printf("alarm: %s 0x%X from %s: %s\n", pMsg->msgKind ? "broadcast" : "command", pMsg->busCmd, from, pMsg->pMsgText);
    LOG_EX(LOG_Debug, "%s 0x%X from %s, %u bytes\n", pMsg->msgKind ? "broadcast" : "command", pMsg->busCmd, from,
           pMsg->msgSize);
}

static void OnTick(uv_timer_t *timer) {
    (void)timer;
    if (g_today < 0) TrySetWorkdayAlarm();
}

static void OnEnd(uv_timer_t *timer) {
    (void)timer;
    const Alarm *every = &g_alarms[ALARM_EVERY], *once = &g_alarms[ALARM_ONCE], *workday = &g_alarms[ALARM_WORKDAY];
    int ok = g_today >= 0 && every->rings > 0 && once->rings == 1 && (workday->rings > 0 || g_workdaySet == 2);
    printf(
        "summary: module=alarm calendar=%d today=%s every-3s=%u once=%u workday=%u notice-echoes=%u "
        "other-commands=%u\n",
        g_calendarYear,
        g_today < 0 ? "unknown"
        : g_today   ? "working"
                    : "off",
        every->rings, once->rings, workday->rings, g_echoes, g_others);
    printf("summary-workday: %s\n", g_workdayNote);
    LOG_EX(LOG_Info, "alarm done\n");
    fflush(stdout);
    /* The engine has no shut-down: its threads run until the process ends.
     * exit() writes the log's last lines on the way out. */
    exit(ok ? 0 : 1);
}

int main(int argc, char **argv) {
    int seconds = argc > 1 ? atoi(argv[1]) : 14;
    if (seconds < 1 || seconds > 3600) {
        fprintf(stderr, "usage: %s [seconds 1-3600]\n", argv[0]);
        return 2;
    }
    setvbuf(stdout, NULL, _IOLBF, 0);

    uv_loop_t *loop = uv_default_loop();
    int err = 0;
    if (DBusWithLibuvInit(loop, BUS_NAME, OnCommand, NULL, NULL, &err) == NULL) {
        fprintf(stderr, "alarm: the engine did not start: %d\n", err);
        return 1; /* the log writes its error line on the way out */
    }
    LOG_EX(LOG_Info, "alarm on the bus for %d s\n", seconds);
    printf("alarm: on the bus as %s for %d s\n", BUS_NAME, seconds);

    /* The timers' 200 ms tick runs on the engine's loop. */
    int rc = AlarmTimerInit(loop);
    if (rc != 0) {
        fprintf(stderr, "alarm: AlarmTimerInit: %d\n", rc);
        return 1;
    }
    int idEvery = AlarmTimerAdd(-1, -1, -1, 0, 0, 3, 0, EVERY_TIME, OnRing, 0, &g_alarms[ALARM_EVERY], &err);
    if (idEvery < 0) fprintf(stderr, "alarm: the repeating timer was refused: %d\n", err);
    time_t at = time(NULL) + 5;
    struct tm tm;
    localtime_r(&at, &tm);
    int idOnce = AlarmTimerAdd(tm.tm_year, tm.tm_mon, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, 0, NONE, OnRing, 0,
                               &g_alarms[ALARM_ONCE], &err);
    if (idOnce < 0) fprintf(stderr, "alarm: the one-shot timer was refused: %d\n", err);
    char hms[16];
    HourMinSec(at, hms, sizeof(hms));
    printf("alarm: %s: timer %d; %s: %s, timer %d\n", g_alarms[ALARM_EVERY].what, idEvery, g_alarms[ALARM_ONCE].what,
           hms, idOnce);

    static uv_timer_t tick, end;
    uv_timer_init(loop, &tick);
    uv_timer_start(&tick, OnTick, 0, 250);
    uv_timer_init(loop, &end);
    uv_timer_start(&end, OnEnd, (uint64_t)seconds * 1000, 0);

    RunUVLoop(); /* never returns */
    return 0;
}
