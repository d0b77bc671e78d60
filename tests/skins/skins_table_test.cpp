// The "ModuleSkin" and "ModuleRes" virtual tables on real SQLite connections,
// over catalogue files written by the tests. Queries that read rows run in a
// child, since the catalogue loads once per process.
#include <unistd.h>

#include <string>
#include <vector>

#include "skins_test_util.h"

namespace zel::test {
namespace {

// Id 0 is never shown; id 3 has no entry; id 4 lacks some texts.
constexpr char kCatalogue[] = R"([
  {"resType": 9, "resVersion": "0.0", "keyName": "hidden", "localPath": "/skins/hidden", "md5Chksum": "m0"},
  {"resType": 1, "resVersion": "1.0", "keyName": "aurora", "localPath": "/skins/aurora.png", "md5Chksum": "m1"},
  {"resType": 2, "resVersion": "1.1", "keyName": "breeze", "localPath": "/skins/breeze.png", "md5Chksum": "m2"},
  null,
  {"resType": 2, "keyName": "dusk", "localPath": null, "md5Chksum": "m4"},
  {"resType": 1, "resVersion": "2.0", "keyName": "ember", "localPath": "/skins/ember.png", "md5Chksum": "m5"}
])";

Rows SkinRowsOfCatalogue() {
    // rowid, ID, keyName, resType, priority, resID, resReadme
    return {
        {Int(1), Int(1), Text("aurora"), Int(1), Int(0), Int(1), Text("")},
        {Int(2), Int(2), Text("breeze"), Int(2), Int(0), Int(2), Text("")},
        {Int(3), Int(3), Null(), Null(), Int(0), Int(3), Text("")},
        {Int(4), Int(4), Text("dusk"), Int(2), Int(0), Int(4), Text("")},
        {Int(5), Int(5), Text("ember"), Int(1), Int(0), Int(5), Text("")},
    };
}

Rows ResRowsOfCatalogue() {
    // rowid, ID, resVersion, localPath, serverURL, md5Chksum
    return {
        {Int(1), Int(1), Text("1.0"), Text("/skins/aurora.png"), Text("/skins/aurora.png"), Text("m1")},
        {Int(2), Int(2), Text("1.1"), Text("/skins/breeze.png"), Text("/skins/breeze.png"), Text("m2")},
        {Int(3), Int(3), Null(), Null(), Null(), Null()},
        {Int(4), Int(4), Null(), Null(), Null(), Text("m4")},
        {Int(5), Int(5), Text("2.0"), Text("/skins/ember.png"), Text("/skins/ember.png"), Text("m5")},
    };
}

// The columns of a table: cid, name, type, notnull, pk. (SQLite keeps no
// default value of a virtual table's column once it is connected, so that
// one is left out.)
std::string ColumnsOf(const std::string &table) {
    return "SELECT cid, name, type, \"notnull\", pk FROM pragma_table_info('" + table + "')";
}

Rows SkinColumns() {
    return {
        {Int(0), Text("ID"), Text("INTEGER"), Int(0), Int(1)},
        {Int(1), Text("keyName"), Text("TEXT"), Int(1), Int(0)},
        {Int(2), Text("resType"), Text("INTEGER"), Int(1), Int(0)},
        {Int(3), Text("priority"), Text("INTEGER"), Int(1), Int(0)},
        {Int(4), Text("resID"), Text("INTEGER"), Int(1), Int(0)},
        {Int(5), Text("resReadme"), Text("TEXT"), Int(1), Int(0)},
    };
}

Rows ResColumns() {
    return {
        {Int(0), Text("ID"), Text("INTEGER"), Int(0), Int(1)},
        {Int(1), Text("resVersion"), Text("TEXT"), Int(1), Int(0)},
        {Int(2), Text("localPath"), Text("TEXT"), Int(1), Int(0)},
        {Int(3), Text("serverURL"), Text("TEXT"), Int(1), Int(0)},
        {Int(4), Text("md5Chksum"), Text("TEXT"), Int(1), Int(0)},
    };
}

