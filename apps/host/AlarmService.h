// The host's alarm service: the alarm book fed by what the record stores and by the channels' states, checked
// once a second for silent stations and quiet or down channels; it answers the API's alarms and rainfall.
#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include "apps/host/Host.h"
#include "host/alarms/AlarmBook.h"
#include "host/alarms/Rain.h"
#include "host/http/Server.h"

struct CStoredMessage;

// The alarm settings of a configuration model.
alarms::Settings AlarmSettingsOf(const config::Config& cfg);

class CAlarmService : public IHostService {
public:
    CAlarmService() = default;
    ~CAlarmService() override;

    void Start(CHost& host) override;
    void Stop() override;
    void OnChannelState(const CChannelStatus& s) override;
    // A message the record stored, with its values.
    void OnStored(const CStoredMessage& m);
    // The station table changed (reload).
    void Configure(const config::Config& cfg);

    alarms::CAlarmBook* Book() { return m_book.get(); }
    // ok, silent, warning or critical; empty before the service starts.
    std::string StationState(int stationNo) const;
    // The report interval the silent check expects, in seconds (configured or learned); 0 when none.
    int ExpectedIntervalSeconds(int stationNo) const;

    // GET /api/alarms: newest first; state=raised for those raised now, station=N for one station.
    http::Json AlarmsCollection(const http::Query& q) const;
    // GET /api/rain: period=hourly|daily totals from..to (the last day or week by default), station=N.
    http::Json RainCollection(const http::Query& q) const;
    int DayStartHour() const { return m_nDayStartHour; }
    // Where alarm changes go besides the store and the log (the API's event stream); set before Start.
    std::function<void(const alarms::Change&)> m_announce;

private:
    void Run();

    CHost* m_pHost = nullptr;
    std::unique_ptr<alarms::CAlarmBook> m_book;
    int m_nDayStartHour = 8;
    std::mutex m_cs;
    std::condition_variable m_cv;
    bool m_bStop = false;
    std::thread m_thread;
};
