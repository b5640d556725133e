// The test host's parts.
#include "support/TestHost.h"

#include <cstdio>

// Provides what a channel runs on in tests: a clock moved by hand, a port fed from a queue, a
// recorder for reports, and protocols made of test functions. ChannelTest wires them together, and
// Pass queues a chunk and steps the channel once, after which the test reads what was recorded.
// The protocol registry and the host database outlive a single test, so the fixture clears both
// before and after. The clock, the recorder and the registry lock around their lists and return
// copies; the port has no lock.
Bytes B(const std::string& text) {
    return Bytes(text.begin(), text.end());
}

// Any character that is not a hex digit is skipped, even between the two digits of a byte, and an
// odd last digit is dropped: "2 4 5" gives the single byte 24.
Bytes FromHex(const std::string& hex) {
    Bytes out;
    int high = -1;
    for (char c : hex) {
        int v;
        if (c >= '0' && c <= '9')
            v = c - '0';
        else if (c >= 'A' && c <= 'F')
            v = c - 'A' + 10;
        else if (c >= 'a' && c <= 'f')
            v = c - 'a' + 10;
        else
            continue;
        if (high < 0) {
            high = v;
        } else {
            out.push_back(static_cast<uint8_t>(high * 16 + v));
            high = -1;
        }
    }
    return out;
}

std::string Hex(const unsigned char* p, int n) {
    std::string s;
    char b[4];
    for (int i = 0; i < n; ++i) {
        // The separator goes before every byte but the first, so there is no trailing space. Four
        // characters hold the space, two digits and the terminator.
        std::snprintf(b, sizeof b, i ? " %02X" : "%02X", p[i]);
        s += b;
    }
    return s;
}

std::string Hex(const Bytes& bytes) {
    return Hex(bytes.data(), static_cast<int>(bytes.size()));
}

Bytes Cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

Bytes ToBytes(const CExByteArray& a) {
    return Bytes(a.GetData(), a.GetData() + a.GetSize());
}

std::string ToText(const Bytes& b) {
    return std::string(b.begin(), b.end());
}

// FakeClock

CDateTime FakeClock::Now() {
    std::lock_guard<std::mutex> lock(m_cs);
    return m_now;
}

// Records the request and leaves m_now alone, so Now() does not follow a setting until the test
// moves the clock.
bool FakeClock::SetLocalTime(const CSystemTime& st) {
    std::lock_guard<std::mutex> lock(m_cs);
    m_settings.push_back(st);
    return m_bSetResult;
}

int64_t FakeClock::MonotonicMs() {
    std::lock_guard<std::mutex> lock(m_cs);
    return m_nMonoMs;
}

void FakeClock::Set(const CDateTime& t) {
    std::lock_guard<std::mutex> lock(m_cs);
    // Has to come before m_now is replaced, since the elapsed time is taken from the old value.
    // Going from 10:00:00 to 10:00:05 adds 5000 ms; an earlier time moves the monotonic reading
    // back.
    m_nMonoMs += (t - m_now).GetTotalMilliseconds();
    m_now = t;
}

void FakeClock::StepMs(int64_t ms) {
    std::lock_guard<std::mutex> lock(m_cs);
    m_now += CDateTimeSpan::FromMilliseconds(ms);
}

void FakeClock::AdvanceMs(int64_t ms) {
    std::lock_guard<std::mutex> lock(m_cs);
    m_now += CDateTimeSpan::FromMilliseconds(ms);
    m_nMonoMs += ms;
}

std::vector<CSystemTime> FakeClock::Settings() const {
    std::lock_guard<std::mutex> lock(m_cs);
    return m_settings;
}

// MemoryPort

bool MemoryPort::Open() {
    // Counts attempts, failed ones included.
    ++m_nOpens;
    if (m_bOpenFails)
        return false;
    m_bOpen = true;
    return true;
}

