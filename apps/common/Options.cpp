// Option parsing: every value is checked, and a bad one is named in the error line.
#include "apps/common/Options.h"

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <functional>
#include <map>

#include "apps/common/Console.h"
#include "host/SerialPort.h"
#include "host/config/Config.h"

namespace {

// Parses the whole string as a decimal integer from lo to hi. out is written only on success, so a
// failed call leaves the caller's earlier value or default in place. Both bounds have to fit in an
// int, because the range check is what makes the later narrowing lossless.
bool ToInt(const std::string& s, long lo, long hi, int& out) {
    // strtol turns an empty string into 0 with end already at the terminator, so without this test
    // "--keep-days=" would pass as 0.
    if (s.empty())
        return false;
    errno = 0;
    char* end = nullptr;
    const long v = std::strtol(s.c_str(), &end, 10);
    // errno catches numbers too large for a long, and *end catches trailing text: "12x" stops at
    // the x and is refused. Text with no digits at all leaves end at its first character and fails
    // the same way.
    if (errno != 0 || *end != '\0' || v < lo || v > hi)
        return false;
    out = static_cast<int>(v);
    return true;
}

// The counterpart of ToInt for fractional values such as "8.5"; out again changes only on success.
bool ToSeconds(const std::string& s, double lo, double hi, double& out) {
    if (s.empty())
        return false;
    errno = 0;
    char* end = nullptr;
    const double v = std::strtod(s.c_str(), &end);
    // The range is tested as "not inside" because strtod also accepts "nan", and each comparison
    // with NaN is false. Written as v < lo || v > hi, the test would let NaN through. "inf" fails
    // against the upper bound.
    if (errno != 0 || *end != '\0' || !(v >= lo && v <= hi))
        return false;
    out = v;
    return true;
}

// Splits at commas and drops empty items, so "SL651,,RAW," gives two entries and "," gives none.
// Spaces are kept as part of an item. Compare ParseStation, which must keep empty fields because
// there the position carries the meaning.
std::vector<std::string> SplitList(const std::string& s) {
    std::vector<std::string> v;
    std::string cur;
    for (char c : s) {
        if (c == ',') {
            if (!cur.empty())
                v.push_back(cur);
            cur.clear();
        } else {
            cur += c;
        }
    }
    // The last item has no comma after it, so it is added here.
    if (!cur.empty())
        v.push_back(cur);
    return v;
}

// Splits the value of --station into its fields and checks them. st may be partly filled when this
// returns false, so the caller parses into a local object and stores it only on success.
bool ParseStation(const std::string& s, CStationOption& st) {
    std::vector<std::string> parts;
    size_t start = 0;
    // The index runs one past the end so that the last field is closed by the same branch as the
    // others; the size test comes first and keeps s[i] from being read there. Empty fields are
    // kept: "7,Dam,300001:0,,0012345678" gives five parts with an empty fourth, which leaves the
    // protocol to be filled in by ParseHostOptions.
    for (size_t i = 0; i <= s.size(); ++i) {
        if (i == s.size() || s[i] == ',') {
            parts.push_back(s.substr(start, i - start));
            start = i + 1;
        }
    }
    // Number, name and address are required and three more fields may follow. Only name and
    // address are tested for being empty here, since ToInt refuses an empty number itself.
    if (parts.size() < 3 || parts.size() > 6 || parts[1].empty() || parts[2].empty())
        return false;
    if (!ToInt(parts[0], 1, 999999, st.nNumber))
        return false;
    st.strName = parts[1];
    st.strAddress = parts[2];
    st.strProtocol = parts.size() >= 4 ? parts[3] : "";
    // SL651_ADDRESS[,PASSWORD]: upper-case hexadecimal, as the station sends them.
    auto hex = [](const std::string& v, size_t n) {
        return v.size() == n && v.find_first_not_of("0123456789ABCDEF") == std::string::npos;
    };
    // The optional fields are checked by count, not by content: a fifth field that is present but
    // empty is an error, not an omitted address. A password therefore cannot be given without an
    // SL651 address before it.
    if (parts.size() >= 5 && !hex(parts[4], 10))
        return false;
    if (parts.size() == 6 && !hex(parts[5], 4))
        return false;
    st.strSl651Address = parts.size() >= 5 ? parts[4] : "";
    st.strSl651Password = parts.size() == 6 ? parts[5] : "";
    return true;
}

using Setter = std::function<bool(const std::string&)>;

// Options taking a value, shared by both programs for the simulated terminal.
void AddSimSetters(std::map<std::string, Setter>& m, CSimOptions& sim, const std::string& prefix) {
    // The lambdas hold references into sim, so the options object must outlive the map. Each one
    // returns whether the value was accepted, and Walk turns false into the "bad value" error. The
    // prefix lets the same table serve "--sim-own" in one program and "--own" in the other.
    m[prefix + "own"] = [&](const std::string& v) { return ToInt(v, 1, 0xFFFFFF, sim.nOwnId); };
    m[prefix + "broadcast"] = [&](const std::string& v) { return ToInt(v, 1, 0xFFFFFF, sim.nBroadcastId); };
    m[prefix + "stations"] = [&](const std::string& v) { return ToInt(v, 0, 160, sim.nStations); };
    m[prefix + "first-address"] = [&](const std::string& v) {
        // The upper bound leaves room for the largest station count, 160: starting at 16777055,
        // the 160th station gets 16777214, still below 0xFFFFFF. Raising the limit of "stations"
        // means lowering this bound and the one for "first-number" as well.
        return ToInt(v, 1, 0xFFFFFF - 160, sim.nFirstStationAddress);
    };
    m[prefix + "first-number"] = [&](const std::string& v) {
        return ToInt(v, 1, 999999 - 160, sim.nFirstNumber);
    };
    m[prefix + "period"] = [&](const std::string& v) { return ToSeconds(v, 0.5, 86400, sim.dReportPeriod); };
    m[prefix + "interval"] = [&](const std::string& v) { return ToSeconds(v, 0, 3600, sim.dSendInterval); };
    m[prefix + "time-period"] = [&](const std::string& v) { return ToSeconds(v, 0, 3600, sim.dTimePeriod); };
    m[prefix + "beam"] = [&](const std::string& v) { return ToInt(v, 0, 9, sim.nBeam); };
    m[prefix + "protocol"] = [&](const std::string& v) {
        // The comma expression stores the value and yields true, and && makes it run only for an
        // accepted name. The same pattern is used for the text options below.
        return (v == "SL651" || v == "DEMO") && (sim.strProtocol = v, true);
    };
    m[prefix + "message-bytes"] = [&](const std::string& v) { return ToInt(v, 32, 1000, sim.nMessageBytes); };
}

// Walks the arguments: "--name value" or "--name=value" for setters, bare flags for the rest.
ParseResult Walk(const std::vector<std::string>& args, std::map<std::string, Setter>& setters,
                 const std::map<std::string, std::function<ParseResult(const std::string*, bool&)>>& flags,
                 std::string& strError, std::set<std::string>* pGiven = nullptr) {
    // Arguments are handled strictly from left to right and the first problem ends the walk, with
    // whatever was set before it left in the options. A repeated option runs its setter again, so
    // the last value wins unless the setter appends, as "station" does.
    for (size_t i = 0; i < args.size(); ++i) {
        std::string name = args[i];
        std::string value;
        bool bInline = false;
        if (name.rfind("--", 0) != 0) {
            strError = "unexpected argument '" + name + "'";
            return ParseResult::Error;
        }
        name = name.substr(2);
        // Only the first '=' separates name and value, so a value may contain more of them:
        // "--store=a=b" gives the value "a=b".
        if (const size_t eq = name.find('='); eq != std::string::npos) {
            value = name.substr(eq + 1);
            name = name.substr(0, eq);
            bInline = true;
        }
        // The name is recorded before it is looked up, without dashes or value, and flags are
        // recorded as well as setters. ParseHostOptions relies on this to find options that
        // conflict with --config.
        if (pGiven)
            pGiven->insert(name);
        if (auto f = flags.find(name); f != flags.end()) {
            // A flag may take an optional value (--simulate [TYPE]).
            const std::string* pNext = bInline ? &value : (i + 1 < args.size() ? &args[i + 1] : nullptr);
            bool bTook = false;
            // The flag gets a look at the next argument but does not consume it; it reports
            // through bTook whether it used it. Most flags ignore both.
            const ParseResult r = f->second(pNext, bTook);
            if (r == ParseResult::Error) {
                strError = "bad value for --" + name + (pNext ? ": '" + *pNext + "'" : "");
                return r;
            }
            // Help and Version end the walk at once, so arguments after them are not checked,
            // while an error before them is still reported.
            if (r != ParseResult::Run)
                return r;
            // Skips the next argument only if the flag used it. An inline value is part of the
            // current argument, so skipping then would lose the following option.
            if (bTook && !bInline)
                ++i;
            // Catches values such as "--rtscts=1". It also refuses "--simulate=", because an empty
            // value is not taken as a type.
            if (bInline && !bTook) {
                strError = "--" + name + " takes no value";
                return ParseResult::Error;
            }
            continue;
        }
        auto s = setters.find(name);
        if (s == setters.end()) {
            strError = "unknown option --" + name;
            return ParseResult::Error;
        }
        if (!bInline) {
            if (i + 1 >= args.size()) {
                strError = "--" + name + " needs a value";
                return ParseResult::Error;
            }
            // The next argument is taken as it stands, even when it begins with "--": "--param1
            // --port" makes "--port" the value of param1.
            value = args[++i];
        }
        if (!s->second(value)) {
            strError = "bad value for --" + name + ": '" + value + "'";
            return ParseResult::Error;
        }
    }
    return ParseResult::Run;
}

// Switches an option on for a flag without a value. It leaves the took-value argument alone, which
// is how Walk knows that an inline value was not wanted.
ParseResult Flag(bool& b, const std::string*, bool&) {
    b = true;
    return ParseResult::Run;
}

}  // namespace

