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
 * Each row is one catalogue entry, ids 1 to n - 1 (id 0 is never shown), in id
 * order. Equality on the integer columns (rowid, ID, resID, resType, priority;
 * IN lists too) is answered by walking only the matching rows; every other
 * condition, and every order, is left to SQLite, which also checks the rows
 * against each equality whose value is not a number written in the statement.
 * They have no update method, so INSERT,
 * UPDATE and DELETE fail with "table ... may not be modified". A missing entry
 * or text reads as NULL although the columns are declared NOT NULL, so SQLite
 * folds "x IS NULL" to false: test typeof(x) = 'null' instead.
 */
#include "zel_skins.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include <utstring.h>

#include "zel_companion.h"
#include "zel_log.h"

namespace {

constexpr int kRegisterFailed = ZEL_SKINS_REGISTER_FAILED;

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

// A growable array of plain values on SQLite's allocator, so that SQLite's
// memory accounting and its out-of-memory handling cover it. It lives inside
// records that SQLite allocates, so its owner frees it (Free) and it has no
// destructor.
template <typename T>
struct Array {
    T *data;
    size_t size;
    size_t capacity;

    bool Reserve(size_t n) {
        if (n <= capacity) return true;
        size_t grown = capacity * 2 > n ? capacity * 2 : (n > 8 ? n : 8);
        auto *p = static_cast<T *>(sqlite3_realloc64(data, grown * sizeof(T)));
        if (p == nullptr) return false;
        data = p;
        capacity = grown;
        return true;
    }
    bool Push(T v) {
        if (size == capacity && !Reserve(size + 1)) return false;
        data[size++] = v;
        return true;
    }
    void Free() {
        sqlite3_free(data);
        data = nullptr;
        size = capacity = 0;
    }
};

// One row of the skin table's resType index.
struct TypeEntry {
    int32_t resType;
    int32_t id;
};

struct SkinTable {
    sqlite3_vtab base;
    sqlite3 *db;
    char *tableName;
    int32_t isRes;  // 1: the res columns
    // The skin table's entries ordered by (resType, id), built on the first
    // scan that filters on resType, again only if the catalogue's size moves
    // (its entries are read-only).
    Array<TypeEntry> byType;
    uint32_t byTypeSize;  // SkinsDefaultSize() when byType was built
    int32_t byTypeBuilt;
};

struct SkinCursor {
    sqlite3_vtab_cursor base;
    int32_t row;
    int32_t eof;
    // A filtered scan walks ids, the matching ones in id order; a full scan
    // counts row up to the catalogue's size.
    int32_t listed;
    int32_t texts;          // the Text fields the statement reads
    size_t next;            // index in ids of the row after this one
    Array<int32_t> ids;     // kept across filters, so that rescans reuse it
    Array<uint64_t> marks;  // one bit per id, to put several runs in id order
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
    table->isRes = isRes ? 1 : 0;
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

// The integer columns whose equality a scan answers. rowid, ID and resID are
// all the catalogue id; priority is always 0.
enum Key : int { kNoKey = 0, kId = 1, kResType = 2, kPriority = 3 };

Key KeyOfColumn(bool isRes, int column) {
    if (column == -1 || column == 0) return kId;
    if (isRes) return kNoKey;
    switch (column) {
    case 2: return kResType;
    case 3: return kPriority;
    case 4: return kId;
    default: return kNoKey;
    }
}

// The plan handed from best index to filter (idxNum): three bits per filter
// argument in argument order, the column's Key and, in the third bit, an IN
// list that comes whole (sqlite3_vtab_in) instead of one value per filter;
// above them the entry's texts that the statement reads (kKeyName...).
constexpr int kMaxKeys = 8;
constexpr int kWholeIn = 4;
constexpr int kTextsShift = 3 * kMaxKeys;
enum Text : int { kKeyName = 1, kResVersion = 2, kLocalPath = 4, kMd5Chksum = 8 };

int PlanKey(int plan, int arg) {
    return (plan >> (3 * arg)) & 3;
}
bool PlanWholeIn(int plan, int arg) {
    return ((plan >> (3 * arg)) & kWholeIn) != 0;
}
int PlanTexts(int plan) {
    return (plan >> kTextsShift) & 15;
}

// The texts behind the columns the statement may read.
int TextsUsed(const sqlite3_index_info *info, bool isRes) {
    if (sqlite3_libversion_number() < 3010000) return 0;  // no colUsed before
    auto used = [info](int column) { return (info->colUsed & (sqlite3_uint64{1} << column)) != 0; };
    if (!isRes) return used(1) ? kKeyName : 0;
    return (used(1) ? kResVersion : 0) | (used(2) || used(3) ? kLocalPath : 0) | (used(4) ? kMd5Chksum : 0);
}

// Asks SQLite for the whole IN list of constraint i at once when the
// constraint is one: then one filter walks the matches of every value in id
// order, as a full scan would give them.
bool TakeWholeIn(sqlite3_index_info *info, int i) {
#if SQLITE_VERSION_NUMBER >= 3038000
    if (sqlite3_vtab_in(info, i, -1) == 0) return false;
    sqlite3_vtab_in(info, i, 1);
    return true;
#else
    (void)info;
    (void)i;
    return false;
#endif
}

// With no statistics, a guess: a catalogue has a handful of resource types,
// so an equality on resType keeps about a tenth of it, and an IN list of ids
// a few rows.
constexpr double kTypeShare = 0.1;
constexpr double kIdsInList = 4;

// Each usable equality on a Key column becomes a filter argument, which the
// filter decides exactly as SQLite would (omit). Order is never consumed:
// SQLite sorts.
int __skin_res_best_index(sqlite3_vtab *pVtab, sqlite3_index_info *info) {
    const auto *table = reinterpret_cast<SkinTable *>(pVtab);
    const uint32_t size = SkinsDefaultSize();
    const double all = size > 1 ? static_cast<double>(size - 1) : 1.0;
    double rows = all;
    bool unique = false;
    int plan = 0;
    int args = 0;
    for (int i = 0; i < info->nConstraint && args < kMaxKeys; ++i) {
        const auto &c = info->aConstraint[i];
        if (!c.usable || c.op != SQLITE_INDEX_CONSTRAINT_EQ) continue;
        const Key key = KeyOfColumn(table->isRes != 0, c.iColumn);
        if (key == kNoKey) continue;
        const bool whole = TakeWholeIn(info, i);
        info->aConstraintUsage[i].argvIndex = args + 1;
        info->aConstraintUsage[i].omit = 1;
        plan |= (key | (whole ? kWholeIn : 0)) << (3 * args);
        ++args;
        double matches = all;
        if (key == kId) matches = whole ? std::min(all, kIdsInList) : 1.0;
        if (key == kResType) matches = std::max(1.0, all * kTypeShare) * (whole ? kIdsInList : 1.0);
        if (key == kId && !whole) unique = true;
        rows = std::min(rows, matches);
    }
    if (plan != 0) plan |= TextsUsed(info, table->isRes != 0) << kTextsShift;
    info->idxNum = plan;
    // A scan costs about the same per row it visits, filtered or not.
    info->estimatedCost = rows;
    if (sqlite3_libversion_number() >= 3008002) info->estimatedRows = static_cast<sqlite3_int64>(rows);
    if (unique && sqlite3_libversion_number() >= 3009000) info->idxFlags |= SQLITE_INDEX_SCAN_UNIQUE;
    return SQLITE_OK;
}

int __skin_res_destroy(sqlite3_vtab *pVtab) {
    auto *table = reinterpret_cast<SkinTable *>(pVtab);
    table->byType.Free();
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
    auto *cursor = reinterpret_cast<SkinCursor *>(pCursor);
    cursor->ids.Free();
    cursor->marks.Free();
    sqlite3_free(pCursor);
    return SQLITE_OK;
}

// The integers that one filter argument allows, sorted and without repeats:
// its value, or every value of a whole IN list.
struct ArgValues {
    Array<int64_t> values;
};

// What SQLite's "column = v" compares for an integer column: a number as it
// is, a text under the column's numeric affinity (what
// sqlite3_value_numeric_type does, on a copy, since v is SQLite's), a blob or
// NULL as equal to nothing. *matches is false when no row's value can equal v:
// the columns hold 32-bit integers.
int RowInteger(sqlite3_value *v, int64_t *out, bool *matches) {
    *matches = false;
    switch (sqlite3_value_type(v)) {
    case SQLITE_INTEGER: {
        const sqlite3_int64 i = sqlite3_value_int64(v);
        *out = i;
        *matches = i >= INT32_MIN && i <= INT32_MAX;
        return SQLITE_OK;
    }
    case SQLITE_FLOAT: {
        const double d = sqlite3_value_double(v);
        if (d >= INT32_MIN && d <= INT32_MAX && std::floor(d) == d) {
            *out = static_cast<int64_t>(d);
            *matches = true;
        }
        return SQLITE_OK;
    }
    case SQLITE_TEXT: {
        sqlite3_value *copy = sqlite3_value_dup(v);
        if (copy == nullptr) return SQLITE_NOMEM;
        const int type = sqlite3_value_numeric_type(copy);
        int rc = SQLITE_OK;
        if (type == SQLITE_INTEGER || type == SQLITE_FLOAT) rc = RowInteger(copy, out, matches);
        sqlite3_value_free(copy);
        return rc;
    }
    default: return SQLITE_OK;
    }
}

int AddValue(sqlite3_value *v, ArgValues *out) {
    int64_t i = 0;
    bool matches = false;
    int rc = RowInteger(v, &i, &matches);
    if (rc == SQLITE_OK && matches && !out->values.Push(i)) rc = SQLITE_NOMEM;
    return rc;
}

int ReadArg(sqlite3_value *arg, bool wholeIn, ArgValues *out) {
    if (!wholeIn) return AddValue(arg, out);
#if SQLITE_VERSION_NUMBER >= 3038000
    sqlite3_value *item = nullptr;
    int rc;
    for (rc = sqlite3_vtab_in_first(arg, &item); rc == SQLITE_OK && item != nullptr;
         rc = sqlite3_vtab_in_next(arg, &item)) {
        int added = AddValue(item, out);
        if (added != SQLITE_OK) return added;
    }
    if (rc != SQLITE_DONE && rc != SQLITE_OK) return rc;
    int64_t *begin = out->values.data;
    int64_t *end = begin + out->values.size;
    std::sort(begin, end);
    out->values.size = static_cast<size_t>(std::unique(begin, end) - begin);
#endif
    return SQLITE_OK;
}

bool Allows(const ArgValues &a, int64_t v) {
    return std::binary_search(a.values.data, a.values.data + a.values.size, v);
}

bool TypeBefore(const TypeEntry &a, const TypeEntry &b) {
    return a.resType != b.resType ? a.resType < b.resType : a.id < b.id;
}

int BuildTypeIndex(SkinTable *table, uint32_t size) {
    if (table->byTypeBuilt && table->byTypeSize == size) return SQLITE_OK;
    table->byTypeBuilt = 0;
    table->byType.size = 0;
    if (!table->byType.Reserve(size)) return SQLITE_NOMEM;
    for (uint32_t id = 1; id < size; ++id) {
        const SkinItem *item = SkinsItemById(static_cast<int>(id));
        if (item != nullptr) table->byType.Push(TypeEntry{item->resType, static_cast<int32_t>(id)});
    }
    std::sort(table->byType.data, table->byType.data + table->byType.size, TypeBefore);
    table->byTypeSize = size;
    table->byTypeBuilt = 1;
    return SQLITE_OK;
}

// The ids the driving argument allows, in id order.
// Puts the ids, runs of ascending ids that do not overlap, in id order: each
// id is marked in a bitmap of the catalogue, and the marks are read back, which
// costs a pass over n / 64 words rather than a sort.
int MergeRuns(Array<int32_t> *ids, uint32_t size, Array<uint64_t> *marks) {
    const size_t words = (static_cast<size_t>(size) + 63) / 64;
    if (!marks->Reserve(words)) return SQLITE_NOMEM;
    std::memset(marks->data, 0, words * sizeof(uint64_t));
    for (size_t j = 0; j < ids->size; ++j) {
        const auto id = static_cast<uint32_t>(ids->data[j]);
        marks->data[id / 64] |= uint64_t{1} << (id % 64);
    }
    size_t n = 0;
    for (size_t w = 0; w < words; ++w) {
        for (uint64_t bits = marks->data[w]; bits != 0; bits &= bits - 1) {
            ids->data[n++] = static_cast<int32_t>(w * 64 + static_cast<size_t>(__builtin_ctzll(bits)));
        }
    }
    return SQLITE_OK;
}

int DrivingIds(SkinCursor *cursor, Key key, const ArgValues &a, uint32_t size) {
    auto *table = reinterpret_cast<SkinTable *>(cursor->base.pVtab);
    Array<int32_t> *ids = &cursor->ids;
    if (key == kId) {
        for (size_t k = 0; k < a.values.size; ++k) {
            const int64_t id = a.values.data[k];
            if (id >= 1 && id < static_cast<int64_t>(size) && !ids->Push(static_cast<int32_t>(id))) return SQLITE_NOMEM;
        }
        return SQLITE_OK;
    }
    int rc = BuildTypeIndex(table, size);
    if (rc != SQLITE_OK) return rc;
    const TypeEntry *begin = table->byType.data;
    const TypeEntry *end = begin + table->byType.size;
    for (size_t k = 0; k < a.values.size; ++k) {
        const TypeEntry first{static_cast<int32_t>(a.values.data[k]), INT32_MIN};
        for (const TypeEntry *e = std::lower_bound(begin, end, first, TypeBefore);
             e != end && e->resType == first.resType; ++e) {
            if (!ids->Push(e->id)) return SQLITE_NOMEM;
        }
    }
    // Each id has one resType, so the values' runs are disjoint; only their
    // order is to be mended.
    return a.values.size > 1 ? MergeRuns(ids, size, &cursor->marks) : SQLITE_OK;
}

bool RowAllowed(Key key, const ArgValues &a, int32_t id) {
    if (key == kId) return Allows(a, id);
    if (key == kResType) {
        const SkinItem *item = SkinsItemById(id);
        return item != nullptr && Allows(a, item->resType);
    }
    return true;  // priority: checked once for the whole scan
}

// Lists the rows the arguments allow: driven by an id argument if there is
// one, else by a resType argument through the index, each candidate then
// checked against the other arguments. With neither (priority alone) it stays
// a full scan.
int ListRows(SkinCursor *cursor, int plan, sqlite3_value **argv, int argc, uint32_t size) {
    struct Args {
        ArgValues a[kMaxKeys];
        ~Args() {
            for (ArgValues &v : a) v.values.Free();
        }
    } args{};
    const int n = std::min(argc, kMaxKeys);
    int driver = -1;
    for (int k = 0; k < n; ++k) {
        int rc = ReadArg(argv[k], PlanWholeIn(plan, k), &args.a[k]);
        if (rc != SQLITE_OK) return rc;
        const ArgValues &a = args.a[k];
        const Key key = static_cast<Key>(PlanKey(plan, k));
        // An argument that no row can meet ends the scan before it starts.
        if (a.values.size == 0 || (key == kPriority && !Allows(a, 0))) {
            cursor->eof = 1;
            return SQLITE_OK;
        }
        if (key == kId && (driver < 0 || PlanKey(plan, driver) != kId)) driver = k;
        if (key == kResType && driver < 0) driver = k;
    }
    if (driver < 0) return SQLITE_OK;

    Array<int32_t> &ids = cursor->ids;
    ids.size = 0;
    int rc = DrivingIds(cursor, static_cast<Key>(PlanKey(plan, driver)), args.a[driver], size);
    if (rc != SQLITE_OK) return rc;
    size_t kept = 0;
    for (size_t j = 0; j < ids.size; ++j) {
        bool allowed = true;
        for (int k = 0; k < n && allowed; ++k) {
            if (k != driver) allowed = RowAllowed(static_cast<Key>(PlanKey(plan, k)), args.a[k], ids.data[j]);
        }
        if (allowed) ids.data[kept++] = ids.data[j];
    }
    ids.size = kept;
    cursor->listed = 1;
    cursor->texts = PlanTexts(plan);
    if (kept == 0) {
        cursor->eof = 1;
    } else {
        cursor->row = ids.data[0];
        cursor->next = 1;
    }
    return SQLITE_OK;
}

int __skin_res_filter(sqlite3_vtab_cursor *pCursor, int idxNum, const char *, int argc, sqlite3_value **argv) {
    auto *cursor = reinterpret_cast<SkinCursor *>(pCursor);
    cursor->eof = 0;
    cursor->row = 1;
    cursor->listed = 0;
    const uint32_t size = SkinsDefaultSize();
    if (size <= 1) {
        cursor->eof = 1;
        return SQLITE_OK;
    }
    if (idxNum == 0) return SQLITE_OK;
    int rc = ListRows(cursor, idxNum, argv, argc, size);
    if (rc != SQLITE_OK) {
        cursor->eof = 1;
        if (rc == SQLITE_NOMEM) LOG_EX(LOG_Error, "no memory for the rows of a scan\n");
    }
    return rc;
}

// The entries and texts of a filtered scan lie scattered through the
// catalogue, so that each row read for its texts would wait for memory: while
// SQLite works on this row, the entry some rows ahead and the texts of one a
// little nearer (whose entry is in the cache by then) are asked for.
constexpr size_t kEntryAhead = 16;
constexpr size_t kTextAhead = 8;

void FetchAhead(const SkinCursor *cursor) {
    if (cursor->texts == 0) return;
    const size_t entry = cursor->next + kEntryAhead;
    if (entry < cursor->ids.size) __builtin_prefetch(SkinsItemById(cursor->ids.data[entry]));
    const size_t text = cursor->next + kTextAhead;
    if (text >= cursor->ids.size) return;
    const SkinItem *item = SkinsItemById(cursor->ids.data[text]);
    if (item == nullptr) return;
    const char *const texts[] = {
        cursor->texts & kKeyName ? item->keyName : nullptr,
        cursor->texts & kResVersion ? item->resVersion : nullptr,
        cursor->texts & kLocalPath ? item->localPath : nullptr,
        cursor->texts & kMd5Chksum ? item->md5Chksum : nullptr,
    };
    // SQLite measures each text, and the C library's strlen starts with one
    // 32-byte read, which may reach into the next cache line: ask for both.
    for (const char *t : texts) {
        if (t == nullptr) continue;
        __builtin_prefetch(t);
        __builtin_prefetch(t + 31);
    }
}

int __skin_res_next(sqlite3_vtab_cursor *pCursor) {
    auto *cursor = reinterpret_cast<SkinCursor *>(pCursor);
    if (cursor->listed) {
        if (cursor->next < cursor->ids.size)
            cursor->row = cursor->ids.data[cursor->next++];
        else
            cursor->eof = 1;
        FetchAhead(cursor);
        return SQLITE_OK;
    }
    cursor->row++;
    if (static_cast<uint32_t>(cursor->row) >= SkinsDefaultSize()) cursor->eof = 1;
    return SQLITE_OK;
}

int __skin_res_eof(sqlite3_vtab_cursor *pCursor) {
    return reinterpret_cast<SkinCursor *>(pCursor)->eof;
}

// The entry is fetched only for the columns that show it: the id columns and
// the constants need none.
int __skin_cfg_column(sqlite3_vtab_cursor *pCursor, sqlite3_context *ctx, int column) {
    auto *cursor = reinterpret_cast<SkinCursor *>(pCursor);
    const SkinItem *item = (column == 1 || column == 2) ? SkinsItemById(cursor->row) : nullptr;
    switch (column) {
    case 0: sqlite3_result_int(ctx, cursor->row); break;  // ID
    case 1:
        if (item != nullptr) ResultText(ctx, item->keyName);
        break;  // keyName
    case 2:
        if (item != nullptr) sqlite3_result_int(ctx, item->resType);
        break;
    case 3: sqlite3_result_int(ctx, 0); break;                      // priority
    case 4: sqlite3_result_int(ctx, cursor->row); break;            // resID
    case 5: sqlite3_result_text(ctx, "", 0, SQLITE_STATIC); break;  // resReadme
    default: break;
    }
    return SQLITE_OK;
}

int __skin_res_column(sqlite3_vtab_cursor *pCursor, sqlite3_context *ctx, int column) {
    auto *cursor = reinterpret_cast<SkinCursor *>(pCursor);
    const SkinItem *item = column != 0 ? SkinsItemById(cursor->row) : nullptr;
    switch (column) {
    case 0: sqlite3_result_int(ctx, cursor->row); break;  // ID
    case 1:
        if (item != nullptr) ResultText(ctx, item->resVersion);
        break;
    case 2:  // localPath
    case 3:
        if (item != nullptr) ResultText(ctx, item->localPath);
        break;  // serverURL
    case 4:
        if (item != nullptr) ResultText(ctx, item->md5Chksum);
        break;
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
