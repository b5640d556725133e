// What every receive parser does with what it found: report a line of terminal input, hand a station
// message to the inbound dispatch.
#pragma once

#include <string>

#include "core/BeiDouAcq.h"
#include "host/ByteArray.h"
#include "host/Notice.h"
#include "host/Report.h"

inline void ReportInput(CBeiDouAcq& ch, const std::string& strText) {
    ch.ReportMsg(kReportChannel, 0, kDirInput, strText);
}

inline std::string TextOf(const unsigned char* p, int n) {
    return std::string(reinterpret_cast<const char*>(p), static_cast<size_t>(n));
}

// Where a station message came from, for the host's notice.
struct CInboundOrigin {
    int nFamily = CChannelNotice::kFamilyNone;
    std::string strSender;  // empty where the family names no sender
    std::string strHeader;
};

// Tells the host which message comes, then offers it to the protocols. The message is copied out first:
// the dispatch must not see the receive buffer itself.
inline void DispatchMessage(CBeiDouAcq& ch, const CInboundOrigin& origin, const unsigned char* p, int n) {
    CExByteArray message(p, n);
    CChannelNotice notice;
    notice.nKind = CChannelNotice::kInbound;
    notice.nFamily = origin.nFamily;
    notice.nTermType = ch.m_nTermType;
    notice.strSender = origin.strSender;
    notice.strHeader = origin.strHeader;
    notice.strOwnAddress = std::to_string(ch.m_nLocalId);
    notice.pData = message.GetData();
    notice.nLength = message.GetSize();
    ch.NotifyHost(notice);
    ch.ProcessData(message);
}
