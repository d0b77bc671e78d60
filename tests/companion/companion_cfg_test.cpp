// Configuration store: real libconfig files under the test's ZEL_ROOT, the
// fallback copy, reloads, the configuration commands and concurrent readers.
#include <gtest/gtest.h>

#include <dirent.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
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

// Removes both configuration files, whichever of them is there.
void RemoveConfigFiles() {
    for (const char *file : {"/etc/zel/zel.cfg", "/etc/zel/zel.default.cfg"}) {
        ::unlink(RootPath(file).c_str());
        ASSERT_FALSE(zel::test::FileExists(RootPath(file))) << file;
    }
}

// Reader threads that are stopped and joined on every way out of a test, a
// failed ASSERT included: a thread still joinable when destroyed would end
// the whole binary in std::terminate.
class ReaderThreads {
public:
    ReaderThreads() = default;
    ReaderThreads(const ReaderThreads &) = delete;
    ReaderThreads &operator=(const ReaderThreads &) = delete;
    ~ReaderThreads() { Stop(); }

    // Starts `count` threads, each running body until Stop.
    template <typename F>
    void Start(int count, F body) {
        for (int t = 0; t < count; ++t) {
            threads_.emplace_back([this, body] {
                while (!stop_.load()) body();
            });
        }
    }
    void Stop() {
        stop_.store(true);
        for (std::thread &t : threads_) {
            if (t.joinable()) t.join();
        }
    }

private:
    std::atomic<bool> stop_{false};
    std::vector<std::thread> threads_;
};

