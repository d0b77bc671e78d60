// Configuration store: real libconfig files under the test's ZEL_ROOT, the
// fallback copy, reloads, the configuration commands and concurrent readers.
#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "zel_companion.h"
#include "zel_test.h"

namespace {

using zel::test::RootPath;
using zel::test::WriteCompanionConfig;

constexpr char kConfig[] = R"(
Global: {
    ServerMode = 1;
    Log: {
        Enable = true;
        Level = 0x11F;
        LogToFile = false;
        LogToUDPServer: {
            Enable = 1;
            UdpBasePort = 9000L;
            UdpServerIp = "127.0.0.1";
        };
    };
    Huge = 5000000000L;
    Ratio = 0.5;
    Name = "first";
    Empty = "";
    List = [1, 2, 3];
};
)";

constexpr char kFallback[] = "ServerMode = 0;\nOnlyHere = 7;\n";

void LoadConfig(const std::string &text, const std::string &fallback = kFallback) {
    WriteCompanionConfig(text, fallback);
    ASSERT_EQ(0, CfgFileInit());
}

TEST(CompanionCfg, GettersAnswerDefaultsBeforeInit) {
    int err = 0;
    EXPECT_EQ(42, CfgGetIntValueV1("Global.ServerMode", 42, &err));
    EXPECT_NE(0, err);
    err = 0;
    EXPECT_EQ(43, CfgGetIntValueV2("ServerMode", 43, &err));
    EXPECT_NE(0, err);
    EXPECT_EQ(44, CfgGetIntValue("Global.ServerMode", 44));
    EXPECT_EQ(1, CfgGetBoolValue("Global.Log.Enable", 1));
    EXPECT_EQ(0, CfgGetBoolValue("Global.Log.Enable", 0));
    const char *def = "dflt";
    EXPECT_EQ(def, CfgGetStringValue("Global.Name", def));
    EXPECT_EQ(nullptr, CfgGetStringValue("Global.Name", nullptr));
}

TEST(CompanionCfg, ReadsTypedValuesThroughDottedPaths) {
    LoadConfig(kConfig);
    int err = -1;
    EXPECT_EQ(1, CfgGetIntValueV1("Global.ServerMode", 2, &err));
    EXPECT_EQ(0, err);
    EXPECT_EQ(0x11F, CfgGetIntValue("Global.Log.Level", 0));
    EXPECT_EQ(9000, CfgGetIntValue("Global.Log.LogToUDPServer.UdpBasePort", 10000));  // a 64-bit setting
    EXPECT_EQ(1, CfgGetBoolValue("Global.Log.Enable", 0));
    EXPECT_EQ(0, CfgGetBoolValue("Global.Log.LogToFile", 1));
    EXPECT_EQ(1, CfgGetBoolValue("Global.Log.LogToUDPServer.Enable", 0));  // integers read as booleans
    EXPECT_STREQ("127.0.0.1", CfgGetStringValue("Global.Log.LogToUDPServer.UdpServerIp", nullptr));
    EXPECT_STREQ("", CfgGetStringValue("Global.Empty", "dflt"));
    EXPECT_EQ(2, CfgGetIntValue("Global.List.[1]", 0));  // libconfig's element paths
}

TEST(CompanionCfg, AbsentOrMistypedKeysGiveTheDefault) {
    LoadConfig(kConfig);
    struct Case {
        const char *key;
        int err;
    };
    const Case cases[] = {
        {"Global.Missing", -ENOENT},   {"Nothing.At.All", -ENOENT}, {"Global.Log", -EINVAL},
        {"Global.Name", -EINVAL},      {"Global.Ratio", -EINVAL},   {"Global.Log.Enable", -EINVAL},
        {"Global.Huge", -ERANGE},      {"", -EINVAL},               {nullptr, -EINVAL},
        {"ServerMode", -ENOENT},  // only in the fallback copy
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.key ? c.key : "(null)");
        int err = 0;
        EXPECT_EQ(-7, CfgGetIntValueV1(c.key, -7, &err));
        EXPECT_EQ(c.err, err);
        EXPECT_EQ(-7, CfgGetIntValue(c.key, -7));
    }
    EXPECT_EQ(5, CfgGetBoolValue("Global.Name", 5));
    EXPECT_EQ(5, CfgGetBoolValue("Global.Missing", 5));
    EXPECT_EQ(5, CfgGetBoolValue(nullptr, 5));
    EXPECT_STREQ("dflt", CfgGetStringValue("Global.ServerMode", "dflt"));
    EXPECT_STREQ("dflt", CfgGetStringValue("Global.Missing", "dflt"));
    EXPECT_STREQ("dflt", CfgGetStringValue(nullptr, "dflt"));
    // The error out-parameter is optional.
    EXPECT_EQ(3, CfgGetIntValueV1("Global.Missing", 3, nullptr));
}

