// The demo station protocol's message text, shared by the host's DEMO protocol and the simulated stations.
//   station to centre:  @DM,<station>,<kind>,<text>*<CC>   kind R: report of values, A: answer to a command
//   centre to station:  @DM,<station>,K,<kind acknowledged>*<CC>
// CC: two upper-case hexadecimal digits, the XOR of the bytes between '@' and '*'.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

struct CDemoMessage {
    int nStation = 0;
    char cKind = 'R';
    std::string strText;
};

// The message as text, checksum included.
std::string FormatDemoMessage(const CDemoMessage& msg);
// The message in bytes, or nothing when they are not one (bad shape, bad checksum, trailing bytes).
std::optional<CDemoMessage> ParseDemoMessage(const unsigned char* p, size_t n);
inline std::optional<CDemoMessage> ParseDemoMessage(const std::string& s) {
    return ParseDemoMessage(reinterpret_cast<const unsigned char*>(s.data()), s.size());
}

// "WL=1.234;RAIN=0.5" -> "WL=1.234 RAIN=0.5": values as the console shows them.
std::string DemoValuesText(const std::string& strText);

// "WL=1.234;RAIN=0.5" -> {WL,1.234},{RAIN,0.5}: element codes and value texts as sent; parts without '=' are
// skipped.
std::vector<std::pair<std::string, std::string>> DemoValues(const std::string& strText);
// Names and units of the demo stations' elements (empty for others).
std::string DemoElementName(const std::string& strElement);
std::string DemoElementUnit(const std::string& strElement);
