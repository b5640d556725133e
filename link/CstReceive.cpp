// CST-family receive (terminal types 0 and 3): "$COUT" data sentences and "$TSTA" status sentences.
#include <algorithm>

#include "core/BeiDouAcq.h"
#include "core/GbkTexts.h"
#include "core/TerminalTypes.h"
#include "core/TextUtil.h"
#include "link/InputActions.h"
#include "link/ReceiveParsers.h"

// Handles $COUT data and $TSTA status sentences from the shared receive buffer, both under a
// checksum watch that can stop checking if the terminal turns out not to fill the field. A good
// data sentence is acknowledged first, then reported and dispatched; a failed one gets no
// acknowledgement. A good status sentence sets the own address and, on terminal types with beam
// tests, may queue test messages. Stretches marked broken in m_Guard by either method make a
// status sentence found there suspect, so it is dropped unapplied.
void CBeiDouAcq::CheckCSTDataOut() {
    CReceiveSweep sweep(*this);
    CCoutScan scan = m_Guard.m_CoutScan;
    for (;;) {
        const CCoutSentence s = FindCout(sweep.Data(), sweep.Size(), sweep.From(), kCstCout, scan);
        if (s.eFound == EFound::None || s.eFound == EFound::Waiting) {
            sweep.KeepScan(scan);
            return;
        }
        const unsigned char* b = sweep.Data();
        if (s.eFound == EFound::Cut) {
            DropCut(*this, sweep, s.nStart, s.nCutAt);
            continue;
        }
        const std::string& header = AssignText(m_strHeaderText, b + s.nStart, s.nComma8 - s.nStart);
        if (s.eFound == EFound::TooLong) {
            // No message is that long: the length field is broken, and the bytes behind it must not wait.
            ReportInput(*this, FormatText(kFmtLengthTooLarge, header.c_str()));
            m_Guard.MarkBroken(sweep.Logical(s.nStart), sweep.Logical(s.nStart) + s.nSpan);
            sweep.Remove(s.nStart, static_cast<int>(s.nSpan));
            continue;
        }
        // A broken sentence is not acknowledged, so the terminal sends it again.
        if (s.HasMessage() &&
            !ChecksumAccepts(*this, m_Guard.m_CoutTail, s.tail.bOk, s.tail.bShape, "$COUT")) {
            ReportInput(*this, FormatText(kFmtChecksumFailed, header.c_str()));
            m_Guard.MarkBroken(sweep.Logical(s.nStart), sweep.Logical(s.nStart) + s.nSpan);
            // With the checksum wrong, the length cannot be relied on either, so just the header
            // goes and the search continues in the bytes behind it. The whole span was marked
            // broken above, which keeps a status sentence lying inside it from being applied.
            sweep.Remove(s.nStart, kHeaderBytes);
            continue;
        }
        // A negative length carries no message, but the sentence is whole: acknowledged, nothing dispatched.
        WriteAckToWx();
        ReportInput(*this, header);
        m_Guard.MarkSound(sweep.Logical(s.nStart));
        if (s.HasMessage())
            DispatchMessage(*this, {CChannelNotice::kFamilyCst, {}, header}, sweep.Data() + s.nComma8 + 1,
                            s.nLength);
        // Removed after the dispatch, which is handed a pointer into this buffer and copies the
        // message from there.
        sweep.Remove(s.nStart, static_cast<int>(s.nSpan));
    }
}

void CBeiDouAcq::CheckStaAndSendMsg() {
    if (!HeaderStands(m_RecvBuf.GetData(), m_RecvBuf.GetSize(), "$TSTA", m_Guard.m_TstaMark.m_nFreeTo))
        return;
    int from = 0;
    for (;;) {
        const CTstaSentence s =
            FindTsta(m_RecvBuf.GetData(), m_RecvBuf.GetSize(), from, m_Guard.m_CoutTail.Checking());
        if (s.eFound == EFound::None || s.eFound == EFound::Waiting)
            return;
        if (s.eFound == EFound::Cut) {
            DropCut(*this, s.nStart, s.nCutAt);
            from = ResumeBefore(s.nStart);
            continue;
        }
        // The two bytes from nEnd on are removed but not reported: with nStart 10 and nEnd 60, 52
        // bytes go and 50 are shown.
        const int nBytes = s.nEnd - s.nStart + 2;
        // Tested ahead of the checksum, so suspect bytes do not count in the $TSTA checksum watch.
        if (m_Guard.IsSuspect(s.nStart, s.nLastBroken)) {
            ReportSuspect(*this, "$TSTA");
            RemoveReceived(*this, s.nStart, nBytes);
            from = ResumeBefore(s.nStart);
            continue;
        }
        if (!ChecksumAccepts(*this, m_Guard.m_TstaTail, s.tail.bOk, s.tail.bShape, "$TSTA")) {
            const unsigned char* b = m_RecvBuf.GetData() + s.nStart;
            ReportInput(*this, FormatText(kFmtChecksumFailed, TextOf(b, s.nEnd - s.nStart).c_str()));
            // Unlike a failed data sentence, this one is removed whole. The mark uses positions
            // from before the removal, so it has to come first.
            m_Guard.MarkBroken(s.nStart, s.nStart + nBytes);
            RemoveReceived(*this, s.nStart, nBytes);
            from = ResumeBefore(s.nStart);
            continue;
        }
        const unsigned char* b = m_RecvBuf.GetData() + s.nStart;
        // Set before the beam test below, which addresses its messages to this value.
        m_nLocalId = ReadDecimal(b + kTstaAddress, kTstaAddressDigits);
        ReportInput(*this, TextOf(b, s.nEnd - s.nStart));
        if (TerminalType(m_nTermType).bBeamTests) {
            const int beam = static_cast<int>(b[kTstaBeam]) - '0';
            // Comparing with the stored beam keeps repeated status sentences from queueing the
            // tests again.
            if (beam != m_nBeam) {
                m_nBeam = beam;
                ReportInput(*this, FormatText(kFmtBeamChanged, beam));
                // The terminal sends itself three test messages on the new beam.
                const std::string entry = FormatText(",%d,123456789", m_nLocalId);
                // For address 1234 the entry is ",1234,123456789": an empty protocol field, the
                // address, then the payload.
                for (int t = 0; t < 3; ++t) QueueSendEntry(entry);
            }
        }
        RemoveReceived(*this, s.nStart, nBytes);
        // One status sentence per call.
        return;
    }
}
