// Configuration store: real libconfig files under the test's ZEL_ROOT, the
// fallback copy, reloads, the texts the store hands out, concurrent readers
// and forked children.
#include "cfg_fixture.h"

namespace {

using namespace zel::test::cfg;

TEST(CompanionCfg, GettersAnswerDefaultsWithNothingLoaded) {
    // In a process of its own: before CfgFileInit, or after a load that found
    // no files, nothing is loaded.
    ZEL_IN_CHILD([] {
        RemoveConfigFiles();
        // With neither file present the load itself fails, and the getters below then answer
        // -ENODATA. That code means nothing is loaded, while a key missing from a loaded
        // configuration gives -ENOENT.
        ASSERT_EQ(-ENOENT, CfgFileInit());
        int err = 0;
        EXPECT_EQ(42, CfgGetIntValueV1("Global.ServerMode", 42, &err));
        EXPECT_EQ(-ENODATA, err);
        // Cleared so that the -ENODATA checked next must come from V2 and not from the call before
        // it.
        err = 0;
        EXPECT_EQ(43, CfgGetIntValueV2("ServerMode", 43, &err));
        EXPECT_EQ(-ENODATA, err);
        EXPECT_EQ(44, CfgGetIntValue("Global.ServerMode", 44));
        EXPECT_EQ(1, CfgGetBoolValue("Global.Log.Enable", 1));
        EXPECT_EQ(0, CfgGetBoolValue("Global.Log.Enable", 0));
        const char *def = "dflt";
        // EXPECT_EQ on two char pointers compares addresses, so the caller gets its own default
        // pointer back, not a copy of the text.
        EXPECT_EQ(def, CfgGetStringValue("Global.Name", def));
        EXPECT_EQ(nullptr, CfgGetStringValue("Global.Name", nullptr));
    });
}

TEST(CompanionCfg, ReadsTypedValuesThroughDottedPaths) {
    LoadConfig(kConfig);
    // Starts non-zero to show that a successful read writes 0 instead of leaving the variable
    // alone. The defaults passed in this test differ from the stored values, so a fallback to the
    // default can't pass as a read.
    int err = -1;
    EXPECT_EQ(1, CfgGetIntValueV1("Global.ServerMode", 2, &err));
    EXPECT_EQ(0, err);
    EXPECT_EQ(0x11F, CfgGetIntValue("Global.Log.Level", 0));
    EXPECT_EQ(9000, CfgGetIntValue("Global.Log.LogToUDPServer.UdpBasePort", 10000));  // a 64-bit setting
    EXPECT_EQ(1, CfgGetBoolValue("Global.Log.Enable", 0));
    EXPECT_EQ(0, CfgGetBoolValue("Global.Log.LogToFile", 1));
    EXPECT_EQ(1, CfgGetBoolValue("Global.Log.LogToUDPServer.Enable", 0));  // integers read as booleans
    EXPECT_STREQ("127.0.0.1", CfgGetStringValue("Global.Log.LogToUDPServer.UdpServerIp", nullptr));
    // An empty text is a value like any other; only an absent or mistyped setting gives the
    // default.
    EXPECT_STREQ("", CfgGetStringValue("Global.Empty", "dflt"));
    EXPECT_EQ(2, CfgGetIntValue("Global.List.[1]", 0));  // libconfig's element paths
}

TEST(CompanionCfg, AbsentOrMistypedKeysGiveTheDefault) {
    LoadConfig(kConfig);
    struct Case {
        const char *key;
        int err;
    };
    // A path that doesn't resolve is -ENOENT. A null or empty key, or a setting that isn't an
    // integer, is -EINVAL, and an integer that doesn't fit is -ERANGE. The conversion goes one
    // way: Global.Log.Enable is refused as an integer, although integers are accepted as booleans.
    const Case cases[] = {
        {"Global.Missing", -ENOENT}, {"Nothing.At.All", -ENOENT},    {"Global.Log", -EINVAL},  {"Global.Name", -EINVAL},
        {"Global.Ratio", -EINVAL},   {"Global.Log.Enable", -EINVAL}, {"Global.Huge", -ERANGE}, {"", -EINVAL},
        {nullptr, -EINVAL},          {"ServerMode", -ENOENT},  // only in the fallback copy
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.key ? c.key : "(null)");
        int err = 0;
        EXPECT_EQ(-7, CfgGetIntValueV1(c.key, -7, &err));
        EXPECT_EQ(c.err, err);
        EXPECT_EQ(-7, CfgGetIntValue(c.key, -7));
    }
    // 5 is neither 0 nor 1, so the default must come back as given, not normalised to a truth
    // value.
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
    // The main file holds 1 under this key, yet V2 returns the default 2: it doesn't go on to the
    // main file when the fallback copy lacks the key. The last check shows the same separation the
    // other way round.
    EXPECT_EQ(2, CfgGetIntValueV2("Global.ServerMode", 2, &err));
    EXPECT_EQ(-ENOENT, err);
    EXPECT_EQ(2, CfgGetIntValue("OnlyHere", 2));
}

