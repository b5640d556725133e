// The record end to end: the simulated terminal on a real pseudo-terminal, the channel, the DEMO protocol,
// the store, and beidou-data's exports, for each terminal type.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>

#include "PgTestServer.h"
#include "RecordSupport.h"
#include "host/store/Store.h"

namespace {

// Starts the host and beidou-data as child processes and checks that what the host printed, what
// its store keeps and what the tool exports agree. The usual path is to run the host on a store,
// wait for it to exit, then query that store through the tool and parse the CSV or JSON. The tests
// share no store. Further cases fix where the tool and host look for a store by default, the form
// of the tool's errors, and the resumption of a queued command by a second host.
class RecordRoundTrip : public ::testing::TestWithParam<std::tuple<int, std::string>> {};

TEST_P(RecordRoundTrip, EveryReportedValueIsStoredOnceAndExported) {
    const int type = std::get<0>(GetParam());
    const bool bPostgres = std::get<1>(GetParam()) == "PostgreSQL";
    TempDir dir;
    // The counts below are compared exactly, so the store must start without messages from another
    // run.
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
    // With nothing reported, the comparisons of console and store would hold between empty lists;
    // the minimum makes sure there is something to compare.
    ASSERT_GE(reported.size(), 6u) << out;

    const DataRun values = RunDataTool({"values", "--store", url, "--format", "csv"});
    ASSERT_EQ(values.status, 0) << values.output;
    // rfind with position 0 matches only at the very start, so this pins the header's column names
    // and their order.
    EXPECT_EQ(
        values.output.rfind("station_no,station_address,element,element_name,observed_at,value,unit,flags,"
                            "received_at,channel",
                            0),
        0u)
        << values.output;
    // Every report is one message, and every value it carried is there.
    EXPECT_EQ(StoredDemoMessages(url), ReportCount(out)) << "nothing lost, nothing doubled";
    // Repeats are dropped on both sides, so this line finds missing or altered values but not
    // doubled ones; doubled messages show in the count above.
    EXPECT_EQ(Distinct(StoredValues(values.output)), Distinct(reported));

    // No --format is given here, yet the output is parsed as CSV, so this also holds the tool to
    // CSV as its default.
    const DataRun messages = RunDataTool({"messages", "--store", url, "--station", "1"});
    ASSERT_EQ(messages.status, 0) << messages.output;
    const auto rows = CsvRecords(messages.output);
    // An empty answer would skip the loop and pass without checking a row.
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
    // One entry for each of the two stations requested with --sim-stations.
    ASSERT_EQ(j.size(), 2u) << stations.output;
    for (const auto& s : j) {
        // The count is exported as a JSON string, so it is compared with "0" and not with a
        // number.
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
                             // Test names may hold only letters and digits here and must be
                             // unique; type 2 on PostgreSQL becomes "Type2PostgreSQL". Four types
                             // times two stores make eight instances.
                             return "Type" + std::to_string(std::get<0>(info.param)) +
                                    std::get<1>(info.param);
                         });

TEST(RecordDefaults, WithoutAStoreOptionTheRecordIsBeidouDbInTheWorkingDirectory) {
    ChildProcess host;
    ASSERT_TRUE(host.Start(BEIDOU_HOST, {"--simulate", "--http", "off", "--duration", "3"}));
    ASSERT_EQ(host.Wait(15000), 0) << host.Output();
    EXPECT_NE(host.Output().find("record in sqlite:beidou.db"), std::string::npos) << host.Output();
    // The host resolved the relative name in its own working directory, so the tool needs the path
    // spelled out. It takes a bare path as well as a sqlite: URL.
    const DataRun stations = RunDataTool({"stations", "--store", host.WorkingDirectory() + "/beidou.db"});
    EXPECT_EQ(stations.status, 0) << stations.output;
}

// Without --store or --config the tool reads the installed host's configuration and so its store.
TEST(RecordData, TheSystemConfigurationIsTheDefault) {
    TempDir dir;
    const std::string db = dir.Path() + "/centre.db";
    {
        // The store is written directly, without a host. The block ends its life, and so its hold
        // on the database, before the tool opens the same file.
        std::unique_ptr<store::IStore> s = store::OpenStore("sqlite:" + db);
        store::MessageIn m;
        m.received = {1767225600000, 480};
        // The channel number is what the test looks for at the end, as ",7," in the CSV row.
        m.channelNo = 7;
        m.bytes = {0x41};
        m.uid = "system-config-test";
        s->PutMessage(m, {});
    }
    const std::string conf = dir.Path() + "/beidou-host.toml";
    // The stream is a temporary, destroyed at the end of this statement, so the file is flushed
    // and closed before the tool reads it.
    std::ofstream(conf) << "[store]\nurl = \"sqlite:" << db << "\"\n[[channel]]\nnumber = 7\nname = \"c7\"\n"
                        << "simulate = 2\nparam2 = \"TYPE:2\"\n";
    setenv("BEIDOU_CONFIG", conf.c_str(), 1);
    const DataRun r = RunDataTool({"messages", "--format", "csv"});
    // Cleared before the checks, so the variable does not reach processes started by later tests.
    unsetenv("BEIDOU_CONFIG");
    EXPECT_EQ(r.status, 0) << r.output;
    EXPECT_NE(r.output.find(",7,"), std::string::npos) << "the configured store's message: " << r.output;
}

TEST(RecordData, BadArgumentsAndUnreachableStoresGiveOneLine) {
    struct Case {
        std::vector<std::string> args;
        int status;
    };
    // Status 2 stands for arguments the tool refuses, status 1 for a well-formed command whose
    // store cannot be opened.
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
        // The first line break must be the last character, which means exactly one line. For empty
        // output both sides wrap to npos and match, so the prefix check below is what rejects
        // silence.
        EXPECT_EQ(r.output.find('\n'), r.output.size() - 1) << joined << r.output;
        EXPECT_EQ(r.output.rfind("beidou-data: ", 0), 0u) << joined << r.output;
    }
}

}  // namespace

