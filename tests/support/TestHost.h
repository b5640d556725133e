// The test host: a clock moved by hand, a scripted in-memory port, a report recorder, scripted protocols,
// and a fixture that builds a configured channel on top of them.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/BeiDouAcq.h"
#include "host/HostDatabase.h"
#include "host/Port.h"
#include "host/Protocol.h"
#include "host/Report.h"
#include "platform/Clock.h"

using Bytes = std::vector<uint8_t>;

// Bytes of a text, and bytes from hexadecimal digits ("24 54 58" or "245458").
Bytes B(const std::string& text);
Bytes FromHex(const std::string& hex);
// "24 54 58 ..." for failure messages.
std::string Hex(const Bytes& bytes);
std::string Hex(const unsigned char* p, int n);
Bytes Cat(std::initializer_list<Bytes> parts);
Bytes ToBytes(const CExByteArray& a);
std::string ToText(const Bytes& b);

// Set and Advance are time passing: the monotonic reading moves with the wall clock. Step moves the wall
// clock alone, as a clock setting or a daylight-saving change does.
class FakeClock : public IClock {
public:
    CDateTime Now() override;
    int64_t MonotonicMs() override;
    bool SetLocalTime(const CSystemTime& st) override;

    void Set(const CDateTime& t);
    void StepMs(int64_t ms);
    void StepSeconds(int64_t s) { StepMs(s * 1000); }
    void Set(int y, int mo, int d, int h, int mi, int s, int ms = 0) {
        Set(CDateTime(y, mo, d, h, mi, s, ms));
    }
    void AdvanceMs(int64_t ms);
    void AdvanceSeconds(int64_t s) { AdvanceMs(s * 1000); }

    std::vector<CSystemTime> Settings() const;
    bool m_bSetResult = true;

private:
    mutable std::mutex m_cs;
    CDateTime m_now{2026, 12, 22, 10, 0, 0};
    int64_t m_nMonoMs = 1000000000;
    std::vector<CSystemTime> m_settings;
};

// Scripted port: each Receive delivers the next queued chunk (or nothing), writes are recorded.
class MemoryPort : public IPort {
public:
    bool Open() override;
    void Close() override;
    bool IsOpen() const override { return m_bOpen; }
    int Handle() const override { return m_bOpen ? 7 : -1; }
    int Receive(CExByteArray& buf) override;
    int Write(const unsigned char* pData, int n) override;
    int GetState(unsigned& first, unsigned& second) override;

    // Queue one chunk for one Receive.
    void Feed(const Bytes& chunk) { m_input.push_back(chunk); }
    // All bytes written, concatenated.
    Bytes Written() const;
    void ClearWrites() { m_writes.clear(); }

    std::deque<Bytes> m_input;
    std::vector<Bytes> m_writes;
    bool m_bOpen = false;
    bool m_bOpenFails = false;
    int m_nReceiveResult = 1;  // returned by Receive (after appending the chunk, if any)
    int m_nWriteResult = 1;    // returned by Write; 0 simulates a failed write (still recorded)
    int m_nStateResult = 1;
    unsigned m_nStateSecond = 0;
    int m_nOpens = 0;
    int m_nCloses = 0;
    int m_nReceives = 0;
};

struct ReportLine {
    int nKind;
    int nStation;
    int nDir;
    std::string strText;
};

class ReportRecorder : public IReportSink {
public:
    void OnReportMsg(const CVRXAcqThread& thread, int nKind, int nStation, int nDir,
                     const std::string& strText) override;
    void OnReportChState(const CVRXAcqThread& thread, int nState, CHisDB* pDB,
                         const std::string& strText) override;

    std::vector<ReportLine> Lines() const;
    std::vector<std::string> Texts() const;
    std::vector<int> ChStates() const;
    bool Has(const std::string& text) const;
    void Clear();

private:
    mutable std::mutex m_cs;
    std::vector<ReportLine> m_lines;
    std::vector<int> m_states;
    std::vector<std::string> m_stateTexts;
};

// A protocol whose operations are test functions. Unset operations behave as the base protocol.
struct ProtocolScript {
    std::function<std::string(CExByteArray&, uint32_t)> prepare;
    std::function<std::string(CExByteArray&, int, const unsigned char*)> buildBroadcast;
    std::function<std::string(std::list<CRelayPacket*>&, std::list<CRelayData*>&, int)> buildRelay;
    std::function<std::string(CExByteArray&)> encode;
    std::function<void(const std::string&, CExByteArray&)> textToBytes;
    std::function<int(CExByteArray&, CExByteArray&, CExByteArray&)> decode;
    std::function<int(CExByteArray&, CVRXAcqThread*)> handle;
};

// Protocols known to the host for one test; records what happened to them.
class TestProtocols {
public:
    struct Event {
        std::string strProtocol;
        std::string strWhat;  // "create", "decode", "handle", "destroy", ...
        Bytes data;
    };

    static TestProtocols& Instance();
    void Define(const std::string& name, ProtocolScript script);
    // Clears definitions (unregistering them from the host) and events.
    void Reset();
    void Record(const std::string& name, const std::string& what, const Bytes& data = {});
    std::vector<Event> Events() const;
    std::vector<Event> Events(const std::string& what) const;
    int Live() const;  // created and not yet destroyed

    // Ready-made scripts.
    static ProtocolScript TakesAll();                           // every non-empty message: frame = message
    static ProtocolScript Declines();                           // never takes anything
    static ProtocolScript AcksEach(int nStationNo, Bytes ack);  // takes all and calls ReturnAck

private:
    mutable std::mutex m_cs;
    std::vector<std::string> m_names;
    std::vector<Event> m_events;
    int m_nLive = 0;
};

// A channel on the fake clock and a memory port, configured from two parameter texts.
class ChannelTest : public ::testing::Test {
protected:
    static constexpr int kChannelNo = 1;
    static constexpr const char* kChannelName = "BD1";

    void SetUp() override;
    void TearDown() override;

    // Defines the channel in the host database and builds, wires and initialises the object.
    // The port starts closed; the first pass opens it. Reports and writes of Initialize are cleared.
    CBeiDouAcq& MakeChannel(const std::string& param2, const std::string& param1 = "",
                            const std::vector<std::string>& protocols = {},
                            const std::vector<std::string>& relayProtocols = {}, int resendMinutes = 5);
    // Same, without a channel definition in the host.
    CBeiDouAcq& MakeChannelWithoutDefinition();
    std::string ChannelKey() const { return CCommChannel::GetName(kChannelNo, kChannelName, 0); }

    // A station with its call settings on this channel and a live state.
    void AddStation(int no, const std::string& name, const std::string& protocol, const std::string& address);

    // Runs one pass after queueing one chunk of input.
    void Pass(const Bytes& input);
    void Pass() { ch->SingleStep(); }
    // Feeds bytes straight into the receive buffer (no pass).
    void Append(const Bytes& b) { ch->m_RecvBuf.Add(b.data(), static_cast<int>(b.size())); }
    Bytes RecvBuf() const { return ToBytes(ch->m_RecvBuf); }

    FakeClock clock;
    std::shared_ptr<MemoryPort> port = std::make_shared<MemoryPort>();
    ReportRecorder reports;
    std::unique_ptr<CBeiDouAcq> ch;
    TestProtocols& protocols = TestProtocols::Instance();
};
