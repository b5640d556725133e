// The live event stream: what the host publishes arrives, a resume point picks up from the store, the
// stream bound, and a stop ends every stream at once.
#include "host/http/EventHub.h"
#include "tests/http/ApiFixture.h"

namespace httptest {
namespace {

using namespace std::chrono_literals;

store::MessageRow StoredMessage(TestStore& st, int station) {
    st.AddMessage(station, TestStore::kJan1);
    store::Filter f;
    f.limit = 1;
    return st->Messages(f).at(0);
}

store::MessageRow MessageNo(TestStore& st, int64_t id) {
    store::Filter f;
    f.afterId = id - 1;
    f.limit = 1;
    return st->Messages(f).at(0);
}

// The id line of the last frame of the given kind.
std::string LastId(const std::string& text, const std::string& kind) {
    const size_t at = text.rfind("event: " + kind + "\nid: ");
    if (at == std::string::npos)
        return {};
    const size_t start = at + kind.size() + 12;
    return text.substr(start, text.find('\n', start) - start);
}

TEST_F(ApiTest, PublishedRowsAndChangesArriveAsEvents) {
    Start();
    StreamReader s(server->Port());
    ASSERT_TRUE(s.WaitFor("retry:"));
    hub.PublishMessage(StoredMessage(view.store, 1));
    view.store.AddValue(1, "39", "2026-01-01 08:00:00", "1.25");
    hub.PublishValue(view.store->Values({}).at(0));
    store::CommandRow cmd;
    cmd.c.uid = "c1";
    cmd.state = "written";
    hub.PublishCommand(cmd);
    hub.PublishAlarm(Json{{"id", 4}, {"kind", "silent"}, {"state", "raised"}});
    ASSERT_TRUE(s.WaitFor("event: alarm\n"));
    const std::string text = s.Text();
    EXPECT_NE(text.find("event: message\nid: m1.v0.e0.c0.a0.s"), std::string::npos) << text;
    EXPECT_NE(text.find("event: value\nid: m1.v1.e0.c0.a0.s"), std::string::npos) << text;
    EXPECT_NE(text.find("event: command\nid: m1.v1.e0.c1.a0.s"), std::string::npos) << text;
    // The data line is the object the collections serve.
    const Json msg = Body(Get("/api/messages?order=asc"))[0];
    EXPECT_NE(text.find("\ndata: " + http::Dump(msg) + "\n\n"), std::string::npos) << text;
    EXPECT_NE(text.find(R"(data: {"id":4,"kind":"silent","state":"raised"})"), std::string::npos);
    server->Stop();
}

TEST_F(ApiTest, LastEventIdResumesFromTheStoreWithoutDoubles) {
    Start();
    std::string resumeAt;
    {
        StreamReader s(server->Port());
        ASSERT_TRUE(s.WaitFor("retry:"));
        hub.PublishMessage(StoredMessage(view.store, 1));
        ASSERT_TRUE(s.WaitFor("event: message"));
        resumeAt = LastId(s.Text(), "message");
        server->Stop();
    }
    // Stored while no stream was open: two messages, then two values stored against their time order.
    StoredMessage(view.store, 2);
    StoredMessage(view.store, 1);
    view.store.AddValue(1, "39", "2026-01-01 09:00:00", "1.30");
    view.store.AddValue(1, "39", "2026-01-01 08:00:00", "1.25");
    Start();
    StreamReader s(server->Port(), {{"Last-Event-ID", resumeAt}});
    ASSERT_TRUE(s.WaitFor("event: value\nid: m5.v2."));
    hub.PublishMessage(MessageNo(view.store, 3));  // published late: already replayed, not sent twice
    hub.PublishMessage(StoredMessage(view.store, 3));
    ASSERT_TRUE(s.WaitFor("\"id\":6,"));
    const std::string text = s.Text();
    EXPECT_EQ(text.find("event: message\nid: m1."), std::string::npos) << text;
    EXPECT_NE(text.find("event: message\nid: m2."), std::string::npos) << text;
    EXPECT_NE(text.find("event: message\nid: m3."), std::string::npos) << text;
    EXPECT_EQ(text.find("event: message\nid: m3."), text.rfind("event: message\nid: m3.")) << text;
    EXPECT_NE(text.find("event: value\nid: m5.v1."), std::string::npos) << text;
    EXPECT_EQ(LastId(text, "message").substr(0, 5), "m6.v2");
    server->Stop();
}

TEST_F(ApiTest, AFreshStreamStartsAfterWhatTheStoreHeld) {
    StoredMessage(view.store, 1);  // stored, not yet published when the stream opens
    Start();
    StreamReader s(server->Port());
    ASSERT_TRUE(s.WaitFor("retry:"));
    hub.PublishMessage(MessageNo(view.store, 1));
    hub.PublishMessage(StoredMessage(view.store, 2));
    ASSERT_TRUE(s.WaitFor("event: message"));
    server->Stop();
    // Only the newer one: an id m1 for the older would tell a resuming client it had both.
    const std::string text = s.Text();
    EXPECT_EQ(text.find("event: message\nid: m1."), std::string::npos) << text;
    EXPECT_NE(text.find("event: message\nid: m2."), std::string::npos) << text;
}

TEST_F(ApiTest, StreamsAreBoundedAndAllEndWithinASecondOfAStop) {
    http::ServerOptions o;
    o.maxStreams = 3;
    Start(o);
    std::vector<std::unique_ptr<StreamReader>> open;
    for (int i = 0; i < 3; ++i) {
        open.push_back(std::make_unique<StreamReader>(server->Port()));
        ASSERT_TRUE(open.back()->WaitFor("retry:"));
    }
    auto refused = Get("/api/events");
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->status, 503);
    EXPECT_EQ(refused->get_header_value("Retry-After"), "5");
    // Ordinary requests still get a worker while every stream is open.
    EXPECT_EQ(Get("/api/channels")->status, 200);

