/* A module of the bus demo that talks to the controller (examples/controller.c).
 *
 *   ZEL_ROOT=<tree> DBUS_SESSION_BUS_ADDRESS=<bus> \
 *       ./bus_module [bus name] [callback|poll] [seconds]
 *
 * (defaults: velmora.zel.player callback 6). On the loop's thread, every
 * 250 ms it:
 *   - asks CurrentIsWorkDay(0, -1) until the controller's calendar is in
 *     (the engine sends the calendar request itself while there is none) and
 *     then prints what the calendar says about a few days;
 *   - once a second, sends a command to the controller, which echoes it;
 *   - every 2 s, broadcasts a command to every module;
 *   - notices when the controller's Wi-Fi status broadcasts change
 *     GetCurrWIFIConnStatus().
 * At the start it also sends a calendar request of its own with
 * DBusJsonSendToCommandAsync: converted and sent on a libuv worker thread.
 *
 * Callback mode: the engine calls OnCommand on the loop's thread. Polling
 * mode: a thread of the module's own takes the commands with DBusGetMessage;
 * the commands the engine consumes (the calendar, the Wi-Fi status) take
 * effect on that thread when it takes them.
 *
 * Ends by itself after the given seconds with a "summary:" line; exit status
 * 0 when the calendar arrived and the controller echoed a command.
 */
#define _POSIX_C_SOURCE 200809L
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include "zel_bus.h"
#include "zel_companion.h"
#include "zel_log.h"

#define CONTROLLER "velmora.zel.controller"
#define CMD_PING 0x1001u /* to the controller, which echoes it */
#define CMD_NEWS 0x2001u /* broadcast to every module */

static const char *g_name; /* the own bus name */
static const char *g_tag;  /* the name after its last dot, for the printed lines */
static int g_polling;

/* Counters written by the thread that receives (the loop's or the poller's)
 * and read by the loop's thread: under one mutex. */
static pthread_mutex_t g_lock = PTHREAD_MUTEX_INITIALIZER;
static unsigned g_echoes, g_newsEchoes, g_othersNews, g_otherCommands, g_stop;
static int g_asyncResult = 1; /* 1: not reported yet */

/* Loop's thread only. */
static unsigned g_ticks, g_pings, g_news, g_wifiChanges;
static int g_lastWifi, g_calendarYear, g_today = -1;

static void Count(unsigned *counter) {
    pthread_mutex_lock(&g_lock);
    (*counter)++;
    pthread_mutex_unlock(&g_lock);
}

static unsigned Read(const unsigned *counter) {
    pthread_mutex_lock(&g_lock);
    unsigned v = *counter;
    pthread_mutex_unlock(&g_lock);
    return v;
}

/* One command for the module, on whichever thread receives. */
static void Handle(const BusMsgRecord *pMsg) {
    const char *from = ModuleNameToString((int)pMsg->srcModId);
    if (pMsg->msgKind == 0 && pMsg->srcModId == MODULE_CONTROLLER && pMsg->busCmd == CMD_PING) {
        Count(&g_echoes);
        printf("%s: echo from the controller: %s\n", g_tag, pMsg->pMsgText);
    } else if (pMsg->msgKind == 0 && pMsg->srcModId == MODULE_CONTROLLER && pMsg->busCmd == CMD_NEWS) {
        Count(&g_newsEchoes);
        printf("%s: the controller got my broadcast: %s\n", g_tag, pMsg->pMsgText);
    } else if (pMsg->msgKind == 1) {
        Count(&g_othersNews);
        printf("%s: broadcast 0x%X from %s: %s\n", g_tag, pMsg->busCmd, from, pMsg->pMsgText);
    } else {
        Count(&g_otherCommands);
        printf("%s: command 0x%X from %s: %s\n", g_tag, pMsg->busCmd, from, pMsg->pMsgText);
    }
    LOG_EX(LOG_Debug, "%s 0x%X from %s, %u bytes\n", pMsg->msgKind ? "broadcast" : "command", pMsg->busCmd, from,
           pMsg->msgSize);
}

/* Callback mode: on the loop's thread; the record lives for this call only. */
static void OnCommand(uv_loop_t *pLoop, DBusConnection *pConn, BusMsgRecord *pMsg) {
    (void)pLoop;
    (void)pConn;
    Handle(pMsg);
}

/* Polling mode: the module's own thread. NULL does not mean the queue is
 * empty (the engine may have consumed the head), so it only pauses briefly. */
static void *Poller(void *arg) {
    (void)arg;
    struct timespec pause = {0, 1000 * 1000};
    while (!Read(&g_stop)) {
        BusMsgRecord *msg = DBusGetMessage();
        if (msg == NULL) {
            nanosleep(&pause, NULL);
            continue;
        }
        Handle(msg);
        DBusMsgCleanup(msg);
    }
    return NULL;
}

/* On a libuv worker thread, not the loop's. */
static void OnAsyncDone(int result) {
    pthread_mutex_lock(&g_lock);
    g_asyncResult = result;
    pthread_mutex_unlock(&g_lock);
    printf("%s: asynchronous calendar request sent from a worker thread: %d\n", g_tag, result);
}

