/* The controller module of the bus demo, in callback mode: every command
 * reaches OnCommand on the loop's thread.
 *
 *   - A calendar request (BUS_CMD_WORKDAY_REQUEST, JSON kind 8, year counted
 *     from 1900) is answered to its sender with BUS_CMD_WORKDAY_ANSWER: the
 *     asked year in full, weekends and a few holidays off.
 *   - Every other command, point-to-point or broadcast, goes back to its
 *     sender point-to-point, unchanged.
 *   - Every 2 s it broadcasts a Wi-Fi status (BUS_CMD_WIFI_STATUS, JSON kind
 *     13), connected and disconnected in turn.
 *
 * It ends by itself after the given number of seconds with "summary:" lines
 * that say whom it heard from.
 *
 *   ZEL_ROOT=<tree> DBUS_SESSION_BUS_ADDRESS=<bus> ./controller [seconds]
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

#define BUS_NAME "velmora.zel.controller"

/* What the controller heard from each module; touched on the loop's thread only. */
static unsigned g_commands[MODULE_MAX];
static unsigned g_broadcasts[MODULE_MAX];
static unsigned g_requests[MODULE_MAX];
static unsigned g_wifiBroadcasts;

/* The bus name of a module identifier: the companion's module name (the row
 * of the module table) after the common prefix. NULL outside the table. */
static const char *BusNameOf(uint32_t modId, char *buf, size_t len) {
    if (modId >= MODULE_MAX) return NULL;
    snprintf(buf, len, "velmora.zel.%s", ModuleNameToString((int)modId));
    return buf;
}

/* The day of the year (from 0) of a date of yearFull. */
static int DayOfYear(int yearFull, int month, int mday) {
    struct tm tm;
    memset(&tm, 0, sizeof(tm));
    tm.tm_year = yearFull - 1900;
    tm.tm_mon = month - 1;
    tm.tm_mday = mday;
    tm.tm_hour = 12; /* clear of any daylight saving change */
    tm.tm_isdst = -1;
    mktime(&tm);
    return tm.tm_yday;
}

/* The calendar of yearFull: Saturdays, Sundays and four holidays are days off.
 * Returns the number of days off. */
static int BuildCalendar(int yearFull, WorkDayRecord *cal) {
    static const int holidays[][2] = {{1, 1}, {5, 1}, {12, 25}, {12, 26}};
    int leap = (yearFull % 4 == 0 && yearFull % 100 != 0) || yearFull % 400 == 0;
    int days = leap ? 366 : 365;
    struct tm jan1;
    memset(&jan1, 0, sizeof(jan1));
    jan1.tm_year = yearFull - 1900;
    jan1.tm_mday = 1;
    jan1.tm_hour = 12;
    jan1.tm_isdst = -1;
    mktime(&jan1);

    memset(cal, 0, sizeof(*cal));
    cal->synced = 1;
    cal->year = yearFull;
    for (int d = 0; d < days; d++) {
        int wday = (jan1.tm_wday + d) % 7;
        if (wday == 0 || wday == 6) cal->dayFlags[d] = 1;
    }
    for (size_t i = 0; i < sizeof(holidays) / sizeof(holidays[0]); i++) {
        cal->dayFlags[DayOfYear(yearFull, holidays[i][0], holidays[i][1])] = 1;
    }
    int off = 0;
    for (int d = 0; d < days; d++) off += cal->dayFlags[d] != 0;
    return off;
}

static void AnswerCalendar(DBusConnection *pConn, const BusMsgRecord *pMsg, const char *to) {
    int err = 0;
    WorkDayRecord *req = (WorkDayRecord *)Json2Struct(pMsg->pMsgText, JSON_WORKDAY_TYPE, 0, &err);
    if (req == NULL || err != 0) {
        LOG_EX(LOG_Warn, "calendar request from %s does not convert: %d\n", to, err);
        free(req);
        return;
    }
    int yearFull = req->year + 1900;
    free(req);
    WorkDayRecord cal;
    int off = BuildCalendar(yearFull, &cal);
    int rc = DBusJsonSendToCommand(pConn, to, BUS_CMD_WORKDAY_ANSWER, JSON_WORKDAY_TYPE, &cal, 0);
    LOG_EX(LOG_Info, "calendar %d (%d days off) sent to %s: %d\n", yearFull, off, to, rc);
    printf("controller: calendar request from %s -> calendar %d sent (%d days off)\n", to + strlen("velmora.zel."),
           yearFull, off);
}

