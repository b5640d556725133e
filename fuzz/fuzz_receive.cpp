// Fuzz target: the receive path. A channel of a fuzzed terminal type takes fuzzed bytes in fuzzed chunks over
// many passes while the clock moves by fuzzed steps; its protocols take some messages and answer by
// ReturnAck.
//
// Input: one byte choosing the terminal type (value % 5) and the mode (value / 5 % 3), then
// - mode 0: records of [length][clock step][bytes];
// - mode 1: the same, with every checksum the terminal writes filled in over the whole stream first;
// - mode 2: a stream built from the frame kit by opcodes (see BuildStructured), fed in reads of 1..64 bytes
//   whose sizes come from the last bytes of the input.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

#include "core/TextUtil.h"
#include "fuzz/support/FuzzHost.h"
#include "fuzz/support/FuzzStreams.h"

namespace {

// The four terminal types and one value outside them, which the channel treats as the binary family.
constexpr int kTypes[] = {0, 1, 2, 3, 7};

// A length byte from 0xF0 up stands for a large read: 256 to 4096 bytes.
size_t ChunkLength(uint8_t b) {
    return b < 0xF0 ? b : static_cast<size_t>(b - 0xEF) * 256;
}

// Small steps in tens of milliseconds, large ones in seconds (up to about two minutes).
int64_t StepMs(uint8_t b) {
    return b < 128 ? int64_t{b} * 10 : int64_t{b - 127} * 1000;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzzhost::ByteReader in(data, size);
    const uint8_t first = in.U8();
    const int type = kTypes[first % 5];
    const int mode = first / 5 % 3;
    fuzzhost::Channel ch(FormatText("TYPE:%d CHECKTIME SENDFREQ:2 IFBRC:1", type));
    if (mode == 2) {
        // The read sizes come from the end of the input, the stream from the rest.
        const size_t nSizes = std::min<size_t>(in.Left(), 16);
        const uint8_t* pSizes = data + size - nSizes;
        fuzzhost::ByteReader body(data + 1, in.Left() - nSizes);
        const fuzzhost::Bytes stream = fuzzhost::BuildStructured(body, type);
        for (size_t at = 0, r = 0; at < stream.size(); ++r) {
            const size_t n = std::min(stream.size() - at, nSizes ? size_t{1} + pSizes[r % nSizes] % 64 : 64);
            ch.Step(fuzzhost::Bytes(stream.begin() + static_cast<long>(at),
                                    stream.begin() + static_cast<long>(at + n)));
            ch.m_clock.AdvanceMs(10);
            at += n;
        }
    } else {
        // Records first, so that the checksums can be filled in over the whole stream.
        std::vector<std::pair<size_t, int64_t>> records;
        fuzzhost::Bytes stream;
        while (!in.Empty()) {
            const size_t n = ChunkLength(in.U8());
            const int64_t step = StepMs(in.U8());
            const fuzzhost::Bytes chunk = in.Take(n);
            records.emplace_back(chunk.size(), step);
            kit::Append(stream, chunk);
        }
        if (mode == 1)
            fuzzhost::FixChecksums(stream);
        size_t at = 0;
        for (const auto& [n, step] : records) {
            ch.Step(fuzzhost::Bytes(stream.begin() + static_cast<long>(at),
                                    stream.begin() + static_cast<long>(at + n)));
            ch.m_clock.AdvanceMs(step);
            at += n;
        }
    }
    // Let what was queued drain.
    for (int i = 0; i < 4; ++i) {
        ch.m_clock.AdvanceMs(3000);
        ch.Step();
    }
    return 0;
}
