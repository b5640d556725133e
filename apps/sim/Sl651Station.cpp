// The simulated SL651 station: reports, multi-packet splitting, and answers to the centre.
#include "apps/sim/Sl651Station.h"

#include <cstdio>

#include "host/config/Config.h"
#include "host/protocols/sl651/Sl651Downlink.h"

namespace {

// Plays a measuring station of the SL651 protocol, both sending its own reports and answering
// frames from the centre. The readings are computed from the station number and the minute alone,
// as whole numbers in fixed units, so a report, a later period answer and the text values agree
// for the same minute. Reports and command answers are built as a body that opens with Start and
// goes through Send, which splits it when it is too long for one message. Send keeps the packets
// of a split body so that Receive can repeat one on request.
struct RawValues {
    long rain;     // tenths of mm
    long total;    // tenths of mm
    long level;    // thousandths of m
    long battery;  // hundredths of V
};

// Rain changes only with the 5-minute slot and is 0 to 5 tenths; the level stays within 10000 to
// 14999 and the battery within 1180 to 1299. Station 1 at minute 5: slot 1, r = 7 + 3 = 10, so
// rain 3 (0.3 mm), total 12350 (1235.0 mm), level 10216 (10.216 m) and battery 1198 (11.98 V). The
// hourly report relies on these ranges for its one-byte and two-byte fields.
RawValues Raw(int s, long long m) {
    const long slot = static_cast<long>((m / 5) % 100000);
    const long r = (s * 7L + slot * 3L) % 13;
    return {r > 7 ? r - 7 : 0, static_cast<long>((s * 12345LL + m) % 1000000),
            10000 + (s * 131L + static_cast<long>(m % 100000) * 17L) % 5000,
            1180 + (s * 13L + static_cast<long>(m % 1000)) % 120};
}

// The fraction is padded with zeros to its full width: 1205 with 2 decimals gives "12.05", not
// "12.5".
std::string Decimal(long v, int decimals) {
    char buf[32];
    long div = 1;
    for (int i = 0; i < decimals; ++i) div *= 10;
    if (decimals == 0)
        std::snprintf(buf, sizeof buf, "%ld", v);
    else
        std::snprintf(buf, sizeof buf, "%ld.%0*ld", v / div, decimals, v % div);
    return buf;
}

// Holds two decimal digits, so 47 becomes 0x47; hundreds are dropped, which the callers avoid by
// passing 0 to 99.
uint8_t ToBcd(int v) {
    return static_cast<uint8_t>(((v / 10) % 10) << 4 | (v % 10));
}

// One element group: lead, definition byte, the value in BCD right-aligned in n bytes.
void PutNumber(std::vector<uint8_t>& b, uint8_t lead, int n, int decimals, long value) {
    b.push_back(lead);
    // The upper five bits hold the byte count and the lower three the decimals: 4 bytes with 3
    // decimals give 0x23.
    b.push_back(static_cast<uint8_t>(n << 3 | decimals));
    // Two digits a byte, highest pair first: 10216 in 4 bytes becomes 00 01 02 16. Digits beyond 2
    // * n are lost.
    for (int i = n - 1; i >= 0; --i) {
        long div = 1;
        for (int k = 0; k < i; ++k) div *= 100;
        b.push_back(ToBcd(static_cast<int>((value / div) % 100)));
    }
}

void PutTime(std::vector<uint8_t>& b, const sl651::Time& t, bool bSeconds) {
    for (int v : {t.year % 100, t.month, t.day, t.hour, t.minute}) b.push_back(ToBcd(v));
    if (bSeconds)
        b.push_back(ToBcd(t.second));
}

// Drops the seconds; AtMinute turns the count back into a time.
long long MinuteOf(const sl651::Time& t) {
    return t.EpochSeconds() / 60;
}

sl651::Time AtMinute(long long m) {
    return sl651::Time{1970, 1, 1, 0, 0, 0}.PlusMinutes(static_cast<long>(m));
}

int Bcd(uint8_t b) {
    return (b >> 4) * 10 + (b & 0x0F);
}

}  // namespace

