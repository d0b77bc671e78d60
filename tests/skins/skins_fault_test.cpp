// Failure paths of the skin tables, reached by making SQLite's own allocator
// fail: SQLite takes a replacement allocator through sqlite3_config, so each
// case installs one that fails the n-th allocation, and runs the step under
// test for n = 0, 1, 2, ... until it needs no more than n allocations. Every
// allocation of the step (SQLite's and the tables' own) fails once, and each
// failure must leave the connection usable and nothing allocated.
#include <sqlite3.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "skins_test_util.h"
#include "zel_companion.h"
#include "zel_log.h"

namespace zel::test {
namespace {

// A pass-through allocator that can fail one chosen allocation and counts
// the blocks alive.
class FaultyAllocator {
public:
    // Installs it in place of SQLite's default allocator, without lookaside
    // memory, so that every allocation of a connection comes through here.
    static void Install() {
        sqlite3_shutdown();
        ASSERT_EQ(SQLITE_OK, sqlite3_config(SQLITE_CONFIG_GETMALLOC, &base_));
        static sqlite3_mem_methods methods = {Malloc, Free, Realloc, Size, Roundup, Init, Shutdown, nullptr};
        ASSERT_EQ(SQLITE_OK, sqlite3_config(SQLITE_CONFIG_MALLOC, &methods));
        ASSERT_EQ(SQLITE_OK, sqlite3_config(SQLITE_CONFIG_LOOKASIDE, 0, 0));
        ASSERT_EQ(SQLITE_OK, sqlite3_initialize());
    }

    // The n-th allocation from now (0: the next one) fails.
    static void Arm(long n) {
        countdown_ = n;
        fired_ = false;
    }
    // Stops failing; true when the armed failure happened.
    static bool Disarm() {
        countdown_ = -1;
        return fired_;
    }
    static long Live() { return live_; }

private:
    static bool Fail() {
        if (countdown_ < 0) return false;
        if (countdown_-- > 0) return false;
        fired_ = true;
        return true;
    }
    static void *Malloc(int n) {
        if (Fail()) return nullptr;
        void *p = base_.xMalloc(n);
        if (p != nullptr) live_++;
        return p;
    }
    static void Free(void *p) {
        if (p != nullptr) live_--;
        base_.xFree(p);
    }
    static void *Realloc(void *p, int n) { return Fail() ? nullptr : base_.xRealloc(p, n); }
    static int Size(void *p) { return base_.xSize(p); }
    static int Roundup(int n) { return base_.xRoundup(n); }
    static int Init(void *) { return base_.xInit(base_.pAppData); }
    static void Shutdown(void *) { base_.xShutdown(base_.pAppData); }

    static inline sqlite3_mem_methods base_{};
    static inline long countdown_ = -1;
    static inline bool fired_ = false;
    static inline long live_ = 0;
};

constexpr char kCatalogue[] = R"([null,
  {"resType": 1, "resVersion": "1.0", "keyName": "aurora", "localPath": "/a.png", "md5Chksum": "m1"},
  {"resType": 2, "resVersion": "1.1", "keyName": "breeze", "localPath": "/b.png", "md5Chksum": "m2"}])";

const Rows kSkinRows = {
    {Int(1), Text("aurora"), Int(1), Int(0), Int(1), Text("")},
    {Int(2), Text("breeze"), Int(2), Int(0), Int(2), Text("")},
};
const Rows kResRows = {
    {Int(1), Text("1.0"), Text("/a.png"), Text("/a.png"), Text("m1")},
    {Int(2), Text("1.1"), Text("/b.png"), Text("/b.png"), Text("m2")},
};

// True when the connection knows the module.
bool HasModule(SkinDb &db, const std::string &module) {
    int rc = db.Exec("CREATE VIRTUAL TABLE temp.probe USING " + module);
    if (rc == SQLITE_OK) {
        EXPECT_EQ(SQLITE_OK, db.Exec("DROP TABLE temp.probe")) << db.error();
        return true;
    }
    EXPECT_EQ("no such module: " + module, db.error());
    return false;
}

// This process's log file, named after the program and its process id.
std::string OwnLogFile() {
    char exe[512];
    ssize_t n = ::readlink("/proc/self/exe", exe, sizeof(exe) - 1);
    std::string name = n > 0 ? std::string(exe, static_cast<size_t>(n)) : std::string("skins");
    name = name.substr(name.rfind('/') + 1);
    return RootPath("/tmp/" + name + "_" + std::to_string(::getpid()) + ".log");
}

// Waits until the log file holds every one of the texts; returns the file.
std::string WaitLogged(const std::vector<std::string> &texts) {
    std::string log;
    WaitFor([&] {
        log = ReadFile(OwnLogFile());
        for (const std::string &t : texts) {
            if (log.find(t) == std::string::npos) return false;
        }
        return true;
    });
    return log;
}

