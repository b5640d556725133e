// The live feed and its resume points.
#include "host/http/EventHub.h"

#include <charconv>

namespace http {

// The switch has no default label, so compilers can warn when a new kind lacks a name. A value
// outside the enum ends up as "event".
const char* KindName(EventKind kind) {
    switch (kind) {
        case EventKind::kMessage:
            return "message";
        case EventKind::kValue:
            return "value";
        case EventKind::kEvent:
            return "event";
        case EventKind::kCommand:
            return "command";
        case EventKind::kAlarm:
            return "alarm";
    }
    return "event";
}

namespace {
// Indexed by EventKind value, so the order must follow the enum. Cursor::Parse repeats these
// letters and must change with them.
constexpr char kLetters[kEventKinds] = {'m', 'v', 'e', 'c', 'a'};
}

std::string Cursor::Text() const {
    std::string out;
    for (int k = 0; k < kEventKinds; ++k) {
        out += kLetters[k];
        out += std::to_string(pos[k]);
        out += '.';
    }
    out += 's';
    out += std::to_string(epoch);
    return out;
}

// Accepts just what Text() writes: all six parts in order, with nothing missing or left over. A
// refused text gives nullopt, never a half-filled cursor.
std::optional<Cursor> Cursor::Parse(std::string_view text) {
    Cursor c;
    const char letters[] = {'m', 'v', 'e', 'c', 'a', 's'};
    size_t p = 0;
    // The loop runs one step past the kinds; that last step reads the epoch, which has no dot
    // after it.
    for (int k = 0; k <= kEventKinds; ++k) {
        if (p >= text.size() || text[p] != letters[k])
            return std::nullopt;
        ++p;
        int64_t n = 0;
        // from_chars stops at the first non-digit and reports overflow through ec. It does accept
        // a minus sign, hence the test for n < 0.
        auto [end, ec] = std::from_chars(text.data() + p, text.data() + text.size(), n);
        if (ec != std::errc() || n < 0)
            return std::nullopt;
        p = static_cast<size_t>(end - text.data());
        if (k < kEventKinds) {
            c.pos[k] = n;
            if (p >= text.size() || text[p] != '.')
                return std::nullopt;
            ++p;
        } else {
            c.epoch = n;
        }
    }
    if (p != text.size())
        return std::nullopt;
    return c;
}

// Overflow also ends the wait, so an empty result means either a timeout or a lost queue;
// Overflowed() tells them apart.
std::vector<HubItem> Subscription::Take(std::chrono::milliseconds wait) {
    std::unique_lock lock(m_mutex);
    m_cv.wait_for(lock, wait, [this] { return !m_queue.empty() || m_overflowed; });
    std::vector<HubItem> out(std::make_move_iterator(m_queue.begin()),
                             std::make_move_iterator(m_queue.end()));
    // Moving the items out leaves empty shells in the queue, which would be delivered again
    // without this.
    m_queue.clear();
    return out;
}

bool Subscription::Overflowed() const {
    std::lock_guard lock(m_mutex);
    return m_overflowed;
}

// Never waits for the reader to catch up, so a slow stream cannot hold up the publisher for long.
void Subscription::Push(const HubItem& item) {
    {
        std::lock_guard lock(m_mutex);
        if (m_overflowed)
            return;
        if (m_queue.size() >= m_bound) {
            // The flag is final for this subscription. With a bound of 10000, the 10001st waiting
            // item discards the whole queue, so that the stream does not go on with a gap in it.
            m_overflowed = true;
            m_queue.clear();
        } else {
            m_queue.push_back(item);
        }
    }
    m_cv.notify_one();
}

EventHub::EventHub(size_t queueBound, size_t historySize)
    : m_queueBound(queueBound),
      m_historySize(historySize),
      m_epoch(std::chrono::duration_cast<std::chrono::milliseconds>(
                  std::chrono::system_clock::now().time_since_epoch())
                  .count()) {}

void EventHub::PublishMessage(const store::MessageRow& row) {
    Publish(EventKind::kMessage, row.id, Dump(ToJson(row)));
}
void EventHub::PublishValue(const store::ValueRow& row) {
    Publish(EventKind::kValue, row.id, Dump(ToJson(row)));
}
void EventHub::PublishEvent(const store::EventRow& row) {
    Publish(EventKind::kEvent, row.id, Dump(ToJson(row)));
}
// One command row changes state several times, so its row id could not mark a position;
// PublishChange numbers each change instead.
void EventHub::PublishCommand(const store::CommandRow& row) {
    PublishChange(EventKind::kCommand, ToJson(row));
}
void EventHub::PublishAlarm(const Json& alarm) {
    PublishChange(EventKind::kAlarm, alarm);
}

void EventHub::PublishChange(EventKind kind, const Json& obj) {
    std::string data = Dump(obj);
    int64_t seq = 0;
    {
        // The lock must end before Publish(), which takes the same non-recursive mutex. The
        // history is filled first, so a stream that subscribes and then reads Recent() misses no
        // change, though it may see one twice.
        std::lock_guard lock(m_mutex);
        seq = ++m_seq[static_cast<int>(kind)];
        m_history.push_back(HubItem{kind, seq, data});
        // Commands and alarms share this limit, so many changes of one kind push out those of the
        // other.
        if (m_history.size() > m_historySize)
            m_history.pop_front();
    }
    Publish(kind, seq, std::move(data));
}

// Live subscriptions are gathered under the lock and served after it, so the hub is not locked
// during the pushes. The shared pointers keep each one alive until then. Expired entries are
// removed only here.
void EventHub::Publish(EventKind kind, int64_t id, std::string data) {
    const HubItem item{kind, id, std::move(data)};
    std::vector<std::shared_ptr<Subscription>> live;
    {
        std::lock_guard lock(m_mutex);
        live.reserve(m_subs.size());
        for (auto it = m_subs.begin(); it != m_subs.end();) {
            if (auto s = it->lock()) {
                live.push_back(std::move(s));
                ++it;
            } else {
                it = m_subs.erase(it);
            }
        }
    }
    for (auto& s : live) s->Push(item);
}

// The hub keeps just a weak pointer: the caller owns the subscription and ends it by dropping it.
std::shared_ptr<Subscription> EventHub::Subscribe() {
    auto s = std::make_shared<Subscription>(m_queueBound);
    std::lock_guard lock(m_mutex);
    m_subs.push_back(s);
    return s;
}

std::vector<HubItem> EventHub::Recent(EventKind kind, int64_t afterSeq, int64_t epoch) const {
    std::vector<HubItem> out;
    std::lock_guard lock(m_mutex);
    for (const auto& item : m_history)
        if (item.kind == kind && (epoch != m_epoch || item.id > afterSeq))
            out.push_back(item);
    return out;
}

Cursor EventHub::Position() const {
    Cursor c;
    // Both numbers are read under one lock, so they belong to the same moment.
    std::lock_guard lock(m_mutex);
    c.pos[static_cast<int>(EventKind::kCommand)] = m_seq[static_cast<int>(EventKind::kCommand)];
    c.pos[static_cast<int>(EventKind::kAlarm)] = m_seq[static_cast<int>(EventKind::kAlarm)];
    c.epoch = m_epoch;
    return c;
}

size_t EventHub::Subscribers() const {
    std::lock_guard lock(m_mutex);
    size_t n = 0;
    // Ended streams stay in the list until the next publish, so its size alone would count too
    // many.
    for (const auto& w : m_subs) n += !w.expired();
    return n;
}

}  // namespace http
