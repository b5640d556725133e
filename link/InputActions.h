// What every receive parser does with what it found: report a line of terminal input, hand a station
// message to the inbound dispatch.
#pragma once

#include <string>

#include "core/BeiDouAcq.h"
#include "core/GbkTexts.h"
#include "core/TextUtil.h"
#include "host/ByteArray.h"
#include "host/Notice.h"
#include "host/Report.h"
#include "link/ReceiveParsers.h"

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

// Where a header search may go on after a sentence at nStart went: a header may form across the gap.
inline int ResumeBefore(int nStart) {
    return nStart > kHeaderBytes - 1 ? nStart - (kHeaderBytes - 1) : 0;
}

// Removes received bytes; the suspect zone moves with the bytes behind them.
inline void RemoveReceived(CBeiDouAcq& ch, int nStart, int nCount) {
    ch.m_RecvBuf.Remove(nStart, nCount);
    ch.m_Guard.OnRemoved(nStart, nCount);
}

// A checksum the terminal turned out not to fill is reported once, when checking stops.
inline bool ChecksumAccepts(CBeiDouAcq& ch, CChecksumWatch& watch, bool bOk, bool bComplete,
                            const char* pszWhat) {
    bool gaveUp = false;
    const bool accepts = watch.Accepts(bOk, bComplete, gaveUp);
    if (gaveUp)
        ReportInput(ch, FormatText(kFmtChecksumNotFilled, pszWhat));
    return accepts;
}

// Drops the bytes [nStart, nCutAt) of a sentence that a fault cut short, up to the header behind it.
inline void DropCut(CBeiDouAcq& ch, int nStart, int nCutAt) {
    ReportInput(ch,
                FormatText(kFmtCutDropped, TextOf(ch.m_RecvBuf.GetData() + nStart, nCutAt - nStart).c_str()));
    ch.m_Guard.MarkBroken(nStart, nCutAt);
    RemoveReceived(ch, nStart, nCutAt - nStart);
}

// A terminal sentence in bytes a fault left unanchored is reported and not applied.
inline void ReportSuspect(CBeiDouAcq& ch, const char* pszWhat) {
    ReportInput(ch, FormatText(kFmtSuspectIgnored, pszWhat));
}
