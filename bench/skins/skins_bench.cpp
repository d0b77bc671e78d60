// Skin table benchmark: scans of the "ModuleSkin" and "ModuleRes" virtual
// tables over a generated catalogue against the same rows copied into native
// SQLite tables of the same schema, on one in-memory connection, in one run.
//
//   skins_bench [--entries N] [--rounds R]
//
// Each query runs R times on each side, the two sides alternating; the figure
// is the median time of one run and the ratio native / virtual (above 1: the
// virtual table is faster). Both sides must give the same answer. The
// filtered queries (equality on one resType) must be at least twice as fast
// as on the native table, which has no index on resType; the program exits 3
// when one is not. The catalogue file lives in a private temporary tree (ZEL_ROOT).
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "zel_companion.h"
#include "zel_skins.h"

namespace {

using Clock = std::chrono::steady_clock;

[[noreturn]] void Die(const std::string &what) {
    std::fprintf(stderr, "skins_bench: %s\n", what.c_str());
    std::exit(1);
}

void Exec(sqlite3 *db, const std::string &sql) {
    char *msg = nullptr;
    if (sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &msg) != SQLITE_OK) {
        Die(sql + ": " + (msg ? msg : "?"));
    }
}

std::string MakeRoot() {
    const char *base = std::getenv("TMPDIR");
    std::string templ = std::string(base && *base ? base : "/tmp") + "/skinsbench.XXXXXX";
    std::vector<char> buf(templ.begin(), templ.end());
    buf.push_back('\0');
    if (mkdtemp(buf.data()) == nullptr) Die("mkdtemp failed");
    std::string root = buf.data();
    std::string dir = root + "/etc";
    if (mkdir(dir.c_str(), 0755) != 0 || mkdir((dir + "/zel").c_str(), 0755) != 0) Die("mkdir failed");
    return root;
}

// Entries like a device's: short key names, paths of some 40 bytes, MD5 sums.
void WriteCatalogue(const std::string &path, int entries) {
    FILE *f = std::fopen(path.c_str(), "w");
    if (f == nullptr) Die("cannot write " + path);
    std::fputs("[", f);
    for (int i = 0; i < entries; ++i) {
        std::fprintf(f,
                     "%s{\"resType\": %d, \"resVersion\": \"1.%d\", \"keyName\": \"skin_%06d\", "
                     "\"localPath\": \"/mnt/UDISK/skins/theme_%06d/background.png\", "
                     "\"md5Chksum\": \"%08x%08x%08x%08x\"}\n",
                     i ? "," : "", i % 8, i % 10, i, i, i * 2654435761u, i ^ 0x5bd1e995, i * 40503u, ~i);
    }
    std::fputs("]\n", f);
    std::fclose(f);
}

// One statement, stepped to the end; the answer is a checksum of every value
// read, so that both sides can be compared and nothing is optimised away.
struct Query {
    sqlite3_stmt *stmt = nullptr;

    Query(sqlite3 *db, const std::string &sql) {
        if (sqlite3_prepare_v2(db, sql.c_str(), -1, &stmt, nullptr) != SQLITE_OK) {
            Die(sql + ": " + sqlite3_errmsg(db));
        }
    }
    ~Query() { sqlite3_finalize(stmt); }

    unsigned long long Run() {
        unsigned long long sum = 0;
        int columns = sqlite3_column_count(stmt);
        int rc;
        while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
            for (int c = 0; c < columns; ++c) {
                if (sqlite3_column_type(stmt, c) == SQLITE_TEXT) {
                    sum = sum * 31 + static_cast<unsigned>(sqlite3_column_bytes(stmt, c));
                    sum += static_cast<unsigned char>(reinterpret_cast<const char *>(sqlite3_column_text(stmt, c))[0]);
                } else {
                    sum = sum * 31 + static_cast<unsigned long long>(sqlite3_column_int64(stmt, c));
                }
            }
        }
        if (rc != SQLITE_DONE) Die(sqlite3_errmsg(sqlite3_db_handle(stmt)));
        sqlite3_reset(stmt);
        return sum;
    }
};

double Median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

}  // namespace

