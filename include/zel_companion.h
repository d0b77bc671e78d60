/* The device's companion libraries as the framework calls them: configuration
 * store, record-to-JSON converter, device services, server address book,
 * heartbeat daemon and skin catalogue. On the host libzelcompanion.so provides
 * them; on the device the device's own libraries do. */
#ifndef ZEL_COMPANION_H
#define ZEL_COMPANION_H

#include <stdint.h>

#include "zel_export.h"
#include "zel_result.h"

#ifdef __cplusplus
extern "C" {
#endif

/* ---- Configuration store ------------------------------------------------ */
/* Keys are dotted paths such as "Global.Log.Level". */
ZEL_API int CfgFileInit(void);
ZEL_API int CfgGlobalEnvInit(void *a, void *b, void *c, void *d);
ZEL_API int CfgGetIntValueV1(const char *pTags, int defValue, int *pErr);
ZEL_API int CfgGetIntValueV2(const char *pTags, int defValue, int *pErr);
ZEL_API int CfgGetIntValue(const char *pTags, int defValue);
ZEL_API int CfgGetBoolValue(const char *pTags, int defValue);
ZEL_API const char *CfgGetStringValue(const char *pTags, const char *pDefValue);
/* Configuration commands 2304 to 2309 from another module: 2304 sets
 * {"key": ..., "value": ...} in memory, 2305 removes {"key": ...}, 2306 reloads
 * the files, 2307 saves the configuration; 2308 and 2309 are reserved. */
ZEL_API int OnCfgMsgProcess(int srcModId, int busCmd, const char *pJsonStr);

/* ---- Record-to-JSON converter ------------------------------------------- */
/* Record kinds the framework itself converts. */
#define JSON_WORKDAY_TYPE      8   /* WorkDayRecord (zel_bus.h) */
#define JSON_LOG_CONFIG_TYPE   12  /* LogConfigUpdate (zel_log.h) */
#define JSON_WIFI_STATUS_TYPE  13  /* WifiStatusRecord below */

/* Wi-Fi status broadcast record: the framework reads only its first member. */
typedef struct WifiStatusRecord {
    int32_t wifiConnStatus;
} WifiStatusRecord;

/* Returns a malloc'ed record (free() it) or NULL; *pErr 0 on success. */
ZEL_API void *Json2Struct(const char *pJsonStr, int type, int option, int *pErr);
/* Returns a malloc'ed JSON text (free() it) or NULL; *pErr 0 on success. */
ZEL_API char *Struct2Json(void *pStruct, int type, int option, int *pErr);

/* A module's own record kinds: decode returns a malloc'ed record or NULL,
 * encode a malloc'ed text or NULL; both set *pErr (0 on success). */
typedef void *(*JsonDecodeFn)(const char *pJsonStr, int option, int *pErr);
typedef char *(*JsonEncodeFn)(const void *pStruct, int option, int *pErr);
/* Registers (or replaces) a kind; 0, or -22 for a kind the framework owns or
 * a missing function. */
ZEL_API int JsonRegisterType(int type, JsonDecodeFn decode, JsonEncodeFn encode);

/* ---- Device and system services ----------------------------------------- */
/* Runs pCmd through /bin/sh; *pResult gets its malloc'ed standard output (or
 * stays NULL when it printed nothing). Returns the command's exit status, or
 * a negative errno. */
ZEL_API int GetShellExecResult(const char *pCmd, char **pResult);
ZEL_API const char *GetCurrentVersion(void);
ZEL_API const char *GetCpuChipId(void);
ZEL_API const char *GetCpuSerial(void);
ZEL_API uint64_t GetPartitionFreeSize(const char *pPartPath);
ZEL_API int CopyFile(const char *pSrcPath, const char *pDstPath);
ZEL_API int EvpSystemInit(void);

/* ---- Server address book ------------------------------------------------ */
#define DEBUG_MODE    0
#define TEST_MODE     1
#define PUBLISH_MODE  2
#define MAX_MODE      3

/* URL indices of a server set: 0 web services, 1 firmware updates, 2 resource
 * downloads, 3 device reports, 4 log upload. */
#define SERVER_ADDR_LOG_UPLOAD 4   /* index of the log upload URL */

ZEL_API int SetCurrentServerMode(int mode);
ZEL_API int DumpCurServerAddr(const char *pTags);
ZEL_API const char *GetCurServerAddr(int index);

/* ---- Heartbeat daemon --------------------------------------------------- */
/* status 0: the module connected; non-zero: it disconnected. */
typedef void (*HeartDaemonCallback)(int modId, int status);
ZEL_API int HeartDaemonInit(int modId, int timeoutMs, HeartDaemonCallback cb);
ZEL_API int HeartDaemonUpgrade(int modId);
ZEL_API const char *ModuleNameToString(int modId);

/* ---- Skin catalogue ----------------------------------------------------- */
typedef struct SkinItem {
    int32_t resType;
    const char *resVersion;
    const char *keyName;
    const char *localPath;
    const char *md5Chksum;
} SkinItem;

ZEL_API uint32_t SkinsDefaultSize(void);
/* The entry with that id, owned by the catalogue for the life of the process, or NULL. */
ZEL_API const SkinItem *SkinsItemById(int id);

#ifdef __cplusplus
}
#endif

#endif /* ZEL_COMPANION_H */
