// Reads frames as hexadecimal lines on standard input and prints what the decoder makes of each: a line
// "frame OK|<flag>" and one "element=value@time[flags]" line per value, then "--". The independent frame
// builder of the tests drives it.
#include <cstdio>
#include <iostream>
#include <string>
#include <vector>

#include "host/protocols/sl651/Sl651Codec.h"

int main() {
    std::string line;
    while (std::getline(std::cin, line)) {
        std::vector<uint8_t> bytes;
        for (size_t i = 0; i + 1 < line.size(); i += 2)
            bytes.push_back(
                static_cast<uint8_t>(sl651::HexDigitValue(line[i]) * 16 + sl651::HexDigitValue(line[i + 1])));
        const sl651::Frame f = sl651::CheckFrame(bytes.data(), bytes.size());
        if (!f.taken) {
            std::printf("frame not-taken\n--\n");
            continue;
        }
        if (!f.sound) {
            std::printf("frame %s\n--\n", f.flag);
            continue;
        }
        sl651::Report r;
        sl651::DecodeBody(f.hdr, bytes.data() + f.bodyOffset, f.bodyLength, sl651::Time{2030, 1, 1, 0, 0, 0},
                          r);
        std::printf("frame OK %s %02X %u %s\n", f.hdr.address, f.hdr.function, r.serial,
                    r.sent.Text().c_str());
        for (const auto& v : r.values) {
            std::printf("%s=%s@%s", v.element, v.value.c_str(), v.observed.Text().c_str());
            if (v.flags)
                std::printf("[%s]", sl651::FlagsText(v.flags).c_str());
            std::printf("\n");
        }
        std::printf("--\n");
    }
    return 0;
}
