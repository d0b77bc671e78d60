// Hex encoding and dumps: golden rows, golden dumps on the console, and the
// collected text against what is printed.
#include <sys/mman.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <random>
#include <regex>
#include <string>
#include <vector>

#include "zel_hex.h"
#include "zel_test.h"

namespace {

// The golden group texts below are in the target's byte order.
static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "golden group texts are little-endian");

std::string Blanks(size_t n) {
    return std::string(n, ' ');
}

// Builds n consecutive values starting at first. The cast keeps the low eight bits, so the
// sequence wraps after 0xFF: Iota(256) holds each byte value once, from 0x00 to 0xFF.
std::vector<uint8_t> Iota(size_t n, uint8_t first = 0) {
    std::vector<uint8_t> v(n);
    for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(first + i);
    return v;
}

// The list takes int so that mixed literals such as 0xFF and 'h' can stand side by side without
// narrowing errors; each value is then cut to a byte.
std::vector<uint8_t> Bytes(std::initializer_list<int> l) {
    std::vector<uint8_t> v;
    for (int b : l) v.push_back(static_cast<uint8_t>(b));
    return v;
}

// Bytes placed at an odd address, so that a typed group load would be unaligned.
class OddCopy {
public:
    // One spare byte goes in front of the data. The vector's block starts at an even, aligned
    // address, so block_.data() + 1 is odd. An empty input still leaves one byte allocated, which
    // keeps get() a valid pointer.
    explicit OddCopy(const std::vector<uint8_t> &bytes) : block_(bytes.size() + 1) {
        std::copy(bytes.begin(), bytes.end(), block_.begin() + 1);
    }
    // Points into block_, so the OddCopy must outlive each use of the pointer.
    const uint8_t *get() const { return block_.data() + 1; }

private:
    std::vector<uint8_t> block_;
};

// Besides plain digits, the table holds the direct neighbours of the three accepted ranges: '/'
// and ':' around 0-9, '@' and 'G' around A-F, '`' and 'g' around a-f. The last two entries are '0'
// and 'f' with the top bit set. They are negative where char is signed, and must not be taken for
// the digit in their low seven bits.
TEST(Hex, HexToBin) {
    constexpr int kNo = ZEL_HEX_NOT_A_DIGIT;
    const struct {
        char ch;
        int value;
    } cases[] = {{'0', 0},
                 {'7', 7},
                 {'9', 9},
                 {'a', 10},
                 {'f', 15},
                 {'A', 10},
                 {'B', 11},
                 {'F', 15},
                 {'g', kNo},
                 {'G', kNo},
                 {'/', kNo},
                 {':', kNo},
                 {'@', kNo},
                 {'`', kNo},
                 {' ', kNo},
                 {'\0', kNo},
                 {'x', kNo},
                 {static_cast<char>(0xB0), kNo},
                 {static_cast<char>(0xE6), kNo}};
    for (const auto &c : cases) EXPECT_EQ(c.value, hex_to_bin(c.ch)) << "char " << int(c.ch);
}

TEST(Hex, Bin2HexWritesDigitsWithoutTerminator) {
    const uint8_t src[2] = {0x00, 0xAB};
    char dst[6] = {'#', '#', '#', '#', '#', '#'};
    // The return value is the position just past the last digit, two characters per byte, so calls
    // can be chained. The '#' filler at indices 4 and 5 shows that no terminator follows.
    EXPECT_EQ(dst + 4, ZEL_bin2hex(dst, src, 2));
    EXPECT_EQ("00ab##", std::string(dst, 6));
    // A count of zero returns dst itself and leaves the earlier text in place.
    EXPECT_EQ(dst, ZEL_bin2hex(dst, src, 0));
    EXPECT_EQ("00ab##", std::string(dst, 6));
}

// Every byte encoded and decoded again through hex_to_bin.
TEST(Hex, Bin2HexRoundTripsThroughHexToBin) {
    // All 256 values are read from an odd address and give 512 characters. The spot checks pick
    // the start, the end, and the step from 0x7F to 0x80 at text position 254, where a signed byte
    // would turn negative.
    std::vector<uint8_t> all = Iota(256);
    OddCopy src(all);
    std::string text(512, '?');
    EXPECT_EQ(&text[0] + 512, ZEL_bin2hex(&text[0], src.get(), all.size()));
    EXPECT_EQ(std::string::npos, text.find_first_not_of("0123456789abcdef"));
    EXPECT_EQ("000102", text.substr(0, 6));
    EXPECT_EQ("7f80", text.substr(0x7F * 2, 4));
    EXPECT_EQ("feff", text.substr(508, 4));
    for (size_t i = 0; i < all.size(); ++i) {
        int hi = hex_to_bin(text[2 * i]), lo = hex_to_bin(text[2 * i + 1]);
        ASSERT_EQ(all[i], hi * 16 + lo) << "byte " << i;
    }
}

