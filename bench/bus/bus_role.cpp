// What every role process shares: its arguments, the command texts, the
// receiver's tally and the report lines to the driver.
#include "bus_role.h"

#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "common/module_table.h"

namespace zel::busbench {

namespace {

// Holds what a role needs around its bus code: arguments, command texts, clocks, the line protocol
// with the driver and the receiver's counts. FormatText puts the monotonic send time into each
// data text, and Tally::OnCommand parses it and subtracts it from its own reading of the same
// clock. Begin and End commands bracket the measured stretch, and ReportResult prints it. An idle
// role takes another path: ArmIdleReport stores starting values and the signal handler reports the
// difference. The constant here is the silence, ten seconds, after which a begun exchange counts
// as stalled.
constexpr uint64_t kStallNs = 10ull * 1000 * 1000 * 1000;

// The words must stay those ParseRoleArgs accepts, since RoleArgv passes them to a role process
// that parses them again.
const char *ModeName(Mode m) {
    switch (m) {
    case Mode::Latency: return "latency";
    case Mode::Flood: return "flood";
    case Mode::Broadcast: return "broadcast";
    case Mode::Idle: return "idle";
    }
    return "?";
}

// Globals, because a signal handler gets no argument of ours to find them by.
uint64_t g_idleCpu0 = 0;
uint64_t g_idleWall0 = 0;

// Async-signal-safe decimal digits of v at the end of buf; returns the start.
char *Digits(uint64_t v, char *end) {
    // Writes backwards: 305 is stored as '5', '0', '3' and reads correctly from p. The do loop
    // gives "0" for zero. The caller must leave room for up to 20 digits before end.
    char *p = end;
    do {
        *--p = static_cast<char>('0' + v % 10);
        v /= 10;
    } while (v != 0);
    return p;
}

// Builds the line from its end towards its start, as the digit counts are not known beforehand and
// snprintf is not async-signal-safe. The longest line takes 1 + 20 + 9 + 20 + 12 = 62 of the 96
// bytes.
void OnIdleReport(int) {
    uint64_t cpu = CpuNs() - g_idleCpu0;
    uint64_t wall = MonoNs() - g_idleWall0;
    char line[96];
    char *end = line + sizeof(line);
    *--end = '\n';
    char *p = Digits(wall, end);
    static const char kWall[] = " wall_ns=";
    p -= sizeof(kWall) - 1;
    std::memcpy(p, kWall, sizeof(kWall) - 1);
    p = Digits(cpu, p);
    static const char kCpu[] = "idle cpu_ns=";
    p -= sizeof(kCpu) - 1;
    std::memcpy(p, kCpu, sizeof(kCpu) - 1);
    ssize_t len = line + sizeof(line) - p;
    if (::write(kReportFd, p, static_cast<size_t>(len)) != len) _exit(4);
    // _exit rather than exit: atexit handlers and stdio flushing must not run inside a signal
    // handler.
    _exit(0);
}

}  // namespace

// Works on a local copy, so *out is untouched when the result is false.
bool ParseRoleArgs(int argc, char **argv, RoleArgs *out) {
    RoleArgs a;
    for (int i = 1; i + 1 < argc; i += 2) {
        std::string k = argv[i], v = argv[i + 1];
        if (k == "--role")
            a.peer = v;
        else if (k == "--as")
            a.as = v;
        else if (k == "--id")
            a.modId = std::atoi(v.c_str());
        else if (k == "--target")
            a.targetId = std::atoi(v.c_str());
        else if (k == "--count")
            a.count = static_cast<uint32_t>(std::strtoul(v.c_str(), nullptr, 10));
        else if (k == "--gap-us")
            a.gapUs = static_cast<uint32_t>(std::strtoul(v.c_str(), nullptr, 10));
        else if (k == "--pause-us")
            a.pauseUs = static_cast<uint32_t>(std::strtoul(v.c_str(), nullptr, 10));
        else if (k == "--root")
            a.root = v;
        else if (k == "--mode") {
            if (v == "latency")
                a.mode = Mode::Latency;
            else if (v == "flood")
                a.mode = Mode::Flood;
            else if (v == "broadcast")
                a.mode = Mode::Broadcast;
            else if (v == "idle")
                a.mode = Mode::Idle;
            else
                return false;
        } else {
            return false;
        }
    }
    // The identifier later indexes the name table and is a shift count, so it must be 0 to 23; the
    // default -1 makes --id mandatory. The target is checked only where it is used, for a
    // point-to-point sender.
    if (a.modId < 0 || a.modId >= kModules) return false;
    if (a.as == "send" && a.mode != Mode::Broadcast && (a.targetId < 0 || a.targetId >= kModules)) return false;
    *out = a;
    return true;
}

// The program name is not included; the caller has to put it in front.
std::vector<std::string> RoleArgv(const RoleArgs &a) {
    std::vector<std::string> argv = {"--role",     a.peer,
                                     "--as",       a.as,
                                     "--id",       std::to_string(a.modId),
                                     "--target",   std::to_string(a.targetId),
                                     "--mode",     ModeName(a.mode),
                                     "--count",    std::to_string(a.count),
                                     "--gap-us",   std::to_string(a.gapUs),
                                     "--pause-us", std::to_string(a.pauseUs)};
    if (!a.root.empty()) {
        argv.push_back("--root");
        argv.push_back(a.root);
    }
    return argv;
}

// Does not check modId: callers pass identifiers that ParseRoleArgs has limited.
const char *ShortName(int modId) {
    return zel::kModuleShortNames[modId];
}
std::string BusName(int modId) {
    return std::string(kBusPrefix) + ShortName(modId);
}
std::string ObjPath(int modId) {
    return std::string(kPathPrefix) + ShortName(modId);
}

// All 24 module bits without the sender's: sender 3 gives 0xFFFFFF & ~0x8 = 0xFFFFF7.
uint32_t BroadcastMask(int senderId) {
    return ((1u << kModules) - 1u) & ~(1u << senderId);
}

// The monotonic clock is common to all processes of the machine, which is what lets a receiver
// subtract a sender's time stamp.
uint64_t MonoNs() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000000000u + static_cast<uint64_t>(ts.tv_nsec);
}

