// Both engines through one suite: every record round trip, the duplicate rules, value revisions, bookings
// after the store, commands, queries, pruning, and two writers of the same messages at once.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <set>
#include <thread>

#include "PgTestServer.h"
#include "host/store/Store.h"

namespace {

using namespace store;
namespace fs = std::filesystem;

// The instant is 20:26:40 UTC, while observed times in the tests are free text such as "2026-05-28
// 08:00:00", so the two clocks need not agree.
constexpr int64_t kT0 = 1'780'000'000'000;  // 2026-05-28 UTC
// Products such as 24 * 60 * kMinute are worked out in int before they are added to kT0. That one
// gives 86'400'000 and fits, but a span of 25 days would overflow and needs a 64-bit operand.
constexpr int kMinute = 60'000;

// The body depends on n alone, so two calls with the same n and sender give the same bytes from
// the same sender, which is what the duplicate window looks at. Different n gives different bytes.
MessageIn Msg(int n, int64_t at = kT0, const std::string& sender = "300001") {
    MessageIn m;
    m.received = {at, 480};
    m.channelNo = 1;
    m.channelName = "BD1";
    m.terminalType = 3;
    m.ownAddress = "234567";
    m.sender = sender;
    m.header = "$TXXX";
    const std::string body = "report " + std::to_string(n);
    m.bytes.assign(body.begin(), body.end());
    m.protocol = "DEMO";
    m.stationNo = 1;
    m.stationAddress = sender;
    m.decoded = "{}";
    // The uid names one reception, built from n and the time. Msg(1) called twice is therefore a
    // replay of one reception, while Msg(1, kT0 + kMinute) is the same message heard again. The
    // sender is not part of it, so tests that change the sender also change the time.
    m.uid = "rx-" + std::to_string(n) + "-" + std::to_string(at);
    return m;
}

// Leaves the station offset and the flags unset, so a test that cares about them sets them itself.
// The value is text, which lets "-1.250" keep its trailing zero.
ValueIn Val(const std::string& element, const std::string& observed, const std::string& value,
            const std::string& address = "300001") {
    ValueIn v;
    v.stationNo = 1;
    v.stationAddress = address;
    v.element = element;
    v.elementName = "water level";
    v.observedAt = observed;
    v.value = value;
    v.unit = "m";
    return v;
}

// Oldest first makes index 0 the first row stored, which the tests rely on. The limit has to stay
// above the number of rows a test expects, or a count would show the limit and not the contents.
Filter Oldest(int limit = 1000) {
    Filter f;
    f.newestFirst = false;
    f.limit = limit;
    return f;
}

struct Engine {
    std::string name;
    // A function rather than a string, because the address depends on the test's directory, which
    // is not known when the parameters are listed.
    std::function<std::string(const fs::path& dir)> url;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// Engine. Without it a failing parameter would be printed as raw bytes.
void PrintTo(const Engine& e, std::ostream* os) {
    *os << e.name;
}

// Each test gets its own directory and its own store, opened with default options. Tests that need
// other options, or a second connection to the same data, go through Reopen.
class StoreTest : public ::testing::TestWithParam<Engine> {
protected:
    void SetUp() override {
        std::string name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
        // The name of a parameterized test contains a slash, as in "TheWindowIsSettable/Sqlite".
        // Left in, it would turn the last part of the path into a nested directory.
        std::replace(name.begin(), name.end(), '/', '_');
        // The process id keeps test programs that run at the same time out of each other's
        // directories.
        m_dir = fs::temp_directory_path() / ("vrx-store-" + std::to_string(getpid()) + "-" + name);
        // A run that was killed leaves its directory behind and process ids are reused, so old
        // contents are removed before the store is opened.
        fs::remove_all(m_dir);
        fs::create_directories(m_dir);
        m_url = GetParam().url(m_dir);
        m_store = OpenStore(m_url);
    }
    void TearDown() override {
        // The store is closed before its directory is deleted, so the engine does not lose its
        // files while it is still using them.
        m_store.reset();
        fs::remove_all(m_dir);
    }
    // Opens another connection to the data of m_url and leaves m_store alone. In "m_store =
    // Reopen()" the new store is opened before the old one is destroyed, so both exist for a
    // moment.
    std::unique_ptr<IStore> Reopen(int64_t windowMs = 10 * kMinute) {
        StoreOptions o;
        o.duplicateWindowMs = windowMs;
        return OpenStore(m_url, o);
    }

