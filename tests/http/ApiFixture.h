// A control API server on an ephemeral loopback port over the fake host, and a client for it.
#pragma once

#include <gtest/gtest.h>
#include <httplib.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "host/http/Server.h"
#include "tests/http/Fakes.h"

namespace httptest {

using http::Json;

// Sets the address and token file and leaves the other options at their defaults, for a test that
// builds the server itself instead of calling Start.
inline http::ServerOptions Listen(std::string listen, std::string tokenFile = {}) {
    http::ServerOptions o;
    o.listen = std::move(listen);
    o.tokenFile = std::move(tokenFile);
    return o;
}

// The constructor fills the view but starts no server, so a test can change the view or store
// first and then call Start. The server is built on the view and hub, and they are declared before
// it so that they outlive it on destruction.
class ApiTest : public ::testing::Test {
protected:
    ApiTest() {
        http::ChannelInfo c;
        c.number = 1;
        c.name = "北区";
        c.terminalType = 2;
        c.port = "/dev/ttyUSB0";
        c.state = "up";
        c.ownAddress = "123456";
        c.messages = 42;
        c.sendListLength = 3;
        view.channels.push_back(c);
        // Added as 2, then 1, so that a reply sorted by number differs from the order held here.
        for (int no : {2, 1}) {
            http::StationInfo s;
            s.number = no;
            s.name = no == 1 ? "<b>河口</b>" : "上游";
            s.channel = 1;
            s.address = std::to_string(200000 + no);
            s.protocol = "SL651";
            // The observed time is local text plus its offset in minutes, the received time is
            // epoch milliseconds plus an offset. Both name the same moment: 1767225600000 is
            // 2026-01-01 00:00 UTC, and 480 minutes more gives 08:00.
            s.latest.push_back(
                {"39", "water level", "1.25", "m", "2026-01-01 08:00:00", 480, {1767225600000, 480}});
            view.stations.push_back(s);
        }
    }
    // Also runs after tests that called Stop themselves, and with a null server when the test
    // started none.
    ~ApiTest() override {
        if (server)
            server->Stop();
    }

    // A listen address left at its default becomes loopback port 0, so the system picks a free
    // port and parallel runs do not collide; an address the caller set is kept. The client comes
    // last because the port is known only after the server has started. A second call replaces
    // both server and client.
    void Start(http::ServerOptions o = {}) {
        if (o.listen == http::ServerOptions{}.listen)
            o.listen = "127.0.0.1:0";
        server = std::make_unique<http::ApiServer>(view, hub, o);
        server->Start();
        client = MakeClient();
    }
    std::unique_ptr<httplib::Client> MakeClient() const {
        auto c = std::make_unique<httplib::Client>("127.0.0.1", server->Port());
        c->set_read_timeout(30, 0);
        return c;
    }
    httplib::Result Get(const std::string& path, const httplib::Headers& h = {}) {
        return client->Get(path, h);
    }
    httplib::Result Post(const std::string& path, const std::string& body, const httplib::Headers& h = {},
                         const std::string& type = "application/json") {
        return client->Post(path, h, body, type);
    }
    // Needs a result that holds a response, so check r first where the request itself may fail.
    static Json Body(const httplib::Result& r) { return Json::parse(r->body); }

    FakeView view;
    http::EventHub hub;
    std::unique_ptr<http::ApiServer> server;
    std::unique_ptr<httplib::Client> client;
};

// Reads an event stream on a thread of its own.
class StreamReader {
public:
    // The thread captures this, so the reader must stay at one address; tests that keep several
    // hold them by pointer. The headers are copied into the thread.
    StreamReader(int port, httplib::Headers headers = {}) {
        m_thread = std::thread([this, port, headers] {
            httplib::Client c("127.0.0.1", port);
            c.set_read_timeout(60, 0);
            // Returning true keeps the stream going, so Get comes back only when the stream ends,
            // fails or stays silent for 60 seconds.
            auto r = c.Get("/api/events", headers, [this](const char* data, size_t n) {
                std::lock_guard lock(m_mutex);
                m_text.append(data, n);
                m_cv.notify_all();
                return true;
            });
            std::lock_guard lock(m_mutex);
            m_status = r ? r->status : -1;
            m_ended = true;
            m_cv.notify_all();
        });
    }
    // Joins without cancelling the request, so stop the server before a reader with an open stream
    // goes out of scope, or this waits for the read timeout.
    ~StreamReader() {
        if (m_thread.joinable())
            m_thread.join();
    }
    // The end of the stream also wakes the wait, so text that can no longer come fails at once
    // instead of using up the time. The second search tells the two cases apart. Searching all
    // text so far finds a match split across chunks.
    bool WaitFor(const std::string& text, std::chrono::milliseconds wait = std::chrono::seconds(5)) {
        std::unique_lock lock(m_mutex);
        return m_cv.wait_for(lock, wait, [&] { return m_text.find(text) != std::string::npos || m_ended; }) &&
               m_text.find(text) != std::string::npos;
    }
    bool WaitEnd(std::chrono::milliseconds wait) {
        std::unique_lock lock(m_mutex);
        return m_cv.wait_for(lock, wait, [&] { return m_ended; });
    }
    std::string Text() {
        std::lock_guard lock(m_mutex);
        return m_text;
    }
    int Status() {
        std::lock_guard lock(m_mutex);
        return m_status;
    }

private:
    // Guards the text, status and end flag, which the reading thread writes and the test thread
    // reads.
    std::mutex m_mutex;
    std::condition_variable m_cv;
    std::string m_text;
    int m_status = 0;
    bool m_ended = false;
    std::thread m_thread;
};

}  // namespace httptest
