// Buffered station replies: one waiting reply per station, written directly when due and paced together
// with the send list. The map is keyed by station number, so due replies go out in ascending station order.
#include <memory>

#include "core/BeiDouAcq.h"
#include "exchange/Outgoing.h"
#include "host/Channel.h"
#include "host/Protocol.h"
#include "host/Station.h"

namespace {

constexpr int kReplyFrameCapacity = 1000;

// Frames and writes one reply; returns without writing when the station cannot be reached on this channel.
// The buffer lock is held by the caller.
void WriteReply(CBeiDouAcq& ch, CBufferItem& item, const std::string& strChannelKey, const CDateTime& now) {
    std::unique_ptr<CRTUDef> pDef(CRTUDefRT::GetRTUDefRT(item.m_nStationNo));
    if (!pDef)
        return;
    std::string strProtocol, strAddress;
    pDef->GetCallSet(strChannelKey, strProtocol, strAddress);
    if (strProtocol.empty() || strAddress.empty())
        return;
    std::unique_ptr<CProtocol> pProtocol(CProtocol::CreateNew(strProtocol, nullptr));
    if (!pProtocol)
        return;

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
        return;
    }
    ch.ReportMsg(kReportChannel, 0, kDirOutput, strPayload);
    ch.ReportMsg(kReportStation, item.m_nStationNo, kDirOutput, item.m_strDesc);
    if (ch.WriteToComm(frame, nLength))
        ch.ReportMsg(kReportChannel, 0, kDirOutput, strDisplay);
    // A reply is never retried; a failed write still costs the full spacing.
    ch.m_tmLastSend = now;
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

    std::lock_guard<std::mutex> lock(m_csBuffer);
    CBufferItem*& pSlot = m_BufferMap[nStationNo];
    delete pSlot;  // a reply still waiting for the station is replaced unsent
    pSlot = pItem.release();
}

void CBeiDouAcq::SendBufferData() {
    const CDateTime now = CDateTime::GetCurrentTime();
    const std::string strChannelKey = CCommChannel::GetName(m_nChannelNo, m_strChannelName, 0);

    // Held through the write: a host thread adding a reply waits until it is on the line.
    std::lock_guard<std::mutex> lock(m_csBuffer);
    if (m_BufferMap.empty() || !SendIntervalPassed(m_tmLastSend, m_nSendFreq, now))
        return;
    for (auto it = m_BufferMap.begin(); it != m_BufferMap.end(); ++it) {
        CBufferItem* pItem = it->second;
        if (pItem && pItem->m_tmDue > now)
            continue;
        if (pItem)
            WriteReply(*this, *pItem, strChannelKey, now);
        delete pItem;
        m_BufferMap.erase(it);
        return;
    }
}