// The same readings as text, for comparison with what a receiver decodes. levelCm is cut, not
// rounded, just as in the hourly list: 10216 gives "10.21".
CSl651SimValues Sl651SimValues(int nStation, long long minute) {
    const RawValues r = Raw(nStation, minute);
    CSl651SimValues v;
    v.rain = Decimal(r.rain, 1);
    v.total = Decimal(r.total, 1);
    v.level = Decimal(r.level, 3);
    v.levelCm = Decimal(r.level / 10, 2);
    v.battery = Decimal(r.battery, 2);
    // 0x02 marks a battery below 12.00 V, and 0x01 is set for one hour in seven, shifted by the
    // station number. Station 1 at minute 5 has 11.98 V in hour 0, which gives 0x82.
    v.status = 0x80u | (r.battery < 1200 ? 0x02u : 0u) | (((minute / 60) + nStation) % 7 == 0 ? 0x01u : 0u);
    return v;
}

std::string Sl651SimAddress(int nBeiDouAddress) {
    return config::SimulatedSl651Address(nBeiDouAddress);
}

CSl651SimStation::CSl651SimStation(int nStation, int nBeiDouAddress, int nMessageBytes)
    : m_nStation(nStation), m_nMessageBytes(nMessageBytes), m_strAddress(Sl651SimAddress(nBeiDouAddress)) {
    sl651::ParseAddress(m_strAddress, m_address);
}

// Each call takes a new serial number, so call it once per message. The serial goes high byte
// first, followed by the send time with seconds and the station address.
std::vector<uint8_t> CSl651SimStation::Start(const sl651::Time& now, bool bClass) {
    // After 65535 the serial goes on with 1, leaving out 0.
    m_nSerial = static_cast<uint16_t>(m_nSerial == 65535 ? 1 : m_nSerial + 1);
    std::vector<uint8_t> b = {static_cast<uint8_t>(m_nSerial >> 8), static_cast<uint8_t>(m_nSerial)};
    PutTime(b, now, true);
    b.push_back(0xF1);
    b.push_back(0xF1);
    b.insert(b.end(), m_address, m_address + 5);
    if (bClass)
        b.push_back('H');  // river station
    return b;
}

// The body as one frame when it fits the card, else as packets of a multi-packet report.
std::vector<std::string> CSl651SimStation::Send(uint8_t fc, const std::vector<uint8_t>& body) {
    sl651::Target t;
    std::copy(m_address, m_address + 5, t.station);
    t.centre = 1;
    std::vector<std::string> out;
    // A card size of 20 or less is treated as 21. The room must exceed the overhead and the three
    // further bytes taken off below, because piece divides the body length.
    const size_t room = m_nMessageBytes > 20 ? static_cast<size_t>(m_nMessageBytes) : 21;
    if (body.size() + sl651::kHexOverhead <= room) {
        const auto f = sl651::BuildFrame(t, true, fc, body, sl651::kETX);
        out.emplace_back(f.begin(), f.end());
        return out;
    }
    const size_t piece = room - sl651::kHexOverhead - 3;
    // Rounds up: with a piece of 50, a body of 120 bytes gives (120 + 49) / 50 = 3 packets of 50,
    // 50 and 20 bytes.
    const size_t total = (body.size() + piece - 1) / piece;
    for (size_t k = 0; k < total; ++k) {
        const size_t from = k * piece;
        const std::vector<uint8_t> part(
            body.begin() + static_cast<long>(from),
            body.begin() + static_cast<long>(std::min(body.size(), from + piece)));
        // Packets are numbered from 1, and only the last closes with ETX; ETB on the others says
        // that more follow.
        const auto f = sl651::BuildFrame(t, true, fc, part, k + 1 == total ? sl651::kETX : sl651::kETB,
                                         static_cast<uint16_t>(total), static_cast<uint16_t>(k + 1));
        out.emplace_back(f.begin(), f.end());
    }
    m_lastPackets = out;
    return out;
}

