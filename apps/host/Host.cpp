// CHost: module loading, the host database from the model, the channels, the services' slots, the signals
// and the stop in reverse order.
#include "apps/host/Host.h"

#include <dlfcn.h>
#include <signal.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <filesystem>
#include <map>
#include <set>

#include "apps/host/AlarmService.h"
#include "apps/host/CommandResume.h"
#include "apps/host/HttpService.h"
#include "apps/host/Recorder.h"
#include "apps/host/ServiceNotifier.h"
#include "host/AcqThread.h"
#include "host/HostDatabase.h"
#include "host/Protocol.h"
#include "host/Station.h"
#include "host/builtin/BuiltinProtocols.h"
#include "host/export/Export.h"
#include "host/protocols/sl651/Sl651Protocol.h"
#include "host/store/Resilient.h"
#include "host/store/Store.h"
#include "platform/Clock.h"
#include "platform/DateTime.h"

#ifndef VRX_PLUGIN_RELDIR
// Runs the host process from loading the channel module to unloading it. Run fills the
// process-wide station database, opens the record, starts the channels, resumes stored commands,
// starts the services and then loops on signals until m_bStop is set. Stored messages come back
// through OnStored and channel states through m_onState, and both are passed on to the services.
// m_csChannels guards the channel list, which commands, status calls and Reload share. The
// recorder and its clock are installed globally, so CloseRecord takes them out before it destroys
// them.
#define VRX_PLUGIN_RELDIR "../lib/vrx/plugins"
#endif
#ifndef VRX_VERSION
#define VRX_VERSION "0"
#endif

namespace {

constexpr const char kModuleFile[] = "libVRXBeiDou.so";

std::string ExeDir() {
    char buf[4096];
    // readlink does not terminate the buffer, so the string is built from the returned length. On
    // failure the working directory stands in.
    const ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (n <= 0)
        return ".";
    std::string s(buf, static_cast<size_t>(n));
    const size_t slash = s.rfind('/');
    return slash == std::string::npos ? "." : s.substr(0, slash);
}

// The module next to the binary (build tree), else in the install's plug-in folder.
std::string FindModule() {
    const std::string dir = ExeDir();
    // For a program in /opt/x/bin the second candidate, with the default folder, is
    // /opt/x/bin/../lib/vrx/plugins/libVRXBeiDou.so.
    for (const std::string& p : {dir + "/" + kModuleFile, dir + "/" VRX_PLUGIN_RELDIR "/" + kModuleFile})
        if (access(p.c_str(), R_OK) == 0)
            return p;
    // Neither file is readable; the first path is still returned so that LoadModule fails in
    // dlopen and reports it.
    return dir + "/" + kModuleFile;
}

// The name under which a channel is filed in the database. FillDatabase stores by it, ChannelOf
// hands it out for the callSets lookup and Reload removes by it, so all of them must build it
// here. A name that cannot be converted to GBK is used as it is.
std::string ChannelKey(const config::ChannelConfig& ch) {
    std::string gbk;
    return CCommChannel::GetName(ch.number, config::Utf8ToGbk(ch.name, gbk) ? gbk : ch.name, 0);
}

// Text that does not convert is passed on unchanged rather than lost.
std::string Gbk(const std::string& utf8) {
    std::string gbk;
    return config::Utf8ToGbk(utf8, gbk) ? gbk : utf8;
}

// The settings that make a running channel different; lines in the file do not.
bool SameChannel(const config::ChannelConfig& a, const config::ChannelConfig& b) {
    auto key = [](const config::ChannelConfig& c) {
        const auto& s = c.sim;
        // Reload compares these values only. A setting left out of the tuple would not restart its
        // channel, which would then go on running with the old value.
        return std::make_tuple(c.number, c.name, c.port, c.simulate, c.baud, c.rtscts, c.param1, c.param2,
                               c.protocols, c.relayProtocols, c.resendMinutes, c.logBroadcasts, s.type,
                               s.ownId, s.broadcastId, s.stations, s.firstAddress, s.firstNumber, s.period,
                               s.interval, s.timePeriod, s.beam, s.protocol, s.messageBytes);
    };
    return key(a) == key(b);
}

}  // namespace

