// net_bench: downloads through the library against the curl command line (the
// same libcurl), both from one nginx on 127.0.0.1 started with its own
// configuration, in the same run:
//   straight   one large file straight to /tmp
//   working    the same through the working file under /tmp/dl to a
//              destination outside /tmp, against curl followed by cp
//   parallel   64 files at once, against curl --parallel --parallel-max 64
// The sides take turns, round after round; the ratio of each round's two runs
// is reported beside the ratio of the medians, and the throughput target is
// read on the median of the rounds' ratios. Each side runs in a process of its
// own, so that its peak memory (maxrss) is its own. On the library's loop a
// 10 ms repeating timer runs beside the downloads, and the library's side
// reports how the loop kept up:
//   - the timer's lateness (p50, p99, largest): how much later than 10 ms
//     after its previous firing each firing came;
//   - the longest stall: the longest turn of the loop less the time the turn
//     waited in its poll (libuv's idle-time metric), that is the longest time
//     the loop's callbacks held it, with the loop thread's CPU time in it
//     (what is left is the host's: another process or the hypervisor had the
//     CPU); also the longest time it held the loop once every byte was in
//     (for the working case: the copy of the working file to its destination);
//   - the most CPU time the loop thread spent in one turn.
//
//   net_bench [--size-mib 1024] [--files 64] [--file-mib 16] [--rounds 9] [--unbounded 1]
//             [--turn-us N]
//
// --unbounded 1 adds a run of the library with its turn share lifted
// (Global.Network.TurnMaxBytes and TurnMaxUs at their largest), which is how
// the engine behaved before it had one. --turn-us N gives the library's own
// run a share of N us (Global.Network.TurnMaxUs) instead of its default.
//
// As root it mounts a tmpfs as the /tmp of its private ZEL_ROOT, as on the
// device, and unmounts it at the end.
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include <uv.h>

#include "zel_bus.h"
#include "zel_companion.h"
#include "zel_inet.h"

