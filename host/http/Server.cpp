// The control API's routes, request checks, event streams and metrics.
#include "host/http/Server.h"

#include <httplib.h>
#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <fstream>
#include <functional>
#include <sstream>

#include "host/export/Export.h"
#include "host/http/Security.h"

namespace http {
namespace {

using namespace std::chrono_literals;

constexpr int kDefaultLimit = 1000;
// A larger limit is cut down to this, not refused.
constexpr int kMaxLimit = 10000;
// Rows read from the store at a time while a resumed stream catches up; a shorter page tells
// Replay that it has reached the end.
constexpr int kReplayPage = 1000;
constexpr int kExtraWorkers = 8;  // workers for ordinary requests besides the event streams
// The wait handed to Take in each turn of a stream. Pump looks at the stop flag once a turn, so a
// longer wait would also delay the stop.
constexpr auto kStreamPoll = 100ms;
constexpr auto kHeartbeat = 15s;

// Lets the page load scripts, styles, fonts and data from its own origin only, with data: URLs
// allowed for images. Inline scripts and styles are not run, so a page must keep them in files of
// their own.
const char* const kCsp =
    "default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self' data:; font-src 'self'; "
    "connect-src 'self'; base-uri 'none'; form-action 'self'; frame-ancestors 'none'";

// Thrown inside a route to answer 404; Guarded does the translation, so it must not be thrown from
// a handler registered without it.
struct NotFound : std::runtime_error {
    using std::runtime_error::runtime_error;
};
// Answered as 503 by Guarded, as store errors are.
struct Unavailable : std::runtime_error {
    using std::runtime_error::runtime_error;
};

void SendJson(httplib::Response& res, int status, const Json& body) {
    res.status = status;
    res.set_content(Dump(body), "application/json");
}

void SendError(httplib::Response& res, int status, const std::string& message) {
    SendJson(res, status, Json{{"error", message}});
}

// Paths that need the token and must not be cached, and for which no page file is looked up. A new
// API route outside "/api/" would have to be added here to get the token check.
bool IsApiPath(const std::string& path) {
    return path.rfind("/api/", 0) == 0 || path == "/metrics";
}

// Refuses rather than guesses: spaces, a plus sign, trailing characters as in "12x", overflow and
// values out of range all give a 400. A missing parameter reads as empty text and is refused too,
// so callers test has_param first.
int64_t IntParam(const httplib::Request& req, const char* key, int64_t lo, int64_t hi) {
    const std::string text = req.get_param_value(key);
    int64_t n = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
    if (text.empty() || ec != std::errc() || end != text.data() + text.size() || n < lo || n > hi)
        throw BadRequest(std::string(key) + " must be a whole number from " + std::to_string(lo) + " to " +
                         std::to_string(hi));
    return n;
}

// A query's time text without fractions of a second, which a browser's ISO texts carry.
std::string WithoutFraction(std::string text) {
    // In "2026-05-01T08:00:00.123Z" the dot is at index 19 and the digits end at 23, so four
    // characters go and "2026-05-01T08:00:00Z" remains. The zone after the fraction is kept.
    if (text.size() > 20 && text[19] == '.') {
        size_t end = 20;
        while (end < text.size() && std::isdigit(static_cast<unsigned char>(text[end]))) ++end;
        text.erase(19, end - 19);
    }
    return text;
}

// An absent parameter means no bound, while one that cannot be read is an error, so a mistyped
// time never widens the query silently.
std::optional<int64_t> TimeParam(const httplib::Request& req, const char* key) {
    if (!req.has_param(key))
        return std::nullopt;
    auto t = exporter::ParseTimeArg(WithoutFraction(req.get_param_value(key)));
    if (!t)
        throw BadRequest(std::string(key) +
                         " must be a time such as 2026-05-01, 2026-05-01 08:00:00 or "
                         "2026-05-01T08:00:00+08:00");
    return t->utcMs;
}

std::optional<std::string> ObservedParam(const httplib::Request& req, const char* key) {
    if (!req.has_param(key))
        return std::nullopt;
    auto t = exporter::ParseTimeArg(WithoutFraction(req.get_param_value(key)));
    if (!t)
        throw BadRequest(std::string(key) + " must be a time such as 2026-05-01 or 2026-05-01 08:00:00");
    // Returns the bound as civil text, not as UTC milliseconds, because it is set against the
    // observed time, which is kept as the station's clock text.
    return exporter::LocalCivil(*t);
}

Query ParseQuery(const httplib::Request& req) {
    Query q;
    // All parameters are carried along, known or not, so that a route added by AddCollection can
    // read its own.
    for (const auto& [k, v] : req.params) q.params.emplace(k, v);
    // limit=50000 is accepted and becomes 10000. Zero, negative numbers and those beyond an int
    // are refused.
    q.limit = req.has_param("limit")
                  ? static_cast<int>(std::min<int64_t>(
                        IntParam(req, "limit", 1, std::numeric_limits<int>::max()), kMaxLimit))
                  : kDefaultLimit;
    if (req.has_param("before"))
        q.before = IntParam(req, "before", 1, INT64_MAX);
    // Here 0 is allowed, unlike for "before": it means from the first row on.
    if (req.has_param("after"))
        q.after = IntParam(req, "after", 0, INT64_MAX);
    if (req.has_param("order")) {
        const std::string order = req.get_param_value("order");
        if (order != "asc" && order != "desc")
            throw BadRequest("order must be asc or desc");
        q.newestFirst = order == "desc";
    }
    if (req.has_param("station"))
        q.station = static_cast<int>(IntParam(req, "station", 0, INT32_MAX));
    if (req.has_param("channel"))
        q.channel = static_cast<int>(IntParam(req, "channel", 0, INT32_MAX));
    // Parsed for every route that calls this, also for values, which then replace these bounds
    // with observed ones.
    q.fromUtcMs = TimeParam(req, "from");
    q.toUtcMs = TimeParam(req, "to");
    return q;
}

store::Filter ToFilter(const Query& q) {
    store::Filter f;
    f.limit = q.limit;
    f.beforeId = q.before;
    f.afterId = q.after;
    f.newestFirst = q.newestFirst;
    f.stationNo = q.station;
    f.channelNo = q.channel;
    f.fromUtcMs = q.fromUtcMs;
    f.toUtcMs = q.toUtcMs;
    return f;
}

// A collection without a table of the record's own: the objects' keys as columns, in order of appearance.
exporter::Table TableOf(const Json& rows) {
    exporter::Table t;
    // The first pass gathers the columns over all rows, since a key may be missing from the first
    // row. A row that lacks a column later gets an empty cell, which keeps the cells aligned with
    // the header.
    for (const auto& row : rows)
        for (const auto& [key, _] : row.items())
            if (std::find(t.columns.begin(), t.columns.end(), key) == t.columns.end())
                t.columns.push_back(key);
    for (const auto& row : rows) {
        std::vector<std::string> cells;
        for (const auto& col : t.columns) {
            auto it = row.find(col);
            // Strings are taken as they are, since Dump would put JSON quotes into the cell.
            // Numbers and booleans go through Dump, and nested arrays or objects end up as JSON
            // text in one cell.
            cells.push_back(it == row.end() || it->is_null() ? std::string()
                            : it->is_string()                ? it->get<std::string>()
                                                             : Dump(*it));
        }
        t.rows.push_back(std::move(cells));
    }
    return t;
}

// Answers a collection as JSON, or with ?format=csv as the CSV the record's tools write.
void SendRows(const httplib::Request& req, httplib::Response& res, const Json& rows, const std::string& name,
              const std::function<exporter::Table()>& table = {}) {
    const std::string format = req.has_param("format") ? req.get_param_value("format") : "json";
    if (format == "csv") {
        std::ostringstream out;
        // The table function is called only on this branch, so a JSON answer does not pay for
        // building a table.
        exporter::WriteCsv(out, table ? table() : TableOf(rows));
        res.set_header("Content-Disposition", "attachment; filename=\"" + name + ".csv\"");
        res.set_content(out.str(), "text/csv; charset=utf-8");
    } else if (format == "json") {
        res.set_content(Dump(rows), "application/json");
    } else {
        // Throws, so SendRows must be called from within Guarded.
        throw BadRequest("format must be json or csv");
    }
}

// Overload resolution on the row type picks the ToJson, so every row type needs one in Json.h.
template <typename Rows>
Json ToArray(const Rows& rows) {
    Json out = Json::array();
    for (const auto& r : rows) out.push_back(ToJson(r));
    return out;
}

// These overloads tie each stored row type to its CSV table. SendStored picks by type, so a new
// stored row type needs one here besides its ToJson.
exporter::Table RecordTable(const std::vector<store::MessageRow>& rows) {
    return exporter::MessagesTable(rows);
}
exporter::Table RecordTable(const std::vector<store::ValueRow>& rows) {
    return exporter::ValuesTable(rows);
}
exporter::Table RecordTable(const std::vector<store::EventRow>& rows) {
    return exporter::EventsTable(rows);
}
exporter::Table RecordTable(const std::vector<store::CommandRow>& rows) {
    return exporter::CommandsTable(rows);
}

template <typename Row>
void SendStored(const httplib::Request& req, httplib::Response& res, const std::vector<Row>& rows,
                const std::string& name) {
    // Capturing rows by reference is enough because SendRows calls the function before it returns
    // and does not keep it.
    SendRows(req, res, ToArray(rows), name, [&rows] { return RecordTable(rows); });
}

// Runs a route, turning its failures into answers.
httplib::Server::Handler Guarded(std::function<void(const httplib::Request&, httplib::Response&)> fn) {
    return [fn = std::move(fn)](const httplib::Request& req, httplib::Response& res) {
        // The order of the catches matters: NotFound and Unavailable are runtime errors, so the
        // std::exception case has to come last or it would turn them into 500. Headers the route
        // set before failing stay on the answer.
        try {
            fn(req, res);
        } catch (const BadRequest& e) {
            SendError(res, 400, e.what());
        } catch (const NotFound& e) {
            SendError(res, 404, e.what());
        } catch (const Unavailable& e) {
            SendError(res, 503, e.what());
        } catch (const store::Error& e) {
            SendError(res, 503, std::string("store: ") + e.what());
        } catch (const std::exception& e) {
            SendError(res, 500, e.what());
        }
    };
}

// A page path is plain: letters, digits and ".-_" in segments, none of them "." or "..".
bool PlainPath(const std::string& path) {
    // "/js/app.js" passes. "/" alone does not, as its only segment is empty, which is why
    // ServeStatic admits it separately.
    if (path.empty() || path[0] != '/')
        return false;
    size_t start = 1;
    while (start <= path.size()) {
        size_t end = path.find('/', start);
        if (end == std::string::npos)
            end = path.size();
        const std::string seg = path.substr(start, end - start);
        // An empty segment also covers "//" and a trailing slash: for "/a/" the loop runs once
        // more with start at the end of the path.
        if (seg.empty() || seg == "." || seg == "..")
            return false;
        for (unsigned char c : seg)
            if (!std::isalnum(c) && c != '.' && c != '-' && c != '_')
                return false;
        start = end + 1;
    }
    return true;
}

std::string ReadToken(const std::string& file) {
    std::ifstream in(file);
    if (!in)
        throw std::runtime_error("cannot read the token file " + file + ": " + std::strerror(errno));
    std::string token;
    // Only the first line counts. The trimming below it removes a carriage return or spaces left
    // at its end.
    std::getline(in, token);
    while (!token.empty() && std::isspace(static_cast<unsigned char>(token.back()))) token.pop_back();
    // An empty token has to be an error here because Guard takes an empty m_token to mean that no
    // token is asked for.
    if (token.empty())
        throw std::runtime_error("the token file " + file + " holds no token");
    return token;
}

// Why an address cannot be bound, found by trying it once ourselves.
std::string BindFailure(const ListenAddress& a) {
    // The library reports a failed bind only as false or a port below 1, so this repeats the
    // attempt to get a system error worth showing. It runs only after such a failure.
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_PASSIVE;
    addrinfo* res = nullptr;
    const std::string port = std::to_string(a.port);
    if (int rc = getaddrinfo(a.host.c_str(), port.c_str(), &hints, &res); rc != 0)
        return gai_strerror(rc);
    std::string why = "unknown error";
    for (addrinfo* p = res; p; p = p->ai_next) {
        const int fd = socket(p->ai_family, p->ai_socktype, p->ai_protocol);
        // An address family the system lacks is no verdict on the others, so the next address is
        // tried.
        if (fd < 0) {
            why = std::strerror(errno);
            continue;
        }
        int yes = 1;
        // The same option the server's own socket gets, so that the trial fails for the same
        // causes.
        setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
        const int rc = bind(fd, p->ai_addr, p->ai_addrlen);
        // The error text is taken before close, which may change errno. When the trial succeeds,
        // whatever held the address has gone since, and the loop goes on to the next address.
        why = rc == 0 ? "the address was taken meanwhile" : std::strerror(errno);
        close(fd);
        if (rc != 0)
            break;
    }
    freeaddrinfo(res);
    return why;
}

// Escapes a label value for the metrics format: backslash and quote get a backslash, a line feed
// becomes the two characters \n. A raw line feed in a channel name would break the sample line in
// two.
std::string LabelText(const std::string& s) {
    std::string out;
    for (char c : s) {
        if (c == '\\' || c == '"')
            out += '\\';
        if (c == '\n') {
            out += "\\n";
            continue;
        }
        out += c;
    }
    return out;
}

}  // namespace

// One open event stream: its subscription, where it stands, and its place among the open streams.
struct ApiServer::Stream {
    // A plain reference, used on every turn and in the destructor, so the server object must
    // outlive its streams.
    ApiServer& server;
    std::shared_ptr<Subscription> sub;
    // One position for each kind of event, plus the hub's epoch. Its text goes out as the id of
    // every item and comes back as Last-Event-ID.
    Cursor cursor;
    int64_t replayedUpTo[kEventKinds] = {};  // live items up to these ids were sent already, or came before
    // Set when the client sent a readable Last-Event-ID; the first turn then replays before
    // anything live is sent.
    bool resume = false;
    bool started = false;
    // Any write moves this on, so the heartbeat only fills real silence.
    std::chrono::steady_clock::time_point lastWrite = std::chrono::steady_clock::now();

