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
/** Loads the configuration file and its fallback copy, replacing what was loaded.
 *
 * Reads /etc/zel/zel.cfg and /etc/zel/zel.default.cfg (under $ZEL_ROOT), both
 * libconfig files. A file that does not load leaves its getters answering their
 * defaults; a syntax error is reported on standard error with its line. Call it
 * again to reload. DBusWithLibuvInit calls it.
 *
 * Returns: 0 when the configuration loaded; -2 (-ENOENT) missing or unreadable;
 * -22 (-EINVAL) a syntax error; -12 (-ENOMEM), leaving what was loaded.
 * Threads: any thread; the getters may run meanwhile.
 * Ownership: the store keeps what it loads.
 * Example: companion/README.md, "Configuration store".
 * See also: CfgGetIntValue, CfgGetStringValue, OnCfgMsgProcess.
 */
ZEL_API int CfgFileInit(void);

/** Keeps the four values of the device's configuration environment.
 *
 * The host build keeps them and has no use for them.
 *
 * Returns: 0.
 * Threads: any thread.
 * Ownership: the pointers stay the caller's; they are kept, not read.
 * Example: companion/README.md, "Configuration store".
 * See also: DBusWithLibuvCfgInit.
 */
ZEL_API int CfgGlobalEnvInit(void *a, void *b, void *c, void *d);

/** Reads an integer setting, with the reason when there is none.
 *
 * CfgGetIntValueV1 reads the configuration, CfgGetIntValueV2 the fallback copy
 * only. pTags is a libconfig path (names joined by dots, [n] for an element).
 *
 * Returns: the integer at pTags with *pErr 0; otherwise defValue with *pErr -61
 * (-ENODATA, nothing loaded), -2 (-ENOENT, no such key), -22 (-EINVAL, a NULL
 * or empty key, not an integer) or -34 (-ERANGE, a 64-bit value outside int).
 * pErr may be NULL.
 * Threads: any thread, at any time (before CfgFileInit too).
 * Ownership: nothing is handed out.
 * Example: companion/README.md, "Configuration store".
 * See also: CfgGetIntValue, CfgFileInit.
 */
ZEL_API int CfgGetIntValueV1(const char *pTags, int defValue, int *pErr);
ZEL_API int CfgGetIntValueV2(const char *pTags, int defValue, int *pErr);

/** Reads an integer or a boolean setting, or the default.
 *
 * CfgGetIntValue is CfgGetIntValueV1 without the error. CfgGetBoolValue gives 1
 * or 0 for a libconfig boolean or an integer (non-zero is true).
 *
 * Returns: the setting, or defValue when it is missing or of another type.
 * Threads: any thread, at any time.
 * Ownership: nothing is handed out.
 * Example: companion/README.md, "Configuration store".
 * See also: CfgGetIntValueV1, CfgGetStringValue.
 */
ZEL_API int CfgGetIntValue(const char *pTags, int defValue);
ZEL_API int CfgGetBoolValue(const char *pTags, int defValue);

/** Reads a text setting, or the default.
 *
 * Returns: the text at pTags, or pDefValue (which may be NULL) when it is not a
 * text or memory ran out.
 * Threads: any thread, at any time.
 * Ownership: the text belongs to the store: never free it. It stays valid until
 * CfgGetStringValue has returned two other texts for the same setting (at least
 * two changes of its value), or, once a remove or a reload takes the setting
 * away, until the second remove or reload after that. Copy a text kept longer.
 * Example: companion/README.md, "Configuration store".
 * See also: CfgGetIntValue.
 */
ZEL_API const char *CfgGetStringValue(const char *pTags, const char *pDefValue);

