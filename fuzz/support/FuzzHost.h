// A lean host for the fuzz targets, their replay driver, the benchmarks and the footprint check: a clock
// moved by hand, a scripted port, a counting report sink, a few protocols, and a reader of fuzz input.
// Nothing here records without bound, so a long run measures the channel and not the host.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/BeiDouAcq.h"
#include "host/Channel.h"
#include "host/Port.h"
#include "host/Report.h"
#include "link/ReceiveParsers.h"
#include "platform/Clock.h"

namespace fuzzhost {

using Bytes = std::vector<uint8_t>;

// The largest write the module can make: a send-list frame built in the command dispatch's 2000 bytes.
constexpr int kMaxWrite = 2000;
// The receive buffer's bound between passes.
constexpr int kMaxRecvBuf = kRecvBufMax;

// Stops the process with a message when an invariant fails (a crash to the fuzzer, a failure to the
// replay); unlike assert() it stays in every build type.
void Require(bool bOk, const char* pszWhat);

// Reads fuzz input front to back; past the end every read gives zeros or nothing.
class ByteReader {
public:
    ByteReader(const uint8_t* p, size_t n) : m_p(p), m_n(n) {}
    bool Empty() const { return m_pos >= m_n; }
    size_t Left() const { return m_n - m_pos; }
    uint8_t U8();
    uint16_t U16();
    uint32_t U32();
    // Up to n bytes.
    Bytes Take(size_t n);
    std::string TakeText(size_t n);
    Bytes Rest() { return Take(Left()); }

private:
    const uint8_t* m_p;
    size_t m_n;
    size_t m_pos = 0;
};

// Read by host threads too (ReturnAck takes the time): the readings are atomic, so that reading the clock,
// which every pass does several times, takes no lock.
class HandClock : public IClock {
public:
    CDateTime Now() override { return CDateTime::FromMilliseconds(m_nNowMs.load(std::memory_order_acquire)); }
    int64_t MonotonicMs() override { return m_nMonoMs.load(std::memory_order_acquire); }
    bool SetLocalTime(const CSystemTime&) override {
        std::lock_guard<std::mutex> lock(m_cs);
        ++m_nSettings;
        return m_bSetResult;
    }
    void AdvanceMs(int64_t ms) {
        m_nNowMs.fetch_add(ms, std::memory_order_acq_rel);
        m_nMonoMs.fetch_add(ms, std::memory_order_acq_rel);
    }
    // A setting of the wall clock: the monotonic reading stays.
    void StepMs(int64_t ms) { m_nNowMs.fetch_add(ms, std::memory_order_acq_rel); }
    void SetResult(bool bOk) {
        std::lock_guard<std::mutex> lock(m_cs);
        m_bSetResult = bOk;
    }

private:
    std::atomic<int64_t> m_nNowMs{CDateTime(2026, 12, 22, 10, 0, 0).GetTotalMilliseconds()};
    std::atomic<int64_t> m_nMonoMs{1000000000};
    std::mutex m_cs;
    bool m_bSetResult = true;
    long m_nSettings = 0;
};

// Each Receive delivers the next queued chunk; writes are checked against the frame bound and counted.
class ScriptPort : public IPort {
public:
    bool Open() override;
    void Close() override { m_bOpen = false; }
    bool IsOpen() const override { return m_bOpen; }
    int Handle() const override { return m_bOpen ? 5 : -1; }
    int Receive(CExByteArray& buf) override;
    int Write(const unsigned char* pData, int n) override;
    int GetState(unsigned& first, unsigned& second) override {
        first = 0;
        second = m_nStateSecond;
        return m_nStateResult;
    }

    void Feed(Bytes chunk) { m_input.push_back(std::move(chunk)); }
    // The next receive delivers these bytes, which the caller keeps until then; nothing may be queued.
    void FeedView(const uint8_t* p, size_t n);

