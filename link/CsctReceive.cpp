// CSCT-family receive (terminal type 1): "$COUT" data sentences, "$BJXX" information and "$SJXX" time.
#include <algorithm>
#include <cstdint>

#include "core/BeiDouAcq.h"
#include "core/GbkTexts.h"
#include "core/TextUtil.h"
#include "link/InputActions.h"
#include "link/ReceiveParsers.h"
#include "platform/Clock.h"

void CBeiDouAcq::CheckCSCTDataOut() {
    int from = 0;
    for (;;) {
        const CCoutSentence s = FindCout(m_RecvBuf.GetData(), m_RecvBuf.GetSize(), from, kCsctCout);
        if (s.eFound != EFound::Complete)
            return;
        const std::string header = TextOf(m_RecvBuf.GetData() + s.nStart, s.nComma8 - s.nStart);
        if (s.nSender == m_nBroadcastId)
            ReportInput(*this, FormatText(kFmtBroadcastReceived, header.c_str()));
        else
            ReportInput(*this, FormatText(kFmtSenderMessage, s.nSender, header.c_str()));
        // The terminal hears its own messages too; those are not station data. A negative length is none.
        if (s.nSender != m_nLocalId && s.HasMessage())
            DispatchMessage(*this, {CChannelNotice::kFamilyCsct, std::to_string(s.nSender), header},
                            m_RecvBuf.GetData() + s.nComma8 + 1, s.nLength);
        m_RecvBuf.Remove(s.nStart, static_cast<int>(s.nSpan));
        // Bytes before the sentence hold no header, but one may form across the closed gap.
        from = std::max(0, s.nStart - 4);
    }
}

void CBeiDouAcq::CheckCSCTInfo() {
    const CBjxxSentence s = FindBjxx(m_RecvBuf.GetData(), m_RecvBuf.GetSize());
    if (s.eFound != EFound::Complete)
        return;
    ReportInput(*this, TextOf(m_RecvBuf.GetData() + s.nStart, kBjxxBytes));
    m_nLocalId = s.nLocalId;
    m_nBroadcastId = s.nBroadcastId;
    ReportInput(*this, FormatText(kFmtCsctInfo, m_nLocalId, m_nBroadcastId));
    m_tmLastInfo = CDateTime::GetCurrentTime();
    m_RecvBuf.Remove(s.nStart, kBjxxBytes);
}

void CBeiDouAcq::CheckCSCTime() {
    const CSjxxSentence s = FindSjxx(m_RecvBuf.GetData(), m_RecvBuf.GetSize());
    if (s.eFound != EFound::Complete)
        return;
    if (s.bApplies) {
        ReportInput(*this, TextOf(m_RecvBuf.GetData() + s.nStart, s.nComma7 - s.nStart));
        if (m_bCheckTime) {
            CSystemTime st;
            st.wYear = static_cast<uint16_t>(s.nFields[0]);
            st.wMonth = static_cast<uint16_t>(s.nFields[1]);
            st.wDay = static_cast<uint16_t>(s.nFields[2]);
            st.wHour = static_cast<uint16_t>(s.nFields[3]);
            st.wMinute = static_cast<uint16_t>(s.nFields[4]);
            st.wSecond = static_cast<uint16_t>(s.nFields[5]);
            SetLocalClock(st);
        }
    }
    m_RecvBuf.Remove(s.nStart, s.nComma7 - s.nStart + 1);
}
