// Which rows a scan of the skin tables visits. This program defines its own
// SkinsItemById, which takes the place of the companion library's for
// libzel.so too (the executable's symbols come first in the lookup), records
// the id and hands the call on to the companion's. A table fetches the entry
// of a row whenever it shows a column of that row, SQLite's own check of a
// constraint included, so the ids fetched while a query runs are the rows its
// scans went through.
#include <dlfcn.h>
#include <sqlite3.h>

#include <set>
#include <string>
#include <vector>

#include "skins_test_util.h"
#include "zel_companion.h"

namespace {

bool g_recording = false;
std::vector<int> g_fetched;

}  // namespace

extern "C" const SkinItem *SkinsItemById(int id) {
    using Lookup = const SkinItem *(*)(int);
    static const auto companion = reinterpret_cast<Lookup>(dlsym(RTLD_NEXT, "SkinsItemById"));
    if (g_recording) g_fetched.push_back(id);
    return companion != nullptr ? companion(id) : nullptr;
}

namespace zel::test {
namespace {

constexpr int kEntries = 1000;

// Entries 1 to 999, resType = id % 10: a hundred rows of each type.
void WriteTypedCatalogue() {
    std::string json = "[null";
    for (int id = 1; id < kEntries; ++id) {
        json += ",{\"resType\": " + std::to_string(id % 10) + ", \"keyName\": \"k" + std::to_string(id) +
                "\", \"localPath\": \"/p" + std::to_string(id) + "\"}";
    }
    WriteCatalogue(json + "]");
}

// The distinct ids fetched while sql runs (prepared and stepped to the end),
// and its rows.
std::set<int> Visited(SkinDb &db, const std::string &sql, Rows *rows = nullptr) {
    g_fetched.clear();
    g_recording = true;
    Rows got = db.Query(sql);
    g_recording = false;
    if (rows != nullptr) *rows = got;
    return std::set<int>(g_fetched.begin(), g_fetched.end());
}

std::set<int> IdsWhere(bool (*match)(int)) {
    std::set<int> ids;
    for (int id = 1; id < kEntries; ++id) {
        if (match(id)) ids.insert(id);
    }
    return ids;
}

void CreateTables(SkinDb &db, const char *sql) {
    ASSERT_EQ(0, db.openResult());
    ASSERT_EQ(SQLITE_OK, db.Exec(sql)) << db.error();
}

TEST(SkinVisits, ScansWalkOnlyTheMatchingRows) {
    WriteTypedCatalogue();
    InChild([] {
        SkinDb db;
        CreateTables(db, "CREATE VIRTUAL TABLE skin USING ModuleSkin; CREATE VIRTUAL TABLE res USING ModuleRes;");
        if (::testing::Test::HasFatalFailure()) return;
        // The lookups of libzel.so come here: a full scan fetches every row.
        ASSERT_EQ(IdsWhere([](int) { return true; }), Visited(db, "SELECT keyName FROM skin"));

        // The first scan by resType builds the table's index, once.
        Rows rows;
        std::set<int> first = Visited(db, "SELECT keyName FROM skin WHERE resType = 3", &rows);
        EXPECT_EQ(IdsWhere([](int) { return true; }), first);
        EXPECT_EQ(100u, rows.size());

        const std::set<int> type3 = IdsWhere([](int id) { return id % 10 == 3; });
        const std::set<int> type3or7 = IdsWhere([](int id) { return id % 10 == 3 || id % 10 == 7; });
        struct Case {
            const char *sql;
            std::set<int> visited;
            size_t rows;
        };
        const Case cases[] = {
            {"SELECT keyName FROM skin WHERE resType = 3", type3, 100},
            {"SELECT ID, keyName, resType FROM skin WHERE resType = 3", type3, 100},
            {"SELECT keyName FROM skin WHERE resType IN (7, 3)", type3or7, 200},
            {"SELECT keyName FROM skin WHERE resType = (SELECT 3)", type3, 100},
            {"SELECT keyName FROM skin WHERE resType = (SELECT '3')", type3, 100},
            {"SELECT keyName FROM skin WHERE ID = 500", {500}, 1},
            {"SELECT keyName FROM skin WHERE rowid = 500", {500}, 1},
            {"SELECT keyName FROM skin WHERE ID = (SELECT 500)", {500}, 1},
            {"SELECT keyName FROM skin WHERE resID IN (5, 900, 5000)", {5, 900}, 2},
            {"SELECT keyName FROM skin WHERE ID = 43 AND resType = 3", {43}, 1},
            {"SELECT keyName FROM skin WHERE ID = 44 AND resType = 3", {44}, 0},
            {"SELECT keyName FROM skin WHERE resType = 12", {}, 0},
            {"SELECT localPath FROM res WHERE ID IN (1, 998)", {1, 998}, 2},
            // A join looks each inner row up by the outer row's id.
            {"SELECT s.keyName, r.localPath FROM skin s JOIN res r USING (ID) WHERE s.resType = 3", type3, 100},
        };
        for (const Case &c : cases) {
            SCOPED_TRACE(c.sql);
            Rows got;
            EXPECT_EQ(c.visited, Visited(db, c.sql, &got));
            EXPECT_EQ(c.rows, got.size());
        }

        // A text compares under the column's numeric affinity, as SQLite
        // would compare it: '3' finds the rows of type 3 through the index.
        EXPECT_EQ(type3, Visited(db, "SELECT keyName FROM skin WHERE resType = '3'", &rows));
        EXPECT_EQ(100u, rows.size());
        EXPECT_EQ(std::set<int>{}, Visited(db, "SELECT keyName FROM skin WHERE resType = '3x'", &rows));
        EXPECT_EQ(0u, rows.size());
    });
}

// Each table builds its own index; a table scanned only by id builds none.
TEST(SkinVisits, IndexIsBuiltOncePerTable) {
    WriteTypedCatalogue();
    InChild([] {
        SkinDb db;
        CreateTables(db, "CREATE VIRTUAL TABLE a USING ModuleSkin; CREATE VIRTUAL TABLE b USING ModuleSkin;");
        if (::testing::Test::HasFatalFailure()) return;
        const std::set<int> type4 = IdsWhere([](int id) { return id % 10 == 4; });
        EXPECT_EQ(std::set<int>{7}, Visited(db, "SELECT keyName FROM a WHERE ID = 7"));
        EXPECT_EQ(999u, Visited(db, "SELECT keyName FROM a WHERE resType = 4").size());
        EXPECT_EQ(type4, Visited(db, "SELECT keyName FROM a WHERE resType = 4"));
        EXPECT_EQ(999u, Visited(db, "SELECT keyName FROM b WHERE resType = 4").size());
        EXPECT_EQ(type4, Visited(db, "SELECT keyName FROM b WHERE resType = 4"));
        EXPECT_EQ(type4, Visited(db, "SELECT keyName FROM a WHERE resType = 4"));
    });
}

}  // namespace
}  // namespace zel::test
