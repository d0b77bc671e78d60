/* One module of the soak (scripts/soak.sh): any module of the table, in
 * callback or polling mode, that sends and counts numbered commands.
 *
 *   ZEL_ROOT=<its own tree> DBUS_SESSION_BUS_ADDRESS=<bus> \
 *       soak_module NAME callback|poll CONTROL_DIR [URL_BASE]
 *
 * NAME is a short module name ("player"); the engine's mode (default or
 * event-driven) comes from Global.Bus.EventDriven in the tree's zel.cfg.
 * Once CONTROL_DIR/go exists, every tick (SOAK_TICK_MS, 20 ms) it sends one
 * point-to-point command to each of three modules further along the table,
 * broadcasts one every SOAK_BROADCAST_TICKS ticks (10), sends a burst of
 * SOAK_BURST commands (100) to the first of them every 250 ticks (staggered
 * by module), writes SOAK_LOG_LINES log lines (5) and, with URL_BASE, starts
 * a download of URL_BASE/files/blob.bin and a post to URL_BASE/echo every
 * SOAK_TRANSFER_TICKS ticks (50). Each sender numbers its commands per
 * addressee and its broadcasts from 1; the receiver counts what arrived,
 * what is missing and what came out of order. A repeating alarm timer rings
 * every second.
 *
 * When CONTROL_DIR/stop exists it stops sending, keeps receiving until the
 * bus has been quiet for a second (and the transfers have been reported),
 * writes its report to CONTROL_DIR/NAME.report and ends; status 0 when it
 * could run at all.
 */
#define _POSIX_C_SOURCE 200809L
#include <pthread.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include "zel_bus.h"
#include "zel_companion.h"
#include "zel_inet.h"
#include "zel_log.h"
#include "zel_timer.h"

#define CMD_SEQ 0x5A01u       /* point-to-point, numbered per addressee */
#define CMD_BROADCAST 0x5A02u /* broadcast, numbered per sender */
#define PEERS 3
#define MAX_TRANSFERS 65536

static const int kPeerSteps[PEERS] = {1, 5, 11};

static const char *g_name;
static int g_self = -1;
static int g_polling;
static const char *g_control;
static const char *g_urlBase;
static int g_tickMs = 20, g_broadcastTicks = 10, g_burst = 100, g_logLines = 5, g_transferTicks = 50;

/* What arrived, per sender: written by the receiving thread (the loop's or
 * the poller's), read after it has stopped; g_lastArrival under g_lock. */
typedef struct {
    uint64_t count, missing, outOfOrder;
    uint32_t last;
} Stream;
static Stream g_p2p[MODULE_MAX], g_bc[MODULE_MAX];
static uint64_t g_foreign; /* a command of another number or a text that does not parse */
static pthread_mutex_t g_lock = PTHREAD_MUTEX_INITIALIZER;
static struct timespec g_lastArrival;
static int g_pollerStop;

/* Loop's thread only. */
static uint32_t g_sent[PEERS], g_broadcasts;
static uint64_t g_sendErrors, g_ticks, g_rings, g_logged;
static int g_running, g_stopping;
static time_t g_goTime, g_stopTime;
static uint64_t g_started, g_reported, g_twice, g_failed, g_unknown, g_refused, g_badSize;
static uint8_t g_done[MAX_TRANSFERS];
static long g_blobSize = -1;

static int Env(const char *key, int def, int lo, int hi) {
    const char *v = getenv(key);
    if (v == NULL || *v == '\0') return def;
    int n = atoi(v);
    return n < lo ? lo : n > hi ? hi : n;
}

static int Exists(const char *leaf) {
    char path[512];
    snprintf(path, sizeof(path), "%s/%s", g_control, leaf);
    struct stat st;
    return stat(path, &st) == 0;
}

static void Arrived(void) {
    pthread_mutex_lock(&g_lock);
    clock_gettime(CLOCK_MONOTONIC, &g_lastArrival);
    pthread_mutex_unlock(&g_lock);
}

static void Count(Stream *s, uint32_t seq) {
    s->count++;
    if (seq == s->last + 1) {
        s->last = seq;
    } else if (seq > s->last + 1) {
        s->missing += seq - s->last - 1;
        s->last = seq;
    } else {
        s->outOfOrder++;
    }
}

