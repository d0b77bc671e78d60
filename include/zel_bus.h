/* Message bus engine: module table, runtime record, received-command record and
 * the wire constants of the session bus. */
#ifndef ZEL_BUS_H
#define ZEL_BUS_H

#include <stddef.h>
#include <stdint.h>
#include <uv.h>
#include <dbus/dbus.h>

#include "zel_export.h"
#include "zel_result.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Module identifiers: the row index of the module table. A module's bit in a
 * target mask is 1 << its identifier. A new module gets the next identifier
 * here, before MODULE_MAX, and its row at the end of ZEL_MODULE_LIST in
 * common/module_table.h (bus name "velmora.zel.<name>"); every module is then
 * rebuilt with the new table (docs/bus.md, Modules and names). */
typedef enum {
    MODULE_CONTROLLER = 0,
    MODULE_ALARM,
    MODULE_CALL,
    MODULE_VOICEENGINE,
    MODULE_PLAYER,
    MODULE_CONFIGURE,
    MODULE_OTA,
    MODULE_WIFI,
    MODULE_BT,
    MODULE_KPLAYER,
    MODULE_KPLAYER_TEST,
    MODULE_SPLAYER,
    MODULE_SPLAYER_TEST,
    MODULE_LIGHT_MCU,
    MODULE_BLUEKC,
    MODULE_BLUEKC_TEST,
    MODULE_MANUFACTURE,
    MODULE_BT_DEMO,
    MODULE_SKINS,
    MODULE_LOG_CTRL,
    MODULE_WIRELESSTEST,
    MODULE_WIRELESSTEST_DEMO,
    MODULE_MANUFACTURE_CONTROLLER,
    MODULE_WIFI_DEMO,
    MODULE_MAX
} MODULE_NAME;

#define MODULE_BIT(modId) (1U << (modId))

/* Every command travels under this interface, with the no-reply flag. */
#define DBUS_INTERFACE_NAME   "velmora.zel.Tuneweave"
#define DBUS_METHOD_API       "API"      /* point-to-point command (method call) */
#define DBUS_SIGNAL_NOTIFY    "Notify"   /* broadcast (signal) */
#define DBUS_MATCH_RULE_FMT   "type='signal', interface='%s'"
/* A text of this length or more is never sent and never accepted. */
#define DBUS_MSG_MAX_PAD_SIZE (0x200000)

typedef struct ModInfo {
    int32_t modId;
    const char *pObjPath;
    const char *pBusName;
} ModInfo;

/* One received command as the module program sees it. */
typedef struct BusMsgRecord {
    uint32_t srcModId;   /* sender's module identifier */
    uint32_t dstMask;    /* addressee's bit; 0xFFFFFFFF for a broadcast */
    uint32_t busCmd;     /* command number */
    uint32_t msgSize;    /* text length without terminator */
    int32_t reserved;    /* always 0 */
    char *pMsgText;      /* NUL-terminated text, "" when none */
    int32_t msgKind;     /* 0 point-to-point, 1 broadcast */
} BusMsgRecord;

/* Workday calendar sent by the controller (JSON record kind 8). */
typedef struct WorkDayRecord {
    int32_t synced;           /* 1 once a calendar has been received */
    int32_t year;             /* e.g. 2018; 0 or less: no calendar */
    uint8_t dayFlags[366];    /* by tm_yday: 0 working day, else day off */
} WorkDayRecord;

typedef void (*OnBusMsgCallback)(uv_loop_t *pLoop, DBusConnection *pConn, BusMsgRecord *pMsg);
typedef void (*OnKeyEventCallback)(uint16_t type, uint16_t code, int32_t value);
typedef void (*OnDaemonCallback)(int modId, int status);

/* The engine's one runtime record per process. */
typedef struct LibuvDBusParam {
    uv_loop_t *pLoop;
    uv_loop_t *pBusLoop;
    DBusConnection *pConn;
    int32_t modId;
    const char *pBusName;
    const char *pObjPath;
    OnBusMsgCallback pOnMsgCb;
    OnKeyEventCallback pOnKeyCb;
    OnDaemonCallback pOnDaemonCb;
    void *pCfgEnv;
} LibuvDBusParam;

