// Command-line options of beidou-host and beidou-sim: parsing and the defaults of a simulated channel.
#pragma once

#include <optional>
#include <set>
#include <string>
#include <vector>

#include "apps/sim/TerminalSim.h"

struct CStationOption {
    int nNumber = 0;
    std::string strName;
    std::string strAddress;        // the station's address text on the channel, e.g. 300001:0
    std::string strProtocol;       // empty: the first of the channel's protocols
    std::string strSl651Address;   // SL651: ten upper-case hexadecimal characters, empty for other protocols
    std::string strSl651Password;  // SL651: four hexadecimal characters, empty: not checked
};

// Settings of the hydrological station protocol that apply to every SL651 station of the run.
struct CSl651Options {
    int nCentre = 1;                   // centre address 1..255
    std::string strReply = "auto";     // auto | confirm | never
    bool bAllowControl = false;        // control commands (erase, reset, password, pumps, gates) allowed
    std::optional<int> zoneOffsetMin;  // the stations' time zone; none: the host's
    int nReassemblySeconds = 180;      // multi-packet reports are given up after this
};

struct CHostOptions {
    std::string strModule;  // empty: next to the binary, then the install's plug-in folder
    std::string strPort;
    int nBaud = 9600;
    bool bHardwareFlow = false;
    std::string strParam1;
    std::string strParam2;
    bool bParam2Given = false;
    int nChannelNo = 1;
    std::string strChannelName = "BD1";
    std::vector<std::string> protocols;
    bool bProtocolsGiven = false;
    std::vector<std::string> relayProtocols;
    int nResendMinutes = 5;
    std::vector<CStationOption> stations;
    CSl651Options sl651;
    bool bLogBroadcasts = false;
    bool bSimulate = false;
    CSimOptions sim;
    double dDuration = 0;  // seconds; 0: until stopped
    // The record; unset values keep the file's or the defaults.
    std::optional<std::string> strStore, strOutbox;
    std::optional<int> nKeepDays, nDupWindowMinutes, nCommandAttempts, nCommandExpiryMinutes;
    bool bLogToStore = false;
    std::string strConfig;  // --config FILE: channels and stations come from the file
    std::string strLogLevel = "info";
    std::string strHttp = "127.0.0.1:8651";  // the control API's listen address, "off" for none
    std::set<std::string> given;  // the options given, by name, so that a clash with the file is an error
};

struct CSimAppOptions {
    CSimOptions sim;
    std::string strDevice;  // empty: a new pseudo-terminal
    int nBaud = 9600;
    std::string strLink;  // symlink to the pseudo-terminal
    double dDuration = 0;
};

enum class ParseResult { Run, Help, Version, Error };

// Parses argv[1..]; on Error, strError says what is wrong in one line.
ParseResult ParseHostOptions(const std::vector<std::string>& args, CHostOptions& opt, std::string& strError);
ParseResult ParseSimOptions(const std::vector<std::string>& args, CSimAppOptions& opt, std::string& strError);

// Completes a --simulate channel: terminal type in the second parameter text, and, unless given, the
// protocols (DEMO, RAW), the stations of the simulator and a short send interval. False: the type in
// --param2 contradicts --simulate.
bool ApplySimulateDefaults(CHostOptions& opt, std::string& strError);

const char* HostUsage();
const char* SimUsage();

// The number after "TYPE:" in an upper-cased text, or -1 without the key.
int TypeInParam(const std::string& strParam2);
