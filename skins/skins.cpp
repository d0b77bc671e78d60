/* Skin resource tables: the device's skin catalogue as two read-only SQLite
 * virtual tables, so that a module can query it and join it with its own
 * tables.
 *
 *   InitSkinRomDatabase(db);
 *
 *   CREATE VIRTUAL TABLE skin USING ModuleSkin;
 *   CREATE VIRTUAL TABLE res USING ModuleRes;
 *
 *   SELECT ID, keyName, resType FROM skin WHERE resType = 2 ORDER BY keyName;
 *   SELECT s.keyName, r.localPath, r.md5Chksum FROM skin s JOIN res r USING (ID);
 *
 * Each row is one catalogue entry, ids 1 to n - 1 (id 0 is never shown). The
 * tables answer no constraint and no order themselves: every query is a full
 * scan and SQLite filters and sorts. They have no update method, so INSERT,
 * UPDATE and DELETE fail with "table ... may not be modified". A missing entry
 * or text reads as NULL although the columns are declared NOT NULL, so SQLite
 * folds "x IS NULL" to false: test typeof(x) = 'null' instead.
 */
#include "zel_skins.h"

#include <cstddef>
#include <cstdint>
#include <cstring>

#include <utstring.h>

#include "zel_companion.h"
#include "zel_log.h"

