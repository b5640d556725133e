// The centre's durable record: one interface over the storage engines (SQLite, PostgreSQL, test doubles).
// Times are UTC milliseconds since the epoch plus the local offset in minutes at that moment.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace store {

struct Stamp {
    int64_t utcMs = 0;
    int offsetMin = 0;  // local offset east of UTC when the stamp was taken
};

// One decoded value as a station protocol hands it over.
struct ValueIn {
    int stationNo = 0;           // 0: no configured station has this address
    std::string stationAddress;  // the station's own address as its protocol gives it (SL651: 10 hex chars)
    std::string element;         // element code, e.g. "39" or "FF0A" for SL651, "WL" for DEMO
    std::string elementName;
    std::string observedAt;               // the station's clock as sent: "YYYY-MM-DD HH:MM:SS"
    std::optional<int> stationOffsetMin;  // the station's zone, when known
    std::string value;  // exact decimal text as sent ("-1.25", "012.50" is normalised by the protocol); empty
                        // when missing
    std::string unit;
    std::string flags;  // comma-separated: missing, test, manual, out_of_range, time_replaced, conflict, ...
};

// One message offered to the station protocols, with what became of it.
struct MessageIn {
    Stamp received;
    int channelNo = 0;
    std::string channelName;
    int terminalType = -1;
    std::string ownAddress;      // the terminal's own address at that moment
    std::string sender;          // BeiDou sender address where the family names it, else empty
    std::string header;          // sentence or frame header, e.g. "$TXXX"
    std::vector<uint8_t> bytes;  // exactly as dispatched
    std::string protocol;        // the protocol that took it, empty when none
    int stationNo = 0;           // the station it was booked to, 0 when none
    std::string stationAddress;  // the station's own address as its protocol gives it
    std::string protocolKey;     // unique key where the protocol supplies one (SL651: addr/fn/serial/time)
    std::string decoded;         // short human-readable decoding (JSON or text), may be empty
    std::string flags;           // comma-separated quality flags and failure reasons
    std::string uid;             // unique id of this reception, so that a replay doubles nothing
};

struct PutResult {
    int64_t messageId = 0;  // the stored message (the earlier one when a duplicate); 0 while it waits
    bool duplicate = false;
    // Committed, or waiting in the outbox file; false when only held in memory or dropped, so that a protocol
    // does not confirm to its station what a crash could lose.
    bool durable = true;
};

struct EventIn {
    Stamp at;
    int channelNo = 0;
    std::string kind;    // up, down, port_opened, port_closed, port_reopened, identity, clock, broadcast,
                         // alarm_raised, alarm_cleared, ...
    std::string text;    // UTF-8
    std::string detail;  // JSON, may be empty
    std::string uid;
};

struct CommandIn {
    std::string uid;  // the host's id of the command
    Stamp queued;
    int stationNo = 0;
    int channelNo = 0;
    std::string origin;  // "stdin", "api 127.0.0.1", "page 127.0.0.1", "relay"
    std::string text;    // the operator's text
    std::string protocol;
    bool relay = false;
};

struct CommandStep {
    std::string uid;
    Stamp at;
    std::string state;   // queued, dispatched, written, answered, failed, dropped
    std::string reason;  // for failed and dropped
};

struct ReportLineIn {
    Stamp at;
    int channelNo = 0;
    int stationNo = 0;
    int kind = 0;
    int dir = 0;
    std::string text;  // UTF-8
};

// Rows as the queries give them back.
struct MessageRow {
    int64_t id = 0;
    MessageIn m;
    int receptions = 1;
};
struct ValueRow {
    int64_t id = 0;
    int64_t messageId = 0;
    ValueIn v;
    Stamp received;
    int channelNo = 0;
    int revision = 0;
};
struct EventRow {
    int64_t id = 0;
    EventIn e;
};
struct ReportLineRow {
    int64_t id = 0;
    ReportLineIn r;
};
struct CommandRow {
    int64_t id = 0;
    CommandIn c;
    std::string state;
    std::vector<CommandStep> steps;
};
struct StationRow {  // every station address or number heard
    int stationNo = 0;
    std::string stationAddress;
    Stamp lastHeard;
    int64_t messagesSince = 0;  // since the query's `since`
    int64_t valuesSince = 0;
};

