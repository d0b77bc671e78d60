// Log benchmark, one run, four figures:
//  1. the producer's cost of one ZEL_LOG call against spdlog's asynchronous
//     file logger, with 1 and 4 producer threads (p50 and p99 of per-call
//     samples, the same clock for both), and from the same bursts the lines
//     per second that reach each logger's file (from the first call until
//     the last line is in the file);
//  2. the cost of a call whose level is filtered out;
//  3. the lines per second that the output thread writes to the log file while
//     one producer keeps the queue non-empty;
//  4. how often the log's threads wake up while nothing is logged.
//
//   log_bench [--rounds N] [--burst CALLS] [--sustain SECONDS]
//             [--only producer|filtered|sustained|idle]
//
// The framework's console output goes to /dev/null during the run (it is a
// real write, as on the device); its log file and spdlog's file are written to
// a private temporary tree. Results go to the original standard output.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <set>
#include <string>
#include <thread>
#include <vector>

#if defined(__x86_64__) || defined(__i386__)
#include <x86intrin.h>
#endif

#include <spdlog/async.h>
#include <spdlog/sinks/basic_file_sink.h>
#include <spdlog/spdlog.h>

#include "log/log_internal.h"
#include "zel_companion.h"
#include "zel_log.h"

namespace {

// ---- Clock -----------------------------------------------------------------

uint64_t MonoNs() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000000000u + static_cast<uint64_t>(ts.tv_nsec);
}

// Per-call samples use the time-stamp counter where there is one (a few ns
// to read, calibrated against CLOCK_MONOTONIC), else CLOCK_MONOTONIC itself.
#if defined(__x86_64__) || defined(__i386__)
inline uint64_t Ticks() {
    return __rdtsc();
}
constexpr const char kClockName[] = "rdtsc";
#else
inline uint64_t Ticks() {
    return MonoNs();
}
constexpr const char kClockName[] = "CLOCK_MONOTONIC";
#endif

double g_nsPerTick = 1.0;

void CalibrateTicks() {
    uint64_t n0 = MonoNs();
    uint64_t t0 = Ticks();
    struct timespec ts = {0, 200000000};
    nanosleep(&ts, nullptr);
    uint64_t n1 = MonoNs();
    uint64_t t1 = Ticks();
    g_nsPerTick = static_cast<double>(n1 - n0) / static_cast<double>(t1 - t0);
}

// ---- Statistics --------------------------------------------------------------

struct Stats {
    double p50 = 0;
    double p99 = 0;
    double p999 = 0;
    double max = 0;
    double meanWall = 0;         // wall time of the burst per call and thread
    double fileLinesPerSec = 0;  // all the burst's lines over the time until the last is in the file
};

double Percentile(std::vector<uint32_t> *v, double q) {
    size_t k = static_cast<size_t>(q * static_cast<double>(v->size() - 1));
    std::nth_element(v->begin(), v->begin() + static_cast<long>(k), v->end());
    return static_cast<double>((*v)[k]) * g_nsPerTick;
}

Stats Summarise(std::vector<uint32_t> *all, double wallNsPerCall) {
    Stats s;
    s.p50 = Percentile(all, 0.50);
    s.p99 = Percentile(all, 0.99);
    s.p999 = Percentile(all, 0.999);
    s.max = static_cast<double>(*std::max_element(all->begin(), all->end())) * g_nsPerTick;
    s.meanWall = wallNsPerCall;
    return s;
}

double Median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// ---- The message -------------------------------------------------------------

// The same text for both loggers: the framework's message prefix filled with
// three arguments, then a fixed tail, about 80 characters in all. spdlog ends
// its lines itself, so its format has no "\n".
constexpr const char kFile[] = "log_bench.cpp";
constexpr const char kFunc[] = "ProducerBurst";
#define MSG_TAIL "volume ramp done, stream buffer refilled"
constexpr const char kZelFmt[] = "[%s] - %s(%d):" MSG_TAIL "\n";
constexpr const char kSpdFmt[] = "[{}] - {}({}):" MSG_TAIL;

// ---- Framework side ------------------------------------------------------------

