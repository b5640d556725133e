// A store engine in memory for the alarm tests: messages and events kept in vectors, filtered as the
// real engines filter them (newest first, limit, beforeId); what the alarms never use throws.
#pragma once

#include "host/store/Store.h"

namespace alarms::test {

// Each Put method appends a row whose id is one above the vector's size, so ids run 1, 2, 3 in
// insertion order and position order is id order. Select depends on this: it gets newest first by
// walking backwards, without sorting. The vectors are public, so a test that fills them directly
// has to keep the ids ascending itself.
class CMemoryStore : public store::IStore {
public:
    std::vector<store::MessageRow> messages;
    std::vector<store::ValueRow> values;
    std::vector<store::EventRow> events;

    // Adds one message row and one row per value. No comparison with earlier rows is made: the
    // same message put twice gets ids 1 and 2, and the second result field stays false. The
    // receive stamp and channel number are copied into each value row, so a value can be read
    // without looking up its message.
    store::PutResult PutMessage(const store::MessageIn& msg, const std::vector<store::ValueIn>& vs) override {
        store::MessageRow r;
        r.id = static_cast<int64_t>(messages.size()) + 1;
        r.m = msg;
        messages.push_back(r);
        for (const auto& v : vs) {
            store::ValueRow vr;
            vr.id = static_cast<int64_t>(values.size()) + 1;
            vr.messageId = r.id;
            vr.v = v;
            vr.received = msg.received;
            vr.channelNo = msg.channelNo;
            values.push_back(vr);
        }
        return {r.id, false};
    }
    std::vector<store::PutResult> PutMessages(
        const std::vector<std::pair<store::MessageIn, std::vector<store::ValueIn>>>& batch) override {
        std::vector<store::PutResult> out;
        for (const auto& [m, v] : batch) out.push_back(PutMessage(m, v));
        return out;
    }
    store::PutResult BookMessage(int64_t, const std::string&, int, const std::string&, const std::string&,
                                 const std::string&, const std::string&,
                                 const std::vector<store::ValueIn>&) override {
        throw store::Error("not in the memory store");
    }
    // A non-empty uid is kept once: a second event with the same uid is dropped without an error
    // and the first stays as it was. Events with an empty uid are all appended.
    void PutEvent(const store::EventIn& e) override {
        for (const auto& r : events)
            if (!e.uid.empty() && r.e.uid == e.uid)
                return;
        events.push_back({static_cast<int64_t>(events.size()) + 1, e});
    }
    void PutCommand(const store::CommandIn&) override { throw store::Error("not in the memory store"); }
    void PutCommandStep(const store::CommandStep&) override { throw store::Error("not in the memory store"); }
    void PutReportLine(const store::ReportLineIn&) override {}
    std::vector<store::ReportLineRow> ReportLines(const store::Filter&) override { return {}; }

    // An unset filter field lets all rows pass. The time window is half-open, from included and to
    // excluded, so two adjoining windows do not return the same message twice.
    std::vector<store::MessageRow> Messages(const store::Filter& f) override {
        return Select(messages, f, [&](const store::MessageRow& r) {
            return (!f.stationNo || r.m.stationNo == *f.stationNo) &&
                   (!f.fromUtcMs || r.m.received.utcMs >= *f.fromUtcMs) &&
                   (!f.toUtcMs || r.m.received.utcMs < *f.toUtcMs);
        });
    }
    // The window here applies to the station's own observedAt, not to the receive time, and
    // stationOffsetMin is not taken into account. A caller that wants a UTC window over stations
    // in several zones has to allow for the offsets itself.
    std::vector<store::ValueRow> Values(const store::Filter& f) override {
        return Select(values, f, [&](const store::ValueRow& r) {
            return (!f.stationNo || r.v.stationNo == *f.stationNo) &&
                   (!f.element || r.v.element == *f.element) &&
                   (!f.fromObserved || r.v.observedAt >= *f.fromObserved) &&
                   (!f.toObserved || r.v.observedAt < *f.toObserved);
        });
    }
    // Only the id bounds, the order and the limit act on events; station and time fields of the
    // filter are ignored.
    std::vector<store::EventRow> Events(const store::Filter& f) override {
        return Select(events, f, [](const store::EventRow&) { return true; });
    }
    std::vector<store::CommandRow> Commands(const store::Filter&) override { return {}; }
    std::optional<store::CommandRow> Command(const std::string&) override { return std::nullopt; }
    std::vector<store::CommandRow> OpenCommands() override { return {}; }
    std::vector<store::StationRow> Stations(int64_t) override { return {}; }
    int64_t Prune(int64_t) override { return 0; }
    void Backup(const std::string&) override { throw store::Error("not in the memory store"); }
    std::string Describe() const override { return "memory"; }

private:
    // Walks the rows from one end until the limit is reached. With rows 1 to 5, newestFirst,
    // beforeId 4 and limit 2, rows 5 and 4 are skipped, 3 and 2 are taken, and the walk stops
    // before 1.
    template <class Row, class Pred>
    static std::vector<Row> Select(const std::vector<Row>& rows, const store::Filter& f, Pred keep) {
        std::vector<Row> out;
        // Returns whether to go on, not whether the row was taken. A row outside the id bounds
        // therefore returns true: it uses up none of the limit.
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
};

}  // namespace alarms::test
