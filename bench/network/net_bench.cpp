// net_bench: downloads through the library against the curl command line (the
// same libcurl), both from one nginx on 127.0.0.1 started with its own
// configuration, in the same run:
//   straight   one large file straight to /tmp
//   working    the same through the working file under /tmp/dl to a
//              destination outside /tmp, against curl followed by cp
//   parallel   64 files at once, against curl --parallel --parallel-max 64
// Each side runs in a process of its own, so that its peak memory (maxrss) is
// its own. The library's side also reports the loop's longest stall: the
// longest gap between two turns of the loop while the downloads ran (the
// chunks are written on the loop, and the copy of a working file to its
// destination runs there too).
//
//   net_bench [--size-mib 1024] [--files 64] [--file-mib 16] [--rounds 3]
//
// As root it mounts a tmpfs as the /tmp of its private ZEL_ROOT, as on the
// device, and unmounts it at the end.
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include <uv.h>

#include "zel_bus.h"
#include "zel_inet.h"

namespace {

struct Options {
    long sizeMib = 1024;
    int files = 64;
    long fileMib = 16;
    int rounds = 3;
};

struct Sample {
    double seconds = 0;
    long maxRssKib = 0;
    double longestStallMs = -1;  // the library's side only
    bool ok = false;
};

double Now() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

int Run(const std::string &cmd) { return std::system(cmd.c_str()); }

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

struct LibRun {
    int pending = 0;
    int failed = 0;
    uint64_t lastTurnNs = 0;
    uint64_t longestGapNs = 0;
};

LibRun g_run;

void OnDone(const char *, uint32_t, const char *, const char *, const char *, int result, void *) {
    if (result != 0) g_run.failed++;
    if (--g_run.pending == 0) uv_stop(GetDBusDefaultLoop());
}

// Every turn of the loop passes the check phase; a turn that comes long after
// the previous one means a callback held the loop that long.
void OnCheck(uv_check_t *) {
    uint64_t now = uv_hrtime();
    if (g_run.lastTurnNs != 0) g_run.longestGapNs = std::max(g_run.longestGapNs, now - g_run.lastTurnNs);
    g_run.lastTurnNs = now;
}

void OnIdleTick(uv_timer_t *) {}

// In a child: downloads every (url, path) pair at once on the engine's loop.
int LibDownloads(const std::vector<std::pair<std::string, std::string>> &jobs) {
    if (InetInit() != 0) return 2;
    uv_loop_t *loop = GetDBusDefaultLoop();
    uv_check_t check;
    uv_check_init(loop, &check);
    uv_check_start(&check, OnCheck);
    // A 1 ms timer keeps the loop turning while it waits, so that a gap is a stall.
    uv_timer_t tick;
    uv_timer_init(loop, &tick);
    uv_timer_start(&tick, OnIdleTick, 1, 1);
    g_run.pending = static_cast<int>(jobs.size());
    for (const auto &job : jobs) {
        if (InetHttpDlFileAsync(job.first.c_str(), job.second.c_str(), OnDone, nullptr, nullptr) == nullptr) return 3;
    }
    uv_run(loop, UV_RUN_DEFAULT);
    char line[32];
    int len = std::snprintf(line, sizeof(line), "%.3f\n", static_cast<double>(g_run.longestGapNs) / 1e6);
    if (len > 0 && ::write(STDOUT_FILENO, line, static_cast<size_t>(len)) != len) return 5;
    return g_run.failed == 0 ? 0 : 4;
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
    char buf[64] = {0};
    ssize_t n = ::read(fds[0], buf, sizeof(buf) - 1);
    ::close(fds[0]);
    int status = 0;
    struct rusage ru;
    ::wait4(pid, &status, 0, &ru);
    s.seconds = Now() - start;
    s.maxRssKib = ru.ru_maxrss;
    s.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
    if (n > 0) s.longestStallMs = std::atof(buf);
    return s;
}

Sample Median(std::vector<Sample> v) {
    std::sort(v.begin(), v.end(), [](const Sample &a, const Sample &b) { return a.seconds < b.seconds; });
    return v[v.size() / 2];
}

void Report(const char *what, double mib, const Sample &lib, const Sample &peer, const char *peerName) {
    std::printf("%-9s library %8.1f MiB/s (%6.2f s, maxrss %6ld KiB, longest loop stall %7.2f ms)%s\n", what,
                mib / lib.seconds, lib.seconds, lib.maxRssKib, lib.longestStallMs, lib.ok ? "" : " FAILED");
    std::printf("%-9s %-7s %8.1f MiB/s (%6.2f s, maxrss %6ld KiB)%s\n", "", peerName, mib / peer.seconds,
                peer.seconds, peer.maxRssKib, peer.ok ? "" : " FAILED");
    std::printf("%-9s ratio   %.3fx the peer's throughput (time %.3fx)\n\n", "", peer.seconds / lib.seconds,
                lib.seconds / peer.seconds);
}

}  // namespace

