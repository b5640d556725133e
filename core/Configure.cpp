// Initialize: the channel's configuration from its two parameter texts.
#include <cstring>

#include "core/BeiDouAcq.h"
#include "core/TerminalTypes.h"
#include "core/TextUtil.h"
#include "host/Channel.h"

namespace {

// The number right after the first occurrence of the key; false when the key is absent.
bool FindNumber(const std::string& text, const char* key, int& value) {
    const size_t at = text.find(key);
    if (at == std::string::npos)
        return false;
    const size_t from = at + std::strlen(key);
    value = ReadDecimal(text.data() + from, text.size() - from);
    return true;
}

std::string TrimRight(std::string s) {
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n' ||
                          s.back() == '\v' || s.back() == '\f'))
        s.pop_back();
    return s;
}

}  // namespace

bool CBeiDouAcq::Initialize() {
    m_RecvBuf.RemoveAll();
    std::string line;
    CCommChannel* pDef = GetCommChannel(m_nChannelNo, m_strChannelName);
    if (pDef) {
        const std::string first = ToUpperAscii(pDef->m_strParam1);
        const size_t relay = first.find("RELAYNO:");
        if (relay != std::string::npos)
            m_strRelayNo = TrimRight(first.substr(relay + 8));

        const std::string second = ToUpperAscii(pDef->m_strParam2);
        int value = 0;
        if (FindNumber(second, "TYPE:", m_nTermType)) {
            // The own address starts as the number after the first colon of the text, which is the one of
            // "TYPE:" unless another key with a colon stands before it.
            const size_t colon = second.find(':');
            m_nLocalId = ReadDecimal(second.data() + colon + 1, second.size() - colon - 1);
        }
        line = TerminalType(m_nTermType).pszTypeLine;
        if (second.find("CHECKTIME") != std::string::npos)
            m_bCheckTime = true;
        if (FindNumber(second, "IFBRC:", value))
            m_bBroadcast = value != 0;
        FindNumber(second, "SENDFREQ:", m_nSendFreq);
        if (FindNumber(second, "BRCTIME:", m_nBrcTime))
            m_bBroadcast = true;
        FindNumber(second, "OFFSET:", m_nOffset);
        if (m_nBrcTime <= 0)
            m_nBrcTime = 20;
        if (m_nBrcTime >= 150)
            m_nBrcTime = 150;
        FindNumber(second, "BRCTRY:", m_nBrcTry);
        if (m_nBrcTry < 1)
            m_nBrcTry = 1;
        if (m_nBrcTry > 3)
            m_nBrcTry = 3;
        delete pDef;
    }
    ReportMsg(kReportChannel, 0, kDirInput, line);
    return true;
}
