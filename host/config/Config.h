// The host's configuration model: one plain struct tree, filled from the TOML file or from the command-line
// options, completed and validated here. Everything else reads the model, never the file or the options.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace config {

// Where an item and each of its keys stand in the file (0: not from a file).
struct Located {
    int line = 0;
    std::map<std::string, int> keyLines;
    int LineOf(const std::string& key) const {
        const auto it = keyLines.find(key);
        return it != keyLines.end() ? it->second : line;
    }
    bool Has(const std::string& key) const { return keyLines.count(key) != 0; }
};

// One problem with the configuration: "FILE:LINE: text", or the text alone when it has no place.
struct Diag {
    std::string file;
    int line = 0;
    std::string text;
    std::string ToString() const;
};

struct StoreConfig : Located {
    std::string url;           // empty: beidou.db in the working (state) directory
    std::string passwordFile;  // PostgreSQL password, never on the command line
    std::string outbox;        // what the store cannot take waits here; empty: outbox.db beside beidou.db
    int keepDays = 0;          // 0: keep everything
    int duplicateWindowMinutes = 10;
    int commandAttempts = 3;        // writes of a command without an answer before it has failed
    int commandExpiryMinutes = 60;  // a command not written within this is dropped
    bool logToStore = false;        // the channels' report lines go to the store too
    int minFreePercent = 5;         // warn when the store's disk has less free
};

struct HttpConfig : Located {
    std::string listen = "127.0.0.1:8651";  // HOST:PORT
    std::string tokenFile;                  // bearer token; required off loopback
    int maxStreams = 16;                    // event streams at once
    std::vector<std::string> hosts;         // extra names accepted in the Host header
};

// The built-in simulated terminal of a channel (simulate = TYPE).
struct SimConfig {
    int type = 2;
    int ownId = 234567;
    int broadcastId = 345678;
    int stations = 3;
    int firstAddress = 300001;
    int firstNumber = 0;    // station number of the first simulated station (0: after the others)
    double period = 8;      // seconds between two reports of one station
    double interval = 1;    // least seconds between two messages the card accepts
    double timePeriod = 5;  // seconds between time frames (type 2); 0: none
    int beam = 3;
    std::string protocol;  // station protocol the simulated stations speak (empty: the simulator's default)
    int messageBytes = 0;  // the card's message size (0: the simulator's default)
};

struct ChannelConfig : Located {
    int number = 1;
    std::string name = "BD1";  // UTF-8
    std::string port;          // serial device; empty with simulate
    bool simulate = false;
    SimConfig sim;
    int baud = 9600;
    bool rtscts = false;
    std::string param1;  // RELAYNO:...
    std::string param2;  // TYPE:..., SENDFREQ:..., IFBRC:..., BRCTIME:..., OFFSET:..., BRCTRY:..., CHECKTIME
    std::vector<std::string> protocols;
    std::vector<std::string> relayProtocols;
    int resendMinutes = 5;
    bool logBroadcasts = false;

    // The terminal type the channel runs: TYPE: of param2, else 0 as the module reads it.
    int TerminalType() const;
};

struct StationConfig : Located {
    int number = 0;
    std::string name;      // UTF-8
    int channel = 0;       // 0: the only channel
    std::string address;   // DIGITS[:INDEX] on the channel
    std::string protocol;  // empty: the first of the channel's protocols
    std::string sl651Address;
    std::string password;
    std::string timeZone;
    int reportInterval = 0;  // seconds; 0: learned from the reports
    std::string reply = "auto";
    bool allowControl = false;
    std::optional<int> centreAddress;
};

struct AlarmsConfig : Located {
    double silentMultiple = 2.0;
    int minMessagesPerHour = 0;  // 0: no low-traffic alarm
    int channelDownMinutes = 0;  // 0: no channel-down alarm
};

struct LimitConfig : Located {
    std::string station = "*";  // a station number or "*"
    std::string element;
    std::optional<double> warnLow, warnHigh, critLow, critHigh, ratePerHour;
    std::optional<int> stuckMinutes;
};

struct HookConfig : Located {
    std::string program;
    int timeoutSeconds = 10;
};

struct RainConfig : Located {
    int dayStartHour = 8;  // the hydrological day begins at this local hour
};

struct Sl651Config : Located {
    int centreAddress = 1;
    int reassemblySeconds = 180;  // an incomplete multi-packet report is given up after this
};

struct Config {
    std::string file;  // the configuration file, empty when built from options
    StoreConfig store;
    HttpConfig http;
    std::vector<ChannelConfig> channels;
    std::vector<StationConfig> stations;
    AlarmsConfig alarms;
    std::vector<LimitConfig> limits;
    std::vector<HookConfig> hooks;
    RainConfig rain;
    Sl651Config sl651;

    const ChannelConfig* FindChannel(int number) const;
};

// Reads a TOML file into cfg (file set, lines noted). Syntax errors, unknown keys and values of the wrong
// type or range are added to diags; false when the file could not be read or parsed at all.
bool LoadFile(const std::string& path, Config& cfg, std::vector<Diag>& diags);

// What simulated stations speak when nothing says: DEMO for a channel whose protocols name DEMO and not
// SL651, else SL651.
std::string DefaultSimProtocol(const std::vector<std::string>& protocols);

// A simulated channel's param2: its type's defaults when none is given, else the given text with the type
// put in front when it names none.
std::string SimulatedParam2(int type, const std::string& param2);

// The SL651 address of a simulated station: "00" and its BeiDou address in eight digits.
std::string SimulatedSl651Address(int beidouAddress);

// The stations a simulated terminal brings when none are configured: `count` of them numbered from
// `firstNumber` on `channel`, with the simulator's BeiDou addresses from `firstAddress`, speaking `protocol`
// (DEMO, else SL651).
std::vector<StationConfig> SimulatedStations(const std::string& protocol, int channel, int firstNumber,
                                             int firstAddress, int count);

// Fills in what the file or the options leave to defaults: a simulated channel's type in param2, its
// protocols and stations, the stations' channel and protocol.
void Complete(Config& cfg);

// Every rule that keeps a configuration from running as meant; knownProtocols are the registered names.
std::vector<Diag> Validate(const Config& cfg, const std::vector<std::string>& knownProtocols);

// Address text DIGITS[:INDEX]: false with the reason when it is not of that form, beyond 24 bits or the
// index is outside 0..159.
bool ParseStationAddress(const std::string& text, int& address, int& index, std::string& why);

// A station's time zone "+HH:MM", "-HH:MM", "UTC" or "Z" as minutes east of UTC; false for any other text.
bool ParseZoneOffset(const std::string& text, int& minutes);

// The number after "TYPE:" in param2 in any letter case, or -1 without the key.
int TypeInParam(const std::string& param2);

// UTF-8 to the module's GBK; false when the text is not UTF-8 or holds a character GBK cannot represent.
bool Utf8ToGbk(const std::string& utf8, std::string& gbk);

}  // namespace config