namespace {

TEST(RecordCommands, QueuedAtQuitIsKeptAndSentAfterTheNextStart) {
    TempDir dir;
    const std::string url = "sqlite:" + dir.Path() + "/record.db";
    // Both hosts get the same arguments, so the second finds the store and outbox the first one
    // left.
    const std::vector<std::string> args = {"--simulate",  "2",    "--sim-protocol", "DEMO",
                                           "--protocols", "DEMO", "--http",         "off",
                                           "--store",     url,    "--outbox",       dir.Path() + "/outbox.db",
                                           "--duration",  "20"};
    {
        ChildProcess host;
        ASSERT_TRUE(host.Start(BEIDOU_HOST, args));
        ASSERT_TRUE(host.WaitForOutput("port /dev/", 5000)) << host.Output();
        // The second command waits the send spacing behind the first, so the quit finds it queued.
        host.SendLine("send 1 FIRST");
        host.SendLine("send 1 SECOND");
        ASSERT_TRUE(host.WaitForOutput("command to DEMO-1: FIRST", 5000)) << host.Output();
        host.SendLine("quit");
        EXPECT_EQ(host.Wait(10000), 0) << host.Output();
        EXPECT_NE(host.Output().find("kept in the store for the next start"), std::string::npos)
            << host.Output();
        EXPECT_EQ(host.Output().find("command to DEMO-1: SECOND"), std::string::npos)
            << "its line is shown only once it is written:\n"
            << host.Output();
    }
    ChildProcess again;
    ASSERT_TRUE(again.Start(BEIDOU_HOST, args));
    // Nothing has been typed into this host, so the command can only come from what the first run
    // kept.
    EXPECT_TRUE(again.WaitForOutput("command to DEMO-1: SECOND", 8000)) << again.Output();
    again.SendLine("quit");
    EXPECT_EQ(again.Wait(10000), 0);

    const DataRun commands = RunDataTool({"commands", "--store", url, "--format", "csv"});
    ASSERT_EQ(commands.status, 0) << commands.output;
    std::map<std::string, std::string> history;
    // Rows with the same text overwrite one another, so two entries mean that both commands are
    // present.
    for (const auto& r : CsvRecords(commands.output)) history[r.at("text")] = r.at("history");
    ASSERT_EQ(history.size(), 2u) << commands.output;
    EXPECT_NE(history["FIRST"].find("written"), std::string::npos) << history["FIRST"];
    const std::string& second = history["SECOND"];
    // One history spans both runs: the resumption and the later writing belong to the same
    // command.
    EXPECT_NE(second.find("(resumed)"), std::string::npos) << second;
    EXPECT_NE(second.find("written"), std::string::npos) << second;
}

}  // namespace