/* One command, on whichever thread receives. */
static void Handle(const BusMsgRecord *pMsg) {
    unsigned seq = 0;
    int from = (int)pMsg->srcModId;
    Arrived();
    if (from < 0 || from >= MODULE_MAX || sscanf(pMsg->pMsgText, "{\"seq\": %u", &seq) != 1 ||
        (pMsg->busCmd != CMD_SEQ && pMsg->busCmd != CMD_BROADCAST)) {
        g_foreign++;
        return;
    }
    Count(pMsg->busCmd == CMD_SEQ ? &g_p2p[from] : &g_bc[from], seq);
    LOG_EX(LOG_Debug, "%s %u from %s\n", pMsg->busCmd == CMD_SEQ ? "command" : "broadcast", seq,
           ModuleNameToString(from));
}

static void OnCommand(uv_loop_t *pLoop, DBusConnection *pConn, BusMsgRecord *pMsg) {
    (void)pLoop;
    (void)pConn;
    Handle(pMsg);
}

static void *Poller(void *arg) {
    (void)arg;
    struct timespec pause = {0, 500 * 1000};
    for (;;) {
        pthread_mutex_lock(&g_lock);
        int stop = g_pollerStop;
        pthread_mutex_unlock(&g_lock);
        if (stop) return NULL;
        BusMsgRecord *msg = DBusGetMessage();
        if (msg == NULL) {
            nanosleep(&pause, NULL);
            continue;
        }
        Handle(msg);
        DBusMsgCleanup(msg);
    }
}

static int Peer(int k) {
    return (g_self + kPeerSteps[k]) % MODULE_MAX;
}

static void SendTo(int k) {
    char busName[96], text[160];
    snprintf(busName, sizeof(busName), "velmora.zel.%s", ModuleNameToString(Peer(k)));
    /* The padding makes the texts of several sizes. */
    snprintf(text, sizeof(text), "{\"seq\": %u, \"from\": \"%s\", \"pad\": \"%.*s\"}", g_sent[k] + 1, g_name,
             (int)((g_sent[k] * 7) % 64), "................................................................");
    if (DBusSendToCommand(NULL, busName, CMD_SEQ, text) == 0) {
        g_sent[k]++;
    } else {
        g_sendErrors++;
    }
}

static void Broadcast(void) {
    char text[96];
    snprintf(text, sizeof(text), "{\"seq\": %u, \"from\": \"%s\"}", g_broadcasts + 1, g_name);
    if (DBusBoardcastCommand(NULL, 0xFFFFFFFFU, CMD_BROADCAST, text) == 0) {
        g_broadcasts++;
    } else {
        g_sendErrors++;
    }
}

/* Exactly one per transfer: a second report of the same one is counted. */
static void OnTransfer(const char *pData, uint32_t size, const char *pUrl, const char *pPath, const char *pReqId,
                       int result, void *pUserData) {
    (void)pData;
    (void)pUrl;
    (void)pReqId;
    uintptr_t serial = (uintptr_t)pUserData;
    if (serial >= MAX_TRANSFERS || serial >= g_started) {
        g_unknown++;
        return;
    }
    if (g_done[serial]) {
        g_twice++;
        return;
    }
    g_done[serial] = 1;
    g_reported++;
    if (result != 0) g_failed++;
    if (pPath != NULL && *pPath != '\0') {
        if (result == 0 && (long)size != g_blobSize) g_badSize++;
        unlink(pPath);
    }
}

static void StartTransfers(void) {
    if (g_started + 2 > MAX_TRANSFERS) return;
    char url[256], path[256], body[128];
    snprintf(url, sizeof(url), "%s/files/blob.bin", g_urlBase);
    snprintf(path, sizeof(path), "%s/tmp/dl-%llu.bin", getenv("ZEL_ROOT") ? getenv("ZEL_ROOT") : ".",
             (unsigned long long)g_started);
    uintptr_t serial = (uintptr_t)g_started++;
    if (InetHttpDlFileAsync(url, path, OnTransfer, NULL, (void *)serial) == NULL) {
        g_done[serial] = 1;
        g_refused++;
    }
    snprintf(url, sizeof(url), "%s/echo", g_urlBase);
    snprintf(body, sizeof(body), "{\"from\": \"%s\", \"post\": %llu}", g_name, (unsigned long long)g_started);
    serial = (uintptr_t)g_started++;
    if (InetHttpWebServicePostAsync(url, body, OnTransfer, (void *)serial) == NULL) {
        g_done[serial] = 1;
        g_refused++;
    }
}

