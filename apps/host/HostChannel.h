// One channel of the host: its module object, its port (or built-in simulated terminal), its thread and the
// state the host keeps about it. The channel's report lines go to the console through it.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "apps/common/Console.h"
#include "apps/common/Pty.h"
#include "apps/sim/TerminalSim.h"
#include "host/Channel.h"
#include "host/ChannelRunner.h"
#include "host/Report.h"
#include "host/SerialPort.h"
#include "host/config/Config.h"

class CVRXAcqThread;
class CRecorder;

// What the host knows of a channel, as a copy for other threads.
struct CChannelStatus {
    int number = 0;
    std::string name;
    int type = 0;
    std::string port;
    bool simulated = false;
    std::string state = "starting";  // starting, up, down, failed
    std::string reason;              // why failed, or the port's last fault while down
    bool derived = false;            // types 0 and 3: the state is the host's reading of status sentences
    bool portOpen = false;
    int64_t lastPassMs = 0;    // monotonic, the end of the channel thread's last pass (0: none yet)
    int64_t lastStatusMs = 0;  // monotonic, the last status sentence seen (types 0 and 3)
    uint64_t bytesIn = 0;      // read from the terminal since the channel started
    uint64_t bytesOut = 0;     // written to the terminal
};

// The state of a type 0 or 3 channel as the host derives it from the status sentences it saw (times on the
// monotonic clock, lastStatusMs 0 for none yet): "up", "down", or "" while it is too early to say.
std::string DerivedChannelState(int64_t lastStatusMs, int64_t startMs, int64_t nowMs);

// Watches a byte stream, read by read, for one header: Feed is true when the header lies in the bytes given
// or begins in the last bytes of the reads before them.
class CHeaderWatch {
public:
    explicit CHeaderWatch(std::string strHeader) : m_strHeader(std::move(strHeader)) {}
    bool Feed(const unsigned char* p, size_t n);

private:
    std::string m_strHeader;
    std::string m_strTail;  // the last bytes seen, short of a whole header
};

class CHostChannel : public IReportSink {
public:
    // Without a status sentence for this long, a type 0 or 3 channel counts as down.
    static constexpr int64_t kDerivedDownMs = 3 * 60 * 1000;

    CHostChannel(config::ChannelConfig cfg, CConsole& console, bool bNamed);
    ~CHostChannel() override;
    CHostChannel(const CHostChannel&) = delete;
    CHostChannel& operator=(const CHostChannel&) = delete;

    // Makes the module's channel object and its port; false with the reason in err.
    bool Create(const CChannelInfo::Kind& kind, std::string& err);
    // Opens the port once to say plainly what is wrong with it. False when the port is refused for a reason a
    // retry cannot mend (not a terminal, permission, held by another program): the channel is then failed.
    bool CheckPort();
    // The record of this channel; set before Start.
    void SetRecorder(CRecorder* pRecorder) { m_pRecorder = pRecorder; }
    // Starts the simulated terminal and the channel thread.
    void Start();
    // Ends the thread and the simulated terminal, then destroys the channel object (closing its port).
    void Stop();

    const config::ChannelConfig& Config() const { return m_cfg; }
    CVRXAcqThread* Thread() const { return m_acq.get(); }
    CTerminalSim* Simulator() const { return m_sim.get(); }
    void Wake();
    CChannelStatus Status() const;
    // Marks the channel failed with its reason (it is not run).
    void MarkFailed(const std::string& reason);

    // Called on the channel's thread whenever the state changes.
    std::function<void(const CChannelStatus&)> m_onState;

    // IReportSink
    void OnReportMsg(const CVRXAcqThread& thread, int nKind, int nStation, int nDir,
                     const std::string& strText) override;
    void OnReportChState(const CVRXAcqThread& thread, int nState, CHisDB* pDB,
                         const std::string& strText) override;

    static int64_t NowMs();

private:
    class CWatchedPort;
    void AfterPass();
    void SetState(const std::string& state, bool derived);
    std::string Where(const std::string& what) const;

    void Show(int nKind, int nStation, int nDir, const std::string& strText);

    config::ChannelConfig m_cfg;
    CConsole& m_console;
    CRecorder* m_pRecorder = nullptr;
    bool m_bNamed;  // several channels: lines name their channel
    std::shared_ptr<CSerialPort> m_serial;
    std::shared_ptr<CWatchedPort> m_port;
    std::unique_ptr<CVRXAcqThread> m_acq;
    std::unique_ptr<CChannelRunner> m_runner;
    std::thread m_thread;
    std::atomic<bool> m_bConfigPhase{true};
    bool m_bEverOpen = false;

    CPty m_pty;
    std::unique_ptr<CTerminalSim> m_sim;
    std::atomic<bool> m_bSimStop{false};
    std::thread m_simThread;

    mutable std::mutex m_cs;
    CChannelStatus m_status;
    int64_t m_startMs = 0;
};