std::atomic<uint32_t> g_rdPos{0};
std::atomic<uint32_t> g_batches{0};
uint64_t g_zelQueued = 0;  // items queued by this program (main thread's view)

void BatchCb(uint32_t rdPos, uint32_t) {
    g_rdPos.store(rdPos, std::memory_order_release);
    g_batches.fetch_add(1, std::memory_order_relaxed);
}

// Waits until the output thread has written every queued item (the batch
// hook runs once a batch is in the file) and returns that moment.
uint64_t WaitZelDrained() {
    while (g_rdPos.load(std::memory_order_acquire) < static_cast<uint32_t>(g_zelQueued)) {
        std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
    return MonoNs();
}

// ---- Producer bursts -----------------------------------------------------------

enum class Peer { kZel, kSpdlog };

struct Burst {
    Peer peer;
    int threads;
    int calls;  // per thread
};

// All producers start together so that contention is real.
class StartGate {
public:
    explicit StartGate(int n) : waiting_(n) {}
    void Arrive() {
        waiting_.fetch_sub(1, std::memory_order_acq_rel);
        while (waiting_.load(std::memory_order_acquire) > 0) {
        }
    }

private:
    std::atomic<int> waiting_;
};

void ZelProducer(uint32_t *samples, int calls, StartGate *gate) {
    gate->Arrive();
    for (int i = 0; i < calls; i++) {
        uint64_t t0 = Ticks();
        ZEL_LOG(LOG_Info, kZelFmt, kFile, kFunc, i);
        uint64_t t1 = Ticks();
        samples[i] = static_cast<uint32_t>(t1 - t0);
    }
}

void SpdProducer(spdlog::logger *logger, uint32_t *samples, int calls, StartGate *gate) {
    gate->Arrive();
    for (int i = 0; i < calls; i++) {
        uint64_t t0 = Ticks();
        logger->info(kSpdFmt, kFile, kFunc, i);
        uint64_t t1 = Ticks();
        samples[i] = static_cast<uint32_t>(t1 - t0);
    }
}

std::string g_root;

std::string SpdPath() {
    return g_root + "/tmp/spdlog_bench.log";
}

// spdlog's queue: by default large enough to hold the whole burst, so that its
// producers, like the framework's (whose bound is set to hold the burst),
// never wait for the writer; qsize overrides it.
std::shared_ptr<spdlog::logger> NewSpdLogger(size_t qsize) {
    spdlog::init_thread_pool(qsize, 1);
    auto logger = spdlog::basic_logger_mt<spdlog::async_factory>("bench", SpdPath(), true);
    // The framework's header: "[date time.ms] [letter] ".
    logger->set_pattern("[%Y-%m-%d %H:%M:%S.%e] [%L] %v");
    logger->set_level(spdlog::level::info);
    return logger;
}

// Runs one burst and returns the statistics of its per-call samples; on return
// the backend has written everything.
Stats RunBurst(const Burst &b, size_t spdQueue) {
    std::vector<std::vector<uint32_t>> samples(static_cast<size_t>(b.threads));
    for (auto &s : samples) s.assign(static_cast<size_t>(b.calls), 0);  // touched before timing

    std::shared_ptr<spdlog::logger> logger;
    if (b.peer == Peer::kSpdlog) logger = NewSpdLogger(spdQueue);

    StartGate gate(b.threads + 1);
    std::vector<std::thread> workers;
    for (int t = 0; t < b.threads; t++) {
        uint32_t *out = samples[static_cast<size_t>(t)].data();
        if (b.peer == Peer::kZel) {
            workers.emplace_back(ZelProducer, out, b.calls, &gate);
        } else {
            workers.emplace_back(SpdProducer, logger.get(), out, b.calls, &gate);
        }
    }
    gate.Arrive();
    uint64_t w0 = MonoNs();
    for (auto &w : workers) w.join();
    uint64_t w1 = MonoNs();

    uint64_t inFile = 0;
    if (b.peer == Peer::kZel) {
        g_zelQueued += static_cast<uint64_t>(b.threads) * static_cast<uint64_t>(b.calls);
        inFile = WaitZelDrained();
    } else {
        // Joins the writer after it has written the queue; the logger goes
        // only after that, so its sink is never destroyed under the writer.
        // Its file is closed (flushed) with the sink.
        spdlog::shutdown();
        logger.reset();
        inFile = MonoNs();
    }

    std::vector<uint32_t> all;
    all.reserve(static_cast<size_t>(b.threads) * static_cast<size_t>(b.calls));
    for (auto &s : samples) all.insert(all.end(), s.begin(), s.end());
    double wallPerCall = static_cast<double>(w1 - w0) / static_cast<double>(b.calls);
    Stats st = Summarise(&all, wallPerCall);
    st.fileLinesPerSec = static_cast<double>(all.size()) * 1e9 / static_cast<double>(inFile - w0);
    return st;
}

double TimerOverheadNs() {
    std::vector<uint32_t> v(1000000);
    for (auto &x : v) {
        uint64_t t0 = Ticks();
        uint64_t t1 = Ticks();
        x = static_cast<uint32_t>(t1 - t0);
    }
    return Percentile(&v, 0.5);
}

// ---- Filtered-out call ---------------------------------------------------------

double ZelFilteredNs(long calls) {
    uint64_t t0 = MonoNs();
    for (long i = 0; i < calls; i++) {
        ZEL_LOG(LOG_Test, kZelFmt, kFile, kFunc, static_cast<int>(i));
    }
    uint64_t t1 = MonoNs();
    return static_cast<double>(t1 - t0) / static_cast<double>(calls);
}

double SpdFilteredNs(spdlog::logger *logger, long calls) {
    uint64_t t0 = MonoNs();
    for (long i = 0; i < calls; i++) {
        logger->debug(kSpdFmt, kFile, kFunc, static_cast<int>(i));
        asm volatile("" ::: "memory");  // keeps the loop from being folded
    }
    uint64_t t1 = MonoNs();
    return static_cast<double>(t1 - t0) / static_cast<double>(calls);
}

double EmptyLoopNs(long calls) {
    uint64_t t0 = MonoNs();
    for (long i = 0; i < calls; i++) {
        asm volatile("" ::: "memory");
    }
    uint64_t t1 = MonoNs();
    return static_cast<double>(t1 - t0) / static_cast<double>(calls);
}

// ---- Sustained output ------------------------------------------------------------

struct Sustained {
    double linesPerSec = 0;
    double itemsPerBatch = 0;
    double batchIntervalUs = 0;
    bool queueRanEmpty = false;  // the producer fell behind: the figure is not the writer's
};

// One producer keeps between `ahead` and 2 * `ahead` items waiting, so the
// output thread always finds a full batch and memory stays bounded.
Sustained RunSustained(double seconds) {
    constexpr uint32_t kAhead = 20000;
    std::atomic<bool> stop{false};
    std::atomic<uint64_t> queued{g_zelQueued};
    std::thread producer([&] {
        uint64_t q = queued.load();
        int i = 0;
        while (!stop.load(std::memory_order_relaxed)) {
            if (q - g_rdPos.load(std::memory_order_acquire) < 2 * kAhead) {
                for (uint32_t k = 0; k < kAhead; k++) ZEL_LOG(LOG_Info, kZelFmt, kFile, kFunc, i++);
                q += kAhead;
                queued.store(q, std::memory_order_release);
            } else {
                std::this_thread::sleep_for(std::chrono::microseconds(200));
            }
        }
    });
    // Let the queue fill before the interval starts.
    while (queued.load() - g_rdPos.load() < kAhead) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));

    uint32_t r0 = g_rdPos.load(std::memory_order_acquire);
    uint32_t b0 = g_batches.load();
    uint64_t t0 = MonoNs();
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    uint32_t r1 = g_rdPos.load(std::memory_order_acquire);
    uint32_t b1 = g_batches.load();
    uint64_t t1 = MonoNs();
    bool starved = queued.load() - r1 == 0;

    stop.store(true);
    producer.join();
    g_zelQueued = queued.load();
    WaitZelDrained();

    Sustained s;
    double dt = static_cast<double>(t1 - t0) / 1e9;
    s.linesPerSec = static_cast<double>(r1 - r0) / dt;
    s.itemsPerBatch = b1 > b0 ? static_cast<double>(r1 - r0) / (b1 - b0) : 0;
    s.batchIntervalUs = b1 > b0 ? dt * 1e6 / (b1 - b0) : 0;
    s.queueRanEmpty = starved;
    return s;
}

