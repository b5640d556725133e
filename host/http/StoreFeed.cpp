// The store as the event stream's source.
#include "host/http/StoreFeed.h"

#include <set>

namespace http {
namespace {

constexpr int kPage = 1000;
constexpr int kPagesPerRound = 10;  // a backlog beyond this is taken over the next rounds
constexpr int kRecentCommands = 50;
constexpr int kIdleCommandRounds = 8;

template <typename Row>
int64_t NewestId(const std::vector<Row>& rows) {
    return rows.empty() ? 0 : rows.front().id;
}

}  // namespace

StoreFeed::StoreFeed(store::IStore& st, EventHub& hub, std::chrono::milliseconds period)
    : m_store(st), m_hub(hub), m_period(period) {}

StoreFeed::~StoreFeed() {
    Stop();
}

void StoreFeed::Start() {
    m_stop = false;
    m_thread = std::thread([this] { Run(); });
}

void StoreFeed::Stop() {
    {
        std::lock_guard lock(m_mutex);
        m_stop = true;
    }
    m_cv.notify_all();
    if (m_thread.joinable())
        m_thread.join();
}

void StoreFeed::Run() {
    std::unique_lock lock(m_mutex);
    while (!m_stop) {
        lock.unlock();
        Poll();
        lock.lock();
        m_cv.wait_for(lock, m_period, [this] { return m_stop; });
    }
}

void StoreFeed::Poll() {
    try {
        if (!m_synced) {
            // Start at what the store holds now: the stream carries what comes after.
            for (int k = 0; k < 3; ++k) m_pos[k] = Newest(k);
            m_synced = true;
        }
        CatchUp();
        // Commands every round while streams are open; otherwise now and then, only to keep the states
        // known, so that a stream opening later is not sent old changes.
        if (m_hub.Subscribers() > 0 || ++m_idleRounds % kIdleCommandRounds == 0)
            Commands();
    } catch (const store::Error&) {
        // The store is failing; the recorder says so. The next round takes up from the same place.
    }
}

int64_t StoreFeed::Newest(int k) {
    store::Filter f;
    f.limit = 1;
    return k == 0   ? NewestId(m_store.Messages(f))
           : k == 1 ? NewestId(m_store.Values(f))
                    : NewestId(m_store.Events(f));
}

void StoreFeed::CatchUp() {
    for (int k = 0; k < 3; ++k) {
        if (m_hub.Subscribers() == 0) {
            // Nobody follows: move to the newest row. The newest is read first, so that a stream opening
            // meanwhile (it starts at the newest it reads itself) still gets every row after it.
            const int64_t newest = Newest(k);
            if (m_hub.Subscribers() == 0) {
                m_pos[k] = std::max(m_pos[k], newest);
                continue;
            }
        }
        for (int page = 0; page < kPagesPerRound; ++page) {
            store::Filter f;
            f.afterId = m_pos[k];
            f.newestFirst = false;
            f.limit = kPage;
            size_t n = 0;
            if (k == 0) {
                const auto rows = m_store.Messages(f);
                for (const auto& r : rows) {
                    m_hub.PublishMessage(r);
                    m_pos[0] = r.id;
                }
                n = rows.size();
            } else if (k == 1) {
                const auto rows = m_store.Values(f);
                for (const auto& r : rows) {
                    m_hub.PublishValue(r);
                    m_pos[1] = r.id;
                }
                n = rows.size();
            } else {
                const auto rows = m_store.Events(f);
                for (const auto& r : rows) {
                    m_hub.PublishEvent(r);
                    m_pos[2] = r.id;
                }
                n = rows.size();
            }
            if (n < static_cast<size_t>(kPage))
                break;
        }
    }
}

// The newest commands and every open one; a command whose state or history grew since the last round is
// published whole. Whether anyone follows is asked after reading, so that a change after a stream opened is
// always published to it.
void StoreFeed::Commands() {
    store::Filter f;
    f.limit = kRecentCommands;
    std::vector<store::CommandRow> rows = m_store.Commands(f);
    for (auto& r : m_store.OpenCommands()) rows.push_back(std::move(r));
    const bool publish = m_hub.Subscribers() > 0;
    std::map<std::string, std::pair<std::string, size_t>> seen;
    std::set<std::string> done;
    for (const auto& r : rows) {
        if (!done.insert(r.c.uid).second)
            continue;
        const std::pair<std::string, size_t> now{r.state, r.steps.size()};
        auto it = m_commands.find(r.c.uid);
        if (publish && (it == m_commands.end() || it->second != now))
            m_hub.PublishCommand(r);
        seen.emplace(r.c.uid, now);
    }
    m_commands.swap(seen);
}

}  // namespace http
