// Follows the store for the event stream: new messages, values and events by row id, and commands whose
// state changed, handed to the hub as they appear. Reading the store, rather than being told by each writer,
// gives the stream the store's own row ids and misses nothing the store holds.
#pragma once

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <thread>

#include "host/http/EventHub.h"
#include "host/store/Store.h"

namespace http {

class StoreFeed {
public:
    StoreFeed(store::IStore& st, EventHub& hub,
              std::chrono::milliseconds period = std::chrono::milliseconds(250));
    ~StoreFeed();
    StoreFeed(const StoreFeed&) = delete;
    StoreFeed& operator=(const StoreFeed&) = delete;

    void Start();
    void Stop();
    // One round; the thread calls it every period. Store failures wait for the next round.
    void Poll();

private:
    void Run();
    void CatchUp();
    int64_t Newest(int kind);
    void Commands();

    store::IStore& m_store;
    EventHub& m_hub;
    std::chrono::milliseconds m_period;
    int64_t m_pos[3] = {};  // messages, values, events published up to these row ids
    bool m_synced = false;
    int m_idleRounds = 0;
    std::map<std::string, std::pair<std::string, size_t>> m_commands;  // uid: state and steps last seen

    std::mutex m_mutex;
    std::condition_variable m_cv;
    bool m_stop = false;
    std::thread m_thread;
};

}  // namespace http
