// Formatting and parsing of demo station messages.
#include "host/builtin/DemoFormat.h"

#include <cstdio>

namespace {

// Builds and parses the framed text of demo station messages and splits the value list they carry.
// Building and parsing use the same XOR checksum, taken over the bytes between '@' and '*'.
// Parsing works from the outside in: frame and checksum first, then station number, kind and text,
// and it gives either a complete message or nothing. The value helpers work on the text alone and
// need no frame, and element names and units come from one fixed table.
unsigned char XorOf(const unsigned char* p, size_t n) {
    unsigned char x = 0;
    for (size_t i = 0; i < n; ++i) x ^= p[i];
    return x;
}

// Lower-case digits give -1, so a checksum sent as "3f" is refused where "3F" passes.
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
    // The text goes in unchecked: one holding '*' or a non-printable byte makes a message that
    // ParseDemoMessage refuses.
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
    // The n - 4 bytes after '@' end just before '*': for the 11 bytes of "@DM,1,R,*CC" that is the
    // 7 bytes "DM,1,R,".
    if (hi < 0 || lo < 0 || XorOf(p + 1, n - 4) != static_cast<unsigned char>(hi * 16 + lo))
        return std::nullopt;
    size_t i = 4;
    int nStation = 0;
    size_t nDigits = 0;
    // The limit of six digits keeps the number at 999999 or less; a seventh digit then stands
    // where the comma is expected and the message is refused.
    while (i < n - 3 && p[i] >= '0' && p[i] <= '9' && nDigits < 6) {
        nStation = nStation * 10 + (p[i] - '0');
        ++i;
        ++nDigits;
    }
    // The comma, the kind and the second comma must all fit before '*'. In "@DM,1,R,*CC" i is 5
    // and n is 11, so 8 > 8 is false and the empty text is accepted.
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

std::vector<std::pair<std::string, std::string>> DemoValues(const std::string& strText) {
    std::vector<std::pair<std::string, std::string>> v;
    size_t start = 0;
    // With <= a text ending in ';' gets one more pass over an empty part, which is skipped; start
    // then becomes size() + 1 and ends the loop.
    while (start <= strText.size()) {
        size_t end = strText.find(';', start);
        if (end == std::string::npos)
            end = strText.size();
        const std::string part = strText.substr(start, end - start);
        // Only the first '=' splits, so "A=b=c" gives {A, b=c}. A part with nothing before '=' is
        // skipped, but an empty value is kept.
        if (const size_t eq = part.find('='); eq != std::string::npos && eq > 0)
            v.emplace_back(part.substr(0, eq), part.substr(eq + 1));
        start = end + 1;
    }
    return v;
}

namespace {
struct DemoElement {
    const char* code;
    const char* name;
    const char* unit;
};
constexpr DemoElement kDemoElements[] = {
    {"WL", "water level", "m"},
    {"RAIN", "rainfall", "mm"},
    {"BAT", "battery voltage", "V"},
};
// The comparison is exact, letter case included. The pointer leads into the constant table and
// stays valid; null means an unknown code.
const DemoElement* FindDemoElement(const std::string& code) {
    for (const auto& e : kDemoElements)
        if (code == e.code)
            return &e;
    return nullptr;
}
}  // namespace

std::string DemoElementName(const std::string& strElement) {
    const DemoElement* e = FindDemoElement(strElement);
    return e ? e->name : "";
}

std::string DemoElementUnit(const std::string& strElement) {
    const DemoElement* e = FindDemoElement(strElement);
    return e ? e->unit : "";
}
