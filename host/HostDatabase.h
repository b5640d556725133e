// The host's in-memory database behind the lookups: channel definitions, station definitions with their call
// settings, live station states, groups and system information. Tests and the runner fill it.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "host/Channel.h"
#include "host/Records.h"
#include "host/Station.h"
#include "platform/Export.h"

class VRX_EXPORT CHostDatabase {
public:
    struct CallSet {
        std::string strProtocol;
        std::string strAddress;
    };
    struct Station {
        int nStationNo = 0;
        std::string strName;
        std::map<std::string, CallSet> callSets;  // by channel key
        // Settings of the hydrological station protocol: the address as ten upper-case hexadecimal
        // characters, the password as four (empty: not checked), the reply mode auto|confirm|never, whether
        // control commands may be sent, the centre address (0: the protocol's default) and the station's time
        // zone in minutes east of UTC (none: the host's).
        std::string strSl651Address;
        std::string strSl651Password;
        std::string strReply = "auto";
        bool bAllowControl = false;
        int nCentreAddress = 0;
        std::optional<int> zoneOffsetMin;
    };

    static CHostDatabase& Instance();

    // Forgets everything (channels, stations, states, groups, system information).
    void Clear();

    // Channel definitions by channel key.
    void SetChannel(const std::string& strChannelKey, const CCommChannel& def);
    void RemoveChannel(const std::string& strChannelKey);
    CCommChannel* NewChannel(const std::string& strChannelKey) const;

    // Station definitions; a station also gets a live state the first time it is set.
    void SetStation(const Station& station);
    void RemoveStation(int nStationNo);
    bool FindStation(int nStationNo, Station& out) const;
    std::vector<Station> Stations() const;
    // The station with this hydrological protocol address; false when none has it.
    bool FindStationBySl651Address(const std::string& strAddress, Station& out) const;

    // Live states; they live until Clear() or RemoveState().
    CRTUState* State(int nStationNo);
    CRTUState* AddState(int nStationNo);
    void RemoveState(int nStationNo);

    // Groups of names (protocol groups, relay groups).
    void SetGroup(const std::string& strKey, const std::vector<std::string>& names);
    std::vector<std::string> Group(const std::string& strKey) const;

    // System information: absent, or present with a log flag.
    void SetSysInfo(bool bPresent, int nLogFlag);
    CSysInfo* NewSysInfo() const;

    // The lock that guards live states, for host threads that read or change them.
    std::mutex& StateLock() { return m_csState; }

    // Moves on with every change of the definitions, stations, groups or system information, so that a
    // reader may keep what it read until the number moves.
    uint64_t Generation() const { return m_nGeneration.load(std::memory_order_acquire); }

private:
    void ForgetSl651Address(const Station& station);  // with m_cs held

    void Changed() { m_nGeneration.fetch_add(1, std::memory_order_acq_rel); }

    std::atomic<uint64_t> m_nGeneration{1};
    mutable std::mutex m_cs;
    std::mutex m_csState;
    std::map<std::string, CCommChannel> m_channels;
    std::map<int, Station> m_stations;
    std::map<std::string, int> m_bySl651Address;
    std::map<int, std::unique_ptr<CRTUState>> m_states;
    std::map<std::string, std::vector<std::string>> m_groups;
    bool m_bSysInfo = false;
    int m_nLogFlag = 0;
};