void MemoryPort::Close() {
    ++m_nCloses;
    m_bOpen = false;
}

int MemoryPort::Receive(CExByteArray& buf) {
    ++m_nReceives;
    if (!m_input.empty()) {
        // Copied, because pop_front destroys the element that front() refers to.
        const Bytes chunk = m_input.front();
        m_input.pop_front();
        buf.Add(chunk.data(), static_cast<int>(chunk.size()));
    }
    // The result does not depend on whether a chunk was queued; an idle receive shows only as an
    // unchanged buffer.
    return m_nReceiveResult;
}

int MemoryPort::Write(const unsigned char* pData, int n) {
    // A count of zero or less is kept as an empty entry, so the number of writes still matches the
    // number of calls.
    m_writes.emplace_back(pData, pData + (n > 0 ? n : 0));
    return m_nWriteResult;
}

int MemoryPort::GetState(unsigned& first, unsigned& second) {
    first = 0;
    second = m_nStateSecond;
    return m_nStateResult;
}

Bytes MemoryPort::Written() const {
    Bytes all;
    for (const Bytes& w : m_writes) all.insert(all.end(), w.begin(), w.end());
    return all;
}

// ReportRecorder

void ReportRecorder::OnReportMsg(const CVRXAcqThread&, int nKind, int nStation, int nDir,
                                 const std::string& strText) {
    std::lock_guard<std::mutex> lock(m_cs);
    m_lines.push_back({nKind, nStation, nDir, strText});
}

void ReportRecorder::OnReportChState(const CVRXAcqThread&, int nState, CHisDB*, const std::string& strText) {
    std::lock_guard<std::mutex> lock(m_cs);
    // States and texts are parallel lists: the same index belongs to the same report, which is why
    // both are filled and cleared together.
    m_states.push_back(nState);
    m_stateTexts.push_back(strText);
}

std::vector<ReportLine> ReportRecorder::Lines() const {
    std::lock_guard<std::mutex> lock(m_cs);
    return m_lines;
}

std::vector<std::string> ReportRecorder::Texts() const {
    std::lock_guard<std::mutex> lock(m_cs);
    std::vector<std::string> t;
    for (const auto& l : m_lines) t.push_back(l.strText);
    return t;
}

std::vector<int> ReportRecorder::ChStates() const {
    std::lock_guard<std::mutex> lock(m_cs);
    return m_states;
}

// Matches a whole line's text, not a part of it.
bool ReportRecorder::Has(const std::string& text) const {
    std::lock_guard<std::mutex> lock(m_cs);
    for (const auto& l : m_lines)
        if (l.strText == text)
            return true;
    return false;
}

void ReportRecorder::Clear() {
    std::lock_guard<std::mutex> lock(m_cs);
    m_lines.clear();
    m_states.clear();
    m_stateTexts.clear();
}

// Scripted protocols

namespace {

class ScriptedProtocol : public CProtocol {
public:
    ScriptedProtocol(std::string name, ProtocolScript script)
        : m_name(std::move(name)), m_script(std::move(script)) {
        // Uses m_name because the parameter has already been moved from. This entry and the one in
        // the destructor are what Live() counts.
        TestProtocols::Instance().Record(m_name, "create");
    }
    ~ScriptedProtocol() override { TestProtocols::Instance().Record(m_name, "destroy"); }

