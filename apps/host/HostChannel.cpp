// CHostChannel: creation, port check, thread, simulated terminal, and the channel state the host keeps.
#include "apps/host/HostChannel.h"

#include <pthread.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>

#include "apps/host/Recorder.h"
#include "host/AcqThread.h"
#include "platform/DateTime.h"

// The channel's port as the host watches it: every received byte passes through, and a CST-family status
// sentence is noted, since types 0 and 3 never report their channel state themselves.
class CHostChannel::CWatchedPort : public IPort {
public:
    // Shares ownership of the serial port with CHostChannel, which needs the same object for its
    // settings and fault texts.
    explicit CWatchedPort(std::shared_ptr<CSerialPort> port) : m_port(std::move(port)) {}
    bool Open() override { return m_port->Open(); }
    void Close() override { m_port->Close(); }
    bool IsOpen() const override { return m_port->IsOpen(); }
    int Handle() const override { return m_port->Handle(); }
    int Write(const unsigned char* p, int n) override {
        const int r = m_port->Write(p, n);
        if (r > 0)  // success, not a count
            m_bytesOut += static_cast<uint64_t>(n);
        return r;
    }
    int GetState(unsigned& a, unsigned& b) override { return m_port->GetState(a, b); }
    int Receive(CExByteArray& buf) override {
        // Receive adds to a buffer that may already hold bytes, so the size before the call marks
        // where the new ones begin. Just those are counted and searched; otherwise old bytes would
        // count twice.
        const int before = buf.GetSize();
        const int r = m_port->Receive(buf);
        if (buf.GetSize() > before)
            m_bytesIn += static_cast<uint64_t>(buf.GetSize() - before);
        if (buf.GetSize() > before &&
            m_status.Feed(buf.GetData() + before, static_cast<size_t>(buf.GetSize() - before)))
            m_lastStatusMs = NowMs();
        return r;
    }
    // Atomic because the channel's thread writes these while Status may read them from another
    // thread. 0 means that no status sentence has been seen yet.
    std::atomic<int64_t> m_lastStatusMs{0};
    std::atomic<uint64_t> m_bytesIn{0}, m_bytesOut{0};

private:
    std::shared_ptr<CSerialPort> m_port;
    CHeaderWatch m_status{"$TSTA"};
};

// Searches the new bytes and, apart from them, the seam between the last read and this one. With
// "$TSTA" (6 characters) up to 5 bytes are kept: after a read ending in "$TS", the next one
// starting "TA," makes the seam contain "$TSTA". The kept tail is shorter than the header, so a
// header already reported is not found again in it. The header must not be empty.
bool CHeaderWatch::Feed(const unsigned char* p, size_t n) {
    const size_t keep = m_strHeader.size() - 1;
    std::string seam = m_strTail;
    seam.append(reinterpret_cast<const char*>(p), std::min(n, keep));
    const bool bSaw =
        seam.find(m_strHeader) != std::string::npos || memmem(p, n, m_strHeader.data(), m_strHeader.size());
    // A read of at least keep bytes supplies the whole tail. A shorter one is wholly in seam,
    // whose end joins it to the older bytes, so a header spread over many small reads is still
    // found.
    if (n >= keep)
        m_strTail.assign(reinterpret_cast<const char*>(p + n - keep), keep);
    else
        m_strTail = seam.substr(seam.size() > keep ? seam.size() - keep : 0);
    return bSaw;
}

int64_t CHostChannel::NowMs() {
    return CDateTime::GetMonotonicMs();
}

// Takes the times as arguments and touches no state. With the limit of 180000 ms and no sentence
// yet, a start at 1000 gives "" until 180999 and "down" from 181000. A sentence at 200000 gives
// "up" until 379999 and "down" from 380000. Once a sentence has been seen, the result is not
// empty.
std::string DerivedChannelState(int64_t lastStatusMs, int64_t startMs, int64_t nowMs) {
    if (lastStatusMs != 0 && nowMs - lastStatusMs < CHostChannel::kDerivedDownMs)
        return "up";
    if (nowMs - (lastStatusMs != 0 ? lastStatusMs : startMs) >= CHostChannel::kDerivedDownMs)
        return "down";
    return "";
}

