/* Levelled log: front end, output thread control and run-time configuration.
 *
 *   ZEL_InitLOG("alarm", 0, 1);
 *   ZEL_RunLogService();
 *   LOG_EX(LOG_Error, "open %s failed: %d\n", path, err);
 *
 * LOG_EX supplies the "[file] - function(line):" prefix that every message starts with. */
#ifndef ZEL_LOG_H
#define ZEL_LOG_H

#include <stdint.h>
#include <string.h>
#include <netinet/in.h>

#include "zel_export.h"
#include "zel_result.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Levels are single bits; the mask (see ZEL_EnableLogLevel) is a set of them. */
typedef enum {
    LOG_Close   = 0x000,
    LOG_Fatal   = 0x001,
    LOG_Error   = 0x002,
    LOG_Warn    = 0x004,
    LOG_Debug   = 0x008,
    LOG_Info    = 0x010,
    LOG_Test    = 0x020,
    LOG_Call    = 0x040,
    LOG_Devp    = 0x080,
    LOG_Step    = 0x100,
    LOG_Unknown = 0x200,
    LOG_All     = -1
} LOG_LEVEL;

/* One run-time change of the log configuration (JSON record kind 12).
 *   kind 0: setting = master switch
 *   kind 1: setting = file output switch
 *   kind 3: setting = level bits, extra != 0 adds them, extra == 0 removes them
 *           (both 0: the mask becomes LOG_Fatal | LOG_Error | LOG_Devp)
 *   kind 4: setting = UDP server IPv4 address in network byte order (0: none),
 *           extra = UDP port in its low 16 bits, host byte order */
typedef struct LogConfigUpdate {
    int32_t kind;
    uint32_t setting;
    uint32_t extra;
} LogConfigUpdate;

/** Destination of the UDP log datagrams.
 *
 * ZEL_InitLOG sets it from Global.Log.LogToUDPServer (port: the base port plus
 * the module identifier) and UpgradLogConfigure's kind 4 changes it; all zeros
 * means no server. The datagrams go out only while the Wi-Fi status
 * (GetCurrWIFIConnStatus) is 0.
 *
 * Returns: (read as a variable) the server's IPv4 address and port, in network
 * byte order; all zeros for none.
 * Threads: the log changes it under its socket lock; a module only reads it,
 * and a read racing a change may see half of one. Change it with
 * UpgradLogConfigure, never by writing it.
 * Ownership: the library's, for the life of the process.
 * Example: docs/log.md, "Outputs"; docs/tools.md, "zel-logview".
 * See also: UpgradLogConfigure, ZEL_InitLOG.
 */
ZEL_API extern struct sockaddr_in g_logAddr;

/** Logs a printf-formatted message at a level.
 *
 * The message passes when the master switch is on and level shares a bit with
 * the mask (ZEL_EnableLogLevel); otherwise the call costs two loads and a test.
 * It is formatted at once (no length limit), stamped with the time and queued;
 * the output thread writes it to the console (colour by level), the process's
 * log file and the UDP server. ZEL_LOG puts the header "[date time.ms] [L] " in
 * front; ZEL_LOG_UNTAG writes the text without it. LOG_EX is ZEL_LOG with the
 * "[file] - function(line):" prefix. A text ends at its first NUL. When the
 * queue is full (Global.Log.QueueBytes) the line is dropped and counted, and a
 * "lost N lines" warning comes later.
 *
 * Returns: nothing.
 * Threads: any thread; the call never waits for the console, the file or the
 * socket (at most for one hand-over of a batch). Before ZEL_InitLOG the master
 * switch is off and nothing passes.
 * Ownership: fmt and the arguments are only read during the call.
 * Example: examples/log_demo.c; docs/log.md, "Calls".
 * See also: LOG_EX, ZEL_LogRawString, ZEL_EnableLogLevel, ZEL_InitLOG.
 */
ZEL_API void ZEL_LOG(int level, const char *fmt, ...) ZEL_PRINTF(2, 3);
ZEL_API void ZEL_LOG_UNTAG(int level, const char *fmt, ...) ZEL_PRINTF(2, 3);

/** Logs a string as it is, past the level filter and the master switch.
 *
 * The string (NULL: "") is queued with the header and no formatting, whatever
 * the mask and the master switch say. ZEL_LogRawString writes it to the
 * console, the file and the UDP server; ZEL_LogStrWithoutPrint to the file and
 * the UDP server only. Lines queued before ZEL_RunLogService wait in the queue.
 *
 * Returns: nothing.
 * Threads: any thread; the output thread writes.
 * Ownership: str is copied.
 * Example: docs/log.md, "Calls".
 * See also: ZEL_LOG.
 */
ZEL_API void ZEL_LogRawString(int level, const char *str);
ZEL_API void ZEL_LogStrWithoutPrint(int level, const char *str);

