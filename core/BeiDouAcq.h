// CBeiDouAcq: the BEIDOU channel. One object per configured channel; the host runs it as an acquisition
// thread (Initialize once, then SingleStep over and over).
#pragma once

#include <climits>
#include <cstdint>
#include <deque>
#include <string>
#include <vector>

#include "host/AcqThread.h"
#include "host/ByteArray.h"
#include "link/ReceiveGuard.h"
#include "platform/DateTime.h"
#include "platform/Export.h"
#include "platform/RuntimeClass.h"

class CRTUDef;

// Beside each send-list entry: the station and the host command it came from (0 when none).
struct CSendEntryInfo {
    int nStationNo = 0;
    uint64_t nCommandId = 0;
};

// What FormatSendMsg made of an entry.
struct CFrameResult {
    enum Result { Framed, NotAnEntry, TooLarge };
    Result eResult = NotAnEntry;
    std::string strAddress;  // the entry's address text (when it had two commas)
    int nPayload = 0;        // payload bytes after conversion (when it had two commas)
};

class VRX_EXPORT CBeiDouAcq : public CVRXAcqThread {
public:
    CBeiDouAcq();
    explicit CBeiDouAcq(void* pParentWnd);
    ~CBeiDouAcq() override;

    // Factories: by the registered kind, and by class name.
    static CVRXAcqThread* CreateNew(void* pParentWnd);
    static CObject* CreateObject();
    static const CRuntimeClass classCBeiDouAcq;

    // Framework slots.
    const CRuntimeClass* GetRuntimeClass() const override;
    void Serialize() override {}
    void AssertValid() const override {}
    void Dump() const override {}

    // Host base slots.
    void SingleStep() override;
    bool Initialize() override;
    int ReturnAck(unsigned char* pData, int nLength, CRTUDef* pDef) override;
    void SendRelayData() override;
    void SendBufferData() override;
    void AddBufferData(CExByteArray& data, CDateTime tmDue, std::string strDesc, int nStationNo) override;

    // CST-family receive.
    void CheckCSTDataOut();
    void CheckStaAndSendMsg();
    // CSCT-family receive.
    void CheckCSCTDataOut();
    void CheckCSCTInfo();
    void CheckCSCTime();
    // RI-family receive.
    void CheckRIDataOut();
    void CheckRIReCertify();
    void CheckRITime();

    // Offers one station message to the channel's protocols.
    void ProcessData(CExByteArray& data);
    // Host commands and the paced sending of the send list.
    void SendCommand();
    // Appends an entry to the send list, dropping the oldest when the list is full.
    void QueueSendEntry(std::string strEntry, const CSendEntryInfo& info = {});
    // Drops the oldest entries beyond kMaxSendList, each with a report line and a notice. Entries are queued
    // with the command or relay lock held, so the notices wait in m_HeldNotices for TellHeldNotices, which
    // the send pacing calls holding no lock.
    void BoundSendList();
    void TellHeldNotices();
    // The send list holds at most this many entries.
    static constexpr size_t kMaxSendList = 1000;

    // The pacing shared by the send list, the buffered replies and the broadcasts: true when more than
    // m_nSendFreq seconds have passed since the last transmission, measured on the monotonic reading.
    bool SendSpacingPassed();
    // Notes a transmission attempt now.
    void NoteSend();
    // Failed writes are reported the first time, then at most every kWriteFailReportSeconds, and once
    // when a write succeeds again.
    void NoteWriteFailed(const std::string& strWhat);
    void NoteWriteSucceeded();
    static constexpr int kWriteFailReportSeconds = 600;
    // A notice of this channel's terminal, its family and own address filled in.
    CChannelNotice NewNotice(int nKind) const;
    // The host's key of this channel, asked for with every message: made again only when the channel's
    // number or name changed.
    const std::string& ChannelKey() const;

