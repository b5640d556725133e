// Buffered station replies: one waiting reply per station, written directly when due and paced together
// with the send list. The oldest waiting reply goes first; a newer reply for a station replaces the bytes of
// the waiting one but keeps its place. Replies and send-list entries take turns when both wait.
#include <memory>
#include <vector>

#include "core/BeiDouAcq.h"
#include "exchange/Outgoing.h"
#include "host/Channel.h"
#include "host/Protocol.h"
#include "host/Station.h"

namespace {

constexpr int kReplyFrameCapacity = 1000;

CChannelNotice ReplyNotice(const CBeiDouAcq& ch, int nKind, const CBufferItem& item, const char* pszReason) {
    CChannelNotice notice = ch.NewNotice(nKind);
    notice.nStationNo = item.m_nStationNo;
    notice.strDesc = item.m_strDesc;
    notice.strReason = pszReason;
    return notice;
}

// Frames and writes one reply and returns what became of it; nothing is written when the station cannot be
// reached on this channel. The buffer lock is held by the caller.
CChannelNotice WriteReply(CBeiDouAcq& ch, CBufferItem& item, const std::string& strChannelKey) {
    std::unique_ptr<CRTUDef> pDef(CRTUDefRT::GetRTUDefRT(item.m_nStationNo));
    if (!pDef)
        return ReplyNotice(ch, CChannelNotice::kReplyDropped, item, "no station definition");
    std::string strProtocol, strAddress;
    pDef->GetCallSet(strChannelKey, strProtocol, strAddress);
    if (strProtocol.empty() || strAddress.empty())
        return ReplyNotice(ch, CChannelNotice::kReplyDropped, item, "no call settings on this channel");
    std::unique_ptr<CProtocol> pProtocol(CProtocol::CreateNew(strProtocol, nullptr));
    if (!pProtocol)
        return ReplyNotice(ch, CChannelNotice::kReplyDropped, item, "unknown protocol");

    const std::string strPayload = pProtocol->EncodeCommand(item.m_Data);
    unsigned char frame[kReplyFrameCapacity];
    int nLength = 0;
    CFrameResult result;
    const std::string strDisplay =
        ch.FormatSendMsg(frame, nLength, MakeSendEntry(pProtocol->GetName(), strAddress, strPayload),
                         kReplyFrameCapacity, &result);
    if (result.eResult == CFrameResult::TooLarge) {
        // Nothing went out, so the spacing clock stays where it was.
        ch.ReportMsg(kReportChannel, 0, kDirOutput, EntryTooLongText(result.strAddress, result.nPayload));
        return ReplyNotice(ch, CChannelNotice::kReplyDropped, item, "cannot frame: too long");
    }
    ch.ReportMsg(kReportChannel, 0, kDirOutput, strPayload);
    ch.ReportMsg(kReportStation, item.m_nStationNo, kDirOutput, item.m_strDesc);
    ch.m_bLastSendWasReply = true;
    const bool bWritten = ch.WriteToComm(frame, nLength) != 0;
    // A reply is never retried; a failed write still costs the full spacing.
    ch.NoteSend();
    if (!bWritten) {
        ch.NoteWriteFailed(strDisplay);
        return ReplyNotice(ch, CChannelNotice::kReplyWriteFailed, item, "write failed");
    }
    ch.NoteWriteSucceeded();
    ch.ReportMsg(kReportChannel, 0, kDirOutput, strDisplay);
    return ReplyNotice(ch, CChannelNotice::kReplyWritten, item, "");
}

// A reply stored here is due by the monotonic reading, so a clock set back does not hold it.
bool ReplyDue(const CBufferItem& item, const CDateTime& now, int64_t nNowMs) {
    return item.m_nOrder != 0 ? item.m_nDueMs <= nNowMs : item.m_tmDue <= now;
}

// True when the front send-list entry could go out now: after a reply it is the send list's turn.
bool SendListWaits(CBeiDouAcq& ch) {
    unsigned nFirst = 0, nQueued = 0;
    return !ch.m_SendList.empty() && ch.GetCommChState(nFirst, nQueued) && nQueued == 0;
}

}  // namespace

int CBeiDouAcq::ReturnAck(unsigned char* pData, int nLength, CRTUDef* pDef) {
    // Without a definition there is no station to key the reply by.
    if (!pDef)
        return 0;
    CExByteArray data(pData, nLength);
    const CDateTime now = CDateTime::GetCurrentTime();
    AddBufferData(data, now, FormatText(kFmtAckToStation, pDef->m_strName.c_str(), pDef->m_nStationNo),
                  pDef->m_nStationNo);
    return 0;
}

void CBeiDouAcq::AddBufferData(CExByteArray& data, CDateTime tmDue, std::string strDesc, int nStationNo) {
    // Built before the lock, so a host thread holds the lock only for the swap.
    auto pItem = std::make_unique<CBufferItem>();
    pItem->m_Data = data;
    pItem->m_tmDue = tmDue;
    pItem->m_strDesc = std::move(strDesc);
    pItem->m_nStationNo = nStationNo;
    pItem->m_nDueMs =
        CDateTime::GetMonotonicMs() + (tmDue - CDateTime::GetCurrentTime()).GetTotalMilliseconds();

    std::lock_guard<std::mutex> lock(m_csBuffer);
    CBufferItem*& pSlot = m_BufferMap[nStationNo];
    if (pSlot) {
        // A reply still waiting for the station is replaced unsent; the new one keeps its place.
        pItem->m_nOrder = pSlot->m_nOrder;
        m_ReplacedReplies.push_back(ReplyNotice(*this, CChannelNotice::kReplyDropped, *pSlot, "replaced"));
        delete pSlot;
    } else {
        pItem->m_nOrder = ++m_nReplyOrder;
    }
    pSlot = pItem.release();
}

void CBeiDouAcq::SendBufferData() {
    std::vector<CChannelNotice> notices;
    {
        // Held through the write: a host thread adding a reply waits until it is on the line.
        std::lock_guard<std::mutex> lock(m_csBuffer);
        notices.swap(m_ReplacedReplies);
        // Most passes have no reply waiting: the clock and the channel key are read only when one may go.
        if (!m_BufferMap.empty() && SendSpacingPassed() && !(m_bLastSendWasReply && SendListWaits(*this))) {
            const CDateTime now = CDateTime::GetCurrentTime();
            const int64_t nNowMs = CDateTime::GetMonotonicMs();
            auto oldest = m_BufferMap.end();
            for (auto it = m_BufferMap.begin(); it != m_BufferMap.end(); ++it) {
                const CBufferItem* pItem = it->second;
                if (!pItem) {
                    // An empty slot is cleared at once.
                    oldest = it;
                    break;
                }
                if (!ReplyDue(*pItem, now, nNowMs))
                    continue;
                if (oldest == m_BufferMap.end() || pItem->m_nOrder < oldest->second->m_nOrder)
                    oldest = it;
            }
            if (oldest != m_BufferMap.end()) {
                CBufferItem* pItem = oldest->second;
                if (pItem)
                    notices.push_back(WriteReply(*this, *pItem, ChannelKey()));
                delete pItem;
                m_BufferMap.erase(oldest);
            }
        }
    }
    // Told outside the lock, so that an observer may hand in a reply.
    for (const CChannelNotice& notice : notices) NotifyHost(notice);
}
