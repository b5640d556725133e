// Fuzz target: the receive path. A channel of a fuzzed terminal type takes fuzzed bytes in fuzzed chunks over
// many passes while the clock moves by fuzzed steps; its protocols take some messages and answer by
// ReturnAck.
//
// Input: one byte choosing the terminal type, then records of [length][clock step][bytes].
#include <cstddef>
#include <cstdint>

#include "core/TextUtil.h"
#include "fuzz/support/FuzzHost.h"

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
    const int type = kTypes[in.U8() % 5];
    fuzzhost::Channel ch(FormatText("TYPE:%d CHECKTIME SENDFREQ:2 IFBRC:1", type));
    while (!in.Empty()) {
        const size_t n = ChunkLength(in.U8());
        const int64_t step = StepMs(in.U8());
        ch.Step(in.Take(n));
        ch.m_clock.AdvanceMs(step);
    }
    // Let what was queued drain.
    for (int i = 0; i < 4; ++i) {
        ch.m_clock.AdvanceMs(3000);
        ch.Step();
    }
    return 0;
}
