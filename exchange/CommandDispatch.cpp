// Command dispatch: the first due host command becomes a send-list entry, and the send list drains one
// entry per call, no faster than the configured spacing.
#include <memory>

#include "core/BeiDouAcq.h"
#include "exchange/Outgoing.h"
#include "host/Channel.h"
#include "host/Protocol.h"
#include "host/Station.h"

namespace {

constexpr int kCommandFrameCapacity = 2000;
constexpr int kKindPrepared = 6;  // data built by the protocol at dispatch time
constexpr int kStateDispatched = 4;
constexpr int kDefaultResendMinutes = 5;

enum class Outcome { Skipped, GivenUp, Dispatched };

// The channel's resend interval in minutes; the default when the channel has no definition.
int ResendMinutes(const CBeiDouAcq& ch) {
    std::unique_ptr<CCommChannel> pChannel(CCommChannelRT::GetCommChannelRT(ch.ChannelKey()));
    return pChannel ? pChannel->m_nResendMinutes : kDefaultResendMinutes;
}

// The next due time after a dispatch at now. It counts from the old due time, so a late dispatch does not
// push the schedule back; one still more than an interval behind after the advance (the clock was set
// forward, or the channel was long blocked) becomes now plus the interval, so that the missed tries are
// not sent in a burst.
CDateTime NextDue(const CDateTime& tmDue, const CDateTime& now, const CDateTimeSpan& interval) {
    const CDateTime next = tmDue + interval;
    return next < now - interval ? now + interval : next;
}

// Encodes one due record into the send list; the caller holds the command lock.
Outcome DispatchRecord(CBeiDouAcq& ch, CRTUCommand& cmd, const CDateTime& now) {
    std::unique_ptr<CRTUDef> pDef(CRTUDefRT::GetRTUDefRT(cmd.m_nStationNo));
    if (!pDef)
        return Outcome::Skipped;
    // Without a live state the wait test and the outstanding flag have nothing to work on.
    CRTUState* pState = CRTUState::GetRTUState(cmd.m_nStationNo);
    if (!pState)
        return Outcome::Skipped;
    if (cmd.m_nWait && pState->m_bCmdOutstanding)
        return Outcome::Skipped;
    std::unique_ptr<CProtocol> pProtocol(CProtocol::CreateNew(cmd.m_strProtocol, pDef.get()));
    if (!pProtocol)
        return Outcome::Skipped;
    if (cmd.m_nKind == kKindPrepared) {
        cmd.m_Data.RemoveAll();
        cmd.m_strDesc = pProtocol->PrepareCommand(cmd.m_Data, cmd.m_dwPrepareParam);
        if (cmd.m_Data.IsEmpty())
            return Outcome::GivenUp;
    }
    const std::string strPayload = pProtocol->EncodeCommand(cmd.m_Data);
    ch.QueueSendEntry(MakeSendEntry(pProtocol->GetName(), cmd.m_strAddress, strPayload),
                      CSendEntryInfo{cmd.m_nStationNo, cmd.m_nHostId});

    cmd.m_tmQueued = now;
    ++cmd.m_nSendCount;
    cmd.m_tmDue = NextDue(cmd.m_tmDue, now, CDateTimeSpan(0, 0, ResendMinutes(ch), 0));
    ch.ReportMsg(kReportStation, cmd.m_nStationNo, kDirOutput, cmd.m_strDesc);
    cmd.m_nState = kStateDispatched;
    pState->m_bCmdOutstanding = 1;
    return Outcome::Dispatched;
}

// Walks the command list and dispatches at most one record; a dispatched record holds back all after it.
void SelectCommand(CBeiDouAcq& ch) {
    std::lock_guard<std::mutex> lock(ch.m_csCommand);
    for (auto it = ch.m_CommandList.begin(); it != ch.m_CommandList.end();) {
        CRTUCommand* pCmd = *it;
        if (!pCmd) {
            ++it;
            continue;
        }
        if (pCmd->m_nState == kStateDispatched)
            return;
        const CDateTime now = CDateTime::GetCurrentTime();
        if (pCmd->m_tmDue > now) {
            ++it;
            continue;
        }
        switch (DispatchRecord(ch, *pCmd, now)) {
            case Outcome::Dispatched:
                return;
            case Outcome::GivenUp:
                // Out of the list first, so the list never refers to a destroyed record.
                it = ch.m_CommandList.erase(it);
                delete pCmd;
                break;
            case Outcome::Skipped:
                ++it;
                break;
        }
    }
}

// A notice about the front entry of the send list.
CChannelNotice FrontNotice(const CBeiDouAcq& ch, int nKind, const std::string& strEntry) {
    CChannelNotice notice = ch.NewNotice(nKind);
    notice.nStationNo = ch.m_SendListInfo.front().nStationNo;
    notice.nCommandId = ch.m_SendListInfo.front().nCommandId;
    notice.strDesc = strEntry;
    return notice;
}

void PopFront(CBeiDouAcq& ch) {
    ch.m_SendList.pop_front();
    ch.m_SendListInfo.pop_front();
}

// Frames and writes the front entry of the send list when the port and the spacing allow it.
void SendFrontEntry(CBeiDouAcq& ch) {
    // Most passes have nothing queued and nothing to tell, or an entry waiting for the spacing and nothing
    // to bound or tell.
    if (ch.m_HeldNotices.empty()) {
        if (ch.m_SendList.empty() && ch.m_SendListInfo.empty())
            return;
        if (ch.m_SendListInfo.size() == ch.m_SendList.size() &&
            ch.m_SendList.size() <= CBeiDouAcq::kMaxSendList && !ch.SendSpacingPassed())
            return;
    }
    // Entries put into the list directly may have passed the bound.
    ch.BoundSendList();
    ch.TellHeldNotices();
    unsigned nFirst = 0, nQueued = 0;
    if (!ch.GetCommChState(nFirst, nQueued) || nQueued != 0)
        return;
    if (ch.m_SendList.empty())
        return;
    if (!ch.SendSpacingPassed())
        return;

    const std::string strEntry = ch.m_SendList.front();
    unsigned char frame[kCommandFrameCapacity];
    int nLength = 0;
    CFrameResult result;
    const std::string strDisplay = ch.FormatSendMsg(frame, nLength, strEntry, kCommandFrameCapacity, &result);
    if (result.eResult == CFrameResult::TooLarge) {
        // Nothing went out, so the spacing clock stays where it was.
        CChannelNotice notice = FrontNotice(ch, CChannelNotice::kEntryDropped, strEntry);
        notice.strReason = "cannot frame: too long";
        PopFront(ch);
        ch.ReportMsg(kReportChannel, 0, kDirOutput, EntryTooLongText(result.strAddress, result.nPayload));
        ch.NotifyHost(notice);
        return;
    }
    ch.m_bLastSendWasReply = false;
    if (ch.WriteToComm(frame, nLength)) {
        ch.NoteWriteSucceeded();
        ch.ReportMsg(kReportChannel, 0, kDirOutput, strDisplay);
        const CChannelNotice notice = FrontNotice(ch, CChannelNotice::kEntryWritten, strEntry);
        PopFront(ch);
        ch.NotifyHost(notice);
    } else {
        ch.NoteWriteFailed(strDisplay);
        CChannelNotice notice = FrontNotice(ch, CChannelNotice::kEntryWriteFailed, strEntry);
        notice.strReason = "write failed";
        ch.NotifyHost(notice);
    }
    // A failed write also waits the full spacing before the entry is tried again.
    ch.NoteSend();
}

}  // namespace

void CBeiDouAcq::SendCommand() {
    SelectCommand(*this);
    SendFrontEntry(*this);
}