CHost::CHost(config::Config cfg, CHostRun run, CConsole& console)
    : m_cfg(std::move(cfg)), m_run(std::move(run)), m_console(console) {}

// Repeats the closing steps of Run, in the same order. Each step does nothing harmful when it has
// already run, so this also cleans up after Run returned 1 early.
CHost::~CHost() {
    StopServices();
    StopChannels();
    CloseRecord();
    UnloadModule();
}

void CHost::OpenRecord() {
    const config::StoreConfig& sc = m_cfg.store;
    const std::string url = sc.url.empty() ? "beidou.db" : sc.url;
    if (url == "off") {
        m_console.Note("host", "store", "no record (--store off): stations are answered as before");
        return;
    }
    store::StoreOptions so;
    so.passwordFile = sc.passwordFile;
    so.duplicateWindowMs = int64_t{sc.duplicateWindowMinutes} * 60000;
    store::ResilienceOptions ro;
    ro.outboxPath = sc.outbox;
    // The setting is a percentage and the store wants a share: 5 becomes 0.05.
    ro.minFreeShare = sc.minFreePercent / 100.0;
    if (ro.outboxPath.empty()) {
        // Beside an SQLite file; in the working (state) directory for a server.
        const std::string file = store::SqlitePath(url);
        // data/beidou.db gives data/outbox.db; a bare beidou.db has an empty parent path and gives
        // outbox.db.
        ro.outboxPath =
            file.empty() ? "outbox.db" : (std::filesystem::path(file).parent_path() / "outbox.db").string();
    }
    try {
        // What the store cannot take waits in the outbox; the reporter names each change of state once.
        m_store = store::OpenResilientStore(
            url, so, ro, [this](const store::StoreHealth& h, const std::string& line) {
                m_console.Note("host", "store", line,
                               h.state == store::StoreHealth::State::kOk ? kLogNotice : kLogWarning);
            });
    } catch (const std::exception& e) {
        // m_store and m_recorder stay null here, and the queueing methods test for that to take
        // their path without a record.
        m_console.Note("host", "store",
                       std::string("cannot open the store: ") + e.what() +
                           "; running without a record, stations are answered as before");
        return;
    }
    m_console.Note("host", "store", "record in " + m_store->Describe() + ", outbox " + ro.outboxPath);
    CRecorderOptions rec;
    rec.nCommandAttempts = sc.commandAttempts;
    rec.nCommandExpiryMinutes = sc.commandExpiryMinutes;
    rec.bLogToStore = sc.logToStore;
    m_recorder = std::make_unique<CRecorder>(
        *m_store, rec,
        [this](const std::string& what, const std::string& text) { m_console.Note("host", what, text); });
    // Set before SetStationRecord makes the recorder reachable, so that no stored message goes by
    // without the services being told.
    m_recorder->m_stored = [this](const CStoredMessage& m) { OnStored(m); };
    SetStationRecord(m_recorder.get());
    // The recording clock wraps the clock in use at this moment and refers to the recorder; it
    // must be uninstalled before either object is destroyed.
    m_recordingClock = std::make_unique<CRecordingClock>(CurrentClock(), *m_recorder);
    InstallClock(m_recordingClock.get());
    if (const int64_t n = m_recorder->Prune(sc.keepDays); n > 0)
        m_console.Note(
            "host", "store",
            "pruned " + std::to_string(n) + " records older than " + std::to_string(sc.keepDays) + " days");
}

// Undoes OpenRecord from the outside in: the clock that refers to the recorder, the global pointer
// to the recorder, the recorder, and last the store it writes to. The channels must have stopped
// by now. Without an open record the installed clock is left alone.
void CHost::CloseRecord() {
    if (m_recordingClock) {
        InstallClock(nullptr);
        m_recordingClock.reset();
    }
    SetStationRecord(nullptr);
    m_recorder.reset();
    m_store.reset();
}