namespace {

struct Options {
    long sizeMib = 1024;
    int files = 64;
    long fileMib = 16;
    int rounds = 9;
    bool unbounded = false;
    long turnUs = 0;  // 0: the library's default share
};

// What the library's side saw on its loop, in milliseconds.
struct LoopFigures {
    double longestStall = -1;
    double longestStallCpu = -1;   // the loop thread's own CPU time in its longest turn
    double longestCpuTurn = -1;    // the turn in which the loop thread used the most CPU time
    double longestCopyStall = -1;  // once every byte was in
    std::vector<double> lateMs;    // each firing of the 10 ms timer
};

struct Sample {
    double seconds = 0;
    long maxRssKib = 0;
    LoopFigures loop;  // the library's side only
    bool ok = false;
};

double Now() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

int Run(const std::string &cmd) {
    return std::system(cmd.c_str());
}

// A file of n MiB of non-zero data (so that nothing on the way can cheat on zeros).
bool MakeFile(const std::string &path, long mib) {
    struct stat st;
    if (::stat(path.c_str(), &st) == 0 && st.st_size == mib * 1048576) return true;
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    std::vector<char> block(1048576);
    for (size_t i = 0; i < block.size(); i++) block[i] = static_cast<char>((i * 31 + 7) & 0xFF);
    for (long i = 0; i < mib && out; i++) {
        block[0] = static_cast<char>(i);
        out.write(block.data(), static_cast<std::streamsize>(block.size()));
    }
    return static_cast<bool>(out);
}

class Nginx {
public:
    bool Start(const std::string &dir, const std::string &docRoot) {
        dir_ = dir;
        port_ = 18000 + static_cast<int>(::getpid() % 2000);
        std::ofstream conf(dir + "/nginx.conf");
        conf << "daemon off;\nworker_processes 2;\npid " << dir << "/nginx.pid;\nerror_log " << dir
             << "/error.log;\nevents { worker_connections 1024; }\nhttp {\n  access_log off;\n  sendfile on;\n"
             << "  client_body_temp_path " << dir << "/body;\n  proxy_temp_path " << dir << "/proxy;\n"
             << "  fastcgi_temp_path " << dir << "/fastcgi;\n  uwsgi_temp_path " << dir << "/uwsgi;\n"
             << "  scgi_temp_path " << dir << "/scgi;\n  server {\n    listen 127.0.0.1:" << port_ << ";\n"
             << "    root " << docRoot << ";\n  }\n}\n";
        conf.close();
        pid_ = ::fork();
        if (pid_ == 0) {
            ::setpgid(0, 0);
            std::string c = dir + "/nginx.conf";
            ::execlp("nginx", "nginx", "-c", c.c_str(), "-p", dir.c_str(), static_cast<char *>(nullptr));
            ::_exit(127);
        }
        for (int i = 0; i < 100; i++) {
            ::usleep(20000);
            if (Run("curl -s -o /dev/null " + Url("/") + " 2>/dev/null") == 0) return true;
            int status;
            if (::waitpid(pid_, &status, WNOHANG) == pid_) return false;
        }
        return false;
    }
    ~Nginx() {
        if (pid_ > 0) {
            ::kill(-pid_, SIGTERM);
            ::kill(pid_, SIGTERM);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    std::string Url(const std::string &path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }

private:
    std::string dir_;
    int port_ = 0;
    pid_t pid_ = -1;
};

// Runs a command in its own process and measures its time and peak memory.
Sample TimeCommand(const std::string &cmd) {
    Sample s;
    std::fflush(stdout);  // the child must not write the parent's buffered lines again
    double start = Now();
    pid_t pid = ::fork();
    if (pid == 0) {
        ::execl("/bin/sh", "sh", "-c", cmd.c_str(), static_cast<char *>(nullptr));
        ::_exit(127);
    }
    int status = 0;
    struct rusage ru;
    ::wait4(pid, &status, 0, &ru);
    s.seconds = Now() - start;
    s.maxRssKib = ru.ru_maxrss;
    s.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
    return s;
}

// ---- The library's side ---------------------------------------------------

constexpr uint64_t kTimerMs = 10;

struct LibRun {
    int total = 0;
    int pending = 0;
    int failed = 0;
    int dataIn = 0;           // downloads whose every byte has come
    uint64_t lastTurnNs = 0;  // the previous check phase
    uint64_t lastIdleNs = 0;  // libuv's idle time then
    uint64_t lastCpuNs = 0;   // the loop thread's CPU time then
    uint64_t longestBusyNs = 0;
    uint64_t longestBusyCpuNs = 0;
    uint64_t longestCpuTurnNs = 0;
    uint64_t longestCopyBusyNs = 0;
    uint64_t lastFireNs = 0;
    std::vector<double> lateMs;
};

uint64_t ThreadCpuNs() {
    struct timespec ts;
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000000000u + static_cast<uint64_t>(ts.tv_nsec);
}

LibRun g_run;

void OnDone(const char *, uint32_t, const char *, const char *, const char *, int result, void *) {
    if (result != 0) g_run.failed++;
    if (--g_run.pending == 0) uv_stop(GetDBusDefaultLoop());
}

void OnProgress(const char *, const char *, uint8_t percent, void *user) {
    bool &in = *static_cast<bool *>(user);
    if (percent == 100 && !in) {
        in = true;
        g_run.dataIn++;
    }
}

// Every turn of the loop passes the check phase. A turn's length less the time
// it waited in the poll is the time its callbacks held the loop.
void OnCheck(uv_check_t *handle) {
    uint64_t now = uv_hrtime();
    uint64_t idle = uv_metrics_idle_time(handle->loop);
    uint64_t cpu = ThreadCpuNs();
    if (g_run.lastTurnNs != 0) {
        uint64_t busy = (now - g_run.lastTurnNs) - (idle - g_run.lastIdleNs);
        if (busy > g_run.longestBusyNs) {
            g_run.longestBusyNs = busy;
            g_run.longestBusyCpuNs = cpu - g_run.lastCpuNs;
        }
        g_run.longestCpuTurnNs = std::max(g_run.longestCpuTurnNs, cpu - g_run.lastCpuNs);
        if (g_run.dataIn == g_run.total) g_run.longestCopyBusyNs = std::max(g_run.longestCopyBusyNs, busy);
    }
    g_run.lastTurnNs = now;
    g_run.lastIdleNs = idle;
    g_run.lastCpuNs = cpu;
}

void OnTimer(uv_timer_t *) {
    uint64_t now = uv_hrtime();
    if (g_run.lastFireNs != 0) {
        double late = static_cast<double>(now - g_run.lastFireNs) / 1e6 - static_cast<double>(kTimerMs);
        g_run.lateMs.push_back(std::max(0.0, late));
    }
    g_run.lastFireNs = now;
}

// In a child: downloads every (url, path) pair at once on the engine's loop,
// with a 10 ms repeating timer beside them.
int LibDownloads(const std::vector<std::pair<std::string, std::string>> &jobs) {
    if (CfgFileInit() != 0) return 2;
    if (InetInit() != 0) return 2;
    uv_loop_t *loop = GetDBusDefaultLoop();
    if (uv_loop_configure(loop, UV_METRICS_IDLE_TIME) != 0) return 2;
    uv_check_t check;
    uv_check_init(loop, &check);
    uv_check_start(&check, OnCheck);
    uv_timer_t timer;
    uv_timer_init(loop, &timer);
    uv_timer_start(&timer, OnTimer, kTimerMs, kTimerMs);
    g_run.total = g_run.pending = static_cast<int>(jobs.size());
    std::vector<char> in(jobs.size(), 0);
    for (size_t i = 0; i < jobs.size(); i++) {
        if (InetHttpDlFileAsync(jobs[i].first.c_str(), jobs[i].second.c_str(), OnDone, OnProgress,
                                reinterpret_cast<bool *>(&in[i])) == nullptr) {
            return 3;
        }
    }
    uv_run(loop, UV_RUN_DEFAULT);
    // The stalls, then every lateness, on one line for the parent.
    std::string line = std::to_string(static_cast<double>(g_run.longestBusyNs) / 1e6) + " " +
                       std::to_string(static_cast<double>(g_run.longestBusyCpuNs) / 1e6) + " " +
                       std::to_string(static_cast<double>(g_run.longestCpuTurnNs) / 1e6) + " " +
                       std::to_string(static_cast<double>(g_run.longestCopyBusyNs) / 1e6) + " " +
                       std::to_string(g_run.lateMs.size());
    for (double late : g_run.lateMs) line += " " + std::to_string(late);
    line += "\n";
    size_t done = 0;
    while (done < line.size()) {
        ssize_t n = ::write(STDOUT_FILENO, line.data() + done, line.size() - done);
        if (n <= 0) return 5;
        done += static_cast<size_t>(n);
    }
    return g_run.failed == 0 ? 0 : 4;
}

// The configuration the library's child reads: the turn share lifted, one of
// turnUs (when not 0), or the default.
void WriteSettings(const std::string &root, bool unbounded, long turnUs) {
    std::ofstream cfg(root + "/etc/zel/zel.cfg", std::ios::trunc);
    cfg << "Global: { Log: { Enable = false; }; Network: { ";
    if (unbounded) {
        cfg << "TurnMaxBytes = 2147483647; TurnMaxUs = 2147483647; ";
    } else if (turnUs > 0) {
        cfg << "TurnMaxUs = " << turnUs << "; ";
    }
    cfg << "}; };\n";
}

Sample TimeLibrary(const std::vector<std::pair<std::string, std::string>> &jobs) {
    Sample s;
    int fds[2];
    if (::pipe(fds) != 0) return s;
    std::fflush(stdout);  // the child must not write the parent's buffered lines again
    double start = Now();
    pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(fds[1], STDOUT_FILENO);
        ::close(fds[0]);
        ::close(fds[1]);
        ::_exit(LibDownloads(jobs));
    }
    ::close(fds[1]);
    std::string text;
    char buf[4096];
    ssize_t n;
    while ((n = ::read(fds[0], buf, sizeof(buf))) > 0) text.append(buf, static_cast<size_t>(n));
    ::close(fds[0]);
    int status = 0;
    struct rusage ru;
    ::wait4(pid, &status, 0, &ru);
    s.seconds = Now() - start;
    s.maxRssKib = ru.ru_maxrss;
    s.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
    std::istringstream in(text);
    size_t firings = 0;
    LoopFigures &f = s.loop;
    if (in >> f.longestStall >> f.longestStallCpu >> f.longestCpuTurn >> f.longestCopyStall >> firings) {
        f.lateMs.resize(firings);
        for (double &late : f.lateMs) in >> late;
    }
    return s;
}

Sample Median(std::vector<Sample> v) {
    std::sort(v.begin(), v.end(), [](const Sample &a, const Sample &b) { return a.seconds < b.seconds; });
    return v[v.size() / 2];
}

double Percentile(std::vector<double> v, double p) {
    if (v.empty()) return -1;
    std::sort(v.begin(), v.end());
    size_t i = static_cast<size_t>(p * static_cast<double>(v.size() - 1) + 0.5);
    return v[std::min(i, v.size() - 1)];
}

// The loop figures of all rounds together: the longest stalls of any round,
// and the timer's firings of every round pooled.
LoopFigures Pooled(const std::vector<Sample> &v) {
    LoopFigures w;
    for (const Sample &s : v) {
        if (s.loop.longestStall > w.longestStall) {
            w.longestStall = s.loop.longestStall;
            w.longestStallCpu = s.loop.longestStallCpu;
        }
        w.longestCpuTurn = std::max(w.longestCpuTurn, s.loop.longestCpuTurn);
        w.longestCopyStall = std::max(w.longestCopyStall, s.loop.longestCopyStall);
        w.lateMs.insert(w.lateMs.end(), s.loop.lateMs.begin(), s.loop.lateMs.end());
    }
    return w;
}

const char *Verdict(bool met) {
    return met ? "met" : "MISSED";
}

bool AllOk(const std::vector<Sample> &runs) {
    return std::all_of(runs.begin(), runs.end(), [](const Sample &s) { return s.ok; });
}

// One case: the library's median round and its worst loop figures, then the peer's.
double ReportLibrary(const char *what, const char *who, double mib, const std::vector<Sample> &runs) {
    Sample m = Median(runs);
    LoopFigures w = Pooled(runs);
    std::printf("%-9s %-9s %8.1f MiB/s (%6.2f s, maxrss %6ld KiB)%s\n", what, who, mib / m.seconds, m.seconds,
                m.maxRssKib, AllOk(runs) ? "" : " FAILED");
    std::printf("%-9s %-9s 10 ms timer late p50 %.2f / p99 %.2f / max %.2f ms (%zu firings)\n", "", "",
                Percentile(w.lateMs, 0.5), Percentile(w.lateMs, 0.99), Percentile(w.lateMs, 1.0), w.lateMs.size());
    std::printf(
        "%-9s %-9s longest stall %.2f ms (%.2f ms of it on the loop thread's CPU); most CPU in one turn "
        "%.2f ms",
        "", "", w.longestStall, w.longestStallCpu, w.longestCpuTurn);
    if (w.longestCopyStall >= 0) std::printf(", once the data was in %.2f ms", w.longestCopyStall);
    std::printf("\n");
    return m.seconds;
}

double ReportPeer(const char *who, double mib, const std::vector<Sample> &runs) {
    Sample m = Median(runs);
    std::printf("%-9s %-9s %8.1f MiB/s (%6.2f s, maxrss %6ld KiB)%s\n", "", who, mib / m.seconds, m.seconds,
                m.maxRssKib, AllOk(runs) ? "" : " FAILED");
    return m.seconds;
}

}  // namespace

int main(int argc, char **argv) {
    Options o;
    for (int i = 1; i + 1 < argc; i += 2) {
        std::string a = argv[i];
        if (a == "--size-mib")
            o.sizeMib = std::atol(argv[i + 1]);
        else if (a == "--files")
            o.files = std::atoi(argv[i + 1]);
        else if (a == "--file-mib")
            o.fileMib = std::atol(argv[i + 1]);
        else if (a == "--rounds")
            o.rounds = std::max(1, std::atoi(argv[i + 1]));
        else if (a == "--unbounded")
            o.unbounded = std::atoi(argv[i + 1]) != 0;
        else if (a == "--turn-us")
            o.turnUs = std::atol(argv[i + 1]);
        else {
            std::fprintf(stderr,
                         "usage: %s [--size-mib N] [--files N] [--file-mib N] [--rounds N] [--unbounded 0|1] "
                         "[--turn-us N]\n",
                         argv[0]);
            return 2;
        }
    }
    // The device's /tmp is a RAM file system: the downloads go to a tmpfs
    // mounted as the /tmp of a private ZEL_ROOT (when run as root; otherwise to
    // the disk, which then measures the disk's write-back more than the
    // transfers). Destinations outside /tmp are on the disk.
    std::string base = "/var/tmp/zel_net_bench";
    std::string root = base + "/root";
    std::string docRoot = base + "/www";
    Run("mkdir -p " + docRoot + " " + base + "/nginx " + base + "/out " + root + "/tmp");
    bool tmpfs = ::geteuid() == 0 && Run("mount -t tmpfs -o size=3g zelbench " + root + "/tmp") == 0;
    ::setenv("ZEL_ROOT", root.c_str(), 1);
    std::string tmpOut = root + "/tmp/zel_net_bench";
    Run("mkdir -p " + tmpOut);
    if (!MakeFile(docRoot + "/big.bin", o.sizeMib)) return 1;
    for (int i = 0; i < o.files; i++) {
        if (!MakeFile(docRoot + "/part" + std::to_string(i) + ".bin", o.fileMib)) return 1;
    }
    Nginx nginx;
    if (!nginx.Start(base + "/nginx", docRoot)) {
        std::fprintf(stderr, "nginx did not start (see %s/nginx/error.log)\n", base.c_str());
        return 1;
    }
    std::printf("net_bench: %ld MiB file, %d x %ld MiB files, %d rounds (median), nginx on 127.0.0.1, /tmp on %s\n\n",
                o.sizeMib, o.files, o.fileMib, o.rounds, tmpfs ? "tmpfs" : "the disk");

    const std::string bigUrl = nginx.Url("/big.bin");
    const std::string settings = root + "/etc/zel";
    Run("mkdir -p " + settings);
    const auto library = [&](bool unbounded, std::vector<std::pair<std::string, std::string>> jobs) {
        return [&root, unbounded, jobs, turnUs = o.turnUs] {
            WriteSettings(root, unbounded, turnUs);
            return TimeLibrary(jobs);
        };
    };
    struct Side {
        std::function<Sample()> run;
        std::vector<Sample> samples;
    };
    // Each side starts on a clean page cache of written data (rm + sync, not
    // timed), and the sides take turns going first: otherwise the second one
    // pays for writing back the first one's gigabyte. Side 0 is the library,
    // the last the peer, an unbounded library in between.
    const auto rounds = [&](std::vector<Side> &sides, const std::string &cleanup) {
        for (int r = 0; r < o.rounds; r++) {
            for (size_t k = 0; k < sides.size(); k++) {
                Side &side = sides[(k + static_cast<size_t>(r)) % sides.size()];
                Run(cleanup + " && sync");
                side.samples.push_back(side.run());
            }
            Run(cleanup + " && sync");
        }
    };
    const auto sidesFor = [&](const std::vector<std::pair<std::string, std::string>> &jobs,
                              std::function<Sample()> peer) {
        std::vector<Side> sides{{library(false, jobs), {}}};
        if (o.unbounded) sides.push_back({library(true, jobs), {}});
        sides.push_back({std::move(peer), {}});
        return sides;
    };
    const auto report = [&](const char *what, double mib, const std::vector<Side> &sides, const char *peerName) {
        double lib = ReportLibrary(what, "library", mib, sides.front().samples);
        if (o.unbounded) ReportLibrary("", "unbounded", mib, sides[1].samples);
        double peer = ReportPeer(peerName, mib, sides.back().samples);
        std::printf("%-9s ratio     %.3fx the peer's throughput (time %.3fx)\n", "", peer / lib, lib / peer);
        // The host's speed drifts between rounds more than the two sides differ:
        // each round's two runs come one after the other, so the ratio within a
        // round compares like with like. The target is read on their median.
        std::vector<double> paired;
        const std::vector<Sample> &libRuns = sides.front().samples, &peerRuns = sides.back().samples;
        for (size_t r = 0; r < libRuns.size() && r < peerRuns.size(); r++) {
            if (libRuns[r].seconds > 0) paired.push_back(peerRuns[r].seconds / libRuns[r].seconds);
        }
        if (paired.empty()) return peer / lib;
        const double median = Percentile(paired, 0.5);
        std::printf("%-9s per round %.3fx the peer's throughput (median of %zu rounds; %.3f-%.3fx)\n", "", median,
                    paired.size(), Percentile(paired, 0.0), Percentile(paired, 1.0));
        return median;
    };

    std::vector<Side> straight = sidesFor({{bigUrl, tmpOut + "/big.lib"}}, [&] {
        return TimeCommand("curl -s -f -o " + tmpOut + "/big.curl " + bigUrl);
    });
    rounds(straight, "rm -f " + tmpOut + "/big.lib " + tmpOut + "/big.curl");
    report("straight", static_cast<double>(o.sizeMib), straight, "curl");
    std::printf("\n");

    std::vector<Side> working = sidesFor({{bigUrl, base + "/out/big.lib"}}, [&] {
        return TimeCommand("curl -s -f -o " + tmpOut + "/big.curl " + bigUrl + " && cp " + tmpOut + "/big.curl " +
                           base + "/out/big.curl && rm -f " + tmpOut + "/big.curl");
    });
    rounds(working, "rm -f " + base + "/out/big.lib " + base + "/out/big.curl");
    report("working", static_cast<double>(o.sizeMib), working, "curl+cp");
    LoopFigures copy = Pooled(working.front().samples);
    std::printf("%-9s target    copy of the working file: longest stall %.2f ms < 20 ms: %s\n\n", "",
                copy.longestCopyStall, Verdict(copy.longestCopyStall >= 0 && copy.longestCopyStall < 20));

    std::vector<std::pair<std::string, std::string>> jobs;
    std::string curlArgs;
    for (int i = 0; i < o.files; i++) {
        std::string name = "part" + std::to_string(i) + ".bin";
        jobs.emplace_back(nginx.Url("/" + name), tmpOut + "/lib_" + name);
        curlArgs += " -o " + tmpOut + "/curl_" + name + " " + nginx.Url("/" + name);
    }
    std::vector<Side> parallel = sidesFor(
        jobs, [&] { return TimeCommand("curl -s -f --no-progress-meter --parallel --parallel-max 64" + curlArgs); });
    rounds(parallel, "rm -f " + tmpOut + "/lib_part* " + tmpOut + "/curl_part*");
    double ratio = report("parallel", static_cast<double>(o.files * o.fileMib), parallel, "curl");
    LoopFigures par = Pooled(parallel.front().samples);
    double p99 = Percentile(par.lateMs, 0.99);
    std::printf(
        "%-9s target    timer p99 lateness %.2f ms < 5 ms: %s; longest stall %.2f ms < 20 ms: %s "
        "(most CPU in one turn %.2f ms); throughput %.3fx >= 0.95x: %s\n",
        "", p99, Verdict(p99 >= 0 && p99 < 5), par.longestStall,
        Verdict(par.longestStall >= 0 && par.longestStall < 20), par.longestCpuTurn, ratio, Verdict(ratio >= 0.95));
    Run("rm -rf " + tmpOut + " " + base + "/out " + root + "/tmp/dl");
    if (tmpfs) Run("umount " + root + "/tmp");
    return 0;
}
