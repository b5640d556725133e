// Builders for terminal input and the random splitter.
#include "support/ReceiveStreams.h"

#include <cstring>

#include "link/ByteOrder.h"

namespace {

// Composes terminal sentences and frames as parser input, cuts a stream into random reads, and
// turns what the fake clock and port recorded into comparable values. The text sentences are built
// as strings and converted with B, while $TXXX and $YHXX start as zero-filled buffers, get their
// fields at fixed offsets and are closed by an xor byte. Both $COUT builders go through one helper
// that writes the message's real size unless a length text is given, so a test can announce a
// length that disagrees with the payload.
Bytes WithLength(const std::string& head, const std::string& length, const Bytes& message,
                 const std::string& closing) {
    const std::string n = length.empty() ? std::to_string(message.size()) : length;
    return Cat({B(head + n + ","), message, B(closing)});
}

}  // namespace

// The closing text is a constant, so it stays the same whatever the message or length.
Bytes CstCout(const Bytes& message, const std::string& length) {
    return WithLength("$COUT,1,0254301,0,1330,01,2,", length, message, "*5A\n");
}

Bytes CsctCout(int sender, const Bytes& message, const std::string& length) {
    return WithLength("$COUT,01,02,000," + std::to_string(sender) + ",00,1330,", length, message,
                      ",000000000*5F\r\n");
}

Bytes Tsta(char beam, int address, int nBytes) {
    std::string s = "$TSTA,1,2,";
    s += beam;
    s += ",3,4,5,6,";
    char addr[16];
    // The width is a minimum: 42 becomes 000042, but an address above 999999 takes more than the
    // six places.
    std::snprintf(addr, sizeof addr, "%06d", address);
    s += addr;
    s += ",";
    // Pads with '0' or cuts so that CR LF ends exactly at nBytes. The text so far is 27
    // characters, so the default 52 adds 23 zeros to reach 50.
    s.resize(static_cast<size_t>(nBytes - 2), '0');
    s += "\r\n";
    return B(s);
}

Bytes Bjxx(int local, int broadcast) {
    std::string s = "$BJXX,1," + std::to_string(local) + "," + std::to_string(broadcast) + ",0,";
    // Six-digit addresses give 24 characters and so nine zeros of padding; a longer text would be
    // cut to 33.
    s.resize(33, '0');
    return B(s);
}

Bytes Sjxx(int y, int mo, int d, int h, int mi, int s) {
    char buf[64];
    // Values are printed as given, without a range check, so a test can send an impossible date or
    // time.
    std::snprintf(buf, sizeof buf, "$SJXX,%04d,%02d,%02d,%02d,%02d,%02d,00*3A\r\n", y, mo, d, h, mi, s);
    return B(buf);
}

Bytes Txxx(int receiver, int sender, const Bytes& message, uint8_t crc, int length, int bits) {
    const int n = static_cast<int>(message.size());
    Bytes f(static_cast<size_t>(n) + 20, 0);
    std::memcpy(f.data(), "$TXXX", 5);
    // A given length changes this field only; the buffer keeps its n + 20 bytes. A 10-byte message
    // makes 30 bytes: 18 of header, the message, crc and xor.
    putBe16(&f[5], static_cast<unsigned>(length < 0 ? n + 20 : length));
    putBe24(&f[7], static_cast<uint32_t>(receiver));
    f[10] = 0x40;
    putBe24(&f[11], static_cast<uint32_t>(sender));
    f[14] = 0x12;
    f[15] = 0x34;
    putBe16(&f[16], static_cast<unsigned>(bits < 0 ? 8 * n : bits));
    for (int x = 0; x < n; ++x) f[18 + static_cast<size_t>(x)] = message[static_cast<size_t>(x)];
    f[f.size() - 2] = crc;
    // Computed last because it covers every byte before it, crc included; a frame with a false
    // length or bit count therefore still carries a matching xor.
    f.back() = xorBytes(f.data(), n + 19);
    return f;
}

Bytes Yhxx(int local, int broadcast, int nLength) {
    Bytes f(static_cast<size_t>(nLength), 0);
    std::memcpy(f.data(), "$YHXX", 5);
    putBe16(&f[5], static_cast<unsigned>(nLength));
    putBe24(&f[7], static_cast<uint32_t>(local));
    std::memcpy(f.data() + 10, "#BJXX", 5);
    putBe24(&f[20], static_cast<uint32_t>(broadcast));
    f.back() = xorBytes(f.data(), nLength - 1);
    return f;
}

Bytes Rqsj(int y, int mo, int d, int h, int mi, int s) {
    Bytes f = B("#RQSJ");
    // The year goes high byte first: 2026 is 07 EA.
    f.push_back(static_cast<uint8_t>(y >> 8));
    f.push_back(static_cast<uint8_t>(y));
    for (int v : {mo, d, h, mi, s}) f.push_back(static_cast<uint8_t>(v));
    return f;
}

std::vector<Bytes> SplitRandomly(const Bytes& stream, std::mt19937& rng, int nMax) {
    std::vector<Bytes> reads;
    std::uniform_int_distribution<int> size(1, nMax);
    for (size_t at = 0; at < stream.size();) {
        // The minimum keeps the last read inside the stream, and the lower bound of 1 makes each
        // turn advance. An empty stream gives no reads.
        const size_t n = std::min(stream.size() - at, static_cast<size_t>(size(rng)));
        reads.emplace_back(stream.begin() + static_cast<long>(at),
                           stream.begin() + static_cast<long>(at + n));
        at += n;
    }
    return reads;
}

Bytes RandomBytes(std::mt19937& rng, int n) {
    // Drawn as int because the standard does not allow character-sized types for this
    // distribution.
    std::uniform_int_distribution<int> byte(0, 255);
    Bytes b(static_cast<size_t>(n));
    for (auto& x : b) x = static_cast<uint8_t>(byte(rng));
    return b;
}

std::vector<std::vector<int>> SettingsOf(const FakeClock& clock) {
    std::vector<std::vector<int>> out;
    for (const CSystemTime& st : clock.Settings())
        out.push_back({st.wYear, st.wMonth, st.wDay, st.wHour, st.wMinute, st.wSecond, st.wMilliseconds});
    return out;
}

int ReceiveTest::Acks() const {
    // Type 0 ends it in the text tail, type 3 in the checksum tail.
    const Bytes text = FromHex("24 43 4F 53 53 2C 31 2C 19 0D 0A");
    const Bytes binary = FromHex("24 43 4F 53 53 2C 31 35");
    int n = 0;
    // The whole write must equal one of the two, so an acknowledgement joined with other bytes in
    // one write is not counted.
    for (const Bytes& w : port->m_writes) n += w == text || w == binary ? 1 : 0;
    return n;
}
