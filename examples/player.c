/* The player module of the demo, in callback mode: downloads a file over
 * HTTP on the engine's loop (zel_inet.h) and follows what the other modules
 * broadcast.
 *
 *   ZEL_ROOT=<tree> DBUS_SESSION_BUS_ADDRESS=<bus> \
 *       ./player URL SIZE CRC [seconds]
 *
 * Half a second after joining the bus it starts InetHttpDlFileAsync of URL
 * into $ZEL_ROOT/mnt/UDISK/<the URL's last element> and shows the progress: one
 * line that keeps being redrawn when standard output is a terminal, a line at
 * each quarter otherwise. At the end it checks the file against SIZE (bytes)
 * and CRC, the checksum that POSIX `cksum` prints for the file, and
 * broadcasts a notice of the download (command 0x2201).
 *
 * It prints the broadcasts that reach it (the alarm's notices among them) and
 * notices when the controller's Wi-Fi status broadcasts change
 * GetCurrWIFIConnStatus().
 *
 * Ends by itself after the given seconds (default 14) with a "summary:" line;
 * exit status 0 when the download arrived whole and matched.
 */
#define _POSIX_C_SOURCE 200809L
#include <errno.h>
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

#define BUS_NAME "velmora.zel.player"
#define CMD_ALARM_NOTICE 0x2101u
#define CMD_DOWNLOAD_NOTICE 0x2201u
#define BAR_WIDTH 30

/* Loop's thread only: the bus callback, the transfer callbacks and the libuv
 * timers all run there. */
static const char *g_url;
static unsigned long long g_wantSize;
static unsigned long g_wantCrc;
static char g_path[256];
static int g_onTerminal;
static int g_lastShown = -1; /* the last percentage drawn, or the last quarter printed */
static uint64_t g_startNs;
static double g_seconds;
static unsigned long long g_bytes;
static int g_result = 1; /* 1: no report yet */
static int g_verified;
static unsigned g_alarmNotices, g_broadcasts, g_commands, g_wifiChanges;
static int g_lastWifi;

/* The CRC of POSIX cksum: CRC-32 with polynomial 0x04C11DB7, most significant
 * bit first, over the data and then the length in as few bytes as it takes,
 * low byte first; the result inverted. */
static uint32_t g_crcTable[256];

static void CrcInit(void) {
    for (uint32_t i = 0; i < 256; i++) {
        uint32_t c = i << 24;
        for (int k = 0; k < 8; k++) c = (c & 0x80000000u) ? (c << 1) ^ 0x04C11DB7u : c << 1;
        g_crcTable[i] = c;
    }
}

static uint32_t CrcAdd(uint32_t crc, const unsigned char *p, size_t n) {
    while (n--) crc = (crc << 8) ^ g_crcTable[((crc >> 24) ^ *p++) & 0xFF];
    return crc;
}

/* cksum's CRC and the size of the file at path; -1 when it cannot be read. */
static int FileCksum(const char *path, uint32_t *crcOut, unsigned long long *sizeOut) {
    FILE *f = fopen(path, "rb");
    if (f == NULL) return -1;
    static unsigned char buf[65536];
    uint32_t crc = 0;
    unsigned long long size = 0;
    size_t n;
    while ((n = fread(buf, 1, sizeof(buf), f)) > 0) {
        crc = CrcAdd(crc, buf, n);
        size += n;
    }
    int bad = ferror(f);
    fclose(f);
    if (bad) return -1;
    for (unsigned long long len = size; len != 0; len >>= 8) {
        unsigned char b = (unsigned char)(len & 0xFF);
        crc = CrcAdd(crc, &b, 1);
    }
    *crcOut = ~crc;
    *sizeOut = size;
    return 0;
}

/* Makes every folder of path up to its last '/'. */
static void MakeParents(const char *path) {
    char dir[sizeof(g_path)];
    snprintf(dir, sizeof(dir), "%s", path);
    for (char *p = dir + 1; *p; p++) {
        if (*p != '/') continue;
        *p = '\0';
        if (mkdir(dir, 0755) != 0 && errno != EEXIST) fprintf(stderr, "player: mkdir %s: %s\n", dir, strerror(errno));
        *p = '/';
    }
}

