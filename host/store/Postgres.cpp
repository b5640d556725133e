// The PostgreSQL connection (libpq): prepared statements, advisory locks on the message keys, a deadline on
// every call so that a vanished server fails the call instead of hanging it, and a reconnect on the next.
#include <libpq-fe.h>
#include <poll.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <unordered_map>

#include "host/store/Sql.h"

namespace store {
namespace {

constexpr int kByteaOid = 17;
// A server that has vanished fails a call within this; the long deletions of a prune get longer.
constexpr int kDefaultCallTimeoutMs = 10000;

std::string FirstLine(const char* text) {
    std::string s = text ? text : "";
    s = s.substr(0, s.find('\n'));
    return s.empty() ? "unknown error" : s;
}

// '?' placeholders become PostgreSQL's numbered ones; our statements hold no '?' inside literals.
std::string Number(const std::string& sql) {
    std::string out;
    int n = 0;
    for (char c : sql) {
        if (c == '?') {
            out += '$';
            // Numbers run from 1 in order of appearance, matching the order of the parameter
            // vector: "a = ? AND b = ?" becomes "a = $1 AND b = $2".
            out += std::to_string(++n);
        } else {
            out += c;
        }
    }
    return out;
}

// PostgreSQL text must be valid UTF-8 without NUL: anything else becomes U+FFFD rather than failing the whole
// write (the message's bytes are kept exactly in their own column).
std::string ValidText(std::string_view in) {
    std::string out;
    out.reserve(in.size());
    for (size_t i = 0; i < in.size();) {
        const auto c = static_cast<unsigned char>(in[i]);
        // The lead byte's top bits give the sequence length; a continuation byte or other stray
        // byte gives 0 and is replaced. 0xE4 >> 4 is 14, so it starts three bytes.
        size_t len = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
        // C0 and C1 could only start overlong forms and F5 upwards lies past U+10FFFF; NUL is
        // refused because the text is later passed on as a C string.
        bool ok = len && i + len <= in.size() && c != 0 && c != 0xC0 && c != 0xC1 && c < 0xF5;
        for (size_t k = 1; ok && k < len; ++k) ok = (static_cast<unsigned char>(in[i + k]) & 0xC0) == 0x80;
        if (ok && len == 3) {
            // The last six bits are left out, since none of the limits tested depends on them. ED
            // A0 gives 0xD800, a surrogate, so ED A0 80 is refused; E0 80 gives 0, an overlong
            // form.
            const unsigned cp = ((c & 0x0Fu) << 12) | ((in[i + 1] & 0x3Fu) << 6);
            ok = cp >= 0x800 && (cp < 0xD800 || cp > 0xDFFF);
        }
        if (ok && len == 4) {
            const unsigned cp = ((c & 0x07u) << 18) | ((in[i + 1] & 0x3Fu) << 12);
            ok = cp >= 0x10000 && cp <= 0x10FFFF;
        }
        if (ok) {
            out.append(in.substr(i, len));
            i += len;
        } else {
            // One replacement for one bad byte, then a fresh start at the next, so a valid
            // character right after damage survives. ED A0 80 becomes three U+FFFD.
            out += "\xEF\xBF\xBD";
            ++i;
        }
    }
    return out;
}

// Owns libpq's parsed option array and frees it. Parsing fills in what the URI itself states,
// without defaults or environment variables, so Get gives an empty string for an option the URI
// leaves out.
class ConnInfo {
public:
    explicit ConnInfo(const std::string& uri) {
        char* err = nullptr;
        m_opts = PQconninfoParse(uri.c_str(), &err);
        if (!m_opts) {
            std::string why = FirstLine(err);
            PQfreemem(err);
            throw ConfigError("the store URI is not valid: " + why);
        }
    }
    ~ConnInfo() { PQconninfoFree(m_opts); }
    std::string Get(const char* key) const {
        for (auto* o = m_opts; o && o->keyword; ++o)
            if (std::string(o->keyword) == key && o->val)
                return o->val;
        return {};
    }

private:
    PQconninfoOption* m_opts = nullptr;
};

std::string ReadPassword(const std::string& file) {
    std::ifstream in(file);
    std::string line;
    if (!in || !std::getline(in, line))
        throw ConfigError("cannot read the password file " + file);
    while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.pop_back();
    return line;
}

// One libpq connection in non-blocking mode. A statement goes through Ready, a send call and
// Collect, which waits with a deadline. m_pg is null after Abandon or a failed Connect; Ready then
// builds a new connection unless a transaction was open. Nothing here locks, so callers must not
// use one connection from two threads at the same moment.
class PgConn final : public ISqlConn {
public:
    PgConn(const std::string& uri, const std::string& passwordFile) : m_uri(uri) {
        ConnInfo info(uri);
        // A password on the command line ends up in process lists and logs.
        if (!info.Get("password").empty())
            throw ConfigError(
                "the store URI carries a password: put it in the password file (~/.pgpass or "
                "password_file) instead");
        m_describe = MakeDescription(info);
        if (!passwordFile.empty())
            m_password = ReadPassword(passwordFile);
        Connect();
    }
    ~PgConn() override { PQfinish(m_pg); }