std::vector<std::string> CSl651SimStation::NextReport(const sl651::Time& now) {
    // One report in four is hourly: the one made when the counter, before its increment, is 1, 5,
    // 9 and so on.
    const bool bHourly = m_nReports++ % 4 == 1;
    const long long m = MinuteOf(now);
    std::vector<uint8_t> b = Start(now, true);
    b.push_back(0xF0);
    b.push_back(0xF0);
    if (!bHourly) {
        const sl651::Time obs = AtMinute(m);
        PutTime(b, obs, false);
        const RawValues r = Raw(m_nStation, m);
        PutNumber(b, 0x20, 3, 1, r.rain);
        PutNumber(b, 0x26, 3, 1, r.total);
        PutNumber(b, 0x39, 4, 3, r.level);
        PutNumber(b, 0x38, 2, 2, r.battery);
        const uint32_t zt = Sl651SimValues(m_nStation, m).status;
        // Definition 0x20 means 4 bytes without decimals. The status is bits rather than BCD
        // digits, so it is written byte by byte and not through PutNumber.
        b.insert(b.end(), {0x45, 0x20, static_cast<uint8_t>(zt >> 24), static_cast<uint8_t>(zt >> 16),
                           static_cast<uint8_t>(zt >> 8), static_cast<uint8_t>(zt)});
        return Send(0x32, b);
    }
    // The last hour in 5-minute steps: the first value 55 minutes before the current 5-minute slot.
    const long long first = m - m % 5 - 55;
    PutTime(b, AtMinute(first), false);
    b.push_back(0xF4);
    // 0x60 is 12 << 3, twelve one-byte values; 0xC0 below is 24 << 3, twelve two-byte levels in
    // centimetres.
    b.push_back(0x60);
    for (int k = 0; k < 12; ++k) b.push_back(static_cast<uint8_t>(Raw(m_nStation, first + 5 * k).rain));
    b.push_back(0xF5);
    b.push_back(0xC0);
    for (int k = 0; k < 12; ++k) {
        const long cm = Raw(m_nStation, first + 5 * k).level / 10;
        b.push_back(static_cast<uint8_t>(cm >> 8));
        b.push_back(static_cast<uint8_t>(cm));
    }
    // Total and battery are those of the first slot, to match the observation time written above.
    const RawValues r = Raw(m_nStation, first);
    PutNumber(b, 0x26, 3, 1, r.total);
    PutNumber(b, 0x38, 2, 2, r.battery);
    return Send(0x34, b);
}

std::vector<std::string> CSl651SimStation::PeriodAnswer(const uint8_t* d, size_t n, const sl651::Time& now) {
    // start YYMMDDhh, end YYMMDDhh, 04 18 ddhhmm, lead def
    if (n < 15)
        return {};
    const sl651::Time from{2000 + Bcd(d[0]), Bcd(d[1]), Bcd(d[2]), Bcd(d[3]), 0, 0};
    const sl651::Time to{2000 + Bcd(d[4]), Bcd(d[5]), Bcd(d[6]), Bcd(d[7]), 0, 0};
    // Days, hours and minutes in BCD: 01 06 30 gives 1440 + 360 + 30 = 1830 minutes. A zero step
    // is refused below, since it divides the period.
    const long step = Bcd(d[10]) * 1440L + Bcd(d[11]) * 60L + Bcd(d[12]);
    const uint8_t lead = d[13];
    if (!from.Valid() || !to.Valid() || step <= 0)
        return {};
    std::vector<uint8_t> b = Start(now, true);
    b.push_back(0xF0);
    b.push_back(0xF0);
    PutTime(b, from, false);
    b.insert(b.end(), {0x04, 0x18, d[10], d[11], d[12]});
    // Width and decimals are the ones NextReport uses for the same element. A lead other than
    // 0x39, 0x38 and 0x26 is answered with the rain value.
    const int width = lead == 0x39 ? 4 : lead == 0x38 ? 2 : 3;
    const int decimals = lead == 0x39 ? 3 : lead == 0x38 ? 2 : 1;
    b.push_back(lead);
    b.push_back(static_cast<uint8_t>(width << 3 | decimals));
    const long long m0 = MinuteOf(from);
    // Both ends count: 08 to 10 h in steps of 30 minutes gives 120 / 30 + 1 = 5 values. The cap of
    // 48 limits the length of the answer.
    const long long count = std::min<long long>((MinuteOf(to) - m0) / step + 1, 48);
    for (long long k = 0; k < count; ++k) {
        const RawValues r = Raw(m_nStation, m0 + k * step);
        const long v = lead == 0x39 ? r.level : lead == 0x38 ? r.battery : lead == 0x26 ? r.total : r.rain;
        std::vector<uint8_t> one;
        PutNumber(one, lead, width, decimals, v);
        // The lead and definition bytes stand once before the whole series, so the two that
        // PutNumber writes are skipped for each value.
        b.insert(b.end(), one.begin() + 2, one.end());
    }
    return Send(0x38, b);
}