bool CHost::LoadModule() {
    const std::string path = m_run.strModule.empty() ? FindModule() : m_run.strModule;
    // RTLD_NOW resolves the module's functions at once, so a missing symbol fails here and not in
    // the middle of a run.
    m_hModule = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!m_hModule) {
        std::fprintf(stderr, "beidou-host: cannot load the channel module: %s\n", dlerror());
        return false;
    }
    auto init = reinterpret_cast<void (*)()>(dlsym(m_hModule, "VRXLibInit"));
    // The comma runs init first and looks for the registration after it. A module is refused when
    // it has no VRXLibInit, when it does not register BEIDOU, or when the registered kind has no
    // factory.
    if (!init || (init(), !CChannelInfo::Find("BEIDOU", m_kind)) || !m_kind.pfnFactory) {
        std::fprintf(stderr, "beidou-host: %s does not register the channel kind BEIDOU\n", path.c_str());
        dlclose(m_hModule);
        // Cleared so that UnloadModule does not close the handle a second time.
        m_hModule = nullptr;
        return false;
    }
    return true;
}

void CHost::UnloadModule() {
    if (!m_hModule)
        return;
    // m_kind holds a function pointer into the module, so the channels must be gone before this
    // call.
    dlclose(m_hModule);
    m_hModule = nullptr;
    CChannelInfo::Kind kind;
    // Looked up after dlclose, this shows whether the module took its registration with it; the
    // result only goes into the note.
    const bool bGone = !CChannelInfo::Find("BEIDOU", kind);
    std::lock_guard<std::mutex> lock(m_csWhy);
    m_console.Note("host", "stop",
                   "stopped (" + m_strWhy + "); channels closed, module unloaded" +
                       (bGone ? ", BEIDOU unregistered" : ", BEIDOU still registered"));
}

// Used at the start and by every accepted reload: existing entries are set again and stations
// missing from the model are removed. Channels are not removed here; Reload does that.
void CHost::FillDatabase(const config::Config& cfg) {
    CHostDatabase& db = CHostDatabase::Instance();
    bool bLog = false;
    std::map<int, std::string> keys;
    for (const auto& ch : cfg.channels) {
        const std::string key = ChannelKey(ch);
        // Kept by channel number, because the stations below name their channel by number while
        // the database wants its key.
        keys[ch.number] = key;
        CCommChannel def;
        def.m_strParam1 = ch.param1;
        def.m_strParam2 = ch.param2;
        def.m_strProtocolGroup = "PROTOCOLS/" + key;
        def.m_strRelayGroup = "RELAY/" + key;
        def.m_nResendMinutes = ch.resendMinutes;
        db.SetChannel(key, def);
        db.SetGroup(def.m_strProtocolGroup, ch.protocols);
        db.SetGroup(def.m_strRelayGroup, ch.relayProtocols);
        bLog = bLog || ch.logBroadcasts;
    }
    std::set<int> keep;
    for (const auto& s : cfg.stations) {
        CHostDatabase::Station st;
        st.nStationNo = s.number;
        st.strName = Gbk(s.name);
        st.callSets[keys[s.channel]] = {s.protocol, s.address};
        // Address and password are stored in upper case, whatever the case in the configuration.
        // The cast matters because toupper is undefined for negative char values.
        for (char c : s.sl651Address)
            st.strSl651Address += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        for (char c : s.password)
            st.strSl651Password += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        st.strReply = s.reply;
        st.bAllowControl = s.allowControl;
        // A station's own centre address wins over the common one.
        st.nCentreAddress = s.centreAddress.value_or(cfg.sl651.centreAddress);
        // An empty or unreadable time zone leaves the offset at the default of the Station type.
        if (int nMin = 0; !s.timeZone.empty() && config::ParseZoneOffset(s.timeZone, nMin))
            st.zoneOffsetMin = nMin;
        db.SetStation(st);
        keep.insert(s.number);
    }
    for (const auto& st : db.Stations())
        if (!keep.count(st.nStationNo))
            db.RemoveStation(st.nStationNo);
    // The broadcast log is one switch for the process: on when any channel asks for it.
    db.SetSysInfo(true, bLog ? 1 : 0);
    sl651::SetCentreAddress(cfg.sl651.centreAddress);
    sl651::SetReassemblyTimeoutMs(cfg.sl651.reassemblySeconds * 1000LL);
}