    Stream(ApiServer& s, std::shared_ptr<Subscription> subscription)
        : server(s), sub(std::move(subscription)) {}
    // Gives back the place that ServeEvents took before creating the stream. The constructor does
    // not count, so a Stream made without taking a place would let the count run too low.
    ~Stream() { server.m_streams.fetch_sub(1); }

    bool Send(httplib::DataSink& sink, const std::string& text) {
        lastWrite = std::chrono::steady_clock::now();
        return sink.write(text.data(), text.size());
    }

    bool SendItem(httplib::DataSink& sink, EventKind kind, int64_t id, const std::string& data) {
        int64_t& pos = cursor.pos[static_cast<int>(kind)];
        // The position moves before the frame is written, because the frame's id must already
        // cover this item: when message 42 goes out after 41, its id says 42 and a resume starts
        // at 43. The maximum keeps a position from going back. The data must be a single line, as
        // a line break would end the field.
        pos = std::max(pos, id);
        std::string frame;
        frame.reserve(data.size() + 80);
        frame += "event: ";
        frame += KindName(kind);
        frame += "\nid: ";
        frame += cursor.Text();
        frame += "\ndata: ";
        frame += data;
        frame += "\n\n";
        return Send(sink, frame);
    }

    // Everything after the client's resume point: stored rows from the store, changes from the hub.
    bool Replay(httplib::DataSink& sink) {
        // Without a store the three stored kinds are skipped and only commands and alarms are
        // replayed.
        store::IStore* st = server.m_view.Store();
        for (EventKind kind : {EventKind::kMessage, EventKind::kValue, EventKind::kEvent}) {
            const int k = static_cast<int>(kind);
            // Pages through the store: SendItem advances the position, which is the next page's
            // afterId. With 2500 rows waiting, pages of 1000, 1000 and 500 are read and the short
            // one ends the loop. A stop ends it between pages.
            while (st && !server.m_stopping) {
                store::Filter f;
                f.afterId = cursor.pos[k];
                // Oldest first is required here. The cursor sent with a row claims that everything
                // before it has arrived, so a connection lost halfway through resumes without a
                // gap.
                f.newestFirst = false;
                f.limit = kReplayPage;
                // The three row types are turned into id and text first, so that one loop can send
                // them.
                std::vector<std::pair<int64_t, std::string>> rows;
                if (kind == EventKind::kMessage)
                    for (const auto& r : st->Messages(f)) rows.emplace_back(r.id, Dump(ToJson(r)));
                else if (kind == EventKind::kValue)
                    for (const auto& r : st->Values(f)) rows.emplace_back(r.id, Dump(ToJson(r)));
                else
                    for (const auto& r : st->Events(f)) rows.emplace_back(r.id, Dump(ToJson(r)));
                for (const auto& [id, data] : rows) {
                    if (!SendItem(sink, kind, id, data))
                        return false;
                    // The subscription was opened before this query, so the same row may also be
                    // waiting as a live item; Pump skips it by this mark.
                    replayedUpTo[k] = id;
                }
                if (rows.size() < static_cast<size_t>(kReplayPage))
                    break;
            }
        }
        // The client's epoch is kept for Recent, while the cursor takes the current one at once,
        // so that frames sent from here on carry ids valid for the running hub.
        const int64_t oldEpoch = cursor.epoch;
        cursor.epoch = server.m_hub.Epoch();
        // Read before Recent is asked. A change published between the two calls is then above this
        // position, and the cursor does not pass it unsent.
        const Cursor now = server.m_hub.Position();
        for (EventKind kind : {EventKind::kCommand, EventKind::kAlarm}) {
            const int k = static_cast<int>(kind);
            const auto items = server.m_hub.Recent(kind, cursor.pos[k], oldEpoch);
            // Positions from another epoch do not compare with the current ids. With an old
            // position of 500 and new ids from 1, the maximum in SendItem would hold the cursor at
            // 500, so it starts from 0. Recent has been given the old position by then.
            if (oldEpoch != cursor.epoch)
                cursor.pos[k] = 0;
            for (const auto& item : items) {
                if (!SendItem(sink, kind, item.id, item.data))
                    return false;
                replayedUpTo[k] = item.id;
            }
            // Also moves the cursor when there was nothing to send, so that the next id the client
            // gets does not point back to a place already dealt with.
            cursor.pos[k] = std::max(cursor.pos[k], now.pos[k]);
        }
        return true;
    }

