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

// "$TXXX" and the frame's bytes from its length field on, in hex, written into `out`.
const std::string& TxxxHexText(std::string& out, const unsigned char* pFrame, int nBytes) {
    out.assign("$TXXX");
    AppendHex(out, pFrame + kTxxxLength, nBytes - kTxxxLength);
    return out;
}

// How long TxxxHexText is for a frame's first nBytes bytes.
constexpr size_t TxxxHexLength(int nBytes) {
    return kHeaderBytes + 2 * static_cast<size_t>(nBytes - kTxxxLength);
}

}  // namespace

void CBeiDouAcq::CheckRIDataOut() {
    CReceiveSweep sweep(*this);
    // A malformed frame: only the bytes that are removed are read.
    const auto dropMalformed = [&](int nStart, int nRemoval) {
        ReportInput(*this, TxxxHexText(m_strHexText, sweep.Data() + nStart, nRemoval));
        ReportInput(*this, kTextRiLengthError);
        m_Guard.MarkBroken(sweep.Logical(nStart), sweep.Logical(nStart) + nRemoval);
        sweep.Remove(nStart, nRemoval);
    };
    for (;;) {
        const CTxxxFrame f = FindTxxx(sweep.Data(), sweep.Size(), sweep.From());
        if (f.eFound == EFound::None)
            return;
        if (f.eFound == EFound::Waiting) {
            const int cut = TxxxFaultCut(sweep.Data(), sweep.Size(), f.nStart, f.nLength);
            if (cut < 0)
                return;
            dropMalformed(f.nStart, cut);
            continue;
        }
        const unsigned char* p = sweep.Data() + f.nStart;
        const int available = sweep.Size() - f.nStart;
        if (f.eFound == EFound::TooLong) {
            // No frame is that long: the length field is broken, and the bytes behind it must not wait.
            ReportInput(*this, TxxxHexText(m_strHexText, p, kTxxxMinRemoval));
            ReportInput(*this, kTextRiLengthError);
            m_Guard.MarkBroken(sweep.Logical(f.nStart), sweep.Logical(f.nStart) + kTxxxMinRemoval);
            sweep.Remove(f.nStart, kHeaderBytes);
            continue;
        }
        if (f.nLength < kTxxxFixed) {
            // Too short for its own fields.
            dropMalformed(f.nStart,
                          RiRemovalUpToNextHeader(p, available, std::max(f.nLength, kTxxxMinRemoval)));
            continue;
        }
        // A frame whose checksum matched by chance still gives itself away when a sound frame it holds
        // reaches past its end.
        const EFound crossing = f.bChecksumOk && m_Guard.m_TxxxSum.Checking()
                                    ? CrossingTxxx(sweep.Data(), sweep.Size(), f)
                                    : EFound::None;
        if (crossing == EFound::Waiting)
            return;
        if (crossing == EFound::Complete ||
            !ChecksumAccepts(*this, m_Guard.m_TxxxSum, f.bChecksumOk, f.bLengthsOk, "$TXXX")) {
            // The search resumes just past its header: the next frame may start inside its declared length.
            ReportInput(*this, FormatTextInto(m_strReportText, kFmtChecksumFailed,
                                              TxxxHexText(m_strHexText, p, kTxxxMessage).c_str()));
            m_Guard.MarkBroken(sweep.Logical(f.nStart), sweep.Logical(f.nStart) + f.nLength);
            sweep.Remove(f.nStart, kHeaderBytes);
            continue;
        }
        // Its checksum matched, by chance when its length fields show a fault.
        const int cut = TxxxFaultCut(sweep.Data(), sweep.Size(), f.nStart, f.nLength);
        if (cut >= 0) {
            dropMalformed(f.nStart, cut);
            continue;
        }
        // The notice's header is the head of the report line's hex text.
        const std::string& hex = TxxxHexText(m_strHexText, p, f.nLength);
        ReportInput(*this, hex);
        ReportInput(*this, AssignPieces(m_strReportText, kTextReceiverAddressIs,
                                        static_cast<int>(be24(p + kTxxxReceiver)), kTextSenderAddressIs,
                                        static_cast<int>(be24(p + kTxxxSender))));
        if (p[f.nLength - 2] != 0)
            ReportInput(*this, kTextRiCrcError);
        m_Guard.MarkSound(sweep.Logical(f.nStart));
        if (f.bLengthsOk)
            DispatchMessage(*this,
                            {CChannelNotice::kFamilyRi, CDecimalText(be24(p + kTxxxSender)).View(),
                             std::string_view(hex).substr(0, TxxxHexLength(kTxxxMessage))},
                            p + kTxxxMessage, f.nMessage);
        else
            ReportInput(*this, kTextRiLengthError);
        sweep.Remove(f.nStart, f.nLength);
    }
}

