// The control API's HTTP server: JSON collections over the host's view and store, station commands, the
// live event stream, Prometheus metrics and the operator's page files, behind one set of request checks.
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "host/http/EventHub.h"
#include "host/http/HostView.h"
#include "host/http/Json.h"

namespace httplib {
class Server;
struct Request;
struct Response;
}  // namespace httplib

namespace http {

// A file of the operator's page.
struct PageFile {
    std::string body;
    std::string mime;
    std::vector<std::pair<std::string, std::string>> headers;  // added to, or replacing, the server's own
};
// The file for a request path ("/" is the page itself); nullopt when there is none.
using PageFn = std::function<std::optional<PageFile>(const std::string& path)>;

struct ServerOptions {
    std::string listen = "127.0.0.1:8651";  // port 0 picks a free one
    std::string tokenFile;                  // required off loopback; the bearer token every API call needs
    std::vector<std::string> allowedHosts;  // names a request's Host may carry besides loopback ones
    int maxStreams = 16;                    // event streams open at once; more get 503
    PageFn page;                            // the operator's page, served at /; empty: none
    size_t maxBodyBytes = 64 * 1024;
};

// The common query of a collection, checked: a bad value is a BadRequest.
struct Query {
    int limit = 1000;  // 1..10,000
    std::optional<int64_t> before;
    std::optional<int64_t> after;
    bool newestFirst = true;
    std::optional<int> station;
    std::optional<int> channel;
    std::optional<int64_t> fromUtcMs;
    std::optional<int64_t> toUtcMs;
    std::map<std::string, std::string> params;  // everything the request carried, for collections' own keys
};

// Thrown by a collection for a query it cannot answer; the client gets 400 with the message.
struct BadRequest : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// A collection the host adds (alarms, rainfall): a JSON array of objects for a query.
using CollectionFn = std::function<Json(const Query&)>;

class ApiServer {
public:
    ApiServer(IHostView& view, EventHub& hub, ServerOptions options);
    ~ApiServer();
    ApiServer(const ApiServer&) = delete;
    ApiServer& operator=(const ApiServer&) = delete;

    // Served at `path` (e.g. "/api/alarms"), with ?format=csv like the others. Before Start.
    void AddCollection(const std::string& path, CollectionFn fn);
    // Binds and serves on a thread of its own. Throws std::runtime_error with one plain line when it cannot
    // (address in use, no token file off loopback, unreadable token file).
    void Start();
    // Ends every event stream at once and returns when the server has stopped.
    void Stop();
    int Port() const { return m_port; }
    int OpenStreams() const { return m_streams.load(); }

    struct Stream;

private:
    void Routes();
    bool Guard(const httplib::Request& req, httplib::Response& res);
    void ServeEvents(const httplib::Request& req, httplib::Response& res);
    void ServeStatic(const httplib::Request& req, httplib::Response& res);
    void PostCommand(const httplib::Request& req, httplib::Response& res);
    std::string Metrics() const;

    IHostView& m_view;
    EventHub& m_hub;
    ServerOptions m_options;
    std::string m_token;
    std::unique_ptr<httplib::Server> m_server;
    std::thread m_thread;
    std::atomic<bool> m_stopping{false};
    std::atomic<bool> m_listenEnded{false};
    std::atomic<int> m_streams{0};
    std::atomic<uint64_t> m_refused{0};
    int m_port = 0;
    std::vector<std::pair<std::string, CollectionFn>> m_collections;
};

}  // namespace http
