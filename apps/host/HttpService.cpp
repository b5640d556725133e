// The control API of the host: the view the server reads, the alarm and rainfall collections, the page.
#include "apps/host/HttpService.h"

#include <algorithm>
#include <chrono>

#include "apps/host/AlarmService.h"
#include "apps/host/Recorder.h"
#include "host/alarms/AlarmBook.h"
#include "host/export/Export.h"
#include "host/store/Resilient.h"
#include "host/web/WebAssets.h"

namespace {

// Answers the control API's questions by joining the host's live state with what this object
// remembers of stored messages. Start first fills that memory from the store, then starts the
// server and, if there is a store, the feed into the hub. From then on OnStored adds each stored
// message to the per-channel counts and the per-station latest values, and the Channels and
// Stations views read them. Both sides take m_cs, as messages and requests may arrive on different
// threads. Start has to come before the views, since they reach the host through the pointer it
// sets.
constexpr int64_t kHourMs = 3600 * 1000;
constexpr int kTakeUpValues = 10000;  // newest values read at start for the stations' latest

int64_t NowUtcMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// SENDFREQ:n of the second channel parameter, in seconds; 0 when not set.
int SendInterval(const std::string& param2) {
    const size_t at = param2.find("SENDFREQ:");
    if (at == std::string::npos)
        return 0;
    int n = 0;
    for (size_t i = at + 9; i < param2.size() && std::isdigit(static_cast<unsigned char>(param2[i])); ++i)
        n = n * 10 + (param2[i] - '0');
    return n;
}

// Adapts the built-in page files to the server's type. An empty result means there is no such page
// file.
std::optional<http::PageFile> PageFileOf(const std::string& path) {
    auto f = web::FindPageFile(path);
    if (!f)
        return std::nullopt;
    return http::PageFile{std::string(f->body), f->mime, f->headers};
}

}  // namespace

bool HttpListenerOff(const config::HttpConfig& cfg) {
    return cfg.listen.empty() || cfg.listen == "off";
}

// The server holds a reference to this object, so it has to end before the members go.
CHttpService::~CHttpService() {
    Stop();
}

void CHttpService::Start(CHost& host) {
    // Set before the early return, so the views can reach the host even when the listener is off.
    m_pHost = &host;
    const config::HttpConfig& cfg = host.Config().http;
    if (HttpListenerOff(cfg))
        return;
    // Done before the server starts, so that the first request already finds the stations' values.
    TakeUpFromStore();
    http::ServerOptions o;
    o.listen = cfg.listen;
    o.tokenFile = cfg.tokenFile;
    o.allowedHosts = cfg.hosts;
    o.maxStreams = cfg.maxStreams;
    o.page = PageFileOf;
    m_server = std::make_unique<http::ApiServer>(*this, m_hub, o);
    AddRoutes(*m_server);
    try {
        m_server->Start();
    } catch (const std::exception& e) {
        // A listener that cannot start is noted and dropped. No feed is made in that case, as
        // there would be no server to pass its events on.
        host.Console().Note(
            "http", "listen",
            std::string("control API not started: ") + e.what() + "; the channels run on without it");
        m_server.reset();
        return;
    }
    // The last colon separates the port, so an IPv6 host such as "[::1]:8080" keeps its inner
    // colons and gives "[::1]". The port shown is the one the server reports.
    const size_t colon = cfg.listen.rfind(':');
    host.Console().Note("http", "listen",
                        "control API and page on http://" + cfg.listen.substr(0, colon) + ":" +
                            std::to_string(m_server->Port()) + "/");
    if (store::IStore* st = host.Store()) {
        m_feed = std::make_unique<http::StoreFeed>(*st, m_hub);
        m_feed->Start();
    }
}

// Both are stopped before either is destroyed. The null tests cover a listener that is off, a
// missing store and a repeated call.
void CHttpService::Stop() {
    if (m_server)
        m_server->Stop();
    if (m_feed)
        m_feed->Stop();
    m_server.reset();
    m_feed.reset();
}

