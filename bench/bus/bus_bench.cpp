// bus_bench: the message bus engine against the same module program written
// on raw libdbus and on sd-bus, in one run, on one private dbus-daemon that the
// benchmark starts and stops. Every module is a process of its own (the role
// programs bus_role_zel, bus_role_raw and bus_role_sd beside this one); per
// peer it measures:
//   latency    one-way latency of a 100-byte command, sender to receiver's
//              callback (the send time travels in the text, CLOCK_MONOTONIC)
//   cpu        the receiver's CPU time (getrusage, user + system) per command
//              over a burst that the sender sends as fast as its API allows
//              (median of --rounds bursts)
//   flood      loss and order over a long point-to-point burst
//   broadcast  loss and order over a burst of broadcasts to 23 modules
//   idle       resident memory (VmRSS) and CPU use of an idle module
//
//   bus_bench [--samples 2000] [--gap-us 2000] [--cpu-count 10000]
//             [--flood-count 100000] [--broadcast-count 100000] [--rounds 3]
//             [--peers zel,raw,sd] [--only latency,cpu,flood,broadcast,idle] [--keep]
//
// The library's modules run under a private ZEL_ROOT (boot state "done", log
// file off, console to /dev/null). Exits 3 when the library misses a target.
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "bus_role.h"

extern char **environ;

namespace bb = zel::busbench;