// ---- one row ----------------------------------------------------------------------

struct RowCase {
    // Becomes the last part of the test's name, so it must be unique among the cases and hold only
    // letters, digits and underscores.
    const char *name;
    std::vector<uint8_t> bytes;
    int rowsize;
    int groupsize;
    // The length told to the function, not the real size of the buffer, which the test makes
    // larger. It must be at least 1, because the result is read back as a terminated string.
    size_t linebuflen;
    bool ascii;
    std::string expect;
};

// Sixteen cells of three characters less the last blank, 47 in all. A prefix of n bytes is 3 * n -
// 1 characters, so substr(0, 44) below is the row for 15 bytes.
const std::string kHex16 = "00 01 02 03 04 05 06 07 08 09 0a 0b 0c 0d 0e 0f";

// Expected texts are worked out by column. In byte form the ASCII part starts after 3 * rowsize +
// 1 characters, whatever the row holds: 49 for 16 bytes, so five bytes (14 characters) need 35
// blanks; 97 for 32 bytes, so three bytes (8 characters) need 89. In group form it follows the
// last group after two blanks. The length 131 just holds the longest row here: 97 + 32 = 129
// characters, two short of the end.
std::vector<RowCase> RowCases() {
    const std::vector<uint8_t> abc00ff = Bytes({0x41, 0x42, 0x43, 0x00, 0xFF});
    const std::vector<uint8_t> digits = Iota(16, 0x30);  // "0123456789:;<=>?"
    std::string hex32;
    // Builds the cells 40 to 5f. Two digits, a blank and the terminator fill the four characters
    // of two exactly.
    for (int b = 0x40; b < 0x60; ++b) {
        char two[4];
        std::snprintf(two, sizeof(two), "%02x ", b);
        hex32 += two;
    }
    // Drops the blank after the last cell, leaving 95 characters, so that the two blanks added in
    // the table bring the ASCII part to column 97.
    hex32.pop_back();
    // In the small-buffer cases padding and ASCII stop at different places. Padding may run up to
    // linebuflen - 1 characters: length 5 gives "41" and two blanks. ASCII stops at linebuflen -
    // 2: length 52 allows 50 characters, of which 49 are hex and padding, so one letter fits, and
    // length 53 allows two.
    return {
        {"bytes_ascii_short", abc00ff, 16, 1, 131, true, "41 42 43 00 ff" + Blanks(35) + "ABC.."},
        {"group_not_dividing_falls_back_to_bytes", abc00ff, 16, 4, 131, true, "41 42 43 00 ff" + Blanks(35) + "ABC.."},
        {"bytes_no_ascii_short", abc00ff, 16, 1, 131, false, "41 42 43 00 ff"},
        {"bytes_full_row", Iota(16), 16, 1, 131, false, kHex16},
        {"group4_full_row_ascii", digits, 16, 4, 131, true,
         "33323130 37363534 3b3a3938 3f3e3d3c" + Blanks(2) + "0123456789:;<=>?"},
        {"group8_full_row", Iota(16), 16, 8, 131, false, "0706050403020100 0f0e0d0c0b0a0908"},
        {"group8_ascii", Iota(16, 0x61), 16, 8, 131, true, "6867666564636261 706f6e6d6c6b6a69  abcdefghijklmnop"},
        {"group2_full_row", Iota(16), 16, 2, 131, false, "0100 0302 0504 0706 0908 0b0a 0d0c 0f0e"},
        {"group2_short_row_ascii", Bytes({1, 2, 'x', 'y'}), 16, 2, 131, true, "0201 7978  ..xy"},
        {"group8_not_dividing_12", Iota(12), 16, 8, 131, false, "00 01 02 03 04 05 06 07 08 09 0a 0b"},
        {"group3_is_bytes", Iota(15), 16, 3, 131, false, kHex16.substr(0, 44)},
        {"group0_is_bytes", Iota(4), 16, 0, 131, false, "00 01 02 03"},
        {"group16_is_bytes", Iota(16), 16, 16, 131, false, kHex16},
        {"negative_group_is_bytes", Iota(4), 16, -4, 131, false, "00 01 02 03"},
        {"row32_bytes_ascii", Iota(32, 0x40), 32, 1, 131, true,
         hex32 + Blanks(2) + "@ABCDEFGHIJKLMNOPQRSTUVWXYZ[\\]^_"},
        {"row32_group4", Iota(32), 32, 4, 131, false,
         "03020100 07060504 0b0a0908 0f0e0d0c 13121110 17161514 1b1a1918 1f1e1d1c"},
        {"row32_short_row_ascii_column", Bytes({'h', 'i', 0x0A}), 32, 1, 131, true, "68 69 0a" + Blanks(89) + "hi."},
        {"rowsize20_is_16", Iota(20, 0x30), 20, 1, 131, true,
         "30 31 32 33 34 35 36 37 38 39 3a 3b 3c 3d 3e 3f" + Blanks(2) + "0123456789:;<=>?"},
        {"rowsize0_is_16", Iota(20), 0, 1, 131, false, kHex16},
        {"ascii_column_edges", Bytes({0x1F, 0x20, 0x7E, 0x7F, 0x80, 0xFF}), 16, 1, 131, true,
         "1f 20 7e 7f 80 ff" + Blanks(32) + ". ~..."},
        {"empty_row", {}, 16, 1, 131, true, ""},
        // Small line buffers: whole "xx " cells only, the ASCII part two short of the end.
        {"linebuf2_bytes", abc00ff, 16, 1, 2, false, ""},
        {"linebuf3_bytes", abc00ff, 16, 1, 3, false, "41"},
        {"linebuf5_bytes_ascii", abc00ff, 16, 1, 5, true, "41  "},
        {"linebuf10_bytes_ascii", Bytes({0x41, 0x42, 0x43}), 16, 1, 10, true, "41 42 43 "},
        {"linebuf52_bytes_ascii", abc00ff, 16, 1, 52, true, "41 42 43 00 ff" + Blanks(35) + "A"},
        {"linebuf53_bytes_ascii", abc00ff, 16, 1, 53, true, "41 42 43 00 ff" + Blanks(35) + "AB"},
        {"linebuf1_anything", abc00ff, 16, 1, 1, true, ""},
        // Groups are cut at the character: the text never passes linebuflen - 1.
        {"linebuf12_group4", Iota(8, 1), 16, 4, 12, false, "04030201 08"},
        {"linebuf12_group4_ascii", Iota(8, 1), 16, 4, 12, true, "04030201 08"},
        {"linebuf1_group8", Iota(8), 16, 8, 1, false, ""},
        {"linebuf19_group4_ascii_pad_only", Iota(8, 0x41), 16, 4, 19, true, "44434241 48474645 "},
        {"linebuf23_group4_ascii", Iota(8, 0x41), 16, 4, 23, true, "44434241 48474645  AB"},
    };
}