    fs::path m_dir;
    // Kept from SetUp because asking the engine for a URL again may lead to a different database,
    // and Reopen has to reach the same one.
    std::string m_url;
    std::unique_ptr<IStore> m_store;
};

TEST_P(StoreTest, EveryRecordComesBackAsStored) {
    MessageIn m = Msg(1);
    m.bytes = {0x00, 0xFF, 0x7E, 0x7E, 0x00, 0x0A};  // bytes kept exactly, NULs included
    m.protocolKey = "0011223344/32/7/260528";
    m.flags = "test";
    ValueIn v = Val("39", "2026-05-28 08:00:00", "-1.250");
    v.stationOffsetMin = 480;
    v.flags = "manual";
    // A missing value is stored as a row of its own, with empty text and a flag. The checks below
    // want the empty text and the unset offset back as they were, not turned into a zero.
    ValueIn missing = Val("20", "2026-05-28 08:00:00", "");
    missing.flags = "missing";
    const auto put = m_store->PutMessage(m, {v, missing});
    EXPECT_FALSE(put.duplicate);

    auto msgs = m_store->Messages(Oldest());
    ASSERT_EQ(msgs.size(), 1u);
    const auto& got = msgs[0];
    EXPECT_EQ(got.id, put.messageId);
    EXPECT_EQ(got.m.received.utcMs, kT0);
    EXPECT_EQ(got.m.received.offsetMin, 480);
    EXPECT_EQ(got.m.channelNo, 1);
    EXPECT_EQ(got.m.channelName, "BD1");
    EXPECT_EQ(got.m.terminalType, 3);
    EXPECT_EQ(got.m.ownAddress, "234567");
    EXPECT_EQ(got.m.sender, "300001");
    EXPECT_EQ(got.m.header, "$TXXX");
    EXPECT_EQ(got.m.bytes, m.bytes);
    EXPECT_EQ(got.m.protocol, "DEMO");
    EXPECT_EQ(got.m.stationNo, 1);
    EXPECT_EQ(got.m.stationAddress, "300001");
    EXPECT_EQ(got.m.protocolKey, m.protocolKey);
    EXPECT_EQ(got.m.decoded, "{}");
    EXPECT_EQ(got.m.flags, "test");
    EXPECT_EQ(got.receptions, 1);

    auto vals = m_store->Values(Oldest());
    ASSERT_EQ(vals.size(), 2u);
    // Both values belong to one message and the test does not fix their order, so they are looked
    // up by element.
    std::map<std::string, ValueRow> byElement;
    for (auto& r : vals) byElement[r.v.element] = r;
    const auto& w = byElement.at("39");
    EXPECT_EQ(w.messageId, put.messageId);
    EXPECT_EQ(w.v.value, "-1.250");
    EXPECT_EQ(w.v.unit, "m");
    EXPECT_EQ(w.v.elementName, "water level");
    EXPECT_EQ(w.v.observedAt, "2026-05-28 08:00:00");
    EXPECT_EQ(w.v.stationOffsetMin, 480);
    EXPECT_EQ(w.v.flags, "manual");
    // Time and channel of a value row are not part of ValueIn. They are expected from the message
    // the value arrived with.
    EXPECT_EQ(w.received.utcMs, kT0);
    EXPECT_EQ(w.channelNo, 1);
    EXPECT_EQ(w.revision, 0);
    EXPECT_EQ(byElement.at("20").v.value, "");
    EXPECT_EQ(byElement.at("20").v.flags, "missing");
    EXPECT_FALSE(byElement.at("20").v.stationOffsetMin.has_value());

    m_store->PutEvent({{kT0, 480}, 1, "identity", "own address 234567", R"({"own":"234567"})", "ev-1"});
    auto events = m_store->Events(Oldest());
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].e.kind, "identity");
    EXPECT_EQ(events[0].e.text, "own address 234567");
    EXPECT_EQ(events[0].e.detail, R"({"own":"234567"})");
    EXPECT_EQ(events[0].e.at.offsetMin, 480);