// Opens a connection with the modules and the tables skin and res.
void OpenWithTables(SkinDb &db) {
    ASSERT_EQ(0, db.openResult());
    ASSERT_EQ(SQLITE_OK, db.Exec("CREATE VIRTUAL TABLE skin USING ModuleSkin;"
                                 "CREATE VIRTUAL TABLE res USING ModuleRes;"))
        << db.error();
}

TEST(SkinTables, RegistrationGivesZero) {
    SkinDb db;
    EXPECT_EQ(0, db.openResult());
}

TEST(SkinTables, NoConnectionGivesRegistrationFailure) {
    EXPECT_EQ(ZEL_SKINS_REGISTER_FAILED, InitSkinRomDatabase(nullptr));
}

// The columns follow the module, whatever the table is called; module names
// match without regard to case, as SQLite matches them.
TEST(SkinTables, SchemaFollowsTheModule) {
    struct Case {
        const char *module;
        const char *table;
        bool res;
    };
    const Case cases[] = {
        {"ModuleSkin", "skin", false},     {"ModuleSkin", "res", false},
        {"ModuleSkin", "odd name", false}, {"MODULESKIN", "upper", false},
        {"ModuleRes", "skin", true},       {"ModuleRes", "res", true},
        {"ModuleRes", "t2", true},         {"moduleres", "lower", true},
        {"\"ModuleRes\"", "quoted", true}, {"ModuleSkin(a, 'b')", "args", false},
        {"ModuleRes(x)", "args2", true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.module) + " " + c.table);
        SkinDb db;
        ASSERT_EQ(0, db.openResult());
        ASSERT_EQ(SQLITE_OK, db.Exec(std::string("CREATE VIRTUAL TABLE \"") + c.table + "\" USING " + c.module))
            << db.error();
        EXPECT_EQ(c.res ? ResColumns() : SkinColumns(), db.Query(ColumnsOf(c.table)));
    }
}

// A table that cannot be declared tells why in the statement's error, not
// only in the log: here the connection allows fewer columns than the tables have.
TEST(SkinTables, RefusedDeclarationReportsItsReason) {
    for (const char *module : {"ModuleSkin", "ModuleRes"}) {
        SCOPED_TRACE(module);
        SkinDb db;
        ASSERT_EQ(0, db.openResult());
        EXPECT_EQ(Rows{{Int(0)}}, db.Query("SELECT count(*) FROM sqlite_master"));  // schema read first
        sqlite3_limit(db.db(), SQLITE_LIMIT_COLUMN, 2);
        EXPECT_EQ(SQLITE_ERROR, db.Exec(std::string("CREATE VIRTUAL TABLE t USING ") + module));
        EXPECT_EQ("too many columns on t", db.error());
        sqlite3_limit(db.db(), SQLITE_LIMIT_COLUMN, 2000);
        EXPECT_EQ(Rows{}, db.Query("PRAGMA table_info(t)"));
    }
}

TEST(SkinTables, RowsShowIdsOneToNMinusOne) {
    WriteCatalogue(kCatalogue);
    InChild([] {
        SkinDb db;
        OpenWithTables(db);
        EXPECT_EQ(SkinRowsOfCatalogue(), db.Query("SELECT rowid, * FROM skin"));
        EXPECT_EQ(ResRowsOfCatalogue(), db.Query("SELECT rowid, * FROM res"));
        // The same again: a second scan starts over.
        EXPECT_EQ(SkinRowsOfCatalogue(), db.Query("SELECT rowid, * FROM skin"));
    });
}

