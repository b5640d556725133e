// How a station protocol books what it decoded: the host's recorder stores the message being dispatched
// with its values and tells the protocol whether the booking is durable, so that a reply is sent only for
// data a crash cannot lose.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "host/ByteArray.h"
#include "host/store/Store.h"
#include "platform/Export.h"

class CVRXAcqThread;

struct VRX_EXPORT CBooking {
    std::string strProtocol;
    int nStationNo = 0;             // 0: no configured station has this address
    std::string strStationAddress;  // the station's own address as the protocol gives it
    std::string strProtocolKey;     // unique key of the report, empty when the protocol has none
    std::string strDecoded;         // short decoding for people (JSON), may be empty
    std::string strFlags;           // comma-separated flags and failure reasons
    std::vector<store::ValueIn> values;
    bool bAnswer = false;              // the message answers a command sent to this station
    std::optional<int64_t> sentUtcMs;  // the station's send time, where the message carries one
};

class VRX_EXPORT IStationRecord {
public:
    enum Result : int {
        kDurable = 0,     // committed, or kept in the outbox file
        kNotDurable = 1,  // held in memory only, or lost: do not confirm to the station
    };
    virtual ~IStationRecord() = default;
    // Books the message now being dispatched on this channel (frame: the bytes the protocol took).
    virtual Result Book(const CVRXAcqThread& thread, const CExByteArray& frame, const CBooking& booking) = 0;
    // The BeiDou sender of the message now being dispatched on this channel, empty when the family names
    // none.
    virtual std::string CurrentSender(const CVRXAcqThread& thread) const = 0;
};

// The host's recorder, or nullptr when none is attached (then protocols reply as if booked).
VRX_EXPORT IStationRecord* GetStationRecord();
VRX_EXPORT void SetStationRecord(IStationRecord* pRecord);
