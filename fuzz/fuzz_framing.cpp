// Fuzz target: framing of send-list entries and the tails, with fuzzed entries, terminal types, addresses,
// sequence numbers and buffer capacities. Every frame that comes out is checked against its own layout.
//
// Input: [type selector][own address u32][sequence u32][capacity u16][entry form][address length]
//        [address][payload...]
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "core/TextUtil.h"
#include "fuzz/support/FuzzHost.h"
#include "link/ByteOrder.h"

using fuzzhost::Require;

namespace {

const char* const kProtocols[] = {"", fuzzhost::kTakeAll, fuzzhost::kHexText, fuzzhost::kDecline, "MISSING"};

bool IsTextType(int type) {
    return type == 0 || type == 1;
}

int CountCommas(const std::string& s) {
    int n = 0;
    for (char c : s) n += c == ',';
    return n;
}

// The tail closes what precedes it: a text tail's checksum is the XOR through its comma, a checksum tail's
// the XOR of everything before it.
void CheckTail(int type, const unsigned char* p, int len) {
    if (IsTextType(type)) {
        Require(len >= 4 && p[len - 4] == ',' && p[len - 2] == '\r' && p[len - 1] == '\n',
                "text tail layout");
        Require(xorBytes(p, len - 3) == p[len - 3], "text tail checksum");
    } else {
        Require(len >= 1 && xorBytes(p, len) == 0, "checksum tail");
    }
}

// What the sentence or frame of a split entry takes, its tail included.
int FrameSize(int type, int seq, const CFrameResult& r) {
    if (!IsTextType(type))
        return r.nPayload + 25;
    const std::string header =
        type == 0 ? FormatText("$TTCA,1,%s,1,0,%d,", r.strAddress.c_str(), r.nPayload)
                  : FormatText("$TTCA,%d,1,%s,1,0,%d,", seq, r.strAddress.c_str(), r.nPayload);
    return static_cast<int>(header.size()) + r.nPayload + 4;
}

void CheckFrame(int type, const unsigned char* p, int len, const CFrameResult& r) {
    if (IsTextType(type)) {
        Require(len > 10 && std::string(reinterpret_cast<const char*>(p), 6) == "$TTCA,", "sentence header");
    } else {
        Require(len == r.nPayload + 25, "frame size is payload plus 25");
        Require(std::string(reinterpret_cast<const char*>(p), 5) == "$TXSQ", "frame header");
        Require(static_cast<int>(be16(p + 5)) == len, "frame length field");
        Require(be16(p + 14) == static_cast<unsigned>(8 * r.nPayload + 64) % 65536, "bit length field");
        Require(p[16] == 0xD1 && xorBytes(p + 16, len - 17) == 0, "message block checksum");
    }
    CheckTail(type, p, len);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzzhost::ByteReader in(data, size);
    const uint8_t sel = in.U8();
    fuzzhost::Channel ch("");
    // Mostly the four types; otherwise any int, negative ones included.
    const uint32_t raw = in.U32();
    const int type = sel < 0xC0 ? sel % 4 : static_cast<int>(raw);
    ch->m_nTermType = type;
    ch->m_nLocalId = static_cast<int>(in.U32());
    ch->m_nSendSeq = static_cast<int>(in.U32());
    const int capacity = in.U16() % 2100;
    const uint8_t form = in.U8();
    std::string entry;
    if (form & 0x80) {
        entry = in.TakeText(in.Left());  // free text: any number of commas
    } else {
        entry = kProtocols[form % 5];
        entry += ',';
        entry += in.TakeText(in.U8() % 24);
        entry += ',';
        entry += in.TakeText(in.Left());
    }

    // A buffer of exactly the capacity, so that a write past it is caught.
    std::unique_ptr<unsigned char[]> buf(new unsigned char[capacity > 0 ? capacity : 1]);
    const int seqBefore = ch->m_nSendSeq;
    int len = 0;
    CFrameResult r;
    ch->FormatSendMsg(buf.get(), len, entry, capacity, &r);
    Require((CountCommas(entry) < 2) == (r.eResult == CFrameResult::NotAnEntry), "entries need two commas");
    if (r.eResult == CFrameResult::Framed) {
        Require(len > 0 && len <= capacity, "a frame fits its buffer");
        Require(len == FrameSize(type, seqBefore, r), "frame size from its header and payload");
        CheckFrame(type, buf.get(), len, r);
        Require(ch->m_nSendSeq == (type == 0 ? seqBefore : nextSeq(seqBefore)), "sequence advanced once");
    } else {
        Require(len == 0, "an entry not framed leaves the length alone");
        Require(ch->m_nSendSeq == seqBefore, "an entry not framed leaves the sequence alone");
        if (r.eResult == CFrameResult::TooLarge)
            Require(FrameSize(type, seqBefore, r) > capacity, "refused only when it does not fit");
    }

    // A tail on a prefix of the fuzzed bytes, with the four bytes of room the caller leaves.
    const int n = static_cast<int>(entry.size() % 200);
    std::unique_ptr<unsigned char[]> tail(new unsigned char[n + 4]);
    for (int i = 0; i < n; ++i) tail[i] = static_cast<unsigned char>(entry[static_cast<size_t>(i)]);
    int tailLen = n;
    ch->AddTailToGram(tail.get(), tailLen);
    Require(tailLen == n + (IsTextType(type) ? 4 : 1), "tail size");
    CheckTail(type, tail.get(), tailLen);
    return 0;
}
