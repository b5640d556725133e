// The collections, paging, CSV and station commands over a real socket.
#include <sstream>

#include "host/export/Export.h"
#include "tests/http/ApiFixture.h"

namespace httptest {
namespace {

TEST_F(ApiTest, ChannelsAndStationsAreArraysOfObjects) {
    Start();
    auto r = Get("/api/channels");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->get_header_value("Content-Type"), "application/json");
    Json ch = Body(r);
    ASSERT_EQ(ch.size(), 1u);
    EXPECT_EQ(ch[0]["name"], "北区");
    EXPECT_EQ(ch[0]["state"], "up");
    EXPECT_EQ(ch[0]["send_list_length"], 3);
    EXPECT_TRUE(ch[0]["last_report"].is_null());

    Json st = Body(Get("/api/stations"));
    ASSERT_EQ(st.size(), 2u);
    EXPECT_EQ(st[0]["number"], 1);  // by number, whatever order the host keeps
    EXPECT_EQ(st[0]["name"], "<b>河口</b>");
    // The stored text "2026-01-01 08:00:00" and its offset of 480 minutes are joined into one ISO
    // time.
    EXPECT_EQ(st[0]["values"][0]["observed"], "2026-01-01T08:00:00+08:00");
    EXPECT_EQ(st[0]["values"][0]["received"], "2026-01-01T08:00:00+08:00");
    EXPECT_EQ(Body(Get("/api/stations?limit=1")).size(), 1u);
    EXPECT_EQ(Body(Get("/api/stations/2"))["name"], "上游");
    // Quotes, control characters and bytes that are not UTF-8 still make valid JSON.
    view.stations[0].name = "上游 \"a\\b\"\x01\xff\xe4\xb8";
    // The view's first station is number 2, so it comes second in the sorted reply. The control
    // character survives as an escape, while 0xff and the two bytes of a cut-off character each
    // become one U+FFFD. The change shows without a restart.
    EXPECT_EQ(Body(Get("/api/stations"))[1]["name"], "上游 \"a\\b\"\u0001\ufffd\ufffd\ufffd");
    EXPECT_EQ(Get("/api/stations/9")->status, 404);
}

TEST_F(ApiTest, StoredCollectionsPageNewestFirstWithBefore) {
    // Messages 1, 3 and 5 go to station 2, and 2 and 4 to station 1, one minute apart from 08:00
    // to 08:04 at +08:00.
    for (int i = 0; i < 5; ++i) view.store.AddMessage(i % 2 ? 1 : 2, 1767225600000 + i * 60000);
    Start();
    Json page = Body(Get("/api/messages?limit=2"));
    ASSERT_EQ(page.size(), 2u);
    EXPECT_EQ(page[0]["id"], 5);
    EXPECT_EQ(page[1]["id"], 4);
    EXPECT_EQ(page[0]["bytes"], "414235");  // "AB5"
    EXPECT_EQ(page[0]["station"], 2);
    // The bound is exclusive: before=4 gives 3 and 2, so a client passes the last id of one page
    // to get the next without a double.
    Json next = Body(Get("/api/messages?limit=2&before=4"));
    ASSERT_EQ(next.size(), 2u);
    EXPECT_EQ(next[0]["id"], 3);
    EXPECT_EQ(Body(Get("/api/messages?station=1")).size(), 2u);
    // Received times: ISO 8601 with the offset, and the centre's own zone when a query gives none.
    EXPECT_EQ(Body(Get("/api/messages?from=2026-01-01T08:02:00%2B08:00"))[0]["received"],
              "2026-01-01T08:04:00+08:00");
    // Messages lie at 00:02, 00:03 and 00:04 UTC, yet two come back, so one of the bounds is
    // exclusive.
    EXPECT_EQ(Body(Get("/api/messages?from=2026-01-01T00:02:00Z&to=2026-01-01T00:04:00Z")).size(), 2u);
    // Fractions of a second are accepted, and the extra 250 ms do not bring in a third message.
    EXPECT_EQ(Body(Get("/api/messages?from=2026-01-01T00:02:00.000Z&to=2026-01-01T00:04:00.250Z")).size(),
              2u);
    EXPECT_EQ(Body(Get("/api/messages?order=asc&limit=1"))[0]["id"], 1);
}

TEST_F(ApiTest, StationValuesFilterByElementAndObservationTime) {
    view.store.AddValue(1, "39", "2026-01-01 08:00:00", "1.25");
    view.store.AddValue(1, "20", "2026-01-01 08:00:00", "0.5");
    view.store.AddValue(1, "39", "2026-01-01 09:00:00", "1.30");
    view.store.AddValue(2, "39", "2026-01-01 09:00:00", "7.00");
    // A value whose station has no number is kept under number 0 and found by its address, leading
    // zeros included; the reply gives its station as null rather than 0.
    view.store.AddValue(0, "39", "2026-01-01 09:00:00", "3.00", "0012345678");
    Start();
    Json v = Body(Get("/api/stations/1/values?element=39"));
    // Of the five rows, element 20, station 2 and the unnumbered station drop out.
    ASSERT_EQ(v.size(), 2u);
    EXPECT_EQ(v[0]["value"], "1.30");
    EXPECT_EQ(v[0]["observed"], "2026-01-01T09:00:00+08:00");
    // Bounds apply to the observation time and may be a date alone. Starting at 08:30 leaves out
    // both 08:00 rows of this station.
    Json ranged = Body(Get("/api/stations/1/values?from=2026-01-01%2008:30:00&to=2026-01-02"));
    ASSERT_EQ(ranged.size(), 1u);
    EXPECT_EQ(ranged[0]["value"], "1.30");
    // A station the host does not know is an error, not an empty list.
    EXPECT_EQ(Get("/api/stations/5/values")->status, 404);

    Json unnumbered = Body(Get("/api/values?station_address=0012345678"));
    ASSERT_EQ(unnumbered.size(), 1u);
    EXPECT_TRUE(unnumbered[0]["station"].is_null());
    EXPECT_EQ(unnumbered[0]["value"], "3.00");
}

TEST_F(ApiTest, CsvIsTheSameRowsWithAHeader) {
    auto v = TestStore::Value(1, "39", "2026-01-01 08:00:00", "1.25");
    // The comma here and the quotes in the name below force CSV quoting: the field is wrapped in
    // quotes and inner quotes are doubled.
    v.flags = "test,manual";
    v.elementName = "level \"A\"";
    view.store.AddMessage(1, TestStore::kJan1, {v});
    Start();
    auto r = Get("/api/stations/1/values?format=csv");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->get_header_value("Content-Type"), "text/csv; charset=utf-8");
    // The record's CSV, as beidou-data writes it.
    std::ostringstream expected;
    store::Filter f;
    f.stationNo = 1;
    // Comparing with the exporter's own output keeps both byte for byte the same; the literal row
    // checked afterwards would still catch a change made to both at once.
    exporter::WriteCsv(expected, exporter::ValuesTable(view.store->Values(f)));
    EXPECT_EQ(r->body, expected.str());
    EXPECT_NE(r->body.find(",39,\"level \"\"A\"\"\",2026-01-01 08:00:00+08:00,1.25,,\"test,manual\","),
              std::string::npos)
        << r->body;
    EXPECT_EQ(Get("/api/values?format=xml")->status, 400);
}

