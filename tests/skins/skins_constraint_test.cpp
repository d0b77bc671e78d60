// Queries that the skin tables answer from their constraints (equality on
// rowid, ID, resID, resType and priority, IN lists, values of every type)
// against the same queries on native SQLite tables holding the same rows: the
// rows, and their order, must be the same.
#include <sqlite3.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "skins_test_util.h"

namespace zel::test {
namespace {

// 60 entries: resType cycles through 0 to 4, with a few extremes; every
// seventh id has no entry and every ninth lacks its key name.
std::string Catalogue() {
    std::string json = "[";
    for (int id = 0; id < 60; ++id) {
        if (id != 0) json += ",\n";
        if (id % 7 == 3) {
            json += "null";
            continue;
        }
        long long type = id % 5;
        if (id == 11) type = -5;
        if (id == 12) type = 2147483647LL;
        if (id == 13) type = -2147483648LL;
        char entry[256];
        std::snprintf(entry, sizeof(entry),
                      "{\"resType\": %lld, \"resVersion\": \"1.%d\", %s\"localPath\": \"/skins/%02d.png\", "
                      "\"md5Chksum\": \"m%02d\"}",
                      type, id % 3, id % 9 == 4 ? "" : ("\"keyName\": \"k" + std::to_string(id % 17) + "\", ").c_str(),
                      id, id);
        json += entry;
    }
    return json + "]";
}

// Native tables with the declared column types (so the same affinities), the
// id as the rowid, and no NOT NULL: missing entries and texts are NULL there too.
void CopyIntoNativeTables(SkinDb &db) {
    ASSERT_EQ(SQLITE_OK, db.Exec("CREATE VIRTUAL TABLE skin USING ModuleSkin;"
                                 "CREATE VIRTUAL TABLE res USING ModuleRes;"
                                 "CREATE TABLE native_skin (ID INTEGER PRIMARY KEY, keyName TEXT, resType INTEGER,"
                                 " priority INTEGER, resID INTEGER, resReadme TEXT);"
                                 "CREATE TABLE native_res (ID INTEGER PRIMARY KEY, resVersion TEXT, localPath TEXT,"
                                 " serverURL TEXT, md5Chksum TEXT);"
                                 "INSERT INTO native_skin SELECT * FROM skin;"
                                 "INSERT INTO native_res SELECT * FROM res;"))
        << db.error();
    // The copy went through a full scan, which is what the tables always gave.
    EXPECT_EQ(Rows{{Int(59)}}, db.Query("SELECT count(*) FROM native_skin"));
}

// "%s" stands for the table prefix: "" for the virtual tables, "native_" for
// the copies. The statements without ORDER BY must come out in the same order
// too: a native table without an index gives its rows in id order.
const char *const kQueries[] = {
    // Equality on each integer column.
    "SELECT rowid, * FROM %sskin WHERE resType = 2",
    "SELECT ID, keyName FROM %sskin WHERE resType = 0",
    "SELECT * FROM %sskin WHERE ID = 8",
    "SELECT * FROM %sskin WHERE rowid = 9",
    "SELECT * FROM %sskin WHERE resID = 10",
    "SELECT * FROM %sres WHERE ID = 21",
    "SELECT * FROM %sres WHERE rowid = 22",
    "SELECT ID FROM %sskin WHERE priority = 0",
    "SELECT ID FROM %sskin WHERE 2 = resType",
    // Ids and types that no row has.
    "SELECT * FROM %sskin WHERE ID = 0",
    "SELECT * FROM %sskin WHERE ID = 60",
    "SELECT * FROM %sskin WHERE ID = -1",
    "SELECT * FROM %sskin WHERE ID = 4294967297",
    "SELECT * FROM %sskin WHERE ID = 3",
    "SELECT * FROM %sres WHERE ID = 10",
    "SELECT * FROM %sskin WHERE resType = 77",
    "SELECT * FROM %sskin WHERE priority = 1",
    // Extreme types, and one beyond 32 bits.
    "SELECT ID FROM %sskin WHERE resType = -5",
    "SELECT ID FROM %sskin WHERE resType = 2147483647",
    "SELECT ID FROM %sskin WHERE resType = -2147483648",
    "SELECT ID FROM %sskin WHERE resType = 4294967297",
    "SELECT ID FROM %sskin WHERE resType = 2147483648",
    // Several equalities at once.
    "SELECT ID FROM %sskin WHERE ID = 8 AND resType = 3",
    "SELECT ID FROM %sskin WHERE ID = 8 AND resType = 2",
    "SELECT ID FROM %sskin WHERE resType = 1 AND resType = 1",
    "SELECT ID FROM %sskin WHERE resType = 1 AND resType = 2",
    "SELECT ID FROM %sskin WHERE ID = 5 AND ID = 6",
    "SELECT ID FROM %sskin WHERE ID = 5 AND resID = 5 AND rowid = 5",
    "SELECT ID FROM %sskin WHERE ID = 5 AND rowid = 6",
    "SELECT ID FROM %sskin WHERE resType = 4 AND priority = 0 AND resID = 9",
    // IN lists, in any order, with repeats, misses and NULL.
    "SELECT ID, resType FROM %sskin WHERE resType IN (4, 1)",
    "SELECT ID FROM %sskin WHERE resType IN (2, 2, 99)",
    "SELECT ID FROM %sskin WHERE resType IN (NULL, 3)",
    "SELECT ID FROM %sskin WHERE resType IN (NULL)",
    "SELECT ID FROM %sskin WHERE ID IN (50, 1, 3, 99, 0, 17, 1)",
    "SELECT * FROM %sres WHERE ID IN (44, 2)",
    "SELECT ID FROM %sskin WHERE ID IN (SELECT ID FROM %sres WHERE md5Chksum > 'm40')",
    "SELECT ID FROM %sskin WHERE resType IN (SELECT resType FROM %sskin WHERE ID IN (1, 2))",
    "SELECT ID FROM %sskin WHERE resType IN (1, 2) AND ID IN (6, 7, 8, 12)",
    "SELECT ID FROM %sskin WHERE resType IN ('1', 2)",
    "SELECT ID FROM %sskin WHERE ID IN (7.0, '8', x'09')",
    // Values that are not integers: texts compare under the column's
    // affinity, a fraction or a blob matches nothing, NULL matches nothing.
    "SELECT ID FROM %sskin WHERE resType = '2'",
    "SELECT ID FROM %sskin WHERE resType = ' 2'",
    "SELECT ID FROM %sskin WHERE resType = '2.0'",
    "SELECT ID FROM %sskin WHERE resType = 'abc'",
    "SELECT ID FROM %sskin WHERE resType = ''",
    "SELECT ID FROM %sskin WHERE resType = '2 '",
    "SELECT ID FROM %sskin WHERE resType = '+2'",
    "SELECT ID FROM %sskin WHERE resType = '2e0'",
    "SELECT ID FROM %sskin WHERE resType = '0x2'",
    "SELECT ID FROM %sskin WHERE resType = '2abc'",
    "SELECT ID FROM %sskin WHERE resType = '2.5'",
    "SELECT ID FROM %sskin WHERE resType = '-5'",
    "SELECT ID FROM %sskin WHERE resType = '2147483648'",
    "SELECT ID FROM %sskin WHERE resType = '99999999999999999999'",
    "SELECT ID FROM %sskin WHERE resType = CAST(2 AS TEXT)",
    "SELECT ID FROM %sskin WHERE resType = x'32'",
    "SELECT ID FROM %sskin WHERE resID = ' 8'",
    "SELECT ID FROM %sskin WHERE priority = '0'",
    "SELECT ID FROM %sskin WHERE priority = 'zero'",
    "SELECT ID FROM %sres WHERE ID = '21.0'",
    "SELECT ID FROM %sskin WHERE ID = '8'",
    "SELECT ID FROM %sskin WHERE rowid = '8'",
    "SELECT ID FROM %sskin WHERE resType = 2.0",
    "SELECT ID FROM %sskin WHERE resType = 2.5",
    "SELECT ID FROM %sskin WHERE ID = 8.0",
    "SELECT ID FROM %sskin WHERE ID = 1e300",
    "SELECT ID FROM %sskin WHERE ID = x'08'",
    "SELECT ID FROM %sskin WHERE resType = NULL",
    "SELECT ID FROM %sskin WHERE ID = NULL",
    "SELECT ID FROM %sskin WHERE resType = (SELECT 2)",
    "SELECT ID FROM %sskin WHERE resType = (SELECT '3')",
    "SELECT ID FROM %sskin WHERE resType = abs(-4)",
    // Combined with conditions on other columns.
    "SELECT ID, keyName FROM %sskin WHERE resType = 1 AND keyName LIKE 'k1%'",
    "SELECT ID FROM %sskin WHERE resType = 2 AND ID > 30",
    "SELECT ID FROM %sskin WHERE resType = 2 AND typeof(keyName) = 'null'",
    "SELECT ID FROM %sres WHERE ID = 4 AND md5Chksum = 'm04'",
    "SELECT ID FROM %sskin WHERE resType = 0 OR ID = 9 ORDER BY ID",
    "SELECT ID FROM %sskin WHERE resType = 3 LIMIT 3",
    "SELECT ID FROM %sskin WHERE resType = 3 LIMIT 2 OFFSET 2",
    "SELECT count(*), sum(ID), min(keyName) FROM %sskin WHERE resType = 4",
    // Orders.
    "SELECT ID FROM %sskin WHERE resType = 2 ORDER BY ID DESC",
    "SELECT ID, keyName FROM %sskin WHERE resType IN (0, 1) ORDER BY keyName, ID",
    "SELECT ID FROM %sskin WHERE resType IN (0, 1) ORDER BY resType DESC, ID",
    "SELECT resType, count(*) FROM %sskin WHERE resType IN (1, 2, 3) GROUP BY resType ORDER BY 2 DESC, 1",
    "SELECT DISTINCT resType FROM %sskin WHERE ID IN (1, 6, 11, 16) ORDER BY 1",
    // Joins, where the inner table is looked up by the outer row's value.
    "SELECT s.ID, r.localPath FROM %sskin s JOIN %sres r USING (ID) WHERE s.resType = 1 ORDER BY s.ID",
    "SELECT s.ID, r.md5Chksum FROM %sres r JOIN %sskin s ON s.rowid = r.rowid WHERE r.ID IN (2, 30) ORDER BY 1",
    "SELECT a.ID, b.ID FROM %sskin a JOIN %sskin b ON b.resType = a.resType AND b.ID > a.ID "
    "WHERE a.ID < 6 ORDER BY 1, 2",
    "SELECT v.t, s.ID FROM (SELECT 2 AS t UNION ALL SELECT '3' UNION ALL SELECT NULL) v "
    "JOIN %sskin s ON s.resType = v.t ORDER BY 1, 2",
    "SELECT s.ID, o.n FROM %sskin s LEFT JOIN (SELECT 4 AS id, 'four' AS n) o ON o.id = s.ID "
    "WHERE s.resType = 4 ORDER BY 1",
};

// Fills every "%s" of the query with the prefix.
std::string ForTables(const std::string &query, const std::string &prefix) {
    std::string out;
    for (size_t i = 0; i < query.size(); ++i) {
        if (query.compare(i, 2, "%s") == 0) {
            out += prefix;
            ++i;
        } else {
            out += query[i];
        }
    }
    return out;
}

TEST(SkinConstraints, SameRowsAsNativeTables) {
    WriteCatalogue(Catalogue());
    InChild([] {
        SkinDb db;
        ASSERT_EQ(0, db.openResult());
        CopyIntoNativeTables(db);
        if (HasFatalFailure()) return;
        // Each query twice: the second runs over the index the first built.
        for (int round = 0; round < 2; ++round) {
            for (const char *query : kQueries) {
                const std::string virt = ForTables(query, "");
                const std::string native = ForTables(query, "native_");
                EXPECT_EQ(db.Query(native), db.Query(virt)) << virt;
            }
        }
        // OR-ed equalities on two columns: SQLite may take each branch through
        // the tables in turn, as it would with two indexes of a native table,
        // so only the rows are the same, not their order.
        for (const char *query : {"SELECT ID FROM %sskin WHERE resType = 0 OR ID = 9",
                                  "SELECT ID FROM %sskin WHERE resType = 1 OR resID IN (2, 4) OR keyName = 'k9'"}) {
            Rows virt = db.Query(ForTables(query, ""));
            Rows native = db.Query(ForTables(query, "native_"));
            auto byId = [](const Row &a, const Row &b) { return a[0].i < b[0].i; };
            std::sort(virt.begin(), virt.end(), byId);
            std::sort(native.begin(), native.end(), byId);
            EXPECT_EQ(native, virt) << query;
        }
        // The same with the values bound, which the tables see only at filter time.
        struct Bound {
            const char *query;
            int type;
            long long i;
            const char *text;
        };
        const Bound bound[] = {
            {"SELECT ID FROM %sskin WHERE resType = ?", SQLITE_INTEGER, 2, nullptr},
            {"SELECT ID FROM %sskin WHERE resType = ?", SQLITE_TEXT, 0, "2"},
            {"SELECT ID FROM %sskin WHERE resType = ?", SQLITE_TEXT, 0, "x"},
            {"SELECT ID FROM %sskin WHERE resType = ?", SQLITE_NULL, 0, nullptr},
            {"SELECT ID FROM %sskin WHERE ID = ?", SQLITE_INTEGER, 8, nullptr},
            {"SELECT ID FROM %sskin WHERE ID = ?", SQLITE_TEXT, 0, "8"},
            {"SELECT ID FROM %sskin WHERE ID = ?", SQLITE_FLOAT, 8, nullptr},
            {"SELECT ID FROM %sskin WHERE resType IN (?, 4)", SQLITE_TEXT, 0, "1"},
            {"SELECT ID FROM %sskin WHERE resType IN (?, 4)", SQLITE_TEXT, 0, " 1.0 "},
            {"SELECT ID FROM %sskin WHERE ID IN (?, 4)", SQLITE_FLOAT, 9, nullptr},
            {"SELECT ID FROM %sskin WHERE priority = ?", SQLITE_TEXT, 0, "0"},
        };
        for (const Bound &b : bound) {
            Rows answers[2];
            for (int side = 0; side < 2; ++side) {
                const std::string sql = ForTables(b.query, side ? "native_" : "");
                sqlite3_stmt *stmt = nullptr;
                ASSERT_EQ(SQLITE_OK, sqlite3_prepare_v2(db.db(), sql.c_str(), -1, &stmt, nullptr)) << sql;
                if (b.type == SQLITE_INTEGER) sqlite3_bind_int64(stmt, 1, b.i);
                if (b.type == SQLITE_FLOAT) sqlite3_bind_double(stmt, 1, static_cast<double>(b.i));
                if (b.type == SQLITE_TEXT) sqlite3_bind_text(stmt, 1, b.text, -1, SQLITE_STATIC);
                if (b.type == SQLITE_NULL) sqlite3_bind_null(stmt, 1);
                int rc;
                while ((rc = sqlite3_step(stmt)) == SQLITE_ROW)
                    answers[side].push_back({Int(sqlite3_column_int64(stmt, 0))});
                EXPECT_EQ(SQLITE_DONE, rc) << sql;
                sqlite3_finalize(stmt);
            }
            EXPECT_EQ(answers[1], answers[0]) << b.query << " with " << (b.text ? b.text : std::to_string(b.i));
        }
    });
}

// The answers above must not all be empty or whole: a few fixed points.
TEST(SkinConstraints, FixedPoints) {
    WriteCatalogue(Catalogue());
    InChild([] {
        SkinDb db;
        ASSERT_EQ(0, db.openResult());
        ASSERT_EQ(SQLITE_OK, db.Exec("CREATE VIRTUAL TABLE skin USING ModuleSkin")) << db.error();
        // 12 has the largest type, 17 and 52 no entry.
        const Rows type2 = {{Int(2)},  {Int(7)},  {Int(22)}, {Int(27)}, {Int(32)},
                            {Int(37)}, {Int(42)}, {Int(47)}, {Int(57)}};
        EXPECT_EQ(type2, db.Query("SELECT ID FROM skin WHERE resType = 2"));
        EXPECT_EQ(type2, db.Query("SELECT ID FROM skin WHERE resType = '2'"));
        EXPECT_EQ((Rows{{Int(8), Text("k8"), Int(3)}}), db.Query("SELECT ID, keyName, resType FROM skin WHERE ID = 8"));
        // Ids without an entry are rows too.
        EXPECT_EQ((Rows{{Int(1)}, {Int(3)}, {Int(17)}, {Int(50)}}),
                  db.Query("SELECT ID FROM skin WHERE ID IN (50, 1, 3, 99, 0, 17, 1)"));
        EXPECT_EQ((Rows{{Int(11)}}), db.Query("SELECT ID FROM skin WHERE resType = -5"));
        EXPECT_EQ(Rows{}, db.Query("SELECT ID FROM skin WHERE resType = 2.5"));
    });
}

}  // namespace
}  // namespace zel::test
