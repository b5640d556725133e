// The in-memory host database.
#include "host/HostDatabase.h"

// Keeps channels, stations, groups, station states and system info in memory behind one mutex.
// Lookups of definitions return copies, while State and AddState return pointers to objects the
// database still owns. Edits of anything but states alone call Changed() under the lock, and the
// per-thread caches in host/Channel.cpp compare Generation() to discard old answers.
CHostDatabase& CHostDatabase::Instance() {
    static CHostDatabase db;
    return db;
}

void CHostDatabase::Clear() {
    std::lock_guard<std::mutex> lock(m_cs);
    Changed();
    m_channels.clear();
    m_stations.clear();
    m_bySl651Address.clear();
    // Destroys the state objects, so no pointer obtained from State or AddState may be used after
    // this.
    m_states.clear();
    m_groups.clear();
    m_bSysInfo = false;
    m_nLogFlag = 0;
}

void CHostDatabase::SetChannel(const std::string& strChannelKey, const CCommChannel& def) {
    std::lock_guard<std::mutex> lock(m_cs);
    Changed();
    m_channels[strChannelKey] = def;
}

void CHostDatabase::RemoveChannel(const std::string& strChannelKey) {
    std::lock_guard<std::mutex> lock(m_cs);
    Changed();
    m_channels.erase(strChannelKey);
}

CCommChannel* CHostDatabase::NewChannel(const std::string& strChannelKey) const {
    std::lock_guard<std::mutex> lock(m_cs);
    auto it = m_channels.find(strChannelKey);
    // The copy is made under the lock, so a concurrent SetChannel cannot change it halfway; the
    // caller owns it.
    return it == m_channels.end() ? nullptr : new CCommChannel(it->second);
}

void CHostDatabase::SetStation(const Station& station) {
    std::lock_guard<std::mutex> lock(m_cs);
    Changed();
    // The old address is known only from the old record, so it must go before the record is
    // overwritten. Otherwise a station moved from address A to B would still be found under A.
    if (auto old = m_stations.find(station.nStationNo); old != m_stations.end())
        ForgetSl651Address(old->second);
    m_stations[station.nStationNo] = station;
    // A station without an address is not indexed. If two stations share one, the last one set
    // takes the entry.
    if (!station.strSl651Address.empty())
        m_bySl651Address[station.strSl651Address] = station.nStationNo;
    // An existing state survives a redefinition of its station, so its flags and pointers to it
    // stay valid.
    auto& state = m_states[station.nStationNo];
    if (!state)
        state = std::make_unique<CRTUState>();
}

// The station's state object stays until RemoveState or Clear, so threads holding a pointer to it
// are not affected.
void CHostDatabase::RemoveStation(int nStationNo) {
    std::lock_guard<std::mutex> lock(m_cs);
    Changed();
    if (auto old = m_stations.find(nStationNo); old != m_stations.end()) {
        ForgetSl651Address(old->second);
        m_stations.erase(old);
    }
}

// The caller holds m_cs. The number is compared because another station may have taken the
// address: if station 7 took it over from station 3, forgetting station 3 must leave the entry of
// 7.
void CHostDatabase::ForgetSl651Address(const Station& station) {
    auto it = m_bySl651Address.find(station.strSl651Address);
    if (it != m_bySl651Address.end() && it->second == station.nStationNo)
        m_bySl651Address.erase(it);
}

bool CHostDatabase::FindStationBySl651Address(const std::string& strAddress, Station& out) const {
    std::lock_guard<std::mutex> lock(m_cs);
    auto it = m_bySl651Address.find(strAddress);
    if (it == m_bySl651Address.end())
        return false;
    // at() would throw for a missing station. SetStation and RemoveStation keep the index in step
    // with m_stations, so an indexed number has a record.
    out = m_stations.at(it->second);
    return true;
}

bool CHostDatabase::FindStation(int nStationNo, Station& out) const {
    std::lock_guard<std::mutex> lock(m_cs);
    auto it = m_stations.find(nStationNo);
    if (it == m_stations.end())
        return false;
    out = it->second;
    return true;
}

std::vector<CHostDatabase::Station> CHostDatabase::Stations() const {
    std::lock_guard<std::mutex> lock(m_cs);
    std::vector<Station> v;
    for (const auto& kv : m_stations) v.push_back(kv.second);
    return v;
}

// The mutex covers only the lookup. The pointer is valid until RemoveState or Clear, and its
// fields need StateLock(), as CChannelRunner::ReleaseDispatchedCommands takes it.
CRTUState* CHostDatabase::State(int nStationNo) {
    std::lock_guard<std::mutex> lock(m_cs);
    auto it = m_states.find(nStationNo);
    return it == m_states.end() ? nullptr : it->second.get();
}

// Returns the existing state unchanged if there is one, and needs no station of that number.
CRTUState* CHostDatabase::AddState(int nStationNo) {
    std::lock_guard<std::mutex> lock(m_cs);
    auto& state = m_states[nStationNo];
    if (!state)
        state = std::make_unique<CRTUState>();
    return state.get();
}

void CHostDatabase::RemoveState(int nStationNo) {
    std::lock_guard<std::mutex> lock(m_cs);
    m_states.erase(nStationNo);
}

void CHostDatabase::SetGroup(const std::string& strKey, const std::vector<std::string>& names) {
    std::lock_guard<std::mutex> lock(m_cs);
    Changed();
    m_groups[strKey] = names;
}

std::vector<std::string> CHostDatabase::Group(const std::string& strKey) const {
    std::lock_guard<std::mutex> lock(m_cs);
    auto it = m_groups.find(strKey);
    return it == m_groups.end() ? std::vector<std::string>{} : it->second;
}

void CHostDatabase::SetSysInfo(bool bPresent, int nLogFlag) {
    std::lock_guard<std::mutex> lock(m_cs);
    Changed();
    m_bSysInfo = bPresent;
    m_nLogFlag = nLogFlag;
}

CSysInfo* CHostDatabase::NewSysInfo() const {
    std::lock_guard<std::mutex> lock(m_cs);
    // Null means that no system info is set, which differs from a log flag of 0. Otherwise the
    // caller owns the new object.
    if (!m_bSysInfo)
        return nullptr;
    auto* p = new CSysInfo;
    p->m_nLogFlag = m_nLogFlag;
    return p;
}

CSysInfo* GetSysInfo() {
    return CHostDatabase::Instance().NewSysInfo();
}