    Dialect GetDialect() const override { return Dialect::kPostgres; }

    // The simple protocol takes several statements separated by semicolons in one call, which a
    // prepared statement does not; Collect hands back the last result.
    void Script(const std::string& sql) override {
        Ready();
        if (!PQsendQuery(m_pg, sql.c_str()))
            throw Broken();
        PQclear(Collect());
    }

    std::vector<SqlRow> Query(const std::string& sql, const SqlParams& params) override {
        PGresult* res = Execute(sql, params);
        std::vector<SqlRow> rows(PQntuples(res));
        const int cols = PQnfields(res);
        for (int r = 0; r < static_cast<int>(rows.size()); ++r) {
            rows[r].resize(cols);
            for (int c = 0; c < cols; ++c) {
                if (PQgetisnull(res, r, c))
                    continue;
                auto& cell = rows[r][c];
                cell.null = false;
                const char* v = PQgetvalue(res, r, c);
                if (PQftype(res, c) == kByteaOid) {
                    size_t len = 0;
                    // Results arrive as text, so bytea is escaped and has to be turned back into
                    // raw bytes; libpq allocates the copy, which PQfreemem releases.
                    unsigned char* bytes = PQunescapeBytea(reinterpret_cast<const unsigned char*>(v), &len);
                    if (bytes)
                        cell.s.assign(reinterpret_cast<char*>(bytes), len);
                    PQfreemem(bytes);
                } else {
                    cell.s.assign(v, PQgetlength(res, r, c));
                }
            }
        }
        PQclear(res);
        return rows;
    }

    int64_t Run(const std::string& sql, const SqlParams& params) override {
        PGresult* res = Execute(sql, params);
        const int64_t n = std::strtoll(PQcmdTuples(res), nullptr, 10);
        PQclear(res);
        return n;
    }

    void BeginWrite() override { Begin(); }
    void BeginRead() override { Begin(); }
    void Commit() override {
        // If this throws, m_inTransaction stays true, so Ready refuses further statements on a
        // lost connection until Rollback or a new Begin clears it.
        Script("COMMIT");
        m_inTransaction = false;
    }
    void Rollback() noexcept override {
        // On a lost connection there is nothing to send: the server drops the transaction with the
        // session. The flag is cleared in either case, which lets the next call reconnect.
        if (m_pg && PQstatus(m_pg) == CONNECTION_OK && PQtransactionStatus(m_pg) != PQTRANS_IDLE) {
            try {
                Script("ROLLBACK");
            } catch (const Error&) {
            }
        }
        m_inTransaction = false;
    }

    // Taken in ascending order, so that two writers of overlapping keys cannot deadlock.
    void LockKeys(std::vector<int64_t> keys) override {
        std::sort(keys.begin(), keys.end());
        keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
        // The keys travel as one array literal, so one prepared statement serves any number of
        // them: 7, 3, 7 is sent as {3,7}. The locks are transaction-level, so they end at commit
        // or rollback and need a transaction around them to last.
        std::string array = "{";
        for (size_t i = 0; i < keys.size(); ++i) {
            if (i)
                array += ',';
            array += std::to_string(keys[i]);
        }
        array += "}";
        Run("SELECT COUNT(pg_advisory_xact_lock(k)) FROM unnest(?::bigint[]) AS k", {Text(array)});
    }

