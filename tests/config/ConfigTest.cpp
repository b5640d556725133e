// The configuration file: what it reads, what completion fills in, and every rule of validation with the line
// it names.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "host/config/Config.h"

namespace {

// The names handed to Validate as known. "SL652" and "MODBUS" are reported in the cases below
// because they are not listed here.
const std::vector<std::string> kProtocols = {"DEMO", "RAW", "SL651"};

// Holds a configuration text in a temporary file for as long as the object lives, because LoadFile
// takes a path and the problems it reports begin with that path.
class ConfigFile {
public:
    // mkstemp replaces the X characters in place, so the template must be a writable array. It
    // also creates the file, which keeps parallel test runs from sharing a name.
    explicit ConfigFile(const std::string& text) {
        char tmpl[] = "/tmp/beidou-config-XXXXXX";
        const int fd = mkstemp(tmpl);
        close(fd);
        m_path = tmpl;
        // The temporary stream is flushed and closed at the end of this statement, so the file is
        // complete before anyone loads it.
        std::ofstream(m_path) << text;
    }
    ~ConfigFile() { unlink(m_path.c_str()); }
    const std::string& Path() const { return m_path; }

    // Everything the host would say about the file, one line each.
    std::vector<std::string> Problems(config::Config* out = nullptr) const {
        config::Config cfg;
        std::vector<config::Diag> diags;
        // Completion and validation run only on a file that loaded without a single diagnostic. A
        // load problem therefore hides all rule problems, which SeveralProblemsAreAllReported
        // relies on.
        if (config::LoadFile(m_path, cfg, diags) && diags.empty()) {
            config::Complete(cfg);
            diags = config::Validate(cfg, kProtocols);
        }
        std::vector<std::string> lines;
        for (const auto& d : diags) lines.push_back(d.ToString());
        // The configuration is handed out even when there are problems; after a load problem it
        // has not been completed.
        if (out)
            *out = cfg;
        return lines;
    }

private:
    std::string m_path;
};

// Puts all problems into one string, so that a failing comparison prints every one of them.
std::string Join(const std::vector<std::string>& v) {
    std::string s;
    for (const auto& l : v) s += l + "\n";
    return s;
}

constexpr const char kChannel[] = "[[channel]]\nnumber = 1\nport = \"/dev/null\"\n";  // lines 1-3

// One file with every kind of table. Values that are written down check the reading, and values
// left out check what completion adds.
TEST(ConfigFile, ReadsEveryKindOfTableAndCompletesTheStations) {
    ConfigFile f(R"([store]
url = "sqlite:/var/lib/x.db"
min_free_percent = 12
[http]
listen = "0.0.0.0:8651"
token_file = "/etc/token"
[sl651]
centre_address = 7
[[channel]]
number = 3
name = "北斗"
simulate = 1
protocols = ["SL651", "RAW"]
sim_stations = 2
sim_first_address = 500001
[[channel]]
number = 4
port = "/dev/ttyS0"
param2 = "TYPE:2,SENDFREQ:60"
[[station]]
number = 9
name = "水文站"
channel = 4
address = "300009:5"
sl651_address = "0012345678"
time_zone = "+08:00"
reply = "confirm"
allow_control = true
[[limit]]
station = "*"
element = "39"
warn_high = 12.5
)");
    config::Config cfg;
    // This call also fills cfg, so it has to come before all the checks below.
    EXPECT_EQ(Join(f.Problems(&cfg)), "");
    EXPECT_EQ(cfg.store.url, "sqlite:/var/lib/x.db");
    EXPECT_EQ(cfg.store.minFreePercent, 12);
    EXPECT_EQ(cfg.http.tokenFile, "/etc/token");
    EXPECT_EQ(cfg.sl651.centreAddress, 7);
    ASSERT_EQ(cfg.channels.size(), 2u);
    // No param2 is given for this channel; the TYPE:1 in it follows from simulate = 1.
    EXPECT_EQ(cfg.channels[0].param2, "TYPE:1,SENDFREQ:2,IFBRC:1") << "a simulated channel's defaults";
    // Channel 4 names no protocols and ends up with RAW alone.
    EXPECT_EQ(cfg.channels[1].protocols, (std::vector<std::string>{"RAW"}));
    // One configured station and the two asked for by sim_stations = 2.
    ASSERT_EQ(cfg.stations.size(), 3u) << "the simulated channel gets its simulator's stations";
    // The station has an SL651 address but no protocol of its own. The address does not decide:
    // its channel offers RAW, so RAW it is.
    EXPECT_EQ(cfg.stations[0].protocol, "RAW") << "the first of its channel's protocols";
    // The highest configured number is 9, so the simulated stations start at 10.
    EXPECT_EQ(cfg.stations[1].number, 10) << "numbered after the configured ones";
    // Taken from sim_first_address = 500001, with index 0.
    EXPECT_EQ(cfg.stations[1].address, "500001:0");
    EXPECT_EQ(cfg.stations[1].protocol, "SL651");
    // Both sides have to agree on 10, or the simulator's station numbers would not match those in
    // the host's configuration.
    EXPECT_EQ(cfg.channels[0].sim.firstNumber, 10) << "the simulator numbers its stations the same way";
    // at() throws on an empty list, which fails the test instead of reading past the end. 12.5 is
    // exact in binary, so plain equality works.
    EXPECT_EQ(cfg.limits.at(0).warnHigh, 12.5);
}

TEST(ConfigFile, TheShippedExampleRunsAsItIs) {
    ConfigFile f(std::string(std::ifstream(VRX_SOURCE_DIR "/dist/beidou-host.toml").rdbuf() ? "" : ""));
    config::Config cfg;
    std::vector<config::Diag> diags;
    // Loads the shipped file in place through the source directory, so no copy can drift from it.
    ASSERT_TRUE(config::LoadFile(VRX_SOURCE_DIR "/dist/beidou-host.toml", cfg, diags));
    config::Complete(cfg);
    // Appends to the diagnostics of the load instead of replacing them, so a complaint from either
    // stage fails the test.
    for (const auto& d : config::Validate(cfg, kProtocols)) diags.push_back(d);
    std::vector<std::string> lines;
    for (const auto& d : diags) lines.push_back(d.ToString());
    EXPECT_EQ(Join(lines), "");
    EXPECT_EQ(cfg.channels.size(), 2u);
}

// Each row: the file's text and the one problem expected, with its line.
struct BadCase {
    const char* name;
    std::string text;
    // Counted from 1, as in an editor. For a duplicate this is the second occurrence; the first is
    // named within the message.
    int line;
    // Only a part of the message, so wording around it may change.
    const char* says;
};

TEST(ConfigFile, EveryProblemIsOneLineWithItsPlace) {
    const std::string ch = kChannel;
    const std::string st = "[[station]]\nnumber = 1\naddress = \"300001:0\"\n";  // after kChannel: lines 4-6
    const BadCase cases[] = {
        {"unknown key", ch + "speed = 9600\n", 4, "unknown key 'speed' in [[channel]]"},
        {"unknown table", ch + "[stores]\nurl = \"x\"\n", 4, "unknown key 'stores'"},
        {"wrong type", ch + "baud = \"fast\"\n", 4, "baud must be an integer"},
        {"syntax", ch + "name = \"open\n", 4, ""},
        {"duplicate station", ch + st + "[[station]]\nnumber = 1\naddress = \"300002:1\"\n", 8,
         "station 1 is defined twice (first at line 5)"},
        {"duplicate address", ch + st + "[[station]]\nnumber = 2\naddress = \"300001:1\"\n", 9,
         "address 300001 is already used on channel 1 (line 6)"},
        {"duplicate SL651 address",
         ch + st + "sl651_address = \"0012345678\"\n[[station]]\nnumber = 2\naddress = \"300002:1\"\n" +
             "sl651_address = \"0012345678\"\n",
         11, "SL651 address 0012345678 is already used (line 7)"},
        {"index outside 0..159", ch + "[[station]]\nnumber = 1\naddress = \"300001:160\"\n", 6,
         "station index 160 is outside 0..159"},
        {"address form", ch + "[[station]]\nnumber = 1\naddress = \"30x001\"\n", 6,
         "address '30x001' is not of the form DIGITS[:INDEX]"},
        {"address beyond 24 bits", ch + "[[station]]\nnumber = 1\naddress = \"16777216:0\"\n", 6,
         "address 16777216 is beyond 24 bits"},
        {"unknown protocol of a station", ch + st + "protocol = \"SL652\"\n", 7, "unknown protocol 'SL652'"},
        {"unknown protocol of a channel", ch + "protocols = [\"RAW\", \"MODBUS\"]\n", 4,
         "unknown protocol 'MODBUS'"},
        {"station on a missing channel", ch + st + "channel = 2\n", 7, "channel 2, which does not exist"},
        {"both port and simulate", ch + "simulate = 1\n", 1, "channel 1 has both port and simulate"},
        {"neither port nor simulate", "[[channel]]\nnumber = 1\n", 1,
         "channel 1 has neither port nor simulate"},
        {"simulate against TYPE:", "[[channel]]\nsimulate = 1\nparam2 = \"TYPE:2\"\n", 3,
         "param2 says TYPE:2 but simulate asks for type 1"},
        {"two channels on one port", ch + "[[channel]]\nnumber = 2\nport = \"/dev/../dev/null\"\n", 6,
         "is already the port of the channel at line 3"},
        {"name not in GBK", ch + st + "name = \"Pegel \xF0\x9F\x8C\x8A\"\n", 7, "cannot be written in GBK"},
        {"not UTF-8", ch + "name = \"\xC0\xAF\"\n", 4, ""},
        {"open listen without a token", ch + "[http]\nlisten = \"0.0.0.0:8651\"\n", 5,
         "is not a loopback address: it needs token_file"},
        {"listen without a port", ch + "[http]\nlisten = \"127.0.0.1\"\n", 5, "is not HOST:PORT or off"},
        {"duplicate channel", ch + "[[channel]]\nnumber = 1\nsimulate = 0\n", 5,
         "channel 1 is defined twice"},
        {"reply mode", ch + st + "reply = \"sometimes\"\n", 7, "reply must be auto, confirm or never"},
    };
    for (const auto& c : cases) {
        ConfigFile f(c.text);
        const std::vector<std::string> p = f.Problems();
        // Exactly one problem: a second would mean that one mistake causes follow-up messages. The
        // check ends the test on failure because p[0] is read next.
        ASSERT_EQ(p.size(), 1u) << c.name << ":\n" << Join(p);
        const std::string expected = f.Path() + ":" + std::to_string(c.line) + ": ";
        // rfind with position 0 matches only at the start, so the message must begin with path,
        // line and colon.
        EXPECT_EQ(p[0].rfind(expected, 0), 0u) << c.name << ": " << p[0];
        EXPECT_NE(p[0].find(c.says), std::string::npos) << c.name << ": " << p[0];
        EXPECT_EQ(p[0].find('\n'), std::string::npos) << c.name;
    }
}

TEST(ConfigFile, SeveralProblemsAreAllReported) {
    // Holds three mistakes: the unknown key, an index above 159 and a channel that does not exist.
    // Only the first is reported.
    ConfigFile f(std::string(kChannel) +
                 "colour = 1\n[[station]]\nnumber = 1\naddress = \"1:999\"\nchannel = 5\n");
    const auto p = f.Problems();
    EXPECT_EQ(p.size(), 1u) << "unknown keys stop the file before the rules: " << Join(p);
    // The same text without the unknown key, so validation runs and finds the other two together.
    ConfigFile g(std::string(kChannel) + "[[station]]\nnumber = 1\naddress = \"1:999\"\nchannel = 5\n");
    EXPECT_EQ(g.Problems().size(), 2u) << Join(g.Problems());
}

TEST(ConfigFile, AMissingFileIsNamed) {
    config::Config cfg;
    std::vector<config::Diag> diags;
    // The load must both return false and leave a diagnostic, so that a caller has something to
    // print.
    EXPECT_FALSE(config::LoadFile("/nonexistent/beidou.toml", cfg, diags));
    ASSERT_EQ(diags.size(), 1u);
    EXPECT_NE(diags[0].ToString().find("/nonexistent/beidou.toml"), std::string::npos) << diags[0].ToString();
}

TEST(StationAddress, FormBitsAndIndex) {
    struct Row {
        const char* text;
        bool ok;
        // An index of -1 means that the text gave none, which differs from an explicit ":0".
        // 0xFFFFFF is 16777215, the largest address that fits in 24 bits; one more is refused.
        int address, index;
    } rows[] = {
        {"300001", true, 300001, -1}, {"300001:0", true, 300001, 0}, {"16777215:159", true, 0xFFFFFF, 159},
        {"16777216", false, 0, 0},    {"300001:160", false, 0, 0},   {":1", false, 0, 0},
        {"300001:", false, 0, 0},     {"-5", false, 0, 0},           {"1 2", false, 0, 0},
    };
    for (const auto& r : rows) {
        int a = 0, i = 0;
        std::string why;
        EXPECT_EQ(config::ParseStationAddress(r.text, a, i, why), r.ok) << r.text << " " << why;
        // The outputs are compared only on success; what they hold after a refusal is left open.
        if (r.ok) {
            EXPECT_EQ(a, r.address) << r.text;
            EXPECT_EQ(i, r.index) << r.text;
        }
    }
}

TEST(Text, Utf8NamesBecomeGbk) {
    std::string gbk;
    // Three characters of three UTF-8 bytes each become two GBK bytes each, so 9 bytes turn into
    // 6.
    ASSERT_TRUE(config::Utf8ToGbk("\xE6\xB0\xB4\xE6\x96\x87\xE7\xAB\x99", gbk));  // 水文站
    EXPECT_EQ(gbk, "\xCB\xAE\xCE\xC4\xD5\xBE");
    // Refused as a whole instead of being replaced by a substitute character. What gbk holds
    // afterwards is not checked.
    EXPECT_FALSE(config::Utf8ToGbk("\xF0\x9F\x8C\x8A", gbk)) << "no emoji in GBK";
}

}  // namespace