TEST(CompanionCfg, MissingOrBrokenFilesLeaveTheDefaults) {
    LoadConfig(kConfig);

    // A syntax error drops the earlier configuration.
    zel::test::WriteFile(RootPath("/etc/zel/zel.cfg"), "Global: { ServerMode = ; };\n");
    // The result reports the main file's error even though the fallback copy was loaded, so a
    // non-zero return doesn't mean that V2 has nothing to read.
    EXPECT_EQ(-EINVAL, CfgFileInit());
    int err = 0;
    EXPECT_EQ(2, CfgGetIntValueV1("Global.ServerMode", 2, &err));
    EXPECT_NE(0, err);
    EXPECT_EQ(0, CfgGetIntValueV2("ServerMode", 2, &err));  // the fallback still loaded
    EXPECT_EQ(0, err);

    ASSERT_EQ(0, ::unlink(RootPath("/etc/zel/zel.cfg").c_str()));
    ASSERT_EQ(0, ::unlink(RootPath("/etc/zel/zel.default.cfg").c_str()));
    EXPECT_EQ(-ENOENT, CfgFileInit());
    // err is still 0 from the V2 read above, so the non-zero value must be set by this call.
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
    // 7 is the length of the word with its two quotes (5 + 2). It must change along with the
    // searched text, or the edited file no longer parses.
    second.replace(second.find("\"first\""), 7, "\"second\"");
    LoadConfig(second);
    EXPECT_STREQ("first", first);  // still readable (ASan would catch a freed text)
    EXPECT_STREQ("second", CfgGetStringValue("Global.Name", nullptr));
    // A path that goes on below a text setting doesn't resolve, so the default comes back, here
    // the pointer handed out before the reload.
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
        // Either file's name is right at any moment; "none" would mean that a reader saw the store
        // empty between two loads. Name and mode are checked separately because a reload may fall
        // between the two calls.
        if (std::strcmp(name, "first") != 0 && std::strcmp(name, "other") != 0) ++wrong;
        int err = 0;
        int mode = CfgGetIntValueV1("Global.ServerMode", 9, &err);
        if (err != 0 || (mode != 0 && mode != 1)) ++wrong;
        if (CfgGetBoolValue("Global.Log.Enable", 0) != 1) ++wrong;
    });
    for (int i = 0; i < 100; ++i) {
        // Even rounds write the changed file, so the first round already differs from what is
        // loaded and each later one switches the values again.
        WriteCompanionConfig(i % 2 ? kConfig : other);
        EXPECT_EQ(0, CfgFileInit());
    }
    // The readers must have ended before the count is read, or a late mismatch would be missed.
    readers.Stop();
    EXPECT_EQ(0, wrong.load());
}