    std::string PrepareCommand(CExByteArray& data, uint32_t dwParam) override {
        TestProtocols::Instance().Record(m_name, "prepare");
        // With no function set, the call falls through to the base class; the broadcast, relay,
        // encode and text operations follow the same pattern.
        return m_script.prepare ? m_script.prepare(data, dwParam) : CProtocol::PrepareCommand(data, dwParam);
    }
    std::string BuildBroadcast(CExByteArray& payload, int n, const unsigned char* bitmap) override {
        TestProtocols::Instance().Record(m_name, "broadcast", Bytes(bitmap, bitmap + (n > 0 ? n : 0)));
        return m_script.buildBroadcast ? m_script.buildBroadcast(payload, n, bitmap)
                                       : CProtocol::BuildBroadcast(payload, n, bitmap);
    }
    std::string BuildRelay(std::list<CRelayPacket*>& packets, std::list<CRelayData*>& data,
                           int mode) override {
        TestProtocols::Instance().Record(m_name, "relay");
        return m_script.buildRelay ? m_script.buildRelay(packets, data, mode)
                                   : CProtocol::BuildRelay(packets, data, mode);
    }
    std::string EncodeCommand(CExByteArray& data) override {
        TestProtocols::Instance().Record(m_name, "encode", ToBytes(data));
        return m_script.encode ? m_script.encode(data) : CProtocol::EncodeCommand(data);
    }
    void TextToBytes(const std::string& text, CExByteArray& out) override {
        TestProtocols::Instance().Record(m_name, "textToBytes", B(text));
        if (m_script.textToBytes)
            m_script.textToBytes(text, out);
        else
            CProtocol::TextToBytes(text, out);
    }
    int DecodeFrame(CExByteArray& input, CExByteArray& spare, CExByteArray& frame) override {
        // Logged before the script runs, so the event holds the input as it arrived even if the
        // script changes it.
        TestProtocols::Instance().Record(m_name, "decode", ToBytes(input));
        // An unset decode or handle returns 0 here without calling the base class.
        return m_script.decode ? m_script.decode(input, spare, frame) : 0;
    }
    int HandleFrame(CExByteArray& frame, CVRXAcqThread* pThread) override {
        TestProtocols::Instance().Record(m_name, "handle", ToBytes(frame));
        return m_script.handle ? m_script.handle(frame, pThread) : 0;
    }

private:
    std::string m_name;
    ProtocolScript m_script;
};

}  // namespace

TestProtocols& TestProtocols::Instance() {
    // Built on first use and kept until the program ends, so definitions and events carry over
    // between tests unless Reset is called.
    static TestProtocols p;
    return p;
}

void TestProtocols::Define(const std::string& name, ProtocolScript script) {
    {
        std::lock_guard<std::mutex> lock(m_cs);
        m_names.push_back(name);
    }
    // Registered after the lock is released, so m_cs is not held during the call into the host.
    // The factory keeps its own copies of name and script and gives each protocol a copy; anything
    // a script captured by reference stays shared.
    CProtocol::RegisterFactory(name, [name, script](CRTUDef*) { return new ScriptedProtocol(name, script); });
}

void TestProtocols::Reset() {
    std::vector<std::string> names;
    {
        std::lock_guard<std::mutex> lock(m_cs);
        // Takes the names out under the lock so that the host can be called without it below.
        names.swap(m_names);
        m_events.clear();
        // A protocol still alive at this point would later count down from zero to -1, so its
        // owner should be destroyed first.
        m_nLive = 0;
    }
    for (const auto& n : names) CProtocol::UnregisterFactory(n);
}

void TestProtocols::Record(const std::string& name, const std::string& what, const Bytes& data) {
    std::lock_guard<std::mutex> lock(m_cs);
    m_events.push_back({name, what, data});
    if (what == "create")
        ++m_nLive;
    if (what == "destroy")
        --m_nLive;
}

std::vector<TestProtocols::Event> TestProtocols::Events() const {
    std::lock_guard<std::mutex> lock(m_cs);
    return m_events;
}

std::vector<TestProtocols::Event> TestProtocols::Events(const std::string& what) const {
    std::lock_guard<std::mutex> lock(m_cs);
    std::vector<Event> v;
    for (const auto& e : m_events)
        if (e.strWhat == what)
            v.push_back(e);
    return v;
}

int TestProtocols::Live() const {
    std::lock_guard<std::mutex> lock(m_cs);
    return m_nLive;
}