// Fills out even when it returns false, so that the caller can keep a failed channel in the list
// with its state. False means that the channel object could not be created or its port check
// failed; no thread was started.
bool CHost::StartChannel(const config::ChannelConfig& ch, std::unique_ptr<CHostChannel>& out) {
    out = std::make_unique<CHostChannel>(ch, m_console, m_cfg.channels.size() > 1);
    std::string err;
    if (!out->Create(m_kind, err)) {
        out->MarkFailed(err);
        return false;
    }
    // Set before Start, so that the first state changes of the thread are not missed. During
    // startup the service slots are still empty and are skipped.
    out->m_onState = [this](const CChannelStatus& s) {
        for (IHostService* svc : {m_alarms.get(), m_http.get()})
            if (svc)
                svc->OnChannelState(s);
    };
    const config::SimConfig& sim = ch.sim;
    m_console.Note("host", "start",
                   "beidou-host " VRX_VERSION ": channel " + std::to_string(ch.number) + " " + ch.name +
                       " on " + out->Status().port +
                       (ch.simulate ? " (simulated type-" + std::to_string(sim.type) + " terminal)" : "") +
                       ", " + ch.param2);
    if (!out->CheckPort())
        return false;
    out->SetRecorder(m_recorder.get());
    out->Start();
    return true;
}

// Needs running channels, because QueueCommand refuses a station whose channel has no thread. Run
// calls it before the services start, so the stored commands are queued ahead of those that come
// in through them.
void CHost::ResumeCommands() {
    if (!m_store || !m_recorder)
        return;
    std::vector<store::CommandRow> open;
    try {
        open = m_store->OpenCommands();
    } catch (const std::exception& e) {
        m_console.Note("host", "cmd", std::string("cannot read the commands left open: ") + e.what(),
                       kLogWarning);
        return;
    }
    // One time for the whole pass: each command is judged against it, and each drop is recorded
    // with it.
    const store::Stamp now = StampOfLocal(CDateTime::GetCurrentTime());
    for (const CResumeDecision& d : DecideResume(open, m_cfg, now.utcMs)) {
        const store::CommandIn& c = d.row.c;
        std::string why = d.strReason;
        if (d.bResume) {
            // The stored uid goes along, so the command continues under its old id. QueueCommand
            // can still refuse, for example when the channel failed to start; the command is then
            // dropped with that error as the reason.
            const CommandResult r = QueueCommand(c.stationNo, c.text, c.origin, c.uid);
            if (r.bOk)
                continue;
            why = "not resumed: " + r.strError;
        }
        try {
            // This step closes the command in the store; without it the same command would come up
            // again at the next start.
            m_store->PutCommandStep({c.uid, now, "dropped", why});
        } catch (const std::exception& e) {
            m_console.Note("host", "cmd", std::string("cannot record a dropped command: ") + e.what(),
                           kLogWarning);
        }
        m_console.Note(
            "host", "cmd",
            "command for station " + std::to_string(c.stationNo) + " (" + c.text + ") dropped: " + why,
            kLogNotice);
    }
}

// The list is emptied under the lock but the channels are stopped outside it, so a status call
// meanwhile gets an empty list instead of waiting. The channels stop last to first.
void CHost::StopChannels() {
    std::vector<std::unique_ptr<CHostChannel>> channels;
    {
        std::lock_guard<std::mutex> lock(m_csChannels);
        channels.swap(m_channels);
    }
    for (auto it = channels.rbegin(); it != channels.rend(); ++it) (*it)->Stop();
}

