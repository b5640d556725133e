// Completion and validation of the configuration model: every rule in one place, each finding with its line.
#include "host/config/Config.h"

#include <iconv.h>
#include <limits.h>
#include <stdlib.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <set>

#include "host/http/Security.h"

namespace config {

// Fills in the defaults of the configuration model, checks the result, and holds the small parsers
// and converters used for both. Complete changes the model in steps that build on each other:
// channels first, then the stations' channels, then simulated stations, and the stations'
// protocols last. Validate changes nothing and gathers its findings as Diag entries instead of
// stopping at the first one. It is meant to see a completed model, since it reports things that
// Complete would have filled in, such as a station's channel.
std::string Diag::ToString() const {
    if (file.empty())
        return text;
    return file + ":" + std::to_string(line) + ": " + text;
}

// The key is found anywhere in the text, not just after a comma. atoi stops at the first
// non-digit, so "type:2,SENDFREQ:2" gives 2, and "TYPE:" with no digits gives 0, not -1.
int TypeInParam(const std::string& param2) {
    std::string up;
    for (char c : param2) up += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    const size_t k = up.find("TYPE:");
    if (k == std::string::npos)
        return -1;
    return std::atoi(up.c_str() + k + 5);
}

int ChannelConfig::TerminalType() const {
    const int t = TypeInParam(param2);
    return t < 0 ? 0 : t;
}

// Gives the first channel with that number, or null. The pointer leads into the channels vector,
// so adding or removing channels can invalidate it.
const ChannelConfig* Config::FindChannel(int number) const {
    for (const auto& c : channels)
        if (c.number == number)
            return &c;
    return nullptr;
}

bool ParseStationAddress(const std::string& text, int& address, int& index, std::string& why) {
    const size_t colon = text.find(':');
    // Without a colon, colon is npos and substr takes the whole text.
    const std::string digits = text.substr(0, colon);
    const std::string idx = colon == std::string::npos ? "" : text.substr(colon + 1);
    auto allDigits = [](const std::string& s) {
        // At most nine digits keeps strtol within range even where long has 32 bits. The test for
        // empty text refuses "300001:" with nothing after the colon.
        return !s.empty() && s.size() <= 9 &&
               std::all_of(s.begin(), s.end(), [](unsigned char c) { return std::isdigit(c) != 0; });
    };
    if (!allDigits(digits) || (colon != std::string::npos && !allDigits(idx))) {
        why = "address '" + text + "' is not of the form DIGITS[:INDEX]";
        return false;
    }
    const long a = std::strtol(digits.c_str(), nullptr, 10);
    if (a > 0xFFFFFF) {
        why = "address " + digits + " is beyond 24 bits (at most 16777215)";
        return false;
    }
    // The address is written before the index is checked, so a false return may already have
    // changed the outputs; use them only after true.
    address = static_cast<int>(a);
    // An index of -1 means that none was given: "300001" gives 300001 and -1, while "300001:2"
    // gives 300001 and 2.
    index = -1;
    if (colon != std::string::npos) {
        const long i = std::strtol(idx.c_str(), nullptr, 10);
        if (i > 159) {
            why = "station index " + idx + " is outside 0..159";
            return false;
        }
        index = static_cast<int>(i);
    }
    return true;
}

bool ParseZoneOffset(const std::string& text, int& minutes) {
    if (text == "UTC" || text == "Z") {
        minutes = 0;
        return true;
    }
    // The form is fixed by position, so "+8:00" and "+0800" are refused for their length.
    if (text.size() != 6 || (text[0] != '+' && text[0] != '-') || text[3] != ':')
        return false;
    for (size_t i : {1u, 2u, 4u, 5u})
        if (!std::isdigit(static_cast<unsigned char>(text[i])))
            return false;
    const int h = (text[1] - '0') * 10 + (text[2] - '0');
    const int m = (text[4] - '0') * 10 + (text[5] - '0');
    if (h > 14 || m > 59)
        return false;
    // The sign is applied to hours and minutes together: "-03:30" gives -(3 * 60 + 30) = -210, and
    // "-00:30" gives -30, which a sign on the hours alone would lose.
    minutes = (text[0] == '-' ? -1 : 1) * (h * 60 + m);
    return true;
}

// The result is empty whenever this returns false, which also happens when iconv offers no such
// conversion.
bool Utf8ToGbk(const std::string& utf8, std::string& gbk) {
    gbk.clear();
    iconv_t cd = iconv_open("GBK", "UTF-8");
    if (cd == reinterpret_cast<iconv_t>(-1))
        return false;
    // iconv takes a pointer to non-const text and moves it along, so it works on a copy.
    std::string in = utf8;
    char* pIn = in.data();
    size_t nIn = in.size();
    // A GBK character takes at most two bytes and comes from at least one byte of UTF-8, so the
    // output cannot run out of room.
    std::string out(in.size() * 2 + 4, '\0');
    char* pOut = out.data();
    size_t nOut = out.size();
    const size_t r = iconv(cd, &pIn, &nIn, &pOut, &nOut);
    iconv_close(cd);
    if (r == static_cast<size_t>(-1) || nIn != 0)
        return false;
    // iconv has lowered nOut to the room left over; cutting that off leaves just the converted
    // bytes.
    out.resize(out.size() - nOut);
    gbk = std::move(out);
    return true;
}

std::string DefaultSimProtocol(const std::vector<std::string>& protocols) {
    auto has = [&](const char* p) {
        return std::find(protocols.begin(), protocols.end(), p) != protocols.end();
    };
    return has("DEMO") && !has("SL651") ? "DEMO" : "SL651";
}

// Type 2 with an empty text gives "TYPE:2,SENDFREQ:2,IFBRC:1", and type 3 with "OFFSET:5" gives
// "TYPE:3,OFFSET:5". A text that already names a type stays as it is even when that type differs
// from the argument; Validate reports the conflict.
std::string SimulatedParam2(int type, const std::string& param2) {
    if (param2.empty())
        return "TYPE:" + std::to_string(type) + ",SENDFREQ:2" + (type == 1 || type == 2 ? ",IFBRC:1" : "");
    if (TypeInParam(param2) < 0)
        return "TYPE:" + std::to_string(type) + "," + param2;
    return param2;
}

// The remainder keeps the number to eight digits, so the result has the ten characters Validate
// asks for: 300001 becomes "0000300001".
std::string SimulatedSl651Address(int beidouAddress) {
    char addr[16];
    std::snprintf(addr, sizeof addr, "00%08d", beidouAddress % 100000000);
    return addr;
}

std::vector<StationConfig> SimulatedStations(const std::string& protocol, int channel, int firstNumber,
                                             int firstAddress, int count) {
    const bool bSl651 = protocol != "DEMO";
    std::vector<StationConfig> out;
    for (int i = 0; i < count; ++i) {
        StationConfig st;
        st.number = firstNumber + i;
        st.name = (bSl651 ? "HYDRO-" : "DEMO-") + std::to_string(st.number);
        st.channel = channel;
        st.address = std::to_string(firstAddress + i) + ":" + std::to_string(i);
        st.protocol = bSl651 ? "SL651" : "DEMO";
        if (bSl651)
            st.sl651Address = SimulatedSl651Address(firstAddress + i);
        out.push_back(st);
    }
    return out;
}

void Complete(Config& cfg) {
    for (auto& ch : cfg.channels) {
        if (ch.simulate) {
            ch.param2 = SimulatedParam2(ch.sim.type, ch.param2);
            // The simulator's protocol is chosen while the channel's list is still as given,
            // because an empty list is then filled from it: with neither set, the channel ends up
            // with SL651 and RAW.
            if (ch.sim.protocol.empty())
                ch.sim.protocol = DefaultSimProtocol(ch.protocols);
            if (ch.protocols.empty())
                ch.protocols = {ch.sim.protocol, "RAW"};
        }
        if (ch.protocols.empty())
            ch.protocols = {"RAW"};
    }
    // This has to come before the test for stations of the channel's own; otherwise stations that
    // name no channel would not count and the simulator would add its own beside them. With
    // several channels the 0 stays, and Validate reports it unless a channel has that number.
    if (cfg.channels.size() == 1)
        for (auto& st : cfg.stations)
            if (st.channel == 0)
                st.channel = cfg.channels.front().number;
    // A simulated channel without stations of its own gets the simulator's, numbered after the others.
    for (auto& ch : cfg.channels) {
        if (!ch.simulate)
            continue;
        const bool bOwn = std::any_of(cfg.stations.begin(), cfg.stations.end(),
                                      [&](const StationConfig& s) { return s.channel == ch.number; });
        // The highest number is worked out anew for each channel because earlier ones may have
        // added stations: two simulated channels of three stations each, with nothing configured,
        // get 1 to 3 and 4 to 6.
        int next = 0;
        for (const auto& s : cfg.stations) next = std::max(next, s.number);
        if (ch.sim.firstNumber == 0)
            ch.sim.firstNumber = bOwn ? 1 : next + 1;
        if (bOwn)
            continue;
        for (auto& st : SimulatedStations(ch.sim.protocol, ch.number, ch.sim.firstNumber, ch.sim.firstAddress,
                                          ch.sim.stations))
            cfg.stations.push_back(std::move(st));
    }
    // The first loop has left no channel without protocols, so front() is valid here. A station on
    // an unknown channel keeps an empty protocol, and Validate reports the channel instead.
    for (auto& st : cfg.stations)
        if (st.protocol.empty())
            if (const ChannelConfig* ch = cfg.FindChannel(st.channel))
                st.protocol = ch->protocols.front();
}

namespace {

// A port path as the kernel sees it, so that two spellings of one device are one port.
std::string CanonicalPort(const std::string& path) {
    // realpath needs a buffer of PATH_MAX bytes. It fails when the device does not exist, and the
    // path is then compared as written.
    char buf[PATH_MAX];
    return realpath(path.c_str(), buf) ? std::string(buf) : path;
}

// The cast to unsigned char matters because toupper is undefined for negative char values.
std::string Upper(std::string s) {
    for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
}

}  // namespace

std::vector<Diag> Validate(const Config& cfg, const std::vector<std::string>& knownProtocols) {
    std::vector<Diag> d;
    // Findings carry the model's file name; when that is empty, Diag::ToString shows the text
    // alone, without a line.
    auto add = [&](int line, std::string text) { d.push_back({cfg.file, line, std::move(text)}); };
    const std::set<std::string> known(knownProtocols.begin(), knownProtocols.end());
    auto checkName = [&](const Located& at, const std::string& name, const std::string& what) {
        std::string gbk;
        if (!Utf8ToGbk(name, gbk))
            add(at.LineOf("name"), what + " name '" + name + "' cannot be written in GBK");
    };

    if (cfg.channels.empty())
        add(0, "no channel: give [[channel]] tables, --port DEVICE or --simulate [TYPE]");
    // These maps keep the line of the first use. emplace leaves an existing entry alone, so a
    // third duplicate also points back to the first.
    std::map<int, int> channelAt;
    std::map<std::string, int> portAt;
    for (const auto& ch : cfg.channels) {
        if (auto [it, fresh] = channelAt.emplace(ch.number, ch.line); !fresh)
            add(ch.LineOf("number"), "channel " + std::to_string(ch.number) +
                                         " is defined twice (first at line " + std::to_string(it->second) +
                                         ")");
        checkName(ch, ch.name, "channel");
        // The two sides are equal exactly when both port and simulate are given or neither is; the
        // value of simulate then tells which.
        if (ch.simulate == !ch.port.empty())
            add(ch.line, ch.simulate
                             ? "channel " + std::to_string(ch.number) + " has both port and simulate"
                             : "channel " + std::to_string(ch.number) + " has neither port nor simulate");
        if (ch.simulate) {
            // After Complete, param2 of a simulated channel names a type, so a difference here
            // means that the user wrote another one into param2.
            const int t = TypeInParam(ch.param2);
            if (t >= 0 && t != ch.sim.type)
                add(ch.LineOf("param2"), "param2 says TYPE:" + std::to_string(t) +
                                             " but simulate asks for type " + std::to_string(ch.sim.type));
        }
        if (!ch.port.empty()) {
            if (auto [it, fresh] = portAt.emplace(CanonicalPort(ch.port), ch.LineOf("port")); !fresh)
                add(ch.LineOf("port"), "port " + ch.port + " is already the port of the channel at line " +
                                           std::to_string(it->second));
        }
        // Comparing the list's address tells which of the two keys the finding belongs to.
        for (const auto* list : {&ch.protocols, &ch.relayProtocols})
            for (const auto& p : *list)
                if (!known.count(p))
                    add(ch.LineOf(list == &ch.protocols ? "protocols" : "relay_protocols"),
                        "unknown protocol '" + p + "'");
    }

    std::map<int, int> stationAt;
    std::map<std::pair<int, int>, int> addressAt;  // (channel, address) -> line
    std::map<std::string, int> sl651At;
    for (const auto& st : cfg.stations) {
        const std::string self = "station " + std::to_string(st.number);
        if (auto [it, fresh] = stationAt.emplace(st.number, st.LineOf("number")); !fresh)
            add(st.LineOf("number"),
                self + " is defined twice (first at line " + std::to_string(it->second) + ")");
        checkName(st, st.name, "station");
        const ChannelConfig* ch = cfg.FindChannel(st.channel);
        if (!ch)
            add(st.LineOf("channel"),
                st.channel == 0
                    ? self + " names no channel (there are several)"
                    : self + " is on channel " + std::to_string(st.channel) + ", which does not exist");
        int address = 0;
        int index = -1;
        std::string why;
        // Only an address that parses is entered for the duplicate check. The index is not part of
        // the key, so "300001:0" and "300001:5" clash on one channel, while the same address on
        // two channels is fine.
        if (!ParseStationAddress(st.address, address, index, why)) {
            add(st.LineOf("address"), self + ": " + why);
        } else if (auto [it, fresh] =
                       addressAt.emplace(std::make_pair(st.channel, address), st.LineOf("address"));
                   !fresh) {
            add(st.LineOf("address"), self + ": address " + std::to_string(address) +
                                          " is already used on channel " + std::to_string(st.channel) +
                                          " (line " + std::to_string(it->second) + ")");
        }
        if (!st.protocol.empty() && !known.count(st.protocol))
            add(st.LineOf("protocol"), self + ": unknown protocol '" + st.protocol + "'");
        if (!st.sl651Address.empty() && (st.sl651Address.size() != 10 ||
                                         !std::all_of(st.sl651Address.begin(), st.sl651Address.end(),
                                                      [](unsigned char c) { return std::isxdigit(c) != 0; })))
            add(st.LineOf("sl651_address"),
                self + ": sl651_address must be ten hexadecimal characters, not '" + st.sl651Address + "'");
        // Only the verdict counts here, and the minutes are dropped. An empty time zone is
        // accepted.
        if (int nMin = 0; !st.timeZone.empty() && !ParseZoneOffset(st.timeZone, nMin))
            add(st.LineOf("time_zone"),
                self + ": time_zone must be +HH:MM, -HH:MM or UTC, not '" + st.timeZone + "'");
        // Unlike the BeiDou address, this one must be unique across all channels, and letter case
        // does not count. Simulated SL651 stations derive it from their address, so two such
        // channels need address ranges that do not overlap.
        if (!st.sl651Address.empty()) {
            if (auto [it, fresh] = sl651At.emplace(Upper(st.sl651Address), st.LineOf("sl651_address"));
                !fresh)
                add(st.LineOf("sl651_address"), self + ": SL651 address " + st.sl651Address +
                                                    " is already used (line " + std::to_string(it->second) +
                                                    ")");
        }
        if (st.reply != "auto" && st.reply != "confirm" && st.reply != "never")
            add(st.LineOf("reply"), self + ": reply must be auto, confirm or never, not '" + st.reply + "'");
    }

    if (cfg.http.listen != "off") {
        const auto listen = http::ParseListen(cfg.http.listen);
        // The empty result has to be handled first, since the next branch reads listen->host. The
        // token file only has to be named; it is not opened here.
        if (!listen)
            add(cfg.http.LineOf("listen"), "listen " + cfg.http.listen + " is not HOST:PORT or off");
        else if (!http::IsLoopbackName(listen->host) && cfg.http.tokenFile.empty())
            add(cfg.http.LineOf("listen"),
                "listen " + cfg.http.listen + " is not a loopback address: it needs token_file");
    }
    return d;
}

}  // namespace config
