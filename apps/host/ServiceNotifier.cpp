// CServiceNotifier over sd_notify.
#include "apps/host/ServiceNotifier.h"

#include <systemd/sd-daemon.h>

#include <cstdlib>

// Reports the host's life to systemd through sd_notify; the environment, read once at
// construction, decides whether anything is sent. Ready sends the first status text, Tick then
// sends changed texts and watchdog pings, and Stopping announces the end. The last text and both
// send times are kept between calls without a lock, so the calls belong on one thread.
CServiceNotifier::CServiceNotifier() {
    m_bActive = std::getenv("NOTIFY_SOCKET") != nullptr;
    uint64_t us = 0;
    if (m_bActive && sd_watchdog_enabled(0, &us) > 0)
        m_nWatchdogUs = us;
}

std::string CServiceNotifier::StatusLine(const std::vector<CChannelStatus>& channels, int nStations,
                                         int nHeard) {
    int nUp = 0;
    for (const auto& c : channels) nUp += c.state == "up";
    return std::to_string(channels.size()) + (channels.size() == 1 ? " channel, " : " channels, ") +
           std::to_string(nUp) + " up; " + std::to_string(nHeard) + " of " + std::to_string(nStations) +
           " stations heard in the last hour";
}

// A channel that has yet to finish its first pass (lastPassMs 0) counts as not alive, which holds
// the ping back until then. An empty list counts as alive.
bool CServiceNotifier::AllChannelsAlive(const std::vector<CChannelStatus>& channels, int64_t nowMs) {
    for (const auto& c : channels)
        if (c.state != "failed" && (c.lastPassMs == 0 || nowMs - c.lastPassMs > kStuckMs))
            return false;
    return true;
}

void CServiceNotifier::Ready(const std::vector<CChannelStatus>& channels, int nStations, int nHeard) {
    if (!m_bActive)
        return;
    m_strLastStatus = StatusLine(channels, nStations, nHeard);
    sd_notify(0, ("READY=1\nSTATUS=" + m_strLastStatus).c_str());
}

void CServiceNotifier::Tick(const std::vector<CChannelStatus>& channels, int nStations, int nHeard,
                            int64_t nowMs) {
    if (!m_bActive)
        return;
    if (nowMs - m_nLastStatusMs >= kStatusEveryMs) {
        m_nLastStatusMs = nowMs;
        const std::string s = StatusLine(channels, nStations, nHeard);
        if (s != m_strLastStatus) {
            m_strLastStatus = s;
            sd_notify(0, ("STATUS=" + s).c_str());
        }
    }
    // Ping at a quarter of the watchdog time, and only while no channel thread is stuck.
    const int64_t every = static_cast<int64_t>(m_nWatchdogUs / 4000);
    // The limit is in microseconds and the clock in milliseconds: a 30 s limit gives 30000000 /
    // 4000 = 7500 ms between pings. Zero means that no watchdog applies.
    if (m_nWatchdogUs && nowMs - m_nLastPingMs >= every && AllChannelsAlive(channels, nowMs)) {
        m_nLastPingMs = nowMs;
        sd_notify(0, "WATCHDOG=1");
    }
}

void CServiceNotifier::Stopping() {
    if (m_bActive)
        sd_notify(0, "STOPPING=1");
}
