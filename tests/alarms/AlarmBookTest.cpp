// The alarm book over a store: events, log lines, announcements, history, and a restart while raised.
#include <gtest/gtest.h>

#include "host/alarms/AlarmBook.h"
#include "support/MemoryStore.h"

namespace alarms {
namespace {

// Drives the alarm book with hand-made times against an in-memory store, then checks what reaches
// the store, the log and the announcer. The same store is handed to a second book to play a
// restart, and is filled beforehand to show what Resume learns from it. Each book is configured
// and resumed before it is fed.
constexpr int64_t kT0 = 1'766'000'000'000;
constexpr int64_t S = 1000;

struct Recorded {
    std::vector<std::string> lines;
    std::vector<std::string> announced;
    BookSinks Sinks() {
        // Both sinks capture this, so the recorder has to outlive the book and stay where it is;
        // the tests declare it first for that reason.
        return {[this](int, const std::string& l) { lines.push_back(l); },
                [this](const Change& c) { announced.push_back((c.raised ? "+" : "-") + c.alarm.kind); }};
    }
};

// One row for element 39 at any station, with just an upper warning limit of 10.
Settings Limits() {
    Settings s;
    s.limits = {{std::nullopt, "39", {}, 10.0, {}, {}, {}, {}}};
    return s;
}

TEST(AlarmBook, EachChangeIsOneEventOneLineOneAnnouncement) {
    MemoryStore st;
    Recorded rec;
    CAlarmBook book(Limits(), &st, rec.Sinks());
    book.Configure({{7, 1, "<b>Weir</b>", 600}}, {{1, "one", {}}});
    book.Resume(kT0);
    book.OnMessage({7, 1, kT0, {}});
    book.OnValue({7, 1, "39", "10.5", kT0, kT0});
    book.OnValue({7, 1, "39", "9.5", kT0 + 60 * S, kT0 + 60 * S});

    // An ASSERT ends the test here if the count is wrong, which keeps the indexing below within
    // bounds.
    ASSERT_EQ(st.events.size(), 2u);
    EXPECT_EQ(st.events[0].e.kind, "alarm_raised");
    EXPECT_EQ(st.events[1].e.kind, "alarm_cleared");
    EXPECT_EQ(st.events[0].e.at.utcMs, kT0);
    EXPECT_EQ(st.events[1].e.at.utcMs, kT0 + 60 * S);
    EXPECT_EQ(rec.lines.size(), 2u);
    EXPECT_NE(rec.lines[0].find("alarm raised warning limit"), std::string::npos) << rec.lines[0];
    EXPECT_NE(rec.lines[0].find("<b>Weir</b>"), std::string::npos)
        << "the store and log keep the name as it came";
    EXPECT_EQ(rec.announced, (std::vector<std::string>{"+limit", "-limit"}));

    const auto hist = CAlarmBook::History(st, 100);
    // The raise and the clear are two stored events but come back as one history row holding both
    // times.
    ASSERT_EQ(hist.size(), 1u);
    EXPECT_EQ(hist[0].kind, "limit");
    EXPECT_EQ(hist[0].value, "10.5");
    EXPECT_EQ(hist[0].raisedUtcMs, kT0);
    EXPECT_EQ(hist[0].clearedUtcMs, kT0 + 60 * S);
    EXPECT_TRUE(book.Current().empty());
}

TEST(AlarmBook, RestartWhileRaisedTakesTheAlarmsUpAgain) {
    MemoryStore st;
    {
        Recorded rec;
        CAlarmBook book(Limits(), &st, rec.Sinks());
        book.Configure({{7, 1, "Weir", 600}, {8, 1, "Gauge", 600}}, {});
        book.Resume(kT0);
        book.OnValue({8, 1, "39", "11", kT0, kT0});
        // 1300 s is more than twice the 600 s interval, so both stations fall silent; with the
        // limit alarm from 11 > 10 that makes three.
        book.Tick(kT0 + 1300 * S);  // both silent, 8 also over its limit
        ASSERT_EQ(book.Current().size(), 3u);
    }
    const size_t stored = st.events.size();
    ASSERT_EQ(stored, 3u);

    Recorded rec;
    CAlarmBook book(Limits(), &st, rec.Sinks());
    book.Configure({{7, 1, "Weir", 600}, {8, 1, "Gauge", 600}}, {});
    book.Resume(kT0 + 2000 * S);
    EXPECT_EQ(book.Current().size(), 3u);
    EXPECT_EQ(book.StationState(7), "silent");
    // Just one second after the second start the alarms taken up must neither clear nor be stored
    // again.
    book.Tick(kT0 + 2001 * S);
    EXPECT_EQ(st.events.size(), stored) << "nothing raised twice";
    EXPECT_TRUE(rec.lines.empty());

    book.OnMessage({7, 1, kT0 + 2100 * S, {}});
    // The value 9 ends the limit alarm of station 8 but not its silence, since no message is
    // reported for it. Station 7's message ends its silence: two new events in all.
    book.OnValue({8, 1, "39", "9", kT0 + 2100 * S, kT0 + 2100 * S});
    ASSERT_EQ(st.events.size(), stored + 2);
    const auto hist = CAlarmBook::History(st, 100);
    int open = 0;
    for (const auto& a : hist) open += !a.clearedUtcMs;
    EXPECT_EQ(open, 1) << "station 8 is still silent";
    EXPECT_EQ(book.StationState(7), "ok");
    EXPECT_EQ(book.StationState(8), "silent");
}

TEST(AlarmBook, ResumeLearnsIntervalsAndLastHeardFromTheStore) {
    MemoryStore st;
    for (int i = 0; i < 5; ++i) {
        // Five receptions, 300 s apart, the last at 1200 s. No interval is configured below, so
        // the 300 s can come just from these.
        store::MessageIn m;
        m.received = {kT0 + i * 300 * S, 480};
        m.stationNo = 5;
        st.PutMessage(m, {});
    }
    Recorded rec;
    CAlarmBook book({}, &st, rec.Sinks());
    book.Configure({{5, 1, "Ridge", {}}}, {});
    book.Resume(kT0 + 1300 * S);
    EXPECT_EQ(book.ExpectedIntervalMs(5), 300 * S);
    book.Tick(kT0 + 1800 * S);  // last heard at 1200 s: 600 s ago, not more than twice 300 s
    EXPECT_TRUE(book.Current().empty());
    book.Tick(kT0 + 1801 * S);
    ASSERT_EQ(book.Current().size(), 1u);
    EXPECT_EQ(book.Current()[0].kind, "silent");
}

TEST(AlarmJson, RoundTripsThroughTheEventDetail) {
    // The text mixes non-ASCII characters and quotes, which the JSON must escape and give back
    // unchanged.
    Alarm a = Alarm::Of("clock", "warning", 3, 2, "", "-400", "名字 \"quoted\"");
    a.id = "1-x";
    a.raisedUtcMs = kT0;
    a.clearedUtcMs = kT0 + S;
    const auto b = AlarmFromJson(AlarmJson(a));
    ASSERT_TRUE(b);
    EXPECT_EQ(b->id, a.id);
    EXPECT_EQ(b->text, a.text);
    EXPECT_EQ(b->clearedUtcMs, a.clearedUtcMs);
    // A kind of the wrong type is refused just like text that isn't JSON.
    EXPECT_FALSE(AlarmFromJson("{\"kind\":1}"));
    EXPECT_FALSE(AlarmFromJson("not json"));
}

}  // namespace
}  // namespace alarms
