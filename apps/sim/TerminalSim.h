// The simulated BeiDou user terminal: it speaks the terminal's side of the family of its type, checks the
// tail and checksums of everything the host sends, carries messages to and from simulated stations that
// speak SL651 or the demo protocol, and enforces a send interval like a real card.
#pragma once

#include <atomic>
#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "apps/sim/Sl651Station.h"

struct CSimOptions {
    int nType = 2;              // terminal type 0..3
    int nOwnId = 234567;        // the terminal's own address (six digits fit the status sentence)
    int nBroadcastId = 345678;  // broadcast address
    int nStations = 3;          // simulated stations
    int nFirstStationAddress = 300001;
    int nFirstNumber = 1;      // station number of the first simulated station; the next ones follow
    double dReportPeriod = 8;  // seconds between two reports of one station
    double dFirstReport = 1;   // seconds until the first station reports
    double dSendInterval = 1;  // least seconds between two messages the card accepts
    double dTimePeriod = 5;    // seconds between time frames (type 2); 0: none
    int nBeam = 3;             // beam in the status sentence
    std::string strProtocol;   // what the stations speak: SL651 (also when empty) or DEMO
    int nMessageBytes = 78;    // the card's short-message size; longer SL651 reports go in packets
};

// One thing the host sent, as the terminal reads it.
struct CSimInput {
    enum Kind {
        Nothing,
        Incomplete,
        Junk,
        BadTail,
        Data,
        StatusQuery,
        Ack,
        InfoQuery,
        TimeQuery,
        IdentityQuery
    };
    Kind eKind = Nothing;
    size_t nLength = 0;  // bytes consumed (Junk, BadTail and the complete kinds)
    int nDest = 0;       // Data: destination address
    std::string strPayload;
    std::string strWhy;  // BadTail: what did not check
};

// Reads the first sentence or frame at the start of p[0, n) for a terminal of the given type.
CSimInput ReadHostInput(int nType, const unsigned char* p, size_t n);

class CTerminalSim {
public:
    using Clock = std::chrono::steady_clock;
    using Log = std::function<void(const std::string& strWhat, const std::string& strText)>;

    CTerminalSim(CSimOptions options, Log log);

    void OnInput(const unsigned char* p, size_t n, Clock::time_point now);
    void OnTick(Clock::time_point now);
    // Bytes for the host, in order; taking them empties the queue.
    std::string TakeOutput();
    // When the next time-driven output is due.
    Clock::time_point NextDue() const;

    const CSimOptions& Options() const { return m_opt; }
    // Stops or starts the reports of station n (from any thread); false when there is no such station.
    bool SetStationActive(int nStation, bool bActive);
    // "stop N" and "start N" from an operator; false with a line in strError for any other text.
    bool Command(const std::string& strLine, std::string& strError);

    // The sentences and frames the terminal sends, exposed for tests.
    std::string MessageFromSatellite(int nSender, const std::string& strMsg) const;
    std::string StatusSentence() const;
    std::string InfoSentence() const;
    std::string TimeSentence() const;
    std::string IdentityFrame() const;
    std::string TimeFrame() const;

private:
    struct Station {
        int nNumber = 0;
        int nAddress = 0;
        int nIndex = 0;
        Clock::time_point next;
        int nReports = 0;
        std::deque<std::pair<Clock::time_point, std::string>> answers;
        std::shared_ptr<CSl651SimStation> sl651;  // SL651 stations only
    };

    void Handle(const CSimInput& in, Clock::time_point now);
    void Deliver(const CSimInput& in);
    void StationReceives(Station& st, const std::string& strPayload, Clock::time_point now);
    std::vector<std::string> NextReport(Station& st) const;
    bool IsStopped(int nStation) const;

    CSimOptions m_opt;
    Log m_log;
    std::string m_in;
    std::string m_out;
    std::vector<Station> m_stations;
    Clock::time_point m_lastAccepted{};
    bool m_bAcceptedOnce = false;
    Clock::time_point m_nextTime{};
    Clock::time_point m_now{};
    mutable std::mutex m_csStopped;
    std::set<int> m_stopped;
};

// Runs the terminal on fd until stop becomes true: poll, read, answer, write.
void RunTerminal(CTerminalSim& sim, int fd, const std::atomic<bool>& stop);