static void Bar(int percent, char *buf) {
    int full = percent * BAR_WIDTH / 100;
    for (int i = 0; i < BAR_WIDTH; i++) buf[i] = i < full ? '#' : '.';
    buf[BAR_WIDTH] = '\0';
}

static void OnProgress(const char *pUrl, const char *pReqId, uint8_t percent, void *pUserData) {
    (void)pUrl;
    (void)pReqId;
    (void)pUserData;
    char bar[BAR_WIDTH + 1];
    if (g_onTerminal) {
        if (percent == g_lastShown) return;
        g_lastShown = percent;
        Bar(percent, bar);
        printf("\rplayer: download [%s] %3u%%", bar, percent);
        fflush(stdout);
        return;
    }
    /* A line at 0, 25, 50, 75 and 100 %. */
    int quarter = percent / 25;
    if (quarter <= g_lastShown) return;
    g_lastShown = quarter;
    Bar(percent, bar);
    printf("player: download [%s] %3u%%\n", bar, percent);
}

static void OnDownloaded(const char *pData, uint32_t size, const char *pUrl, const char *pPath, const char *pReqId,
                         int result, void *pUserData) {
    (void)pData;
    (void)pReqId;
    (void)pUserData;
    g_seconds = (double)(uv_hrtime() - g_startNs) / 1e9;
    g_result = result;
    if (g_onTerminal && g_lastShown >= 0) printf("\n");
    if (result != 0) {
        printf("player: download of %s failed: %d after %u bytes\n", pUrl, result, size);
        LOG_EX(LOG_Error, "download of %s failed: %d\n", pUrl, result);
        return;
    }
    uint32_t crc = 0;
    unsigned long long got = 0;
    if (FileCksum(pPath, &crc, &got) != 0) {
        printf("player: the download in %s cannot be read\n", pPath);
        return;
    }
    g_bytes = got;
    g_verified = got == g_wantSize && crc == g_wantCrc;
    double mib = (double)got / (1024.0 * 1024.0);
    printf("player: downloaded %.1f MiB in %.2f s to %s: %s (%llu bytes, CRC %lu; expected %llu bytes, CRC %lu)\n", mib,
           g_seconds, pPath, g_verified ? "size and CRC match" : "MISMATCH", got, (unsigned long)crc, g_wantSize,
           g_wantCrc);
    LOG_EX(g_verified ? LOG_Info : LOG_Error, "download %s: %llu bytes in %.2f s, CRC %lu, %s\n", pPath, got, g_seconds,
           (unsigned long)crc, g_verified ? "verified" : "mismatch");
    char text[160];
    snprintf(text, sizeof(text), "{\"download\": \"%s\", \"bytes\": %llu, \"verified\": %s}", strrchr(pPath, '/') + 1,
             got, g_verified ? "true" : "false");
    int rc = DBusBoardcastCommand(NULL, 0xFFFFFFFFU, CMD_DOWNLOAD_NOTICE, text);
    LOG_EX(LOG_Info, "download notice broadcast: %d\n", rc);
}

static void StartDownload(void) {
    const char *root = getenv("ZEL_ROOT");
    const char *name = strrchr(g_url, '/');
    name = name && name[1] ? name + 1 : "download.bin";
    int n = snprintf(g_path, sizeof(g_path), "%s/mnt/UDISK/%s", root ? root : "", name);
    if (n < 0 || (size_t)n >= sizeof(g_path)) {
        printf("player: the destination path is too long\n");
        g_result = -1;
        return;
    }
    MakeParents(g_path);
    g_startNs = uv_hrtime();
    const char *id = InetHttpDlFileAsync(g_url, g_path, OnDownloaded, OnProgress, NULL);
    if (id == NULL) {
        printf("player: the download of %s did not start\n", g_url);
        g_result = -1;
        return;
    }
    printf("player: downloading %s to %s (request %s)\n", g_url, g_path, id);
    LOG_EX(LOG_Info, "download %s -> %s: %s\n", g_url, g_path, id);
}