/* Command numbers the engine consumes or sends itself. */
#define BUS_CMD_CFG_FIRST       (0x900)   /* 2304..2309, point-to-point: configuration */
#define BUS_CMD_CFG_LAST        (0x905)
#define BUS_CMD_CFG_NOTIFY      (0x906)   /* broadcast: dropped */
#define BUS_CMD_WIFI_STATUS     (0xB07)   /* broadcast: Wi-Fi status, JSON kind 13 */
#define BUS_CMD_WORKDAY_REQUEST (0xF100)  /* to the controller: calendar request, JSON kind 8 */
#define BUS_CMD_WORKDAY_ANSWER  (0xF101)  /* point-to-point: the calendar, JSON kind 8 */
#define BUS_CMD_LOG_CONFIG      (0xF300)  /* either form: log configuration, JSON kind 12 */

/* Result of an asynchronous JSON send, called on a libuv worker thread. */
typedef void (*OnSendDoneCallback)(int result);

/* ---- Start-up and the loop ----------------------------------------------- */
/** Starts the module: waits for the end of boot, starts the log and joins the session bus.
 *
 * In order: waits without a time limit until the boot-state file
 * /tmp/booting_state (under $ZEL_ROOT) reads "done"; CfgFileInit; the log
 * (ZEL_InitLOG with the bus name's last part as tag, ZEL_EnableLogLevel(0x1F,
 * 1), ZEL_RunLogService) and its banner; the server mode; then the session bus
 * under pBusName, coupled to pLoop, with the broadcast match rule and the
 * filter. Then the key reader (when pOnKeyCb is given), the heartbeat daemon,
 * InetInit and EvpSystemInit. pOnMsgCb NULL selects polling mode
 * (DBusGetMessage); pOnKeyCb NULL leaves the key device closed; pReserved is
 * not used. A pBusName outside the module table still starts, as identifier 0
 * with no object path, with a LOG_Warn line ("Bus name %s is not in the module
 * table: ..."): receivers drop its commands as forged and its broadcasts fail
 * with -10. A failure undoes nothing done before it; a second call starts over.
 *
 * Returns: the connection, with *pErrno as it was; or NULL with *pErrno set: -1
 * (ZEL_BUS_BAD_ARGUMENT) pLoop or pBusName NULL (pErrno NULL: NULL and no
 * code), -3 (ZEL_BUS_NO_SESSION_BUS) no session bus, -5
 * (ZEL_BUS_NAME_NOT_OWNED) the name cannot be owned, -6 (ZEL_BUS_WATCH_REFUSED)
 * libdbus refused the watch functions, -7 (ZEL_BUS_TIMEOUT_REFUSED) the timeout
 * functions, -8 (ZEL_BUS_MATCH_REFUSED) the match rule or the name-owner
 * subscription was refused, -9 (ZEL_BUS_FILTER_REFUSED) the filter could not be
 * added, -20 (ZEL_BUS_NO_MEMORY) memory ran out. Each but -20 is logged at
 * LOG_Error.
 * Threads: once per process, on the thread that will run the loop, before the
 * loop runs. pOnMsgCb and pOnKeyCb then run on the loop's thread, with no lock
 * of the engine held, so they may send, log and look up the calendar.
 * Ownership: the connection belongs to the engine for the life of the process:
 * do not unref or close it. In pOnMsgCb the record and its text are the
 * engine's and valid only during the call (copy what you keep).
 * Example: examples/controller.c (main); examples/bus_module.c (polling);
 * docs/bus.md, "Start-up".
 * See also: RunUVLoop, DBusGetMessage, DBusSendToCommand, DBusWithLibuvCfgInit.
 */
