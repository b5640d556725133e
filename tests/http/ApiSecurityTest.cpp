// The checks before any route: Host, bearer token, content type and origin of a POST, body bound, and the
// page's files with their headers.
#include <cstdio>
#include <fstream>

#include "host/http/Security.h"
#include "tests/http/ApiFixture.h"

namespace httptest {
namespace {

// Sends requests that must be turned away or let through to an HTTP API server, and checks the
// status codes, the headers and, for refused commands, that nothing reached the fake host's queue.
// In the fixture tests the options are filled in first, Start brings the server up, then Get and
// Post send requests and view.Queued() shows what got past the checks. One test builds servers
// directly to see why a start fails, and one calls the host name helpers with no server at all.
// The token test needs a real file, which this temporary folder holds until the test ends.
class TempDir {
public:
    TempDir() {
        // mkdtemp writes the chosen name over the six X in place, so this has to be a writable
        // array and not a pointer to a literal.
        char tmpl[] = "/tmp/httptest.XXXXXX";
        m_path = mkdtemp(tmpl);
    }
    ~TempDir() { std::system(("rm -rf '" + m_path + "'").c_str()); }
    std::string Write(const std::string& name, const std::string& text) const {
        const std::string p = m_path + "/" + name;
        // The unnamed stream is destroyed at the end of this statement, which flushes and closes
        // the file, so it is complete before its path is returned.
        std::ofstream(p) << text;
        return p;
    }
    const std::string& Path() const { return m_path; }

private:
    std::string m_path;
};

// The page as a lookup: the server answers only what the lookup names.
http::PageFn Page() {
    // Matches the path exactly and does no clean-up of its own; whatever is not named gives
    // nullopt, which the page test expects to see as a 404.
    return [](const std::string& path) -> std::optional<http::PageFile> {
        if (path == "/")
            return http::PageFile{"<!doctype html><title>page</title>", "text/html; charset=utf-8", {}};
        if (path == "/app.js")
            return http::PageFile{"console.log(1)", "text/javascript", {{"Cache-Control", "max-age=60"}}};
        return std::nullopt;
    };
}

// Accepted when nothing else is wrong (the same-origin POST below gets 201), so a refusal comes
// from the check under test and not from the body.
const char kCommand[] = R"({"station": 1, "text": "query-realtime"})";

TEST_F(ApiTest, RequestsNamingAForeignHostAreRefused) {
    Start();
    // Two names merely begin with a loopback name, which a prefix comparison would let through;
    // the last two are an empty header and a bracket that is never closed.
    for (const char* host : {"evil.example", "127.0.0.1.evil.example", "localhost.evil", "", "[::1"}) {
        auto r = Get("/api/stations", {{"Host", host}});
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, 403) << host;
    }
    for (const char* host : {"localhost:8651", "127.0.0.1", "127.1.2.3:80", "[::1]:8651", "LocalHost"})
        EXPECT_EQ(Get("/api/stations", {{"Host", host}})->status, 200) << host;
    EXPECT_EQ(Post("/api/commands", kCommand, {{"Host", "evil.example"}})->status, 403);
    // The status alone would not show that the command was stopped before it was queued; the empty
    // queue does.
    EXPECT_TRUE(view.Queued().empty());
}

TEST_F(ApiTest, ConfiguredHostNamesAreAllowed) {
    http::ServerOptions o;
    o.listen = "127.0.0.1:0";
    // Configured with a capital and requested in lower case with a port, so the match has to
    // ignore both case and port.
    o.allowedHosts = {"Centre.local"};
    Start(o);
    EXPECT_EQ(Get("/api/stations", {{"Host", "centre.local:8651"}})->status, 200);
    EXPECT_EQ(Get("/api/stations", {{"Host", "other.local"}})->status, 403);
}

TEST_F(ApiTest, PostsFromFormsOrOtherSitesAreRefused) {
    Start();
    // Built after Start, because the origin must carry the port the server really listens on.
    const std::string own = "http://127.0.0.1:" + std::to_string(server->Port());
    // The first three cases change only the content type, the last three keep JSON and change only
    // the Origin. The same address with port 1 counts as another site, and "null" is what a
    // browser sends for an opaque origin.
    struct Case {
        const char* what;
        std::string type;
        httplib::Headers headers;
        int status;
    } cases[] = {
        {"form", "application/x-www-form-urlencoded", {}, 403},
        {"multipart", "multipart/form-data; boundary=x", {}, 403},
        {"plain text", "text/plain", {}, 403},
        {"other site", "application/json", {{"Origin", "http://evil.example"}}, 403},
        {"other port", "application/json", {{"Origin", "http://127.0.0.1:1"}}, 403},
        {"opaque origin", "application/json", {{"Origin", "null"}}, 403},
    };
    for (const auto& c : cases) {
        auto r = Post("/api/commands", kCommand, c.headers, c.type);
        ASSERT_TRUE(r) << c.what;
        EXPECT_EQ(r->status, c.status) << c.what;
    }
    EXPECT_TRUE(view.Queued().empty());

    // The counterpart that must pass: the server's own origin, and a charset parameter after the
    // JSON type, which must not spoil the type check.
    auto r = Post("/api/commands", kCommand, {{"Origin", own}}, "application/json; charset=utf-8");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 201);
    ASSERT_EQ(view.Queued().size(), 1u);
    EXPECT_EQ(view.Queued()[0].origin, "page 127.0.0.1");
}

TEST_F(ApiTest, BodiesAreBounded) {
    Start();
    // 70 * 1024 = 71,680 filler bytes inside well-formed JSON for a known station, so only the
    // size can be the reason for the 413.
    const std::string big = R"({"station": 1, "text": ")" + std::string(70 * 1024, 'x') + "\"}";
    auto r = Post("/api/commands", big);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 413);
    EXPECT_TRUE(view.Queued().empty());
}

