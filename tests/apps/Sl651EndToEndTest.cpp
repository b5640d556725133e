// SL651 end to end over a pseudo-terminal, for each terminal type: simulated stations report through the
// simulated terminal, the channel dispatches to SL651, and the host's lines carry exactly the digits the
// stations sent; the multi-packet report is confirmed, a query is answered, a text that cannot be encoded is
// not sent.
#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <sstream>
#include <string>

#include "PtyFixture.h"
#include "apps/sim/Sl651Station.h"

namespace {

// Every "HYDRO-k (...) timed report" line: its station, send time and the rest.
struct TimedLine {
    // The k of "HYDRO-k"; with the send time it is all that is needed to recompute the digits the
    // station must have sent.
    int station = 0;
    sl651::Time sent;
    std::string text;
};
// Keeps a line only when it holds both markers and a complete send time, and drops the others
// silently. A caller must therefore check how many entries came back before it loops over them.
std::vector<TimedLine> TimedReports(const std::string& out) {
    std::vector<TimedLine> v;
    std::istringstream in(out);
    for (std::string line; std::getline(in, line);) {
        const size_t at = line.find("SL651 HYDRO-");
        if (at == std::string::npos || line.find("timed report 32H") == std::string::npos)
            continue;
        TimedLine t;
        // "SL651 HYDRO-" is 12 characters long, so the number starts at at + 12. atoi stops at the
        // first character that is not a digit: "HYDRO-2 (" gives 2.
        t.station = std::atoi(line.c_str() + at + 12);
        // The marker " sent " is 6 characters long, hence the s + 6 in the scan below. All six
        // date and time fields must be read, or the line is skipped before anything is stored.
        const size_t s = line.find(" sent ");
        if (s == std::string::npos ||
            std::sscanf(line.c_str() + s + 6, "%d-%d-%d %d:%d:%d", &t.sent.year, &t.sent.month, &t.sent.day,
                        &t.sent.hour, &t.sent.minute, &t.sent.second) != 6)
            continue;
        // The text is cut at the send time, so the value checks cannot match something printed
        // earlier on the line.
        t.text = line.substr(s);
        v.push_back(t);
    }
    return v;
}

}  // namespace

