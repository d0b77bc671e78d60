// wakeup_floor: what one wake-up of a receiver costs with nothing but its wait
// around it, a libuv loop against a poll() loop, in one run. The bus engine's
// event-driven receiver waits in libuv's poll phase, raw libdbus's receiver in
// poll(); this measures that difference alone, without libdbus, the engine or
// the bus daemon, so that bus_bench's receiver figures can be read against it.
//
// A sender process writes one byte to a socket pair every --gap-us; the
// receiver, a process of its own, wakes for it and reads it:
//   poll        poll() on the socket with a 500 ms time-out, as bus_bench's raw
//               libdbus receiver waits (dbus_connection_read_write_dispatch)
//   libuv       a uv_poll_t on the socket and a 500 ms repeating timer on the
//               loop, as bus_bench's libzel receiver has (its stall check)
//   poll-inf    poll() without a time-out
//   libuv-bare  the uv_poll_t alone, no timer
// Per receiver: CPU time (getrusage, user + system) per wake-up, from its first
// byte to its last; the receivers take turns round after round, and each
// round's ratios (libuv / poll, libuv-bare / poll-inf) are reported with their
// median.
//
//   wakeup_floor [--wakeups 20000] [--gap-us 200] [--rounds 9]
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <uv.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

struct Options {
    long wakeups = 20000;
    long gapUs = 200;
    int rounds = 9;
};

// The receivers, in the order of kModes.
enum Mode { kPoll, kLibuv, kPollInf, kLibuvBare, kModeCount };
const char *const kModes[kModeCount] = {"poll", "libuv", "poll-inf", "libuv-bare"};

long CpuNs() {
    struct rusage ru;
    getrusage(RUSAGE_SELF, &ru);
    return (ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) * 1000000000L +
           (ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) * 1000L;
}

// What a receiver counts: the bytes it read and the times it woke, from its
// first byte on.
struct Receipt {
    long bytes = 0;
    long wakes = 0;
    long cpu0 = 0;
};

// Reads what the socket holds; false once every byte is in, the sender has
// gone or the socket failed.
bool Drain(int fd, long want, Receipt *r) {
    char buf[256];
    ssize_t n;
    while ((n = ::read(fd, buf, sizeof(buf))) > 0) {
        if (r->bytes == 0) r->cpu0 = CpuNs();
        r->bytes += n;
    }
    if (r->bytes > 0) r->wakes++;
    const bool drained = n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
    return drained && r->bytes < want;
}

struct UvReceiver {
    int fd;
    long want;
    Receipt r;
};

void OnReadable(uv_poll_t *h, int, int) {
    auto *st = static_cast<UvReceiver *>(h->data);
    if (!Drain(st->fd, st->want, &st->r)) uv_stop(h->loop);
}

void OnTimer(uv_timer_t *) {}

// The receiver's CPU per wake-up in ns, reported on out; runs in its own process.
int Receive(Mode mode, int fd, long want, int out) {
    Receipt r;
    if (mode == kPoll || mode == kPollInf) {
        const int timeoutMs = mode == kPoll ? 500 : -1;
        for (bool more = true; more;) {
            struct pollfd p = {fd, POLLIN, 0};
            if (::poll(&p, 1, timeoutMs) < 0) return 1;
            if (p.revents != 0) more = Drain(fd, want, &r);
        }
    } else {
        uv_loop_t *loop = uv_default_loop();
        UvReceiver st{fd, want, {}};
        uv_poll_t poll;
        uv_timer_t timer;
        uv_poll_init(loop, &poll, fd);
        poll.data = &st;
        uv_poll_start(&poll, UV_READABLE, OnReadable);
        if (mode == kLibuv) {
            uv_timer_init(loop, &timer);
            uv_timer_start(&timer, OnTimer, 500, 500);
        }
        uv_run(loop, UV_RUN_DEFAULT);
        r = st.r;
    }
    const long cpu1 = CpuNs();
    const double perWake = r.wakes > 1 ? static_cast<double>(cpu1 - r.cpu0) / static_cast<double>(r.wakes - 1) : -1;
    char line[128];
    int n = std::snprintf(line, sizeof(line), "%.1f %ld\n", perWake, r.wakes);
    return ::write(out, line, static_cast<size_t>(n)) == n ? 0 : 1;
}

void Send(int fd, long count, long gapUs) {
    ::usleep(100000);  // the receiver is waiting by then
    for (long i = 0; i < count; i++) {
        const char c = 'x';
        if (::write(fd, &c, 1) != 1) break;
        if (gapUs > 0) ::usleep(static_cast<useconds_t>(gapUs));
    }
}

