// Local wall time to seconds without reading the zone file at every call.
//
// glibc's mktime calls tzset, which with TZ unset stats /etc/localtime each
// time to see whether it changed; localtime_r does not. So the family
// converts with a view of the zone made from localtime_r: spans of seconds
// over which the offset from UTC, the summer-time flag and the abbreviation
// stay the same. A local time whose instant lies inside a span and at least
// kMarginSeconds from either end has that one instant, the wall time less the
// span's offset, and that is mktime's answer. Nearer to a change of the zone
// (the hour the spring change skips, the hour the autumn change repeats and
// the days around them) mktime itself converts.
//
// The view is per thread. It is made afresh when TZ changes (looked at in
// every conversion, as tzset looks at it) and when the tick finds that the
// zone may have changed: another /etc/localtime, or another offset of now.
#include "timer_internal.h"

#include <sys/stat.h>

#include <cstdlib>
#include <cstring>
#include <limits>

namespace {

// Two samples of the zone this far apart that agree are taken to agree on
// every second between them: no zone changes and changes back within an hour.
constexpr int64_t kSampleSeconds = 3600;
// How far from the second it is made around a span is followed, each way:
// a week and its margins, the reach of the day rules; a time further out
// gets a span of its own.
constexpr int64_t kReachSeconds = 10 * 86400;
// An instant this near a change of the zone may not be the only one of its
// wall time, nor its wall time exist: a zone's offset moves by a day at most.
constexpr int64_t kMarginSeconds = 2 * 86400;
constexpr int kSpans = 8;
// A longer TZ is not kept: such conversions all go to mktime.
constexpr size_t kTzMax = 256;
// What glibc reads when TZ is unset.
const char *const kZoneFile = "/etc/localtime";

constexpr int64_t kTimeMin = static_cast<int64_t>(std::numeric_limits<time_t>::min());
constexpr int64_t kTimeMax = static_cast<int64_t>(std::numeric_limits<time_t>::max());
constexpr int64_t kNoAnswer = std::numeric_limits<int64_t>::min();

// What localtime_r tells of a second besides its fields.
struct ZoneState {
    long gmtoff;
    int isdst;
    const char *zone;
};

bool SameState(const ZoneState &a, const ZoneState &b) {
    if (a.gmtoff != b.gmtoff || a.isdst != b.isdst) return false;
    if (a.zone == b.zone) return true;
    return a.zone != nullptr && b.zone != nullptr && std::strcmp(a.zone, b.zone) == 0;
}

// Seconds in [from, to] (both included) share one state.
struct Span {
    int64_t from;
    int64_t to;
    bool fromIsChange;  // the zone changes at from - 1 / to + 1; otherwise the search ended there
    bool toIsChange;
    ZoneState state;
};

struct ZoneView {
    bool made;
    uint32_t generation;
    bool tzSet;
    char tz[kTzMax];
    bool plainOffset;  // local time is UTC plus the offset (false in zones that count leap seconds)
    int count;
    int next;  // the span replaced when a new one is needed and all are taken
    Span spans[kSpans];
};

thread_local ZoneView t_view;

// Bumped when the zone may have changed (the tick); a view of another
// generation is made again.
std::atomic<uint32_t> g_zoneGeneration{0};

// The instant of the family's last conversion. glibc's mktime takes the
// offset of its last answer as its first guess, which decides between the
// two instants of a repeated hour; before mktime converts a time near a
// change, it converts this one, so that the guess is the one mktime would
// have had had it made every conversion.
std::atomic<int64_t> g_lastAnswer{kNoAnswer};

// The zone file's identity as the tick saw it last (the loop's thread).
struct FileId {
    bool exists;
    dev_t dev;
    ino_t ino;
    off_t size;
    int64_t mtimeNs;
    int64_t ctimeNs;
    bool operator==(const FileId &o) const {
        return exists == o.exists && dev == o.dev && ino == o.ino && size == o.size && mtimeNs == o.mtimeNs &&
               ctimeNs == o.ctimeNs;
    }
};
bool g_bFileSeen = false;
FileId g_zoneFile{};

// Seconds of a local broken-down time counted as if it were UTC.
int64_t WallSeconds(const struct tm &t) {
    return zel::timer::TimerDaysFromCivil(static_cast<int64_t>(t.tm_year) + 1900, static_cast<int64_t>(t.tm_mon) + 1,
                                          t.tm_mday) *
               86400 +
           static_cast<int64_t>(t.tm_hour) * 3600 + t.tm_min * 60 + t.tm_sec;
}

enum class Probe { kOk, kNoTime, kNotPlain };

Probe StateAt(int64_t x, ZoneState *state) {
    if (x < kTimeMin || x > kTimeMax) return Probe::kNoTime;
    const time_t s = static_cast<time_t>(x);
    struct tm t;
    if (localtime_r(&s, &t) == nullptr) return Probe::kNoTime;
    if (WallSeconds(t) != x + t.tm_gmtoff) return Probe::kNotPlain;
    *state = ZoneState{t.tm_gmtoff, t.tm_isdst, t.tm_zone};
    return Probe::kOk;
}

// Follows the state of `at` from `at` by `step` (+-kSampleSeconds) for up
// to kReachSeconds: the last second with that state, and whether the zone
// changes right after it. False when a sample shows leap seconds.
bool Follow(ZoneView *v, int64_t at, const ZoneState &state, int64_t step, int64_t *end, bool *isChange) {
    int64_t x = at;
    for (int64_t gone = 0; gone < kReachSeconds; gone += kSampleSeconds) {
        ZoneState s;
        const Probe p = StateAt(x + step, &s);
        if (p == Probe::kNotPlain) {
            v->plainOffset = false;
            return false;
        }
        if (p == Probe::kNoTime) break;
        if (!SameState(s, state)) {
            // The change lies between x (same) and x + step (other).
            int64_t same = x, other = x + step;
            while (same - other > 1 || other - same > 1) {
                const int64_t mid = same + (other - same) / 2;
                const Probe q = StateAt(mid, &s);
                if (q == Probe::kNotPlain) {
                    v->plainOffset = false;
                    return false;
                }
                if (q == Probe::kOk && SameState(s, state)) {
                    same = mid;
                } else {
                    other = mid;
                }
            }
            *end = same;
            *isChange = true;
            return true;
        }
        x += step;
    }
    *end = x;
    *isChange = false;
    return true;
}

// A span around the instant at, put into the view.
bool AddSpan(ZoneView *v, int64_t at) {
    ZoneState state;
    const Probe p = StateAt(at, &state);
    if (p == Probe::kNotPlain) v->plainOffset = false;
    if (p != Probe::kOk) return false;
    Span span{at, at, false, false, state};
    if (!Follow(v, at, state, kSampleSeconds, &span.to, &span.toIsChange)) return false;
    if (!Follow(v, at, state, -kSampleSeconds, &span.from, &span.fromIsChange)) return false;
    if (v->count < kSpans) {
        v->spans[v->count++] = span;
    } else {
        v->spans[v->next] = span;
        v->next = (v->next + 1) % kSpans;
    }
    return true;
}

bool SameTz(const ZoneView &v, const char *tz) {
    if (tz == nullptr) return !v.tzSet;
    return v.tzSet && std::strcmp(v.tz, tz) == 0;
}

// This thread's view of the zone as it stands, or null when the zone cannot
// be kept (a TZ too long to keep, a zone that counts leap seconds).
ZoneView *CurrentView() {
    ZoneView &v = t_view;
    const uint32_t generation = g_zoneGeneration.load(std::memory_order_acquire);
    const char *tz = std::getenv("TZ");
    const bool sameTz = v.made && SameTz(v, tz);
    if (!sameTz || v.generation != generation) {
        const size_t len = tz == nullptr ? 0 : std::strlen(tz);
        if (len >= kTzMax) return nullptr;
        // glibc takes a new TZ at its next tzset; mktime would call it now.
        if (!sameTz) tzset();
        v.made = true;
        v.generation = generation;
        v.tzSet = tz != nullptr;
        std::memcpy(v.tz, tz == nullptr ? "" : tz, len + 1);
        v.plainOffset = true;
        v.count = 0;
        v.next = 0;
    }
    return v.plainOffset ? &v : nullptr;
}

enum class Lookup { kFound, kNearChange, kNotCovered };

// The instant of the wall time in a span of the view, when it lies well
// inside one.
Lookup Find(const ZoneView &v, int64_t wall, int64_t *instant, const Span **found) {
    Lookup result = Lookup::kNotCovered;
    for (int i = 0; i < v.count; ++i) {
        const Span &s = v.spans[i];
        const int64_t u = wall - s.state.gmtoff;
        if (u < s.from || u > s.to) continue;
        const bool roomBefore = u - s.from >= kMarginSeconds;
        const bool roomAfter = s.to - u >= kMarginSeconds;
        if (roomBefore && roomAfter) {
            *instant = u;
            *found = &s;
            return Lookup::kFound;
        }
        // Near a change of the zone mktime decides; near where a search ended
        // a new span is made around it.
        if ((!roomBefore && s.fromIsChange) || (!roomAfter && s.toIsChange)) result = Lookup::kNearChange;
    }
    return result;
}

bool ByMktime(struct tm *t, time_t *out) {
    const int64_t last = g_lastAnswer.load(std::memory_order_relaxed);
    if (last != kNoAnswer) {
        const time_t ls = static_cast<time_t>(last);
        struct tm guess;
        if (localtime_r(&ls, &guess) != nullptr) mktime(&guess);
    }
    struct tm probe = *t;
    probe.tm_isdst = -1;
    const time_t s = mktime(&probe);
    if (s == static_cast<time_t>(-1)) return false;
    *t = probe;
    *out = s;
    g_lastAnswer.store(static_cast<int64_t>(s), std::memory_order_relaxed);
    return true;
}

}  // namespace