// A catalogue of n entries gives n - 1 rows, so none for 0 or 1 entries.
TEST(SkinTables, RowCountBySize) {
    struct Case {
        int entries;
        Rows ids;
    };
    const Case cases[] = {
        {0, {}},
        {1, {}},
        {2, {{Int(1)}}},
        {4, {{Int(1)}, {Int(2)}, {Int(3)}}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.entries);
        std::string json = "[";
        for (int i = 0; i < c.entries; ++i) json += std::string(i ? "," : "") + "{\"keyName\": \"k\"}";
        WriteCatalogue(json + "]");
        InChild([&c] {
            SkinDb db;
            OpenWithTables(db);
            EXPECT_EQ(c.ids, db.Query("SELECT ID FROM skin"));
            EXPECT_EQ(c.ids, db.Query("SELECT ID FROM res"));
            EXPECT_EQ(Rows{{Int(static_cast<int64_t>(c.ids.size()))}}, db.Query("SELECT count(*) FROM skin"));
        });
    }
}

TEST(SkinTables, NoCatalogueFileGivesEmptyTables) {
    ::unlink(CataloguePath().c_str());
    InChild([] {
        SkinDb db;
        OpenWithTables(db);
        EXPECT_EQ(Rows{}, db.Query("SELECT * FROM skin"));
        EXPECT_EQ(Rows{}, db.Query("SELECT * FROM res"));
    });
}

// Conditions, orders and joins of every kind; the tables answer the
// equalities on their integer columns and SQLite does the rest. The results
// must be right either way (skins_constraint_test.cpp compares many more
// against native tables).
TEST(SkinTables, WhereOrderAndJoins) {
    struct Case {
        const char *sql;
        Rows rows;
    };
    const std::vector<Case> cases = {
        {"SELECT ID FROM skin WHERE ID = 2", {{Int(2)}}},
        {"SELECT ID FROM skin WHERE ID = 0", {}},
        {"SELECT ID FROM skin WHERE ID > 3", {{Int(4)}, {Int(5)}}},
        {"SELECT ID FROM skin WHERE ID IN (0, 2, 5, 6)", {{Int(2)}, {Int(5)}}},
        {"SELECT ID FROM res WHERE rowid BETWEEN 2 AND 4", {{Int(2)}, {Int(3)}, {Int(4)}}},
        {"SELECT ID FROM skin WHERE resType = 2", {{Int(2)}, {Int(4)}}},
        {"SELECT ID FROM skin WHERE resType = 9", {}},
        {"SELECT ID FROM skin WHERE keyName LIKE 'b%' OR keyName = 'ember'", {{Int(2)}, {Int(5)}}},
        {"SELECT ID FROM skin WHERE resID = ID AND priority = 0 AND resReadme = ''",
         {{Int(1)}, {Int(2)}, {Int(3)}, {Int(4)}, {Int(5)}}},
        {"SELECT ID FROM res WHERE localPath = serverURL", {{Int(1)}, {Int(2)}, {Int(5)}}},
        {"SELECT ID FROM res WHERE md5Chksum > 'm2'", {{Int(4)}, {Int(5)}}},
        {"SELECT keyName FROM skin ORDER BY keyName DESC",
         {{Text("ember")}, {Text("dusk")}, {Text("breeze")}, {Text("aurora")}, {Null()}}},
        {"SELECT ID FROM skin ORDER BY resType, ID DESC", {{Int(3)}, {Int(5)}, {Int(1)}, {Int(4)}, {Int(2)}}},
        {"SELECT ID FROM skin LIMIT 2 OFFSET 1", {{Int(2)}, {Int(3)}}},
        {"SELECT resType, count(*) FROM skin GROUP BY resType ORDER BY resType",
         {{Null(), Int(1)}, {Int(1), Int(2)}, {Int(2), Int(2)}}},
        {"SELECT max(ID), min(ID), sum(length(keyName)) FROM skin", {{Int(5), Int(1), Int(21)}}},
        // The two tables with each other.
        {"SELECT s.keyName, r.localPath FROM skin s JOIN res r USING (ID) WHERE s.resType = 1 ORDER BY s.ID",
         {{Text("aurora"), Text("/skins/aurora.png")}, {Text("ember"), Text("/skins/ember.png")}}},
        {"SELECT r.ID, s.keyName FROM res r JOIN skin s ON s.rowid = r.rowid WHERE r.resVersion = '1.1'",
         {{Int(2), Text("breeze")}}},
        {"SELECT keyName FROM skin WHERE ID IN (SELECT ID FROM res WHERE md5Chksum = 'm4')", {{Text("dusk")}}},
        // A table with itself.
        {"SELECT a.ID, b.ID FROM skin a JOIN skin b ON a.resType = b.resType AND a.ID < b.ID ORDER BY a.ID",
         {{Int(1), Int(5)}, {Int(2), Int(4)}}},
        // With a native table, either side outer.
        {"SELECT o.name, s.ID, r.resVersion FROM owned o JOIN skin s ON s.keyName = o.name "
         "JOIN res r ON r.ID = s.ID ORDER BY o.name",
         {{Text("breeze"), Int(2), Text("1.1")}, {Text("ember"), Int(5), Text("2.0")}}},
        {"SELECT s.ID, o.since FROM skin s LEFT JOIN owned o ON o.name = s.keyName ORDER BY s.ID",
         {{Int(1), Null()}, {Int(2), Int(2020)}, {Int(3), Null()}, {Int(4), Null()}, {Int(5), Int(2021)}}},
        {"SELECT o.name FROM owned o WHERE NOT EXISTS (SELECT 1 FROM skin s WHERE s.keyName = o.name)",
         {{Text("zzz")}}},
        {"SELECT count(*) FROM skin s CROSS JOIN res r", {{Int(25)}}},
    };
    WriteCatalogue(kCatalogue);
    InChild([&cases] {
        SkinDb db;
        OpenWithTables(db);
        ASSERT_EQ(SQLITE_OK, db.Exec("CREATE TABLE owned(name TEXT, since INTEGER);"
                                     "INSERT INTO owned VALUES ('breeze', 2020), ('ember', 2021), ('zzz', 1);"))
            << db.error();
        for (const Case &c : cases) EXPECT_EQ(c.rows, db.Query(c.sql)) << c.sql;
    });
}