// Starts the child: catalogue loaded, log running, the allocator installed.
void StartChild() {
    ASSERT_EQ(3u, SkinsDefaultSize());
    ZEL_InitLOG("skins", 0, 1);
    ASSERT_EQ(0, ZEL_RunLogService());
    FaultyAllocator::Install();
    SkinDb warmUp;  // SQLite's first connection sets up process-wide state
    ASSERT_EQ(0, warmUp.openResult());
}

// One round per allocation: round n makes the n-th allocation after Arm fail
// and reports whether it did; the rounds end with the first in which nothing
// failed. After every round each block SQLite took must be back.
template <class Round>
void FailEachAllocationInTurn(long baseline, Round round) {
    for (long n = 0;; ++n) {
        SCOPED_TRACE(n);
        bool fired = false;
        round(n, &fired);
        if (::testing::Test::HasFatalFailure()) return;
        EXPECT_EQ(baseline, FaultyAllocator::Live()) << "blocks left after close";
        if (!fired) break;
        ASSERT_LT(n, 10000);
    }
}

TEST(SkinFaults, RegistrationRefused) {
    WriteCatalogue(kCatalogue);
    InChild([] {
        StartChild();
        const long baseline = FaultyAllocator::Live();
        bool firstFailed = false;
        bool secondFailed = false;
        FailEachAllocationInTurn(baseline, [&](long n, bool *fired) {
            SkinDb db(":memory:", false);
            ASSERT_EQ(SQLITE_OK, db.openResult());
            FaultyAllocator::Arm(n);
            int rc = InitSkinRomDatabase(db.db());
            *fired = FaultyAllocator::Disarm();
            bool skin = HasModule(db, "ModuleSkin");
            bool res = HasModule(db, "ModuleRes");
            if (rc == 0) {
                EXPECT_TRUE(skin && res);
            } else {
                EXPECT_EQ(ZEL_SKINS_REGISTER_FAILED, rc);
                EXPECT_TRUE(*fired);
                // When the first registration fails the second is not tried.
                EXPECT_FALSE(res);
                (skin ? secondFailed : firstFailed) = true;
            }
        });
        EXPECT_TRUE(firstFailed);
        EXPECT_TRUE(secondFailed);
        const std::vector<std::string> expected = {"[skins.cpp] - InitSkinRomDatabase(",
                                                   "):register module ModuleSkin failed: out of memory\n",
                                                   "):register module ModuleRes failed: out of memory\n"};
        std::string log = WaitLogged(expected);
        for (const std::string &message : expected)
            EXPECT_NE(std::string::npos, log.find(message)) << message << "\n" << log;
    });
}

// Create and connect: no memory for the table record or its name, or a
// declaration that fails; each leaves no table and nothing allocated.
TEST(SkinFaults, CreateAndConnectFail) {
    WriteCatalogue(kCatalogue);
    std::string path = RootPath("/tmp/faults.db");
    InChild([&path] {
        StartChild();
        const long baseline = FaultyAllocator::Live();
        int failures = 0;
        FailEachAllocationInTurn(baseline, [&](long n, bool *fired) {
            SkinDb db;
            ASSERT_EQ(0, db.openResult());
            FaultyAllocator::Arm(n);
            int rc = db.Exec("CREATE VIRTUAL TABLE skin USING ModuleSkin");
            *fired = FaultyAllocator::Disarm();
            if (rc != SQLITE_OK) {
                failures++;
                EXPECT_EQ(SQLITE_NOMEM, rc);
                EXPECT_EQ("out of memory", db.error());
                EXPECT_EQ(Rows{}, db.Query("PRAGMA table_info(skin)")) << "no table after a failure";
                ASSERT_EQ(SQLITE_OK, db.Exec("CREATE VIRTUAL TABLE skin USING ModuleSkin")) << db.error();
            }
            EXPECT_EQ(kSkinRows, db.Query("SELECT * FROM skin"));
        });
        EXPECT_GT(failures, 0);

        // Connect: the table is in a database file and a new connection
        // meets it on its first query.
        ::unlink(path.c_str());
        {
            SkinDb db(path);
            ASSERT_EQ(SQLITE_OK, db.Exec("CREATE VIRTUAL TABLE res USING ModuleRes")) << db.error();
        }
        FailEachAllocationInTurn(baseline, [&](long n, bool *fired) {
            SkinDb db(path);
            ASSERT_EQ(0, db.openResult());
            FaultyAllocator::Arm(n);
            Rows rows;
            int rc = db.QueryRc("SELECT * FROM res", &rows);
            *fired = FaultyAllocator::Disarm();
            if (rc == SQLITE_DONE)
                EXPECT_EQ(kResRows, rows);
            else
                EXPECT_TRUE(*fired) << db.error();
            EXPECT_EQ(kResRows, db.Query("SELECT * FROM res")) << "usable after the failure";
        });

        const std::vector<std::string> expected = {
            "[skins.cpp] - __skin_res_create(", "):no memory for the table record\n",
            "):no memory for the table name\n", "):declare table skin failed: ", "):declare table res failed: "};
        std::string log = WaitLogged(expected);
        for (const std::string &message : expected) {
            EXPECT_NE(std::string::npos, log.find(message)) << message << "\n" << log;
        }
    });
}