namespace zel::timer {

bool TimerLocalToSeconds(struct tm *t, time_t *out) {
    ZoneView *v = CurrentView();
    if (v == nullptr) return ByMktime(t, out);
    const int64_t wall = WallSeconds(*t);
    int64_t instant = 0;
    const Span *span = nullptr;
    Lookup l = Find(*v, wall, &instant, &span);
    if (l == Lookup::kNotCovered) {
        // Around the instant the wall time has with the offset it has as UTC
        // (or the nearest representable one): within a day of the answer.
        const int64_t guess = wall < kTimeMin ? kTimeMin : wall > kTimeMax ? kTimeMax : wall;
        ZoneState near;
        int64_t at = guess;
        if (StateAt(guess, &near) == Probe::kOk) at = wall - near.gmtoff;
        if (at >= kTimeMin && at <= kTimeMax && AddSpan(v, at) && v->plainOffset) {
            l = Find(*v, wall, &instant, &span);
        }
    }
    if (l != Lookup::kFound || instant == -1) return ByMktime(t, out);
    t->tm_isdst = span->state.isdst;
    t->tm_gmtoff = span->state.gmtoff;
    t->tm_zone = span->state.zone;
    *out = static_cast<time_t>(instant);
    g_lastAnswer.store(instant, std::memory_order_relaxed);
    return true;
}

void TimerZoneRefresh() {
    // The file's identity is taken before tzset: a file replaced between the
    // two is then seen at the next second. With TZ set glibc reads its zone
    // again only when TZ changes, which every conversion looks at.
    FileId id{};
    if (std::getenv("TZ") == nullptr) {
        struct stat st;
        if (stat(kZoneFile, &st) == 0) {
            id = FileId{true,
                        st.st_dev,
                        st.st_ino,
                        st.st_size,
                        static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec,
                        static_cast<int64_t>(st.st_ctim.tv_sec) * 1000000000 + st.st_ctim.tv_nsec};
        }
    }
    tzset();
    if (!g_bFileSeen || !(id == g_zoneFile)) {
        g_zoneFile = id;
        g_bFileSeen = true;
        TimerZoneChanged();
    }
}

void TimerZoneChanged() {
    g_zoneGeneration.fetch_add(1, std::memory_order_acq_rel);
}

}  // namespace zel::timer
