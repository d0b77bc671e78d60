// The alarm timer service: the table of timers sorted by firing time, the
// 200 ms tick on the module's loop, and the calls that add and remove timers.
#include "timer_internal.h"

#include <pthread.h>

#include <cstdlib>
#include <cstring>
#include <new>

#include "common/boundary.h"
#include "common/clock.h"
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

// A change of the wall clock against the monotonic clock of this much or more
// between two ticks is a step of the clock, not the drift of its correction.
constexpr int64_t kStepNs = 1000000000;

bool g_bTickReady = false;  // g_uvTimer initialised on g_pMainLoop (loop's thread)

// What the tick saw at the last new second, to notice a step of the wall
// clock and a change of the local zone (the loop's thread).
struct ClockFollow {
    bool have = false;
    time_t sec = 0;               // that second
    int64_t wallMinusMonoNs = 0;  // the wall clock's offset from the monotonic one then
    long gmtOff = 0;              // the UTC offset of that second, in seconds east of UTC
};
ClockFollow g_follow;

// The index lives as long as the process: a daemon may end from another
// thread while its loop still ticks, and a destroyed index would be touched.
alignas(TimerOrder) unsigned char g_orderStorage[sizeof(TimerOrder)];
TimerOrder *const g_pOrder = new (g_orderStorage) TimerOrder();

// Places among records of one second and priority: a new record goes after
// them all, a record that moved later goes before those already there (as a
// stable sort of the list after the change puts it), one that moved earlier
// after them. Under the write lock.
int64_t g_seqBack = 0;
int64_t g_seqFront = 0;

TimerOrderKey KeyOf(AlarmTimerItem *r) {
    return TimerOrderKey{r->orderStamp, r->priority, r->orderSeq, r};
}

AlarmTimerItem *NextOf(const AlarmTimerItem *r) {
    return static_cast<AlarmTimerItem *>(r->hh.next);
}

// uthash keeps the records of the table in one doubly linked list (each
// handle's prev and next, the table's tail, the head g_TimerTbl); these move
// a record within it without touching the hash buckets.

// r follows prev, or is the first record when prev is null.
void SetNext(AlarmTimerItem *prev, AlarmTimerItem *r) {
    if (prev == nullptr) {
        g_TimerTbl = r;
    } else {
        prev->hh.next = r;
    }
}

void ListUnlink(AlarmTimerItem *r) {
    auto *prev = static_cast<AlarmTimerItem *>(r->hh.prev);
    AlarmTimerItem *next = NextOf(r);
    SetNext(prev, next);
    if (next != nullptr) {
        next->hh.prev = prev;
    } else {
        r->hh.tbl->tail = prev != nullptr ? &prev->hh : nullptr;
    }
}

// r, unlinked, goes between prev and next (either null at an end). Only
// stores into the neighbours: a large table's records are seldom in the
// cache, and their misses then overlap.
void ListInsertBetween(AlarmTimerItem *r, AlarmTimerItem *prev, AlarmTimerItem *next) {
    r->hh.prev = prev;
    r->hh.next = next;
    if (next != nullptr) {
        next->hh.prev = r;
    } else {
        r->hh.tbl->tail = &r->hh;
    }
    SetNext(prev, r);
}

// Puts r into the list between the records whose keys are around its key
// in the index.
void PlaceInList(AlarmTimerItem *r, TimerOrder::Neighbours around) {
    if (around.next == NextOf(r) && around.prev == r->hh.prev) return;  // already there
    ListUnlink(r);
    ListInsertBetween(r, around.prev, around.next);
}

// Files a new record in the table, the index and its place in the list
// (after g_pOrder->Reserve()). In a large table the record's hash bucket is
// seldom in the cache: it is asked for before the index is searched, so that
// the two misses overlap.
void AddRecord(AlarmTimerItem *r) {
    unsigned hashv;
    HASH_VALUE(&r->timerId, sizeof(int), hashv);  // as HASH_FIND_INT hashes it
    if (g_TimerTbl != nullptr) {
        unsigned bucket;
        HASH_TO_BKT(hashv, g_TimerTbl->hh.tbl->num_buckets, bucket);
        __builtin_prefetch(&g_TimerTbl->hh.tbl->buckets[bucket]);
    }
    r->orderStamp = r->timeStamp;
    r->orderSeq = ++g_seqBack;
    const TimerOrder::Neighbours around = g_pOrder->Insert(KeyOf(r));
    HASH_ADD_BYHASHVALUE(hh, g_TimerTbl, timerId, sizeof(int), hashv, r);
    PlaceInList(r, around);
}

