// State shared by the log's front end (log.cpp), output thread
// (log_output.cpp), configuration (log_config.cpp) and archive upload
// (log_upload.cpp).
//
// Who owns what (the locks' order and rules: common/locks.h). "Start-up" is
// ZEL_InitLOG, which runs once, before ZEL_RunLogService starts the threads
// and before any other log call; "the fork child" is log_config.cpp's child
// handler, which runs alone in the child.
//   what                 writer                          readers, and what guards it
//   g_bEnableLog,        start-up, UpgradLogConfigure,   every producer, without a
//     g_iMinLevel        ZEL_Enable*/ZEL_DisableLogOut,  lock: single atomic stores
//                        any thread
//   g_bEnLogToFile       start-up, UpgradLogConfigure    the output thread; atomic
//   queue (g_pLogItemList, producers append, the output  g_uvLogLock, a leaf;
//     g_pLogItemTail,    thread takes batches; the fork  the fork child empties it
//     g_logQueueBytes,   child empties it
//     g_logQueueLost,
//     g_logOutputAsleep)
//   g_logQueueLimit,     start-up                        producers (the limit), the
//     g_logConsoleLimit                                  output thread's start (the
//                                                        console's size); atomic
//   g_LogProcessInfo     start-up fills it; the fork     the output thread (file,
//                        child sets pid and purges the   path, pid), start-up
//                        file's buffer                   (cpuId, serial)
//     .file              start-up opens it; then the     the output thread only
//                        output thread alone (it empties
//                        the file at its size limit by
//                        closing and opening it again)
//   g_LogRdPos           start-up resets it; then the    the output thread, the
//                        output thread                   batch hook
//   g_logSock, g_logAddr start-up (__getCfgFromCfgFile), the output thread for
//                        UpgradLogConfigure              each send; all under
//                                                        g_logSockLock, a leaf
//                                                        (g_logAddr is exported: a
//                                                        module reads it unguarded)
//   console buffer       the output thread hands over,   its own lock, a leaf
//     (log_output.cpp)   the console thread writes out   (ConsoleOut)
//   backup list          nobody adds entries             the backup thread's sweep,
//     (log_config.cpp)                                   under g_uvLogBackLock
//   g_strLogTag,         start-up                        start-up; the upload
//     g_PostLogParams[0-4],                              (the fields and the list)
//     g_pLogParamsArray
//   g_PostLogParams[5-6] HttpPostLogFile, any thread     the same upload; under
//                                                        g_logUploadLock
//   g_pfnLogModuleId,    set before start-up (tests),    start-up (the UDP port),
//     g_pfnLogWifiStatus then only read                  the output thread
//   g_pLogBatchHook      set before the service starts   the output thread
//                        (tests), then only read
#ifndef ZEL_LOG_INTERNAL_H
#define ZEL_LOG_INTERNAL_H

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <ctime>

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
    } time;  // wall-clock time when the item was built
    char *text;
    uint32_t textLen;
    uint64_t lostBefore;  // lines dropped for want of room just before this one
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
// The queue's bound: what its items take (LogItemBytes), counted from their
// append until the output thread has written and freed them, stays within
// g_logQueueLimit; a line that finds no room is dropped and counted, and the
// count rides on the next line that finds room (lostBefore), or the output
// thread reports it once the queue is empty. Bytes and count change under
// g_uvLogLock; the limit is set by ZEL_InitLOG.
extern std::atomic<size_t> g_logQueueLimit;
extern size_t g_logQueueBytes;
extern uint64_t g_logQueueLost;
constexpr size_t kLogQueueDefaultBytes = 4u << 20;
constexpr size_t kLogQueueMinBytes = 64u << 10;
inline size_t LogItemBytes(size_t textLen) {
    return sizeof(LogItem) + textLen + 1;
}
// For tests: the bytes counted against the bound now.
size_t LogQueueBytes();
// The output thread sleeps while there is nothing to write, so that an idle
// log costs no wake-up: finding the queue empty it marks itself asleep (under
// g_uvLogLock), and the producer whose append finds that mark clears it and
// wakes the thread, once, after releasing the lock. The console thread wakes
// it too when it makes room for a notice the output thread owes.
extern bool g_logOutputAsleep;
void LogWakeOutput();
// A wake-up with no one waiting for it: before the output thread starts, and
// in a fork's child.
void LogResetWake();