    std::string Describe() const override { return m_describe; }
    void SetCallTimeout(int ms) override { m_callTimeoutMs = ms > 0 ? ms : kDefaultCallTimeoutMs; }

    void Backup(const std::string&) override {
        throw Error("the store " + m_describe + " is PostgreSQL: back it up with pg_dump");
    }

private:
    static std::string MakeDescription(const ConnInfo& info) {
        const std::string user = info.Get("user"), host = info.Get("host"), port = info.Get("port"),
                          db = info.Get("dbname");
        const bool socket = !host.empty() && host[0] == '/';
        std::string s = "postgresql://";
        if (!user.empty())
            s += user + "@";
        if (!socket)
            s += host;
        if (!port.empty())
            s += ":" + port;
        s += "/" + db;
        if (socket)
            s += "?host=" + host;
        return s;
    }

    void Connect() {
        // PQfinish accepts null. The prepared names belong to the old session and are forgotten
        // with it; keeping them would make Execute call statements the new session does not have.
        PQfinish(m_pg);
        m_pg = nullptr;
        m_prepared.clear();
        // Defaults come before the URI, so what the URI sets wins; a dead peer is noticed within seconds.
        std::vector<const char*> keys{
            "connect_timeout",  "keepalives",       "keepalives_idle",  "keepalives_interval",
            "keepalives_count", "tcp_user_timeout", "application_name", "dbname"};
        std::vector<const char*> values{"5", "1", "5", "2", "2", "10000", "beidou-store", m_uri.c_str()};
        if (!m_password.empty()) {
            keys.push_back("password");
            values.push_back(m_password.c_str());
        }
        keys.push_back(nullptr);
        values.push_back(nullptr);
        // The final 1 makes libpq expand dbname as a full URI; the password is appended after it
        // and so takes effect over it.
        m_pg = PQconnectdbParams(keys.data(), values.data(), 1);
        if (!m_pg || PQstatus(m_pg) != CONNECTION_OK) {
            std::string why = m_pg ? FirstLine(PQerrorMessage(m_pg)) : "out of memory";
            PQfinish(m_pg);
            m_pg = nullptr;
            throw Error("cannot connect to the store " + m_describe + ": " + why);
        }
        PQsetNoticeProcessor(
            m_pg, [](void*, const char*) {}, nullptr);
        if (PQsetnonblocking(m_pg, 1) != 0)
            throw Broken();
        Script("SET client_min_messages = warning; SET statement_timeout = '60s'");
    }

    void Begin() {
        // Cleared first so that Ready may reconnect here: no work of a new transaction can be lost
        // yet.
        m_inTransaction = false;
        Script("BEGIN");
        m_inTransaction = true;
    }

    // A connection lost earlier is made again before the next call, never inside a transaction it lost.
    void Ready() {
        if (m_pg && PQstatus(m_pg) == CONNECTION_OK)
            return;
        if (m_inTransaction)
            throw Error("the store " + m_describe + " failed: the connection was lost");
        Connect();
    }

    Error Broken() {
        std::string why = m_pg ? FirstLine(PQerrorMessage(m_pg)) : "not connected";
        return Error("the store " + m_describe + " failed: " + why);
    }

    // Drops the connection so that the next call connects afresh.
    [[noreturn]] void Abandon(const std::string& why) {
        PQfinish(m_pg);
        m_pg = nullptr;
        m_prepared.clear();
        throw Error("the store " + m_describe + " failed: " + why);
    }

    // Waits for the socket until the call's deadline.
    void Wait(short events, std::chrono::steady_clock::time_point deadline) {
        // The time left shrinks with each call from one Collect, so many small answers cannot
        // stretch the deadline. A poll that times out or is interrupted returns normally, and the
        // caller's loop comes back here to test the time.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0)
            Abandon("no answer within " + std::to_string(m_callTimeoutMs / 1000) + " s");
        pollfd p{PQsocket(m_pg), events, 0};
        if (poll(&p, 1, static_cast<int>(left.count())) < 0 && errno != EINTR)
            Abandon("cannot wait for the server");
    }

