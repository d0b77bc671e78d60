/* Message bus engine: module table, runtime record, received-command record and
 * the wire constants of the session bus. */
#ifndef ZEL_BUS_H
#define ZEL_BUS_H

#include <stdint.h>
#include <uv.h>
#include <dbus/dbus.h>

#include "zel_export.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Module identifiers: the row index of the module table. A module's bit in a
 * target mask is 1 << its identifier. */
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
