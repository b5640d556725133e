// Writes the seed corpora of the fuzz targets: each family's sentences and frames, the framing vectors of the
// tests, configuration texts, and a few host scenarios, in each target's input format.
//
// Usage: fuzz_make_seeds FUZZ_DIR (writes FUZZ_DIR/corpus/<target>/seed-*).
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "tests/kit/Frames.h"

namespace fs = std::filesystem;
namespace fr = kit;
using fr::Bytes;

namespace {

// main sets this before the first Write, which builds its paths from it.
fs::path g_root;

void Write(const std::string& target, const std::string& name, const Bytes& b) {
    const fs::path dir = g_root / "corpus" / target;
    // Directories that already exist are accepted, so the tool can run again over the same tree.
    fs::create_directories(dir);
    // Binary mode keeps CR, LF and zero bytes exactly as built on each platform. A seed of the
    // same name is replaced, not added to.
    std::ofstream out(dir / ("seed-" + name), std::ios::binary);
    out.write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
}

Bytes FromHex(const std::string& hex) {
    Bytes b;
    // Digits are taken in pairs, so "0005" gives 00 05. An odd last digit is ignored, and a pair
    // that does not start with a hex digit makes std::stoi throw.
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
        b.push_back(static_cast<uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    return b;
}

Bytes Cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& p : parts) fr::Append(out, p);
    return out;
}

// Receive-target records: [length][clock step][bytes], long reads cut into pieces of at most 200 bytes.
void Reads(Bytes& out, const Bytes& stream, size_t piece, uint8_t step) {
    // A piece must be at least 1, or the loop would not advance, and at most 255, as its length
    // goes into one byte. An empty stream adds no record.
    for (size_t at = 0; at < stream.size(); at += piece) {
        // The last piece takes what is left: 450 bytes in pieces of 200 give records of 200, 200
        // and 50.
        const size_t n = std::min(piece, stream.size() - at);
        out.push_back(static_cast<uint8_t>(n));
        out.push_back(step);
        out.insert(out.end(), stream.begin() + static_cast<long>(at),
                   stream.begin() + static_cast<long>(at + n));
    }
}

// The type index leads the seed once; the same clock step is then repeated in each record.
Bytes ReceiveSeed(uint8_t typeIndex, const Bytes& stream, size_t piece, uint8_t step = 20) {
    Bytes out{typeIndex};
    Reads(out, stream, piece, step);
    return out;
}

void ReceiveSeeds() {
    // The lowest bit of the first byte tells the two messages apart, which is what the ODD
    // protocol goes by.
    const Bytes odd = {0x01, 'D', 'A', 'T', 'A'};
    // This payload holds a comma, CR and LF, so a reader that looks for delimiters instead of
    // using the length field would end it too early.
    const Bytes even = {0x02, 'R', 'A', 'W', ',', '\r', '\n'};
    const Bytes cst = Cat(
        {fr::CstCout(odd), fr::Tsta('3', 654321), fr::CstCout(even), fr::Tsta('4', 654321), fr::CstCout({})});
    const Bytes csct =
        Cat({fr::Bjxx(654321, 1234567), fr::CsctCout(111, odd), fr::Sjxx(2026, 12, 22, 10, 5, 30),
             fr::CsctCout(1234567, even), fr::CsctCout(654321, odd), fr::Bjxx(7, 7)});
    const Bytes ri = Cat({fr::Rqsj(2026, 12, 22, 10, 5, 30), fr::Txxx(654321, 111, odd),
                          fr::Yhxx(654321, 1234567), fr::Txxx(654321, 222, even, 1), fr::Txxx(1, 2, {})});
    // Types 0 and 3 share the CST sentences, so both get the same stream, once in large reads and
    // once in reads of 7 bytes that cut through headers.
    for (uint8_t t : {uint8_t{0}, uint8_t{3}}) {
        Write("receive", "cst" + std::to_string(t) + "-whole", ReceiveSeed(t, cst, 200));
        Write("receive", "cst" + std::to_string(t) + "-split", ReceiveSeed(t, cst, 7));
    }
    Write("receive", "csct-whole", ReceiveSeed(1, csct, 200));
    // The split seeds of this family and the next also take a longer clock step than the default
    // 20, so more time passes between the parts of one sentence.
    Write("receive", "csct-split", ReceiveSeed(1, csct, 11, 200));
    Write("receive", "ri-whole", ReceiveSeed(2, ri, 200));
    Write("receive", "ri-split", ReceiveSeed(2, ri, 5, 130));
    // Type index 4 gets the RI stream, the same family that ChannelSeeds uses for it.
    Write("receive", "other-type", ReceiveSeed(4, ri, 64));
    // The fixed frame of the test operation, and a time frame inside a station message.
    Write("receive", "ri-testframe",
          ReceiveSeed(2, Cat({FromHex("2459485858001E06F371235A4A5A54000400000000000000277400FA013E"), {0}}),
                      40));
    // The time frame is the message of a valid "$TXXX" frame, so its "#RQSJ" header stands in the
    // middle of another frame's bytes.
    Write("receive", "ri-embedded", ReceiveSeed(2, fr::Txxx(1, 2, fr::Rqsj(2030, 1, 1, 0, 0, 0)), 200));
    // Malformed: huge and tiny length fields, a negative message length, a header flood.
    Bytes flood;
    // Each header is 7 bytes and claims a length of 65535. The 20 of them fill 140 bytes, so the
    // first read of 150 also holds the first 10 bytes of the valid frame that follows.
    for (int i = 0; i < 20; ++i) fr::Append(flood, fr::Text("$TXXX\xFF\xFF"));
    fr::Append(flood, fr::Txxx(1, 2, odd));
    Write("receive", "ri-flood", ReceiveSeed(2, flood, 150));
    // A length of 5 is less than the 7 bytes taken by the header and the length field themselves.
    // A valid frame follows the damaged one.
    Write("receive", "ri-short",
          ReceiveSeed(
              2, Cat({Cat({fr::Text("$TXXX"), FromHex("0005"), fr::Text("xxxxxxxx")}), fr::Txxx(1, 2, odd)}),
              200));
    // The length text is "-9", with a valid sentence after it in the same stream.
    Write("receive", "cst-negative",
          ReceiveSeed(
              0, Cat({fr::Text("$COUT,1,0654321,0123456,12,00,0000,-9,ABCDEFGHIJKLMNOP"), fr::CstCout(odd)}),
              200));
    Write(
        "receive", "csct-negative",
        ReceiveSeed(
            1, Cat({fr::Text("$COUT,1,00,0000,5,0,00,-3,ABCDEFGHIJKLMNOPQRSTUVWXYZ"), fr::CsctCout(5, odd)}),
            200));
}

