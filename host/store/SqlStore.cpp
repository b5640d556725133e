// The store's one implementation over a SQL connection: duplicate rules, value revisions, commands, queries.
#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <string>
#include <type_traits>

#include "host/store/Schema.h"
#include "host/store/Sql.h"

namespace store {

// NULL reads as 0, so a caller that must tell NULL from zero checks `null` first, as ReadValue
// does for the station offset. Parsing stops at the first character that is not part of a number,
// and text without leading digits also gives 0.
int64_t SqlCell::Int() const {
    return null ? 0 : std::strtoll(s.c_str(), nullptr, 10);
}

// Both parts go through one running hash with a zero byte mixed in between, so ("ab", "c") and
// ("a", "bc") feed different bytes and do not count as the same input. The result is stored in
// `content_hash` and compared with freshly computed hashes, so any change here stops new messages
// from matching rows already in the database.
int64_t Hash64(std::string_view a, std::string_view b) {
    uint64_t h = 1469598103934665603ULL;
    auto mix = [&h](std::string_view s) {
        for (unsigned char c : s) {
            h ^= c;
            h *= 1099511628211ULL;
        }
    };
    mix(a);
    mix(std::string_view("\0", 1));
    mix(b);
    return static_cast<int64_t>(h);
}

namespace {

int64_t WallNowMs() {
    using namespace std::chrono;
    return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

// Values are keyed by the station's own address; a value of a station known only by number keeps apart.
std::string StationKey(const ValueIn& v, int messageStationNo) {
    // The address wins over any number. Without one the key is '#' plus the value's own station
    // number, or the message's when the value has none: number 0 in a message of station 7 gives
    // "#7", and "#0" means that neither knew a number.
    if (!v.stationAddress.empty())
        return v.stationAddress;
    std::string key = "#";
    key += std::to_string(v.stationNo ? v.stationNo : messageStationNo);
    return key;
}

std::string AddFlag(const std::string& flags, const char* flag) {
    return flags.empty() ? flag : flags + "," + flag;
}

// Covers the sender and the bytes, but not the channel, the header or the time, so the same
// message heard on two channels gets the same hash and can be recognised as a repeat.
int64_t MessageHash(const MessageIn& m) {
    return Hash64(m.sender, {reinterpret_cast<const char*>(m.bytes.data()), m.bytes.size()});
}

// Keys the duplicate and value rules look up, so that two writers of the same message take turns.
void CollectLocks(const MessageIn& m, const std::vector<ValueIn>& values, std::vector<int64_t>& keys) {
    // The keys mirror the lookups made later in the transaction: content hash for FindRepeat,
    // protocol key for FindByKey, and station key, element and observation time for PutValues. A
    // lookup changed there needs the same change here, or two writers could both find nothing and
    // both insert. Two different things that share a hash merely wait for each other.
    keys.push_back(MessageHash(m));
    if (!m.protocolKey.empty())
        keys.push_back(Hash64("key", m.protocolKey));
    for (const auto& v : values)
        keys.push_back(Hash64(StationKey(v, m.stationNo), v.element + '\x1f' + v.observedAt));
}

// WHERE clauses built from a filter; every value is a bound parameter.
class Where {
public:
    // Conditions and parameters are appended in step, because the '?' marks are matched by
    // position. Each call must therefore bring exactly one '?'. The text in `cond` goes into the
    // statement as it is, so it must be fixed SQL and not user input; a text parameter refers to
    // the filter's string, which must live until the query has run.
    void Add(const std::string& cond, SqlParam p) {
        m_sql += m_sql.empty() ? " WHERE " : " AND ";
        m_sql += cond;
        m_params.push_back(p);
    }
    std::string m_sql;
    SqlParams m_params;
};

// Expects the offset column directly after the millisecond column in the SELECT list.
Stamp StampAt(const SqlRow& r, size_t i) {
    return {r[i].Int(), static_cast<int>(r[i + 1].Int())};
}
int IntAt(const SqlRow& r, size_t i) {
    return static_cast<int>(r[i].Int());
}

// The conditions every listing shares: station number, channel, a time column and id paging.
Where Basic(const Filter& f, const std::string& timeColumn, bool byStation = true) {
    // The time range includes its start and excludes its end, so adjoining ranges neither overlap
    // nor leave a gap. Both id limits are exclusive: passing the last id of one page as `beforeId`
    // or `afterId` continues after that row without repeating it.
    Where w;
    if (byStation && f.stationNo)
        w.Add("station_no = ?", Int(*f.stationNo));
    if (f.channelNo)
        w.Add("channel_no = ?", Int(*f.channelNo));
    if (f.fromUtcMs)
        w.Add(timeColumn + " >= ?", Int(*f.fromUtcMs));
    if (f.toUtcMs)
        w.Add(timeColumn + " < ?", Int(*f.toUtcMs));
    if (f.beforeId)
        w.Add("id < ?", Int(*f.beforeId));
    if (f.afterId)
        w.Add("id > ?", Int(*f.afterId));
    return w;
}

// ReadMessage picks the cells by position, so a column added, removed or moved here must be
// followed by the indexes there. The row's uid is not selected and therefore stays at its default
// in what is returned.
const char* const kMessageColumns =
    "id, received_ms, received_offset, channel_no, channel_name, terminal_type, own_address, sender, header, "
    "bytes, protocol, station_no, station_address, protocol_key, decoded, flags, receptions";

MessageRow ReadMessage(const SqlRow& r) {
    MessageRow row;
    row.id = r[0].Int();
    auto& m = row.m;
    m.received = {r[1].Int(), static_cast<int>(r[2].Int())};
    m.channelNo = static_cast<int>(r[3].Int());
    m.channelName = r[4].s;
    m.terminalType = static_cast<int>(r[5].Int());
    m.ownAddress = r[6].s;
    m.sender = r[7].s;
    m.header = r[8].s;
    m.bytes = r[9].Bytes();
    m.protocol = r[10].s;
    m.stationNo = static_cast<int>(r[11].Int());
    m.stationAddress = r[12].s;
    m.protocolKey = r[13].s;
    m.decoded = r[14].s;
    m.flags = r[15].s;
    row.receptions = static_cast<int>(r[16].Int());
    return row;
}

// ReadValue reads these by position, so the two must change together.
const char* const kValueColumns =
    "id, message_id, station_no, station_address, element, element_name, observed_at, station_offset, value, "
    "unit, flags, revision, received_ms, received_offset, channel_no";

ValueRow ReadValue(const SqlRow& r) {
    ValueRow row;
    row.id = r[0].Int();
    row.messageId = r[1].Int();
    auto& v = row.v;
    v.stationNo = static_cast<int>(r[2].Int());
    v.stationAddress = r[3].s;
    v.element = r[4].s;
    v.elementName = r[5].s;
    v.observedAt = r[6].s;
    // A NULL offset leaves the optional unset, which keeps "offset not known" apart from a real
    // offset of 0 minutes.
    if (!r[7].null)
        v.stationOffsetMin = static_cast<int>(r[7].Int());
    v.value = r[8].s;
    v.unit = r[9].s;
    v.flags = r[10].s;
    row.revision = static_cast<int>(r[11].Int());
    row.received = {r[12].Int(), static_cast<int>(r[13].Int())};
    row.channelNo = static_cast<int>(r[14].Int());
    return row;
}

// Read by position in ReadCommands, which adds the steps of each command with a second query.
const char* const kCommandColumns =
    "id, uid, queued_ms, queued_offset, station_no, channel_no, origin, text, protocol, relay, state";

// Public methods take `m_mutex` before they touch the data, and then run their work through
// InWrite or InRead, or as a single query. The private helpers expect the mutex to be held
// already, and PutOne, PutValues and Merge also expect an open write transaction. The mutex is not
// recursive, so a public method that locks must not be called from inside another one.
class SqlStore final : public IStore {
public:
    SqlStore(std::unique_ptr<ISqlConn> conn, const StoreOptions& options)
        : m_conn(std::move(conn)), m_windowMs(options.duplicateWindowMs) {
        // Runs before any statement of the store, so the queries below can rely on their tables.
        // When it throws, no store object comes into being and the connection is released.
        EnsureSchema(*m_conn, WallNowMs());
    }

    PutResult PutMessage(const MessageIn& msg, const std::vector<ValueIn>& values) override {
        std::lock_guard lock(m_mutex);
        std::vector<int64_t> keys;
        CollectLocks(msg, values, keys);
        return InWrite(keys, [&] { return PutOne(msg, values); });
    }

    std::vector<PutResult> PutMessages(
        const std::vector<std::pair<MessageIn, std::vector<ValueIn>>>& batch) override {
        std::lock_guard lock(m_mutex);
        std::vector<int64_t> keys;
        // The keys of the whole batch are gathered first and requested in one call at the start of
        // the transaction, instead of message by message while earlier ones are already held.
        for (const auto& [m, values] : batch) CollectLocks(m, values, keys);
        return InWrite(keys, [&] {
            std::vector<PutResult> out;
            out.reserve(batch.size());
            // The messages share one transaction: a later one finds an earlier one of the same
            // batch as its repeat, and an exception in one undoes the whole batch. The results
            // stand in the order of the input.
            for (const auto& [m, values] : batch) out.push_back(PutOne(m, values));
            return out;
        });
    }

    // Attaches a decoding result to a message stored earlier. If another message already holds the
    // same protocol key, the two are merged and the values go to the survivor. Example: booking
    // message 12 with a key that message 7 holds folds 12 into 7 and returns {7, true}; id 12 no
    // longer exists afterwards, so the caller must go on with the returned id.
    PutResult BookMessage(int64_t messageId, const std::string& protocol, int stationNo,
                          const std::string& stationAddress, const std::string& protocolKey,
                          const std::string& decoded, const std::string& flags,
                          const std::vector<ValueIn>& values) override {
        std::lock_guard lock(m_mutex);
        std::vector<int64_t> keys;
        if (!protocolKey.empty())
            keys.push_back(Hash64("key", protocolKey));
        for (const auto& v : values)
            keys.push_back(Hash64(StationKey(v, stationNo), v.element + '\x1f' + v.observedAt));
        return InWrite(keys, [&] {
            // Read before a possible merge, because Merge deletes this row while its receive time
            // and channel are still needed for the values.
            auto at =
                m_conn->Query("SELECT received_ms, received_offset, channel_no FROM messages WHERE id = ?",
                              {Int(messageId)});
            if (at.empty())
                throw Error("no stored message " + std::to_string(messageId) + " to book");
            PutResult result{messageId, false};
            // An empty key finds nothing, so a message without one takes the update below. The id
            // comparison lets a message be booked again under its own key without being merged
            // into itself.
            if (auto other = FindByKey(protocolKey); other && *other != messageId) {
                Merge(messageId, *other);
                result = {*other, true};
            } else {
                m_conn->Run(
                    "UPDATE messages SET protocol = ?, station_no = ?, station_address = ?, protocol_key = "
                    "?, "
                    "decoded = ?, flags = ? WHERE id = ?",
                    {Text(protocol), Int(stationNo), Text(stationAddress), TextOrNull(protocolKey),
                     Text(decoded), Text(flags), Int(messageId)});
            }
            const Stamp received{at[0][0].Int(), static_cast<int>(at[0][1].Int())};
            PutValues(result.messageId, stationNo, received, static_cast<int>(at[0][2].Int()), values);
            return result;
        });
    }

    void PutEvent(const EventIn& e) override {
        // A second write with the same uid is dropped silently, which makes writing an event again
        // harmless. An empty uid is stored as NULL, and since NULLs do not conflict with each
        // other in a unique index, events without a uid are each inserted.
        WriteOne(
            "INSERT INTO events (at_ms, at_offset, channel_no, kind, text, detail, uid) VALUES (?, ?, ?, ?, "
            "?, ?, ?) "
            "ON CONFLICT (uid) DO NOTHING",
            {Int(e.at.utcMs), Int(e.at.offsetMin), Int(e.channelNo), Text(e.kind), Text(e.text),
             Text(e.detail), TextOrNull(e.uid)});
    }

    void PutCommand(const CommandIn& c) override {
        // `state_ms` starts at the queue time, which gives the first step a time to be compared
        // with. Writing a known uid again changes nothing, so a command that has moved on is not
        // put back to 'queued'.
        WriteOne(
            "INSERT INTO commands (uid, queued_ms, queued_offset, station_no, channel_no, origin, text, "
            "protocol, "
            "relay, state, state_ms) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, 'queued', ?) ON CONFLICT (uid) DO "
            "NOTHING",
            {Text(c.uid), Int(c.queued.utcMs), Int(c.queued.offsetMin), Int(c.stationNo), Int(c.channelNo),
             Text(c.origin), Text(c.text), Text(c.protocol), Int(c.relay ? 1 : 0), Int(c.queued.utcMs)});
    }

    void PutCommandStep(const CommandStep& s) override {
        std::lock_guard lock(m_mutex);
        InWrite({}, [&] {
            // The same step (uid, state and time) is stored once, and `added` is then 0.
            const int64_t added = m_conn->Run(
                "INSERT INTO command_steps (uid, at_ms, at_offset, state, reason) VALUES (?, ?, ?, ?, ?) "
                "ON CONFLICT (uid, state, at_ms) DO NOTHING",
                {Text(s.uid), Int(s.at.utcMs), Int(s.at.offsetMin), Text(s.state), Text(s.reason)});
            // Steps may arrive out of order: with 'answered' booked at 2000, a step of 1500 is
            // kept in the history but leaves the command's state alone. Equal times let the
            // newcomer win, which is why a repeated step must not get here: with 'dispatched' and
            // 'answered' both at 1000, writing 'dispatched' again would otherwise turn the state
            // back.
            if (added)
                m_conn->Run("UPDATE commands SET state = ?, state_ms = ? WHERE uid = ? AND state_ms <= ?",
                            {Text(s.state), Int(s.at.utcMs), Text(s.uid), Int(s.at.utcMs)});
            return added;
        });
    }

    void PutReportLine(const ReportLineIn& r) override {
        WriteOne(
            "INSERT INTO report_lines (at_ms, at_offset, channel_no, station_no, kind, dir, text) VALUES (?, "
            "?, ?, ?, "
            "?, ?, ?)",
            {Int(r.at.utcMs), Int(r.at.offsetMin), Int(r.channelNo), Int(r.stationNo), Int(r.kind),
             Int(r.dir), Text(r.text)});
    }

    std::vector<MessageRow> Messages(const Filter& f) override {
        Where w = Basic(f, "received_ms");
        if (f.stationAddress)
            w.Add("station_address = ?", Text(*f.stationAddress));
        std::lock_guard lock(m_mutex);
        std::vector<MessageRow> out;
        for (const auto& r : m_conn->Query(
                 std::string("SELECT ") + kMessageColumns + " FROM messages" + w.m_sql + Order(f, "id"),
                 w.m_params))
            out.push_back(ReadMessage(r));
        return out;
    }

    std::vector<ValueRow> Values(const Filter& f) override {
        Where w = Basic(f, "received_ms");
        // Filters on the key that StationKey built, not on the address column. An empty address is
        // looked up as "#0", the key of a value with neither address nor number.
        if (f.stationAddress)
            w.Add("station_key = ?",
                  Text(f.stationAddress->empty() ? std::string_view("#0") : *f.stationAddress));
        if (f.element)
            w.Add("element = ?", Text(*f.element));
        // Observation times are compared as text, so the limits must be written in the same format
        // as the stored values.
        if (f.fromObserved)
            w.Add("observed_at >= ?", Text(*f.fromObserved));
        if (f.toObserved)
            w.Add("observed_at < ?", Text(*f.toObserved));
        std::lock_guard lock(m_mutex);
        std::vector<ValueRow> out;
        for (const auto& r : m_conn->Query(
                 std::string("SELECT ") + kValueColumns + " FROM station_values" + w.m_sql + ValueOrder(f),
                 w.m_params))
            out.push_back(ReadValue(r));
        return out;
    }

    std::vector<EventRow> Events(const Filter& f) override {
        // Events are stored without a station number, so that condition is switched off here; the
        // filter's station number has no effect on this listing.
        const Where w = Basic(f, "at_ms", false);
        std::lock_guard lock(m_mutex);
        std::vector<EventRow> out;
        for (const auto& r :
             m_conn->Query("SELECT id, at_ms, at_offset, channel_no, kind, text, detail, uid FROM events" +
                               w.m_sql + Order(f, "id"),
                           w.m_params))
            out.push_back({r[0].Int(), {StampAt(r, 1), IntAt(r, 3), r[4].s, r[5].s, r[6].s, r[7].s}});
        return out;
    }

    std::vector<ReportLineRow> ReportLines(const Filter& f) override {
        const Where w = Basic(f, "at_ms");
        std::lock_guard lock(m_mutex);
        std::vector<ReportLineRow> out;
        for (const auto& r : m_conn->Query(
                 "SELECT id, at_ms, at_offset, channel_no, station_no, kind, dir, text FROM report_lines" +
                     w.m_sql + Order(f, "id"),
                 w.m_params))
            out.push_back(
                {r[0].Int(), {StampAt(r, 1), IntAt(r, 3), IntAt(r, 4), IntAt(r, 5), IntAt(r, 6), r[7].s}});
        return out;
    }

    std::vector<CommandRow> Commands(const Filter& f) override {
        const Where w = Basic(f, "queued_ms");
        std::lock_guard lock(m_mutex);
        return ReadCommands(
            std::string("SELECT ") + kCommandColumns + " FROM commands" + w.m_sql + Order(f, "id"),
            w.m_params);
    }

    std::optional<CommandRow> Command(const std::string& uid) override {
        std::lock_guard lock(m_mutex);
        auto rows = ReadCommands(std::string("SELECT ") + kCommandColumns + " FROM commands WHERE uid = ?",
                                 {Text(uid)});
        if (rows.empty())
            return std::nullopt;
        return std::move(rows[0]);
    }

    std::vector<CommandRow> OpenCommands() override {
        std::lock_guard lock(m_mutex);
        // A command's state is the text of the step that last changed it, so these names have to
        // match what PutCommandStep is given. Prune removes commands in three other states and so
        // leaves the ones listed here in place, however old they are.
        return ReadCommands(std::string("SELECT ") + kCommandColumns +
                                " FROM commands WHERE state IN ('queued', 'dispatched') ORDER BY id",
                            {});
    }

    // Builds the list in three passes inside one read transaction: last message and recent message
    // count per pair of number and address, then the offset of that last message, then the recent
    // values. Messages with neither number nor address are left out. `sinceUtcMs` limits the two
    // counts but not the list, so a station long silent still appears, with counts of 0.
    std::vector<StationRow> Stations(int64_t sinceUtcMs) override {
        std::lock_guard lock(m_mutex);
        return InRead([&] {
            std::vector<StationRow> out;
            for (const auto& r : m_conn->Query(
                     "SELECT station_no, station_address, MAX(received_ms), SUM(CASE WHEN received_ms >= ? "
                     "THEN 1 "
                     "ELSE 0 END) FROM messages WHERE station_no <> 0 OR station_address <> '' GROUP BY "
                     "station_no, station_address ORDER BY station_no, station_address",
                     {Int(sinceUtcMs)})) {
                StationRow s;
                s.stationNo = static_cast<int>(r[0].Int());
                s.stationAddress = r[1].s;
                s.lastHeard.utcMs = r[2].Int();
                s.messagesSince = r[3].Int();
                // MAX gives the latest time but not the offset of the row it came from, so that
                // row is looked up. Several messages may share the millisecond; one of them is
                // enough.
                auto off = m_conn->Query(
                    "SELECT received_offset FROM messages WHERE station_address = ? AND received_ms = ? AND "
                    "station_no = ? LIMIT 1",
                    {Text(s.stationAddress), Int(s.lastHeard.utcMs), Int(s.stationNo)});
                if (!off.empty())
                    s.lastHeard.offsetMin = static_cast<int>(off[0][0].Int());
                out.push_back(std::move(s));
            }
            for (const auto& r : m_conn->Query("SELECT station_no, station_address, COUNT(*) FROM "
                                               "station_values WHERE received_ms >= ? "
                                               "GROUP BY station_no, station_address",
                                               {Int(sinceUtcMs)})) {
                // Values are matched on the exact pair of number and address. A group whose pair
                // does not occur among the messages adds to no station.
                for (auto& s : out)
                    if (s.stationNo == r[0].Int() && s.stationAddress == r[1].s)
                        s.valuesSince += r[2].Int();
            }
            return out;
        });
    }

    int64_t Prune(int64_t beforeUtcMs) override {
        std::lock_guard lock(m_mutex);
        // Deleting a large history can take far longer than a normal call, so the limit is raised
        // to 10 minutes. Restore sets it back to the default when the method ends, also by an
        // exception, and as it is declared after the lock it does so before another thread can use
        // the connection.
        m_conn->SetCallTimeout(10 * 60000);
        struct Restore {
            ISqlConn& c;
            ~Restore() { c.SetCallTimeout(0); }
        } restore{*m_conn};
        return InWrite({}, [&] {
            const SqlParams t{Int(beforeUtcMs)};
            int64_t n = 0;
            // Dependent rows go first, because they are found through the messages they belong to.
            // With the messages deleted first, the subqueries would find nothing and the values
            // and receptions would stay behind. The age that counts is the message's own receive
            // time, so later receptions do not keep it alive.
            n += m_conn->Run(
                "DELETE FROM station_values WHERE message_id IN (SELECT id FROM messages WHERE received_ms < "
                "?)",
                t);
            n += m_conn->Run(
                "DELETE FROM receptions WHERE message_id IN (SELECT id FROM messages WHERE received_ms < ?)",
                t);
            n += m_conn->Run("DELETE FROM messages WHERE received_ms < ?", t);
            n += m_conn->Run("DELETE FROM events WHERE at_ms < ?", t);
            n += m_conn->Run("DELETE FROM report_lines WHERE at_ms < ?", t);
            // The age of a command is the time of its last state change, not of its queueing. Both
            // deletes use the same condition, and the steps must go first since they are selected
            // through the commands.
            const char* finished = "state IN ('answered', 'failed', 'dropped') AND state_ms < ?";
            n += m_conn->Run(
                std::string("DELETE FROM command_steps WHERE uid IN (SELECT uid FROM commands WHERE ") +
                    finished + ")",
                t);
            n += m_conn->Run(std::string("DELETE FROM commands WHERE ") + finished, t);
            // Counts the rows of all the tables together, so one old message with two values and
            // one further reception adds 4.
            return n;
        });
    }

    void Backup(const std::string& path) override {
        // The mutex is held for the whole copy, so other reads and writes through this store wait
        // until it is finished.
        std::lock_guard lock(m_mutex);
        m_conn->Backup(path);
    }
    std::string Describe() const override { return m_conn->Describe(); }
    std::string LocalPath() const override { return m_conn->LocalPath(); }

private:
    void WriteOne(const std::string& sql, const SqlParams& params) {
        std::lock_guard lock(m_mutex);
        InWrite({}, [&] { return m_conn->Run(sql, params); });
    }

    template <class F>
    std::invoke_result_t<F&> InWrite(const std::vector<int64_t>& keys, F&& body) {
        // Stands outside the try, so that a transaction that could not be started is not rolled
        // back.
        m_conn->BeginWrite();
        try {
            // The locks come before the body's first query. Taken later, another writer could
            // insert the same message between the lookup and the insert.
            if (!keys.empty())
                m_conn->LockKeys(keys);
            // The result is kept until after the commit, so a caller gets one only for work that
            // was committed; a failing commit goes to the rollback as well. The body has to return
            // a value, which is why even PutCommandStep returns a count.
            auto result = body();
            m_conn->Commit();
            return result;
        } catch (...) {
            m_conn->Rollback();
            throw;
        }
    }

    // The counterpart of InWrite for methods that combine several queries, such as a command and
    // its steps, so that they run in one transaction. It takes no key locks.
    template <class F>
    std::invoke_result_t<F&> InRead(F&& body) {
        m_conn->BeginRead();
        try {
            auto result = body();
            m_conn->Commit();
            return result;
        } catch (...) {
            m_conn->Rollback();
            throw;
        }
    }

    // Observation-time order, but id order when paging or following by id, so that a page ends at an id.
    static std::string ValueOrder(const Filter& f) {
        return f.beforeId || f.afterId ? Order(f, "id") : Order(f, "observed_at", "id");
    }

    static std::string Order(const Filter& f, const char* first, const char* second = nullptr) {
        // The direction applies to both columns. Newest first with a limit of 50 on values gives "
        // ORDER BY observed_at DESC, id DESC LIMIT 50"; the id settles the order of equal times.
        const char* dir = f.newestFirst ? " DESC" : "";
        std::string s = std::string(" ORDER BY ") + first + dir;
        if (second)
            s += std::string(", ") + second + dir;
        // A negative limit becomes 0 and returns no rows. Passed through, SQLite would take it as
        // no limit and PostgreSQL would reject it.
        return s + " LIMIT " + std::to_string(std::max(0, f.limit));
    }

    std::vector<CommandRow> ReadCommands(const std::string& sql, const SqlParams& params) {
        return InRead([&] {
            std::vector<CommandRow> out;
            for (const auto& r : m_conn->Query(sql, params)) {
                CommandRow c;
                c.id = r[0].Int();
                c.c.uid = r[1].s;
                c.c.queued = {r[2].Int(), static_cast<int>(r[3].Int())};
                c.c.stationNo = static_cast<int>(r[4].Int());
                c.c.channelNo = static_cast<int>(r[5].Int());
                c.c.origin = r[6].s;
                c.c.text = r[7].s;
                c.c.protocol = r[8].s;
                c.c.relay = r[9].Int() != 0;
                c.state = r[10].s;
                // One further query per command. The outer rows are already complete in memory, so
                // running it inside the loop does not disturb them. The id keeps steps of the same
                // millisecond in the order they were stored.
                for (const auto& s : m_conn->Query("SELECT at_ms, at_offset, state, reason FROM "
                                                   "command_steps WHERE uid = ? ORDER BY at_ms, id",
                                                   {Text(c.c.uid)}))
                    c.steps.push_back({c.c.uid, {s[0].Int(), static_cast<int>(s[1].Int())}, s[2].s, s[3].s});
                out.push_back(std::move(c));
            }
            return out;
        });
    }

    std::optional<int64_t> FindByKey(const std::string& key) {
        // An empty key means the message has none; it must not make all such messages repeats of
        // each other.
        if (key.empty())
            return std::nullopt;
        auto r = m_conn->Query("SELECT id FROM messages WHERE protocol_key = ?", {Text(key)});
        if (r.empty())
            return std::nullopt;
        return r[0][0].Int();
    }

    // Finds the stored message this one repeats: the protocol key, or the same sender and bytes within the
    // window. A replay has the bytes and time of its first storing, so it always finds its message here.
    std::optional<int64_t> FindRepeat(const MessageIn& m, int64_t hash) {
        if (auto byKey = FindByKey(m.protocolKey))
            return byKey;
        // The hash narrows the search, and comparing sender and bytes rules out a chance match.
        // The window reaches both ways because messages can be stored out of order. It is measured
        // from the stored row's time, which repeats do not move: with a window of 60 s and
        // hearings at 0, 50 and 100 s, the second repeats the first, but the third is a new
        // message unless its key matches.
        auto r = m_conn->Query(
            "SELECT id FROM messages WHERE content_hash = ? AND received_ms >= ? AND received_ms <= ? AND "
            "sender = ? "
            "AND bytes = ? ORDER BY received_ms LIMIT 1",
            {Int(hash), Int(m.received.utcMs - m_windowMs), Int(m.received.utcMs + m_windowMs),
             Text(m.sender), Blob(m.bytes)});
        if (r.empty())
            return std::nullopt;
        return r[0][0].Int();
    }

    // True when the message already holds this reception (a replay of it).
    bool HasReception(int64_t messageId, const std::string& uid) {
        // Without a uid a replay cannot be told from a new hearing, so it is counted as one.
        if (uid.empty())
            return false;
        // Looks in two tables, because the first reception's uid is kept in the message row and
        // the later ones in `receptions`.
        return !m_conn
                    ->Query(
                        "SELECT 1 FROM messages WHERE id = ? AND uid = ? UNION ALL SELECT 1 FROM receptions "
                        "WHERE "
                        "message_id = ? AND uid = ? LIMIT 1",
                        {Int(messageId), Text(uid), Int(messageId), Text(uid)})
                    .empty();
    }

    // Stores one message or recognises it as known, with three outcomes: a replay changes nothing,
    // a new hearing of a known message adds a reception, and an unknown message gets its own row.
    // Values follow for a new message and for a known one that was not booked before.
    PutResult PutOne(const MessageIn& m, const std::vector<ValueIn>& values) {
        const int64_t hash = MessageHash(m);
        PutResult result;
        if (auto earlier = FindRepeat(m, hash)) {
            result = {*earlier, true};
            // Must come before the counter is raised; otherwise every replay would count as
            // another hearing.
            if (HasReception(*earlier, m.uid))
                return result;
            // A message already booked has its values: a protocol that stamps them with the receive time
            // would otherwise store them again for every hearing.
            const auto booked = m_conn->Query("SELECT protocol FROM messages WHERE id = ?", {Int(*earlier)});
            const bool bBooked = !booked.empty() && !booked[0][0].s.empty();
            // The counter equals 1 for the message row plus its rows in `receptions`, so it is
            // raised together with the insert that follows.
            m_conn->Run("UPDATE messages SET receptions = receptions + 1 WHERE id = ?", {Int(*earlier)});
            m_conn->Run(
                "INSERT INTO receptions (message_id, received_ms, received_offset, channel_no, channel_name, "
                "terminal_type, own_address, uid) VALUES (?, ?, ?, ?, ?, ?, ?, ?)",
                {Int(result.messageId), Int(m.received.utcMs), Int(m.received.offsetMin), Int(m.channelNo),
                 Text(m.channelName), Int(m.terminalType), Text(m.ownAddress), TextOrNull(m.uid)});
            // The first reception may have found no protocol; a later one that did books the message.
            if (!m.protocol.empty())
                m_conn->Run(
                    "UPDATE messages SET protocol = ?, station_no = ?, station_address = ?, protocol_key = "
                    "?, "
                    "decoded = ?, flags = ? WHERE id = ? AND protocol = ''",
                    {Text(m.protocol), Int(m.stationNo), Text(m.stationAddress), TextOrNull(m.protocolKey),
                     Text(m.decoded), Text(m.flags), Int(*earlier)});
            if (bBooked)
                return result;
        } else {
            // The first reception lives in the message row itself.
            auto r = m_conn->Query(
                "INSERT INTO messages (received_ms, received_offset, channel_no, channel_name, "
                "terminal_type, "
                "own_address, sender, header, bytes, content_hash, protocol, station_no, station_address, "
                "protocol_key, decoded, flags, uid, receptions) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, "
                "?, ?, ?, "
                "?, ?, 1) RETURNING id",
                {Int(m.received.utcMs), Int(m.received.offsetMin), Int(m.channelNo), Text(m.channelName),
                 Int(m.terminalType), Text(m.ownAddress), Text(m.sender), Text(m.header), Blob(m.bytes),
                 Int(hash), Text(m.protocol), Int(m.stationNo), Text(m.stationAddress),
                 TextOrNull(m.protocolKey), Text(m.decoded), Text(m.flags), TextOrNull(m.uid)});
            // `at` throws when no row came back, which rolls the transaction back instead of using
            // a wrong id.
            result = {r.at(0).at(0).Int(), false};
        }
        PutValues(result.messageId, m.stationNo, m.received, m.channelNo, values);
        return result;
    }

    // A value already stored with the same text is not stored again; a different one becomes the next
    // revision, flagged as a conflict.
    void PutValues(int64_t messageId, int messageStationNo, const Stamp& received, int channelNo,
                   const std::vector<ValueIn>& values) {
        // Each value is checked and inserted before the next one is looked at, so two entries for
        // the same key within one list also follow the revision rule.
        for (const auto& v : values) {
            const std::string key = StationKey(v, messageStationNo);
            int revision = 0;
            bool same = false;
            for (const auto& r : m_conn->Query(
                     "SELECT revision, value FROM station_values WHERE station_key = ? AND element = ? AND "
                     "observed_at = ?",
                     {Text(key), Text(v.element), Text(v.observedAt)})) {
                // Compared with every stored revision, not just the latest, and as text. With
                // "4.1" stored as revision 0, "4.3" becomes revision 1 with the conflict flag,
                // another "4.1" is skipped, and "4.10" becomes revision 2.
                same = same || r[1].s == v.value;
                revision = std::max(revision, static_cast<int>(r[0].Int()) + 1);
            }
            if (same)
                continue;
            const std::string flags = revision ? AddFlag(v.flags, "conflict") : v.flags;
            m_conn->Run(
                "INSERT INTO station_values (message_id, station_no, station_address, station_key, element, "
                "element_name, observed_at, station_offset, value, unit, flags, revision, received_ms, "
                "received_offset, channel_no) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
                {Int(messageId), Int(v.stationNo ? v.stationNo : messageStationNo), Text(v.stationAddress),
                 Text(key), Text(v.element), Text(v.elementName), Text(v.observedAt),
                 v.stationOffsetMin ? Int(*v.stationOffsetMin) : Null(), Text(v.value), Text(v.unit),
                 Text(flags), Int(revision), Int(received.utcMs), Int(received.offsetMin), Int(channelNo)});
        }
    }

    // Folds a message that turned out to repeat another into it.
    void Merge(int64_t from, int64_t into) {
        // Keeps the counter in line with the reception rows. With 2 receptions in `into` and 3 in
        // `from` the sum is 5: the surviving row itself, its 1 further reception, the 2 moved from
        // the other message, and 1 made from the other's own row.
        m_conn->Run(
            "UPDATE messages SET receptions = receptions + (SELECT receptions FROM messages WHERE id = ?) "
            "WHERE id = ?",
            {Int(from), Int(into)});
        // The first reception of `from` exists only in its message row, so it is copied into the
        // list before that row goes.
        m_conn->Run(
            "INSERT INTO receptions (message_id, received_ms, received_offset, channel_no, channel_name, "
            "terminal_type, own_address, uid) SELECT ?, received_ms, received_offset, channel_no, "
            "channel_name, "
            "terminal_type, own_address, uid FROM messages WHERE id = ?",
            {Int(into), Int(from)});
        m_conn->Run("UPDATE receptions SET message_id = ? WHERE message_id = ?", {Int(into), Int(from)});
        m_conn->Run("UPDATE station_values SET message_id = ? WHERE message_id = ?", {Int(into), Int(from)});
        // Has to be last, since the statements above still read this row.
        m_conn->Run("DELETE FROM messages WHERE id = ?", {Int(from)});
    }

    // Guards the one connection. A transaction belongs to the connection, so without it the
    // statements of one thread would land in the transaction of another.
    std::mutex m_mutex;
    std::unique_ptr<ISqlConn> m_conn;
    // Half-width of the repeat window: FindRepeat looks this many milliseconds before and after
    // the receive time, both ends included.
    int64_t m_windowMs;
};

}  // namespace

// Takes over the connection. The schema is created or checked before this returns, so an error
// from EnsureSchema reaches the caller here and not at the first write.
std::unique_ptr<IStore> MakeSqlStore(std::unique_ptr<ISqlConn> conn, const StoreOptions& options) {
    return std::make_unique<SqlStore>(std::move(conn), options);
}

}  // namespace store
