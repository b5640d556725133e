// The alarm service: the configuration's alarm settings into the book, stored messages and channel states in,
// a tick a second, log lines through the console.
#include "apps/host/AlarmService.h"

#include <chrono>

#include "apps/host/Recorder.h"
#include "host/export/Export.h"
#include "platform/Clock.h"

namespace {

// Connects the running host to an alarm book that it creates, feeds and queries. Start translates
// the configuration into the book's settings, stations, channels and hooks, resumes the book and
// starts a thread that ticks it. OnChannelState and OnStored pass events in, and changes come out
// through the log and announce sinks. The two collection methods turn alarms and rainfall totals
// into JSON rows. Until Start has made the book, the methods that need it do nothing or return an
// empty result.
int64_t NowUtcMs() {
    return StampOfLocal(CurrentClock().Now()).utcMs;
}

std::vector<alarms::StationInfo> StationsOf(const config::Config& cfg) {
    std::vector<alarms::StationInfo> v;
    for (const auto& s : cfg.stations) {
        alarms::StationInfo i;
        i.stationNo = s.number;
        i.channelNo = s.channel;
        i.name = s.name;
        // Zero or less leaves the interval at the StationInfo default instead of passing on an
        // interval of zero.
        if (s.reportInterval > 0)
            i.reportIntervalSeconds = s.reportInterval;
        v.push_back(i);
    }
    return v;
}

std::vector<alarms::ChannelInfo> ChannelsOf(const config::Config& cfg) {
    std::vector<alarms::ChannelInfo> v;
    for (const auto& c : cfg.channels) v.push_back({c.number, c.name, std::nullopt});
    return v;
}

}  // namespace

alarms::Settings AlarmSettingsOf(const config::Config& cfg) {
    alarms::Settings s;
    s.silentMultiple = cfg.alarms.silentMultiple;
    s.minMessagesPerHour = cfg.alarms.minMessagesPerHour;
    // 0 in the file: no channel-down alarm.
    s.channelDownMinutes = cfg.alarms.channelDownMinutes > 0 ? cfg.alarms.channelDownMinutes : 0;
    for (const auto& l : cfg.limits) {
        alarms::Limit a;
        // "*" leaves stationNo unset. Any other text must begin with a number, since std::stoi
        // throws when it finds none.
        if (l.station != "*")
            a.stationNo = std::stoi(l.station);
        a.element = l.element;
        a.warnLow = l.warnLow;
        a.warnHigh = l.warnHigh;
        a.critLow = l.critLow;
        a.critHigh = l.critHigh;
        a.ratePerHour = l.ratePerHour;
        a.stuckMinutes = l.stuckMinutes;
        s.limits.push_back(a);
    }
    return s;
}

// Destroying a std::thread that is still joinable terminates the process, so the thread has to be
// stopped and joined first.
CAlarmService::~CAlarmService() {
    Stop();
}

// The host is kept by pointer and its console by reference, so both must outlive the running
// service. Call Stop before starting again: assigning to a thread that is still joinable
// terminates the process.
void CAlarmService::Start(CHost& host) {
    m_pHost = &host;
    const config::Config& cfg = host.Config();
    m_nDayStartHour = cfg.rain.dayStartHour;
    std::vector<alarms::Hook> hooks;
    for (const auto& h : cfg.hooks) hooks.push_back({h.program, h.timeoutSeconds});
    alarms::BookSinks sinks;
    CConsole& console = host.Console();
    sinks.log = [&console](int priority, const std::string& line) {
        console.Note("alarms", priority <= 4 ? "alarm" : "clear", line);
    };
    sinks.announce = [this](const alarms::Change& c) {
        if (m_announce)
            m_announce(c);
    };
    m_book = std::make_unique<alarms::CAlarmBook>(AlarmSettingsOf(cfg), host.Store(), sinks, hooks);
    // Configure and Resume run before the thread exists, so the first tick finds the book set up.
    m_book->Configure(StationsOf(cfg), ChannelsOf(cfg));
    m_book->Resume(NowUtcMs());
    m_bStop = false;
    m_thread = std::thread([this] { Run(); });
}

// Passes on stations and channels only. Limits, hooks and the start hour of the rain day are read
// in Start.
void CAlarmService::Configure(const config::Config& cfg) {
    if (m_book)
        m_book->Configure(StationsOf(cfg), ChannelsOf(cfg));
}

// The flag changes under the mutex that Run waits with, so the wake-up cannot fall between Run's
// check and its wait. A second call finds nothing to join. The book is kept, so queries still work
// afterwards.
void CAlarmService::Stop() {
    {
        std::lock_guard lk(m_cs);
        m_bStop = true;
    }
    m_cv.notify_all();
    if (m_thread.joinable())
        m_thread.join();
}

void CAlarmService::Run() {
    std::unique_lock lk(m_cs);
    while (!m_bStop) {
        // The lock is released during the tick so that Stop can set the flag without waiting for
        // the book. The next tick starts a second after this one has ended, or not at all once
        // Stop has set the flag.
        lk.unlock();
        m_book->Tick(NowUtcMs());
        lk.lock();
        m_cv.wait_for(lk, std::chrono::seconds(1), [this] { return m_bStop; });
    }
}