// The stations' last reception and latest values as the store has them, so that a restart shows them at once.
void CHttpService::TakeUpFromStore() {
    // Without a store the stations start empty and fill as messages arrive.
    store::IStore* st = m_pHost->Store();
    if (!st)
        return;
    try {
        std::lock_guard lock(m_cs);
        for (const auto& s : st->Stations(0))
            if (s.stationNo != 0 && s.lastHeard.utcMs > 0)
                m_heard[s.stationNo].last = s.lastHeard;
        store::Filter f;
        f.limit = kTakeUpValues;
        for (const auto& r : st->Values(f)) {  // newest first: the first of each element is its latest
            if (r.v.stationNo == 0)
                continue;
            auto& latest = m_heard[r.v.stationNo].latest;
            // An element already present came from a newer record and is kept. One whose latest
            // value lies beyond the newest 10000 stays absent until it is received again.
            if (!latest.count(r.v.element))
                latest[r.v.element] = {r.v.element,    r.v.elementName,      r.v.value, r.v.unit,
                                       r.v.observedAt, r.v.stationOffsetMin, r.received};
        }
    } catch (const store::Error& e) {
        // A store error does not stop the start; what was read before it is kept.
        m_pHost->Console().Note("http", "store",
                                std::string("stations' latest values not read: ") + e.what());
    }
}

void CHttpService::OnStored(const CStoredMessage& m) {
    std::lock_guard lock(m_cs);
    // Looked up before the duplicate test, so even a repeat creates the channel's entry, with its
    // counts unchanged.
    Counts& c = m_counts[m.msg.channelNo];
    if (m.put.duplicate)
        return;  // a repeat of a message already counted
    ++c.messages;
    c.values += m.values.size();
    // Keeps one reception time per message, oldest first, for the last-hour count. After a message
    // at 7200000 ms, entries before 3600000 are dropped from the front.
    c.lastHour.push_back(m.msg.received.utcMs);
    while (!c.lastHour.empty() && c.lastHour.front() < m.msg.received.utcMs - kHourMs) c.lastHour.pop_front();
    // Station 0 stands for no station: the message counts for its channel but updates no station.
    if (m.msg.stationNo == 0)
        return;
    Heard& h = m_heard[m.msg.stationNo];
    h.last = m.msg.received;
    // Replaces the stored value without comparing observation times, so the message stored last
    // decides. Elements it does not carry keep their older values.
    for (const auto& v : m.values)
        h.latest[v.element] = {v.element,    v.elementName,      v.value,       v.unit,
                               v.observedAt, v.stationOffsetMin, m.msg.received};
}

std::vector<http::ChannelInfo> CHttpService::Channels() const {
    std::vector<http::ChannelInfo> out;
    const int64_t now = NowUtcMs();
    for (const CChannelStatus& s : m_pHost->Channels()) {
        http::ChannelInfo c;
        c.number = s.number;
        c.name = s.name;
        c.terminalType = s.type;
        c.port = s.port;
        // The API view has no starting state: such a channel is shown as down, with a reason that
        // tells the two apart.
        c.state = s.state == "starting" ? "down" : s.state;
        c.reason = s.state == "starting" ? "no channel state reported yet" : s.reason;
        c.stateDerived = s.derived;
        if (const config::ChannelConfig* cfg = m_pHost->Config().FindChannel(s.number))
            c.sendIntervalSeconds = SendInterval(cfg->param2);
        {
            std::lock_guard lock(m_cs);
            // Trimmed here against the current time as well, because OnStored trims only when a
            // message comes; a channel gone quiet would otherwise keep its old count. The lock
            // covers just this block and not the calls to the host and recorder.
            Counts& n = m_counts[s.number];
            while (!n.lastHour.empty() && n.lastHour.front() < now - kHourMs) n.lastHour.pop_front();
            c.messagesLastHour = static_cast<int64_t>(n.lastHour.size());
            c.messages = n.messages;
            c.values = n.values;
        }
        c.bytesReceived = s.bytesIn;
        c.bytesSent = s.bytesOut;
        if (const CRecorder* rec = m_pHost->Recorder()) {
            const CChannelFacts f = rec->Facts(s.number);
            c.ownAddress = f.strOwn;
            c.broadcastAddress = f.strBroadcast;
            // A negative beam means not known and is sent as empty text, which keeps beam 0
            // distinct.
            c.beam = f.nBeam >= 0 ? std::to_string(f.nBeam) : std::string();
            if (f.nLastReportUtcMs > 0)
                c.lastReport = exporter::StampAt(f.nLastReportUtcMs);
            c.sends = f.nSends;
            c.refusals = f.nRefusals;
            c.sendListLength = f.nCommandsWaiting;
        }
        out.push_back(std::move(c));
    }
    return out;
}