// Fills in the parts of the status that come from the configuration. The type is not written
// again, which is why AfterPass can read it without the lock.
CHostChannel::CHostChannel(config::ChannelConfig cfg, CConsole& console, bool bNamed)
    : m_cfg(std::move(cfg)), m_console(console), m_bNamed(bNamed) {
    m_status.number = m_cfg.number;
    m_status.name = m_cfg.name;
    m_status.type = m_cfg.TerminalType();
    m_status.port = m_cfg.port;
    m_status.simulated = m_cfg.simulate;
    m_status.derived = m_status.type == 0 || m_status.type == 3;
}

CHostChannel::~CHostChannel() {
    Stop();
}

// Makes the source label of a console line. For a channel named "north", "station 5" becomes
// "north station 5" and an empty text "north"; without naming they become "station 5" and
// "channel".
std::string CHostChannel::Where(const std::string& what) const {
    return m_bNamed ? m_cfg.name + (what.empty() ? "" : " " + what) : (what.empty() ? "channel" : what);
}

// Builds in order of need: the pseudo-terminal first, as its slave path becomes the port, then the
// serial port, the watching wrapper and the module's object. On failure, what was already made is
// left for Stop, which the destructor calls.
bool CHostChannel::Create(const CChannelInfo::Kind& kind, std::string& err) {
    std::string port = m_cfg.port;
    if (m_cfg.simulate) {
        if (!OpenPty(m_pty)) {
            err = std::string("cannot make a pseudo-terminal: ") + std::strerror(errno);
            return false;
        }
        port = m_pty.strSlave;
        CSimOptions so;
        so.nType = m_cfg.sim.type;
        so.nOwnId = m_cfg.sim.ownId;
        so.nBroadcastId = m_cfg.sim.broadcastId;
        so.nStations = m_cfg.sim.stations;
        so.nFirstStationAddress = m_cfg.sim.firstAddress;
        so.nFirstNumber = m_cfg.sim.firstNumber;
        so.dReportPeriod = m_cfg.sim.period;
        so.dSendInterval = m_cfg.sim.interval;
        so.dTimePeriod = m_cfg.sim.timePeriod;
        so.nBeam = m_cfg.sim.beam;
        // An empty protocol or a message size of 0 means not set, and the simulator's own defaults
        // stay.
        if (!m_cfg.sim.protocol.empty())
            so.strProtocol = m_cfg.sim.protocol;
        if (m_cfg.sim.messageBytes > 0)
            so.nMessageBytes = m_cfg.sim.messageBytes;
        const std::string where = m_bNamed ? m_cfg.name + " terminal" : "terminal";
        m_sim = std::make_unique<CTerminalSim>(
            so, [this, where](const std::string& what, const std::string& text) {
                m_console.Note(where, what, text);
            });
        std::lock_guard<std::mutex> lock(m_cs);
        // The status shows the pseudo-terminal's path in place of the configured port, so another
        // program can be told which device is in use.
        m_status.port = port;
    }
    m_serial = std::make_shared<CSerialPort>(CSerialPort::Settings{port, m_cfg.baud, m_cfg.rtscts});
    m_port = std::make_shared<CWatchedPort>(m_serial);
    m_acq.reset(kind.pfnFactory(nullptr));
    if (!m_acq) {
        err = "the channel module could not create a channel";
        return false;
    }
    // The module reads its names in GBK; the configuration was checked to convert.
    std::string gbkName;
    m_acq->SetChannel(m_cfg.number, config::Utf8ToGbk(m_cfg.name, gbkName) ? gbkName : m_cfg.name);
    // The module gets the wrapper and not m_serial; otherwise its traffic would bypass the byte
    // counters and the status watch.
    m_acq->SetPort(m_port);
    m_acq->SetReportSink(this);
    return true;
}