// GoogleTest finds this overload through the argument's namespace and prints the case by its name,
// instead of a dump of the struct's raw bytes.
void PrintTo(const RowCase &c, std::ostream *os) {
    *os << c.name;
}

class HexRow : public ::testing::TestWithParam<RowCase> {};

// Runs one row of the table. The source sits at an odd address, and bytes.size() may exceed the
// row size, in which case the expected text covers the first row only.
TEST_P(HexRow, Golden) {
    const RowCase &c = GetParam();
    OddCopy src(c.bytes);
    // The buffer runs on past linebuflen so that a write beyond it shows.
    std::vector<char> line(c.linebuflen + 16, '#');
    hex_dump_to_buffer(src.get(), c.bytes.size(), c.rowsize, c.groupsize, line.data(), c.linebuflen, c.ascii);
    // Reads up to the terminator, so this also depends on one being written within linebuflen; the
    // filler around it has none.
    EXPECT_EQ(c.expect, std::string(line.data()));
    // The 16 filler characters behind linebuflen must all survive, the terminator included in what
    // may not land there.
    for (size_t i = c.linebuflen; i < line.size(); ++i) ASSERT_EQ('#', line[i]) << "written past the buffer at " << i;
}

// The generator turns the case's name into the test name, so a single row can be picked with a
// filter.
INSTANTIATE_TEST_SUITE_P(Hex, HexRow, ::testing::ValuesIn(RowCases()),
                         [](const ::testing::TestParamInfo<RowCase> &info) { return std::string(info.param.name); });

// With a length of zero there is no room even for the terminator, so nothing may be written. The
// comparison passes an explicit length of 4 because the array is not a terminated string. This is
// why the case stands outside the table.
TEST(Hex, ZeroLengthLineBufferIsLeftAlone) {
    char line[4] = {'#', '#', '#', '#'};
    const uint8_t b[2] = {1, 2};
    hex_dump_to_buffer(b, 2, 16, 1, line, 0, 1);
    EXPECT_EQ(std::string(4, '#'), std::string(line, 4));
}

// ---- whole dumps ------------------------------------------------------------

// Runs body in a child process and returns what it printed.
std::string Printed(const std::function<void()> &body) {
    ::zel::test::ChildResult r = ::zel::test::RunInChild(body);
    // A failed or crashed child is reported here, and the text it printed is still returned for
    // the caller's own comparison.
    EXPECT_EQ(0, r.exitCode);
    return r.console;
}

