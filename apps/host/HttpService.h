// The host's HTTP service: the control API over this host's channels, stations, store and commands, the
// operator's page, and the event stream fed by the store and the alarm book.
#pragma once

#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "apps/host/Host.h"
#include "host/http/EventHub.h"
#include "host/http/HostView.h"
#include "host/http/Server.h"
#include "host/http/StoreFeed.h"

struct CStoredMessage;

// "off" (or empty) as the listen address: no listener.
bool HttpListenerOff(const config::HttpConfig& cfg);

class CHttpService : public IHostService, public http::IHostView {
public:
    CHttpService() = default;
    ~CHttpService() override;

    // A listener that cannot start is said once; the host runs on without it.
    void Start(CHost& host) override;
    void Stop() override;
    // A message the record stored: the station's last heard and latest values, the channel's counters.
    void OnStored(const CStoredMessage& m);

    http::EventHub& Hub() { return m_hub; }
    // The port listened on, 0 when not listening.
    int Port() const { return m_server ? m_server->Port() : 0; }

    // http::IHostView
    std::vector<http::ChannelInfo> Channels() const override;
    std::vector<http::StationInfo> Stations() const override;
    store::IStore* Store() const override;
    http::CommandAnswer QueueCommand(int stationNo, const std::string& text,
                                     const std::string& origin) override;
    http::HostCounters Counters() const override;

private:
    struct Heard {
        std::optional<store::Stamp> last;
        std::map<std::string, http::LatestValue> latest;  // by element
    };
    struct Counts {
        uint64_t messages = 0, values = 0;
        std::deque<int64_t> lastHour;  // receive times (UTC ms) of the last hour's messages
    };
    void TakeUpFromStore();
    void AddRoutes(http::ApiServer& server);

    CHost* m_pHost = nullptr;
    http::EventHub m_hub;
    std::unique_ptr<http::StoreFeed> m_feed;
    std::unique_ptr<http::ApiServer> m_server;
    mutable std::mutex m_cs;
    std::map<int, Heard> m_heard;            // by station number
    mutable std::map<int, Counts> m_counts;  // by channel number
};