    // Where a fresh stream starts: after the newest stored rows and the hub's latest changes. What the hub
    // brings up to there is older than the stream and not sent, so that every id the client sees resumes
    // exactly.
    void StartAtNow() {
        cursor = server.m_hub.Position();
        // Copies the start positions into replayedUpTo when the function is left, whichever way
        // that happens: without a store, after the queries or after a store error. The copy has to
        // come last because the queries still change the cursor.
        struct Mark {
            Stream& s;
            ~Mark() { std::copy(std::begin(s.cursor.pos), std::end(s.cursor.pos), s.replayedUpTo); }
        } mark{*this};
        store::IStore* st = server.m_view.Store();
        if (!st)
            return;
        // One row, newest first: its id is the end of what is stored. An empty table leaves the
        // hub's position in place.
        store::Filter f;
        f.limit = 1;
        f.newestFirst = true;
        try {
            if (auto r = st->Messages(f); !r.empty())
                cursor.pos[static_cast<int>(EventKind::kMessage)] = r[0].id;
            if (auto r = st->Values(f); !r.empty())
                cursor.pos[static_cast<int>(EventKind::kValue)] = r[0].id;
            if (auto r = st->Events(f); !r.empty())
                cursor.pos[static_cast<int>(EventKind::kEvent)] = r[0].id;
        } catch (const store::Error&) {
            // Without the store's positions a resume replays from the start of what it holds: still complete.
        }
    }

