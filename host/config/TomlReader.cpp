// The TOML file into the configuration model: one key table per kind of table, so every key is known, typed
// and bounded in one line, and anything else is an error with its line.
#include <toml++/toml.h>

#include <functional>
#include <map>

#include "host/config/Config.h"

namespace config {
namespace {

// Turns a TOML file into the configuration model by looking each key up in a table of setters. A
// setter checks type and range, stores the value and returns an empty string, or returns the
// reason and leaves the field as it was. LoadFile parses the file and hands the root to CReader,
// which sends each section to its table of keys, notes the line of each key and turns reasons into
// findings. A bad key or value does not stop the reading, so LoadFile can return true with
// findings added, and callers have to look at both.
template <class T>
using Setter = std::function<std::string(T&, const toml::node&)>;
template <class T>
using Keys = std::map<std::string, Setter<T>>;

// The reasons begin with "must" because CReader::Table puts the section and key in front: "[store]
// command_attempts must be an integer from 1 to 100".
std::string Range(int64_t lo, int64_t hi) {
    return "must be an integer from " + std::to_string(lo) + " to " + std::to_string(hi);
}

// Get returns a reference to the field to fill. The returned lambda is generic, so it fits the
// Setter of whichever struct has that field. value_exact takes TOML integers only, so 5.0 and "5"
// are refused. Both bounds are inclusive and must fit an int, because the value is cast to one.
template <class Get>
auto Int(Get get, int64_t lo, int64_t hi) {
    return [=](auto& t, const toml::node& n) -> std::string {
        const auto v = n.value_exact<int64_t>();
        if (!v || *v < lo || *v > hi)
            return Range(lo, hi);
        get(t) = static_cast<int>(*v);
        return "";
    };
}

template <class Get>
auto Num(Get get, double lo, double hi) {
    return [=](auto& t, const toml::node& n) -> std::string {
        // Unlike value_exact, value<double> also takes an integer, so sim_period = 8 works as well
        // as 8.0.
        const auto v = n.value<double>();
        // Written as a negated range so that nan, which TOML allows and which fails both
        // comparisons, is refused too.
        if (!v || !(*v >= lo && *v <= hi))
            return "must be a number from " + std::to_string(lo) + " to " + std::to_string(hi);
        get(t) = *v;
        return "";
    };
}

template <class Get>
auto Str(Get get) {
    return [=](auto& t, const toml::node& n) -> std::string {
        const auto v = n.value_exact<std::string>();
        if (!v)
            return "must be a text in quotes";
        get(t) = *v;
        return "";
    };
}

template <class Get>
auto Bool(Get get) {
    return [=](auto& t, const toml::node& n) -> std::string {
        const auto v = n.value_exact<bool>();
        if (!v)
            return "must be true or false";
        get(t) = *v;
        return "";
    };
}

template <class Get>
auto StrList(Get get) {
    return [=](auto& t, const toml::node& n) -> std::string {
        const toml::array* a = n.as_array();
        // The list is built aside and moved in at the end, so one wrong element leaves the field
        // untouched. An empty array is accepted, and Complete then fills in a channel's protocols
        // as if the key were absent.
        std::vector<std::string> out;
        if (a)
            for (const auto& e : *a) {
                const auto v = e.value_exact<std::string>();
                if (!v)
                    return "must be an array of texts, e.g. [\"SL651\", \"RAW\"]";
                out.push_back(*v);
            }
        if (!a)
            return "must be an array of texts, e.g. [\"SL651\", \"RAW\"]";
        get(t) = std::move(out);
        return "";
    };
}

// The argument is pasted after "t.", so a nested field such as sim.type works too. The auto&
// return type matters: without the reference the setters would assign to a copy.
#define AT(member)         \
    [](auto& t) -> auto& { \
        return t.member;   \
    }

// The table is built on the first call and shared from then on, as in the other functions of this
// kind.
const Keys<StoreConfig>& StoreKeys() {
    static const Keys<StoreConfig> k = {
        {"url", Str(AT(url))},
        {"password_file", Str(AT(passwordFile))},
        {"outbox", Str(AT(outbox))},
        {"keep_days", Int(AT(keepDays), 0, 1000000)},
        {"duplicate_window_minutes", Int(AT(duplicateWindowMinutes), 0, 1440)},
        {"command_attempts", Int(AT(commandAttempts), 1, 100)},
        {"command_expiry_minutes", Int(AT(commandExpiryMinutes), 1, 100000)},
        {"log_to_store", Bool(AT(logToStore))},
        {"min_free_percent", Int(AT(minFreePercent), 0, 99)},
    };
    return k;
}

const Keys<HttpConfig>& HttpKeys() {
    static const Keys<HttpConfig> k = {
        {"listen", Str(AT(listen))},
        {"token_file", Str(AT(tokenFile))},
        {"max_streams", Int(AT(maxStreams), 1, 1024)},
        {"hosts", StrList(AT(hosts))},
    };
    return k;
}

// The upper bounds of sim_first_address and sim_first_number leave room for the 160 stations
// sim_stations allows: from 16777055 the last address is 16777214, still within 24 bits.
// sim_first_number and sim_message_bytes do not accept 0, because 0 in the model means that the
// key was not given.
const Keys<ChannelConfig>& ChannelKeys() {
    static const Keys<ChannelConfig> k = {
        {"number", Int(AT(number), 0, 65535)},
        {"name", Str(AT(name))},
        {"port", Str(AT(port))},
        {"simulate",
         [](ChannelConfig& c, const toml::node& n) -> std::string {
             // Giving the key is what turns simulation on, so simulate = 0 simulates a terminal of
             // type 0, while simulate = false is refused as not being an integer. Int's reason is
             // replaced by one that speaks of terminal types.
             if (std::string why = Int(AT(sim.type), 0, 3)(c, n); !why.empty())
                 return "must be a terminal type from 0 to 3";
             c.simulate = true;
             return "";
         }},
        {"baud", Int(AT(baud), 1200, 921600)},
        {"rtscts", Bool(AT(rtscts))},
        {"param1", Str(AT(param1))},
        {"param2", Str(AT(param2))},
        {"protocols", StrList(AT(protocols))},
        {"relay_protocols", StrList(AT(relayProtocols))},
        {"resend_minutes", Int(AT(resendMinutes), 0, 100000)},
        {"log_broadcasts", Bool(AT(logBroadcasts))},
        {"sim_own", Int(AT(sim.ownId), 1, 0xFFFFFF)},
        {"sim_broadcast", Int(AT(sim.broadcastId), 1, 0xFFFFFF)},
        {"sim_stations", Int(AT(sim.stations), 0, 160)},
        {"sim_first_address", Int(AT(sim.firstAddress), 1, 0xFFFFFF - 160)},
        {"sim_first_number", Int(AT(sim.firstNumber), 1, 999999 - 160)},
        {"sim_period", Num(AT(sim.period), 0.5, 86400)},
        {"sim_interval", Num(AT(sim.interval), 0, 3600)},
        {"sim_time_period", Num(AT(sim.timePeriod), 0, 3600)},
        {"sim_beam", Int(AT(sim.beam), 0, 9)},
        {"sim_protocol", Str(AT(sim.protocol))},
        {"sim_message_bytes", Int(AT(sim.messageBytes), 16, 1023)},
    };
    return k;
}

// Keys such as address, time_zone and reply are only checked for being texts here; Validate checks
// their form later, so a bad one still reaches the model.
const Keys<StationConfig>& StationKeys() {
    static const Keys<StationConfig> k = {
        {"number", Int(AT(number), 1, 999999)},
        {"name", Str(AT(name))},
        {"channel", Int(AT(channel), 0, 65535)},
        {"address", Str(AT(address))},
        {"protocol", Str(AT(protocol))},
        {"sl651_address", Str(AT(sl651Address))},
        {"password", Str(AT(password))},
        {"time_zone", Str(AT(timeZone))},
        {"report_interval", Int(AT(reportInterval), 0, 7 * 86400)},
        {"reply", Str(AT(reply))},
        {"allow_control", Bool(AT(allowControl))},
        {"centre_address",
         [](StationConfig& s, const toml::node& n) -> std::string {
             // Int needs an int& to write to, which an optional cannot give, so the value goes
             // through a local and is stored only once accepted. Without the key the optional
             // stays empty.
             int v = 0;
             auto get = [&v](StationConfig&) -> int& { return v; };
             if (std::string why = Int(get, 1, 255)(s, n); !why.empty())
                 return why;
             s.centreAddress = v;
             return "";
         }},
    };
    return k;
}

// Works on a pointer to an optional member, and V::value_type makes the same code serve double and
// int fields. An absent key leaves the optional empty, which differs from a limit of 0. For an int
// field the bounds must fit an int, as the 1e7 of stuck_minutes does, or the cast would be
// undefined.
template <class T, class V>
Setter<T> Opt(V T::*field, double lo, double hi) {
    return [=](T& t, const toml::node& n) -> std::string {
        const auto v = n.value<double>();
        if (!v || !(*v >= lo && *v <= hi))
            return "must be a number";
        t.*field = static_cast<typename V::value_type>(*v);
        return "";
    };
}

const Keys<AlarmsConfig>& AlarmKeys() {
    static const Keys<AlarmsConfig> k = {
        {"silent_multiple", Num(AT(silentMultiple), 1.0, 1000)},
        {"min_messages_per_hour", Int(AT(minMessagesPerHour), 0, 1000000)},
        {"channel_down_minutes", Int(AT(channelDownMinutes), 0, 100000)},
    };
    return k;
}

const Keys<LimitConfig>& LimitKeys() {
    static const Keys<LimitConfig> k = {
        {"station",
         [](LimitConfig& l, const toml::node& n) -> std::string {
             // A number is kept as text so that it shares one field with "*". A number in quotes,
             // such as "12", is refused.
             if (const auto v = n.value_exact<int64_t>(); v && *v >= 1 && *v <= 999999) {
                 l.station = std::to_string(*v);
                 return "";
             }
             if (const auto s = n.value_exact<std::string>(); s && *s == "*") {
                 l.station = "*";
                 return "";
             }
             return "must be a station number or \"*\"";
         }},
        {"element", Str(AT(element))},
        {"warn_low", Opt(&LimitConfig::warnLow, -1e12, 1e12)},
        {"warn_high", Opt(&LimitConfig::warnHigh, -1e12, 1e12)},
        {"crit_low", Opt(&LimitConfig::critLow, -1e12, 1e12)},
        {"crit_high", Opt(&LimitConfig::critHigh, -1e12, 1e12)},
        {"rate_per_hour", Opt(&LimitConfig::ratePerHour, 0, 1e12)},
        {"stuck_minutes", Opt(&LimitConfig::stuckMinutes, 1, 1e7)},
    };
    return k;
}

const Keys<HookConfig>& HookKeys() {
    static const Keys<HookConfig> k = {
        {"program", Str(AT(program))},
        {"timeout_seconds", Int(AT(timeoutSeconds), 1, 3600)},
    };
    return k;
}

const Keys<RainConfig>& RainKeys() {
    static const Keys<RainConfig> k = {{"day_start_hour", Int(AT(dayStartHour), 0, 23)}};
    return k;
}

const Keys<Sl651Config>& Sl651Keys() {
    static const Keys<Sl651Config> k = {{"centre_address", Int(AT(centreAddress), 1, 255)}};
    return k;
}

#undef AT

int LineOf(const toml::node& n) {
    return static_cast<int>(n.source().begin.line);
}

// Holds references only, so the configuration and the list of findings must outlive it. The
// configuration's file name must be set beforehand, because Add copies it into each finding.
class CReader {
public:
    CReader(Config& cfg, std::vector<Diag>& diags) : m_cfg(cfg), m_diags(diags) {}

