// A narrow SQL connection that the store's one implementation runs on; SQLite and PostgreSQL each supply one.
// Parameters are always bound, never spliced into the text; '?' marks them in both dialects.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "host/store/Store.h"

namespace store {

// A parameter: it refers to the caller's text or bytes, which must outlive the call.
struct SqlParam {
    enum Kind { kNull, kInt, kText, kBlob } kind = kNull;
    int64_t i = 0;
    std::string_view s;
};
inline SqlParam Null() {
    return {};
}
inline SqlParam Int(int64_t v) {
    return {SqlParam::kInt, v, {}};
}
inline SqlParam Text(std::string_view v) {
    return {SqlParam::kText, 0, v};
}
// Empty text is stored as NULL where a unique index must not treat all empty values as one.
inline SqlParam TextOrNull(std::string_view v) {
    return v.empty() ? Null() : Text(v);
}
inline SqlParam Blob(const std::vector<uint8_t>& v) {
    return {SqlParam::kBlob, 0, {reinterpret_cast<const char*>(v.data()), v.size()}};
}

struct SqlCell {
    bool null = true;
    std::string s;  // text, digits of an integer, or the bytes of a blob
    int64_t Int() const;
    std::vector<uint8_t> Bytes() const { return {s.begin(), s.end()}; }
};
using SqlRow = std::vector<SqlCell>;
using SqlParams = std::vector<SqlParam>;

class ISqlConn {
public:
    enum class Dialect { kSqlite, kPostgres };
    virtual ~ISqlConn() = default;
    virtual Dialect GetDialect() const = 0;
    // Statements without parameters, several separated by ';' (schema).
    virtual void Script(const std::string& sql) = 0;
    virtual std::vector<SqlRow> Query(const std::string& sql, const SqlParams& params) = 0;
    // Runs a statement; returns the rows it changed.
    virtual int64_t Run(const std::string& sql, const SqlParams& params) = 0;
    // A write transaction that excludes other writers of the same keys until it ends.
    virtual void BeginWrite() = 0;
    virtual void BeginRead() = 0;
    virtual void Commit() = 0;
    virtual void Rollback() noexcept = 0;
    // Holds the keys until the transaction ends (PostgreSQL advisory locks); SQLite's write transaction
    // already excludes every other writer.
    virtual void LockKeys(std::vector<int64_t> keys) = 0;
    virtual std::string Describe() const = 0;
    // How long one call may wait for a server (0: the default); SQLite waits on its own lock timeout.
    virtual void SetCallTimeout(int) {}
    // A consistent copy into a new file while others write.
    virtual void Backup(const std::string& path) = 0;
    // The folder whose free space matters, empty when the store is not on a local disk.
    virtual std::string LocalPath() const { return {}; }
};

std::unique_ptr<ISqlConn> OpenSqlite(const std::string& path);
std::unique_ptr<ISqlConn> OpenPostgres(const std::string& uri, const std::string& passwordFile);

// The store over either connection: schema, duplicate rules, queries.
std::unique_ptr<IStore> MakeSqlStore(std::unique_ptr<ISqlConn> conn, const StoreOptions& options);

// 64-bit FNV-1a, the message hash that indexes the duplicate check and names the lock.
int64_t Hash64(std::string_view a, std::string_view b = {});

}  // namespace store