ZEL_API DBusConnection *DBusWithLibuvInit(uv_loop_t *pLoop, const char *pBusName, OnBusMsgCallback pOnMsgCb,
                                          void *pReserved, OnKeyEventCallback pOnKeyCb, int *pErrno);

/** Hands four values to the configuration store and keeps the first in the runtime record.
 *
 * Calls CfgGlobalEnvInit(a, b, c, d), then stores a as pCfgEnv of the runtime
 * record. Start-up clears the record, so call it after DBusWithLibuvInit.
 *
 * Returns: 0, or -1 (ZEL_BUS_BAD_ARGUMENT) when a is NULL (the store has been
 * called all the same).
 * Threads: the loop's thread, after start-up (the record is read by others
 * without a lock).
 * Ownership: the four pointers stay the caller's; the engine keeps a, so it
 * must live as long as the process.
 * Example: docs/bus.md, "Start-up".
 * See also: DBusWithLibuvInit, CfgGlobalEnvInit, DBusLibuvGetRuntime.
 */
ZEL_API int DBusWithLibuvCfgInit(void *a, void *b, void *c, void *d);

/** Runs the engine's loop for ever.
 *
 * Runs uv_run(UV_RUN_ONCE) while the loop reports work, then
 * uv_run(UV_RUN_NOWAIT), again and again. In the default paced mode an idle
 * handle sleeps 1 ms at every turn; with Global.Bus.EventDriven set the loop
 * waits in its poll phase until something happens. A program may run the loop
 * itself with uv_run(loop, UV_RUN_DEFAULT) instead (and end it with uv_stop).
 *
 * Returns: never, once the engine runs. Before a successful DBusWithLibuvInit
 * it logs "RunUVLoop: the engine is not started" at LOG_Error and returns at
 * once.
 * Threads: the thread that called DBusWithLibuvInit: it becomes the loop's
 * thread, where every callback of the engine, of the timers and of the network
 * engine runs.
 * Ownership: nothing is handed out.
 * Example: examples/controller.c (main); docs/bus.md, "The loop".
 * See also: DBusWithLibuvInit, GetDBusDefaultLoop.
 */
ZEL_API void RunUVLoop(void);

/** Whether a disconnect of the controller pauses the heartbeat notice for a second.
 *
 * When the heartbeat daemon reports that the controller disconnected, the
 * notice (logged at LOG_Error) sleeps one second while this is on. The default
 * is on.
 *
 * Returns: nothing.
 * Threads: any thread (the switch is atomic).
 * Ownership: nothing is handed out.
 * Example: docs/bus.md, "Heartbeat".
 * See also: HeartDaemonInit.
 */
ZEL_API void SetHBLAutoExit(int enable);

/** Asks the controller's local HTTP service for the server mode.
 *
 * Runs "curl --silent http://127.0.0.1:1705/httpenv/999 | grep 'env:' | awk
 * '{print $3}'" through the shell (GetShellExecResult) and reads the number it
 * prints. Start-up uses it when the configuration has no server mode.
 *
 * Returns: the number printed, with *pErr 0; defaultMode with *pErr -2
 * (ZEL_BUS_SERVER_MODE_NO_ANSWER) when nothing was printed, or -1013
 * (ZEL_BUS_SERVER_MODE_NOT_A_NUMBER) when the output is not a number (no
 * digits, out of int range). pErr may be NULL.
 * Threads: any thread; it blocks while the shell command runs (up to curl's own
 * time-outs).
 * Ownership: nothing is handed out.
 * Example: docs/bus.md, "Start-up".
 * See also: SetCurrentServerMode, GetShellExecResult.
 */
ZEL_API int GetServerModeFromCC(int defaultMode, int *pErr);

