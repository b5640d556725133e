// CBeiDouAcq construction, destruction, factories, run-time class and the kind registration.
#include "core/BeiDouAcq.h"

#include <new>

#include "core/GbkTexts.h"
#include "host/Channel.h"

// Builds a BEIDOU channel in its idle state and makes it creatable in two ways. VRXLibInit
// registers CreateNew under the kind name, while the run-time class record carries CreateObject
// for creation by class name. Both constructors share SetStartingValues, and Initialize later
// overwrites some of those values from the configuration.
const CRuntimeClass CBeiDouAcq::classCBeiDouAcq{"CBeiDouAcq", "CVRXAcqThread", &CBeiDouAcq::CreateObject};

CBeiDouAcq::CBeiDouAcq() {
    SetStartingValues();
}

CBeiDouAcq::CBeiDouAcq(void* pParentWnd) : CVRXAcqThread(pParentWnd) {
    SetStartingValues();
}

void CBeiDouAcq::SetStartingValues() {
    // Matches no real minute, so the first pass to reach the minute tasks runs them.
    m_nLastMinute = -1;
    m_nBeam = -1;
    m_nSendSeq = 1;
    m_tmLastSend = CDateTime();
    m_tmLastBroadcast = CDateTime(1970, 1, 1, 12, 0, 0);
    m_tmLastTimeQuery = CDateTime::GetCurrentTime();
    m_tmLastInfo = CDateTime();
    m_nTermType = 0;
    m_nLocalId = 123456;
    m_nBroadcastId = 1234567;
    m_bCheckTime = false;
    m_bBroadcast = false;
    m_nBrcTime = 20;
    m_nOffset = 120;
    m_nBrcTry = 2;
    // Above the largest m_nBrcTry that Initialize allows (3), so no repeat goes out until a window
    // broadcast sets the count to 1.
    m_nBrcCount = 5;
    m_nSendFreq = 60;
    m_bChDown = false;
    m_tmLastRelay = CDateTime(1970, 1, 1, 12, 0, 0);
    // Makes the first SingleStep open the port.
    m_hComm = -1;
    m_nLastSendMs = kNever;
    m_tmLastSendNoted = m_tmLastSend;
    m_bLastSendWasReply = false;
    m_nReplyOrder = 0;
    m_nLastInfoMs = kNever;
    // Must follow m_tmLastInfo: equal values keep WatchChannelState from taking the starting value
    // for a report.
    m_tmLastInfoNoted = m_tmLastInfo;
    m_nWriteFailures = 0;
    m_nLastWriteFailReportMs = kNever;
    m_bLogFailureReported = false;
}

const std::string& CBeiDouAcq::ChannelKey() const {
    // An empty key is asked for again on every call.
    if (m_strChannelKey.empty() || m_nKeyChannelNo != m_nChannelNo ||
        m_strKeyChannelName != m_strChannelName) {
        m_strChannelKey = CCommChannel::GetName(m_nChannelNo, m_strChannelName, 0);
        m_nKeyChannelNo = m_nChannelNo;
        m_strKeyChannelName = m_strChannelName;
    }
    return m_strChannelKey;
}

CBeiDouAcq::~CBeiDouAcq() {
    m_RecvBuf.RemoveAll();
    CloseComm();
    m_SendList.clear();
    m_SendListInfo.clear();
    // Buffered replies that were never sent go with the channel.
    std::lock_guard<std::mutex> lock(m_csBuffer);
    // The map owns its replies.
    for (auto& kv : m_BufferMap) delete kv.second;
    m_BufferMap.clear();
}

CVRXAcqThread* CBeiDouAcq::CreateNew(void* pParentWnd) {
    // Gives null when memory runs out, instead of throwing std::bad_alloc for the object itself.
    return new (std::nothrow) CBeiDouAcq(pParentWnd);
}

CObject* CBeiDouAcq::CreateObject() {
    return new (std::nothrow) CBeiDouAcq();
}

const CRuntimeClass* CBeiDouAcq::GetRuntimeClass() const {
    return &classCBeiDouAcq;
}

extern "C" void VRXLibInit() {
    CChannelInfo::Register("BEIDOU", 1, "", kTextChannelKindName, &CBeiDouAcq::CreateNew);
}
