// The clock seam: every family reads the wall clock and the monotonic clock
// here, never from the system directly. A test switches both to a test clock
// that stands still until the test moves it, so that what depends on time (log
// stamps, liveness time-outs, timer firings) is tested without sleeping.
//
// Each library compiled from this tree has its own copy (the symbols are
// hidden), so a test moves the clock of the library whose internals it links.
// Waits that pace real work (the bus loop's 1 ms idle pause, the budget of a
// loop turn) stay on the real clock.
#ifndef ZEL_COMMON_CLOCK_H
#define ZEL_COMMON_CLOCK_H

#include <cstdint>

namespace zel::clock {

struct WallTime {
    int64_t sec;
    int32_t usec;
};

// gettimeofday(), or the test clock.
WallTime WallNow() noexcept;
// CLOCK_MONOTONIC in nanoseconds, or the test clock.
int64_t MonotonicNs() noexcept;

// ---- Test seam -------------------------------------------------------------
// From now on both clocks read the test clock, starting at these values.
void UseTestClock(WallTime wallStart, int64_t monotonicStartNs) noexcept;
// Back to the system's clocks.
void UseRealClock() noexcept;
bool TestClockActive() noexcept;
// Moves both test clocks forward and wakes every listener.
void AdvanceTestClock(int64_t ns) noexcept;

// Code that waits for a monotonic deadline registers a listener, so that a
// move of the test clock wakes it to look again. Up to eight listeners; false
// when there is no room. A listener runs on the thread that moves the clock
// and must not block.
using AdvanceListener = void (*)();
bool OnTestClockAdvance(AdvanceListener listener) noexcept;

}  // namespace zel::clock

#endif  // ZEL_COMMON_CLOCK_H