// Twenty bytes make one full row and one of four bytes. The short row has 11 characters of hex,
// and 38 blanks bring its ASCII part to column 49, in line with the row above. A blank line closes
// the dump.
TEST(HexDump, BytesWithOffsets) {
    std::vector<uint8_t> b = Iota(20);
    b[3] = 'A';
    std::string out = Printed([&] { print_hex_dump_bytes("", DUMP_PREFIX_OFFSET, b.data(), 20); });
    EXPECT_EQ(
        "00000000: 00 01 02 41 04 05 06 07 08 09 0a 0b 0c 0d 0e 0f  ...A............\n"
        "00000010: 10 11 12 13" +
            Blanks(38) +
            "....\n"
            "\n",
        out);
}

// One dump and its text.
struct DumpCase {
    // The fields stand in the order of the dump functions' arguments, apart from the buffer, and
    // the cases are filled in by position.
    const char *prefix;
    int type, rowsize, groupsize, len, ascii;
    std::string expect;
};

// Each printed dump ends with an extra newline after its last row, so a length of zero or below
// gives that newline alone. The fourth case asks for rows of 20 and gets rows of 16: 17 bytes put
// one byte on a second row at offset 0x10.
TEST(HexDump, GoldenDumps) {
    const DumpCase cases[] = {
        {"dev: ", DUMP_PREFIX_OFFSET, 32, 4, 40, 0,
         "dev: 00000000: 03020100 07060504 0b0a0908 0f0e0d0c 13121110 17161514 1b1a1918 1f1e1d1c\n"
         "dev: 00000020: 23222120 27262524\n\n"},
        // Every type but the address form shows offsets.
        {"", DUMP_PREFIX_NONE, 16, 2, 18, 0, "00000000: 0100 0302 0504 0706 0908 0b0a 0d0c 0f0e\n00000010: 1110\n\n"},
        {"> ", 7, 16, 8, 16, 1, "> 00000000: 0706050403020100 0f0e0d0c0b0a0908  ................\n\n"},
        {"x", DUMP_PREFIX_OFFSET, 20, 1, 17, 0, "x00000000: " + kHex16 + "\nx00000010: 10\n\n"},
        {"", DUMP_PREFIX_OFFSET, 16, 1, 0, 1, "\n"},
        {"", DUMP_PREFIX_OFFSET, 16, 1, -5, 1, "\n"},
    };
    // The shared input must be at least as long as the largest len in the table, which is 40.
    std::vector<uint8_t> b = Iota(64);
    for (const auto &c : cases) {
        SCOPED_TRACE(c.expect);
        EXPECT_EQ(c.expect,
                  Printed([&] { print_hex_dump(c.prefix, c.type, c.rowsize, c.groupsize, b.data(), c.len, c.ascii); }));
    }
}

TEST(HexDump, AddressPrefixShowsEachRowsAddress) {
    // The bytes are all lower-case letters, so the ASCII part holds no dots or blanks and the
    // regular expression can match it as a run of letters.
    std::vector<uint8_t> b(40);
    for (size_t i = 0; i < b.size(); ++i) b[i] = static_cast<uint8_t>('a' + i % 26);
    std::string out = Printed([&] { print_hex_dump("pre ", DUMP_PREFIX_ADDRESS, 16, 1, b.data(), 40, 1); });
    // Captures the address as group 1 and the ASCII text as group 4; groups 2 and 3 only serve to
    // match the hex cells.
    const std::regex row("pre (0x[0-9a-f]+): ([0-9a-f]{2}( [0-9a-f]{2})*) +([a-z]+)");
    std::vector<std::string> lines;
    // Splits at each newline and keeps empty lines. Text after the last newline would be left out.
    for (size_t start = 0, nl; (nl = out.find('\n', start)) != std::string::npos; start = nl + 1) {
        lines.push_back(out.substr(start, nl - start));
    }
    // Forty bytes give rows of 16, 16 and 8, and the closing newline gives the empty fourth line.
    ASSERT_EQ(4u, lines.size()) << out;
    EXPECT_EQ("", lines[3]);
    for (size_t k = 0; k < 3; ++k) {
        std::smatch m;
        ASSERT_TRUE(std::regex_match(lines[k], m, row)) << lines[k];
        void *addr = nullptr;
        ASSERT_EQ(1, std::sscanf(m[1].str().c_str(), "%p", &addr));
        // The child printed this address, yet it is compared with a pointer of this process. That
        // works only because the child sees the buffer at the same address.
        EXPECT_EQ(static_cast<const void *>(b.data() + 16 * k), addr);
        EXPECT_EQ(std::string(reinterpret_cast<const char *>(b.data()) + 16 * k, k < 2 ? 16 : 8), m[4].str());
        // The printable part starts at the same column on every row.
        EXPECT_EQ(static_cast<size_t>(4 + m[1].length() + 2 + 49), static_cast<size_t>(m.position(4)));
    }
}

