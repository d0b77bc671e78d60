// zel-logview: a live viewer of the framework's UDP log datagrams.
//
//   zel-logview [--port N | --base N] [--bind ADDR] [--json] [--level LEVELS]
//               [--module M[,M...]] [--count N] [--timeout S] [--no-color]
//               [--help] [--version]
//
// Listens on one UDP port, or on one port per module identifier from a base
// port (as the log picks its destination: UdpBasePort + the module's
// identifier), and hands every datagram to the viewer of logview_format.h,
// which prints it as one line of text or of JSON. This file is the program:
// its command line, its sockets and its loop. See docs/tools.md.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "common/boundary.h"
#include "common/module_table.h"
#include "tools/logview_format.h"
#include "tools/tool_options.h"
#include "tools/tool_output.h"

namespace {

using namespace zel::logview;

constexpr char kProgram[] = "zel-logview";
constexpr int kExitDone = 0;
constexpr int kExitUsage = 1;
constexpr int kExitBind = 2;
constexpr int kExitFailure = 3;

constexpr char kUsage[] =
    "Usage: zel-logview [--port N | --base N] [--bind ADDR] [--json] [--level LEVELS]\n"
    "                   [--module M[,M...]] [--count N] [--timeout S] [--no-color]\n"
    "                   [--help] [--version]\n";

constexpr char kHelp[] =
    "Shows the framework's UDP log datagrams live, one line each.\n"
    "\n"
    "  --port N           listen on UDP port N alone (0: a free port, named at start)\n"
    "  --base N           listen on ports N to N+23, one per module identifier\n"
    "                     (the default, with N = 10000)\n"
    "  --bind ADDR        IPv4 address to listen on (default 127.0.0.1; 0.0.0.0: all)\n"
    "  --json             print one JSON object per line instead of text\n"
    "  --level LEVELS     show only these levels: names or bits, comma-separated\n"
    "                     (error,warn or 0x3)\n"
    "  --module M[,M...]  show only these modules: names or identifiers\n"
    "  --count N          exit after N datagrams shown\n"
    "  --timeout S        exit after S seconds without a datagram\n"
    "  --no-color         never colour the lines (only a terminal gets colours)\n"
    "  --help             show this help and exit\n"
    "  --version          show the version and exit\n"
    "\n"
    "Levels: fatal error warn debug info test call devp step unknown all.\n"
    "Exit status: 0 done or interrupted, 1 usage error, 2 cannot bind.\n";

// The viewer's options and the program's own.
struct Options : ViewOptions {
    std::string bind = "127.0.0.1";
    long count = -1;
    double timeout = -1;
    bool version = false;  // --version: print it and exit
};

struct UsageError {
    std::string message;
};

// ---- Parsing the command line ----------------------------------------------

bool ParseLong(const char *text, long *out, int base = 10) {
    if (text == nullptr || *text == '\0' || *text == '-' || *text == '+' || *text == ' ') return false;
    errno = 0;
    char *end = nullptr;
    long v = std::strtol(text, &end, base);
    if (errno != 0 || *end != '\0') return false;
    *out = v;
    return true;
}

std::vector<std::string> SplitList(const std::string &text) {
    std::vector<std::string> items;
    size_t start = 0;
    for (;;) {
        size_t comma = text.find(',', start);
        items.push_back(text.substr(start, comma == std::string::npos ? std::string::npos : comma - start));
        if (comma == std::string::npos) break;
        start = comma + 1;
    }
    return items;
}

// "error,warn", "0x3", "LOG_Error", "all" and mixes of them.
uint32_t ParseLevels(const std::string &text) {
    uint32_t bits = 0;
    for (const std::string &item : SplitList(text)) {
        std::string name = Lower(item);
        if (name.compare(0, 4, "log_") == 0) name = name.substr(4);
        if (name == "warning") name = "warn";
        bool found = false;
        for (const LevelName &l : kLevels) {
            if (name == l.name) {
                bits |= l.bit;
                found = true;
            }
        }
        if (name == "all") {
            bits |= kKnownLevelBits;
            found = true;
        }
        long value = 0;
        if (!found && ParseLong(item.c_str(), &value, 0) && value > 0 &&
            (static_cast<unsigned long>(value) & ~static_cast<unsigned long>(kKnownLevelBits)) == 0) {
            bits |= static_cast<uint32_t>(value);
            found = true;
        }
        if (!found) throw UsageError{"unknown level '" + item + "' in --level"};
    }
    return bits;
}

void ParseModules(const std::string &text, std::vector<bool> *modules) {
    for (const std::string &item : SplitList(text)) {
        int id = ModuleByName(item);
        long value = -1;
        if (id < 0 && ParseLong(item.c_str(), &value) && zel::ValidModuleId(value)) id = static_cast<int>(value);
        if (id < 0) throw UsageError{"unknown module '" + item + "' in --module"};
        (*modules)[static_cast<size_t>(id)] = true;
    }
}

// The options; each val is what ParseOptions chooses by, 'h' being -h too.
enum OptionId {
    kOptPort = 1,
    kOptBase,
    kOptBind,
    kOptJson,
    kOptLevel,
    kOptModule,
    kOptCount,
    kOptTimeout,
    kOptNoColor,
    kOptVersion,
    kOptHelp = 'h'
};

const option kOptions[] = {
    {"port", required_argument, nullptr, kOptPort},   {"base", required_argument, nullptr, kOptBase},
    {"bind", required_argument, nullptr, kOptBind},   {"json", no_argument, nullptr, kOptJson},
    {"level", required_argument, nullptr, kOptLevel}, {"module", required_argument, nullptr, kOptModule},
    {"count", required_argument, nullptr, kOptCount}, {"timeout", required_argument, nullptr, kOptTimeout},
    {"no-color", no_argument, nullptr, kOptNoColor},  {"version", no_argument, nullptr, kOptVersion},
    {"help", no_argument, nullptr, kOptHelp},         {nullptr, 0, nullptr, 0},
};

// Returns false when --help or --version was asked for.
bool ParseOptions(int argc, char **argv, Options *o) {
    bool havePort = false;
    bool haveBase = false;
    using Kind = zel::tools::OptionReader::Kind;
    zel::tools::OptionReader reader(argc, argv, kOptions);
    for (Kind kind = reader.Next(); kind != Kind::kEnd; kind = reader.Next()) {
        const std::string arg = reader.word();
        if (kind == Kind::kWord && arg.compare(0, 3, "-h=") == 0) throw UsageError{"option --help takes no value"};
        if (kind == Kind::kWord && (arg.empty() || arg[0] != '-')) {
            throw UsageError{"unexpected argument '" + arg + "'"};
        }
        // Here "--" ends nothing: no word follows the options.
        if (kind == Kind::kWord || kind == Kind::kEndOfOptions || kind == Kind::kUnknown) {
            throw UsageError{"unknown option '" + arg + "'"};
        }
        if (kind == Kind::kNoValue) throw UsageError{"option " + arg + " needs a value"};
        const std::string name = std::string("--") + reader.name();
        if (kind == Kind::kUnwantedValue) throw UsageError{"option " + name + " takes no value"};
        const char *v = reader.value();
        long n = 0;
        switch (reader.id()) {
        case kOptHelp: return false;
        case kOptVersion: o->version = true; return false;
        case kOptJson: o->json = true; break;
        case kOptNoColor: o->noColor = true; break;
        case kOptPort:
        case kOptBase: {
            bool single = reader.id() == kOptPort;
            long lowest = single ? 0 : 1;
            long highest = single ? 65535 : 65535 - (MODULE_MAX - 1);
            if (!ParseLong(v, &n) || n < lowest || n > highest) {
                throw UsageError{"bad port '" + std::string(v) + "' for " + name + " (" + std::to_string(lowest) +
                                 " to " + std::to_string(highest) + ")"};
            }
            (single ? havePort : haveBase) = true;
            o->single = single;
            o->port = static_cast<int>(n);
            break;
        }
        case kOptBind: {
            struct in_addr a;
            if (::inet_pton(AF_INET, v, &a) != 1) throw UsageError{"bad IPv4 address '" + std::string(v) + "'"};
            o->bind = v;
            break;
        }
        case kOptLevel:
            o->levels = ParseLevels(v);
            o->levelFilter = true;
            break;
        case kOptModule:
            ParseModules(v, &o->modules);
            o->moduleFilter = true;
            break;
        case kOptCount:
            if (!ParseLong(v, &n) || n < 1) throw UsageError{"bad count '" + std::string(v) + "'"};
            o->count = n;
            break;
        case kOptTimeout: {
            char *end = nullptr;
            double s = std::strtod(v, &end);
            if (*v == '\0' || *end != '\0' || !(s > 0) || s > 1e6) {
                throw UsageError{"bad timeout '" + std::string(v) + "' (seconds, above 0)"};
            }
            o->timeout = s;
            break;
        }
        }
    }
    if (havePort && haveBase) throw UsageError{"--port and --base exclude each other"};
    return true;
}

// ---- Sockets, signals and the loop ------------------------------------------------

volatile sig_atomic_t g_stop = 0;

void OnStopSignal(int) {
    g_stop = 1;
}

struct Listener {
    int fd;
    int port;
};

// Binds every port; on failure says which one and why, and closes what it opened.
bool BindAll(const Options &o, std::vector<Listener> *out) {
    int first = o.port;
    int last = o.single ? o.port : o.port + MODULE_MAX - 1;
    for (int port = first; port <= last; port++) {
        int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<uint16_t>(port));
        ::inet_pton(AF_INET, o.bind.c_str(), &a.sin_addr);
        if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof(a)) != 0) {
            int err = errno;
            std::fprintf(stderr, "%s: cannot bind %s:%d: %s\n", kProgram, o.bind.c_str(), port, std::strerror(err));
            if (fd >= 0) ::close(fd);
            for (const Listener &l : *out) ::close(l.fd);
            out->clear();
            return false;
        }
        // A burst of datagrams from a busy module waits here while the
        // terminal catches up; the kernel caps the size it grants.
        int rcvbuf = 1 << 20;
        ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof(rcvbuf));
        if (port == 0) {
            socklen_t len = sizeof(a);
            ::getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len);
        }
        out->push_back({fd, ntohs(a.sin_port)});
    }
    return true;
}

