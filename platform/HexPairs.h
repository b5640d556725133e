// kHexPairs: the two upper-case hexadecimal digits of every byte value, for the hex texts made per message.
#pragma once

struct CHexPairs {
    char pairs[256][2];
    constexpr CHexPairs() : pairs{} {
        constexpr char kHex[] = "0123456789ABCDEF";
        for (int b = 0; b < 256; ++b) {
            pairs[b][0] = kHex[b >> 4];
            pairs[b][1] = kHex[b & 0x0F];
        }
    }
};
inline constexpr CHexPairs kHexPairs;