int TypeInParam(const std::string& strParam2) {
    return config::TypeInParam(strParam2);
}

// Works in three stages: Walk fills opt, then conflicts between options are checked, then values
// that were not given are derived. On Error, strError holds the line to show and opt may be partly
// filled.
ParseResult ParseHostOptions(const std::vector<std::string>& args, CHostOptions& opt, std::string& strError) {
    std::map<std::string, Setter> set;
    set["module"] = [&](const std::string& v) { return !v.empty() && (opt.strModule = v, true); };
    set["port"] = [&](const std::string& v) { return !v.empty() && (opt.strPort = v, true); };
    set["baud"] = [&](const std::string& v) {
        // The range test runs first and stores the number, so the second call already sees the new
        // value. A number in range is still refused when the serial port code does not support
        // that rate.
        return ToInt(v, 1, 4000000, opt.nBaud) && CSerialPort::IsSupportedBaud(opt.nBaud);
    };
    set["param1"] = [&](const std::string& v) { return opt.strParam1 = v, true; };
    // An empty text is accepted here, and the separate marker records that the option was given.
    // ApplySimulateDefaults needs that to decide whether there is a text to build on.
    set["param2"] = [&](const std::string& v) { return opt.strParam2 = v, opt.bParam2Given = true; };
    set["channel-number"] = [&](const std::string& v) { return ToInt(v, 0, 65535, opt.nChannelNo); };
    set["channel-name"] = [&](const std::string& v) { return !v.empty() && (opt.strChannelName = v, true); };
    // A list with no items left, such as ",", is an error here, whereas relay-protocols accepts an
    // empty list.
    set["protocols"] = [&](const std::string& v) {
        opt.protocols = SplitList(v);
        opt.bProtocolsGiven = true;
        return !opt.protocols.empty();
    };
    set["relay-protocols"] = [&](const std::string& v) { return opt.relayProtocols = SplitList(v), true; };
    set["resend-minutes"] = [&](const std::string& v) { return ToInt(v, 0, 100000, opt.nResendMinutes); };
    set["station"] = [&](const std::string& v) {
        CStationOption st;
        if (!ParseStation(v, st))
            return false;
        opt.stations.push_back(st);
        return true;
    };
    set["duration"] = [&](const std::string& v) { return ToSeconds(v, 0.1, 1e9, opt.dDuration); };
    set["http"] = [&](const std::string& v) { return !v.empty() && (opt.strHttp = v, true); };
    set["store"] = [&](const std::string& v) { return !v.empty() && (opt.strStore = v, true); };
    set["outbox"] = [&](const std::string& v) { return !v.empty() && (opt.strOutbox = v, true); };
    // Builds a setter for an option that must be told apart from "not given": the optional stays
    // empty until a valid value arrives, so an explicit 0 for keep-days differs from no option.
    // The local n keeps a refused value from reaching it.
    auto optionalInt = [](std::optional<int>& to, long lo, long hi) {
        return [&to, lo, hi](const std::string& v) {
            int n = 0;
            return ToInt(v, lo, hi, n) && (to = n, true);
        };
    };
    set["keep-days"] = optionalInt(opt.nKeepDays, 0, 1000000);
    set["dup-window-minutes"] = optionalInt(opt.nDupWindowMinutes, 0, 1440);
    set["command-attempts"] = optionalInt(opt.nCommandAttempts, 1, 100);
    set["command-expiry-minutes"] = optionalInt(opt.nCommandExpiryMinutes, 1, 100000);
    set["config"] = [&](const std::string& v) { return !v.empty() && (opt.strConfig = v, true); };
    set["log-level"] = [&](const std::string& v) {
        return LogLevelByName(v) >= 0 && (opt.strLogLevel = v, true);
    };
    set["sl651-centre"] = [&](const std::string& v) { return ToInt(v, 1, 255, opt.sl651.nCentre); };
    set["sl651-reply"] = [&](const std::string& v) {
        return (v == "auto" || v == "confirm" || v == "never") && (opt.sl651.strReply = v, true);
    };
    set["sl651-zone"] = [&](const std::string& v) {
        int m = 0;
        return config::ParseZoneOffset(v, m) && (opt.sl651.zoneOffsetMin = m, true);
    };
    set["sl651-reassembly-seconds"] = [&](const std::string& v) {
        return ToInt(v, 1, 86400, opt.sl651.nReassemblySeconds);
    };
    AddSimSetters(set, opt.sim, "sim-");

    std::map<std::string, std::function<ParseResult(const std::string*, bool&)>> flags;
    flags["help"] = [](const std::string*, bool&) { return ParseResult::Help; };
    flags["version"] = [](const std::string*, bool&) { return ParseResult::Version; };
    flags["log-broadcasts"] = [&](const std::string* p, bool& t) { return Flag(opt.bLogBroadcasts, p, t); };
    flags["log-to-store"] = [&](const std::string* p, bool& t) { return Flag(opt.bLogToStore, p, t); };
    flags["rtscts"] = [&](const std::string* p, bool& t) { return Flag(opt.bHardwareFlow, p, t); };
    flags["sl651-allow-control"] = [&](const std::string* p, bool& t) {
        return Flag(opt.sl651.bAllowControl, p, t);
    };
    // The type is optional, so the next argument counts as one unless it is empty or starts with
    // "--". In "--simulate --http off" the type keeps its default, while "--simulate fast" is an
    // error because "fast" is taken as the type and is not a number from 0 to 3.
    flags["simulate"] = [&](const std::string* p, bool& bTook) {
        opt.bSimulate = true;
        if (p && !p->empty() && p->rfind("--", 0) != 0) {
            bTook = true;
            return ToInt(*p, 0, 3, opt.sim.nType) ? ParseResult::Run : ParseResult::Error;
        }
        return ParseResult::Run;
    };

    const ParseResult r = Walk(args, set, flags, strError, &opt.given);
    if (r != ParseResult::Run)
        return r;
    // With a file, the function returns before the defaults below are applied, so protocols and
    // stations stay as they are. The check covers flags too, so --simulate is refused here. As the
    // names come from a sorted set, the one reported is the first in alphabetical order, not the
    // first typed.
    if (!opt.strConfig.empty()) {
        // The file describes the channels; only the settings of the run itself go with it.
        static const std::set<std::string> withFile = {"config", "module", "duration", "log-level"};
        for (const auto& name : opt.given)
            if (!withFile.count(name)) {
                strError = "--" + name + " cannot go with --config: set it in the file";
                return ParseResult::Error;
            }
        return ParseResult::Run;
    }
    // Together with the next test this demands exactly one source for the terminal, a real device
    // or the simulated one.
    if (opt.bSimulate && !opt.strPort.empty()) {
        strError = "--simulate and --port exclude each other";
        return ParseResult::Error;
    }
    if (!opt.bSimulate && opt.strPort.empty()) {
        strError = "no terminal: give --port DEVICE or --simulate [TYPE]";
        return ParseResult::Error;
    }
    // This has to come before the RAW fallback: it derives its own protocol list when none was
    // given, and the stations it creates are then covered by the loop below.
    if (opt.bSimulate && !ApplySimulateDefaults(opt, strError))
        return ParseResult::Error;
    if (opt.protocols.empty())
        opt.protocols = {"RAW"};
    // Runs last because it needs the final list, which is not empty by now, so front() is valid.
    // With --port and no --protocols, the station "7,Dam,300001:0" gets RAW.
    for (auto& st : opt.stations)
        if (st.strProtocol.empty())
            st.strProtocol = opt.protocols.front();
    return ParseResult::Run;
}

