// The live feed behind GET /api/events: the host publishes what it stored (messages, values, events) and
// what changed (command states, alarms); each open stream holds a bounded queue of its own.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "host/http/Json.h"
#include "host/store/Store.h"

namespace http {

enum class EventKind : int { kMessage = 0, kValue, kEvent, kCommand, kAlarm };
constexpr int kEventKinds = 5;
const char* KindName(EventKind kind);
// Messages, values and events are store rows and resume from the store; command states and alarms are
// changes to a row and resume from the hub's recent history.
inline bool ResumesFromStore(EventKind kind) {
    return kind <= EventKind::kEvent;
}

// Where a stream stands in every kind at once, so that one Last-Event-ID resumes all of them:
// "m120.v455.e7.c31.a2.s<epoch>". m, v and e are store row ids; c and a count the hub's command and alarm
// changes, which start again with each run (the epoch tells runs apart).
struct Cursor {
    int64_t pos[kEventKinds] = {};
    int64_t epoch = 0;
    std::string Text() const;
    static std::optional<Cursor> Parse(std::string_view text);
};

struct HubItem {
    EventKind kind = EventKind::kMessage;
    int64_t id = 0;    // store row id, or the hub's sequence number for commands and alarms
    std::string data;  // the JSON object the collections serve
};

class Subscription {
public:
    explicit Subscription(size_t bound) : m_bound(bound) {}
    // Waits up to `wait` for items and takes all that are queued (possibly none).
    std::vector<HubItem> Take(std::chrono::milliseconds wait);
    // True once the queue overflowed: the stream fell behind and must end, so the client resumes.
    bool Overflowed() const;
    void Push(const HubItem& item);

private:
    mutable std::mutex m_mutex;
    std::condition_variable m_cv;
    std::deque<HubItem> m_queue;
    size_t m_bound;
    bool m_overflowed = false;
};

class EventHub {
public:
    explicit EventHub(size_t queueBound = 10000, size_t historySize = 2000);

    void PublishMessage(const store::MessageRow& row);
    void PublishValue(const store::ValueRow& row);
    void PublishEvent(const store::EventRow& row);
    void PublishCommand(const store::CommandRow& row);
    // An alarm object as GET /api/alarms serves it.
    void PublishAlarm(const Json& alarm);

    std::shared_ptr<Subscription> Subscribe();
    // Command or alarm changes after `afterSeq` of run `epoch`; every change still held when the epoch is
    // another run's.
    std::vector<HubItem> Recent(EventKind kind, int64_t afterSeq, int64_t epoch) const;
    int64_t Epoch() const { return m_epoch; }
    // The latest command and alarm change numbers with this run's epoch (store positions left at 0).
    Cursor Position() const;
    size_t Subscribers() const;

private:
    void Publish(EventKind kind, int64_t id, std::string data);
    void PublishChange(EventKind kind, const Json& obj);

    mutable std::mutex m_mutex;
    std::vector<std::weak_ptr<Subscription>> m_subs;
    std::deque<HubItem> m_history;  // recent command and alarm changes
    int64_t m_seq[kEventKinds] = {};
    size_t m_queueBound;
    size_t m_historySize;
    int64_t m_epoch;
};

}  // namespace http
