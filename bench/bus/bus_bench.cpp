// bus_bench: the message bus engine, in its paced mode (the default) and in
// its event-driven mode (Global.Bus.EventDriven), against the same module
// program written on raw libdbus and on sd-bus, in one run, on one private
// dbus-daemon that the benchmark starts and stops. Every module is a process
// of its own (the role programs bus_role_zel, bus_role_raw and bus_role_sd
// beside this one); per peer it measures:
//   latency    one-way latency of a 100-byte command, sender to receiver's
//              callback (the send time travels in the text, CLOCK_MONOTONIC)
//   cpu        the receiver's CPU time (getrusage, user + system) per command
//              over a burst that the sender sends as fast as its API allows
//              (median of --rounds bursts; the event-driven target is read on
//              the median of the rounds' ratios to raw libdbus)
//   flood      loss and order over a long point-to-point burst
//   broadcast  loss and order over a burst of broadcasts to 23 modules
//   idle       resident memory (VmRSS), CPU use and wake-ups (task switches
//              of the loop's thread and of the whole process) of an idle module
//
//   bus_bench [--samples 2000] [--gap-us 2000] [--cpu-count 10000]
//             [--flood-count 100000] [--broadcast-count 100000] [--rounds 9]
//             [--idle-seconds 5] [--peers zel,zelev,raw,sd]
//             [--only latency,cpu,flood,broadcast,idle] [--sender PEER] [--keep]
//
// Each receiver is fed by its own peer's sender; with --sender every receiver
// is fed by that peer's sender instead (a receiver's CPU per command depends on
// how its commands arrive, so one sender for all compares the receivers alone).
//
// The library's modules run under a private ZEL_ROOT each (boot state "done",
// log file off, console to /dev/null), one of them with Global.Bus.EventDriven
// set. Exits 3 when the library misses a target.
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "bus_fixture.h"
#include "bus_role.h"

extern char **environ;

namespace bb = zel::busbench;

