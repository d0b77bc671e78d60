// zel-logview: a live viewer of the framework's UDP log datagrams.
//
//   zel-logview [--port N | --base N] [--bind ADDR] [--json] [--level LEVELS]
//               [--module M[,M...]] [--count N] [--timeout S] [--no-color]
//               [--help] [--version]
//
// Listens on one UDP port, or on one port per module identifier from a base
// port (as the log picks its destination: UdpBasePort + the module's
// identifier), and prints every datagram as one line of text or of JSON. It
// follows each sender's sequence numbers and says when datagrams were lost or
// came out of order; a datagram that is not a log datagram is shown as such.
// See docs/tools.md.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>
#include <string>
#include <tuple>
#include <vector>

#include "common/boundary.h"
#include "common/module_table.h"
#include "log/log_colors.h"
#include "log/log_datagram.h"
#include "tools/tool_output.h"
#include "tools/tool_time.h"
#include "zel_hex.h"

namespace {

constexpr char kProgram[] = "zel-logview";
constexpr int kExitDone = 0;
constexpr int kExitUsage = 1;
constexpr int kExitBind = 2;
constexpr int kExitFailure = 3;

constexpr int kDefaultBase = 10000;  // the log's own default UdpBasePort
constexpr uint32_t kKnownLevelBits = 0x3FF;
constexpr uint32_t kLevelAll = 0xFFFFFFFFu;
// A sequence number at most this far behind the last one of its sender is a
// late or repeated datagram; anything else counts forward, across the wrap.
constexpr uint16_t kReorderWindow = 1024;
// Bytes shown of a malformed datagram: as text, and as hex digits in JSON.
constexpr size_t kPreviewBytes = 16;
constexpr size_t kJsonPreviewBytes = 32;
// Senders followed at once; past that the table starts over (a sender's next
// datagram then starts its sequence afresh).
constexpr size_t kMaxSenders = 4096;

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

struct LevelName {
    uint32_t bit;
    const char *name;
};

constexpr LevelName kLevels[] = {
    {0x001, "fatal"}, {0x002, "error"}, {0x004, "warn"}, {0x008, "debug"}, {0x010, "info"},
    {0x020, "test"},  {0x040, "call"},  {0x080, "devp"}, {0x100, "step"},  {0x200, "unknown"},
};

constexpr char kNoticeColor[] = "\033[33;48m\033[1m";
constexpr char kMalformedColor[] = "\033[31;48m\033[1m";

struct Options {
    bool single = false;  // --port
    int port = kDefaultBase;
    std::string bind = "127.0.0.1";
    bool json = false;
    bool levelFilter = false;
    uint32_t levels = 0;
    bool moduleFilter = false;
    std::vector<bool> modules = std::vector<bool>(MODULE_MAX, false);
    long count = -1;
    double timeout = -1;
    bool noColor = false;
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

std::string Lower(std::string s) {
    for (char &c : s) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return s;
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

int ModuleByName(const std::string &name) {
    for (int id = 0; id < MODULE_MAX; id++) {
        if (Lower(name) == Lower(zel::kModuleShortNames[id])) return id;
    }
    return -1;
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

const char *OptionValue(int argc, char **argv, int *i) {
    const char *arg = argv[*i];
    const char *eq = std::strchr(arg, '=');
    if (eq != nullptr) return eq + 1;
    if (*i + 1 >= argc) throw UsageError{std::string("option ") + arg + " needs a value"};
    return argv[++*i];
}

// Returns false when --help or --version was asked for.
bool ParseOptions(int argc, char **argv, Options *o) {
    bool havePort = false;
    bool haveBase = false;
    for (int i = 1; i < argc; i++) {
        std::string arg = argv[i];
        std::string name = arg.substr(0, arg.find('='));
        bool hasValue = name.size() != arg.size();
        long n = 0;
        if (name == "--help" || name == "-h") {
            if (hasValue) throw UsageError{"option --help takes no value"};
            return false;
        } else if (name == "--version") {
            if (hasValue) throw UsageError{"option --version takes no value"};
            o->version = true;
            return false;
        } else if (name == "--json" || name == "--no-color") {
            if (hasValue) throw UsageError{"option " + name + " takes no value"};
            (name == "--json" ? o->json : o->noColor) = true;
        } else if (name == "--port" || name == "--base") {
            const char *v = OptionValue(argc, argv, &i);
            bool single = name == "--port";
            long lowest = single ? 0 : 1;
            long highest = single ? 65535 : 65535 - (MODULE_MAX - 1);
            if (!ParseLong(v, &n) || n < lowest || n > highest) {
                throw UsageError{"bad port '" + std::string(v) + "' for " + name + " (" + std::to_string(lowest) +
                                 " to " + std::to_string(highest) + ")"};
            }
            (single ? havePort : haveBase) = true;
            o->single = single;
            o->port = static_cast<int>(n);
        } else if (name == "--bind") {
            const char *v = OptionValue(argc, argv, &i);
            struct in_addr a;
            if (::inet_pton(AF_INET, v, &a) != 1) throw UsageError{"bad IPv4 address '" + std::string(v) + "'"};
            o->bind = v;
        } else if (name == "--level") {
            o->levels = ParseLevels(OptionValue(argc, argv, &i));
            o->levelFilter = true;
        } else if (name == "--module") {
            ParseModules(OptionValue(argc, argv, &i), &o->modules);
            o->moduleFilter = true;
        } else if (name == "--count") {
            const char *v = OptionValue(argc, argv, &i);
            if (!ParseLong(v, &n) || n < 1) throw UsageError{"bad count '" + std::string(v) + "'"};
            o->count = n;
        } else if (name == "--timeout") {
            const char *v = OptionValue(argc, argv, &i);
            char *end = nullptr;
            double s = std::strtod(v, &end);
            if (*v == '\0' || *end != '\0' || !(s > 0) || s > 1e6) {
                throw UsageError{"bad timeout '" + std::string(v) + "' (seconds, above 0)"};
            }
            o->timeout = s;
        } else {
            throw UsageError{arg.size() > 0 && arg[0] == '-' ? "unknown option '" + arg + "'"
                                                            : "unexpected argument '" + arg + "'"};
        }
    }
    if (havePort && haveBase) throw UsageError{"--port and --base exclude each other"};
    return true;
}

// ---- Text and JSON ------------------------------------------------------------

using zel::tools::Utf8Sequence;

void AppendHex2(std::string *out, unsigned char c) {
    static const char digits[] = "0123456789abcdef";
    out->push_back(digits[c >> 4]);
    out->push_back(digits[c & 0xF]);
}

// A JSON string of any bytes: control characters (C0, DEL and C1) escaped,
// what is not UTF-8 replaced by U+FFFD.
void AppendJsonString(std::string *out, const unsigned char *p, size_t n) {
    out->push_back('"');
    size_t i = 0;
    while (i < n) {
        unsigned char c = p[i];
        if (c < 0x80) {
            switch (c) {
                case '"': out->append("\\\""); break;
                case '\\': out->append("\\\\"); break;
                case '\n': out->append("\\n"); break;
                case '\r': out->append("\\r"); break;
                case '\t': out->append("\\t"); break;
                case '\b': out->append("\\b"); break;
                case '\f': out->append("\\f"); break;
                default:
                    if (c < 0x20 || c == 0x7F) {
                        out->append("\\u00");
                        AppendHex2(out, c);
                    } else {
                        out->push_back(static_cast<char>(c));
                    }
            }
            i++;
            continue;
        }
        int len = Utf8Sequence(p + i, n - i);
        if (len == 2 && c == 0xC2 && p[i + 1] <= 0x9F) {
            // A C1 control character, escaped as the C0 ones.
            out->append("\\u00");
            AppendHex2(out, p[i + 1]);
            i += 2;
        } else if (len > 0) {
            out->append(reinterpret_cast<const char *>(p + i), static_cast<size_t>(len));
            i += static_cast<size_t>(len);
        } else {
            out->append("\xEF\xBF\xBD");
            i += static_cast<size_t>(-len);
        }
    }
    out->push_back('"');
}

void AppendJsonString(std::string *out, const std::string &s) {
    AppendJsonString(out, reinterpret_cast<const unsigned char *>(s.data()), s.size());
}

// One line of text per datagram: control characters other than the tab
// (C1 ones byte by byte, and bytes 0x80 to 0x9F outside a character) are
// shown escaped, so that a line stays a line and the terminal keeps its state.
void AppendPlainText(std::string *out, const unsigned char *p, size_t n) {
    for (size_t i = 0; i < n;) {
        zel::tools::Piece piece = zel::tools::NextPiece(p + i, n - i);
        for (size_t k = i; k < i + piece.len; k++) {
            unsigned char c = p[k];
            if (c == '\n') {
                out->append("\\n");
            } else if (c == '\r') {
                out->append("\\r");
            } else if (piece.control && c != '\t') {
                out->append("\\x");
                AppendHex2(out, c);
            } else {
                out->push_back(static_cast<char>(c));
            }
        }
        i += piece.len;
    }
}

// "fatal", "fatal|error" for several bits, "all", "close" for none.
std::string LevelText(uint32_t level) {
    if (level == kLevelAll) return "all";
    if (level == 0) return "close";
    std::string text;
    for (const LevelName &l : kLevels) {
        if (level & l.bit) {
            if (!text.empty()) text += '|';
            text += l.name;
        }
    }
    return text;
}

std::string Address(const sockaddr_in &a) {
    char ip[INET_ADDRSTRLEN] = "?";
    ::inet_ntop(AF_INET, &a.sin_addr, ip, sizeof(ip));
    return std::string(ip) + ":" + std::to_string(ntohs(a.sin_port));
}

// ---- The viewer ---------------------------------------------------------------

struct Received {
    int localPort;
    sockaddr_in from;
    const unsigned char *data;
    size_t len;
};

// Where a datagram comes from, as far as it is known.
struct Origin {
    int moduleId = -1;  // -1: not known
    const char *Name() const { return moduleId >= 0 ? zel::kModuleShortNames[moduleId] : "-"; }
};

class Viewer {
public:
    Viewer(const Options &o, zel::tools::Output *out)
        : o_(o), out_(*out), color_(!o.noColor && !zel::logcolor::NoColorAsked() && ::isatty(STDOUT_FILENO) == 1) {}

    // Shows one datagram; true when it counted as shown.
    bool Handle(const Received &r) {
        zel::logwire::Header h{};
        if (!zel::logwire::DecodeHeader(r.data, r.len, &h)) {
            return Malformed(r, OriginOf(r.localPort, nullptr, 0), "shorter than the header");
        }
        char reason[48] = "";
        if (h.level != kLevelAll && (h.level & ~kKnownLevelBits) != 0) {
            std::snprintf(reason, sizeof(reason), "unknown level 0x%x", h.level);
        } else if (h.usec >= 1000000) {
            std::snprintf(reason, sizeof(reason), "microseconds out of range");
        }

        const unsigned char *text = r.data + zel::logwire::kHeaderSize;
        size_t textLen = r.len - zel::logwire::kHeaderSize;
        if (textLen > 0 && text[textLen - 1] == '\n') textLen--;
        Origin origin = OriginOf(r.localPort, text, textLen);

        // Every datagram with a header moves its sender's sequence, shown,
        // filtered out or malformed: it was sent, so it was not lost.
        SeqCheck check = CheckSequence(r.from, h.pid, h.seq);
        if (!ModuleWanted(origin)) return false;
        // The notices stand whatever the level filter: a lost datagram's level is not known.
        if (check.lost > 0) Lost(r, origin, h, check);
        if (check.reordered) Reordered(r, origin, h, check);
        if (reason[0] != '\0') return Malformed(r, origin, reason);
        if (o_.levelFilter && (h.level & o_.levels) == 0) return false;
        if (o_.json) {
            JsonLog(r, origin, h, text, textLen);
        } else {
            PlainLog(origin, h, text, textLen);
        }
        return true;
    }

private:
    struct SeqCheck {
        uint32_t lost = 0;
        bool reordered = false;
        uint16_t expected = 0;  // the next number the sender should have sent
        uint16_t last = 0;      // the highest number seen before this one
    };

    using SenderKey = std::tuple<uint32_t, uint16_t, uint32_t>;  // address, port, pid

    SeqCheck CheckSequence(const sockaddr_in &from, uint32_t pid, uint16_t seq) {
        SeqCheck c;
        SenderKey key{from.sin_addr.s_addr, from.sin_port, pid};
        auto it = senders_.find(key);
        if (it == senders_.end()) {
            if (senders_.size() >= kMaxSenders) senders_.clear();
            senders_.emplace(key, seq);
            return c;
        }
        c.last = it->second;
        c.expected = static_cast<uint16_t>(c.last + 1);
        uint16_t ahead = static_cast<uint16_t>(seq - c.expected);
        if (ahead >= static_cast<uint16_t>(65536 - kReorderWindow)) {
            c.reordered = true;  // repeated, or up to the window behind: the last stays
        } else {
            c.lost = ahead;
            it->second = seq;
        }
        return c;
    }

    Origin OriginOf(int localPort, const unsigned char *text, size_t len) const {
        Origin origin;
        if (!o_.single) {
            origin.moduleId = localPort - o_.port;
            return origin;
        }
        // One port for all: a text that starts with "[name]" of a module names it.
        if (len > 2 && text[0] == '[') {
            const void *close = std::memchr(text + 1, ']', len - 1);
            if (close != nullptr) {
                std::string tag(reinterpret_cast<const char *>(text + 1),
                                static_cast<size_t>(static_cast<const unsigned char *>(close) - text - 1));
                origin.moduleId = ModuleByName(tag);
            }
        }
        return origin;
    }

    bool ModuleWanted(const Origin &origin) const {
        return !o_.moduleFilter || (origin.moduleId >= 0 && o_.modules[static_cast<size_t>(origin.moduleId)]);
    }

    void Emit(const char *color, const std::string &line) {
        if (color_ && color != nullptr) {
            out_.Put(color + line + zel::logcolor::kReset + "\n");
        } else {
            out_.Put(line + "\n");
        }
    }

    static void AppendTime(std::string *out, uint32_t sec, uint32_t usec, bool iso) {
        time_t t = static_cast<time_t>(sec);
        if (iso) {
            out->append(zel::tools::IsoLocalTime(t, usec));
            return;
        }
        struct tm tm;
        localtime_r(&t, &tm);
        char buf[64];
        std::strftime(buf, sizeof(buf), "%Y-%m-%d %H:%M:%S", &tm);
        out->append(buf);
        std::snprintf(buf, sizeof(buf), ".%06u", usec);
        out->append(buf);
    }

    void PlainLog(const Origin &origin, const zel::logwire::Header &h, const unsigned char *text, size_t len) {
        std::string line;
        AppendTime(&line, h.sec, h.usec, false);
        line += ' ';
        line += origin.Name();
        line += ' ';
        line += std::to_string(h.pid);
        line += ' ';
        line += LevelText(h.level);
        if (len > 0) line += ' ';
        AppendPlainText(&line, text, len);
        Emit(zel::logcolor::Start(h.level), line);
    }

    void JsonCommon(std::string *out, const char *type, const Received &r, const Origin &origin) {
        *out += "{\"type\":";
        AppendJsonString(out, type);
        *out += ",\"module\":";
        if (origin.moduleId >= 0) {
            AppendJsonString(out, origin.Name());
            *out += ",\"module_id\":" + std::to_string(origin.moduleId);
        } else {
            *out += "null,\"module_id\":null";
        }
        *out += ",\"port\":" + std::to_string(r.localPort) + ",\"from\":";
        AppendJsonString(out, Address(r.from));
    }

    void JsonLog(const Received &r, const Origin &origin, const zel::logwire::Header &h, const unsigned char *text,
                 size_t len) {
        std::string line;
        JsonCommon(&line, "log", r, origin);
        char when[32];
        std::snprintf(when, sizeof(when), "%u.%06u", h.sec, h.usec);
        line += ",\"time\":";
        line += when;
        std::string iso;
        AppendTime(&iso, h.sec, h.usec, true);
        line += ",\"iso\":";
        AppendJsonString(&line, iso);
        line += ",\"pid\":" + std::to_string(h.pid) + ",\"seq\":" + std::to_string(h.seq) +
                ",\"level\":" + std::to_string(h.level) + ",\"level_name\":";
        AppendJsonString(&line, LevelText(h.level));
        line += ",\"text\":";
        AppendJsonString(&line, text, len);
        line += '}';
        Emit(nullptr, line);
    }

    void Lost(const Received &r, const Origin &origin, const zel::logwire::Header &h, const SeqCheck &c) {
        uint16_t lastLost = static_cast<uint16_t>(h.seq - 1);
        std::string line;
        if (o_.json) {
            JsonCommon(&line, "lost", r, origin);
            line += ",\"pid\":" + std::to_string(h.pid) + ",\"lost\":" + std::to_string(c.lost) +
                    ",\"first_seq\":" + std::to_string(c.expected) + ",\"last_seq\":" + std::to_string(lastLost) +
                    "}";
            Emit(nullptr, line);
            return;
        }
        line = "-- lost " + std::to_string(c.lost) + (c.lost == 1 ? " datagram" : " datagrams") + " from " +
               origin.Name() + " pid " + std::to_string(h.pid) + " (seq " + std::to_string(c.expected);
        if (c.lost > 1) line += "-" + std::to_string(lastLost);
        line += ")";
        Emit(kNoticeColor, line);
    }

    void Reordered(const Received &r, const Origin &origin, const zel::logwire::Header &h, const SeqCheck &c) {
        std::string line;
        if (o_.json) {
            JsonCommon(&line, "reordered", r, origin);
            line += ",\"pid\":" + std::to_string(h.pid) + ",\"reordered\":true,\"seq\":" + std::to_string(h.seq) +
                    ",\"after\":" + std::to_string(c.last) + "}";
            Emit(nullptr, line);
            return;
        }
        line = std::string("-- reordered: ") + origin.Name() + " pid " + std::to_string(h.pid) + " seq " +
               std::to_string(h.seq) + " after " + std::to_string(c.last);
        Emit(kNoticeColor, line);
    }

    bool Malformed(const Received &r, const Origin &origin, const char *reason) {
        if (!ModuleWanted(origin)) return false;
        std::string line;
        if (o_.json) {
            JsonCommon(&line, "malformed", r, origin);
            line += ",\"malformed\":true,\"size\":" + std::to_string(r.len) + ",\"reason\":";
            AppendJsonString(&line, reason);
            size_t n = r.len < kJsonPreviewBytes ? r.len : kJsonPreviewBytes;
            std::string hex(2 * n, '0');
            ZEL_bin2hex(&hex[0], r.data, n);
            line += ",\"hex\":";
            AppendJsonString(&line, hex);
            line += '}';
            Emit(nullptr, line);
            return true;
        }
        line = "-- malformed datagram from " + Address(r.from) + " to port " + std::to_string(r.localPort) + ", " +
               std::to_string(r.len) + (r.len == 1 ? " byte (" : " bytes (") + reason + ")";
        if (r.len > 0) {
            char row[3 * kPreviewBytes + 8];
            size_t n = r.len < kPreviewBytes ? r.len : kPreviewBytes;
            hex_dump_to_buffer(r.data, n, static_cast<int>(kPreviewBytes), 1, row, sizeof(row), 0);
            line += ": ";
            line += row;
            if (r.len > kPreviewBytes) line += " ...";
        }
        Emit(kMalformedColor, line);
        return true;
    }

    const Options &o_;
    zel::tools::Output &out_;
    const bool color_;
    std::map<SenderKey, uint16_t> senders_;
};

// ---- Sockets, signals and the loop ------------------------------------------------

volatile sig_atomic_t g_stop = 0;

void OnStopSignal(int) { g_stop = 1; }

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
