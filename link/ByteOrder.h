// Byte-order helpers for the terminal's binary frames.
#pragma once

#include <cstdint>

// Packs and unpacks 16- and 24-bit fields one byte at a time with shifts, so the results depend
// neither on the host's byte order nor on alignment; the writers keep just the low bits that fit
// the field.
inline unsigned be16(const unsigned char* p) {
    return (static_cast<unsigned>(p[0]) << 8) | p[1];
}
inline unsigned be24(const unsigned char* p) {
    return (static_cast<unsigned>(p[0]) << 16) | (static_cast<unsigned>(p[1]) << 8) | p[2];
}
inline void putBe16(unsigned char* p, unsigned v) {
    p[0] = static_cast<unsigned char>(v >> 8);
    p[1] = static_cast<unsigned char>(v);
}
inline void putBe24(unsigned char* p, uint32_t v) {
    p[0] = static_cast<unsigned char>(v >> 16);
    p[1] = static_cast<unsigned char>(v >> 8);
    p[2] = static_cast<unsigned char>(v);
}
// 0x010203 is stored as 03 02 01.
inline void putLe24(unsigned char* p, uint32_t v) {
    p[0] = static_cast<unsigned char>(v);
    p[1] = static_cast<unsigned char>(v >> 8);
    p[2] = static_cast<unsigned char>(v >> 16);
}
inline unsigned char xorBytes(const unsigned char* p, int n) {
    unsigned char x = 0;
    for (int i = 0; i < n; ++i) x ^= p[i];
    return x;
}

// The sequence counter after one use: a 32-bit two's-complement step, so 2^31-1 wraps to -2^31.
inline int nextSeq(int n) {
    // Added as uint32_t because signed overflow is undefined.
    return static_cast<int>(static_cast<uint32_t>(n) + 1u);
}
