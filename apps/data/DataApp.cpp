// beidou-data: argument parsing, the store's queries and their tables.
#include "apps/data/DataApp.h"

#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <map>
#include <memory>
#include <optional>

#include "host/alarms/Rain.h"
#include "host/config/Config.h"
#include "host/export/Export.h"
#include "host/store/Store.h"

#ifndef VRX_VERSION
// Turns a command line into one query, prune or backup against the centre's store. Parse sorts the
// words into Args and checks which options go with which command; CDataTool then converts the
// values in Prepare, opens the store and runs the command in Execute. The queries for messages,
// values, commands and events share one filter that Prepare fills. Query results become a table
// written in the chosen format, while prune and backup print a single line. Bad arguments or a bad
// configuration end with status 2 before the store is opened, store errors with status 1.
#define VRX_VERSION "0"
#endif

namespace {

constexpr const char kDefaultStore[] = "beidou.db";
// The installed host's configuration, read when neither --store nor --config is given.
constexpr const char kSystemConfig[] = "/etc/vrxbeidou/beidou-host.toml";

// The system-wide configuration ($BEIDOU_CONFIG names another), or empty when there is none to read.
std::string SystemConfig() {
    // An empty $BEIDOU_CONFIG counts as unset. A set one replaces the system path altogether: when
    // its file is missing the result is empty, and the system file is not tried.
    const char* env = std::getenv("BEIDOU_CONFIG");
    const std::string path = env && *env ? env : kSystemConfig;
    struct stat st {};
    return stat(path.c_str(), &st) == 0 ? path : std::string();
}

// These rules are written out by hand, while ValueOptions, Commands and the checks at the end of
// Parse enforce them, so a new option or command has to be added in both places.
const char kUsage[] = R"(usage: beidou-data [options] COMMAND [command options]

Reads the centre's record.

  stations                   every station heard or configured: last heard, messages and values today,
                             silent for
  messages [--station N] [--from T] [--to T] [--channel N]
                             messages by receive time
  values [--station N] [--element E] [--from T] [--to T]
                             values by observation time
  commands [--station N] [--from T] [--to T]
  events [--channel N] [--from T] [--to T]
  rain --hourly|--daily [--station N] [--from T] [--to T]
                             rainfall totals per local hour or hydrological day (from [rain]
                             day_start_hour of --config, 08:00 by default), per station and the
                             network's mean; the last day (hourly) or week (daily) by default
  prune --keep-days N        deletes what is older than N days
  backup FILE                a consistent copy of an SQLite store, also while the host runs

Options:
  --store URL                sqlite:PATH, PATH or postgresql://... (default: the store of the configuration,
                             else beidou.db here)
  --config FILE              the host's configuration file: its store and its stations (default: the
                             installed /etc/vrxbeidou/beidou-host.toml when present; $BEIDOU_CONFIG
                             names another)
  --format table|csv|json    default: table on a terminal, csv otherwise
  --bom                      CSV starts with a byte-order mark (for spreadsheets that want one)
  --limit N                  at most N rows
  --help, --version

Times T: YYYY-MM-DD, YYYY-MM-DD HH:MM or YYYY-MM-DD HH:MM:SS, local time unless followed by Z or an offset
such as +08:00; --to is exclusive.
)";

// Filled by Parse with the values still as raw text; Prepare converts them and checks their
// ranges.
struct Args {
    std::string command;
    std::vector<std::string> positional;
    // Keyed by the option name without its dashes. A repeated option overwrites the earlier one,
    // so the last wins.
    std::map<std::string, std::string> values;
    bool bBom = false;
    std::string rainPeriod;  // --hourly or --daily
};

// Accepts a whole decimal number in lo..hi and leaves out untouched on failure. With 1..999999,
// "12x" fails because end stops at the x, and "0" fails the range check.
bool ToNumber(const std::string& s, long lo, long hi, long& out) {
    if (s.empty())
        return false;
    // strtol reports overflow through errno but does not clear it on success, so a stale value
    // would reject a good number.
    errno = 0;
    char* end = nullptr;
    const long v = std::strtol(s.c_str(), &end, 10);
    if (errno || *end || v < lo || v > hi)
        return false;
    out = v;
    return true;
}

// Options taking a value, and which commands take each.
const std::map<std::string, std::vector<std::string>>& ValueOptions() {
    // An empty list means that the option goes with every command. Parse uses the table twice: a
    // name that is absent is an unknown option, and the list is compared with the command once
    // that is known.
    static const std::map<std::string, std::vector<std::string>> m = {
        {"store", {}},
        {"config", {}},
        {"format", {}},
        {"limit", {}},
        {"station", {"messages", "values", "commands", "rain"}},
        {"element", {"values"}},
        {"channel", {"messages", "events"}},
        {"from", {"messages", "values", "commands", "events", "rain"}},
        {"to", {"messages", "values", "commands", "events", "rain"}},
        {"keep-days", {"prune"}},
    };
    return m;
}

