// The record end to end: the simulated terminal on a real pseudo-terminal, the channel, the DEMO protocol,
// the store, and beidou-data's exports, for each terminal type.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "PgTestServer.h"
#include "RecordSupport.h"

namespace {

class RecordRoundTrip : public ::testing::TestWithParam<std::tuple<int, std::string>> {};

TEST_P(RecordRoundTrip, EveryReportedValueIsStoredOnceAndExported) {
    const int type = std::get<0>(GetParam());
    const bool bPostgres = std::get<1>(GetParam()) == "PostgreSQL";
    TempDir dir;
    const std::string url = bPostgres ? pgtest::FreshUri() : "sqlite:" + dir.Path() + "/record.db";
    ChildProcess host;
    ASSERT_TRUE(host.Start(BEIDOU_HOST, {"--simulate", std::to_string(type), "--sim-protocol", "DEMO",
                                         "--protocols", "DEMO", "--http", "off", "--sim-stations", "2",
                                         "--sim-period", "1.5", "--store", url, "--duration", "6"}));
    ASSERT_EQ(host.Wait(20000), 0) << host.Output();
    const std::string out = host.Output();
    EXPECT_NE(out.find(bPostgres ? "record in postgresql:" : "record in sqlite:" + dir.Path() + "/record.db"),
              std::string::npos)
        << out;
    const auto reported = ReportedValues(out);
    ASSERT_GE(reported.size(), 6u) << out;

    const DataRun values = RunDataTool({"values", "--store", url, "--format", "csv"});
    ASSERT_EQ(values.status, 0) << values.output;
    EXPECT_EQ(
        values.output.rfind("station_no,station_address,element,element_name,observed_at,value,unit,flags,"
                            "received_at,channel",
                            0),
        0u)
        << values.output;
    EXPECT_EQ(StoredValues(values.output), reported) << "nothing lost, nothing doubled";

    const DataRun messages = RunDataTool({"messages", "--store", url, "--station", "1"});
    ASSERT_EQ(messages.status, 0) << messages.output;
    const auto rows = CsvRecords(messages.output);
    ASSERT_FALSE(rows.empty());
    for (const auto& r : rows) {
        EXPECT_EQ(r.at("station_no"), "1");
        EXPECT_EQ(r.at("protocol"), "DEMO");
        EXPECT_EQ(r.at("terminal_type"), std::to_string(type));
        EXPECT_EQ(r.at("channel"), "1");
        // "@DM," in hexadecimal opens every DEMO message.
        EXPECT_EQ(r.at("bytes").rfind("40444D2C", 0), 0u) << r.at("bytes");
    }

    const DataRun stations = RunDataTool({"stations", "--store", url, "--format", "json"});
    ASSERT_EQ(stations.status, 0) << stations.output;
    const auto j = nlohmann::json::parse(stations.output);
    ASSERT_EQ(j.size(), 2u) << stations.output;
    for (const auto& s : j) {
        EXPECT_TRUE(s["messages_today"].is_string());
        EXPECT_NE(s["messages_today"], "0");
        EXPECT_NE(s["last_heard"], "");
    }
}

INSTANTIATE_TEST_SUITE_P(Types, RecordRoundTrip,
                         ::testing::Combine(::testing::Values(0, 1, 2, 3),
                                            ::testing::Values(std::string("SQLite"),
                                                              std::string("PostgreSQL"))),
                         [](const auto& info) {
                             return "Type" + std::to_string(std::get<0>(info.param)) +
                                    std::get<1>(info.param);
                         });

TEST(RecordDefaults, WithoutAStoreOptionTheRecordIsBeidouDbInTheWorkingDirectory) {
    ChildProcess host;
    ASSERT_TRUE(host.Start(BEIDOU_HOST, {"--simulate", "--http", "off", "--duration", "3"}));
    ASSERT_EQ(host.Wait(15000), 0) << host.Output();
    EXPECT_NE(host.Output().find("record in sqlite:beidou.db"), std::string::npos) << host.Output();
    const DataRun stations = RunDataTool({"stations", "--store", host.WorkingDirectory() + "/beidou.db"});
    EXPECT_EQ(stations.status, 0) << stations.output;
}

TEST(RecordData, BadArgumentsAndUnreachableStoresGiveOneLine) {
    struct Case {
        std::vector<std::string> args;
        int status;
    };
    const Case cases[] = {
        {{}, 2},
        {{"bogus"}, 2},
        {{"values", "--from", "yesterday"}, 2},
        {{"values", "--format", "xml"}, 2},
        {{"stations", "--channel", "1"}, 2},
        {{"prune"}, 2},
        {{"backup"}, 2},
        {{"messages", "--station", "x"}, 2},
        {{"stations", "--store", "/nonexistent/dir/x.db"}, 1},
        {{"stations", "--store", "postgresql:///beidou?host=/nonexistent&connect_timeout=2"}, 1},
    };
    for (const auto& c : cases) {
        const DataRun r = RunDataTool(c.args);
        std::string joined;
        for (const auto& a : c.args) joined += a + " ";
        EXPECT_EQ(r.status, c.status) << joined << r.output;
        EXPECT_EQ(r.output.find('\n'), r.output.size() - 1) << joined << r.output;
        EXPECT_EQ(r.output.rfind("beidou-data: ", 0), 0u) << joined << r.output;
    }
}

}  // namespace