TEST_F(ApiTest, TokenIsRequiredAndCheckedWhenConfigured) {
    TempDir dir;
    http::ServerOptions o;
    o.listen = "127.0.0.1:0";
    // The file ends in a newline that the accepted header below does not have, so the line end
    // must not count as part of the token.
    o.tokenFile = dir.Write("token", "s3cret-token\n");
    o.page = Page();
    Start(o);
    // One token is a character short and one a character long, which catches a comparison that
    // stops at the shorter length; another case uses a different scheme.
    struct Case {
        const char* auth;
        int status;
    } cases[] = {{nullptr, 401},
                 {"Bearer wrong", 401},
                 {"Bearer s3cret-toke", 401},
                 {"Bearer s3cret-token-", 401},
                 {"Basic czNjcmV0LXRva2Vu", 401},
                 {"Bearer s3cret-token", 200}};
    for (const auto& c : cases) {
        httplib::Headers h;
        if (c.auth)
            h.emplace("Authorization", c.auth);
        for (const char* path : {"/api/stations", "/metrics"}) {
            auto r = Get(path, h);
            ASSERT_TRUE(r);
            EXPECT_EQ(r->status, c.status) << (c.auth ? c.auth : "none") << " " << path;
            // Neither a refusal nor a normal answer may repeat the token to the client.
            EXPECT_EQ(r->body.find("s3cret-token"), std::string::npos);
        }
    }
    EXPECT_EQ(Post("/api/commands", kCommand)->status, 401);
    EXPECT_TRUE(view.Queued().empty());
    // The page itself loads without the token, so that it can ask for one.
    EXPECT_EQ(Get("/")->status, 200);
}

TEST(ApiStart, OffLoopbackNeedsAReadableToken) {
    FakeView view;
    http::EventHub hub;
    // Returns the text of the start error, or an empty string when the server did start. Searching
    // an empty string finds nothing, so an unexpected success fails the checks below too.
    auto startError = [&](http::ServerOptions o) -> std::string {
        http::ApiServer s(view, hub, o);
        try {
            s.Start();
        } catch (const std::runtime_error& e) {
            return e.what();
        }
        return {};
    };
    EXPECT_NE(startError(Listen("0.0.0.0:0")).find("needs a token_file"), std::string::npos);
    EXPECT_NE(startError(Listen("0.0.0.0:0", "/nonexistent/token")).find("cannot read the token file"),
              std::string::npos);
    EXPECT_NE(startError(Listen("127.0.0.1")).find("not HOST:PORT"), std::string::npos);

    // Stays alive to the end of the test, so its port is still taken when the second server tries
    // it. Port() is asked after Start because port 0 leaves the choice to the system.
    http::ApiServer first(view, hub, Listen("127.0.0.1:0"));
    first.Start();
    const std::string taken = "127.0.0.1:" + std::to_string(first.Port());
    EXPECT_NE(startError(Listen(taken)).find("cannot listen on " + taken + ": Address already in use"),
              std::string::npos);
}

TEST_F(ApiTest, PageFilesComeWithAStrictPolicy) {
    http::ServerOptions o;
    o.page = Page();
    Start(o);
    auto r = Get("/");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->body, "<!doctype html><title>page</title>");
    EXPECT_EQ(r->get_header_value("Content-Type"), "text/html; charset=utf-8");
    EXPECT_EQ(r->get_header_value("X-Content-Type-Options"), "nosniff");
    // Checked by directive and not as a whole, so other directives can change without breaking the
    // test.
    const std::string csp = r->get_header_value("Content-Security-Policy");
    EXPECT_NE(csp.find("default-src 'none'"), std::string::npos);
    EXPECT_NE(csp.find("script-src 'self'"), std::string::npos);
    EXPECT_NE(csp.find("frame-ancestors 'none'"), std::string::npos);
    // The page's own header takes the place of the server's, not a second copy.
    auto js = Get("/app.js");
    EXPECT_EQ(js->get_header_value("Content-Type"), "text/javascript");
    EXPECT_EQ(js->get_header_value_count("Cache-Control"), 1u);
    EXPECT_EQ(js->get_header_value("Cache-Control"), "max-age=60");
    // Apart from /missing.js, each path would become /app.js if it were decoded or normalised, and
    // the lookup has that file; a 200 here would mean the server had rewritten the path.
    for (const char* path : {"/../app.js", "/%2e%2e/app.js", "/missing.js", "//app.js", "/./app.js"})
        EXPECT_EQ(Get(path)->status, 404) << path;
    EXPECT_EQ(Get("/api/stations")->get_header_value("X-Content-Type-Options"), "nosniff");
}

TEST(ApiChecks, HostHeaderNames) {
    // An empty name means the header was rejected: a port above 65535, an IPv6 address without
    // brackets, text after the bracket, a colon with no port, a space. Accepted names come back in
    // lower case, without port or brackets.
    struct Case {
        const char* header;
        const char* name;
    } cases[] = {{"127.0.0.1:8651", "127.0.0.1"},
                 {"[::1]:80", "::1"},
                 {"LOCALHOST", "localhost"},
                 {"a.b:99999", ""},
                 {"::1", ""},
                 {"[::1]x", ""},
                 {"host:", ""},
                 {"a b", ""},
                 {"centre.local", "centre.local"}};
    for (const auto& c : cases) EXPECT_EQ(http::HostHeaderName(c.header), c.name) << c.header;
    EXPECT_TRUE(http::IsLoopbackName("127.9.9.9"));
    EXPECT_FALSE(http::IsLoopbackName("128.0.0.1"));
    EXPECT_FALSE(http::IsLoopbackName("::2"));
}

}  // namespace
}  // namespace httptest