namespace {

// ---- Options ------------------------------------------------------------------

// --sender: the peer whose program sends to every receiver (empty: each
// receiver's own peer), so that receivers can be compared on one sender.
std::string g_sender;

struct Options {
    uint32_t samples = 2000;
    uint32_t gapUs = 2000;
    uint32_t cpuCount = 10000;
    uint32_t floodCount = 100000;
    uint32_t broadcastCount = 100000;
    uint32_t rounds = 9;       // of the CPU burst (the median is kept)
    uint32_t idleSeconds = 5;  // the window over which an idle module's wake-ups are counted
    std::vector<std::string> peers = {"zel", "zelev", "raw", "sd"};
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
    if (peer == "zelev") return "libzel event";
    if (peer == "raw") return "raw libdbus";
    return "sd-bus";
}

bool IsLibrary(const std::string &peer) {
    return peer == "zel" || peer == "zelev";
}

// ---- Processes ----------------------------------------------------------------

std::vector<pid_t> g_children;  // every process started and not yet reaped
// The private bus, the tests' launcher (tests/support/bus_fixture.h); its
// process, for the signal handler.
std::unique_ptr<zel::test::DBusDaemon> g_bus;
pid_t g_daemon = -1;
std::string g_exeDir;  // where the role programs are
std::string g_dir;

void KillAll() {
    for (pid_t pid : g_children) ::kill(pid, SIGKILL);
    for (pid_t pid : g_children) ::waitpid(pid, nullptr, 0);
    g_children.clear();
    g_bus.reset();
    g_daemon = -1;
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

Child SpawnRole(bb::RoleArgs a) {
    Child c;
    // The library's two modes differ only in their configuration.
    if (a.peer == "zel") a.root = g_dir + "/root";
    if (a.peer == "zelev") a.root = g_dir + "/root-ev";
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0) return c;
    if (::pipe2(out, O_CLOEXEC) != 0) {
        ::close(in[0]);
        ::close(in[1]);
        return c;
    }
    std::vector<std::string> argv = {g_exeDir + "/bus_role_" + (IsLibrary(a.peer) ? "zel" : a.peer)};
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
    g_bus = std::make_unique<zel::test::DBusDaemon>("", g_dir);
    g_daemon = g_bus->pid();
    *address = g_bus->address();
    return !address->empty();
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
    for (const char *root : {"/root", "/root-ev"}) {
        fs::create_directories(g_dir + root + "/tmp", ec);
        fs::create_directories(g_dir + root + "/etc/zel", ec);
        std::ofstream(g_dir + root + "/tmp/booting_state") << "done";
        std::ofstream(g_dir + root + "/etc/zel/zel.cfg")
            << "Global: { ServerMode = 2; Log: { LogToFile = false; LogToUDPServer: { Enable = false; }; }; Bus: { "
               "EventDriven = "
            << (std::string(root) == "/root-ev" ? "true" : "false") << "; }; };\n";
    }
    return !ec;
}

// ---- Measurements --------------------------------------------------------------

struct Exchange {
    bool ok = false;  // every process reported
    uint64_t sent = 0, sendFailed = 0, sendWallNs = 0, sendCpuNs = 0;
    uint64_t receivers = 0, reported = 0;
    uint64_t lost = 0, outOfOrder = 0, dup = 0, bogus = 0, notEnded = 0;
    uint64_t recvCpuNs = 0, recvWallNs = 0;  // the first receiver's
    uint64_t recvThreadCpuNs = 0;            // the same, of its receiving thread alone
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
    s.peer = g_sender.empty() ? peer : g_sender;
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
            ex.recvThreadCpuNs = f["thread_cpu_ns"];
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
    double cpuShare = 0;        // CPU time / wall time while idle
    double loopWakeups = 0;     // per second, of the main thread (the loop's, for every peer)
    double processWakeups = 0;  // per second, of all the process's threads
};

// A number field of a /proc status file ("VmRSS:" in KiB, "voluntary_ctxt_switches:"...).
uint64_t StatusField(const std::string &path, const std::string &field) {
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line)) {
        if (line.compare(0, field.size(), field) == 0) return std::strtoull(line.c_str() + field.size(), nullptr, 10);
    }
    return 0;
}

uint64_t StatusKib(pid_t pid, const std::string &field) {
    return StatusField("/proc/" + std::to_string(pid) + "/status", field);
}

// The task switches of one thread so far: each time it went to sleep and
// was woken again (voluntary), or was put aside while it ran.
uint64_t TaskSwitches(const std::string &taskDir) {
    return StatusField(taskDir + "/status", "voluntary_ctxt_switches:") +
           StatusField(taskDir + "/status", "nonvoluntary_ctxt_switches:");
}

// The switches of the main thread and of all threads of pid; a thread that
// ends in between takes its count with it.
std::pair<uint64_t, uint64_t> Switches(pid_t pid) {
    const std::string dir = "/proc/" + std::to_string(pid) + "/task";
    uint64_t all = 0;
    std::error_code ec;
    for (const auto &task : std::filesystem::directory_iterator(dir, ec)) all += TaskSwitches(task.path().string());
    return {TaskSwitches(dir + "/" + std::to_string(pid)), all};
}