// Lists the configured stations in configuration order. A station that was heard but is not
// configured does not appear.
std::vector<http::StationInfo> CHttpService::Stations() const {
    std::vector<http::StationInfo> out;
    const CAlarmService* alarms = m_pHost->Alarms();
    const auto& cfg = m_pHost->Config();
    out.reserve(cfg.stations.size());
    std::lock_guard lock(m_cs);
    for (const auto& s : cfg.stations) {
        http::StationInfo i;
        i.number = s.number;
        i.name = s.name;
        i.channel = s.channel;
        i.address = s.address;
        i.protocol = s.protocol;
        i.protocolAddress = s.sl651Address;
        i.reportIntervalSeconds = s.reportInterval;
        if (alarms) {
            i.alarmState = alarms->StationState(s.number);
            // A configured interval has priority; 0 means not set, and then the alarm service's
            // expected interval is used.
            if (i.reportIntervalSeconds == 0)
                i.reportIntervalSeconds = alarms->ExpectedIntervalSeconds(s.number);
        }
        if (auto it = m_heard.find(s.number); it != m_heard.end()) {
            i.lastHeard = it->second.last;
            for (const auto& [_, v] : it->second.latest) i.latest.push_back(v);
        }
        out.push_back(std::move(i));
    }
    return out;
}

http::HostCounters CHttpService::Counters() const {
    http::HostCounters c;
    // The cast yields null both for no store and for a store of another kind, and the counters
    // then keep their defaults. Records waiting in memory are added to those in the outbox, as
    // neither has reached the store yet.
    if (const auto* rs = dynamic_cast<const store::ResilientStore*>(m_pHost->Store())) {
        const store::StoreHealth h = rs->Health();
        c.outboxItems = h.outboxItems + h.memoryItems;
        c.droppedRecords = h.droppedItems;
    }
    return c;
}

store::IStore* CHttpService::Store() const {
    return m_pHost->Store();
}

// Turns the host's result into the API's answer. An unknown station has its own status, so a
// client can tell it from a command that was refused.
http::CommandAnswer CHttpService::QueueCommand(int stationNo, const std::string& text,
                                               const std::string& origin) {
    const CHost::CommandResult r = m_pHost->QueueCommand(stationNo, text, origin);
    http::CommandAnswer a;
    if (r.bUnknownStation) {
        a.status = http::CommandAnswer::kUnknownStation;
        a.reason = r.strError;
    } else if (!r.bOk) {
        a.status = http::CommandAnswer::kRefused;
        a.reason = r.strError;
    } else {
        // The text identifier is preferred; without one, the host's number is given as text, so an
        // accepted command has an id in both cases.
        a.id = !r.strUid.empty() ? r.strUid : std::to_string(r.nId);
    }
    return a;
}

// Called before the server starts. The handlers ask the host for the alarm service on each request
// and answer with an empty array when there is none, so the routes exist either way.
void CHttpService::AddRoutes(http::ApiServer& server) {
    server.AddCollection("/api/alarms", [this](const http::Query& q) {
        const CAlarmService* svc = m_pHost->Alarms();
        return svc ? svc->AlarmsCollection(q) : http::Json::array();
    });
    server.AddCollection("/api/rain", [this](const http::Query& q) {
        const CAlarmService* svc = m_pHost->Alarms();
        return svc ? svc->RainCollection(q) : http::Json::array();
    });
}