TEST_F(ApiTest, BadQueriesAreRefusedWithAReason) {
    Start();
    // Each query breaks one rule, such as a limit of zero, a month 13 or a station that is not a
    // whole number.
    for (const char* q :
         {"limit=0", "limit=x", "before=-1", "from=yesterday", "to=2026-13-01", "station=1.5", "order=up"}) {
        auto r = Get(std::string("/api/messages?") + q);
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, 400) << q;
        EXPECT_FALSE(Body(r)["error"].get<std::string>().empty()) << q;
    }
    std::vector<store::ValueIn> many;
    // Five more than the largest page, with distinct element names. A limit of 50000 is cut to
    // 10000 rather than refused, and no limit at all gives 1000.
    for (int i = 0; i < 10005; ++i)
        many.push_back(TestStore::Value(1, "E" + std::to_string(i), "2026-01-01 08:00:00", "1"));
    view.store.AddMessage(1, TestStore::kJan1, many);
    EXPECT_EQ(Body(Get("/api/values?limit=50000")).size(), 10000u);
    EXPECT_EQ(Body(Get("/api/values")).size(), 1000u);
    EXPECT_EQ(Get("/api/nothing")->status, 404);
    // Without a store the route still exists, so the answer is 503 and not the 404 of an unknown
    // path.
    view.withStore = false;
    EXPECT_EQ(Get("/api/messages")->status, 503);
}