// Moves r to the place of its new timeStamp.
void Reorder(AlarmTimerItem *r) {
    g_pOrder->Erase(KeyOf(r));
    const time_t before = r->orderStamp;
    r->orderStamp = r->timeStamp;
    if (r->orderStamp > before) {
        r->orderSeq = --g_seqFront;
    } else if (r->orderStamp < before) {
        r->orderSeq = ++g_seqBack;
    }
    PlaceInList(r, g_pOrder->Insert(KeyOf(r)));
}

// After the times of many records changed at once: the order of a stable
// sort of the list. Each record's entry moves, in the old list order, to its
// new key (no allocation), then the list is linked in the new order.
void ReorderAll() {
    for (AlarmTimerItem *r = g_TimerTbl; r != nullptr; r = NextOf(r)) {
        g_pOrder->Erase(KeyOf(r));
        r->orderStamp = r->timeStamp;
        r->orderSeq = ++g_seqBack;
        g_pOrder->Insert(KeyOf(r));
    }
    AlarmTimerItem *prev = nullptr;
    for (const TimerOrderKey &k : *g_pOrder) {
        k.item->hh.prev = prev;
        SetNext(prev, k.item);
        prev = k.item;
    }
    if (prev != nullptr) {
        prev->hh.next = nullptr;
        prev->hh.tbl->tail = &prev->hh;
    }
}

// Out of the index, the hash and the list; still allocated.
void DetachRecord(AlarmTimerItem *r) {
    g_pOrder->Erase(KeyOf(r));
    HASH_DEL(g_TimerTbl, r);
}

// Out of the index, the hash and the list, and freed.
void RemoveRecord(AlarmTimerItem *r) {
    DetachRecord(r);
    std::free(r);
}

// Marks the tick on its thread, callbacks included: a callback may add and
// remove timers, but not start or stop the service that is running it.
class TickScope {
public:
    TickScope() { g_bInTimerTick = true; }
    ~TickScope() { g_bInTimerTick = false; }
    TickScope(const TickScope &) = delete;
    TickScope &operator=(const TickScope &) = delete;
};

int StartTick() {
    g_iAlarmId.store(1, std::memory_order_seq_cst);
    g_follow = ClockFollow{};
    return uv_timer_start(&g_uvTimer, __timerout200msCb, 0, kTickMs);
}

// %u fields of the messages: the values as they are, -1 included.
unsigned U(int64_t v) {
    return static_cast<unsigned>(v);
}

// The tick's messages name the tick, also when one of its helpers writes them.
#define TICK_LOG(level, fmt, ...) \
    ZEL_LOG((level), "[%s] - %s(%d):" fmt, ZEL_FILE_BASENAME, "__timerout200msCb", __LINE__, __VA_ARGS__)

void LogReadd(const AlarmTimerItem *r) {
    const struct tm &f = r->fireTime;
    TICK_LOG(LOG_Debug, "Readd Timer: %u at [%04u-%02u-%02u %02u:%02u:%02u], repMode = %s, Timestamp = %u\n",
             r->timerId, U(static_cast<int64_t>(f.tm_year) + 1900), U(f.tm_mon + 1), U(f.tm_mday), U(f.tm_hour),
             U(f.tm_min), U(f.tm_sec), DumpTimerRepeatModeString(r->repMode), U(r->timeStamp));
}

void LogRepeatError(const AlarmTimerItem *r) {
    TICK_LOG(LOG_Error, "Timer %d repeat error: ret = %d, timestamp = %u\n", static_cast<int>(r->timerId), 0, 0u);
}

// What changed since the last new second. A step of the wall clock moves it
// against the monotonic clock by a second or more, so it always lands in
// another second; the local zone is looked at once a second as well, after
// tzset, which picks up a new TZ or a new /etc/localtime (TimerZoneRefresh).
struct ClockChange {
    int64_t stepSeconds = 0;  // the step, rounded to seconds; 0: none
    bool zoneChanged = false;
};

