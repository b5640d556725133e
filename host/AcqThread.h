// CVRXAcqThread: the host's acquisition-thread base class that channel modules derive from.
// It supplies the port, the report sink and the three host-filled structures with their locks.
#pragma once

#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "host/ByteArray.h"
#include "host/Notice.h"
#include "host/Port.h"
#include "host/Records.h"
#include "host/Report.h"
#include "host/Station.h"
#include "platform/DateTime.h"
#include "platform/Export.h"
#include "platform/RuntimeClass.h"

class CRTUDef;
class CHisDB;

class VRX_EXPORT CVRXAcqThread : public CWinThread {
public:
    CVRXAcqThread() = default;
    explicit CVRXAcqThread(void* pParentWnd) : CWinThread(pParentWnd) {}
    ~CVRXAcqThread() override;

    // Virtual operations in the host's slot order; unmarked bodies here do nothing and are the module's.
    virtual void ReOpenComm();  // host: opens the port and sets the port handle
    virtual void SingleStep() {}
    virtual bool Initialize() { return true; }
    virtual int ReturnAck(unsigned char* pData, int nLength, CRTUDef* pDef);
    virtual int AddRelayString(int nStationNo, const std::string& strText);  // host
    virtual int AddString(const std::string& strText);                       // host
    virtual void SendString() {}                                             // host
    virtual void SendRelayData() {}
    virtual void SendBufferData() {}
    virtual void AddBufferData(CExByteArray& data, CDateTime tmDue, std::string strDesc, int nStationNo);
    // Tells the host what became of a message, an entry or a reply; forwards to the attached observer.
    virtual void NotifyHost(const CChannelNotice& notice);

    // Port access.
    int ReceiveFromComm(CExByteArray& buf);
    int WriteToComm(const unsigned char* pData, int nLength);
    int GetCommChState(unsigned& first, unsigned& second);
    void CloseComm();

    // Reporting.
    void ReportMsg(int nKind, int nStation, int nDir, const std::string& strText);
    void ReportChState(int nState, CHisDB* pDB, const std::string& strText);

    // Host side: attach the port and the report sink (the default sink when none is set).
    void SetPort(std::shared_ptr<IPort> pPort) { m_pPort = std::move(pPort); }
    IPort* GetPort() const { return m_pPort.get(); }
    void SetReportSink(IReportSink* pSink) { m_pReportSink = pSink; }
    void SetObserver(IChannelObserver* pObserver) { m_pObserver = pObserver; }
    static void SetDefaultReportSink(IReportSink* pSink);
    void SetChannel(int nChannelNo, const std::string& strChannelName) {
        m_nChannelNo = nChannelNo;
        m_strChannelName = strChannelName;
    }
    int GetChannelNo() const { return m_nChannelNo; }
    const std::string& GetChannelName() const { return m_strChannelName; }
    int GetCommHandle() const { return m_hComm; }

    int m_nChannelNo = 0;
    std::string m_strChannelName;
    int m_hComm = -1;  // -1 while the port is closed

    // Host commands, under the command lock.
    std::list<CRTUCommand*> m_CommandList;
    std::mutex m_csCommand;
    // Relay data (host-filled) and relay packets, both under the relay lock.
    std::list<CRelayData*> m_RelayDataList;
    std::list<CRelayPacket*> m_RelayPacketList;
    std::mutex m_csRelay;
    // Buffered replies keyed by station number, under the buffer lock.
    std::map<int, CBufferItem*> m_BufferMap;
    std::mutex m_csBuffer;

private:
    std::shared_ptr<IPort> m_pPort;
    IReportSink* m_pReportSink = nullptr;
    IChannelObserver* m_pObserver = nullptr;
};
