// Bus engine: the module table, the runtime record and its accessors, start-up
// and the loop runner.
#include "libuv_dbus_internal.h"

#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <new>
#include <string>

#include "common/boundary.h"
#include "common/device_paths.h"
#include "common/module_table.h"
#include "common/std_descriptors.h"
#include "log/log_bus_hooks.h"
#include "zel_companion.h"
#include "zel_inet.h"
#include "zel_log.h"

#define ZEL_MODULE_ROW(id, name) {id, ZEL_OBJ_PATH_PREFIX name, ZEL_BUS_NAME_PREFIX name},
constexpr ModInfo g_pModInfoTable[MODULE_MAX] = {ZEL_MODULE_LIST(ZEL_MODULE_ROW)};
#undef ZEL_MODULE_ROW

LibuvDBusParam g_LibuvDBusParam;
std::atomic<int> g_WifiConnStatus{0};
DBusLimits g_busLimits{{kDefaultPollQueueBytes}, {kDefaultTurnCommands}, {kDefaultTurnMs}, {false}};

namespace {

constexpr int kServerModeTries = 5;
constexpr int kLogLevelsAtStart = 0x1F;  // Fatal, Error, Warn, Debug, Info
constexpr int kHeartbeatTimeoutMs = 20000;
constexpr useconds_t kBootPollUs = 10 * 1000;
// What the controller's local HTTP service answers with the server mode: the
// third field of its "env:" line.
constexpr const char kServerModeCommand[] =
    "curl --silent http://127.0.0.1:1705/httpenv/999 | grep 'env:' | awk '{print $3}'";
constexpr int kServerModeNotANumber = ZEL_BUS_SERVER_MODE_NOT_A_NUMBER;

// The log tag: the bus name after its last '.'.
const char *TagOf(const char *pBusName) {
    const char *dot = std::strrchr(pBusName, '.');
    return dot ? dot + 1 : pBusName;
}

void Say(const char *text) {
    std::fputs(text, stdout);
    std::fflush(stdout);
}

// One line, before a wait without limit, naming the file it waits for in
// full (a relative ZEL_ROOT is taken from the working folder).
void SayWaitingFor(const std::string &path, const char *what) {
    std::string full = path;
    char cwd[PATH_MAX];
    if (!full.empty() && full[0] != '/' && getcwd(cwd, sizeof(cwd)) != nullptr) full = std::string(cwd) + "/" + full;
    std::string line = "Waiting without limit for the boot status file " + full + " " + what + "\n";
    Say(line.c_str());
}

// Blocks until the boot-state file exists and its first four bytes read "done".
void WaitForBoot() {
    const std::string path = zel::DevicePath(zel::kBootStateFile);
    Say("Wait boot status file create ......\n");
    // Outside a prepared device tree nothing may ever create the file: say
    // once which file the wait is for, where the path is known in full.
    if (access(path.c_str(), F_OK) != 0) {
        SayWaitingFor(path, "to be created");
        while (access(path.c_str(), F_OK) != 0) usleep(kBootPollUs);
    }
    FILE *fp = std::fopen(path.c_str(), "rb");
    if (fp == nullptr) {
        Say("Open boot status file error\n");
        return;
    }
    Say("Wait boot status done ......\n");
    // Unbuffered: stdio would answer a rewind within its buffer from the bytes
    // it read first, and a file rewritten in place would never read "done".
    std::setvbuf(fp, nullptr, _IONBF, 0);
    for (bool said = false;; said = true) {
        char head[5] = {0};
        std::rewind(fp);
        // clearerr: a read at the end must not stick once the file grows.
        std::clearerr(fp);
        size_t n = std::fread(head, 1, 4, fp);
        if (n == 4 && std::memcmp(head, "done", 4) == 0) break;
        if (!said) SayWaitingFor(path, "to read \"done\"");
        usleep(kBootPollUs);
    }
    std::fclose(fp);
    Say("Boot status done ......\n");
}

int SettleServerMode() {
    int err = 0;
    int mode = PUBLISH_MODE;
    for (int i = 0; i < kServerModeTries; i++) {
        err = 0;
        mode = CfgGetIntValueV1("Global.ServerMode", PUBLISH_MODE, &err);
        usleep(err != 0 ? 1000 * 1000 : 1000);
        LOG_EX(LOG_Debug, "ServerMode = %d, Error = %d\n", mode, err);
        if (err == 0) return mode;
    }
    LOG_EX(LOG_Error, "Read Server Mode Error: ret = %d\n", err);
    err = 0;
    mode = CfgGetIntValueV2("ServerMode", PUBLISH_MODE, &err);
    if (err == 0) {
        LOG_EX(LOG_Warn, "Recovery Server Mode OK: ServerMode = %d\n", mode);
        return mode;
    }
    LOG_EX(LOG_Error, "CfgGetInvValueV2 Read Server Mode Error: ret = %d\n", err);
    err = 0;
    mode = GetServerModeFromCC(PUBLISH_MODE, &err);
    if (err == 0) {
        LOG_EX(LOG_Warn, "Velmora Controller Server Mode OK: ServerMode = %d\n", mode);
        return mode;
    }
    LOG_EX(LOG_Error, "GetServerModeFromCC Read Server Mode Error: ret = %d, Set to default: PUBLISH_MODE\n", err);
    return PUBLISH_MODE;
}

// A limit of the configuration store; one that is not positive is refused
// for the default, with a warning.
int PositiveSetting(const char *key, int defValue) {
    int value = CfgGetIntValue(key, defValue);
    if (value > 0) return value;
    LOG_EX(LOG_Warn, "%s = %d is not a limit: %d is used\n", key, value, defValue);
    return defValue;
}

void ReadLimits() {
    g_busLimits.pollQueueBytes.store(
        static_cast<size_t>(PositiveSetting("Global.Bus.PollQueueMaxBytes", static_cast<int>(kDefaultPollQueueBytes))));
    g_busLimits.turnCommands.store(PositiveSetting("Global.Bus.TurnMaxCommands", kDefaultTurnCommands));
    g_busLimits.turnMs.store(PositiveSetting("Global.Bus.TurnMaxMs", kDefaultTurnMs));
    g_busLimits.eventDriven.store(CfgGetBoolValue("Global.Bus.EventDriven", 0) != 0);
}

// A name outside the module table starts as the controller's identifier,
// without an object path: every receiver then drops its commands as forged,
// and nothing else would say why.
void WarnUnknownName(const char *pBusName) {
    if (g_LibuvDBusParam.pBusName != nullptr) return;
    // Only a valid bus name (letters, digits, '_', '-', '.') reaches the log.
    const char *shown = dbus_validate_bus_name(pBusName, nullptr) ? pBusName : "(not a bus name)";
    LOG_EX(LOG_Warn,
           "Bus name %s is not in the module table: it runs as modId 0 with no object path, so receivers drop its "
           "commands as forged and its broadcasts fail\n",
           shown);
}

void DebugMarkerCheckedCb(uv_fs_t *req) {
    // Without the marker every level of the start is kept on.
    if (req->result < 0) ZEL_EnableLogLevel(kLogLevelsAtStart, 1);
    uv_fs_req_cleanup(req);
    delete req;
}

void CheckDebugMarker(uv_loop_t *pLoop) {
    // libuv keeps its own copy of the path for the request.
    const std::string path = zel::DevicePath(zel::kDebugMarkerFile);
    auto *req = new (std::nothrow) uv_fs_t;
    if (req == nullptr) return;
    if (uv_fs_access(pLoop, req, path.c_str(), F_OK, DebugMarkerCheckedCb) != 0) delete req;
}

// The bus steps of start-up (11 to 18); 0 or the error code.
int JoinBus(uv_loop_t *pLoop, const char *pBusName, DBusConnection **ppConn) {
    // The connection is used from the loop's thread and from libuv's workers.
    dbus_threads_init_default();
    DBusError err;
    dbus_error_init(&err);
    DBusConnection *conn = dbus_bus_get(DBUS_BUS_SESSION, &err);
    if (dbus_error_is_set(&err) || conn == nullptr) {
        LOG_EX(LOG_Error, "dbus: Could not acquire the session bus\n");
        dbus_error_free(&err);
        return ZEL_BUS_NO_SESSION_BUS;
    }
    // Not queued: a start-up that fails here must not leave the process
    // waiting in line for the name, to own it later without a filter.
    int reply =
        dbus_bus_request_name(conn, pBusName, DBUS_NAME_FLAG_REPLACE_EXISTING | DBUS_NAME_FLAG_DO_NOT_QUEUE, &err);
    if (dbus_error_is_set(&err) || reply != DBUS_REQUEST_NAME_REPLY_PRIMARY_OWNER) {
        LOG_EX(LOG_Error, "dbus: Could not request dbus name\n");
        dbus_error_free(&err);
        return ZEL_BUS_NAME_NOT_OWNED;
    }
    int rc = DBusLoopAttach(conn, pLoop);
    if (rc != 0) {
        LOG_EX(LOG_Error, "dbus: Could not set watch function\n");
        return rc;
    }
    char rule[128];
    std::snprintf(rule, sizeof(rule), DBUS_MATCH_RULE_FMT, DBUS_INTERFACE_NAME);
    dbus_bus_add_match(conn, rule, &err);
    if (dbus_error_is_set(&err)) {
        LOG_EX(LOG_Error, "dbus_bus_add_match [%s] error: %s\n", DBUS_INTERFACE_NAME, err.message);
        dbus_error_free(&err);
        return ZEL_BUS_MATCH_REFUSED;
    }
    // Commands are taken only from the owner of the name their sender claims.
    if (DBusTrackModuleOwners(conn) != 0) return ZEL_BUS_MATCH_REFUSED;
    if (!dbus_connection_add_filter(conn, DBusOnMsgCb, pLoop, nullptr)) {
        LOG_EX(LOG_Error, "dbus_connection_add_filter error\n");
        return ZEL_BUS_FILTER_REFUSED;
    }
    DBusLoopStartIdle(conn, pLoop);
    *ppConn = conn;
    return 0;
}

}  // namespace