/** Applies a configuration command from another module.
 *
 * The bus engine hands it every point-to-point command 2304 to 2309: 2304 sets
 * {"key": ..., "value": ...} (a scalar) in memory, 2305 removes {"key": ...},
 * 2306 reloads the files (CfgFileInit), 2307 saves the configuration in memory
 * over the file (through a temporary file and a rename; a failed save leaves
 * the old file); 2308 and 2309 are reserved. A key of a set or remove has 1 to
 * 16 names of letters, digits, '-', '_' or '*'.
 *
 * Returns: 0; -22 (-EINVAL) for a sender outside 0 to 23, a command outside
 * 2304 to 2309, a text that is no such object, a key outside the rules, a value
 * that is no scalar, a save whose text would not load again; -2 (-ENOENT) for a
 * key to remove that is not there or a save into a missing folder; -61
 * (-ENODATA) a save with nothing loaded; -5 (-EIO) a save not written whole;
 * -40 (-ELOOP) too many links; -95 (-ENOTSUP) for 2308 and 2309; another
 * negative errno of the file system; -12 (-ENOMEM). The bus engine ignores the
 * result.
 * Threads: any thread (the bus engine calls it on the loop's thread, or on the
 * polling thread in polling mode).
 * Ownership: pJsonStr is only read.
 * Example: companion/README.md, "Configuration commands (bus commands 2304 to
 * 2309)"; docs/tools.md, "zelctl".
 * See also: CfgFileInit, CfgGetIntValue.
 */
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

/** Converts a JSON text to a record, or a record to a JSON text.
 *
 * The kind selects the record: 8 WorkDayRecord, 12 LogConfigUpdate, 13
 * WifiStatusRecord, and those a module registered (JsonRegisterType). Members
 * the record does not know are ignored; integers must be JSON integers. option
 * is not used by the built-in kinds and passes through to a module's converter.
 *
 * Returns: a new record (Json2Struct) or a new text (Struct2Json), or NULL.
 * Errors: *pErr (pErr may be NULL): 0 on success; -22 (ZEL_JSON_INVALID,
 * -EINVAL) a NULL argument, a text that is not a JSON object, a missing member
 * or one of the wrong type; -34 (ZEL_JSON_OUT_OF_RANGE, -ERANGE) a value
 * outside its field; -95 (ZEL_JSON_UNSUPPORTED, -ENOTSUP) nobody converts that
 * kind; -12 (ZEL_JSON_NO_MEMORY, -ENOMEM).
 * Threads: any thread.
 * Ownership: the result is the caller's: release it with free().
 * Example: companion/README.md, "Record-to-JSON converter".
 * See also: JsonRegisterType, DBusJsonSendToCommand.
 */
ZEL_API void *Json2Struct(const char *pJsonStr, int type, int option, int *pErr);
ZEL_API char *Struct2Json(void *pStruct, int type, int option, int *pErr);

/* A module's own record kinds: decode returns a malloc'ed record or NULL,
 * encode a malloc'ed text or NULL; both set *pErr (0 on success). */
typedef void *(*JsonDecodeFn)(const char *pJsonStr, int option, int *pErr);
typedef char *(*JsonEncodeFn)(const void *pStruct, int option, int *pErr);
/** Registers a module's own record kind with the converter, or replaces it.
 *
 * decode returns a malloc'ed record or NULL, encode a malloc'ed text or NULL;
 * both set *pErr (0 on success). A converter that returns NULL without an error
 * is reported as -22.
 *
 * Returns: 0, or -22 (ZEL_JSON_INVALID, -EINVAL) for a kind the framework owns
 * (8, 12, 13) or a NULL function.
 * Threads: any thread; the converters run on the thread that converts.
 * Ownership: the functions must stay callable for the life of the process.
 * Example: companion/README.md, "Record-to-JSON converter".
 * See also: Json2Struct, DBusJsonSendToCommand.
 */
ZEL_API int JsonRegisterType(int type, JsonDecodeFn decode, JsonEncodeFn encode);

/* ---- Device and system services ----------------------------------------- */
/** Runs a shell command and collects its standard output.
 *
 * Runs pCmd through /bin/sh (popen) and collects all of its standard output,
 * byte for byte; standard error is not collected. It waits for the command.
 *
 * Returns: the command's exit status (128 + the signal number for a command
 * ended by a signal), -22 (-EINVAL) for a NULL argument, or another negative
 * errno.
 * Threads: any thread, also while other threads hold locks (the shell is
 * started with posix_spawn); it blocks until the command ends.
 * Ownership: *pResult is set on every return: a malloc'ed, NUL-terminated text
 * (release it with free()), or NULL when the command printed nothing.
 * Example: companion/README.md, "Device services".
 * See also: GetServerModeFromCC.
 */
ZEL_API int GetShellExecResult(const char *pCmd, char **pResult);