// format_hex_buf collects exactly the rows that print_hex_dump writes.
TEST(HexDump, FormatHexBufMatchesPrintedDump) {
    // The fixed seed gives the same bytes on each run, so a failure can be repeated.
    std::mt19937 rng(7);
    std::vector<uint8_t> b(1000);
    for (auto &x : b) x = static_cast<uint8_t>(rng());
    const struct {
        const char *prefix;
        int type, rowsize, groupsize, len, ascii;
    } cases[] = {
        {"", DUMP_PREFIX_OFFSET, 16, 1, 1000, 1}, {"tag: ", DUMP_PREFIX_ADDRESS, 32, 4, 999, 1},
        {"", DUMP_PREFIX_NONE, 16, 8, 37, 0},     {"[x] ", DUMP_PREFIX_OFFSET, 32, 2, 64, 1},
        {"", DUMP_PREFIX_ADDRESS, 16, 2, 3, 0},   {"", DUMP_PREFIX_OFFSET, 24, 1, 50, 1},
        {"p", DUMP_PREFIX_OFFSET, 16, 1, 0, 1},   {"p", DUMP_PREFIX_OFFSET, 16, 1, -1, 1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::to_string(c.rowsize) + "/" + std::to_string(c.groupsize) + " len " + std::to_string(c.len));
        // Both calls run in the same child on the same buffer, so the rows with addresses can be
        // compared as text too.
        ZEL_IN_CHILD([&] {
            print_hex_dump(c.prefix, c.type, c.rowsize, c.groupsize, b.data(), c.len, c.ascii);
            // Taken right after the dump and before any check can print, so that it holds the dump
            // alone.
            std::string printed = ::zel::test::ChildConsole();
            char *text = format_hex_buf(c.prefix, c.type, c.rowsize, c.groupsize, b.data(), c.len, c.ascii);
            ASSERT_NE(nullptr, text);
            // Guards the subtraction in the next check: size() - 1 on an empty string would wrap
            // round.
            ASSERT_FALSE(printed.empty());
            // The printed dump has one newline more than the collected text. For a length of 0 or
            // -1 the dump is that newline alone and the text is empty, but still not null.
            EXPECT_EQ(printed.substr(0, printed.size() - 1), std::string(text));
            // The text is allocated for the caller, who releases it with free.
            std::free(text);
        });
    }
}

// A null prefix is the empty text, for every dump function and every length.
TEST(HexDump, NullPrefixIsEmpty) {
    const std::vector<uint8_t> b = Iota(20, 0x30);
    // The lengths stand for a full and a short row, one full row, and no row at all.
    for (int len : {20, 16, 0}) {
        SCOPED_TRACE(len);
        EXPECT_EQ(Printed([&] { print_hex_dump("", DUMP_PREFIX_OFFSET, 16, 2, b.data(), len, 1); }),
                  Printed([&] { print_hex_dump(nullptr, DUMP_PREFIX_OFFSET, 16, 2, b.data(), len, 1); }));
        EXPECT_EQ(Printed([&] { print_hex_dump_bytes("", DUMP_PREFIX_OFFSET, b.data(), len); }),
                  Printed([&] { print_hex_dump_bytes(nullptr, DUMP_PREFIX_OFFSET, b.data(), len); }));
        ZEL_IN_CHILD([&] {
            char *text = format_hex_buf(nullptr, DUMP_PREFIX_OFFSET, 16, 1, b.data(), len, 1);
            ASSERT_NE(nullptr, text);
            char *expect = format_hex_buf("", DUMP_PREFIX_OFFSET, 16, 1, b.data(), len, 1);
            EXPECT_STREQ(expect, text);
            std::free(expect);
            std::free(text);
        });
    }
    // The checks above only compare two outputs with each other, so a mistake common to both would
    // pass them. This one pins the actual text.
    EXPECT_EQ(
        "00000000: 30 31 32 33 34 35 36 37 38 39 3a 3b 3c 3d 3e 3f  0123456789:;<=>?\n"
        "00000010: 40 41 42 43" +
            Blanks(38) + "@ABC\n\n",
        Printed([&] { print_hex_dump_bytes(nullptr, DUMP_PREFIX_OFFSET, b.data(), 20); }));
}