namespace {

// ---- Options ------------------------------------------------------------------

struct Options {
    uint32_t samples = 2000;
    uint32_t gapUs = 2000;
    uint32_t cpuCount = 10000;
    uint32_t floodCount = 100000;
    uint32_t broadcastCount = 100000;
    uint32_t rounds = 3;  // of the CPU burst (the median is kept)
    std::vector<std::string> peers = {"zel", "raw", "sd"};
    std::vector<std::string> only = {"latency", "cpu", "flood", "broadcast", "idle"};
    bool keep = false;
};

std::vector<std::string> SplitComma(const std::string &s) {
    std::vector<std::string> out;
    std::stringstream in(s);
    std::string item;
    while (std::getline(in, item, ',')) {
        if (!item.empty()) out.push_back(item);
    }
    return out;
}

bool Wanted(const Options &o, const char *what) {
    return std::find(o.only.begin(), o.only.end(), what) != o.only.end();
}

const char *PeerTitle(const std::string &peer) {
    if (peer == "zel") return "libzel";
    if (peer == "raw") return "raw libdbus";
    return "sd-bus";
}

// ---- Processes ----------------------------------------------------------------

std::vector<pid_t> g_children;  // every process started and not yet reaped
pid_t g_daemon = -1;
std::string g_exeDir;  // where the role programs are
std::string g_dir;

void KillAll() {
    for (pid_t pid : g_children) ::kill(pid, SIGKILL);
    for (pid_t pid : g_children) ::waitpid(pid, nullptr, 0);
    g_children.clear();
    if (g_daemon > 0) {
        ::kill(g_daemon, SIGTERM);
        ::waitpid(g_daemon, nullptr, 0);
        g_daemon = -1;
    }
}

void OnFatalSignal(int) {
    for (pid_t pid : g_children) ::kill(pid, SIGKILL);
    if (g_daemon > 0) ::kill(g_daemon, SIGTERM);
    _exit(130);
}

void Reap(pid_t pid, bool kill) {
    if (kill) ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    g_children.erase(std::remove(g_children.begin(), g_children.end(), pid), g_children.end());
}

struct Child {
    pid_t pid = -1;
    int in = -1;   // its standard input
    int out = -1;  // its report descriptor
    std::string buf;
    std::vector<std::string> lines;
    bool eof = false;
};

// Starts argv with its standard input and report descriptor on pipes, its
// standard output on /dev/null and its standard error in errPath.
pid_t SpawnWith(const std::vector<std::string> &argv, int inFd, int reportFd, const std::string &errPath) {
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    if (inFd >= 0) posix_spawn_file_actions_adddup2(&fa, inFd, STDIN_FILENO);
    if (reportFd >= 0) posix_spawn_file_actions_adddup2(&fa, reportFd, bb::kReportFd);
    posix_spawn_file_actions_addopen(&fa, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&fa, STDERR_FILENO, errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    std::vector<char *> args;
    for (const std::string &a : argv) args.push_back(const_cast<char *>(a.c_str()));
    args.push_back(nullptr);
    pid_t pid = -1;
    int rc = posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    if (rc != 0) return -1;
    g_children.push_back(pid);
    return pid;
}

Child SpawnRole(const bb::RoleArgs &a) {
    Child c;
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0) return c;
    if (::pipe2(out, O_CLOEXEC) != 0) {
        ::close(in[0]);
        ::close(in[1]);
        return c;
    }
    std::vector<std::string> argv = {g_exeDir + "/bus_role_" + a.peer};
    for (const std::string &s : bb::RoleArgv(a)) argv.push_back(s);
    std::string err = g_dir + "/" + a.peer + "_" + a.as + "_" + std::to_string(a.modId) + ".err";
    c.pid = SpawnWith(argv, in[0], out[1], err);
    ::close(in[0]);
    ::close(out[1]);
    c.in = in[1];
    c.out = out[0];
    return c;
}

// Reads what the children report until each has a line starting with `want`
// (empty: until each closes its descriptor), or the deadline. False on timeout.
bool Collect(std::vector<Child *> kids, const std::string &want, uint64_t deadlineNs) {
    auto done = [&](const Child *c) {
        if (c->eof) return true;
        if (want.empty()) return false;
        for (const std::string &l : c->lines) {
            if (l.compare(0, want.size(), want) == 0) return true;
        }
        return false;
    };
    for (;;) {
        std::vector<pollfd> fds;
        std::vector<Child *> who;
        for (Child *c : kids) {
            if (!done(c)) {
                fds.push_back(pollfd{c->out, POLLIN, 0});
                who.push_back(c);
            }
        }
        if (fds.empty()) return true;
        uint64_t now = bb::MonoNs();
        if (now >= deadlineNs) return false;
        int ms = static_cast<int>(std::min<uint64_t>((deadlineNs - now) / 1000000 + 1, 1000));
        int n = ::poll(fds.data(), fds.size(), ms);
        if (n < 0 && errno != EINTR) return false;
        for (size_t i = 0; i < fds.size(); i++) {
            if (fds[i].revents == 0) continue;
            Child *c = who[i];
            char buf[65536];
            ssize_t r = ::read(c->out, buf, sizeof(buf));
            if (r <= 0) {
                c->eof = true;
                continue;
            }
            c->buf.append(buf, static_cast<size_t>(r));
            size_t nl;
            while ((nl = c->buf.find('\n')) != std::string::npos) {
                c->lines.push_back(c->buf.substr(0, nl));
                c->buf.erase(0, nl + 1);
            }
        }
    }
}

void Close(Child *c, bool kill) {
    if (c->in >= 0) ::close(c->in);
    if (c->out >= 0) ::close(c->out);
    c->in = c->out = -1;
    if (c->pid > 0) Reap(c->pid, kill);
    c->pid = -1;
}

const std::string *FindLine(const Child &c, const std::string &prefix) {
    for (const std::string &l : c.lines) {
        if (l.compare(0, prefix.size(), prefix) == 0) return &l;
    }
    return nullptr;
}

// "key=value" fields of a report line.
std::map<std::string, uint64_t> Fields(const std::string &line) {
    std::map<std::string, uint64_t> f;
    std::stringstream in(line);
    std::string tok;
    while (in >> tok) {
        size_t eq = tok.find('=');
        if (eq != std::string::npos) f[tok.substr(0, eq)] = std::strtoull(tok.c_str() + eq + 1, nullptr, 10);
    }
    return f;
}

// ---- The private bus ---------------------------------------------------------

bool StartBus(std::string *address) {
    int p[2];
    if (::pipe2(p, O_CLOEXEC) != 0) return false;
    std::string listen = "--address=unix:path=" + g_dir + "/bus";
    g_daemon = SpawnWith({"dbus-daemon", "--session", "--nofork", "--print-address=3", listen}, -1, p[1],
                         g_dir + "/dbus-daemon.log");
    // The daemon is not one of the role processes: KillAll stops it last.
    g_children.erase(std::remove(g_children.begin(), g_children.end(), g_daemon), g_children.end());
    ::close(p[1]);
    if (g_daemon < 0) {
        ::close(p[0]);
        return false;
    }
    std::string line;
    uint64_t deadline = bb::MonoNs() + 10ull * 1000000000;
    while (line.find('\n') == std::string::npos && bb::MonoNs() < deadline) {
        pollfd pfd{p[0], POLLIN, 0};
        if (::poll(&pfd, 1, 200) <= 0) continue;
        char buf[512];
        ssize_t n = ::read(p[0], buf, sizeof(buf));
        if (n <= 0) break;
        line.append(buf, static_cast<size_t>(n));
    }
    ::close(p[0]);
    size_t nl = line.find('\n');
    if (nl == std::string::npos) return false;
    *address = line.substr(0, nl);
    return true;
}

bool MakeTree() {
    namespace fs = std::filesystem;
    const char *tmp = std::getenv("TMPDIR");
    std::string templ = std::string(tmp && *tmp ? tmp : "/tmp") + "/zel_bus_bench.XXXXXX";
    std::vector<char> buf(templ.begin(), templ.end());
    buf.push_back('\0');
    if (::mkdtemp(buf.data()) == nullptr) return false;
    g_dir = buf.data();
    std::error_code ec;
    fs::create_directories(g_dir + "/root/tmp", ec);
    fs::create_directories(g_dir + "/root/etc/zel", ec);
    std::ofstream(g_dir + "/root/tmp/booting_state") << "done";
    std::ofstream(g_dir + "/root/etc/zel/zel.cfg")
        << "Global: { ServerMode = 2; Log: { LogToFile = false; LogToUDPServer: { Enable = false; }; }; };\n";
    return !ec;
}

// ---- Measurements --------------------------------------------------------------

struct Exchange {
    bool ok = false;         // every process reported
    uint64_t sent = 0, sendFailed = 0, sendWallNs = 0, sendCpuNs = 0;
    uint64_t receivers = 0, reported = 0;
    uint64_t lost = 0, outOfOrder = 0, dup = 0, bogus = 0, notEnded = 0;
    uint64_t recvCpuNs = 0, recvWallNs = 0;  // the first receiver's
    uint64_t lastRecvWallNs = 0;             // the slowest receiver's
    std::vector<uint32_t> latencyNs;
    double seconds = 0;
};

// One sender (module 0) and the receivers given, all written with `peer`.
Exchange RunExchange(const std::string &peer, bb::Mode mode, uint32_t count, uint32_t gapUs,
                     const std::vector<int> &receiverIds, uint64_t timeoutS, uint32_t pauseUs = 0) {
    Exchange ex;
    ex.receivers = receiverIds.size();
    uint64_t t0 = bb::MonoNs();
    uint64_t readyBy = t0 + 30ull * 1000000000;
    std::vector<Child> recv(receiverIds.size());
    std::vector<Child *> all;
    for (size_t i = 0; i < receiverIds.size(); i++) {
        bb::RoleArgs a;
        a.peer = peer;
        a.as = "recv";
        a.modId = receiverIds[i];
        a.mode = mode;
        a.count = count;
        recv[i] = SpawnRole(a);
        all.push_back(&recv[i]);
    }
    bool ready = Collect(all, "ready", readyBy);
    bb::RoleArgs s;
    s.peer = peer;
    s.as = "send";
    s.modId = 0;
    s.targetId = mode == bb::Mode::Broadcast ? -1 : receiverIds[0];
    s.mode = mode;
    s.count = count;
    s.gapUs = gapUs;
    s.pauseUs = pauseUs;
    Child sender = SpawnRole(s);
    all.push_back(&sender);
    ready = ready && Collect({&sender}, "ready", readyBy);
    if (ready) {
        const char go[] = "go\n";
        ready = ::write(sender.in, go, 3) == 3;
    }
    uint64_t start = bb::MonoNs();
    uint64_t deadline = start + timeoutS * 1000000000ull;
    std::vector<Child *> receivers(all.begin(), all.end() - 1);
    bool finished = ready && Collect(receivers, "", deadline) && Collect({&sender}, "sent ", deadline);
    ex.seconds = static_cast<double>(bb::MonoNs() - start) / 1e9;
    if (finished) {
        const char quit[] = "quit\n";
        finished = ::write(sender.in, quit, 5) == 5 && Collect({&sender}, "", bb::MonoNs() + 10000000000ull);
    }
    if (const std::string *l = FindLine(sender, "sent ")) {
        auto f = Fields(*l);
        ex.sent = f["n"];
        ex.sendFailed = f["failed"];
        ex.sendWallNs = f["wall_ns"];
        ex.sendCpuNs = f["cpu_ns"];
    }
    for (size_t i = 0; i < recv.size(); i++) {
        const std::string *l = FindLine(recv[i], "recv ");
        if (l == nullptr) {
            ex.lost += count;
            continue;
        }
        ex.reported++;
        auto f = Fields(*l);
        ex.lost += f["lost"];
        ex.outOfOrder += f["ooo"];
        ex.dup += f["dup"];
        ex.bogus += f["bogus"];
        if (f["ended"] == 0) ex.notEnded++;
        if (i == 0) {
            ex.recvCpuNs = f["cpu_ns"];
            ex.recvWallNs = f["wall_ns"];
        }
        ex.lastRecvWallNs = std::max<uint64_t>(ex.lastRecvWallNs, f["wall_ns"]);
        for (const std::string &line : recv[i].lines) {
            if (line.compare(0, 4, "lat ") != 0) continue;
            std::stringstream in(line.substr(4));
            uint32_t v;
            while (in >> v) ex.latencyNs.push_back(v);
        }
    }
    ex.ok = finished && ex.reported == ex.receivers && FindLine(sender, "sent ") != nullptr;
    for (Child *c : all) Close(c, !finished);
    return ex;
}

struct Idle {
    bool ok = false;
    uint64_t rssKib = 0, anonKib = 0, fileKib = 0;
    double cpuShare = 0;  // CPU time / wall time while idle
};

// A field of /proc/<pid>/status in KiB ("VmRSS:", "RssAnon:"...).
uint64_t StatusKib(pid_t pid, const std::string &field) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line)) {
        if (line.compare(0, field.size(), field) == 0) return std::strtoull(line.c_str() + field.size(), nullptr, 10);
    }
    return 0;
}