    void Add(int line, std::string text) { m_diags.push_back({m_cfg.file, line, std::move(text)}); }

    // T has to derive from Located, whose line and keyLines are filled here.
    template <class T>
    void Table(const toml::node& n, const std::string& where, const Keys<T>& keys, T& out) {
        const toml::table* t = n.as_table();
        out.line = LineOf(n);
        if (!t) {
            Add(LineOf(n), where + " must be a table");
            return;
        }
        // toml++ keeps a table's keys sorted by name, so findings come in that order and not in
        // the order of the file.
        for (const auto& [key, value] : *t) {
            const std::string name(key.str());
            const int line = static_cast<int>(key.source().begin.line);
            // The line is noted before the key is looked up, so Has and LineOf also know keys that
            // turn out to be unknown or have a refused value.
            out.keyLines[name] = line;
            const auto it = keys.find(name);
            if (it == keys.end()) {
                Add(line, "unknown key '" + name + "' in " + where);
                continue;
            }
            if (std::string why = it->second(out, value); !why.empty())
                Add(line, where + " " + name + " " + why);
        }
    }

    template <class T>
    void Array(const toml::node& n, const std::string& name, const Keys<T>& keys, std::vector<T>& out) {
        const toml::array* a = n.as_array();
        // A single [channel] makes a table and not an array, so it ends here with a hint at the
        // double brackets.
        if (!a || !a->is_array_of_tables()) {
            Add(LineOf(n), name + " must be written as [[" + name + "]] tables");
            return;
        }
        for (const auto& e : *a) {
            T item;
            Table(e, "[[" + name + "]]", keys, item);
            // The item is added even when some of its keys were refused, so it takes part in the
            // later checks with defaults in those fields.
            out.push_back(std::move(item));
        }
    }

