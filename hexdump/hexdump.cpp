// Hex encoding and hex dumps. The row formatter is table driven: a dump of
// megabytes is one pass over the bytes with no formatted output per byte, and
// produces exactly the text of the printf conversions it stands for.
#include "zel_hex.h"

#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <sys/mman.h>

#include <utstring.h>

namespace {

constexpr char hex_asc[] = "0123456789abcdef";

// Every byte as its two hex digits, so that one load gives both.
struct HexPairs {
    std::array<char, 512> d{};
    constexpr HexPairs() {
        for (int b = 0; b < 256; ++b) {
            d[2 * b] = hex_asc[b >> 4];
            d[2 * b + 1] = hex_asc[b & 0xF];
        }
    }
};
constexpr HexPairs kHexPairs;

// Every byte as the cell "xx " of the byte form, padded to 4 bytes so that a
// cell is one aligned load and one store (the spare byte lands where the next
// cell starts).
struct HexCells {
    std::array<char, 1024> d{};
    constexpr HexCells() {
        for (int b = 0; b < 256; ++b) {
            d[4 * b] = hex_asc[b >> 4];
            d[4 * b + 1] = hex_asc[b & 0xF];
            d[4 * b + 2] = ' ';
            d[4 * b + 3] = ' ';
        }
    }
};
alignas(4) constexpr HexCells kHexCells;

// Every byte as shown in the ASCII column.
struct AsciiShown {
    std::array<char, 256> d{};
    constexpr AsciiShown() {
        for (int b = 0; b < 256; ++b) d[b] = (b >= 0x20 && b <= 0x7E) ? static_cast<char>(b) : '.';
    }
};
constexpr AsciiShown kAsciiShown;

// 32 * 3 + 2 + 32 + 1: the longest row with its ASCII part and terminator.
constexpr size_t kLineBufLen = 131;

// The longest hex part of a row: 32 bytes in groups of 2 (16 * 5 - 1).
constexpr size_t kMaxHexPart = 80;

inline char *PutPair(char *p, uint8_t b) {
    std::memcpy(p, &kHexPairs.d[2 * b], 2);
    return p + 2;
}

// The group's bytes as one number in machine byte order, most significant
// digit first: the output of "%16.16llx", "%8.8x" or "%4.4x". The size is a
// template argument so that each form is a straight run of pair stores.
template <typename Word>
inline char *PutGroup(char *p, const uint8_t *src) {
    Word v;
    std::memcpy(&v, src, sizeof(Word));
    for (int shift = 8 * (static_cast<int>(sizeof(Word)) - 1); shift >= 0; shift -= 8) {
        p = PutPair(p, static_cast<uint8_t>(v >> shift));
    }
    return p;
}

template <typename Word>
size_t FormatGroupsOf(char *p, const uint8_t *src, size_t ngroups) {
    char *start = p;
    for (size_t j = 0; j < ngroups; ++j) {
        if (j != 0) *p++ = ' ';
        p = PutGroup<Word>(p, src + j * sizeof(Word));
    }
    return static_cast<size_t>(p - start);
}

// The hex part in group form, untruncated; returns its length.
size_t FormatGroups(char *p, const uint8_t *src, size_t ngroups, int groupsize) {
    switch (groupsize) {
    case 8: return FormatGroupsOf<uint64_t>(p, src, ngroups);
    case 4: return FormatGroupsOf<uint32_t>(p, src, ngroups);
    default: return FormatGroupsOf<uint16_t>(p, src, ngroups);
    }
}

// Writes the row and returns its length (the terminator is at that index).
size_t FormatRow(const uint8_t *src, size_t len, int rowsize, int groupsize, char *linebuf, size_t linebuflen,
                 bool ascii) {
    if (rowsize != 16 && rowsize != 32) rowsize = 16;
    if (len == 0) {
        linebuf[0] = '\0';
        return 0;
    }
    const size_t n = len < static_cast<size_t>(rowsize) ? len : static_cast<size_t>(rowsize);
    const bool groups = (groupsize == 2 || groupsize == 4 || groupsize == 8) && n % static_cast<size_t>(groupsize) == 0;
    size_t lx = 0;
    size_t asciiColumn;

    if (groups) {
        const size_t ngroups = n / static_cast<size_t>(groupsize);
        const size_t full = (2 * static_cast<size_t>(groupsize) + 1) * ngroups - 1;
        // Appends stop one short of the end, cutting a group if need be.
        if (full <= linebuflen - 1) {
            lx = FormatGroups(linebuf, src, ngroups, groupsize);
        } else {
            char scratch[kMaxHexPart];
            FormatGroups(scratch, src, ngroups, groupsize);
            lx = linebuflen - 1;
            std::memcpy(linebuf, scratch, lx);
        }
        asciiColumn = (2 * static_cast<size_t>(groupsize) + 1) * ngroups + 2;
    } else {
        // Only whole "xx " cells are written, then the last blank is taken back.
        size_t cells = linebuflen / 3;
        if (cells > n) cells = n;
        char *p = linebuf;
        size_t j = 0;
        // Four-byte stores while the spare byte still falls inside the buffer.
        if (3 * cells < linebuflen) {
            for (; j < cells; ++j, p += 3) std::memcpy(p, &kHexCells.d[4 * src[j]], 4);
        }
        for (; j < cells; ++j, p += 3) std::memcpy(p, &kHexCells.d[4 * src[j]], 3);
        lx = cells != 0 ? 3 * cells - 1 : 0;
        asciiColumn = 3 * static_cast<size_t>(rowsize) + 2;
    }

    if (ascii) {
        size_t padTo = asciiColumn - 1;
        if (padTo > linebuflen - 1) padTo = linebuflen - 1;
        if (lx < padTo) {
            std::memset(linebuf + lx, ' ', padTo - lx);
            lx = padTo;
        }
        // The ASCII part stops two short of the end.
        size_t shown = lx + 2 < linebuflen ? linebuflen - 2 - lx : 0;
        if (shown > n) shown = n;
        for (size_t j = 0; j < shown; ++j) linebuf[lx + j] = kAsciiShown.d[src[j]];
        lx += shown;
    }
    linebuf[lx] = '\0';
    return lx;
}

// The offset as "%.8x" would show it: an int offset never needs more than 8 digits.
inline char *PutOffset(char *p, uint32_t off) {
    for (int shift = 24; shift >= 0; shift -= 8) p = PutPair(p, static_cast<uint8_t>(off >> shift));
    return p;
}

// "%p" is the C library's own text (its form differs between C libraries), so it
// is left to snprintf; once a row, never once a byte.
constexpr size_t kMaxAddressText = 32;

// What follows the prefix text on a dump line: address or offset, ": ", the row
// (at most kLineBufLen with its terminator), then the newline over the terminator.
constexpr size_t kMaxLineRest = kMaxAddressText + 2 + kLineBufLen;

// The dump lines: "%s%p: %s\n" or "%s%.8x: %s\n". The sink takes the prefix
// text and hands out room for the rest of the line (Begin), then takes the line
// up to its end (End); printing and collecting share every byte of it.
template <typename Sink>
void DumpRows(int prefix_type, int rowsize, int groupsize, const uint8_t *buf, int len, bool ascii, Sink &sink) {
    if (rowsize != 16 && rowsize != 32) rowsize = 16;
    for (int i = 0; i < len; i += rowsize) {
        const int rowLen = len - i < rowsize ? len - i : rowsize;
        char *p = sink.Begin();
        if (prefix_type == DUMP_PREFIX_ADDRESS) {
            int w = std::snprintf(p, kMaxAddressText, "%p", static_cast<const void *>(buf + i));
            p += (w < 0) ? 0 : (static_cast<size_t>(w) < kMaxAddressText ? w : kMaxAddressText - 1);
        } else {
            p = PutOffset(p, static_cast<uint32_t>(i));
        }
        *p++ = ':';
        *p++ = ' ';
        p += FormatRow(buf + i, static_cast<size_t>(rowLen), rowsize, groupsize, p, kLineBufLen, ascii);
        *p++ = '\n';
        sink.End(p);
        // i + rowsize could pass INT_MAX on the last row.
        if (len - i <= rowsize) break;
    }
}

// Lines to standard output, the prefix text written as it stands.
class StdoutSink {
public:
    StdoutSink(const char *prefix, size_t prefixLen) : prefix_(prefix), prefixLen_(prefixLen) {}
    char *Begin() {
        if (prefixLen_ != 0) std::fwrite(prefix_, 1, prefixLen_, stdout);
        return line_;
    }
    void End(const char *end) { std::fwrite(line_, 1, static_cast<size_t>(end - line_), stdout); }

private:
    const char *prefix_;
    size_t prefixLen_;
    char line_[kMaxLineRest];
};

// Lines appended to a growable text in place: the room is reserved in the text
// itself, so a row is written once.
class TextSink {
public:
    TextSink(UT_string *text, const char *prefix, size_t prefixLen)
        : text_(text), prefix_(prefix), prefixLen_(prefixLen) {}
    char *Begin() {
        if (prefixLen_ != 0) utstring_bincpy(text_, prefix_, prefixLen_);
        utstring_reserve(text_, kMaxLineRest + 1);
        return utstring_body(text_) + utstring_len(text_);
    }
    void End(const char *end) {
        text_->i = static_cast<size_t>(end - utstring_body(text_));
        text_->d[text_->i] = '\0';
    }

private:
    UT_string *text_;
    const char *prefix_;
    size_t prefixLen_;
};

// An upper bound of the dump's length, so that the text is reserved once.
size_t DumpLengthBound(size_t prefixLen, int rowsize, int len) {
    if (rowsize != 16 && rowsize != 32) rowsize = 16;
    const uint64_t rows =
        (static_cast<uint64_t>(len) + static_cast<uint64_t>(rowsize) - 1) / static_cast<uint64_t>(rowsize);
    // The widest row: bytes one by one with the ASCII part.
    const uint64_t perRow = prefixLen + kMaxAddressText + 2 + 4 * static_cast<uint64_t>(rowsize) + 2;
    // The last row may leave kMaxLineRest of room behind it.
    const uint64_t total = rows * perRow + kMaxLineRest + 1;
    // Beyond half the address space the reservation fails anyway, and utstring
    // would wrap adding to a larger amount.
    return total > SIZE_MAX / 2 ? SIZE_MAX / 2 : static_cast<size_t>(total);
}

// A large dump is written front to back in one pass, so most of its cost is
// the kernel handing out fresh pages one fault at a time; huge pages, where
// the system offers them on request, take a 512th of the faults.
void AdviseHugePages(char *block, size_t size) {
#ifdef MADV_HUGEPAGE
    constexpr uintptr_t kHuge = uintptr_t{2} << 20;
    if (size < 2 * kHuge) return;
    const uintptr_t start = (reinterpret_cast<uintptr_t>(block) + kHuge - 1) & ~(kHuge - 1);
    const uintptr_t end = (reinterpret_cast<uintptr_t>(block) + size) & ~(kHuge - 1);
    if (end > start) madvise(reinterpret_cast<void *>(start), end - start, MADV_HUGEPAGE);
#else
    (void)block;
    (void)size;
#endif
}

// A null prefix reads as the empty text rather than a crash: a caller's
// optional tag is easily left null.
inline const char *PrefixText(const char *prefix_str) {
    return prefix_str != nullptr ? prefix_str : "";
}

}  // namespace

