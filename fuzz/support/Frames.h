// The terminal's side of the line: the sentences and frames a terminal of each family sends, built from
// their fields. Seeds, benchmarks, the footprint check and the fault tests make their streams with these.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace fuzzhost::frames {

using Bytes = std::vector<uint8_t>;

inline Bytes Text(const std::string& s) {
    return Bytes(s.begin(), s.end());
}
inline void Append(Bytes& out, const Bytes& b) {
    out.insert(out.end(), b.begin(), b.end());
}
inline uint8_t Xor(const Bytes& b, size_t from = 0) {
    uint8_t x = 0;
    for (size_t i = from; i < b.size(); ++i) x ^= b[i];
    return x;
}
inline void PutBe(Bytes& out, uint32_t v, int width) {
    for (int i = width - 1; i >= 0; --i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

// CST family ------------------------------------------------------------------------------------------

// "$COUT" data sentence: seven header fields, the length, the message, four closing bytes.
inline Bytes CstCout(const Bytes& message) {
    Bytes s = Text("$COUT,1,0654321,0123456,12,00,0000," + std::to_string(message.size()) + ",");
    Append(s, message);
    s.push_back(',');
    s.push_back(Xor(s));
    s.push_back('\r');
    s.push_back('\n');
    return s;
}

// "$TSTA" status sentence: beam digit at offset 10, own address at 20..25, CR LF at offset 42.
inline Bytes Tsta(int nLocalId, char cBeam) {
    std::string s(44, '0');
    s.replace(0, 5, "$TSTA");
    for (int at : {5, 9, 11, 19, 26, 30, 34, 38}) s[static_cast<size_t>(at)] = ',';
    s[10] = cBeam;
    char id[8];
    std::snprintf(id, sizeof id, "%06d", nLocalId % 1000000);
    s.replace(20, 6, id);
    s[42] = '\r';
    s[43] = '\n';
    return Text(s);
}

// CSCT family -----------------------------------------------------------------------------------------

// "$COUT" data sentence: sender between the 4th and 5th comma, length after the 7th, 15 closing bytes.
inline Bytes CsctCout(int nSender, const Bytes& message) {
    Bytes s =
        Text("$COUT,1,00,0000," + std::to_string(nSender) + ",0,00," + std::to_string(message.size()) + ",");
    Append(s, message);
    Append(s, Text(",0000000000,"));
    s.push_back(Xor(s));
    s.push_back('\r');
    s.push_back('\n');
    return s;
}

// "$BJXX" information sentence, 33 bytes: own address and broadcast address.
inline Bytes Bjxx(int nLocalId, int nBroadcastId) {
    std::string s = "$BJXX,1," + std::to_string(nLocalId) + "," + std::to_string(nBroadcastId) + ",";
    while (s.size() < 31) s += '0';
    s += "\r\n";
    return Text(s);
}

// "$SJXX" time sentence: six fields, the 7th comma ends what the parser takes.
inline Bytes Sjxx(int y, int mo, int d, int h, int mi, int sec) {
    char s[64];
    std::snprintf(s, sizeof s, "$SJXX,%04d,%02d,%02d,%02d,%02d,%02d,00\r\n", y, mo, d, h, mi, sec);
    return Text(s);
}

// RI family -------------------------------------------------------------------------------------------

// "$TXXX" message frame: L = n + 20, bit length 8n, CRC flag, last byte.
inline Bytes Txxx(uint32_t nReceiver, uint32_t nSender, const Bytes& message, uint8_t nCrcFlag = 0) {
    Bytes f = Text("$TXXX");
    PutBe(f, static_cast<uint32_t>(message.size() + 20), 2);
    PutBe(f, nReceiver, 3);
    f.push_back(0x46);
    PutBe(f, nSender, 3);
    f.push_back(0x00);
    f.push_back(0x00);
    PutBe(f, static_cast<uint32_t>(8 * message.size()), 2);
    Append(f, message);
    f.push_back(nCrcFlag);
    f.push_back(Xor(f));
    return f;
}

// "$YHXX" identity frame of 30 bytes: own address at 7..9, "#BJXX" at 10, broadcast address at 20..22.
inline Bytes Yhxx(uint32_t nLocalId, uint32_t nBroadcastId) {
    Bytes f = Text("$YHXX");
    PutBe(f, 30, 2);
    PutBe(f, nLocalId, 3);
    Append(f, Text("#BJXX"));
    f.insert(f.end(), 5, 0x00);
    PutBe(f, nBroadcastId, 3);
    f.insert(f.end(), 6, 0x00);
    f.push_back(Xor(f));
    return f;
}

// "#RQSJ" time frame, 12 bytes of binary fields.
inline Bytes Rqsj(int y, int mo, int d, int h, int mi, int sec) {
    Bytes f = Text("#RQSJ");
    PutBe(f, static_cast<uint32_t>(y), 2);
    for (int v : {mo, d, h, mi, sec}) f.push_back(static_cast<uint8_t>(v));
    return f;
}

}  // namespace fuzzhost::frames
