// Benchmarks: parse throughput per terminal family on a realistic stream in 64-byte and 8-byte reads, burst
// scaling from 4 KiB to 1 MiB in one read, framing one send-list entry per type, and an idle pass.
#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>
#include <string>

#include "core/TextUtil.h"
#include "fuzz/support/FuzzHost.h"
#include "tests/kit/Frames.h"

namespace fr = kit;
using fr::Bytes;

namespace {

// A 115200-baud line with 8N1 framing carries 11,520 bytes a second.
constexpr double kLineBytesPerSecond = 11520.0;

enum Family { kCst, kCsct, kRi };
constexpr int kTypeOf[] = {0, 1, 2};
const char* const kFamilyName[] = {"CST", "CSCT", "RI"};

// A station report of 32 bytes; the first byte is even, so the answering protocol passes and the next takes
// it.
Bytes Report(int i) {
    Bytes b = fr::Text(FormatText("%c%05d,T=21.5,H=63,WL=1.204,V=12.", 0x02, i % 100000));
    b.resize(32, '0');
    return b;
}

Bytes DataMessage(Family f, int i) {
    switch (f) {
        case kCst:
            return fr::CstCout(Report(i));
        case kCsct:
            return fr::CsctCout(111, Report(i));
        default:
            return fr::Txxx(654321, 111, Report(i));
    }
}

// The family's other sentences, which a live terminal puts between the data.
Bytes OtherSentences(Family f) {
    switch (f) {
        case kCst:
            return fr::Tsta('3', 654321);
        case kCsct: {
            Bytes b = fr::Bjxx(654321, 1234567);
            fr::Append(b, fr::Sjxx(2026, 12, 22, 10, 5, 30));
            return b;
        }
        default: {
            Bytes b = fr::Yhxx(654321, 1234567);
            fr::Append(b, fr::Rqsj(2026, 12, 22, 10, 5, 30));
            return b;
        }
    }
}

// n data messages with the other sentences after every tenth.
Bytes Stream(Family f, int n) {
    Bytes s;
    for (int i = 0; i < n; ++i) {
        fr::Append(s, DataMessage(f, i));
        if (i % 10 == 9)
            fr::Append(s, OtherSentences(f));
    }
    return s;
}

std::unique_ptr<fuzzhost::Channel> MakeChannel(int type) {
    return std::make_unique<fuzzhost::Channel>(FormatText("TYPE:%d SENDFREQ:60", type));
}

void Parse(benchmark::State& state) {
    const Family f = static_cast<Family>(state.range(0));
    const size_t read = static_cast<size_t>(state.range(1));
    constexpr int kMessages = 200;
    const Bytes stream = Stream(f, kMessages);
    auto ch = MakeChannel(kTypeOf[f]);
    long messages = 0;
    for (auto _ : state) {
        const long before = fuzzhost::Counts().nTaken;
        for (size_t at = 0; at < stream.size(); at += read) {
            const size_t n = std::min<size_t>(read, stream.size() - at);
            ch->Step(stream.data() + at, n);
            ch->m_clock.AdvanceMs(5);
        }
        const long taken = fuzzhost::Counts().nTaken - before;
        if (taken != kMessages) {
            state.SkipWithError("not every data message was dispatched");
            break;
        }
        messages += taken;
    }
    const double bytes = static_cast<double>(state.iterations()) * static_cast<double>(stream.size());
    state.SetBytesProcessed(static_cast<int64_t>(bytes));
    state.counters["msgs/s"] = benchmark::Counter(static_cast<double>(messages), benchmark::Counter::kIsRate);
    state.counters["x_line_rate"] =
        benchmark::Counter(bytes / kLineBytesPerSecond, benchmark::Counter::kIsRate);
    state.SetLabel(kFamilyName[f]);
}
// 64-byte reads as a busy line gives them; 8-byte reads as a slow one does, each sentence waiting over many.
BENCHMARK(Parse)->ArgsProduct({{kCst, kCsct, kRi}, {64, 8}})->ArgNames({"family", "read"});

// One read holding back-to-back data frames; the cost per frame must not rise with the size of the read.
// With "mixed" the family's other sentences follow every tenth data frame, as in the parse stream.
void Burst(benchmark::State& state) {
    const Family f = static_cast<Family>(state.range(0));
    const size_t size = static_cast<size_t>(state.range(1));
    const bool bMixed = state.range(2) != 0;
    Bytes burst;
    int frames = 0;
    while (burst.size() < size) {
        Bytes m = DataMessage(f, frames);
        if (bMixed && frames % 10 == 9)
            fr::Append(m, OtherSentences(f));
        if (burst.size() + m.size() > size)
            break;
        fr::Append(burst, m);
        ++frames;
    }
    for (auto _ : state) {
        auto ch = MakeChannel(kTypeOf[f]);
        ch->Step();  // the first pass opens the port and runs the minute query
        const long before = fuzzhost::Counts().nTaken;
        // Only the pass that takes the burst is timed.
        const auto t0 = std::chrono::steady_clock::now();
        ch->Step(burst);
        state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
        if (fuzzhost::Counts().nTaken - before != frames)
            state.SkipWithError("not every frame of the burst was dispatched");
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(burst.size()));
    state.counters["frames"] = frames;
    state.counters["per_frame"] =
        benchmark::Counter(static_cast<double>(frames),
                           benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
    state.SetLabel(kFamilyName[f]);
}
BENCHMARK(Burst)
    ->ArgsProduct({{kCst, kCsct, kRi}, {4096, 65536, 1 << 20}, {0, 1}})
    ->ArgNames({"family", "bytes", "mixed"})
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond);

// One send-list entry with a 40-byte payload framed for each terminal type.
void FormatSendMsg(benchmark::State& state) {
    const int type = static_cast<int>(state.range(0));
    auto ch = MakeChannel(type);
    const std::string entry = ",654321," + std::string(40, 'P');
    unsigned char buf[2000];
    for (auto _ : state) {
        int len = 0;
        std::string shown = (*ch)->FormatSendMsg(buf, len, entry, sizeof buf);
        benchmark::DoNotOptimize(shown);
        benchmark::DoNotOptimize(len);
        if (len == 0) {
            state.SkipWithError("entry not framed");
            break;
        }
    }
}
BENCHMARK(FormatSendMsg)->DenseRange(0, 3)->ArgName("type");

// A pass with nothing received and nothing to send: the cost of the host calling SingleStep in its loop.
void IdlePass(benchmark::State& state) {
    auto ch = MakeChannel(static_cast<int>(state.range(0)));
    ch->Step();
    for (auto _ : state) ch->Step();
}
BENCHMARK(IdlePass)->DenseRange(0, 2)->ArgName("type");

}  // namespace

BENCHMARK_MAIN();