void CBeiDouAcq::CheckRIReCertify() {
    if (!HeaderStands(m_RecvBuf.GetData(), m_RecvBuf.GetSize(), "$YHXX", m_Guard.m_YhxxMark.m_nFreeTo))
        return;
    int from = 0;
    for (;;) {
        const CYhxxFrame f =
            FindYhxx(m_RecvBuf.GetData(), m_RecvBuf.GetSize(), from, m_Guard.m_TxxxSum.Checking());
        if (f.eFound == EFound::None || f.eFound == EFound::Waiting)
            return;
        if (f.eFound == EFound::Cut) {
            DropCut(*this, f.nStart, f.nCutAt);
            from = f.nResume;
            continue;
        }
        if (f.eFound == EFound::TooLong) {
            ReportInput(*this, FormatText(kFmtLengthTooLarge, "$YHXX"));
            m_Guard.MarkBroken(f.nStart, f.nStart + kTxxxMinRemoval);
            RemoveReceived(*this, f.nStart, kHeaderBytes);
            from = f.nResume;
            continue;
        }
        const int removal =
            RiRemovalUpToNextHeader(m_RecvBuf.GetData() + f.nStart, m_RecvBuf.GetSize() - f.nStart,
                                    std::max(f.nLength, kYhxxMinRemoval));
        if (m_Guard.IsSuspect(f.nStart, f.nLastBroken)) {
            ReportSuspect(*this, "$YHXX");
        } else if (f.bHasBlock && !ChecksumAccepts(*this, m_Guard.m_YhxxSum, f.bChecksumOk, true, "$YHXX")) {
            // Only a frame with the block carries anything; one without it goes silently as before.
            ReportInput(*this, FormatText(kFmtChecksumFailed, "$YHXX"));
            m_Guard.MarkBroken(f.nStart, f.nStart + removal);
        } else if (f.bHasBlock && (f.nLocalId != m_nLocalId || f.nBroadcastId != m_nBroadcastId)) {
            m_nLocalId = f.nLocalId;
            m_nBroadcastId = f.nBroadcastId;
            ReportInput(*this, FormatText(kFmtRiIdentity, m_nLocalId, m_nBroadcastId));
        }
        RemoveReceived(*this, f.nStart, removal);
        from = f.nResume;
    }
}

void CBeiDouAcq::CheckRITime() {
    if (!HeaderStands(m_RecvBuf.GetData(), m_RecvBuf.GetSize(), "#RQSJ", m_Guard.m_RqsjMark.m_nFreeTo))
        return;
    int from = 0;
    for (;;) {
        const CRqsjFrame f =
            FindRqsj(m_RecvBuf.GetData(), m_RecvBuf.GetSize(), from, m_Guard.m_TxxxSum.Checking());
        from = ResumeBefore(f.nStart);
        if (f.eFound == EFound::None || f.eFound == EFound::Waiting)
            return;
        if (f.eFound == EFound::Cut) {
            DropCut(*this, f.nStart, f.nCutAt);
            continue;
        }
        if (m_Guard.IsSuspect(f.nStart, f.nLastBroken)) {
            ReportSuspect(*this, "#RQSJ");
            RemoveReceived(*this, f.nStart, kRqsjBytes);
            continue;
        }
        m_tmLastInfo = CDateTime::GetCurrentTime();
        if (m_bCheckTime) {
            const unsigned char* p = m_RecvBuf.GetData() + f.nStart;
            CSystemTime st;
            st.wYear = static_cast<uint16_t>(be16(p + kRqsjYear));
            st.wMonth = p[kRqsjMonth];
            st.wDay = p[kRqsjDay];
            st.wHour = p[kRqsjHour];
            st.wMinute = p[kRqsjMinute];
            st.wSecond = p[kRqsjSecond];
            SetLocalClock(st);
        }
        RemoveReceived(*this, f.nStart, kRqsjBytes);
        return;
    }
}
