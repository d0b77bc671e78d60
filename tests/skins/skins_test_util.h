// Helpers of the skin tests: catalogue files, an SQLite connection with the
// skin modules, and query results as plain values.
#ifndef ZEL_SKINS_TEST_UTIL_H
#define ZEL_SKINS_TEST_UTIL_H

#include <sqlite3.h>

#include <cstdint>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "zel_skins.h"
#include "zel_test.h"

namespace zel::test {

inline std::string CataloguePath() {
    return RootPath("/etc/zel/skins.json");
}

inline void WriteCatalogue(const std::string &json) {
    WriteFile(CataloguePath(), json);
}

// Runs body in its own process: the catalogue loads once per process.
inline void InChild(const std::function<void()> &body) {
    ZEL_IN_CHILD(body);
}

// One SQL value of a result row.
struct Value {
    int type = SQLITE_NULL;
    int64_t i = 0;
    std::string s;

    bool operator==(const Value &o) const {
        if (type != o.type) return false;
        if (type == SQLITE_INTEGER) return i == o.i;
        if (type == SQLITE_TEXT) return s == o.s;
        return true;
    }
};

inline Value Null() {
    return Value{};
}
inline Value Int(int64_t v) {
    return Value{SQLITE_INTEGER, v, ""};
}
inline Value Text(const std::string &v) {
    return Value{SQLITE_TEXT, 0, v};
}

inline std::ostream &operator<<(std::ostream &os, const Value &v) {
    switch (v.type) {
    case SQLITE_INTEGER: return os << v.i;
    case SQLITE_TEXT: return os << "'" << v.s << "'";
    case SQLITE_NULL: return os << "NULL";
    default: return os << "<type " << v.type << ">";
    }
}

using Row = std::vector<Value>;
using Rows = std::vector<Row>;

// A connection, with the skin modules registered unless asked otherwise.
class SkinDb {
public:
    explicit SkinDb(const std::string &path = ":memory:", bool registerModules = true) {
        rc_ = sqlite3_open(path.c_str(), &db_);
        if (rc_ == SQLITE_OK && registerModules) rc_ = InitSkinRomDatabase(db_);
    }
    ~SkinDb() { sqlite3_close(db_); }
    SkinDb(const SkinDb &) = delete;
    SkinDb &operator=(const SkinDb &) = delete;

    sqlite3 *db() const { return db_; }
    // Result of the open and the registration.
    int openResult() const { return rc_; }

    // Runs sql; returns SQLite's code and leaves its message in error().
    int Exec(const std::string &sql) {
        char *msg = nullptr;
        int rc = sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &msg);
        error_ = msg ? msg : "";
        sqlite3_free(msg);
        return rc;
    }

    // Every row of one statement; a failed statement adds a test failure.
    Rows Query(const std::string &sql) {
        Rows rows;
        int rc = QueryRc(sql, &rows);
        EXPECT_EQ(SQLITE_DONE, rc) << sql << ": " << error_;
        return rows;
    }

    // As Query, for statements that may fail: SQLITE_DONE or the failing code.
    int QueryRc(const std::string &sql, Rows *rows) {
        sqlite3_stmt *stmt = nullptr;
        int rc = sqlite3_prepare_v2(db_, sql.c_str(), -1, &stmt, nullptr);
        if (rc != SQLITE_OK) {
            error_ = sqlite3_errmsg(db_);
            return rc;
        }
        while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
            Row row;
            for (int c = 0; c < sqlite3_column_count(stmt); ++c) {
                Value v;
                v.type = sqlite3_column_type(stmt, c);
                if (v.type == SQLITE_INTEGER) v.i = sqlite3_column_int64(stmt, c);
                if (v.type == SQLITE_TEXT) {
                    const unsigned char *t = sqlite3_column_text(stmt, c);
                    v.s.assign(reinterpret_cast<const char *>(t), static_cast<size_t>(sqlite3_column_bytes(stmt, c)));
                }
                row.push_back(v);
            }
            rows->push_back(row);
        }
        error_ = rc == SQLITE_DONE ? "" : sqlite3_errmsg(db_);
        sqlite3_finalize(stmt);
        return rc;
    }

    const std::string &error() const { return error_; }

private:
    sqlite3 *db_ = nullptr;
    int rc_ = SQLITE_ERROR;
    std::string error_;
};

}  // namespace zel::test

#endif  // ZEL_SKINS_TEST_UTIL_H