static void AskCalendar(void) {
    int r = CurrentIsWorkDay(0, -1);
    if (r < 0) return; /* -31: none yet (asked again), -2: another year */
    time_t now = time(NULL);
    struct tm tm;
    localtime_r(&now, &tm);
    g_calendarYear = tm.tm_year + 1900;
    g_today = r;
    printf("%s: calendar %d is in: today (day %d) is %s\n", g_tag, g_calendarYear, tm.tm_yday,
           r ? "a working day" : "a day off");
    /* A few fixed days of the same year, asked with an explicit year. */
    static const int days[] = {0, 1, 2, 3, 4, 5, 6};
    char line[64] = "";
    for (size_t i = 0; i < sizeof(days) / sizeof(days[0]); i++) {
        int w = CurrentIsWorkDay(tm.tm_year, days[i]);
        strcat(line, w == 1 ? "W" : w == 0 ? "-" : "?");
    }
    printf("%s: 1-7 January %d (W working, - off): %s\n", g_tag, g_calendarYear, line);
    LOG_EX(LOG_Info, "calendar %d synced (%d), today %d\n", g_calendarYear, IsHolidayDBSynced(), r);
}

static void OnTick(uv_timer_t *timer) {
    (void)timer;
    unsigned t = ++g_ticks;
    if (t == 1) {
        /* The job copies the record; the bus name is a literal, valid until
         * OnAsyncDone has run. Called on the loop's thread. */
        WorkDayRecord req;
        memset(&req, 0, sizeof(req));
        time_t now = time(NULL);
        struct tm tm;
        localtime_r(&now, &tm);
        req.year = tm.tm_year; /* counted from 1900 */
        DBusJsonSendToCommandAsync(NULL, CONTROLLER, BUS_CMD_WORKDAY_REQUEST, JSON_WORKDAY_TYPE, &req, sizeof(req),
                                   OnAsyncDone, 0);
    }
    if (g_today < 0) AskCalendar();
    if (t % 4 == 2) {
        char text[96];
        snprintf(text, sizeof(text), "{\"from\": \"%s\", \"ping\": %u}", g_tag, ++g_pings);
        int rc = DBusSendToCommand(NULL, CONTROLLER, CMD_PING, text);
        LOG_EX(LOG_Info, "ping %u to the controller: %d\n", g_pings, rc);
    }
    if (t % 8 == 4) {
        char text[96];
        snprintf(text, sizeof(text), "{\"from\": \"%s\", \"news\": %u}", g_tag, ++g_news);
        int rc = DBusBoardcastCommand(NULL, 0xFFFFFFFFU, CMD_NEWS, text);
        LOG_EX(LOG_Info, "news %u broadcast: %d\n", g_news, rc);
        printf("%s: broadcast news %u\n", g_tag, g_news);
    }
    int wifi = GetCurrWIFIConnStatus();
    if (wifi != g_lastWifi) {
        g_lastWifi = wifi;
        g_wifiChanges++;
        printf("%s: Wi-Fi status is now %s\n", g_tag, wifi ? "connected" : "disconnected");
    }
}

static void OnEnd(uv_timer_t *timer) {
    (void)timer;
    uv_stop(timer->loop);
}

int main(int argc, char **argv) {
    g_name = argc > 1 ? argv[1] : "velmora.zel.player";
    const char *mode = argc > 2 ? argv[2] : "callback";
    int seconds = argc > 3 ? atoi(argv[3]) : 6;
    g_polling = strcmp(mode, "poll") == 0;
    if ((!g_polling && strcmp(mode, "callback") != 0) || seconds < 1 || seconds > 3600) {
        fprintf(stderr, "usage: %s [bus name] [callback|poll] [seconds 1-3600]\n", argv[0]);
        return 2;
    }
    const char *dot = strrchr(g_name, '.');
    g_tag = dot ? dot + 1 : g_name;
    setvbuf(stdout, NULL, _IOLBF, 0);

    uv_loop_t *loop = uv_default_loop();
    int err = 0;
    /* Without a message callback the engine queues for DBusGetMessage. */
    if (DBusWithLibuvInit(loop, g_name, g_polling ? NULL : OnCommand, NULL, NULL, &err) == NULL) {
        fprintf(stderr, "%s: the engine did not start: %d\n", g_tag, err);
        return 1; /* the log writes its error line on the way out */
    }
    LOG_EX(LOG_Info, "%s on the bus in %s mode for %d s\n", g_name, mode, seconds);
    printf("%s: on the bus as %s, %s mode, for %d s\n", g_tag, g_name, mode, seconds);

    pthread_t poller;
    if (g_polling && pthread_create(&poller, NULL, Poller, NULL) != 0) {
        fprintf(stderr, "%s: no polling thread\n", g_tag);
        return 1;
    }
    static uv_timer_t tick, end;
    uv_timer_init(loop, &tick);
    uv_timer_start(&tick, OnTick, 250, 250);
    uv_timer_init(loop, &end);
    uv_timer_start(&end, OnEnd, (uint64_t)seconds * 1000, 0);

    /* The engine's idle handle keeps the loop running until OnEnd stops it. */
    uv_run(loop, UV_RUN_DEFAULT);
    Count(&g_stop);
    if (g_polling) pthread_join(poller, NULL);

    unsigned echoes = Read(&g_echoes);
    pthread_mutex_lock(&g_lock);
    int asyncResult = g_asyncResult;
    pthread_mutex_unlock(&g_lock);
    printf(
        "summary: module=%s mode=%s calendar=%d today=%s pings=%u echoes=%u news=%u news-echoes=%u "
        "broadcasts-seen=%u other-commands=%u wifi-changes=%u async=%d\n",
        g_tag, mode, g_calendarYear,
        g_today < 0 ? "unknown"
        : g_today   ? "working"
                    : "off",
        g_pings, echoes, g_news, Read(&g_newsEchoes), Read(&g_othersNews), Read(&g_otherCommands), g_wifiChanges,
        asyncResult);
    LOG_EX(LOG_Info, "%s done\n", g_tag);
    fflush(stdout);
    /* The engine has no shut-down: its threads run until the process ends.
     * Returning from main writes the log's last lines on the way out. */
    return g_calendarYear > 0 && echoes > 0 ? 0 : 1;
}