    // A section missing from the file is never visited, so its struct keeps the defaults from its
    // declaration.
    void Top(const toml::table& root) {
        for (const auto& [key, value] : root) {
            const std::string name(key.str());
            const int line = static_cast<int>(key.source().begin.line);
            if (name == "store")
                Table(value, "[store]", StoreKeys(), m_cfg.store);
            else if (name == "http")
                Table(value, "[http]", HttpKeys(), m_cfg.http);
            else if (name == "alarms")
                Table(value, "[alarms]", AlarmKeys(), m_cfg.alarms);
            else if (name == "rain")
                Table(value, "[rain]", RainKeys(), m_cfg.rain);
            else if (name == "sl651")
                Table(value, "[sl651]", Sl651Keys(), m_cfg.sl651);
            else if (name == "channel")
                Array(value, "channel", ChannelKeys(), m_cfg.channels);
            else if (name == "station")
                Array(value, "station", StationKeys(), m_cfg.stations);
            else if (name == "limit")
                Array(value, "limit", LimitKeys(), m_cfg.limits);
            else if (name == "hook")
                Array(value, "hook", HookKeys(), m_cfg.hooks);
            else
                Add(line, "unknown key '" + name + "'");
        }
    }

private:
    Config& m_cfg;
    std::vector<Diag>& m_diags;
};

}  // namespace

bool LoadFile(const std::string& path, Config& cfg, std::vector<Diag>& diags) {
    // Set before parsing, so the name is in place for the reader's findings; it stays set when
    // parsing fails.
    cfg.file = path;
    toml::table root;
    try {
        root = toml::parse_file(path);
    } catch (const toml::parse_error& e) {
        const std::string what(e.description());
        // toml++ names a missing or unreadable file without a place in it.
        const int line = static_cast<int>(e.source().begin.line);
        // Without a place the file is left empty and the path goes into the text, since
        // Diag::ToString would otherwise print a meaningless line number after the name.
        diags.push_back({line > 0 ? path : std::string(), line, line > 0 ? what : path + ": " + what});
        return false;
    }
    CReader(cfg, diags).Top(root);
    return true;
}

}  // namespace config
