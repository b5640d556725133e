// The lean host's parts.
#include "fuzz/support/FuzzHost.h"

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <utility>

#include "host/Channel.h"
#include "host/HostDatabase.h"
#include "host/Protocol.h"
#include "host/Station.h"

namespace fuzzhost {

void Require(bool bOk, const char* pszWhat) {
    if (bOk)
        return;
    // stderr is unbuffered, so the text is out before abort() ends the process, which runs no
    // destructors or exit handlers.
    std::fprintf(stderr, "invariant failed: %s\n", pszWhat);
    std::abort();
}

uint8_t ByteReader::U8() {
    // At the end the position stays put, so m_pos never passes m_n and Left() cannot wrap below
    // zero.
    return m_pos < m_n ? m_p[m_pos++] : 0;
}

uint16_t ByteReader::U16() {
    // The high byte is read in its own statement because the operands of | have no fixed order of
    // evaluation. Bytes 12 34 (hex) give 0x1234; a lone last byte 12 gives 0x1200.
    const uint16_t hi = U8();
    return static_cast<uint16_t>((hi << 8) | U8());
}

uint32_t ByteReader::U32() {
    // Again the first half is read on its own to fix the order: 00 01 02 03 gives 0x00010203.
    const uint32_t hi = U16();
    return (hi << 16) | U16();
}

Bytes ByteReader::Take(size_t n) {
    // Cutting n to what is left keeps the copy inside the input, so a length taken from the input
    // itself may be any value.
    if (n > Left())
        n = Left();
    Bytes b(m_p + m_pos, m_p + m_pos + n);
    m_pos += n;
    return b;
}

std::string ByteReader::TakeText(size_t n) {
    // The bytes pass unchanged, so the text may hold zeros and its size() is the only sure length.
    const Bytes b = Take(n);
    return std::string(b.begin(), b.end());
}

bool ScriptPort::Open() {
    if (m_bOpenFails)
        return false;
    m_bOpen = true;
    return true;
}

void ScriptPort::FeedView(const uint8_t* p, size_t n) {
    // There is one slot for a view, so a second feed before a receive would lose the first. Only
    // the pointer is kept, not the bytes.
    Require(m_pView == nullptr, "bytes to view are taken by a receive before the next are fed");
    m_pView = p;
    m_nView = n;
}

int ScriptPort::Receive(CExByteArray& buf) {
    // At most one chunk is handed over per call, so the cuts between chunks reach the channel as
    // the caller made them.
    if (m_pView) {
        // A view is delivered ahead of the queue, so queued chunks would be overtaken and the
        // stream would change its order.
        Require(m_input.empty(), "bytes to view are fed with nothing queued before them");
        buf.Add(m_pView, static_cast<int>(m_nView));
        m_pView = nullptr;
        m_nView = 0;
    } else if (!m_input.empty()) {
        const Bytes& chunk = m_input.front();
        buf.Add(chunk.data(), static_cast<int>(chunk.size()));
        // The chunk is a reference into the queue, so it may be dropped only after its bytes are
        // added to buf.
        m_input.pop_front();
    }
    // The scripted result is returned whether or not bytes were delivered, so a failing result can
    // come together with data.
    return m_nReceiveResult;
}

namespace {

unsigned char XorOf(const unsigned char* p, int n) {
    unsigned char x = 0;
    for (int i = 0; i < n; ++i) x ^= p[i];
    return x;
}

// Everything written ends in the tail of the terminal's type: the text tail (comma, XOR through it, CR LF)
// on types 0 and 1, else one byte that makes the XOR of the whole frame zero.
bool EndsInTail(int type, const unsigned char* p, int n) {
    // The XOR covers the first n - 3 bytes, the comma among them, and is compared with the byte
    // after them. The shortest write that passes is 2C 2C 0D 0A: a comma, its own XOR, CR and LF.
    if (type == 0 || type == 1)
        return n >= 4 && p[n - 4] == ',' && p[n - 2] == '\r' && p[n - 1] == '\n' &&
               XorOf(p, n - 3) == p[n - 3];
    // A last byte equal to the XOR of those before it cancels them: 01 02 03 passes, as 1 ^ 2 is
    // 3.
    return n >= 1 && XorOf(p, n) == 0;
}

}  // namespace

int ScriptPort::Write(const unsigned char* pData, int n) {
    // The size is checked first, as the tail check below indexes pData by n.
    Require(n >= 0 && n <= kMaxWrite, "a write no larger than the largest frame the module builds");
    Require(n == 0 || pData != nullptr, "a write of bytes has bytes");
    // A negative tail type turns this check off. Channel::Step sets the type before each pass,
    // while a port used without a Channel keeps -1.
    Require(n == 0 || m_nTailType < 0 || EndsInTail(m_nTailType, pData, n),
            "every write ends in its type's tail");
    // Counted before the hang-up is looked at, so a write that meets a vanished device is counted
    // too.
    ++m_nWrites;
    m_nWrittenBytes += n;
    // This works once: the flag is cleared and the port closed, so Handle() gives -1 until Open()
    // succeeds again.
    if (m_bHangUpOnWrite) {
        m_bHangUpOnWrite = false;
        m_bOpen = false;
        return 0;
    }
    return m_nWriteResult;
}

ProtocolCounts& Counts() {
    // One object serves the whole process. A new Channel does not reset it, so a run that needs
    // its own figures must compare the counts before and after.
    static ProtocolCounts c;
    return c;
}

int& BroadcastCopies() {
    // The Channel constructor sets this back to 1, so a run that wants another number must set it
    // after building its channel.
    static int n = 1;
    return n;
}

// The Channel constructor enters each row in the database under the channel's key. The protocol of
// S16 is left out of DefineProtocols, so no factory is registered for it here.
const StationSpec kStations[] = {
    {kAckStation, "S11", "654321:3", kTakeOdd},  // answers by ReturnAck; broadcast index 3
    {12, "S12", "1234567:0", kTakeAll},          // the broadcast address; index 0
    {13, "S13", "777", kHexText},                // no index: not in the broadcast
    {14, "S14", "88:160", kTakeOdd},             // index out of range
    {15, "S15", "", kTakeOdd},                   // no address text: its replies are dropped
    {16, "S16", "99:5", "MISSING"},              // a protocol the host does not know
};
const size_t kStationCount = sizeof kStations / sizeof kStations[0];

namespace {

// What each of the host's protocols does, told by its name once when the factories are registered.
enum class LeanKind { TakeAll, TakeOdd, Decline, HexText, Broadcast };

// One class plays each of the protocols, and m_kind picks the part. A method that has no role for
// its kind returns an empty text or adds no bytes.
class LeanProtocol : public CProtocol {
public:
    explicit LeanProtocol(LeanKind kind) : m_kind(kind) {}