/** The device's identity texts: firmware version, CPU chip and CPU serial.
 *
 * GetCurrentVersion: Device.Version from the configuration, else the library's
 * own version. GetCpuChipId: Device.CpuChipId, else the Hardware line of
 * /proc/cpuinfo, else "unknown". GetCpuSerial: Device.CpuSerial, else the
 * Serial line of /proc/cpuinfo, else "0000000000000000". The settings are read
 * at each call, so a reload takes effect at once.
 *
 * Returns: the text, never NULL.
 * Threads: any thread.
 * Ownership: the library's: never free it; each text stays valid for the life
 * of the process.
 * Example: companion/README.md, "Device services".
 * See also: CfgFileInit.
 */
ZEL_API const char *GetCurrentVersion(void);
ZEL_API const char *GetCpuChipId(void);
ZEL_API const char *GetCpuSerial(void);

/** The bytes an unprivileged process may still write on a file system.
 *
 * Returns: f_bavail * f_frsize of statvfs(pPartPath), or 0 when the path cannot
 * be looked at.
 * Threads: any thread.
 * Ownership: nothing is handed out.
 * Example: companion/README.md, "Device services".
 * See also: InetHttpDlFileAsync.
 */
ZEL_API uint64_t GetPartitionFreeSize(const char *pPartPath);

/** Copies a regular file so that the destination is never seen half written.
 *
 * The copy goes to a hidden temporary file in the destination's folder, keeps
 * the source's permission bits, is flushed and renamed over pDstPath. Anything
 * but a regular file as source is refused at once (a FIFO never blocks it);
 * links at the destination are followed, a folder or another kind of file there
 * is refused before anything is written.
 *
 * Returns: 0 or a negative errno: -2 (-ENOENT) a missing source or destination
 * folder, -21 (-EISDIR) a folder, -22 (-EINVAL) no regular file or a NULL or
 * empty path, -40 (-ELOOP) more than 40 links, -12 (-ENOMEM), another of the
 * file system.
 * Threads: any thread; it blocks until the copy is done.
 * Ownership: the paths are only read.
 * Example: companion/README.md, "Device services".
 * See also: InetHttpDlFileAsync.
 */
ZEL_API int CopyFile(const char *pSrcPath, const char *pDstPath);

/** Prepares the device's digest engine.
 *
 * The host build has none to prepare. DBusWithLibuvInit calls it last.
 *
 * Returns: 0.
 * Threads: any thread.
 * Ownership: nothing is handed out.
 * Example: companion/README.md, "Device services".
 * See also: DBusWithLibuvInit.
 */
ZEL_API int EvpSystemInit(void);

/* ---- Server address book ------------------------------------------------ */
#define DEBUG_MODE    0
#define TEST_MODE     1
#define PUBLISH_MODE  2
#define MAX_MODE      3

/* URL indices of a server set: 0 web services, 1 firmware updates, 2 resource
 * downloads, 3 device reports, 4 log upload. */
#define SERVER_ADDR_LOG_UPLOAD 4   /* index of the log upload URL */

/** Selects the server set: DEBUG_MODE, TEST_MODE or PUBLISH_MODE.
 *
 * Returns: 0, or -22 (-EINVAL) for a mode outside 0 to 2 (the selection stays).
 * Threads: any thread (atomic).
 * Ownership: nothing is handed out.
 * Example: companion/README.md, "Server address book".
 * See also: GetCurServerAddr, GetServerModeFromCC.
 */
ZEL_API int SetCurrentServerMode(int mode);

/** Prints the current server set to standard output.
 *
 * A line "<label> server addresses (<MODE>):" ("Current" for a NULL pTags),
 * then one line per URL: "  [<index>] <service padded to 10> <URL>".
 *
 * Returns: 0, -5 (-EIO) when standard output cannot be written, -12 (-ENOMEM).
 * Threads: any thread.
 * Ownership: pTags is only read.
 * Example: companion/README.md, "Server address book".
 * See also: GetCurServerAddr.
 */
ZEL_API int DumpCurServerAddr(const char *pTags);

