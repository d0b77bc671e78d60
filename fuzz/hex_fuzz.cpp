// The hex functions with fuzzed sizes and buffers, against a plain reference
// of the documented rules: hex_dump_to_buffer with every row and group size,
// line buffers from 1 byte up (each exactly as large as claimed, so that a
// write past it is caught), and the ASCII column; format_hex_buf's rows with
// a fuzzed prefix and prefix type; ZEL_bin2hex read back with hex_to_bin.
//
// Input: row size, group size, line buffer length (2 bytes), flags, prefix
// length, the prefix, then the bytes to dump.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "zel_hex.h"

namespace {

void Check(bool ok, const char *what, const std::string &got, const std::string &want) {
    if (ok) return;
    std::fprintf(stderr, "hex fuzz: %s\n  got:  '%s'\n  want: '%s'\n", what, got.c_str(), want.c_str());
    std::abort();
}

std::string Hex(uint64_t v, int digits) {
    char buf[24];
    std::snprintf(buf, sizeof(buf), "%0*llx", digits, static_cast<unsigned long long>(v));
    return buf;
}

// One row by the rules, step by step, without the library's shortcuts.
std::string ReferenceRow(const uint8_t *buf, size_t len, int rowsize, int groupsize, size_t linebuflen, bool ascii) {
    if (rowsize != 16 && rowsize != 32) rowsize = 16;
    std::string out;
    if (len == 0) return out;
    const size_t n = len < static_cast<size_t>(rowsize) ? len : static_cast<size_t>(rowsize);
    if (groupsize == 0 || static_cast<long>(n) % groupsize != 0) groupsize = 1;
    size_t asciiColumn;
    if (groupsize == 2 || groupsize == 4 || groupsize == 8) {
        const size_t g = static_cast<size_t>(groupsize);
        for (size_t k = 0; k < n / g; k++) {
            uint64_t v = 0;
            for (size_t b = 0; b < g; b++) v |= static_cast<uint64_t>(buf[k * g + b]) << (8 * b);  // little-endian
            std::string piece = (k ? " " : "") + Hex(v, static_cast<int>(2 * g));
            size_t room = linebuflen - 1 - out.size();
            out += piece.substr(0, piece.size() < room ? piece.size() : room);
        }
        asciiColumn = (2 * g + 1) * (n / g) + 2;
    } else {
        size_t written = 0;
        for (size_t j = 0; j < n && out.size() + 3 <= linebuflen; j++, written++) out += Hex(buf[j], 2) + " ";
        if (written > 0) out.pop_back();
        asciiColumn = 3 * static_cast<size_t>(rowsize) + 2;
    }
    if (ascii) {
        while (out.size() < linebuflen - 1 && out.size() < asciiColumn - 1) out += ' ';
        for (size_t j = 0; j < n && out.size() + 2 < linebuflen; j++) {
            out += (buf[j] >= 0x20 && buf[j] <= 0x7E) ? static_cast<char>(buf[j]) : '.';
        }
    }
    return out;
}

std::string ReferenceDump(const std::string &prefix, int prefixType, int rowsize, int groupsize, const uint8_t *buf,
                          int len, bool ascii) {
    if (rowsize != 16 && rowsize != 32) rowsize = 16;
    std::string out;
    for (int i = 0; i < len; i += rowsize) {
        char head[48];
        if (prefixType == DUMP_PREFIX_ADDRESS) {
            std::snprintf(head, sizeof(head), "%p: ", static_cast<const void *>(buf + i));
        } else {
            std::snprintf(head, sizeof(head), "%.8x: ", i);
        }
        size_t rowLen = static_cast<size_t>(len - i < rowsize ? len - i : rowsize);
        out += prefix + head + ReferenceRow(buf + i, rowLen, rowsize, groupsize, 131, ascii) + "\n";
    }
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 7) return 0;
    static const int kRowSizes[] = {16, 32, 20, 0, -16, 8, 64, 1};
    const int rowsize = kRowSizes[data[0] & 7];
    const int groupsize = static_cast<int8_t>(data[1]);
    size_t linebuflen = (static_cast<size_t>(data[2]) | static_cast<size_t>(data[3]) << 8) % 300 + 1;
    const bool ascii = data[4] & 1;
    const int prefixType = (data[4] >> 1) & 3;
    size_t prefixLen = data[5] % 16;
    size_t at = 6;
    if (prefixLen > size - at) prefixLen = size - at;
    std::string prefix(reinterpret_cast<const char *>(data + at), prefixLen);
    prefix = prefix.substr(0, std::strlen(prefix.c_str()));  // a C text
    at += prefixLen;
    const uint8_t *bytes = data + at;
    const size_t len = size - at;

    // One row, into a buffer exactly linebuflen long.
    std::vector<char> line(linebuflen);
    hex_dump_to_buffer(bytes, len, rowsize, groupsize, line.data(), linebuflen, ascii);
    const std::string want = ReferenceRow(bytes, len, rowsize, groupsize, linebuflen, ascii);
    Check(std::memchr(line.data(), '\0', linebuflen) != nullptr, "row not terminated", "", want);
    Check(std::string(line.data()) == want, "row differs", line.data(), want);

    // Every row of the bytes, with the prefix.
    char *dump = format_hex_buf(prefix.c_str(), prefixType, rowsize, groupsize, bytes, static_cast<int>(len), ascii);
    Check(dump != nullptr, "no dump", "", "");
    const std::string wantDump =
        ReferenceDump(prefix, prefixType, rowsize, groupsize, bytes, static_cast<int>(len), ascii);
    Check(std::string(dump) == wantDump, "dump differs", dump, wantDump);
    std::free(dump);
    // A length of 0 or less gives the empty text.
    dump = format_hex_buf(prefix.c_str(), prefixType, rowsize, groupsize, bytes, -static_cast<int>(len), ascii);
    Check(dump != nullptr && dump[0] == '\0', "a negative length gives rows", dump ? dump : "", "");
    std::free(dump);

    // Hex digits and back.
    std::vector<char> hex(2 * len + 1, '#');
    char *end = ZEL_bin2hex(hex.data(), bytes, len);
    Check(end == hex.data() + 2 * len && hex[2 * len] == '#', "bin2hex wrote the wrong length", "", "");
    for (size_t i = 0; i < len; i++) {
        int hi = hex_to_bin(hex[2 * i]), lo = hex_to_bin(hex[2 * i + 1]);
        Check(hi >= 0 && lo >= 0 && (hi << 4 | lo) == bytes[i], "bin2hex does not read back",
              std::string(hex.data(), 2 * len), "");
    }
    for (size_t i = 0; i < len; i++) {
        const char c = static_cast<char>(bytes[i]);
        int v = hex_to_bin(c);
        int want1 = (c >= '0' && c <= '9')   ? c - '0'
                    : (c >= 'a' && c <= 'f') ? c - 'a' + 10
                    : (c >= 'A' && c <= 'F') ? c - 'A' + 10
                                             : -1;
        Check(v == want1, "hex_to_bin", std::to_string(v), std::to_string(want1));
    }
    return 0;
}