void CHost::StartServices() {
    // The record (m_store, m_recorder) is open before the channels start; then m_alarms, m_http.
    if (!m_alarms) {
        auto alarms = std::make_unique<CAlarmService>();
        m_pAlarms = alarms.get();
        m_alarms = std::move(alarms);
    }
    if (!m_http && !HttpListenerOff(m_cfg.http)) {
        auto http = std::make_unique<CHttpService>();
        // Must be in place before the alarm service starts. The lambda keeps a pointer into the
        // HTTP service, which sets the order in StopServices. AlarmJson returns text, so it is
        // parsed before it is published.
        m_pAlarms->m_announce = [hub = &http->Hub()](const alarms::Change& c) {
            hub->PublishAlarm(http::Json::parse(alarms::AlarmJson(c.alarm)));
        };
        m_pHttp = http.get();
        m_http = std::move(http);
    }
    for (IHostService* svc : {m_alarms.get(), m_http.get()})
        if (svc)
            svc->Start(*this);
}

void CHost::StopServices() {
    // Both services stop before either is destroyed: the alarm service publishes through the HTTP
    // service's hub, so it has to be quiet before m_http is reset.
    for (IHostService* svc : {m_http.get(), m_alarms.get()})
        if (svc)
            svc->Stop();
    m_pHttp = nullptr;
    m_http.reset();
    m_pAlarms = nullptr;
    m_alarms.reset();
}

// The alarm service gets the message first, so its alarms are up to date when the HTTP service
// hears of the same message.
void CHost::OnStored(const CStoredMessage& m) {
    if (m_pAlarms)
        m_pAlarms->OnStored(m);
    // The atomic is read once into a local, so the test and the call use the same pointer.
    if (CHttpService* http = m_pHttp)
        http->OnStored(m);
}

std::pair<int, int> CHost::StationsHeard() const {
    const CDateTime hourAgo = CDateTime::GetCurrentTime() - CDateTimeSpan(0, 1, 0, 0);
    int nHeard = 0;
    CHostDatabase& db = CHostDatabase::Instance();
    std::vector<const CRTUState*> states;
    // The state pointers are collected before StateLock is taken; only the reads of m_tmLastData
    // happen under it.
    for (const auto& st : m_cfg.stations)
        if (const CRTUState* s = db.State(st.number))
            states.push_back(s);
    std::lock_guard<std::mutex> lock(db.StateLock());
    // The comparison is strict: a station last heard exactly an hour ago does not count, nor does
    // one without a valid time.
    for (const CRTUState* s : states)
        if (s->m_tmLastData.GetStatus() == CDateTime::Status::Valid && s->m_tmLastData > hourAgo)
            ++nHeard;
    return {static_cast<int>(m_cfg.stations.size()), nHeard};
}

// Returns copies, so the caller can use them without the lock. Failed channels are included.
std::vector<CChannelStatus> CHost::Channels() const {
    std::lock_guard<std::mutex> lock(m_csChannels);
    std::vector<CChannelStatus> v;
    for (const auto& ch : m_channels) v.push_back(ch->Status());
    return v;
}

// The caller must hold m_csChannels and keep it while using the returned pointer, since Reload and
// StopChannels can take the channel away. strKey is set only when a channel is found.
CHostChannel* CHost::ChannelOf(int nStationNo, std::string& strKey) const {
    for (const auto& st : m_cfg.stations) {
        if (st.number != nStationNo)
            continue;
        for (const auto& ch : m_channels)
            if (ch->Config().number == st.channel) {
                strKey = ChannelKey(ch->Config());
                return ch.get();
            }
    }
    return nullptr;
}

bool CHost::SimulatorCommand(const std::string& strLine, std::string& strError) {
    std::lock_guard<std::mutex> lock(m_csChannels);
    bool bAny = false;
    for (auto& ch : m_channels) {
        CTerminalSim* sim = ch->Simulator();
        if (!sim)
            continue;
        bAny = true;
        // The first simulator that accepts the line ends the search. When all refuse, strError
        // holds what the calls left there.
        if (sim->Command(strLine, strError))
            return true;
    }
    if (!bAny)
        strError = "no simulated terminal runs here (stop and start are for --simulate)";
    return false;
}

