// Alarm timers: the cost of the 200 ms tick when nothing is due, with 10 and
// with 10,000 timers in the table, and the cost of one AlarmTimerAdd into a
// table of 1,000 and of 100,000 timers; against libuv's own timer heap
// holding the same number of timers: uv_timer_start of one more timer, and a
// uv_run turn (UV_RUN_NOWAIT) with nothing due. Then the table under load:
// the tick that fires 5,000 and 20,000 daily timers due in one second and
// puts each into its place for the next day, and 100,000 adds into an empty
// table. All in one run.
//
//   timer_bench [Google Benchmark flags]
//   e.g. taskset -c 7 timer_bench --benchmark_repetitions=10
//          --benchmark_enable_random_interleaving=true --benchmark_report_aggregates_only=true
//
// The timers lie from an hour to a day ahead at random seconds, so that the
// table's order and libuv's heap have real work. The log is not started (a
// module's Debug line per add would be measured otherwise). Times of the adds
// and of uv_timer_start are taken around the call alone (manual time), the
// removal that keeps the table at its size is not counted. Run it with TZ
// unset, as the board runs: with TZ set glibc's mktime does not stat
// /etc/localtime at each call, which is what the adds paid before.
#include <benchmark/benchmark.h>

#include "median_reporter.h"

#include <chrono>
#include <cstdio>
#include <random>
#include <vector>

#include "Framework/Timer/timer_internal.h"
#include "common/clock.h"
#include "zel_timer.h"

namespace {

using Clock = std::chrono::steady_clock;

void NoOp(uint32_t, time_t, void *) {}

// Fills the table with n EVERY_DAY timers between one and 23 hours ahead.
std::vector<int> FillTable(int n, std::mt19937 &rng) {
    time_t now = time(nullptr);
    struct tm t;
    localtime_r(&now, &t);
    std::vector<int> ids;
    for (int i = 0; i < n; ++i) {
        int ahead = std::uniform_int_distribution<int>(3600, 23 * 3600)(rng);
        int sec = (t.tm_hour * 3600 + t.tm_min * 60 + t.tm_sec + ahead) % 86400;
        ids.push_back(
            AlarmTimerAdd(-1, -1, -1, sec / 3600, sec / 60 % 60, sec % 60, 0, EVERY_DAY, NoOp, 0, nullptr, nullptr));
    }
    return ids;
}

void EmptyTable(const std::vector<int> &ids) {
    for (int id : ids) AlarmTimerRemove(static_cast<uint32_t>(id));
}

// One tick outside the measurement: the tick keeps the wall clock's offset
// from the monotonic clock of the tick before it, and a benchmark before this
// one may have run on the other clock (a step it would re-arm the table for).
void SettleTick() {
    __timerout200msCb(&zel::timer::g_uvTimer);
}

void BM_AlarmTickIdle(benchmark::State &state) {
    std::mt19937 rng(1);
    std::vector<int> ids = FillTable(static_cast<int>(state.range(0)), rng);
    SettleTick();
    for (auto _ : state) {
        __timerout200msCb(&zel::timer::g_uvTimer);
        benchmark::ClobberMemory();
    }
    EmptyTable(ids);
}

void BM_AlarmAdd(benchmark::State &state) {
    std::mt19937 rng(2);
    std::vector<int> ids = FillTable(static_cast<int>(state.range(0)), rng);
    std::uniform_int_distribution<int> hour(0, 23), minsec(0, 59);
    for (auto _ : state) {
        int h = hour(rng), m = minsec(rng), s = minsec(rng);
        auto start = Clock::now();
        int id = AlarmTimerAdd(-1, -1, -1, h, m, s, 0, EVERY_DAY, NoOp, 0, nullptr, nullptr);
        auto end = Clock::now();
        state.SetIterationTime(std::chrono::duration<double>(end - start).count());
        AlarmTimerRemove(static_cast<uint32_t>(id));
    }
    EmptyTable(ids);
}

// n daily timers due in the next second of the test clock, then the tick of
// that second: n callbacks, n re-arms by the rule (each a mktime) and n moves
// to the place of the next day. The table is emptied outside the measurement.
void BM_AlarmTickDue(benchmark::State &state) {
    const int n = static_cast<int>(state.range(0));
    zel::clock::UseTestClock(zel::clock::WallTime{1709287200, 0}, 0);  // 2024-03-01 10:00:00 UTC
    SettleTick();
    std::vector<int> ids;
    ids.reserve(static_cast<size_t>(n));
    for (auto _ : state) {
        const time_t due = static_cast<time_t>(zel::clock::WallNow().sec) + 1;
        struct tm t;
        localtime_r(&due, &t);
        ids.clear();
        for (int i = 0; i < n; ++i) {
            ids.push_back(
                AlarmTimerAdd(-1, -1, -1, t.tm_hour, t.tm_min, t.tm_sec, 0, EVERY_DAY, NoOp, 0, nullptr, nullptr));
        }
        zel::clock::AdvanceTestClock(1000000000);
        auto start = Clock::now();
        __timerout200msCb(&zel::timer::g_uvTimer);
        auto end = Clock::now();
        state.SetIterationTime(std::chrono::duration<double>(end - start).count());
        EmptyTable(ids);
    }
    zel::clock::UseRealClock();
    SettleTick();
}

// n adds into an empty table, the whole fill timed.
void BM_AlarmFill(benchmark::State &state) {
    const int n = static_cast<int>(state.range(0));
    for (auto _ : state) {
        std::mt19937 rng(3);
        auto start = Clock::now();
        std::vector<int> ids = FillTable(n, rng);
        auto end = Clock::now();
        state.SetIterationTime(std::chrono::duration<double>(end - start).count());
        EmptyTable(ids);
    }
}

void UvTimerCb(uv_timer_t *) {}

struct UvTimers {
    uv_loop_t loop;
    std::vector<uv_timer_t> timers;
    UvTimers(int n, std::mt19937 &rng) : timers(static_cast<size_t>(n) + 1) {
        uv_loop_init(&loop);
        for (uv_timer_t &t : timers) uv_timer_init(&loop, &t);
        for (int i = 0; i < n; ++i) {
            uint64_t ms = std::uniform_int_distribution<uint64_t>(3600000, 23 * 3600000)(rng);
            uv_timer_start(&timers[static_cast<size_t>(i)], UvTimerCb, ms, 0);
        }
    }
    ~UvTimers() {
        for (uv_timer_t &t : timers) uv_close(reinterpret_cast<uv_handle_t *>(&t), nullptr);
        uv_run(&loop, UV_RUN_NOWAIT);
        uv_loop_close(&loop);
    }
};

void BM_UvTimerStart(benchmark::State &state) {
    std::mt19937 rng(2);
    UvTimers uv(static_cast<int>(state.range(0)), rng);
    uv_timer_t *extra = &uv.timers.back();
    std::uniform_int_distribution<uint64_t> ms(0, 24 * 3600000);
    for (auto _ : state) {
        uint64_t timeout = ms(rng);
        auto start = Clock::now();
        uv_timer_start(extra, UvTimerCb, timeout, 0);
        auto end = Clock::now();
        state.SetIterationTime(std::chrono::duration<double>(end - start).count());
        uv_timer_stop(extra);
    }
}

void BM_UvRunIdle(benchmark::State &state) {
    std::mt19937 rng(1);
    UvTimers uv(static_cast<int>(state.range(0)), rng);
    for (auto _ : state) {
        uv_run(&uv.loop, UV_RUN_NOWAIT);
        benchmark::ClobberMemory();
    }
}

BENCHMARK(BM_AlarmTickIdle)->Arg(10)->Arg(10000);
BENCHMARK(BM_UvRunIdle)->Arg(10)->Arg(10000);
BENCHMARK(BM_AlarmAdd)->Arg(0)->Arg(1000)->Arg(100000)->UseManualTime();
BENCHMARK(BM_UvTimerStart)->Arg(1000)->UseManualTime();
BENCHMARK(BM_AlarmTickDue)->Arg(5000)->Arg(20000)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_AlarmFill)->Arg(100000)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1);

