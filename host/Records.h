// Plain host records the module passes around: buffered replies, relay data and packets, history database,
// system information.
#pragma once

#include <cstdint>
#include <string>

#include "host/ByteArray.h"
#include "platform/DateTime.h"
#include "platform/Export.h"

// One buffered reply, one per station in the base's buffered-reply map.
struct VRX_EXPORT CBufferItem {
    CExByteArray m_Data;
    CDateTime m_tmDue;
    std::string m_strDesc;
    int m_nStationNo = 0;
    uint64_t m_nOrder =
        0;  // the channel's serving order, lower first; 0 for an item the channel did not store
    int64_t m_nDueMs = 0;  // the due time on the clock's monotonic reading, when m_nOrder is set
};

// One relay data item collected by the host; opaque to the module, which frees it after a relay pass.
struct VRX_EXPORT CRelayData {
    int m_nStationNo = 0;
    CExByteArray m_Data;
};

// One packet that a protocol's BuildRelay makes from the relay data.
struct VRX_EXPORT CRelayPacket {
    CExByteArray m_Data;
    std::string m_strDesc;
};

// The host's history database handle; the module only ever passes none.
class VRX_EXPORT CHisDB {
public:
    virtual ~CHisDB() = default;
};

// System information; the module reads the broadcast log flag.
class VRX_EXPORT CSysInfo {
public:
    virtual ~CSysInfo() = default;
    int m_nLogFlag = 0;
};

// A new system-information object (caller destroys it), or nullptr.
VRX_EXPORT CSysInfo* GetSysInfo();