TEST(CompanionCfg, V2ReadsTheFallbackCopyOnly) {
    LoadConfig(kConfig);
    int err = -1;
    EXPECT_EQ(0, CfgGetIntValueV2("ServerMode", 2, &err));
    EXPECT_EQ(0, err);
    EXPECT_EQ(7, CfgGetIntValueV2("OnlyHere", 2, &err));
    EXPECT_EQ(2, CfgGetIntValueV2("Global.ServerMode", 2, &err));
    EXPECT_EQ(-ENOENT, err);
    EXPECT_EQ(2, CfgGetIntValue("OnlyHere", 2));
}

TEST(CompanionCfg, MissingOrBrokenFilesLeaveTheDefaults) {
    LoadConfig(kConfig);

    // A syntax error drops the earlier configuration.
    zel::test::WriteFile(RootPath("/etc/zel/zel.cfg"), "Global: { ServerMode = ; };\n");
    EXPECT_EQ(-EINVAL, CfgFileInit());
    int err = 0;
    EXPECT_EQ(2, CfgGetIntValueV1("Global.ServerMode", 2, &err));
    EXPECT_NE(0, err);
    EXPECT_EQ(0, CfgGetIntValueV2("ServerMode", 2, &err));  // the fallback still loaded
    EXPECT_EQ(0, err);

    ASSERT_EQ(0, ::unlink(RootPath("/etc/zel/zel.cfg").c_str()));
    ASSERT_EQ(0, ::unlink(RootPath("/etc/zel/zel.default.cfg").c_str()));
    EXPECT_EQ(-ENOENT, CfgFileInit());
    EXPECT_EQ(2, CfgGetIntValueV1("Global.ServerMode", 2, &err));
    EXPECT_NE(0, err);
    EXPECT_EQ(2, CfgGetIntValueV2("ServerMode", 2, &err));
    EXPECT_NE(0, err);
    EXPECT_STREQ("dflt", CfgGetStringValue("Global.Name", "dflt"));
}

TEST(CompanionCfg, HandedOutTextsOutliveAReload) {
    LoadConfig(kConfig);
    const char *first = CfgGetStringValue("Global.Name", nullptr);
    ASSERT_STREQ("first", first);

    std::string second = kConfig;
    second.replace(second.find("\"first\""), 7, "\"second\"");
    LoadConfig(second);
    EXPECT_STREQ("first", first);  // still readable (ASan would catch a freed text)
    EXPECT_STREQ("second", CfgGetStringValue("Global.Name", nullptr));
    EXPECT_EQ(first, CfgGetStringValue("Global.Name.Nope", first));

    ASSERT_EQ(0, ::unlink(RootPath("/etc/zel/zel.cfg").c_str()));
    EXPECT_EQ(-ENOENT, CfgFileInit());
    EXPECT_STREQ("first", first);
}

TEST(CompanionCfg, ReadersRunWhileTheFileIsReloaded) {
    std::string other = kConfig;
    other.replace(other.find("\"first\""), 7, "\"other\"");
    other.replace(other.find("ServerMode = 1"), 14, "ServerMode = 0");
    LoadConfig(kConfig);

    std::atomic<bool> stop{false};
    std::atomic<int> wrong{0};
    std::vector<std::thread> readers;
    for (int t = 0; t < 4; ++t) {
        readers.emplace_back([&] {
            while (!stop.load()) {
                const char *name = CfgGetStringValue("Global.Name", "none");
                if (std::strcmp(name, "first") != 0 && std::strcmp(name, "other") != 0) ++wrong;
                int err = 0;
                int mode = CfgGetIntValueV1("Global.ServerMode", 9, &err);
                if (err != 0 || (mode != 0 && mode != 1)) ++wrong;
                if (CfgGetBoolValue("Global.Log.Enable", 0) != 1) ++wrong;
            }
        });
    }
    for (int i = 0; i < 100; ++i) {
        WriteCompanionConfig(i % 2 ? kConfig : other);
        EXPECT_EQ(0, CfgFileInit());
    }
    stop.store(true);
    for (std::thread &t : readers) t.join();
    EXPECT_EQ(0, wrong.load());
}