char *ZEL_bin2hex(char *dst, const void *src, size_t count) {
    const auto *s = static_cast<const uint8_t *>(src);
    for (size_t i = 0; i < count; ++i) dst = PutPair(dst, s[i]);
    return dst;
}

int hex_to_bin(char ch) {
    if (ch >= '0' && ch <= '9') return ch - '0';
    if (ch >= 'a' && ch <= 'f') return ch - 'a' + 10;
    if (ch >= 'A' && ch <= 'F') return ch - 'A' + 10;
    return ZEL_HEX_NOT_A_DIGIT;
}

void hex_dump_to_buffer(const void *buf, size_t len, int rowsize, int groupsize, char *linebuf, size_t linebuflen,
                        int ascii) {
    // Like snprintf with a size of 0: there is no room even for the terminator.
    if (linebuflen == 0) return;
    FormatRow(static_cast<const uint8_t *>(buf), len, rowsize, groupsize, linebuf, linebuflen, ascii != 0);
}

void print_hex_dump(const char *prefix_str, int prefix_type, int rowsize, int groupsize, const void *buf, int len,
                    int ascii) {
    const char *prefix = PrefixText(prefix_str);
    StdoutSink sink(prefix, std::strlen(prefix));
    DumpRows(prefix_type, rowsize, groupsize, static_cast<const uint8_t *>(buf), len, ascii != 0, sink);
    std::fputs("\n", stdout);
}