/** Adds level bits to the mask, or removes them.
 *
 * enable greater than 0 adds levelBits to the mask, anything else removes them.
 * The mask starts as 0x11F (LOG_Fatal to LOG_Info and LOG_Step) and
 * Global.Log.Level sets it at ZEL_InitLOG; DBusWithLibuvInit adds 0x1F.
 *
 * Returns: the new mask.
 * Threads: any thread (atomic).
 * Ownership: nothing is handed out.
 * Example: examples/log_demo.c; docs/log.md, "Levels".
 * See also: ZEL_LOG, UpgradLogConfigure.
 */
ZEL_API int ZEL_EnableLogLevel(int levelBits, int enable);

/** Switches the filtered log calls on or off (the master switch).
 *
 * The switch stops ZEL_LOG, ZEL_LOG_UNTAG and LOG_EX only; the raw calls are
 * not filtered. ZEL_InitLOG sets it from its enable argument and
 * Global.Log.Enable.
 *
 * Returns: nothing.
 * Threads: any thread (atomic).
 * Ownership: nothing is handed out.
 * Example: docs/log.md, "Calls".
 * See also: ZEL_EnableLogLevel, UpgradLogConfigure.
 */
ZEL_API void ZEL_EnableLogOut(void);
ZEL_API void ZEL_DisableLogOut(void);

/** The name of a level: one letter, or the enumerator's name.
 *
 * LogLevelToStr gives the letter of the line header ("F", "E", "W", "D", "I",
 * "T", "C", "V", "S", "U"; "A" for LOG_All), "?" for anything else, LOG_Close
 * included. LogLeveToString gives "LOG_Close" ... "LOG_All", "Unknown" for
 * anything else. A value with several bits is no level.
 *
 * Returns: a static string.
 * Threads: any thread.
 * Ownership: the string is static: never free it.
 * Example: examples/log_demo.c; docs/log.md, "Levels".
 * See also: ZEL_LOG.
 */
ZEL_API const char *LogLevelToStr(uint32_t level);
ZEL_API const char *LogLeveToString(uint32_t level);

/** Sets the log up for the process.
 *
 * Names the process (from /proc/self/exe, else tag), removes the log files
 * earlier runs of the same program left, creates /tmp/<program>_<pid>.log
 * (under $ZEL_ROOT), reads the Global.Log keys (docs/log.md), opens the UDP
 * socket when asked, and gathers the fields of the log archive upload. enable
 * is the master switch's default. reserved is not used. Descriptors 0 to 2 that
 * are closed get /dev/null first. DBusWithLibuvInit calls it; a program without
 * the bus calls it, then ZEL_RunLogService.
 *
 * Returns: nothing. Running out of memory here ends the process with status -1.
 * Threads: once, on the main thread, before other threads log.
 * Ownership: tag is only read (the name is copied).
 * Example: examples/log_demo.c; docs/log.md, "Calls".
 * See also: ZEL_RunLogService, ZEL_EnableLogLevel.
 */
ZEL_API void ZEL_InitLOG(const char *tag, int reserved, int enable);

/** Starts the log's output thread (which starts the console thread) and its backup thread.
 *
 * Until it runs, the queued lines wait (within the queue's bound). A second
 * call starts nothing.
 *
 * Returns: 0, or pthread_create's error number for the backup thread; 0 for a
 * second call.
 * Threads: any thread, once, after ZEL_InitLOG. The lines are written on the
 * output thread; the backup thread sweeps once a second.
 * Ownership: the threads belong to the library and run until the process ends.
 * Example: examples/log_demo.c; docs/log.md, "Threads and costs".
 * See also: ZEL_InitLOG.
 */
ZEL_API int ZEL_RunLogService(void);

/** Applies one run-time change of the log configuration.
 *
 * kind 0: the master switch := setting; 1: file output := setting != 0; 3:
 * extra != 0 adds the level bits of setting, extra 0 removes them, both 0 set
 * the mask to LOG_Fatal | LOG_Error | LOG_Devp (0x83); 4: send the datagrams to
 * the IPv4 address setting (network byte order) and port extra & 0xFFFF (host
 * byte order), or stop sending for a setting of 0; any other kind changes
 * nothing. The bus engine applies BUS_CMD_LOG_CONFIG commands (JSON kind 12)
 * with it.
 *
 * Returns: 0, or -1 (ZEL_LOG_BAD_ARGUMENT) when update is NULL.
 * Threads: any thread.
 * Ownership: update is only read.
 * Example: docs/log.md, "Calls"; docs/tools.md, "zelctl" (zelctl log).
 * See also: ZEL_EnableLogLevel, ZEL_EnableLogOut, g_logAddr.
 */
ZEL_API int UpgradLogConfigure(LogConfigUpdate *update);