TEST(CompanionCfg, GlobalEnvInitKeepsItsValues) {
    int a = 0;
    EXPECT_EQ(0, CfgGlobalEnvInit(&a, nullptr, &a, nullptr));
    EXPECT_EQ(0, CfgGlobalEnvInit(nullptr, nullptr, nullptr, nullptr));
}

TEST(CompanionCfg, SetCommandChangesTheStoreInMemory) {
    LoadConfig(kConfig);
    EXPECT_EQ(0, OnCfgMsgProcess(5, 2304, R"({"key":"Global.Log.Level","value":24})"));
    EXPECT_EQ(24, CfgGetIntValue("Global.Log.Level", 0));
    EXPECT_EQ(0, OnCfgMsgProcess(5, 2304, R"({"key":"Global.Log.Enable","value":false})"));
    EXPECT_EQ(0, CfgGetBoolValue("Global.Log.Enable", 1));
    // A new nested key, and a text that replaces an integer.
    EXPECT_EQ(0, OnCfgMsgProcess(5, 2304, R"({"key":"Global.New.Deep.Ip","value":"10.0.0.1"})"));
    EXPECT_STREQ("10.0.0.1", CfgGetStringValue("Global.New.Deep.Ip", nullptr));
    EXPECT_EQ(0, OnCfgMsgProcess(5, 2304, R"({"key":"Global.ServerMode","value":"text"})"));
    EXPECT_STREQ("text", CfgGetStringValue("Global.ServerMode", nullptr));
    EXPECT_EQ(0, OnCfgMsgProcess(0, 2304, R"({"key":"Global.Big","value":6000000000})"));
    int err = 0;
    CfgGetIntValueV1("Global.Big", 0, &err);
    EXPECT_EQ(-ERANGE, err);

    // Not written to the file: a reload brings the file's values back.
    EXPECT_EQ(0, OnCfgMsgProcess(5, 2306, ""));
    EXPECT_EQ(0x11F, CfgGetIntValue("Global.Log.Level", 0));
    EXPECT_EQ(1, CfgGetIntValue("Global.ServerMode", 0));
}

TEST(CompanionCfg, SetCommandWithoutAFileStartsAnEmptyStore) {
    ASSERT_EQ(0, ::unlink(RootPath("/etc/zel/zel.cfg").c_str()));
    EXPECT_EQ(-ENOENT, CfgFileInit());
    EXPECT_EQ(-ENOENT, OnCfgMsgProcess(5, 2305, R"({"key":"Global.Log.Level"})"));
    EXPECT_EQ(-ENODATA, OnCfgMsgProcess(5, 2307, nullptr));
    EXPECT_EQ(0, OnCfgMsgProcess(5, 2304, R"({"key":"Global.Log.Level","value":3})"));
    int err = -1;
    EXPECT_EQ(3, CfgGetIntValueV1("Global.Log.Level", 0, &err));
    EXPECT_EQ(0, err);
}

TEST(CompanionCfg, RemoveAndSaveCommands) {
    LoadConfig(kConfig);
    EXPECT_EQ(0, OnCfgMsgProcess(5, 2305, R"({"key":"Global.Log.Level"})"));
    EXPECT_EQ(-1, CfgGetIntValue("Global.Log.Level", -1));
    EXPECT_EQ(-ENOENT, OnCfgMsgProcess(5, 2305, R"({"key":"Global.Log.Level"})"));
    EXPECT_EQ(-ENOENT, OnCfgMsgProcess(5, 2305, R"({"key":"No.Such.Group"})"));
    EXPECT_EQ(0, OnCfgMsgProcess(5, 2304, R"({"key":"Global.Saved","value":77})"));

    EXPECT_EQ(0, OnCfgMsgProcess(5, 2307, ""));
    std::string saved = zel::test::ReadFile(RootPath("/etc/zel/zel.cfg"));
    EXPECT_NE(std::string::npos, saved.find("Saved")) << saved;
    EXPECT_EQ(std::string::npos, saved.find("Level")) << saved;

    ASSERT_EQ(0, CfgFileInit());
    EXPECT_EQ(77, CfgGetIntValue("Global.Saved", 0));
    EXPECT_EQ(-1, CfgGetIntValue("Global.Log.Level", -1));
    EXPECT_STREQ("127.0.0.1", CfgGetStringValue("Global.Log.LogToUDPServer.UdpServerIp", nullptr));
}

