// The API server and the operator's page over a store of generated stations and values, for the browser
// benchmark: page_bench_server --db FILE [--generate] [--stations N] [--values N] [--listen HOST:PORT]
// Prints "listening on PORT" once it serves; runs until its standard input closes.
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <map>
#include <string>

#include "host/alarms/AlarmBook.h"
#include "host/export/Export.h"
#include "host/http/Server.h"
#include "host/store/Store.h"
#include "host/web/Page.h"

namespace {

// Columns are code, name and unit. The row number is what Value takes as its element, so moving a
// row means moving its case in the switch and its number of decimals too.
const char* const kElements[][3] = {{"39", "instant river water level", "m"},
                                    {"3B", "upstream level", "m"},
                                    {"20", "current rainfall", "mm"},
                                    {"38", "supply (battery) voltage", "V"}};
// Must match the rows of the table above, since Generate indexes it up to this count. It also
// enters LoadLatest's row limit and the number of reports per station.
constexpr int kElementCount = 4;
constexpr int kChannels = 8;
// In minutes: 480 / 60 = 8 hours ahead of UTC. Generate uses it to write the observed time as text
// and stores it beside the value.
constexpr int kOffsetMin = 480;

// Depends on nothing but its arguments, so a repeated run gives the same values. Element 0 of
// station 1 at k = 0 is 12 + 1.5 * sin(1), printed as "13.262".
std::string Value(int element, int station, int k) {
    const double t = k * 0.05 + station;
    double x = 0;
    switch (element) {
        case 0:
            x = 12.0 + std::sin(t) * 1.5;
            break;
        case 1:
            x = 15.0 + std::cos(t * 0.7);
            break;
        case 2:
            // The negative half of the sine is cut to zero, which leaves dry spells between
            // rainfall of at most 4.0.
            x = std::max(0.0, std::sin(t * 0.3) * 4.0);
            break;
        default:
            x = 12.5 + std::sin(t * 0.01) * 0.4;
            break;
    }
    char buf[32];
    std::snprintf(buf, sizeof buf, element == 2 ? "%.1f" : element == 3 ? "%.2f" : "%.3f", x);
    return buf;
}

class BenchView : public http::IHostView {
public:
    // The channel and address formulas are repeated in Generate for the stored messages. Change
    // them in both places, or the stations shown no longer fit the records.
    BenchView(store::IStore& st, int stations) : m_store(st) {
        for (int no = 1; no <= stations; ++no) {
            http::StationInfo s;
            s.number = no;
            s.name = "测站 " + std::to_string(no);
            // Deals the stations out in turn: station 8 gets channel 8, station 9 gets channel 1
            // again.
            s.channel = 1 + (no - 1) % kChannels;
            s.address = std::to_string(400000 + no);
            s.protocol = "SL651";
            s.reportIntervalSeconds = 0;
            s.alarmState = "ok";
            m_stations.push_back(std::move(s));
        }
    }
    // The latest value of each element, read once from the store.
    void LoadLatest() {
        // Meant to run once, after Generate and before the server starts: it appends to latest, so
        // a second call would list the elements twice. A station without stored values keeps
        // lastHeard unset.
        for (auto& s : m_stations) {
            store::Filter f;
            f.stationNo = s.number;
            // Eight rows, enough for the last two reports of four elements.
            f.limit = kElementCount * 2;
            std::map<std::string, bool> seen;
            for (const auto& r : m_store.Values(f)) {
                // Keeping the first row of an element as its latest relies on the store returning
                // the newest rows first.
                if (seen[r.v.element])
                    continue;
                seen[r.v.element] = true;
                s.latest.push_back({r.v.element, r.v.elementName, r.v.value, r.v.unit, r.v.observedAt,
                                    r.v.stationOffsetMin, r.received});
                if (!s.lastHeard || s.lastHeard->utcMs < r.received.utcMs)
                    s.lastHeard = r.received;
            }
        }
    }
    std::vector<http::ChannelInfo> Channels() const override {
        std::vector<http::ChannelInfo> v;
        for (int i = 1; i <= kChannels; ++i) {
            http::ChannelInfo c;
            c.number = i;
            c.name = "BD" + std::to_string(i);
            c.terminalType = 2;
            c.port = "/dev/ttyUSB" + std::to_string(i - 1);
            c.state = "up";
            c.ownAddress = std::to_string(234560 + i);
            c.sendIntervalSeconds = 60;
            v.push_back(c);
        }
        return v;
    }
    std::vector<http::StationInfo> Stations() const override { return m_stations; }
    store::IStore* Store() const override { return &m_store; }
    http::CommandAnswer QueueCommand(int, const std::string&, const std::string&) override {
        return {http::CommandAnswer::kRefused, "", "the benchmark sends nothing"};
    }

private:
    // Borrowed, not owned: the store must outlive the view, which main ensures by opening it
    // first.
    store::IStore& m_store;
    std::vector<http::StationInfo> m_stations;
};

// Reports of every station every `step` ms over the time before now, four values each.
void Generate(store::IStore& st, int stations, int64_t values) {
    // With the defaults, 10,000,000 / (2000 * 4) = 1250 reports per station, one every 483,840 ms.
    // The division rounds down, and a small count still gives one report.
    const int64_t reports = std::max<int64_t>(1, values / (int64_t(stations) * kElementCount));
    const int64_t span = 7LL * 86400 * 1000;
    const int64_t step = span / reports;
    const int64_t now = std::chrono::duration_cast<std::chrono::milliseconds>(
                            std::chrono::system_clock::now().time_since_epoch())
                            .count();
    const int64_t first = now - reports * step;
    std::vector<std::pair<store::MessageIn, std::vector<store::ValueIn>>> batch;
    int64_t done = 0;
    // Time is the outer loop, so the stations' rows are interleaved in the store as they would be
    // in live recording, not grouped by station.
    for (int64_t k = 0; k < reports; ++k) {
        for (int no = 1; no <= stations; ++no) {
            // Spreads a round of reports over a minute by station number; stations 1 and 61 share
            // a second.
            const int64_t at = first + k * step + (no % 60) * 1000;
            store::MessageIn m;
            m.received = {at, 0};
            m.channelNo = 1 + (no - 1) % kChannels;
            m.channelName = "BD" + std::to_string(m.channelNo);
            m.terminalType = 2;
            m.sender = std::to_string(400000 + no);
            m.header = "$TXXX";
            const std::string body = "7E7E" + std::to_string(no) + "/" + std::to_string(k);
            m.bytes.assign(body.begin(), body.end());
            m.protocol = "SL651";
            m.stationNo = no;
            // The dash keeps pairs apart that would otherwise run together, such as station 1,
            // report 23 and station 12, report 3.
            m.uid = std::to_string(no) + "-" + std::to_string(k);
            std::vector<store::ValueIn> vs;
            // Cuts the time down to the whole minute, which drops the seconds added per station
            // above.
            const std::string observed = exporter::CivilText(at - at % 60000, kOffsetMin);
            for (int e = 0; e < kElementCount; ++e) {
                store::ValueIn v;
                v.stationNo = no;
                v.element = kElements[e][0];
                v.elementName = kElements[e][1];
                v.unit = kElements[e][2];
                v.observedAt = observed;
                v.stationOffsetMin = kOffsetMin;
                v.value = Value(e, no, static_cast<int>(k));
                vs.push_back(std::move(v));
            }
            batch.emplace_back(std::move(m), std::move(vs));
            if (batch.size() >= 2000) {
                st.PutMessages(batch);
                done += static_cast<int64_t>(batch.size()) * kElementCount;
                batch.clear();
                // A full batch adds 8000 values, so this holds once per million: after 125 batches
                // the remainder is 0, and one batch later it is 8000 and fails the test.
                if (done % 1000000 < 8000)
                    std::fprintf(stderr, "generated %lld values\n", (long long)done);
            }
        }
    }
    // Writes the remainder below 2000 messages; 300 stations with one report each are stored
    // entirely here.
    if (!batch.empty())
        st.PutMessages(batch);
}

}  // namespace