bool CHostChannel::CheckPort() {
    if (m_serial->Open()) {
        // The channel's first pass opens it again; until then nobody else may take it.
        return true;
    }
    const CSerialPort::Fault f = m_serial->LastFault();
    // A device that is absent may be plugged in later, so the channel is still allowed to run. The
    // reason is stored now to be visible before the first successful opening.
    if (f == CSerialPort::Fault::Missing) {
        m_console.Note(Where("host"), "port", m_serial->LastError() + "; retrying on every pass",
                       kLogWarning);
        std::lock_guard<std::mutex> lock(m_cs);
        m_status.reason = m_serial->LastError();
        return true;
    }
    MarkFailed(m_serial->LastError());
    return false;
}

// Sets the state directly and does not call m_onState, unlike SetState.
void CHostChannel::MarkFailed(const std::string& reason) {
    m_console.Note(Where(""), "failed", reason, kLogErr);
    std::lock_guard<std::mutex> lock(m_cs);
    m_status.state = "failed";
    m_status.reason = reason;
}

void CHostChannel::Start() {
    // Set before the channel's thread starts, since AfterPass measures the wait for a first status
    // sentence from here.
    m_startMs = NowMs();
    if (m_sim)
        m_simThread = std::thread([this] { RunTerminal(*m_sim, m_pty.nMaster, m_bSimStop); });
    // The hooks are all set before the thread below is created, so that Run finds them in place
    // from its first pass.
    m_runner = std::make_unique<CChannelRunner>(*m_acq);
    m_runner->m_onInitialized = [this] { m_bConfigPhase = false; };
    if (m_pRecorder) {
        // Lines the recorder hands back go straight to Show. Through OnReportMsg they would be
        // offered to the recorder again.
        m_pRecorder->Attach(*m_acq,
                            [this](const CVRXAcqThread&, int nKind, int nStation, int nDir,
                                   const std::string& strText) { Show(nKind, nStation, nDir, strText); });
        m_runner->m_onReleased = [this](uint64_t nHostId) { m_pRecorder->OnDispatched(*m_acq, nHostId); };
    }
    m_runner->m_onPortChange = [this](bool bOpen) {
        const std::string& dev = m_serial->GetSettings().strDevice;
        if (bOpen)
            m_console.Note(Where("host"), "port", "port " + dev + (m_bEverOpen ? " open again" : " open"));
        else
            m_console.Note(
                Where("host"), "port",
                "port " + dev + " closed (" + m_serial->LastError() + "); reopening when the device is back",
                kLogWarning);
        if (m_pRecorder)
            m_pRecorder->OnPortChange(*m_acq, bOpen, m_bEverOpen, dev, m_serial->LastError());
        // Updated after the note and the recorder have used the old value: the first opening reads
        // "open", later ones "open again".
        m_bEverOpen = m_bEverOpen || bOpen;
        std::lock_guard<std::mutex> lock(m_cs);
        m_status.portOpen = bOpen;
        m_status.reason = bOpen ? "" : m_serial->LastError();
    };
    m_runner->m_onPass = [this] { AfterPass(); };
    m_thread = std::thread([this] {
        // Named for top -H and the runner benchmark's per-thread times (at most 15 characters).
        pthread_setname_np(pthread_self(), ("channel " + std::to_string(m_cfg.number)).substr(0, 15).c_str());
        m_runner->Run();
    });
}

// The order matters: the thread is joined before the recorder and the channel object are touched,
// and the simulator runs until the channel object is gone. The pseudo-terminal is closed last
// because the simulator's thread uses its master end.
void CHostChannel::Stop() {
    if (m_runner) {
        m_runner->Stop();
        if (m_thread.joinable())
            m_thread.join();
    }
    // A runner exists only after Start, so a channel that was created but not run leaves the
    // recorder alone.
    if (m_pRecorder && m_acq && m_runner) {
        const int kept = m_pRecorder->Stop(*m_acq);
        if (kept > 0)
            m_console.Note(
                Where("host"), "cmd",
                std::to_string(kept) + " command(s) not yet sent are kept in the store for the next start");
    }
    // The channel object closes its port as it goes.
    m_acq.reset();
    m_runner.reset();
    if (m_simThread.joinable()) {
        m_bSimStop = true;
        m_simThread.join();
    }
    if (m_pty.nMaster >= 0)
        ClosePty(m_pty);
}