static void OnCommand(uv_loop_t *pLoop, DBusConnection *pConn, BusMsgRecord *pMsg) {
    (void)pLoop;
    (void)pConn;
    const char *from = ModuleNameToString((int)pMsg->srcModId);
    if (pMsg->msgKind == 1 && pMsg->busCmd == CMD_ALARM_NOTICE) {
        g_alarmNotices++;
        printf("player: the alarm rang: %s\n", pMsg->pMsgText);
    } else if (pMsg->msgKind == 1) {
        g_broadcasts++;
        printf("player: broadcast 0x%X from %s: %s\n", pMsg->busCmd, from, pMsg->pMsgText);
    } else {
        g_commands++;
        printf("player: command 0x%X from %s: %s\n", pMsg->busCmd, from, pMsg->pMsgText);
    }
    LOG_EX(LOG_Debug, "%s 0x%X from %s, %u bytes\n", pMsg->msgKind ? "broadcast" : "command", pMsg->busCmd, from,
           pMsg->msgSize);
}

static void OnTick(uv_timer_t *timer) {
    static unsigned ticks;
    (void)timer;
    if (++ticks == 2) StartDownload();
    int wifi = GetCurrWIFIConnStatus();
    if (wifi != g_lastWifi) {
        g_lastWifi = wifi;
        g_wifiChanges++;
        printf("player: Wi-Fi status is now %s\n", wifi ? "connected" : "disconnected");
    }
}

static void OnEnd(uv_timer_t *timer) {
    (void)timer;
    printf(
        "summary: module=player download=%s bytes=%llu seconds=%.2f verified=%d alarm-notices=%u "
        "broadcasts=%u commands=%u wifi-changes=%u\n",
        g_result == 0   ? "ok"
        : g_result == 1 ? "unfinished"
                        : "failed",
        g_bytes, g_seconds, g_verified, g_alarmNotices, g_broadcasts, g_commands, g_wifiChanges);
    LOG_EX(LOG_Info, "player done\n");
    fflush(stdout);
    /* The engine has no shut-down: its threads run until the process ends.
     * exit() writes the log's last lines on the way out. */
    exit(g_verified ? 0 : 1);
}

int main(int argc, char **argv) {
    char *end = NULL;
    int seconds = argc > 4 ? atoi(argv[4]) : 14;
    if (argc < 4 || argc > 5 || seconds < 1 || seconds > 3600) {
        fprintf(stderr, "usage: %s URL SIZE CRC [seconds 1-3600]\n", argv[0]);
        return 2;
    }
    g_url = argv[1];
    errno = 0;
    g_wantSize = strtoull(argv[2], &end, 10);
    int bad = errno != 0 || *end != '\0' || end == argv[2];
    g_wantCrc = strtoul(argv[3], &end, 10);
    bad = bad || errno != 0 || *end != '\0' || end == argv[3];
    if (bad) {
        fprintf(stderr, "usage: %s URL SIZE CRC [seconds 1-3600] (SIZE and CRC as cksum prints them)\n", argv[0]);
        return 2;
    }
    setvbuf(stdout, NULL, _IOLBF, 0);
    g_onTerminal = isatty(STDOUT_FILENO);
    CrcInit();

    uv_loop_t *loop = uv_default_loop();
    int err = 0;
    /* The start-up also starts the transfer engine on this loop. */
    if (DBusWithLibuvInit(loop, BUS_NAME, OnCommand, NULL, NULL, &err) == NULL) {
        fprintf(stderr, "player: the engine did not start: %d\n", err);
        return 1; /* the log writes its error line on the way out */
    }
    LOG_EX(LOG_Info, "player on the bus for %d s\n", seconds);
    printf("player: on the bus as %s for %d s\n", BUS_NAME, seconds);

    static uv_timer_t tick, endTimer;
    uv_timer_init(loop, &tick);
    uv_timer_start(&tick, OnTick, 250, 250);
    uv_timer_init(loop, &endTimer);
    uv_timer_start(&endTimer, OnEnd, (uint64_t)seconds * 1000, 0);

    RunUVLoop(); /* never returns */
    return 0;
}