// format_hex_buf's texts, byte for byte: short last rows in each form (a group
// that still divides the rest, one that no longer does), both widths with the
// ASCII column, offsets past 16 bits, a long prefix.
TEST(HexDump, FormatHexBufGolden) {
    // Starting at 0x40 makes all bytes printable except the last, 0x7F, which shows as a dot at
    // the end of the 64-byte case.
    const std::vector<uint8_t> bytes = Iota(64, 0x40);
    // The form is chosen anew for each row. With groups of 4 and 20 bytes, the last row has 4
    // bytes, stays one group, and its ASCII part follows after two blanks. With 22 bytes the last
    // row has 6, which 4 does not divide, so it falls back to single bytes and the ASCII part
    // moves out to column 49: 17 characters and 32 blanks.
    const DumpCase cases[] = {
        {"", DUMP_PREFIX_OFFSET, 16, 4, 20, 1,
         "00000000: 43424140 47464544 4b4a4948 4f4e4d4c  @ABCDEFGHIJKLMNO\n"
         "00000010: 53525150  PQRS\n"},
        {"", DUMP_PREFIX_OFFSET, 16, 4, 22, 1,
         "00000000: 43424140 47464544 4b4a4948 4f4e4d4c  @ABCDEFGHIJKLMNO\n"
         "00000010: 50 51 52 53 54 55" +
             Blanks(32) + "PQRSTU\n"},
        {"", DUMP_PREFIX_NONE, 16, 8, 24, 1,
         "00000000: 4746454443424140 4f4e4d4c4b4a4948  @ABCDEFGHIJKLMNO\n"
         "00000010: 5756555453525150  PQRSTUVW\n"},
        {"", DUMP_PREFIX_OFFSET, 16, 2, 17, 0,
         "00000000: 4140 4342 4544 4746 4948 4b4a 4d4c 4f4e\n"
         "00000010: 50\n"},
        {"frame #12 ", DUMP_PREFIX_OFFSET, 32, 1, 35, 1,
         "frame #12 00000000: 40 41 42 43 44 45 46 47 48 49 4a 4b 4c 4d 4e 4f "
         "50 51 52 53 54 55 56 57 58 59 5a 5b 5c 5d 5e 5f  @ABCDEFGHIJKLMNOPQRSTUVWXYZ[\\]^_\n"
         "frame #12 00000020: 60 61 62" +
             Blanks(89) + "`ab\n"},
        {"", DUMP_PREFIX_OFFSET, 32, 8, 64, 1,
         "00000000: 4746454443424140 4f4e4d4c4b4a4948 5756555453525150 5f5e5d5c5b5a5958  "
         "@ABCDEFGHIJKLMNOPQRSTUVWXYZ[\\]^_\n"
         "00000020: 6766656463626160 6f6e6d6c6b6a6968 7776757473727170 7f7e7d7c7b7a7978  "
         "`abcdefghijklmnopqrstuvwxyz{|}~.\n"},
        {"", DUMP_PREFIX_OFFSET, 16, 1, 1, 1, "00000000: 40" + Blanks(47) + "@\n"},
        {"", DUMP_PREFIX_OFFSET, 16, 1, 0, 1, ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.expect);
        char *text = format_hex_buf(c.prefix, c.type, c.rowsize, c.groupsize, bytes.data(), c.len, c.ascii);
        ASSERT_NE(nullptr, text);
        EXPECT_EQ(c.expect, std::string(text));
        std::free(text);
    }
    // Offsets keep eight digits past 16 bits.
    std::vector<uint8_t> big(0x10005, 0x7E);
    char *text = format_hex_buf("", DUMP_PREFIX_OFFSET, 16, 1, big.data(), static_cast<int>(big.size()), 1);
    ASSERT_NE(nullptr, text);
    const std::vector<std::string> lines = ::zel::test::Lines(text);
    std::free(text);
    // 0x10005 bytes are 0x1000 full rows and one of five bytes. The two rows checked next lie on
    // either side of the step from offset 0xfff0 to 0x10000.
    ASSERT_EQ(size_t{0x1001}, lines.size());
    EXPECT_EQ("0000fff0: 7e 7e 7e 7e 7e 7e 7e 7e 7e 7e 7e 7e 7e 7e 7e 7e  ~~~~~~~~~~~~~~~~", lines[0xFFF]);
    EXPECT_EQ("00010000: 7e 7e 7e 7e 7e" + Blanks(35) + "~~~~~", lines[0x1000]);
}