void CAlarmService::OnChannelState(const CChannelStatus& s) {
    // "failed" is passed on as down, and any state other than these three is ignored.
    if (!m_book || (s.state != "up" && s.state != "down" && s.state != "failed"))
        return;
    m_book->OnChannelState(s.number, s.state == "up", NowUtcMs());
}

void CAlarmService::OnStored(const CStoredMessage& m) {
    if (!m_book)
        return;
    const int64_t at = m.msg.received.utcMs;
    // A duplicate is still reported as a message; only its values are skipped below.
    m_book->OnMessage({m.msg.stationNo, m.msg.channelNo, at, m.sentUtcMs});
    if (m.put.duplicate)
        return;  // its values were taken the first time
    for (const auto& v : m.values) {
        if (v.stationNo == 0)
            continue;
        int64_t observed = at;
        // The value's own offset takes precedence over that of the receive time. With 480 minutes,
        // an observation at 08:00 becomes 00:00 UTC. If the text does not parse, the receive time
        // stands in.
        const int off = v.stationOffsetMin.value_or(m.msg.received.offsetMin);
        if (auto t = exporter::ParseTimeArg(v.observedAt + exporter::OffsetText(off)))
            observed = t->utcMs;
        m_book->OnValue({v.stationNo, m.msg.channelNo, v.element, v.value, observed, at});
    }
}

std::string CAlarmService::StationState(int stationNo) const {
    return m_book ? m_book->StationState(stationNo) : std::string();
}

int CAlarmService::ExpectedIntervalSeconds(int stationNo) const {
    const auto ms = m_book ? m_book->ExpectedIntervalMs(stationNo) : std::nullopt;
    // Rounded down to whole seconds, so 90500 ms gives 90. 0 means that there is no expected
    // interval.
    return ms ? static_cast<int>(*ms / 1000) : 0;
}

http::Json CAlarmService::AlarmsCollection(const http::Query& q) const {
    const std::string state = q.params.count("state") ? q.params.at("state") : "";
    if (!state.empty() && state != "raised" && state != "cleared" && state != "all")
        throw http::BadRequest("state must be raised, cleared or all");
    std::vector<alarms::Alarm> list;
    // Raised alarms come from the book in memory and need no store. An absent state is handled
    // like "all" and reads the stored history.
    if (state == "raised") {
        if (m_book)
            for (auto& a : m_book->Current())
                if (!q.station || a.stationNo == *q.station)
                    list.push_back(std::move(a));
    } else if (m_pHost && m_pHost->Store()) {
        // For cleared alarms q.limit cannot be given to History, because alarms still raised are
        // dropped afterwards and would use up places. The loop below cuts the rows to the limit.
        for (auto& a : alarms::CAlarmBook::History(*m_pHost->Store(), state == "cleared" ? 1 << 30 : q.limit,
                                                   q.station))
            if (state != "cleared" || a.clearedUtcMs)
                list.push_back(std::move(a));
    }
    http::Json rows = http::Json::array();
    for (const auto& a : list) {
        if (static_cast<int>(rows.size()) >= q.limit)
            break;
        http::Json j = http::Json::parse(alarms::AlarmJson(a));
        j["state"] = a.clearedUtcMs ? "cleared" : "raised";
        rows.push_back(std::move(j));
    }
    return rows;
}

http::Json CAlarmService::RainCollection(const http::Query& q) const {
    const std::string p = q.params.count("period") ? q.params.at("period") : "daily";
    if (p != "hourly" && p != "daily")
        throw http::BadRequest("period must be hourly or daily");
    const alarms::RainPeriod period =
        p == "hourly" ? alarms::RainPeriod::kHourly : alarms::RainPeriod::kDaily;
    const int64_t to = q.toUtcMs.value_or(NowUtcMs());
    // The default start depends on the end: 24 hours before it for hourly, seven days for daily.
    // The checks below run on the filled-in range, so a lone from may reach back at most 400 days
    // from now.
    const int64_t from = q.fromUtcMs.value_or(to - (p == "hourly" ? 24 : 7 * 24) * 3600 * 1000LL);
    if (from >= to)
        throw http::BadRequest("from must be before to");
    if (to - from > 400LL * 24 * 3600 * 1000)
        throw http::BadRequest("at most 400 days at once");
    http::Json rows = http::Json::array();
    if (!m_pHost || !m_pHost->Store())
        return rows;
    std::map<int, std::string> names;
    for (const auto& s : m_pHost->Config().stations) names[s.number] = s.name;
    for (const auto& t :
         alarms::RainFromStore(*m_pHost->Store(), from, to, q.station, period, m_nDayStartHour)) {
        // A total with station number 0 belongs to no single station and gets a null station and
        // an empty name. A station missing from the configuration gets an empty name too, because
        // names[] inserts one.
        rows.push_back(http::Json{{"station", t.stationNo ? http::Json(t.stationNo) : http::Json(nullptr)},
                                  {"name", t.stationNo ? names[t.stationNo] : std::string()},
                                  {"from", alarms::IsoTime(t.fromUtcMs)},
                                  {"to", alarms::IsoTime(t.toUtcMs)},
                                  {"mm", t.mm},
                                  {"stations", t.stations},
                                  {"element", t.element}});
    }
    return rows;
}