    // One turn of the stream; false ends it at once, sink.done() ends it in good order.
    bool Pump(httplib::DataSink& sink) {
        // The opening is done here and not in ServeEvents because it writes, and the sink exists
        // only once the library calls the provider. The retry line asks the client to wait two
        // seconds before reconnecting.
        if (!started) {
            started = true;
            if (!Send(sink, "retry: 2000\n\n"))
                return false;
            try {
                if (resume && !Replay(sink))
                    return false;
            } catch (const store::Error& e) {
                // A line starting with a colon is a comment in the event stream format, which
                // clients ignore. The stream then ends in good order, and the client can come back
                // with the last id it received.
                Send(sink, std::string(": store: ") + e.what() + "\n\n");
                sink.done();
                return true;
            }
        }
        // Checked on each turn before waiting for items, since an open stream holds a worker and
        // the stop waits for it.
        if (server.m_stopping) {
            sink.done();
            return true;
        }
        const auto items = sub->Take(kStreamPoll);
        // Asked after Take, and the items just taken are dropped as well: sending them would move
        // the client's last id past the ones that were lost, and a resume would not bring those
        // back.
        if (sub->Overflowed()) {
            // The client fell behind; it resumes from its last id and gets the rest from the store.
            Send(sink, ": behind, resume with Last-Event-ID\n\n");
            sink.done();
            return true;
        }
        for (const auto& item : items) {
            // If the replay ended at message 42, a live 42 is dropped and 43 goes out. Ids are
            // compared within their kind, as each kind counts for itself.
            if (item.id <= replayedUpTo[static_cast<int>(item.kind)])
                continue;
            if (!SendItem(sink, item.kind, item.id, item.data))
                return false;
        }
        // Written only after 15 seconds without any other write. Besides keeping the connection
        // open it shows when the client has gone: the failed write ends the stream and frees its
        // worker and its place.
        if (std::chrono::steady_clock::now() - lastWrite >= kHeartbeat && !Send(sink, ": keep-alive\n\n"))
            return false;
        return true;
    }
};

// Nothing is opened until Start. The view and the hub are held by reference and must outlive the
// server.
ApiServer::ApiServer(IHostView& view, EventHub& hub, ServerOptions options)
    : m_view(view), m_hub(hub), m_options(std::move(options)) {}

ApiServer::~ApiServer() {
    // The listening thread uses this object, so it has to be joined before the members go.
    Stop();
}

void ApiServer::AddCollection(const std::string& path, CollectionFn fn) {
    // Only remembered here. Routes reads the list once during Start, so a collection added later
    // is not served until the next Start.
    m_collections.emplace_back(path, std::move(fn));
}

void ApiServer::Start() {
    const auto addr = ParseListen(m_options.listen);
    if (!addr)
        throw std::runtime_error("listen address " + m_options.listen + " is not HOST:PORT");
    if (!IsLoopbackName(addr->host) && m_options.tokenFile.empty())
        throw std::runtime_error("listening on " + m_options.listen + ", off loopback, needs a token_file");
    // Read once for each Start, so a changed token takes effect after a restart.
    if (!m_options.tokenFile.empty())
        m_token = ReadToken(m_options.tokenFile);

    m_server = std::make_unique<httplib::Server>();
    // An open stream occupies a worker for as long as it lives. With maxStreams 10 there are 18
    // workers, so a full set of streams still leaves eight for ordinary requests. A setting of
    // zero or less counts as one here.
    const size_t workers = static_cast<size_t>(std::max(1, m_options.maxStreams)) + kExtraWorkers;
    // The library takes ownership of the pool and deletes it when listening ends.
    m_server->new_task_queue = [workers] { return new httplib::ThreadPool(workers); };
    // Short idle and read times: an idle connection holds a worker, and the stop waits for every worker.
    m_server->set_keep_alive_timeout(2);
    m_server->set_read_timeout(3, 0);
    // Limits how long a client that no longer reads can hold a worker in a write.
    m_server->set_write_timeout(2, 0);
    // A larger body is refused by the library with 413, which the error handler below words.
    m_server->set_payload_max_length(m_options.maxBodyBytes);
    // Headers and body go out in separate writes; without this a small answer waits for a delayed ACK.
    m_server->set_tcp_nodelay(true);
    // Address reuse without port sharing: a second host on the same port must fail to bind, not split the
    // requests with the first.
    m_server->set_socket_options([](int sock) {
        int yes = 1;
        setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    });
    m_server->set_pre_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
        // Answers go uncompressed: the library compresses with brotli at its highest quality, which takes
        // longer than sending the bytes over loopback or a LAN (600 ms for 2,000 stations).
        const_cast<httplib::Request&>(req).headers.erase("Accept-Encoding");
        // This runs before any route is looked up, so routes need no checks of their own. Handled
        // stops the request with the answer Guard has written.
        return Guard(req, res) ? httplib::Server::HandlerResponse::Unhandled
                               : httplib::Server::HandlerResponse::Handled;
    });
    m_server->set_error_handler(
        httplib::Server::HandlerWithResponse([this](const httplib::Request&, httplib::Response& res) {
            // Leaves answers that already have a body, such as those of SendError, as they are.
            // What remains are refusals by the library itself, which get the same JSON form here.
            if (!res.body.empty())
                return httplib::Server::HandlerResponse::Unhandled;
            if (res.status == 413)
                SendError(res, 413, "request body over " + std::to_string(m_options.maxBodyBytes) + " bytes");
            else if (res.status == 404)
                SendError(res, 404, "not found");
            else
                SendError(res, res.status, "request refused (HTTP " + std::to_string(res.status) + ")");
            return httplib::Server::HandlerResponse::Handled;
        }));
    // The handlers must be in place before the thread below starts to accept.
    Routes();

    // Stop leaves this set, so it is cleared to allow another Start; otherwise each stream would
    // end on its first turn.
    m_stopping = false;
    if (addr->port == 0) {
        // Port 0 lets the system choose. The chosen port is kept in m_port, as the configured
        // address does not tell it.
        m_port = m_server->bind_to_any_port(addr->host);
        if (m_port <= 0)
            throw std::runtime_error("cannot listen on " + m_options.listen + ": " + BindFailure(*addr));
    } else {
        if (!m_server->bind_to_port(addr->host, addr->port))
            throw std::runtime_error("cannot listen on " + m_options.listen + ": " + BindFailure(*addr));
        m_port = addr->port;
    }
    // Cleared before the thread starts, because the thread may set it at once. It lets the wait
    // below end when listening fails before is_running was ever seen true.
    m_listenEnded = false;
    m_thread = std::thread([this] {
        m_server->listen_after_bind();
        m_listenEnded = true;
    });
    // A stop before the accept loop runs would not reach it, so Start returns once it runs.
    while (!m_server->is_running() && !m_listenEnded) std::this_thread::sleep_for(1ms);
}

