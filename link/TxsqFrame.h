// The outgoing $TXSQ data frame, shared by the framing of send-list entries, the test broadcast and the
// station report broadcast.
#pragma once

#include <cstdint>
#include <cstring>

#include "link/ByteOrder.h"

// Frame layout offsets.
enum : int {
    kTxsqLength = 5,     // 2 bytes, whole frame incl. both checksums
    kTxsqLocal = 7,      // 3 bytes, own address
    kTxsqMark = 10,      // 0x46
    kTxsqDest = 11,      // 3 bytes, destination address
    kTxsqBits = 14,      // 2 bytes, bit length of the message block
    kTxsqBlock = 16,     // 0xD1, first byte of the message block
    kTxsqSeq = 17,       // 3 bytes, sequence
    kTxsqPayload = 23,   // payload bytes
    kTxsqOverhead = 25,  // header, message checksum and checksum tail
};

// Writes bytes 0 .. 23+n (everything but the tail) into buf and returns 24 + n; the caller appends the tail.
// Returns -1 and writes nothing when the frame with its one-byte tail would not fit in nCapacity bytes.
inline int BuildTxsqFrame(unsigned char* buf, int nCapacity, uint32_t nLocal, uint32_t nDest, uint32_t nSeq,
                          bool bSeqLittleEndian, const unsigned char* pPayload, int n) {
    if (n < 0 || nCapacity < kTxsqOverhead || n > nCapacity - kTxsqOverhead)
        return -1;
    std::memcpy(buf, "$TXSQ", 5);
    putBe16(buf + kTxsqLength, static_cast<unsigned>(n + kTxsqOverhead));
    putBe24(buf + kTxsqLocal, nLocal);
    buf[kTxsqMark] = 0x46;
    putBe24(buf + kTxsqDest, nDest);
    putBe16(buf + kTxsqBits, static_cast<unsigned>(8 * n + 64));
    buf[kTxsqBlock] = 0xD1;
    if (bSeqLittleEndian)
        putLe24(buf + kTxsqSeq, nSeq);
    else
        putBe24(buf + kTxsqSeq, nSeq);
    buf[20] = 0x00;
    buf[21] = 0x00;
    buf[22] = 0x01;
    if (n > 0)
        std::memcpy(buf + kTxsqPayload, pPayload, static_cast<size_t>(n));
    // Message checksum over the message block before it.
    buf[kTxsqPayload + n] = xorBytes(buf + kTxsqBlock, 7 + n);
    return kTxsqPayload + n + 1;
}
