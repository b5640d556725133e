// SL651 end to end over a pseudo-terminal, for each terminal type: simulated stations report through the
// simulated terminal, the channel dispatches to SL651, and the host's lines carry exactly the digits the
// stations sent; the multi-packet report is confirmed, a query is answered, a text that cannot be encoded is
// not sent.
#include <gtest/gtest.h>

#include <cstdio>
#include <sstream>
#include <string>

#include "PtyFixture.h"
#include "apps/sim/Sl651Station.h"

namespace {

// Every "HYDRO-k (...) timed report" line: its station, send time and the rest.
struct TimedLine {
    int station = 0;
    sl651::Time sent;
    std::string text;
};
std::vector<TimedLine> TimedReports(const std::string& out) {
    std::vector<TimedLine> v;
    std::istringstream in(out);
    for (std::string line; std::getline(in, line);) {
        const size_t at = line.find("SL651 HYDRO-");
        if (at == std::string::npos || line.find("timed report 32H") == std::string::npos)
            continue;
        TimedLine t;
        t.station = std::atoi(line.c_str() + at + 12);
        const size_t s = line.find(" sent ");
        if (s == std::string::npos ||
            std::sscanf(line.c_str() + s + 6, "%d-%d-%d %d:%d:%d", &t.sent.year, &t.sent.month, &t.sent.day,
                        &t.sent.hour, &t.sent.minute, &t.sent.second) != 6)
            continue;
        t.text = line.substr(s);
        v.push_back(t);
    }
    return v;
}

}  // namespace

TEST(Sl651EndToEnd, EveryTerminalTypeCarriesTheStationsDigits) {
    ChildProcess hosts[4];
    for (int t = 0; t < 4; ++t)
        ASSERT_TRUE(hosts[t].Start(BEIDOU_HOST, {"--simulate", std::to_string(t), "--sim-stations", "2",
                                                 "--sim-period", "2", "--http", "off", "--duration", "7"}));
    for (int t = 0; t < 4; ++t) {
        EXPECT_EQ(hosts[t].Wait(15000), 0) << "type " << t;
        const std::string& out = hosts[t].Output();
        const auto reports = TimedReports(out);
        ASSERT_GE(reports.size(), 2u) << "type " << t << ":\n" << out;
        for (const auto& r : reports) {
            const CSl651SimValues v = Sl651SimValues(r.station, r.sent.EpochSeconds() / 60);
            for (const std::string& want : {"20=" + v.rain + " mm", "26=" + v.total + " mm",
                                            "39=" + v.level + " m", "38=" + v.battery + " V"})
                EXPECT_NE(r.text.find(want), std::string::npos)
                    << "type " << t << ": " << want << " in " << r.text;
        }
        // Under reply auto only the multi-packet report is confirmed.
        for (const char* want : {"packet 2/2 (report complete)", "station 1: confirmation of 34H"})
            EXPECT_NE(out.find(want), std::string::npos) << "type " << t << " lacks \"" << want << "\":\n"
                                                         << out;
        EXPECT_EQ(out.find("not decoded"), std::string::npos) << "type " << t << ":\n" << out;
    }
}

TEST(Sl651EndToEnd, QueriesAreAnsweredAndBadTextsAreNotSent) {
    ChildProcess host;
    ASSERT_TRUE(host.Start(BEIDOU_HOST, {"--simulate", "2", "--sim-stations", "1", "--sim-period", "30",
                                         "--http", "off", "--duration", "15"}));
    ASSERT_TRUE(host.WaitForOutput("HYDRO-1 (0000300001) timed report", 5000)) << host.Output();
    host.SendLine("send 1 frobnicate");
    EXPECT_TRUE(host.WaitForOutput("unknown command 'frobnicate'", 3000)) << host.Output();
    host.SendLine("send 1 erase-storage");
    EXPECT_TRUE(host.WaitForOutput("does not allow control", 3000)) << host.Output();
    host.SendLine("send 1 query-realtime");
    EXPECT_TRUE(host.WaitForOutput("station 1: command 37H", 6000)) << host.Output();
    EXPECT_TRUE(host.WaitForOutput("real-time data 37H", 6000)) << host.Output();
    host.SendLine("send 1 query-period 2026-03-15T00 2026-03-15T03 Z");
    EXPECT_TRUE(host.WaitForOutput("period data 38H", 8000)) << host.Output();
    host.SendLine("stop 1");
    EXPECT_TRUE(host.WaitForOutput("station 1 stopped", 3000)) << host.Output();
    host.SendLine("stop 9");
    EXPECT_TRUE(host.WaitForOutput("no simulated station 9", 3000)) << host.Output();
    host.SendLine("quit");
    EXPECT_EQ(host.Wait(5000), 0);
    // What the stations sent for the query: Z at 00, 01, 02 and 03 o'clock.
    const CSl651SimValues v = Sl651SimValues(1, sl651::Time{2026, 3, 15, 2, 0, 0}.EpochSeconds() / 60);
    EXPECT_NE(host.Output().find("39=" + v.level + " m"), std::string::npos) << host.Output();
}
