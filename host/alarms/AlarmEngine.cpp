// The alarm engine's rules: silence, traffic, channel state, clock, limits, rate, stuck values, station bits.
#include "host/alarms/AlarmEngine.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>

namespace alarms {
namespace {

// Decides from messages, values, channel states and clock ticks which alarms begin and end, and
// returns them as lists of changes. Arriving data is judged at once, mostly through Set, while
// Tick finds what shows only by absence: silent stations, low traffic and channels that stay down.
// m_raised holds one alarm per key, so a condition that merely persists yields no further change.
// Nothing here takes a lock, so the caller must let in one call at a time.
constexpr int64_t kHourMs = 3600 * 1000;
constexpr size_t kLearnReports = 9;            // the learned interval is the median of the last 8 gaps
constexpr int64_t kMinRateSpanMs = 60 * 1000;  // closer values say nothing about a rate

std::string Upper(std::string s) {
    // The cast matters: toupper is undefined for the negative values a plain char may hold.
    for (auto& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
}

std::optional<double> ParseNumber(const std::string& s) {
    if (s.empty())
        return std::nullopt;
    // strtod sets errno on a range error but does not reset it, so an older error would otherwise
    // reject a good number.
    errno = 0;
    char* end = nullptr;
    const double x = std::strtod(s.c_str(), &end);
    // The end test refuses trailing text such as "12.5V"; isfinite refuses "nan" and "inf", which
    // strtod accepts.
    if (errno != 0 || end != s.c_str() + s.size() || !std::isfinite(x))
        return std::nullopt;
    return x;
}

std::string Num(double x) {
    char buf[48];
    // Six significant digits without trailing zeros: 11.0 gives "11" and 0.25 gives "0.25".
    std::snprintf(buf, sizeof buf, "%.6g", x);
    return buf;
}

// Defaults for elements no [[limit]] names: a 12 V station battery.
const Limit* DefaultLimit(ElementClass c) {
    // The values are positional and must follow the field order of Limit. The object is static
    // because a pointer to it is returned.
    static const Limit voltage{std::nullopt, {}, 11.0, std::nullopt, 10.5, std::nullopt, {}, {}};
    return c == ElementClass::kVoltage ? &voltage : nullptr;
}

// The alarm bits of the SL651 status word that are alarms (the others report a state).
struct StationBit {
    // Counted from the least significant bit, 0.
    int bit;
    bool alarmWhenSet;  // the cabinet door bit is 0 when open
    const char* name;
    const char* level;
};
constexpr StationBit kStationBits[] = {
    {0, true, "power_failure", kWarning},     {1, true, "battery_low", kWarning},
    {2, true, "level_limit", kCritical},      {3, true, "flow_limit", kCritical},
    {4, true, "quality_limit", kCritical},    {5, true, "flow_meter_fault", kWarning},
    {6, true, "level_gauge_fault", kWarning}, {7, false, "cabinet_open", kWarning},
    {8, true, "memory_fault", kWarning},      {11, true, "volume_limit", kWarning},
};

std::optional<uint32_t> ParseStatusWord(const std::string& s) {
    std::string t = s;
    // A bare "0x" is too short for this and fails below, where x is not a hex digit.
    if (t.size() > 2 && t[0] == '0' && (t[1] == 'x' || t[1] == 'X'))
        t = t.substr(2);
    // Eight hex digits fill the 32 bits; a ninth would push the first one out.
    if (t.empty() || t.size() > 8)
        return std::nullopt;
    uint32_t w = 0;
    for (char c : t) {
        int d;
        if (c >= '0' && c <= '9')
            d = c - '0';
        else if (c >= 'a' && c <= 'f')
            d = c - 'a' + 10;
        else if (c >= 'A' && c <= 'F')
            d = c - 'A' + 10;
        else
            return std::nullopt;
        // Each digit moves the earlier ones up four bits: "81" gives 8, then 0x81.
        w = (w << 4) | static_cast<uint32_t>(d);
    }
    return w;
}

}  // namespace

// Names are tried before codes, and case does not matter: "1a" becomes 0x1A and counts as
// rainfall.
ElementClass ClassOf(const std::string& element) {
    const std::string e = Upper(element);
    if (e == "RAIN" || e == "F4")
        return ElementClass::kRainfall;
    if (e == "WL")
        return ElementClass::kLevel;
    if (e == "BAT" || e == "38")
        return ElementClass::kVoltage;
    if (e == "45")
        return ElementClass::kStatusWord;
    if (e.size() == 2) {
        // strtol stops at the first character that is not hex. The single digit this may leave is
        // at most 0xF, below the ranges tested, so "3G" ends as kOther.
        const long code = std::strtol(e.c_str(), nullptr, 16);
        if (code >= 0x1A && code <= 0x26)
            return ElementClass::kRainfall;  // P1 .. PT
        if (code >= 0x39 && code <= 0x3F)
            return ElementClass::kLevel;  // Z .. Z4
        if (code >= 0xF5 && code <= 0xFC)
            return ElementClass::kLevel;  // DRZ1 .. DRZ8
    }
    return ElementClass::kOther;
}

// Level, value and text stay out of the key, so an alarm built with only kind, station or channel,
// and element finds the raised one. Element WL of station 7 gives the kind followed by ":s7:WL".
std::string Alarm::Key() const {
    // A station's alarms follow the station, whichever channel it reports on.
    if (stationNo != 0)
        return kind + ":s" + std::to_string(stationNo) + ":" + element;
    return kind + ":c" + std::to_string(channelNo) + ":" + element;
}

Alarm Alarm::Of(std::string kind, std::string level, int stationNo, int channelNo, std::string element,
                std::string value, std::string text) {
    Alarm a;
    a.kind = std::move(kind);
    a.level = std::move(level);
    a.stationNo = stationNo;
    a.channelNo = channelNo;
    a.element = std::move(element);
    a.value = std::move(value);
    a.text = std::move(text);
    return a;
}

CAlarmEngine::CAlarmEngine(Settings settings) : m_settings(std::move(settings)) {}

// Replaces the configuration only; receptions, value tracks and raised alarms outlive a new
// station list.
void CAlarmEngine::SetStations(const std::vector<StationInfo>& stations) {
    m_stations.clear();
    for (const auto& s : stations) m_stations[s.stationNo] = s;
}

void CAlarmEngine::SetChannels(const std::vector<ChannelInfo>& channels) {
    m_channels.clear();
    for (const auto& c : channels) m_channels[c.channelNo] = c;
}

void CAlarmEngine::Start(int64_t nowUtcMs) {
    m_start = nowUtcMs;
}

void CAlarmEngine::SeedReports(int stationNo, const std::vector<int64_t>& receivedUtcMs) {
    std::vector<int64_t> sorted = receivedUtcMs;
    // The gap test below compares with the last kept reception, so it needs ascending times.
    std::sort(sorted.begin(), sorted.end());
    auto& t = m_tracks[stationNo];
    for (int64_t at : sorted) {
        // Messages close together count as one report, or their tiny gaps would pull the median
        // down. With a minimum gap of 60 s, receptions at 0, 20 and 70 s keep 0 and 70. One older
        // than the last kept is skipped too.
        if (!t.receptions.empty() && at - t.receptions.back() < m_settings.learnMinGapSeconds * 1000LL)
            continue;
        t.receptions.push_back(at);
        if (t.receptions.size() > kLearnReports)
            t.receptions.pop_front();
        t.lastHeard = std::max(t.lastHeard.value_or(at), at);
    }
}

// Keeps the stored id and raised time, so that a later Clear closes the same alarm in the store.
void CAlarmEngine::Restore(const Alarm& alarm) {
    Alarm a = alarm;
    a.clearedUtcMs.reset();
    m_raised[a.Key()] = a;
}

void CAlarmEngine::Raise(std::vector<Change>& out, Alarm a, int64_t at) {
    a.raisedUtcMs = at;
    a.clearedUtcMs.reset();
    // The time makes the id differ from that of an earlier alarm with the same key.
    a.id = std::to_string(at) + "-" + a.Key();
    // Stored as a copy first, because the next line moves the alarm into the change.
    m_raised[a.Key()] = a;
    out.push_back({true, std::move(a)});
}

// Does nothing when the key is not raised, so callers need not check first.
void CAlarmEngine::Clear(std::vector<Change>& out, const std::string& key, int64_t at) {
    auto it = m_raised.find(key);
    if (it == m_raised.end())
        return;
    Alarm a = std::move(it->second);
    m_raised.erase(it);
    a.clearedUtcMs = at;
    out.push_back({false, std::move(a)});
}

// Brings the alarm with this key to the wanted state and reports only real changes. While the
// level stays the same, the first alarm keeps its value, text and raised time.
void CAlarmEngine::Set(std::vector<Change>& out, bool on, Alarm a, int64_t at) {
    const std::string key = a.Key();
    auto it = m_raised.find(key);
    if (!on) {
        Clear(out, key, at);
        return;
    }
    if (it != m_raised.end()) {
        if (it->second.level == a.level)
            return;
        Clear(out, key, at);  // a change of level is a new alarm
    }
    Raise(out, std::move(a), at);
}

std::string CAlarmEngine::StationName(int stationNo) const {
    auto it = m_stations.find(stationNo);
    return it != m_stations.end() && !it->second.name.empty() ? it->second.name
                                                              : "station " + std::to_string(stationNo);
}

std::vector<Change> CAlarmEngine::OnMessage(const MessageSeen& m) {
    std::vector<Change> out;
    auto& ch = m_channelTracks[m.channelNo];
    ch.lastHour.push_back(m.receivedUtcMs);
    while (!ch.lastHour.empty() && ch.lastHour.front() <= m.receivedUtcMs - kHourMs) ch.lastHour.pop_front();
    if (m.stationNo == 0)
        return out;

    // Goes through the same minimum gap as the receptions seeded from the store.
    SeedReports(m.stationNo, {m.receivedUtcMs});
    // Silence is keyed without element or channel, so the station number is enough to find it.
    Clear(out, Alarm::Of(kSilent, {}, m.stationNo, 0).Key(), m.receivedUtcMs);

    // Without a sent time the clock cannot be judged, and a clock alarm stays as it is.
    if (m.sentUtcMs) {
        // A message may arrive late (satellite, terminal queue) but never before it was sent.
        const int64_t late = m.receivedUtcMs - *m.sentUtcMs;
        const int64_t tol = m_settings.clockToleranceSeconds * 1000LL;
        // The satellite delay widens the late side only. With a tolerance of 300 s and a delay of
        // 600 s, 800 s late passes, while 901 s late or 301 s early is off.
        const bool off = late < -tol || late > tol + m_settings.satelliteDelaySeconds * 1000LL;
        // Positive when the station's clock is ahead of the reception time, negative when it is
        // behind.
        const int64_t offSeconds = (*m.sentUtcMs - m.receivedUtcMs) / 1000;
        Alarm a = Alarm::Of(kClock, kWarning, m.stationNo, m.channelNo, {}, std::to_string(offSeconds),
                            StationName(m.stationNo) + ": clock off by " + std::to_string(offSeconds) + " s");
        Set(out, off, std::move(a), m.receivedUtcMs);
    }
    return out;
}

// A limit for the station wins wherever it stands in the list, then the first one without a
// station, then the built-in default. Limits are not merged: a configured one replaces the default
// whole, including thresholds it leaves unset.
std::optional<Limit> CAlarmEngine::LimitFor(int stationNo, const std::string& element) const {
    const Limit* any = nullptr;
    for (const auto& l : m_settings.limits) {
        if (Upper(l.element) != Upper(element))
            continue;
        if (l.stationNo && *l.stationNo == stationNo)
            return l;
        if (!l.stationNo && !any)
            any = &l;
    }
    if (any)
        return *any;
    if (const Limit* d = DefaultLimit(ClassOf(element)))
        return *d;
    return std::nullopt;
}

std::vector<Change> CAlarmEngine::OnValue(const ValueSeen& v) {
    std::vector<Change> out;
    if (v.stationNo == 0 || v.value.empty())
        return out;
    if (ClassOf(v.element) == ElementClass::kStatusWord) {
        // With station bits switched off the word is ignored, and it is not checked as a number
        // either.
        if (m_settings.stationBits)
            CheckStatusWord(out, v);
        return out;
    }
    // Text that is not a number leaves the element's alarms and its track untouched.
    if (auto x = ParseNumber(v.value))
        CheckValue(out, v, *x);
    return out;
}

// Alarms are stamped with the reception time, while rate and stuck are measured between
// observation times.
void CAlarmEngine::CheckValue(std::vector<Change>& out, const ValueSeen& v, double x) {
    const std::optional<Limit> lim = LimitFor(v.stationNo, v.element);
    const int64_t at = v.receivedUtcMs;
    const std::string who = StationName(v.stationNo) + " " + v.element + " " + v.value;
    const Alarm base = Alarm::Of({}, {}, v.stationNo, v.channelNo, v.element, v.value);

    // Limits: critical before warning, the side that is crossed named in the text.
    {
        Alarm a = base;
        a.kind = kLimit;
        // With no limit configured this ends as false, so Set clears a limit alarm still standing
        // from before.
        bool on = true;
        // The comparisons are strict. With critLow 10.5 and warnLow 11, a value of 10.4 is
        // critical, 10.8 is a warning, and 11 itself clears.
        if (lim && lim->critHigh && x > *lim->critHigh) {
            a.level = kCritical, a.text = who + " above critical " + Num(*lim->critHigh);
        } else if (lim && lim->critLow && x < *lim->critLow) {
            a.level = kCritical, a.text = who + " below critical " + Num(*lim->critLow);
        } else if (lim && lim->warnHigh && x > *lim->warnHigh) {
            a.level = kWarning, a.text = who + " above warning " + Num(*lim->warnHigh);
        } else if (lim && lim->warnLow && x < *lim->warnLow) {
            a.level = kWarning, a.text = who + " below warning " + Num(*lim->warnLow);
        } else {
            on = false;
        }
        Set(out, on, std::move(a), at);
    }

    // Upper case, as in LimitFor, so that both spellings of an element share one track.
    const std::string vkey = std::to_string(v.stationNo) + "/" + Upper(v.element);
    auto it = m_values.find(vkey);
    if (it == m_values.end()) {
        // A first value only starts the track; rate and stuck need an earlier one.
        m_values[vkey] = {x, v.observedUtcMs, v.observedUtcMs};
        return;
    }
    ValueTrack& prev = it->second;
    if (v.observedUtcMs < prev.at)
        return;  // an older value sent late says nothing about now

    if (lim && lim->ratePerHour && v.observedUtcMs - prev.at >= kMinRateSpanMs) {
        // Scaled to an hour, and a fall counts like a rise: from 2.0 to 2.5 in 30 minutes is 1 per
        // hour.
        const double perHour = std::fabs(x - prev.value) * kHourMs / double(v.observedUtcMs - prev.at);
        Alarm a = base;
        a.kind = kRate, a.level = kWarning;
        a.text = who + " changing " + Num(perHour) + " per hour, more than " + Num(*lim->ratePerHour);
        Set(out, perHour > *lim->ratePerHour, std::move(a), at);
    }

    // Must compare before prev.value is overwritten, or no change would ever be seen.
    if (x != prev.value)
        prev.sameSince = v.observedUtcMs;
    prev.value = x;
    prev.at = v.observedUtcMs;
    // Zero rain is normal for days: rainfall never counts as stuck.
    if (lim && lim->stuckMinutes && ClassOf(v.element) != ElementClass::kRainfall) {
        // Zero after a change, which clears the alarm. With stuckMinutes 45, the same value at
        // 10:00, 10:30 and 11:00 raises it at 11:00, after 60 minutes.
        const int64_t same = v.observedUtcMs - prev.sameSince;
        Alarm a = base;
        a.kind = kStuck, a.level = kWarning;
        a.text = who + " unchanged for " + std::to_string(same / 60000) + " min";
        Set(out, same > *lim->stuckMinutes * 60000LL, std::move(a), at);
    }
}

void CAlarmEngine::CheckStatusWord(std::vector<Change>& out, const ValueSeen& v) {
    // An unreadable word changes no alarm, neither raising nor clearing.
    const std::optional<uint32_t> w = ParseStatusWord(v.value);
    if (!w)
        return;
    for (const auto& b : kStationBits) {
        const bool set = (*w >> b.bit) & 1u;
        // The bit's name serves as the element, which gives each bit a key of its own.
        Alarm a = Alarm::Of(kStationBit, b.level, v.stationNo, v.channelNo, b.name, v.value,
                            StationName(v.stationNo) + " reports " + b.name);
        // Each word settles all listed bits. 0x81 raises power_failure and leaves cabinet_open
        // off, while 0 clears the former and raises cabinet_open.
        Set(out, set == b.alarmWhenSet, std::move(a), v.receivedUtcMs);
    }
}

std::vector<Change> CAlarmEngine::OnChannelState(int channelNo, bool up, int64_t atUtcMs) {
    std::vector<Change> out;
    auto& ch = m_channelTracks[channelNo];
    // Only the step from up to down sets the time, so repeated down reports do not restart the
    // wait. Raising is left to Tick.
    if (!up && !ch.down)
        ch.downSince = atUtcMs;
    ch.down = !up;
    if (up)
        Clear(out, Alarm::Of(kChannelDown, {}, 0, channelNo).Key(), atUtcMs);
    return out;
}

std::optional<int64_t> CAlarmEngine::ExpectedIntervalMs(int stationNo) const {
    auto st = m_stations.find(stationNo);
    // A configured interval above zero wins over the learned one.
    if (st != m_stations.end() && st->second.reportIntervalSeconds && *st->second.reportIntervalSeconds > 0)
        return *st->second.reportIntervalSeconds * 1000LL;
    auto t = m_tracks.find(stationNo);
    // Three receptions give two gaps, the fewest a median is taken from.
    if (t == m_tracks.end() || t->second.receptions.size() < 3)
        return std::nullopt;
    std::vector<int64_t> gaps;
    const auto& r = t->second.receptions;
    for (size_t i = 1; i < r.size(); ++i) gaps.push_back(r[i] - r[i - 1]);
    // The median shrugs off a single outage: gaps of 600, 610 and 3600 s give 610. With an even
    // number of gaps it is the upper of the middle two.
    std::nth_element(gaps.begin(), gaps.begin() + gaps.size() / 2, gaps.end());
    return gaps[gaps.size() / 2];
}

std::optional<int64_t> CAlarmEngine::LastHeardUtcMs(int stationNo) const {
    auto t = m_tracks.find(stationNo);
    return t == m_tracks.end() ? std::nullopt : t->second.lastHeard;
}

std::vector<Change> CAlarmEngine::Tick(int64_t nowUtcMs) {
    std::vector<Change> out;
    // Serves when Start was not called; the waits below are then counted from the first tick.
    if (!m_start)
        m_start = nowUtcMs;

    for (const auto& [no, st] : m_stations) {
        const std::optional<int64_t> interval = ExpectedIntervalMs(no);
        if (!interval)
            continue;
        // A station not heard yet is measured from the start, so it does not count as silent at
        // once.
        const int64_t last = LastHeardUtcMs(no).value_or(*m_start);
        const int64_t quiet = nowUtcMs - last;
        // With a multiple of 2.5 and an interval of 600 s, the station is silent once more than
        // 1500 s have passed.
        if (quiet <= int64_t(m_settings.silentMultiple * double(*interval)))
            continue;
        Alarm a = Alarm::Of(kSilent, kWarning, no, st.channelNo, {}, std::to_string(quiet / 1000),
                            StationName(no) + ": nothing heard for " + std::to_string(quiet / 60000) +
                                " min (expected every " + std::to_string(*interval / 1000) + " s)");
        // A standing alarm keeps its first text and time. Its end comes from OnMessage, not from
        // here.
        if (!m_raised.count(a.Key()))
            Raise(out, std::move(a), nowUtcMs);
    }

    for (const auto& [no, info] : m_channels) {
        // Creates the track of a channel that has had no message yet, so its traffic counts as 0
        // and can raise the alarm.
        auto& ch = m_channelTracks[no];
        while (!ch.lastHour.empty() && ch.lastHour.front() <= nowUtcMs - kHourMs) ch.lastHour.pop_front();
        // The channel's own minimum goes before the general one; 0 or less turns the check off.
        const int min = info.minMessagesPerHour.value_or(m_settings.minMessagesPerHour);
        // A channel is judged only over a whole hour of watching.
        if (min > 0 && nowUtcMs - *m_start >= kHourMs) {
            const int n = static_cast<int>(ch.lastHour.size());
            Alarm a = Alarm::Of(kLowTraffic, kWarning, 0, no, {}, std::to_string(n),
                                "channel " + std::to_string(no) + ": " + std::to_string(n) +
                                    " messages in the last hour, fewer than " + std::to_string(min));
            // As many messages as the minimum is enough, and reaching it clears the alarm.
            if (n < min && !m_raised.count(a.Key()))
                Raise(out, std::move(a), nowUtcMs);
            else if (n >= min)
                Clear(out, a.Key(), nowUtcMs);
        }
        // Means something only while the channel is down, which the test below requires.
        const int64_t downFor = nowUtcMs - ch.downSince;
        // 0 minutes: no channel-down alarm.
        if (m_settings.channelDownMinutes > 0 && ch.down &&
            downFor > m_settings.channelDownMinutes * 60000LL) {
            Alarm a = Alarm::Of(
                kChannelDown, kCritical, 0, no, {}, std::to_string(downFor / 1000),
                "channel " + std::to_string(no) + ": down for " + std::to_string(downFor / 60000) + " min");
            if (!m_raised.count(a.Key()))
                Raise(out, std::move(a), nowUtcMs);
        }
    }
    return out;
}

std::vector<Alarm> CAlarmEngine::Raised() const {
    std::vector<Alarm> v;
    for (const auto& [key, a] : m_raised) v.push_back(a);
    // Newest first; the map itself is ordered by key.
    std::sort(v.begin(), v.end(),
              [](const Alarm& a, const Alarm& b) { return a.raisedUtcMs > b.raisedUtcMs; });
    return v;
}

// The worst state wins: critical, then silent, then warning. Channel alarms carry station 0 and so
// do not touch a station's state.
std::string CAlarmEngine::StationState(int stationNo) const {
    bool silent = false, warning = false;
    for (const auto& [key, a] : m_raised) {
        if (a.stationNo != stationNo)
            continue;
        if (a.level == kCritical)
            return "critical";
        if (a.kind == kSilent)
            silent = true;
        else
            warning = true;
    }
    return silent ? "silent" : warning ? "warning" : "ok";
}

}  // namespace alarms
