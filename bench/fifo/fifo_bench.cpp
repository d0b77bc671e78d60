// FIFO throughput: 4 KiB batches of 4-byte elements put in and taken out again
// through __kfifo_in/__kfifo_out, against the floor of the same traffic (one
// memcpy into a ring, one out of it) and against boost::lockfree::spsc_queue,
// all in one run. Two placements of the batches: on storage boundaries (one
// copy each way), and 100 elements off, where every fourth batch straddles the
// end of the storage (two copies each way).
//
//   fifo_bench [Google Benchmark flags]
//   e.g. taskset -c 7 fifo_bench --benchmark_repetitions=10
//          --benchmark_enable_random_interleaving=true --benchmark_report_aggregates_only=true
// (interleaved repetitions keep a burst of load on the machine from landing on
// one side of a ratio only)
//
// After the table it prints each peer's time over the FIFO's time per batch.
#include <benchmark/benchmark.h>

#include "median_reporter.h"

#include <boost/lockfree/spsc_queue.hpp>

#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "zel_fifo.h"

namespace {

constexpr uint32_t kBatch = 1024;           // elements: 4 KiB
constexpr uint32_t kCapacity = 4 * kBatch;  // a 16 KiB ring
constexpr size_t kBatchBytes = kBatch * sizeof(uint32_t);

std::vector<uint32_t> Source() {
    std::vector<uint32_t> v(kBatch);
    for (uint32_t i = 0; i < kBatch; ++i) v[i] = i * 2654435761u;
    return v;
}

// Where the batches start in the ring: 0 keeps each one inside the storage,
// 100 makes every batch that reaches the end split in two.
void BM_Kfifo(benchmark::State &state) {
    const uint32_t start = static_cast<uint32_t>(state.range(0));
    std::vector<uint32_t> src = Source(), dst(kBatch), storage(kCapacity);
    // Caller storage rather than __kfifo_alloc, whose size line would cut into the table.
    __kfifo f;
    if (__kfifo_init(&f, storage.data(), kCapacity * sizeof(uint32_t), sizeof(uint32_t)) != 0) {
        state.SkipWithError("__kfifo_init failed");
        return;
    }
    f.in = f.out = start;
    for (auto _ : state) {
        uint32_t in = __kfifo_in(&f, src.data(), kBatch);
        uint32_t out = __kfifo_out(&f, dst.data(), kBatch);
        benchmark::DoNotOptimize(in + out);
        benchmark::DoNotOptimize(dst.data());
        benchmark::ClobberMemory();
    }
    if (std::memcmp(src.data(), dst.data(), kBatchBytes) != 0) state.SkipWithError("data mismatch");
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(kBatchBytes));
    uv_mutex_destroy(&f.lock);
}

// The same bytes copied into a ring of the same size and out again, with the
// split copies where the FIFO would split.
void BM_Memcpy(benchmark::State &state) {
    const uint32_t start = static_cast<uint32_t>(state.range(0));
    std::vector<uint32_t> src = Source(), dst(kBatch), ring(kCapacity);
    uint32_t pos = start;
    for (auto _ : state) {
        uint32_t off = pos & (kCapacity - 1);
        uint32_t first = std::min(kBatch, kCapacity - off);
        std::memcpy(ring.data() + off, src.data(), first * sizeof(uint32_t));
        std::memcpy(ring.data(), src.data() + first, (kBatch - first) * sizeof(uint32_t));
        benchmark::ClobberMemory();
        std::memcpy(dst.data(), ring.data() + off, first * sizeof(uint32_t));
        std::memcpy(dst.data() + first, ring.data(), (kBatch - first) * sizeof(uint32_t));
        pos += kBatch;
        benchmark::DoNotOptimize(dst.data());
        benchmark::ClobberMemory();
    }
    if (std::memcmp(src.data(), dst.data(), kBatchBytes) != 0) state.SkipWithError("data mismatch");
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(kBatchBytes));
}

void BM_SpscQueue(benchmark::State &state) {
    const uint32_t start = static_cast<uint32_t>(state.range(0));
    std::vector<uint32_t> src = Source(), dst(kBatch);
    // spsc_queue keeps one slot free, so it gets one more to hold kCapacity.
    boost::lockfree::spsc_queue<uint32_t> q(kCapacity + 1);
    std::vector<uint32_t> lead(start);
    q.push(lead.data(), lead.size());
    q.pop(lead.data(), lead.size());
    for (auto _ : state) {
        size_t in = q.push(src.data(), kBatch);
        size_t out = q.pop(dst.data(), kBatch);
        benchmark::DoNotOptimize(in + out);
        benchmark::DoNotOptimize(dst.data());
        benchmark::ClobberMemory();
    }
    if (std::memcmp(src.data(), dst.data(), kBatchBytes) != 0) state.SkipWithError("data mismatch");
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(kBatchBytes));
}

BENCHMARK(BM_Kfifo)->Arg(0)->Arg(100);
BENCHMARK(BM_Memcpy)->Arg(0)->Arg(100);
BENCHMARK(BM_SpscQueue)->Arg(0)->Arg(100);

// Keeps each benchmark's time per batch (the median when repeated) for the ratios.
class RatioReporter : public zel::bench::MedianReporter {
public:
    void PrintRatios() const {
        for (const char *arg : {"0", "100"}) {
            const std::string a = std::string("/") + arg;
            double fifo = Get("BM_Kfifo" + a), mem = Get("BM_Memcpy" + a), spsc = Get("BM_SpscQueue" + a);
            if (fifo <= 0) continue;
            std::printf("batches at %-3s: kfifo / two memcpy = %.2fx   kfifo / spsc_queue = %.2fx\n", arg, mem / fifo,
                        spsc / fifo);
        }
    }
};

}  // namespace

int main(int argc, char **argv) {
    return zel::bench::RunAndPrintRatios<RatioReporter>(
        argc, argv, "throughput ratios (a figure above 1 means the FIFO is faster):");
}