TEST_F(ApiTest, CommandPostedIsQueuedAndItsStateReadable) {
    Start();
    auto r = Post("/api/commands", R"({"station": 2, "text": "query-realtime"})");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 201);
    const std::string id = Body(r)["id"];
    EXPECT_EQ(r->get_header_value("Location"), "/api/commands/" + id);
    auto queued = view.Queued();
    ASSERT_EQ(queued.size(), 1u);
    EXPECT_EQ(queued[0].station, 2);
    EXPECT_EQ(queued[0].text, "query-realtime");
    EXPECT_EQ(queued[0].origin, "api 127.0.0.1");

    // Posting only puts the command in the view's queue, so the test records its progress in the
    // store by hand, under the id the reply gave.
    view.store.AddCommand(id, 2);
    view.store.Step(id, "dispatched", TestStore::kJan1 + 1000);
    view.store.Step(id, "written", TestStore::kJan1 + 2500);
    Json c = Body(Get("/api/commands/" + id));
    EXPECT_EQ(c["state"], "written");
    EXPECT_EQ(c["dispatched_at"], "2026-01-01T08:00:01+08:00");
    // Times are cut to whole seconds: 2500 ms after 08:00:00 reads as 08:00:02.
    EXPECT_EQ(c["written_at"], "2026-01-01T08:00:02+08:00");
    // The two steps made above and the one the command starts with.
    EXPECT_EQ(c["steps"].size(), 3u);
    EXPECT_EQ(Body(Get("/api/commands?station=2")).size(), 1u);
    EXPECT_EQ(Get("/api/commands/nosuch")->status, 404);
}

TEST_F(ApiTest, CommandErrorsQueueNothing) {
    Start();
    // The reason is a part of the expected error text. Only the well-formed command for an unknown
    // station gives 404; the rest give 400, including valid JSON that is no object and a station
    // number sent as a string.
    struct Case {
        const char* body;
        int status;
        const char* reason;
    } cases[] = {
        {R"({"station": 9, "text": "query-realtime"})", 404, "no station 9"},
        {R"({"station": 1, "text": "bad-thing"})", 400, "unknown command: bad-thing"},
        {R"({"station": 1, "text": "x")", 400, "bad JSON"},
        {R"([1, 2])", 400, "object"},
        {R"({"station": "1", "text": "x"})", 400, "station"},
        {R"({"station": 1, "text": ""})", 400, "text"},
        {R"({"station": 1})", 400, "text"},
    };
    for (const auto& c : cases) {
        auto r = Post("/api/commands", c.body);
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, c.status) << c.body;
        EXPECT_NE(Body(r)["error"].get<std::string>().find(c.reason), std::string::npos) << r->body;
    }
    // Checked once after all cases, so a single command queued before its checks were done would
    // show here.
    EXPECT_TRUE(view.Queued().empty());
}

TEST_F(ApiTest, MetricsPerChannelInPrometheusText) {
    Start();
    auto r = Get("/metrics");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    EXPECT_NE(r->get_header_value("Content-Type").find("text/plain; version=0.0.4"), std::string::npos);
    // The newline closing each sample pins the whole number, so 42 does not match 420. The 42, the
    // 3 and the up state come from the fixture's channel.
    for (const char* line :
         {"# TYPE beidou_messages_total counter\n", "beidou_messages_total{channel=\"1\",name=\"北区\"} 42\n",
          "beidou_send_list_length{channel=\"1\",name=\"北区\"} 3\n",
          "beidou_channel_up{channel=\"1\",name=\"北区\"} 1\n", "beidou_outbox_items 7\n",
          "beidou_dropped_records_total 2\n"})
        EXPECT_NE(r->body.find(line), std::string::npos) << line;
}

TEST_F(ApiTest, HostCollectionsServeJsonAndCsv) {
    // Start is not used here because the collection is added between building the server and
    // starting it.
    server = std::make_unique<http::ApiServer>(view, hub, Listen("127.0.0.1:0"));
    server->AddCollection("/api/alarms", [](const http::Query& q) {
        // The handler reads its own parameters from the raw map, while station arrives already
        // parsed. A BadRequest thrown here reaches the client as status 400.
        if (q.params.count("kind") && q.params.at("kind") != "silent")
            throw http::BadRequest("unknown kind");
        return Json::array({Json{{"id", 1}, {"kind", "silent"}, {"station", q.station.value_or(0)}}});
    });
    server->Start();
    client = MakeClient();
    EXPECT_EQ(Body(Get("/api/alarms?station=3"))[0]["station"], 3);
    // The handler returns only JSON; the server turns the same rows into CSV, with the keys as
    // header and CRLF line ends. With no station in the query, value_or gives the 0.
    EXPECT_EQ(Get("/api/alarms?format=csv")->body, "id,kind,station\r\n1,silent,0\r\n");
    EXPECT_EQ(Get("/api/alarms?kind=low")->status, 400);
}

}  // namespace
}  // namespace httptest