static time_t g_lastRing;
static long long g_ringGap; /* the longest time between two rings while sending, s */

static void OnRing(uint32_t timerId, time_t now, void *pUserData) {
    (void)timerId;
    (void)pUserData;
    if (!g_running) return;
    if (g_lastRing != 0 && (long long)(now - g_lastRing) > g_ringGap) g_ringGap = (long long)(now - g_lastRing);
    g_lastRing = now;
    g_rings++;
}

static double SinceLastArrival(void) {
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    pthread_mutex_lock(&g_lock);
    double d = (double)(now.tv_sec - g_lastArrival.tv_sec) + (double)(now.tv_nsec - g_lastArrival.tv_nsec) / 1e9;
    pthread_mutex_unlock(&g_lock);
    return d;
}

/* The longest time between two ticks while sending, ms: how long the loop
 * was held (a missed second of the alarm timer needs one of 800 ms or more). */
static double g_lastTickMs, g_stallMs;

static double NowMs(void) {
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (double)t.tv_sec * 1e3 + (double)t.tv_nsec / 1e6;
}

static void OnTick(uv_timer_t *timer) {
    double nowMs = NowMs();
    if (g_running && g_lastTickMs > 0 && nowMs - g_lastTickMs > g_stallMs) g_stallMs = nowMs - g_lastTickMs;
    g_lastTickMs = nowMs;
    g_ticks++;
    if (!g_running && !g_stopping && Exists("go")) {
        g_running = 1;
        g_goTime = time(NULL);
        g_ticks = 0;
    }
    if (g_running && Exists("stop")) {
        g_running = 0;
        g_stopping = 1;
        g_stopTime = time(NULL);
        Arrived();
    }
    if (g_running) {
        for (int k = 0; k < PEERS; k++) SendTo(k);
        if (g_ticks % (uint64_t)g_broadcastTicks == 0) Broadcast();
        if ((g_ticks + (uint64_t)g_self * 10) % 250 == 0) {
            for (int i = 0; i < g_burst; i++) SendTo(0);
        }
        for (int i = 0; i < g_logLines; i++) {
            LOG_EX(LOG_Info, "tick %llu line %d: sent %u %u %u, broadcasts %u\n", (unsigned long long)g_ticks, i,
                   g_sent[0], g_sent[1], g_sent[2], g_broadcasts);
            g_logged++;
        }
        if (g_urlBase != NULL && g_ticks % (uint64_t)g_transferTicks == 0) StartTransfers();
    }
    if (g_stopping) {
        int pending = g_reported + g_refused < g_started;
        double quiet = SinceLastArrival();
        /* Quiet for a second and every transfer reported; 30 s at most. */
        if ((quiet > 1.0 && !pending) || time(NULL) - g_stopTime > 30) uv_stop(timer->loop);
    }
}

static void Report(void) {
    char path[512], tmp[520];
    snprintf(path, sizeof(path), "%s/%s.report", g_control, g_name);
    snprintf(tmp, sizeof(tmp), "%s.tmp", path);
    FILE *f = fopen(tmp, "w");
    if (f == NULL) return;
    fprintf(f, "module %s %s %s\n", g_name, g_polling ? "poll" : "callback",
            getenv("SOAK_MODE") ? getenv("SOAK_MODE") : "?");
    for (int k = 0; k < PEERS; k++) fprintf(f, "sent %s %u\n", ModuleNameToString(Peer(k)), g_sent[k]);
    fprintf(f, "broadcasts %u\n", g_broadcasts);
    fprintf(f, "send-errors %llu\n", (unsigned long long)g_sendErrors);
    for (int m = 0; m < MODULE_MAX; m++) {
        const Stream *s = &g_p2p[m];
        if (s->count)
            fprintf(f, "got %s %llu %u %llu %llu\n", ModuleNameToString(m), (unsigned long long)s->count, s->last,
                    (unsigned long long)s->missing, (unsigned long long)s->outOfOrder);
        s = &g_bc[m];
        if (s->count)
            fprintf(f, "heard %s %llu %u %llu %llu\n", ModuleNameToString(m), (unsigned long long)s->count, s->last,
                    (unsigned long long)s->missing, (unsigned long long)s->outOfOrder);
    }
    fprintf(f, "foreign %llu\n", (unsigned long long)g_foreign);
    fprintf(f, "rings %llu seconds %lld gap %lld stall %.0f\n", (unsigned long long)g_rings,
            (long long)(g_stopTime - g_goTime), g_ringGap, g_stallMs);
    fprintf(f, "logged %llu\n", (unsigned long long)g_logged);
    fprintf(f, "transfers %llu reported %llu twice %llu unknown %llu failed %llu refused %llu bad-size %llu\n",
            (unsigned long long)g_started, (unsigned long long)g_reported, (unsigned long long)g_twice,
            (unsigned long long)g_unknown, (unsigned long long)g_failed, (unsigned long long)g_refused,
            (unsigned long long)g_badSize);
    fclose(f);
    rename(tmp, path);
}