// A plain model of the dump, a snprintf per value as the conversions are
// written down, against the library's table-driven text: every form on random
// bytes, and one dump large enough to be built in huge pages where the
// system has them.
std::string ModelRow(const uint8_t *src, int len, int rowsize, int groupsize, bool ascii) {
    // Widths other than 16 and 32 count as 16, as the library is expected to treat them.
    if (rowsize != 16 && rowsize != 32) rowsize = 16;
    const int n = len < rowsize ? len : rowsize;
    std::string row;
    // The longest cell is a blank, 16 digits and the terminator, 18 characters.
    char cell[24];
    size_t asciiColumn;
    // Groups are used only if they divide the bytes on this row, not the row size, so the last row
    // of a dump may differ in form from those above it.
    if ((groupsize == 2 || groupsize == 4 || groupsize == 8) && n % groupsize == 0) {
        for (int g = 0; g < n / groupsize; ++g) {
            const uint8_t *p = src + g * groupsize;
            if (groupsize == 8) {
                // Copying into a typed value allows any alignment, which matters because the
                // caller passes an odd address. The value is in the machine's byte order, which is
                // what the group text shows.
                uint64_t v;
                std::memcpy(&v, p, 8);
                std::snprintf(cell, sizeof(cell), "%s%16.16llx", g ? " " : "", static_cast<unsigned long long>(v));
            } else if (groupsize == 4) {
                uint32_t v;
                std::memcpy(&v, p, 4);
                std::snprintf(cell, sizeof(cell), "%s%8.8x", g ? " " : "", v);
            } else {
                uint16_t v;
                std::memcpy(&v, p, 2);
                std::snprintf(cell, sizeof(cell), "%s%4.4x", g ? " " : "", v);
            }
            row += cell;
        }
        // Counted from one, with the number of groups really present: four groups of 4 give 9 * 4
        // + 2 = 38, so 37 characters stand before the ASCII part.
        asciiColumn = static_cast<size_t>((2 * groupsize + 1) * (n / groupsize) + 2);
    } else {
        for (int j = 0; j < n; ++j) {
            std::snprintf(cell, sizeof(cell), "%02x ", src[j]);
            row += cell;
        }
        // Removes the blank after the last cell; the check covers a row with no bytes.
        if (!row.empty()) row.pop_back();
        // Uses rowsize rather than n, so that short rows keep the ASCII part in the same column as
        // full ones.
        asciiColumn = static_cast<size_t>(3 * rowsize + 2);
    }
    if (ascii) {
        if (row.size() < asciiColumn - 1) row.append(asciiColumn - 1 - row.size(), ' ');
        for (int j = 0; j < n; ++j) row += (src[j] >= 0x20 && src[j] <= 0x7E) ? static_cast<char>(src[j]) : '.';
    }
    return row;
}

// Models the collected text, not the printed dump: there is no closing newline, and a length of
// zero or below gives an empty string. The prefix must not be null, since it is appended as it is.
std::string ModelDump(const char *prefix, int type, int rowsize, int groupsize, const uint8_t *buf, int len,
                      bool ascii) {
    // ModelRow makes the same correction for itself, but the loop below steps by rowsize and needs
    // it as well. Stepping by 7 would repeat bytes on successive rows.
    if (rowsize != 16 && rowsize != 32) rowsize = 16;
    std::string out;
    char head[64];
    for (int i = 0; i < len; i += rowsize) {
        if (type == DUMP_PREFIX_ADDRESS)
            std::snprintf(head, sizeof(head), "%p: ", static_cast<const void *>(buf + i));
        else
            std::snprintf(head, sizeof(head), "%.8x: ", static_cast<unsigned>(i));
        out += prefix;
        out += head;
        out += ModelRow(buf + i, len - i, rowsize, groupsize, ascii);
        out += '\n';
    }
    return out;
}

