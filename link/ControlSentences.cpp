// Terminal control sentences (acknowledgement, status, information, time and identity queries) and the
// test aids (heartbeat, test broadcast, a canned terminal frame).
#include <cstring>
#include <string>

#include "core/BeiDouAcq.h"
#include "link/ByteOrder.h"
#include "link/TxsqFrame.h"

namespace {

// Control sentences before their tail.
constexpr const char kAckSentence[] = "$COSS,1";
constexpr const char kStatusQuery[] = "$QSTA,0";
constexpr const char kInfoQuery[] = "$HQYH,0,0";
constexpr const char kTimeQuery[] = "$HQSJ,0";

// Identity query frame before its tail: "$YHZL", length 16, a zero address, "#HQBJ".
constexpr unsigned char kIdentityQuery[] = {'$',  'Y',  'H', 'Z', 'L', 0x00, 0x10, 0x00,
                                            0x00, 0x00, '#', 'H', 'Q', 'B',  'J'};

// A $YHXX identity frame as the terminal sends it, for feeding the receive buffer by hand.
constexpr const char kTestTerminalFrame[] = "2459485858001E06F371235A4A5A54000400000000000000277400FA013E";

constexpr int kTestPatternSize = 50;

// Tails the bytes and writes them with one write.
void WriteWithTail(CBeiDouAcq& ch, unsigned char* pBuf, int nLength) {
    ch.AddTailToGram(pBuf, nLength);
    ch.WriteToComm(pBuf, nLength);
}

void WriteControl(CBeiDouAcq& ch, const char* pszSentence) {
    unsigned char buf[100];
    const int n = static_cast<int>(std::strlen(pszSentence));
    std::memcpy(buf, pszSentence, static_cast<size_t>(n));
    WriteWithTail(ch, buf, n);
}

// Upper-case hexadecimal digit value: the code less '0', less 7 more for 'A' to 'F'.
unsigned char HexDigit(char c) {
    int v = c - '0';
    if (v >= 10)
        v -= 7;
    return static_cast<unsigned char>(v);
}

}  // namespace

void CBeiDouAcq::WriteQSTA() {
    WriteControl(*this, kStatusQuery);
}

void CBeiDouAcq::QueryCSCTInfo() {
    WriteControl(*this, kInfoQuery);
}

void CBeiDouAcq::QueryCSCTime() {
    WriteControl(*this, kTimeQuery);
}

void CBeiDouAcq::WriteAckToWx() {
    WriteControl(*this, kAckSentence);
}

void CBeiDouAcq::SendCertification() {
    unsigned char buf[100];
    std::memcpy(buf, kIdentityQuery, sizeof kIdentityQuery);
    WriteWithTail(*this, buf, static_cast<int>(sizeof kIdentityQuery));
}

void CBeiDouAcq::SendSelfPack() {
    // The frame of a data message without its message block, addressed to the terminal itself.
    unsigned char buf[100];
    std::memcpy(buf, "$TXSQ", 5);
    putBe16(buf + kTxsqLength, 26);
    putBe24(buf + kTxsqLocal, static_cast<uint32_t>(m_nLocalId));
    buf[kTxsqMark] = 0x46;
    putBe24(buf + kTxsqDest, static_cast<uint32_t>(m_nLocalId));
    putBe16(buf + kTxsqBits, 72);
    std::memcpy(buf + 16, "HEARTBEAT", 9);
    WriteWithTail(*this, buf, 25);
    ReportMsg(kReportChannel, 0, kDirOutput, "Send Heartbeart");
}

void CBeiDouAcq::SendTestBroadCast() {
    unsigned char pattern[100] = {};
    std::memset(pattern, 'T', kTestPatternSize);
    unsigned char buf[100];
    // This frame carries its sequence least significant byte first.
    const int n = BuildTxsqFrame(buf, sizeof buf, static_cast<uint32_t>(m_nLocalId),
                                 static_cast<uint32_t>(m_nBroadcastId), static_cast<uint32_t>(m_nSendSeq),
                                 true, pattern, kTestPatternSize);
    m_nSendSeq = nextSeq(m_nSendSeq);
    WriteWithTail(*this, buf, n);
    ReportMsg(kReportChannel, 0, kDirOutput,
              std::string(reinterpret_cast<const char*>(pattern), kTestPatternSize));
}

void CBeiDouAcq::TestGetData() {
    constexpr int nBytes = (sizeof kTestTerminalFrame - 1) / 2;
    unsigned char frame[nBytes];
    for (int i = 0; i < nBytes; ++i)
        frame[i] = static_cast<unsigned char>(HexDigit(kTestTerminalFrame[2 * i]) << 4 |
                                              HexDigit(kTestTerminalFrame[2 * i + 1]));
    m_RecvBuf.Add(frame, nBytes);
}

void CBeiDouAcq::TestSaveChannelLog() {}
