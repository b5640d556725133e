// The alarm book: the engine's changes stored as events, logged, announced and handed to the hooks.
#include "host/alarms/AlarmBook.h"

#include <map>
#include <nlohmann/json.hpp>

#include "host/alarms/Hooks.h"
#include "host/export/Export.h"

namespace alarms {
namespace {

// Turns the engine's changes into log lines, stored events, announcements and hook calls, and
// rebuilds the open alarms from those events at start. Each input runs the engine and Book under
// one lock, so changes are booked in the order the engine made them. The JSON in an event's detail
// is what History and Resume read back, so AlarmJson and AlarmFromJson must keep the same keys.
// Configure has to come before Resume, which seeds receptions only for stations already in
// m_names.
constexpr int kResumeReports = 9;

}  // namespace

std::string IsoTime(int64_t utcMs) {
    const store::Stamp at = exporter::StampAt(utcMs);
    std::string t = exporter::CivilText(at.utcMs, at.offsetMin) + exporter::OffsetText(at.offsetMin);
    // The date fills indexes 0 to 9, so index 10 is the separator, which ISO 8601 writes as T.
    t[10] = 'T';
    return t;
}

std::string AlarmJson(const Alarm& a) {
    nlohmann::json j{
        {"id", a.id},
        {"kind", a.kind},
        {"level", a.level},
        {"station", a.stationNo},
        {"channel", a.channelNo},
        {"element", a.element},
        {"value", a.value},
        {"text", a.text},
        {"raised", IsoTime(a.raisedUtcMs)},
        {"raised_ms", a.raisedUtcMs},
        {"cleared", a.clearedUtcMs ? nlohmann::json(IsoTime(*a.clearedUtcMs)) : nlohmann::json()},
        {"cleared_ms", a.clearedUtcMs ? nlohmann::json(*a.clearedUtcMs) : nlohmann::json()}};
    // The replace handler substitutes invalid UTF-8, where the default would throw out of Book on
    // a damaged name or value.
    return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::optional<Alarm> AlarmFromJson(const std::string& detail) {
    // With exceptions off, bad JSON gives a discarded value, which the is_object test then
    // rejects.
    const nlohmann::json j = nlohmann::json::parse(detail, nullptr, false);
    if (!j.is_object() || !j.contains("id") || !j.contains("kind") || !j.contains("raised_ms"))
        return std::nullopt;
    // A key of the wrong type makes get or value throw; that too counts as a detail that holds no
    // alarm.
    try {
        Alarm a;
        a.id = j.at("id").get<std::string>();
        a.kind = j.at("kind").get<std::string>();
        a.level = j.value("level", "");
        a.stationNo = j.value("station", 0);
        a.channelNo = j.value("channel", 0);
        a.element = j.value("element", "");
        a.value = j.value("value", "");
        a.text = j.value("text", "");
        a.raisedUtcMs = j.at("raised_ms").get<int64_t>();
        // A raised event carries null here, which leaves the cleared time empty.
        if (j.contains("cleared_ms") && j["cleared_ms"].is_number())
            a.clearedUtcMs = j["cleared_ms"].get<int64_t>();
        return a;
    } catch (const nlohmann::json::exception&) {
        return std::nullopt;
    }
}

CAlarmBook::CAlarmBook(const Settings& settings, store::IStore* pStore, BookSinks sinks,
                       std::vector<Hook> hooks)
    : m_engine(settings), m_pStore(pStore), m_sinks(std::move(sinks)) {
    // Reads m_sinks and not the parameter, which has been moved from by now.
    m_hooks = std::make_unique<CHookRunner>(std::move(hooks), m_sinks.log);
}

// Defined here because the unique_ptr needs the complete CHookRunner, which the header only
// forward declares.
CAlarmBook::~CAlarmBook() = default;

void CAlarmBook::Configure(const std::vector<StationInfo>& stations,
                           const std::vector<ChannelInfo>& channels) {
    std::lock_guard lk(m_cs);
    m_engine.SetStations(stations);
    m_engine.SetChannels(channels);
    m_names.clear();
    for (const auto& s : stations) m_names[s.stationNo] = s.name;
}

void CAlarmBook::Resume(int64_t nowUtcMs) {
    std::lock_guard lk(m_cs);
    // Comes before the store test, so that the engine has its start time even when there is no
    // store.
    m_engine.Start(nowUtcMs);
    if (!m_pStore)
        return;
    try {
        // An alarm whose raised event has no cleared event is still raised.
        std::map<std::string, Alarm> open;
        for (const Alarm& a : History(*m_pStore, 1 << 30))
            if (!a.clearedUtcMs)
                open[a.id] = a;
        // Restore produces no change, so an alarm taken up here is not logged, stored or announced
        // a second time.
        for (const auto& [id, a] : open) m_engine.Restore(a);
        for (const auto& [no, name] : m_names) {
            store::Filter f;
            f.stationNo = no;
            // Nine receptions give the eight gaps of the engine's median; SeedReports may still
            // drop some that lie too close together.
            f.limit = kResumeReports;
            std::vector<int64_t> at;
            for (const auto& m : m_pStore->Messages(f)) at.push_back(m.m.received.utcMs);
            m_engine.SeedReports(no, at);
        }
    } catch (const store::Error& e) {
        // What was taken up before the error is kept, and the book runs on with it.
        if (m_sinks.log)
            m_sinks.log(4, std::string("alarms: cannot read the store at start: ") + e.what());
    }
}

// The caller holds m_cs, which is not recursive, so a sink must not call back into the book. Order
// matters: a change of level comes as a cleared change followed by a raised one.
void CAlarmBook::Book(const std::vector<Change>& changes) {
    for (const Change& c : changes) {
        const Alarm& a = c.alarm;
        const std::string line = std::string(c.raised ? "alarm raised " : "alarm cleared ") + a.level + " " +
                                 a.kind + ": " + a.text;
        if (m_sinks.log)
            m_sinks.log(c.raised ? 4 : 5, line);
        if (m_pStore) {
            store::EventIn e;
            e.at = exporter::StampAt(c.raised ? a.raisedUtcMs : a.clearedUtcMs.value_or(a.raisedUtcMs));
            e.channelNo = a.channelNo;
            e.kind = c.raised ? kEventRaised : kEventCleared;
            e.text = line;
            e.detail = AlarmJson(a);
            // Both events of an alarm share its id; the suffix keeps their uids apart.
            e.uid = a.id + (c.raised ? ":raised" : ":cleared");
            // A failed write is logged and goes no further, so the change is still announced and
            // posted to the hooks.
            try {
                m_pStore->PutEvent(e);
            } catch (const store::Error& err) {
                if (m_sinks.log)
                    m_sinks.log(4, "alarms: cannot store " + a.id + ": " + err.what());
            }
        }
        if (m_sinks.announce)
            m_sinks.announce(c);
        auto name = m_names.find(a.stationNo);
        m_hooks->Post(c, name != m_names.end() ? name->second : "");
    }
}

void CAlarmBook::OnMessage(const MessageSeen& m) {
    std::lock_guard lk(m_cs);
    Book(m_engine.OnMessage(m));
}

void CAlarmBook::OnValue(const ValueSeen& v) {
    std::lock_guard lk(m_cs);
    Book(m_engine.OnValue(v));
}

void CAlarmBook::OnChannelState(int channelNo, bool up, int64_t atUtcMs) {
    std::lock_guard lk(m_cs);
    Book(m_engine.OnChannelState(channelNo, up, atUtcMs));
}

void CAlarmBook::Tick(int64_t nowUtcMs) {
    std::lock_guard lk(m_cs);
    Book(m_engine.Tick(nowUtcMs));
}

std::vector<Alarm> CAlarmBook::Current() const {
    std::lock_guard lk(m_cs);
    return m_engine.Raised();
}

std::string CAlarmBook::StationState(int stationNo) const {
    std::lock_guard lk(m_cs);
    return m_engine.StationState(stationNo);
}

std::optional<int64_t> CAlarmBook::ExpectedIntervalMs(int stationNo) const {
    std::lock_guard lk(m_cs);
    return m_engine.ExpectedIntervalMs(stationNo);
}

std::vector<Alarm> CAlarmBook::History(store::IStore& st, int limit, std::optional<int> stationNo) {
    // Events come newest first; an alarm's cleared event is met before its raised one.
    std::vector<Alarm> out;
    // Cleared times wait here by alarm id until the raised event turns up further back. If none is
    // waiting by then, the alarm is still open.
    std::map<std::string, int64_t> cleared;
    store::Filter f;
    f.limit = 10000;
    for (;;) {
        const auto rows = st.Events(f);
        for (const auto& r : rows) {
            if (r.e.kind != kEventRaised && r.e.kind != kEventCleared)
                continue;
            std::optional<Alarm> a = AlarmFromJson(r.e.detail);
            if (!a || (stationNo && a->stationNo != *stationNo))
                continue;
            if (r.e.kind == kEventCleared) {
                cleared[a->id] = a->clearedUtcMs.value_or(r.e.at.utcMs);
                continue;
            }
            auto c = cleared.find(a->id);
            if (c != cleared.end())
                a->clearedUtcMs = c->second;
            out.push_back(std::move(*a));
            // Counts alarms and not events, since cleared events add nothing to the result.
            if (static_cast<int>(out.size()) >= limit)
                return out;
        }
        // A short page is the last one. With 25000 events the pages hold 10000, 10000 and 5000,
        // each asked for before the oldest id of the page ahead of it.
        if (static_cast<int>(rows.size()) < f.limit)
            break;
        f.beforeId = rows.back().id;
    }
    return out;
}

}  // namespace alarms