    // Frames a send-list entry into pBuf (nCapacity bytes) and returns its display text. nLength is in/out:
    // the caller sets it to 0 and writes pBuf[0, nLength) afterwards. An entry with fewer than two commas, or
    // whose sentence or frame would not fit, leaves pBuf and nLength alone; pResult tells the cases apart.
    std::string FormatSendMsg(unsigned char* pBuf, int& nLength, std::string strEntry, int nCapacity,
                              CFrameResult* pResult = nullptr);
    // Appends the configured type's tail at pBuf[nLength]; the caller leaves room for 4 bytes.
    void AddTailToGram(unsigned char* pBuf, int& nLength);

    // Terminal control and test sentences.
    void WriteQSTA();
    void QueryCSCTInfo();
    void QueryCSCTime();
    void SendCertification();
    void WriteAckToWx();
    void SendSelfPack();
    void SendTestBroadCast();
    void TestGetData();
    void TestSaveChannelLog();

    // Station report broadcast and its daily log.
    void SendBroadCast();

    // Own fields, in declaration order.
    CExByteArray m_RecvBuf;
    int m_nLastMinute;
    int m_nBeam;
    int m_nSendSeq;
    // Send list: touched only on the channel's thread. The host calls SendRelayData on that thread between
    // passes, so the list needs no lock.
    std::deque<std::string> m_SendList;
    CDateTime m_tmLastSend;
    CDateTime m_tmLastBroadcast;
    CDateTime m_tmLastTimeQuery;
    CDateTime m_tmLastInfo;
    int m_nTermType;
    int m_nLocalId;
    int m_nBroadcastId;
    bool m_bCheckTime;
    bool m_bBroadcast;
    int m_nBrcTime;
    int m_nOffset;
    int m_nBrcTry;
    int m_nBrcCount;
    int m_nSendFreq;
    bool m_bChDown;
    std::string m_strRelayNo;
    CDateTime m_tmLastRelay;
    // Line-fault state of the receive side: checksum watches and the suspect zone.
    CReceiveGuard m_Guard;
    // Texts the receive side formats for every message, kept so that their storage is reused.
    std::string m_strHexText;
    std::string m_strReportText;
    std::string m_strHeaderText;

    // Where each send-list entry came from, aligned with the list from its back: entries put into the list
    // without QueueSendEntry have none.
    std::deque<CSendEntryInfo> m_SendListInfo;
    // The monotonic reading of the last transmission attempt (kNever before the first), and the value of
    // m_tmLastSend written with it: a different value was set from outside and is taken as that long ago.
    static constexpr int64_t kNever = INT64_MIN;
    int64_t m_nLastSendMs;
    CDateTime m_tmLastSendNoted;
    // Replies and send-list entries take turns when both wait.
    bool m_bLastSendWasReply;
    // Buffered replies are served oldest first: each station's reply carries the order of the first reply
    // for it still unsent.
    uint64_t m_nReplyOrder;
    // Notices of replaced replies, made on whatever thread replaced them and told on the channel's thread;
    // under the buffer lock.
    std::vector<CChannelNotice> m_ReplacedReplies;
    // The monotonic reading of the last information or time report (kNever before the first), and the
    // value of m_tmLastInfo noted with it.
    int64_t m_nLastInfoMs;
    CDateTime m_tmLastInfoNoted;
    std::vector<CChannelNotice> m_HeldNotices;
    int m_nWriteFailures;
    int64_t m_nLastWriteFailReportMs;
    bool m_bLogFailureReported;
    // Storage that every inbound dispatch reuses, so that a message needs no allocation of its own: the copy
    // of the message bytes, the notice that announces it, the list the protocol names are read into, and the
    // frame and spare bytes each protocol decodes into. All are emptied before use.
    CExByteArray m_InboundMessage;
    CChannelNotice m_InboundNotice;
    std::vector<std::string> m_ProtocolNames;
    CExByteArray m_DecodedFrame;
    CExByteArray m_DecodedSpare;
    // The channel key and the number and name it was made of.
    mutable std::string m_strChannelKey;
    mutable int m_nKeyChannelNo = 0;
    mutable std::string m_strKeyChannelName;

private:
    void SetStartingValues();
    void AlignSendListInfo();
};

// The module's entry: registers the channel kind "BEIDOU".
extern "C" VRX_EXPORT void VRXLibInit();