// The zone changed when the offset of now differs from the last one seen and
// the last second seen has another offset than it had then (a change of
// summer time changes the first only). local: now's local time.
ClockChange FollowClock(const zel::clock::WallTime &wall, int64_t monoNs, const struct tm &local) {
    ClockChange c;
    const int64_t offset = wall.sec * 1000000000 + static_cast<int64_t>(wall.usec) * 1000 - monoNs;
    if (g_follow.have) {
        const int64_t moved = offset - g_follow.wallMinusMonoNs;
        if (moved >= kStepNs || moved <= -kStepNs) {
            c.stepSeconds = (moved + (moved < 0 ? -500000000 : 500000000)) / 1000000000;
        }
        if (local.tm_gmtoff != g_follow.gmtOff) {
            struct tm then;
            c.zoneChanged = localtime_r(&g_follow.sec, &then) != nullptr && then.tm_gmtoff != g_follow.gmtOff;
        }
    }
    if (c.stepSeconds != 0) {
        TICK_LOG(LOG_Warn, "Wall clock stepped by %lld s: repeating timers re-armed\n",
                 static_cast<long long>(c.stepSeconds));
    }
    if (c.zoneChanged) {
        TimerZoneChanged();
        TICK_LOG(LOG_Warn, "Local time offset changed from %ld s to %ld s: repeating timers re-armed\n",
                 g_follow.gmtOff, static_cast<long>(local.tm_gmtoff));
    }
    g_follow = ClockFollow{true, static_cast<time_t>(wall.sec), offset, local.tm_gmtoff};
    return c;
}

// After a step of the wall clock or a change of the zone: every repeating
// timer goes on from now by its rule, a NONE timer keeps its instant. A rule
// that reaches no time from now (no calendar answer) leaves the timer as it
// was.
void RearmAll(const TimerNow &now, int64_t stepSeconds) {
    for (AlarmTimerItem *r = g_TimerTbl; r != nullptr; r = NextOf(r)) {
        if (r->repMode == NONE) continue;
        r->catchUp = false;  // it goes on from now
        const struct tm fireTime = r->fireTime;
        const time_t timeStamp = r->timeStamp;
        if (TimerRearmFromNow(r, now, stepSeconds) == 0) {
            r->fireTime = fireTime;
            r->timeStamp = timeStamp;
            continue;
        }
        if (r->timeStamp != timeStamp) LogReadd(r);
    }
    ReorderAll();
}

// After a due record's callback (under the write lock): a record removed
// meanwhile is freed, a NONE one removed, a repeating one re-armed by its
// rule.
void FinishDue(AlarmTimerItem *r, const TimerNow &now) {
    r->inTick = false;
    if (r->removed) {
        std::free(r);
    } else if (r->repMode == NONE) {
        RemoveRecord(r);
    } else if (__timerNextTime(r, now) == 0) {
        LogRepeatError(r);
        RemoveRecord(r);
    } else {
        Reorder(r);
        LogReadd(r);
    }
}

// Runs the callbacks of the records chained from first, in their order,
// without the table's lock, so that a callback may add and remove timers and
// other threads' calls do not wait for it. A record removed before its turn
// does not run; one removed while its callback runs is not re-armed. The
// callback, id and user value of a record never change once it is filed.
void RunDue(AlarmTimerItem *first, const TimerNow &now) {
    for (AlarmTimerItem *r = first; r != nullptr;) {
        bool run = false;
        {
            zel::ReadGuard guard(&g_uvHashRwLock);
            run = !r->removed;
        }
        if (run) zel::GuardedVoid([r, &now] { r->pOnTimerCb(r->timerId, now.Sec(), r->pUserData); });
        AlarmTimerItem *next = r->nextDue;
        {
            zel::WriteGuard guard(&g_uvHashRwLock);
            FinishDue(r, now);
        }
        r = next;
    }
}

}  // namespace

