// The start-up banner: its exact shape, and the pointer width of the build that
// formats it (32 on the board).
#include <cstring>
#include <regex>
#include <string>

#include "Framework/libuvEngine/libuv_dbus_internal.h"
#include "zel_test.h"

namespace {

constexpr int kBuildBits = static_cast<int>(sizeof(void *) * 8);

std::string Banner(const char *tag, const char *version) {
    char buf[512];
    int n = DBusFormatBanner(buf, sizeof(buf), tag, version);
    EXPECT_GT(n, 0);
    EXPECT_LT(n, static_cast<int>(sizeof(buf)));
    EXPECT_EQ(static_cast<size_t>(n), std::strlen(buf));
    return buf;
}

// "<tag> Ver:<version> (Build: <__DATE__> <__TIME__>  GCC Ver:<__VERSION__>) With <n>(bits) OS\n"
const std::regex kShape(
    R"(^(.*) Ver:(.*) \(Build: ((Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec) [ 123][0-9] [0-9]{4}) )"
    R"(([0-2][0-9]:[0-5][0-9]:[0-5][0-9])  GCC Ver:(.*)\) With ([0-9]+)\(bits\) OS\n$)");

TEST(Banner, HasTheExactShape) {
    const std::string text = Banner("alarm", "V1.4.2-r7 (beta)");
    std::smatch m;
    ASSERT_TRUE(std::regex_match(text, m, kShape)) << text;
    EXPECT_EQ("alarm", m[1].str());
    EXPECT_EQ("V1.4.2-r7 (beta)", m[2].str());
    // Same compiler for the library and this test.
    EXPECT_EQ(__VERSION__, m[6].str());
    EXPECT_EQ(std::to_string(kBuildBits), m[7].str());
    // One line, the newline its last character.
    EXPECT_EQ(text.find('\n'), text.size() - 1);
}

TEST(Banner, ReportsThePointerWidthOfTheBuild) {
    std::smatch m;
    const std::string text = Banner("wifi", "1.0");
    ASSERT_TRUE(std::regex_match(text, m, kShape)) << text;
    const int bits = std::stoi(m[7].str());
    EXPECT_EQ(kBuildBits, bits);
#if defined(__arm__) && !defined(__aarch64__)
    EXPECT_EQ(32, bits) << "the board is a 32-bit target";
#elif defined(__x86_64__) || defined(__aarch64__)
    EXPECT_EQ(64, bits);
#endif
}

TEST(Banner, MissingTagAndVersionLeaveTheirPlacesEmpty) {
    std::smatch m;
    const std::string text = Banner(nullptr, nullptr);
    ASSERT_TRUE(std::regex_match(text, m, kShape)) << text;
    EXPECT_EQ("", m[1].str());
    EXPECT_EQ("", m[2].str());
}

TEST(Banner, SmallBufferTruncatesAndReportsTheFullLength) {
    const std::string full = Banner("controller", "2.0");
    char small[12];
    std::memset(small, 'x', sizeof(small));
    int n = DBusFormatBanner(small, sizeof(small), "controller", "2.0");
    EXPECT_EQ(static_cast<int>(full.size()), n);
    EXPECT_EQ(full.substr(0, sizeof(small) - 1), std::string(small));
}

}  // namespace
