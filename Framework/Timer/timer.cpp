// The alarm timer service: the table of timers sorted by firing time, the
// 200 ms tick on the module's loop, and the calls that add and remove timers.
#include "timer_internal.h"

#include <pthread.h>

#include <cstdlib>
#include <cstring>

#include "common/boundary.h"
#include "common/locks.h"
#include "zel_log.h"

namespace zel::timer {
uv_loop_t *g_pMainLoop = nullptr;
uv_timer_t g_uvTimer;
// Made with the process and never destroyed: an add from another thread may
// come at any moment, also while the service restarts.
uv_rwlock_t g_uvHashRwLock = PTHREAD_RWLOCK_INITIALIZER;
AlarmTimerItem *g_TimerTbl = nullptr;
std::atomic<uint32_t> g_iAlarmId{1};
thread_local bool g_bInTimerTick = false;
}  // namespace zel::timer

using namespace zel::timer;

namespace {

// A timer this many seconds overdue or less waits in case the clock was only
// late; beyond it, it is handled as missed.
constexpr int64_t kOverdueSeconds = 10;
constexpr uint64_t kTickMs = 200;

bool g_bTickReady = false;  // g_uvTimer initialised on g_pMainLoop (loop's thread)

// Table order: firing time ascending, then the larger priority first; the
// list sort is stable, so ties keep their order.
int TableOrder(const AlarmTimerItem *a, const AlarmTimerItem *b) {
    if (a->timeStamp != b->timeStamp) return a->timeStamp < b->timeStamp ? -1 : 1;
    if (a->priority != b->priority) return a->priority > b->priority ? -1 : 1;
    return 0;
}

void SortTable() {
    HASH_SRT(hh, g_TimerTbl, TableOrder);
}

// Marks the tick's walk on its thread, so that a callback's call into the
// service is refused rather than waiting for the lock its own tick holds.
class TickScope {
public:
    TickScope() { g_bInTimerTick = true; }
    ~TickScope() { g_bInTimerTick = false; }
    TickScope(const TickScope &) = delete;
    TickScope &operator=(const TickScope &) = delete;
};

int StartTick() {
    g_iAlarmId.store(1, std::memory_order_seq_cst);
    return uv_timer_start(&g_uvTimer, __timerout200msCb, 0, kTickMs);
}

// %u fields of the messages: the values as they are, -1 included.
unsigned U(int64_t v) {
    return static_cast<unsigned>(v);
}

}  // namespace

