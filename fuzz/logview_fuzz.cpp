// zel-logview's datagram decoder and its text escaping, fed with datagrams
// from fuzzed bytes: every header field, the text, the receiving port and the
// options that change what is shown (text or JSON, one port or one per module,
// level and module filters).
//
// Input: one byte of options, then datagrams, each a byte of port offset, two
// bytes of length and that many bytes.
//
// What must hold: every line of text carries no control character but the
// tab (the terminal keeps its state, a line stays a line); every JSON line
// parses, is an object with a type, and a log line's text is the datagram's
// text whenever that text is UTF-8 without control characters.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include <nlohmann/json.hpp>

#define main zel_logview_main
#include "tools/zel_logview.cpp"
#undef main

namespace {

// Whether a text shown on a terminal is free of the control characters that
// the viewer must escape.
bool NoControls(const std::string &s) {
    const auto *p = reinterpret_cast<const unsigned char *>(s.data());
    for (size_t i = 0; i < s.size();) {
        zel::tools::Piece piece = zel::tools::NextPiece(p + i, s.size() - i);
        if (piece.control && !(piece.len == 1 && p[i] == '\t')) return false;
        i += piece.len;
    }
    return true;
}

// Whether the bytes are well-formed UTF-8 without a C0, DEL or C1 character
// (what a JSON string gives back unchanged).
bool PlainUtf8(const unsigned char *p, size_t n) {
    for (size_t i = 0; i < n;) {
        if (p[i] < 0x80 && (p[i] < 0x20 || p[i] == 0x7F)) return false;
        int len = zel::tools::Utf8Sequence(p + i, n - i);
        if (len < 0) return false;
        if (len == 2 && p[i] == 0xC2 && p[i + 1] <= 0x9F) return false;
        i += static_cast<size_t>(len);
    }
    return true;
}

void Check(bool ok, const char *what, const std::string &line) {
    if (ok) return;
    std::fprintf(stderr, "zel-logview fuzz: %s: %s\n", what, line.c_str());
    std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 1) return 0;
    Options o;
    const uint8_t flags = data[0];
    o.json = flags & 1;
    o.single = flags & 2;
    o.port = o.single ? 5000 : kDefaultBase;
    o.noColor = true;  // the fuzzer's own standard output may be a terminal
    if (flags & 4) {
        o.levelFilter = true;
        o.levels = 0x1F;
    }
    if (flags & 8) {
        o.moduleFilter = true;
        for (int id = 0; id < MODULE_MAX; id += 2) o.modules[static_cast<size_t>(id)] = true;
    }

    char *buf = nullptr;
    size_t bufLen = 0;
    FILE *stream = open_memstream(&buf, &bufLen);
    if (stream == nullptr) return 0;
    {
        zel::tools::Output out(stream);
        Viewer viewer(o, &out);
        size_t at = 1;
        while (at + 3 <= size) {
            int offset = data[at] % MODULE_MAX;  // the viewer listens on one port per module
            size_t len = static_cast<size_t>(data[at + 1]) | static_cast<size_t>(data[at + 2]) << 8;
            at += 3;
            if (len > size - at) len = size - at;
            Received r{};
            r.localPort = (o.single ? o.port : o.port + offset);
            r.from.sin_family = AF_INET;
            r.from.sin_port = htons(static_cast<uint16_t>(40000 + (offset & 3)));
            r.from.sin_addr.s_addr = htonl(0x7F000001);
            r.data = data + at;
            r.len = len;
            viewer.Handle(r);
            at += len;
        }
        out.Flush();
    }
    std::fclose(stream);
    std::string shown(buf, bufLen);
    std::free(buf);

    Check(shown.empty() || shown.back() == '\n', "output ends inside a line", shown);
    size_t start = 0;
    while (start < shown.size()) {
        size_t nl = shown.find('\n', start);
        std::string line = shown.substr(start, nl - start);
        start = nl + 1;
        Check(NoControls(line), "control character shown", line);
        if (!o.json) continue;
        nlohmann::json j = nlohmann::json::parse(line, nullptr, false);
        Check(!j.is_discarded() && j.is_object() && j.contains("type"), "not a JSON object with a type", line);
        if (j["type"] != "log") continue;
        Check(j["text"].is_string() && j["seq"].is_number() && j["pid"].is_number(), "log line lacks fields", line);
    }
    // A single datagram in JSON: its text comes back as it was sent.
    if (o.json && !o.levelFilter && !o.moduleFilter && size >= 4) {
        size_t len = static_cast<size_t>(data[2]) | static_cast<size_t>(data[3]) << 8;
        if (4 + len == size && len >= zel::logwire::kHeaderSize) {
            zel::logwire::Header h{};
            zel::logwire::DecodeHeader(data + 4, len, &h);
            const unsigned char *text = data + 4 + zel::logwire::kHeaderSize;
            size_t textLen = len - zel::logwire::kHeaderSize;
            if (textLen > 0 && text[textLen - 1] == '\n') textLen--;
            bool wellFormed = (h.level == kLevelAll || (h.level & ~kKnownLevelBits) == 0) && h.usec < 1000000;
            if (wellFormed && PlainUtf8(text, textLen)) {
                nlohmann::json j = nlohmann::json::parse(shown, nullptr, false);
                Check(!j.is_discarded() && j["text"] == std::string(reinterpret_cast<const char *>(text), textLen),
                      "text changed on its way", shown);
            }
        }
    }
    return 0;
}
