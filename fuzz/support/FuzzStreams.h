// What lets a fuzz target get past the receive side's checks: a pass that fills in every checksum a terminal
// would have written, and streams built from the frame kit (whole sentences and frames of the family, cut,
// flipped, oversized, forged or mixed with garbage) out of the fuzz input.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>

#include "fuzz/support/FuzzHost.h"
#include "tests/kit/FaultStreams.h"

namespace fuzzhost {

// Fills in the closing XOR of every "$TXXX" and "$YHXX" frame and the text tail of every "$COUT" and
// "$TSTA" sentence whose bytes are all there.
inline void FixChecksums(Bytes& b) {
    const size_t n = b.size();
    for (size_t i = 0; i + 7 <= n; ++i) {
        if (b[i] != '$')
            continue;
        if (std::memcmp(&b[i], "$TXXX", 5) == 0 || std::memcmp(&b[i], "$YHXX", 5) == 0) {
            const size_t L = size_t{b[i + 5]} << 8 | b[i + 6];
            if (L >= 8 && i + L <= n)
                b[i + L - 1] = kit::Xor(b, i, i + L - 1);
        } else if (std::memcmp(&b[i], "$COUT", 5) == 0) {
            size_t k = i;
            int commas = 0;
            size_t c7 = 0;
            for (; k < n && commas < 8; ++k) {
                if (b[k] == ',' && ++commas == 7)
                    c7 = k;
                if (commas == 8)
                    break;
            }
            if (commas < 8)
                continue;
            const int len = std::atoi(
                std::string(b.begin() + static_cast<long>(c7 + 1), b.begin() + static_cast<long>(k)).c_str());
            const size_t end = k + 1 + static_cast<size_t>(len < 0 ? 0 : len) + 4;
            if (len >= 0 && end <= n) {
                b[end - 4] = ',';
                b[end - 3] = kit::Xor(b, i, end - 3);
                b[end - 2] = '\r';
                b[end - 1] = '\n';
            }
        } else if (std::memcmp(&b[i], "$TSTA", 5) == 0) {
            for (size_t k = i + 38; k + 1 < n; ++k) {
                if (b[k] == '\r' && b[k + 1] == '\n') {
                    b[k - 2] = ',';
                    b[k - 1] = kit::Xor(b, i, k - 1);
                    break;
                }
            }
        }
    }
}

// A stream of the family's sentences and frames, one per opcode byte of the input: data messages (some
// carrying forged terminal sentences), status, information, identity and time sentences, garbage, and faults
// on the item before (cut short, one bit flipped, an impossible length).
inline Bytes BuildStructured(ByteReader& in, int nTermType) {
    const kit::EFamily family = nTermType == 0 || nTermType == 3 ? kit::EFamily::Cst
                                : nTermType == 1                 ? kit::EFamily::Csct
                                                                 : kit::EFamily::Ri;
    Bytes out;
    Bytes last;
    auto flush = [&] {
        kit::Append(out, last);
        last.clear();
    };
    for (int items = 0; !in.Empty() && items < 64; ++items) {
        const uint8_t op = in.U8();
        switch (op % 8) {
            case 0:
            case 1:
                flush();
                last = kit::DataOf(family, in.Take(in.U8() % 96));
                break;
            case 2:
                flush();
                last = kit::DataOf(family, kit::Cat({in.Take(in.U8() % 16), kit::OthersOf(family, op & 8)}));
                break;
            case 3:
                flush();
                last = kit::OthersOf(family, op & 8);
                break;
            case 4:
                flush();
                last = in.Take(in.U8() % 32);
                break;
            case 5:
                if (!last.empty())
                    last.resize(in.U8() % last.size());
                break;
            case 6:
                if (!last.empty()) {
                    const size_t at = in.U16() % last.size();
                    last[at] = static_cast<uint8_t>(last[at] ^ (1u << (in.U8() % 8)));
                }
                break;
            default: {
                flush();
                std::mt19937 rng(in.U8());
                last = kit::HugeDataOf(family, in.Take(in.U8() % 32), rng);
                break;
            }
        }
    }
    flush();
    return out;
}

}  // namespace fuzzhost
