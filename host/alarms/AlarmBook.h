// The alarm book: runs the alarm engine for the host, and for each alarm raised or cleared stores an event,
// writes one log line, announces it to the API's event stream and runs the notification hooks. At start it
// takes up the alarms still raised in the store and the stations' last receptions.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "host/alarms/AlarmEngine.h"
#include "host/store/Store.h"

namespace alarms {

class CHookRunner;

inline constexpr const char* kEventRaised = "alarm_raised";
inline constexpr const char* kEventCleared = "alarm_cleared";

// An alarm as the API and the event stream serve it, and as its event's detail keeps it.
std::string AlarmJson(const Alarm& a);
// The alarm kept in an event's detail; empty when the detail is not one.
std::optional<Alarm> AlarmFromJson(const std::string& detail);
// UTC ms as ISO 8601 local time with its offset, "2026-12-25T14:03:07+08:00".
std::string IsoTime(int64_t utcMs);

struct BookSinks {
    // One line for the log (priority as syslog: 4 warning, 5 notice, 6 info).
    std::function<void(int priority, const std::string& line)> log;
    // The event stream: called after the event is stored.
    std::function<void(const Change& change)> announce;
};

class CAlarmBook {
public:
    CAlarmBook(const Settings& settings, store::IStore* pStore, BookSinks sinks,
               std::vector<Hook> hooks = {});
    ~CAlarmBook();

    void Configure(const std::vector<StationInfo>& stations, const std::vector<ChannelInfo>& channels);
    // Takes up what the store holds: open alarms (not raised again) and each station's recent receptions.
    void Resume(int64_t nowUtcMs);

    void OnMessage(const MessageSeen& m);
    void OnValue(const ValueSeen& v);
    void OnChannelState(int channelNo, bool up, int64_t atUtcMs);
    void Tick(int64_t nowUtcMs);

    std::vector<Alarm> Current() const;
    std::string StationState(int stationNo) const;
    std::optional<int64_t> ExpectedIntervalMs(int stationNo) const;

    // Raised and cleared alarms from the store, newest first: each alarm once, with its cleared time.
    static std::vector<Alarm> History(store::IStore& st, int limit, std::optional<int> stationNo = {});

private:
    void Book(const std::vector<Change>& changes);

    mutable std::mutex m_cs;
    CAlarmEngine m_engine;
    store::IStore* m_pStore;
    BookSinks m_sinks;
    std::map<int, std::string> m_names;
    std::unique_ptr<CHookRunner> m_hooks;
};

}  // namespace alarms