void PutU32(Bytes& b, uint32_t v) {
    fr::PutBe(b, v, 4);
}

// Framing-target input: [type selector][own address][sequence][capacity][form][address
// length][address][payload].
Bytes FramingSeed(uint8_t sel, uint32_t local, uint32_t seq, uint16_t capacity, uint8_t form,
                  const std::string& address, const std::string& payload) {
    // The fields go in without separators, so their order and widths are the format: 1, 4, 4, 2
    // and 1 bytes, then the address and payload.
    Bytes b{sel};
    PutU32(b, local);
    PutU32(b, seq);
    fr::PutBe(b, capacity, 2);
    b.push_back(form);
    // With the top bit of form set, neither the address length nor the address is written, and
    // everything after form is payload.
    if (!(form & 0x80)) {
        // The length is a single byte, so an address may have at most 255 characters.
        b.push_back(static_cast<uint8_t>(address.size()));
        fr::Append(b, fr::Text(address));
    }
    // The payload has no length of its own; it runs to the end of the input.
    fr::Append(b, fr::Text(payload));
    return b;
}

void FramingSeeds() {
    Write("framing", "cst-abc", FramingSeed(0, 123456, 1, 2000, 0, "123", "abc"));
    Write("framing", "csct-seq", FramingSeed(1, 123456, 300, 2000, 0, "1234567", "a,b"));
    Write("framing", "ri-ab", FramingSeed(2, 123456, 1, 2000, 0, "1234567", "AB"));
    // The sequence is the largest signed 32-bit value, so adding one to it as a signed number
    // would overflow.
    Write("framing", "type3", FramingSeed(3, 123456, 0x7FFFFFFF, 1000, 0, "123456:17", "abc"));
    // The payload is the hexadecimal text of the four bytes "ABCD".
    Write("framing", "hex-protocol", FramingSeed(2, 0xFFFFFFFF, 5, 2000, 2, "88", "41424344"));
    Write("framing", "too-large", FramingSeed(2, 1, 1, 30, 1, "5", "0123456789"));
    Write("framing", "empty-payload", FramingSeed(2, 1, 1, 25, 0, "", ""));
    // The form is 0x80, so the address argument is not used and the text with its single comma is
    // the whole remainder.
    Write("framing", "one-comma", FramingSeed(1, 1, 1, 2000, 0x80, "", "PROTO,onlyone"));
    // An own address of 0x80000000 is one above the signed 32-bit maximum, and the station address
    // is negative.
    Write("framing", "odd-type", FramingSeed(0xC0, 0x80000000u, 1, 500, 0, "-77", "xyz"));
}