    // The parameter goes out low byte first and stops at its highest non-zero byte: 0x0102 adds
    // 02, then 01.
    std::string PrepareCommand(CExByteArray& data, uint32_t dwParam) override {
        // A zero parameter prepares nothing: the module gives such a command up.
        for (uint32_t v = dwParam; v != 0; v >>= 8) data.Add(static_cast<unsigned char>(v));
        return "prepared";
    }
    // The copies are laid end to end, so 12 copies of a 40-byte bitmap make a payload of 480
    // bytes.
    std::string BuildBroadcast(CExByteArray& payload, int n, const unsigned char* pBitmap) override {
        if (m_kind != LeanKind::Broadcast)
            return {};
        for (int i = 0; i < BroadcastCopies(); ++i) payload.Add(pBitmap, n);
        return "heard";
    }
    std::string BuildRelay(std::list<CRelayPacket*>& packets, std::list<CRelayData*>& data, int) override {
        if (m_kind != LeanKind::HexText)
            return {};
        // Each data item becomes one new packet with a copy of its bytes. The packets are left to
        // the caller as raw pointers; the items in data stay untouched.
        for (const CRelayData* d : data) {
            auto* p = new CRelayPacket;
            p->m_Data = d->m_Data;
            p->m_strDesc = "relay";
            packets.push_back(p);
        }
        return "relay";
    }
    void TextToBytes(const std::string& strText, CExByteArray& out) override {
        // TakeAll alone uses the base class's TextToBytes; the other kinds, not just HexText, go
        // through StringToBin.
        if (m_kind == LeanKind::TakeAll)
            CProtocol::TextToBytes(strText, out);
        else
            CProtocol::StringToBin(strText, out);
    }
    int DecodeFrame(CExByteArray& input, CExByteArray&, CExByteArray& frame) override {
        // The size is tested before input[0] is read, so an empty input is not taken. With TakeOdd
        // a first byte of 0x01 is taken and 0x02 is not.
        const bool bTakes = m_kind == LeanKind::TakeAll ||
                            (m_kind == LeanKind::TakeOdd && input.GetSize() > 0 && (input[0] & 1));
        if (bTakes)
            frame.Add(input.GetData(), input.GetSize());
        return frame.GetSize();
    }
    int HandleFrame(CExByteArray& frame, CVRXAcqThread* pThread) override {
        // Counted ahead of the early return, so messages that get no answer are in the count as
        // well.
        ++Counts().nTaken;
        if (m_kind != LeanKind::TakeOdd || !pThread)
            return 1;
        // The state may have been removed by SetStatePresent; the answer below does not depend on
        // it.
        if (CRTUState* pState = CRTUState::GetRTUState(kAckStation)) {
            pState->m_tmLastData = CDateTime::GetCurrentTime();
            pState->m_nChannelNo = pThread->GetChannelNo();
            pState->m_strChannelName = pThread->GetChannelName();
        }
        // The definition returned belongs to this method, which deletes it once ReturnAck is done
        // with it.
        if (CRTUDef* pDef = CRTUDefRT::GetRTUDefRT(kAckStation)) {
            ++Counts().nAcks;
            pThread->ReturnAck(frame.GetData(), frame.GetSize() > 32 ? 32 : frame.GetSize(), pDef);
            delete pDef;
        }
        return 1;
    }

private:
    LeanKind m_kind;
};

void DefineProtocols() {
    static std::once_flag once;
    // Registration is done once per process, however many channels are built one after another.
    std::call_once(once, [] {
        const std::pair<const char*, LeanKind> kinds[] = {{kTakeAll, LeanKind::TakeAll},
                                                          {kTakeOdd, LeanKind::TakeOdd},
                                                          {kDecline, LeanKind::Decline},
                                                          {kHexText, LeanKind::HexText},
                                                          {kBroadcastProtocol, LeanKind::Broadcast}};
        // The init-capture copies kind into the factory, which outlives this loop and its array.
        for (const auto& [name, kind] : kinds)
            CProtocol::RegisterFactory(name, [kind = kind](CRTUDef*) { return new LeanProtocol(kind); });
    });
}

}  // namespace

Channel::Channel(const std::string& param2, const std::string& param1,
                 const std::vector<std::string>& protocols, const std::vector<std::string>& relayProtocols) {
    // Protocols, clock, database records, port and sink are all in place before Initialize runs at
    // the end.
    DefineProtocols();
    InstallClock(&m_clock);
    CHostDatabase& db = CHostDatabase::Instance();
    db.Clear();
    BroadcastCopies() = 1;
    m_def.m_strParam1 = param1;
    m_def.m_strParam2 = param2;
    m_def.m_strProtocolGroup = "fz.protocols";
    m_def.m_strRelayGroup = "fz.relay";
    // The same key names the channel record and the stations' call sets, and is kept so that
    // SetDefinitionPresent can find the record again.
    m_strKey = CCommChannel::GetName(kChannelNo, kChannelName, 0);
    const std::string& key = m_strKey;
    db.SetChannel(key, m_def);
    db.SetGroup(m_def.m_strProtocolGroup, protocols);
    db.SetGroup(m_def.m_strRelayGroup, relayProtocols);
    for (const StationSpec& s : kStations) {
        CHostDatabase::Station st;
        st.nStationNo = s.nNo;
        st.strName = s.pszName;
        st.callSets[key] = {s.pszProtocol, s.pszAddress};
        db.SetStation(st);
    }
    m_pCh = std::make_unique<CBeiDouAcq>();
    m_pCh->SetChannel(kChannelNo, kChannelName);
    m_pCh->SetPort(m_pPort);
    m_pCh->SetReportSink(&m_sink);
    Require(m_pCh->Initialize(), "Initialize returns true");
}

Channel::~Channel() {
    // The channel is destroyed first, while the database and clock it may still use are there. The
    // clock is uninstalled last, before the member m_clock goes.
    m_pCh.reset();
    CHostDatabase::Instance().Clear();
    InstallClock(nullptr);
}

void Channel::Step() {
    // Taken afresh for each pass, so that writes are judged by the type the channel has when the
    // pass begins.
    m_pPort->m_nTailType = m_pCh->m_nTermType;
    const bool bWasClosed = m_pCh->m_hComm == -1;
    m_pCh->SingleStep();
    // A pass that found the port closed and could not reopen it ends before the trim.
    const bool bEndedAtPort = bWasClosed && m_pCh->m_hComm == -1;
    Require(bEndedAtPort || m_pCh->m_RecvBuf.GetSize() <= kMaxRecvBuf,
            "the receive buffer stays within its bound");
}

bool Channel::QueueCommand(int nKind, int nWait, int nStationNo, const std::string& strProtocol,
                           const std::string& strAddress, Bytes data, CDateTime tmDue) {
    auto* p = new CRTUCommand;
    p->m_nKind = nKind;
    p->m_nWait = nWait;
    p->m_nStationNo = nStationNo;
    p->m_strProtocol = strProtocol;
    // Empty data, or data starting with 0, gives a zero parameter, for which
    // LeanProtocol::PrepareCommand adds nothing.
    p->m_dwPrepareParam = data.empty() ? 0u : data[0];
    p->m_tmDue = tmDue;
    p->m_strAddress = strAddress;
    p->m_strDesc = "command";
    p->m_Data.Add(data.data(), static_cast<int>(data.size()));
    // The command is filled in before the lock is taken, so the lock covers just the limit check
    // and the insertion.
    std::lock_guard<std::mutex> lock(m_pCh->m_csCommand);
    // A host keeps its command list short; so do these runs, to keep memory bounded.
    if (m_pCh->m_CommandList.size() >= 32) {
        delete p;
        return false;
    }
    // From here the list owns the command, and RetireDispatched deletes it.
    m_pCh->m_CommandList.push_back(p);
    return true;
}

void Channel::RetireDispatched() {
    std::lock_guard<std::mutex> lock(m_pCh->m_csCommand);
    auto& list = m_pCh->m_CommandList;
    for (auto it = list.begin(); it != list.end();) {
        if ((*it)->m_nState != 4) {
            ++it;
            continue;
        }
        // The station number is read from the command, so this must come before the delete. A
        // station whose state is absent is passed over.
        if (CRTUState* pState = CRTUState::GetRTUState((*it)->m_nStationNo))
            pState->m_bCmdOutstanding = 0;
        delete *it;
        // erase() returns the element that follows, so the loop must not step forward here.
        it = list.erase(it);
    }
}

void Channel::SetDefinitionPresent(bool bPresent) {
    if (bPresent)
        CHostDatabase::Instance().SetChannel(m_strKey, m_def);
    else
        CHostDatabase::Instance().RemoveChannel(m_strKey);
}

void Channel::SetStatePresent(int nStationNo, bool bPresent) {
    if (bPresent)
        CHostDatabase::Instance().AddState(nStationNo);
    else
        CHostDatabase::Instance().RemoveState(nStationNo);
}

size_t Channel::Commands() {
    // Dispatched commands count too until RetireDispatched removes them.
    std::lock_guard<std::mutex> lock(m_pCh->m_csCommand);
    return m_pCh->m_CommandList.size();
}

}  // namespace fuzzhost