TEST(HexDump, FormatHexBufMatchesModel) {
    std::mt19937 rng(11);
    // The 77 bytes beyond 1 MiB keep the large dumps from ending on a full row, even after one
    // byte is given up for the odd start.
    std::vector<uint8_t> b((1 << 20) + 77);
    for (auto &x : b) x = static_cast<uint8_t>(rng());
    struct Case {
        const char *prefix;
        int type, rowsize, groupsize, len, ascii;
    };
    std::vector<Case> cases;
    // Width 7 and group size 3 stand for unsupported values, which fall back to 16 and to single
    // bytes. The lengths lie at and around the row widths, so that rows are full, one byte short,
    // or followed by a single byte.
    for (int rowsize : {16, 32, 7}) {
        for (int groupsize : {1, 2, 4, 8, 3}) {
            for (int ascii : {0, 1}) {
                for (int len : {1, 15, 16, 17, 31, 33, 64, 999}) {
                    cases.push_back({"p: ", DUMP_PREFIX_OFFSET, rowsize, groupsize, len, ascii});
                }
                cases.push_back({"", DUMP_PREFIX_ADDRESS, rowsize, groupsize, 77, ascii});
            }
        }
    }
    // The dumps start at b.data() + 1, so one byte less is available. The 76 bytes over 1 MiB
    // leave a last row of 12 for either width, which still divides into groups of 4.
    const int all = static_cast<int>(b.size()) - 1;
    cases.push_back({"", DUMP_PREFIX_OFFSET, 16, 1, all, 1});
    cases.push_back({"big ", DUMP_PREFIX_NONE, 32, 4, all, 1});
    for (const Case &c : cases) {
        SCOPED_TRACE(std::to_string(c.rowsize) + "/" + std::to_string(c.groupsize) + " ascii " +
                     std::to_string(c.ascii) + " len " + std::to_string(c.len) + " type " + std::to_string(c.type));
        char *text = format_hex_buf(c.prefix, c.type, c.rowsize, c.groupsize, b.data() + 1, c.len, c.ascii);
        ASSERT_NE(nullptr, text);
        const std::string expect =
            ModelDump(c.prefix, c.type, c.rowsize, c.groupsize, b.data() + 1, c.len, c.ascii != 0);
        // Compared as a truth value so that a failure reports a position, not megabytes of text.
        // The mismatch search needs no length for text: its terminator differs from each character
        // of expect, so the search stops there at the latest.
        EXPECT_TRUE(expect == text) << "first difference at "
                                    << std::mismatch(expect.begin(), expect.end(), text).first - expect.begin();
        std::free(text);
    }
}

constexpr int kBigLen = 16 << 20;  // 1 Mi rows, about 76 MiB of text

// The text is built in the block that is returned, so a dump needs room for
// it once: a cap that leaves room for one text but not for a second copy of it
// still gives the whole dump.
TEST(HexDump, FormatHexBufNeedsRoomForTheTextOnce) {
    // Without a working cap the second call would have plenty of memory and the test would prove
    // nothing, so it is skipped.
    if (!::zel::test::AddressSpaceCapWorks())
        GTEST_SKIP() << "an address-space cap does not take effect in this build or emulator";
    // The cap applies to the whole process, so it is set in a child, where it cannot affect later
    // tests.
    ZEL_IN_CHILD([] {
        std::vector<uint8_t> b(kBigLen, 0x41);
        char *text = format_hex_buf("", DUMP_PREFIX_OFFSET, 16, 1, b.data(), kBigLen, 1);
        ASSERT_NE(nullptr, text);
        const std::string first(text);
        // Each row is 76 characters: 10 for offset, colon and blank, 49 for hex and padding, 16
        // for ASCII and a newline. 16 MiB of input gives 1 Mi such rows.
        EXPECT_EQ(size_t{76} << 20, first.size());
        // Released before the cap is set, so that the block does not count against the second
        // call.
        std::free(text);
        // One and a half texts is 114 MiB, more than the 76 MiB of one text and less than the 152
        // MiB of two.
        ASSERT_TRUE(::zel::test::CapAddressSpace(first.size() * 3 / 2));
        text = format_hex_buf("", DUMP_PREFIX_OFFSET, 16, 1, b.data(), kBigLen, 1);
        ASSERT_NE(nullptr, text) << "no room for a copy of the text, and none needed";
        EXPECT_TRUE(first == text);
        std::free(text);
        // Everything was released: a small dump still works under the cap.
        text = format_hex_buf("", DUMP_PREFIX_OFFSET, 16, 1, b.data(), 16, 0);
        ASSERT_NE(nullptr, text);
        EXPECT_EQ("00000000: 41 41 41 41 41 41 41 41 41 41 41 41 41 41 41 41\n", std::string(text));
        std::free(text);
    });
}

TEST(HexDump, FormatHexBufNoMemoryForTextEndsProcess) {
    if (!::zel::test::AddressSpaceCapWorks())
        GTEST_SKIP() << "an address-space cap does not take effect in this build or emulator";
    ::zel::test::ChildResult r = ::zel::test::RunInChild([] {
        // The input is allocated before the cap, so that the memory that runs out is the text's
        // and not the buffer's.
        std::vector<uint8_t> b(kBigLen, 0x41);
        // 32 MiB is well below the 76 MiB the text needs.
        ASSERT_TRUE(::zel::test::CapAddressSpace(size_t{32} << 20));
        char *text = format_hex_buf("", DUMP_PREFIX_OFFSET, 16, 1, b.data(), kBigLen, 1);
        // Reached only if the call returns. The empty console expected below therefore shows that
        // the process ended inside format_hex_buf.
        std::printf("returned %p\n", static_cast<void *>(text));
    });
    // An exit status keeps only its low eight bits, so exit(-1) is seen as 255.
    EXPECT_EQ(255, r.exitCode) << "exit(-1) expected; console:\n" << r.console;
    EXPECT_EQ("", r.console);
}

}  // namespace