uint64_t CpuNs() {
    struct rusage ru;
    getrusage(RUSAGE_SELF, &ru);
    auto ns = [](const struct timeval &tv) {
        return static_cast<uint64_t>(tv.tv_sec) * 1000000000u + static_cast<uint64_t>(tv.tv_usec) * 1000u;
    };
    return ns(ru.ru_utime) + ns(ru.ru_stime);
}

uint64_t ThreadCpuNs() {
    struct timespec ts;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000000000u + static_cast<uint64_t>(ts.tv_nsec);
}

// The deadline is absolute, so a sleep interrupted by a signal resumes without growing longer, and
// a deadline already past returns at once. clock_nanosleep returns the error itself, not through
// errno.
void SleepUntil(uint64_t monoNs) {
    struct timespec ts;
    ts.tv_sec = static_cast<time_t>(monoNs / 1000000000u);
    ts.tv_nsec = static_cast<long>(monoNs % 1000000000u);
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr) == EINTR) {
    }
}

void FormatText(char (&buf)[kTextLen + 1], uint32_t seq, uint64_t sentNs) {
    // Fixed widths hold the largest values of both types, so the head is always 10 + 1 + 20 + 1 =
    // 32 characters and 68 bytes of padding follow.
    int n = std::snprintf(buf, sizeof(buf), "%010" PRIu32 " %020" PRIu64 " ", seq, sentNs);
    std::memset(buf + n, 'p', kTextLen - static_cast<size_t>(n));
    buf[kTextLen] = '\0';
}

// Base 10 is given explicitly because the numbers have leading zeros. The padding is not looked
// at, and the outputs are set only when both numbers were found.
bool ParseText(const char *text, uint32_t *seq, uint64_t *sentNs) {
    char *end = nullptr;
    unsigned long s = std::strtoul(text, &end, 10);
    if (end == text || *end != ' ') return false;
    const char *t = end + 1;
    unsigned long long ns = std::strtoull(t, &end, 10);
    if (end == t) return false;
    *seq = static_cast<uint32_t>(s);
    *sentNs = ns;
    return true;
}

void Report(const std::string &line) {
    std::string l = line + "\n";
    const char *p = l.data();
    size_t left = l.size();
    // A write may take only part of the line, so the rest is tried again; on an error other than
    // EINTR the rest is dropped.
    while (left > 0) {
        ssize_t n = ::write(kReportFd, p, left);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        p += n;
        left -= static_cast<size_t>(n);
    }
}

bool WaitFor(const char *word) {
    std::string want = std::string(word) + "\n";
    std::string got;
    // Reads single bytes and no more than the word's length, so that a "quit" already waiting
    // behind "go" stays in the pipe for the next call.
    while (got.size() < want.size()) {
        char c;
        ssize_t n = ::read(STDIN_FILENO, &c, 1);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        got += c;
    }
    return got == want;
}

