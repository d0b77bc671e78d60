// Log start-up and run-time configuration: the process record, the log file,
// the configuration keys, the UDP socket, the upload fields and the threads.
#include "log_internal.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include <utlist.h>

#include "common/boundary.h"
#include "common/device_paths.h"
#include "common/locks.h"
#include "common/std_descriptors.h"
#include "log/log_colors.h"
#include "log_bus_hooks.h"
#include "zel_companion.h"

namespace {

// The bus engine's answers, once its start-up has handed them over.
std::atomic<int (*)(void)> g_pfnBusModuleId{nullptr};
std::atomic<int (*)(void)> g_pfnBusWifiStatus{nullptr};

}  // namespace

void zel::log::LogSetBusHooks(int (*pfnModuleId)(void), int (*pfnWifiStatus)(void)) noexcept {
    g_pfnBusModuleId.store(pfnModuleId, std::memory_order_release);
    g_pfnBusWifiStatus.store(pfnWifiStatus, std::memory_order_release);
}

int LogBusModuleId() {
    int (*f)(void) = g_pfnBusModuleId.load(std::memory_order_acquire);
    return f != nullptr ? f() : 0;
}

int LogBusWifiStatus() {
    int (*f)(void) = g_pfnBusWifiStatus.load(std::memory_order_acquire);
    return f != nullptr ? f() : 0;
}

int (*g_pfnLogModuleId)(void) = LogBusModuleId;
char g_strLogTag[32];
PostParam g_PostLogParams[7];
PostParam *g_pLogParamsArray = nullptr;

