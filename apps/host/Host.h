// The host object: owns the module handle, the channels (one module channel object and one thread each) and
// the slots of the host's services (store and recorder, alarms, HTTP server), opened in that order and closed
// in reverse. Built from a validated configuration model.
#pragma once

#include <signal.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "apps/common/Console.h"
#include "apps/host/HostChannel.h"
#include "host/config/Config.h"

namespace store {
class IStore;
}

class CHost;
class CAlarmService;
class CHttpService;
struct CStoredMessage;
class CRecorder;
class CRecordingClock;

// A service of the host (recorder, alarms, HTTP server). Started after the channels are created and before
// their threads run; stopped in the reverse order of starting.
class IHostService {
public:
    virtual ~IHostService() = default;
    virtual void Start(CHost& host) = 0;
    virtual void Stop() = 0;
    // A channel's state changed (on that channel's thread).
    virtual void OnChannelState(const CChannelStatus&) {}
};

// Settings of one run that are not part of the configuration model.
struct CHostRun {
    std::string strModule;  // empty: next to the program, then the install's plug-in folder
    double dDuration = 0;   // seconds; 0: until stopped
};

class CHost {
public:
    CHost(config::Config cfg, CHostRun run, CConsole& console);
    ~CHost();
    CHost(const CHost&) = delete;
    CHost& operator=(const CHost&) = delete;

    // The whole run: load the module, start the services and channels, wait for a stop, close everything.
    // Returns the exit status (0 stopped, 1 could not run).
    int Run();

    // For the services, from any thread while running.
    const config::Config& Config() const { return m_cfg; }
    CConsole& Console() { return m_console; }
    store::IStore* Store() const { return m_store.get(); }
    // The record of the channels; nullptr when the host runs without a store.
    CRecorder* Recorder() const { return m_recorder.get(); }
    std::vector<CChannelStatus> Channels() const;
    // Configured stations, and how many of them were heard in the last hour.
    std::pair<int, int> StationsHeard() const;

    struct CommandResult {
        bool bOk = false;
        bool bUnknownStation = false;
        std::string strError;
        uint64_t nId = 0;
        std::string strUid;  // the command's id in the store, when it is recorded
    };
    // Queues a text command for a station on its channel.
    // strResumeUid: the stored command this one resumes after a stop.
    CommandResult QueueCommand(int nStationNo, const std::string& strText, const std::string& strOrigin,
                               const std::string& strResumeUid = {});
    // "stop N" / "start N" for the simulated stations of the built-in simulated terminals.
    bool SimulatorCommand(const std::string& strLine, std::string& strError);
    // Queues relay data on a channel (0: the first).
    bool QueueRelay(int nChannelNo, const std::string& strText);

    // Reads the configuration file again and applies the station table; channels whose settings changed
    // restart alone. A file with errors is reported line by line and changes nothing. Main thread only.
    bool Reload();

    // The alarm service (alarm states, history and rainfall for the API); nullptr before the services start.
    CAlarmService* Alarms() const { return m_pAlarms; }
    // The record stored a message: the services that follow the data are told (on the channel's thread).
    void OnStored(const CStoredMessage& m);

    // Blocks the signals Run waits for; every thread started after this call inherits the mask, so call it
    // before starting any thread of the process.
    static sigset_t BlockSignals();

    // Ends Run from any thread.
    void RequestStop(const std::string& why);

private:
    bool LoadModule();
    void UnloadModule();
    void FillDatabase(const config::Config& cfg);
    bool StartChannel(const config::ChannelConfig& ch, std::unique_ptr<CHostChannel>& out);
    void StopChannels();
    // Commands the store still holds open from the last run: resumed or dropped with the reason.
    void ResumeCommands();
    // Opens the store and makes the recorder; the host runs without a record when the store cannot be opened.
    void OpenRecord();
    void CloseRecord();
    void StartServices();
    void StopServices();
    CHostChannel* ChannelOf(int nStationNo, std::string& strKey) const;

    config::Config m_cfg;
    CHostRun m_run;
    CConsole& m_console;
    void* m_hModule = nullptr;
    CChannelInfo::Kind m_kind{};
    std::unique_ptr<store::IStore> m_store;
    std::unique_ptr<CRecorder> m_recorder;
    std::unique_ptr<CRecordingClock> m_recordingClock;
    mutable std::mutex m_csChannels;
    std::vector<std::unique_ptr<CHostChannel>> m_channels;
    std::unique_ptr<IHostService> m_alarms;
    CAlarmService* m_pAlarms = nullptr;
    std::unique_ptr<IHostService> m_http;
    std::atomic<CHttpService*> m_pHttp{nullptr};  // read on the channels' threads
    std::atomic<uint64_t> m_nNextCommandId{1};
    std::atomic<bool> m_bStop{false};
    std::string m_strWhy;
    std::mutex m_csWhy;
};