const std::vector<std::string>& Commands() {
    // Parse accepts only these words. Each also needs its branch in Execute, where a word without
    // one would fall through and write a table nobody filled.
    static const std::vector<std::string> v = {"stations", "messages", "values", "commands",
                                               "events",   "rain",     "prune",  "backup"};
    return v;
}

// Returns "" when fine, else the error line; "help" / "version" for those flags.
std::string Parse(const std::vector<std::string>& in, Args& a) {
    // --help and --version end the parsing as soon as they are reached, even without a command,
    // but an error in an earlier argument is returned first.
    for (size_t i = 0; i < in.size(); ++i) {
        const std::string& s = in[i];
        if (s == "--help" || s == "-h")
            return "help";
        if (s == "--version")
            return "version";
        if (s == "--bom") {
            a.bBom = true;
            continue;
        }
        if (s == "--hourly" || s == "--daily") {
            // Repeating the same period is accepted; only two different ones clash.
            if (!a.rainPeriod.empty() && a.rainPeriod != s.substr(2))
                return "--hourly and --daily do not go together";
            a.rainPeriod = s.substr(2);
            continue;
        }
        if (s.rfind("--", 0) == 0) {
            std::string name = s.substr(2), value;
            // The split is at the first '=', so "--limit=5" gives limit and 5, and a value may
            // itself contain '='.
            const size_t eq = name.find('=');
            const bool bInline = eq != std::string::npos;
            if (bInline) {
                value = name.substr(eq + 1);
                name = name.substr(0, eq);
            }
            if (!ValueOptions().count(name))
                return "unknown option --" + name;
            if (!bInline) {
                if (i + 1 >= in.size())
                    return "--" + name + " needs a value";
                // The next word is taken as it is, even when it starts with dashes, and ++i keeps
                // the loop from reading it again as an argument.
                value = in[++i];
            }
            a.values[name] = value;
            continue;
        }
        // The first word that is not an option is the command, wherever it stands among the
        // options; later ones are positional.
        if (a.command.empty()) {
            bool bKnown = false;
            for (const auto& c : Commands()) bKnown = bKnown || c == s;
            if (!bKnown)
                return "unknown command '" + s + "'";
            a.command = s;
        } else {
            a.positional.push_back(s);
        }
    }
    if (a.command.empty())
        return "no command given";
    // This waits until the loop is done because options may precede the command: in "--channel 1
    // values" the clash shows only once values has been read. at() finds every name, since the
    // loop stored only names from the table.
    for (const auto& [name, value] : a.values) {
        const auto& allowed = ValueOptions().at(name);
        bool bOk = allowed.empty();
        for (const auto& c : allowed) bOk = bOk || c == a.command;
        if (!bOk)
            return "--" + name + " does not go with " + a.command;
    }
    if (a.command == "backup" && a.positional.size() != 1)
        return "backup needs one FILE";
    if (a.command != "backup" && !a.positional.empty())
        return "unexpected argument '" + a.positional.front() + "'";
    if (a.command == "prune" && !a.values.count("keep-days"))
        return "prune needs --keep-days N";
    if (a.command == "rain" && a.rainPeriod.empty())
        return "rain needs --hourly or --daily";
    if (a.command != "rain" && !a.rainPeriod.empty())
        return "--" + a.rainPeriod + " goes with rain only";
    return {};
}

