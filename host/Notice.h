// What a channel tells its host beyond report lines: the message about to be dispatched, and what became of
// each send-list entry and buffered reply. The host's base class forwards notices to an observer; without
// one they are ignored.
#pragma once

#include <cstdint>
#include <string>

#include "platform/Export.h"

class CVRXAcqThread;

struct VRX_EXPORT CChannelNotice {
    enum Kind : int {
        kInbound = 1,       // a station message is about to be offered to the protocols
        kEntryWritten,      // a send-list entry went out to the terminal
        kEntryWriteFailed,  // writing a send-list entry failed (it stays queued)
        kEntryDropped,      // a send-list entry was dropped (strReason says why)
        kReplyWritten,      // a buffered reply went out
        kReplyWriteFailed,  // writing a buffered reply failed
        kReplyDropped,      // a buffered reply was dropped or replaced
        kDispatched,        // the protocols have had the message announced by the last kInbound
    };
    enum Family : int { kFamilyNone = -1, kFamilyCst = 0, kFamilyCsct = 1, kFamilyRi = 2 };

    int nKind = 0;
    int nFamily = kFamilyNone;
    int nTermType = -1;         // terminal type 0..3
    std::string strSender;      // sender address text where the family names one (empty for CST)
    std::string strHeader;      // the sentence or frame header text, e.g. "$TXXX"
    std::string strOwnAddress;  // the terminal's own address at that moment, decimal
    int nStationNo = 0;         // the station of an entry or reply, 0 when none
    uint64_t nCommandId = 0;    // the host command an entry came from (CRTUCommand::m_nHostId), 0 when none
    std::string strDesc;        // the entry's or reply's description
    std::string strReason;      // why an entry or reply was dropped or failed
    const unsigned char* pData = nullptr;  // kInbound: the message bytes, valid during the call
    int nLength = 0;
};

class VRX_EXPORT IChannelObserver {
public:
    virtual ~IChannelObserver() = default;
    // Called on the channel's thread.
    virtual void OnChannelNotice(const CVRXAcqThread& thread, const CChannelNotice& notice) = 0;
};