    m_store->PutCommand({"cmd-1", {kT0, 480}, 1, 1, "api 127.0.0.1", "query-realtime", "SL651", true});
    m_store->PutCommandStep({"cmd-1", {kT0 + 10, 480}, "dispatched", ""});
    // The command's state is expected to follow its latest step, so after "dispatched" and then
    // "dropped" it reads "dropped", with both steps kept in order.
    m_store->PutCommandStep({"cmd-1", {kT0 + 20, 480}, "dropped", "expired"});
    auto cmd = m_store->Command("cmd-1");
    ASSERT_TRUE(cmd.has_value());
    EXPECT_EQ(cmd->c.origin, "api 127.0.0.1");
    EXPECT_EQ(cmd->c.text, "query-realtime");
    EXPECT_EQ(cmd->c.protocol, "SL651");
    EXPECT_TRUE(cmd->c.relay);
    EXPECT_EQ(cmd->state, "dropped");
    ASSERT_EQ(cmd->steps.size(), 2u);
    EXPECT_EQ(cmd->steps[1].reason, "expired");
    EXPECT_FALSE(m_store->Command("cmd-none").has_value());

    // The text holds characters outside ASCII, so this also checks that an engine returns the
    // bytes of the string unchanged.
    m_store->PutReportLine({{kT0, 480}, 1, 1, 2, 1, "水位 1.25"});
    auto lines = m_store->ReportLines(Oldest());
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].r.text, "水位 1.25");
    EXPECT_EQ(lines[0].r.kind, 2);
    EXPECT_EQ(lines[0].r.dir, 1);
    EXPECT_EQ(lines[0].r.stationNo, 1);

    // Everything is still there for the next program that opens the store.
    m_store = Reopen();
    EXPECT_EQ(m_store->Messages(Oldest()).size(), 1u);
    EXPECT_EQ(m_store->Values(Oldest()).size(), 2u);
}