TEST(CompanionCfg, GlobalEnvInitKeepsItsValues) {
    int a = 0;
    // Null is accepted for some of the arguments or for all four, and the same address may be
    // passed twice.
    EXPECT_EQ(0, CfgGlobalEnvInit(&a, nullptr, &a, nullptr));
    EXPECT_EQ(0, CfgGlobalEnvInit(nullptr, nullptr, nullptr, nullptr));
}

TEST(CompanionCfg, HandedOutTextsStayValidUntilTheirSettingChangesTwice) {
    LoadConfig(kConfig);
    // Read from another key after every step, ASan would catch a freed text.
    const char *first = CfgGetStringValue("Global.Name", nullptr);
    ASSERT_STREQ("first", first);
    EXPECT_EQ(first, CfgGetStringValue("Global.Name", nullptr));  // the same value, the same text
    ASSERT_EQ(0, SetText("Global.Name", "second"));
    const char *second = CfgGetStringValue("Global.Name", nullptr);
    ASSERT_STREQ("second", second);
    EXPECT_STREQ("first", first);
    ASSERT_EQ(0, SetText("Global.Name", "first"));
    // Compared by content only: the value is back to "first", but whether the old pointer is
    // handed out again is left open.
    EXPECT_STREQ("first", CfgGetStringValue("Global.Name", nullptr));
    EXPECT_STREQ("second", second);
    EXPECT_STREQ("first", first);

    // A setting that is removed: its text outlives that remove and the next one.
    const char *ip = CfgGetStringValue("Global.Log.LogToUDPServer.UdpServerIp", nullptr);
    ASSERT_STREQ("127.0.0.1", ip);
    // Removing the group takes the nested address setting with it, so the text must survive the
    // loss of its parent too.
    ASSERT_EQ(0, Remove("Global.Log"));
    EXPECT_STREQ("127.0.0.1", ip);
    ASSERT_EQ(0, Remove("Global.Empty"));
    EXPECT_STREQ("127.0.0.1", ip);
    // And one that a reload takes away, the same.
    const char *name = CfgGetStringValue("Global.Name", nullptr);
    ASSERT_STREQ("first", name);
    WriteCompanionConfig("Global: { ServerMode = 1; };\n");
    ASSERT_EQ(0, CfgFileInit());
    EXPECT_STREQ("first", name);
    ASSERT_EQ(0, CfgFileInit());
    EXPECT_STREQ("first", name);
    EXPECT_STREQ("dflt", CfgGetStringValue("Global.Name", "dflt"));
}

TEST(CompanionCfg, HandedOutTextsStayBoundedByTheStore) {
    LoadConfig(kConfig);
    const std::string filler(10 * 1024, 'v');
    int wrong = 0;
    // One setting whose 10 KB value changes before every read.
    auto changeAndRead = [&](int i) {
        // The counter makes each value different, so each read has to deliver a new text. For i =
        // 7 the prefix is "n7-" and the expected length 3 + 10240 = 10243.
        const std::string prefix = "n" + std::to_string(i) + "-";
        if (SetText("Global.Big", prefix + filler) != 0) ++wrong;
        const char *text = CfgGetStringValue("Global.Big", "");
        if (std::strncmp(text, prefix.c_str(), prefix.size()) != 0 ||
            std::strlen(text) != prefix.size() + filler.size()) {
            ++wrong;
        }
    };
    // These rounds let the store reach its steady size before the baseline is taken, so that only
    // lasting growth counts.
    for (int i = 0; i < 100; ++i) changeAndRead(i);
    const size_t before = HeapInUse();
    for (int i = 100; i < 20100; ++i) changeAndRead(i);
    const size_t afterChanges = HeapInUse();
    // The limit of 2 MB leaves room for about 204 such texts.
    EXPECT_EQ(0, wrong);
    // Unbounded, 20,000 texts of 10 KB would be 200 MB.
    EXPECT_LT(afterChanges, before + (2u << 20)) << "grew by " << (afterChanges - before) << " bytes";

    // Settings that come and go, each read once.
    for (int i = 0; i < 5000; ++i) {
        // A new key each time: if the texts of removed settings were kept, 5,000 of them would
        // hold about 50 MB.
        const std::string key = "Global.Gone" + std::to_string(i);
        if (SetText(key, filler) != 0) ++wrong;
        if (std::strlen(CfgGetStringValue(key.c_str(), "")) != filler.size()) ++wrong;
        if (Remove(key) != 0) ++wrong;
    }
    const size_t afterRemoves = HeapInUse();
    EXPECT_EQ(0, wrong);
    EXPECT_LT(afterRemoves, afterChanges + (2u << 20)) << "grew by " << (afterRemoves - afterChanges) << " bytes";
}

