// How `zelctl monitor` shows a command's text from the bus, fed with fuzzed
// texts: as JSON on one line when it parses (unless it nests too deep), else
// escaped; cut for a text line; and inside the --json record.
//
// What must hold: a shown text carries no control character (a line stays a
// line, the terminal keeps its state); the escaping reads back to the text
// exactly; a cut ends on a character boundary and is a prefix; the --json
// record parses and gives back the text whenever the text is UTF-8.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "tools/zelctl_monitor.cpp"

namespace {

void Check(bool ok, const char *what, const std::string &text) {
    if (ok) return;
    std::fprintf(stderr, "zelctl text fuzz: %s: %s\n", what, text.c_str());
    std::abort();
}

bool NoControls(const std::string &s) {
    const auto *p = reinterpret_cast<const unsigned char *>(s.data());
    for (size_t i = 0; i < s.size();) {
        zel::tools::Piece piece = zel::tools::NextPiece(p + i, s.size() - i);
        if (piece.control) return false;
        i += piece.len;
    }
    return true;
}

bool Utf8(const std::string &s) {
    const auto *p = reinterpret_cast<const unsigned char *>(s.data());
    for (size_t i = 0; i < s.size();) {
        int len = zel::tools::Utf8Sequence(p + i, s.size() - i);
        if (len < 0) return false;
        i += static_cast<size_t>(len);
    }
    return true;
}

int HexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// The reverse of zelctl::Escaped; false for what it never writes.
bool Unescaped(const std::string &s, std::string *out) {
    for (size_t i = 0; i < s.size(); i++) {
        if (s[i] != '\\') {
            out->push_back(s[i]);
            continue;
        }
        if (++i >= s.size()) return false;
        switch (s[i]) {
        case 'n': out->push_back('\n'); break;
        case 't': out->push_back('\t'); break;
        case 'r': out->push_back('\r'); break;
        case '\\': out->push_back('\\'); break;
        case 'x': {
            if (i + 2 >= s.size()) return false;
            int hi = HexDigit(s[i + 1]), lo = HexDigit(s[i + 2]);
            if (hi < 0 || lo < 0) return false;
            out->push_back(static_cast<char>(hi << 4 | lo));
            i += 2;
            break;
        }
        default: return false;
        }
    }
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    using zelctl::ordered_json;
    const std::string text(reinterpret_cast<const char *>(data), size);

    const std::string escaped = zelctl::Escaped(text);
    Check(NoControls(escaped), "control character in an escaped text", escaped);
    std::string back;
    Check(Unescaped(escaped, &back) && back == text, "escaping does not read back", escaped);

    ordered_json parsed = zelctl::NestsTooDeep(text) ? ordered_json(ordered_json::value_t::discarded)
                                                     : ordered_json::parse(text, nullptr, false);
    std::string shown;
    if (!text.empty() && !parsed.is_discarded()) {
        zelctl::OneLine(parsed, &shown);
        Check(NoControls(shown), "control character in a JSON text line", shown);
        Check(shown.find('\n') == std::string::npos, "JSON text on more than one line", shown);
        // What the line shows is the same value.
        ordered_json again = ordered_json::parse(shown, nullptr, false);
        Check(!again.is_discarded(), "a JSON text line does not parse", shown);
        if (Utf8(text)) Check(again == parsed, "a JSON text line changed the value", shown);
    } else {
        shown = escaped;
    }
    for (size_t max : {size_t{0}, size_t{1}, size_t{7}, zelctl::kShownTextMax}) {
        std::string cut = zelctl::Cut(shown, max);
        Check(cut.size() <= max || cut == shown, "a cut longer than its limit", cut);
        Check(shown.compare(0, cut.size(), cut) == 0, "a cut is not a prefix", cut);
        // (A text that is not UTF-8 has no boundaries to keep.)
        if (cut.size() < shown.size() && Utf8(shown)) {
            Check((static_cast<unsigned char>(shown[cut.size()]) & 0xC0) != 0x80, "a cut inside a character", cut);
        }
    }

    ordered_json record;
    record["text"] = text;
    if (!parsed.is_discarded() && !text.empty()) record["json"] = parsed;
    const std::string dumped = zelctl::Dumped(record);
    Check(NoControls(dumped), "control character in a --json record", dumped);
    ordered_json read = ordered_json::parse(dumped, nullptr, false);
    Check(!read.is_discarded() && read.is_object(), "a --json record does not parse", dumped);
    if (Utf8(text)) Check(read["text"] == text, "a --json record changed the text", dumped);
    return 0;
}