void ApiServer::Stop() {
    // Makes a second call harmless, such as the destructor's after an explicit Stop.
    if (!m_server)
        return;
    // Set before the library is told to stop: the streams see it on their next turn and leave
    // their workers, without which the join below would keep waiting for them.
    m_stopping = true;
    m_server->stop();
    if (m_thread.joinable())
        m_thread.join();
    // Only after the join, since the thread works on this object until listen_after_bind returns.
    m_server.reset();
}

// Every request: a Host we answer to, the token where one is set, and for anything that changes state a
// JSON body from the page's own origin. False when the request was answered here.
bool ApiServer::Guard(const httplib::Request& req, httplib::Response& res) {
    // Set before any check, so that refusals carry these headers as well.
    res.set_header("X-Content-Type-Options", "nosniff");
    res.set_header("Content-Security-Policy", kCsp);
    res.set_header("Referrer-Policy", "no-referrer");
    res.set_header("X-Frame-Options", "DENY");
    const bool api = IsApiPath(req.path);
    if (api)
        res.set_header("Cache-Control", "no-store");

    const std::string host = req.get_header_value("Host");
    // Applies to page files as much as to the API. A page under some other name that resolves to
    // this address is refused, because the browser sends that name as Host.
    if (!HostAllowed(host, m_options.allowedHosts)) {
        ++m_refused;
        SendError(res, 403, "host not allowed: name it in allowed_hosts to use it");
        return false;
    }
    // Asked for on API paths only; page files are served without it. With no token configured the
    // check is skipped, which Start permits on a loopback address only.
    if (api && !m_token.empty() && !SameToken(BearerToken(req.get_header_value("Authorization")), m_token)) {
        ++m_refused;
        res.set_header("WWW-Authenticate", "Bearer");
        SendError(res, 401, "a bearer token is required");
        return false;
    }
    // GET and HEAD pass here, so a route that changes something must not be registered for them.
    // An HTML form cannot send this content type, and a script on another site has to ask first
    // with OPTIONS, which is stopped by the same test.
    if (req.method != "GET" && req.method != "HEAD") {
        if (!IsJsonContentType(req.get_header_value("Content-Type"))) {
            ++m_refused;
            SendError(res, 403, "requests that change something must carry Content-Type: application/json");
            return false;
        }
        // A request without Origin passes, since command line tools and scripts do not send one;
        // browsers do with a POST.
        if (req.has_header("Origin") && !IsOwnOrigin(req.get_header_value("Origin"), host)) {
            ++m_refused;
            SendError(res, 403, "cross-site request refused");
            return false;
        }
    }
    return true;
}

