// What the bus test programs and the suites agree on: the pattern texts that
// travel, their hash, and the escaping of texts in event lines.
//
// Event lines start with kEventMark, so that they are found even when the
// log's console output shares the same standard output.
#ifndef ZEL_TESTS_BUS_PROTOCOL_H
#define ZEL_TESTS_BUS_PROTOCOL_H

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace zel::bustest {

inline constexpr const char kEventMark[] = "@@ ";

// n bytes of printable ASCII, the same for every program: byte i is
// 'a' + (i * 7 + i / 26) % 26.
inline std::string PatternText(size_t n) {
    std::string s(n, 'a');
    for (size_t i = 0; i < n; i++) s[i] = static_cast<char>('a' + (i * 7 + i / 26) % 26);
    return s;
}

// 64-bit FNV-1a.
inline uint64_t TextHash(const char *p, size_t n) {
    uint64_t h = 1469598103934665603ULL;
    for (size_t i = 0; i < n; i++) {
        h ^= static_cast<unsigned char>(p[i]);
        h *= 1099511628211ULL;
    }
    return h;
}

inline std::string HashHex(const char *p, size_t n) {
    char buf[24];
    std::snprintf(buf, sizeof(buf), "%016llx", static_cast<unsigned long long>(TextHash(p, n)));
    return buf;
}

// A text as one blank-free word: bytes outside '!'..'~' and '%' become %XX;
// "" becomes "%".
inline std::string Escape(const std::string &text) {
    if (text.empty()) return "%";
    std::string out;
    for (unsigned char c : text) {
        if (c > ' ' && c <= '~' && c != '%') {
            out += static_cast<char>(c);
        } else {
            char buf[4];
            std::snprintf(buf, sizeof(buf), "%%%02X", c);
            out += buf;
        }
    }
    return out;
}

inline int HexVal(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

inline std::string Unescape(const std::string &word) {
    if (word == "%") return "";
    std::string out;
    for (size_t i = 0; i < word.size(); i++) {
        if (word[i] == '%' && i + 2 < word.size() && HexVal(word[i + 1]) >= 0 && HexVal(word[i + 2]) >= 0) {
            out += static_cast<char>(HexVal(word[i + 1]) * 16 + HexVal(word[i + 2]));
            i += 2;
        } else {
            out += word[i];
        }
    }
    return out;
}

// A text given on a command line, as the programs decode it:
//   -         no text (a null pointer)
//   s:WORD    WORD unescaped (see Escape)
//   n:N       PatternText(N)
//   x:HEX     the bytes written in hex (for texts that are not UTF-8)
// Returns false for "-".
inline bool DecodeTextArg(const std::string &word, std::string *text) {
    if (word == "-") return false;
    if (word.rfind("s:", 0) == 0) {
        *text = Unescape(word.substr(2));
    } else if (word.rfind("n:", 0) == 0) {
        *text = PatternText(std::strtoul(word.c_str() + 2, nullptr, 10));
    } else if (word.rfind("x:", 0) == 0) {
        text->clear();
        for (size_t i = 2; i + 1 < word.size(); i += 2) {
            text->push_back(static_cast<char>(HexVal(word[i]) * 16 + HexVal(word[i + 1])));
        }
    } else {
        *text = word;
    }
    return true;
}

}  // namespace zel::bustest

#endif  // ZEL_TESTS_BUS_PROTOCOL_H
