// Server address book: the built-in sets, sets from the configuration, the mode
// selection and the printed dump. Every case runs in a process of its own:
// the selected mode and the loaded configuration are process-wide, and the
// default set shows only where nothing has changed them.
#include <gtest/gtest.h>

#include <cerrno>
#include <string>

#include "zel_companion.h"
#include "zel_test.h"

namespace {

// Checks address lookup by index against whichever set is in force, through the calls a program
// would make. GetCurServerAddr reads the current set, SetCurrentServerMode switches it, and
// CfgFileInit lays configured addresses over the built-in ones. Cases with a configuration write
// the file first, then load it, then look addresses up, since a lookup before the load would see
// built-in values.
TEST(CompanionServer, PublishSetIsTheDefault) {
    ZEL_IN_CHILD([] {
        EXPECT_STREQ("https://api.velmora.example/log/v1/upload", GetCurServerAddr(SERVER_ADDR_LOG_UPLOAD));
        EXPECT_STREQ("https://api.velmora.example/api/v1", GetCurServerAddr(0));
        for (int index = 0; index < 5; ++index) EXPECT_NE(nullptr, GetCurServerAddr(index)) << index;
        // Indexes 0 to 4 are valid, so -1 and 5 test the two edges, and 1000 a value far outside;
        // each must give null.
        for (int index : {-1, 5, 1000}) EXPECT_EQ(nullptr, GetCurServerAddr(index)) << index;
    });
}

TEST(CompanionServer, ModesSelectTheirSets) {
    ZEL_IN_CHILD([] {
        // Indexed by the mode value itself, so the entries must stay in the order debug, test,
        // publish.
        const char *const logUpload[] = {"http://dev.api.velmora.example/log/v1/upload",
                                         "https://test.api.velmora.example/log/v1/upload",
                                         "https://api.velmora.example/log/v1/upload"};
        for (int mode : {DEBUG_MODE, TEST_MODE, PUBLISH_MODE}) {
            ASSERT_EQ(0, SetCurrentServerMode(mode));
            EXPECT_STREQ(logUpload[mode], GetCurServerAddr(SERVER_ADDR_LOG_UPLOAD)) << mode;
        }
        // Starts from a mode other than the default, so that a refused call which fell back to the
        // publish set would show as a changed address.
        ASSERT_EQ(0, SetCurrentServerMode(TEST_MODE));
        for (int mode : {-1, MAX_MODE, 99}) {
            EXPECT_EQ(-EINVAL, SetCurrentServerMode(mode)) << mode;
            EXPECT_STREQ(logUpload[TEST_MODE], GetCurServerAddr(SERVER_ADDR_LOG_UPLOAD)) << mode;
        }
    });
}

TEST(CompanionServer, ConfigurationOverridesTheBuiltInAddresses) {
    ZEL_IN_CHILD([] {
        zel::test::WriteCompanionConfig(R"(
Server: {
    Test: { LogUpload = "http://127.0.0.1:8080/up"; Api = "http://127.0.0.1:8080/api"; };
    Publish: { LogUpload = "https://logs.example.org/upload"; };
};
)");
        ASSERT_EQ(0, CfgFileInit());
        // No mode has been selected yet, so this reads the Publish block and not the Test one.
        EXPECT_STREQ("https://logs.example.org/upload", GetCurServerAddr(SERVER_ADDR_LOG_UPLOAD));
        EXPECT_STREQ("https://api.velmora.example/ota/v1/check", GetCurServerAddr(1));  // not configured
        ASSERT_EQ(0, SetCurrentServerMode(TEST_MODE));
        EXPECT_STREQ("http://127.0.0.1:8080/up", GetCurServerAddr(SERVER_ADDR_LOG_UPLOAD));
        EXPECT_STREQ("http://127.0.0.1:8080/api", GetCurServerAddr(0));
        // The fallback works per address, not per set: Test configures Api and LogUpload, yet its
        // Resource entry keeps the built-in value.
        EXPECT_STREQ("https://test.api.velmora.example/res/v1", GetCurServerAddr(2));
    });
}

TEST(CompanionServer, DumpPrintsTheCurrentSet) {
    ZEL_IN_CHILD([] {
        zel::test::WriteCompanionConfig("Server: { Debug: { Report = \"http://127.0.0.1:9/report\"; }; };\n");
        ASSERT_EQ(0, CfgFileInit());
        ASSERT_EQ(0, SetCurrentServerMode(DEBUG_MODE));
        EXPECT_EQ(0, DumpCurServerAddr("Default"));
        // A null title prints as "Current", which is how the second heading below differs from the
        // first.
        EXPECT_EQ(0, DumpCurServerAddr(nullptr));
        // Compares the whole text, so the order of entries, the column padding and any extra
        // output matter; only entry 3 comes from the configuration.
        EXPECT_EQ(
            "Default server addresses (DEBUG_MODE):\n"
            "  [0] Api       http://dev.api.velmora.example/api/v1\n"
            "  [1] Ota       http://dev.api.velmora.example/ota/v1/check\n"
            "  [2] Resource  http://dev.api.velmora.example/res/v1\n"
            "  [3] Report    http://127.0.0.1:9/report\n"
            "  [4] LogUpload http://dev.api.velmora.example/log/v1/upload\n"
            "Current server addresses (DEBUG_MODE):\n"
            "  [0] Api       http://dev.api.velmora.example/api/v1\n"
            "  [1] Ota       http://dev.api.velmora.example/ota/v1/check\n"
            "  [2] Resource  http://dev.api.velmora.example/res/v1\n"
            "  [3] Report    http://127.0.0.1:9/report\n"
            "  [4] LogUpload http://dev.api.velmora.example/log/v1/upload\n",
            zel::test::ChildConsole());
    });
}

}  // namespace