namespace {

struct LogBackupItem {
    char path[256];
    LogBackupItem *next;
};

LogBackupItem *g_pLogBackupList = nullptr;
uv_rwlock_t g_uvLogBackLock = PTHREAD_RWLOCK_INITIALIZER;
pthread_t g_logThreadId;
pthread_t g_backupThreadId;
std::atomic<bool> g_logServiceStarted{false};
// This process's output thread runs (a fork's child has none until it starts
// its own).
std::atomic<bool> g_logOutputRunning{false};

// ifconfig's complaints (no wlan0 on this host) would reach the module's
// console at every start-up: they go nowhere; its output is read as it is.
constexpr char kMacCommand[] = "ifconfig wlan0 2>/dev/null | grep HWaddr | awk '{print $5}'";
constexpr char kNoMac[] = "00:00:00:00:00:00";

constexpr const char *kPostParamNames[7] = {"CPUID",        "MAC",      "Version", "BuildTime",
                                            "SerialNumber", "Datetime", "content"};

// Copies src into a fixed array, cut to fit; NULL copies as "".
void CopyTruncated(char *dst, size_t size, const char *src) {
    if (src == nullptr) src = "";
    size_t n = strnlen(src, size - 1);
    std::memcpy(dst, src, n);
    dst[n] = '\0';
}

// Whether a folder entry is a log file of this program, "<name>_<pid>.log"
// with the process id as "%d" writes it; *pid is that process id.
bool IsLogFileOf(const char *entry, const char *processName, pid_t *pid) {
    const size_t nameLen = std::strlen(processName);
    if (std::strncmp(entry, processName, nameLen) != 0 || entry[nameLen] != '_') return false;
    const char *digits = entry + nameLen + 1;
    const size_t n = std::strspn(digits, "0123456789");
    // No sign, blank or leading zero: "%d" writes none.
    if (n == 0 || n > 10 || digits[0] == '0' || std::strcmp(digits + n, ".log") != 0) return false;
    long long value = std::strtoll(digits, nullptr, 10);
    if (value > INT32_MAX) return false;
    *pid = static_cast<pid_t>(value);
    return true;
}

// Removes the log files that earlier runs of this program left behind: only
// "<name>_<pid>.log" of a process that is gone (kill answers ESRCH; EPERM
// means it runs under another user). Another program whose name starts the
// same, and a second instance of this one, keep their files. A link is
// removed itself, never followed.
void RemoveEarlierLogFiles(const std::string &dir, const char *processName) {
    DIR *d = ::opendir(dir.c_str());
    if (d == nullptr) return;
    while (struct dirent *e = ::readdir(d)) {
        pid_t pid = 0;
        if (!IsLogFileOf(e->d_name, processName, &pid)) continue;
        if (::kill(pid, 0) == 0 || errno != ESRCH) continue;
        ::unlinkat(::dirfd(d), e->d_name, 0);
    }
    ::closedir(d);
}

void CloseSocketLocked() {
    if (g_logSock != -1) {
        ::close(g_logSock);
        g_logSock = -1;
    }
}

int OpenSocket() {
    return ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
}

// A size in bytes from the store: absent or not positive gives the default,
// and a size below the least that works is raised to it.
size_t ByteSetting(const char *key, size_t fallback, size_t least) {
    int value = CfgGetIntValue(key, static_cast<int>(fallback));
    if (value <= 0) return fallback;
    return static_cast<size_t>(value) < least ? least : static_cast<size_t>(value);
}

// Reads the log keys. The store is read and the line about the UDP server is
// logged with no lock held: the socket lock is a leaf (common/locks.h).
void __getCfgFromCfgFile() {
    g_bEnableLog.store(CfgGetBoolValue("Global.Log.Enable", g_bEnableLog.load()));
    g_iMinLevel.store(CfgGetIntValue("Global.Log.Level", g_iMinLevel.load()));
    g_bEnLogToFile.store(CfgGetBoolValue("Global.Log.LogToFile", g_bEnLogToFile.load()));
    g_logQueueLimit.store(ByteSetting("Global.Log.QueueBytes", kLogQueueDefaultBytes, kLogQueueMinBytes));
    g_logConsoleLimit.store(ByteSetting("Global.Log.ConsoleBufferBytes", kLogConsoleDefaultBytes, kLogConsoleMinBytes));
    int drainMs = CfgGetIntValue("Global.Log.ExitDrainMs", kLogExitDrainDefaultMs);
    g_logExitDrainMs.store(drainMs < 0 ? kLogExitDrainDefaultMs : drainMs);
    if (!CfgGetBoolValue("Global.Log.LogToUDPServer.Enable", 0)) return;

    int port = CfgGetIntValue("Global.Log.LogToUDPServer.UdpBasePort", 10000) + g_pfnLogModuleId();
    const char *address = CfgGetStringValue("Global.Log.LogToUDPServer.UdpServerIp", nullptr);
    struct in_addr parsed;
    // Not a dotted IPv4 address: no server, as when none is named.
    bool valid = address != nullptr && ::inet_pton(AF_INET, address, &parsed) == 1;
    {
        zel::MutexGuard guard(&g_logSockLock);
        CloseSocketLocked();
        if (valid) {
            std::memset(&g_logAddr, 0, sizeof(g_logAddr));
            g_logAddr.sin_family = AF_INET;
            g_logAddr.sin_port = htons(static_cast<uint16_t>(port & 0xFFFF));
            g_logAddr.sin_addr = parsed;
            g_logSock = OpenSocket();
        }
    }
    LOG_EX(LOG_Debug, "UDP Ipaddr = %s, port = %d\n", address ? address : "(null)", port);
}

void FillPostParams(const char *cpuId, const char *mac, const char *version, const char *serial) {
    for (size_t i = 0; i < 7; i++) {
        std::memset(&g_PostLogParams[i], 0, sizeof(PostParam));
        CopyTruncated(g_PostLogParams[i].name, sizeof(g_PostLogParams[i].name), kPostParamNames[i]);
    }
    CopyTruncated(g_PostLogParams[0].value, sizeof(g_PostLogParams[0].value), cpuId);
    CopyTruncated(g_PostLogParams[1].value, sizeof(g_PostLogParams[1].value), mac);
    CopyTruncated(g_PostLogParams[2].value, sizeof(g_PostLogParams[2].value), version);
    std::snprintf(g_PostLogParams[3].value, sizeof(g_PostLogParams[3].value), "Build: %s %s", __DATE__, __TIME__);
    CopyTruncated(g_PostLogParams[4].value, sizeof(g_PostLogParams[4].value), serial);
    // The list holds exactly these seven records; rebuilding it keeps a second
    // start-up from linking them into a cycle.
    g_pLogParamsArray = nullptr;
    for (PostParam &p : g_PostLogParams) {
        p.next = nullptr;
        LL_APPEND(g_pLogParamsArray, &p);
    }
}

void BackupLoop() {
    char *mac = nullptr;
    GetShellExecResult(kMacCommand, &mac);
    // Kept without an allocation of its own: the thread starts while the
    // module starts up, and its want of memory would end the process.
    char macText[32];
    CopyTruncated(macText, sizeof(macText), (mac != nullptr && mac[0] != '\0') ? mac : kNoMac);
    std::free(mac);
    (void)macText;
    for (;;) {
        {
            zel::WriteGuard guard(&g_uvLogBackLock);
            LogBackupItem *entry;
            LogBackupItem *tmp;
            LL_FOREACH_SAFE(g_pLogBackupList, entry, tmp) {
                // Nothing adds entries; a sweep only walks the list.
            }
        }
        sleep(1);
    }
}

void *__uvLogBackupProc(void *) {
    zel::GuardedOrExit(BackupLoop);
    return nullptr;
}

// ---- Fork ---------------------------------------------------------------
// A fork followed by exec needs nothing of the log. A child that does not
// exec inherits the log's memory but none of its threads: the handlers below
// take the log's locks around the fork, so that the child finds the queue and
// the socket whole, no write of the log's under way on the log file's or
// standard output's stream and no localtime_r of the log's holding the C
// library's time zone lock, and give the child fresh locks and a fresh
// wake-up of the output thread (the upload lock too, which they do not
// take: an upload may hold it for seconds), an empty queue (the items in it are the
// parent's to write), no stdio bytes of the parent's log buffered, its own
// process id, and a log service that is not running: log calls queue as
// usual, and ZEL_RunLogService starts the child's own output.

// Whether the fork holds standard output's lock: written in the prepare
// handler under the log file's lock, read by the other two.
bool g_forkHeldConsole = false;

void ForkPrepare() {
    g_forkHeldConsole = LogHoldForFork();
    uv_mutex_lock(&g_logSockLock);
    uv_rwlock_wrlock(&g_uvLogLock);
    uv_rwlock_wrlock(&g_uvLogBackLock);
}

void ForkParent() {
    uv_rwlock_wrunlock(&g_uvLogBackLock);
    uv_rwlock_wrunlock(&g_uvLogLock);
    uv_mutex_unlock(&g_logSockLock);
    LogReleaseInParent(g_forkHeldConsole);
}

// The child is single-threaded and its copies of the locks are held by a
// thread that no longer exists: they are made anew rather than unlocked.
void ForkChild() {
    const pthread_rwlock_t freshRw = PTHREAD_RWLOCK_INITIALIZER;
    const pthread_mutex_t freshMutex = PTHREAD_MUTEX_INITIALIZER;
    std::memcpy(&g_uvLogBackLock, &freshRw, sizeof(freshRw));
    std::memcpy(&g_uvLogLock, &freshRw, sizeof(freshRw));
    std::memcpy(&g_logSockLock, &freshMutex, sizeof(freshMutex));
    // An upload runs for seconds, so the fork does not wait for its lock; the
    // thread that may hold it is not in the child.
    std::memcpy(&g_logUploadLock, &freshMutex, sizeof(freshMutex));
    for (LogItem *item = g_pLogItemList; item != nullptr;) {
        LogItem *next = item->next;
        std::free(item);
        item = next;
    }
    g_pLogItemList = nullptr;
    g_pLogItemTail = nullptr;
    g_logQueueBytes = 0;
    g_logQueueLost = 0;
    // The parent's output thread may have slept on the wake-up: the child's
    // starts with one of its own.
    g_logOutputAsleep = false;
    LogResetWake();
    LogForgetConsole();
    LogResetInChild(g_forkHeldConsole);
    g_LogProcessInfo.pid = static_cast<int32_t>(getpid());
    g_logServiceStarted.store(false);
    g_logOutputRunning.store(false);
}

void RegisterForkHandlers() {
    static std::atomic<bool> registered{false};
    if (!registered.exchange(true)) pthread_atfork(ForkPrepare, ForkParent, ForkChild);
}

// ---- Exit ---------------------------------------------------------------
// exit() and a return from main run this before the library's own static
// objects go (it is registered later than they are made), so a module's last
// lines reach the console, the file and the server without a call of its
// own. The threads go on running: a line logged by a later exit handler is
// still written if the process lasts long enough. Several threads may exit at
// once: each waits on its own, and none changes the log's state.
void DrainAtExit() {
    if (!g_logOutputRunning.load() || LogOnOwnThread()) return;
    if (!LogWaitWritten(g_logExitDrainMs.load())) LogLeaveStalledConsole();
}

void RegisterExitDrain() {
    static std::atomic<bool> registered{false};
    if (!registered.exchange(true)) std::atexit(DrainAtExit);
}

// ZEL_InitLOG's work.
void InitLog(const char *tag, int enable) {
    RegisterForkHandlers();
    {
        zel::MutexGuard guard(&g_logSockLock);
        std::memset(&g_logAddr, 0, sizeof(g_logAddr));
    }
    g_LogRdPos = 0;
    std::memset(g_strLogTag, 0, sizeof(g_strLogTag));
    std::memset(&g_LogProcessInfo, 0, sizeof(g_LogProcessInfo));

    if (tag != nullptr) CopyTruncated(g_strLogTag, sizeof(g_strLogTag), tag);
    g_LogProcessInfo.pid = static_cast<int32_t>(getpid());

    char exe[257];
    ssize_t n = ::readlink("/proc/self/exe", exe, 256);
    if (n > 0) {
        exe[n] = '\0';
        const char *slash = std::strrchr(exe, '/');
        CopyTruncated(g_LogProcessInfo.processName, sizeof(g_LogProcessInfo.processName), slash ? slash + 1 : exe);
    } else {
        CopyTruncated(g_LogProcessInfo.processName, sizeof(g_LogProcessInfo.processName), g_strLogTag);
    }

    g_LogProcessInfo.cpuId = GetCpuChipId();
    g_LogProcessInfo.serial = GetCpuSerial();

    std::string dir = zel::DevicePath(zel::kTmpDir);
    int len = std::snprintf(g_LogProcessInfo.logFilePath, sizeof(g_LogProcessInfo.logFilePath), "%s/%s_%d.log",
                            dir.c_str(), g_LogProcessInfo.processName, g_LogProcessInfo.pid);
    if (len > 0 && static_cast<size_t>(len) < sizeof(g_LogProcessInfo.logFilePath)) {
        RemoveEarlierLogFiles(dir, g_LogProcessInfo.processName);
        g_LogProcessInfo.file = LogOpenEmpty(g_LogProcessInfo.logFilePath);
    } else {
        // A path that does not fit would name some other file: no log file.
        g_LogProcessInfo.logFilePath[0] = '\0';
    }

    g_bEnableLog.store(enable);
    __getCfgFromCfgFile();

    char *mac = nullptr;
    GetShellExecResult(kMacCommand, &mac);
    FillPostParams(g_LogProcessInfo.cpuId, (mac != nullptr && mac[0] != '\0') ? mac : kNoMac, GetCurrentVersion(),
                   g_LogProcessInfo.serial);
    std::free(mac);
}

}  // namespace