TEST(CompanionCfg, StringGetterOutOfMemoryGivesTheDefault) {
    if (!zel::test::AddressSpaceCapWorks()) GTEST_SKIP() << "no address space cap in this build";
    // The cap applies to the whole process, so it is set in a child and the later tests keep their
    // memory.
    ZEL_IN_CHILD([] {
        LoadConfig(kConfig);
        const std::string big(32u << 20, 'x');
        // Stored before the cap is set, so the allocation that fails belongs to the read and not
        // to the change.
        ASSERT_EQ(0, SetText("Global.Big", big));
        ASSERT_TRUE(zel::test::CapAddressSpace(size_t{8} << 20));
        EXPECT_STREQ("dflt", CfgGetStringValue("Global.Big", "dflt"));
        // The failed read must leave the store usable: a short text and an integer are still
        // answered under the same cap.
        EXPECT_STREQ("first", CfgGetStringValue("Global.Name", "dflt"));
        EXPECT_EQ(1, CfgGetIntValue("Global.ServerMode", -1));
    });
}

TEST(CompanionCfg, ForkedChildrenUseTheStore) {
    // Children forked while other threads read, change and save: each child
    // gets, sets and saves on its own, with no exec, and must not hang on a
    // lock that a thread of the parent held at the fork.
    LoadConfig(kConfig);
    std::atomic<int> wrong{0};
    ReaderThreads busy;  // joined on a failed ASSERT too
    busy.Start(2, [&wrong] {
        if (CfgGetIntValue("Global.ServerMode", -1) != 1) ++wrong;
        if (OnCfgMsgProcess(1, 2304, R"({"key":"Global.Counter","value":3})") != 0) ++wrong;
        if (CfgGetStringValue("Global.Name", nullptr) == nullptr) ++wrong;
    });
    busy.Start(1, [&wrong] {
        if (Save() != 0) ++wrong;
    });
    // Gives the threads time to get going, so that the forks land in the middle of their calls.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    for (int i = 0; i < 30; ++i) {
        const std::string cmd = R"({"key":"Global.Child","value":)" + std::to_string(i) + "}";
        pid_t pid = ::fork();
        // The child leaves through _exit, which skips the exit handlers and buffered output it
        // inherited. Codes 10 to 13 tell which step failed: get, set, read back or save.
        if (pid == 0) {
            if (CfgGetIntValue("Global.ServerMode", -1) != 1) _exit(10);
            if (OnCfgMsgProcess(5, 2304, cmd.c_str()) != 0) _exit(11);
            // Each child sets its own number and the default is -1, so only its own change can
            // give i.
            if (CfgGetIntValue("Global.Child", -1) != i) _exit(12);
            if (Save() != 0) _exit(13);
            _exit(0);
        }
        ASSERT_GT(pid, 0) << std::strerror(errno);
        const int code = WaitForChild(pid, 30000);
        ASSERT_EQ(0, code) << "child " << i << (code < 0 ? " hung or was killed" : " failed");
    }
    busy.Stop();
    EXPECT_EQ(0, wrong.load());
    // After the saves made by the parent's thread and the children, the configuration must still
    // load and hold its value.
    ASSERT_EQ(0, CfgFileInit());
    EXPECT_EQ(1, CfgGetIntValue("Global.ServerMode", -1));
}

}  // namespace
