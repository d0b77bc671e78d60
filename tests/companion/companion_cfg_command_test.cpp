// Configuration commands: set, remove, reload and save over the bus entry
// point, the keys they accept and refuse, and the files a save writes.
#include "cfg_fixture.h"

namespace {

using namespace zel::test::cfg;

// Commands go in through OnCfgMsgProcess, and the tests look for their effect in two places: the
// store in memory, through the CfgGet calls, and the file under the test root. Command 2304 sets a
// key, 2305 removes one, 2306 reloads and 2307 saves. Set and remove change memory alone, so a
// test that wants to know what reached the disk saves, calls CfgFileInit again and reads the
// values back. The store and the paths are shared by the whole process, so a test first brings
// both into a known state and puts back what it moved or linked.
TEST(CompanionCfg, SetCommandChangesTheStoreInMemory) {
    LoadConfig(kConfig);
    EXPECT_EQ(0, OnCfgMsgProcess(5, 2304, R"({"key":"Global.Log.Level","value":24})"));
    EXPECT_EQ(24, CfgGetIntValue("Global.Log.Level", 0));
    EXPECT_EQ(0, OnCfgMsgProcess(5, 2304, R"({"key":"Global.Log.Enable","value":false})"));
    // The default is the opposite of the expected value, so a missing key could not pass for a
    // stored false.
    EXPECT_EQ(0, CfgGetBoolValue("Global.Log.Enable", 1));
    // A new nested key, and a text that replaces an integer.
    EXPECT_EQ(0, OnCfgMsgProcess(5, 2304, R"({"key":"Global.New.Deep.Ip","value":"10.0.0.1"})"));
    EXPECT_STREQ("10.0.0.1", CfgGetStringValue("Global.New.Deep.Ip", nullptr));
    EXPECT_EQ(0, OnCfgMsgProcess(5, 2304, R"({"key":"Global.ServerMode","value":"text"})"));
    EXPECT_STREQ("text", CfgGetStringValue("Global.ServerMode", nullptr));
    EXPECT_EQ(0, OnCfgMsgProcess(0, 2304, R"({"key":"Global.Big","value":6000000000})"));
    int err = 0;
    // 6000000000 is above the int limit of 2147483647: the set stores it, and only the read as an
    // int reports -ERANGE.
    CfgGetIntValueV1("Global.Big", 0, &err);
    EXPECT_EQ(-ERANGE, err);

    // Not written to the file: a reload brings the file's values back.
    EXPECT_EQ(0, OnCfgMsgProcess(5, 2306, ""));
    // 0x11F is 287, the level in the file, where the set had put 24. ServerMode is an integer
    // again although a text had replaced it.
    EXPECT_EQ(0x11F, CfgGetIntValue("Global.Log.Level", 0));
    EXPECT_EQ(1, CfgGetIntValue("Global.ServerMode", 0));
}

TEST(CompanionCfg, SetCommandWithoutAFileStartsAnEmptyStore) {
    RemoveConfigFiles();
    EXPECT_EQ(-ENOENT, CfgFileInit());
    // These two steps must come before the first set, which creates the store: with nothing loaded
    // a remove finds no key and a save has no data.
    EXPECT_EQ(-ENOENT, OnCfgMsgProcess(5, 2305, R"({"key":"Global.Log.Level"})"));
    EXPECT_EQ(-ENODATA, OnCfgMsgProcess(5, 2307, nullptr));
    EXPECT_EQ(0, OnCfgMsgProcess(5, 2304, R"({"key":"Global.Log.Level","value":3})"));
    // Starts at -1 so that the 0 checked below can only have been written by the call.
    int err = -1;
    EXPECT_EQ(3, CfgGetIntValueV1("Global.Log.Level", 0, &err));
    EXPECT_EQ(0, err);
}

TEST(CompanionCfg, RemoveAndSaveCommands) {
    LoadConfig(kConfig);
    EXPECT_EQ(0, OnCfgMsgProcess(5, 2305, R"({"key":"Global.Log.Level"})"));
    // The default -1 is not a value the sample file holds, so getting it back means the key is
    // gone.
    EXPECT_EQ(-1, CfgGetIntValue("Global.Log.Level", -1));
    EXPECT_EQ(-ENOENT, OnCfgMsgProcess(5, 2305, R"({"key":"Global.Log.Level"})"));
    EXPECT_EQ(-ENOENT, OnCfgMsgProcess(5, 2305, R"({"key":"No.Such.Group"})"));
    EXPECT_EQ(0, OnCfgMsgProcess(5, 2304, R"({"key":"Global.Saved","value":77})"));

    EXPECT_EQ(0, OnCfgMsgProcess(5, 2307, ""));
    std::string saved = zel::test::ReadFile(RootPath("/etc/zel/zel.cfg"));
    // Neither "Saved" nor a second "Level" occurs in the sample text, so a plain search of the
    // whole file is enough for both checks.
    EXPECT_NE(std::string::npos, saved.find("Saved")) << saved;
    EXPECT_EQ(std::string::npos, saved.find("Level")) << saved;

    // Loading again shows that the parser accepts the written file, and that the remove and the
    // set came through it together with the untouched nested groups.
    ASSERT_EQ(0, CfgFileInit());
    EXPECT_EQ(77, CfgGetIntValue("Global.Saved", 0));
    EXPECT_EQ(-1, CfgGetIntValue("Global.Log.Level", -1));
    EXPECT_STREQ("127.0.0.1", CfgGetStringValue("Global.Log.LogToUDPServer.UdpServerIp", nullptr));
}

// A set creates the missing groups on the way to its key, so a refusal at a later part must not
// leave them. For Global.New.Deeper.9bad, neither New nor Deeper exists, and the last name is
// refused for its leading digit.
TEST(CompanionCfg, RefusedSetLeavesNoGroupsBehind) {
    LoadConfig(kConfig);
    // Each key is refused only at a part after the groups that do not exist yet.
    const char *const refused[] = {
        R"({"key":"Global.New.Deeper.9bad","value":1})", R"({"key":"Global.New.Deeper..Leaf","value":1})",
        R"({"key":"Global.New.[0]","value":1})",         R"({"key":"Global.Log.New.Deeper.9bad","value":"x"})",
        R"({"key":"Top.New.9bad","value":true})",
    };
    // One store serves the whole list, so a group left behind by one key would also show up in the
    // rounds after it.
    for (const char *text : refused) {
        SCOPED_TRACE(text);
        EXPECT_EQ(-EINVAL, OnCfgMsgProcess(5, 2304, text));
        for (const char *group : {"Global.New", "Global.Log.New", "Top"}) {
            int err = 0;
            // A returned default does not say why the read failed, so the error is checked too:
            // the group must be absent, not merely unreadable as an int.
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
    // The same path works with a valid last name, so the refusals above came from the names and
    // not from the missing groups.
    EXPECT_EQ(9, CfgGetIntValue("Global.New.Deeper.Ok", 0));
}

TEST(CompanionCfg, SaveThatCannotBeWrittenKeepsTheFile) {
    // A file size limit stands in for a full disk: writes past it fail with
    // EFBIG (SIGXFSZ ignored). In a child, as the limit is process-wide.
    ZEL_IN_CHILD([] {
        LoadConfig(kConfig);
        const std::string cfgPath = RootPath("/etc/zel/zel.cfg");
        const std::string before = zel::test::ReadFile(cfgPath);
        // The folder's names are kept as well as the file's text, so that a temporary file left by
        // a failed save would show.
        const std::vector<std::string> entries = zel::test::FolderEntries(RootPath("/etc/zel"));
        // The configuration in memory grows far past the limit.
        const std::string big = R"({"key":"Global.Big","value":")" + std::string(256 * 1024, 'x') + "\"}";
        ASSERT_EQ(0, OnCfgMsgProcess(5, 2304, big.c_str()));
        // Memory now says 0 while the file says 1, so the value read after the reload tells which
        // of the two was loaded.
        ASSERT_EQ(0, OnCfgMsgProcess(5, 2304, R"({"key":"Global.ServerMode","value":0})"));

        ASSERT_NE(SIG_ERR, ::signal(SIGXFSZ, SIG_IGN));
        struct rlimit old = {};
        ASSERT_EQ(0, ::getrlimit(RLIMIT_FSIZE, &old));
        struct rlimit small = old;
        // Only the soft limit goes down, and the hard limit stays, so the process may raise it
        // again without privileges. At 64 KiB the sample file would fit, but the 256 KiB value
        // can't.
        small.rlim_cur = 64 * 1024;
        ASSERT_EQ(0, ::setrlimit(RLIMIT_FSIZE, &small));
        // The result is kept and checked later, because the limit holds for any regular file the
        // process writes, and it has to be lifted before the checks do their own work.
        const int saved = OnCfgMsgProcess(5, 2307, "");
        ASSERT_EQ(0, ::setrlimit(RLIMIT_FSIZE, &old));

        // The caller gets the general -EIO, not the EFBIG of the write itself.
        EXPECT_EQ(-EIO, saved);
        const std::string after = zel::test::ReadFile(cfgPath);
        // Compared as a bool, so that a failure prints the size and not the contents, which could
        // be very long.
        EXPECT_TRUE(after == before) << "the file changed to " << after.size() << " bytes";
        EXPECT_EQ(entries, zel::test::FolderEntries(RootPath("/etc/zel")));  // no temporary file left
        // The file still loads, with the old values.
        ASSERT_EQ(0, CfgFileInit());
        EXPECT_EQ(1, CfgGetIntValue("Global.ServerMode", -1));
        EXPECT_STREQ("first", CfgGetStringValue("Global.Name", nullptr));
        int err = 0;
        CfgGetIntValueV1("Global.Big", 0, &err);
        // The big value was only in memory, so the reload dropped it. That is why it is set once
        // more before the second save.
        EXPECT_EQ(-ENOENT, err);
        // With room again the same save goes through.
        ASSERT_EQ(0, OnCfgMsgProcess(5, 2304, big.c_str()));
        EXPECT_EQ(0, OnCfgMsgProcess(5, 2307, ""));
        ASSERT_EQ(0, CfgFileInit());
        // The full length of 262144 characters comes back, so the value was not cut on its way
        // through the file.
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
    // The rows go from the outside in: source id, command number, text that is no JSON object,
    // members that are missing or of the wrong type, and last keys and values the store can't
    // take. 2308 and 2309 are known but not supported, hence -ENOTSUP, while their neighbour 2310
    // is plain -EINVAL. 18446744073709551615 is above the signed 64-bit maximum of
    // 9223372036854775807.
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
        {5, 2304, R"({"key":"Global","value":0})", -EINVAL},               // a group is kept
        {5, 2304, R"({"key":"Global.ServerMode.X","value":0})", -EINVAL},  // through a scalar
        {5, 2304, R"({"key":"Global..ServerMode","value":0})", -EINVAL},
        {5, 2304, R"({"key":"Global.9bad","value":0})", -EINVAL},
        {5, 2304, R"({"key":"Global.ServerMode","value":18446744073709551615})", -EINVAL},
        {5, 2305, R"({"key":""})", -EINVAL},
    };
    for (const Case &c : cases) {
        // A null text is replaced for the trace, as a std::string can't be joined with a null
        // pointer.
        SCOPED_TRACE(std::to_string(c.srcModId) + " " + std::to_string(c.busCmd) + " " + (c.text ? c.text : "(null)"));
        EXPECT_EQ(c.result, OnCfgMsgProcess(c.srcModId, c.busCmd, c.text));
        // Most rows try to store 0 and the default is -1, so a 1 means that the key was neither
        // changed nor lost.
        EXPECT_EQ(1, CfgGetIntValue("Global.ServerMode", -1));
    }
    // A deeply nested text neither overflows the stack nor changes anything.
    const std::string deep =
        R"({"key":"Global.ServerMode","value":)" + std::string(200000, '[') + std::string(200000, ']') + "}";
    EXPECT_EQ(-EINVAL, OnCfgMsgProcess(5, 2304, deep.c_str()));
    EXPECT_EQ(1, CfgGetIntValue("Global.ServerMode", -1));
}

TEST(CompanionCfg, ConcurrentCommandsAndReaders) {
    LoadConfig(kConfig);
    ReaderThreads reader;  // joined on a failed ASSERT too
    // The values read are ignored because they change from one moment to the next; what matters is
    // that reads overlap with the sets below.
    reader.Start(1, [] {
        CfgGetStringValue("Global.Name", nullptr);
        CfgGetIntValue("Global.Counter", 0);
    });
    for (int i = 0; i < 200; ++i) {
        std::string cmd = R"({"key":"Global.Counter","value":)" + std::to_string(i) + "}";
        ASSERT_EQ(0, OnCfgMsgProcess(1, 2304, cmd.c_str()));
        // Odd rounds write "a" and even rounds "b". The last round is 199, so the final name is
        // "a".
        ASSERT_EQ(
            0, OnCfgMsgProcess(
                   1, 2304, i % 2 ? R"({"key":"Global.Name","value":"a"})" : R"({"key":"Global.Name","value":"b"})"));
    }
    // Stop also joins the thread, so the final checks run with no reader beside them.
    reader.Stop();
    EXPECT_EQ(199, CfgGetIntValue("Global.Counter", 0));
    EXPECT_STREQ("a", CfgGetStringValue("Global.Name", nullptr));
}

TEST(CompanionCfg, CommandKeysTheFileCannotHoldAreRefused) {
    LoadConfig(kConfig);
    const std::string cfgPath = RootPath("/etc/zel/zel.cfg");
    // The baseline is the store's own output, not the sample text, because a save need not
    // reproduce the layout of a file written by hand.
    ASSERT_EQ(0, Save());
    const std::string baseline = zel::test::ReadFile(cfgPath);
    // One name over the limit of 16. The longer keys, of which NestedKey(200000) has 399999
    // characters, check that length alone causes no other failure.
    const std::string levels17 = NestedKey(17);
    const std::string levels2000 = NestedKey(2000);
    const std::string levels200000 = NestedKey(200000);
    struct Case {
        int busCmd;
        std::string key;
        const char *value;  // JSON; unused for a remove
    };
    // The value is pasted into the command as it stands, so a text carries its own quotes: "\"x\""
    // is a string and "1" a number.
    const Case cases[] = {
        // Words the parser reads as booleans, in any case.
        {2304, "Global.true", "1"},
        {2304, "Global.TRUE", "1"},
        {2304, "fAlSe", "\"x\""},
        {2304, "False.Nested.Key", "1"},
        {2305, "Global.true", nullptr},
        // Separators of libconfig's own paths inside a name.
        {2304, "Global.Log.Level/x", "5"},       // would write Global.Log.Level
        {2304, "Global.ServerMode:x", "\"t\""},  // would drop Global.ServerMode
        {2304, "Global/Log.Level", "5"},
        {2304, "Global.Name:Sub", "\"t\""},
        {2305, "Global:nothing", nullptr},  // would remove all of Global
        {2305, "Global.Log/Level", nullptr},
        {2305, "Global.Log.Level:x", nullptr},
        // Other characters, other first characters, empty names.
        {2304, "_a", "1"},
        {2304, "Global.-x", "1"},
        {2304, "Global.9x", "1"},
        {2304, "Global.a b", "1"},
        {2304, "Global.\xc3\xa9t\xc3\xa9", "1"},
        {2304, "Global.Log[0]", "1"},
        {2304, ".Global.ServerMode", "0"},
        {2304, "Global.ServerMode.", "0"},
        {2304, "Global..ServerMode", "0"},
        {2304, ".", "0"},
        {2305, "Global..Log", nullptr},
        {2305, "Global.Log.", nullptr},
        {2305, ".Global", nullptr},
        {2305, "Global.List.[1]", nullptr},
        // Deeper than 16 names.
        {2304, levels17, "1"},
        {2304, levels2000, "1"},
        {2304, levels200000, "1"},
        {2305, levels17, nullptr},
        {2305, "Global." + NestedKey(200000), nullptr},
    };
    for (const Case &c : cases) {
        // The key is cut to 40 characters and its full length added, or the longest ones would
        // flood the output.
        SCOPED_TRACE(std::to_string(c.busCmd) + " " + c.key.substr(0, 40) + " (" + std::to_string(c.key.size()) + ")");
        const std::string cmd =
            c.busCmd == 2305 ? R"({"key":")" + c.key + "\"}" : R"({"key":")" + c.key + R"(","value":)" + c.value + "}";
        // Each row starts from a fresh sample, so what one command might have changed can't hide
        // or cause a failure in the next.
        LoadConfig(kConfig);
        EXPECT_EQ(-EINVAL, OnCfgMsgProcess(5, c.busCmd, cmd.c_str()));
        // Nothing changed in memory: the next save writes the same file, which loads.
        EXPECT_EQ(0, Save());
        // Comparing the whole file also catches a change to a key that the command did not name,
        // such as Global.Log.Level for "Global.Log.Level/x".
        EXPECT_EQ(baseline, zel::test::ReadFile(cfgPath));
        EXPECT_EQ(0, CfgFileInit());
        EXPECT_EQ(0x11F, CfgGetIntValue("Global.Log.Level", 0));
    }
}

// The accepting side of the rules: 16 names are still allowed, a name may begin with a letter or
// '*', and a boolean word is refused only as the whole name, so Truth, falsey and True1 pass.
TEST(CompanionCfg, CommandKeysWithinTheRulesRoundTrip) {
    LoadConfig(kConfig);
    const std::string deepest = NestedKey(16);
    struct Case {
        std::string key;
        int value;
    };
    const Case cases[] = {
        {deepest, 16},        {"Global.*x-y_z9", 1}, {"*", 2}, {"Global.Truth", 3},
        {"Global.falsey", 4}, {"Global.True1", 5},   {"Z", 6},
    };
    for (const Case &c : cases) {
        const std::string cmd = R"({"key":")" + c.key + R"(","value":)" + std::to_string(c.value) + "}";
        EXPECT_EQ(0, OnCfgMsgProcess(5, 2304, cmd.c_str())) << c.key;
    }
    // The round trip through the file is the point here, since a name that memory accepts is of no
    // use if the parser then refuses the saved file.
    ASSERT_EQ(0, Save());
    ASSERT_EQ(0, CfgFileInit());
    for (const Case &c : cases) {
        int err = -1;
        EXPECT_EQ(c.value, CfgGetIntValueV1(c.key.c_str(), 0, &err)) << c.key;
        EXPECT_EQ(0, err) << c.key;
    }
    // A remove takes the same keys, and a group with everything in it.
    EXPECT_EQ(0, Remove(deepest));
    // Removing a group takes its members along, so the key below it is -ENOENT afterwards, while
    // its neighbour ServerMode stays.
    EXPECT_EQ(0, Remove("Global.Log"));
    EXPECT_EQ(-ENOENT, Remove("Global.Log.Level"));
    EXPECT_EQ(1, CfgGetIntValue("Global.ServerMode", 0));
    // Removing the deepest leaf left its 15 enclosing groups in place, so "a" is still there to be
    // removed.
    EXPECT_EQ(0, Remove("a"));
    EXPECT_EQ(-1, CfgGetIntValue("a", -1));
}

TEST(CompanionCfg, SaveThatWouldNotLoadKeepsTheFile) {
    // libconfig reads a number too large for a double as infinite and would
    // write it back as a word its parser refuses.
    LoadConfig(std::string(kConfig) + "Far = 1e999;\n");
    const std::string cfgPath = RootPath("/etc/zel/zel.cfg");
    const std::string before = zel::test::ReadFile(cfgPath);
    const std::vector<std::string> entries = zel::test::FolderEntries(RootPath("/etc/zel"));
    // This makes memory differ from the file, so a save that replaced the file in spite of the
    // error would be noticed.
    ASSERT_EQ(0, OnCfgMsgProcess(5, 2304, R"({"key":"Global.Saved","value":1})"));
    // The fault lies in the data and not in the writing, hence -EINVAL where a failed write gives
    // -EIO.
    EXPECT_EQ(-EINVAL, Save());
    EXPECT_EQ(before, zel::test::ReadFile(cfgPath));
    EXPECT_EQ(entries, zel::test::FolderEntries(RootPath("/etc/zel")));  // no temporary file left
    ASSERT_EQ(0, CfgFileInit());
    // The old file still loads, although the number it holds is the one that can't be saved.
    EXPECT_EQ(1, CfgGetIntValue("Global.ServerMode", -1));

    // With the number put right the save goes through.
    ASSERT_EQ(0, OnCfgMsgProcess(5, 2304, R"({"key":"Far","value":2.5})"));
    EXPECT_EQ(0, Save());
    ASSERT_EQ(0, CfgFileInit());
    EXPECT_NE(std::string::npos, zel::test::ReadFile(cfgPath).find("Far = 2.5;"));

    // A set refuses a number that the file would bring back infinite.
    EXPECT_EQ(-EINVAL, OnCfgMsgProcess(5, 2304, R"({"key":"Global.Ratio","value":1.7976931348623157e308})"));
    // The number refused above is the largest finite double, so a set judges a number by what the
    // file would give back, not by whether it is finite on arrival. 1e300 is far enough below the
    // limit to pass.
    EXPECT_EQ(0, OnCfgMsgProcess(5, 2304, R"({"key":"Global.Other","value":1e300})"));
    ASSERT_EQ(0, Save());
    const std::string saved = zel::test::ReadFile(cfgPath);
    EXPECT_NE(std::string::npos, saved.find("Ratio = 0.5;")) << saved;
    EXPECT_EQ(0, CfgFileInit());
}

TEST(CompanionCfg, SaveKeepsTheFilesPermissionBits) {
    const std::string cfgPath = RootPath("/etc/zel/zel.cfg");
    // 0400 has no write bit even for the owner, and a save must still succeed and leave the mode
    // as it was.
    for (int mode : {0600, 0640, 0664, 0400}) {
        SCOPED_TRACE(mode);
        LoadConfig(kConfig);
        ASSERT_EQ(0, ::chmod(cfgPath.c_str(), static_cast<mode_t>(mode)));
        // The mode doubles as the saved value, so it differs in each round: 0600 is stored as 384.
        // Reading it back shows that this round's save reached the file.
        const std::string cmd = R"({"key":"Global.Saved","value":)" + std::to_string(mode) + "}";
        ASSERT_EQ(0, OnCfgMsgProcess(5, 2304, cmd.c_str()));
        ASSERT_EQ(0, Save());
        EXPECT_EQ(mode, ModeOf(cfgPath));
        ASSERT_EQ(0, CfgFileInit());
        EXPECT_EQ(mode, CfgGetIntValue("Global.Saved", 0));
    }
    ASSERT_EQ(0, ::chmod(cfgPath.c_str(), 0644));

    // A file that is not there yet is made readable by all, whatever the umask.
    RemoveConfigFiles();
    EXPECT_EQ(-ENOENT, CfgFileInit());
    ASSERT_EQ(0, OnCfgMsgProcess(5, 2304, R"({"key":"Global.New","value":1})"));
    // With this mask a plain create with 0644 would end up as 0600, so the mode checked below has
    // to be set apart from the create.
    mode_t oldMask = ::umask(077);
    // An ASSERT would return from the test here and leave the strict umask in force for the tests
    // that follow.
    EXPECT_EQ(0, Save());
    ::umask(oldMask);
    EXPECT_EQ(0644, ModeOf(cfgPath));
    ASSERT_EQ(0, CfgFileInit());
    EXPECT_EQ(1, CfgGetIntValue("Global.New", 0));
}

TEST(CompanionCfg, SaveKeepsTheFilesOwner) {
    if (::geteuid() != 0) GTEST_SKIP() << "only root may give a file to another owner";
    LoadConfig(kConfig);
    const std::string cfgPath = RootPath("/etc/zel/zel.cfg");
    // The two ids differ from each other, so a save that mixed up owner and group would fail the
    // checks.
    ASSERT_EQ(0, ::chown(cfgPath.c_str(), 4321, 4322));
    ASSERT_EQ(0, ::chmod(cfgPath.c_str(), 0640));
    ASSERT_EQ(0, OnCfgMsgProcess(5, 2304, R"({"key":"Global.Saved","value":1})"));
    ASSERT_EQ(0, Save());
    struct stat st = {};
    ASSERT_EQ(0, ::stat(cfgPath.c_str(), &st));
    EXPECT_EQ(4321u, st.st_uid);
    EXPECT_EQ(4322u, st.st_gid);
    // The mask drops the file type bits of st_mode and keeps the permission bits.
    EXPECT_EQ(0640u, st.st_mode & 07777);
}

TEST(CompanionCfg, SaveWritesThroughSymbolicLinks) {
    // /etc/zel/zel.cfg -> ../../mnt/UDISK/link.cfg -> <root>/mnt/UDISK/cfg/zel.cfg
    const std::string cfgPath = RootPath("/etc/zel/zel.cfg");
    const std::string middle = RootPath("/mnt/UDISK/link.cfg");
    const std::string dataDir = RootPath("/mnt/UDISK/cfg");
    const std::string real = dataDir + "/zel.cfg";
    ASSERT_EQ(0, ::mkdir(dataDir.c_str(), 0755));
    zel::test::WriteFile(real, kConfig);
    ASSERT_EQ(0, ::chmod(real.c_str(), 0600));
    // A zel.cfg must be there when the test starts, and it has to go first, because symlink fails
    // on a name that exists.
    ASSERT_EQ(0, ::unlink(cfgPath.c_str()));
    ASSERT_EQ(0, ::symlink(real.c_str(), middle.c_str()));
    // A relative target counts from the folder of the link, /etc/zel, so a save has to resolve it
    // from there and not from the working folder.
    ASSERT_EQ(0, ::symlink("../../mnt/UDISK/link.cfg", cfgPath.c_str()));
    // Both lists are taken with the links in place, so that a later difference can only be
    // something a save added or removed.
    const std::vector<std::string> etcEntries = zel::test::FolderEntries(RootPath("/etc/zel"));
    const std::vector<std::string> udiskEntries = zel::test::FolderEntries(RootPath("/mnt/UDISK"));

    ASSERT_EQ(0, CfgFileInit());
    ASSERT_EQ(0, OnCfgMsgProcess(5, 2304, R"({"key":"Global.Saved","value":5})"));
    EXPECT_EQ(0, Save());
    // A save that renamed its new file over this path would turn the link into a plain file and
    // leave the real one with the old text.
    EXPECT_TRUE(IsLink(cfgPath));
    EXPECT_EQ("../../mnt/UDISK/link.cfg", LinkTarget(cfgPath));
    EXPECT_EQ(real, LinkTarget(middle));
    EXPECT_NE(std::string::npos, zel::test::ReadFile(real).find("Saved")) << zel::test::ReadFile(real);
    EXPECT_EQ(0600, ModeOf(real));
    EXPECT_EQ(etcEntries, zel::test::FolderEntries(RootPath("/etc/zel")));
    EXPECT_EQ(udiskEntries, zel::test::FolderEntries(RootPath("/mnt/UDISK")));
    EXPECT_EQ(std::vector<std::string>{"zel.cfg"}, zel::test::FolderEntries(dataDir));  // no temporary file left
    ASSERT_EQ(0, CfgFileInit());
    EXPECT_EQ(5, CfgGetIntValue("Global.Saved", 0));

    // A link to a file that is not there yet: the file is made where the link points.
    ASSERT_EQ(0, ::unlink(real.c_str()));
    // The store in memory is still whole, so it can write the file anew.
    EXPECT_EQ(0, Save());
    EXPECT_TRUE(IsLink(cfgPath));
    EXPECT_TRUE(IsLink(middle));
    // The deleted file had 0600, but with no file there is no mode to keep, and the default for a
    // new one applies.
    EXPECT_EQ(0644, ModeOf(real));
    ASSERT_EQ(0, CfgFileInit());
    EXPECT_EQ(5, CfgGetIntValue("Global.Saved", 0));

    // Links in a circle: nothing is written.
    ASSERT_EQ(0, ::unlink(middle.c_str()));
    // The middle link now points back to zel.cfg, which points to the middle link, so following
    // them reaches no file.
    ASSERT_EQ(0, ::symlink(cfgPath.c_str(), middle.c_str()));
    EXPECT_EQ(-ELOOP, Save());
    EXPECT_EQ(cfgPath, LinkTarget(middle));
    EXPECT_EQ("../../mnt/UDISK/link.cfg", LinkTarget(cfgPath));

    // The folder must be empty before rmdir, and zel.cfg becomes a plain file again for the tests
    // that follow.
    ASSERT_EQ(0, ::unlink(cfgPath.c_str()));
    ASSERT_EQ(0, ::unlink(middle.c_str()));
    ASSERT_EQ(0, ::unlink(real.c_str()));
    ASSERT_EQ(0, ::rmdir(dataDir.c_str()));
    zel::test::WriteFile(cfgPath, kConfig);
}

TEST(CompanionCfg, SaveIntoAMissingFolderIsENOENT) {
    LoadConfig(kConfig);
    const std::string folder = RootPath("/etc/zel");
    const std::string away = RootPath("/etc/zel.away");
    // The folder is moved and not deleted, so its files come back unchanged with the second
    // rename.
    ASSERT_EQ(0, ::rename(folder.c_str(), away.c_str()));
    EXPECT_EQ(-ENOENT, Save());
    // The save must not create the folder by itself; one with a file in it would also make the
    // rename back fail.
    EXPECT_FALSE(zel::test::FileExists(folder));
    ASSERT_EQ(0, ::rename(away.c_str(), folder.c_str()));
    // The same store saves once the folder is back, so the failed attempt cost nothing in memory.
    EXPECT_EQ(0, Save());
}

}  // namespace