// Recomputes each report's values from its station number and printed send time, then looks for
// the same text in the host's line. The comparison is of strings, so a digit lost or added in
// formatting fails as well.
TEST(Sl651EndToEnd, EveryTerminalTypeCarriesTheStationsDigits) {
    ChildProcess hosts[4];
    // The four hosts are started before any is waited for, so their seven-second runs overlap
    // instead of adding up to 28 seconds.
    for (int t = 0; t < 4; ++t)
        ASSERT_TRUE(hosts[t].Start(BEIDOU_HOST, {"--simulate", std::to_string(t), "--sim-stations", "2",
                                                 "--sim-period", "2", "--http", "off", "--duration", "7"}));
    for (int t = 0; t < 4; ++t) {
        // A bad exit code is recorded without ending the test, so the output is still examined and
        // printed.
        EXPECT_EQ(hosts[t].Wait(15000), 0) << "type " << t;
        const std::string& out = hosts[t].Output();
        const auto reports = TimedReports(out);
        // Without this minimum an empty list would skip the loop below, and the digits would count
        // as right with nothing compared.
        ASSERT_GE(reports.size(), 2u) << "type " << t << ":\n" << out;
        for (const auto& r : reports) {
            // The simulator's values depend on the station and the time in minutes since the
            // epoch, so the seconds of the printed time are divided by 60.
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
        // Searches the whole output, so one undecoded message from either station fails the type.
        EXPECT_EQ(out.find("not decoded"), std::string::npos) << "type " << t << ":\n" << out;
    }
}

// The value a simulated station sends for an element at an observation time, as beidou-data shows it.
std::string SimValue(int station, const std::string& element, const std::string& observedAt) {
    // A time or element that cannot be handled yields "?", which makes the comparison with the
    // stored value fail and shows the row in question.
    sl651::Time t;
    if (std::sscanf(observedAt.c_str(), "%d-%d-%d %d:%d:%d", &t.year, &t.month, &t.day, &t.hour, &t.minute,
                    &t.second) != 6)
        return "?";
    const CSl651SimValues v = Sl651SimValues(station, t.EpochSeconds() / 60);
    // Elements 20 and F4 carry the same rain digits.
    if (element == "20" || element == "F4")
        return v.rain;
    if (element == "26")
        return v.total;
    if (element == "39")
        return v.level;
    // F5 has a text of its own, separate from the one stored under 39, so the two must not be
    // swapped.
    if (element == "F5")
        return v.levelCm;
    if (element == "38")
        return v.battery;
    if (element == "45") {
        char buf[16];
        // The status is stored as eight upper-case hexadecimal digits with leading zeros: 0x1A
        // becomes "0000001A". With its terminator that is nine characters, well inside the buffer.
        std::snprintf(buf, sizeof buf, "%08X", v.status);
        return buf;
    }
    return "?";
}

// Runs one host per terminal type, then reads every store back through beidou-data and compares
// each row with what the simulator computes for that station, element and observation time.
TEST(Sl651EndToEnd, TheStoreHoldsTheStationsDigitsForEveryTerminalType) {
    // Declared before the hosts and so destroyed after them: the directory outlives the process
    // objects whose databases lie in it.
    TempDir dir;
    ChildProcess hosts[4];
    for (int t = 0; t < 4; ++t) {
        // Each type has its own store and outbox, so the rows read back can only come from that
        // type's host.
        const std::string db = dir.Path() + "/r" + std::to_string(t) + ".db";
        ASSERT_TRUE(hosts[t].Start(
            BEIDOU_HOST, {"--simulate", std::to_string(t), "--sim-stations", "2", "--sim-period", "2",
                          "--http", "off", "--store", "sqlite:" + db, "--outbox",
                          dir.Path() + "/o" + std::to_string(t) + ".db", "--duration", "6"}));
    }
    for (int t = 0; t < 4; ++t) {
        // The store is read only after its host has ended. A failure here stops the test, since
        // the rows below would mean nothing.
        ASSERT_EQ(hosts[t].Wait(15000), 0) << "type " << t << ":\n" << hosts[t].Output();
        ChildProcess data;
        ASSERT_TRUE(
            data.Start(BEIDOU_DATA, {"--store", "sqlite:" + dir.Path() + "/r" + std::to_string(t) + ".db",
                                     "values", "--format", "csv"}));
        ASSERT_EQ(data.Wait(10000), 0) << data.Output();
        std::istringstream in(data.Output());
        std::string line;
        std::getline(in, line);
        // Only the start of the header is compared, so columns may be added after unit without
        // breaking the test.
        ASSERT_EQ(line.rfind("station_no,station_address,element,element_name,observed_at,value,unit", 0), 0u)
            << line;
        std::map<std::string, int> perElement;
        while (std::getline(in, line)) {
            // getline removes the line feed only; a carriage return left behind would become part
            // of the last field.
            if (!line.empty() && line.back() == '\r')
                line.pop_back();
            std::vector<std::string> f;
            std::stringstream ss(line);
            // A plain split at commas with no handling of quotes: a comma inside a field would
            // shift all columns after it.
            for (std::string x; std::getline(ss, x, ',');) f.push_back(x);
            ASSERT_GE(f.size(), 8u) << line;
            const int station = std::atoi(f[0].c_str());
            ASSERT_TRUE(station == 1 || station == 2) << line;
            EXPECT_EQ(f[1], Sl651SimAddress(300000 + station)) << line;
            // The first 19 characters are "YYYY-MM-DD HH:MM:SS"; anything after the seconds is
            // left out of the comparison.
            EXPECT_EQ(f[5], SimValue(station, f[2], f[4].substr(0, 19))) << "type " << t << ": " << line;
            ++perElement[f[2]];
        }
        // Proves that each element arrived at all, which the row checks cannot. Indexing the map
        // with an element never seen creates a count of 0, and that fails here.
        for (const char* e : {"20", "26", "39", "38", "45", "F4", "F5"})
            EXPECT_GT(perElement[e], 0) << "type " << t << " stored no element " << e << ":\n"
                                        << data.Output();
    }
}

// Drives one host through its command input. Each command is followed by a wait for its reply, so
// the next one is sent only when the last has taken effect.
TEST(Sl651EndToEnd, QueriesAreAnsweredAndBadTextsAreNotSent) {
    ChildProcess host;
    ASSERT_TRUE(host.Start(BEIDOU_HOST, {"--simulate", "2", "--sim-stations", "1", "--sim-period", "30",
                                         "--http", "off", "--duration", "15"}));
    // The first report shows that the simulated station is running and known to the host before
    // any command names it.
    ASSERT_TRUE(host.WaitForOutput("HYDRO-1 (0000300001) timed report", 5000)) << host.Output();
    host.SendLine("send 1 frobnicate");
    EXPECT_TRUE(host.WaitForOutput("unknown command 'frobnicate'", 3000)) << host.Output();
    // Unlike the name before it, this command is known; it is refused because the station is not
    // allowed control.
    host.SendLine("send 1 erase-storage");
    EXPECT_TRUE(host.WaitForOutput("does not allow control", 3000)) << host.Output();
    // Two waits: one for the command going out, one for the station's answer coming back through
    // the terminal.
    host.SendLine("send 1 query-realtime");
    EXPECT_TRUE(host.WaitForOutput("station 1: command 37H", 6000)) << host.Output();
    EXPECT_TRUE(host.WaitForOutput("real-time data 37H", 6000)) << host.Output();
    host.SendLine("send 1 query-period 2026-03-15T00 2026-03-15T03 Z");
    EXPECT_TRUE(host.WaitForOutput("period data 38H", 8000)) << host.Output();
    host.SendLine("stop 1");
    EXPECT_TRUE(host.WaitForOutput("station 1 stopped", 3000)) << host.Output();
    // With --sim-stations 1 there is no station 9. The host must report this and keep running
    // until quit.
    host.SendLine("stop 9");
    EXPECT_TRUE(host.WaitForOutput("no simulated station 9", 3000)) << host.Output();
    host.SendLine("quit");
    EXPECT_EQ(host.Wait(5000), 0);
    // What the stations sent for the query: Z at 00, 01, 02 and 03 o'clock.
    const CSl651SimValues v = Sl651SimValues(1, sl651::Time{2026, 3, 15, 2, 0, 0}.EpochSeconds() / 60);
    // The queried Z values are printed under 39. The one for 02:00 lies inside the queried range,
    // so it also shows that more than the first hour was carried.
    EXPECT_NE(host.Output().find("39=" + v.level + " m"), std::string::npos) << host.Output();
}
