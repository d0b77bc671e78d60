// Level tables, the filter and mask rules, and what the entry points queue.
#include <string>
#include <vector>

#include "log_test_util.h"

namespace zel::test {
namespace {

// One expected answer of the two level lookups: LogLeveToString gives the name, LogLevelToStr the
// letter.
struct LevelRow {
    uint32_t level;
    const char *name;
    const char *letter;
};

TEST(LogLevels, NamesAndLettersOfEveryLevel) {
    // The lookups match the whole value, not single bits: 0x003 (Fatal and Error together) comes
    // back as "Unknown" and "?", while 0xFFFFFFFF has a row of its own. Level 0 has a name but
    // shares the fallback letter.
    const LevelRow rows[] = {
        {0x000, "LOG_Close", "?"}, {0x001, "LOG_Fatal", "F"}, {0x002, "LOG_Error", "E"},   {0x004, "LOG_Warn", "W"},
        {0x008, "LOG_Debug", "D"}, {0x010, "LOG_Info", "I"},  {0x020, "LOG_Test", "T"},    {0x040, "LOG_Call", "C"},
        {0x080, "LOG_Devp", "V"},  {0x100, "LOG_Step", "S"},  {0x200, "LOG_Unknown", "U"}, {0xFFFFFFFF, "LOG_All", "A"},
        {0x003, "Unknown", "?"},   {0x400, "Unknown", "?"},   {0x11F, "Unknown", "?"},     {0x80000000, "Unknown", "?"},
    };
    for (const LevelRow &r : rows) {
        EXPECT_STREQ(r.name, LogLeveToString(r.level)) << std::hex << r.level;
        EXPECT_STREQ(r.letter, LogLevelToStr(r.level)) << std::hex << r.level;
    }
}

TEST(LogLevels, EnableLogLevelAddsAndRemovesBits) {
    ZEL_IN_CHILD([] {
        // Adding level 0 changes no bit, so the call just returns the current mask. Each later
        // step builds on the mask the step before left, so their order matters.
        EXPECT_EQ(0x11F, ZEL_EnableLogLevel(0, 1)) << "initial mask";
        EXPECT_EQ(0x19F, ZEL_EnableLogLevel(LOG_Devp, 1));
        EXPECT_EQ(0x11F, ZEL_EnableLogLevel(LOG_Devp, -1));
        EXPECT_EQ(0x11E, ZEL_EnableLogLevel(LOG_Fatal, 0)) << "0 removes as well";
        // Starts from 0x11E: the 5 adds like a 1, bringing back 0x001 and setting 0x020 and 0x040,
        // which gives 0x17F.
        EXPECT_EQ(0x11F | 0x60, ZEL_EnableLogLevel(LOG_Fatal | LOG_Test | LOG_Call, 5));
    });
}

// What each entry point queues, read straight off the queue (the output thread
// is not started).
struct Queued {
    int level;
    int withHeader;
    int printed;
    std::string text;
};

// Copies the items in list order and leaves them queued. It takes no lock, so nothing else may log
// or drain the queue meanwhile.
std::vector<Queued> TakeQueue() {
    std::vector<Queued> all;
    for (LogItem *i = g_pLogItemList; i != nullptr; i = i->next) {
        // Built from textLen, so a NUL counted into the length would show up in the comparison.
        all.push_back({i->level, i->withHeader, i->printed, std::string(i->text, i->textLen)});
    }
    return all;
}

TEST(LogFront, NothingPassesTheFilterBeforeInit) {
    ZEL_IN_CHILD([] {
        ZEL_LOG(LOG_Error, "before init\n");
        ZEL_LOG_UNTAG(LOG_Error, "before init\n");
        EXPECT_EQ(0u, QueuedItems());
        ZEL_LogRawString(LOG_Error, "raw before init\n");
        EXPECT_EQ(1u, QueuedItems()) << "the string calls bypass the switch";
    });
}

TEST(LogFront, FilterMaskAndSwitch) {
    ZEL_IN_CHILD([] {
        InitLog("");
        ZEL_LOG(LOG_Close, "close\n");
        for (int level : {LOG_Test, LOG_Call, LOG_Devp, LOG_Unknown}) ZEL_LOG(level, "filtered %d\n", level);
        EXPECT_EQ(0u, QueuedItems()) << "level 0 and the bits outside 0x11F never pass";

        ZEL_LOG(LOG_Error, "error %s %d\n", "x", 7);
        // 0x020 | 0x010 meets the mask 0x11F in 0x010. The item keeps both bits as its level.
        ZEL_LOG(LOG_Test | LOG_Info, "multi\n");  // one bit in the mask is enough
        ZEL_LOG_UNTAG(LOG_Warn, "untagged");
        ZEL_EnableLogLevel(LOG_Devp, 1);
        ZEL_LOG(LOG_Devp, "devp\n");

        ZEL_DisableLogOut();
        ZEL_LOG(LOG_Error, "off\n");
        ZEL_LOG_UNTAG(LOG_Error, "off\n");
        // Level 0 passes here although ZEL_LOG dropped it above: the string calls skip the mask as
        // well as the switch.
        ZEL_LogRawString(LOG_Close, "raw");
        ZEL_LogStrWithoutPrint(LOG_Error, "quiet\n");
        ZEL_EnableLogOut();
        ZEL_LOG(LOG_Step, "on again\n");

        std::vector<Queued> q = TakeQueue();
        // Must stop the test on a mismatch, because the loop below indexes expected by the size of
        // q.
        ASSERT_EQ(7u, q.size());
        const Queued expected[] = {
            {LOG_Error, 1, 0, "error x 7\n"}, {LOG_Test | LOG_Info, 1, 0, "multi\n"},
            {LOG_Warn, 0, 0, "untagged"},     {LOG_Devp, 1, 0, "devp\n"},
            {LOG_Close, 1, 0, "raw"},         {LOG_Error, 1, 1, "quiet\n"},
            {LOG_Step, 1, 0, "on again\n"},
        };
        for (size_t i = 0; i < q.size(); i++) {
            EXPECT_EQ(expected[i].level, q[i].level) << i;
            EXPECT_EQ(expected[i].withHeader, q[i].withHeader) << i;
            EXPECT_EQ(expected[i].printed, q[i].printed) << i;
            EXPECT_EQ(expected[i].text, q[i].text) << i;
        }
    });
}

TEST(LogFront, LongMessagesAreQueuedWhole) {
    ZEL_IN_CHILD([] {
        InitLog("");
        // Lengths on both sides of 512. The brackets of the second call add two characters, so 510
        // becomes exactly 512 there.
        for (size_t len : {510u, 511u, 512u, 513u, 100000u}) {
            std::string big(len, 'a');
            // A marker in the middle, so that a lost or shifted piece shows in the comparison.
            big[len / 2] = 'b';
            ZEL_LOG(LOG_Error, "%s", big.c_str());
            ZEL_LOG_UNTAG(LOG_Error, "<%s>", big.c_str());
        }
        // A NUL from "%c" ends the text, in the short and the long path.
        ZEL_LOG(LOG_Error, "a%cb\n", 0);
        ZEL_LOG(LOG_Error, "%s%c%s", std::string(600, 'c').c_str(), 0, "tail");
        std::vector<Queued> q = TakeQueue();
        // Five lengths with two calls each fill 0 to 9; the two NUL messages are 10 and 11.
        ASSERT_EQ(12u, q.size());
        EXPECT_EQ("a", q[10].text);
        EXPECT_EQ(std::string(600, 'c'), q[11].text);
        size_t i = 0;
        for (size_t len : {510u, 511u, 512u, 513u, 100000u}) {
            std::string big(len, 'a');
            big[len / 2] = 'b';
            EXPECT_EQ(big, q[i++].text) << len;
            EXPECT_EQ("<" + big + ">", q[i++].text) << len;
        }
    });
}

TEST(LogFront, PrefixMacroNamesFileFunctionAndLine) {
    ZEL_IN_CHILD([] {
        InitLog("");
        // The LOG_EX call must stay on the very next line, or the expected number is wrong.
        int line = __LINE__ + 1;
        LOG_EX(LOG_Error, "value %d\n", 42);
        std::vector<Queued> q = TakeQueue();
        ASSERT_EQ(1u, q.size());
        // The function is operator() because the macro expands inside the lambda. The prefix is
        // part of the queued text itself.
        EXPECT_EQ("[log_front_test.cpp] - operator()(" + std::to_string(line) + "):value 42\n", q[0].text);
    });
}

}  // namespace
}  // namespace zel::test
