// Hex dump throughput: format_hex_buf of 16 MiB of random bytes against the
// xxd command line on the same bytes (a temporary file, output to /dev/null),
// in one run. Rows of 16 bytes with offsets and the ASCII column, in byte
// groups of 1 (against "xxd -g1") and 2 (against plain "xxd", whose default
// groups are 2 bytes). format_hex_buf is measured alone and followed by a write
// of its text to /dev/null, which is what xxd's figure includes.
//
//   hexdump_bench [Google Benchmark flags]
//   e.g. taskset -c 7 hexdump_bench --benchmark_repetitions=5
//          --benchmark_enable_random_interleaving=true --benchmark_report_aggregates_only=true
//
// After the table it prints xxd's time over format_hex_buf's time per dump.
#include <benchmark/benchmark.h>

#include "median_reporter.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "zel_hex.h"

extern char **environ;

namespace {

constexpr int kDumpBytes = 16 << 20;

const std::vector<uint8_t> &Data() {
    static const std::vector<uint8_t> data = [] {
        std::vector<uint8_t> v(kDumpBytes);
        std::mt19937 rng(2024);
        for (auto &b : v) b = static_cast<uint8_t>(rng());
        return v;
    }();
    return data;
}

// The same bytes in a file for xxd; removed when the program ends.
class TempFile {
public:
    TempFile() {
        const char *dir = std::getenv("TMPDIR");
        path_ = std::string(dir && *dir ? dir : "/tmp") + "/hexbench.XXXXXX";
        int fd = mkstemp(&path_[0]);
        if (fd < 0) {
            path_.clear();
            return;
        }
        const auto &d = Data();
        size_t done = 0;
        while (done < d.size()) {
            ssize_t n = ::write(fd, d.data() + done, d.size() - done);
            if (n <= 0) break;
            done += static_cast<size_t>(n);
        }
        ::close(fd);
        if (done != d.size()) path_.clear();
    }
    ~TempFile() {
        if (!path_.empty()) ::unlink(path_.c_str());
    }
    const std::string &path() const { return path_; }

private:
    std::string path_;
};

const TempFile &File() {
    static const TempFile file;
    return file;
}

void WriteAll(int fd, const char *p, size_t n) {
    while (n > 0) {
        ssize_t w = ::write(fd, p, n);
        if (w <= 0) return;
        p += w;
        n -= static_cast<size_t>(w);
    }
}

// range(0): byte group size; range(1): 1 to write the text to /dev/null too.
void BM_FormatHexBuf(benchmark::State &state) {
    const int groupsize = static_cast<int>(state.range(0));
    const bool write = state.range(1) != 0;
    const auto &d = Data();
    int devnull = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    // The text's length, measured once outside the timed loop.
    char *first = format_hex_buf("", DUMP_PREFIX_OFFSET, 16, groupsize, d.data(), kDumpBytes, 1);
    const size_t textLen = first != nullptr ? std::strlen(first) : 0;
    std::free(first);
    for (auto _ : state) {
        char *text = format_hex_buf("", DUMP_PREFIX_OFFSET, 16, groupsize, d.data(), kDumpBytes, 1);
        if (text == nullptr) {
            state.SkipWithError("format_hex_buf: no memory");
            break;
        }
        if (write) WriteAll(devnull, text, textLen);
        benchmark::DoNotOptimize(text);
        std::free(text);
    }
    ::close(devnull);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kDumpBytes);
    state.counters["text_MiB"] = static_cast<double>(textLen) / (1 << 20);
}

void BM_Xxd(benchmark::State &state) {
    const int groupsize = static_cast<int>(state.range(0));
    const std::string &path = File().path();
    if (path.empty()) {
        state.SkipWithError("could not write the temporary file");
        return;
    }
    std::string flag = "-g" + std::to_string(groupsize);
    std::vector<char *> argv = {const_cast<char *>("xxd")};
    if (groupsize != 2) argv.push_back(&flag[0]);
    argv.push_back(const_cast<char *>(path.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    for (auto _ : state) {
        pid_t pid;
        if (posix_spawnp(&pid, "xxd", &actions, nullptr, argv.data(), environ) != 0) {
            state.SkipWithError("xxd could not be started");
            break;
        }
        int status = 0;
        waitpid(pid, &status, 0);
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
            state.SkipWithError("xxd failed");
            break;
        }
    }
    posix_spawn_file_actions_destroy(&actions);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kDumpBytes);
}

BENCHMARK(BM_FormatHexBuf)
    ->Args({1, 0})
    ->Args({1, 1})
    ->Args({2, 0})
    ->Args({2, 1})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(BM_Xxd)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond)->UseRealTime();

// Keeps each benchmark's time per dump (the median when repeated) for the ratios.
class RatioReporter : public zel::bench::MedianReporter {
public:
    void PrintRatios() const {
        for (const char *g : {"1", "2"}) {
            double xxd = Get(std::string("BM_Xxd/") + g);
            double alone = Get(std::string("BM_FormatHexBuf/") + g + "/0");
            double written = Get(std::string("BM_FormatHexBuf/") + g + "/1");
            if (xxd <= 0 || alone <= 0 || written <= 0) continue;
            std::printf("groups of %s: xxd / format_hex_buf = %.2fx   xxd / (format_hex_buf + write) = %.2fx\n", g,
                        xxd / alone, xxd / written);
        }
    }
};

}  // namespace

int main(int argc, char **argv) {
    return zel::bench::RunAndPrintRatios<RatioReporter>(
        argc, argv, "throughput ratios (a figure above 1 means format_hex_buf is faster):");
}
