// Rainfall totals: samples bucketed by the local hour or hydrological day that their period ends in.
#include "host/alarms/Rain.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <map>
#include <nlohmann/json.hpp>

#include "host/alarms/AlarmBook.h"
#include "host/export/Export.h"
#include "platform/Civil.h"

namespace alarms {
namespace {

// Adds rainfall readings into totals per station and period, and a network mean per period.
// RainFromStore pages rows out of the store, turns them into samples with UTC times and passes
// them to RainTotals, which picks one element per station, sorts, sums and rounds. PeriodStart
// sets the period borders for both, so the cut at the start of the range falls on the same borders
// as the sums. RainTable then lays the totals out as text rows.
constexpr int64_t kHourMs = 3600 * 1000;
constexpr int64_t kDayMs = 24 * kHourMs;

using civil::FloorDiv;

// The start (UTC) of the local period holding the instant.
int64_t PeriodStart(int64_t utcMs, RainPeriod period, int dayStartHour,
                    const std::function<int(int64_t)>& off) {
    const int64_t offMs = off(utcMs) * 60000LL;
    const int64_t local = utcMs + offMs;
    if (period == RainPeriod::kHourly)
        return FloorDiv(local, kHourMs) * kHourMs - offMs;
    const int64_t shift = dayStartHour * kHourMs;
    // Taking the start hour off first makes the hydrological day begin at a multiple of 24 hours.
    // With offset +480 minutes and start hour 8, 01:00 UTC is 09:00 local, less 8 hours 01:00; the
    // floor gives 00:00, and adding 8 hours and taking off the offset gives 00:00 UTC.
    return FloorDiv(local - shift, kDayMs) * kDayMs + shift - offMs;
}

// The place in RainElements, lower being better. An unknown code gets the list's size, which
// RainTotals takes as not rainfall.
int Rank(const std::string& element) {
    const auto& e = RainElements();
    return static_cast<int>(std::find(e.begin(), e.end(), element) - e.begin());
}

}  // namespace

const std::vector<std::string>& RainElements() {
    // DRP 5-min series, PN05, PN01, PN10, PN30, PJ (since the last report), P1, the demo's RAIN, PT counter.
    static const std::vector<std::string> e{"F4", "22", "21", "23", "24", "20", "1A", "RAIN", "26"};
    return e;
}

bool IsRainCounter(const std::string& element) {
    return element == "26";
}

std::vector<RainTotal> RainTotals(const std::vector<RainSample>& samples, RainPeriod period, int dayStartHour,
                                  const std::function<int(int64_t)>& offsetMinAt) {
    // The choice holds for all samples of a station, not per period: a single "22" reading means
    // that its "26" readings are ignored throughout.
    std::map<int, std::string> best;
    for (const auto& s : samples) {
        if (Rank(s.element) >= static_cast<int>(RainElements().size()))
            continue;
        auto it = best.find(s.stationNo);
        if (it == best.end() || Rank(s.element) < Rank(it->second))
            best[s.stationNo] = s.element;
    }
    std::map<int, std::vector<const RainSample*>> byStation;
    for (const auto& s : samples)
        if (best.count(s.stationNo) && best[s.stationNo] == s.element)
            byStation[s.stationNo].push_back(&s);

    const int64_t len = period == RainPeriod::kHourly ? kHourMs : kDayMs;
    std::map<std::pair<int, int64_t>, RainTotal> totals;  // (station, start)
    for (auto& [no, list] : byStation) {
        // Counter rises need the readings in time order, and the samples may come in any order.
        std::stable_sort(list.begin(), list.end(), [](const RainSample* a, const RainSample* b) {
            return a->observedUtcMs < b->observedUtcMs;
        });
        const bool counter = IsRainCounter(best[no]);
        const RainSample* prev = nullptr;
        for (const RainSample* s : list) {
            double mm = s->mm;
            // Readings 10, 12.5, 0.5, 1.5 give 0, 2.5, 0 and 1 mm. The first has nothing to
            // compare with and counts as 0, and after a reset the next rise is measured from the
            // new low reading.
            if (counter) {
                // A counter's rain is its rise since the reading before; a fall is a reset, not negative
                // rain.
                mm = prev && s->mm >= prev->mm ? s->mm - prev->mm : 0;
                prev = s;
            }
            // Written as a negation so that NaN is skipped along with negative amounts; one NaN
            // would spoil the whole total.
            if (!(mm >= 0))
                continue;
            // The amount fell in the period ending at the observation time: 09:00 belongs to 08:00-09:00.
            const int64_t start = PeriodStart(s->observedUtcMs - 1, period, dayStartHour, offsetMinAt);
            RainTotal& t = totals[{no, start}];
            t.stationNo = no;
            t.fromUtcMs = start;
            // One and a half lengths on lies well inside the next period, whose start is then
            // worked out with the offset valid there. If that offset is an hour smaller than at
            // the start, the day comes out 25 hours long.
            t.toUtcMs = PeriodStart(start + len + len / 2, period, dayStartHour, offsetMinAt);
            t.mm += mm;
            t.element = best[no];
        }
    }

    std::vector<RainTotal> out;
    std::map<int64_t, RainTotal> network;
    for (auto& [key, t] : totals) {
        // Three decimals remove the binary residue of the sum, so 0.1 + 0.2 gives 0.3. The network
        // adds up these rounded figures.
        t.mm = std::round(t.mm * 1000) / 1000;
        out.push_back(t);
        // A new network entry starts with 0 stations instead of the default 1, because each
        // station's total adds one below.
        RainTotal& n = network.try_emplace(t.fromUtcMs, RainTotal{0, 0, 0, 0, 0, {}}).first->second;
        n.fromUtcMs = t.fromUtcMs;
        n.toUtcMs = t.toUtcMs;
        n.mm += t.mm;
        n.stations += 1;
    }
    std::sort(out.begin(), out.end(), [](const RainTotal& a, const RainTotal& b) {
        return a.fromUtcMs != b.fromUtcMs ? a.fromUtcMs < b.fromUtcMs : a.stationNo < b.stationNo;
    });
    for (auto& [start, n] : network) {
        // Stations at 4 and 1 mm give 2.5. A station that reported 0 mm counts in the mean, one
        // without a sample does not. Each entry has at least one station, so the division is
        // defined.
        n.mm = std::round(n.mm / n.stations * 1000) / 1000;
        out.push_back(n);
    }
    return out;
}

std::vector<RainTotal> RainFromStore(store::IStore& st, int64_t fromUtcMs, int64_t toUtcMs,
                                     std::optional<int> stationNo, RainPeriod period, int dayStartHour) {
    std::vector<RainSample> samples;
    // Observation times are station clocks; a day either side catches every zone and the reading before.
    const std::string from = exporter::CivilText(fromUtcMs - kDayMs, 0);
    const std::string to = exporter::CivilText(toUtcMs + kDayMs, 0);
    for (const std::string& element : RainElements()) {
        store::Filter f;
        f.element = element;
        f.stationNo = stationNo;
        f.fromObserved = from;
        f.toObserved = to;
        f.limit = 10000;
        for (;;) {
            const auto rows = st.Values(f);
            for (const auto& r : rows) {
                // Station 0 stands for the network in the totals, so values without a station must
                // not enter as samples.
                if (r.v.value.empty() || r.v.stationNo == 0)
                    continue;
                char* end = nullptr;
                const double mm = std::strtod(r.v.value.c_str(), &end);
                // strtod leaves end at the beginning when it finds no number; such a value is
                // skipped instead of counting as 0 mm.
                if (end == r.v.value.c_str())
                    continue;
                const int off = r.v.stationOffsetMin.value_or(exporter::LocalOffsetMin(r.received.utcMs));
                // The observed text is read with the station's own offset, or else with the local
                // one at the time of receipt. A reading exactly at toUtcMs is kept, since its rain
                // fell before it.
                const auto at = exporter::ParseTimeArg(r.v.observedAt + exporter::OffsetText(off));
                // Earlier readings stay: a counter's first rise in the range needs the reading before it.
                if (!at || at->utcMs > toUtcMs)
                    continue;
                samples.push_back({r.v.stationNo, element, mm, at->utcMs});
            }
            // A page shorter than the limit is the last. A full one is followed by a query from
            // its last row's id, so rows is never empty where back() is called.
            if (static_cast<int>(rows.size()) < f.limit)
                break;
            f.beforeId = rows.back().id;
        }
    }
    // Whole periods: from the one holding `from` to the one holding `to`.
    const int64_t first = PeriodStart(fromUtcMs, period, dayStartHour, exporter::LocalOffsetMin);
    std::vector<RainTotal> out;
    // The extra periods are dropped only after summing, when the counter differences are done. An
    // hourly query from 10:30 keeps the total that starts at 10:00.
    for (auto& t : RainTotals(samples, period, dayStartHour, exporter::LocalOffsetMin))
        if (t.fromUtcMs >= first)
            out.push_back(std::move(t));
    return out;
}

std::string MmText(double mm) {
    return nlohmann::json(mm).dump();
}

exporter::Table RainTable(const std::vector<RainTotal>& totals, const std::map<int, std::string>& names) {
    exporter::Table t;
    t.columns = {"station", "name", "from", "to", "mm", "stations", "element"};
    for (const auto& r : totals) {
        auto name = names.find(r.stationNo);
        t.rows.push_back({r.stationNo ? std::to_string(r.stationNo) : std::string(),
                          r.stationNo && name != names.end() ? name->second : std::string(),
                          IsoTime(r.fromUtcMs), IsoTime(r.toUtcMs), MmText(r.mm), std::to_string(r.stations),
                          r.element});
    }
    return t;
}

}  // namespace alarms
