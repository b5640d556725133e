// What a terminal of each family sends, built from its fields: the one set of builders that the tests, the
// fuzz targets, their seeds and the benchmarks make their streams with. Every sentence and frame carries the
// closing checksum a real terminal writes.
#pragma once

#include <cstdint>
#include <cstdio>
#include <initializer_list>
#include <random>
#include <string>
#include <vector>

namespace kit {

using Bytes = std::vector<uint8_t>;

inline Bytes Text(const std::string& s) {
    return Bytes(s.begin(), s.end());
}
inline void Append(Bytes& out, const Bytes& b) {
    out.insert(out.end(), b.begin(), b.end());
}
inline Bytes Cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& p : parts) Append(out, p);
    return out;
}
// XOR of b[from, to) (to the end when to is npos).
inline uint8_t Xor(const Bytes& b, size_t from = 0, size_t to = std::string::npos) {
    uint8_t x = 0;
    for (size_t i = from; i < b.size() && i < to; ++i) x ^= b[i];
    return x;
}
inline void PutBe(Bytes& out, uint32_t v, int width) {
    for (int i = width - 1; i >= 0; --i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}
// "," then the XOR of every byte so far through that comma, then CR LF.
inline void AppendTextTail(Bytes& s) {
    const uint8_t x = static_cast<uint8_t>(Xor(s) ^ ',');
    const uint8_t tail[] = {',', x, '\r', '\n'};
    s.insert(s.end(), tail, tail + sizeof tail);
}

// A text sentence: the body, then the text tail.
inline Bytes TextSentence(const std::string& body) {
    Bytes s = Text(body);
    AppendTextTail(s);
    return s;
}
// The frame with its last byte set to the XOR of every byte before it.
inline Bytes Checksummed(Bytes frame) {
    if (!frame.empty())
        frame.back() = Xor(frame, 0, frame.size() - 1);
    return frame;
}

// CST family -------------------------------------------------------------------------------------------

inline constexpr const char* kCstCoutHead = "$COUT,1,0254301,0,1330,01,2,";

// "$COUT": seven header fields, the length (the message's size unless given), the message, then the text
// tail.
inline Bytes CstCout(const Bytes& message, const std::string& length = "") {
    Bytes s = Text(kCstCoutHead + (length.empty() ? std::to_string(message.size()) : length) + ",");
    Append(s, message);
    AppendTextTail(s);
    return s;
}

// "$TSTA" of nBytes (at least 42): beam digit at offset 10, own address at 20..25, then the text tail.
inline Bytes Tsta(char cBeam, int nAddress, int nBytes = 52) {
    std::string s = "$TSTA,1,2,";
    s += cBeam;
    s += ",3,4,5,6,";
    char addr[16];
    std::snprintf(addr, sizeof addr, "%06d", nAddress % 1000000);
    s += addr;
    s += ",";
    s.resize(static_cast<size_t>(nBytes - 4), '0');
    Bytes b = Text(s);
    AppendTextTail(b);
    return b;
}

// CSCT family ------------------------------------------------------------------------------------------

// "$COUT": sender between the 4th and 5th comma, the length after the 7th, the message, 15 closing bytes.
inline Bytes CsctCout(int nSender, const Bytes& message, const std::string& length = "") {
    Bytes s = Text("$COUT,01,02,000," + std::to_string(nSender) + ",00,1330," +
                   (length.empty() ? std::to_string(message.size()) : length) + ",");
    Append(s, message);
    Append(s, Text(",000000000*5F\r\n"));
    return s;
}

// "$BJXX" of exactly 33 bytes: own address and broadcast address.
inline Bytes Bjxx(int nLocalId, int nBroadcastId) {
    std::string s = "$BJXX,1," + std::to_string(nLocalId) + "," + std::to_string(nBroadcastId) + ",0,";
    s.resize(33, '0');
    return Text(s);
}

// "$SJXX": six fields through the 7th comma, then a short tail.
inline Bytes Sjxx(int y, int mo, int d, int h, int mi, int sec) {
    char s[64];
    std::snprintf(s, sizeof s, "$SJXX,%04d,%02d,%02d,%02d,%02d,%02d,00*3A\r\n", y, mo, d, h, mi, sec);
    return Text(s);
}

// RI family --------------------------------------------------------------------------------------------

// "$TXXX": L = n + 20 unless a length is given, bit length 8 n unless given, CRC flag, then the XOR of every
// byte before it.
inline Bytes Txxx(uint32_t nReceiver, uint32_t nSender, const Bytes& message, uint8_t nCrcFlag = 0,
                  int nLength = -1, int nBits = -1) {
    Bytes f = Text("$TXXX");
    PutBe(f, static_cast<uint32_t>(nLength < 0 ? static_cast<int>(message.size()) + 20 : nLength), 2);
    PutBe(f, nReceiver, 3);
    f.push_back(0x40);
    PutBe(f, nSender, 3);
    f.push_back(0x12);
    f.push_back(0x34);
    PutBe(f, static_cast<uint32_t>(nBits < 0 ? 8 * static_cast<int>(message.size()) : nBits), 2);
    Append(f, message);
    f.push_back(nCrcFlag);
    f.push_back(Xor(f));
    return f;
}

// "$YHXX" of nLength bytes (at least 25): own address at 7..9, "#BJXX" at 10, broadcast address at 20..22,
// the XOR of every byte before it last.
inline Bytes Yhxx(uint32_t nLocalId, uint32_t nBroadcastId, int nLength = 30) {
    Bytes f = Text("$YHXX");
    PutBe(f, static_cast<uint32_t>(nLength), 2);
    PutBe(f, nLocalId, 3);
    Append(f, Text("#BJXX"));
    f.insert(f.end(), 5, 0x00);
    PutBe(f, nBroadcastId, 3);
    f.resize(static_cast<size_t>(nLength - 1), 0x00);
    f.push_back(Xor(f));
    return f;
}

// "#RQSJ": 12 bytes of binary date and time fields.
inline Bytes Rqsj(int y, int mo, int d, int h, int mi, int sec) {
    Bytes f = Text("#RQSJ");
    PutBe(f, static_cast<uint32_t>(y), 2);
    for (int v : {mo, d, h, mi, sec}) f.push_back(static_cast<uint8_t>(v));
    return f;
}

// Streams ----------------------------------------------------------------------------------------------

// The stream cut at random points into reads of 1..nMax bytes.
inline std::vector<Bytes> SplitRandomly(const Bytes& stream, std::mt19937& rng, int nMax = 200) {
    std::vector<Bytes> reads;
    std::uniform_int_distribution<int> size(1, nMax);
    for (size_t at = 0; at < stream.size();) {
        const size_t n = std::min(stream.size() - at, static_cast<size_t>(size(rng)));
        reads.emplace_back(stream.begin() + static_cast<long>(at),
                           stream.begin() + static_cast<long>(at + n));
        at += n;
    }
    return reads;
}

inline Bytes RandomBytes(std::mt19937& rng, int n) {
    std::uniform_int_distribution<int> byte(0, 255);
    Bytes b(static_cast<size_t>(n));
    for (auto& x : b) x = static_cast<uint8_t>(byte(rng));
    return b;
}

}  // namespace kit