void ApiServer::Routes() {
    // The library tries routes in the order they are registered, so the catch-all at the end must
    // stay last. The helper lambdas are captured by value because the handlers outlive this
    // function.
    auto& s = *m_server;
    // Looks the store up on each request and turns a missing one into a 503, so the handlers can
    // use a reference without a test.
    auto needStore = [this]() -> store::IStore& {
        store::IStore* st = m_view.Store();
        if (!st)
            throw Unavailable("the host runs without a store");
        return *st;
    };
    auto stationExists = [this](int no) {
        const auto all = m_view.Stations();
        auto it = std::find_if(all.begin(), all.end(), [no](const StationInfo& x) { return x.number == no; });
        if (it == all.end())
            throw NotFound("no station " + std::to_string(no));
        // Returned as a copy, since the snapshot it was found in ends with this call.
        return *it;
    };

    s.Get("/api/channels", Guarded([this](const httplib::Request& req, httplib::Response& res) {
              auto channels = m_view.Channels();
              std::sort(channels.begin(), channels.end(),
                        [](const ChannelInfo& a, const ChannelInfo& b) { return a.number < b.number; });
              SendRows(req, res, ToArray(channels), "channels");
          }));
    s.Get("/api/stations", Guarded([this](const httplib::Request& req, httplib::Response& res) {
              // Only channel and limit have an effect here, but a malformed value in another known
              // parameter is still refused.
              const Query q = ParseQuery(req);
              auto stations = m_view.Stations();
              std::sort(stations.begin(), stations.end(),
                        [](const StationInfo& a, const StationInfo& b) { return a.number < b.number; });
              // The array is written as text straight away, without a JSON object for each
              // station, which spares time on a large table.
              std::string body = "[";
              int n = 0;
              for (const auto& st : stations) {
                  if (q.channel && st.channel != *q.channel)
                      continue;
                  // n counts the stations that passed the channel filter, not those looked at.
                  // With limit 2 the third match finds n at 2 and ends the loop. After the
                  // increment n is 1 for the first one written, so only later ones get a comma
                  // before them.
                  if (n++ >= q.limit)
                      break;
                  if (n > 1)
                      body += ',';
                  AppendJson(body, st);
              }
              body += ']';
              // CSV needs objects to take columns from, so the text is parsed back. An unknown
              // format comes this way too, and SendRows refuses it.
              if (req.has_param("format") && req.get_param_value("format") != "json")
                  SendRows(req, res, Json::parse(body), "stations");
              else
                  res.set_content(std::move(body), "application/json");
          }));
    s.Get(R"(/api/stations/(\d{1,9}))",
          Guarded([stationExists](const httplib::Request& req, httplib::Response& res) {
              // The pattern allows nine digits at most, so stoi cannot overflow. A longer number
              // matches no station route and ends as a 404 in the catch-all.
              SendJson(res, 200, ToJson(stationExists(std::stoi(req.matches[1]))));
          }));
    auto values = [this, needStore](const httplib::Request& req, httplib::Response& res,
                                    std::optional<int> no) {
        const Query q = ParseQuery(req);
        store::Filter f = ToFilter(q);
        // ToFilter has put from and to on the UTC bounds. These have to be cleared, or the query
        // would be narrowed by both kinds of time.
        f.fromUtcMs.reset();  // values go by the time they describe
        f.toUtcMs.reset();
        f.fromObserved = ObservedParam(req, "from");
        f.toObserved = ObservedParam(req, "to");
        // The number in the path replaces any station parameter.
        if (no)
            f.stationNo = no;
        if (req.has_param("station_address"))
            f.stationAddress = req.get_param_value("station_address");
        if (req.has_param("element"))
            f.element = req.get_param_value("element");
        SendStored(req, res, needStore().Values(f), "values");
    };
    s.Get(R"(/api/stations/(\d{1,9})/values)",
          Guarded([values, stationExists](const httplib::Request& req, httplib::Response& res) {
              const int no = std::stoi(req.matches[1]);
              // Called for its exception only: an unknown station gives 404, while a known one
              // without values gives an empty list.
              stationExists(no);
              values(req, res, no);
          }));
    s.Get("/api/values", Guarded([values](const httplib::Request& req, httplib::Response& res) {
              values(req, res, std::nullopt);
          }));
    s.Get("/api/messages", Guarded([needStore](const httplib::Request& req, httplib::Response& res) {
              SendStored(req, res, needStore().Messages(ToFilter(ParseQuery(req))), "messages");
          }));
    // The stored channel events; /api/events below is the live stream.
    s.Get("/api/channel_events", Guarded([needStore](const httplib::Request& req, httplib::Response& res) {
              SendStored(req, res, needStore().Events(ToFilter(ParseQuery(req))), "events");
          }));
    s.Get("/api/commands", Guarded([needStore](const httplib::Request& req, httplib::Response& res) {
              SendStored(req, res, needStore().Commands(ToFilter(ParseQuery(req))), "commands");
          }));
    s.Get(R"(/api/commands/([A-Za-z0-9_.:-]{1,80}))",
          Guarded([needStore](const httplib::Request& req, httplib::Response& res) {
              // The id in the path is the one PostCommand gave out in its Location header.
              // Characters outside the pattern, or more than 80 of them, lead to the catch-all and
              // a 404.
              auto row = needStore().Command(req.matches[1]);
              if (!row)
                  throw NotFound("no command " + std::string(req.matches[1]));
              SendJson(res, 200, ToJson(*row));
          }));
    s.Post("/api/commands",
           Guarded([this](const httplib::Request& req, httplib::Response& res) { PostCommand(req, res); }));
    // Registered without Guarded: ServeEvents writes its own refusal and StartAtNow handles store
    // errors itself.
    s.Get("/api/events",
          [this](const httplib::Request& req, httplib::Response& res) { ServeEvents(req, res); });
    s.Get("/metrics", Guarded([this](const httplib::Request&, httplib::Response& res) {
              res.set_content(Metrics(), "text/plain; version=0.0.4; charset=utf-8");
          }));
    // The last part of the path names the CSV file: "/api/alarms" would give alarms.csv. The
    // function gets the parsed query and has to apply the limit and filters itself, as SendRows
    // does not cut the rows.
    for (const auto& [path, fn] : m_collections)
        s.Get(path, Guarded([fn, name = path.substr(path.rfind('/') + 1)](const httplib::Request& req,
                                                                          httplib::Response& res) {
                  SendRows(req, res, fn(ParseQuery(req)), name);
              }));
    // Everything not matched above, including unknown API paths, which ServeStatic answers with a
    // JSON 404.
    s.Get(".*", [this](const httplib::Request& req, httplib::Response& res) { ServeStatic(req, res); });
}