/** Uploads the device's log archives to the current server, blocking.
 *
 * Runs the device's backup script, then uploads each archive it made (the RAM
 * one, /tmp/backuplog.tar.gz, first, then the flash one,
 * /mnt/UDISK/backuplog_nand.tar.gz) with InetHttpUploadFileSync to
 * GetCurServerAddr(SERVER_ADDR_LOG_UPLOAD), with the identity fields, the time
 * and content (NULL or shorter than 2 characters: "{}"). An archive the server
 * took is removed; one that failed stays for a later call.
 *
 * Returns: 0, -29 (ZEL_LOG_NO_ARCHIVE) when the script made no archive, else
 * the result of the last archive tried (so a failed RAM upload followed by a
 * good flash upload gives 0 and shows only in the log): -34
 * (ZEL_LOG_UPLOAD_FAILED) for a refused archive or a failed upload, -1
 * (ZEL_LOG_UPLOAD_BAD_ADDRESS) for no upload address or one that is not http or
 * https, -20 (ZEL_LOG_UPLOAD_NO_HANDLE) for no transfer handle.
 * Threads: any thread but the loop's; it blocks for the script and the uploads.
 * One call at a time: a second call waits until the first has ended.
 * Ownership: content is only read.
 * Example: docs/network.md, "Log archive upload".
 * See also: InetHttpUploadFileSync, GetCurServerAddr.
 */
ZEL_API int HttpPostLogFile(const char *content);

/* Base name of the current source file, for the message prefix. */
#if defined(__FILE_NAME__)
#define ZEL_FILE_BASENAME __FILE_NAME__
#else
#define ZEL_FILE_BASENAME (strrchr(__FILE__, '/') ? strrchr(__FILE__, '/') + 1 : __FILE__)
#endif

/** ZEL_LOG with the "[%s] - %s(%d):" prefix filled from the call site.
 *
 * LOG_EX(level, fmt, ...) logs "[<file>] - <function>(<line>):" and the
 * formatted text, as ZEL_LOG does:
 *
 *   LOG_EX(LOG_Info, "started\n");
 *   LOG_EX(LOG_Error, "open %s failed: %d\n", path, err);
 *
 * The format must be a string literal. Plain C99 has no empty variadic
 * arguments, so the macro counts its arguments (up to 62 after the format)
 * and picks the form with or without them.
 *
 * Returns: nothing (it is a call of ZEL_LOG).
 * Threads: any thread, as ZEL_LOG.
 * Ownership: as ZEL_LOG: the arguments are only read during the call.
 * Example: examples/log_demo.c (producer, main); docs/log.md, "Calls".
 * See also: ZEL_LOG, ZEL_EnableLogLevel.
 */
#define LOG_EX(...) ZEL_LOG_EX_CAT_(ZEL_LOG_EX_, ZEL_LOG_EX_FORM_(__VA_ARGS__))(__VA_ARGS__)
#define ZEL_LOG_EX_0_(level, fmt) ZEL_LOG((level), "[%s] - %s(%d):" fmt, ZEL_FILE_BASENAME, __func__, __LINE__)
#define ZEL_LOG_EX_M_(level, fmt, ...) \
    ZEL_LOG((level), "[%s] - %s(%d):" fmt, ZEL_FILE_BASENAME, __func__, __LINE__, __VA_ARGS__)
#define ZEL_LOG_EX_CAT_(a, b) ZEL_LOG_EX_CAT2_(a, b)
#define ZEL_LOG_EX_CAT2_(a, b) a##b
/* M_ when more than two arguments, 0_ for exactly two (level and format). */
#define ZEL_LOG_EX_FORM_(...) ZEL_LOG_EX_PICK_(__VA_ARGS__, M_, M_, M_, M_, M_, M_, M_, M_, M_, M_, M_, M_, M_, M_, M_, M_, M_, M_, M_, M_, M_, M_, M_, M_, M_, M_, M_, M_, M_, M_, M_, M_, M_, M_, M_, M_, M_, M_, M_, M_, M_, M_, M_, M_, M_, M_, M_, M_, M_, M_, M_, M_, M_, M_, M_, M_, M_, M_, M_, M_, M_, M_, 0_, 1_, unused)
#define ZEL_LOG_EX_PICK_(_1, _2, _3, _4, _5, _6, _7, _8, _9, _10, _11, _12, _13, _14, _15, _16, _17, _18, _19, _20, _21, _22, _23, _24, _25, _26, _27, _28, _29, _30, _31, _32, _33, _34, _35, _36, _37, _38, _39, _40, _41, _42, _43, _44, _45, _46, _47, _48, _49, _50, _51, _52, _53, _54, _55, _56, _57, _58, _59, _60, _61, _62, _63, _64, form, ...) form

#ifdef __cplusplus
}
#endif

#endif /* ZEL_LOG_H */