// ---- Idle wake-ups ---------------------------------------------------------------

std::set<long> Tasks() {
    std::set<long> tids;
    if (DIR *d = ::opendir("/proc/self/task")) {
        while (struct dirent *e = ::readdir(d)) {
            if (e->d_name[0] != '.') tids.insert(std::strtol(e->d_name, nullptr, 10));
        }
        ::closedir(d);
    }
    return tids;
}

// The context switches of one thread so far (voluntary: it blocked, so each
// is one sleep and one wake-up).
long Switches(long tid, const char *which) {
    std::string path = "/proc/self/task/" + std::to_string(tid) + "/status";
    FILE *f = std::fopen(path.c_str(), "r");
    if (f == nullptr) return 0;
    char line[256];
    long n = 0;
    const size_t len = std::strlen(which);
    while (std::fgets(line, sizeof(line), f) != nullptr) {
        if (std::strncmp(line, which, len) == 0 && line[len] == ':') n = std::strtol(line + len + 1, nullptr, 10);
    }
    std::fclose(f);
    return n;
}

// Wake-ups per second of each of the threads, while nothing is logged.
std::vector<double> IdleWakeups(const std::vector<long> &tids, double seconds) {
    std::vector<long> before;
    for (long t : tids) before.push_back(Switches(t, "voluntary_ctxt_switches"));
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    std::vector<double> rate;
    for (size_t i = 0; i < tids.size(); i++) {
        rate.push_back(static_cast<double>(Switches(tids[i], "voluntary_ctxt_switches") - before[i]) / seconds);
    }
    return rate;
}