// Messages, events and commands come in id order; values in observation-time order (id within it), or in id
// order when paged or followed by id (beforeId, afterId).
struct Filter {
    std::optional<int> stationNo;
    std::optional<std::string> stationAddress;
    std::optional<std::string> element;
    std::optional<int> channelNo;
    std::optional<int64_t> fromUtcMs;         // inclusive
    std::optional<int64_t> toUtcMs;           // exclusive
    std::optional<std::string> fromObserved;  // values: observation time, "YYYY-MM-DD HH:MM:SS", inclusive
    std::optional<std::string> toObserved;    // exclusive
    std::optional<int64_t> beforeId;          // paging: rows with a smaller id
    std::optional<int64_t> afterId;           // following: rows with a larger id
    int limit = 1000;
    bool newestFirst = true;
};

// A storage engine. Every call may throw store::Error when the engine fails.
class IStore {
public:
    virtual ~IStore() = default;

    // A message and its values in one transaction; committed when the call returns.
    virtual PutResult PutMessage(const MessageIn& msg, const std::vector<ValueIn>& values) = 0;
    // Many in one transaction (replay, import, outbox flush).
    virtual std::vector<PutResult> PutMessages(
        const std::vector<std::pair<MessageIn, std::vector<ValueIn>>>& batch) = 0;
    // Books a stored message to a protocol and station afterwards (when the booking comes after the store),
    // with the values it carried. When another message already holds the protocol key, this one is a
    // duplicate of it: its receptions move there, it is removed, and the result names the other.
    virtual PutResult BookMessage(int64_t messageId, const std::string& protocol, int stationNo,
                                  const std::string& stationAddress, const std::string& protocolKey,
                                  const std::string& decoded, const std::string& flags,
                                  const std::vector<ValueIn>& values) = 0;
    PutResult BookMessage(int64_t messageId, const std::string& protocol, int stationNo,
                          const std::string& stationAddress, const std::string& protocolKey,
                          const std::string& decoded, const std::string& flags) {
        return BookMessage(messageId, protocol, stationNo, stationAddress, protocolKey, decoded, flags, {});
    }
    virtual void PutEvent(const EventIn& e) = 0;
    virtual void PutCommand(const CommandIn& c) = 0;
    virtual void PutCommandStep(const CommandStep& s) = 0;
    virtual void PutReportLine(const ReportLineIn& r) = 0;

    virtual std::vector<MessageRow> Messages(const Filter& f) = 0;
    virtual std::vector<ValueRow> Values(const Filter& f) = 0;
    virtual std::vector<EventRow> Events(const Filter& f) = 0;
    virtual std::vector<CommandRow> Commands(const Filter& f) = 0;
    virtual std::optional<CommandRow> Command(const std::string& uid) = 0;
    // Commands whose last state is queued or dispatched (resumed at start).
    virtual std::vector<CommandRow> OpenCommands() = 0;
    virtual std::vector<StationRow> Stations(int64_t sinceUtcMs) = 0;
    virtual std::vector<ReportLineRow> ReportLines(const Filter& f) = 0;

    // Deletes messages, values, events, report lines and finished commands older than the time; returns rows.
    virtual int64_t Prune(int64_t beforeUtcMs) = 0;
    // A consistent copy into a new file while others write (SQLite); engines without it throw.
    virtual void Backup(const std::string& path) = 0;
    // The store's name for messages, without any password.
    virtual std::string Describe() const = 0;
    // The file whose disk's free space matters, empty when the store is not on a local disk.
    virtual std::string LocalPath() const { return {}; }
};

struct Error : std::runtime_error {
    using std::runtime_error::runtime_error;
};
// A store name that can never work (a malformed URI, a password in it): retrying will not help.
struct ConfigError : Error {
    using Error::Error;
};

struct StoreOptions {
    std::string passwordFile;                // a file holding the PostgreSQL password, or empty
    int64_t duplicateWindowMs = 10 * 60000;  // same sender and bytes within this are one message
};

// Opens "sqlite:PATH", a bare path, or "postgresql://..." / "postgres://..." (a libpq URI without a
// password), creating or migrating the schema; throws Error with one plain line.
std::unique_ptr<IStore> OpenStore(const std::string& url, const StoreOptions& options);
std::unique_ptr<IStore> OpenStore(const std::string& url, const std::string& passwordFile = {});
// The store's name for messages before it is open: the URL without any password in it.
std::string DescribeUrl(const std::string& url);
// The file an SQLite store name refers to, empty for a server.
std::string SqlitePath(const std::string& url);

}  // namespace store