// Each case stores Msg(1) and then a second message. A duplicate must return the id of the first
// and leave one row; anything else must make a second row.
TEST_P(StoreTest, RepeatsAreOneMessageWithEveryReception) {
    struct Case {
        const char* name;
        std::function<MessageIn()> second;
        bool duplicate;
        // Receptions expected on the older of the stored rows, which is the first message. A
        // replay has the uid of a known reception, so it counts as a duplicate but leaves the
        // number at 1.
        int receptions;
    };
    const Case cases[] = {
        {"same sender and bytes inside the window", [] { return Msg(1, kT0 + 9 * kMinute); }, true, 2},
        {"the same bytes from another terminal",
         [] {
             // The channel and the own address belong to the receiving terminal and must not take
             // part in the comparison. Only the sender and the bytes make it the same message.
             auto m = Msg(1, kT0 + kMinute);
             m.channelNo = 2;
             m.ownAddress = "234568";
             return m;
         },
         true, 2},
        {"outside the window", [] { return Msg(1, kT0 + 11 * kMinute); }, false, 1},
        {"another sender", [] { return Msg(1, kT0 + kMinute, "300002"); }, false, 1},
        {"other bytes", [] { return Msg(2, kT0 + kMinute); }, false, 1},
        {"a replayed reception", [] { return Msg(1); }, true, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new store for each case, since the Msg(1) of an earlier case would otherwise make this
        // one's first message a duplicate. m_url still points to the store from SetUp, so Reopen
        // would not reach this one.
        m_store = OpenStore(GetParam().url(m_dir / c.name));
        const auto first = m_store->PutMessage(Msg(1), {});
        const auto second = m_store->PutMessage(c.second(), {});
        EXPECT_EQ(second.duplicate, c.duplicate);
        // Compares two booleans: the ids must be equal exactly when a duplicate is expected, so a
        // wrongly shared id fails as well as a wrongly new one.
        EXPECT_EQ(second.messageId == first.messageId, c.duplicate);
        auto msgs = m_store->Messages(Oldest());
        ASSERT_EQ(msgs.size(), c.duplicate ? 1u : 2u);
        EXPECT_EQ(msgs[0].receptions, c.receptions);
    }
}

// With a window of one minute, the message at 2 min is new. The one at 2 min 30 s is 30 s from
// that second message but 150 s from the first, so it is only a duplicate if the later message is
// found.
TEST_P(StoreTest, TheWindowIsSettable) {
    m_store = Reopen(kMinute);
    m_store->PutMessage(Msg(1), {});
    EXPECT_FALSE(m_store->PutMessage(Msg(1, kT0 + 2 * kMinute), {}).duplicate);
    EXPECT_TRUE(m_store->PutMessage(Msg(1, kT0 + 2 * kMinute + 30000), {}).duplicate);
}

// The two messages differ in bytes and lie a whole day apart, far outside the window, so only the
// key can join them.
TEST_P(StoreTest, AProtocolKeyIsUniqueWhateverTheBytesAndTime) {
    auto a = Msg(1);
    a.protocolKey = "K1";
    auto b = Msg(2, kT0 + 24 * 60 * kMinute);
    b.protocolKey = "K1";
    const auto first = m_store->PutMessage(a, {});
    const auto second = m_store->PutMessage(b, {});
    EXPECT_TRUE(second.duplicate);
    EXPECT_EQ(second.messageId, first.messageId);
    EXPECT_EQ(m_store->PutMessage(b, {}).messageId, first.messageId);  // the second reception replayed
    // Two receptions and not three: the uid of a reception that was folded in by its key must be
    // remembered too, or its replay would be counted again.
    EXPECT_EQ(m_store->Messages(Oldest())[0].receptions, 2);
}

// A value is identified here by station address, element and observed time. The same value again
// adds nothing, and a different one is added beside the old one, not over it.
TEST_P(StoreTest, ValuesAreNotDoubledAndAChangedValueIsTheNextRevision) {
    const auto v = Val("39", "2026-05-28 08:00:00", "1.25");
    m_store->PutMessage(Msg(1), {v});
    m_store->PutMessage(Msg(1, kT0 + kMinute), {v});  // the same message heard again
    m_store->PutMessage(Msg(2), {v});                 // another message repeating the value
    auto restamped = v;                               // a protocol that stamps values with their receive time
    restamped.observedAt = "2026-05-28 08:00:07";
    // The new observed time would make this a new value by itself. It is dropped because its
    // message is a duplicate, and a duplicate's values are not stored.
    m_store->PutMessage(Msg(1, kT0 + 2 * kMinute), {restamped});  // heard a third time: adds nothing
    EXPECT_EQ(m_store->Values(Oldest()).size(), 1u);

    auto changed = v;
    changed.value = "1.26";
    m_store->PutMessage(Msg(3), {changed});
    // At this point the latest revision is 1.26, so comparing only with the latest would add a
    // third one. The value has to be compared with every revision of its key.
    m_store->PutMessage(Msg(4), {v});  // the first value again adds nothing
    auto other = v;
    other.stationAddress = "300009";  // another station's value at the same time is its own
    m_store->PutMessage(Msg(5), {other});

    auto vals = m_store->Values(Oldest());
    ASSERT_EQ(vals.size(), 3u);
    std::vector<std::tuple<std::string, std::string, int, std::string>> got;
    for (const auto& r : vals) got.emplace_back(r.v.stationAddress, r.v.value, r.revision, r.v.flags);
    // Sorted so that the comparison does not depend on the order in which an engine returns
    // revisions.
    std::sort(got.begin(), got.end());
    using T = std::tuple<std::string, std::string, int, std::string>;
    EXPECT_EQ(got, (std::vector<T>{T{"300001", "1.25", 0, ""}, T{"300001", "1.26", 1, "conflict"},
                                   T{"300009", "1.25", 0, ""}}));
}

// A message can be stored before its protocol is known, and BookMessage adds the result later. The
// key then decides whether the row is filled in or joined to an older message with that key.
TEST_P(StoreTest, ABookingAfterTheStoreFillsInTheMessageOrFoldsItIntoItsKey) {
    auto unbooked = Msg(1);
    unbooked.protocol.clear();
    unbooked.stationNo = 0;
    unbooked.stationAddress.clear();
    const auto first = m_store->PutMessage(unbooked, {});
    const auto booked = m_store->BookMessage(first.messageId, "SL651", 7, "0011223344", "K7", "{\"fn\":50}",
                                             "", {Val("39", "t", "2")});
    EXPECT_EQ(booked.messageId, first.messageId);
    EXPECT_FALSE(booked.duplicate);
    auto row = m_store->Messages(Oldest())[0];
    EXPECT_EQ(row.m.protocol, "SL651");
    EXPECT_EQ(row.m.stationNo, 7);
    EXPECT_EQ(row.m.protocolKey, "K7");
    ASSERT_EQ(m_store->Values(Oldest()).size(), 1u);

    // The same report in other bytes: stored first, then found by its key when booked.
    auto again = Msg(2, kT0 + 30 * kMinute);
    // Other bytes, 30 minutes later and no key yet: nothing links this to the first message when
    // it is stored, so it has to become a row of its own until it is booked.
    again.protocol.clear();
    const auto second = m_store->PutMessage(again, {});
    EXPECT_FALSE(second.duplicate);
    const auto merged =
        m_store->BookMessage(second.messageId, "SL651", 7, "0011223344", "K7", "", "", {Val("39", "t", "2")});
    EXPECT_TRUE(merged.duplicate);
    EXPECT_EQ(merged.messageId, first.messageId);
    // Folding removes the second row and moves its reception to the first, which gives one message
    // with two receptions. Its value equals the stored one and adds nothing. Callers must go on
    // with the returned id, since the one they passed in is gone.
    auto msgs = m_store->Messages(Oldest());
    ASSERT_EQ(msgs.size(), 1u);
    EXPECT_EQ(msgs[0].receptions, 2);
    EXPECT_EQ(m_store->Values(Oldest()).size(), 1u);

    // Booking an id that does not exist must throw and not create a message.
    EXPECT_THROW(m_store->BookMessage(999999, "SL651", 7, "", "", "", ""), Error);
}

TEST_P(StoreTest, CommandsFollowTheirStepsAndReplaysDoubleNothing) {
    m_store->PutCommand({"c1", {kT0, 0}, 1, 1, "stdin", "send 1 hello", "DEMO", false});
    m_store->PutCommand({"c2", {kT0 + 1, 0}, 2, 1, "stdin", "send 2 hello", "DEMO", false});
    m_store->PutCommand({"c3", {kT0 + 2, 0}, 3, 2, "page 10.0.0.9", "send 3 hello", "DEMO", false});
    m_store->PutCommand({"c1", {kT0, 0}, 1, 1, "stdin", "send 1 hello", "DEMO", false});  // replayed
    m_store->PutCommandStep({"c1", {kT0 + 100, 0}, "dispatched", ""});
    m_store->PutCommandStep({"c1", {kT0 + 200, 0}, "written", ""});
    m_store->PutCommandStep({"c1", {kT0 + 200, 0}, "written", ""});  // replayed
    m_store->PutCommandStep({"c2", {kT0 + 100, 0}, "dispatched", ""});
    m_store->PutCommandStep({"c3", {kT0 + 100, 0}, "dropped", "stop"});

    EXPECT_EQ(m_store->Commands(Oldest()).size(), 3u);
    const auto c1 = m_store->Command("c1");
    EXPECT_EQ(c1->state, "written");
    // Three steps were put for c1, but the second "written" has the same uid, time and state as
    // the one before it, so two remain.
    EXPECT_EQ(c1->steps.size(), 2u);
    // Written and dropped commands are no longer open, which leaves c2, whose last step is
    // "dispatched".
    std::vector<std::string> open;
    for (const auto& c : m_store->OpenCommands()) open.push_back(c.c.uid);
    EXPECT_EQ(open, std::vector<std::string>{"c2"});
    // Only c3 was sent on channel 2. The value 2 also stands in the field before the channel of
    // c2, so a filter on the wrong field would return "stdin" as the origin.
    Filter onChannel2 = Oldest();
    onChannel2.channelNo = 2;
    ASSERT_EQ(m_store->Commands(onChannel2).size(), 1u);
    EXPECT_EQ(m_store->Commands(onChannel2)[0].c.origin, "page 10.0.0.9");

    m_store->PutEvent({{kT0, 0}, 1, "up", "channel up", "", "e1"});
    m_store->PutEvent({{kT0, 0}, 1, "up", "channel up", "", "e1"});  // replayed
    m_store->PutEvent({{kT0, 0}, 1, "down", "channel down", "", ""});
    m_store->PutEvent({{kT0, 0}, 1, "down", "channel down", "", ""});  // no uid: each is its own
    // The two events with uid "e1" count once. An empty uid identifies nothing, so the two without
    // one are both kept: 1 + 2 = 3.
    EXPECT_EQ(m_store->Events(Oldest()).size(), 3u);
}

// 48 messages half an hour apart, two values each. Even numbers are station 1 and odd ones station
// 2; every third, starting with 0, came on channel 2. The expected counts below follow from this
// pattern.
TEST_P(StoreTest, QueriesFilterOrderAndPage) {
    std::vector<std::pair<MessageIn, std::vector<ValueIn>>> batch;
    for (int i = 0; i < 48; ++i) {
        const std::string address = i % 2 ? "300002" : "300001";
        auto m = Msg(i, kT0 + i * 30 * kMinute, address);
        m.stationNo = i % 2 ? 2 : 1;
        m.channelNo = i % 3 ? 1 : 2;
        char observed[32];
        // Message 13 gives "2026-05-28 06:30:00". Station 1 thus reports on the hour and station 2
        // at half past.
        std::snprintf(observed, sizeof observed, "2026-05-28 %02d:%02d:00", i / 2, (i % 2) * 30);
        auto v = Val("39", observed, std::to_string(i), address);
        v.stationNo = m.stationNo;
        auto rain = Val("20", observed, "0.5", address);
        rain.stationNo = m.stationNo;
        batch.push_back({m, {v, rain}});
    }
    const auto results = m_store->PutMessages(batch);
    ASSERT_EQ(results.size(), 48u);
    std::set<int64_t> ids;
    for (const auto& r : results) ids.insert(r.messageId);
    // No two messages of the batch may share an id, so none was taken for a duplicate of another.
    EXPECT_EQ(ids.size(), 48u);

    Filter f = Oldest();
    f.stationNo = 2;
    f.element = "39";
    f.fromObserved = "2026-05-28 06:00:00";
    f.toObserved = "2026-05-28 12:00:00";
    auto vals = m_store->Values(f);
    ASSERT_EQ(vals.size(), 6u);  // 06:30, 07:30, ... 11:30
    EXPECT_EQ(vals.front().v.observedAt, "2026-05-28 06:30:00");
    EXPECT_EQ(vals.back().v.observedAt, "2026-05-28 11:30:00");
    // Order must be applied before the limit: the two rows are the last two of the range, 11:30
    // and 10:30, not the first two reversed.
    f.newestFirst = true;
    f.limit = 2;
    vals = m_store->Values(f);
    ASSERT_EQ(vals.size(), 2u);
    EXPECT_EQ(vals[0].v.observedAt, "2026-05-28 11:30:00");

    Filter byAddress = Oldest();
    byAddress.stationAddress = "300001";
    // Station 300001 sent 24 messages with two values each, hence 48 values.
    EXPECT_EQ(m_store->Values(byAddress).size(), 48u);
    EXPECT_EQ(m_store->Messages(byAddress).size(), 24u);

    Filter times = Oldest();
    times.fromUtcMs = kT0 + 60 * kMinute;  // messages 2..
    // The upper bound is exclusive. Message 4 was received exactly at kT0 + 120 min, on channel 1,
    // so an inclusive bound would return two rows.
    times.toUtcMs = kT0 + 120 * kMinute;   // ..3
    times.channelNo = 1;
    auto msgs = m_store->Messages(times);
    ASSERT_EQ(msgs.size(), 1u);  // messages 2 and 3 are in the hour; message 3 came on channel 2
    EXPECT_EQ(msgs[0].m.received.utcMs, kT0 + 60 * kMinute);

    // Newest first is the default order. Passing the last id of a page as beforeId continues with
    // the next older row, without repeating the one already seen.
    Filter page;
    page.limit = 10;
    auto newest = m_store->Messages(page);
    ASSERT_EQ(newest.size(), 10u);
    EXPECT_GT(newest[0].id, newest[9].id);
    page.beforeId = newest[9].id;
    auto next = m_store->Messages(page);
    ASSERT_EQ(next.size(), 10u);
    EXPECT_LT(next[0].id, newest[9].id);
    Filter after = Oldest();
    after.afterId = newest[0].id;
    EXPECT_TRUE(m_store->Messages(after).empty());

    // The counts start at message 24, received exactly at the given time, so this bound is
    // inclusive. Station 1 has messages 24, 26, ... 46 from there, which makes 12 messages and 24
    // values. The last-heard time looks at the whole history.
    auto stations = m_store->Stations(kT0 + 12 * 60 * kMinute);
    ASSERT_EQ(stations.size(), 2u);
    EXPECT_EQ(stations[0].stationNo, 1);
    EXPECT_EQ(stations[0].stationAddress, "300001");
    EXPECT_EQ(stations[0].lastHeard.utcMs, kT0 + 46 * 30 * kMinute);
    EXPECT_EQ(stations[0].lastHeard.offsetMin, 480);
    EXPECT_EQ(stations[0].messagesSince, 12);
    EXPECT_EQ(stations[0].valuesSince, 24);
    EXPECT_EQ(stations[1].lastHeard.utcMs, kT0 + 47 * 30 * kMinute);
}

// The cutoff lies between the two messages. A command older than the cutoff goes only if it is
// finished, so "open", which has no step at all, stays.
TEST_P(StoreTest, PruneDropsOldRowsAndKeepsOpenCommands) {
    m_store->PutMessage(Msg(1), {Val("39", "a", "1")});
    m_store->PutMessage(Msg(2, kT0 + 60 * kMinute), {Val("39", "b", "1")});
    m_store->PutMessage(Msg(2, kT0 + 61 * kMinute), {});  // a later reception of message 2
    m_store->PutEvent({{kT0, 0}, 1, "up", "", "", ""});
    m_store->PutReportLine({{kT0, 0}, 1, 0, 0, 0, "line"});
    m_store->PutCommand({"done", {kT0, 0}, 1, 1, "stdin", "x", "DEMO", false});
    m_store->PutCommandStep({"done", {kT0 + 1, 0}, "answered", ""});
    m_store->PutCommand({"open", {kT0, 0}, 1, 1, "stdin", "x", "DEMO", false});

    // Message 1 with its value, the event, the report line, the answered command and its step.
    EXPECT_EQ(m_store->Prune(kT0 + 30 * kMinute), 6);
    auto msgs = m_store->Messages(Oldest());
    ASSERT_EQ(msgs.size(), 1u);
    // Both receptions of the kept message must survive.
    EXPECT_EQ(msgs[0].receptions, 2);
    EXPECT_EQ(m_store->Values(Oldest()).size(), 1u);
    EXPECT_TRUE(m_store->Events(Oldest()).empty());
    EXPECT_TRUE(m_store->ReportLines(Oldest()).empty());
    ASSERT_EQ(m_store->Commands(Oldest()).size(), 1u);
    EXPECT_EQ(m_store->Commands(Oldest())[0].c.uid, "open");
}

// Two programs (here two connections) hearing the same messages store each once, with both receptions.
TEST_P(StoreTest, TwoWritersOfTheSameMessagesLoseAndDoubleNothing) {
    // Both writers store the same 300 messages in the same order at the same time, so they keep
    // meeting on the same rows.
    constexpr int kMessages = 300;
    auto writer = [this](int terminal) {
        auto s = Reopen();
        for (int i = 0; i < kMessages; i += 10) {
            std::vector<std::pair<MessageIn, std::vector<ValueIn>>> batch;
            for (int k = i; k < i + 10; ++k) {
                // The terminals hear each message 1 ms apart, well inside the window, so whichever
                // writer comes second must find the other's row.
                auto m = Msg(k, kT0 + k * 1000 + terminal);
                // One uid for each terminal and message, which makes the second arrival another
                // reception and not a replay.
                m.uid = "t" + std::to_string(terminal) + "-" + std::to_string(k);
                m.channelNo = terminal;
                batch.push_back({m, {Val("39", "obs " + std::to_string(k), std::to_string(k))}});
            }
            // One writer stores batches of ten and the other single messages, so that both ways of
            // writing compete with each other.
            if (terminal == 1)
                s->PutMessages(batch);
            else
                for (const auto& [m, v] : batch) s->PutMessage(m, v);
        }
    };
    std::thread a(writer, 1), b(writer, 2);
    a.join();
    b.join();
    // The limit is ten times the expected number, so that doubled rows would show up in the count
    // and not be cut off.
    auto msgs = m_store->Messages(Oldest(10 * kMessages));
    ASSERT_EQ(msgs.size(), static_cast<size_t>(kMessages));
    for (const auto& m : msgs) EXPECT_EQ(m.receptions, 2) << std::string(m.m.bytes.begin(), m.m.bytes.end());
    EXPECT_EQ(m_store->Values(Oldest(10 * kMessages)).size(), static_cast<size_t>(kMessages));
}

TEST_P(StoreTest, NamesItselfWithoutSecrets) {
    EXPECT_FALSE(m_store->Describe().empty());
    EXPECT_EQ(m_store->Describe().find("password"), std::string::npos);
}

// Creates the directory itself, because some tests pass a subdirectory that SetUp has not made.
std::string SqliteUrl(const fs::path& dir) {
    fs::create_directories(dir);
    return "sqlite:" + (dir / "beidou.db").string();
}

// Ignores the directory. RepeatsAreOneMessageWithEveryReception depends on each call leading to an
// empty database.
std::string PostgresUrl(const fs::path&) {
    return pgtest::FreshUri();
}

// The engine name becomes the end of the test name, so it may hold only letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(Engines, StoreTest,
                         ::testing::Values(Engine{"Sqlite", SqliteUrl}, Engine{"Postgres", PostgresUrl}),
                         [](const auto& info) { return info.param.name; });

}  // namespace
