// The resilient wrapper: a failing store sends writes to the outbox, then to memory, then counts drops;
// everything is written back in order when the store returns, also after a restart; a write the store
// refuses while it takes others is set aside instead of holding the rest back.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include "PgTestServer.h"
#include "host/store/Resilient.h"

namespace {

using namespace store;
namespace fs = std::filesystem;
using State = StoreHealth::State;

// The number decides body, uid and time, with messages one second apart: Msg(3) is "message 3",
// uid "u3", received 3000 ms after Msg(0). Calling it twice with one number therefore gives the
// same message, which the replay test uses.
MessageIn Msg(int n) {
    MessageIn m;
    m.received = {1'780'000'000'000 + n * 1000LL, 480};
    m.sender = "300001";
    const std::string body = "message " + std::to_string(n);
    m.bytes.assign(body.begin(), body.end());
    m.uid = "u" + std::to_string(n);
    m.protocol = "DEMO";
    m.stationNo = 1;
    m.stationAddress = "300001";
    return m;
}

// A real store that can be told to fail, as a whole or for one message.
class FlakyStore final : public IStore {
public:
    // The switch and the counter are references to the fixture's members, because the wrapper owns
    // this store and a test cannot reach it. They also keep their state when the wrapper opens a
    // new store, and must outlive it.
    FlakyStore(std::unique_ptr<IStore> inner, std::atomic<bool>& down, std::atomic<int>& writes,
               std::string poison)
        : m_inner(std::move(inner)), m_down(down), m_writes(writes), m_poison(std::move(poison)) {}
    PutResult PutMessage(const MessageIn& m, const std::vector<ValueIn>& v) override {
        Check(m);
        return m_inner->PutMessage(m, v);
    }
    std::vector<PutResult> PutMessages(
        const std::vector<std::pair<MessageIn, std::vector<ValueIn>>>& b) override {
        // The whole batch is checked before any of it is passed on, so one refused message fails
        // the batch with nothing stored.
        for (const auto& [m, v] : b) Check(m);
        return m_inner->PutMessages(b);
    }
    PutResult BookMessage(int64_t id, const std::string& p, int n, const std::string& a, const std::string& k,
                          const std::string& d, const std::string& f,
                          const std::vector<ValueIn>& v) override {
        // Writes without a message check an empty one: they fail while the store is down, but
        // cannot match the refused uid.
        Check({});
        return m_inner->BookMessage(id, p, n, a, k, d, f, v);
    }
    void PutEvent(const EventIn& e) override {
        Check({});
        m_inner->PutEvent(e);
    }
    void PutCommand(const CommandIn& c) override {
        Check({});
        m_inner->PutCommand(c);
    }
    void PutCommandStep(const CommandStep& s) override {
        Check({});
        m_inner->PutCommandStep(s);
    }
    void PutReportLine(const ReportLineIn& r) override {
        Check({});
        m_inner->PutReportLine(r);
    }
    // Reads go straight through without a check, so they still work while writes fail.
    std::vector<MessageRow> Messages(const Filter& f) override { return m_inner->Messages(f); }
    std::vector<ValueRow> Values(const Filter& f) override { return m_inner->Values(f); }
    std::vector<EventRow> Events(const Filter& f) override { return m_inner->Events(f); }
    std::vector<CommandRow> Commands(const Filter& f) override { return m_inner->Commands(f); }
    std::optional<CommandRow> Command(const std::string& uid) override { return m_inner->Command(uid); }
    std::vector<CommandRow> OpenCommands() override { return m_inner->OpenCommands(); }
    std::vector<StationRow> Stations(int64_t t) override { return m_inner->Stations(t); }
    std::vector<ReportLineRow> ReportLines(const Filter& f) override { return m_inner->ReportLines(f); }
    int64_t Prune(int64_t t) override { return m_inner->Prune(t); }
    void Backup(const std::string& p) override { m_inner->Backup(p); }
    std::string Describe() const override { return "flaky " + m_inner->Describe(); }
    std::string LocalPath() const override { return m_inner->LocalPath(); }

private:
    void Check(const MessageIn& m) const {
        // Counted before the failure is decided, so failed attempts count too; WaitIdle relies on
        // that to notice retries.
        ++m_writes;
        if (m_down)
            throw Error("the test store is down");
        if (!m_poison.empty() && m.uid == m_poison)
            throw Error("the test store refuses " + m.uid);
    }
    std::unique_ptr<IStore> m_inner;
    std::atomic<bool>& m_down;
    std::atomic<int>& m_writes;
    std::string m_poison;
};

class ResilientTest : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/vrx-resilient-XXXXXX";
        m_dir = mkdtemp(tmpl);
        m_opt.outboxPath = (m_dir / "outbox.db").string();
        // Short, so that a returning store is noticed within milliseconds and the tests do not
        // spend their time waiting.
        m_opt.retryMs = 20;
    }
    void TearDown() override { fs::remove_all(m_dir); }

    // Passes the wrapper a function that opens the store instead of a store, so it can try again
    // later. The URL is captured by value since the function outlives this call, and poison names
    // the uid to be refused.
    std::unique_ptr<ResilientStore> Make(std::string poison = {}) {
        const std::string url = "sqlite:" + (m_dir / "beidou.db").string();
        return std::make_unique<ResilientStore>(
            [this, url, poison] {
                // Asked on every attempt to open, so a test can let a later attempt succeed.
                if (m_refuseOpen)
                    throw Error("cannot open the test store");
                return std::make_unique<FlakyStore>(OpenStore(url), m_down, m_writes, poison);
            },
            "test", m_opt,
            [this](const StoreHealth& h, const std::string& line) {
                // The listener may be called from the write-back thread while the test reads the
                // lists, so both sides take the lock.
                std::lock_guard lock(m_mu);
                m_states.push_back(h.state);
                m_lines.push_back(line);
            });
    }
    // The uids as stored, in the order the store took them.
    std::vector<std::string> StoredUids() {
        // What comes back are the message bodies, to be compared with Bodies(). They are read
        // through a second store on the same file, past the wrapper, so items still waiting do not
        // show up.
        Filter f;
        f.newestFirst = false;
        f.limit = 100000;
        std::vector<std::string> out;
        for (const auto& r : OpenStore("sqlite:" + (m_dir / "beidou.db").string())->Messages(f))
            out.push_back(std::string(r.m.bytes.begin(), r.m.bytes.end()));
        return out;
    }
    std::vector<State> States() {
        std::lock_guard lock(m_mu);
        return m_states;
    }
    // The end is exclusive: Bodies(0, 2) is "message 0" and "message 1".
    static std::vector<std::string> Bodies(int from, int to) {
        std::vector<std::string> out;
        for (int i = from; i < to; ++i) out.push_back("message " + std::to_string(i));
        return out;
    }

    fs::path m_dir;
    ResilienceOptions m_opt;
    // Waits until the write-back has stopped trying (no write attempt for 100 ms), so that the store coming
    // back cannot fall between its attempt at the oldest item and its probe with the next one.
    void WaitIdle() {
        // -1 can never equal the counter, so at least one pause of 100 ms takes place; the loop
        // ends once a whole pause has passed without a write attempt.
        for (int last = -1; last != m_writes;) {
            last = m_writes;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
    }

    std::atomic<bool> m_down{false};
    std::atomic<int> m_writes{0};
    std::atomic<bool> m_refuseOpen{false};
    // Guards m_states and m_lines; the switches and the counter are atomic and need no lock.
    std::mutex m_mu;
    std::vector<State> m_states;
    std::vector<std::string> m_lines;
};