// ---- Set-up ---------------------------------------------------------------------

bool MakeDir(const std::string &p) {
    return ::mkdir(p.c_str(), 0755) == 0 || errno == EEXIST;
}

void RemoveTree(const std::string &root) {
    std::string cmd = "rm -rf '" + root + "'";
    if (std::system(cmd.c_str()) != 0) std::fprintf(stderr, "could not remove %s\n", root.c_str());
}

const char *Verdict(bool ok) {
    return ok ? "met" : "MISSED";
}

}  // namespace

int main(int argc, char **argv) {
    int rounds = 3;
    int burst = 100000;
    double sustain = 3.0;
    double idle = 3.0;
    std::string only;  // one section alone, for profiling
    for (int i = 1; i < argc; i++) {
        std::string a = argv[i];
        if (a == "--rounds" && i + 1 < argc) {
            rounds = std::atoi(argv[++i]);
        } else if (a == "--burst" && i + 1 < argc) {
            burst = std::atoi(argv[++i]);
        } else if (a == "--sustain" && i + 1 < argc) {
            sustain = std::atof(argv[++i]);
        } else if (a == "--idle" && i + 1 < argc) {
            idle = std::atof(argv[++i]);
        } else if (a == "--only" && i + 1 < argc) {
            only = argv[++i];
        } else {
            std::fprintf(stderr,
                         "usage: %s [--rounds N] [--burst CALLS] [--sustain SECONDS] [--idle SECONDS] "
                         "[--only SECTION]\n",
                         argv[0]);
            return 2;
        }
    }
    if (rounds < 1 || burst < 100 || sustain <= 0 || idle <= 0 ||
        !(only.empty() || only == "producer" || only == "filtered" || only == "sustained" || only == "idle")) {
        std::fprintf(
            stderr, "rounds >= 1, burst >= 100, sustain > 0, idle > 0; --only producer, filtered, sustained or idle\n");
        return 2;
    }
    const bool doProducer = only.empty() || only == "producer";
    const bool doFiltered = only.empty() || only == "filtered";
    const bool doSustained = only.empty() || only == "sustained";
    const bool doIdle = only.empty() || only == "idle";

    // A private tree: ZEL_ROOT/tmp holds both log files.
    const char *tmp = std::getenv("TMPDIR");
    std::string tmpl = std::string(tmp && *tmp ? tmp : "/tmp") + "/zel_log_bench.XXXXXX";
    std::vector<char> buf(tmpl.begin(), tmpl.end());
    buf.push_back('\0');
    if (::mkdtemp(buf.data()) == nullptr) {
        std::perror("mkdtemp");
        return 1;
    }
    g_root = buf.data();
    if (!MakeDir(g_root + "/tmp") || !MakeDir(g_root + "/etc") || !MakeDir(g_root + "/etc/zel")) {
        std::perror("mkdir");
        return 1;
    }
    if (FILE *cfg = std::fopen((g_root + "/etc/zel/zel.cfg").c_str(), "w")) {
        // The queue's bound holds the largest burst (4 threads) whole, so that
        // the producers' figures are those of appends, never of drops.
        const long long queueBytes = std::min<long long>(4LL * burst * 256 + (16LL << 20), 0x7FFFFFFF);
        std::fprintf(cfg, "Global: { Log: { QueueBytes = %lld; }; };\n", queueBytes);
        std::fclose(cfg);
    }
    ::setenv("ZEL_ROOT", g_root.c_str(), 1);

    // Results go to the original standard output; the framework's console
    // output goes to /dev/null.
    int resultFd = ::dup(STDOUT_FILENO);
    FILE *out = resultFd >= 0 ? ::fdopen(resultFd, "w") : nullptr;
    int nullFd = ::open("/dev/null", O_WRONLY);
    if (out == nullptr || nullFd < 0 || ::dup2(nullFd, STDOUT_FILENO) < 0) {
        std::perror("redirecting standard output");
        return 1;
    }
    ::close(nullFd);

    // Start the log as the bus engine does.
    CfgFileInit();
    g_pLogBatchHook = BatchCb;
    ZEL_InitLOG("logbench", 0, 1);
    ZEL_EnableLogLevel(LOG_Fatal | LOG_Error | LOG_Warn | LOG_Debug | LOG_Info, 1);
    const std::set<long> before = Tasks();
    ZEL_RunLogService();
    // The log's threads: the output and backup threads, and the console
    // thread that the output thread starts.
    std::vector<long> logThreads;
    for (int i = 0; i < 200 && logThreads.size() < 3; i++) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        logThreads.clear();
        for (long t : Tasks()) {
            if (before.count(t) == 0) logThreads.push_back(t);
        }
    }

    CalibrateTicks();
    double timerNs = TimerOverheadNs();
    char sample[256];
    int msgLen = std::snprintf(sample, sizeof(sample), kZelFmt, kFile, kFunc, 12345);

    std::fprintf(out, "log benchmark: %d rounds, burst of %d calls per producer thread\n", rounds, burst);
    std::fprintf(out, "message: %d characters with its newline, 3 arguments: %s", msgLen, sample);
    std::fprintf(out, "clock: %s, %.3f ns per tick, reading it twice costs %.1f ns (included in every sample)\n",
                 kClockName, g_nsPerTick, timerNs);
    std::fprintf(out, "log file: %s\n", g_LogProcessInfo.logFilePath);
    std::fflush(out);

    bool allMet = true;

    // 1. Producer cost: a small warm-up of each logger, then the rounds.
    const int threadCounts[] = {1, 4};
    struct Row {
        std::vector<double> zp50, zp99, sp50, sp99, dp50, dp99, zlps, slps, dlps;
    };
    Row rows[2];
    if (doProducer) {
        RunBurst({Peer::kZel, 1, 10000}, 10000);
        RunBurst({Peer::kSpdlog, 1, 10000}, 10000);
        std::fprintf(out, "\nproducer cost per call, ns (per round)\n");
        std::fprintf(out, "%-7s %-5s %-14s %9s %9s %9s %9s %9s\n", "threads", "round", "logger", "p50", "p99", "p99.9",
                     "max", "wall/call");
        for (int round = 0; round < rounds; round++) {
            for (int ti = 0; ti < 2; ti++) {
                int th = threadCounts[ti];
                size_t fullQueue = static_cast<size_t>(th) * static_cast<size_t>(burst);
                Stats z = RunBurst({Peer::kZel, th, burst}, 0);
                Stats s = RunBurst({Peer::kSpdlog, th, burst}, fullQueue);
                Stats d = RunBurst({Peer::kSpdlog, th, burst}, 8192);
                auto print = [&](const char *name, const Stats &st) {
                    std::fprintf(out, "%-7d %-5d %-14s %9.0f %9.0f %9.0f %9.0f %9.1f\n", th, round + 1, name, st.p50,
                                 st.p99, st.p999, st.max, st.meanWall);
                };
                print("zel", z);
                print("spdlog", s);
                print("spdlog-q8192", d);
                std::fflush(out);
                rows[ti].zp50.push_back(z.p50);
                rows[ti].zp99.push_back(z.p99);
                rows[ti].sp50.push_back(s.p50);
                rows[ti].sp99.push_back(s.p99);
                rows[ti].dp50.push_back(d.p50);
                rows[ti].dp99.push_back(d.p99);
                rows[ti].zlps.push_back(z.fileLinesPerSec);
                rows[ti].slps.push_back(s.fileLinesPerSec);
                rows[ti].dlps.push_back(d.fileLinesPerSec);
            }
        }
        std::fprintf(out,
                     "\nlines per second reaching the file, from the first call of a burst to its last line "
                     "in the file (per round)\n");
        std::fprintf(out, "%-7s %-5s %12s %12s %12s\n", "threads", "round", "zel", "spdlog", "spdlog-q8192");
        for (int round = 0; round < rounds; round++) {
            for (int ti = 0; ti < 2; ti++) {
                std::fprintf(out, "%-7d %-5d %12.0f %12.0f %12.0f\n", threadCounts[ti], round + 1,
                             rows[ti].zlps[static_cast<size_t>(round)], rows[ti].slps[static_cast<size_t>(round)],
                             rows[ti].dlps[static_cast<size_t>(round)]);
            }
        }
        std::fflush(out);
    }

    // 2. Filtered-out call.
    std::vector<double> zf, sf;
    double emptyNs = 0;
    if (doFiltered) {
        constexpr long kFilteredCalls = 100000000;
        auto logger = NewSpdLogger(8192);
        for (int r = 0; r < rounds; r++) {
            zf.push_back(ZelFilteredNs(kFilteredCalls));
            sf.push_back(SpdFilteredNs(logger.get(), kFilteredCalls));
        }
        emptyNs = EmptyLoopNs(kFilteredCalls);
        spdlog::shutdown();
        logger.reset();
    }

    // 3. Sustained lines per second to the file.
    std::vector<double> lps;
    Sustained last;
    if (doSustained) {
        std::fprintf(out, "\n");
        for (int r = 0; r < rounds; r++) {
            last = RunSustained(sustain);
            lps.push_back(last.linesPerSec);
            std::fprintf(out, "sustained round %d: %.0f lines/s, %.1f items per batch, batch interval %.1f us%s\n",
                         r + 1, last.linesPerSec, last.itemsPerBatch, last.batchIntervalUs,
                         last.queueRanEmpty ? " (the queue ran empty)" : "");
            std::fflush(out);
        }
    }

    // 4. Idle: the log has written everything; spdlog's writer waits beside
    // it, over the same interval.
    std::vector<double> idleLog, idleSpd;
    if (doIdle) {
        const std::set<long> withoutSpd = Tasks();
        auto logger = NewSpdLogger(8192);
        logger->info(kSpdFmt, kFile, kFunc, 0);
        logger->flush();
        std::vector<long> spdThreads;
        for (long t : Tasks()) {
            if (withoutSpd.count(t) == 0) spdThreads.push_back(t);
        }
        ZEL_LOG(LOG_Info, kZelFmt, kFile, kFunc, 0);
        g_zelQueued++;
        WaitZelDrained();
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        std::vector<long> all = logThreads;
        all.insert(all.end(), spdThreads.begin(), spdThreads.end());
        std::vector<double> rates = IdleWakeups(all, idle);
        idleLog.assign(rates.begin(), rates.begin() + static_cast<long>(logThreads.size()));
        idleSpd.assign(rates.begin() + static_cast<long>(logThreads.size()), rates.end());
        spdlog::shutdown();
        logger.reset();
    }

    // Summary: medians of the rounds, ratios against spdlog.
    std::fprintf(out, "\nsummary (median of %d rounds)\n", rounds);
    if (doProducer) {
        std::fprintf(out, "%-7s %9s %9s %7s %9s %9s %7s %-8s %-8s\n", "threads", "zel p50", "spd p50", "ratio",
                     "zel p99", "spd p99", "ratio", "p50<=1x", "p99<=2x");
        for (int ti = 0; ti < 2; ti++) {
            double zp50 = Median(rows[ti].zp50), sp50 = Median(rows[ti].sp50);
            double zp99 = Median(rows[ti].zp99), sp99 = Median(rows[ti].sp99);
            bool ok50 = zp50 <= sp50, ok99 = zp99 <= 2 * sp99;
            allMet = allMet && ok50 && ok99;
            std::fprintf(out, "%-7d %9.0f %9.0f %7.2f %9.0f %9.0f %7.2f %-8s %-8s\n", threadCounts[ti], zp50, sp50,
                         zp50 / sp50, zp99, sp99, zp99 / sp99, Verdict(ok50), Verdict(ok99));
        }
        for (int ti = 0; ti < 2; ti++) {
            double dp50 = Median(rows[ti].dp50), dp99 = Median(rows[ti].dp99);
            std::fprintf(
                out,
                "  spdlog with its default 8192-slot queue, %d thread(s): p50 %.0f, p99 %.0f (zel/it %.2f, %.2f)\n",
                threadCounts[ti], dp50, dp99, Median(rows[ti].zp50) / dp50, Median(rows[ti].zp99) / dp99);
        }
    }
    if (doFiltered) {
        double zfm = Median(zf), sfm = Median(sf);
        bool okF = zfm < 2.0;
        allMet = allMet && okF;
        std::fprintf(out,
                     "filtered-out call: zel %.2f ns, spdlog %.2f ns, ratio %.2f (empty loop %.2f ns); < 2 ns %s\n",
                     zfm, sfm, zfm / sfm, emptyNs, Verdict(okF));
    }
    if (doProducer) {
        std::fprintf(out, "%-7s %12s %12s %7s %12s %-8s\n", "threads", "zel lines/s", "spd lines/s", "ratio",
                     "q8192 lines/s", ">=0.5x");
        for (int ti = 0; ti < 2; ti++) {
            double z = Median(rows[ti].zlps), sp = Median(rows[ti].slps), d = Median(rows[ti].dlps);
            bool ok = z >= 0.5 * sp;
            allMet = allMet && ok;
            std::fprintf(out, "%-7d %12.0f %12.0f %7.2f %12.0f %-8s\n", threadCounts[ti], z, sp, z / sp, d,
                         Verdict(ok));
        }
    }
    if (doSustained) {
        std::fprintf(out,
                     "sustained to file, one producer keeping the queue full: %.0f lines/s; last %.1f items "
                     "per batch, batch interval %.1f us\n",
                     Median(lps), last.itemsPerBatch, last.batchIntervalUs);
    }
    if (doIdle) {
        double total = 0;
        std::fprintf(out, "idle wake-ups per second over %.1f s: log threads", idle);
        for (double r : idleLog) {
            std::fprintf(out, " %.1f", r);
            total += r;
        }
        double spd = 0;
        for (double r : idleSpd) spd += r;
        // The backup thread's sweep once a second, and one more at the edge
        // of the interval.
        bool ok = logThreads.size() == 3 && total <= 1.0 + 1.0 / idle;
        allMet = allMet && ok;
        std::fprintf(out, " (total %.1f; spdlog's writer %.1f); <= 1 %s\n", total, spd, Verdict(ok));
    }
    std::fflush(out);

    RemoveTree(g_root);
    return allMet ? 0 : 3;
}
