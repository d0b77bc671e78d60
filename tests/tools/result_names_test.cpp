// The result-code names: their values (which never change), the tools' table
// of them, and the docs, which must name only codes that exist and give each
// name its own number.
#include <curl/curl.h>
#include <dirent.h>
#include <gtest/gtest.h>
#include <uv.h>

#include <cerrno>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "tools/result_names.h"
#include "zel_result.h"

namespace {

using zel::tools::kResultNames;
using zel::tools::ResultText;

// Where a code comes from a library underneath, the name is that library's
// value.
static_assert(ZEL_JSON_INVALID == -EINVAL && ZEL_JSON_OUT_OF_RANGE == -ERANGE && ZEL_JSON_UNSUPPORTED == -ENOTSUP &&
                  ZEL_JSON_NO_MEMORY == -ENOMEM,
              "the converter's codes are negated errno values");
static_assert(ZEL_FIFO_INVALID == -EINVAL && ZEL_FIFO_NO_MEMORY == -ENOMEM,
              "the FIFO's codes are negated errno values");
static_assert(ZEL_TIMER_NO_LOOP == UV_EINVAL, "AlarmTimerInit's NULL loop is libuv's UV_EINVAL");
static_assert(ZEL_INET_TIMED_OUT == -CURLE_OPERATION_TIMEDOUT && ZEL_INET_WRITE_ERROR == -CURLE_WRITE_ERROR &&
                  ZEL_INET_TOO_LARGE == -CURLE_FILESIZE_EXCEEDED && ZEL_INET_UNWATCHED == -CURLE_FAILED_INIT &&
                  ZEL_INET_UNKNOWN_HOST == -CURLE_COULDNT_RESOLVE_HOST &&
                  ZEL_INET_CONNECT_FAILED == -CURLE_COULDNT_CONNECT &&
                  ZEL_INET_PEER_UNTRUSTED == -CURLE_PEER_FAILED_VERIFICATION &&
                  ZEL_INET_INIT_NO_MEMORY == CURLE_OUT_OF_MEMORY,
              "the transfer reports carry libcurl's codes, negated");

std::string ReadFile(const std::string &path) {
    std::ifstream in(path);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

std::vector<std::string> Lines(const std::string &text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

const std::string kHeader = std::string(ZEL_SOURCE_DIR) + "/include/zel_result.h";

// Name -> value, from the tools' table (the values are the header's macros).
std::map<std::string, int> Values() {
    std::map<std::string, int> values;
    for (const auto &r : kResultNames) values[r.name] = r.code;
    return values;
}

std::set<int> Codes() {
    std::set<int> codes;
    for (const auto &r : kResultNames) codes.insert(r.code);
    return codes;
}

// Each name of the header, with the comment of its line.
std::vector<std::pair<std::string, std::string>> HeaderNames() {
    const std::regex define(R"(^#define (ZEL_[A-Z0-9_]+)\s+\S+\s*(?:/\*(.*)\*/)?\s*$)");
    std::vector<std::pair<std::string, std::string>> names;
    for (const std::string &line : Lines(ReadFile(kHeader))) {
        std::smatch m;
        if (std::regex_match(line, m, define)) names.emplace_back(m[1], m[2]);
    }
    return names;
}

std::string Family(const std::string &name) {
    const size_t second = name.find('_', 4);
    return name.substr(0, second);
}

// The values of the public interface: a change here breaks modules built
// against an older header.
TEST(ResultNames, ValuesStayAsTheyAre) {
    const std::map<std::string, int> expected = {
        {"ZEL_OK", 0},
        {"ZEL_BUS_BAD_ARGUMENT", -1},
        {"ZEL_BUS_NO_SESSION_BUS", -3},
        {"ZEL_BUS_NAME_NOT_OWNED", -5},
        {"ZEL_BUS_WATCH_REFUSED", -6},
        {"ZEL_BUS_TIMEOUT_REFUSED", -7},
        {"ZEL_BUS_MATCH_REFUSED", -8},
        {"ZEL_BUS_FILTER_REFUSED", -9},
        {"ZEL_BUS_NO_MEMORY", -20},
        {"ZEL_BUS_SEND_TOO_LONG", -1},
        {"ZEL_BUS_NO_SUCH_MODULE", -10},
        {"ZEL_BUS_NOT_QUEUED", -11},
        {"ZEL_BUS_BROADCAST_TOO_LONG", -12},
        {"ZEL_BUS_SERVER_MODE_NO_ANSWER", -2},
        {"ZEL_BUS_SERVER_MODE_NOT_A_NUMBER", -1013},
        {"ZEL_BUS_WORKDAY_BAD_DAY", -1},
        {"ZEL_BUS_WORKDAY_NO_CALENDAR", -31},
        {"ZEL_BUS_WORKDAY_OTHER_YEAR", -2},
        {"ZEL_JSON_INVALID", -22},
        {"ZEL_JSON_OUT_OF_RANGE", -34},
        {"ZEL_JSON_UNSUPPORTED", -95},
        {"ZEL_JSON_NO_MEMORY", -12},
        {"ZEL_INET_BAD_ARGUMENT", -1},
        {"ZEL_INET_UNWATCHED", -2},
        {"ZEL_INET_UNKNOWN_HOST", -6},
        {"ZEL_INET_CONNECT_FAILED", -7},
        {"ZEL_INET_NO_HANDLE", -20},
        {"ZEL_INET_WRITE_ERROR", -23},
        {"ZEL_INET_TIMED_OUT", -28},
        {"ZEL_INET_MAIL_FAILED", -33},
        {"ZEL_INET_UPLOAD_FAILED", -34},
        {"ZEL_INET_PEER_UNTRUSTED", -60},
        {"ZEL_INET_TOO_LARGE", -63},
        {"ZEL_INET_INIT_NO_MEMORY", 27},
        {"ZEL_LOG_BAD_ARGUMENT", -1},
        {"ZEL_LOG_NO_ARCHIVE", -29},
        {"ZEL_LOG_UPLOAD_BAD_ADDRESS", -1},
        {"ZEL_LOG_UPLOAD_NO_HANDLE", -20},
        {"ZEL_LOG_UPLOAD_FAILED", -34},
        {"ZEL_TIMER_INVALID", -1},
        {"ZEL_TIMER_NOT_FOUND", -2},
        {"ZEL_TIMER_NO_MEMORY", -20},
        {"ZEL_TIMER_NO_LOOP", -22},
        {"ZEL_SKINS_REGISTER_FAILED", -1014},
        {"ZEL_FIFO_INVALID", -22},
        {"ZEL_FIFO_NO_MEMORY", -12},
        {"ZEL_HEX_NOT_A_DIGIT", -1},
    };
    EXPECT_EQ(expected, Values());
}

// The tools' table holds every name of the header, once.
TEST(ResultNames, TheToolsTableHoldsEveryNameOfTheHeader) {
    const auto names = HeaderNames();
    ASSERT_GT(names.size(), 40u) << kHeader;
    std::set<std::string> inHeader;
    for (const auto &[name, comment] : names) {
        if (name == "ZEL_RESULT_H") continue;
        inHeader.insert(name);
        EXPECT_FALSE(comment.empty()) << name << " has no comment";
    }
    std::set<std::string> inTable;
    for (const auto &r : kResultNames) EXPECT_TRUE(inTable.insert(r.name).second) << r.name << " twice";
    EXPECT_EQ(inHeader, inTable);
}

// The header's notes on shared numbers are right: a name said to share a
// number has it, and each number the opening comment lists is used by two
// families.
TEST(ResultNames, TheHeadersNotesOnSharedNumbersHold) {
    const auto values = Values();
    const std::regex isClause(R"((-\d+):? is (?:also )?([^)]*))");
    const std::regex name(R"(ZEL_[A-Z0-9_]+)");
    const std::regex leadingNumber(R"(^\s*(-\d+):)");
    int checked = 0;
    for (const auto &[own, comment] : HeaderNames()) {
        if (own == "ZEL_RESULT_H") continue;
        std::string rest = comment;
        std::smatch m;
        // "-6 is ZEL_X ...": the names of the clause have that number.
        if (std::regex_search(comment, m, isClause)) {
            const int number = std::stoi(m[1]);
            const std::string clause = m[2];
            for (std::sregex_iterator it(clause.begin(), clause.end(), name), end; it != end; ++it, ++checked) {
                ASSERT_TRUE(values.count(it->str())) << own << ": " << it->str();
                EXPECT_EQ(number, values.at(it->str())) << own << ": " << comment;
            }
            rest = std::string(m.prefix()) + std::string(m.suffix());
        }
        // Any other result name in the comment shares the line's number.
        for (std::sregex_iterator it(rest.begin(), rest.end(), name), end; it != end; ++it, ++checked) {
            if (!values.count(it->str())) continue;
            EXPECT_EQ(values.at(own), values.at(it->str())) << own << ": " << comment;
        }
        // "-1: ..." opens the comment of a name defined as another.
        if (std::regex_search(comment, m, leadingNumber)) {
            EXPECT_EQ(std::stoi(m[1]), values.at(own)) << own << ": " << comment;
        }
    }
    EXPECT_GT(checked, 20);

    const std::string header = ReadFile(kHeader);
    std::smatch m;
    ASSERT_TRUE(std::regex_search(header, m, std::regex(R"(families \(([-0-9, and]+) do\))"))) << kHeader;
    const std::string listed = m[1];
    int numbers = 0;
    const std::regex number(R"(-\d+)");
    for (std::sregex_iterator it(listed.begin(), listed.end(), number), end; it != end; ++it) {
        std::set<std::string> families;
        for (const auto &r : kResultNames) {
            if (r.code == std::stoi(it->str())) families.insert(Family(r.name));
        }
        EXPECT_GE(families.size(), 2u) << it->str();
        numbers++;
    }
    EXPECT_EQ(6, numbers) << listed;
}

// A code is named in the groups of the call that returned it, and a number
// without a name there is printed alone.
TEST(ResultNames, TextGivesTheNameOfTheCallsGroup) {
    using namespace zel::tools;
    const struct {
        int code;
        unsigned groups;
        const char *text;
    } cases[] = {
        {-5, kBusStart, "-5 (ZEL_BUS_NAME_NOT_OWNED)"},
        {-1, kBusStart, "-1 (ZEL_BUS_BAD_ARGUMENT)"},
        {-1, kBusSend, "-1 (ZEL_BUS_SEND_TOO_LONG)"},
        {-20, kBusSend, "-20 (ZEL_BUS_NO_MEMORY)"},
        {-20, kBusStart, "-20 (ZEL_BUS_NO_MEMORY)"},
        {-12, kBusSend, "-12 (ZEL_BUS_BROADCAST_TOO_LONG)"},
        {-12, kBusSend | kJson, "-12 (ZEL_BUS_BROADCAST_TOO_LONG or ZEL_JSON_NO_MEMORY)"},
        {-22, kJson, "-22 (ZEL_JSON_INVALID)"},
        {-22, kBusSend, "-22"},
        {-2, kWorkday, "-2 (ZEL_BUS_WORKDAY_OTHER_YEAR)"},
        {-2, kTimer, "-2 (ZEL_TIMER_NOT_FOUND)"},
        {-28, kInet, "-28 (ZEL_INET_TIMED_OUT)"},
        {-34, kLog, "-34 (ZEL_LOG_UPLOAD_FAILED)"},
        {-1014, kSkins, "-1014 (ZEL_SKINS_REGISTER_FAILED)"},
        {0, kFifo, "0 (ZEL_OK)"},
        {-77, kAllGroups, "-77"},
        {-6, 0, "-6"},
    };
    for (const auto &c : cases) EXPECT_EQ(c.text, ResultText(c.code, c.groups)) << c.code << " in " << c.groups;
}

std::vector<std::string> DocPages() {
    const std::string dir = std::string(ZEL_SOURCE_DIR) + "/docs";
    std::vector<std::string> pages;
    if (DIR *d = ::opendir(dir.c_str())) {
        while (dirent *e = ::readdir(d)) {
            const std::string n = e->d_name;
            if (n.size() > 3 && n.compare(n.size() - 3, 3, ".md") == 0) pages.push_back(dir + "/" + n);
        }
        ::closedir(d);
    }
    return pages;
}

// Every code in the first column of a docs table has a name, and a name
// written next to a number (in a table or in the text) is that number's.
TEST(ResultNames, TheDocsNameOnlyCodesThatExistWithTheirOwnNumbers) {
    const auto values = Values();
    const auto codes = Codes();
    const std::regex firstCell(R"(^\| (-\d+)\b([^|]*)\|)");
    const std::regex named(R"((^|[^0-9A-Za-z_x-])(-?\d+),? \(?`?(ZEL_[A-Z0-9_]+)`?)");
    const std::regex resultFamily(R"(ZEL_(OK|(BUS|JSON|INET|LOG|TIMER|SKINS|FIFO|HEX)_[A-Z0-9_]+))");
    const auto pages = DocPages();
    ASSERT_GT(pages.size(), 5u);
    int rows = 0, pairs = 0;
    for (const std::string &page : pages) {
        const auto lines = Lines(ReadFile(page));
        for (size_t i = 0; i < lines.size(); i++) {
            const std::string &line = lines[i];
            const std::string where = page + ":" + std::to_string(i + 1);
            std::smatch m;
            if (std::regex_search(line, m, firstCell)) {
                rows++;
                EXPECT_TRUE(codes.count(std::stoi(m[1]))) << where << ": " << m[1] << " has no name in zel_result.h";
            }
            for (std::sregex_iterator it(line.begin(), line.end(), named), end; it != end; ++it) {
                const std::string name = (*it)[3];
                if (!values.count(name)) {
                    // A result family's name next to a number is a result name.
                    if (std::regex_match(name, resultFamily)) ADD_FAILURE() << where << ": " << name << " is unknown";
                    continue;
                }
                pairs++;
                EXPECT_EQ(std::stoi((*it)[2]), values.at(name)) << where << ": " << it->str();
            }
        }
    }
    EXPECT_GT(rows, 30);
    EXPECT_GT(pairs, 40);
}

}  // namespace