Bytes ConfigureSeed(const std::string& param1, const std::string& param2) {
    // Only param1 carries a length, in one byte; param2 is whatever follows it. Both texts empty
    // still give an input of one byte, 0.
    Bytes b{static_cast<uint8_t>(param1.size())};
    fr::Append(b, fr::Text(param1));
    fr::Append(b, fr::Text(param2));
    return b;
}

void ConfigureSeeds() {
    Write("configure", "empty", ConfigureSeed("", ""));
    Write("configure", "relay", ConfigureSeed("RELAYNO:  a12 ", "TYPE:2"));
    // Lower-case keys, commas between the entries and a key without a value, unlike the upper-case
    // texts parted by spaces.
    Write("configure", "lower", ConfigureSeed("relayno:r7", "type:1,checktime,sendfreq:30"));
    // SENDFREQ comes before TYPE, so its colon is the first one in the text and not the one that
    // belongs to TYPE.
    Write("configure", "colon-before", ConfigureSeed("", "SENDFREQ:45 TYPE:2"));
    Write("configure", "brc", ConfigureSeed("", "TYPE:1 IFBRC:0 BRCTIME:30 BRCTRY:9 OFFSET:-5"));
    Write("configure", "bounds", ConfigureSeed("", "TYPE:7 BRCTIME:-5 BRCTRY:0 SENDFREQ:0"));
    // SENDFREQ and BRCTIME are the lowest and highest signed 32-bit values, and OFFSET does not
    // fit in 32 bits at all.
    Write("configure", "extremes",
          ConfigureSeed("", "TYPE:2 IFBRC:1 SENDFREQ:-2147483648 OFFSET:99999999999 BRCTIME:2147483647"));
    Write("configure", "type3", ConfigureSeed("", "TYPE:3 CHECKTIME:0"));
}

// Channel-target scenario: [type index][send interval] then events.
void ChannelSeeds() {
    for (uint8_t t = 0; t < 5; ++t) {
        // The message must be in the family of its type: 1 is CSCT, 2 and 4 are RI, 0 and 3 are
        // CST. Its payload starts with the odd byte 0x01.
        const Bytes msg = t == 1             ? fr::CsctCout(111, {0x01, 'X'})
                          : t == 2 || t == 4 ? fr::Txxx(1, 2, {0x01, 'X'})
                                             : fr::CstCout({0x01, 'X'});
        Bytes b{t, 1};
        b.push_back(0);  // bytes in
        // This one byte must match the number of bytes appended next, or the events after them
        // would be read from the wrong place.
        b.push_back(static_cast<uint8_t>(msg.size()));
        fr::Append(b, msg);
        // The 3 before 'a' is the count of data bytes. A text changed here or in the events below
        // needs its count changed with it.
        fr::Append(b, {3, 0x00, 0, 128, 3, 'a', 'b', 'c'});  // a due command for station 11
        fr::Append(b, {3, 0x01, 1, 120, 1, 7});              // a kind-6 command for station 11
        // The two bytes are 0x0100, or 256, so one unit is 10 ms.
        fr::Append(b, {8, 0x01, 0x00});                      // 2.56 s
        fr::Append(b, {2});                                  // a pass
        fr::Append(b, {5, 0, 3, 'a', 'c', 'k'});             // ReturnAck for station 11
        fr::Append(b, {4, 1, 64, 2, 'h', 'i'});              // a reply for station 12
        fr::Append(b, {6, 4, 'r', 'e', 'l', 'y'});           // relay data
        fr::Append(b, {9, 5, 7});                            // five minutes on, relay pass
        fr::Append(b, {10, 0, 1, 2, 13, 2});                 // refused writes, retire, pass
        fr::Append(b, {12, 0, 2, 10, 1, 1, 2});              // the device vanishes and returns
        fr::Append(b, {14, 0, 14, 1, 14, 2, 14, 4, 2});      // test operations
        // One file is written for each type index, scenario-0 to scenario-4, with the same events
        // after the first message.
        Write("channel", "scenario-" + std::to_string(t), b);
    }
}

}  // namespace

int main(int argc, char** argv) {
    // A wrong number of arguments ends with code 2 before anything is written.
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s FUZZ_DIR\n", argv[0]);
        return 2;
    }
    // This has to come before the four calls below, as each of them writes under g_root.
    g_root = argv[1];
    ReceiveSeeds();
    FramingSeeds();
    ConfigureSeeds();
    ChannelSeeds();
    return 0;
}
