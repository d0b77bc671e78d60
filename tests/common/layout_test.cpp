// The shared records look the same to a module written in C as to the library
// written in C++, and the board's input event decodes as the key device writes it.
#include <linux/input.h>

#include <cstring>
#include <string>

#include "layout_rows.h"
#include "zel_test.h"

namespace {

const ZelLayoutRow kCxxRows[] = {ZEL_LAYOUT_ROWS};

TEST(RecordLayout, CAndCxxAgreeOnEveryField) {
    ASSERT_EQ(sizeof(kCxxRows) / sizeof(kCxxRows[0]), zel_c_layout_row_count);
    for (size_t i = 0; i < zel_c_layout_row_count; i++) {
        const ZelLayoutRow &c = zel_c_layout_rows[i];
        const ZelLayoutRow &cxx = kCxxRows[i];
        std::string what = std::string(cxx.record) + (*cxx.field ? "." : "") + cxx.field;
        EXPECT_STREQ(cxx.record, c.record);
        EXPECT_STREQ(cxx.field, c.field);
        EXPECT_EQ(cxx.offset, c.offset) << what;
        EXPECT_EQ(cxx.size, c.size) << what;
    }
}

// A key press as the board's input core writes it: 32-bit seconds and
// microseconds, type, code, value, all little-endian.
TEST(RecordLayout, BoardInputEventDecodes) {
    if (sizeof(void *) != 4) GTEST_SKIP() << "the 16-byte input event is the 32-bit target's";
    const unsigned char wire[16] = {
        0x78, 0x56, 0x34, 0x12,  // seconds 0x12345678
        0x40, 0x42, 0x0F, 0x00,  // microseconds 1000000
        0x01, 0x00,              // EV_KEY
        0x72, 0x00,              // KEY_VOLUMEDOWN
        0xFF, 0xFF, 0xFF, 0xFF,  // value -1
    };
    struct input_event ev;
    ASSERT_EQ(sizeof(wire), sizeof(ev));
    std::memcpy(&ev, wire, sizeof(ev));
    EXPECT_EQ(EV_KEY, ev.type);
    EXPECT_EQ(KEY_VOLUMEDOWN, ev.code);
    EXPECT_EQ(-1, ev.value);
    EXPECT_EQ(0x12345678, static_cast<long>(ev.input_event_sec));
    EXPECT_EQ(1000000, static_cast<long>(ev.input_event_usec));
}

}  // namespace
