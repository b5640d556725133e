// CST-family receive (terminal types 0 and 3): "$COUT" data sentences and "$TSTA" status sentences.
#include <algorithm>

#include "core/BeiDouAcq.h"
#include "core/GbkTexts.h"
#include "core/TerminalTypes.h"
#include "core/TextUtil.h"
#include "link/InputActions.h"
#include "link/ReceiveParsers.h"

void CBeiDouAcq::CheckCSTDataOut() {
    int from = 0;
    for (;;) {
        const CCoutSentence s = FindCout(m_RecvBuf.GetData(), m_RecvBuf.GetSize(), from, kCstCout);
        if (s.eFound != EFound::Complete)
            return;
        const unsigned char* b = m_RecvBuf.GetData();
        // A negative length is no message: it is reported, neither acknowledged nor dispatched.
        if (s.HasMessage())
            WriteAckToWx();
        const std::string header = TextOf(b + s.nStart, s.nComma8 - s.nStart);
        ReportInput(*this, header);
        if (s.HasMessage())
            DispatchMessage(*this, {CChannelNotice::kFamilyCst, "", header},
                            m_RecvBuf.GetData() + s.nComma8 + 1, s.nLength);
        m_RecvBuf.Remove(s.nStart, static_cast<int>(s.nSpan));
        // Bytes before the sentence hold no header, but one may form across the closed gap.
        from = std::max(0, s.nStart - 4);
    }
}

void CBeiDouAcq::CheckStaAndSendMsg() {
    const CTstaSentence s = FindTsta(m_RecvBuf.GetData(), m_RecvBuf.GetSize());
    if (s.eFound != EFound::Complete)
        return;
    const unsigned char* b = m_RecvBuf.GetData() + s.nStart;
    m_nLocalId = ReadDecimal(b + 20, 6);
    ReportInput(*this, TextOf(b, s.nEnd - s.nStart));
    if (TerminalType(m_nTermType).bBeamTests) {
        const int beam = static_cast<int>(b[10]) - '0';
        if (beam != m_nBeam) {
            m_nBeam = beam;
            ReportInput(*this, FormatText(kFmtBeamChanged, beam));
            // The terminal sends itself three test messages on the new beam.
            const std::string entry = FormatText(",%d,123456789", m_nLocalId);
            for (int t = 0; t < 3; ++t) QueueSendEntry(entry);
        }
    }
    m_RecvBuf.Remove(s.nStart, s.nEnd - s.nStart + 2);
}
