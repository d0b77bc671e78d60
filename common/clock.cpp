// The clock seam (see clock.h).
#include "common/clock.h"

#include <sys/time.h>

#include <atomic>
#include <ctime>

namespace zel::clock {
namespace {

// Serves wall and monotonic time from the system, or from two nanosecond counters while a flag is
// set. The counters change only through AdvanceTestClock or a new UseTestClock. Advancing them or
// returning to system time runs the registered listeners on the calling thread; starting the test
// clock does not.
constexpr int64_t kNsPerSec = 1000000000;
constexpr int kMaxListeners = 8;

std::atomic<bool> g_bTestClock{false};
std::atomic<int64_t> g_testWallNs{0};
std::atomic<int64_t> g_testMonoNs{0};
std::atomic<AdvanceListener> g_listeners[kMaxListeners];

}  // namespace

WallTime WallNow() noexcept {
    if (g_bTestClock.load(std::memory_order_acquire)) {
        int64_t ns = g_testWallNs.load(std::memory_order_acquire);
        // 5000001234 ns gives sec 5 and usec 1; the 234 ns left over stay in the counter, so
        // advances below a microsecond still add up.
        return WallTime{ns / kNsPerSec, static_cast<int32_t>(ns % kNsPerSec / 1000)};
    }
    struct timeval tv;
    gettimeofday(&tv, nullptr);
    return WallTime{static_cast<int64_t>(tv.tv_sec), static_cast<int32_t>(tv.tv_usec)};
}

int64_t MonotonicNs() noexcept {
    if (g_bTestClock.load(std::memory_order_acquire)) return g_testMonoNs.load(std::memory_order_acquire);
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * kNsPerSec + ts.tv_nsec;
}

void UseTestClock(WallTime wallStart, int64_t monotonicStartNs) noexcept {
    g_testWallNs.store(wallStart.sec * kNsPerSec + static_cast<int64_t>(wallStart.usec) * 1000,
                       std::memory_order_release);
    g_testMonoNs.store(monotonicStartNs, std::memory_order_release);
    // Raised last: a reader whose acquire load sees the flag also sees both start values.
    g_bTestClock.store(true, std::memory_order_release);
}

void UseRealClock() noexcept {
    g_bTestClock.store(false, std::memory_order_release);
    for (auto &slot : g_listeners) {
        if (AdvanceListener l = slot.load(std::memory_order_acquire)) l();
    }
}

bool TestClockActive() noexcept {
    return g_bTestClock.load(std::memory_order_acquire);
}

void AdvanceTestClock(int64_t ns) noexcept {
    g_testWallNs.fetch_add(ns, std::memory_order_acq_rel);
    g_testMonoNs.fetch_add(ns, std::memory_order_acq_rel);
    // Runs after both counters have moved, so a listener that reads the clock gets the new time.
    for (auto &slot : g_listeners) {
        if (AdvanceListener l = slot.load(std::memory_order_acquire)) l();
    }
}

bool OnTestClockAdvance(AdvanceListener listener) noexcept {
    for (auto &slot : g_listeners) {
        AdvanceListener expected = nullptr;
        if (slot.load(std::memory_order_acquire) == listener) return true;
        // Succeeds only on an empty slot; if another thread has just filled it, the search goes on
        // to the next.
        if (slot.compare_exchange_strong(expected, listener, std::memory_order_acq_rel)) return true;
    }
    return false;
}

}  // namespace zel::clock