// Makes the parameter text, the protocols and the stations agree with the simulated terminal,
// keeping the protocols and stations the user gave. Returns false, with strError set, only when
// two types contradict each other.
bool ApplySimulateDefaults(CHostOptions& opt, std::string& strError) {
    const int nType = opt.sim.nType;
    // A negative t stands for "no type to compare" and passes. "--param2 TYPE:1 --simulate 3" is
    // refused, and so is TYPE:1 with a bare --simulate when the type in opt.sim is still another
    // one.
    if (const int t = opt.bParam2Given ? TypeInParam(opt.strParam2) : -1; t >= 0 && t != nType) {
        strError = "--param2 says TYPE:" + std::to_string(t) + " but --simulate asks for type " +
                   std::to_string(nType);
        return false;
    }
    opt.strParam2 = config::SimulatedParam2(nType, opt.bParam2Given ? opt.strParam2 : std::string());
    // The simulated stations' protocol is settled first because both the protocol list and the
    // station list below depend on it. An explicit --sim-protocol wins; otherwise it is derived
    // from the --protocols list, or from an empty list when none was given.
    if (opt.sim.strProtocol.empty())
        opt.sim.strProtocol =
            config::DefaultSimProtocol(opt.bProtocolsGiven ? opt.protocols : std::vector<std::string>{});
    const bool bSl651 = opt.sim.strProtocol == "SL651";
    // RAW follows the simulated protocol in the list. The order matters, since the first entry
    // becomes the default for stations without a protocol: DEMO gives {"DEMO", "RAW"}, so such a
    // station gets DEMO.
    if (!opt.bProtocolsGiven)
        opt.protocols = {bSl651 ? "SL651" : "DEMO", "RAW"};
    // One --station is enough to suppress the generated ones; the two lists are not merged.
    if (opt.stations.empty()) {
        for (const auto& s : config::SimulatedStations(opt.sim.strProtocol, 0, 1,
                                                       opt.sim.nFirstStationAddress, opt.sim.nStations)) {
            CStationOption st;
            st.nNumber = s.number;
            st.strName = s.name;
            st.strAddress = s.address;
            st.strProtocol = s.protocol;
            st.strSl651Address = s.sl651Address;
            opt.stations.push_back(st);
        }
    }
    return true;
}

