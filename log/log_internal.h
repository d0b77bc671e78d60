// State shared by the log's front end, output thread and configuration.
#ifndef ZEL_LOG_INTERNAL_H
#define ZEL_LOG_INTERNAL_H

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdio>

#include <uv.h>

#include "zel_log.h"
#include "zel_types.h"

// One queued message. The text lives in the same block, right after the item.
struct LogItem {
    int32_t level;       // as the caller gave it
    int32_t printed;     // 1: console done or not wanted
    int32_t withHeader;  // 1: the line gets the time and level header
    struct {
        uint32_t sec;
        uint32_t usec;
    } time;              // wall-clock time when the item was built
    char *text;
    uint32_t textLen;
    LogItem *next;
};

struct LogProcessInfo {
    int32_t pid;
    const char *cpuId;
    const char *serial;
    char processName[256];
    char logFilePath[256];
    FILE *file;
};

// Front end. The switches are plain integers in spirit: read without the lock,
// changed by single stores; atomics only make that well defined.
extern std::atomic<int> g_bEnableLog;
extern std::atomic<int> g_iMinLevel;
extern uv_rwlock_t g_uvLogLock;
extern LogItem *g_pLogItemList;  // head (oldest)
extern LogItem *g_pLogItemTail;  // tail, so that appends take constant time

// Output thread.
extern LogProcessInfo g_LogProcessInfo;
extern std::atomic<int> g_bEnLogToFile;
extern uint32_t g_LogRdPos;  // items taken off the queue since ZEL_InitLOG
// The UDP socket and its destination (g_logAddr) change only under this lock,
// and the output thread sends under it: a replaced socket is never used after
// its close, nor its descriptor number after reuse. A leaf lock (common/locks.h).
extern uv_mutex_t g_logSockLock;
extern int g_logSock;

// Called by the output thread after each batch with the count of items taken
// off the queue so far and the batch's size; for tests.
extern void (*g_pLogBatchHook)(uint32_t rdPos, uint32_t count);

// Configuration.
// Where the log asks its module identifier (the UDP port is the base port plus
// it): the bus engine's DBusLibGetModName; tests of the log put their own here.
extern int (*g_pfnLogModuleId)(void);
// Where the output thread asks the Wi-Fi status (no datagrams while it is
// set): the bus engine's GetCurrWIFIConnStatus, or a test's own.
extern int (*g_pfnLogWifiStatus)(void);
extern char g_strLogTag[32];
extern PostParam g_PostLogParams[7];
extern PostParam *g_pLogParamsArray;

// Builds one item and appends it to the queue.
void __logTo(int level, int withHeader, const char *text, size_t len, int toConsole);
void *__logOutputThread(void *arg);
// Opens the log file created empty (mode "w+"), never through a symbolic link.
FILE *LogOpenEmpty(const char *path);

#endif  // ZEL_LOG_INTERNAL_H