void ApiServer::PostCommand(const httplib::Request& req, httplib::Response& res) {
    Json body;
    try {
        // Caught here because Guarded would report a parse error as 500, though the fault lies
        // with the request.
        body = Json::parse(req.body);
    } catch (const Json::parse_error& e) {
        throw BadRequest(std::string("bad JSON: ") + e.what());
    }
    if (!body.is_object())
        throw BadRequest("the body must be an object {\"station\": N, \"text\": \"...\"}");
    auto station = body.find("station");
    // Strings and fractions such as "3" or 3.5 are refused. The range is tested on 64 bits before
    // the value is narrowed to int below.
    if (station == body.end() || !station->is_number_integer() || station->get<int64_t>() < 0 ||
        station->get<int64_t>() > INT32_MAX)
        throw BadRequest("station must be a station number");
    auto text = body.find("text");
    if (text == body.end() || !text->is_string() || text->get<std::string>().empty())
        throw BadRequest("text must be the command's text");
    // Browsers send Origin with a POST, which tells the page from other programs. This is only a
    // note on who asked; Guard has already compared the origin.
    const std::string origin = (req.has_header("Origin") ? "page " : "api ") + req.remote_addr;
    const CommandAnswer a = m_view.QueueCommand(station->get<int>(), text->get<std::string>(), origin);
    // There is no default, so a status outside the three falls through to the exception at the end
    // and gives a 500.
    switch (a.status) {
        case CommandAnswer::kQueued:
            // The client can follow the command's progress at this address.
            res.set_header("Location", "/api/commands/" + a.id);
            SendJson(res, 201, Json{{"id", a.id}, {"state", "queued"}});
            return;
        case CommandAnswer::kUnknownStation:
            throw NotFound(a.reason.empty() ? "no station " + std::to_string(station->get<int>()) : a.reason);
        case CommandAnswer::kRefused:
            throw BadRequest(a.reason);
    }
    throw std::runtime_error("the host gave no answer for the command");
}