extern "C" {

ZEL_API void ZEL_InitLOG(const char *tag, int reserved, int enable) {
    (void)reserved;
    zel::FillClosedStdDescriptors();
    zel::GuardedOrExit([tag, enable] { InitLog(tag, enable); });
}

ZEL_API int ZEL_RunLogService(void) {
    // One output thread per process: a second would interleave the batches.
    if (g_logServiceStarted.exchange(true)) return 0;
    g_logConsoleColors.store(!zel::logcolor::NoColorAsked());
    LogResetWake();
    RegisterExitDrain();
    if (pthread_create(&g_logThreadId, nullptr, __logOutputThread, nullptr) == 0) g_logOutputRunning.store(true);
    return pthread_create(&g_backupThreadId, nullptr, __uvLogBackupProc, nullptr);
}

ZEL_API int UpgradLogConfigure(LogConfigUpdate *update) {
    if (update == nullptr) return ZEL_LOG_BAD_ARGUMENT;
    switch (update->kind) {
    case 0: g_bEnableLog.store(static_cast<int>(update->setting)); break;
    case 1: g_bEnLogToFile.store(update->setting != 0 ? 1 : 0); break;
    case 3:
        if (update->extra != 0) {
            g_iMinLevel.fetch_or(static_cast<int>(update->setting));
        } else if (update->setting != 0) {
            g_iMinLevel.fetch_and(~static_cast<int>(update->setting));
        } else {
            g_iMinLevel.store(LOG_Fatal | LOG_Error | LOG_Devp);
        }
        break;
    case 4: {
        zel::MutexGuard guard(&g_logSockLock);
        CloseSocketLocked();
        std::memset(&g_logAddr, 0, sizeof(g_logAddr));
        if (update->setting != 0) {
            g_logAddr.sin_family = AF_INET;
            g_logAddr.sin_port = htons(static_cast<uint16_t>(update->extra & 0xFFFF));
            g_logAddr.sin_addr.s_addr = update->setting;
            g_logSock = OpenSocket();
        }
        break;
    }
    default: break;
    }
    return 0;
}

}  // extern "C"
