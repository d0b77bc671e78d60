// State shared by the alarm timer family's source files: the timer record,
// the repeat rules (timer_rules.cpp), local times on a view of the zone
// (timer_zone.cpp) and the service (timer.cpp).
//
// Globals and who owns them:
//   g_pMainLoop       the loop's thread (written by AlarmTimerInit)
//   g_uvTimer         the loop's thread (the tick's handle)
//   g_uvHashRwLock    lives for the whole process; guards g_TimerTbl and the
//                     order index
//   g_TimerTbl        g_uvHashRwLock: read lock for lookups, write lock for any
//                     change; the tick holds the write lock for its walk and
//                     for each re-arm, never while a callback runs
//   TimerOrderIndex() g_uvHashRwLock, as g_TimerTbl: the same records by
//                     (timeStamp, priority, orderSeq)
//   g_follow          (timer.cpp) the second, the wall clock's offset from the
//                     monotonic clock and the UTC offset that the tick saw last:
//                     the loop's thread
//   g_iAlarmId        atomic; reset to 1 by AlarmTimerInit and AlarmTimerCleanup
//   g_bInTimerTick    thread-local: set on the loop's thread while the tick
//                     walks and runs the callbacks
//   g_pfnTimerIsWorkDay  set before the service starts (tests), then only read
//   g_bTickReady      (timer.cpp) the loop's thread: g_uvTimer initialised
//   t_view            (timer_zone.cpp) thread-local: the thread's view of the
//                     local zone
//   g_zoneGeneration  (timer_zone.cpp) atomic; bumped when the zone may have
//                     changed (the tick)
//   g_lastAnswer      (timer_zone.cpp) atomic: the instant of the family's last
//                     local time turned into seconds
//   g_zoneFile        (timer_zone.cpp) the loop's thread: /etc/localtime as the
//                     tick saw it last
#ifndef ZEL_TIMER_INTERNAL_H
#define ZEL_TIMER_INTERNAL_H

#include <atomic>
#include <cstdint>
#include <ctime>
#include <vector>

#include <uthash.h>
#include <uv.h>

#include "zel_timer.h"

// One timer, a zero-filled heap block owned by the table from its insertion to
// its removal.
struct AlarmTimerItem {
    void *pUserData;
    OnTimerCallback pOnTimerCb;
    uint32_t timerId;
    int32_t second;      // requested, or -1; for EVERY_TIME the interval's seconds
    int32_t minute;      // requested, or -1; for EVERY_TIME the interval's minutes
    int32_t hour;        // requested, or -1; for EVERY_TIME the interval's hours
    int32_t day;         // requested day of the month, or -1
    int32_t month;       // requested month (0-11), or -1 (always -1 for EVERY_MONTH_DAY)
    int32_t year;        // requested year since 1900, or -1 (-1 for the month and year modes)
    int32_t weekDays;    // WEEKDAY's mask, repaired by the first computation
    int32_t repMode;     // REPEAT_MODE
    struct tm fireTime;  // the next firing as local broken-down time
    time_t timeStamp;    // the same instant in seconds; 0: no time
    int32_t priority;    // among timers of one second, the larger fires first
    // The local time of day every firing but EVERY_TIME's aims at, in seconds
    // after midnight, fixed by the first computation. Kept apart from fireTime
    // because a time that falls into a daylight-saving gap (02:30 on the
    // spring-forward night) fires at mktime's answer (03:30) that one day only.
    int32_t todSeconds;
    // Where the record stands in the table's order index: the timeStamp it is
    // filed under (timeStamp itself changes before the record is moved) and
    // its place among records of the same second and priority.
    time_t orderStamp;
    int64_t orderSeq;
    // The tick runs the callbacks of a second without the table's lock: the
    // records due are chained by nextDue (no allocation in the tick) and
    // marked inTick until the tick is done with them. A record removed
    // meanwhile (from a callback or another thread) leaves the table at once
    // but stays allocated with removed set, and the tick frees it instead of
    // running or re-arming it. All three under g_uvHashRwLock; nextDue is the
    // tick's alone.
    AlarmTimerItem *nextDue;
    bool inTick;
    bool removed;
    // Added from a callback for a second already come: the next tick runs it
    // even when that second has passed meanwhile (under g_uvHashRwLock).
    bool catchUp;
    UT_hash_handle hh;
};

// The time sample of one operation: the second, and its local broken-down time
// made on first use (the tick seldom needs it).
class TimerNow {
public:
    explicit TimerNow(time_t sec) : sec_(sec) {}
    // With its local time already made (the tick makes it to watch the zone).
    TimerNow(time_t sec, const struct tm &local) : sec_(sec), local_(local), haveLocal_(true) {}
    time_t Sec() const { return sec_; }
    const struct tm &Local() const;

private:
    time_t sec_;
    mutable struct tm local_ {};
    mutable bool haveLocal_ = false;
};

// The wall clock's second through the clock seam.
TimerNow TimerSample();

// ---- Repeat rules (timer_rules.cpp) -------------------------------------------

// Where the working-day and day-off rules ask the calendar (1 working day, 0
// day off, negative: no answer): the bus engine's CurrentIsWorkDay; tests put
// a calendar of their own here.
extern int (*g_pfnTimerIsWorkDay)(int year, int day);