/* ---- Sending ---------------------------------------------------------------- */
/** Sends a point-to-point command to a module.
 *
 * The command goes to the module named pBusName as a method call "API" of
 * DBUS_INTERFACE_NAME with the no-reply flag; the receiver takes it only when
 * the mask is exactly its bit. pConn NULL is the engine's connection; pText
 * NULL is sent as "". The sender is always the own module. No answer is
 * awaited: 0 means libdbus has queued it, not that the target exists. Two
 * commands sent in a row from one thread arrive in that order. In the paced
 * mode a successful send ends with a 100 us sleep of the calling thread.
 *
 * Returns: 0 when queued; -20 (ZEL_BUS_NO_MEMORY) no memory for the text, -10
 * (ZEL_BUS_NO_SUCH_MODULE) pBusName NULL or not in the module table, -1
 * (ZEL_BUS_SEND_TOO_LONG) a text of DBUS_MSG_MAX_PAD_SIZE (2097152) bytes or
 * more, -11 (ZEL_BUS_NOT_QUEUED) not queued (a text that is not UTF-8, no
 * connection before start-up, libdbus refused). Each failure is logged at
 * LOG_Error.
 * Threads: any thread; libdbus serialises the connection.
 * Ownership: pBusName and pText are only read during the call.
 * Example: examples/controller.c (OnCommand); examples/bus_module.c;
 * docs/bus.md, "Sending".
 * See also: DBusBoardcastCommand, DBusJsonSendToCommand,
 * DBusJsonSendToCommandAsync.
 */
ZEL_API int DBusSendToCommand(DBusConnection *pConn, const char *pBusName, uint32_t busCmd, const char *pText);

/** Broadcasts a command to the modules of a mask.
 *
 * The command goes out as a signal "Notify" of DBUS_INTERFACE_NAME; every
 * module whose bit (MODULE_BIT) is in dstMask takes it (0xFFFFFFFF: all, 0:
 * none), never the sender itself. pConn NULL is the engine's connection; pText
 * NULL is "". The name is spelled "Boardcast".
 *
 * Returns: 0 when queued; -12 (ZEL_BUS_BROADCAST_TOO_LONG) a text of
 * DBUS_MSG_MAX_PAD_SIZE bytes or more (checked first, logged at LOG_Error), -10
 * (ZEL_BUS_NO_SUCH_MODULE) no own object path (before start-up, or started
 * under a name outside the module table), -11 (ZEL_BUS_NOT_QUEUED) not queued
 * (not UTF-8, no connection, libdbus refused).
 * Threads: any thread.
 * Ownership: pText is only read during the call.
 * Example: examples/alarm.c (OnRing); docs/bus.md, "Sending".
 * See also: DBusSendToCommand, DBusJsonBoardcastCommand.
 */
ZEL_API int DBusBoardcastCommand(DBusConnection *pConn, uint32_t dstMask, uint32_t busCmd, const char *pText);

/** Converts a record to JSON and sends it point-to-point, or broadcasts it.
 *
 * The record pData of JSON kind jsonType is converted by Struct2Json(pData,
 * jsonType, jsonOpt, &err), then sent with DBusSendToCommand (or
 * DBusBoardcastCommand). Kinds 8 (WorkDayRecord), 12 (LogConfigUpdate) and 13
 * (WifiStatusRecord) are built in; JsonRegisterType adds others.
 *
 * Returns: the send's result, or the converter's error as it is, with nothing
 * sent: -22 (ZEL_JSON_INVALID) a bad record or a missing field, -34
 * (ZEL_JSON_OUT_OF_RANGE) a value outside its field, -95 (ZEL_JSON_UNSUPPORTED)
 * a kind nobody converts, -12 (ZEL_JSON_NO_MEMORY) no memory (for the broadcast
 * -12 is also ZEL_BUS_BROADCAST_TOO_LONG, the size). A converter that gives no
 * text and no error gives 0 and sends nothing.
 * Threads: any thread.
 * Ownership: pData is only read; the JSON text is freed before the return.
 * Example: examples/controller.c (AnswerCalendar, OnWifiTimer); docs/bus.md,
 * "Sending".
 * See also: DBusSendToCommand, DBusBoardcastCommand, Struct2Json,
 * JsonRegisterType.
 */
