// Throughput of the SL651 decoder: frame check and body decoding of typical frames (a timed report of four
// values, its ASCII twin, an hourly report with two 5-minute series), and the whole protocol object's
// handling of a timed report without a recorder.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <vector>

#include "host/AcqThread.h"
#include "host/HostDatabase.h"
#include "host/protocols/sl651/Sl651Codec.h"
#include "host/protocols/sl651/Sl651Downlink.h"
#include "host/protocols/sl651/Sl651Protocol.h"

namespace {

// Two digits make a byte, high half first: "1A" gives 1 * 16 + 10 = 26. An odd digit at the end is
// dropped, and characters are not checked here.
std::vector<uint8_t> FromHex(const std::string& hex) {
    std::vector<uint8_t> v;
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
        v.push_back(
            static_cast<uint8_t>(sl651::HexDigitValue(hex[i]) * 16 + sl651::HexDigitValue(hex[i + 1])));
    return v;
}

const std::vector<uint8_t> kTimed = FromHex(
    "7E7E0100123456781A2B32002B020005260315080012F1F1001234567848F0F02603150800201900012526190123453923000123"
    "453812"
    "126003621A");

std::vector<uint8_t> Ascii() {
    const std::string body =
        "0005260315080012ST 0012345678 H TT 2603150800 PJ 12.5 PT 1234.5 Z 12.345 VT 12.60 ";
    // The control byte stands in a literal of its own because a hex escape takes in the hex digits
    // that follow: "\x010100" would be read as one oversized character.
    std::string f =
        "\x01"
        "0100123456781A2B320052\x02" +
        body + "\x03";
    char crc[5];
    // The CRC covers the text from the leading 0x01 through the closing 0x03, so it is computed
    // after both are in place. It goes in as four upper-case hex characters, with leading zeros
    // kept.
    std::snprintf(crc, sizeof crc, "%04X",
                  sl651::Crc16(reinterpret_cast<const uint8_t*>(f.data()), f.size()));
    f += crc;
    return {f.begin(), f.end()};
}

std::vector<uint8_t> Hourly() {
    sl651::Target t;
    sl651::ParseAddress("0012345678", t.station);
    std::vector<uint8_t> body =
        FromHex("0005260315090012F1F1001234567848F0F02603150805F460000102030405060708090A0B");
    body.push_back(0xF5);
    body.push_back(0xC0);
    // Twelve two-byte numbers, high byte first, from 0x04D2 = 1234 to 0x04DD = 1245. The low byte
    // stays below 0x100, so no carry into the high byte is needed.
    for (int k = 0; k < 12; ++k) {
        body.push_back(0x04);
        body.push_back(static_cast<uint8_t>(0xD2 + k));
    }
    const auto tail = FromHex("2619012345381212600");
    body.insert(body.end(), tail.begin(), tail.end() - 1);
    return sl651::BuildFrame(t, true, 0x34, body, sl651::kETX);
}

// Expects a frame that CheckFrame accepts, as its body offset and length are used straight away.
void Decode(benchmark::State& state, const std::vector<uint8_t>& frame) {
    const sl651::Time fallback{2026, 3, 15, 8, 0, 0};
    size_t values = 0;
    for (auto _ : state) {
        const sl651::Frame f = sl651::CheckFrame(frame.data(), frame.size());
        // A new report per iteration keeps values from piling up, and puts its construction and
        // release into the measured time.
        sl651::Report r;
        sl651::DecodeBody(f.hdr, frame.data() + f.bodyOffset, f.bodyLength, fallback, r);
        values += r.values.size();
        benchmark::DoNotOptimize(r);
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
    // Average values per frame, a check that decoding still works: a timed report of four values
    // should show 4.
    state.counters["values"] = static_cast<double>(values) / static_cast<double>(state.iterations());
}

void BM_DecodeTimedReport(benchmark::State& state) {
    Decode(state, kTimed);
}
void BM_DecodeTimedReportAscii(benchmark::State& state) {
    // The library may call the function several times while it settles the iteration count; the
    // static frame is built on the first call and reused.
    static const auto f = Ascii();
    Decode(state, f);
}
void BM_DecodeHourlyReport(benchmark::State& state) {
    static const auto f = Hourly();
    Decode(state, f);
}

// Uses the same frame as BM_DecodeTimedReport, so the difference between the two is the cost of
// decoding the body.
void BM_FrameCheckOnly(benchmark::State& state) {
    for (auto _ : state) benchmark::DoNotOptimize(sl651::CheckFrame(kTimed.data(), kTimed.size()));
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}

// The protocol object as the channel's dispatch uses it: create, take, handle, destroy; no recorder.
class CQuietThread : public CVRXAcqThread {
public:
    // Discards the acknowledgement, so no line or port takes part in the measurement.
    int ReturnAck(unsigned char*, int, CRTUDef*) override { return 0; }
};
class CNullSink : public IReportSink {
public:
    void OnReportMsg(const CVRXAcqThread&, int, int, int, const std::string&) override {}
    void OnReportChState(const CVRXAcqThread&, int, CHisDB*, const std::string&) override {}
};

void BM_ProtocolHandlesTimedReport(benchmark::State& state) {
    // Must come before CreateNew is asked for this protocol. The registration and the station are
    // global state, so both are undone after the loop to leave nothing to a repeated call.
    RegisterSl651Protocol();
    CHostDatabase::Station st;
    st.nStationNo = 1;
    st.strName = "RIVER-1";
    st.strSl651Address = "0012345678";
    CHostDatabase::Instance().SetStation(st);
    CQuietThread thread;
    CNullSink sink;
    thread.SetReportSink(&sink);
    CExByteArray in;
    in.Add(kTimed.data(), static_cast<int>(kTimed.size()));
    for (auto _ : state) {
        // The pointer owns the object and deletes it at the end of the iteration, so creation and
        // destruction count towards the time.
        std::unique_ptr<CProtocol> p(CProtocol::CreateNew(kSl651Protocol, nullptr));
        CExByteArray spare, frame;
        p->DecodeFrame(in, spare, frame);
        p->HandleFrame(frame, &thread);
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
    CHostDatabase::Instance().Clear();
    UnregisterSl651Protocol();
}

}  // namespace

BENCHMARK(BM_FrameCheckOnly);
BENCHMARK(BM_DecodeTimedReport);
BENCHMARK(BM_DecodeTimedReportAscii);
BENCHMARK(BM_DecodeHourlyReport);
BENCHMARK(BM_ProtocolHandlesTimedReport);
BENCHMARK_MAIN();