TEST_F(ResilientTest, AFailingStoreFillsTheOutboxThenMemoryThenCountsDropsAndIsWrittenBackInOrder) {
    m_opt.outboxMaxItems = 4;
    m_opt.memoryMaxItems = 3;
    m_opt.retryMs = 60000;  // no timed retries: the store comes back while the write-back waits
    auto s = Make();
    EXPECT_TRUE(s->PutMessage(Msg(0), {}).durable);
    m_down = true;
    std::vector<bool> durable;
    for (int i = 1; i <= 9; ++i) durable.push_back(s->PutMessage(Msg(i), {}).durable);
    // Nine writes against room for 4 and 3: messages 1 to 4 reach the outbox and are durable, 5 to
    // 7 wait in memory, 8 and 9 are dropped. Memory does not count as durable, since a crash would
    // lose it.
    EXPECT_EQ(durable, (std::vector<bool>{true, true, true, true, false, false, false, false, false}));
    auto h = s->Health();
    EXPECT_EQ(h.state, State::kDropping);
    EXPECT_EQ(h.outboxItems, 4);
    EXPECT_EQ(h.memoryItems, 3);
    EXPECT_EQ(h.droppedItems, 2);
    EXPECT_NE(h.reason.find("down"), std::string::npos);
    // Reads go on where the store still answers them.
    EXPECT_EQ(s->Messages({}).size(), 1u);

    // The store must return while nothing is being tried. Otherwise an attempt at the oldest item
    // could fail and the probe with the next succeed, which looks like a refused message and would
    // set it aside.
    WaitIdle();
    m_down = false;
    // The limit of 10 s is far below the retry interval of 60 s, so the flush cannot depend on the
    // timed retry.
    ASSERT_TRUE(s->WaitFlushed(10000));
    // Messages 0 to 7, the outbox part before the memory part; the two dropped ones are gone for
    // good.
    EXPECT_EQ(StoredUids(), Bodies(0, 8));
    // One report per change of state, not per write: nine failed writes give three reports, and
    // the recovery goes straight to kOk.
    EXPECT_EQ(States(), (std::vector<State>{State::kOutbox, State::kMemory, State::kDropping, State::kOk}));
    {
        std::lock_guard lock(m_mu);
        EXPECT_NE(m_lines.back().find("dropped 2"), std::string::npos) << m_lines.back();
    }
    EXPECT_TRUE(s->PutMessage(Msg(20), {}).durable);
    EXPECT_EQ(s->Health().state, State::kOk);
}