static void OnCommand(uv_loop_t *pLoop, DBusConnection *pConn, BusMsgRecord *pMsg) {
    (void)pLoop;
    char name[64];
    /* The engine takes commands only from the owner of the module's name, so
     * srcModId is always a row of the table here. */
    const char *from = BusNameOf(pMsg->srcModId, name, sizeof(name));
    if (from == NULL) return;
    const char *shortName = ModuleNameToString((int)pMsg->srcModId);

    if (pMsg->busCmd == BUS_CMD_WORKDAY_REQUEST && pMsg->msgKind == 0) {
        g_requests[pMsg->srcModId]++;
        AnswerCalendar(pConn, pMsg, from);
        return;
    }
    if (pMsg->msgKind == 1) {
        g_broadcasts[pMsg->srcModId]++;
    } else {
        g_commands[pMsg->srcModId]++;
    }
    /* The text is the bus message's and lives only during this call; sending
     * copies it. */
    int rc = DBusSendToCommand(pConn, from, pMsg->busCmd, pMsg->pMsgText);
    LOG_EX(LOG_Debug, "echo %s 0x%X from %s (%u bytes) back: %d\n", pMsg->msgKind ? "broadcast" : "command",
           pMsg->busCmd, shortName, pMsg->msgSize, rc);
    printf("controller: %s 0x%X from %s: %s -> echoed\n", pMsg->msgKind ? "broadcast" : "command", pMsg->busCmd,
           shortName, pMsg->pMsgText);
}

static void OnWifiTimer(uv_timer_t *timer) {
    (void)timer;
    WifiStatusRecord st;
    st.wifiConnStatus = (g_wifiBroadcasts % 2 == 0) ? 1 : 0;
    int rc = DBusJsonBoardcastCommand(NULL, 0xFFFFFFFFU, BUS_CMD_WIFI_STATUS, JSON_WIFI_STATUS_TYPE, &st, 0);
    g_wifiBroadcasts++;
    LOG_EX(LOG_Info, "Wi-Fi status %d broadcast: %d\n", st.wifiConnStatus, rc);
    printf("controller: broadcast Wi-Fi status %s\n", st.wifiConnStatus ? "connected" : "disconnected");
}

static void OnEndTimer(uv_timer_t *timer) {
    (void)timer;
    LOG_EX(LOG_Info, "controller done\n");
    for (int id = 0; id < MODULE_MAX; id++) {
        if (g_commands[id] + g_broadcasts[id] + g_requests[id] == 0) continue;
        printf("summary: from=%s commands=%u broadcasts=%u calendar-requests=%u\n", ModuleNameToString(id),
               g_commands[id], g_broadcasts[id], g_requests[id]);
    }
    printf("summary: wifi-broadcasts=%u\n", g_wifiBroadcasts);
    fflush(stdout);
    /* The engine has no shut-down: its threads run until the process ends.
     * exit() writes the log's last lines on the way out. */
    exit(0);
}

int main(int argc, char **argv) {
    int seconds = argc > 1 ? atoi(argv[1]) : 10;
    if (seconds < 1 || seconds > 3600) {
        fprintf(stderr, "usage: %s [seconds 1-3600]\n", argv[0]);
        return 2;
    }
    setvbuf(stdout, NULL, _IOLBF, 0);

    uv_loop_t *loop = uv_default_loop();
    int err = 0;
    /* Waits for the boot-state file, starts the log, joins the bus. */
    if (DBusWithLibuvInit(loop, BUS_NAME, OnCommand, NULL, NULL, &err) == NULL) {
        fprintf(stderr, "controller: the engine did not start: %d\n", err);
        return 1; /* the log writes its error line on the way out */
    }
    LOG_EX(LOG_Info, "controller on the bus for %d s\n", seconds);
    printf("controller: on the bus as %s for %d s\n", BUS_NAME, seconds);

    static uv_timer_t wifiTimer, endTimer;
    uv_timer_init(loop, &wifiTimer);
    uv_timer_start(&wifiTimer, OnWifiTimer, 1000, 2000);
    uv_timer_init(loop, &endTimer);
    uv_timer_start(&endTimer, OnEndTimer, (uint64_t)seconds * 1000, 0);

    RunUVLoop(); /* never returns */
    return 0;
}
