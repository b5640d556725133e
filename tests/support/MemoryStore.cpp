// The in-memory store engine of the tests.
#include "support/MemoryStore.h"

// The writing methods call this after taking m_cs and before changing a list, so a refused write
// leaves the rows as they were. Reads do not call it and keep working.
void MemoryStore::Check() const {
    if (m_bFailing)
        throw store::Error("the test store refuses writes");
}

// The caller must hold m_cs. The pointer leads into the vector, so it is valid only until the next
// command is added.
store::CommandRow* MemoryStore::Find(const std::string& uid) {
    for (auto& c : commands)
        if (c.c.uid == uid)
            return &c;
    return nullptr;
}

// Knows duplicates by uid only: no window, no protocol key, no count of receptions. For a
// duplicate the values are dropped and the id of the stored row is returned.
store::PutResult MemoryStore::PutMessage(const store::MessageIn& msg,
                                         const std::vector<store::ValueIn>& vals) {
    std::lock_guard<std::mutex> lock(m_cs);
    Check();
    for (auto& m : messages)
        if (!msg.uid.empty() && m.m.uid == msg.uid)
            return {m.id, true, m_bDurable};
    store::MessageRow row;
    // Ids are the position plus one, so they rise in storage order, which Select needs for paging.
    // This holds as long as no row is removed.
    row.id = static_cast<int64_t>(messages.size()) + 1;
    row.m = msg;
    messages.push_back(row);
    // Values are appended without comparing them to stored ones, so a repeated value becomes a
    // second row.
    for (const auto& v : vals) {
        store::ValueRow vr;
        vr.id = static_cast<int64_t>(values.size()) + 1;
        vr.messageId = row.id;
        vr.v = v;
        vr.received = msg.received;
        vr.channelNo = msg.channelNo;
        values.push_back(vr);
    }
    return {row.id, false, m_bDurable};
}

// Must not take m_cs itself, since PutMessage locks it for each message. If a write is refused
// halfway, the messages before it stay stored.
std::vector<store::PutResult> MemoryStore::PutMessages(
    const std::vector<std::pair<store::MessageIn, std::vector<store::ValueIn>>>& batch) {
    std::vector<store::PutResult> r;
    for (const auto& [m, v] : batch) r.push_back(PutMessage(m, v));
    return r;
}

store::PutResult MemoryStore::BookMessage(int64_t messageId, const std::string& protocol, int stationNo,
                                          const std::string& stationAddress, const std::string& protocolKey,
                                          const std::string& decoded, const std::string& flags,
                                          const std::vector<store::ValueIn>& vals) {
    std::lock_guard<std::mutex> lock(m_cs);
    Check();
    // Overwrites the booking fields of the row and does not look for another message with the same
    // key, so nothing is folded. An unknown id changes nothing.
    for (auto& m : messages) {
        if (m.id == messageId) {
            m.m.protocol = protocol;
            m.m.stationNo = stationNo;
            m.m.stationAddress = stationAddress;
            m.m.protocolKey = protocolKey;
            m.m.decoded = decoded;
            m.m.flags = flags;
            for (const auto& v : vals) {
                store::ValueRow vr;
                vr.id = static_cast<int64_t>(values.size()) + 1;
                vr.messageId = messageId;
                vr.v = v;
                vr.received = m.m.received;
                vr.channelNo = m.m.channelNo;
                values.push_back(vr);
            }
        }
    }
    return {messageId, false};
}

void MemoryStore::PutEvent(const store::EventIn& e) {
    std::lock_guard<std::mutex> lock(m_cs);
    Check();
    // An event with an empty uid is never a repeat and is always added.
    for (const auto& r : events)
        if (!e.uid.empty() && r.e.uid == e.uid)
            return;
    events.push_back({static_cast<int64_t>(events.size()) + 1, e});
}

void MemoryStore::PutCommand(const store::CommandIn& c) {
    std::lock_guard<std::mutex> lock(m_cs);
    Check();
    // A replayed command leaves the first record alone, with the state and steps it has gathered
    // since.
    if (Find(c.uid))
        return;
    store::CommandRow row;
    row.id = static_cast<int64_t>(commands.size()) + 1;
    row.c = c;
    commands.push_back(row);
}

void MemoryStore::PutCommandStep(const store::CommandStep& s) {
    std::lock_guard<std::mutex> lock(m_cs);
    Check();
    if (store::CommandRow* c = Find(s.uid)) {
        // The state follows the order of the calls, not the times in the steps. A repeated step is
        // recorded again, and a step for an unknown command is ignored.
        c->state = s.state;
        c->steps.push_back(s);
    }
}

