// SingleStep: one pass of the channel's thread, and every schedule of the module (broadcasts, the minute
// queries, the channel-state watch). Each pass reads the clock once.
#include <algorithm>

#include "core/BeiDouAcq.h"
#include "core/TerminalTypes.h"
#include "link/InputActions.h"
#include "link/ReceiveParsers.h"

namespace {

constexpr int kBroadcastPeriodSeconds = 300;
constexpr int kBroadcastWindowSeconds = 10;

void RunParsers(CBeiDouAcq& ch, const CTerminalType& type) {
    for (CTerminalType::Parser parser : type.parsers) {
        if (parser)
            (ch.*parser)();
    }
}

// Trimmed after parsing, so that a sentence split across reads survives; one that can still complete is
// kept whole.
void BoundRecvBuf(CBeiDouAcq& ch, const CTerminalType& type) {
    if (ch.m_RecvBuf.GetSize() <= kRecvBufKeep)
        return;
    const int keepFrom =
        TrimPoint(ch.m_RecvBuf.GetData(), ch.m_RecvBuf.GetSize(), type.nFamily, ch.m_Guard.m_CoutScan);
    if (keepFrom <= 0)
        return;
    // What a damaged data header left loose stays suspect when the trim takes the header and keeps the rest.
    const int damaged =
        DamagedHeaderBefore(ch.m_RecvBuf.GetData(), ch.m_RecvBuf.GetSize(), keepFrom, type.nFamily);
    if (damaged >= 0)
        ch.m_Guard.MarkBroken(damaged, damaged + kHeaderBytes);
    RemoveReceived(ch, 0, keepFrom);
}

enum class BroadcastDue { None, Repeat, Window };

// Repeats come more than 15 s apart until m_nBrcTry sends; a window opens m_nBrcTime seconds into each
// 5-minute period for 11 seconds, and the 3-minute guard serves it once. A last broadcast later than now
// (the clock was set back) holds nothing back.
BroadcastDue BroadcastDueAt(const CBeiDouAcq& ch, const CDateTime& now) {
    const bool bSetBack = ch.m_tmLastBroadcast > now;
    if (ch.m_nBrcCount < ch.m_nBrcTry &&
        (bSetBack || now - CDateTimeSpan(0, 0, 0, 15) > ch.m_tmLastBroadcast))
        return BroadcastDue::Repeat;
    const int s = (60 * now.GetMinute() + now.GetSecond()) % kBroadcastPeriodSeconds;
    const int d = s - ch.m_nBrcTime;
    if (d >= 0 && d <= kBroadcastWindowSeconds &&
        (bSetBack || now - CDateTimeSpan(0, 0, 3, 0) > ch.m_tmLastBroadcast))
        return BroadcastDue::Window;
    return BroadcastDue::None;
}

// True when a broadcast went out; the pass then ends.
bool RunBroadcastSchedule(CBeiDouAcq& ch, const CDateTime& now) {
    const BroadcastDue due = BroadcastDueAt(ch, now);
    if (due == BroadcastDue::None)
        return false;
    ch.m_tmLastBroadcast = now;
    ch.SendBroadCast();
    ch.m_nBrcCount = due == BroadcastDue::Repeat ? ch.m_nBrcCount + 1 : 1;
    return true;
}

void RunMinuteTasks(CBeiDouAcq& ch, const CTerminalType& type, const CDateTime& now) {
    if (now.GetMinute() == ch.m_nLastMinute)
        return;
    type.pfnMinuteTask(ch, now);
    ch.m_nLastMinute = now.GetMinute();
}

// Down after more than 70 s without an information or time report, up again below 60 s. The silence is
// measured on the monotonic reading, so a clock step neither hides a silent terminal nor fakes one: a new
// m_tmLastInfo (a report was heard, or the value was set from outside) is noted as that long before now.
void WatchChannelState(CBeiDouAcq& ch, const CDateTime& now, int64_t nNowMs) {
    if (ch.m_tmLastInfo != ch.m_tmLastInfoNoted) {
        ch.m_nLastInfoMs = nNowMs - std::max<int64_t>((now - ch.m_tmLastInfo).GetTotalMilliseconds(), 0);
        ch.m_tmLastInfoNoted = ch.m_tmLastInfo;
    }
    const CDateTimeSpan e = ch.m_nLastInfoMs == CBeiDouAcq::kNever
                                ? now - ch.m_tmLastInfo
                                : CDateTimeSpan::FromMilliseconds(nNowMs - ch.m_nLastInfoMs);
    if (!ch.m_bChDown && e > CDateTimeSpan(0, 0, 1, 10)) {
        ch.ReportChState(0, nullptr, "NONE");
        ch.m_bChDown = true;
    } else if (ch.m_bChDown && e < CDateTimeSpan(0, 0, 1, 0)) {
        ch.ReportChState(1, nullptr, "NONE");
        ch.m_bChDown = false;
    }
}

}  // namespace

void CBeiDouAcq::SingleStep() {
    if (m_hComm == -1) {
        ReOpenComm();
        if (m_hComm == -1)
            return;
        // Half a sentence from before a hang-up must not swallow the first one after it.
        m_RecvBuf.RemoveAll();
        m_Guard.Reset();
    }
    const int nBefore = m_RecvBuf.GetSize();
    m_Guard.OnPassStart(nBefore);
    const CDateTime now = CDateTime::GetCurrentTime();
    const int64_t nNowMs = CDateTime::GetMonotonicMs();

    const CTerminalType& type = TerminalType(m_nTermType);
    if (ReceiveFromComm(m_RecvBuf) != 0 && m_RecvBuf.GetSize() > nBefore)
        RunParsers(*this, type);
    BoundRecvBuf(*this, type);
    m_Guard.OnPassEnd(m_RecvBuf.GetSize());

    if (m_bBroadcast && type.bWatched && RunBroadcastSchedule(*this, now))
        return;

    SendBufferData();
    SendCommand();
    RunMinuteTasks(*this, type, now);
    if (type.bWatched)
        WatchChannelState(*this, now, nNowMs);
}
