// zel-logview's lines: see logview_format.h.
#include "tools/logview_format.h"

#include <arpa/inet.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <ctime>

#include "log/log_colors.h"
#include "tools/tool_time.h"
#include "zel_hex.h"

namespace zel::logview {
namespace {

// A sequence number at most this far behind the last one of its sender is a
// late or repeated datagram; anything else counts forward, across the wrap.
constexpr uint16_t kReorderWindow = 1024;
// Bytes shown of a malformed datagram: as text, and as hex digits in JSON.
constexpr size_t kPreviewBytes = 16;
constexpr size_t kJsonPreviewBytes = 32;
// Senders followed at once; past that the table starts over (a sender's next
// datagram then starts its sequence afresh).
constexpr size_t kMaxSenders = 4096;

// Both sequences are put in front of a line by Emit, which ends it with the reset, so neither
// carries one of its own.
constexpr char kNoticeColor[] = "\033[33;48m\033[1m";
constexpr char kMalformedColor[] = "\033[31;48m\033[1m";

using zel::tools::Utf8Sequence;

// High half first, so 0x9F gives "9f". The parameter is unsigned so that both halves stay within 0
// to 15 as indexes; a negative char would not.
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
        // A positive result is the length of a valid sequence. A negative one is the number of
        // bytes to skip, and the whole run becomes a single U+FFFD.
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
    // NextPiece decides how many bytes belong together. The inner loop then walks them one at a
    // time, so a control character of two bytes gives two escapes: C2 85 becomes \xc2\x85.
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
    // This value has every bit set, so it is tested before the loop, which would otherwise spell
    // out all the names in kLevels.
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
    // The "?" stays in place if inet_ntop fails. The port arrives in network byte order and is
    // converted for display.
    char ip[INET_ADDRSTRLEN] = "?";
    ::inet_ntop(AF_INET, &a.sin_addr, ip, sizeof(ip));
    return std::string(ip) + ":" + std::to_string(ntohs(a.sin_port));
}

void AppendTime(std::string *out, uint32_t sec, uint32_t usec, bool iso) {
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
    // Padded to six digits because it is a fraction of a second: 5 microseconds must read .000005.
    // The buffer can be reused since the date has already been appended.
    std::snprintf(buf, sizeof(buf), ".%06u", usec);
    out->append(buf);
}

}  // namespace

