// The hydrological station protocol's pure codec: CRC, the frame check of both encodings (HEX/BCD frames
// starting 7E 7E, ASCII frames starting SOH) and the body decoder into values. No side effects: the protocol
// class books and replies.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace sl651 {

// Control characters.
inline constexpr uint8_t kSOH = 0x01, kSTX = 0x02, kETX = 0x03, kEOT = 0x04, kENQ = 0x05, kACK = 0x06,
                         kNAK = 0x15, kSYN = 0x16, kETB = 0x17, kESC = 0x1B;

// Sizes of the HEX frame around its body, and of the ASCII one.
inline constexpr size_t kHexHeader = 13;    // start, centre, station, password, function, direction + length
inline constexpr size_t kHexOverhead = 17;  // header, STX, end character, CRC
inline constexpr size_t kAsciiHeader = 23;
inline constexpr size_t kAsciiOverhead = 29;
inline constexpr size_t kMaxBody = 4095;

// CRC-16/MODBUS over the bytes, table-driven.
uint16_t Crc16(const uint8_t* p, size_t n);

enum class Encoding : uint8_t { Hex, Ascii };

struct Header {
    Encoding encoding = Encoding::Hex;
    bool uplink = true;
    uint8_t centre = 0;
    uint8_t station[5] = {};
    char address[11] = {};  // the station address as ten upper-case hexadecimal characters
    uint16_t password = 0;
    uint8_t function = 0;
    uint16_t length = 0;  // the length field: body bytes (ASCII: characters), packet count included
    bool multi = false;   // SYN frame, one packet of a multi-packet report
    uint16_t total = 0;   // packets of the report (multi only)
    uint16_t seq = 0;     // this packet's number, 1..total
    uint8_t end = 0;      // end character
};

// What the frame check found.
struct Frame {
    bool taken = false;     // starts like a frame and its length field fits the message
    bool sound = false;     // taken, and start, direction, end character, packet count and CRC are right
    const char* flag = "";  // a short flag for the failure ("crc_mismatch"), empty when sound
    std::string reason;     // the failure for people
    bool trailing = false;  // bytes after the frame (kept with the message, flagged)
    Header hdr;
    size_t bodyOffset = 0;  // the body after STX, or after SYN and the packet count
    size_t bodyLength = 0;
    size_t frameLength = 0;
};

Frame CheckFrame(const uint8_t* p, size_t n);

// A calendar time as a station sends it.
struct Time {
    int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
    bool Valid() const;
    Time PlusMinutes(long minutes) const;
    std::string Text() const;        // "YYYY-MM-DD HH:MM:SS"
    long long EpochSeconds() const;  // as if UTC
};

// Value flags.
enum : uint32_t {
    kMissing = 1u << 0,
    kTest = 1u << 1,
    kManual = 1u << 2,
    kOutOfRange = 1u << 3,
    kTimeReplaced = 1u << 4,
    kUnknownElement = 1u << 5,
    kInvalid = 1u << 6,
};
std::string FlagsText(uint32_t flags);

struct Value {
    char element[5] = {};  // "39", "F4", "FF0A"
    const char* name = "";
    const char* unit = "";
    Time observed;
    std::string value;  // exact decimal text; empty when missing or invalid
    std::string raw;    // the data bytes in hexadecimal when they could not be read
    uint32_t flags = 0;
};

// The body of one report (or of a whole multi-packet report).
struct Report {
    uint16_t serial = 0;
    Time sent;
    bool sentValid = false;
    std::string bodyStation;  // the address in the body's station group, ten hex characters
    char stationClass = 0;
    std::vector<Value> values;
    std::vector<std::string> notes;  // what is not a value: configuration, version, status bits, picture size
    std::string problem;             // why the body could not be read to its end, empty when it could
};

// The name of a function code ("timed report"), or nullptr for a reserved one.
const char* FunctionName(uint8_t fc);
// True for the codes stations report with, whose answers carry the station class after the address.
bool FunctionHasClass(uint8_t fc);

// Decodes the body (after STX, or a reassembled multi-packet body). fallback: the time used for
// observation times when the send time is impossible too. Never reads outside [body, body + n).
void DecodeBody(const Header& hdr, const uint8_t* body, size_t n, const Time& fallback, Report& out);

// The number in BCD bytes with the given decimals: "-1.250"; false when they are not one. Missing (all FF)
// gives true with an empty text and missing set.
bool BcdNumber(const uint8_t* p, size_t n, int decimals, std::string& out, bool& missing);

// The value of a hexadecimal digit (either case), -1 for another character.
int HexDigitValue(char c);

// Hexadecimal text of bytes, upper case.
std::string Hex(const uint8_t* p, size_t n);

}  // namespace sl651