namespace zel::timer {

TimerOrder &TimerOrderIndex() {
    return *g_pOrder;
}

// The work of the exported calls; their log lines name the exported function.

int AlarmTimerInit(uv_loop_t *pLoop) {
    if (g_bInTimerTick) {
        LOG_EX(LOG_Error, "Called from a timer callback: refused\n");
        return ZEL_TIMER_INVALID;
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
        return ZEL_TIMER_INVALID;
    }
    if (!g_bTickReady) return 0;
    uv_timer_stop(&g_uvTimer);
    return StartTick();
}

int AlarmTimerAdd(int year, int month, int day, int hour, int minute, int second, int weekDays, int repMode,
                  OnTimerCallback pOnTimerCb, int priority, void *pUserData, int *pErr) {
    if (pOnTimerCb == nullptr) {
        LOG_EX(LOG_Error, "Input Params Error: pOnTimerCb = %p\n", reinterpret_cast<void *>(pOnTimerCb));
        if (pErr != nullptr) *pErr = ZEL_TIMER_INVALID;
        return ZEL_TIMER_INVALID;
    }
    const TimerNow now = TimerSample();
    auto *item = static_cast<AlarmTimerItem *>(std::calloc(1, sizeof(AlarmTimerItem)));
    if (item == nullptr) {
        LOG_EX(LOG_Error, "Malloc Memory Error\n");
        if (pErr != nullptr) *pErr = ZEL_TIMER_NO_MEMORY;
        return ZEL_TIMER_INVALID;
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
        LOG_EX(LOG_Debug, "Add Timer Error: [%04u-%02u-%02u %02u:%02u:%02u], repMode = %s(%u), %d, %u/%u\n",
               U(static_cast<int64_t>(item->year) + 1900), U(static_cast<int64_t>(item->month) + 1), U(item->day),
               U(item->hour), U(item->minute), U(item->second), DumpTimerRepeatModeString(item->repMode),
               U(item->repMode), static_cast<int>(ahead), U(ts), U(now.Sec()));
        std::free(item);
        if (pErr != nullptr) *pErr = ZEL_TIMER_INVALID;
        return ZEL_TIMER_INVALID;
    }
    // A callback's timer for a second already come: its tick has walked past
    // that second, and the next tick may come in the one after it.
    item->catchUp = g_bInTimerTick && ahead <= 0;
    // What the message shows is read before the lock goes: the tick may free
    // the record at once.
    bool placed = false;
    AlarmTimerItem shown;
    {
        zel::WriteGuard guard(&g_uvHashRwLock);
        // Room in the order index first (it is the lock's), so that an add
        // that cannot get it fails before it takes an id.
        placed = g_pOrder->Reserve();
        if (placed) {
            item->timerId = g_iAlarmId.fetch_add(1, std::memory_order_seq_cst);
            shown = *item;
            // Into its place: after every record that does not sort after
            // it, which is where appending it and sorting the list stably
            // would put it.
            AddRecord(item);
        }
    }
    if (!placed) {
        LOG_EX(LOG_Error, "Malloc Memory Error\n");
        std::free(item);
        if (pErr != nullptr) *pErr = ZEL_TIMER_NO_MEMORY;
        return ZEL_TIMER_INVALID;
    }
    if (pErr != nullptr) *pErr = 0;
    const uint32_t id = shown.timerId;
    const struct tm &f = shown.fireTime;
    LOG_EX(LOG_Debug,
           "Add: %u [%04u-%02u-%02u %02u:%02u:%02u] at [%04u-%02u-%02u %02u:%02u:%02u], repMode = %s, "
           "priority = %d, Timestamp = %u\n",
           id, U(shown.year == -1 ? 1900 : static_cast<int64_t>(shown.year) + 1900),
           U(shown.month == -1 ? 0 : static_cast<int64_t>(shown.month) + 1), U(shown.day == -1 ? 0 : shown.day),
           U(shown.hour == -1 ? 0 : shown.hour), U(shown.minute == -1 ? 0 : shown.minute),
           U(shown.second == -1 ? 0 : shown.second), U(static_cast<int64_t>(f.tm_year) + 1900), U(f.tm_mon + 1),
           U(f.tm_mday), U(f.tm_hour), U(f.tm_min), U(f.tm_sec), DumpTimerRepeatModeString(shown.repMode),
           shown.priority, U(shown.timeStamp));
    return static_cast<int>(id);
}

int AlarmTimerRemove(uint32_t timerId) {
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
        if (item != nullptr) {
            if (item->inTick) {
                // The tick is running its callback or is about to: it frees
                // the record when done with it.
                DetachRecord(item);
                item->removed = true;
            } else {
                RemoveRecord(item);
            }
        }
    }
    if (item == nullptr) {
        LOG_EX(LOG_Error, "Can't find item: %u\n", timerId);
        return ZEL_TIMER_NOT_FOUND;
    }
    return static_cast<int>(timerId);
}

