// Frames for the station protocol's tests, built here independently of the protocol's own encoder.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "host/protocols/sl651/Sl651Codec.h"

namespace sl651test {

inline std::vector<uint8_t> H(const std::string& hex) {
    std::vector<uint8_t> v;
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
        v.push_back(static_cast<uint8_t>(std::stoul(hex.substr(i, 2), nullptr, 16)));
    return v;
}

// An uplink HEX frame around a body, with its CRC; total and seq make it one packet of a multi-packet report.
inline std::vector<uint8_t> UpFrame(uint8_t fc, const std::string& bodyHex, uint8_t end = sl651::kETX,
                                    int total = 0, int seq = 0, const char* station = "0012345678",
                                    uint16_t password = 0x1A2B) {
    std::vector<uint8_t> body = H(bodyHex);
    const size_t len = body.size() + (total ? 3 : 0);
    std::vector<uint8_t> f = H(std::string("7E7E01") + station);
    f.push_back(static_cast<uint8_t>(password >> 8));
    f.push_back(static_cast<uint8_t>(password));
    f.push_back(fc);
    f.push_back(static_cast<uint8_t>(len >> 8));
    f.push_back(static_cast<uint8_t>(len));
    if (total) {
        f.push_back(sl651::kSYN);
        const uint32_t c = (static_cast<uint32_t>(total) << 12) | static_cast<uint32_t>(seq);
        f.push_back(static_cast<uint8_t>(c >> 16));
        f.push_back(static_cast<uint8_t>(c >> 8));
        f.push_back(static_cast<uint8_t>(c));
    } else {
        f.push_back(sl651::kSTX);
    }
    f.insert(f.end(), body.begin(), body.end());
    f.push_back(end);
    const uint16_t crc = sl651::Crc16(f.data(), f.size());
    f.push_back(static_cast<uint8_t>(crc >> 8));
    f.push_back(static_cast<uint8_t>(crc));
    return f;
}

}  // namespace sl651test