double MonotonicSeconds() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// Flushes the output; false, with the reason on standard error, when it or
// any write before it failed.
bool OutputWritten(zel::tools::Output *out) {
    if (out->Flush()) return true;
    std::fprintf(stderr, "%s: standard output cannot be written: %s\n", kProgram, std::strerror(out->error()));
    return false;
}

int Run(int argc, char **argv, zel::tools::Output *out) {
    Options o;
    try {
        if (!ParseOptions(argc, argv, &o)) {
            if (o.version) {
                out->Put(std::string(kProgram) + " " ZEL_VERSION_STRING "\n");
            } else {
                out->Put(kUsage);
                out->Put(kHelp);
            }
            return OutputWritten(out) ? kExitDone : kExitFailure;
        }
    } catch (const UsageError &e) {
        std::fprintf(stderr, "%s: %s\n%sTry '%s --help'.\n", kProgram, e.message.c_str(), kUsage, kProgram);
        return kExitUsage;
    }

    // The stop signals are taken only while the loop waits in ppoll, so one
    // that comes while a line is written is not lost between check and wait.
    sigset_t stopSignals, waitMask;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    sigprocmask(SIG_BLOCK, &stopSignals, &waitMask);
    sigdelset(&waitMask, SIGINT);
    sigdelset(&waitMask, SIGTERM);
    struct sigaction sa {};
    sa.sa_handler = OnStopSignal;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);

    std::vector<Listener> listeners;
    if (!BindAll(o, &listeners)) return kExitBind;
    if (o.single) {
        std::fprintf(stderr, "%s: listening on %s:%d\n", kProgram, o.bind.c_str(), listeners[0].port);
    } else {
        std::fprintf(stderr, "%s: listening on %s:%d-%d\n", kProgram, o.bind.c_str(), listeners.front().port,
                     listeners.back().port);
    }
    std::fflush(stderr);

    Viewer viewer(o, out);
    std::vector<pollfd> fds;
    for (const Listener &l : listeners) fds.push_back({l.fd, POLLIN, 0});
    // Standard output last, for nothing but its error and hang-up: a reader
    // that went away ends the viewer without waiting for a datagram to show.
    fds.push_back({STDOUT_FILENO, 0, 0});
    const size_t sockets = listeners.size();
    static unsigned char buf[65536];
    long shown = 0;
    double lastHeard = MonotonicSeconds();
    bool done = false;
    while (!done && g_stop == 0) {
        struct timespec wait;
        struct timespec *waitp = nullptr;
        if (o.timeout > 0) {
            double left = lastHeard + o.timeout - MonotonicSeconds();
            if (left <= 0) break;
            wait.tv_sec = static_cast<time_t>(left);
            wait.tv_nsec = static_cast<long>((left - static_cast<double>(wait.tv_sec)) * 1e9);
            waitp = &wait;
        }
        int ready = ::ppoll(fds.data(), fds.size(), waitp, &waitMask);
        if (ready < 0) {
            if (errno == EINTR) continue;
            std::fprintf(stderr, "%s: poll: %s\n", kProgram, std::strerror(errno));
            return kExitFailure;
        }
        if (fds[sockets].revents & (POLLERR | POLLHUP)) out->Failed(EPIPE);
        for (size_t i = 0; i < sockets && !done; i++) {
            if ((fds[i].revents & POLLIN) == 0) continue;
            // What the socket holds now, then the next socket: one busy module
            // does not keep the others waiting for long.
            for (int taken = 0; taken < 64 && !done; taken++) {
                sockaddr_in from{};
                socklen_t fromLen = sizeof(from);
                ssize_t n = ::recvfrom(fds[i].fd, buf, sizeof(buf), 0, reinterpret_cast<sockaddr *>(&from), &fromLen);
                if (n < 0) break;
                lastHeard = MonotonicSeconds();
                if (viewer.Handle({listeners[i].port, from, buf, static_cast<size_t>(n)})) shown++;
                if (o.count > 0 && shown >= o.count) done = true;
            }
        }
        if (!out->Flush()) break;
    }
    for (const Listener &l : listeners) ::close(l.fd);
    return OutputWritten(out) ? kExitDone : kExitFailure;
}

}  // namespace

int main(int argc, char **argv) {
    // Before the sockets are made: a closed standard output must not become one.
    zel::tools::Output out(stdout);
    int rc = zel::Guarded(-1, -2, [argc, argv, &out] { return Run(argc, argv, &out); });
    if (rc < 0) {
        std::fprintf(stderr, "%s: %s\n", kProgram, rc == -1 ? "out of memory" : "internal error");
        return kExitFailure;
    }
    return rc;
}
