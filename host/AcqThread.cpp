// CVRXAcqThread: port access through the attached port, reports through the attached sink.
#include "host/AcqThread.h"

#include <atomic>

namespace {
// Fallback for channels that have no sink of their own. It is atomic because one thread may store
// it while channel threads load it, and nothing here deletes the sink it points to.
std::atomic<IReportSink*> g_pDefaultSink{nullptr};
}

void CVRXAcqThread::SetDefaultReportSink(IReportSink* pSink) {
    g_pDefaultSink.store(pSink);
}

// Takes none of the three locks, so no other thread may still be using the lists or the map when
// the channel is destroyed.
CVRXAcqThread::~CVRXAcqThread() {
    // Whatever the host's lists still hold goes with the channel.
    for (CRTUCommand* p : m_CommandList) delete p;
    m_CommandList.clear();
    for (CRelayData* p : m_RelayDataList) delete p;
    m_RelayDataList.clear();
    for (CRelayPacket* p : m_RelayPacketList) delete p;
    m_RelayPacketList.clear();
    for (auto& kv : m_BufferMap) delete kv.second;
    m_BufferMap.clear();
}

void CVRXAcqThread::ReOpenComm() {
    // A port that is already open is kept and only its handle is fetched again; Open runs only
    // when IsOpen is false.
    if (m_pPort && (m_pPort->IsOpen() || m_pPort->Open())) {
        m_hComm = m_pPort->Handle();
    } else {
        m_hComm = -1;
    }
}

int CVRXAcqThread::ReturnAck(unsigned char*, int, CRTUDef*) {
    return 0;
}

// The new entry belongs to the list, and the destructor deletes it if it is still there. The count
// is read under the same lock as the push, so with two entries waiting the call returns 3.
int CVRXAcqThread::AddRelayString(int nStationNo, const std::string& strText) {
    auto* p = new CRelayData;
    p->m_nStationNo = nStationNo;
    p->m_Data.Add(reinterpret_cast<const unsigned char*>(strText.data()), static_cast<int>(strText.size()));
    std::lock_guard<std::mutex> lock(m_csRelay);
    m_RelayDataList.push_back(p);
    return static_cast<int>(m_RelayDataList.size());
}

int CVRXAcqThread::AddString(const std::string&) {
    return 0;
}

void CVRXAcqThread::AddBufferData(CExByteArray&, CDateTime, std::string, int) {}

int CVRXAcqThread::ReceiveFromComm(CExByteArray& buf) {
    if (!m_pPort || m_hComm == -1)
        return 0;
    const int r = m_pPort->Receive(buf);
    // The port can close during the call. Setting the handle to -1 makes later reads and writes
    // return 0 at once and lets CChannelRunner::Pass notice the change.
    if (!m_pPort->IsOpen())
        m_hComm = -1;
    return r;
}

int CVRXAcqThread::WriteToComm(const unsigned char* pData, int nLength) {
    if (!m_pPort || m_hComm == -1)
        return 0;
    const int r = m_pPort->Write(pData, nLength);
    if (!m_pPort->IsOpen())
        m_hComm = -1;
    return r;
}

int CVRXAcqThread::GetCommChState(unsigned& first, unsigned& second) {
    // Cleared before the check, so the caller gets defined values even when the port is closed.
    first = second = 0;
    if (!m_pPort || m_hComm == -1)
        return 0;
    return m_pPort->GetState(first, second);
}

void CVRXAcqThread::CloseComm() {
    if (m_pPort)
        m_pPort->Close();
    m_hComm = -1;
}

void CVRXAcqThread::ReportMsg(int nKind, int nStation, int nDir, const std::string& strText) {
    // The channel's own sink wins. The default is loaded once into a local, so the null test and
    // the call use the same pointer even if another thread replaces it in between.
    IReportSink* p = m_pReportSink ? m_pReportSink : g_pDefaultSink.load();
    if (p)
        p->OnReportMsg(*this, nKind, nStation, nDir, strText);
}

void CVRXAcqThread::ReportChState(int nState, CHisDB* pDB, const std::string& strText) {
    IReportSink* p = m_pReportSink ? m_pReportSink : g_pDefaultSink.load();
    if (p)
        p->OnReportChState(*this, nState, pDB, strText);
}

void CVRXAcqThread::NotifyHost(const CChannelNotice& notice) {
    if (m_pObserver)
        m_pObserver->OnChannelNotice(*this, notice);
}