int main(int argc, char** argv) {
    // Port 0 lets the system pick a free port, which is why the real one is printed after the
    // start.
    std::string db, listen = "127.0.0.1:0";
    bool generate = false;
    int stations = 2000;
    int64_t values = 10'000'000;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        // Steps i past the option's value. After the last argument it yields an empty string, so a
        // trailing --db ends in the "required" message below.
        auto next = [&]() -> std::string { return i + 1 < argc ? argv[++i] : ""; };
        if (a == "--db")
            db = next();
        else if (a == "--generate")
            generate = true;
        else if (a == "--stations")
            stations = std::stoi(next());
        else if (a == "--values")
            values = std::stoll(next());
        else if (a == "--listen")
            listen = next();
        else {
            std::fprintf(stderr, "unknown option %s\n", a.c_str());
            return 2;
        }
    }
    if (db.empty()) {
        std::fprintf(stderr, "--db FILE is required\n");
        return 2;
    }
    try {
        auto st = store::OpenStore("sqlite:" + db);
        if (generate)
            Generate(*st, stations, values);
        // Declared after the store, and the server after both, so that destruction runs in the
        // reverse order, server first.
        BenchView view(*st, stations);
        view.LoadLatest();
        http::EventHub hub;
        http::ServerOptions opt;
        opt.listen = listen;
        opt.page = web::PageLookup();
        http::ApiServer server(view, hub, opt);
        server.AddCollection("/api/alarms", [](const http::Query&) { return http::Json::array(); });
        server.Start();
        std::printf("listening on %d\n", server.Port());
        // Standard output to a pipe is buffered in blocks; without the flush a script waiting for
        // the port would not see the line.
        std::fflush(stdout);
        std::string line;
        // Holds the main thread until end of input and discards what it reads. Started with an
        // empty standard input, the program stops at once.
        while (std::getline(std::cin, line)) {
        }
        server.Stop();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "page_bench_server: %s\n", e.what());
        return 1;
    }
    return 0;
}