    // Sends what is queued and reads every result of the call; throws on the first error, keeping none.
    PGresult* Collect() {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(m_callTimeoutMs);
        int flushed;
        while ((flushed = PQflush(m_pg)) == 1) Wait(POLLIN | POLLOUT, deadline);
        if (flushed < 0)
            Abandon(FirstLine(PQerrorMessage(m_pg)));
        PGresult* last = nullptr;
        std::string error;
        for (;;) {
            while (PQisBusy(m_pg)) {
                Wait(POLLIN, deadline);
                if (!PQconsumeInput(m_pg)) {
                    PQclear(last);
                    Abandon(FirstLine(PQerrorMessage(m_pg)));
                }
            }
            PGresult* res = PQgetResult(m_pg);
            // libpq requires reading until null before the next command may be sent; that is why
            // an error is remembered instead of ending the loop.
            if (!res)
                break;
            const auto st = PQresultStatus(res);
            if (st != PGRES_COMMAND_OK && st != PGRES_TUPLES_OK && error.empty())
                error = FirstLine(PQresultErrorMessage(res));
            PQclear(last);
            last = res;
        }
        if (!error.empty() || PQstatus(m_pg) != CONNECTION_OK) {
            PQclear(last);
            // A lost connection is dropped here; a plain SQL error leaves it in place for further
            // calls.
            if (PQstatus(m_pg) != CONNECTION_OK)
                Abandon(error.empty() ? FirstLine(PQerrorMessage(m_pg)) : error);
            throw Error("the store " + m_describe + " failed: " + error);
        }
        return last;
    }

    // Prepares a statement on its first use in this session and finds it later by its SQL text.
    // The caller owns the result and must PQclear it.
    PGresult* Execute(const std::string& sql, const SqlParams& params) {
        Ready();
        auto it = m_prepared.find(sql);
        if (it == m_prepared.end()) {
            std::string name = "s";
            name += std::to_string(m_prepared.size());
            if (!PQsendPrepare(m_pg, name.c_str(), Number(sql).c_str(), 0, nullptr))
                throw Broken();
            PQclear(Collect());
            // Recorded after the server has accepted it, so a failed prepare is tried afresh; the
            // map's size at that moment makes the names s0, s1, s2.
            it = m_prepared.emplace(sql, std::move(name)).first;
        }
        const int n = static_cast<int>(params.size());
        // Holds the converted texts whose c_str pointers go into values; it has its full size from
        // the start, so those pointers stay valid until the send.
        std::vector<std::string> ints(n);
        std::vector<const char*> values(n);
        std::vector<int> lengths(n), formats(n);
        for (int i = 0; i < n; ++i) {
            const auto& p = params[i];
            switch (p.kind) {
                case SqlParam::kNull:
                    values[i] = nullptr;
                    break;
                case SqlParam::kInt:
                    ints[i] = std::to_string(p.i);
                    values[i] = ints[i].c_str();
                    break;
                case SqlParam::kText:
                    ints[i] = ValidText(p.s);
                    values[i] = ints[i].c_str();
                    break;
                case SqlParam::kBlob:
                    // A null pointer would mean SQL NULL, so an empty blob passes a pointer to an
                    // empty string with length 0.
                    values[i] = p.s.data() ? p.s.data() : "";
                    lengths[i] = static_cast<int>(p.s.size());
                    formats[i] = 1;
                    break;
            }
        }
        if (!PQsendQueryPrepared(m_pg, it->second.c_str(), n, values.data(), lengths.data(), formats.data(),
                                 0))
            throw Broken();
        PGresult* res = Collect();
        if (!res)
            throw Error("the store " + m_describe + " failed: no result");
        return res;
    }

    int m_callTimeoutMs = kDefaultCallTimeoutMs;
    std::string m_uri;
    std::string m_describe;
    std::string m_password;
    PGconn* m_pg = nullptr;
    bool m_inTransaction = false;
    std::unordered_map<std::string, std::string> m_prepared;
};

}  // namespace

std::unique_ptr<ISqlConn> OpenPostgres(const std::string& uri, const std::string& passwordFile) {
    return std::make_unique<PgConn>(uri, passwordFile);
}

}  // namespace store
