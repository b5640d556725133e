// Inbound dispatch: offers one station message to the channel's protocols, in the group's list order.
#include <memory>
#include <string>
#include <vector>

#include "core/BeiDouAcq.h"
#include "host/Channel.h"
#include "host/Protocol.h"

namespace {

// The channel's protocol names, or false when the host has no definition for the channel.
bool ReadProtocolNames(CBeiDouAcq& ch, std::vector<std::string>& names) {
    std::unique_ptr<CCommChannel> pDef(CCommChannelRT::GetCommChannelRT(ch.ChannelKey()));
    if (!pDef)
        return false;
    GetAggArray(pDef->m_strProtocolGroup, names);
    return true;
}

// Offers the message to the protocols in list order until one takes it. Each protocol decodes into empty
// frame and spare arrays; their storage is reused from one protocol and one message to the next.
void OfferInOrder(CBeiDouAcq& ch, CExByteArray& data, const std::vector<std::string>& names,
                  CExByteArray& spare, CExByteArray& frame) {
    for (const std::string& name : names) {
        // Our host does not take the handling protocol over, so every protocol object dies here.
        std::unique_ptr<CProtocol> pProtocol(CProtocol::CreateNew(name, nullptr));
        if (!pProtocol)
            continue;
        spare.RemoveAll();
        frame.RemoveAll();
        pProtocol->DecodeFrame(data, spare, frame);
        if (frame.GetSize() > 0) {
            pProtocol->HandleFrame(frame, &ch);
            return;
        }
    }
}

// The names are read afresh for every message into the channel's reused list; the list and the decode
// storage are taken out for the call so that a dispatch within a dispatch would get storage of its own.
void OfferToProtocols(CBeiDouAcq& ch, CExByteArray& data) {
    std::vector<std::string> names(std::move(ch.m_ProtocolNames));
    CExByteArray spare(std::move(ch.m_DecodedSpare));
    CExByteArray frame(std::move(ch.m_DecodedFrame));
    names.clear();
    if (ReadProtocolNames(ch, names))
        OfferInOrder(ch, data, names, spare, frame);
    spare.RemoveAll();
    frame.RemoveAll();
    ch.m_ProtocolNames = std::move(names);
    ch.m_DecodedSpare = std::move(spare);
    ch.m_DecodedFrame = std::move(frame);
}

}  // namespace

void CBeiDouAcq::ProcessData(CExByteArray& data) {
    OfferToProtocols(*this, data);
    // The host keeps what no protocol booked before the call returns.
    CChannelNotice done;
    done.nKind = CChannelNotice::kDispatched;
    done.nTermType = m_nTermType;
    NotifyHost(done);
}