std::string Lower(std::string s) {
    for (char &c : s) {
        // Plain comparisons instead of tolower keep the result independent of the locale and leave
        // bytes from 0x80 up untouched.
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return s;
}

int ModuleByName(const std::string &name) {
    // The lowest identifier wins if two short names differ only in case.
    for (int id = 0; id < MODULE_MAX; id++) {
        if (Lower(name) == Lower(zel::kModuleShortNames[id])) return id;
    }
    return -1;
}

// The options and the output are held by reference, so both must outlive the viewer. The colour
// choice is settled here once; a later change of noColor has no effect.
Viewer::Viewer(const ViewOptions &o, zel::tools::Output *out)
    : o_(o), out_(*out), color_(!o.noColor && !zel::logcolor::NoColorAsked() && ::isatty(STDOUT_FILENO) == 1) {}

// Order matters here: decode, follow the sequence, filter by module, print notices, report a
// malformed header, filter by level, and only then write the log line. The result covers the
// datagram itself, not its notices: one that only caused a "lost" line and was then dropped by the
// level filter returns false.
bool Viewer::Handle(const Received &r) {
    zel::logwire::Header h{};
    if (!zel::logwire::DecodeHeader(r.data, r.len, &h)) {
        // Without a header there is no pid or number to follow, so the sequence table is left
        // alone. With a single port the origin stays unknown, and a module filter then hides the
        // datagram.
        return Malformed(r, OriginOf(r.localPort, nullptr, 0), "shorter than the header");
    }
    char reason[48] = "";
    // The all-levels value is let through first, because it also has bits outside the known ones.
    if (h.level != kLevelAll && (h.level & ~kKnownLevelBits) != 0) {
        std::snprintf(reason, sizeof(reason), "unknown level 0x%x", h.level);
    } else if (h.usec >= 1000000) {
        std::snprintf(reason, sizeof(reason), "microseconds out of range");
    }

    const unsigned char *text = r.data + zel::logwire::kHeaderSize;
    size_t textLen = r.len - zel::logwire::kHeaderSize;
    // One trailing newline is the end of the message and is dropped. Further ones belong to the
    // text and appear escaped.
    if (textLen > 0 && text[textLen - 1] == '\n') textLen--;
    Origin origin = OriginOf(r.localPort, text, textLen);

    // Every datagram with a header moves its sender's sequence, shown,
    // filtered out or malformed: it was sent, so it was not lost.
    SeqCheck check = CheckSequence(r.from, h.pid, h.seq);
    if (!ModuleWanted(origin)) return false;
    // The notices stand whatever the level filter: a lost datagram's level is not known.
    if (check.lost > 0) Lost(r, origin, h, check);
    // At most one of the two notices appears, since CheckSequence sets either a loss or the
    // reordered flag. The datagram itself is still handled below.
    if (check.reordered) Reordered(r, origin, h, check);
    if (reason[0] != '\0') return Malformed(r, origin, reason);
    // A level of 0 shares no bit with any filter, so these "close" datagrams appear only when no
    // level filter is set.
    if (o_.levelFilter && (h.level & o_.levels) == 0) return false;
    if (o_.json) {
        JsonLog(r, origin, h, text, textLen);
    } else {
        PlainLog(origin, h, text, textLen);
    }
    return true;
}

// Compares the number with the one expected from this sender, modulo 65536. After 5, a 9 gives
// expected 6 and 3 lost (6 to 8). After 65534, a 1 gives expected 65535 and 2 lost (65535 and 0).
Viewer::SeqCheck Viewer::CheckSequence(const sockaddr_in &from, uint32_t pid, uint16_t seq) {
    SeqCheck c;
    SenderKey key{from.sin_addr.s_addr, from.sin_port, pid};
    auto it = senders_.find(key);
    // The first datagram of a sender has nothing to be compared with, so whatever its number, the
    // defaults report neither loss nor reordering.
    if (it == senders_.end()) {
        if (senders_.size() >= kMaxSenders) senders_.clear();
        senders_.emplace(key, seq);
        return c;
    }
    c.last = it->second;
    c.expected = static_cast<uint16_t>(c.last + 1);
    // The cast back to 16 bits is what makes the wrap work, as the subtraction itself is done in
    // int. A repeat of the last number gives 65535, and one 1023 behind gives 64512, the lowest
    // value taken as reordered.
    uint16_t ahead = static_cast<uint16_t>(seq - c.expected);
    if (ahead >= static_cast<uint16_t>(65536 - kReorderWindow)) {
        c.reordered = true;  // repeated, or up to the window behind: the last stays
    } else {
        c.lost = ahead;
        // Only a forward step moves the stored number. With 5, 7, 6 the 7 reports one lost, the 6
        // is then reported as reordered after 7, and 8 is still expected next.
        it->second = seq;
    }
    return c;
}

Origin Viewer::OriginOf(int localPort, const unsigned char *text, size_t len) const {
    Origin origin;
    if (!o_.single) {
        // With a port per module the distance from the base is the identifier: base 10000 and
        // local port 10003 give module 3.
        origin.moduleId = localPort - o_.port;
        return origin;
    }
    // One port for all: a text that starts with "[name]" of a module names it.
    if (len > 2 && text[0] == '[') {
        // The search starts after the opening bracket, hence one byte less. In "[ab] x" the
        // closing bracket is at index 3, so the tag is 3 - 0 - 1 = 2 bytes long.
        const void *close = std::memchr(text + 1, ']', len - 1);
        if (close != nullptr) {
            std::string tag(reinterpret_cast<const char *>(text + 1),
                            static_cast<size_t>(static_cast<const unsigned char *>(close) - text - 1));
            // A tag that matches no module gives -1, the same as no tag at all. The tag is not cut
            // from the text, so it is also shown there.
            origin.moduleId = ModuleByName(tag);
        }
    }
    return origin;
}

bool Viewer::ModuleWanted(const Origin &origin) const {
    // An unknown origin passes only without a module filter. Testing for it first also keeps -1
    // from being used as an index.
    return !o_.moduleFilter || (origin.moduleId >= 0 && o_.modules[static_cast<size_t>(origin.moduleId)]);
}

// A null color means a plain line. The JSON writers pass null so that no escape sequence gets into
// their output, even on a terminal.
void Viewer::Emit(const char *color, const std::string &line) {
    if (color_ && color != nullptr) {
        out_.Put(color + line + zel::logcolor::kReset + "\n");
    } else {
        out_.Put(line + "\n");
    }
}

void Viewer::PlainLog(const Origin &origin, const zel::logwire::Header &h, const unsigned char *text, size_t len) {
    std::string line;
    AppendTime(&line, h.sec, h.usec, false);
    line += ' ';
    line += origin.Name();
    line += ' ';
    line += std::to_string(h.pid);
    line += ' ';
    line += LevelText(h.level);
    // The separator is added only before a text, so an empty message leaves no trailing space.
    if (len > 0) line += ' ';
    AppendPlainText(&line, text, len);
    Emit(zel::logcolor::Start(h.level), line);
}

// Opens the object and leaves it open: the caller appends its own fields, each starting with a
// comma, and the closing brace.
void Viewer::JsonCommon(std::string *out, const char *type, const Received &r, const Origin &origin) {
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

void Viewer::JsonLog(const Received &r, const Origin &origin, const zel::logwire::Header &h, const unsigned char *text,
                     size_t len) {
    std::string line;
    JsonCommon(&line, "log", r, origin);
    char when[32];
    // Written without quotes, as a JSON number. Six digits are enough because Handle has already
    // turned away a microsecond value of 1000000 or more.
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

void Viewer::Lost(const Received &r, const Origin &origin, const zel::logwire::Header &h, const SeqCheck &c) {
    // The last missing number is the one before this datagram's. The cast takes it across the
    // wrap: for seq 0 it is 65535.
    uint16_t lastLost = static_cast<uint16_t>(h.seq - 1);
    std::string line;
    if (o_.json) {
        JsonCommon(&line, "lost", r, origin);
        line += ",\"pid\":" + std::to_string(h.pid) + ",\"lost\":" + std::to_string(c.lost) +
                ",\"first_seq\":" + std::to_string(c.expected) + ",\"last_seq\":" + std::to_string(lastLost) + "}";
        Emit(nullptr, line);
        return;
    }
    line = "-- lost " + std::to_string(c.lost) + (c.lost == 1 ? " datagram" : " datagrams") + " from " + origin.Name() +
           " pid " + std::to_string(h.pid) + " (seq " + std::to_string(c.expected);
    // A single loss is shown as one number, several as a range. Across the wrap the range runs
    // downwards, as in 65535-0.
    if (c.lost > 1) line += "-" + std::to_string(lastLost);
    line += ")";
    Emit(kNoticeColor, line);
}

void Viewer::Reordered(const Received &r, const Origin &origin, const zel::logwire::Header &h, const SeqCheck &c) {
    std::string line;
    if (o_.json) {
        JsonCommon(&line, "reordered", r, origin);
        line += ",\"pid\":" + std::to_string(h.pid) + ",\"reordered\":true,\"seq\":" + std::to_string(h.seq) +
                ",\"after\":" + std::to_string(c.last) + "}";
        Emit(nullptr, line);
        return;
    }
    // Here "after" is the number kept for the sender, which this datagram did not change. For a
    // repeated datagram both numbers are equal.
    line = std::string("-- reordered: ") + origin.Name() + " pid " + std::to_string(h.pid) + " seq " +
           std::to_string(h.seq) + " after " + std::to_string(c.last);
    Emit(kNoticeColor, line);
}

bool Viewer::Malformed(const Received &r, const Origin &origin, const char *reason) {
    // Checked here as well, because a datagram too short for a header arrives before Handle has
    // applied the module filter. The level filter is not consulted.
    if (!ModuleWanted(origin)) return false;
    std::string line;
    if (o_.json) {
        JsonCommon(&line, "malformed", r, origin);
        line += ",\"malformed\":true,\"size\":" + std::to_string(r.len) + ",\"reason\":";
        AppendJsonString(&line, reason);
        size_t n = r.len < kJsonPreviewBytes ? r.len : kJsonPreviewBytes;
        // Two digits per byte, sized before the conversion writes into it. The size field gives
        // the full length, so a reader can tell when the digits cover only the beginning.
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
        // Each byte takes two digits and a separator, so 16 bytes need 48 characters at most; the
        // other 8 are spare.
        char row[3 * kPreviewBytes + 8];
        size_t n = r.len < kPreviewBytes ? r.len : kPreviewBytes;
        hex_dump_to_buffer(r.data, n, static_cast<int>(kPreviewBytes), 1, row, sizeof(row), 0);
        line += ": ";
        line += row;
        // Marks a preview that was cut: 16 bytes are shown whole, while 17 show the first 16 and
        // the dots.
        if (r.len > kPreviewBytes) line += " ...";
    }
    Emit(kMalformedColor, line);
    return true;
}

}  // namespace zel::logview