struct Run {
    double nsPerWake = -1;
    long wakes = 0;
};

Run Measure(Mode mode, const Options &o) {
    Run run;
    int sv[2], rep[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, sv) != 0) return run;
    auto closeAll = [&] {
        for (int fd : {sv[0], sv[1], rep[0], rep[1]}) ::close(fd);
    };
    if (::pipe(rep) != 0) {
        rep[0] = rep[1] = -1;
        closeAll();
        return run;
    }
    pid_t recv = ::fork();
    if (recv < 0) {
        closeAll();
        return run;
    }
    if (recv == 0) {
        ::close(sv[0]);
        ::close(rep[0]);
        ::_exit(Receive(mode, sv[1], o.wakeups, rep[1]));
    }
    pid_t send = ::fork();
    if (send == 0) {
        ::close(sv[1]);
        Send(sv[0], o.wakeups, o.gapUs);
        ::_exit(0);
    }
    // Without a sender the receiver sees the socket closed and ends.
    ::close(sv[0]);
    ::close(sv[1]);
    ::close(rep[1]);
    char buf[128] = {};
    ssize_t n = ::read(rep[0], buf, sizeof(buf) - 1);
    ::close(rep[0]);
    if (send > 0) ::waitpid(send, nullptr, 0);
    ::waitpid(recv, nullptr, 0);
    if (n > 0 && std::sscanf(buf, "%lf %ld", &run.nsPerWake, &run.wakes) != 2) run.nsPerWake = -1;
    return run;
}

double Median(std::vector<double> v) {
    if (v.empty()) return -1;
    std::sort(v.begin(), v.end());
    return v[(v.size() - 1) / 2];
}

}  // namespace

int main(int argc, char **argv) {
    Options o;
    for (int i = 1; i < argc; i++) {
        const std::string k = argv[i];
        const char *v = i + 1 < argc ? argv[++i] : nullptr;
        if (v != nullptr && k == "--wakeups") {
            o.wakeups = std::max(2L, std::atol(v));
        } else if (v != nullptr && k == "--gap-us") {
            o.gapUs = std::max(0L, std::atol(v));
        } else if (v != nullptr && k == "--rounds") {
            o.rounds = std::max(1, std::atoi(v));
        } else {
            std::fprintf(stderr, "usage: %s [--wakeups N] [--gap-us N] [--rounds N]\n", argv[0]);
            return 2;
        }
    }
    ::signal(SIGPIPE, SIG_IGN);
    std::printf("wakeup_floor: %ld wake-ups %ld us apart, %d rounds, the receivers in turns\n", o.wakeups, o.gapUs,
                o.rounds);
    std::vector<double> perWake[kModeCount];
    std::vector<double> timed, bare;  // each round's libuv / poll and libuv-bare / poll-inf
    for (int r = 0; r < o.rounds; r++) {
        Run runs[kModeCount];
        for (int k = 0; k < kModeCount; k++) {
            const int m = (k + r) % kModeCount;
            runs[m] = Measure(static_cast<Mode>(m), o);
        }
        std::printf("  round %d:", r + 1);
        for (int m = 0; m < kModeCount; m++) {
            std::printf(" %s %.2f us (%ld wake-ups)", kModes[m], runs[m].nsPerWake / 1000.0, runs[m].wakes);
            if (runs[m].nsPerWake > 0) perWake[m].push_back(runs[m].nsPerWake);
        }
        std::printf("\n");
        auto pair = [&runs](Mode of, Mode to, std::vector<double> *ratios) {
            if (runs[of].nsPerWake > 0 && runs[to].nsPerWake > 0)
                ratios->push_back(runs[of].nsPerWake / runs[to].nsPerWake);
        };
        pair(kLibuv, kPoll, &timed);
        pair(kLibuvBare, kPollInf, &bare);
        std::fflush(stdout);
    }
    std::printf("\nCPU per wake-up, median of the rounds (us):");
    for (int m = 0; m < kModeCount; m++) std::printf(" %s %.2f", kModes[m], Median(perWake[m]) / 1000.0);
    std::printf("\n");
    if (timed.empty() || bare.empty()) return 1;
    const auto [tLow, tHigh] = std::minmax_element(timed.begin(), timed.end());
    const auto [bLow, bHigh] = std::minmax_element(bare.begin(), bare.end());
    std::printf("libuv with a timer / poll with a time-out, per round: median %.3f (%.3f-%.3f)\n", Median(timed), *tLow,
                *tHigh);
    std::printf("libuv alone / poll without a time-out, per round:   median %.3f (%.3f-%.3f)\n", Median(bare), *bLow,
                *bHigh);
    return 0;
}
