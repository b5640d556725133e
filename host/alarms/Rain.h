// Rainfall as hydrologists count it: totals per hour and per hydrological day (from a settable local hour,
// 08:00 by default, to the same hour the next day), per station and for the network.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "host/export/Export.h"
#include "host/store/Store.h"

namespace alarms {

enum class RainPeriod { kHourly, kDaily };

// One rainfall reading: an amount fallen in the period that ends at the observation time, or the reading
// of an accumulating gauge counter.
struct RainSample {
    int stationNo = 0;
    std::string element;
    double mm = 0;
    int64_t observedUtcMs = 0;
};

struct RainTotal {
    int stationNo = 0;  // 0: the network
    int64_t fromUtcMs = 0;
    int64_t toUtcMs = 0;
    double mm = 0;        // a station's total; for the network the mean over the stations that reported
    int stations = 1;     // stations that reported in the period
    std::string element;  // the element the total was taken from (empty for the network)
};

// Elements that carry rainfall, best first: amounts of the shortest periods, then the gauge counter.
const std::vector<std::string>& RainElements();
bool IsRainCounter(const std::string& element);

// Totals per station and period, then the network's, both in time order. Each station's total is taken from
// its best rainfall element alone, so that one rain is never counted twice. offsetMinAt: the centre's
// local offset at a UTC time (the periods follow the local clock).
std::vector<RainTotal> RainTotals(const std::vector<RainSample>& samples, RainPeriod period, int dayStartHour,
                                  const std::function<int(int64_t)>& offsetMinAt);

// The totals over the store's values observed in [fromUtcMs, toUtcMs), of one station or all.
std::vector<RainTotal> RainFromStore(store::IStore& st, int64_t fromUtcMs, int64_t toUtcMs,
                                     std::optional<int> stationNo, RainPeriod period, int dayStartHour);

// The totals as a table: station (empty for the network), name, from, to, mm, stations, element; the same
// columns and texts as the API's rainfall collection, so that both give the same CSV.
exporter::Table RainTable(const std::vector<RainTotal>& totals, const std::map<int, std::string>& names);
// The number text of a total, as JSON writes it.
std::string MmText(double mm);

}  // namespace alarms