// The declarations say NOT NULL, yet missing entries and texts read as NULL.
// SQLite believes the declaration when it plans: "IS NULL" on such a column is
// decided before any row is read. A test for a missing text must look at the
// value itself.
TEST(SkinTables, NullsUnderNotNullDeclarations) {
    WriteCatalogue(kCatalogue);
    InChild([] {
        SkinDb db;
        OpenWithTables(db);
        EXPECT_EQ((Rows{{Int(3), Text("NULL")}, {Int(4), Text("NULL")}}),
                  db.Query("SELECT ID, quote(resVersion) FROM res WHERE typeof(resVersion) = 'null'"));
        EXPECT_EQ((Rows{{Int(3)}}), db.Query("SELECT ID FROM skin WHERE coalesce(keyName, '') = ''"));
        EXPECT_EQ((Rows{{Int(4)}}), db.Query("SELECT count(keyName) FROM skin"));
        EXPECT_EQ(Rows{}, db.Query("SELECT ID FROM skin WHERE keyName IS NULL")) << "folded to false by SQLite";
    });
}

// Without an update method SQLite refuses every write, and the rows stay.
TEST(SkinTables, WritesAreRefused) {
    struct Case {
        const char *table;
        const char *sql;
    };
    const Case writes[] = {
        {"skin", "INSERT INTO skin (keyName, resType, priority, resID) VALUES ('new', 1, 0, 9)"},
        {"skin", "INSERT INTO skin SELECT * FROM skin"},
        {"skin", "UPDATE skin SET resType = 0"},
        {"skin", "UPDATE skin SET keyName = 'x' WHERE ID = 1"},
        {"skin", "DELETE FROM skin"},
        {"skin", "DELETE FROM skin WHERE ID = 2"},
        {"skin", "REPLACE INTO skin (ID, keyName, resType, priority, resID) VALUES (1, 'a', 1, 0, 1)"},
        {"res", "INSERT INTO res (resVersion, localPath, serverURL, md5Chksum) VALUES ('1', '/a', '/a', 'm')"},
        {"res", "UPDATE res SET localPath = '/b'"},
        {"res", "DELETE FROM res"},
    };
    WriteCatalogue(kCatalogue);
    InChild([&writes] {
        SkinDb db;
        OpenWithTables(db);
        for (const Case &c : writes) {
            EXPECT_EQ(SQLITE_ERROR, db.Exec(c.sql)) << c.sql;
            EXPECT_EQ(std::string("table ") + c.table + " may not be modified", db.error()) << c.sql;
        }
        EXPECT_EQ(SkinRowsOfCatalogue(), db.Query("SELECT rowid, * FROM skin"));
        EXPECT_EQ(ResRowsOfCatalogue(), db.Query("SELECT rowid, * FROM res"));
    });
}

