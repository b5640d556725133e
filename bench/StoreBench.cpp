// The store through its interface: messages and values per second in batches and one per transaction, for
// SQLite and PostgreSQL, and one station's day among 10 million stored values.
// Data goes into VRX_BENCH_DIR (default: a folder under the system's temporary folder); PostgreSQL runs on a
// private server of scripts/pg-test-server.sh unless VRX_BENCH_PG names a URI.
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <stdexcept>

#include "host/store/Store.h"

namespace {

using namespace store;
namespace fs = std::filesystem;

// Milliseconds since 1970, which is 2026-05-28 20:26:40 UTC.
constexpr int64_t kT0 = 1'780'000'000'000;

// An empty variable counts as unset. The folder is created with its parents if missing, and a
// failure to do so throws.
fs::path BenchDir() {
    const char* env = std::getenv("VRX_BENCH_DIR");
    fs::path dir = env && *env ? fs::path(env) : fs::temp_directory_path() / "vrx-store-bench";
    fs::create_directories(dir);
    return dir;
}

// A station report of about the size of a hydrological message, with n values.
std::pair<MessageIn, std::vector<ValueIn>> Report(int64_t n, int values) {
    // Derived from n throughout: the same n gives the same report, and different n differ in uid
    // and protocolKey, so the store has no reason to take one for a duplicate.
    MessageIn m;
    m.received = {kT0 + n * 1000, 480};
    m.channelNo = 1;
    m.channelName = "BD1";
    m.terminalType = 3;
    m.ownAddress = "234567";
    m.sender = std::to_string(300000 + n % 500);
    m.header = "$TXXX";
    m.bytes.resize(64);
    // The eight bytes of n are repeated over the 64, and the XOR with i makes the repeats differ.
    // For n = 258, byte 0 is 2 and byte 8 is 10. The shift stays at 56 or less, within the width
    // of n.
    for (size_t i = 0; i < m.bytes.size(); ++i) m.bytes[i] = static_cast<uint8_t>((n >> (8 * (i % 8))) ^ i);
    m.protocol = "SL651";
    m.stationNo = static_cast<int>(n % 500) + 1;
    m.stationAddress = "00" + m.sender + "00";
    m.protocolKey = m.stationAddress + "/32/" + std::to_string(n);
    m.uid = "b" + std::to_string(n);
    // With values = 0 the list is empty and the report is a bare message, as some of the batch
    // runs want it.
    std::vector<ValueIn> vs(values);
    for (int k = 0; k < values; ++k) {
        auto& v = vs[k];
        v.stationNo = m.stationNo;
        v.stationAddress = m.stationAddress;
        v.element = "3" + std::to_string(k);
        v.elementName = "element";
        // Adding 10 keeps hour and minute at two digits. The trailing n keeps the text unique:
        // without it a station's time would repeat after 3500 reports. For n = 15 it reads
        // "2026-05-28 11:25:00 15".
        v.observedAt = "2026-05-28 " + std::to_string(10 + n % 14) + ":" + std::to_string(10 + n % 50) +
                       ":00 " + std::to_string(n);
        v.value = std::to_string(n % 1000) + ".25";
        v.unit = "m";
    }
    return {m, vs};
}

std::string PostgresUri() {
    // Runs on the first call, so a run limited to SQLite starts no server. If it throws, the
    // static stays unset and the next call tries again.
    static std::string uri = [] {
        if (const char* env = std::getenv("VRX_BENCH_PG"); env && *env)
            return std::string(env);
        const std::string dir = (BenchDir() / "pg").string();
        const std::string cmd = std::string("bash '") + VRX_PG_SCRIPT + "' start '" + dir + "' >/dev/null";
        if (std::system(cmd.c_str()) != 0)
            throw std::runtime_error("cannot start the PostgreSQL bench server");
        // Registered after a successful start and not for a URI from the environment, so a server
        // that was already there is left running. The lambda must capture nothing to fit atexit,
        // hence the path is worked out again.
        std::atexit([] {
            const std::string stop =
                std::string("bash '") + VRX_PG_SCRIPT + "' stop '" + (BenchDir() / "pg").string() + "'";
            (void)!std::system(stop.c_str());
        });
        // A host that begins with a slash is taken by libpq as the folder of a Unix socket, so no
        // TCP port is involved.
        return "postgresql:///postgres?host=" + dir + "&user=postgres";
    }();
    return uri;
}

// A fresh, empty store of the engine for one run.
std::unique_ptr<IStore> Fresh(bool postgres) {
    // Shared by both engines and counted up per call, so stores opened in one process do not meet
    // under the same name.
    static int n = 0;
    if (postgres) {
        auto st = OpenStore(PostgresUri());
        st.reset();
        // The process number keeps runs apart on a server that outlives them: process 4321 starts
        // with bench4321_0.
        const std::string schema = "bench" + std::to_string(getpid()) + "_" + std::to_string(n++);
        const std::string cmd =
            "psql -q '" + PostgresUri() + "' -c 'CREATE SCHEMA " + schema + "' >/dev/null";
        if (std::system(cmd.c_str()) != 0)
            throw std::runtime_error("psql failed");
        // %3D is an encoded equals sign inside the options value. The search path makes table
        // names without a schema resolve in the new one.
        return OpenStore(PostgresUri() + "&options=-csearch_path%3D" + schema);
    }
    const fs::path file = BenchDir() / ("bench-" + std::to_string(n++) + ".db");
    // The file name carries no process number, so an earlier run may have left it. The -wal and
    // -shm files go too, since SQLite would pair an old log with the new database. Removing a
    // missing file is no error.
    for (const char* ext : {"", "-wal", "-shm"}) fs::remove(file.string() + ext);
    return OpenStore("sqlite:" + file.string());
}

// The first argument is the values per message, the second the messages per batch. Building the
// reports happens with the timer paused, so the time is that of PutMessages and the check after
// it.
void Batches(benchmark::State& state, bool postgres) {
    const int values = static_cast<int>(state.range(0));
    const int batchSize = static_cast<int>(state.range(1));
    auto st = Fresh(postgres);
    // Runs on across iterations; starting again at 0 would send reports the store already holds.
    int64_t n = 0;
    for (auto _ : state) {
        state.PauseTiming();
        std::vector<std::pair<MessageIn, std::vector<ValueIn>>> batch;
        for (int i = 0; i < batchSize; ++i) batch.push_back(Report(n++, values));
        state.ResumeTiming();
        auto results = st->PutMessages(batch);
        if (results.size() != batch.size() || results.back().duplicate)
            state.SkipWithError("not every message was stored");
    }
    // kIsRate divides by the measured time. The registrations choose wall time, because waiting
    // for the disk or the PostgreSQL server uses no CPU time in this process.
    state.counters["msgs/s"] = benchmark::Counter(static_cast<double>(n), benchmark::Counter::kIsRate);
    state.counters["values/s"] =
        benchmark::Counter(static_cast<double>(n * values), benchmark::Counter::kIsRate);
}

// Four values per message, as in the {4, 1000} batches, so the two can be compared for the cost of
// a transaction per message.
void OnePerTransaction(benchmark::State& state, bool postgres) {
    auto st = Fresh(postgres);
    int64_t n = 0;
    for (auto _ : state) {
        state.PauseTiming();
        auto r = Report(n++, 4);
        state.ResumeTiming();
        if (st->PutMessage(r.first, r.second).duplicate)
            state.SkipWithError("a message was taken as a duplicate");
    }
    state.counters["msgs/s"] = benchmark::Counter(static_cast<double>(n), benchmark::Counter::kIsRate);
}

void BM_SqliteBatches(benchmark::State& s) {
    Batches(s, false);
}
void BM_PostgresBatches(benchmark::State& s) {
    Batches(s, true);
}
void BM_SqliteOnePerTransaction(benchmark::State& s) {
    OnePerTransaction(s, false);
}
void BM_PostgresOnePerTransaction(benchmark::State& s) {
    OnePerTransaction(s, true);
}
// With 0 values the runs measure message rows alone and values/s shows 0.
BENCHMARK(BM_SqliteBatches)
    ->Args({0, 1000})
    ->Args({0, 10000})
    ->Args({4, 1000})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(BM_PostgresBatches)->Args({0, 1000})->Args({4, 1000})->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_SqliteOnePerTransaction)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_PostgresOnePerTransaction)->Unit(benchmark::kMicrosecond)->UseRealTime();