/** A URL of the current server set.
 *
 * index 0 web services, 1 firmware updates, 2 resource downloads, 3 device
 * reports, 4 log upload (SERVER_ADDR_LOG_UPLOAD); each is read from
 * Server.<Debug|Test|Publish>.<Service> when asked, else built in.
 *
 * Returns: the URL, or NULL for an index outside 0 to 4.
 * Threads: any thread.
 * Ownership: the book's: never free it; it stays valid for the life of the
 * process.
 * Example: companion/README.md, "Server address book".
 * See also: SetCurrentServerMode, HttpPostLogFile.
 */
ZEL_API const char *GetCurServerAddr(int index);

/* ---- Heartbeat daemon --------------------------------------------------- */
/* status 0: the module connected; non-zero: it disconnected. */
typedef void (*HeartDaemonCallback)(int modId, int status);

/** Starts the liveness table of the modules.
 *
 * A module counts as alive from one refresh (HeartDaemonUpgrade) until
 * timeoutMs has passed without another; cb (may be NULL) gets status 0 when a
 * module connects, 1 when it disconnects. modId is the own module, which is not
 * watched. A repeated call installs the new callback and timeout with an empty
 * table; the old callback is not called once it returns. DBusWithLibuvInit
 * calls it with 20000 ms.
 *
 * Returns: 0, -22 (-EINVAL) for a module outside 0 to 23 or a timeout of 0 or
 * less, -11 (-EAGAIN) when the worker thread cannot start, -12 (-ENOMEM).
 * Threads: any thread. cb runs on the daemon's worker thread, in the order the
 * changes happened, with no lock of the daemon held: it may block or call the
 * daemon.
 * Ownership: nothing is handed out.
 * Example: companion/README.md, "Heartbeat daemon"; docs/bus.md, "Heartbeat".
 * See also: HeartDaemonUpgrade, SetHBLAutoExit.
 */
ZEL_API int HeartDaemonInit(int modId, int timeoutMs, HeartDaemonCallback cb);

/** Refreshes a module in the liveness table.
 *
 * The first refresh of a module that is not alive reports it connected. The bus
 * engine refreshes the sender of every command it receives.
 *
 * Returns: 0, -22 (-EINVAL) for a module outside 0 to 23, -19 (-ENODEV) before
 * HeartDaemonInit, -12 (-ENOMEM) when the notice cannot be queued.
 * Threads: any thread; it never waits for a callback.
 * Ownership: nothing is handed out.
 * Example: companion/README.md, "Heartbeat daemon".
 * See also: HeartDaemonInit.
 */
ZEL_API int HeartDaemonUpgrade(int modId);

/** The name of a module in the module table.
 *
 * Returns: "controller", "alarm", ..., "wifiDemo"; "Unknown" outside 0 to 23.
 * Threads: any thread.
 * Ownership: a static string: never free it.
 * Example: companion/README.md, "Heartbeat daemon".
 * See also: DBusLibGetModName.
 */
ZEL_API const char *ModuleNameToString(int modId);

/* ---- Skin catalogue ----------------------------------------------------- */
typedef struct SkinItem {
    int32_t resType;
    const char *resVersion;
    const char *keyName;
    const char *localPath;
    const char *md5Chksum;
} SkinItem;

/** The number of ids of the skin catalogue.
 *
 * The catalogue is /etc/zel/skins.json (under $ZEL_ROOT), a JSON array read
 * once: element i is the entry of id i. A missing or malformed file gives an
 * empty catalogue.
 *
 * Returns: the number of elements of the array (ids 0 to that number - 1, some
 * of them perhaps without an entry), 0 for an empty catalogue.
 * Threads: any thread.
 * Ownership: nothing is handed out.
 * Example: companion/README.md, "Skin catalogue"; docs/skins.md, "The catalogue
 * file".
 * See also: SkinsItemById, InitSkinRomDatabase.
 */
ZEL_API uint32_t SkinsDefaultSize(void);

/** The catalogue's entry of an id.
 *
 * An absent or null member gives 0 or a NULL text.
 *
 * Returns: the entry, or NULL for an id out of range or one whose element is no
 * valid entry.
 * Threads: any thread.
 * Ownership: the catalogue's, valid for the life of the process: never change
 * or free it.
 * Example: companion/README.md, "Skin catalogue".
 * See also: SkinsDefaultSize, InitSkinRomDatabase.
 */
ZEL_API const SkinItem *SkinsItemById(int id);

#ifdef __cplusplus
}
#endif

#endif /* ZEL_COMPANION_H */