Idle RunIdle(const std::string &peer) {
    Idle r;
    bb::RoleArgs a;
    a.peer = peer;
    a.as = "idle";
    a.modId = 0;
    a.mode = bb::Mode::Idle;
    Child c = SpawnRole(a);
    if (Collect({&c}, "ready", bb::MonoNs() + 30ull * 1000000000)) {
        // Long enough for every start-up step to have finished.
        ::usleep(2000000);
        r.rssKib = StatusKib(c.pid, "VmRSS:");
        r.anonKib = StatusKib(c.pid, "RssAnon:");
        r.fileKib = StatusKib(c.pid, "RssFile:") + StatusKib(c.pid, "RssShmem:");
        ::kill(c.pid, SIGUSR1);
        Collect({&c}, "idle ", bb::MonoNs() + 5ull * 1000000000);
        if (const std::string *l = FindLine(c, "idle ")) {
            auto f = Fields(*l);
            r.cpuShare = f["wall_ns"] ? static_cast<double>(f["cpu_ns"]) / static_cast<double>(f["wall_ns"]) : 0;
            r.ok = r.rssKib != 0;
        }
    }
    Close(&c, true);
    return r;
}

double Percentile(std::vector<uint32_t> v, double p) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    size_t i = std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())));
    return v[i];
}