TEST_F(ResilientTest, EveryKindOfWriteWaitsAndComesBack) {
    auto s = Make();
    m_down = true;
    ValueIn v;
    v.stationAddress = "300001";
    v.element = "39";
    v.observedAt = "2026-05-28 08:00:00";
    v.value = "1.25";
    v.stationOffsetMin = 480;
    auto m = Msg(1);
    m.bytes.push_back(0);  // bytes survive the outbox exactly
    s->PutMessage(m, {v});
    s->PutEvent({{1, 480}, 1, "down", "channel down", "{}", "e1"});
    s->PutCommand({"c1", {2, 480}, 1, 1, "stdin", "send 1 x", "DEMO", true});
    s->PutCommandStep({"c1", {3, 480}, "dropped", "stop"});
    s->PutReportLine({{4, 480}, 1, 1, 2, 1, "line"});
    // Five items for six things written, because a message and its values wait as one item and
    // cannot be separated.
    EXPECT_EQ(s->Health().outboxItems, 5);
    m_down = false;
    ASSERT_TRUE(s->WaitFlushed(10000));

    auto st = OpenStore("sqlite:" + (m_dir / "beidou.db").string());
    auto msgs = st->Messages({});
    ASSERT_EQ(msgs.size(), 1u);
    EXPECT_EQ(msgs[0].m.bytes, m.bytes);
    auto vals = st->Values({});
    ASSERT_EQ(vals.size(), 1u);
    EXPECT_EQ(vals[0].v.value, "1.25");
    EXPECT_EQ(vals[0].v.stationOffsetMin, 480);
    ASSERT_EQ(st->Events({}).size(), 1u);
    EXPECT_EQ(st->Events({})[0].e.detail, "{}");
    auto c = st->Command("c1");
    ASSERT_TRUE(c.has_value());
    EXPECT_TRUE(c->c.relay);
    // The state comes from the step, which refers to the command by uid, so the command has to be
    // written back ahead of it.
    EXPECT_EQ(c->state, "dropped");
    EXPECT_EQ(st->ReportLines({}).size(), 1u);
}

TEST_F(ResilientTest, ARestartWithAFullOutboxWritesItBack) {
    {
        // The inner block ends the wrapper's life, which plays the stop of the program. The outbox
        // file stays in the folder for the next wrapper to find.
        auto s = Make();
        m_down = true;
        for (int i = 0; i < 5; ++i) EXPECT_TRUE(s->PutMessage(Msg(i), {}).durable);
    }
    // Changed between the two wrappers, so the first had no chance to write anything back.
    m_down = false;
    {
        auto s = Make();
        EXPECT_TRUE(s->PutMessage(Msg(5), {}).durable);  // behind what waited from before
        ASSERT_TRUE(s->WaitFlushed(10000));
    }
    EXPECT_EQ(StoredUids(), Bodies(0, 6));
    std::lock_guard lock(m_mu);
    bool announced = false;
    for (const auto& l : m_lines)
        announced = announced || l.find("holds 5 items from before") != std::string::npos;
    EXPECT_TRUE(announced);
}

TEST_F(ResilientTest, MemoryHeldAtTheStopIsReportedLostWhenTheOutboxIsFull) {
    // Messages 0 and 1 fill the outbox and 2 and 3 stay in memory. At the stop the outbox has no
    // room to take them over, so they are lost and the listener must say so.
    m_opt.outboxMaxItems = 2;
    {
        auto s = Make();
        m_down = true;
        for (int i = 0; i < 4; ++i) s->PutMessage(Msg(i), {});
        EXPECT_EQ(s->Health().memoryItems, 2);
    }
    m_down = false;
    auto s = Make();
    ASSERT_TRUE(s->WaitFlushed(10000));
    EXPECT_EQ(StoredUids(), Bodies(0, 2));
    std::lock_guard lock(m_mu);
    bool lost = false;
    for (const auto& l : m_lines)
        lost = lost || l.find("2 writes held in memory are lost") != std::string::npos;
    EXPECT_TRUE(lost);
}