// Uses the same Walk and simulator setters as the host, here without a prefix, and asks for no
// record of the given names. There are no derived defaults: an option left out keeps what opt held
// on entry.
ParseResult ParseSimOptions(const std::vector<std::string>& args, CSimAppOptions& opt,
                            std::string& strError) {
    std::map<std::string, Setter> set;
    set["type"] = [&](const std::string& v) { return ToInt(v, 0, 3, opt.sim.nType); };
    set["device"] = [&](const std::string& v) { return !v.empty() && (opt.strDevice = v, true); };
    set["baud"] = [&](const std::string& v) {
        return ToInt(v, 1, 4000000, opt.nBaud) && CSerialPort::IsSupportedBaud(opt.nBaud);
    };
    set["link"] = [&](const std::string& v) { return !v.empty() && (opt.strLink = v, true); };
    set["duration"] = [&](const std::string& v) { return ToSeconds(v, 0.1, 1e9, opt.dDuration); };
    AddSimSetters(set, opt.sim, "");
    std::map<std::string, std::function<ParseResult(const std::string*, bool&)>> flags;
    flags["help"] = [](const std::string*, bool&) { return ParseResult::Help; };
    flags["version"] = [](const std::string*, bool&) { return ParseResult::Version; };
    const ParseResult r = Walk(args, set, flags, strError);
    // Checked only after a complete walk, so --help still works alongside a conflicting pair. The
    // order of the two options does not matter.
    if (r == ParseResult::Run && !opt.strDevice.empty() && !opt.strLink.empty()) {
        strError = "--link is for the pseudo-terminal; it cannot go with --device";
        return ParseResult::Error;
    }
    return r;
}

