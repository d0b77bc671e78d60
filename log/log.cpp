// Log front end: the level filter, formatting and the log queue.
#include "log_internal.h"

#include <cstdarg>
#include <cstdlib>
#include <cstring>

#include <utstring.h>

#include "common/clock.h"
#include "common/locks.h"

std::atomic<int> g_bEnableLog{0};
std::atomic<int> g_iMinLevel{0x11F};
// Statically initialised so that a call before ZEL_InitLOG cannot meet an
// uninitialised lock.
uv_rwlock_t g_uvLogLock = PTHREAD_RWLOCK_INITIALIZER;
LogItem *g_pLogItemList = nullptr;
LogItem *g_pLogItemTail = nullptr;
std::atomic<size_t> g_logQueueLimit{kLogQueueDefaultBytes};
size_t g_logQueueBytes = 0;
uint64_t g_logQueueLost = 0;

namespace {

bool Passes(int level) {
    return g_bEnableLog.load(std::memory_order_relaxed) != 0 &&
           (level & g_iMinLevel.load(std::memory_order_relaxed)) != 0;
}

// Formats and queues one message. Most messages fit the stack buffer; longer
// ones are formatted into a growable string, so no length limit applies.
void FormatAndQueue(int level, int withHeader, const char *fmt, va_list ap) {
    char small[512];
    va_list cp;
    va_copy(cp, ap);
    int n = std::vsnprintf(small, sizeof(small), fmt ? fmt : "", cp);
    va_end(cp);
    if (n < 0) return;  // an encoding error: nothing sensible to queue
    // The text is a C string: a NUL that a "%c" put in ends it.
    if (static_cast<size_t>(n) < sizeof(small)) {
        __logTo(level, withHeader, small, strnlen(small, static_cast<size_t>(n)), 1);
        return;
    }
    UT_string *s;
    utstring_new(s);
    utstring_reserve(s, static_cast<size_t>(n) + 1);
    utstring_printf_va(s, fmt, ap);
    __logTo(level, withHeader, utstring_body(s), strnlen(utstring_body(s), utstring_len(s)), 1);
    utstring_free(s);
}

}  // namespace

void __logTo(int level, int withHeader, const char *text, size_t len, int toConsole) {
    if (len > UINT32_MAX - 1) return;
    const size_t bytes = LogItemBytes(len);
    auto *item = static_cast<LogItem *>(std::malloc(bytes));
    if (item == nullptr) return;  // the message is lost, as documented
    item->text = reinterpret_cast<char *>(item + 1);
    std::memcpy(item->text, text, len);
    item->text[len] = '\0';
    item->textLen = static_cast<uint32_t>(len);
    item->level = level;
    item->printed = toConsole ? 0 : 1;
    item->withHeader = withHeader ? 1 : 0;
    zel::clock::WallTime now = zel::clock::WallNow();
    item->time.sec = static_cast<uint32_t>(now.sec);
    item->time.usec = static_cast<uint32_t>(now.usec);
    item->next = nullptr;

    bool queued = false;
    bool wake = false;
    {
        zel::WriteGuard guard(&g_uvLogLock);
        // A line longer than the whole bound is taken when nothing else is
        // held, so that texts keep having no length limit.
        if (g_logQueueBytes == 0 || g_logQueueBytes + bytes <= g_logQueueLimit.load(std::memory_order_relaxed)) {
            item->lostBefore = g_logQueueLost;
            g_logQueueLost = 0;
            g_logQueueBytes += bytes;
            if (g_pLogItemTail != nullptr) {
                g_pLogItemTail->next = item;
            } else {
                g_pLogItemList = item;
            }
            g_pLogItemTail = item;
            queued = true;
            wake = g_logOutputAsleep;
            g_logOutputAsleep = false;
        } else {
            g_logQueueLost++;
        }
    }
    // Woken after the lock is released, so that the thread does not wake only
    // to wait for it.
    if (wake) LogWakeOutput();
    if (!queued) std::free(item);
}

size_t LogQueueBytes() {
    zel::WriteGuard guard(&g_uvLogLock);
    return g_logQueueBytes;
}

extern "C" {

ZEL_API void ZEL_LOG(int level, const char *fmt, ...) {
    if (!Passes(level)) return;
    va_list ap;
    va_start(ap, fmt);
    FormatAndQueue(level, 1, fmt, ap);
    va_end(ap);
}

ZEL_API void ZEL_LOG_UNTAG(int level, const char *fmt, ...) {
    if (!Passes(level)) return;
    va_list ap;
    va_start(ap, fmt);
    FormatAndQueue(level, 0, fmt, ap);
    va_end(ap);
}

ZEL_API void ZEL_LogRawString(int level, const char *str) {
    if (str == nullptr) str = "";
    __logTo(level, 1, str, std::strlen(str), 1);
}

ZEL_API void ZEL_LogStrWithoutPrint(int level, const char *str) {
    if (str == nullptr) str = "";
    __logTo(level, 1, str, std::strlen(str), 0);
}

ZEL_API int ZEL_EnableLogLevel(int levelBits, int enable) {
    if (enable > 0) {
        return g_iMinLevel.fetch_or(levelBits, std::memory_order_relaxed) | levelBits;
    }
    return g_iMinLevel.fetch_and(~levelBits, std::memory_order_relaxed) & ~levelBits;
}

ZEL_API void ZEL_EnableLogOut(void) {
    g_bEnableLog.store(1, std::memory_order_relaxed);
}

ZEL_API void ZEL_DisableLogOut(void) {
    g_bEnableLog.store(0, std::memory_order_relaxed);
}

ZEL_API const char *LogLevelToStr(uint32_t level) {
    switch (level) {
    case LOG_Fatal: return "F";
    case LOG_Error: return "E";
    case LOG_Warn: return "W";
    case LOG_Debug: return "D";
    case LOG_Info: return "I";
    case LOG_Test: return "T";
    case LOG_Call: return "C";
    case LOG_Devp: return "V";
    case LOG_Step: return "S";
    case LOG_Unknown: return "U";
    case 0xFFFFFFFFu: return "A";
    default: return "?";
    }
}

ZEL_API const char *LogLeveToString(uint32_t level) {
    switch (level) {
    case LOG_Close: return "LOG_Close";
    case LOG_Fatal: return "LOG_Fatal";
    case LOG_Error: return "LOG_Error";
    case LOG_Warn: return "LOG_Warn";
    case LOG_Debug: return "LOG_Debug";
    case LOG_Info: return "LOG_Info";
    case LOG_Test: return "LOG_Test";
    case LOG_Call: return "LOG_Call";
    case LOG_Devp: return "LOG_Devp";
    case LOG_Step: return "LOG_Step";
    case LOG_Unknown: return "LOG_Unknown";
    case 0xFFFFFFFFu: return "LOG_All";
    default: return "Unknown";
    }
}

}  // extern "C"