int main(int argc, char **argv) {
    int entries = 100000;
    int rounds = 31;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--entries") == 0 && i + 1 < argc)
            entries = std::atoi(argv[++i]);
        else if (std::strcmp(argv[i], "--rounds") == 0 && i + 1 < argc)
            rounds = std::atoi(argv[++i]);
        else
            Die("usage: skins_bench [--entries N] [--rounds R]");
    }
    if (entries < 2 || rounds < 1) Die("need at least 2 entries and 1 round");

    std::string root = MakeRoot();
    setenv("ZEL_ROOT", root.c_str(), 1);
    std::string path = root + "/etc/zel/skins.json";
    WriteCatalogue(path, entries);

    auto t0 = Clock::now();
    if (SkinsDefaultSize() != static_cast<uint32_t>(entries)) Die("catalogue did not load");
    double loadMs = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();

    sqlite3 *db = nullptr;
    if (sqlite3_open(":memory:", &db) != SQLITE_OK) Die("sqlite3_open failed");
    if (InitSkinRomDatabase(db) != 0) Die("InitSkinRomDatabase failed");
    Exec(db, "CREATE VIRTUAL TABLE skin USING ModuleSkin; CREATE VIRTUAL TABLE res USING ModuleRes;");
    // The native peers: the same declarations, filled with the very rows the
    // virtual tables show.
    Exec(db,
         "CREATE TABLE native_skin (ID             INTEGER PRIMARY KEY AUTOINCREMENT,"
         "keyName        TEXT           NOT NULL,resType        INTEGER        NOT NULL,"
         "priority       INTEGER        NOT NULL,resID          INTEGER        NOT NULL,"
         "resReadme      TEXT           NOT NULL DEFAULT '');"
         "CREATE TABLE native_res (ID             INTEGER PRIMARY KEY AUTOINCREMENT,"
         "resVersion     TEXT           NOT NULL,localPath      TEXT           NOT NULL,"
         "serverURL      TEXT           NOT NULL,md5Chksum      TEXT           NOT NULL);"
         "INSERT INTO native_skin SELECT * FROM skin; INSERT INTO native_res SELECT * FROM res;");

    // target: the least native / virtual ratio asked of the query (0: none).
    struct Case {
        const char *name;
        const char *sql;  // every "%s" is the table prefix: "" or "native_"
        double target;
    };
    const Case cases[] = {
        {"full scan: count(*)", "SELECT count(*) FROM %sskin", 0},
        {"full scan: count(resType)", "SELECT count(resType) FROM %sskin", 0},
        {"full scan: sum(length(keyName))", "SELECT sum(length(keyName)) FROM %sskin", 0},
        {"full scan: sum(length(localPath))", "SELECT sum(length(localPath)) FROM %sres", 0},
        {"full scan: every res column", "SELECT * FROM %sres", 0},
        {"filtered: WHERE resType = 3", "SELECT ID, keyName FROM %sskin WHERE resType = 3", 2},
        {"filtered: WHERE resType = 3, count", "SELECT count(*) FROM %sskin WHERE resType = 3", 2},
        {"filtered: WHERE resType = ?1 (3)", "SELECT ID, keyName FROM %sskin WHERE resType = ?1", 2},
        // A quarter of the rows: both sides pay the same for each row handed out,
        // which bounds the ratio near 2 whatever the scan costs.
        {"filtered: WHERE resType IN (3, 5)", "SELECT ID, keyName FROM %sskin WHERE resType IN (3, 5)", 0},
        {"filtered: resType = 3 AND keyName", "SELECT ID FROM %sskin WHERE resType = 3 AND keyName > 'skin_05'", 2},
        {"by id: WHERE ID = 54321", "SELECT * FROM %sskin WHERE ID = 54321", 0},
        {"by id: WHERE ID IN (7 ids)", "SELECT * FROM %sres WHERE ID IN (9, 99, 999, 9999, 99999, 5, 50)", 0},
        {"join: skin x res USING (ID), resType = 3",
         "SELECT count(r.localPath) FROM %sskin s JOIN %sres r USING (ID) WHERE s.resType = 3", 0},
    };

    std::printf("skins_bench: %d catalogue entries (%d rows), %d rounds, SQLite %s\n", entries, entries - 1, rounds,
                sqlite3_libversion());
    std::printf("catalogue load (first SkinsDefaultSize): %.1f ms\n\n", loadMs);
    std::printf("%-42s %12s %12s %8s %8s\n", "query", "virtual ms", "native ms", "ratio", "target");
    bool targetsMet = true;
    for (const Case &c : cases) {
        char vsql[256];
        char nsql[256];
        std::snprintf(vsql, sizeof(vsql), c.sql, "", "");
        std::snprintf(nsql, sizeof(nsql), c.sql, "native_", "native_");
        Query virt(db, vsql);
        Query native(db, nsql);
        // A parameter is bound before the statement runs, so the tables see it
        // only at filter time.
        if (sqlite3_bind_parameter_count(virt.stmt) > 0) {
            sqlite3_bind_int(virt.stmt, 1, 3);
            sqlite3_bind_int(native.stmt, 1, 3);
        }
        if (virt.Run() != native.Run()) Die(std::string("different answers: ") + c.name);
        std::vector<double> tv;
        std::vector<double> tn;
        for (int r = 0; r < rounds; ++r) {
            for (int side = 0; side < 2; ++side) {
                Query &q = (side ^ (r & 1)) ? native : virt;
                auto start = Clock::now();
                q.Run();
                double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
                (&q == &virt ? tv : tn).push_back(ms);
            }
        }
        double mv = Median(tv);
        double mn = Median(tn);
        char target[16] = "-";
        if (c.target > 0) {
            std::snprintf(target, sizeof(target), ">= %.0f %s", c.target, mn / mv >= c.target ? "met" : "MISSED");
            if (mn / mv < c.target) targetsMet = false;
        }
        std::printf("%-42s %12.3f %12.3f %8.2f %8s\n", c.name, mv, mn, mn / mv, target);
    }
    std::printf(
        "\nratio = native / virtual (above 1: the virtual table is faster); the native tables have\n"
        "no index but their rowid, so a lookup by ID is a b-tree search there.\n%s\n",
        targetsMet ? "every target is met" : "a target is missed");

    sqlite3_close(db);
    std::string cmd = "rm -rf '" + root + "'";
    if (std::system(cmd.c_str()) != 0) std::fprintf(stderr, "skins_bench: could not remove %s\n", root.c_str());
    return targetsMet ? 0 : 3;
}