void ApiServer::ServeEvents(const httplib::Request& req, httplib::Response& res) {
    // Takes a place by compare and exchange. When another request changes the count in between,
    // open is reloaded and the limit tested again; a separate test and increment could let two
    // requests take the last place.
    int open = m_streams.load();
    do {
        if (open >= m_options.maxStreams) {
            res.set_header("Retry-After", "5");
            SendError(res, 503,
                      "too many event streams (at most " + std::to_string(m_options.maxStreams) + ")");
            return;
        }
    } while (!m_streams.compare_exchange_weak(open, open + 1));
    // From here on the place belongs to the stream, whose destructor returns it.
    auto stream = std::make_shared<Stream>(*this, m_hub.Subscribe());
    // Subscribed first, so nothing published while the stream finds its start is missed.
    if (auto c = Cursor::Parse(req.get_header_value("Last-Event-ID"))) {
        // The replay itself waits for the first Pump. An id that cannot be parsed counts as none,
        // and the stream starts at the present.
        stream->cursor = *c;
        stream->resume = true;
    } else {
        stream->StartAtNow();
    }
    res.set_header("Cache-Control", "no-store");
    // The lambda holds the only lasting reference to the stream, so the subscription and the place
    // are released when the library drops the response.
    res.set_chunked_content_provider(
        "text/event-stream", [stream](size_t, httplib::DataSink& sink) { return stream->Pump(sink); });
}

void ApiServer::ServeStatic(const httplib::Request& req, httplib::Response& res) {
    std::optional<PageFile> file;
    // API paths are kept from the page function, so a mistyped one gives an error and not a page.
    // PlainPath runs before the function is called, so it does not see "..", empty segments or odd
    // characters.
    if (!IsApiPath(req.path) && m_options.page && (req.path == "/" || PlainPath(req.path)))
        file = m_options.page(req.path);
    if (!file) {
        SendError(res, 404, "not found");
        return;
    }
    // The browser may keep the file but has to ask again before using it, so an updated page is
    // picked up.
    res.set_header("Cache-Control", "no-cache");
    for (const auto& [key, value] : file->headers) {
        // set_header adds to the headers instead of replacing, so the old value is removed first.
        // A page file can in this way override what Guard has set, such as the content policy.
        res.headers.erase(key);
        res.set_header(key, value);
    }
    res.set_content(std::move(file->body), file->mime);
}

std::string ApiServer::Metrics() const {
    // One snapshot serves all the families, so their samples describe the same moment.
    const auto channels = m_view.Channels();
    std::ostringstream out;
    // Writes one metric with a sample for each channel. The format wants the samples of a metric
    // together under their HELP and TYPE lines, hence a pass over the channels for each metric and
    // not the other way round.
    auto family = [&](const char* name, const char* type, const char* help, auto value) {
        out << "# HELP " << name << ' ' << help << "\n# TYPE " << name << ' ' << type << '\n';
        for (const auto& c : channels)
            out << name << "{channel=\"" << c.number << "\",name=\"" << LabelText(c.name) << "\"} "
                << value(c) << '\n';
    };
    family("beidou_messages_total", "counter", "Station messages received.",
           [](const ChannelInfo& c) { return c.messages; });
    family("beidou_values_total", "counter", "Values booked from station messages.",
           [](const ChannelInfo& c) { return c.values; });
    family("beidou_received_bytes_total", "counter", "Bytes read from the terminal.",
           [](const ChannelInfo& c) { return c.bytesReceived; });
    family("beidou_sent_bytes_total", "counter", "Bytes written to the terminal.",
           [](const ChannelInfo& c) { return c.bytesSent; });
    family("beidou_sends_total", "counter", "Messages sent through the terminal.",
           [](const ChannelInfo& c) { return c.sends; });
    family("beidou_refusals_total", "counter", "Sends the terminal refused.",
           [](const ChannelInfo& c) { return c.refusals; });
    family("beidou_send_list_length", "gauge", "Entries waiting in the channel's send list.",
           [](const ChannelInfo& c) { return c.sendListLength; });
    family("beidou_messages_last_hour", "gauge", "Station messages in the last hour.",
           [](const ChannelInfo& c) { return c.messagesLastHour; });
    // "down" and "failed" both give 0; the difference shows only in /api/channels.
    family("beidou_channel_up", "gauge", "1 while the channel is up.",
           [](const ChannelInfo& c) { return c.state == "up" ? 1 : 0; });
    // The remaining metrics concern the whole host and carry no channel label. The refused count
    // covers what Guard turned away, not a 503 for too many streams or a 400 from a route.
    const HostCounters h = m_view.Counters();
    out << "# HELP beidou_outbox_items Records waiting to reach the store.\n# TYPE beidou_outbox_items "
           "gauge\n"
        << "beidou_outbox_items " << h.outboxItems << '\n'
        << "# HELP beidou_dropped_records_total Records the store never got.\n"
        << "# TYPE beidou_dropped_records_total counter\nbeidou_dropped_records_total " << h.droppedRecords
        << '\n'
        << "# HELP beidou_http_streams Open event streams.\n# TYPE beidou_http_streams gauge\n"
        << "beidou_http_streams " << m_streams.load() << '\n'
        << "# HELP beidou_http_refused_total Requests refused by the request checks.\n"
        << "# TYPE beidou_http_refused_total counter\nbeidou_http_refused_total " << m_refused.load() << '\n';
    return out.str();
}

}  // namespace http
