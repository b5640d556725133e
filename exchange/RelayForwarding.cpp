// Relay forwarding: in minutes that are multiples of 5, every protocol of the relay group turns the relay
// data into packets, and each packet is queued in the send list for the relay station.
#include <memory>
#include <vector>

#include "core/BeiDouAcq.h"
#include "exchange/Outgoing.h"
#include "host/Channel.h"
#include "host/Protocol.h"

namespace {

constexpr int kRelayMode = 7;  // the host protocols' mode for relay packets
constexpr int kRelayPassSpacingSeconds = 10;

// Queues every packet one protocol builds from the relay data; the relay lock is held by the caller.
void QueueRelayPackets(CBeiDouAcq& ch, CProtocol& protocol) {
    protocol.BuildRelay(ch.m_RelayPacketList, ch.m_RelayDataList, kRelayMode);
    for (CRelayPacket* pPacket : ch.m_RelayPacketList) {
        if (!pPacket)
            continue;
        const std::string strPayload =
            CProtocol::BinToString(pPacket->m_Data.GetData(), pPacket->m_Data.GetSize());
        // The send list is the channel thread's own: SendRelayData runs on that thread between passes.
        ch.QueueSendEntry(MakeSendEntry(protocol.GetName(), ch.m_strRelayNo, strPayload));
        ch.ReportMsg(kReportStation, 0, kDirRelay, pPacket->m_strDesc);
        delete pPacket;
    }
    ch.m_RelayPacketList.clear();
}

}  // namespace

void CBeiDouAcq::SendRelayData() {
    const CDateTime now = CDateTime::GetCurrentTime();
    if (now.GetMinute() % 5 != 0)
        return;
    // A last pass later than now (the clock was set back) holds nothing back.
    if (m_tmLastRelay <= now && now - m_tmLastRelay < CDateTimeSpan::FromSeconds(kRelayPassSpacingSeconds))
        return;

    std::lock_guard<std::mutex> lock(m_csRelay);
    if (m_RelayDataList.empty())
        return;
    m_tmLastRelay = now;

    std::unique_ptr<CCommChannel> pChannel(CCommChannelRT::GetCommChannelRT(ChannelKey()));
    if (pChannel) {
        std::vector<std::string> names;
        GetAggArray(pChannel->m_strRelayGroup, names);
        for (const std::string& strName : names) {
            std::unique_ptr<CProtocol> pProtocol(CProtocol::CreateNew(strName, nullptr));
            if (pProtocol)
                QueueRelayPackets(*this, *pProtocol);
        }
    }
    // Every protocol has built from the same data; the pass consumes all of it, whatever was queued.
    // The whole list is freed, not a count taken earlier, so items a protocol appended are not lost.
    for (CRelayData* pData : m_RelayDataList) delete pData;
    m_RelayDataList.clear();
}
