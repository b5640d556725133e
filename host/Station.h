// Station definitions, live station states and command records of the host.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "host/ByteArray.h"
#include "platform/DateTime.h"
#include "platform/Export.h"
#include "platform/RuntimeClass.h"

class VRX_EXPORT CRTUDef : public CObject {
public:
    int m_nStationNo = 0;
    std::string m_strName;

    // The station's protocol name and address text on the channel with that key; false when it has none.
    virtual bool GetCallSet(const std::string& strChannelKey, std::string& strProtocol,
                            std::string& strAddress) const;
};

class VRX_EXPORT CRTUDefRT {
public:
    // A new copy of the station definition (caller destroys it), or nullptr.
    static CRTUDef* GetRTUDefRT(int nStationNo);
};

// A station's live state; the host owns it and the module never destroys it.
class VRX_EXPORT CRTUState {
public:
    CDateTime m_tmLastData;
    int m_nChannelNo = 0;
    std::string m_strChannelName;
    unsigned char m_bCmdOutstanding = 0;

    static CRTUState* GetRTUState(int nStationNo);
};

// A host command record in the base's command list, fields in the host's order.
class VRX_EXPORT CRTUCommand {
public:
    virtual ~CRTUCommand() = default;

    int m_nKind = 0;  // 6: the data is built by PrepareCommand at dispatch time
    int m_nWait = 0;  // nonzero: hold while the station's command-outstanding flag is set
    int m_nStationNo = 0;
    std::string m_strProtocol;
    uint32_t m_dwPrepareParam = 0;
    CDateTime m_tmDue;
    CDateTime m_tmQueued;
    std::string m_strAddress;
    std::string m_strDesc;
    CExByteArray m_Data;
    int m_nState = 0;  // 4 once dispatched
    int m_nSendCount = 0;
    uint64_t m_nHostId = 0;  // the host's own id of the command (its record in the store), 0 when none
};

// Every station definition (new objects in a list); kind 4 is the station kind.
VRX_EXPORT void OutDBObj(int nKind, const std::string& strName, std::vector<CObject*>& list);
// Frees the objects of such a list and empties it.
VRX_EXPORT void DestroyObA(std::vector<CObject*>& list);
