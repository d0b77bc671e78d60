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

/* Destination of the UDP log datagrams. */
ZEL_API extern struct sockaddr_in g_logAddr;

ZEL_API void ZEL_LOG(int level, const char *fmt, ...) ZEL_PRINTF(2, 3);
ZEL_API void ZEL_LOG_UNTAG(int level, const char *fmt, ...) ZEL_PRINTF(2, 3);
ZEL_API void ZEL_LogRawString(int level, const char *str);
ZEL_API void ZEL_LogStrWithoutPrint(int level, const char *str);

ZEL_API int ZEL_EnableLogLevel(int levelBits, int enable);
ZEL_API void ZEL_EnableLogOut(void);
ZEL_API void ZEL_DisableLogOut(void);

ZEL_API const char *LogLevelToStr(uint32_t level);
ZEL_API const char *LogLeveToString(uint32_t level);

ZEL_API void ZEL_InitLOG(const char *tag, int reserved, int enable);
ZEL_API int ZEL_RunLogService(void);
ZEL_API int UpgradLogConfigure(LogConfigUpdate *update);
/* Runs the device's backup script and uploads each log archive it made to the
 * current server's log address with the identity fields, the time and content
 * (NULL or shorter than 2 characters: "{}"). Blocks. 0, -29 when there was no
 * archive, else the failing upload's code. */
ZEL_API int HttpPostLogFile(const char *content);

/* Base name of the current source file, for the message prefix. */
#if defined(__FILE_NAME__)
#define ZEL_FILE_BASENAME __FILE_NAME__
#else
#define ZEL_FILE_BASENAME (strrchr(__FILE__, '/') ? strrchr(__FILE__, '/') + 1 : __FILE__)
#endif

/* ZEL_LOG with the "[%s] - %s(%d):" prefix filled from the call site:
 *   LOG_EX(LOG_Info, "started\n");
 *   LOG_EX(LOG_Error, "open %s failed: %d\n", path, err);
 * The format must be a string literal. Plain C99 has no empty variadic
 * arguments, so the macro counts its arguments (up to 62 after the format)
 * and picks the form with or without them. */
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
