// The record under faults, each with "nothing lost, nothing doubled": the host killed at random points and
// started again, the SQLite file and its -wal unwritable to the host, PostgreSQL stopped mid-stream, and two
// hosts writing the same messages into one PostgreSQL.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <random>
#include <set>
#include <thread>

#include "PgTestServer.h"
#include "RecordSupport.h"

namespace {

// A simulated type-2 channel of DEMO stations reporting every second, into the given store.
std::vector<std::string> HostArgs(const std::string& url, const std::string& outbox, double seconds,
                                  const std::string& stations = "3") {
    return {"--simulate",
            "2",
            "--sim-protocol",
            "DEMO",
            "--protocols",
            "DEMO",
            "--http",
            "off",
            "--sim-stations",
            stations,
            "--sim-period",
            "1",
            "--store",
            url,
            "--outbox",
            outbox,
            "--dup-window-minutes",
            "0",
            "--duration",
            std::to_string(seconds)};
}

// Values of the store, as "station element value" lines, sorted.
std::vector<std::string> Stored(const std::string& url) {
    const DataRun r = RunDataTool({"values", "--store", url, "--format", "csv"});
    EXPECT_EQ(r.status, 0) << r.output;
    return StoredValues(r.output);
}

// How many reports the simulated stations saw acknowledged: the host confirms only what is durable, so
// each of them must be stored.
size_t Acknowledged(const std::string& out) {
    return Occurrences(out, "acknowledgement received");
}

TEST(RecordFaults, KilledAtRandomPointsAndRestartedKeepsWhatWasCommittedOnce) {
    TempDir dir;
    const std::string url = "sqlite:" + dir.Path() + "/record.db";
    std::mt19937 rng(static_cast<unsigned>(::testing::UnitTest::GetInstance()->random_seed()) + 7);
    size_t acked = 0, runs = 0, reports = 0;
    for (int run = 0; run < 4; ++run) {
        ChildProcess host;
        ASSERT_TRUE(host.Start(BEIDOU_HOST, HostArgs(url, dir.Path() + "/outbox.db", 60)));
        ASSERT_TRUE(host.WaitForOutput("report: ", 10000)) << host.Output();
        std::this_thread::sleep_for(
            std::chrono::milliseconds(std::uniform_int_distribution<int>(300, 2500)(rng)));
        kill(host.Pid(), SIGKILL);
        host.Wait(5000);
        acked += Acknowledged(host.Output());
        reports += ReportCount(host.Output());
        ++runs;
    }
    const size_t messages = StoredDemoMessages(url);
    // The console's last lines before a SIGKILL may never be written, so what was reported is only a lower
    // bound of what was stored.
    // Nothing lost: at most the message in flight at each kill is missing, and every acknowledged report
    // is there.
    EXPECT_LE(static_cast<long long>(reports) - static_cast<long long>(messages),
              static_cast<long long>(runs));
    EXPECT_GE(messages, acked);
    // Nothing doubled: every run's simulator starts afresh, so no station message was heard twice, and no
    // reception may be stored twice (an outbox written back over what was already committed).
    const DataRun stored = RunDataTool({"messages", "--store", url, "--format", "csv"});
    std::set<std::string> seen;
    for (const auto& m : CsvRecords(stored.output)) {
        if (m.at("protocol") != "DEMO")
            continue;
        const std::string key = m.at("received_at") + " " + m.at("sender") + " " + m.at("bytes");
        EXPECT_TRUE(seen.insert(key).second) << "stored twice: " << key;
        EXPECT_EQ(m.at("receptions"), "1") << key;
    }
    EXPECT_EQ(seen.size(), messages);
}

TEST(RecordFaults, UnwritableSqliteFileKeepsTheChannelGoingAndLosesNothing) {
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to run the host as nobody";
    TempDir dir;
    chmod(dir.Path().c_str(), 0777);
    const std::string db = dir.Path() + "/record.db";
    const std::string url = "sqlite:" + db;
    {
        // The record exists, with its -wal: a host ran and was killed.
        ChildProcess first;
        ASSERT_TRUE(first.Start(BEIDOU_HOST, HostArgs(url, dir.Path() + "/first-outbox.db", 30, "1")));
        ASSERT_TRUE(first.WaitForOutput("report: ", 10000)) << first.Output();
        kill(first.Pid(), SIGKILL);
        first.Wait(5000);
    }
    ASSERT_TRUE(std::filesystem::exists(db + "-wal"));
    const auto before = Stored(url);
    const size_t beforeMessages = StoredDemoMessages(url);
    for (const std::string& f : {db, db + "-wal", db + "-shm"}) {
        [[maybe_unused]] const int r1 = chown(f.c_str(), 0, 0);
        chmod(f.c_str(), 0444);
    }
    ChildProcess host;
    host.SetWorkingDirectory(dir.Path());
    std::vector<std::string> args = {"-u", "nobody", "--", BEIDOU_HOST};
    for (const auto& a : HostArgs(url, dir.Path() + "/outbox.db", 6)) args.push_back(a);
    ASSERT_TRUE(host.Start("/usr/sbin/runuser", args));
    EXPECT_EQ(host.Wait(20000), 0) << host.Output();
    const std::string out = host.Output();
    const auto reported = ReportedValues(out);
    ASSERT_GE(reported.size(), 6u) << out;
    EXPECT_GT(Acknowledged(out), 0u) << "the outbox file is durable, so stations are confirmed:\n" << out;
    EXPECT_NE(out.find("failed ("), std::string::npos) << out;
    EXPECT_NE(out.find("writes wait in the outbox"), std::string::npos) << out;

    // Writable again: the next start writes the outbox back.
    for (const std::string& f : {db, db + "-wal", db + "-shm"}) chmod(f.c_str(), 0644);
    ChildProcess again;
    again.SetWorkingDirectory(dir.Path());
    ASSERT_TRUE(again.Start(BEIDOU_HOST, HostArgs(url, dir.Path() + "/outbox.db", 3, "0")));
    EXPECT_EQ(again.Wait(20000), 0) << again.Output();
    auto want = before;
    want.insert(want.end(), reported.begin(), reported.end());
    EXPECT_EQ(Distinct(Stored(url)), Distinct(want)) << "nothing lost";
    EXPECT_EQ(StoredDemoMessages(url), beforeMessages + ReportCount(out)) << "nothing lost, nothing doubled";
}

TEST(RecordFaultsPostgres, AServerStoppedForThirtySecondsLosesNothing) {
    pgtest::PrivateServer server;
    const std::string url = pgtest::FreshUri(server.Dir());
    TempDir dir;
    ChildProcess host;
    ASSERT_TRUE(host.Start(BEIDOU_HOST, HostArgs(url, dir.Path() + "/outbox.db", 44, "2")));
    ASSERT_TRUE(host.WaitForOutput("report: ", 10000)) << host.Output();
    std::this_thread::sleep_for(std::chrono::seconds(3));
    server.Halt();
    std::this_thread::sleep_for(std::chrono::seconds(30));
    server.Start();
    EXPECT_EQ(host.Wait(40000), 0) << host.Output();
    const auto reported = ReportedValues(host.Output());
    ASSERT_GE(reported.size(), 60u) << host.Output();
    EXPECT_NE(host.Output().find("writes wait in the outbox"), std::string::npos) << host.Output();
    EXPECT_NE(host.Output().find("takes writes again"), std::string::npos) << host.Output();
    EXPECT_EQ(StoredDemoMessages(url), ReportCount(host.Output())) << "nothing lost, nothing doubled";
    EXPECT_EQ(Distinct(Stored(url)), Distinct(reported)) << "nothing lost:\n" << host.Output();
}

TEST(RecordFaultsPostgres, TwoHostsWritingTheSameMessagesStoreThemOnce) {
    const std::string url = pgtest::FreshUri();
    TempDir dir;
    // The same stations on two terminals: the same bytes from the same senders, heard twice.
    auto args = [&](const std::string& outbox) {
        auto a = HostArgs(url, dir.Path() + "/" + outbox, 6, "2");
        for (size_t i = 0; i < a.size(); ++i)
            if (a[i] == "--dup-window-minutes")
                a[i + 1] = "10";
        return a;
    };
    ChildProcess a, b;
    ASSERT_TRUE(a.Start(BEIDOU_HOST, args("a.db")));
    ASSERT_TRUE(b.Start(BEIDOU_HOST, args("b.db")));
    EXPECT_EQ(a.Wait(20000), 0) << a.Output();
    EXPECT_EQ(b.Wait(20000), 0) << b.Output();

    const DataRun messages = RunDataTool({"messages", "--store", url, "--format", "csv"});
    ASSERT_EQ(messages.status, 0) << messages.output;
    std::multiset<std::string> keys;
    int receptions = 0;
    for (const auto& r : CsvRecords(messages.output)) {
        keys.insert(r.at("sender") + " " + r.at("bytes"));
        receptions += std::stoi(r.at("receptions"));
    }
    for (const auto& k : keys) EXPECT_EQ(keys.count(k), 1u) << k;
    const size_t heard = ReportedValues(a.Output()).size() / 3 + ReportedValues(b.Output()).size() / 3;
    EXPECT_EQ(static_cast<size_t>(receptions), heard) << "every reception is recorded";
    EXPECT_LT(keys.size(), heard) << "the second hearing of a message is not a second message";
    // Values are not doubled: at most three per stored message (fewer where one station's equal values fell
    // into one second).
    EXPECT_LE(Stored(url).size(), 3 * keys.size());
    EXPECT_EQ(Distinct(Stored(url)), Distinct(ReportedValues(a.Output() + b.Output())));
}

}  // namespace