// ---- The table ---------------------------------------------------------------

struct Row {
    std::string what;
    std::vector<double> v;  // one per peer, in the order of the options; < 0: not measured
    std::string unit;
    int decimals = 1;
    bool ratio = true;
    std::string target;
};

std::string Cell(double v, int decimals) {
    if (v < 0) return "-";
    char b[32];
    std::snprintf(b, sizeof(b), "%.*f", decimals, v);
    return b;
}

void PrintTable(const Options &o, const std::vector<Row> &rows) {
    int zi = -1, ri = -1, si = -1;
    for (size_t i = 0; i < o.peers.size(); i++) {
        if (o.peers[i] == "zel") zi = static_cast<int>(i);
        if (o.peers[i] == "raw") ri = static_cast<int>(i);
        if (o.peers[i] == "sd") si = static_cast<int>(i);
    }
    std::printf("\n%-44s", "figure");
    for (const std::string &p : o.peers) std::printf(" %12s", PeerTitle(p));
    std::printf(" %9s %9s  %s\n", "zel/raw", "zel/sd", "target");
    for (const Row &r : rows) {
        std::string what = r.what + (r.unit.empty() ? "" : " (" + r.unit + ")");
        std::printf("%-44s", what.c_str());
        for (double v : r.v) std::printf(" %12s", Cell(v, r.decimals).c_str());
        auto ratio = [&](int other) -> std::string {
            if (!r.ratio || zi < 0 || other < 0 || r.v[zi] < 0 || r.v[other] <= 0) return "-";
            return Cell(r.v[zi] / r.v[other], 2);
        };
        std::printf(" %9s %9s  %s\n", ratio(ri).c_str(), ratio(si).c_str(), r.target.c_str());
    }
}

}  // namespace

