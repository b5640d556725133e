// The control API of a running beidou-host over a pseudo-terminal: a command posted to the API reaches the
// terminal, its state moves to written in the store and on the event stream; a second host on the same
// port says so once and runs its channel.
#include <gtest/gtest.h>
#include <httplib.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <regex>
#include <string>
#include <thread>

#include "apps/sim/TerminalSim.h"
#include "tests/apps/PtyFixture.h"

namespace {

using Json = nlohmann::json;

constexpr int kOwn = 234567;
constexpr int kStation = 300001;

// Runs the real host program against a scripted terminal. The order matters: plug the terminal in,
// start the host on its link, then call BringUp, since the channel is reported up only once the
// terminal's identity and time frames have been written.
class ApiHost : public ::testing::Test {
protected:
    // Starts a host on the pty with the control API on a free port; returns the port (0 when none).
    int StartHost(ChildProcess& host, const std::string& listen = "127.0.0.1:0") {
        if (!host.Start(BEIDOU_HOST, {"--port", term.Link(), "--param2", "TYPE:2,SENDFREQ:1", "--protocols",
                                      "DEMO,RAW", "--station", "1,DEMO-1," + std::to_string(kStation) + ":0",
                                      "--http", listen, "--duration", "25"}))
            return 0;
        // Port 0 lets the system choose, so the line the host prints is the only place to learn
        // the port.
        if (!host.WaitForOutput("control API and page on http://127.0.0.1:", 5000))
            return 0;
        std::smatch m;
        const std::string out = host.Output();
        // The slash after the digits guards against reading a half-printed line: without it, "123"
        // of "12345" would pass for the port.
        if (!std::regex_search(out, m, std::regex("control API and page on http://127\\.0\\.0\\.1:(\\d+)/")))
            return 0;
        return std::stoi(m[1]);
    }
    void BringUp(ChildProcess& host) {
        CSimOptions opt;
        opt.nType = 2;
        opt.nOwnId = kOwn;
        // Used only to build the frames; its callback does nothing, and the bytes go out through
        // the scripted terminal.
        CTerminalSim words(opt, [](const std::string&, const std::string&) {});
        term.Write(words.IdentityFrame() + words.TimeFrame());
        // A failed ASSERT leaves only this helper, not the test that called it.
        ASSERT_TRUE(host.WaitForOutput("channel up", 3000)) << host.Output();
    }

    // Declared before the terminal, whose link lies in this folder: members are built in order and
    // destroyed in reverse, so the folder outlives the link.
    TempDir dir;
    ScriptedTerminal term{dir.Path() + "/ttyBD"};
};

TEST_F(ApiHost, APostedCommandReachesTheTerminalAndIsWritten) {
    term.Plug();
    ChildProcess host;
    const int port = StartHost(host);
    ASSERT_GT(port, 0) << host.Output();
    BringUp(host);

    httplib::Client api("127.0.0.1", port);
    api.set_read_timeout(10, 0);
    // Follows the stream from before the command, as another program would.
    std::string stream;
    std::mutex mutex;
    // Collects the event stream until "written" shows up; returning false from the receiver then
    // ends the request. If it never comes, the 30-second read timeout ends a silent connection, so
    // the join below does not hang on it.
    std::thread follower([&] {
        httplib::Client c("127.0.0.1", port);
        c.set_read_timeout(30, 0);
        c.Get("/api/events", [&](const char* data, size_t n) {
            std::lock_guard lock(mutex);
            stream.append(data, n);
            // Searches all the text so far and not just the new piece, because the mark may be
            // split between two reads.
            return stream.find("\"state\":\"written\"") == std::string::npos;
        });
    });

    // Waits up to 50 * 20 ms = 1 s for the first sign that the stream is open, since a command
    // posted earlier could change state before anyone follows it. The inner block releases the
    // lock before the sleep so that the follower can append.
    for (int i = 0; i < 50; ++i) {
        {
            std::lock_guard lock(mutex);
            if (stream.find("retry:") != std::string::npos)
                break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    auto r = api.Post("/api/commands", R"({"station": 1, "text": "HELLO"})", "application/json");
    ASSERT_TRUE(r);
    ASSERT_EQ(r->status, 201) << r->body;
    const std::string id = Json::parse(r->body)["id"];
    EXPECT_TRUE(term.WaitFor("HELLO", 5000)) << HexOf(term.Received()) << "\n" << host.Output();

    Json state;
    // Polls for up to 50 * 100 ms = 5 s. An answer other than 200 is tolerated, and the last state
    // read is kept, so a failure below shows how far the command got.
    for (int i = 0; i < 50; ++i) {
        auto c = api.Get("/api/commands/" + id);
        ASSERT_TRUE(c);
        if (c->status == 200) {
            state = Json::parse(c->body);
            if (state["state"] == "written")
                break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    EXPECT_EQ(state["state"], "written") << state.dump() << "\n" << host.Output();
    EXPECT_EQ(state["station"], 1);
    EXPECT_EQ(state["text"], "HELLO");
    EXPECT_EQ(state["origin"], "api 127.0.0.1");
    EXPECT_TRUE(state.contains("dispatched_at") && state.contains("written_at")) << state.dump();

    // What the host knows of its channel and station, as the page shows it.
    const Json channels = Json::parse(api.Get("/api/channels")->body);
    ASSERT_EQ(channels.size(), 1u);
    EXPECT_EQ(channels[0]["state"], "up");
    EXPECT_EQ(channels[0]["own_address"], std::to_string(kOwn));
    EXPECT_EQ(channels[0]["broadcast_address"], "345678");
    EXPECT_EQ(Json::parse(api.Get("/api/stations/1")->body)["name"], "DEMO-1");
    const std::string metrics = api.Get("/metrics")->body;
    // The newline after the 1 is part of the match, so a count such as 10 does not pass for one
    // send.
    EXPECT_NE(metrics.find("beidou_sends_total{channel=\"1\",name=\"BD1\"} 1\n"), std::string::npos)
        << metrics;

    // After the join no other thread touches the stream, so it can be read without the lock.
    follower.join();
    EXPECT_NE(stream.find("event: command\n"), std::string::npos) << stream << host.Output();
    EXPECT_EQ(host.Stop(SIGTERM), 0) << host.Output();
}

TEST_F(ApiHost, AHostWhosePortIsTakenSaysSoOnceAndRunsItsChannel) {
    // Binds a port and keeps it until the test ends, so the host cannot get it.
    httplib::Server holder;
    const int port = holder.bind_to_any_port("127.0.0.1");
    ASSERT_GT(port, 0);
    term.Plug();
    ChildProcess host;
    // Started directly because StartHost waits for the line that announces the API, which must not
    // come here.
    ASSERT_TRUE(host.Start(BEIDOU_HOST,
                           {"--port", term.Link(), "--param2", "TYPE:2,SENDFREQ:1", "--protocols", "DEMO,RAW",
                            "--http", "127.0.0.1:" + std::to_string(port), "--duration", "25"}));
    const std::string said = "control API not started: cannot listen on 127.0.0.1:" + std::to_string(port);
    EXPECT_TRUE(host.WaitForOutput(said, 5000)) << host.Output();
    BringUp(host);
    const std::string out = host.Output();
    // The first and the last occurrence are at the same place only if there is just one. Two
    // misses would be equal as well, but the wait above has already checked that the message is
    // there.
    EXPECT_EQ(out.find("control API not started"), out.rfind("control API not started")) << out;
    EXPECT_EQ(host.Stop(SIGTERM), 0) << out;
}

}  // namespace
