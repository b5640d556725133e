// A fake host for the API tests: channels and stations set by the test, commands recorded, over a real
// SQLite store.
#pragma once

#include <algorithm>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "host/http/HostView.h"
#include "host/store/Store.h"

namespace httptest {

// A real SQLite store in a folder of its own, with helpers that write through the store's interface.
class TestStore {
public:
    TestStore() {
        char tmpl[] = "/tmp/httptest-store.XXXXXX";
        m_dir = mkdtemp(tmpl);
        m_store = store::OpenStore("sqlite:" + m_dir + "/record.db");
    }
    ~TestStore() {
        // Closes the database before its folder is deleted; left to the member's own destruction,
        // it would close only after this body, with its files already gone.
        m_store.reset();
        std::filesystem::remove_all(m_dir);
    }
    store::IStore& operator*() { return *m_store; }
    store::IStore* operator->() { return m_store.get(); }
    store::IStore* get() { return m_store.get(); }

    // Builds a value without storing it. The observation time is passed on as text, and the offset
    // of 480 minutes places the station eight hours ahead of UTC.
    static store::ValueIn Value(int stationNo, std::string element, std::string observed, std::string value,
                                std::string address = {}) {
        store::ValueIn v;
        v.stationNo = stationNo;
        v.stationAddress = std::move(address);
        v.element = std::move(element);
        v.observedAt = std::move(observed);
        v.stationOffsetMin = 480;
        v.value = std::move(value);
        return v;
    }
    // A message of its own bytes (so that it is no repeat), with its values; returns its id.
    int64_t AddMessage(int stationNo, int64_t utcMs, std::vector<store::ValueIn> values = {}) {
        store::MessageIn m;
        m.received = {utcMs, 480};
        m.channelNo = 1;
        m.header = "$TXXX";
        m.stationNo = stationNo;
        // The counter goes up here and is read again for the uid, so the first message is "AB1"
        // with uid "m1". Events draw on the same counter: after two messages the next event is
        // "e3".
        const std::string bytes = "AB" + std::to_string(++m_count);
        m.bytes.assign(bytes.begin(), bytes.end());
        m.uid = "m" + std::to_string(m_count);
        return m_store->PutMessage(m, values).messageId;
    }
    // Stores the value inside a new message, so each call adds a message row as well as the value;
    // tests that count rows must allow for both.
    void AddValue(int stationNo, std::string element, std::string observed, std::string value,
                  std::string address = {}) {
        AddMessage(stationNo, kJan1, {Value(stationNo, element, observed, value, address)});
    }
    void AddEvent(const std::string& kind) {
        m_store->PutEvent({{kJan1, 480}, 1, kind, "text", "", "e" + std::to_string(++m_count)});
    }
    // Writes the command and then its first step, "queued", so a command made here already has a
    // history that later Step calls extend.
    void AddCommand(const std::string& uid, int stationNo) {
        store::CommandIn c;
        c.uid = uid;
        c.queued = {kJan1, 480};
        c.stationNo = stationNo;
        c.channelNo = 1;
        c.origin = "api 127.0.0.1";
        c.text = "query-realtime";
        m_store->PutCommand(c);
        Step(uid, "queued", kJan1);
    }
    void Step(const std::string& uid, const std::string& state, int64_t utcMs,
              const std::string& reason = {}) {
        m_store->PutCommandStep({uid, {utcMs, 480}, state, reason});
    }

    static constexpr int64_t kJan1 = 1767225600000;  // 2026-01-01 00:00:00 UTC

private:
    std::string m_dir;
    std::unique_ptr<store::IStore> m_store;
    int m_count = 0;
};

struct QueuedCommand {
    int station = 0;
    std::string text;
    std::string origin;
};

class FakeView : public http::IHostView {
public:
    // Public for the test to fill in. The mutex below covers only the queue, so change these while
    // no request is being answered.
    std::vector<http::ChannelInfo> channels;
    std::vector<http::StationInfo> stations;
    TestStore store;
    // When false, Store() returns null, which gives the server a host without a store.
    bool withStore = true;

    std::vector<http::ChannelInfo> Channels() const override { return channels; }
    std::vector<http::StationInfo> Stations() const override { return stations; }
    store::IStore* Store() const override {
        return withStore ? const_cast<TestStore&>(store).get() : nullptr;
    }
    // Looks at the station before the text, so a bad text for an unknown station answers
    // kUnknownStation. For a known station, "bad x" is refused with "unknown command: bad x". Only
    // accepted commands are recorded.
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
        // Server threads call this while the test reads the queue. Making the id from the size
        // under the same lock keeps ids distinct: the first is "cmd1", the next "cmd2".
        std::lock_guard lock(mutex);
        queued.push_back({stationNo, text, origin});
        a.id = "cmd" + std::to_string(queued.size());
        return a;
    }
    http::HostCounters Counters() const override { return {7, 2}; }

    // Returns a copy made under the lock, so the caller can go through it while further commands
    // arrive.
    std::vector<QueuedCommand> Queued() {
        std::lock_guard lock(mutex);
        return queued;
    }

private:
    std::mutex mutex;
    std::vector<QueuedCommand> queued;
};

}  // namespace httptest