const char* HostUsage() {
    // The text is a raw string and is returned exactly as typed, including its line breaks. It
    // must not contain a closing parenthesis directly followed by a double quote, which would end
    // the literal early. Names, ranges and defaults are written by hand, so a change to a setter
    // or flag above needs the same change here.
    return R"(usage: beidou-host --config FILE [--module PATH] [--duration S] [--log-level LEVEL]
       beidou-host (--port DEVICE | --simulate [TYPE]) [options]

Runs BEIDOU channels: loads the channel module, fills the host database from the configuration file (any
number of channels and stations) or from the options (one channel), and runs one thread per channel until
SIGINT, SIGTERM, "quit" on standard input or the end of --duration. SIGHUP reads the file again.

  --config FILE            the configuration file (TOML); channel and station options cannot go with it
  --log-level LEVEL        debug, info, notice, warning or err (default info)

  --port DEVICE            serial device of the terminal (use its /dev/serial/by-id/ path)
  --baud N                 baud rate (default 9600)
  --rtscts                 RTS/CTS flow control (default: none)
  --simulate [TYPE]        run against a built-in simulated terminal of type 0..3 (default 2)
  --module PATH            channel module (default: next to this program, then the plug-in folder)
  --param1 TEXT            first parameter text (RELAYNO:...)
  --param2 TEXT            second parameter text (TYPE:..., SENDFREQ:..., IFBRC:..., BRCTIME:..., ...)
  --channel-number N       channel number (default 1)
  --channel-name NAME      channel name (default BD1)
  --protocols LIST         protocol group, comma-separated (default RAW; simulated: SL651,RAW)
  --relay-protocols LIST   relay protocol group, comma-separated
  --resend-minutes N       resend interval of host commands (default 5)
  --station NO,NAME,ADDRESS[,PROTOCOL[,SL651_ADDRESS[,PASSWORD]]]
                           a station on this channel (repeatable); ADDRESS e.g. 300001:0; SL651_ADDRESS
                           ten upper-case hexadecimal digits (0012345678), PASSWORD four (checked when given)
  --sl651-centre N         SL651 centre address 1..255 (default 1)
  --sl651-reply MODE       SL651 answers: auto (ACK after ETB, one answer per multi-packet report), confirm
                           (also EOT after every ETX frame) or never (default auto)
  --sl651-allow-control    let SL651 control commands (erase, reset, password, pumps, gates) be sent
  --sl651-zone OFFSET      the SL651 stations' clock zone, e.g. +08:00 (default: the host's)
  --sl651-reassembly-seconds S
                           give up an incomplete multi-packet report after S seconds (default 180)
  --log-broadcasts         turn the broadcast log on
  --http HOST:PORT|off     the control API and page (default 127.0.0.1:8651; port 0: any free one)
  --duration SECONDS       stop after this time
  --store URL              the record: sqlite:PATH, PATH or postgresql://... (a libpq URI without a
                           password; the password comes from ~/.pgpass or [store] password_file)
                           (default beidou.db in the working directory; off: no record)
  --outbox FILE            what the store cannot take waits here (default outbox.db in the working directory)
  --keep-days N            delete records older than N days (default: keep everything)
  --dup-window-minutes N   the same sender and bytes within N minutes is one message (default 10)
  --command-attempts N     writes of a command without an answer before it has failed (default 3)
  --command-expiry-minutes N
                           a command not written within N minutes is dropped (default 60)
  --log-to-store           the channel's report lines go to the store too
  --sim-own N, --sim-broadcast N, --sim-stations N, --sim-first-address N, --sim-first-number N,
  --sim-period S,
  --sim-interval S, --sim-time-period S, --sim-beam N, --sim-protocol SL651|DEMO, --sim-message-bytes N
                           settings of the simulated terminal (see beidou-sim --help)
  --help, --version

