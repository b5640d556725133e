// What every receive parser does with what it found: report a line of terminal input, hand a station
// message to the inbound dispatch.
#pragma once

#include <algorithm>
#include <cstring>
#include <string>
#include <string_view>
#include <utility>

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

// The bytes as text, in storage that is reused.
inline const std::string& AssignText(std::string& out, const unsigned char* p, int n) {
    out.assign(reinterpret_cast<const char*>(p), static_cast<size_t>(n));
    return out;
}

// Where a station message came from, for the host's notice. The texts are read during the call only.
struct CInboundOrigin {
    int nFamily = CChannelNotice::kFamilyNone;
    std::string_view svSender;  // empty where the family names no sender
    std::string_view svHeader;
};

// Tells the host which message comes, then offers it to the protocols. The message is copied out first:
// the dispatch must not see the receive buffer itself. The copy goes into the channel's reused storage, taken
// out for the call so that a dispatch within a dispatch would get storage of its own; the notice is reused
// in place, since it is done with before the protocols see the message.
inline void DispatchMessage(CBeiDouAcq& ch, const CInboundOrigin& origin, const unsigned char* p, int n) {
    CExByteArray message(std::move(ch.m_InboundMessage));
    message.RemoveAll();
    message.Add(p, n);
    CChannelNotice& notice = ch.m_InboundNotice;
    notice.nKind = CChannelNotice::kInbound;
    notice.nFamily = origin.nFamily;
    notice.nTermType = ch.m_nTermType;
    notice.strSender.assign(origin.svSender);
    notice.strHeader.assign(origin.svHeader);
    notice.strOwnAddress.assign(CDecimalText(ch.m_nLocalId).View());
    notice.pData = message.GetData();
    notice.nLength = message.GetSize();
    ch.NotifyHost(notice);
    notice.pData = nullptr;
    notice.nLength = 0;
    ch.ProcessData(message);
    message.RemoveAll();
    ch.m_InboundMessage = std::move(message);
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

// Consumes sentences out of the receive buffer in one sweep: the bytes removed leave a gap [m_nW, m_nR) in
// front of what is still to be parsed, closed once at the end instead of at every sentence, so that a huge
// read costs the same per sentence as a small one. Positions given to it are those of the bytes as they lie
// (physical); the suspect zone is told positions as they will be once the gap closes.
class CReceiveSweep {
public:
    explicit CReceiveSweep(CBeiDouAcq& ch) : m_ch(ch) {}
    ~CReceiveSweep() { Close(); }
    CReceiveSweep(const CReceiveSweep&) = delete;
    CReceiveSweep& operator=(const CReceiveSweep&) = delete;

    const unsigned char* Data() const { return m_ch.m_RecvBuf.GetData(); }
    int Size() const { return m_ch.m_RecvBuf.GetSize(); }
    // Where the next search starts.
    int From() const { return m_nR; }
    // Where physical position p >= From() will lie once the gap closes.
    int Logical(int p) const { return p - (m_nR - m_nW); }
    // The data sentence search stops: what it proved about a sentence still waiting is kept for the next
    // pass, at the positions its bytes will have.
    void KeepScan(const CCoutScan& scan) { m_ch.m_Guard.m_CoutScan = scan.MovedBack(m_nR - m_nW); }

    // Removes n bytes at p >= From(); the bytes [From(), p) stay.
    void Remove(int p, int n) {
        unsigned char* b = m_ch.m_RecvBuf.GetData();
        if (m_nW != m_nR && p > m_nR)
            std::memmove(b + m_nW, b + m_nR, static_cast<size_t>(p - m_nR));
        m_nW += p - m_nR;
        m_nR = p + n;
        m_ch.m_Guard.OnRemoved(m_nW, n);
        // A header may form across the closed gap: the last kept bytes go back in front of the search.
        const int k = std::min(kHeaderBytes - 1, m_nW);
        std::memmove(b + m_nR - k, b + m_nW - k, static_cast<size_t>(k));
        m_nW -= k;
        m_nR -= k;
    }
    void Close() {
        if (m_nR > m_nW)
            m_ch.m_RecvBuf.Remove(m_nW, m_nR - m_nW);
        m_nW = m_nR = 0;
    }

private:
    CBeiDouAcq& m_ch;
    int m_nW = 0;
    int m_nR = 0;
};

// Drops [nStart, nCutAt) of a sentence that a fault cut short, within a sweep.
inline void DropCut(CBeiDouAcq& ch, CReceiveSweep& sweep, int nStart, int nCutAt) {
    ReportInput(ch, FormatText(kFmtCutDropped, TextOf(sweep.Data() + nStart, nCutAt - nStart).c_str()));
    ch.m_Guard.MarkBroken(sweep.Logical(nStart), sweep.Logical(nCutAt));
    sweep.Remove(nStart, nCutAt - nStart);
}