// Holds m_csChannels throughout, so the channel cannot be stopped or replaced between lookup and
// queueing. With a recorder the command is built and queued through it; without one it is put on
// the thread's list directly.
CHost::CommandResult CHost::QueueCommand(int nStationNo, const std::string& strText,
                                         const std::string& strOrigin, const std::string& strResumeUid) {
    CommandResult r;
    std::lock_guard<std::mutex> lock(m_csChannels);
    std::string key;
    CHostChannel* ch = ChannelOf(nStationNo, key);
    CHostDatabase::Station st;
    // The station must be in the configuration with a channel in the list, in the database, and
    // have a call set under that channel's key.
    if (!ch || !CHostDatabase::Instance().FindStation(nStationNo, st) || !st.callSets.count(key)) {
        r.bUnknownStation = true;
        r.strError = "no station " + std::to_string(nStationNo);
        return r;
    }
    CVRXAcqThread* thread = ch->Thread();
    if (!thread) {
        // bUnknownStation stays false, so the caller can tell a station that exists but cannot be
        // reached now from one that does not exist.
        r.strError = "the channel of station " + std::to_string(nStationNo) + " is not running";
        return r;
    }
    const auto& call = st.callSets[key];
    if (call.strProtocol == kSl651Protocol) {
        // A text the protocol cannot encode is refused here, not queued to go out empty.
        sl651::Encoded enc;
        if (!sl651::EncodeForStation(nStationNo, strText, enc, r.strError)) {
            // The refusal is recorded with its reason, although nothing is queued and bOk stays
            // false.
            if (m_recorder)
                m_recorder->RecordRefused(*thread, nStationNo, call.strProtocol, strText, strOrigin,
                                          r.strError);
            return r;
        }
    }
    if (m_recorder) {
        CCommandRequest req;
        req.nStationNo = nStationNo;
        req.strProtocol = call.strProtocol;
        req.strAddress = call.strAddress;
        req.strText = strText;
        req.strDesc = "command to " + st.strName + ": " + Gbk(strText);
        // The text goes out byte for byte as given; only the description is converted to GBK.
        req.data.Add(reinterpret_cast<const unsigned char*>(strText.data()),
                     static_cast<int>(strText.size()));
        req.strOrigin = strOrigin;
        req.nResendMinutes = ch->Config().resendMinutes;
        // Empty for a new command; otherwise the id of the stored command that continues.
        req.strUid = strResumeUid;
        r.nId = m_recorder->QueueCommand(*thread, std::move(req), &r.strUid);
        m_console.Note("host", "cmd",
                       std::string(strResumeUid.empty() ? "command queued" : "command resumed") +
                           " for station " + std::to_string(nStationNo) + " (" + strOrigin + "): " + strText);
        ch->Wake();
        r.bOk = true;
        return r;
    }
    auto* cmd = new CRTUCommand;
    cmd->m_nKind = 0;
    cmd->m_nWait = 0;
    cmd->m_nStationNo = nStationNo;
    cmd->m_strProtocol = call.strProtocol;
    // Due time and queue time are the same, so the command is due at once.
    cmd->m_tmDue = CDateTime::GetCurrentTime();
    cmd->m_tmQueued = cmd->m_tmDue;
    cmd->m_strAddress = call.strAddress;
    cmd->m_strDesc = "command to " + st.strName + ": " + Gbk(strText);
    cmd->m_nHostId = m_nNextCommandId++;
    cmd->m_Data.Add(reinterpret_cast<const unsigned char*>(strText.data()), static_cast<int>(strText.size()));
    // Copied before the push: once m_csCommand is released, the channel's thread may take the
    // command, and cmd must not be touched any more.
    r.nId = cmd->m_nHostId;
    {
        std::lock_guard<std::mutex> cl(thread->m_csCommand);
        thread->m_CommandList.push_back(cmd);
    }
    m_console.Note(
        "host", "cmd",
        "command queued for station " + std::to_string(nStationNo) + " (" + strOrigin + "): " + strText);
    ch->Wake();
    r.bOk = true;
    return r;
}