void CHostChannel::Wake() {
    if (m_runner)
        m_runner->Wake();
}

// Returns a copy, with the port's live counters added. They are separate atomics, so they need not
// all belong to the same instant.
CChannelStatus CHostChannel::Status() const {
    std::lock_guard<std::mutex> lock(m_cs);
    CChannelStatus s = m_status;
    if (m_port) {
        s.lastStatusMs = m_port->m_lastStatusMs;
        s.bytesIn = m_port->m_bytesIn;
        s.bytesOut = m_port->m_bytesOut;
    }
    return s;
}

// An unchanged state returns early, so m_onState is called once per change and not once per
// report.
void CHostChannel::SetState(const std::string& state, bool derived) {
    CChannelStatus copy;
    {
        std::lock_guard<std::mutex> lock(m_cs);
        if (m_status.state == state)
            return;
        m_status.state = state;
        m_status.derived = derived;
        copy = m_status;
    }
    // Called on the copy after the lock is released. The mutex is not recursive, so a callback
    // that asked for Status would otherwise block itself.
    if (m_onState)
        m_onState(copy);
}

// The recorder has its turn for every type; the state is derived just for types 0 and 3.
void CHostChannel::AfterPass() {
    if (m_pRecorder)
        m_pRecorder->AfterPass(*m_acq);
    const int64_t now = NowMs();
    {
        std::lock_guard<std::mutex> lock(m_cs);
        m_status.lastPassMs = now;
    }
    const int type = m_status.type;
    if (type != 0 && type != 3)
        return;
    // An empty result matches neither branch below, so the channel stays "starting" during its
    // first three minutes without a sentence.
    const std::string derived = DerivedChannelState(m_port->m_lastStatusMs, m_startMs, now);
    const std::string was = Status().state;
    if (derived == "up" && was != "up") {
        SetState("up", true);
        m_console.Note(Where(""), "state", "channel up (derived: status sentence received)", kLogNotice);
    } else if (derived == "down" && was != "down") {
        SetState("down", true);
        m_console.Note(Where(""), "state", "channel down (derived: no status sentence for 3 minutes)",
                       kLogWarning);
    }
}

// With a recorder, a false answer keeps the line off the console here; the recorder can still have
// it shown through the callback given in Start.
void CHostChannel::OnReportMsg(const CVRXAcqThread& thread, int nKind, int nStation, int nDir,
                               const std::string& strText) {
    if (m_pRecorder && !m_pRecorder->OnReportMsg(thread, nKind, nStation, nDir, strText))
        return;
    Show(nKind, nStation, nDir, strText);
}

void CHostChannel::Show(int nKind, int nStation, int nDir, const std::string& strText) {
    // Tested first to spare building the label for lines the console would not show.
    if (!m_console.Shows(kLogInfo))
        return;
    const std::string where =
        nKind == kReportStation ? Where("station " + std::to_string(nStation)) : Where("");
    m_console.Report(where, DirectionWord(nDir, m_bConfigPhase), strText);
}

// The state as the module itself reports it: any nonzero nState is up. The false passed to
// SetState marks it as not derived.
void CHostChannel::OnReportChState(const CVRXAcqThread& thread, int nState, CHisDB*,
                                   const std::string& strText) {
    if (m_pRecorder)
        m_pRecorder->OnReportChState(thread, nState);
    m_console.Report(Where(""), "state", strText, nState ? kLogNotice : kLogWarning,
                     nState ? " channel up" : " channel down");
    SetState(nState ? "up" : "down", false);
}