// The first firing of a new record whose requested fields are filled in: sets
// fireTime, timeStamp and todSeconds, writes the -1 of the month and year
// modes and repairs weekDays. timeStamp, or 0 when there is none.
time_t __timerFirstTime(AlarmTimerItem *item, const TimerNow &now);
// The firing after the one at timeStamp (never for NONE). timeStamp, or 0.
time_t __timerNextTime(AlarmTimerItem *item, const TimerNow &now);
// For a timer that missed its firing: the first firing after now by its rule.
// timeStamp, or 0 when the rule reaches no such time (an EVERY_TIME interval
// of 0, a calendar without an answer, the end of time_t).
time_t TimerFirstAfter(AlarmTimerItem *item, const TimerNow &now);
// After the wall clock was stepped by stepSeconds (0 for a change of the
// local zone alone), for a repeating timer: EVERY_TIME moves by the step, so
// that its interval runs on in elapsed time; every other mode takes its first
// firing at or after now by its rule, reckoned on now's local date. timeStamp,
// or 0 when the rule reaches no time (fireTime and timeStamp are then left
// for the caller to restore). Never for NONE, which keeps its instant.
time_t TimerRearmFromNow(AlarmTimerItem *item, const TimerNow &now, int64_t stepSeconds);

namespace zel::timer {
// Days since 1970-01-01 of a proleptic Gregorian date (month 1-12).
int64_t TimerDaysFromCivil(int64_t y, int64_t m, int64_t d);
}  // namespace zel::timer

// ---- The local zone (timer_zone.cpp) --------------------------------------------

namespace zel::timer {
// A normalised local wall time to seconds, as mktime gives it with tm_isdst
// -1, without reading the zone file: on success t is mktime's answer (its
// fields, summer-time flag, offset and abbreviation). False where mktime
// gives -1. Any thread.
bool TimerLocalToSeconds(struct tm *t, time_t *out);
// The tick, at its first tick of each second: tzset, and when /etc/localtime
// is another file than at the last call (TZ unset), TimerZoneChanged.
void TimerZoneRefresh();
// The zone may have changed: every thread's next conversion takes it afresh.
void TimerZoneChanged();
}  // namespace zel::timer

// ---- Service (timer.cpp) --------------------------------------------------------

// The network family has a loop and a table lock of the same names: the
// namespace keeps each family's own.
namespace zel::timer {
extern uv_loop_t *g_pMainLoop;
extern uv_timer_t g_uvTimer;
extern uv_rwlock_t g_uvHashRwLock;
extern AlarmTimerItem *g_TimerTbl;  // first record of the sorted list; null when empty

// The table's order beside its hash: every record once, by timeStamp, then
// the larger priority, then orderSeq. It finds a record's place in the list
// in O(log n); the list of g_TimerTbl is kept in the same order.
// (timer_order.cpp)
struct TimerOrderKey {
    time_t stamp;
    int32_t priority;
    int64_t seq;
    AlarmTimerItem *item;  // not compared
};
struct TimerOrderLess {
    bool operator()(const TimerOrderKey &a, const TimerOrderKey &b) const {
        if (a.stamp != b.stamp) return a.stamp < b.stamp;
        if (a.priority != b.priority) return a.priority > b.priority;
        return a.seq < b.seq;
    }
};
class TimerOrder {
public:
    static constexpr size_t kBlockKeys = 64;

    TimerOrder() = default;
    ~TimerOrder();
    TimerOrder(const TimerOrder &) = delete;
    TimerOrder &operator=(const TimerOrder &) = delete;

    // Blocks at hand for one more key: false when memory ran out.
    bool Reserve();
    // The records of the keys before and after a key, or null.
    struct Neighbours {
        AlarmTimerItem *prev;
        AlarmTimerItem *next;
    };
    // Files key (not filed yet) and gives its neighbours. After a Reserve,
    // or in place of a key just erased: no allocation.
    Neighbours Insert(const TimerOrderKey &key);
    // Takes a filed key out; never allocates.
    void Erase(const TimerOrderKey &key);
    size_t size() const { return size_; }
    // Blocks in use and at hand.
    size_t Allocated() const;
    size_t Blocks() const { return blocks_.size(); }

    class Iterator {
    public:
        const TimerOrderKey &operator*() const;
        const TimerOrderKey *operator->() const { return &**this; }
        Iterator &operator++();
        bool operator==(const Iterator &o) const { return block_ == o.block_ && pos_ == o.pos_; }
        bool operator!=(const Iterator &o) const { return !(*this == o); }

    private:
        friend class TimerOrder;
        Iterator(const TimerOrder *order, size_t block, size_t pos) : order_(order), block_(block), pos_(pos) {}
        const TimerOrder *order_;
        size_t block_;
        size_t pos_;
    };
    Iterator begin() const;
    Iterator end() const;

private:
    struct Block;
    size_t BlockOf(const TimerOrderKey &key) const;
    Block *TakeSpare();
    void GiveBack(Block *block);

    std::vector<TimerOrderKey> firsts_;  // the first key of each block
    std::vector<Block *> blocks_;        // in order, none empty
    std::vector<Block *> spare_;         // allocated, not in use
    size_t size_ = 0;
};
TimerOrder &TimerOrderIndex();
extern std::atomic<uint32_t> g_iAlarmId;
extern thread_local bool g_bInTimerTick;
}  // namespace zel::timer

// The tick, every 200 ms on the loop's thread.
void __timerout200msCb(uv_timer_t *handle);

#endif  // ZEL_TIMER_INTERNAL_H
