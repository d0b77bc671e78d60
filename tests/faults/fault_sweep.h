// The driver of the allocation sweeps: a path is run once in a child to count
// its allocations, then once per chosen N in a child of its own with the Nth
// allocation failed. A child must end as the path's own rules say (status 0:
// every check of the path held; 255: the log's rule for a string it cannot
// grow), never by a signal (a crash, an abort, std::terminate) or a hang.
#ifndef ZEL_FAULT_SWEEP_H
#define ZEL_FAULT_SWEEP_H

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "fail_alloc.h"
#include "zel_test.h"

namespace zel::test {

// How many of a path's allocations a sweep fails: ZEL_FAULTS_MAX (0: all of
// them), 40 by default so that the ordinary suite stays short; when a path
// has more, the Ns are spread evenly from the first to the last.
inline long SweepCap() {
    const char *v = std::getenv("ZEL_FAULTS_MAX");
    return v != nullptr && *v != '\0' ? std::strtol(v, nullptr, 10) : 40;
}

inline std::vector<long> SweepPoints(long count, long cap) {
    std::vector<long> points;
    if (cap <= 0 || count <= cap) {
        for (long n = 1; n <= count; n++) points.push_back(n);
        return points;
    }
    for (long i = 0; i < cap; i++) {
        long n = 1 + (cap == 1 ? 0 : i * (count - 1) / (cap - 1));
        if (points.empty() || points.back() != n) points.push_back(n);
    }
    return points;
}

// path(failAt) runs in a child: it sets up, arms with failAt (0 only counts),
// runs the path, disarms, and checks what the path reported. Without
// logExitAllowed, status 255 is a fault too (a path that formats no log text
// of its own in the failing thread has no reason to end).
inline void Sweep(const std::function<void(long)> &path, bool logExitAllowed = true, int childTimeoutMs = 15000) {
    ChildResult counted = RunInChild(
        [&] {
            path(0);
            std::printf("\nfault-sweep-calls %ld\n", alloc::Calls());
        },
        childTimeoutMs);
    ASSERT_EQ(0, counted.exitCode) << "the path fails without a fault:\n" << counted.console;
    size_t at = counted.console.rfind("fault-sweep-calls ");
    ASSERT_NE(std::string::npos, at);
    long count = std::strtol(counted.console.c_str() + at + 18, nullptr, 10);
    ASSERT_GT(count, 0) << "nothing was counted: the allocator is not in place";
    std::vector<long> points = SweepPoints(count, SweepCap());
    // ZEL_FAULTS_ONLY=N fails that allocation alone (with ZEL_FAULTS_TRACE, to see where it is).
    if (const char *only = std::getenv("ZEL_FAULTS_ONLY"); only != nullptr && *only != '\0') {
        points = {std::strtol(only, nullptr, 10)};
    }
    int logExits = 0;
    for (long n : points) {
        ChildResult r = RunInChild([&] { path(n); }, childTimeoutMs);
        EXPECT_FALSE(r.timedOut) << "allocation " << n << " of " << count << ": the path hung";
        if (r.exitCode == 255 && logExitAllowed) {
            logExits++;
            continue;
        }
        EXPECT_EQ(0, r.exitCode) << "allocation " << n << " of " << count << " failed:\n" << r.console;
    }
    std::printf("%ld allocations counted, %zu failed in turn, %d ended by the log's rule\n", count, points.size(),
                logExits);
}

}  // namespace zel::test

#endif  // ZEL_FAULT_SWEEP_H