void DieWithParent() {
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    // The death signal covers only a parent that dies after prctl; this check, made afterwards,
    // catches one that was gone before and left the process to init.
    if (getppid() == 1) _exit(1);
}

void ArmIdleReport() {
    // The starting values come before sigaction, so the handler can never run with them unset.
    g_idleCpu0 = CpuNs();
    g_idleWall0 = MonoNs();
    struct sigaction sa;
    std::memset(&sa, 0, sizeof(sa));
    sa.sa_handler = OnIdleReport;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGUSR1, &sa, nullptr);
}

Tally::Tally(const RoleArgs &a) : args_(a), seen_(a.count, 0) {
    // Reserved up front to keep reallocation out of the measured exchange.
    if (a.mode == Mode::Latency) latencyNs_.reserve(a.count);
    lastNs_ = MonoNs();
}

bool Tally::OnCommand(uint32_t busCmd, const char *text) {
    // Read before parsing, so the latency does not include the work done here.
    uint64_t now = MonoNs();
    lastNs_ = now;
    if (ended_) return true;
    if (busCmd == kCmdData) {
        uint32_t seq = 0;
        uint64_t sent = 0;
        // The bound also protects the index into seen_, which has count entries.
        if (!ParseText(text, &seq, &sent) || seq >= args_.count) {
            bogus_++;
            return false;
        }
        // Clamped to 32 bits, about 4.29 s in nanoseconds.
        if (args_.mode == Mode::Latency)
            latencyNs_.push_back(static_cast<uint32_t>(std::min<uint64_t>(now - sent, UINT32_MAX)));
        if (seen_[seq]) {
            dup_++;
            return false;
        }
        seen_[seq] = 1;
        got_++;
        // Compared with the highest number so far: after 0, 2, 1 one command is out of order and
        // maxSeq_ stays 2. It starts at -1 so that 0 counts as in order; repeats have already
        // returned above.
        if (static_cast<int64_t>(seq) < maxSeq_) outOfOrder_++;
        maxSeq_ = std::max<int64_t>(maxSeq_, seq);
        return false;
    }
    if (busCmd == kCmdBegin) {
        begun_ = true;
        cpu0_ = CpuNs();
        threadCpu0_ = ThreadCpuNs();
        wall0_ = now;
        return false;
    }
    // Freezes the clocks here, so time spent between End and the report is not counted.
    if (busCmd == kCmdEnd) {
        cpu1_ = CpuNs();
        threadCpu1_ = ThreadCpuNs();
        wall1_ = now;
        announced_ = static_cast<uint32_t>(std::strtoul(text, nullptr, 10));
        ended_ = true;
        return true;
    }
    bogus_++;
    return false;
}

bool Tally::Stalled() const {
    // Before Begin a receiver may wait for any length of time without being stalled.
    return begun_ && MonoNs() - lastNs_ > kStallNs;
}

// An exchange without End is measured up to now, including the silence before it was given up.
// got_ counts each number once and so cannot exceed count, which keeps the lost figure from
// wrapping.
void Tally::ReportResult() const {
    uint64_t cpu1 = ended_ ? cpu1_ : CpuNs();
    // Only the receiving thread can read its own clock: an unfinished
    // exchange reports none.
    uint64_t threadCpu = ended_ ? threadCpu1_ - threadCpu0_ : 0;
    uint64_t wall1 = ended_ ? wall1_ : MonoNs();
    Report("recv got=" + std::to_string(got_) + " lost=" + std::to_string(args_.count - got_) +
           " ooo=" + std::to_string(outOfOrder_) + " dup=" + std::to_string(dup_) + " bogus=" + std::to_string(bogus_) +
           " ended=" + std::to_string(ended_ ? 1 : 0) + " announced=" + std::to_string(announced_) +
           " cpu_ns=" + std::to_string(begun_ ? cpu1 - cpu0_ : 0) +
           " wall_ns=" + std::to_string(begun_ ? wall1 - wall0_ : 0) + " thread_cpu_ns=" + std::to_string(threadCpu));
    std::string lat;
    for (uint32_t v : latencyNs_) {
        // Splits the latencies over several "lat" lines; one value adds at most 11 characters, so
        // a line stays just above 60000 at the longest.
        if (lat.size() > 60000) {
            Report("lat" + lat);
            lat.clear();
        }
        lat += " " + std::to_string(v);
    }
    if (!lat.empty()) Report("lat" + lat);
}

}  // namespace zel::busbench
