// Frames the centre sends to stations: confirmations of reports (ACK, EOT, NAK) and the commands that an
// operator writes as short texts ("query-period 2026-03-15T00 2026-03-15T23 Z 1h").
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "host/protocols/sl651/Sl651Codec.h"

namespace sl651 {

// Where a downlink frame goes.
struct Target {
    uint8_t station[5] = {};
    uint8_t centre = 1;
    uint16_t password = 0;
    Encoding encoding = Encoding::Hex;
};

// A frame of either direction around a whole body (serial and send time included): the centre's address
// first going up, the station's first going down; STX, or SYN with the packet count when total > 0.
std::vector<uint8_t> BuildFrame(const Target& t, bool uplink, uint8_t fc, const std::vector<uint8_t>& body,
                                uint8_t end, uint16_t total = 0, uint16_t seq = 0);

// A downlink frame: header with the station first, STX (or SYN with the packet count), serial, send time,
// the rest of the body, end character and CRC, in the target's encoding. extra: body bytes after the send
// time (ASCII: characters).
std::vector<uint8_t> BuildDownlink(const Target& to, uint8_t fc, uint16_t serial, const Time& sent,
                                   const std::vector<uint8_t>& extra, uint8_t end, uint16_t total = 0,
                                   uint16_t seq = 0);

// The confirmation of an uplink frame: same function code and serial, the centre's clock, the end character
// given (ACK after ETB, EOT after the last frame, NAK naming a packet).
std::vector<uint8_t> BuildConfirmation(const Header& up, uint16_t serial, const Time& now, uint8_t end,
                                       uint16_t seq = 0);

struct CommandInfo {
    const char* name;
    const char* args;  // argument hint, empty when none
    const char* help;
    bool control;  // erases, resets, changes the password or drives equipment: needs allow_control
};
// Every command text the protocol understands, in the order a page lists them.
const std::vector<CommandInfo>& CommandCatalogue();

struct Encoded {
    std::vector<uint8_t> frame;
    uint8_t function = 0;
    std::string description;  // "query-realtime to 0012345678"
};

// Encodes one command text for the target at the centre's time now (in the station's zone). False with one
// plain line in error when the text cannot be encoded or is a control command that is not allowed.
bool EncodeCommandText(const std::string& text, const Target& to, const Time& now, bool allowControl,
                       Encoded& out, std::string& error);

// The station address text (ten hexadecimal characters) as its five bytes; false when it is not one.
bool ParseAddress(const std::string& text, uint8_t out[5]);

}  // namespace sl651