Idle RunIdle(const std::string &peer, uint32_t windowS) {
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
        const uint64_t t0 = bb::MonoNs();
        const auto s0 = Switches(c.pid);
        ::usleep(windowS * 1000000u);
        const auto s1 = Switches(c.pid);
        const double seconds = static_cast<double>(bb::MonoNs() - t0) / 1e9;
        r.loopWakeups = static_cast<double>(s1.first - s0.first) / seconds;
        r.processWakeups = static_cast<double>(s1.second - s0.second) / seconds;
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

constexpr double kNone = NAN;  // a figure that was not measured

struct Row {
    std::string what;
    std::vector<double> v;  // one per peer, in the order of the options; kNone: not measured
    std::string unit;
    int decimals = 1;
    bool ratio = true;
    std::string target;    // the paced mode's
    std::string evTarget;  // the event-driven mode's
};

std::string Cell(double v, int decimals) {
    if (std::isnan(v)) return "-";
    char b[32];
    std::snprintf(b, sizeof(b), "%.*f", decimals, v);
    return b;
}

int PeerIndex(const Options &o, const char *peer) {
    for (size_t i = 0; i < o.peers.size(); i++) {
        if (o.peers[i] == peer) return static_cast<int>(i);
    }
    return -1;
}

// The ratio columns: each mode of the library against each peer.
struct RatioColumn {
    const char *title;
    const char *lib;
    const char *peer;
};
constexpr RatioColumn kRatios[] = {
    {"zel/raw", "zel", "raw"}, {"ev/raw", "zelev", "raw"}, {"zel/sd", "zel", "sd"}, {"ev/sd", "zelev", "sd"}};

void PrintTable(const Options &o, const std::vector<Row> &rows) {
    std::printf("\n%-46s", "figure");
    for (const std::string &p : o.peers) std::printf(" %12s", PeerTitle(p));
    for (const RatioColumn &c : kRatios) std::printf(" %8s", c.title);
    std::printf("  target: paced | event-driven\n");
    for (const Row &r : rows) {
        std::string what = r.what + (r.unit.empty() ? "" : " (" + r.unit + ")");
        std::printf("%-46s", what.c_str());
        for (double v : r.v) std::printf(" %12s", Cell(v, r.decimals).c_str());
        for (const RatioColumn &c : kRatios) {
            int li = PeerIndex(o, c.lib), pi = PeerIndex(o, c.peer);
            bool have = r.ratio && li >= 0 && pi >= 0 && !std::isnan(r.v[li]) && r.v[pi] > 0;
            std::printf(" %8s", have ? Cell(r.v[li] / r.v[pi], 2).c_str() : "-");
        }
        std::printf("  %s | %s\n", r.target.c_str(), r.evTarget.c_str());
    }
}

// A target of one mode of the library and whether this run met it.
struct Verdict {
    std::string mode;  // "paced" or "event-driven"
    std::string what;
    bool met;
};

}  // namespace