// Returns the frames to send back, none when no answer is due, and leaves a line in log on every
// path.
std::vector<std::string> CSl651SimStation::Receive(const std::string& payload, const sl651::Time& now,
                                                   std::string& log) {
    const auto* p = reinterpret_cast<const uint8_t*>(payload.data());
    const sl651::Frame f = sl651::CheckFrame(p, payload.size());
    if (!f.sound || f.hdr.uplink) {
        log = f.taken ? "frame not accepted: " + (f.sound ? std::string("not a downlink frame") : f.reason)
                      : "not an SL651 frame";
        return {};
    }
    const uint8_t* body = p + f.bodyOffset;
    char fc[8];
    std::snprintf(fc, sizeof fc, "%02XH", f.hdr.function);
    // Only a frame closed by ENQ is handled as a command; any other end is the centre's reply to
    // something this station sent.
    if (f.hdr.end != sl651::kENQ) {
        const uint16_t serial = f.bodyLength >= 2 ? static_cast<uint16_t>(body[0] << 8 | body[1]) : 0;
        // Sequence numbers start at 1, so a NAK for packet 2 resends m_lastPackets[1]. The range
        // check keeps the index inside the kept packets.
        if (f.hdr.end == sl651::kNAK && f.hdr.seq >= 1 && f.hdr.seq <= m_lastPackets.size()) {
            log = "asked again for packet " + std::to_string(f.hdr.seq) + " of " + fc;
            return {m_lastPackets[f.hdr.seq - 1]};
        }
        log = std::string(f.hdr.end == sl651::kACK   ? "ACK"
                          : f.hdr.end == sl651::kNAK ? "NAK"
                                                     : "confirmation") +
              " of " + fc + " serial " + std::to_string(serial);
        return {};
    }
    const uint8_t* d = body + 8;
    // The first 8 bytes are the serial (2) and the send time (6). A shorter body gives n = 0,
    // which keeps the code below from reading d.
    const size_t n = f.bodyLength > 8 ? f.bodyLength - 8 : 0;
    log = std::string("command ") + fc;
    const long long m = MinuteOf(now);
    const RawValues r = Raw(m_nStation, m);
    std::vector<uint8_t> b;
    switch (f.hdr.function) {
        case 0x37:
        case 0x3A: {
            b = Start(now, true);
            b.push_back(0xF0);
            b.push_back(0xF0);
            PutTime(b, AtMinute(m), false);
            auto wants = [&](uint8_t lead) {
                if (f.hdr.function == 0x37)
                    return true;
                // The request lists pairs of lead and definition byte; i + 1 < n leaves out an
                // incomplete pair at the end.
                for (size_t i = 0; i + 1 < n; i += 2)
                    if (d[i] == lead)
                        return true;
                return false;
            };
            if (wants(0x20))
                PutNumber(b, 0x20, 3, 1, r.rain);
            if (wants(0x26))
                PutNumber(b, 0x26, 3, 1, r.total);
            if (wants(0x39))
                PutNumber(b, 0x39, 4, 3, r.level);
            if (wants(0x38))
                PutNumber(b, 0x38, 2, 2, r.battery);
            break;
        }
        case 0x38:
            return PeriodAnswer(d, n, now);
        case 0x4A: {
            sl651::Time set;
            // Eight bytes cover the serial and the six BCD bytes of the time, with the year
            // counted from 2000: 0x25 is read as 2025.
            if (f.bodyLength >= 8) {
                set = {2000 + Bcd(body[2]), Bcd(body[3]), Bcd(body[4]),
                       Bcd(body[5]),        Bcd(body[6]), Bcd(body[7])};
                log += ": clock set to " + set.Text();
            }
            b = Start(now, false);
            break;
        }
        case 0x45: {
            b = Start(now, false);
            const std::string v = "SIM651 1.0";
            // The text is preceded by its length in one byte, here 10.
            b.push_back(static_cast<uint8_t>(v.size()));
            b.insert(b.end(), v.begin(), v.end());
            break;
        }
        // Other functions still get an answer of serial, time and address, sent under the function
        // code of the command.
        default:
            b = Start(now, false);
            break;
    }
    return Send(f.hdr.function, b);
}
