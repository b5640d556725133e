// Station report broadcast: a bitmap of the stations heard in the current five-minute block, framed for the
// broadcast address, and its daily log.
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <vector>

#include "core/BeiDouAcq.h"
#include "core/GbkTexts.h"
#include "core/TerminalTypes.h"
#include "core/TextUtil.h"
#include "exchange/Outgoing.h"
#include "host/Channel.h"
#include "host/Protocol.h"
#include "host/Records.h"
#include "host/Station.h"
#include "link/TxsqFrame.h"

namespace {

constexpr int kBitmapLength = 40;  // two bits for each of 160 station indexes
constexpr int kMaxStationIndex = 159;
constexpr int kBroadcastFrameCapacity = 500;
constexpr const char kBroadcastProtocol[] = "ZUVA/SP-VHF";
constexpr const char kLogFolder[] = "TEXT";  // under the working directory

// The station index after the first ':' of an address text, or -1 when the station takes no part.
int StationIndex(const std::string& strAddress) {
    const size_t colon = strAddress.find(':');
    if (colon == std::string::npos)
        return -1;
    const int nIndex = ReadDecimal(strAddress.data() + colon + 1, strAddress.size() - colon - 1);
    return nIndex >= 0 && nIndex <= kMaxStationIndex ? nIndex : -1;
}

// Start of the report window: the minute rounded down to a multiple of 5, less the look-back.
CDateTime WindowStart(const CDateTime& now, int nOffsetSeconds) {
    const CDateTime block(now.GetYear(), now.GetMonth(), now.GetDay(), now.GetHour(),
                          now.GetMinute() - now.GetMinute() % 5, 0);
    return block - CDateTimeSpan::FromSeconds(nOffsetSeconds);
}

// Inverts the pair of every station heard in the window; false when nobody was heard.
bool MarkHeardStations(const CBeiDouAcq& ch, const CDateTime& tmStart, unsigned char* pBitmap) {
    const std::string& strChannelKey = ch.ChannelKey();
    bool bFound = false;
    std::vector<CObject*> stations;
    OutDBObj(4, "", stations);
    for (CObject* pObject : stations) {
        const auto* pDef = static_cast<const CRTUDef*>(pObject);
        if (!pDef)
            continue;
        std::string strProtocol, strAddress;
        pDef->GetCallSet(strChannelKey, strProtocol, strAddress);
        const int nIndex = StationIndex(strAddress);
        if (nIndex < 0)
            continue;
        const CRTUState* pState = CRTUState::GetRTUState(pDef->m_nStationNo);
        if (!pState)
            continue;
        const bool bHeard = tmStart <= pState->m_tmLastData &&
                            pState->m_strChannelName == ch.m_strChannelName &&
                            pState->m_nChannelNo == ch.m_nChannelNo;
        if (!bHeard)
            continue;
        // Two heard stations on one index cancel out; the mark counts them anyway.
        pBitmap[nIndex / 4] ^= static_cast<unsigned char>(0x03 << (2 * (nIndex % 4)));
        bFound = true;
    }
    DestroyObA(stations);
    return bFound;
}

// The frame without its tail in pBuf; false when it would not fit with the tail.
bool BuildBroadcastFrame(CBeiDouAcq& ch, const CExByteArray& payload, unsigned char* pBuf, int& nLength,
                         std::string& strDisplay) {
    const int n = payload.GetSize();
    const CTerminalType& type = TerminalType(ch.m_nTermType);
    const int nRoom = kBroadcastFrameCapacity - type.nTailLength;
    if (type.eFraming == EFraming::CsctSentence) {
        // The broadcast header carries the counter's low byte and does not advance it.
        const int nSeq = static_cast<int>(static_cast<unsigned>(ch.m_nSendSeq) % 256u);
        strDisplay = FormatText("$TTCA,%d,1,%d,2,0,%d,", nSeq, ch.m_nBroadcastId, n);
        const int nHeader = static_cast<int>(strDisplay.size());
        if (n > nRoom - nHeader)
            return false;
        std::memcpy(pBuf, strDisplay.data(), static_cast<size_t>(nHeader));
        if (n > 0)
            std::memcpy(pBuf + nHeader, payload.GetData(), static_cast<size_t>(n));
        nLength = nHeader + n;
        return true;
    }
    // BuildTxsqFrame leaves room for a one-byte tail; a longer tail takes the difference.
    const int nFrame = BuildTxsqFrame(pBuf, nRoom + 1, static_cast<uint32_t>(ch.m_nLocalId),
                                      static_cast<uint32_t>(ch.m_nBroadcastId),
                                      static_cast<uint32_t>(ch.m_nSendSeq), true, payload.GetData(), n);
    if (nFrame < 0)
        return false;
    ch.m_nSendSeq = nextSeq(ch.m_nSendSeq);
    nLength = nFrame;
    strDisplay = "$TXSQ" + CProtocol::BinToString(pBuf + kTxsqLength, nFrame - kTxsqLength);
    return true;
}

// Appends the day's log line when the host has logging on, creating the log folder when it is missing.
// False when the line could not be written.
bool LogBroadcast(const std::string& strDisplay, std::string& strPath) {
    const CDateTime now = CDateTime::GetCurrentTime();
    std::unique_ptr<CSysInfo> pInfo(GetSysInfo());
    if (!pInfo || !pInfo->m_nLogFlag)
        return true;
    strPath = FormatText("%s/%04d%02d%02d.TXT", kLogFolder, now.GetYear(), now.GetMonth(), now.GetDay());
    // The log keeps the CR LF line ends its files have always had, whatever the platform.
    const std::string strLine =
        FormatText(kFmtBroadcastLog, now.Format("%Y-%m-%d %H:%M:%S").c_str(), strDisplay.c_str()) + "\r\n";
    std::error_code error;
    std::filesystem::create_directories(kLogFolder, error);
    std::FILE* pFile = std::fopen(strPath.c_str(), "ab");
    if (!pFile)
        return false;
    const bool bWritten = std::fwrite(strLine.data(), 1, strLine.size(), pFile) == strLine.size();
    return std::fclose(pFile) == 0 && bWritten;
}

}  // namespace