int main(int argc, char **argv) {
    Options o;
    for (int i = 1; i < argc; i++) {
        std::string k = argv[i];
        const char *v = i + 1 < argc ? argv[i + 1] : nullptr;
        auto num = [&](uint32_t *dst) {
            if (v == nullptr) return false;
            *dst = static_cast<uint32_t>(std::strtoul(v, nullptr, 10));
            i++;
            return true;
        };
        bool ok = true;
        if (k == "--samples") ok = num(&o.samples);
        else if (k == "--gap-us") ok = num(&o.gapUs);
        else if (k == "--cpu-count") ok = num(&o.cpuCount);
        else if (k == "--flood-count") ok = num(&o.floodCount);
        else if (k == "--broadcast-count") ok = num(&o.broadcastCount);
        else if (k == "--rounds") ok = num(&o.rounds) && o.rounds > 0;
        else if (k == "--peers" && v) o.peers = SplitComma(argv[++i]);
        else if (k == "--only" && v) o.only = SplitComma(argv[++i]);
        else if (k == "--keep") o.keep = true;
        else ok = false;
        for (const std::string &p : o.peers) ok = ok && (p == "zel" || p == "raw" || p == "sd");
        if (!ok) {
            std::fprintf(stderr,
                         "usage: %s [--samples N] [--gap-us N] [--cpu-count N] [--flood-count N] "
                         "[--broadcast-count N] [--rounds N] [--peers zel,raw,sd] "
                         "[--only latency,cpu,flood,broadcast,idle] [--keep]\n",
                         argv[0]);
            return 2;
        }
    }

    // Descriptors 0 to 3 are taken, so that no pipe lands on a descriptor
    // that a child gets by dup2 onto itself.
    for (;;) {
        int fd = ::open("/dev/null", O_RDWR);
        if (fd < 0 || fd > bb::kReportFd) {
            if (fd >= 0) ::close(fd);
            break;
        }
    }
    char exe[4096];
    ssize_t n = ::readlink("/proc/self/exe", exe, sizeof(exe) - 1);
    if (n <= 0) return 1;
    g_exeDir.assign(exe, static_cast<size_t>(n));
    g_exeDir.erase(g_exeDir.rfind('/'));
    if (!MakeTree()) {
        std::fprintf(stderr, "bus_bench: cannot make the temporary tree\n");
        return 1;
    }
    ::signal(SIGINT, OnFatalSignal);
    ::signal(SIGTERM, OnFatalSignal);
    ::signal(SIGPIPE, SIG_IGN);
    std::string address;
    if (!StartBus(&address)) {
        std::fprintf(stderr, "bus_bench: dbus-daemon did not start (see %s/dbus-daemon.log)\n", g_dir.c_str());
        KillAll();
        return 1;
    }
    ::setenv("DBUS_SESSION_BUS_ADDRESS", address.c_str(), 1);
    ::setenv("ZEL_ROOT", (g_dir + "/root").c_str(), 1);
    long cpus = ::sysconf(_SC_NPROCESSORS_ONLN);
    cpu_set_t set;
    int allowed = sched_getaffinity(0, sizeof(set), &set) == 0 ? CPU_COUNT(&set) : static_cast<int>(cpus);
    std::printf("bus_bench: private dbus-daemon %s, %ld CPUs online, %d allowed\n", address.c_str(), cpus, allowed);
    std::fflush(stdout);

    const size_t np = o.peers.size();
    auto blank = [&] { return std::vector<double>(np, -1.0); };
    std::vector<Row> rows;
    bool missed = false;
    int zi = -1, ri = -1;
    for (size_t i = 0; i < np; i++) {
        if (o.peers[i] == "zel") zi = static_cast<int>(i);
        if (o.peers[i] == "raw") ri = static_cast<int>(i);
    }
    double zelCpuNs = -1, zelCpuWallNs = -1;  // the library's receiver over the CPU burst
    auto step = [&](const char *what, const std::string &peer) {
        std::printf("  %-10s %-12s", what, PeerTitle(peer));
        std::fflush(stdout);
    };

    if (Wanted(o, "latency")) {
        Row p50{"latency p50, " + std::to_string(o.samples) + " x 100 B", blank(), "us", 1, true, "< 1500 us"};
        Row p99{"latency p99", blank(), "us", 1, true, "< 3000 us"};
        Row lost{"latency run: lost + out of order", blank(), "", 0, false, "0"};
        for (size_t i = 0; i < np; i++) {
            step("latency", o.peers[i]);
            Exchange ex = RunExchange(o.peers[i], bb::Mode::Latency, o.samples, o.gapUs, {1}, 120);
            p50.v[i] = Percentile(ex.latencyNs, 0.50) / 1000.0;
            p99.v[i] = Percentile(ex.latencyNs, 0.99) / 1000.0;
            lost.v[i] = static_cast<double>(ex.lost + ex.outOfOrder);
            std::printf(" p50 %.1f us, p99 %.1f us, max %.1f us, %zu samples%s\n", p50.v[i], p99.v[i],
                        Percentile(ex.latencyNs, 1.0) / 1000.0, ex.latencyNs.size(), ex.ok ? "" : " (INCOMPLETE)");
            std::fflush(stdout);
        }
        rows.push_back(p50);
        rows.push_back(p99);
        rows.push_back(lost);
        if (zi >= 0) {
            missed |= !(p50.v[zi] >= 0 && p50.v[zi] < 1500) || !(p99.v[zi] >= 0 && p99.v[zi] < 3000) ||
                      lost.v[zi] != 0;
            if (ri >= 0) {
                Row share{"latency p50 share above raw libdbus", blank(), "%", 0, false, "cost of the pacing"};
                share.v[zi] = p50.v[zi] > 0 ? 100.0 * (p50.v[zi] - p50.v[ri]) / p50.v[zi] : -1;
                rows.push_back(share);
            }
        }
    }

    // The burst of the CPU figure, --rounds times; the round of median CPU time.
    auto MedianCpu = [&](const std::string &peer, uint32_t pauseUs) {
        std::vector<Exchange> runs;
        for (uint32_t r = 0; r < o.rounds; r++) {
            runs.push_back(RunExchange(peer, bb::Mode::Flood, o.cpuCount, 0, {1}, 120, pauseUs));
        }
        std::sort(runs.begin(), runs.end(), [](const Exchange &a, const Exchange &b) {
            if (a.ok != b.ok) return a.ok;  // failed rounds last
            return a.recvCpuNs < b.recvCpuNs;
        });
        size_t okCount = 0;
        for (const Exchange &e : runs) okCount += e.ok ? 1 : 0;
        return runs[okCount ? (okCount - 1) / 2 : 0];
    };
    if (Wanted(o, "cpu")) {
        Row cpu{"receiver CPU per command, " + std::to_string(o.cpuCount), blank(), "us", 2, true,
                "zel/raw <= 1.2, zel/sd <= 1"};
        Row send{"sender time per send, back to back", blank(), "us", 2, true, "reported"};
        Row sendCpu{"sender CPU per send", blank(), "us", 2, true, "reported"};
        Row wall{"receiver wall time Begin..End", blank(), "ms", 1, true, "reported"};
        for (size_t i = 0; i < np; i++) {
            step("cpu", o.peers[i]);
            Exchange ex = MedianCpu(o.peers[i], 0);
            double c = o.cpuCount ? static_cast<double>(ex.recvCpuNs) / o.cpuCount / 1000.0 : 0;
            cpu.v[i] = ex.ok ? c : -1;
            send.v[i] = ex.sent ? static_cast<double>(ex.sendWallNs) / static_cast<double>(ex.sent) / 1000.0 : -1;
            sendCpu.v[i] = ex.sent ? static_cast<double>(ex.sendCpuNs) / static_cast<double>(ex.sent) / 1000.0 : -1;
            wall.v[i] = static_cast<double>(ex.recvWallNs) / 1e6;
            std::printf(" %.2f us CPU per command over %.1f ms, sender %.2f us per send, lost %llu%s\n", c,
                        wall.v[i], send.v[i], static_cast<unsigned long long>(ex.lost), ex.ok ? "" : " (INCOMPLETE)");
            std::fflush(stdout);
        }
        // The library pauses after every send; the peers' receivers at that
        // pace, for comparison (their senders then pause as long).
        Row paced{"  same, peers' senders pausing 100 us too", blank(), "us", 2, true, "reported"};
        for (size_t i = 0; i < np; i++) {
            if (o.peers[i] == "zel") {
                paced.v[i] = cpu.v[i];
                continue;
            }
            step("cpu paced", o.peers[i]);
            Exchange ex = MedianCpu(o.peers[i], 100);
            double c = o.cpuCount ? static_cast<double>(ex.recvCpuNs) / o.cpuCount / 1000.0 : 0;
            paced.v[i] = ex.ok ? c : -1;
            std::printf(" %.2f us CPU per command over %.1f ms, sender %.2f us per send%s\n", c,
                        static_cast<double>(ex.recvWallNs) / 1e6,
                        ex.sent ? static_cast<double>(ex.sendWallNs) / static_cast<double>(ex.sent) / 1000.0 : 0,
                        ex.ok ? "" : " (INCOMPLETE)");
            std::fflush(stdout);
        }
        if (zi >= 0) {
            zelCpuNs = cpu.v[zi] * o.cpuCount * 1000.0;
            zelCpuWallNs = wall.v[zi] * 1e6;
        }
        rows.push_back(cpu);
        rows.push_back(paced);
        rows.push_back(send);
        rows.push_back(sendCpu);
        rows.push_back(wall);
        if (zi >= 0) {
            bool ok = cpu.v[zi] > 0;
            for (size_t i = 0; i < np; i++) {
                if (o.peers[i] == "raw" && cpu.v[i] > 0) ok = ok && cpu.v[zi] <= 1.2 * cpu.v[i];
                if (o.peers[i] == "sd" && cpu.v[i] > 0) ok = ok && cpu.v[zi] <= cpu.v[i];
            }
            missed |= !ok;
        }
    }

    auto lossRows = [&](const char *what, bb::Mode mode, uint32_t count, const std::vector<int> &ids) {
        Row lost{std::string(what) + ": lost", blank(), "", 0, false, "0"};
        Row ooo{std::string(what) + ": out of order", blank(), "", 0, false, "0"};
        Row rate{std::string(what) + ": commands/s sent", blank(), "", 0, true, "reported"};
        Row total{std::string(what) + ": until the last receiver's End", blank(), "s", 2, true, "reported"};
        for (size_t i = 0; i < np; i++) {
            step(mode == bb::Mode::Broadcast ? "broadcast" : "flood", o.peers[i]);
            Exchange ex = RunExchange(o.peers[i], mode, count, 0, ids, 240);
            lost.v[i] = static_cast<double>(ex.lost);
            ooo.v[i] = static_cast<double>(ex.outOfOrder);
            rate.v[i] = ex.sendWallNs ? static_cast<double>(ex.sent) * 1e9 / static_cast<double>(ex.sendWallNs) : -1;
            total.v[i] = static_cast<double>(ex.lastRecvWallNs) / 1e9;
            std::printf(" %llu x %zu: lost %llu, out of order %llu, dup %llu, %llu receivers without End, "
                        "sent in %.2f s, last End after %.2f s%s\n",
                        static_cast<unsigned long long>(count), ids.size(),
                        static_cast<unsigned long long>(ex.lost), static_cast<unsigned long long>(ex.outOfOrder),
                        static_cast<unsigned long long>(ex.dup), static_cast<unsigned long long>(ex.notEnded),
                        static_cast<double>(ex.sendWallNs) / 1e9, total.v[i], ex.ok ? "" : " (INCOMPLETE)");
            std::fflush(stdout);
            if (o.peers[i] == "zel") missed |= !ex.ok || ex.lost != 0 || ex.outOfOrder != 0 || ex.dup != 0;
        }
        rows.push_back(lost);
        rows.push_back(ooo);
        rows.push_back(rate);
        rows.push_back(total);
    };
    if (Wanted(o, "flood")) {
        lossRows(("point-to-point " + std::to_string(o.floodCount)).c_str(), bb::Mode::Flood, o.floodCount, {1});
    }
    if (Wanted(o, "broadcast")) {
        std::vector<int> ids;
        for (int id = 1; id < bb::kModules; id++) ids.push_back(id);
        lossRows(("broadcast " + std::to_string(o.broadcastCount) + " x 23").c_str(), bb::Mode::Broadcast,
                 o.broadcastCount, ids);
    }

    if (Wanted(o, "idle")) {
        Row rss{"idle module VmRSS", blank(), "KiB", 0, true, "< 8192 KiB"};
        Row anon{"  of which private (RssAnon)", blank(), "KiB", 0, true, "reported"};
        Row file{"  of which mapped files (RssFile)", blank(), "KiB", 0, true, "reported"};
        Row cpu{"idle module CPU", blank(), "% of a CPU", 2, false, "reported"};
        for (size_t i = 0; i < np; i++) {
            step("idle", o.peers[i]);
            Idle r = RunIdle(o.peers[i]);
            rss.v[i] = r.ok ? static_cast<double>(r.rssKib) : -1;
            anon.v[i] = r.ok ? static_cast<double>(r.anonKib) : -1;
            file.v[i] = r.ok ? static_cast<double>(r.fileKib) : -1;
            cpu.v[i] = r.ok ? 100.0 * r.cpuShare : -1;
            std::printf(" VmRSS %llu KiB (anon %llu, files %llu), CPU %.2f %%\n",
                        static_cast<unsigned long long>(r.rssKib), static_cast<unsigned long long>(r.anonKib),
                        static_cast<unsigned long long>(r.fileKib), cpu.v[i]);
            std::fflush(stdout);
        }
        rows.push_back(rss);
        rows.push_back(anon);
        rows.push_back(file);
        rows.push_back(cpu);
        // What the library's receiver spent on the commands themselves: its
        // CPU over the burst less what the same wall time costs it idle.
        if (zi >= 0 && cpu.v[zi] >= 0 && zelCpuNs >= 0) {
            Row work{"libzel receiver CPU per command less idle cost", blank(), "us", 2, false, "derived"};
            work.v[zi] = (zelCpuNs - cpu.v[zi] / 100.0 * zelCpuWallNs) / o.cpuCount / 1000.0;
            rows.push_back(work);
        }
        if (zi >= 0) missed |= !(rss.v[zi] > 0 && rss.v[zi] < 8192);
    }

    PrintTable(o, rows);
    KillAll();
    if (!o.keep) {
        std::error_code ec;
        std::filesystem::remove_all(g_dir, ec);
    } else {
        std::printf("\nkept %s\n", g_dir.c_str());
    }
    if (zi >= 0) std::printf("\nlibzel %s\n", missed ? "misses at least one target" : "meets every target");
    return missed ? 3 : 0;
}