namespace zel::timer {

// The work of the exported calls; their log lines name the exported function.

int AlarmTimerInit(uv_loop_t *pLoop) {
    if (g_bInTimerTick) {
        LOG_EX(LOG_Error, "Called from a timer callback: refused\n");
        return -1;
    }
    if (pLoop == nullptr) {
        LOG_EX(LOG_Error, "Input Params Error: pLoop = %p\n", static_cast<void *>(pLoop));
        return UV_EINVAL;
    }
    if (!g_bTickReady) {
        g_pMainLoop = pLoop;
        uv_timer_init(g_pMainLoop, &g_uvTimer);
        g_bTickReady = true;
    }
    return StartTick();
}

int AlarmTimerCleanup() {
    if (g_bInTimerTick) {
        LOG_EX(LOG_Error, "Called from a timer callback: refused\n");
        return -1;
    }
    if (!g_bTickReady) return 0;
    uv_timer_stop(&g_uvTimer);
    return StartTick();
}

int AlarmTimerAdd(int year, int month, int day, int hour, int minute, int second, int weekDays, int repMode,
                  OnTimerCallback pOnTimerCb, int priority, void *pUserData, int *pErr) {
    if (pOnTimerCb == nullptr) {
        LOG_EX(LOG_Error, "Input Params Error: pOnTimerCb = %p\n", reinterpret_cast<void *>(pOnTimerCb));
        if (pErr != nullptr) *pErr = -1;
        return -1;
    }
    if (g_bInTimerTick) {
        LOG_EX(LOG_Error, "Called from a timer callback: refused\n");
        if (pErr != nullptr) *pErr = -1;
        return -1;
    }
    const TimerNow now = TimerSample();
    auto *item = static_cast<AlarmTimerItem *>(std::calloc(1, sizeof(AlarmTimerItem)));
    if (item == nullptr) {
        LOG_EX(LOG_Error, "Malloc Memory Error\n");
        if (pErr != nullptr) *pErr = -20;
        return -1;
    }
    item->pUserData = pUserData;
    item->pOnTimerCb = pOnTimerCb;
    item->second = second;
    item->minute = minute;
    item->hour = hour;
    item->day = day;
    item->month = month;
    item->year = year;
    item->weekDays = weekDays;
    item->repMode = repMode;
    item->priority = priority;

    const int64_t ts = static_cast<int64_t>(__timerFirstTime(item, now));
    const int64_t ahead = ts - static_cast<int64_t>(now.Sec());
    if (ts == 0 || ahead < -1) {
        LOG_EX(LOG_Debug,
               "Add Timer Error: [%04u-%02u-%02u %02u:%02u:%02u], repMode = %s(%u), %d, %u/%u\n",
               U(static_cast<int64_t>(item->year) + 1900), U(static_cast<int64_t>(item->month) + 1), U(item->day),
               U(item->hour), U(item->minute), U(item->second), DumpTimerRepeatModeString(item->repMode),
               U(item->repMode), static_cast<int>(ahead), U(ts), U(now.Sec()));
        std::free(item);
        if (pErr != nullptr) *pErr = -1;
        return -1;
    }
    if (pErr != nullptr) *pErr = 0;
    item->timerId = g_iAlarmId.fetch_add(1, std::memory_order_seq_cst);

    // What the message shows is read before the lock goes: the tick may free
    // the record at once.
    const uint32_t id = item->timerId;
    const AlarmTimerItem shown = *item;
    {
        // Into its place: after every record that does not sort after it,
        // which is where appending it and sorting the list stably would put it.
        zel::WriteGuard guard(&g_uvHashRwLock);
        HASH_ADD_INORDER(hh, g_TimerTbl, timerId, sizeof(uint32_t), item, TableOrder);
    }
    const struct tm &f = shown.fireTime;
    LOG_EX(LOG_Debug,
           "Add: %u [%04u-%02u-%02u %02u:%02u:%02u] at [%04u-%02u-%02u %02u:%02u:%02u], repMode = %s, "
           "priority = %d, Timestamp = %u\n",
           id, U(shown.year == -1 ? 1900 : static_cast<int64_t>(shown.year) + 1900),
           U(shown.month == -1 ? 0 : shown.month + 1), U(shown.day == -1 ? 0 : shown.day),
           U(shown.hour == -1 ? 0 : shown.hour), U(shown.minute == -1 ? 0 : shown.minute),
           U(shown.second == -1 ? 0 : shown.second), U(static_cast<int64_t>(f.tm_year) + 1900), U(f.tm_mon + 1),
           U(f.tm_mday), U(f.tm_hour), U(f.tm_min), U(f.tm_sec), DumpTimerRepeatModeString(shown.repMode),
           shown.priority, U(shown.timeStamp));
    return static_cast<int>(id);
}

int AlarmTimerRemove(uint32_t timerId) {
    if (g_bInTimerTick) {
        LOG_EX(LOG_Error, "Called from a timer callback: refused\n");
        return -1;
    }
    AlarmTimerItem *item = nullptr;
    {
        zel::ReadGuard guard(&g_uvHashRwLock);
        HASH_FIND_INT(g_TimerTbl, &timerId, item);
    }
    if (item != nullptr) {
        // Looked up again under the write lock: another thread (or the tick)
        // may have removed it meanwhile.
        zel::WriteGuard guard(&g_uvHashRwLock);
        HASH_FIND_INT(g_TimerTbl, &timerId, item);
        if (item != nullptr) HASH_DEL(g_TimerTbl, item);
    }
    if (item == nullptr) {
        LOG_EX(LOG_Error, "Can't find item: %u\n", timerId);
        return -2;
    }
    std::free(item);
    return static_cast<int>(timerId);
}

void __timerout200msCb() {
    const TimerNow now = TimerSample();
    const int64_t nowSec = static_cast<int64_t>(now.Sec());
    zel::WriteGuard guard(&g_uvHashRwLock);
    TickScope inTick;
    AlarmTimerItem *next = nullptr;
    for (AlarmTimerItem *r = g_TimerTbl; r != nullptr; r = next) {
        next = static_cast<AlarmTimerItem *>(r->hh.next);
        const int64_t late = nowSec - static_cast<int64_t>(r->timeStamp);
        if (late > kOverdueSeconds) {
            if (r->repMode == NONE) {
                LOG_EX(LOG_Warn, "Remove out of time timer: %u, %ld, %ld\n", r->timerId, static_cast<long>(nowSec),
                       static_cast<long>(r->timeStamp));
                HASH_DEL(g_TimerTbl, r);
                std::free(r);
                continue;
            }
            // A repeating timer that missed a firing (a blocked loop, a clock
            // set forward) goes on with its next firing after now.
            LOG_EX(LOG_Warn, "Re-arm out of time timer: %u, %ld, %ld\n", r->timerId, static_cast<long>(nowSec),
                   static_cast<long>(r->timeStamp));
            if (TimerFirstAfter(r, now) == 0) {
                LOG_EX(LOG_Error, "Timer %d repeat error: ret = %d, timestamp = %u\n", static_cast<int>(r->timerId),
                       0, 0u);
                HASH_DEL(g_TimerTbl, r);
                std::free(r);
                continue;
            }
        } else if (late > 0) {
            // Missed by 1 to 10 s: it does not fire late, and the timers
            // behind it still fire in their seconds.
            continue;
        } else if (late < 0) {
            break;
        } else {
            zel::GuardedVoid([r, &now] { r->pOnTimerCb(r->timerId, now.Sec(), r->pUserData); });
            if (r->repMode == NONE) {
                HASH_DEL(g_TimerTbl, r);
                std::free(r);
                continue;
            }
            if (__timerNextTime(r, now) == 0) {
                LOG_EX(LOG_Error, "Timer %d repeat error: ret = %d, timestamp = %u\n", static_cast<int>(r->timerId),
                       0, 0u);
                HASH_DEL(g_TimerTbl, r);
                std::free(r);
                continue;
            }
        }
        SortTable();
        const struct tm &f = r->fireTime;
        LOG_EX(LOG_Debug, "Readd Timer: %u at [%04u-%02u-%02u %02u:%02u:%02u], repMode = %s, Timestamp = %u\n",
               r->timerId, U(static_cast<int64_t>(f.tm_year) + 1900), U(f.tm_mon + 1), U(f.tm_mday), U(f.tm_hour),
               U(f.tm_min), U(f.tm_sec), DumpTimerRepeatModeString(r->repMode), U(r->timeStamp));
    }
}

}  // namespace zel::timer

void __timerout200msCb(uv_timer_t *) {
    zel::GuardedVoid([] { zel::timer::__timerout200msCb(); });
}

extern "C" {

ZEL_API int AlarmTimerInit(uv_loop_t *pLoop) {
    return zel::Guarded(-1, [pLoop] { return zel::timer::AlarmTimerInit(pLoop); });
}

ZEL_API int AlarmTimerCleanup(void) {
    return zel::Guarded(-1, [] { return zel::timer::AlarmTimerCleanup(); });
}

ZEL_API int AlarmTimerAdd(int year, int month, int day, int hour, int minute, int second, int weekDays, int repMode,
                          OnTimerCallback pOnTimerCb, int priority, void *pUserData, int *pErr) {
    return zel::Guarded(-1, [=] {
        return zel::timer::AlarmTimerAdd(year, month, day, hour, minute, second, weekDays, repMode, pOnTimerCb,
                                         priority, pUserData, pErr);
    });
}

ZEL_API int AlarmTimerRemove(uint32_t timerId) {
    return zel::Guarded(-1, [timerId] { return zel::timer::AlarmTimerRemove(timerId); });
}

}  // extern "C"