bool CHost::QueueRelay(int nChannelNo, const std::string& strText) {
    std::lock_guard<std::mutex> lock(m_csChannels);
    for (const auto& ch : m_channels) {
        // Channels without a thread are passed over, so 0 means the first running channel. Only
        // one channel gets the data; false means that none matched.
        if ((nChannelNo == 0 || ch->Config().number == nChannelNo) && ch->Thread()) {
            if (m_recorder)
                m_recorder->QueueRelay(*ch->Thread(), 0, strText, "stdin");
            else
                ch->Thread()->AddRelayString(0, strText);
            m_console.Note("host", "relay", "relay data queued: " + strText);
            ch->Wake();
            return true;
        }
    }
    return false;
}

void CHost::RequestStop(const std::string& why) {
    {
        std::lock_guard<std::mutex> lock(m_csWhy);
        // Once a stop is under way, a later request does not replace its reason.
        if (m_bStop)
            return;
        m_strWhy = why;
    }
    // Set after m_strWhy, so Run does not leave its loop before the reason is there.
    m_bStop = true;
}

bool CHost::Reload() {
    if (m_cfg.file.empty()) {
        m_console.Note("host", "reload", "SIGHUP ignored: the host runs from options, not from a file");
        return false;
    }
    config::Config next;
    std::vector<config::Diag> diags;
    // Everything is read into next and checked there, so a bad file leaves m_cfg and the channels
    // as they are. Only a file that could be read is completed and validated.
    if (config::LoadFile(m_cfg.file, next, diags)) {
        config::Complete(next);
        for (auto& d : config::Validate(next, CProtocol::RegisteredNames())) diags.push_back(d);
    }
    if (!diags.empty()) {
        for (const auto& d : diags) m_console.Note("host", "reload", d.ToString(), kLogErr);
        m_console.Note(
            "host", "reload",
            "the file has " + std::to_string(diags.size()) + " error(s); the running configuration stays",
            kLogErr);
        return false;
    }
    // Held to the end, so that commands and status calls wait until the station table and the
    // channel list fit together again.
    std::lock_guard<std::mutex> lock(m_csChannels);
    std::vector<std::unique_ptr<CHostChannel>> keep;
    std::vector<const config::ChannelConfig*> start;
    int nRestarted = 0;
    for (auto& ch : m_channels) {
        const config::ChannelConfig* now = next.FindChannel(ch->Config().number);
        if (now && SameChannel(*now, ch->Config())) {
            // Moving leaves an empty slot in m_channels; the whole vector is replaced further
            // down, before the lock is released.
            keep.push_back(std::move(ch));
            continue;
        }
        m_console.Note("host", "reload",
                       "channel " + std::to_string(ch->Config().number) +
                           (now ? " changed: restarting it" : " removed"));
        ch->Stop();
        // Has to come before FillDatabase, which files a restarted channel again, possibly under
        // the same key; removed later, the new entry would be lost.
        CHostDatabase::Instance().RemoveChannel(ChannelKey(ch->Config()));
        if (now) {
            start.push_back(now);
            ++nRestarted;
        }
    }
    // Compares with the old channel list, so it must run before m_cfg.channels is replaced. The
    // pointers in start refer to next, which lives until the end of the method.
    for (const auto& ch : next.channels)
        if (!m_cfg.FindChannel(ch.number))
            start.push_back(&ch);
    // Only stations and channels are taken over; m_cfg keeps its other sections, such as the store
    // and HTTP settings. FillDatabase gets next itself and so applies the new SL651 settings too.
    m_cfg.stations = next.stations;
    m_cfg.channels = next.channels;
    FillDatabase(next);
    if (m_pAlarms)
        m_pAlarms->Configure(m_cfg);
    m_channels = std::move(keep);
    // With channels 1, 2 and 3 running, a file that changes 2, drops 3 and adds 4 leaves 1 in
    // place and starts 2 and 4. A channel that fails to start is still listed and counted.
    for (const config::ChannelConfig* ch : start) {
        std::unique_ptr<CHostChannel> c;
        StartChannel(*ch, c);
        m_channels.push_back(std::move(c));
    }
    m_console.Note("host", "reload",
                   "reloaded " + m_cfg.file + ": " + std::to_string(next.stations.size()) + " stations, " +
                       std::to_string(next.channels.size()) + " channels, " + std::to_string(start.size()) +
                       " started or restarted");
    return true;
}

