// Station lookups over the in-memory database.
#include "host/Station.h"

#include "host/HostDatabase.h"

// Answers lookups by station number from the in-memory database. Definitions go out as new CRTUDef
// objects with the number and name copied in, which the caller must free, singly or through
// DestroyObA; a live state is the database's own pointer and must not be freed. Call sets are not
// held in a definition but read from the database at each GetCallSet.
bool CRTUDef::GetCallSet(const std::string& strChannelKey, std::string& strProtocol,
                         std::string& strAddress) const {
    strProtocol.clear();
    strAddress.clear();
    CHostDatabase::Station st;
    if (!CHostDatabase::Instance().FindStation(m_nStationNo, st))
        return false;
    auto it = st.callSets.find(strChannelKey);
    if (it == st.callSets.end())
        return false;
    strProtocol = it->second.strProtocol;
    strAddress = it->second.strAddress;
    return true;
}

CRTUDef* CRTUDefRT::GetRTUDefRT(int nStationNo) {
    CHostDatabase::Station st;
    if (!CHostDatabase::Instance().FindStation(nStationNo, st))
        return nullptr;
    auto* p = new CRTUDef;
    p->m_nStationNo = st.nStationNo;
    p->m_strName = st.strName;
    return p;
}

CRTUState* CRTUState::GetRTUState(int nStationNo) {
    return CHostDatabase::Instance().State(nStationNo);
}

void OutDBObj(int nKind, const std::string&, std::vector<CObject*>& list) {
    // Another kind adds nothing. Objects are appended, so entries already in the list stay.
    if (nKind != 4)
        return;
    for (const auto& st : CHostDatabase::Instance().Stations()) {
        auto* p = new CRTUDef;
        p->m_nStationNo = st.nStationNo;
        p->m_strName = st.strName;
        list.push_back(p);
    }
}

void DestroyObA(std::vector<CObject*>& list) {
    for (CObject* p : list) delete p;
    list.clear();
}