TEST(CompanionCfg, MalformedCommandsChangeNothing) {
    LoadConfig(kConfig);
    struct Case {
        int srcModId;
        int busCmd;
        const char *text;
        int result;
    };
    const Case cases[] = {
        {-1, 2304, R"({"key":"Global.ServerMode","value":0})", -EINVAL},
        {24, 2304, R"({"key":"Global.ServerMode","value":0})", -EINVAL},
        {5, 2303, R"({"key":"Global.ServerMode","value":0})", -EINVAL},
        {5, 2310, R"({"key":"Global.ServerMode","value":0})", -EINVAL},
        {5, 2308, R"({"key":"Global.ServerMode","value":0})", -ENOTSUP},
        {5, 2309, R"({"key":"Global.ServerMode","value":0})", -ENOTSUP},
        {5, 2304, nullptr, -EINVAL},
        {5, 2304, "", -EINVAL},
        {5, 2304, "not json", -EINVAL},
        {5, 2304, R"({"key":"Global.ServerMode","value":0)", -EINVAL},
        {5, 2304, R"(["Global.ServerMode", 0])", -EINVAL},
        {5, 2304, R"({"value":0})", -EINVAL},
        {5, 2304, R"({"key":"Global.ServerMode"})", -EINVAL},
        {5, 2304, R"({"key":7,"value":0})", -EINVAL},
        {5, 2304, R"({"key":"","value":0})", -EINVAL},
        {5, 2304, R"({"key":"Global.ServerMode","value":null})", -EINVAL},
        {5, 2304, R"({"key":"Global.ServerMode","value":[0]})", -EINVAL},
        {5, 2304, R"({"key":"Global.ServerMode","value":{"a":0}})", -EINVAL},
        {5, 2304, R"({"key":"Global","value":0})", -EINVAL},              // a group is kept
        {5, 2304, R"({"key":"Global.ServerMode.X","value":0})", -EINVAL}, // through a scalar
        {5, 2304, R"({"key":"Global..ServerMode","value":0})", -EINVAL},
        {5, 2304, R"({"key":"Global.9bad","value":0})", -EINVAL},
        {5, 2304, R"({"key":"Global.ServerMode","value":18446744073709551615})", -EINVAL},
        {5, 2305, R"({"key":""})", -EINVAL},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::to_string(c.srcModId) + " " + std::to_string(c.busCmd) + " " + (c.text ? c.text : "(null)"));
        EXPECT_EQ(c.result, OnCfgMsgProcess(c.srcModId, c.busCmd, c.text));
        EXPECT_EQ(1, CfgGetIntValue("Global.ServerMode", -1));
    }
    // A deeply nested text neither overflows the stack nor changes anything.
    const std::string deep = R"({"key":"Global.ServerMode","value":)" + std::string(200000, '[') +
                             std::string(200000, ']') + "}";
    EXPECT_EQ(-EINVAL, OnCfgMsgProcess(5, 2304, deep.c_str()));
    EXPECT_EQ(1, CfgGetIntValue("Global.ServerMode", -1));
}

TEST(CompanionCfg, ConcurrentCommandsAndReaders) {
    LoadConfig(kConfig);
    std::atomic<bool> stop{false};
    std::thread reader([&] {
        while (!stop.load()) {
            CfgGetStringValue("Global.Name", nullptr);
            CfgGetIntValue("Global.Counter", 0);
        }
    });
    for (int i = 0; i < 200; ++i) {
        std::string cmd = R"({"key":"Global.Counter","value":)" + std::to_string(i) + "}";
        ASSERT_EQ(0, OnCfgMsgProcess(1, 2304, cmd.c_str()));
        ASSERT_EQ(0, OnCfgMsgProcess(1, 2304, i % 2 ? R"({"key":"Global.Name","value":"a"})"
                                                    : R"({"key":"Global.Name","value":"b"})"));
    }
    stop.store(true);
    reader.join();
    EXPECT_EQ(199, CfgGetIntValue("Global.Counter", 0));
    EXPECT_STREQ("a", CfgGetStringValue("Global.Name", nullptr));
}

}  // namespace
