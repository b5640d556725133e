// RI-family receive (terminal type 2 and unknown types): "$TXXX" message, "$YHXX" identity and "#RQSJ" time
// frames.
#include <algorithm>
#include <cstdint>

#include "core/BeiDouAcq.h"
#include "core/GbkTexts.h"
#include "core/TextUtil.h"
#include "host/Protocol.h"
#include "link/ByteOrder.h"
#include "link/InputActions.h"
#include "link/ReceiveParsers.h"
#include "platform/Clock.h"

namespace {

// "$TXXX" and the frame's bytes from its length field on, in hex.
std::string TxxxHexText(const unsigned char* pFrame, int nBytes) {
    return "$TXXX" + CProtocol::BinToString(pFrame + 5, nBytes - 5);
}

}  // namespace

void CBeiDouAcq::CheckRIDataOut() {
    int from = 0;
    for (;;) {
        const CTxxxFrame f = FindTxxx(m_RecvBuf.GetData(), m_RecvBuf.GetSize(), from);
        if (f.eFound != EFound::Complete)
            return;
        const unsigned char* p = m_RecvBuf.GetData() + f.nStart;
        int removal = f.nLength;
        if (f.nLength < kTxxxFixed) {
            // Too short for its own fields: only the bytes that will be removed are read.
            removal = std::max(f.nLength, kTxxxMinRemoval);
            ReportInput(*this, TxxxHexText(p, removal));
            ReportInput(*this, kTextRiLengthError);
        } else {
            ReportInput(*this, TxxxHexText(p, f.nLength));
            ReportInput(*this, FormatText(kFmtRiAddresses, static_cast<int>(be24(p + 7)),
                                          static_cast<int>(be24(p + 11))));
            if (p[f.nLength - 2] != 0)
                ReportInput(*this, kTextRiCrcError);
            const int n = static_cast<int>(be16(p + 16) >> 3);
            if (f.nLength == n + 20)
                DispatchMessage(*this,
                                {CChannelNotice::kFamilyRi, std::to_string(be24(p + 11)), TxxxHexText(p, 18)},
                                p + 18, n);
            else
                ReportInput(*this, kTextRiLengthError);
        }
        m_RecvBuf.Remove(f.nStart, removal);
        // Bytes before the frame hold no header, but one may form across the closed gap.
        from = std::max(0, f.nStart - 4);
    }
}

void CBeiDouAcq::CheckRIReCertify() {
    int from = 0;
    for (;;) {
        const CYhxxFrame f = FindYhxx(m_RecvBuf.GetData(), m_RecvBuf.GetSize(), from);
        if (f.eFound != EFound::Complete)
            return;
        if (f.bHasBlock && (f.nLocalId != m_nLocalId || f.nBroadcastId != m_nBroadcastId)) {
            m_nLocalId = f.nLocalId;
            m_nBroadcastId = f.nBroadcastId;
            ReportInput(*this, FormatText(kFmtRiIdentity, m_nLocalId, m_nBroadcastId));
        }
        m_RecvBuf.Remove(f.nStart, std::max(f.nLength, 8));
        from = f.nResume;
    }
}

void CBeiDouAcq::CheckRITime() {
    const int i = FindRqsj(m_RecvBuf.GetData(), m_RecvBuf.GetSize());
    if (i < 0)
        return;
    m_tmLastInfo = CDateTime::GetCurrentTime();
    if (m_bCheckTime) {
        const unsigned char* p = m_RecvBuf.GetData() + i;
        CSystemTime st;
        st.wYear = static_cast<uint16_t>(be16(p + 5));
        st.wMonth = p[7];
        st.wDay = p[8];
        st.wHour = p[9];
        st.wMinute = p[10];
        st.wSecond = p[11];
        SetLocalClock(st);
    }
    m_RecvBuf.Remove(i, kRqsjBytes);
}