// Open: no memory for a cursor fails the query, and the next one works.
TEST(SkinFaults, OpenFails) {
    WriteCatalogue(kCatalogue);
    InChild([] {
        StartChild();
        const long baseline = FaultyAllocator::Live();
        int failures = 0;
        FailEachAllocationInTurn(baseline, [&](long n, bool *fired) {
            SkinDb db;
            ASSERT_EQ(0, db.openResult());
            ASSERT_EQ(SQLITE_OK, db.Exec("CREATE VIRTUAL TABLE skin USING ModuleSkin")) << db.error();
            sqlite3_stmt *stmt = nullptr;
            ASSERT_EQ(SQLITE_OK, sqlite3_prepare_v2(db.db(), "SELECT * FROM skin", -1, &stmt, nullptr));
            FaultyAllocator::Arm(n);
            int rc = sqlite3_step(stmt);
            *fired = FaultyAllocator::Disarm();
            if (rc != SQLITE_ROW) {
                failures++;
                EXPECT_EQ(SQLITE_NOMEM, rc);
            }
            sqlite3_finalize(stmt);
            EXPECT_EQ(kSkinRows, db.Query("SELECT * FROM skin"));
        });
        EXPECT_GT(failures, 0);
        std::string log = WaitLogged({"[skins.cpp] - __skin_res_open(", "):no memory for a cursor\n"});
        EXPECT_NE(std::string::npos, log.find("[skins.cpp] - __skin_res_open(")) << log;
        EXPECT_NE(std::string::npos, log.find("):no memory for a cursor\n")) << log;
    });
}

// Filter: no memory for the rows a filtered scan walks (the resType index,
// the list of ids, the values of an IN list) fails the query with
// SQLITE_NOMEM, and the next one works.
TEST(SkinFaults, FilterFails) {
    WriteCatalogue(kCatalogue);
    InChild([] {
        StartChild();
        const long baseline = FaultyAllocator::Live();
        const struct {
            const char *sql;
            Rows rows;
        } cases[] = {
            {"SELECT ID FROM skin WHERE resType = 2", {{Int(2)}}},
            {"SELECT ID FROM skin WHERE resType IN (2, 1)", {{Int(1)}, {Int(2)}}},
            {"SELECT ID FROM skin WHERE ID IN (2, 1)", {{Int(1)}, {Int(2)}}},
            {"SELECT ID FROM skin WHERE ID = 1 AND resType IN (1, 3)", {{Int(1)}}},
        };
        int failures = 0;
        for (const auto &c : cases) {
            SCOPED_TRACE(c.sql);
            FailEachAllocationInTurn(baseline, [&](long n, bool *fired) {
                SkinDb db;
                ASSERT_EQ(0, db.openResult());
                ASSERT_EQ(SQLITE_OK, db.Exec("CREATE VIRTUAL TABLE skin USING ModuleSkin")) << db.error();
                sqlite3_stmt *stmt = nullptr;
                ASSERT_EQ(SQLITE_OK, sqlite3_prepare_v2(db.db(), c.sql, -1, &stmt, nullptr));
                FaultyAllocator::Arm(n);
                Rows rows;
                int rc;
                while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) rows.push_back({Int(sqlite3_column_int64(stmt, 0))});
                *fired = FaultyAllocator::Disarm();
                if (rc == SQLITE_DONE) {
                    EXPECT_EQ(c.rows, rows);
                } else {
                    failures++;
                    EXPECT_EQ(SQLITE_NOMEM, rc);
                }
                sqlite3_finalize(stmt);
                EXPECT_EQ(c.rows, db.Query(c.sql)) << "usable after the failure";
            });
        }
        EXPECT_GT(failures, 0);
        std::string log = WaitLogged({"[skins.cpp] - __skin_res_filter(", "):no memory for the rows of a scan\n"});
        EXPECT_NE(std::string::npos, log.find("):no memory for the rows of a scan\n")) << log;
    });
}

}  // namespace
}  // namespace zel::test