ZEL_API int DBusJsonSendToCommand(DBusConnection *pConn, const char *pBusName, uint32_t busCmd, int jsonType,
                                  void *pData, int jsonOpt);
ZEL_API int DBusJsonBoardcastCommand(DBusConnection *pConn, uint32_t dstMask, uint32_t busCmd, int jsonType,
                                     void *pData, int jsonOpt);

/** Converts and sends a record on libuv's worker pool, then reports.
 *
 * Copies dataSize bytes of pData (NULL: none) and queues a job on the engine's
 * loop; a worker thread converts the copy as DBusJsonSendToCommand does, sends
 * it with DBusSendToCommand and calls pOnDone(result). With pOnDone NULL
 * nothing is converted or sent. The job holds one pool thread while it runs (4
 * unless UV_THREADPOOL_SIZE says otherwise; the key reader holds one).
 *
 * Returns: always 0.
 * Errors: pOnDone gets 0, a code of DBusSendToCommand, or the converter's code.
 * When the engine is not started (-11, ZEL_BUS_NOT_QUEUED) or memory runs out
 * (-20, ZEL_BUS_NO_MEMORY) it is called at once, on the caller's thread, with
 * "Send Message Error" logged.
 * Threads: the loop's thread only (libuv queues work only from there): the
 * message callback, a timer, or the main thread before the loop runs; never a
 * polling or worker thread. pOnDone runs on a libuv worker thread, not the
 * loop's: use only thread-safe calls there.
 * Ownership: the data is copied (the engine frees the copy); pBusName is not
 * copied and must stay valid until pOnDone has run.
 * Example: examples/bus_module.c (AskCalendar); docs/bus.md, "Sending".
 * See also: DBusJsonSendToCommand, DBusSendToCommand.
 */
ZEL_API int DBusJsonSendToCommandAsync(DBusConnection *pConn, const char *pBusName, uint32_t busCmd, int jsonType,
                                       void *pData, size_t dataSize, OnSendDoneCallback pOnDone, int jsonOpt);

/* ---- Polling ---------------------------------------------------------------- */
/** Takes the oldest queued command in polling mode.
 *
 * In polling mode (DBusWithLibuvInit with pOnMsgCb NULL) the engine queues
 * every command addressed to the module. This takes the head of the queue and
 * processes it as callback mode would: a command the engine consumes
 * (configuration, Wi-Fi status, calendar, log configuration) takes effect here
 * and gives NULL. While the queue holds more than Global.Bus.PollQueueMaxBytes
 * (8 MiB) the engine stops reading the bus; it reads again once this brings the
 * queue below half of it.
 *
 * Returns: the command, or NULL: nothing queued, callback mode, or the head was
 * consumed or dropped by the engine (a consumed command, a size that does not
 * match its text, no memory for the record). It does not wait: poll it from a
 * loop of your own.
 * Threads: any thread (usually the module's own polling thread); the effect of
 * a consumed command runs on that thread.
 * Ownership: the record and its text are the caller's: release them with
 * DBusMsgCleanup.
 * Example: examples/bus_module.c (Poller); docs/bus.md, "Receipt".
 * See also: DBusMsgCleanup, DBusWithLibuvInit.
 */
ZEL_API BusMsgRecord *DBusGetMessage(void);

/** Releases a command taken with DBusGetMessage.
 *
 * Frees the record and its text; NULL does nothing.
 *
 * Returns: nothing.
 * Threads: any thread.
 * Ownership: pMsg must come from DBusGetMessage and is gone after the call;
 * never pass the record of a message callback.
 * Example: examples/bus_module.c (Poller).
 * See also: DBusGetMessage.
 */
ZEL_API void DBusMsgCleanup(BusMsgRecord *pMsg);

