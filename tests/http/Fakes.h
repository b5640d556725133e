// A fake host for the API tests: channels and stations set by the test, commands recorded, and an
// in-memory store engine that filters and pages the way the real engines do.
#pragma once

#include <algorithm>
#include <mutex>
#include <string>
#include <vector>

#include "host/http/HostView.h"
#include "host/store/Store.h"

namespace httptest {

class MemoryStore : public store::IStore {
public:
    std::vector<store::MessageRow> messages;
    std::vector<store::ValueRow> values;
    std::vector<store::EventRow> events;
    std::vector<store::CommandRow> commands;

    int64_t AddMessage(int stationNo, int64_t utcMs, std::string bytes = "AB") {
        store::MessageRow r;
        r.id = static_cast<int64_t>(messages.size()) + 1;
        r.m.stationNo = stationNo;
        r.m.channelNo = 1;
        r.m.received = {utcMs, 480};
        r.m.header = "$TXXX";
        r.m.bytes.assign(bytes.begin(), bytes.end());
        messages.push_back(r);
        return r.id;
    }
    int64_t AddValue(int stationNo, std::string element, std::string observed, std::string value,
                     std::string address = {}) {
        store::ValueRow r;
        r.id = static_cast<int64_t>(values.size()) + 1;
        r.v.stationNo = stationNo;
        r.v.stationAddress = std::move(address);
        r.v.element = std::move(element);
        r.v.observedAt = std::move(observed);
        r.v.stationOffsetMin = 480;
        r.v.value = std::move(value);
        r.received = {1767225600000, 480};
        values.push_back(r);
        return r.id;
    }

    std::vector<store::MessageRow> Messages(const store::Filter& f) override {
        return Select(messages, f, [&](const store::MessageRow& r) {
            return Keep(f, r.m.stationNo, r.m.stationAddress, r.m.channelNo, r.m.received.utcMs);
        });
    }
    std::vector<store::ValueRow> Values(const store::Filter& f) override {
        return Select(values, f, [&](const store::ValueRow& r) {
            return Keep(f, r.v.stationNo, r.v.stationAddress, r.channelNo, r.received.utcMs) &&
                   (!f.element || *f.element == r.v.element) &&
                   (!f.fromObserved || r.v.observedAt >= *f.fromObserved) &&
                   (!f.toObserved || r.v.observedAt < *f.toObserved);
        });
    }
    std::vector<store::EventRow> Events(const store::Filter& f) override {
        return Select(events, f,
                      [&](const store::EventRow& r) { return Keep(f, 0, {}, r.e.channelNo, r.e.at.utcMs); });
    }
    std::vector<store::CommandRow> Commands(const store::Filter& f) override {
        return Select(commands, f, [&](const store::CommandRow& r) {
            return Keep(f, r.c.stationNo, {}, r.c.channelNo, r.c.queued.utcMs);
        });
    }
    std::optional<store::CommandRow> Command(const std::string& uid) override {
        for (const auto& c : commands)
            if (c.c.uid == uid)
                return c;
        return std::nullopt;
    }

    store::PutResult PutMessage(const store::MessageIn&, const std::vector<store::ValueIn>&) override {
        return {};
    }
    std::vector<store::PutResult> PutMessages(
        const std::vector<std::pair<store::MessageIn, std::vector<store::ValueIn>>>&) override {
        return {};
    }
    store::PutResult BookMessage(int64_t id, const std::string&, int, const std::string&, const std::string&,
                                 const std::string&, const std::string&,
                                 const std::vector<store::ValueIn>&) override {
        return {id, false};
    }
    void PutEvent(const store::EventIn&) override {}
    void PutCommand(const store::CommandIn&) override {}
    void PutCommandStep(const store::CommandStep&) override {}
    void PutReportLine(const store::ReportLineIn&) override {}
    std::vector<store::ReportLineRow> ReportLines(const store::Filter&) override { return {}; }
    std::vector<store::CommandRow> OpenCommands() override { return {}; }
    std::vector<store::StationRow> Stations(int64_t) override { return {}; }
    int64_t Prune(int64_t) override { return 0; }
    void Backup(const std::string&) override {}
    std::string Describe() const override { return "memory"; }

private:
    static bool Keep(const store::Filter& f, int stationNo, const std::string& address, int channelNo,
                     int64_t utcMs) {
        return (!f.stationNo || *f.stationNo == stationNo) &&
               (!f.stationAddress || *f.stationAddress == address) &&
               (!f.channelNo || *f.channelNo == channelNo) && (!f.fromUtcMs || utcMs >= *f.fromUtcMs) &&
               (!f.toUtcMs || utcMs < *f.toUtcMs);
    }
    template <typename Row, typename Pred>
    static std::vector<Row> Select(const std::vector<Row>& rows, const store::Filter& f, Pred keep) {
        std::vector<Row> out;
        for (const auto& r : rows)
            if ((!f.beforeId || r.id < *f.beforeId) && (!f.afterId || r.id > *f.afterId) && keep(r))
                out.push_back(r);
        if (f.newestFirst)
            std::reverse(out.begin(), out.end());
        if (out.size() > static_cast<size_t>(f.limit))
            out.resize(static_cast<size_t>(f.limit));
        return out;
    }
};

struct QueuedCommand {
    int station = 0;
    std::string text;
    std::string origin;
};

class FakeView : public http::IHostView {
public:
    std::vector<http::ChannelInfo> channels;
    std::vector<http::StationInfo> stations;
    MemoryStore store;
    bool withStore = true;

    std::vector<http::ChannelInfo> Channels() const override { return channels; }
    std::vector<http::StationInfo> Stations() const override { return stations; }
    store::IStore* Store() const override { return withStore ? const_cast<MemoryStore*>(&store) : nullptr; }
    http::CommandAnswer QueueCommand(int stationNo, const std::string& text,
                                     const std::string& origin) override {
        http::CommandAnswer a;
        if (std::none_of(stations.begin(), stations.end(),
                         [&](const http::StationInfo& s) { return s.number == stationNo; })) {
            a.status = http::CommandAnswer::kUnknownStation;
            return a;
        }
        if (text.rfind("bad", 0) == 0) {
            a.status = http::CommandAnswer::kRefused;
            a.reason = "unknown command: " + text;
            return a;
        }
        std::lock_guard lock(mutex);
        queued.push_back({stationNo, text, origin});
        a.id = "cmd" + std::to_string(queued.size());
        return a;
    }
    http::HostCounters Counters() const override { return {7, 2}; }

    std::vector<QueuedCommand> Queued() {
        std::lock_guard lock(mutex);
        return queued;
    }

private:
    std::mutex mutex;
    std::vector<QueuedCommand> queued;
};

}  // namespace httptest
