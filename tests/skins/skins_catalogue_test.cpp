// The host skin catalogue: what SkinsDefaultSize and SkinsItemById give for
// the catalogue file, a broken file or none. The catalogue loads once per
// process, so every case writes its file and reads it in a child.
#include <unistd.h>

#include <atomic>
#include <climits>
#include <string>
#include <thread>
#include <vector>

#include "skins_test_util.h"
#include "zel_companion.h"

namespace zel::test {
namespace {

// The texts of an entry as strings, "(null)" for a null pointer.
std::string Str(const char *text) {
    // The quotes keep null and text apart: an empty text gives '' and a text reading (null) gives
    // '(null)', while a null pointer gives (null) without quotes.
    return text ? std::string("'") + text + "'" : "(null)";
}

TEST(SkinCatalogue, EveryMemberOfEveryEntry) {
    WriteCatalogue(R"([
      {"resType": 7, "resVersion": "1.0", "keyName": "aurora",
       "localPath": "/mnt/UDISK/skins/aurora.png", "md5Chksum": "0cc175b9c0f1b6a831c399e269772661"},
      {"resType": -2147483648, "resVersion": null, "keyName": "", "md5Chksum": "x"},
      {"keyName": "caf\u00e9 \"q\"", "resType": null, "extra": {"nested": [1, {"keyName": 5}]}, "more": [[]]},
      {"resType": 2147483647}
    ])");
    InChild([] {
        // The size is 4 because every array element takes an id, its position from 0, however many
        // members it holds.
        ASSERT_EQ(4u, SkinsDefaultSize());
        const SkinItem *a = SkinsItemById(0);
        ASSERT_NE(nullptr, a);
        EXPECT_EQ(7, a->resType);
        EXPECT_EQ("'1.0'", Str(a->resVersion));
        EXPECT_EQ("'aurora'", Str(a->keyName));
        EXPECT_EQ("'/mnt/UDISK/skins/aurora.png'", Str(a->localPath));
        EXPECT_EQ("'0cc175b9c0f1b6a831c399e269772661'", Str(a->md5Chksum));

        const SkinItem *b = SkinsItemById(1);
        ASSERT_NE(nullptr, b);
        // The two ends of the 32-bit range are still valid types; BadEntriesLeaveTheirIdEmpty
        // covers the values one step beyond each.
        EXPECT_EQ(INT32_MIN, b->resType);
        EXPECT_EQ("(null)", Str(b->resVersion)) << "null member";
        EXPECT_EQ("''", Str(b->keyName)) << "an empty text is a text";
        EXPECT_EQ("(null)", Str(b->localPath)) << "absent member";
        EXPECT_EQ("'x'", Str(b->md5Chksum));

        const SkinItem *c = SkinsItemById(2);
        ASSERT_NE(nullptr, c) << "unknown members, whatever they hold, are skipped";
        EXPECT_EQ(0, c->resType) << "null resType";
        // U+00E9 is the two bytes c3 a9 in UTF-8. The space after \xa9 also ends the hex escape,
        // which would otherwise take in any hex digit that followed.
        EXPECT_EQ("'caf\xc3\xa9 \"q\"'", Str(c->keyName)) << "escapes decoded, UTF-8 kept";
        EXPECT_EQ("(null)", Str(c->resVersion));

        const SkinItem *d = SkinsItemById(3);
        ASSERT_NE(nullptr, d);
        EXPECT_EQ(INT32_MAX, d->resType);
        EXPECT_EQ(nullptr, d->keyName);
        EXPECT_EQ(nullptr, d->resVersion);
        EXPECT_EQ(nullptr, d->localPath);
        EXPECT_EQ(nullptr, d->md5Chksum);
    });
}

TEST(SkinCatalogue, IdsOutOfRangeGiveNoEntry) {
    WriteCatalogue(R"([{"keyName": "a"}, {"keyName": "b"}, {"keyName": "c"}])");
    InChild([] {
        ASSERT_EQ(3u, SkinsDefaultSize());
        // Id 2 is size - 1, the last valid one, so the range is not cut one short.
        EXPECT_NE(nullptr, SkinsItemById(2));
        // 3 equals the size and is the first id past the end. Negative ids must be refused too,
        // not used as an offset before the first entry.
        for (int id : {-1, -2, INT_MIN, 3, 4, 1000, INT_MAX}) EXPECT_EQ(nullptr, SkinsItemById(id)) << id;
    });
}

TEST(SkinCatalogue, EntriesStayWhereTheyAre) {
    WriteCatalogue(R"([{"keyName": "a", "localPath": "/a"}, {"keyName": "b"}])");
    InChild([] {
        const SkinItem *first = SkinsItemById(0);
        ASSERT_NE(nullptr, first);
        // Keeps the address, not a copy of the text: EXPECT_EQ on two char pointers compares
        // addresses, and EXPECT_STREQ compares what they point to.
        const char *key = first->keyName;
        for (int i = 0; i < 1000; ++i) {
            ASSERT_EQ(first, SkinsItemById(0));
            ASSERT_EQ(2u, SkinsDefaultSize());
        }
        EXPECT_EQ(key, SkinsItemById(0)->keyName);
        EXPECT_STREQ("a", key);
        EXPECT_STREQ("/a", first->localPath);
    });
}

TEST(SkinCatalogue, MissingFileIsAnEmptyCatalogue) {
    ::unlink(CataloguePath().c_str());
    // The file must be gone before the child's first call, because that call is what loads the
    // catalogue.
    InChild([] {
        EXPECT_EQ(0u, SkinsDefaultSize());
        EXPECT_EQ(nullptr, SkinsItemById(0));
        EXPECT_EQ(nullptr, SkinsItemById(1));
    });
}

TEST(SkinCatalogue, EmptyArrayIsAnEmptyCatalogue) {
    WriteCatalogue(" [ ] \n");
    InChild([] {
        EXPECT_EQ(0u, SkinsDefaultSize());
        EXPECT_EQ(nullptr, SkinsItemById(0));
    });
}

// A file that is no JSON array of entries gives no catalogue at all, not the
// entries read before the fault.
TEST(SkinCatalogue, MalformedFileIsAnEmptyCatalogue) {
    // The files from 42 to true are valid JSON whose top level is no array. In the later ones a
    // whole entry often comes before the fault, so a reader that kept what it had would report 1
    // or 2 instead of 0.
    const char *files[] = {
        "",
        "   \n",
        "not json",
        "{\"keyName\": \"a\"}",
        "42",
        "\"skins\"",
        "null",
        "true",
        "[{\"keyName\": \"a\"}, {\"keyName\": \"b\"}",    // cut short
        "[{\"keyName\": \"a\"},]",                        // trailing comma
        "[{\"keyName\": \"a\"}] [{\"keyName\": \"b\"}]",  // two documents
        "[{\"keyName\": \"a\"}] x",                       // trailing garbage
        "[{\"keyName\": \"a\", }]",
        "[{\"keyName\": 'a'}]",
        "[{\"keyName\": \"a\\q\"}]",  // bad escape
        "[{keyName: \"a\"}]",
    };
    for (const char *file : files) {
        SCOPED_TRACE(file);
        WriteCatalogue(file);
        // Each file needs a child of its own: a process keeps its first catalogue, so a loop
        // inside one child would test only the first file.
        InChild([] {
            EXPECT_EQ(0u, SkinsDefaultSize());
            EXPECT_EQ(nullptr, SkinsItemById(0));
        });
    }
}

// An element that is not a well-typed entry leaves its id without an entry
// and moves no other id.
TEST(SkinCatalogue, BadEntriesLeaveTheirIdEmpty) {
    // 3.0 is refused although its value is whole. 18446744073709551615 is 2^64 - 1, which would
    // pass as -1 if cut to 32 bits. In the last element a good keyName does not save the entry
    // from its bad md5Chksum.
    const char *entries[] = {
        "null",
        "1",
        "-1.5",
        "true",
        "\"aurora\"",
        "[]",
        "[{\"keyName\": \"a\"}]",
        "{\"resType\": \"3\"}",
        "{\"resType\": 3.0}",
        "{\"resType\": 2147483648}",
        "{\"resType\": -2147483649}",
        "{\"resType\": 18446744073709551615}",
        "{\"resType\": true}",
        "{\"resType\": [3]}",
        "{\"keyName\": 5}",
        "{\"resVersion\": false}",
        "{\"localPath\": {\"path\": \"/a\"}}",
        "{\"md5Chksum\": [\"ab\"]}",
        "{\"keyName\": \"ok\", \"md5Chksum\": 1.5}",
    };
    for (const char *entry : entries) {
        SCOPED_TRACE(entry);
        // The element under test sits between two good ones and so has id 1; if it were dropped
        // instead of left empty, "last" would move from id 2 to 1.
        WriteCatalogue(std::string(R"([{"keyName": "first", "resType": 1}, )") + entry +
                       R"(, {"keyName": "last", "resType": 3}])");
        InChild([] {
            ASSERT_EQ(3u, SkinsDefaultSize());
            EXPECT_EQ(nullptr, SkinsItemById(1));
            const SkinItem *first = SkinsItemById(0);
            const SkinItem *last = SkinsItemById(2);
            ASSERT_NE(nullptr, first);
            ASSERT_NE(nullptr, last);
            EXPECT_STREQ("first", first->keyName);
            EXPECT_EQ(1, first->resType);
            EXPECT_STREQ("last", last->keyName);
            EXPECT_EQ(3, last->resType);
        });
    }
}

TEST(SkinCatalogue, LargeCatalogue) {
    constexpr int kEntries = 100000;
    std::string json = "[";
    for (int i = 0; i < kEntries; ++i) {
        if (i > 0) json += ",\n";
        // Hits ids 999, 1999 and so on up to 99999, so the very last element is null and must
        // still count towards the size.
        if (i % 1000 == 999) {
            json += "null";
            continue;
        }
        std::string n = std::to_string(i);
        // The members are derived from i, so a text taken from a neighbouring entry shows up. Id
        // 27 gets resType 6, "v27", "skin_27" and 32 times 'b'.
        json += "{\"resType\": " + std::to_string(i % 7) + ", \"resVersion\": \"v" + n + "\", \"keyName\": \"skin_" +
                n + "\", \"localPath\": \"/mnt/UDISK/skins/" + n + ".png\", \"md5Chksum\": \"" +
                std::string(32, static_cast<char>('a' + i % 26)) + "\"}";
    }
    WriteCatalogue(json + "]");
    InChild([] {
        // The lambda can use kEntries without capturing it because it is a constant expression
        // read by value.
        ASSERT_EQ(static_cast<uint32_t>(kEntries), SkinsDefaultSize());
        for (int i = 0; i < kEntries; ++i) {
            const SkinItem *item = SkinsItemById(i);
            if (i % 1000 == 999) {
                ASSERT_EQ(nullptr, item) << i;
                continue;
            }
            ASSERT_NE(nullptr, item) << i;
            std::string n = std::to_string(i);
            ASSERT_EQ(i % 7, item->resType) << i;
            // With a std::string on one side the comparison is by text, not by address. ASSERT
            // ends the loop at the first mismatch instead of reporting thousands.
            ASSERT_EQ("skin_" + n, item->keyName) << i;
            ASSERT_EQ("v" + n, item->resVersion) << i;
            ASSERT_EQ("/mnt/UDISK/skins/" + n + ".png", item->localPath) << i;
            ASSERT_EQ(std::string(32, static_cast<char>('a' + i % 26)), item->md5Chksum) << i;
        }
        EXPECT_EQ(nullptr, SkinsItemById(kEntries));
    });
}

// The first use may come from several threads at once: one load, one answer.
TEST(SkinCatalogue, ConcurrentFirstUse) {
    std::string json = "[";
    for (int i = 0; i < 5000; ++i) json += std::string(i ? "," : "") + "{\"keyName\": \"k" + std::to_string(i) + "\"}";
    WriteCatalogue(json + "]");
    InChild([] {
        constexpr int kThreads = 8;
        // Holds the threads back until all have been created; otherwise the first could finish the
        // load before the last one exists.
        std::atomic<bool> go{false};
        // Both vectors get their full size up front, so each thread writes only its own element
        // and needs no lock.
        std::vector<const SkinItem *> seen(kThreads, nullptr);
        std::vector<uint32_t> sizes(kThreads, 0);
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; ++t) {
            // t is captured by value because the loop changes it while the threads run; the rest
            // is shared by reference and outlives them through the join below.
            threads.emplace_back([&, t] {
                while (!go.load()) std::this_thread::yield();
                // Thread 0 asks for id 4999 and thread 7 for 4992, entries at the end of the file
                // that a half-finished load would not have yet.
                seen[t] = SkinsItemById(4999 - t);
                sizes[t] = SkinsDefaultSize();
            });
        }
        go.store(true);
        // The joins must come before the checks: they make the threads' plain writes to seen and
        // sizes visible here.
        for (std::thread &th : threads) th.join();
        for (int t = 0; t < kThreads; ++t) {
            EXPECT_EQ(5000u, sizes[t]);
            ASSERT_NE(nullptr, seen[t]);
            // Compares addresses: a second load that replaced the entries would give a different
            // pointer from the one the thread saw.
            EXPECT_EQ(seen[t], SkinsItemById(4999 - t));
            EXPECT_EQ("k" + std::to_string(4999 - t), seen[t]->keyName);
        }
    });
}

}  // namespace
}  // namespace zel::test