int main(int argc, char **argv) {
    Options o;
    auto known = [](const std::string &p) { return IsLibrary(p) || p == "raw" || p == "sd"; };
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
        if (k == "--samples")
            ok = num(&o.samples);
        else if (k == "--gap-us")
            ok = num(&o.gapUs);
        else if (k == "--cpu-count")
            ok = num(&o.cpuCount);
        else if (k == "--flood-count")
            ok = num(&o.floodCount);
        else if (k == "--broadcast-count")
            ok = num(&o.broadcastCount);
        else if (k == "--rounds")
            ok = num(&o.rounds) && o.rounds > 0;
        else if (k == "--idle-seconds")
            ok = num(&o.idleSeconds) && o.idleSeconds > 0;
        else if (k == "--peers" && v)
            o.peers = SplitComma(argv[++i]);
        else if (k == "--only" && v)
            o.only = SplitComma(argv[++i]);
        else if (k == "--sender" && v)
            g_sender = argv[++i];
        else if (k == "--keep")
            o.keep = true;
        else
            ok = false;
        for (const std::string &p : o.peers) ok = ok && known(p);
        ok = ok && (g_sender.empty() || known(g_sender));
        if (!ok) {
            std::fprintf(stderr,
                         "usage: %s [--samples N] [--gap-us N] [--cpu-count N] [--flood-count N] "
                         "[--broadcast-count N] [--rounds N] [--idle-seconds N] [--peers zel,zelev,raw,sd] "
                         "[--only latency,cpu,flood,broadcast,idle] [--sender PEER] [--keep]\n",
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
        std::fprintf(stderr, "bus_bench: dbus-daemon did not start\n");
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
    auto blank = [&] { return std::vector<double>(np, kNone); };
    std::vector<Row> rows;
    std::vector<Verdict> verdicts;
    const int zi = PeerIndex(o, "zel"), ei = PeerIndex(o, "zelev"), ri = PeerIndex(o, "raw");
    // A figure of the library, measured when its peer ran.
    auto has = [](const Row &r, int i) { return i >= 0 && !std::isnan(r.v[i]); };
    // The event-driven library's figure within factor times raw libdbus's.
    auto evWithin = [&](const Row &r, double factor, const std::string &what) {
        if (ei < 0 || ri < 0) return;
        verdicts.push_back({"event-driven", what, has(r, ei) && r.v[ri] > 0 && r.v[ei] <= factor * r.v[ri]});
    };
    std::map<std::string, double> cpuNs, cpuWallNs;  // each library mode's receiver over the CPU burst
    auto step = [&](const char *what, const std::string &peer) {
        std::printf("  %-10s %-12s", what, PeerTitle(peer));
        std::fflush(stdout);
    };

    if (Wanted(o, "latency")) {
        Row p50{"latency p50, " + std::to_string(o.samples) + " x 100 B",
                blank(),
                "us",
                1,
                true,
                "< 1500 us",
                "<= 1.3x raw"};
        Row p99{"latency p99", blank(), "us", 1, true, "< 3000 us", "<= 2x raw"};
        Row lost{"latency run: lost + out of order", blank(), "", 0, false, "0", "0"};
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
            verdicts.push_back({"paced", "latency p50 < 1.5 ms", has(p50, zi) && p50.v[zi] < 1500});
            verdicts.push_back({"paced", "latency p99 < 3 ms", has(p99, zi) && p99.v[zi] < 3000});
            verdicts.push_back({"paced", "latency run: nothing lost or reordered", lost.v[zi] == 0});
        }
        evWithin(p50, 1.3, "latency p50 within 1.3x raw libdbus");
        evWithin(p99, 2.0, "latency p99 within 2x raw libdbus");
        if (ei >= 0) verdicts.push_back({"event-driven", "latency run: nothing lost or reordered", lost.v[ei] == 0});
        if (ri >= 0 && (zi >= 0 || ei >= 0)) {
            Row share{"latency p50 share above raw libdbus", blank(), "%", 0, false, "reported", "reported"};
            for (int li : {zi, ei}) {
                if (has(p50, li) && p50.v[li] > 0) share.v[li] = 100.0 * (p50.v[li] - p50.v[ri]) / p50.v[li];
            }
            rows.push_back(share);
        }
    }

    // The burst of the CPU figure, --rounds times per peer, the peers taking
    // turns so that a change in the machine's load falls on all of them; per
    // peer and figure the median of the complete rounds.
    struct Burst {
        bool ok = false;
        double recvCpuUs = kNone, threadCpuUs = kNone, sendUs = kNone, sendCpuUs = kNone, wallMs = kNone;
        double recvCpuNs = 0, wallNs = 0;  // of the same medians, for the derived figure
        uint64_t lost = 0;
        std::vector<double> roundCpuNs;  // the receiver's CPU in each round (kNone: the round failed)
    };
    auto Median = [](std::vector<double> v) {
        if (v.empty()) return kNone;
        std::sort(v.begin(), v.end());
        return v[(v.size() - 1) / 2];
    };
    auto Bursts = [&](const std::vector<std::string> &peers, uint32_t pauseUs) {
        std::vector<std::vector<Exchange>> runs(peers.size());
        for (uint32_t r = 0; r < o.rounds; r++) {
            for (size_t i = 0; i < peers.size(); i++) {
                runs[i].push_back(RunExchange(peers[i], bb::Mode::Flood, o.cpuCount, 0, {1}, 120, pauseUs));
            }
        }
        std::vector<Burst> out(peers.size());
        const double n = o.cpuCount ? o.cpuCount : 1;
        for (size_t i = 0; i < peers.size(); i++) {
            std::vector<double> cpu, thread, send, sendCpu, wall;
            for (const Exchange &e : runs[i]) {
                out[i].lost = std::max(out[i].lost, e.lost);
                const bool complete = e.ok && e.sent != 0;
                out[i].roundCpuNs.push_back(complete ? static_cast<double>(e.recvCpuNs) : kNone);
                if (!complete) continue;
                cpu.push_back(static_cast<double>(e.recvCpuNs));
                thread.push_back(static_cast<double>(e.recvThreadCpuNs));
                send.push_back(static_cast<double>(e.sendWallNs) / static_cast<double>(e.sent));
                sendCpu.push_back(static_cast<double>(e.sendCpuNs) / static_cast<double>(e.sent));
                wall.push_back(static_cast<double>(e.recvWallNs));
            }
            Burst &b = out[i];
            b.ok = !cpu.empty();
            if (!b.ok) continue;
            b.recvCpuNs = Median(cpu);
            b.wallNs = Median(wall);
            b.recvCpuUs = b.recvCpuNs / n / 1000.0;
            b.threadCpuUs = Median(thread) / n / 1000.0;
            b.sendUs = Median(send) / 1000.0;
            b.sendCpuUs = Median(sendCpu) / 1000.0;
            b.wallMs = b.wallNs / 1e6;
        }
        return out;
    };
    if (Wanted(o, "cpu")) {
        Row cpu{"receiver CPU per command, " + std::to_string(o.cpuCount),
                blank(),
                "us",
                2,
                true,
                "<= 1.2x raw, <= 1x sd",
                "<= 1x raw"};
        Row thread{"  of which the receiving thread", blank(), "us", 2, true, "reported", "reported"};
        Row send{"sender time per send, back to back", blank(), "us", 2, true, "reported", "<= 1.5x raw"};
        Row sendCpu{"sender CPU per send", blank(), "us", 2, true, "reported", "reported"};
        Row wall{"receiver wall time Begin..End", blank(), "ms", 1, true, "reported", "reported"};
        std::string names;
        for (const std::string &p : o.peers) names += (names.empty() ? "" : ", ") + std::string(PeerTitle(p));
        std::printf("  cpu        %s: %u rounds each, in turns\n", names.c_str(), o.rounds);
        std::fflush(stdout);
        std::vector<Burst> bursts = Bursts(o.peers, 0);
        for (size_t i = 0; i < np; i++) {
            const Burst &b = bursts[i];
            cpu.v[i] = b.recvCpuUs;
            thread.v[i] = b.threadCpuUs;
            send.v[i] = b.sendUs;
            sendCpu.v[i] = b.sendCpuUs;
            wall.v[i] = b.wallMs;
            step("cpu", o.peers[i]);
            std::printf(" %.2f us CPU per command (thread %.2f) over %.1f ms, sender %.2f us per send, lost %llu%s\n",
                        b.recvCpuUs, b.threadCpuUs, b.wallMs, b.sendUs, static_cast<unsigned long long>(b.lost),
                        b.ok ? "" : " (INCOMPLETE)");
            if (IsLibrary(o.peers[i]) && b.ok) {
                cpuNs[o.peers[i]] = b.recvCpuNs;
                cpuWallNs[o.peers[i]] = b.wallNs;
            }
        }
        // The paced library pauses after every send; the other receivers at
        // that pace, for comparison (their senders then pause as long).
        Row paced{"  same, other senders pausing 100 us too", blank(), "us", 2, true, "reported", "reported"};
        std::vector<std::string> others;
        for (const std::string &p : o.peers) {
            if (p != "zel") others.push_back(p);
        }
        std::vector<Burst> pacedBursts = Bursts(others, 100);
        for (size_t i = 0, k = 0; i < np; i++) {
            if (o.peers[i] == "zel") {
                paced.v[i] = cpu.v[i];
                continue;
            }
            const Burst &b = pacedBursts[k++];
            paced.v[i] = b.recvCpuUs;
            step("cpu paced", o.peers[i]);
            std::printf(" %.2f us CPU per command (thread %.2f) over %.1f ms, sender %.2f us per send%s\n", b.recvCpuUs,
                        b.threadCpuUs, b.wallMs, b.sendUs, b.ok ? "" : " (INCOMPLETE)");
        }
        std::fflush(stdout);
        rows.push_back(cpu);
        rows.push_back(thread);
        rows.push_back(paced);
        rows.push_back(send);
        rows.push_back(sendCpu);
        rows.push_back(wall);
        if (zi >= 0) {
            bool ok = has(cpu, zi);
            for (size_t i = 0; i < np; i++) {
                if (o.peers[i] == "raw" && cpu.v[i] > 0) ok = ok && cpu.v[zi] <= 1.2 * cpu.v[i];
                if (o.peers[i] == "sd" && cpu.v[i] > 0) ok = ok && cpu.v[zi] <= cpu.v[i];
            }
            verdicts.push_back({"paced", "receiver CPU per command <= 1.2x raw libdbus and <= sd-bus", ok});
        }
        // The host's speed drifts between rounds more than the receivers differ;
        // each round runs the peers one after the other, so the ratio within a
        // round compares like with like, and the target is read on the median
        // of the rounds' ratios.
        if (ei >= 0 && ri >= 0) {
            std::vector<double> paired;
            const Burst &ev = bursts[static_cast<size_t>(ei)], &raw = bursts[static_cast<size_t>(ri)];
            for (size_t r = 0; r < ev.roundCpuNs.size() && r < raw.roundCpuNs.size(); r++) {
                if (ev.roundCpuNs[r] > 0 && raw.roundCpuNs[r] > 0)
                    paired.push_back(ev.roundCpuNs[r] / raw.roundCpuNs[r]);
            }
            const double median = Median(paired);  // kNone without a complete pair: the target is missed
            if (!paired.empty()) {
                const auto [low, high] = std::minmax_element(paired.begin(), paired.end());
                std::printf(
                    "  cpu        event-driven / raw libdbus per round: median %.3f of %zu rounds (%.3f-%.3f)\n",
                    median, paired.size(), *low, *high);
            }
            verdicts.push_back({"event-driven",
                                "receiver CPU per command within 1.0x raw libdbus (median of the rounds' ratios)",
                                median <= 1.0});
        }
        evWithin(send, 1.5, "sender time per send within 1.5x raw libdbus");
    }

    auto lossRows = [&](const char *what, bb::Mode mode, uint32_t count, const std::vector<int> &ids) {
        Row lost{std::string(what) + ": lost", blank(), "", 0, false, "0", "0"};
        Row ooo{std::string(what) + ": out of order", blank(), "", 0, false, "0", "0"};
        Row rate{std::string(what) + ": commands/s sent", blank(), "", 0, true, "reported", "sender's full speed"};
        Row total{std::string(what) + ": until the last receiver's End", blank(), "s", 2, true, "reported", "reported"};
        for (size_t i = 0; i < np; i++) {
            step(mode == bb::Mode::Broadcast ? "broadcast" : "flood", o.peers[i]);
            Exchange ex = RunExchange(o.peers[i], mode, count, 0, ids, 240);
            lost.v[i] = static_cast<double>(ex.lost);
            ooo.v[i] = static_cast<double>(ex.outOfOrder);
            rate.v[i] = ex.sendWallNs ? static_cast<double>(ex.sent) * 1e9 / static_cast<double>(ex.sendWallNs) : kNone;
            total.v[i] = static_cast<double>(ex.lastRecvWallNs) / 1e9;
            std::printf(
                " %llu x %zu: lost %llu, out of order %llu, dup %llu, %llu receivers without End, "
                "sent in %.2f s, last End after %.2f s%s\n",
                static_cast<unsigned long long>(count), ids.size(), static_cast<unsigned long long>(ex.lost),
                static_cast<unsigned long long>(ex.outOfOrder), static_cast<unsigned long long>(ex.dup),
                static_cast<unsigned long long>(ex.notEnded), static_cast<double>(ex.sendWallNs) / 1e9, total.v[i],
                ex.ok ? "" : " (INCOMPLETE)");
            std::fflush(stdout);
            if (IsLibrary(o.peers[i])) {
                verdicts.push_back({o.peers[i] == "zel" ? "paced" : "event-driven",
                                    std::string(what) + ": nothing lost, reordered or doubled",
                                    ex.ok && ex.lost == 0 && ex.outOfOrder == 0 && ex.dup == 0});
            }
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
        Row rss{"idle module VmRSS", blank(), "KiB", 0, true, "< 8192 KiB", "reported"};
        Row anon{"  of which private (RssAnon)", blank(), "KiB", 0, true, "reported", "reported"};
        Row file{"  of which mapped files (RssFile)", blank(), "KiB", 0, true, "reported", "reported"};
        Row cpu{"idle module CPU", blank(), "% of a CPU", 2, false, "reported", "reported"};
        Row loopWake{"idle wake-ups of the loop's thread", blank(), "per s", 1, false, "reported", "0"};
        Row allWake{"idle wake-ups of all its threads", blank(), "per s", 1, false, "reported", "reported"};
        for (size_t i = 0; i < np; i++) {
            step("idle", o.peers[i]);
            Idle r = RunIdle(o.peers[i], o.idleSeconds);
            rss.v[i] = r.ok ? static_cast<double>(r.rssKib) : kNone;
            anon.v[i] = r.ok ? static_cast<double>(r.anonKib) : kNone;
            file.v[i] = r.ok ? static_cast<double>(r.fileKib) : kNone;
            cpu.v[i] = r.ok ? 100.0 * r.cpuShare : kNone;
            loopWake.v[i] = r.ok ? r.loopWakeups : kNone;
            allWake.v[i] = r.ok ? r.processWakeups : kNone;
            std::printf(" VmRSS %llu KiB (anon %llu, files %llu), CPU %.2f %%, wake-ups %.1f/s loop, %.1f/s all\n",
                        static_cast<unsigned long long>(r.rssKib), static_cast<unsigned long long>(r.anonKib),
                        static_cast<unsigned long long>(r.fileKib), cpu.v[i], r.loopWakeups, r.processWakeups);
            std::fflush(stdout);
        }
        rows.push_back(rss);
        rows.push_back(anon);
        rows.push_back(file);
        rows.push_back(cpu);
        rows.push_back(loopWake);
        rows.push_back(allWake);
        // What the library's receiver spent on the commands themselves: its
        // CPU over the burst less what the same wall time costs it idle.
        Row work{"receiver CPU per command less idle cost", blank(), "us", 2, false, "derived", "derived"};
        bool any = false;
        for (int li : {zi, ei}) {
            if (!has(cpu, li) || cpuNs.count(o.peers[li]) == 0) continue;
            const std::string &peer = o.peers[li];
            work.v[li] = (cpuNs[peer] - cpu.v[li] / 100.0 * cpuWallNs[peer]) / o.cpuCount / 1000.0;
            any = true;
        }
        if (any) rows.push_back(work);
        if (zi >= 0) verdicts.push_back({"paced", "idle VmRSS < 8 MiB", has(rss, zi) && rss.v[zi] < 8192});
        // Counted over whole seconds: below one per second in the window is none.
        if (ei >= 0) {
            verdicts.push_back({"event-driven", "idle wake-ups of the loop's thread: 0 per second",
                                has(loopWake, ei) && loopWake.v[ei] * o.idleSeconds < 1});
        }
    }

    PrintTable(o, rows);
    KillAll();
    if (!o.keep) {
        std::error_code ec;
        std::filesystem::remove_all(g_dir, ec);
    } else {
        std::printf("\nkept %s\n", g_dir.c_str());
    }
    bool missed = false;
    if (!verdicts.empty()) std::printf("\ntargets:\n");
    for (const Verdict &v : verdicts) {
        std::printf("  %-13s %-64s %s\n", v.mode.c_str(), v.what.c_str(), v.met ? "met" : "MISSED");
        missed |= !v.met;
    }
    if (zi >= 0 || ei >= 0) std::printf("\nlibzel %s\n", missed ? "misses at least one target" : "meets every target");
    return missed ? 3 : 0;
}
