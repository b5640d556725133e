// The settings of the alarm engine, the notification hooks and the rainfall totals: one plain struct tree
// that the configuration fills from [alarms], [[limit]], [[hook]] and [rain] (or leaves at its defaults).
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace alarms {

// One [[limit]] table: limits of one element, at one station or at every station ("*": stationNo empty).
struct Limit {
    std::optional<int> stationNo;  // empty: every station
    std::string element;           // element code as the protocol books it ("39", "38", "WL")
    std::optional<double> warnLow, warnHigh, critLow, critHigh;
    std::optional<double> ratePerHour;  // largest change per hour before a rate alarm
    std::optional<int> stuckMinutes;    // a value unchanged for longer raises a stuck alarm
};

struct Settings {
    double silentMultiple = 2.0;      // silent after this many expected report intervals
    int minMessagesPerHour = 0;       // channels bringing fewer raise low_traffic; 0: off
    int channelDownMinutes = 10;      // a channel down longer raises channel_down
    int clockToleranceSeconds = 300;  // a station clock further off than this raises clock
    int satelliteDelaySeconds = 120;  // how late a message may arrive through the satellite and terminal
    int learnMinGapSeconds = 10;      // report gaps shorter than this (packets of one report) do not teach
    std::vector<Limit> limits;        // from [[limit]]; built-in per-element defaults apply where none match
    bool stationBits = true;          // the station's own alarm bits (SL651 status word) raise alarms
};

// One [[hook]] table: a program run for every alarm raised or cleared.
struct Hook {
    std::string program;  // path of the program, run without a shell
    int timeoutSeconds = 10;
};

// [rain]
struct RainSettings {
    int dayStartHour = 8;  // the hydrological day runs from this local hour to the same hour next day
};

}  // namespace alarms