const ModInfo *DBusLookupModule(const char *pBusName) {
    if (pBusName == nullptr) return nullptr;
    for (const ModInfo &row : g_pModInfoTable) {
        if (std::strcmp(row.pBusName, pBusName) == 0) return &row;
    }
    return nullptr;
}

const ModInfo *DBusModuleById(long modId) {
    if (!zel::ValidModuleId(modId)) return nullptr;
    return &g_pModInfoTable[modId];
}

int DBusFormatBanner(char *buf, size_t len, const char *tag, const char *version) {
    return std::snprintf(buf, len, "%s Ver:%s (Build: %s %s  GCC Ver:%s) With %d(bits) OS\n", tag ? tag : "",
                         version ? version : "", __DATE__, __TIME__, __VERSION__, static_cast<int>(sizeof(void *) * 8));
}

extern "C" {

ZEL_API int DBusLibGetModName(void) {
    return g_LibuvDBusParam.modId;
}

ZEL_API LibuvDBusParam *DBusLibuvGetRuntime(void) {
    if (g_LibuvDBusParam.pConn == nullptr || g_LibuvDBusParam.pLoop == nullptr) return nullptr;
    return &g_LibuvDBusParam;
}

ZEL_API uv_loop_t *GetDBusDefaultLoop(void) {
    if (g_LibuvDBusParam.pConn == nullptr || g_LibuvDBusParam.pLoop == nullptr) return uv_default_loop();
    return g_LibuvDBusParam.pLoop;
}

ZEL_API int GetCurrWIFIConnStatus(void) {
    return g_WifiConnStatus.load(std::memory_order_relaxed);
}

static DBusConnection *StartEngine(uv_loop_t *pLoop, const char *pBusName, OnBusMsgCallback pOnMsgCb,
                                   OnKeyEventCallback pOnKeyCb, int *pErrno) {
    std::memset(&g_LibuvDBusParam, 0, sizeof(g_LibuvDBusParam));
    if (const ModInfo *row = DBusLookupModule(pBusName)) {
        g_LibuvDBusParam.modId = row->modId;
        g_LibuvDBusParam.pBusName = row->pBusName;
        g_LibuvDBusParam.pObjPath = row->pObjPath;
    }
    WorkDayClear();
    std::srand(static_cast<unsigned>(std::time(nullptr)));

    if (pErrno != nullptr && (pLoop == nullptr || pBusName == nullptr)) *pErrno = ZEL_BUS_BAD_ARGUMENT;
    if (pLoop == nullptr || pBusName == nullptr || pErrno == nullptr) {
        LOG_EX(LOG_Error, "Input params error: pLoop = %p, pBusName = %p, pErrno = %p\n", static_cast<void *>(pLoop),
               static_cast<const void *>(pBusName), static_cast<void *>(pErrno));
        return nullptr;
    }

    WaitForBoot();
    CfgFileInit();
    const char *tag = TagOf(pBusName);
    ZEL_InitLOG(tag, 0, 1);
    ZEL_EnableLogLevel(kLogLevelsAtStart, 1);
    ZEL_RunLogService();
    char banner[512];
    DBusFormatBanner(banner, sizeof(banner), tag, GetCurrentVersion());
    ZEL_LOG(LOG_Info, "%s", banner);
    WarnUnknownName(pBusName);
    ReadLimits();

    SetCurrentServerMode(SettleServerMode());
    DumpCurServerAddr("Default");

    CheckDebugMarker(pLoop);

    DBusConnection *conn = nullptr;
    int rc = JoinBus(pLoop, pBusName, &conn);
    if (rc != 0) {
        *pErrno = rc;
        return nullptr;
    }
    if (pOnKeyCb != nullptr) {
        g_LibuvDBusParam.pOnKeyCb = pOnKeyCb;
        KeyEventStart(pLoop);
    }
    g_LibuvDBusParam.pLoop = pLoop;
    g_LibuvDBusParam.pBusLoop = pLoop;
    g_LibuvDBusParam.pConn = conn;
    g_LibuvDBusParam.pOnMsgCb = pOnMsgCb;
    g_LibuvDBusParam.pOnDaemonCb = __dBusDeameonCb;
    HeartDaemonInit(g_LibuvDBusParam.modId, kHeartbeatTimeoutMs, __dBusDeameonCb);
    InetInit();
    EvpSystemInit();
    return conn;
}

ZEL_API DBusConnection *DBusWithLibuvInit(uv_loop_t *pLoop, const char *pBusName, OnBusMsgCallback pOnMsgCb,
                                          void *pReserved, OnKeyEventCallback pOnKeyCb, int *pErrno) {
    (void)pReserved;
    zel::FillClosedStdDescriptors();
    zel::log::LogSetBusHooks(DBusLibGetModName, GetCurrWIFIConnStatus);
    bool threw = true;
    DBusConnection *conn = zel::Guarded(static_cast<DBusConnection *>(nullptr), [&] {
        DBusConnection *c = StartEngine(pLoop, pBusName, pOnMsgCb, pOnKeyCb, pErrno);
        threw = false;
        return c;
    });
    // Out of memory on the way (a path, a table entry): the start fails with
    // the library's out-of-memory code.
    if (threw && pErrno != nullptr) *pErrno = ZEL_BUS_NO_MEMORY;
    return conn;
}

ZEL_API int DBusWithLibuvCfgInit(void *a, void *b, void *c, void *d) {
    CfgGlobalEnvInit(a, b, c, d);
    if (a == nullptr) return ZEL_BUS_BAD_ARGUMENT;
    g_LibuvDBusParam.pCfgEnv = a;
    return 0;
}

ZEL_API void RunUVLoop(void) {
    uv_loop_t *loop = g_LibuvDBusParam.pLoop;
    if (loop == nullptr || g_LibuvDBusParam.pConn == nullptr) {
        // Without a started engine there is no loop to run, only one to spin.
        LOG_EX(LOG_Error, "RunUVLoop: the engine is not started\n");
        return;
    }
    for (;;) {
        while (uv_run(loop, UV_RUN_ONCE) != 0) {
        }
        uv_run(loop, UV_RUN_NOWAIT);
    }
}

ZEL_API void SetHBLAutoExit(int enable) {
    g_EnHBLExit = enable ? 1 : 0;
}

ZEL_API int GetServerModeFromCC(int defaultMode, int *pErr) {
    char *out = nullptr;
    GetShellExecResult(kServerModeCommand, &out);
    if (out == nullptr) {
        if (pErr) *pErr = ZEL_BUS_SERVER_MODE_NO_ANSWER;
        return defaultMode;
    }
    errno = 0;
    char *end = nullptr;
    long value = std::strtol(out, &end, 10);
    int convErr = errno;
    // An answer without digits is no mode either (strtol reads it as 0).
    bool noDigits = end == out;
    std::free(out);
    if (convErr == EINVAL || convErr == ERANGE || noDigits || value < INT_MIN || value > INT_MAX) {
        if (pErr) *pErr = kServerModeNotANumber;
        return defaultMode;
    }
    if (pErr) *pErr = 0;
    return static_cast<int>(value);
}

}  // extern "C"