int64_t NowMs() {
    using namespace std::chrono;
    return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

// The local midnight that began today.
int64_t TodayStartMs(int64_t nowMs) {
    // The first ten characters of the local time, YYYY-MM-DD, are parsed back as local midnight.
    // The result is dereferenced unchecked, so CivilText must keep starting with a date that
    // ParseTimeArg accepts.
    const std::string today = exporter::CivilText(nowMs, exporter::LocalOffsetMin(nowMs)).substr(0, 10);
    return exporter::ParseTimeArg(today)->utcMs;
}

// Carries out one parsed command. Both streams are held by reference and must outlive the object.
class CDataTool {
public:
    CDataTool(Args a, std::ostream& out, std::ostream& err, bool bTerminal)
        : m_a(std::move(a)), m_out(out), m_err(err), m_bTerminal(bTerminal) {}

    // A non-zero status from Prepare ends the run before a store is opened. Only store::Error
    // becomes status 1 here; other exceptions pass on to the caller.
    int Run() {
        if (const int rc = Prepare())
            return rc;
        try {
            m_store = OpenStoreToRead();
            if (!m_store)
                return 1;
            return Execute();
        } catch (const store::Error& e) {
            m_err << "beidou-data: " << e.what() << "\n";
            return 1;
        }
    }

private:
    // Returns the exit status so that a check in Prepare can print its error and leave in one
    // statement.
    int Bad(const std::string& line) {
        m_err << "beidou-data: " << line << " (see --help)\n";
        return 2;
    }

    // Checks every value before the store is touched.
    int Prepare() {
        const auto& v = m_a.values;
        if (auto it = v.find("format"); it != v.end()) {
            const auto f = exporter::ParseFormat(it->second);
            if (!f)
                return Bad("bad value for --format: '" + it->second + "' (table, csv or json)");
            m_format = *f;
        } else {
            m_format = m_bTerminal ? exporter::Format::Table : exporter::Format::Csv;
        }
        long n = 0;
        if (auto it = v.find("limit"); it != v.end()) {
            if (!ToNumber(it->second, 1, INT_MAX, n))
                return Bad("bad value for --limit: '" + it->second + "'");
            m_filter.limit = static_cast<int>(n);
        } else {
            // INT_MAX stands for no limit and overrides whatever default the filter has.
            m_filter.limit = INT_MAX;
        }
        m_filter.newestFirst = false;
        if (auto it = v.find("station"); it != v.end()) {
            if (!ToNumber(it->second, 1, 999999, n))
                return Bad("bad value for --station: '" + it->second + "'");
            m_filter.stationNo = static_cast<int>(n);
        }
        if (auto it = v.find("channel"); it != v.end()) {
            // Channel 0 can be asked for, whereas station numbers start at 1.
            if (!ToNumber(it->second, 0, 65535, n))
                return Bad("bad value for --channel: '" + it->second + "'");
            m_filter.channelNo = static_cast<int>(n);
        }
        if (auto it = v.find("element"); it != v.end()) {
            if (it->second.empty())
                return Bad("--element needs a code");
            m_filter.element = it->second;
        }
        // The same two options fill different fields. For values they become local civil times
        // compared with the observation time, rain keeps them outside the filter because it works
        // out its own default range, and the other commands filter on UTC milliseconds.
        for (const char* name : {"from", "to"}) {
            auto it = v.find(name);
            if (it == v.end())
                continue;
            const auto t = exporter::ParseTimeArg(it->second);
            if (!t)
                return Bad(std::string("bad time for --") + name + ": '" + it->second +
                           "' (YYYY-MM-DD[ HH:MM[:SS]][offset])");
            const bool bFrom = name[0] == 'f';
            if (m_a.command == "values")
                (bFrom ? m_filter.fromObserved : m_filter.toObserved) = exporter::LocalCivil(*t);
            else if (m_a.command == "rain")
                (bFrom ? m_rainFrom : m_rainTo) = t->utcMs;
            else
                (bFrom ? m_filter.fromUtcMs : m_filter.toUtcMs) = t->utcMs;
        }
        if (auto it = v.find("keep-days"); it != v.end()) {
            if (!ToNumber(it->second, 1, 1000000, n))
                return Bad("bad value for --keep-days: '" + it->second + "'");
            m_nKeepDays = n;
        }
        // A --config file is loaded even next to --store: the option then decides the url, while
        // the file still supplies the stations, the password file and the rain day. The system
        // file is looked for only when both options are absent.
        std::string configFile;
        if (auto it = v.find("config"); it != v.end())
            configFile = it->second;
        else if (v.find("store") == v.end())
            configFile = SystemConfig();
        if (!configFile.empty()) {
            std::vector<config::Diag> diags;
            // Any diagnostic stops the run, even if LoadFile returned true, and only the first is
            // printed. A failure without diagnostics is reported as a file that cannot be read.
            if (!config::LoadFile(configFile, m_cfg, diags) || !diags.empty()) {
                m_err << "beidou-data: "
                      << (diags.empty() ? "cannot read " + configFile : diags[0].ToString()) << "\n";
                return 2;
            }
            m_bConfig = true;
        }
        return 0;
    }

    // Picks the url in the order --store, configuration, beidou.db in the working directory. Null
    // means that the error has already been printed, so Run only returns 1. Prune and backup come
    // through here too.
    std::unique_ptr<store::IStore> OpenStoreToRead() {
        std::string url = kDefaultStore;
        if (auto it = m_a.values.find("store"); it != m_a.values.end())
            url = it->second;
        else if (m_bConfig && !m_cfg.store.url.empty())
            url = m_cfg.store.url;
        // Whatever lacks a PostgreSQL prefix is treated as an SQLite path: "sqlite:a.db" and
        // "a.db" both look for the file a.db. A PostgreSQL url has no file to look for and skips
        // the check.
        const bool bPg = url.rfind("postgresql://", 0) == 0 || url.rfind("postgres://", 0) == 0;
        if (!bPg) {
            // Reading never creates a database: a missing file is a store that is not there.
            const std::string path = url.rfind("sqlite:", 0) == 0 ? url.substr(7) : url;
            struct stat st {};
            if (stat(path.c_str(), &st) != 0) {
                m_err << "beidou-data: no store at " << path << "\n";
                return nullptr;
            }
        }
        store::StoreOptions so;
        so.passwordFile = m_bConfig ? m_cfg.store.passwordFile : std::string();
        return store::OpenStore(url, so);
    }

    // Prune and backup return from their branches before the shared Write, so --format and --bom
    // do not affect their line.
    int Execute() {
        const std::string& c = m_a.command;
        exporter::Table t;
        if (c == "stations") {
            t = Stations();
        } else if (c == "messages") {
            t = exporter::MessagesTable(m_store->Messages(m_filter));
        } else if (c == "values") {
            t = exporter::ValuesTable(m_store->Values(m_filter));
        } else if (c == "commands") {
            t = exporter::CommandsTable(m_store->Commands(m_filter));
        } else if (c == "events") {
            t = exporter::EventsTable(m_store->Events(m_filter));
        } else if (c == "rain") {
            t = Rain();
        } else if (c == "prune") {
            // The days are counted back from this moment in steps of 24 hours, not from local
            // midnight. The LL factor keeps the product in 64 bits: the largest accepted value,
            // 1000000 days, gives 86400000000000 ms.
            const int64_t before = NowMs() - m_nKeepDays * 86400000LL;
            const int64_t n = m_store->Prune(before);
            m_out << "pruned " << n << " rows older than " << exporter::LocalText(exporter::StampAt(before))
                  << "\n";
            return 0;
        } else if (c == "backup") {
            m_store->Backup(m_a.positional[0]);
            m_out << "backup of " << m_store->Describe() << " written to " << m_a.positional[0] << "\n";
            return 0;
        }
        exporter::Write(m_out, t, m_format, m_a.bBom);
        m_out.flush();
        return 0;
    }

    // A missing start is counted back from the end, not from now, so --daily with only --to T
    // covers the seven days before T. Without a configuration the names stay empty and the day
    // starts at 8.
    exporter::Table Rain() {
        const bool bHourly = m_a.rainPeriod == "hourly";
        const int64_t to = m_rainTo.value_or(NowMs());
        const int64_t from = m_rainFrom.value_or(to - (bHourly ? 1 : 7) * 86400000LL);
        std::map<int, std::string> names;
        for (const auto& s : m_cfg.stations) names[s.number] = s.name;
        const auto totals =
            alarms::RainFromStore(*m_store, from, to, m_filter.stationNo,
                                  bHourly ? alarms::RainPeriod::kHourly : alarms::RainPeriod::kDaily,
                                  m_bConfig ? m_cfg.rain.dayStartHour : 8);
        return alarms::RainTable(totals, names);
    }

    exporter::Table Stations() {
        const int64_t now = NowMs();
        std::vector<store::StationRow> rows = m_store->Stations(TodayStartMs(now));
        // Configured stations that were never heard are listed too.
        for (const auto& s : m_cfg.stations) {
            // A station in both lists appears once, with the store's row. A row added here keeps
            // the StationRow defaults apart from its number and address.
            bool bHeard = false;
            for (const auto& r : rows) bHeard = bHeard || r.stationNo == s.number;
            if (!bHeard) {
                store::StationRow r;
                r.stationNo = s.number;
                r.stationAddress = s.sl651Address;
                rows.push_back(r);
            }
        }
        return exporter::StationsTable(rows, now);
    }

    Args m_a;
    std::ostream& m_out;
    std::ostream& m_err;
    bool m_bTerminal;
    exporter::Format m_format = exporter::Format::Csv;
    store::Filter m_filter;
    int64_t m_nKeepDays = 0;
    // Set only for the rain command; Rain fills in whichever end is missing.
    std::optional<int64_t> m_rainFrom, m_rainTo;
    config::Config m_cfg;
    // True only once a file has loaded without diagnostics. Until then m_cfg holds its defaults
    // and Rain and OpenStoreToRead use their own fallbacks.
    bool m_bConfig = false;
    // Null until Run has opened it; Execute and its helpers dereference it without a check.
    std::unique_ptr<store::IStore> m_store;
};

}  // namespace

int RunData(const std::vector<std::string>& args, std::ostream& out, std::ostream& err, bool bTerminal) {
    Args a;
    // The returned text doubles as a result code: "help" and "version" are matched before the rest
    // is treated as an error, so no error line may be exactly one of these words.
    const std::string e = Parse(args, a);
    if (e == "help") {
        out << kUsage;
        return 0;
    }
    if (e == "version") {
        out << "beidou-data " VRX_VERSION "\n";
        return 0;
    }
    if (!e.empty()) {
        err << "beidou-data: " << e << " (see --help)\n";
        return 2;
    }
    return CDataTool(std::move(a), out, err, bTerminal).Run();
}