int main(int argc, char **argv) {
    Options o;
    for (int i = 1; i + 1 < argc; i += 2) {
        std::string a = argv[i];
        if (a == "--size-mib") o.sizeMib = std::atol(argv[i + 1]);
        else if (a == "--files") o.files = std::atoi(argv[i + 1]);
        else if (a == "--file-mib") o.fileMib = std::atol(argv[i + 1]);
        else if (a == "--rounds") o.rounds = std::max(1, std::atoi(argv[i + 1]));
        else {
            std::fprintf(stderr, "usage: %s [--size-mib N] [--files N] [--file-mib N] [--rounds N]\n", argv[0]);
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
    std::vector<Sample> lib, peer;

    // Each side starts on a clean page cache of written data (rm + sync, not
    // timed), and the sides take turns going first: otherwise the second one
    // pays for writing back the first one's gigabyte.
    const auto both = [&](int r, const std::function<Sample()> &ours, const std::function<Sample()> &theirs,
                          const std::string &cleanup) {
        Run(cleanup + " && sync");
        if (r % 2 == 0) {
            lib.push_back(ours());
            Run(cleanup + " && sync");
            peer.push_back(theirs());
        } else {
            peer.push_back(theirs());
            Run(cleanup + " && sync");
            lib.push_back(ours());
        }
        Run(cleanup + " && sync");
    };
    for (int r = 0; r < o.rounds; r++) {
        both(
            r, [&] { return TimeLibrary({{bigUrl, tmpOut + "/big.lib"}}); },
            [&] { return TimeCommand("curl -s -f -o " + tmpOut + "/big.curl " + bigUrl); },
            "rm -f " + tmpOut + "/big.lib " + tmpOut + "/big.curl");
    }
    Report("straight", static_cast<double>(o.sizeMib), Median(lib), Median(peer), "curl");

    lib.clear();
    peer.clear();
    for (int r = 0; r < o.rounds; r++) {
        both(
            r, [&] { return TimeLibrary({{bigUrl, base + "/out/big.lib"}}); },
            [&] {
                return TimeCommand("curl -s -f -o " + tmpOut + "/big.curl " + bigUrl + " && cp " + tmpOut +
                                   "/big.curl " + base + "/out/big.curl && rm -f " + tmpOut + "/big.curl");
            },
            "rm -f " + base + "/out/big.lib " + base + "/out/big.curl");
    }
    Report("working", static_cast<double>(o.sizeMib), Median(lib), Median(peer), "curl+cp");

    lib.clear();
    peer.clear();
    std::vector<std::pair<std::string, std::string>> jobs;
    std::string curlArgs;
    for (int i = 0; i < o.files; i++) {
        std::string name = "part" + std::to_string(i) + ".bin";
        jobs.emplace_back(nginx.Url("/" + name), tmpOut + "/lib_" + name);
        curlArgs += " -o " + tmpOut + "/curl_" + name + " " + nginx.Url("/" + name);
    }
    for (int r = 0; r < o.rounds; r++) {
        both(
            r, [&] { return TimeLibrary(jobs); },
            [&] { return TimeCommand("curl -s -f --no-progress-meter --parallel --parallel-max 64" + curlArgs); },
            "rm -f " + tmpOut + "/lib_part* " + tmpOut + "/curl_part*");
    }
    Report("parallel", static_cast<double>(o.files * o.fileMib), Median(lib), Median(peer), "curl");
    Run("rm -rf " + tmpOut + " " + base + "/out " + root + "/tmp/dl");
    if (tmpfs) Run("umount " + root + "/tmp");
    return 0;
}