TEST_F(ResilientTest, AWriteTheStoreRefusesIsSetAsideAndTheRestGoOn) {
    auto s = Make("u2");
    for (int i = 0; i < 6; ++i) s->PutMessage(Msg(i), {});
    // The flush succeeds although one write is refused: an item set aside no longer counts as
    // waiting. What tells a refusal from an outage is that the store takes the messages after u2.
    ASSERT_TRUE(s->WaitFlushed(10000));
    std::vector<std::string> expected = Bodies(0, 6);
    expected.erase(expected.begin() + 2);
    EXPECT_EQ(StoredUids(), expected);
    EXPECT_EQ(s->Health().rejectedItems, 1);
    EXPECT_EQ(s->Health().outboxItems, 0);
}

TEST_F(ResilientTest, AStoreThatCannotBeOpenedAtStartIsOpenedLater) {
    // Set before Make, so the very first attempt to open fails and the wrapper has to start
    // without a store.
    m_refuseOpen = true;
    auto s = Make();
    EXPECT_EQ(s->Health().state, State::kOutbox);
    EXPECT_TRUE(s->PutMessage(Msg(1), {}).durable);
    // A write can wait in the outbox, but a read has no store to answer it and therefore throws.
    EXPECT_THROW(s->Messages({}), Error);
    m_refuseOpen = false;
    ASSERT_TRUE(s->WaitFlushed(10000));
    EXPECT_EQ(StoredUids(), Bodies(1, 2));
}

TEST_F(ResilientTest, WithoutAnOutboxWritesWaitInMemory) {
    // SQLite creates a missing file but not a missing folder, so this outbox cannot be opened and
    // writes go directly to memory.
    m_opt.outboxPath = (m_dir / "no-such-folder" / "outbox.db").string();
    auto s = Make();
    m_down = true;
    EXPECT_FALSE(s->PutMessage(Msg(1), {}).durable);
    EXPECT_EQ(s->Health().state, State::kMemory);
    m_down = false;
    ASSERT_TRUE(s->WaitFlushed(10000));
    EXPECT_EQ(StoredUids(), Bodies(1, 2));
}

TEST_F(ResilientTest, ANameThatCanNeverWorkIsRefusedAtOnce) {
    try {
        // A password in the URI will be refused on every attempt, so waiting would not help. It
        // must surface as ConfigError; the second handler turns any other standard exception into
        // a failure.
        OpenResilientStore("postgresql://u:pw@/db", {}, m_opt, {});
        ADD_FAILURE() << "opened";
    } catch (const ConfigError&) {
    } catch (const std::exception& e) {
        ADD_FAILURE() << e.what();
    }
    // The password disappears in both places it can stand, after the user and among the
    // parameters, while user and sslmode remain.
    EXPECT_EQ(DescribeUrl("postgresql://u:pw@host/db?password=x&sslmode=require"),
              "postgresql://u@host/db?sslmode=require");
    EXPECT_EQ(DescribeUrl("beidou.db"), "sqlite:beidou.db");
}

// The real thing: PostgreSQL stopped for a few seconds while messages keep coming.
TEST(ResilientPostgres, AServerStoppedMidStreamLosesAndDoublesNothing) {
    pgtest::PrivateServer server;
    char tmpl[] = "/tmp/vrx-resilient-pg-XXXXXX";
    const fs::path dir = mkdtemp(tmpl);
    ResilienceOptions opt;
    opt.outboxPath = (dir / "outbox.db").string();
    opt.retryMs = 200;
    // Declared before the store, which is destroyed first, so the listener's reference stays
    // valid; atomic because the listener may run on another thread.
    std::atomic<int> reports{0};
    auto s = OpenResilientStore(pgtest::FreshUri(server.Dir()), {}, opt,
                                [&](const StoreHealth&, const std::string&) { ++reports; });
    const std::string uri = s->Describe();
    int n = 0;
    // n carries on across calls, so 50 + 150 + 50 gives messages 0 to 249, each put twice. The
    // middle call spans the time without a server.
    auto put = [&](int count) {
        for (int k = 0; k < count; ++k, ++n) {
            s->PutMessage(Msg(n), {});
            s->PutMessage(Msg(n), {});  // the same reception twice: a replay
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    };
    put(50);
    server.Halt();
    put(150);
    EXPECT_NE(s->Health().state, State::kOk);
    server.Start();
    put(50);
    ASSERT_TRUE(s->WaitFlushed(30000));
    Filter f;
    f.newestFirst = false;
    f.limit = 10000;
    auto rows = s->Messages(f);
    ASSERT_EQ(rows.size(), 250u);
    for (int i = 0; i < 250; ++i) {
        EXPECT_EQ(std::string(rows[i].m.bytes.begin(), rows[i].m.bytes.end()),
                  "message " + std::to_string(i));
        // The second put has the same uid and so is taken as the same reception; a count of 2
        // would mean that a replay or a repeated write-back was booked again.
        EXPECT_EQ(rows[i].receptions, 1);
    }
    EXPECT_GE(reports.load(), 2);  // failed, and back
    fs::remove_all(dir);
}

}  // namespace