Standard input while running: "send STATION TEXT", "relay [CHANNEL] TEXT", "quit", and with --simulate "stop N" and
"start N" (silence or wake simulated station N). SL651 command texts: query-realtime, query-period FROM TO
ELEMENT [STEP], query-elements E,E,..., set-clock, read-config [ID,...], read-runtime-config [ID,...],
read-version, and more (see the README).
)";
}

const char* SimUsage() {
    // Here too the limits and defaults are plain text. The simulator options are described without
    // the "sim-" prefix, and the host's text refers to this one for their meaning, so a change in
    // AddSimSetters affects both.
    return R"(usage: beidou-sim [options]

A simulated BeiDou user terminal on a new pseudo-terminal (its path is printed) or on a serial device.

  --type N           terminal type 0..3 (default 2)
  --device PATH      speak on this serial device instead of a pseudo-terminal
  --baud N           baud rate for --device (default 9600)
  --link PATH        also make PATH a symlink to the pseudo-terminal
  --own N            the terminal's own address (default 234567)
  --broadcast N      broadcast address (default 345678)
  --stations N       simulated stations (default 3), numbered from 1
  --first-address N  address of station 1 (default 300001); station k has this + k - 1
  --first-number N   number of the first station (default 1); the next ones follow
  --period S         seconds between two reports of a station (default 8)
  --interval S       least seconds between two messages the card accepts (default 1)
  --time-period S    seconds between time frames of a type-2 terminal (default 5; 0: none)
  --beam N           beam digit in status sentences (default 3)
  --protocol P       what the stations speak: SL651 (default) or DEMO
  --message-bytes N  the card's short-message size (default 78); longer SL651 reports go in packets
  --duration S       stop after this time
  --help, --version

Standard input: "stop N" silences station N, "start N" wakes it.
)";
}