    std::deque<Bytes> m_input;
    const uint8_t* m_pView = nullptr;
    size_t m_nView = 0;
    bool m_bOpen = false;
    bool m_bOpenFails = false;
    // When 0 or more: the terminal type whose tail every non-empty write must end in.
    int m_nTailType = -1;
    bool m_bHangUpOnWrite = false;  // the device vanishes during the next write
    int m_nReceiveResult = 1;
    int m_nWriteResult = 1;
    int m_nStateResult = 1;
    unsigned m_nStateSecond = 0;
    long m_nWrites = 0;
    long m_nWrittenBytes = 0;
};

class CountingSink : public IReportSink {
public:
    void OnReportMsg(const CVRXAcqThread&, int, int, int, const std::string& strText) override {
        ++m_nLines;
        m_nChars += static_cast<long>(strText.size());
    }
    void OnReportChState(const CVRXAcqThread&, int, CHisDB*, const std::string&) override { ++m_nStates; }

    long m_nLines = 0;
    long m_nChars = 0;
    long m_nStates = 0;
};

// Protocol names the host knows in these runs.
inline constexpr const char* kTakeAll = "TAKE";  // takes every message; counts it
inline constexpr const char* kTakeOdd =
    "ODD";  // takes messages whose first byte is odd, answers by ReturnAck
inline constexpr const char* kDecline = "NONE";  // never takes anything
inline constexpr const char* kHexText = "HEX";   // payload texts are hexadecimal (relay, replies)
inline constexpr const char* kBroadcastProtocol = "ZUVA/SP-VHF";

// Messages taken and acknowledgements asked for, across every channel of the process.
struct ProtocolCounts {
    long nTaken = 0;
    long nAcks = 0;
};
ProtocolCounts& Counts();

// How many copies of the 40-byte report bitmap the broadcast protocol makes its payload of; more than 11
// is more than a broadcast frame holds.
int& BroadcastCopies();

// The channel's number and name in every run, and the station that ODD answers.
constexpr int kChannelNo = 3;
inline constexpr const char* kChannelName = "FZ";
constexpr int kAckStation = 11;

// A configured channel on the hand clock and a script port, with stations and protocols in the host
// database. Only one may exist at a time: the clock and the database are the process's.
class Channel {
public:
    // param2/param1: the channel's parameter texts. The channel is built and initialised; the port is closed.
    explicit Channel(const std::string& param2, const std::string& param1 = "",
                     const std::vector<std::string>& protocols = {kTakeOdd, kTakeAll},
                     const std::vector<std::string>& relayProtocols = {kHexText});
    ~Channel();
    Channel(const Channel&) = delete;
    Channel& operator=(const Channel&) = delete;

    CBeiDouAcq& operator*() { return *m_pCh; }
    CBeiDouAcq* operator->() { return m_pCh.get(); }

    // One pass, checking the bounds the module promises.
    void Step();
    // One pass after queueing a chunk.
    void Step(Bytes chunk) {
        m_pPort->Feed(std::move(chunk));
        Step();
    }
    // The same for bytes the caller keeps, without a copy of its own: a benchmark's reads.
    void Step(const uint8_t* p, size_t n) {
        m_pPort->FeedView(p, n);
        Step();
    }

    // Host side: queue a command under the command lock, as a host thread does; false when the (bounded)
    // list was full.
    bool QueueCommand(int nKind, int nWait, int nStationNo, const std::string& strProtocol,
                      const std::string& strAddress, Bytes data, CDateTime tmDue);
    // Host side: take dispatched commands out of the list and clear their stations' outstanding flags.
    void RetireDispatched();
    size_t Commands();
    // Host side: the channel definition disappears from the database, or comes back.
    void SetDefinitionPresent(bool bPresent);
    // Host side: a station's live state disappears, or comes back.
    void SetStatePresent(int nStationNo, bool bPresent);

    HandClock m_clock;
    std::shared_ptr<ScriptPort> m_pPort = std::make_shared<ScriptPort>();
    CountingSink m_sink;

private:
    std::unique_ptr<CBeiDouAcq> m_pCh;
    std::string m_strKey;
    CCommChannel m_def;
};

// Stations on the channel: numbers, address texts (with station indexes for the broadcast), protocols.
struct StationSpec {
    int nNo;
    const char* pszName;
    const char* pszAddress;
    const char* pszProtocol;
};
extern const StationSpec kStations[];
extern const size_t kStationCount;

}  // namespace fuzzhost
