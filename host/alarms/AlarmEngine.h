// The alarm engine: decides which alarms are raised and cleared from what the channels and stations report.
// It is pure: every call takes the time it happens at (UTC ms) and answers the changes it caused; storing,
// logging, announcing and running hooks are the alarm book's business.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "host/alarms/AlarmSettings.h"

namespace alarms {

// Alarm kinds.
inline constexpr const char* kSilent = "silent";             // a station sent nothing for too long
inline constexpr const char* kClock = "clock";               // a station's clock is off
inline constexpr const char* kLowTraffic = "low_traffic";    // a channel brings too few messages
inline constexpr const char* kChannelDown = "channel_down";  // a channel is down for too long
inline constexpr const char* kLimit = "limit";               // a value beyond its warning or critical limit
inline constexpr const char* kRate = "rate";                 // a value changing faster than allowed
inline constexpr const char* kStuck = "stuck";               // a value unchanged for too long
inline constexpr const char* kStationBit = "station_bit";    // the station's own alarm bit

inline constexpr const char* kWarning = "warning";
inline constexpr const char* kCritical = "critical";

struct Alarm {
    std::string id;     // unique for each raise: "<raised ms>-<key>"
    std::string kind;   // one of the kinds above
    std::string level;  // warning or critical
    int stationNo = 0;  // 0 for channel alarms
    int channelNo = 0;
    std::string element;  // element code, or the name of the station's alarm bit
    std::string value;    // the value that raised it, as text
    std::string text;     // one line for people
    int64_t raisedUtcMs = 0;
    std::optional<int64_t> clearedUtcMs;

    // What the alarm is about: one raised alarm per key at a time.
    std::string Key() const;
    static Alarm Of(std::string kind, std::string level, int stationNo, int channelNo,
                    std::string element = {}, std::string value = {}, std::string text = {});
};

struct Change {
    bool raised = true;  // false: cleared
    Alarm alarm;
};

struct StationInfo {
    int stationNo = 0;
    int channelNo = 0;
    std::string name;
    std::optional<int> reportIntervalSeconds;  // configured; learned from the reports when empty
};

struct ChannelInfo {
    int channelNo = 0;
    std::string name;
    std::optional<int> minMessagesPerHour;  // overrides the [alarms] figure for this channel
};

struct MessageSeen {
    int stationNo = 0;  // 0: not booked to a configured station (counts for the channel only)
    int channelNo = 0;
    int64_t receivedUtcMs = 0;
    std::optional<int64_t> sentUtcMs;  // the station's send time, where the message carries one
};

struct ValueSeen {
    int stationNo = 0;
    int channelNo = 0;
    std::string element;
    std::string value;  // decimal text (hex digits for the status word); empty when missing
    int64_t observedUtcMs = 0;
    int64_t receivedUtcMs = 0;
};

// What kind of quantity an element code stands for, across the host's protocols.
enum class ElementClass { kOther, kRainfall, kLevel, kVoltage, kStatusWord };
ElementClass ClassOf(const std::string& element);

class CAlarmEngine {
public:
    explicit CAlarmEngine(Settings settings = {});

    void SetStations(const std::vector<StationInfo>& stations);
    void SetChannels(const std::vector<ChannelInfo>& channels);
    void SetSettings(const Settings& settings) { m_settings = settings; }

    // The time from which a never-heard station or a quiet channel is counted.
    void Start(int64_t nowUtcMs);
    // Earlier receptions of a station (from the store after a restart): last heard and the learned interval.
    void SeedReports(int stationNo, const std::vector<int64_t>& receivedUtcMs);
    // An alarm raised before a restart: taken up again, so that it is neither raised twice nor forgotten.
    void Restore(const Alarm& alarm);

    std::vector<Change> OnMessage(const MessageSeen& m);
    std::vector<Change> OnValue(const ValueSeen& v);
    std::vector<Change> OnChannelState(int channelNo, bool up, int64_t atUtcMs);
    // Time-driven checks: silent stations, quiet and down channels.
    std::vector<Change> Tick(int64_t nowUtcMs);

    std::vector<Alarm> Raised() const;
    // ok, silent, warning or critical.
    std::string StationState(int stationNo) const;
    // The interval the silent check expects of a station: configured, else learned; empty when neither.
    std::optional<int64_t> ExpectedIntervalMs(int stationNo) const;
    std::optional<int64_t> LastHeardUtcMs(int stationNo) const;

private:
    struct StationTrack {
        std::deque<int64_t> receptions;  // newest last, at least learnMinGapSeconds apart
        std::optional<int64_t> lastHeard;
    };
    struct ValueTrack {
        double value = 0;
        int64_t at = 0;
        int64_t sameSince = 0;  // since when the value is unchanged
    };
    struct ChannelTrack {
        std::deque<int64_t> lastHour;
        bool down = false;
        int64_t downSince = 0;
    };

    void Raise(std::vector<Change>& out, Alarm a, int64_t at);
    void Clear(std::vector<Change>& out, const std::string& key, int64_t at);
    // Raises, re-raises at another level, or clears the alarm of one key.
    void Set(std::vector<Change>& out, bool on, Alarm a, int64_t at);
    std::optional<Limit> LimitFor(int stationNo, const std::string& element) const;
    void CheckValue(std::vector<Change>& out, const ValueSeen& v, double x);
    void CheckStatusWord(std::vector<Change>& out, const ValueSeen& v);
    std::string StationName(int stationNo) const;

    Settings m_settings;
    std::map<int, StationInfo> m_stations;
    std::map<int, ChannelInfo> m_channels;
    std::optional<int64_t> m_start;
    std::map<int, StationTrack> m_tracks;
    std::map<std::string, ValueTrack> m_values;  // by "station/element"
    std::map<int, ChannelTrack> m_channelTracks;
    std::map<std::string, Alarm> m_raised;  // by key
};

}  // namespace alarms