void __timerout200msCb() {
    const zel::clock::WallTime wall = zel::clock::WallNow();
    const time_t sec = static_cast<time_t>(wall.sec);
    const bool newSecond = !g_follow.have || sec != g_follow.sec;
    const int64_t monoNs = newSecond ? zel::clock::MonotonicNs() : 0;
    TickScope inTick;
    TimerNow now(sec);
    // The records whose callbacks this tick runs, in the table's order.
    AlarmTimerItem *due = nullptr;
    AlarmTimerItem **dueTail = &due;
    {
        zel::WriteGuard guard(&g_uvHashRwLock);
        struct tm local;
        ClockChange change;
        if (newSecond) {
            TimerZoneRefresh();
            if (localtime_r(&sec, &local) != nullptr) {
                change = FollowClock(wall, monoNs, local);
                now = TimerNow(sec, local);
            }
        }
        const int64_t nowSec = static_cast<int64_t>(now.Sec());
        if (change.stepSeconds != 0 || change.zoneChanged) RearmAll(now, change.stepSeconds);
        AlarmTimerItem *next = nullptr;
        for (AlarmTimerItem *r = g_TimerTbl; r != nullptr; r = next) {
            next = NextOf(r);
            const int64_t late = nowSec - static_cast<int64_t>(r->timeStamp);
            if (late > kOverdueSeconds) {
                if (r->repMode == NONE) {
                    LOG_EX(LOG_Warn, "Remove out of time timer: %u, %ld, %ld\n", r->timerId, static_cast<long>(nowSec),
                           static_cast<long>(r->timeStamp));
                    RemoveRecord(r);
                    continue;
                }
                // A repeating timer that missed a firing (a blocked loop, a
                // clock set forward) goes on with its next firing after now.
                LOG_EX(LOG_Warn, "Re-arm out of time timer: %u, %ld, %ld\n", r->timerId, static_cast<long>(nowSec),
                       static_cast<long>(r->timeStamp));
                r->catchUp = false;
                if (TimerFirstAfter(r, now) == 0) {
                    LogRepeatError(r);
                    RemoveRecord(r);
                    continue;
                }
                Reorder(r);
                LogReadd(r);
            } else if (late < 0) {
                break;
            } else if (late == 0 || r->catchUp) {
                // Due: its callback runs once the lock is released.
                r->catchUp = false;
                r->inTick = true;
                r->nextDue = nullptr;
                *dueTail = r;
                dueTail = &r->nextDue;
            }
            // Missed by 1 to 10 s otherwise: it does not fire late, and the
            // timers behind it still fire in their seconds.
        }
    }
    RunDue(due, now);
}

}  // namespace zel::timer

void __timerout200msCb(uv_timer_t *) {
    zel::GuardedVoid([] { zel::timer::__timerout200msCb(); });
}

extern "C" {

ZEL_API int AlarmTimerInit(uv_loop_t *pLoop) {
    return zel::Guarded(ZEL_TIMER_INVALID, [pLoop] { return zel::timer::AlarmTimerInit(pLoop); });
}

ZEL_API int AlarmTimerCleanup(void) {
    return zel::Guarded(ZEL_TIMER_INVALID, [] { return zel::timer::AlarmTimerCleanup(); });
}

ZEL_API int AlarmTimerAdd(int year, int month, int day, int hour, int minute, int second, int weekDays, int repMode,
                          OnTimerCallback pOnTimerCb, int priority, void *pUserData, int *pErr) {
    return zel::Guarded(ZEL_TIMER_INVALID, [=] {
        return zel::timer::AlarmTimerAdd(year, month, day, hour, minute, second, weekDays, repMode, pOnTimerCb,
                                         priority, pUserData, pErr);
    });
}

ZEL_API int AlarmTimerRemove(uint32_t timerId) {
    return zel::Guarded(ZEL_TIMER_INVALID, [timerId] { return zel::timer::AlarmTimerRemove(timerId); });
}

}  // extern "C"