ProtocolScript TestProtocols::TakesAll() {
    ProtocolScript s;
    s.decode = [](CExByteArray& in, CExByteArray&, CExByteArray& frame) {
        frame.Add(in.GetData(), in.GetSize());
        // An empty message leaves an empty frame and returns 0, the same answer Declines gives.
        return frame.GetSize();
    };
    return s;
}

ProtocolScript TestProtocols::Declines() {
    ProtocolScript s;
    s.decode = [](CExByteArray&, CExByteArray&, CExByteArray&) { return 0; };
    return s;
}

ProtocolScript TestProtocols::AcksEach(int nStationNo, Bytes ack) {
    ProtocolScript s = TakesAll();
    s.handle = [nStationNo, ack](CExByteArray&, CVRXAcqThread* pThread) {
        // The definition belongs to this handler, which deletes it after use. An unknown station
        // gives null: no acknowledgement is sent, yet the frame still counts as handled with 1.
        CRTUDef* pDef = CRTUDefRT::GetRTUDefRT(nStationNo);
        if (pDef) {
            // The captured ack is const inside the lambda, so each call sends from a fresh,
            // writable copy.
            Bytes copy = ack;
            pThread->ReturnAck(copy.data(), static_cast<int>(copy.size()), pDef);
            delete pDef;
        }
        return 1;
    };
    return s;
}

// ChannelTest

void ChannelTest::SetUp() {
    InstallClock(&clock);
    CHostDatabase::Instance().Clear();
    protocols.Reset();
}

void ChannelTest::TearDown() {
    // The channel goes first, while the clock, the registry and the host database it was built on
    // are still in place; the clock is uninstalled last.
    ch.reset();
    protocols.Reset();
    CHostDatabase::Instance().Clear();
    InstallClock(nullptr);
}

CBeiDouAcq& ChannelTest::MakeChannel(const std::string& param2, const std::string& param1,
                                     const std::vector<std::string>& protocolNames,
                                     const std::vector<std::string>& relayProtocols, int resendMinutes) {
    CCommChannel def;
    def.m_strParam1 = param1;
    def.m_strParam2 = param2;
    def.m_strProtocolGroup = "group.protocols";
    def.m_strRelayGroup = "group.relay";
    def.m_nResendMinutes = resendMinutes;
    // The definition and both groups must be stored before the channel is built, because
    // Initialize runs inside the call at the end. An empty list still defines its group.
    CHostDatabase::Instance().SetChannel(ChannelKey(), def);
    CHostDatabase::Instance().SetGroup(def.m_strProtocolGroup, protocolNames);
    CHostDatabase::Instance().SetGroup(def.m_strRelayGroup, relayProtocols);
    return MakeChannelWithoutDefinition();
}

CBeiDouAcq& ChannelTest::MakeChannelWithoutDefinition() {
    // A second call replaces the channel but keeps the same port object, with its queued input and
    // counters.
    ch = std::make_unique<CBeiDouAcq>();
    ch->SetChannel(kChannelNo, kChannelName);
    ch->SetPort(port);
    ch->SetReportSink(&reports);
    // Follows the number, port and sink so that it finds them set; the two clears after it let a
    // test see only what its own passes cause.
    ch->Initialize();
    reports.Clear();
    port->ClearWrites();
    return *ch;
}

void ChannelTest::AddStation(int no, const std::string& name, const std::string& protocol,
                             const std::string& address) {
    CHostDatabase::Station st;
    st.nStationNo = no;
    st.strName = name;
    // Filed under this channel's key, which ties the station to it; the pair is protocol, then
    // address.
    st.callSets[ChannelKey()] = {protocol, address};
    CHostDatabase::Instance().SetStation(st);
}

void ChannelTest::Pass(const Bytes& input) {
    // Joins the end of the queue, and a Receive takes one chunk from the front, so chunks fed
    // earlier are delivered first. The channel must have been made before.
    port->Feed(input);
    ch->SingleStep();
}
