// What the host tells systemd: READY once the channels run, a STATUS line of channels and stations, and the
// watchdog, pinged only while every running channel thread has finished a pass recently. Outside systemd
// every call does nothing.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "apps/host/HostChannel.h"

class CServiceNotifier {
public:
    // A channel thread that has not finished a pass for this long counts as stuck.
    static constexpr int64_t kStuckMs = 10000;
    static constexpr int64_t kStatusEveryMs = 10000;

    CServiceNotifier();

    void Ready(const std::vector<CChannelStatus>& channels, int nStations, int nHeard);
    // Called often from the main loop; sends what is due.
    void Tick(const std::vector<CChannelStatus>& channels, int nStations, int nHeard, int64_t nowMs);
    void Stopping();

    // "2 channels, 1 up; 37 of 40 stations heard in the last hour"
    static std::string StatusLine(const std::vector<CChannelStatus>& channels, int nStations, int nHeard);
    // True when every channel that runs (not failed) finished a pass within kStuckMs.
    static bool AllChannelsAlive(const std::vector<CChannelStatus>& channels, int64_t nowMs);

private:
    bool m_bActive = false;
    uint64_t m_nWatchdogUs = 0;
    int64_t m_nLastStatusMs = 0;
    int64_t m_nLastPingMs = 0;
    std::string m_strLastStatus;
};
