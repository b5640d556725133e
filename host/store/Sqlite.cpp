// The SQLite connection: WAL, full sync, prepared statements kept per text, writers serialised by
// BEGIN IMMEDIATE.
#include <sqlite3.h>

#include <unordered_map>

#include "host/store/Sql.h"

namespace store {
namespace {

// Every failure ends the store's whole transaction anyway. Saying so lets SQLite skip the statement journal,
// a copy of each page a write touches, which otherwise costs more than the write.
std::string WholeTransactionOnConflict(const std::string& sql) {
    // The match is exact and at position 0: "UPDATE t SET a=1" becomes "UPDATE OR ROLLBACK t SET
    // a=1", while lower-case text, leading blanks, DELETE or "INSERT OR IGNORE" pass through
    // unchanged.
    if (sql.rfind("INSERT INTO ", 0) == 0)
        return "INSERT OR ROLLBACK INTO " + sql.substr(12);
    if (sql.rfind("UPDATE ", 0) == 0)
        return "UPDATE OR ROLLBACK " + sql.substr(7);
    return sql;
}

// One connection that owns its handle and every statement prepared on it. Query and Run share a
// path: Prepare finds or compiles the statement and binds, the caller steps it to the end, and
// Finish resets it and turns a bad result into Error. Script bypasses the statement cache.
class SqliteConn final : public ISqlConn {
public:
    explicit SqliteConn(const std::string& path) : m_path(path) {
        const int rc =
            sqlite3_open_v2(path.c_str(), &m_db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
        // A failed open usually still hands back a handle that holds the message and must be
        // closed; it is null only when SQLite could not allocate it.
        if (rc != SQLITE_OK) {
            std::string why = m_db ? sqlite3_errmsg(m_db) : sqlite3_errstr(rc);
            sqlite3_close(m_db);
            throw Error("cannot open the store " + path + ": " + why);
        }
        // SQLite falls back to read-only when the file cannot be written; a store must take writes.
        if (sqlite3_db_readonly(m_db, "main") == 1) {
            sqlite3_close(m_db);
            throw Error("cannot open the store " + path + ": the file is read-only");
        }
        sqlite3_busy_timeout(m_db, 10000);
        try {
            Script(
                "PRAGMA journal_mode = WAL; PRAGMA synchronous = FULL; PRAGMA cache_size = -65536; "
                "PRAGMA mmap_size = 268435456; PRAGMA wal_autocheckpoint = 10000; PRAGMA temp_store = "
                "MEMORY");
            // SQLite reports the mode in force instead of failing when it cannot switch, so the
            // answer has to be read back.
            auto mode = Query("PRAGMA journal_mode", {});
            if (mode.empty() || mode[0][0].s != "wal")
                throw Error("cannot open the store " + path + ": it does not take WAL mode");
        } catch (...) {
            // The destructor does not run when a constructor throws, so the handle and the cached
            // statement are released here.
            Close();
            throw;
        }
    }
    ~SqliteConn() override { Close(); }

    Dialect GetDialect() const override { return Dialect::kSqlite; }

    void Script(const std::string& sql) override {
        char* err = nullptr;
        if (sqlite3_exec(m_db, sql.c_str(), nullptr, nullptr, &err) != SQLITE_OK) {
            std::string why = err ? err : sqlite3_errmsg(m_db);
            // The message is SQLite's allocation: it is copied into why first and freed before the
            // throw.
            sqlite3_free(err);
            throw Fail(why);
        }
    }

    std::vector<SqlRow> Query(const std::string& sql, const SqlParams& params) override {
        sqlite3_stmt* st = Prepare(sql, params);
        std::vector<SqlRow> rows;
        int rc;
        while ((rc = sqlite3_step(st)) == SQLITE_ROW) {
            const int n = sqlite3_column_count(st);
            SqlRow row(n);
            for (int c = 0; c < n; ++c) {
                const int type = sqlite3_column_type(st, c);
                if (type == SQLITE_NULL)
                    continue;
                row[c].null = false;
                // Fetch the value before its length: reading a number as text converts it, and the
                // byte count must be that of the converted text. An integer 42 arrives as "42"
                // with length 2. A zero-length blob gives a null pointer and stays an empty,
                // non-null cell.
                const void* p = type == SQLITE_BLOB ? sqlite3_column_blob(st, c) : sqlite3_column_text(st, c);
                const int len = sqlite3_column_bytes(st, c);
                if (p)
                    row[c].s.assign(static_cast<const char*>(p), len);
            }
            rows.push_back(std::move(row));
        }
        Finish(st, rc);
        return rows;
    }

    int64_t Run(const std::string& sql, const SqlParams& params) override {
        sqlite3_stmt* st = Prepare(sql, params);
        int rc;
        // Rows, as from a RETURNING clause, are discarded; stepping on to the end completes the
        // statement.
        while ((rc = sqlite3_step(st)) == SQLITE_ROW) {
        }
        Finish(st, rc);
        // Counts the latest INSERT, UPDATE or DELETE on this connection; after any other statement
        // it still holds the earlier count.
        return sqlite3_changes64(m_db);
    }

    // Takes the write lock at the start, where the busy timeout can wait for it. A transaction
    // that read first and wrote later could fail at once because its snapshot had gone stale.
    void BeginWrite() override { Script("BEGIN IMMEDIATE"); }
    // Deferred: the snapshot is fixed by the first read, not by BEGIN.
    void BeginRead() override { Script("BEGIN"); }
    void Commit() override { Script("COMMIT"); }
    void Rollback() noexcept override {
        // After an OR ROLLBACK conflict SQLite has already ended the transaction, and a second
        // ROLLBACK would be an error; autocommit being on shows that none is open.
        if (!sqlite3_get_autocommit(m_db))
            sqlite3_exec(m_db, "ROLLBACK", nullptr, nullptr, nullptr);
    }
    // Nothing to lock by key, since BEGIN IMMEDIATE already admits one writer to the whole
    // database.
    void LockKeys(std::vector<int64_t>) override {}

    std::string Describe() const override { return "sqlite:" + m_path; }
    std::string LocalPath() const override { return m_path; }

    void Backup(const std::string& path) override {
        sqlite3* to = nullptr;
        if (sqlite3_open_v2(path.c_str(), &to, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr) !=
            SQLITE_OK) {
            std::string why = to ? sqlite3_errmsg(to) : "out of memory";
            sqlite3_close(to);
            throw Error("cannot write the backup " + path + ": " + why);
        }
        sqlite3_backup* b = sqlite3_backup_init(to, "main", m_db, "main");
        int rc = SQLITE_ERROR;
        // A step of -1 copies all remaining pages in one call. Busy and locked are passing states,
        // tried again after 50 ms; any other result ends the loop. A null b leaves rc at
        // SQLITE_ERROR.
        if (b) {
            while ((rc = sqlite3_backup_step(b, -1)) == SQLITE_BUSY || rc == SQLITE_LOCKED) sqlite3_sleep(50);
            if (sqlite3_backup_finish(b) != SQLITE_OK)
                rc = SQLITE_ERROR;
        }
        if (rc != SQLITE_DONE) {
            // Backup errors are recorded on the destination handle, so the text is read from it
            // before it closes.
            std::string why = sqlite3_errmsg(to);
            sqlite3_close(to);
            throw Error("cannot write the backup " + path + ": " + why);
        }
        sqlite3_close(to);
    }

private:
    Error Fail(const std::string& why) const { return Error("the store " + m_path + " failed: " + why); }

    sqlite3_stmt* Prepare(const std::string& sql, const SqlParams& params) {
        // Keyed by the caller's text, not the rewritten one. The reference lets the prepare call
        // fill the map entry directly; a failed prepare removes it again.
        sqlite3_stmt*& st = m_statements[sql];
        const std::string text = st ? std::string() : WholeTransactionOnConflict(sql);
        if (!st && sqlite3_prepare_v3(m_db, text.c_str(), static_cast<int>(text.size()),
                                      SQLITE_PREPARE_PERSISTENT, &st, nullptr) != SQLITE_OK) {
            m_statements.erase(sql);
            throw Fail(sqlite3_errmsg(m_db));
        }
        // Binding to a statement still in progress fails, and an exception while rows were being
        // copied can leave one so. Clearing the bindings keeps a shorter parameter list from
        // inheriting old values.
        sqlite3_reset(st);
        sqlite3_clear_bindings(st);
        for (size_t i = 0; i < params.size(); ++i) {
            const auto& p = params[i];
            // SQLite numbers parameters from 1, so params[0] binds to the first placeholder.
            const int at = static_cast<int>(i) + 1;
            switch (p.kind) {
                case SqlParam::kNull:
                    sqlite3_bind_null(st, at);
                    break;
                case SqlParam::kInt:
                    sqlite3_bind_int64(st, at, p.i);
                    break;
                case SqlParam::kText:
                    // SQLITE_STATIC keeps the caller's pointer without copying, so params must
                    // outlive the stepping; Query and Run finish before they return. A null
                    // pointer would bind NULL, hence the literal for empty text.
                    sqlite3_bind_text64(st, at, p.s.data() ? p.s.data() : "", p.s.size(), SQLITE_STATIC,
                                        SQLITE_UTF8);
                    break;
                case SqlParam::kBlob:
                    // A zero-length blob must still be a blob, not NULL.
                    sqlite3_bind_blob64(st, at, p.s.data() ? p.s.data() : "", p.s.size(), SQLITE_STATIC);
                    break;
            }
        }
        return st;
    }

    void Finish(sqlite3_stmt* st, int rc) {
        if (rc != SQLITE_DONE) {
            std::string why = sqlite3_errmsg(m_db);
            sqlite3_reset(st);
            throw Fail(why);
        }
        // An unreset statement would keep its read open and hold back WAL checkpoints.
        sqlite3_reset(st);
    }

    void Close() noexcept {
        // Statements go first: sqlite3_close refuses a connection that still has unfinalized ones.
        for (auto& [sql, st] : m_statements) sqlite3_finalize(st);
        m_statements.clear();
        sqlite3_close(m_db);
        m_db = nullptr;
    }

    std::string m_path;
    sqlite3* m_db = nullptr;
    // Entries live until Close, so values belong in the parameters; spelled into the text, each
    // would add another statement.
    std::unordered_map<std::string, sqlite3_stmt*> m_statements;
};

}  // namespace

std::unique_ptr<ISqlConn> OpenSqlite(const std::string& path) {
    return std::make_unique<SqliteConn>(path);
}

}  // namespace store
