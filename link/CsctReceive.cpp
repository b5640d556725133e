// CSCT-family receive (terminal type 1): "$COUT" data sentences, "$BJXX" information and "$SJXX" time.
#include <algorithm>
#include <cstdint>
#include <utility>

#include "core/BeiDouAcq.h"
#include "core/GbkTexts.h"
#include "core/TextUtil.h"
#include "link/InputActions.h"
#include "link/ReceiveParsers.h"
#include "platform/Clock.h"

// Takes finished sentences out of the shared receive buffer, reports them and acts on them: data
// goes to the inbound dispatch, information sets the terminal's own and broadcast addresses, and
// time may set the local clock. The data method sweeps on until the search finds nothing complete,
// while the other two stop after one accepted sentence. They are tied together through m_Guard,
// where stretches marked broken make information and time sentences found there suspect. The
// addresses taken from $BJXX in turn decide how the data method classes a sender.
void CBeiDouAcq::CheckCSCTDataOut() {
    CReceiveSweep sweep(*this);
    CCoutScan scan = m_Guard.m_CoutScan;
    for (;;) {
        const CCoutSentence s = FindCout(sweep.Data(), sweep.Size(), sweep.From(), kCsctCout, scan);
        if (s.eFound == EFound::None || s.eFound == EFound::Waiting) {
            // Must run before the sweep closes its gap on return, because the kept positions are
            // shifted by the gap's width.
            sweep.KeepScan(scan);
            return;
        }
        if (s.eFound == EFound::Cut) {
            DropCut(*this, sweep, s.nStart, s.nCutAt);
            continue;
        }
        const std::string& header =
            AssignText(m_strHeaderText, sweep.Data() + s.nStart, s.nComma8 - s.nStart);
        if (s.eFound == EFound::TooLong) {
            ReportInput(*this, FormatText(kFmtLengthTooLarge, header.c_str()));
            // Marked before the removal, since Logical() gives other positions once the gap has
            // grown; Remove() then tells the guard what went.
            m_Guard.MarkBroken(sweep.Logical(s.nStart), sweep.Logical(s.nStart) + s.nSpan);
            sweep.Remove(s.nStart, static_cast<int>(s.nSpan));
            continue;
        }
        if (s.nSender == m_nBroadcastId)
            ReportInput(*this, FormatTextInto(m_strReportText, kFmtBroadcastReceived, header.c_str()));
        else
            ReportInput(*this, AssignPieces(m_strReportText, kTextSenderIdIs, s.nSender, kTextColonSpace,
                                            std::string_view(header.c_str())));
        m_Guard.MarkSound(sweep.Logical(s.nStart));
        // The terminal hears its own messages too; those are not station data. A negative length is none.
        if (s.nSender != m_nLocalId && s.HasMessage())
            DispatchMessage(*this, {CChannelNotice::kFamilyCsct, CDecimalText(s.nSender).View(), header},
                            sweep.Data() + s.nComma8 + 1, s.nLength);
        // Nothing closes a CSCT sentence that could be checked: a header inside the message whose length
        // reaches past the sentence is the one sign of a cut, and the bytes behind it are not vouched for.
        const int64_t crossing = CrossingCoutEnd(sweep.Data(), sweep.Size(), s.nComma8 + 1,
                                                 s.nComma8 + 1 + s.nLength, s.nStart + s.nSpan, kCsctCout);
        // Taken before the removal, after which the bytes behind the sentence begin at this
        // position. With no gap yet, a start of 20, a span of 100 and a crossing at 150, the zone
        // marked below is [20, 50): the 30 bytes past the old end at 120.
        const int at = sweep.Logical(s.nStart);
        sweep.Remove(s.nStart, static_cast<int>(s.nSpan));
        if (crossing >= 0)
            m_Guard.MarkBroken(at, at + (crossing - (s.nStart + s.nSpan)));
    }
}

void CBeiDouAcq::CheckCSCTInfo() {
    if (!HeaderStands(m_RecvBuf.GetData(), m_RecvBuf.GetSize(), "$BJXX", m_Guard.m_BjxxMark.m_nFreeTo))
        return;
    int from = 0;
    for (;;) {
        const CBjxxSentence s = FindBjxx(m_RecvBuf.GetData(), m_RecvBuf.GetSize(), from, true);
        // Worked out before the outcome is known: both branches that go on searching first remove
        // bytes at nStart, so one restart point serves them.
        from = ResumeBefore(s.nStart);
        if (s.eFound == EFound::None || s.eFound == EFound::Waiting)
            return;
        if (s.eFound == EFound::Cut) {
            DropCut(*this, s.nStart, s.nCutAt);
            continue;
        }
        if (m_Guard.IsSuspect(s.nStart, s.nLastBroken)) {
            ReportSuspect(*this, "$BJXX");
            RemoveReceived(*this, s.nStart, s.nRemove);
            continue;
        }
        ReportInput(*this, TextOf(m_RecvBuf.GetData() + s.nStart, s.nRemove));
        // The data method compares senders with these two values, so a wrong pair would misjudge
        // station messages; hence the suspect test above.
        m_nLocalId = s.nLocalId;
        m_nBroadcastId = s.nBroadcastId;
        ReportInput(*this, FormatText(kFmtCsctInfo, m_nLocalId, m_nBroadcastId));
        // A cut or suspect sentence does not refresh this time.
        m_tmLastInfo = CDateTime::GetCurrentTime();
        RemoveReceived(*this, s.nStart, s.nRemove);
        return;
    }
}

void CBeiDouAcq::CheckCSCTime() {
    if (!HeaderStands(m_RecvBuf.GetData(), m_RecvBuf.GetSize(), "$SJXX", m_Guard.m_SjxxMark.m_nFreeTo))
        return;
    int from = 0;
    for (;;) {
        const CSjxxSentence s = FindSjxx(m_RecvBuf.GetData(), m_RecvBuf.GetSize(), from, true);
        from = ResumeBefore(s.nStart);
        if (s.eFound == EFound::None || s.eFound == EFound::Waiting)
            return;
        if (s.eFound == EFound::Cut) {
            DropCut(*this, s.nStart, s.nCutAt);
            continue;
        }
        // The comma at nComma7 is removed too but not reported: from 10 to 40, 31 bytes go and 30
        // are shown.
        const int nBytes = s.nComma7 - s.nStart + 1;
        if (m_Guard.IsSuspect(s.nStart, s.nLastBroken)) {
            ReportSuspect(*this, "$SJXX");
            RemoveReceived(*this, s.nStart, nBytes);
            continue;
        }
        // A sentence that does not apply is still consumed and ends the call, without a report.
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
        RemoveReceived(*this, s.nStart, nBytes);
        return;
    }
}