int main(int argc, char **argv) {
    if (argc < 4 || (strcmp(argv[2], "callback") != 0 && strcmp(argv[2], "poll") != 0)) {
        fprintf(stderr, "usage: %s NAME callback|poll CONTROL_DIR [URL_BASE]\n", argv[0]);
        return 2;
    }
    g_name = argv[1];
    g_polling = strcmp(argv[2], "poll") == 0;
    g_control = argv[3];
    g_urlBase = argc > 4 ? argv[4] : NULL;
    for (int m = 0; m < MODULE_MAX; m++) {
        if (strcmp(ModuleNameToString(m), g_name) == 0) g_self = m;
    }
    if (g_self < 0) {
        fprintf(stderr, "soak_module: %s is not a module of the table\n", g_name);
        return 2;
    }
    g_tickMs = Env("SOAK_TICK_MS", g_tickMs, 1, 1000);
    g_broadcastTicks = Env("SOAK_BROADCAST_TICKS", g_broadcastTicks, 1, 100000);
    g_burst = Env("SOAK_BURST", g_burst, 0, 10000);
    g_logLines = Env("SOAK_LOG_LINES", g_logLines, 0, 10000);
    g_transferTicks = Env("SOAK_TRANSFER_TICKS", g_transferTicks, 1, 100000);
    g_blobSize = Env("SOAK_BLOB_SIZE", -1, -1, 1 << 30);

    char busName[96];
    snprintf(busName, sizeof(busName), "velmora.zel.%s", g_name);
    uv_loop_t *loop = uv_default_loop();
    int err = 0;
    if (DBusWithLibuvInit(loop, busName, g_polling ? NULL : OnCommand, NULL, NULL, &err) == NULL) {
        fprintf(stderr, "soak_module: %s: the engine did not start: %d\n", g_name, err);
        return 1;
    }
    if (AlarmTimerInit(loop) != 0 || AlarmTimerAdd(-1, -1, -1, 0, 0, 1, 0, EVERY_TIME, OnRing, 0, NULL, &err) < 0) {
        fprintf(stderr, "soak_module: %s: no alarm timer: %d\n", g_name, err);
        return 1;
    }
    if (g_urlBase != NULL && InetInit() != 0) {
        fprintf(stderr, "soak_module: %s: no transfer engine\n", g_name);
        return 1;
    }
    pthread_t poller;
    if (g_polling && pthread_create(&poller, NULL, Poller, NULL) != 0) {
        fprintf(stderr, "soak_module: %s: no polling thread\n", g_name);
        return 1;
    }
    static uv_timer_t tick;
    uv_timer_init(loop, &tick);
    uv_timer_start(&tick, OnTick, (uint64_t)g_tickMs, (uint64_t)g_tickMs);
    /* The script starts the traffic once every module has said it is up. */
    char ready[512];
    snprintf(ready, sizeof(ready), "%s/%s.ready", g_control, g_name);
    FILE *r = fopen(ready, "w");
    if (r != NULL) fclose(r);

    uv_run(loop, UV_RUN_DEFAULT);
    pthread_mutex_lock(&g_lock);
    g_pollerStop = 1;
    pthread_mutex_unlock(&g_lock);
    if (g_polling) pthread_join(poller, NULL);
    Report();
    return 0;
}
