// Fuzz target: the SL651 codec. Every input goes through the frame check and, when sound, the body decoder;
// the same bytes are also read as a bare body of each encoding and function code, fed to the reassembler as
// packets, and read as an operator's command text. Nothing may crash, read outside the input or grow without
// bound, and what the codec says must hold of the bytes.
//
// Input: [function code][packet byte][bytes...]
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "host/protocols/sl651/Sl651Codec.h"
#include "host/protocols/sl651/Sl651Downlink.h"
#include "host/protocols/sl651/Sl651Reassembly.h"

namespace {

void Require(bool b) {
    if (!b)
        std::abort();
}

void CheckDecoded(const sl651::Report& r) {
    for (const auto& v : r.values) {
        Require(v.element[0] != 0);
        // A value is missing, invalid, or a text of the decimal alphabet (ZT: hexadecimal).
        if (v.flags & (sl651::kMissing | sl651::kInvalid))
            Require(v.value.empty());
        Require(v.observed.Valid());
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const sl651::Time fallback{2026, 3, 15, 8, 0, 0};
    const sl651::Frame f = sl651::CheckFrame(data, size);
    if (f.taken) {
        Require(f.frameLength <= size);
        Require(f.bodyOffset + f.bodyLength <= f.frameLength);
        if (f.sound) {
            if (f.hdr.encoding == sl651::Encoding::Hex)
                Require(sl651::Crc16(data, f.frameLength - 2) ==
                        ((data[f.frameLength - 2] << 8) | data[f.frameLength - 1]));
            sl651::Report r;
            sl651::DecodeBody(f.hdr, data + f.bodyOffset, f.bodyLength, fallback, r);
            CheckDecoded(r);
            // A sound uplink frame's confirmation is a sound downlink frame with the same address.
            if (f.hdr.uplink) {
                const auto c = sl651::BuildConfirmation(f.hdr, r.serial, fallback, sl651::kEOT);
                const sl651::Frame back = sl651::CheckFrame(c.data(), c.size());
                Require(back.sound && !back.hdr.uplink && std::string(back.hdr.address) == f.hdr.address);
            }
        }
    }
    if (size < 2)
        return 0;
    // The rest as a bare body of either encoding, with the function code of the first byte.
    for (const sl651::Encoding e : {sl651::Encoding::Hex, sl651::Encoding::Ascii}) {
        sl651::Header h;
        h.encoding = e;
        h.function = data[0];
        sl651::Report r;
        sl651::DecodeBody(h, data + 2, size - 2, fallback, r);
        CheckDecoded(r);
    }
    // Packets of a few reports, in the order the bytes say; bounded whatever comes.
    static sl651::CReassembler re(sl651::CReassembler::Limits{8, 4096, 1000});
    const sl651::CReassembler::Key key{1, "0012345678", data[0], static_cast<uint16_t>(1 + (data[1] >> 4))};
    const auto res = re.Add(key, static_cast<uint16_t>(1 + (data[1] & 0x0F)), data + 2, size - 2, size);
    Require(re.OpenReports() <= 8);
    if (res.outcome == sl651::CReassembler::Outcome::Complete)
        Require(res.packets.size() == key.total);
    re.Expire(static_cast<int64_t>(size) + 2000);
    // The bytes as a command text.
    sl651::Target to;
    sl651::Encoded enc;
    std::string err;
    const std::string text(reinterpret_cast<const char*>(data + 2), size - 2);
    if (sl651::EncodeCommandText(text, to, fallback, (data[1] & 1) != 0, enc, err)) {
        const sl651::Frame cmd = sl651::CheckFrame(enc.frame.data(), enc.frame.size());
        Require(cmd.sound && !cmd.hdr.uplink && cmd.hdr.end == sl651::kENQ);
    } else {
        Require(!err.empty());
    }
    return 0;
}