void CBeiDouAcq::SendBroadCast() {
    unsigned char bitmap[kBitmapLength];
    std::memset(bitmap, 0xFF, sizeof bitmap);
    if (!MarkHeardStations(*this, WindowStart(CDateTime::GetCurrentTime(), m_nOffset), bitmap))
        return;
    std::unique_ptr<CProtocol> pProtocol(CProtocol::CreateNew(kBroadcastProtocol, nullptr));
    if (!pProtocol)
        return;
    CExByteArray payload;
    const std::string strText = pProtocol->BuildBroadcast(payload, kBitmapLength, bitmap);

    unsigned char frame[kBroadcastFrameCapacity];
    int nLength = 0;
    std::string strDisplay;
    if (!BuildBroadcastFrame(*this, payload, frame, nLength, strDisplay)) {
        ReportMsg(kReportChannel, 0, kDirOutput,
                  EntryTooLongText(std::to_string(m_nBroadcastId), payload.GetSize()));
        return;
    }
    AddTailToGram(frame, nLength);
    const bool bWritten = WriteToComm(frame, nLength) != 0;
    // The terminal spaces a broadcast like any other send, so the next paced send waits the interval.
    NoteSend();
    if (!bWritten) {
        // A broadcast that did not reach the terminal is neither reported as sent nor logged.
        ReportMsg(kReportChannel, 0, kDirOutput, FormatText(kFmtBroadcastWriteFailed, strDisplay.c_str()));
        return;
    }
    ReportMsg(kReportStation, 0, kDirOutput, strText);
    ReportMsg(kReportChannel, 0, kDirOutput, strDisplay);
    std::string strPath;
    if (LogBroadcast(strDisplay, strPath)) {
        m_bLogFailureReported = false;
    } else if (!m_bLogFailureReported) {
        // Once until a line is written again.
        m_bLogFailureReported = true;
        ReportMsg(kReportChannel, 0, kDirOutput, FormatText(kFmtBroadcastLogFailed, strPath.c_str()));
    }
}