class RatioReporter : public zel::bench::MedianReporter {
public:
    void PrintRatios() const {
        double tick10 = Get("BM_AlarmTickIdle/10"), tick10k = Get("BM_AlarmTickIdle/10000");
        double uv10 = Get("BM_UvRunIdle/10"), uv10k = Get("BM_UvRunIdle/10000");
        double add = Get("BM_AlarmAdd/1000"), uvStart = Get("BM_UvTimerStart/1000");
        if (tick10 > 0 && tick10k > 0) {
            std::printf("tick, nothing due: 10,000 / 10 timers = %.2fx (target <= 2x)\n", tick10k / tick10);
        }
        if (uv10 > 0 && uv10k > 0) std::printf("uv_run turn, nothing due: 10,000 / 10 timers = %.2fx\n", uv10k / uv10);
        if (tick10k > 0 && uv10k > 0) {
            std::printf("tick / uv_run turn at 10,000 timers = %.2fx\n", tick10k / uv10k);
        }
        if (add > 0) std::printf("AlarmTimerAdd at 1,000 timers = %.2f us (target < 2 us)\n", add / 1000.0);
        double add100k = Get("BM_AlarmAdd/100000");
        if (add100k > 0) std::printf("AlarmTimerAdd at 100,000 timers = %.2f us (target < 2 us)\n", add100k / 1000.0);
        double add0 = Get("BM_AlarmAdd/0");
        if (add0 > 0) std::printf("AlarmTimerAdd into an empty table = %.2f us\n", add0 / 1000.0);
        if (add > 0 && uvStart > 0)
            std::printf("AlarmTimerAdd / uv_timer_start at 1,000 timers = %.1fx\n", add / uvStart);
        // These two are in milliseconds, the unit of their rows.
        double due5k = Get("BM_AlarmTickDue/5000"), due20k = Get("BM_AlarmTickDue/20000");
        if (due5k > 0) std::printf("tick firing 5,000 due timers = %.1f ms (target < 200 ms, the tick)\n", due5k);
        if (due20k > 0) std::printf("tick firing 20,000 due timers = %.1f ms (target < 200 ms, the tick)\n", due20k);
        if (due5k > 0 && due20k > 0) std::printf("20,000 / 5,000 due = %.2fx (linear: 4x)\n", due20k / due5k);
        double fill = Get("BM_AlarmFill/100000");
        if (fill > 0) std::printf("100,000 adds into an empty table = %.2f s\n", fill / 1000.0);
    }
};

}  // namespace

int main(int argc, char **argv) {
    return zel::bench::RunAndPrintRatios<RatioReporter>(argc, argv, "alarm timers against libuv's timer heap:");
}
