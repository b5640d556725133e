// Send-list entry framing and sentence tails: the $TTCA data sentences, the $TXSQ data frame and the two
// tails every written sentence or frame ends in.
#include <cstring>
#include <memory>

#include "core/BeiDouAcq.h"
#include "core/TerminalTypes.h"
#include "core/TextUtil.h"
#include "host/Protocol.h"
#include "link/TxsqFrame.h"

namespace {

// "protocol,address,payload": only the first two commas separate fields.
struct SendEntry {
    std::string strProtocol;
    std::string strAddress;
    std::string strPayload;
};

bool SplitSendEntry(const std::string& strEntry, SendEntry& entry) {
    const size_t first = strEntry.find(',');
    if (first == std::string::npos)
        return false;
    const size_t second = strEntry.find(',', first + 1);
    if (second == std::string::npos)
        return false;
    entry.strProtocol = strEntry.substr(0, first);
    entry.strAddress = strEntry.substr(first + 1, second - first - 1);
    entry.strPayload = strEntry.substr(second + 1);
    return true;
}

// The payload's bytes: converted by the named protocol when the host knows it, else the text itself.
CExByteArray PayloadBytes(const SendEntry& entry) {
    CExByteArray bytes;
    std::unique_ptr<CProtocol> protocol(CProtocol::CreateNew(entry.strProtocol, nullptr));
    if (protocol)
        protocol->TextToBytes(entry.strPayload, bytes);
    else
        bytes.Add(reinterpret_cast<const unsigned char*>(entry.strPayload.data()),
                  static_cast<int>(entry.strPayload.size()));
    return bytes;
}

// The destination of a frame: the address text before any ':' station index.
int DestinationAddress(const std::string& strAddress) {
    return ReadDecimal(strAddress.substr(0, strAddress.find(':')));
}

// Header, payload and text tail must fit; -1 when they do not (nothing written).
int PutTextSentence(unsigned char* pBuf, int nCapacity, const std::string& strHeader,
                    const CExByteArray& payload, int nTail) {
    const long long need = static_cast<long long>(strHeader.size()) + payload.GetSize() + nTail;
    if (need > nCapacity)
        return -1;
    std::memcpy(pBuf, strHeader.data(), strHeader.size());
    if (payload.GetSize() > 0)
        std::memcpy(pBuf + strHeader.size(), payload.GetData(), static_cast<size_t>(payload.GetSize()));
    return static_cast<int>(strHeader.size()) + payload.GetSize();
}

// The $TTCA header of a data sentence; the display text is the header and the payload text.
std::string SentenceHeader(EFraming eFraming, int nSeq, const std::string& strAddress, int n) {
    if (eFraming == EFraming::CstSentence)
        return FormatText("$TTCA,1,%s,1,0,%d,", strAddress.c_str(), n);
    return FormatText("$TTCA,%d,1,%s,1,0,%d,", nSeq, strAddress.c_str(), n);
}

// The report text of a type-2 frame. %06X shows the whole address values, although the frame carries only
// their low 24 bits.
std::string TxsqDisplay(int nLocalId, int nDest, int n) {
    const unsigned nBytes = static_cast<unsigned>(n);
    return FormatText("$TXSQ%04X%06X%02X%06X%04X", nBytes + kTxsqOverhead, static_cast<unsigned>(nLocalId),
                      0x46u, static_cast<unsigned>(nDest), 8u * nBytes + 64u);
}

}  // namespace

std::string CBeiDouAcq::FormatSendMsg(unsigned char* pBuf, int& nLength, std::string strEntry, int nCapacity,
                                      CFrameResult* pResult) {
    CFrameResult result;
    SendEntry entry;
    if (!SplitSendEntry(strEntry, entry)) {
        if (pResult)
            *pResult = result;
        return strEntry;
    }
    const CExByteArray payload = PayloadBytes(entry);
    const int n = payload.GetSize();
    result.strAddress = entry.strAddress;
    result.nPayload = n;

    const int nSeq = m_nSendSeq;
    const int nDest = DestinationAddress(entry.strAddress);
    const CTerminalType& type = TerminalType(m_nTermType);
    const bool bText = type.eFraming != EFraming::TxsqFrame;
    const std::string strHeader =
        bText ? SentenceHeader(type.eFraming, nSeq, entry.strAddress, n) : std::string();
    int nBuilt = -1;
    if (pBuf && nCapacity > 0)
        nBuilt = bText ? PutTextSentence(pBuf, nCapacity, strHeader, payload, type.nTailLength)
                       : BuildTxsqFrame(pBuf, nCapacity, static_cast<uint32_t>(m_nLocalId),
                                        static_cast<uint32_t>(nDest), static_cast<uint32_t>(nSeq), false,
                                        payload.GetData(), n);
    if (nBuilt < 0) {
        // Too large for the caller's buffer: nothing written, the counter untouched.
        result.eResult = CFrameResult::TooLarge;
        if (pResult)
            *pResult = result;
        return strEntry;
    }
    if (type.eFraming != EFraming::CstSentence)
        m_nSendSeq = nextSeq(m_nSendSeq);
    nLength = nBuilt;
    AddTailToGram(pBuf, nLength);
    result.eResult = CFrameResult::Framed;
    if (pResult)
        *pResult = result;
    // The display shows the payload text as queued, up to any NUL as a printed text would.
    switch (type.eDisplay) {
        case EFrameDisplay::Sentence:
            return strHeader + entry.strPayload.c_str();
        case EFrameDisplay::TxsqFields:
            return TxsqDisplay(m_nLocalId, nDest, n);
        case EFrameDisplay::Entry:
            break;
    }
    return strEntry;
}

void CBeiDouAcq::AddTailToGram(unsigned char* pBuf, int& nLength) {
    if (!pBuf || nLength < 0)
        return;
    if (UsesTextTail(TerminalType(m_nTermType))) {
        pBuf[nLength++] = ',';
        // The checksum is the raw XOR byte through the comma; it may itself be a comma, CR or LF.
        pBuf[nLength] = xorBytes(pBuf, nLength);
        ++nLength;
        pBuf[nLength++] = 0x0D;
        pBuf[nLength++] = 0x0A;
    } else {
        pBuf[nLength] = xorBytes(pBuf, nLength);
        ++nLength;
    }
}