void MemoryStore::PutReportLine(const store::ReportLineIn& r) {
    std::lock_guard<std::mutex> lock(m_cs);
    Check();
    lines.push_back(r);
}

// Ignores the filter. The list holds plain lines without ids, so each gets its position as its id,
// starting at 1.
std::vector<store::ReportLineRow> MemoryStore::ReportLines(const store::Filter&) {
    std::lock_guard<std::mutex> lock(m_cs);
    std::vector<store::ReportLineRow> out;
    for (const auto& r : lines) out.push_back({static_cast<int64_t>(out.size()) + 1, r});
    return out;
}

namespace {

// Rows as the real engines give them: oldest or newest first, paged by id, up to the limit.
template <class Row, class Pred>
std::vector<Row> Select(const std::vector<Row>& rows, const store::Filter& f, Pred keep) {
    std::vector<Row> out;
    // Returns whether to go on. Rows outside the page are skipped without ending the walk; with a
    // limit of 2, the second kept row ends it.
    auto take = [&](const Row& r) {
        if (f.beforeId && r.id >= *f.beforeId)
            return true;
        if (f.afterId && r.id <= *f.afterId)
            return true;
        if (keep(r))
            out.push_back(r);
        return static_cast<int>(out.size()) < f.limit;
    };
    if (f.newestFirst) {
        for (auto it = rows.rbegin(); it != rows.rend() && take(*it);) ++it;
    } else {
        for (auto it = rows.begin(); it != rows.end() && take(*it);) ++it;
    }
    return out;
}

}  // namespace

// Looks at the station and the receive time, with the upper bound exclusive. Other conditions,
// such as the channel, have no effect here.
std::vector<store::MessageRow> MemoryStore::Messages(const store::Filter& f) {
    std::lock_guard<std::mutex> lock(m_cs);
    return Select(messages, f, [&](const store::MessageRow& r) {
        return (!f.stationNo || r.m.stationNo == *f.stationNo) &&
               (!f.fromUtcMs || r.m.received.utcMs >= *f.fromUtcMs) &&
               (!f.toUtcMs || r.m.received.utcMs < *f.toUtcMs);
    });
}

// Observed times are compared as text, which matches their order in time only while they share one
// fixed-width form such as "2026-05-28 06:30:00".
std::vector<store::ValueRow> MemoryStore::Values(const store::Filter& f) {
    std::lock_guard<std::mutex> lock(m_cs);
    return Select(values, f, [&](const store::ValueRow& r) {
        return (!f.stationNo || r.v.stationNo == *f.stationNo) && (!f.element || r.v.element == *f.element) &&
               (!f.fromObserved || r.v.observedAt >= *f.fromObserved) &&
               (!f.toObserved || r.v.observedAt < *f.toObserved);
    });
}

// Only order, paging and limit apply to events.
std::vector<store::EventRow> MemoryStore::Events(const store::Filter& f) {
    std::lock_guard<std::mutex> lock(m_cs);
    return Select(events, f, [](const store::EventRow&) { return true; });
}

std::vector<store::CommandRow> MemoryStore::Commands(const store::Filter&) {
    std::lock_guard<std::mutex> lock(m_cs);
    return commands;
}

std::optional<store::CommandRow> MemoryStore::Command(const std::string& uid) {
    std::lock_guard<std::mutex> lock(m_cs);
    // Returns a copy, so the caller can use it after the lock is released.
    if (store::CommandRow* c = Find(uid))
        return *c;
    return std::nullopt;
}

// A command stops being open with its first step to a state other than these two, such as
// "written" or "dropped".
std::vector<store::CommandRow> MemoryStore::OpenCommands() {
    std::lock_guard<std::mutex> lock(m_cs);
    std::vector<store::CommandRow> r;
    for (const auto& c : commands)
        if (c.state == "queued" || c.state == "dispatched")
            r.push_back(c);
    return r;
}

std::vector<store::StationRow> MemoryStore::Stations(int64_t) {
    return {};
}

// Removes nothing, which also keeps the position-based ids unique.
int64_t MemoryStore::Prune(int64_t) {
    return 0;
}

void MemoryStore::Backup(const std::string&) {
    throw store::Error("the test store has no backup");
}

// Gives the states in the order the steps were put, repeats included, and an empty list for an
// unknown uid.
std::vector<std::string> MemoryStore::StatesOf(const std::string& uid) {
    std::lock_guard<std::mutex> lock(m_cs);
    std::vector<std::string> r;
    if (store::CommandRow* c = Find(uid))
        for (const auto& s : c->steps) r.push_back(s.state);
    return r;
}
