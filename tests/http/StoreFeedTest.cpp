// The store as the stream's source: rows after the start, in id order, once each; commands when they change.
#include <gtest/gtest.h>

#include "host/http/StoreFeed.h"
#include "tests/http/Fakes.h"

namespace httptest {
namespace {

using namespace std::chrono_literals;
using http::EventKind;

// Empties the subscription without waiting and keeps only kind and id, which is enough to compare
// order and to spot repeats. Items taken are gone, so a second call shows only what was published
// since.
std::vector<std::pair<EventKind, int64_t>> Taken(http::Subscription& s) {
    std::vector<std::pair<EventKind, int64_t>> out;
    for (const auto& item : s.Take(0ms)) out.emplace_back(item.kind, item.id);
    return out;
}

TEST(StoreFeed, PublishesWhatIsStoredAfterItStartsOnceEach) {
    TestStore st;
    http::EventHub hub;
    http::StoreFeed feed(*st, hub);
    st.AddMessage(1, TestStore::kJan1);  // before the start: not news
    feed.Poll();
    auto sub = hub.Subscribe();
    st.AddMessage(1, TestStore::kJan1);
    // Each AddValue also stores a message, hence messages 3 and 4 beside values 1 and 2 below. The
    // second value was observed an hour before the first yet is expected after it: the order is by
    // id, not by observation time.
    st.AddValue(1, "39", "2026-01-01 09:00:00", "1.1");
    st.AddValue(1, "39", "2026-01-01 08:00:00", "1.0");
    st.AddEvent("up");
    feed.Poll();
    // Nothing was stored since the last round, so this one must add nothing; a repeat would
    // lengthen the list below.
    feed.Poll();
    using P = std::pair<EventKind, int64_t>;
    EXPECT_EQ(Taken(*sub), (std::vector<P>{{EventKind::kMessage, 2},
                                           {EventKind::kMessage, 3},
                                           {EventKind::kMessage, 4},
                                           {EventKind::kValue, 1},
                                           {EventKind::kValue, 2},
                                           {EventKind::kEvent, 1}}));
}

TEST(StoreFeed, WithoutStreamsItOnlyKeepsUp) {
    TestStore st;
    http::EventHub hub;
    http::StoreFeed feed(*st, hub);
    feed.Poll();
    st.AddMessage(1, TestStore::kJan1);
    st.AddCommand("a", 1);
    for (int i = 0; i < 8; ++i)  // idle rounds read the commands now and then
        feed.Poll();
    auto sub = hub.Subscribe();
    feed.Poll();
    // A late subscriber gets no backlog: the message and the command from the idle rounds have
    // already been passed over.
    EXPECT_TRUE(Taken(*sub).empty());
    st.AddMessage(1, TestStore::kJan1);
    feed.Poll();
    EXPECT_EQ(Taken(*sub).size(), 1u);
}

TEST(StoreFeed, CommandsArePublishedWhenTheirStateOrHistoryChanges) {
    TestStore st;
    http::EventHub hub;
    http::StoreFeed feed(*st, hub);
    auto sub = hub.Subscribe();
    feed.Poll();
    st.AddCommand("a", 1);
    feed.Poll();
    // The command and its "queued" step were both written between two polls, and they make one
    // item, not two.
    EXPECT_EQ(Taken(*sub).size(), 1u);
    feed.Poll();
    EXPECT_TRUE(Taken(*sub).empty());
    st.Step("a", "dispatched", TestStore::kJan1 + 1000);
    // Polling between the two steps gives each state an item of its own, so two are expected below
    // and the later one holds "written".
    feed.Poll();
    st.Step("a", "written", TestStore::kJan1 + 2000);
    feed.Poll();
    const auto items = sub->Take(0ms);
    ASSERT_EQ(items.size(), 2u);
    EXPECT_NE(items[1].data.find("\"state\":\"written\""), std::string::npos) << items[1].data;
}

}  // namespace
}  // namespace httptest