void print_hex_dump_bytes(const char *prefix_str, int prefix_type, const void *buf, int len) {
    print_hex_dump(prefix_str, prefix_type, 16, 1, buf, len, 1);
}

// The rows are written once, into the block that is returned: the growable
// text's own buffer is handed over instead of being copied, which halves the
// memory a large dump touches.
char *format_hex_buf(const char *prefix_str, int prefix_type, int rowsize, int groupsize, const void *buf, int len,
                     int ascii) {
    UT_string text;
    utstring_init(&text);
    if (len > 0) {
        const char *prefix = PrefixText(prefix_str);
        const size_t prefixLen = std::strlen(prefix);
        const size_t bound = DumpLengthBound(prefixLen, rowsize, len);
        utstring_reserve(&text, bound);
        AdviseHugePages(text.d, bound);
        TextSink sink(&text, prefix, prefixLen);
        DumpRows(prefix_type, rowsize, groupsize, static_cast<const uint8_t *>(buf), len, ascii != 0, sink);
    }
    // The reservation is an upper bound; give back what the rows did not use.
    // Shrinking a block moves no bytes, and should it fail the block stays valid.
    char *body = text.d;
    auto *fitted = static_cast<char *>(std::realloc(body, text.i + 1));
    return fitted != nullptr ? fitted : body;
}
