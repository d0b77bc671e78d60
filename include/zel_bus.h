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
/* Waits for the end of boot, starts the log and the network engine, joins the
 * session bus as pBusName and couples it to pLoop. pOnMsgCb NULL selects
 * polling (DBusGetMessage); pOnKeyCb NULL leaves the key device closed.
 * A pBusName that is not in the module table still starts, as identifier 0
 * (the controller's) with no object path, and is logged at LOG_Warn ("Bus
 * name %s is not in the module table: ..."): receivers drop its commands as
 * forged and its broadcasts fail with -10.
 * Returns the connection, or NULL with *pErrno set: -1 missing argument, -3 no
 * session bus, -5 the name cannot be owned, -6/-7 watch or timeout functions
 * refused, -8 match rule refused, -9 filter not added. */
ZEL_API DBusConnection *DBusWithLibuvInit(uv_loop_t *pLoop, const char *pBusName, OnBusMsgCallback pOnMsgCb,
                                          void *pReserved, OnKeyEventCallback pOnKeyCb, int *pErrno);
/* Passes the four values to the configuration store; keeps a in the runtime
 * record. -1 when a is NULL, else 0. */
ZEL_API int DBusWithLibuvCfgInit(void *a, void *b, void *c, void *d);
/* Runs the engine's loop for ever: paced by a 1 ms sleep at every turn, or,
 * with Global.Bus.EventDriven set, waiting until something happens. */
ZEL_API void RunUVLoop(void);
/* Whether a reported disconnect of the controller pauses the heartbeat
 * notice for a second (default 1). */
ZEL_API void SetHBLAutoExit(int enable);
/* The server mode from the controller's local HTTP service, or defaultMode
 * with *pErr -2 (no answer) or -1013 (not a number). */
ZEL_API int GetServerModeFromCC(int defaultMode, int *pErr);

/* ---- Sending ---------------------------------------------------------------- */
/* pConn NULL: the engine's connection. pText NULL: "". 0 when queued; -20 no
 * memory, -10 target not in the module table, -1 text of DBUS_MSG_MAX_PAD_SIZE
 * bytes or more, -11 not queued. */
ZEL_API int DBusSendToCommand(DBusConnection *pConn, const char *pBusName, uint32_t busCmd, const char *pText);
/* 0 when queued; -12 text too long, -10 own module not in the table, -11 not queued. */
ZEL_API int DBusBoardcastCommand(DBusConnection *pConn, uint32_t dstMask, uint32_t busCmd, const char *pText);
/* The record converted by Struct2Json, then sent; the converter's error as is. */
ZEL_API int DBusJsonSendToCommand(DBusConnection *pConn, const char *pBusName, uint32_t busCmd, int jsonType,
                                  void *pData, int jsonOpt);
ZEL_API int DBusJsonBoardcastCommand(DBusConnection *pConn, uint32_t dstMask, uint32_t busCmd, int jsonType,
                                     void *pData, int jsonOpt);
/* Copies dataSize bytes of pData, converts and sends on libuv's thread pool and
 * reports to pOnDone there. Returns 0 (nothing happens when pOnDone is NULL). */
ZEL_API int DBusJsonSendToCommandAsync(DBusConnection *pConn, const char *pBusName, uint32_t busCmd, int jsonType,
                                       void *pData, size_t dataSize, OnSendDoneCallback pOnDone, int jsonOpt);

/* ---- Polling ---------------------------------------------------------------- */
/* The oldest queued command for the module (release it with DBusMsgCleanup),
 * or NULL: nothing queued, the head was consumed by the library, or callback
 * mode. While the queue holds more than Global.Bus.PollQueueMaxBytes (8 MiB)
 * the engine stops reading the bus; it reads again below half of it. */
ZEL_API BusMsgRecord *DBusGetMessage(void);
ZEL_API void DBusMsgCleanup(BusMsgRecord *pMsg);

/* ---- Workday calendar -------------------------------------------------------- */
/* year as tm_year (<= 0: this year), day as tm_yday (< 0: today). 1 working
 * day, 0 day off; -1 bad day, -31 no calendar yet, -2 calendar of another
 * year (both ask the controller for it). */
ZEL_API int CurrentIsWorkDay(int year, int day);
/* 1 once the controller has sent a calendar. */
ZEL_API int IsHolidayDBSynced(void);

/* The own module identifier (0 before start-up). */
ZEL_API int DBusLibGetModName(void);
/* The runtime record once the engine runs, else NULL. */
ZEL_API LibuvDBusParam *DBusLibuvGetRuntime(void);
/* The engine's loop once it runs, else uv_default_loop(). */
ZEL_API uv_loop_t *GetDBusDefaultLoop(void);
/* The last Wi-Fi status broadcast: 1 or 0; 0 before the first one. */
ZEL_API int GetCurrWIFIConnStatus(void);

#ifdef __cplusplus
}
#endif

#endif /* ZEL_BUS_H */
