// Formatting and parsing of demo station messages.
#include "host/builtin/DemoFormat.h"

#include <cstdio>

namespace {

unsigned char XorOf(const unsigned char* p, size_t n) {
    unsigned char x = 0;
    for (size_t i = 0; i < n; ++i) x ^= p[i];
    return x;
}

int HexDigit(unsigned char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

bool IsDemoKind(char c) {
    return c == 'R' || c == 'A' || c == 'K';
}

}  // namespace

std::string FormatDemoMessage(const CDemoMessage& msg) {
    std::string body = "DM," + std::to_string(msg.nStation) + "," + msg.cKind + "," + msg.strText;
    const auto* p = reinterpret_cast<const unsigned char*>(body.data());
    char cs[4];
    std::snprintf(cs, sizeof cs, "%02X", XorOf(p, body.size()));
    return "@" + body + "*" + cs;
}

std::optional<CDemoMessage> ParseDemoMessage(const unsigned char* p, size_t n) {
    // Shortest: "@DM,1,R,*CC".
    if (n < 11 || p[0] != '@' || p[1] != 'D' || p[2] != 'M' || p[3] != ',' || p[n - 3] != '*')
        return std::nullopt;
    const int hi = HexDigit(p[n - 2]);
    const int lo = HexDigit(p[n - 1]);
    if (hi < 0 || lo < 0 || XorOf(p + 1, n - 4) != static_cast<unsigned char>(hi * 16 + lo))
        return std::nullopt;
    size_t i = 4;
    int nStation = 0;
    size_t nDigits = 0;
    while (i < n - 3 && p[i] >= '0' && p[i] <= '9' && nDigits < 6) {
        nStation = nStation * 10 + (p[i] - '0');
        ++i;
        ++nDigits;
    }
    if (nDigits == 0 || i + 3 > n - 3 || p[i] != ',' || !IsDemoKind(static_cast<char>(p[i + 1])) ||
        p[i + 2] != ',')
        return std::nullopt;
    CDemoMessage msg;
    msg.nStation = nStation;
    msg.cKind = static_cast<char>(p[i + 1]);
    for (size_t k = i + 3; k < n - 3; ++k) {
        // Printable ASCII only: the text ends up on the operator's console.
        if (p[k] < 0x20 || p[k] > 0x7E || p[k] == '*')
            return std::nullopt;
        msg.strText += static_cast<char>(p[k]);
    }
    return msg;
}

std::string DemoValuesText(const std::string& strText) {
    std::string s = strText;
    for (char& c : s)
        if (c == ';')
            c = ' ';
    return s;
}