sigset_t CHost::BlockSignals() {
    sigset_t sigs;
    sigemptyset(&sigs);
    sigaddset(&sigs, SIGINT);
    sigaddset(&sigs, SIGTERM);
    sigaddset(&sigs, SIGHUP);
    // A blocked signal stays pending until sigtimedwait in Run collects it, so no handler is
    // needed.
    pthread_sigmask(SIG_BLOCK, &sigs, nullptr);
    // A write to a closed connection now returns an error instead of ending the process.
    signal(SIGPIPE, SIG_IGN);
    return sigs;
}

int CHost::Run() {
    const sigset_t sigs = BlockSignals();

    if (!LoadModule())
        return 1;
    FillDatabase(m_cfg);
    OpenRecord();

    // Services: the record's store and recorder come first, so that the channels' first messages are kept.
    {
        std::lock_guard<std::mutex> lock(m_csChannels);
        int nFailed = 0;
        for (const auto& ch : m_cfg.channels) {
            std::unique_ptr<CHostChannel> c;
            if (!StartChannel(ch, c))
                ++nFailed;
            m_channels.push_back(std::move(c));
        }
        // One channel that cannot run is a host that cannot run: fail visibly.
        if (m_cfg.channels.size() == 1 && nFailed == 1) {
            // The loop never ran, so the reason is set directly; the destructor closes what is
            // open and reports it. With two or more channels the host goes on, even if each of
            // them failed.
            m_strWhy = "the only channel failed";
            return 1;
        }
    }
    ResumeCommands();
    StartServices();
    CServiceNotifier notifier;
    {
        const auto [nStations, nHeard] = StationsHeard();
        notifier.Ready(Channels(), nStations, nHeard);
    }

    // A duration of 1.5 gives 1500 ms. With 0 the deadline has already passed, which is why the
    // loop tests dDuration first.
    const auto deadline = std::chrono::steady_clock::now() +
                          std::chrono::milliseconds(static_cast<long long>(m_run.dDuration * 1000));
    auto nextPrune = std::chrono::steady_clock::now() + std::chrono::hours(1);
    while (!m_bStop) {
        if (m_recorder && m_cfg.store.keepDays > 0 && std::chrono::steady_clock::now() >= nextPrune) {
            m_recorder->Prune(m_cfg.store.keepDays);
            // Advanced from the planned time and not from now, so delays in the loop do not add
            // up.
            nextPrune += std::chrono::hours(1);
        }
        // The wait is also the beat of the loop: a stop requested by another thread is noticed
        // after about 100 ms at most, unless a reload or prune is running. On a timeout sig is -1
        // and matches no branch.
        timespec ts{0, 100 * 1000 * 1000};
        const int sig = sigtimedwait(&sigs, nullptr, &ts);
        if (sig == SIGINT || sig == SIGTERM)
            RequestStop(sig == SIGINT ? "SIGINT" : "SIGTERM");
        else if (sig == SIGHUP)
            Reload();
        if (m_run.dDuration > 0 && std::chrono::steady_clock::now() >= deadline)
            RequestStop("end of --duration");
        const auto [nStations, nHeard] = StationsHeard();
        notifier.Tick(Channels(), nStations, nHeard, CHostChannel::NowMs());
    }
    notifier.Stopping();
    // The services go first because they use the channels and the record. The channels stop while
    // the recorder they write to and the module their code comes from are still there.
    StopServices();
    StopChannels();
    CloseRecord();
    UnregisterBuiltinProtocols();
    UnloadModule();
    return 0;
}