    std::thread stopper([this] { server->Stop(); });
    for (auto& s : open) EXPECT_TRUE(s->WaitEnd(1s));
    stopper.join();
    EXPECT_EQ(server->OpenStreams(), 0);
}

TEST_F(ApiTest, AClosedStreamFreesItsPlace) {
    http::ServerOptions o;
    o.maxStreams = 1;
    Start(o);
    {
        httplib::Client c("127.0.0.1", server->Port());
        int chunks = 0;
        c.Get("/api/events", [&](const char*, size_t) { return ++chunks < 1; });  // hangs up after the first
    }
    hub.PublishMessage(StoredMessage(view.store, 1));  // the write that finds the hang-up
    for (int i = 0; i < 50 && server->OpenStreams() > 0; ++i) {
        hub.PublishMessage(MessageNo(view.store, 1));
        std::this_thread::sleep_for(20ms);
    }
    EXPECT_EQ(server->OpenStreams(), 0);
    StreamReader s(server->Port());
    EXPECT_TRUE(s.WaitFor("retry:"));
    server->Stop();
}

TEST(EventCursor, TextRoundTripsAndRejectsOthers) {
    http::Cursor c;
    c.pos[0] = 120;
    c.pos[1] = 455;
    c.pos[3] = 31;
    c.epoch = 1767225600000;
    EXPECT_EQ(c.Text(), "m120.v455.e0.c31.a0.s1767225600000");
    auto back = http::Cursor::Parse(c.Text());
    ASSERT_TRUE(back);
    EXPECT_EQ(back->Text(), c.Text());
    for (const char* bad : {"", "value-455", "m1.v2.e3.c4.a5", "m1.v2.e3.c4.a5.s6.", "m-1.v2.e3.c4.a5.s6",
                            "m1.v2.e3.c4.a5.s99999999999999999999"})
        EXPECT_FALSE(http::Cursor::Parse(bad)) << bad;
}

}  // namespace
}  // namespace httptest