TEST(CompanionCfg, GettersAnswerDefaultsWithNothingLoaded) {
    // In a process of its own: before CfgFileInit, or after a load that found
    // no files, nothing is loaded.
    ZEL_IN_CHILD([] {
        RemoveConfigFiles();
        ASSERT_EQ(-ENOENT, CfgFileInit());
        int err = 0;
        EXPECT_EQ(42, CfgGetIntValueV1("Global.ServerMode", 42, &err));
        EXPECT_EQ(-ENODATA, err);
        err = 0;
        EXPECT_EQ(43, CfgGetIntValueV2("ServerMode", 43, &err));
        EXPECT_EQ(-ENODATA, err);
        EXPECT_EQ(44, CfgGetIntValue("Global.ServerMode", 44));
        EXPECT_EQ(1, CfgGetBoolValue("Global.Log.Enable", 1));
        EXPECT_EQ(0, CfgGetBoolValue("Global.Log.Enable", 0));
        const char *def = "dflt";
        EXPECT_EQ(def, CfgGetStringValue("Global.Name", def));
        EXPECT_EQ(nullptr, CfgGetStringValue("Global.Name", nullptr));
    });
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

    std::atomic<int> wrong{0};
    ReaderThreads readers;
    readers.Start(4, [&wrong] {
        const char *name = CfgGetStringValue("Global.Name", "none");
        if (std::strcmp(name, "first") != 0 && std::strcmp(name, "other") != 0) ++wrong;
        int err = 0;
        int mode = CfgGetIntValueV1("Global.ServerMode", 9, &err);
        if (err != 0 || (mode != 0 && mode != 1)) ++wrong;
        if (CfgGetBoolValue("Global.Log.Enable", 0) != 1) ++wrong;
    });
    for (int i = 0; i < 100; ++i) {
        WriteCompanionConfig(i % 2 ? kConfig : other);
        EXPECT_EQ(0, CfgFileInit());
    }
    readers.Stop();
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
    RemoveConfigFiles();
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

TEST(CompanionCfg, RefusedSetLeavesNoGroupsBehind) {
    LoadConfig(kConfig);
    // Each key is refused only at a part after the groups that do not exist yet.
    const char *const refused[] = {
        R"({"key":"Global.New.Deeper.9bad","value":1})",
        R"({"key":"Global.New.Deeper..Leaf","value":1})",
        R"({"key":"Global.New.[0]","value":1})",
        R"({"key":"Global.Log.New.Deeper.9bad","value":"x"})",
        R"({"key":"Top.New.9bad","value":true})",
    };
    for (const char *text : refused) {
        SCOPED_TRACE(text);
        EXPECT_EQ(-EINVAL, OnCfgMsgProcess(5, 2304, text));
        for (const char *group : {"Global.New", "Global.Log.New", "Top"}) {
            int err = 0;
            EXPECT_EQ(-3, CfgGetIntValueV1(group, -3, &err)) << group;
            EXPECT_EQ(-ENOENT, err) << group;
        }
    }
    // The groups they went through are untouched.
    EXPECT_EQ(0x11F, CfgGetIntValue("Global.Log.Level", 0));
    EXPECT_STREQ("127.0.0.1", CfgGetStringValue("Global.Log.LogToUDPServer.UdpServerIp", nullptr));

    // Nor does a save write empty groups.
    ASSERT_EQ(0, OnCfgMsgProcess(5, 2307, ""));
    std::string saved = zel::test::ReadFile(RootPath("/etc/zel/zel.cfg"));
    EXPECT_EQ(std::string::npos, saved.find("New")) << saved;
    EXPECT_EQ(std::string::npos, saved.find("Top")) << saved;
    ASSERT_EQ(0, CfgFileInit());
    EXPECT_EQ(0x11F, CfgGetIntValue("Global.Log.Level", 0));

    // A valid key through the same new groups still creates them.
    EXPECT_EQ(0, OnCfgMsgProcess(5, 2304, R"({"key":"Global.New.Deeper.Ok","value":9})"));
    EXPECT_EQ(9, CfgGetIntValue("Global.New.Deeper.Ok", 0));
}

TEST(CompanionCfg, SaveThatCannotBeWrittenKeepsTheFile) {
    // A file size limit stands in for a full disk: writes past it fail with
    // EFBIG (SIGXFSZ ignored). In a child, as the limit is process-wide.
    ZEL_IN_CHILD([] {
        LoadConfig(kConfig);
        const std::string cfgPath = RootPath("/etc/zel/zel.cfg");
        const std::string before = zel::test::ReadFile(cfgPath);
        const std::vector<std::string> entries = zel::test::FolderEntries(RootPath("/etc/zel"));
        // The configuration in memory grows far past the limit.
        const std::string big = R"({"key":"Global.Big","value":")" + std::string(256 * 1024, 'x') + "\"}";
        ASSERT_EQ(0, OnCfgMsgProcess(5, 2304, big.c_str()));
        ASSERT_EQ(0, OnCfgMsgProcess(5, 2304, R"({"key":"Global.ServerMode","value":0})"));

        ASSERT_NE(SIG_ERR, ::signal(SIGXFSZ, SIG_IGN));
        struct rlimit old = {};
        ASSERT_EQ(0, ::getrlimit(RLIMIT_FSIZE, &old));
        struct rlimit small = old;
        small.rlim_cur = 64 * 1024;
        ASSERT_EQ(0, ::setrlimit(RLIMIT_FSIZE, &small));
        const int saved = OnCfgMsgProcess(5, 2307, "");
        ASSERT_EQ(0, ::setrlimit(RLIMIT_FSIZE, &old));

        EXPECT_EQ(-EIO, saved);
        const std::string after = zel::test::ReadFile(cfgPath);
        EXPECT_TRUE(after == before) << "the file changed to " << after.size() << " bytes";
        EXPECT_EQ(entries, zel::test::FolderEntries(RootPath("/etc/zel")));  // no temporary file left
        // The file still loads, with the old values.
        ASSERT_EQ(0, CfgFileInit());
        EXPECT_EQ(1, CfgGetIntValue("Global.ServerMode", -1));
        EXPECT_STREQ("first", CfgGetStringValue("Global.Name", nullptr));
        int err = 0;
        CfgGetIntValueV1("Global.Big", 0, &err);
        EXPECT_EQ(-ENOENT, err);
        // With room again the same save goes through.
        ASSERT_EQ(0, OnCfgMsgProcess(5, 2304, big.c_str()));
        EXPECT_EQ(0, OnCfgMsgProcess(5, 2307, ""));
        ASSERT_EQ(0, CfgFileInit());
        EXPECT_EQ(256u * 1024u, std::strlen(CfgGetStringValue("Global.Big", "")));
        EXPECT_EQ(entries, zel::test::FolderEntries(RootPath("/etc/zel")));
    });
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
    ReaderThreads reader;  // joined on a failed ASSERT too
    reader.Start(1, [] {
        CfgGetStringValue("Global.Name", nullptr);
        CfgGetIntValue("Global.Counter", 0);
    });
    for (int i = 0; i < 200; ++i) {
        std::string cmd = R"({"key":"Global.Counter","value":)" + std::to_string(i) + "}";
        ASSERT_EQ(0, OnCfgMsgProcess(1, 2304, cmd.c_str()));
        ASSERT_EQ(0, OnCfgMsgProcess(1, 2304, i % 2 ? R"({"key":"Global.Name","value":"a"})"
                                                    : R"({"key":"Global.Name","value":"b"})"));
    }
    reader.Stop();
    EXPECT_EQ(199, CfgGetIntValue("Global.Counter", 0));
    EXPECT_STREQ("a", CfgGetStringValue("Global.Name", nullptr));
}

}  // namespace