// A table kept in a database file is connected again when the file is
// reopened, once the modules are registered on the new connection.
TEST(SkinTables, TablesOutliveTheConnection) {
    WriteCatalogue(kCatalogue);
    std::string path = RootPath("/tmp/skins.db");
    ::unlink(path.c_str());
    InChild([&path] {
        {
            SkinDb db(path);
            OpenWithTables(db);
            ASSERT_EQ(SQLITE_OK, db.Exec("CREATE VIRTUAL TABLE other USING ModuleSkin")) << db.error();
        }
        {
            SkinDb bare(path, false);
            Rows rows;
            EXPECT_EQ(SQLITE_ERROR, bare.QueryRc("SELECT * FROM skin", &rows));
            EXPECT_EQ("no such module: ModuleSkin", bare.error());
        }
        SkinDb db(path);
        ASSERT_EQ(0, db.openResult());
        EXPECT_EQ(SkinRowsOfCatalogue(), db.Query("SELECT rowid, * FROM skin"));
        EXPECT_EQ(ResRowsOfCatalogue(), db.Query("SELECT rowid, * FROM res"));
        EXPECT_EQ(SkinColumns(), db.Query(ColumnsOf("other")));
        ASSERT_EQ(SQLITE_OK, db.Exec("DROP TABLE skin; DROP TABLE other")) << db.error();
        EXPECT_EQ(Rows{{Text("res")}}, db.Query("SELECT name FROM sqlite_schema WHERE type = 'table'"));
    });
}

// Several scans of one table at once each keep their own place.
TEST(SkinTables, InterleavedScans) {
    WriteCatalogue(kCatalogue);
    InChild([] {
        SkinDb db;
        OpenWithTables(db);
        sqlite3_stmt *a = nullptr;
        sqlite3_stmt *b = nullptr;
        ASSERT_EQ(SQLITE_OK, sqlite3_prepare_v2(db.db(), "SELECT ID FROM skin", -1, &a, nullptr));
        ASSERT_EQ(SQLITE_OK, sqlite3_prepare_v2(db.db(), "SELECT ID FROM skin", -1, &b, nullptr));
        ASSERT_EQ(SQLITE_ROW, sqlite3_step(a));
        ASSERT_EQ(SQLITE_ROW, sqlite3_step(a));
        ASSERT_EQ(SQLITE_ROW, sqlite3_step(b));
        EXPECT_EQ(2, sqlite3_column_int(a, 0));
        EXPECT_EQ(1, sqlite3_column_int(b, 0));
        int left = 0;
        while (sqlite3_step(a) == SQLITE_ROW) left++;
        EXPECT_EQ(3, left);
        ASSERT_EQ(SQLITE_ROW, sqlite3_step(b));
        EXPECT_EQ(2, sqlite3_column_int(b, 0));
        sqlite3_finalize(a);
        sqlite3_finalize(b);
    });
}

}  // namespace
}  // namespace zel::test