constexpr int kStations = 500;
constexpr int kElements = 4;
constexpr int kSlots = 5000;  // five-minute observations: 17 days per station
// 500 * 4 * 5000 = 10,000,000, the count behind the benchmark's name.
constexpr int64_t kValues = int64_t{kStations} * kElements * kSlots;

// Slot 288 is the next midnight, 2026-05-29 00:00:00. gmtime_r keeps the time zone of the machine
// out of the text.
std::string Observed(int slot) {
    const int64_t t = 1'779'926'400 + int64_t{slot} * 300;  // 2026-05-28 00:00:00 as the station's clock
    const time_t tt = static_cast<time_t>(t);
    tm parts{};
    gmtime_r(&tt, &parts);
    char buf[24];
    std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &parts);
    return buf;
}

// 10 million values in the store's own schema, made once and kept in the bench folder. They are written
// with SQL directly: through the interface this would take minutes and measure nothing new.
std::string TenMillionValues() {
    const fs::path file = BenchDir() / "values-10m.db";
    const std::string url = "sqlite:" + file.string();
    // One row is proof enough of a complete file: the fill below is a single transaction, so an
    // interrupted one leaves no rows and is made anew.
    if (fs::exists(file)) {
        Filter f;
        f.limit = 1;
        if (!OpenStore(url)->Values(f).empty())
            return url;
    }
    for (const char* ext : {"", "-wal", "-shm"}) fs::remove(file.string() + ext);
    // Opened to create the tables; the returned store is destroyed at the end of the statement,
    // before the direct connection opens.
    OpenStore(url);
    sqlite3* db = nullptr;
    sqlite3_open(file.c_str(), &db);
    sqlite3_exec(db, "PRAGMA synchronous = OFF; BEGIN", nullptr, nullptr, nullptr);
    sqlite3_stmt* st = nullptr;
    // Tied to the store's table: a change of its columns must be followed here. The eight question
    // marks are bound by number, 1 to 8, in the loop below.
    sqlite3_prepare_v2(
        db,
        "INSERT INTO station_values (message_id, station_no, station_address, station_key, element, "
        "element_name, observed_at, value, unit, flags, revision, received_ms, received_offset, "
        "channel_no) VALUES (?, ?, ?, ?, ?, 'element', ?, ?, 'm', '', 0, ?, 480, 1)",
        -1, &st, nullptr);
    int64_t message = 0;
    // Slots outside, stations inside: neighbouring rows belong to different stations, so one
    // station's day is scattered through the table, and finding it is the work being measured.
    for (int slot = 0; slot < kSlots; ++slot) {
        const std::string observed = Observed(slot);
        for (int station = 1; station <= kStations; ++station) {
            const std::string address = std::to_string(1000000000LL + station);
            ++message;
            for (int e = 0; e < kElements; ++e) {
                const std::string element = "3" + std::to_string(e);
                const std::string value = std::to_string((slot * 7 + station) % 1000) + ".25";
                // SQLite refuses new bindings on a statement that has been stepped until it is
                // reset.
                sqlite3_reset(st);
                sqlite3_bind_int64(st, 1, message);
                sqlite3_bind_int(st, 2, station);
                sqlite3_bind_text(st, 3, address.c_str(), -1, SQLITE_TRANSIENT);
                sqlite3_bind_text(st, 4, address.c_str(), -1, SQLITE_TRANSIENT);
                sqlite3_bind_text(st, 5, element.c_str(), -1, SQLITE_TRANSIENT);
                sqlite3_bind_text(st, 6, observed.c_str(), -1, SQLITE_TRANSIENT);
                sqlite3_bind_text(st, 7, value.c_str(), -1, SQLITE_TRANSIENT);
                sqlite3_bind_int64(st, 8, kT0 + slot * 300000LL);
                sqlite3_step(st);
            }
        }
    }
    // Comes before the close, which SQLite refuses while a statement is still open.
    sqlite3_finalize(st);
    sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
    sqlite3_close(db);
    return url;
}

void BM_SqliteOneStationsDayAmong10MValues(benchmark::State& state) {
    // The file is made or found before the loop, so its creation is not part of the measured time.
    auto st = OpenStore(TenMillionValues());
    Filter f;
    f.stationNo = 123;
    f.fromObserved = "2026-06-03 00:00:00";
    // The end has to be exclusive for the check below: a day is slots 1728 to 2015, 288 * 4 = 1152
    // rows, and counting the next midnight too would give 1156.
    f.toObserved = "2026-06-04 00:00:00";
    // Far above the 1152 rows expected, so the limit does not cut the result.
    f.limit = 100000;
    f.newestFirst = false;
    size_t rows = 0;
    for (auto _ : state) {
        rows = st->Values(f).size();
        if (rows != 288 * kElements)
            state.SkipWithError("the day does not hold 288 observations of each element");
    }
    state.counters["rows"] = static_cast<double>(rows);
    state.counters["stored"] = static_cast<double>(kValues);
}
BENCHMARK(BM_SqliteOneStationsDayAmong10MValues)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