/* ---- Workday calendar -------------------------------------------------------- */
/** Whether a day is a working day in the controller's calendar.
 *
 * year counts from 1900 as tm_year (0 or less: this year), day from 0 as
 * tm_yday (negative: today). Without a calendar, or with one of another year,
 * it sends a calendar request to the controller (BUS_CMD_WORKDAY_REQUEST, on
 * the calling thread) and answers with a code; the answer replaces the calendar
 * when it arrives (in polling mode: when DBusGetMessage takes it).
 *
 * Returns: 1 a working day, 0 a day off; -1 (ZEL_BUS_WORKDAY_BAD_DAY) day above
 * 365 (LOG_Error, nothing sent), -31 (ZEL_BUS_WORKDAY_NO_CALENDAR) no calendar
 * yet (logged at the 1st, 11th, 21st ... such lookup), -2
 * (ZEL_BUS_WORKDAY_OTHER_YEAR) the calendar is of another year (logged).
 * Threads: any thread; lookups and the replacement are serialised by the
 * calendar's lock.
 * Ownership: nothing is handed out.
 * Example: examples/alarm.c; examples/bus_module.c; docs/bus.md, "Workday
 * calendar".
 * See also: IsHolidayDBSynced, AlarmTimerAdd.
 */
ZEL_API int CurrentIsWorkDay(int year, int day);

/** Whether the controller has sent a calendar.
 *
 * Returns: 1 once an answer has been received (also one whose year is 0, which
 * still counts as no calendar for CurrentIsWorkDay), else 0. Start-up clears
 * it.
 * Threads: any thread.
 * Ownership: nothing is handed out.
 * Example: docs/bus.md, "Workday calendar".
 * See also: CurrentIsWorkDay.
 */
ZEL_API int IsHolidayDBSynced(void);

/* ---- Module vocabulary ------------------------------------------------------- */
/** The own module identifier.
 *
 * Returns: the MODULE_NAME row of the bus name given at start-up; 0 (the
 * controller's) before start-up and for a name outside the module table.
 * Threads: any thread.
 * Ownership: nothing is handed out.
 * Example: docs/bus.md, "Modules and names".
 * See also: DBusLibuvGetRuntime, ModuleNameToString.
 */
ZEL_API int DBusLibGetModName(void);

/** The engine's runtime record.
 *
 * Returns: the record once DBusWithLibuvInit has succeeded, else NULL.
 * Threads: any thread; start-up alone writes it (DBusWithLibuvCfgInit sets
 * pCfgEnv), so read it only after start-up.
 * Ownership: the record belongs to the engine for the life of the process: read
 * it, never change or free it.
 * Example: docs/bus.md, "Start-up".
 * See also: DBusLibGetModName, GetDBusDefaultLoop.
 */
ZEL_API LibuvDBusParam *DBusLibuvGetRuntime(void);

/** The engine's loop, or libuv's default loop before the engine runs.
 *
 * Returns: the loop given to DBusWithLibuvInit once it has succeeded, else
 * uv_default_loop(). InetInit starts the network engine on it.
 * Threads: any thread may ask; the loop's handles are touched on its own thread
 * only.
 * Ownership: the loop is the program's (or libuv's); never close it while the
 * engine runs.
 * Example: docs/network.md, "Engine".
 * See also: DBusWithLibuvInit, InetInit.
 */
ZEL_API uv_loop_t *GetDBusDefaultLoop(void);

/** The last Wi-Fi status the controller broadcast.
 *
 * Set by each BUS_CMD_WIFI_STATUS broadcast (JSON kind 13): 1 when its
 * wifiConnStatus is non-zero, else 0. The log sends its UDP datagrams only
 * while it is 0.
 *
 * Returns: 1 or 0; 0 before the first broadcast.
 * Threads: any thread (atomic).
 * Ownership: nothing is handed out.
 * Example: examples/player.c; examples/bus_module.c; docs/bus.md, "Receipt".
 * See also: DBusJsonBoardcastCommand.
 */
ZEL_API int GetCurrWIFIConnStatus(void);

#ifdef __cplusplus
}
#endif

#endif /* ZEL_BUS_H */