// Output thread.
extern LogProcessInfo g_LogProcessInfo;
extern std::atomic<int> g_bEnLogToFile;
extern uint32_t g_LogRdPos;  // items taken off the queue since ZEL_InitLOG
// The UDP socket and its destination (g_logAddr) change only under this lock,
// and the output thread sends under it: a replaced socket is never used after
// its close, nor its descriptor number after reuse. A leaf lock (common/locks.h).
extern uv_mutex_t g_logSockLock;
extern int g_logSock;
// The console's lines wait in a buffer of their own, of this many bytes, which
// a console thread writes out; set by ZEL_InitLOG, read when the output starts.
extern std::atomic<size_t> g_logConsoleLimit;
constexpr size_t kLogConsoleDefaultBytes = 256u << 10;
constexpr size_t kLogConsoleMinBytes = 4u << 10;
// Whether console lines get their level's colour: off when the environment
// asks for no colour (NO_COLOR), read by ZEL_RunLogService before the output
// thread starts.
extern std::atomic<bool> g_logConsoleColors;
// For tests: the console bytes handed over and not yet written.
size_t LogConsoleBacklog();
// Fork: the child's output thread makes a console of its own.
void LogForgetConsole();
// Fork: the child finds the log's stdio streams whole and the C library's
// time zone lock free. ForkPrepare takes the log's time lock (no localtime_r
// of the log's is under way), the log file's lock (no write or flush of the
// file) and, for at most kLogForkConsoleWaitMs, standard output's (none of
// it either); true when it got standard output's. ForkParent gives them back,
// ForkChild makes the log's locks anew and drops what the parent had buffered.
constexpr int kLogForkConsoleWaitMs = 100;
bool LogHoldForFork();
void LogReleaseInParent(bool heldConsole);
void LogResetInChild(bool heldConsole);
// localtime_r under the log's time lock.
void LogLocalTime(time_t t, struct tm *tm);
// Tests: called on the console's thread between its write into standard
// output's buffer and the flush.
extern void (*g_pLogConsoleWriteHook)(void);

// Exit: the lines queued before exit() (or a return from main) are written
// before the process ends. An exit handler waits, at most g_logExitDrainMs
// (Global.Log.ExitDrainMs), until the output thread has written the queue and
// the console thread what it was handed; on the log's own threads it does not
// wait (a thread cannot wait for itself).
extern std::atomic<int> g_logExitDrainMs;
constexpr int kLogExitDrainDefaultMs = 2000;
// Whether the calling thread is the output thread or the console thread.
bool LogOnOwnThread();
// Waits until every queued line is written; false when timeoutMs passed first.
bool LogWaitWritten(int timeoutMs);
// After a wait that timed out on a console that takes nothing: the rest of
// the exit must not block on it (see log_output.cpp).
void LogLeaveStalledConsole();

// Called by the output thread after each batch, once it is written and the
// file flushed, with the count of items taken off the queue so far and the
// batch's size; for tests.
extern void (*g_pLogBatchHook)(uint32_t rdPos, uint32_t count);

// Configuration.
// Where the log asks its module identifier (the UDP port is the base port plus
// it): LogBusModuleId, the engine's answer once its start-up has handed it over
// (log_bus_hooks.h), else 0; tests of the log put their own here.
extern int (*g_pfnLogModuleId)(void);
// Where the output thread asks the Wi-Fi status (no datagrams while it is
// set): LogBusWifiStatus, the engine's answer once handed over, else 0; or a
// test's own.
extern int (*g_pfnLogWifiStatus)(void);
int LogBusModuleId();
int LogBusWifiStatus();
// One log archive upload at a time (log_upload.cpp); held across the backup
// script and the uploads, so the fork handlers never take it: the child gets
// a fresh one (common/locks.h).
extern uv_mutex_t g_logUploadLock;
extern char g_strLogTag[32];
extern PostParam g_PostLogParams[7];
extern PostParam *g_pLogParamsArray;

// Builds one item and appends it to the queue.
void __logTo(int level, int withHeader, const char *text, size_t len, int toConsole);
void *__logOutputThread(void *arg);
// Opens the log file created empty (mode "w+") in a folder where other users
// may plant names: never through a link, never blocking on a FIFO, and only as
// a regular file of this process's user with no other name (anything else at
// the path is removed when it can be, and the file created anew).
FILE *LogOpenEmpty(const char *path);

#endif  // ZEL_LOG_INTERNAL_H