namespace {

constexpr int kRegisterFailed = -1014;

// The "%s" is a name prefix, always empty here: SQLite takes the columns of
// the declaration and ignores its table name.
constexpr char kSkinSchema[] =
    "CREATE TABLE IF NOT EXISTS %sskin (ID             INTEGER PRIMARY KEY AUTOINCREMENT,"
    "keyName        TEXT           NOT NULL,"
    "resType        INTEGER        NOT NULL,"
    "priority       INTEGER        NOT NULL,"
    "resID          INTEGER        NOT NULL,"
    "resReadme      TEXT           NOT NULL DEFAULT '');";
constexpr char kResSchema[] =
    "CREATE TABLE IF NOT EXISTS %sres (ID             INTEGER PRIMARY KEY AUTOINCREMENT,"
    "resVersion     TEXT           NOT NULL,"
    "localPath      TEXT           NOT NULL,"
    "serverURL      TEXT           NOT NULL,"
    "md5Chksum      TEXT           NOT NULL);";

struct SkinTable {
    sqlite3_vtab base;
    sqlite3 *db;
    char *tableName;
};

struct SkinCursor {
    sqlite3_vtab_cursor base;
    int32_t row;
    int32_t eof;
};

// SQLite hands the records back as their base records.
static_assert(offsetof(SkinTable, base) == 0, "SkinTable must start with sqlite3_vtab");
static_assert(offsetof(SkinCursor, base) == 0, "SkinCursor must start with sqlite3_vtab_cursor");

// Catalogue texts live as long as the process, so SQLite may keep the pointer.
// The length is left to SQLite (-1): only then does it know the text ends in
// a NUL, and so it does not copy the text whenever someone asks for it as a C
// string (length(), sqlite3_column_text() and the like).
void ResultText(sqlite3_context *ctx, const char *text) {
    if (text != nullptr) sqlite3_result_text(ctx, text, -1, SQLITE_STATIC);
}

// argv: module name, database name, table name, then the module's arguments.
// A failure is logged and also handed to SQLite as the statement's error
// message, so that the caller sees why without reading the log.
int __skin_res_create(sqlite3 *db, void *, int, const char *const *argv, sqlite3_vtab **ppVtab, char **pzErr) {
    auto *table = static_cast<SkinTable *>(sqlite3_malloc(sizeof(SkinTable)));
    if (table == nullptr) {
        LOG_EX(LOG_Error, "no memory for the table record\n");
        *pzErr = sqlite3_mprintf("no memory for the table record");
        return SQLITE_NOMEM;
    }
    std::memset(table, 0, sizeof(*table));
    table->db = db;
    table->tableName = sqlite3_mprintf("%s", argv[2]);
    if (table->tableName == nullptr) {
        LOG_EX(LOG_Error, "no memory for the table name\n");
        *pzErr = sqlite3_mprintf("no memory for the table name");
        sqlite3_free(table);
        return SQLITE_NOMEM;
    }

    // SQLite matches module names without regard to case and passes the name
    // as the statement spelled it, so compare the same way.
    bool isRes = sqlite3_stricmp(argv[0], "ModuleRes") == 0;
    UT_string *schema;
    utstring_new(schema);
    utstring_printf(schema, isRes ? kResSchema : kSkinSchema, "");
    int rc = sqlite3_declare_vtab(db, utstring_body(schema));
    utstring_free(schema);
    if (rc != SQLITE_OK) {
        LOG_EX(LOG_Error, "declare table %s failed: %s\n", table->tableName, sqlite3_errstr(rc));
        *pzErr = sqlite3_mprintf("declare table %s failed: %s", table->tableName, sqlite3_errstr(rc));
        sqlite3_free(table->tableName);
        sqlite3_free(table);
        return SQLITE_ERROR;
    }
    *ppVtab = &table->base;
    return SQLITE_OK;
}

// Every plan is accepted untouched: SQLite checks each constraint and sorts
// the rows itself.
int __skin_res_best_index(sqlite3_vtab *, sqlite3_index_info *) {
    return SQLITE_OK;
}

int __skin_res_destroy(sqlite3_vtab *pVtab) {
    auto *table = reinterpret_cast<SkinTable *>(pVtab);
    sqlite3_free(table->tableName);
    sqlite3_free(table);
    return SQLITE_OK;
}

int __skin_res_open(sqlite3_vtab *, sqlite3_vtab_cursor **ppCursor) {
    auto *cursor = static_cast<SkinCursor *>(sqlite3_malloc(sizeof(SkinCursor)));
    if (cursor == nullptr) {
        LOG_EX(LOG_Error, "no memory for a cursor\n");
        return SQLITE_NOMEM;
    }
    std::memset(cursor, 0, sizeof(*cursor));
    *ppCursor = &cursor->base;
    return SQLITE_OK;
}

int __skin_res_close(sqlite3_vtab_cursor *pCursor) {
    sqlite3_free(pCursor);
    return SQLITE_OK;
}

int __skin_res_filter(sqlite3_vtab_cursor *pCursor, int, const char *, int, sqlite3_value **) {
    auto *cursor = reinterpret_cast<SkinCursor *>(pCursor);
    cursor->eof = 0;
    cursor->row = 1;
    if (SkinsDefaultSize() <= 1) cursor->eof = 1;
    return SQLITE_OK;
}

int __skin_res_next(sqlite3_vtab_cursor *pCursor) {
    auto *cursor = reinterpret_cast<SkinCursor *>(pCursor);
    cursor->row++;
    if (static_cast<uint32_t>(cursor->row) >= SkinsDefaultSize()) cursor->eof = 1;
    return SQLITE_OK;
}

int __skin_res_eof(sqlite3_vtab_cursor *pCursor) {
    return reinterpret_cast<SkinCursor *>(pCursor)->eof;
}

int __skin_cfg_column(sqlite3_vtab_cursor *pCursor, sqlite3_context *ctx, int column) {
    auto *cursor = reinterpret_cast<SkinCursor *>(pCursor);
    const SkinItem *item = SkinsItemById(cursor->row);
    switch (column) {
    case 0: sqlite3_result_int(ctx, cursor->row); break;                 // ID
    case 1: if (item != nullptr) ResultText(ctx, item->keyName); break;  // keyName
    case 2: if (item != nullptr) sqlite3_result_int(ctx, item->resType); break;
    case 3: sqlite3_result_int(ctx, 0); break;                           // priority
    case 4: sqlite3_result_int(ctx, cursor->row); break;                 // resID
    case 5: sqlite3_result_text(ctx, "", 0, SQLITE_STATIC); break;       // resReadme
    default: break;
    }
    return SQLITE_OK;
}

int __skin_res_column(sqlite3_vtab_cursor *pCursor, sqlite3_context *ctx, int column) {
    auto *cursor = reinterpret_cast<SkinCursor *>(pCursor);
    const SkinItem *item = SkinsItemById(cursor->row);
    switch (column) {
    case 0: sqlite3_result_int(ctx, cursor->row); break;                    // ID
    case 1: if (item != nullptr) ResultText(ctx, item->resVersion); break;
    case 2:                                                                 // localPath
    case 3: if (item != nullptr) ResultText(ctx, item->localPath); break;   // serverURL
    case 4: if (item != nullptr) ResultText(ctx, item->md5Chksum); break;
    default: break;
    }
    return SQLITE_OK;
}

int __skin_res_rowid(sqlite3_vtab_cursor *pCursor, sqlite3_int64 *pRowid) {
    *pRowid = reinterpret_cast<SkinCursor *>(pCursor)->row;
    return SQLITE_OK;
}

using ColumnMethod = int (*)(sqlite3_vtab_cursor *, sqlite3_context *, int);

// Slots are assigned by name so that the record fits every SQLite version's
// layout; the ones not named (update, transactions, rename and later) stay empty.
constexpr sqlite3_module MakeModule(ColumnMethod column) {
    sqlite3_module m{};
    m.iVersion = 0;
    m.xCreate = __skin_res_create;
    m.xConnect = __skin_res_create;
    m.xBestIndex = __skin_res_best_index;
    m.xDisconnect = __skin_res_destroy;
    m.xDestroy = __skin_res_destroy;
    m.xOpen = __skin_res_open;
    m.xClose = __skin_res_close;
    m.xFilter = __skin_res_filter;
    m.xNext = __skin_res_next;
    m.xEof = __skin_res_eof;
    m.xColumn = column;
    m.xRowid = __skin_res_rowid;
    return m;
}

constexpr sqlite3_module g_SkinModule = MakeModule(__skin_cfg_column);
constexpr sqlite3_module g_ResModule = MakeModule(__skin_res_column);

}  // namespace

extern "C" ZEL_API int InitSkinRomDatabase(sqlite3 *db) {
    if (db == nullptr) {
        LOG_EX(LOG_Error, "no database connection\n");
        return kRegisterFailed;
    }
    int rc = sqlite3_create_module(db, "ModuleSkin", &g_SkinModule, nullptr);
    if (rc != SQLITE_OK) {
        LOG_EX(LOG_Error, "register module ModuleSkin failed: %s\n", sqlite3_errstr(rc));
        return kRegisterFailed;
    }
    rc = sqlite3_create_module(db, "ModuleRes", &g_ResModule, nullptr);
    if (rc != SQLITE_OK) {
        LOG_EX(LOG_Error, "register module ModuleRes failed: %s\n", sqlite3_errstr(rc));
        return kRegisterFailed;
    }
    return 0;
}
