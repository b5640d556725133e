// The station protocol's codec: CRC, frame check and body decoding of both encodings.
#include "host/protocols/sl651/Sl651Codec.h"

#include <array>
#include <cctype>
#include <cstdio>
#include <cstring>

#include "host/protocols/sl651/Sl651Tables.h"
#include "platform/Civil.h"

namespace sl651 {

namespace {

// Output is upper case only, while HexDigitValue accepts both cases on input; so CheckAscii turns
// an address sent as "0a" into "0A".
constexpr char kHexDigits[] = "0123456789ABCDEF";

// Each entry is the CRC of one byte, worked out over eight right shifts with the reflected
// polynomial 0xA001; entry 1 comes out as 0xC0C1. Being constexpr, the table is built at compile
// time and needs no initialisation order.
constexpr std::array<uint16_t, 256> MakeCrcTable() {
    std::array<uint16_t, 256> t{};
    for (unsigned i = 0; i < 256; ++i) {
        uint16_t r = static_cast<uint16_t>(i);
        for (int k = 0; k < 8; ++k) r = (r & 1) ? static_cast<uint16_t>((r >> 1) ^ 0xA001) : (r >> 1);
        t[i] = r;
    }
    return t;
}
constexpr auto kCrcTable = MakeCrcTable();

// Multi-byte fields go high byte first: 12 34 gives 0x1234. The caller must know that two bytes
// are there.
uint16_t Be16(const uint8_t* p) {
    return static_cast<uint16_t>((p[0] << 8) | p[1]);
}

int HexValue(uint8_t c) {
    return HexDigitValue(static_cast<char>(c));
}

// n hexadecimal characters as a number; -1 when one is not hexadecimal.
long HexNumber(const uint8_t* p, size_t n) {
    // At most four characters are read at a time here, so the value stays below 65536 and -1 can't
    // be confused with a result.
    long v = 0;
    for (size_t i = 0; i < n; ++i) {
        const int d = HexValue(p[i]);
        if (d < 0)
            return -1;
        v = v * 16 + d;
    }
    return v;
}

// Both nibbles must be decimal digits: 0x59 gives 59, while 0x5A gives -1.
int Bcd(uint8_t b) {
    return ((b >> 4) > 9 || (b & 0x0F) > 9) ? -1 : (b >> 4) * 10 + (b & 0x0F);
}

// YY MM DD hh mm [ss] in BCD; false when a byte is not BCD.
bool BcdTime(const uint8_t* p, bool bSeconds, Time& t) {
    // Seconds stay 0 when bSeconds is false. Only the digits are checked, so month 13 passes;
    // callers follow up with Time::Valid(). On failure t is left as it was.
    int v[6] = {};
    for (int i = 0; i < (bSeconds ? 6 : 5); ++i)
        if ((v[i] = Bcd(p[i])) < 0)
            return false;
    // Two-digit years map to 2000..2099.
    t = {2000 + v[0], v[1], v[2], v[3], v[4], v[5]};
    return true;
}

// The same from decimal characters.
bool TextTime(const uint8_t* p, bool bSeconds, Time& t) {
    // Takes two characters per field, so the caller must supply 10 characters, or 12 with seconds.
    // Like BcdTime it leaves t alone on failure and does no range check.
    int v[6] = {};
    for (int i = 0; i < (bSeconds ? 6 : 5); ++i) {
        if (p[2 * i] < '0' || p[2 * i] > '9' || p[2 * i + 1] < '0' || p[2 * i + 1] > '9')
            return false;
        v[i] = (p[2 * i] - '0') * 10 + (p[2 * i + 1] - '0');
    }
    t = {2000 + v[0], v[1], v[2], v[3], v[4], v[5]};
    return true;
}

// Writes exactly two characters and no terminator, so it can fill the middle of a longer field.
void PutHex2(char* out, uint8_t b) {
    out[0] = kHexDigits[b >> 4];
    out[1] = kHexDigits[b & 0x0F];
}

// Takes the frame by value and returns it with the fields decoded so far, so a rejected frame
// still carries its address, function and length for the report.
Frame Fail(Frame f, const char* flag, std::string reason) {
    f.sound = false;
    f.flag = flag;
    f.reason = std::move(reason);
    return f;
}

std::string Hex2(unsigned b) {
    char s[3] = {kHexDigits[(b >> 4) & 0xF], kHexDigits[b & 0xF], 0};
    return s;
}

// The permitted set depends on direction: two end characters for a station's frame, five for the
// centre's. The uplink flag must therefore be settled first.
bool LegalEnd(bool uplink, uint8_t end) {
    return uplink ? (end == kETX || end == kETB)
                  : (end == kENQ || end == kACK || end == kNAK || end == kEOT || end == kESC);
}

// The checks after the length fits, common to both encodings.
Frame CheckRest(Frame f, uint8_t startChar, unsigned direction, uint16_t crcSent, uint16_t crcWanted) {
    // The first failing check names the fault, so the order matters: a damaged start character is
    // reported as bad_start even though its CRC is wrong too. Any nibble other than 0 was parsed
    // with the downlink layout, and only 8 is accepted as such.
    if (direction != 0 && direction != 8)
        return Fail(f, "bad_direction",
                    "direction nibble " + std::to_string(direction) + " is neither up nor down");
    if (startChar != kSTX && startChar != kSYN)
        return Fail(f, "bad_start", "byte 0x" + Hex2(startChar) + " after the header is neither STX nor SYN");
    // Packets count from 1, so "0 of 3", "4 of 3" and "1 of 0" are all refused.
    if (f.hdr.multi && (f.hdr.total == 0 || f.hdr.seq == 0 || f.hdr.seq > f.hdr.total))
        return Fail(
            f, "bad_packet_count",
            "packet " + std::to_string(f.hdr.seq) + " of " + std::to_string(f.hdr.total) + " is impossible");
    if (!LegalEnd(f.hdr.uplink, f.hdr.end))
        return Fail(f, "bad_end", "end character 0x" + Hex2(f.hdr.end) + " is not allowed here");
    if (crcSent != crcWanted) {
        char buf[64];
        std::snprintf(buf, sizeof buf, "CRC %04X does not match %04X", crcSent, crcWanted);
        return Fail(f, "crc_mismatch", buf);
    }
    // Tested after the CRC, so an empty body is reported only for a frame that arrived intact.
    if (f.hdr.length == 0)
        return Fail(f, "bad_length", "body length 0");
    f.sound = true;
    return f;
}

// Fixed offsets: two start bytes, six address bytes, password at 8, function at 10, direction and
// length at 11, start character at 13, body at 14, then the end character and two CRC bytes. The
// early returns leave taken unset; after that a bad frame is returned through Fail with its length
// known.
Frame CheckHex(const uint8_t* p, size_t n) {
    Frame f;
    if (n < kHexOverhead)
        return f;
    // One 16-bit field holds both values: the top nibble is the direction, the low 12 bits the
    // body length. 0x8010 means downlink with 16 bytes, so a body can't exceed 4095 bytes.
    const uint16_t dirLen = Be16(p + 11);
    const size_t len = dirLen & 0x0FFF;
    // This must precede every read that depends on len; the end character and CRC lie at 14 + len
    // to 16 + len.
    if (n < len + kHexOverhead)
        return f;
    f.taken = true;
    f.frameLength = len + kHexOverhead;
    // Extra bytes after the frame are only noted; frameLength tells the caller where they begin.
    f.trailing = n > f.frameLength;
    Header& h = f.hdr;
    h.encoding = Encoding::Hex;
    h.uplink = (dirLen >> 12) == 0;
    // The receiver's address comes first, so the order flips with direction: uplink is centre then
    // five station bytes, downlink is station then centre.
    const uint8_t* station = h.uplink ? p + 3 : p + 2;
    h.centre = h.uplink ? p[2] : p[7];
    std::memcpy(h.station, station, 5);
    for (int i = 0; i < 5; ++i) PutHex2(h.address + 2 * i, station[i]);
    h.password = Be16(p + 8);
    h.function = p[10];
    h.length = static_cast<uint16_t>(len);
    h.multi = p[13] == kSYN;
    f.bodyOffset = 14;
    f.bodyLength = len;
    if (h.multi) {
        if (len < 3)
            return Fail(f, "bad_packet_count", "multi-packet frame too short for its packet count");
        // Three bytes hold two 12-bit numbers, total then sequence: 00 30 02 gives packet 2 of 3.
        // The length field includes these bytes, which is why the body shrinks by 3 while the end
        // character is still found with the full len.
        const uint32_t count = (uint32_t{p[14]} << 16) | (uint32_t{p[15]} << 8) | p[16];
        h.total = static_cast<uint16_t>(count >> 12);
        h.seq = static_cast<uint16_t>(count & 0x0FFF);
        f.bodyOffset = 17;
        f.bodyLength = len - 3;
    }
    h.end = p[14 + len];
    // The CRC covers everything from the first start byte through the end character, 15 + len
    // bytes, and is sent high byte first.
    return CheckRest(f, p[13], dirLen >> 12, Be16(p + 15 + len), Crc16(p, 15 + len));
}

// Same field order as CheckHex, but with a single start byte and two characters per header byte.
// Lengths and offsets count characters, not decoded bytes.
Frame CheckAscii(const uint8_t* p, size_t n) {
    Frame f;
    if (n < kAsciiOverhead)
        return f;
    // The length is needed before anything else, so unreadable length characters leave the frame
    // untaken, whereas other bad header characters give a taken frame flagged bad_header.
    const long dirLen = HexNumber(p + 19, 4);
    if (dirLen < 0)
        return f;
    const size_t len = static_cast<size_t>(dirLen) & 0x0FFF;
    if (n < len + kAsciiOverhead)
        return f;
    f.taken = true;
    f.frameLength = len + kAsciiOverhead;
    f.trailing = n > f.frameLength;
    Header& h = f.hdr;
    h.encoding = Encoding::Ascii;
    h.uplink = (dirLen >> 12) == 0;
    const uint8_t* station = h.uplink ? p + 3 : p + 1;
    const long centre = HexNumber(h.uplink ? p + 1 : p + 11, 2);
    const long password = HexNumber(p + 13, 4);
    const long function = HexNumber(p + 17, 2);
    bool bHex = centre >= 0 && password >= 0 && function >= 0;
    // The address is copied even when it is damaged, with '?' for each bad character. A binary
    // station byte is stored only at the second character of a pair, and only if both are
    // hexadecimal.
    for (int i = 0; i < 10; ++i) {
        const int d = HexValue(station[i]);
        bHex = bHex && d >= 0;
        h.address[i] = d < 0 ? '?' : kHexDigits[d];
        if (i % 2 == 1 && d >= 0 && HexValue(station[i - 1]) >= 0)
            h.station[i / 2] = static_cast<uint8_t>(HexValue(station[i - 1]) * 16 + d);
    }
    // The -1 of a failed conversion must not reach the unsigned fields, where it would read as 255
    // or 65535. The fault itself is kept in bHex.
    h.centre = static_cast<uint8_t>(centre < 0 ? 0 : centre);
    h.password = static_cast<uint16_t>(password < 0 ? 0 : password);
    h.function = static_cast<uint8_t>(function < 0 ? 0 : function);
    h.length = static_cast<uint16_t>(len);
    h.multi = p[23] == kSYN;
    f.bodyOffset = 24;
    f.bodyLength = len;
    // Checked only after the header is filled in, so that the failed frame shows what could be
    // read.
    if (!bHex)
        return Fail(f, "bad_header", "header characters are not hexadecimal");
    if (h.multi) {
        // Total and sequence take three characters each: "003002" is packet 2 of 3. Fewer than six
        // characters count as unreadable, which keeps len - 6 from wrapping.
        const long total = len >= 6 ? HexNumber(p + 24, 3) : -1;
        const long seq = len >= 6 ? HexNumber(p + 27, 3) : -1;
        if (total < 0 || seq < 0)
            return Fail(f, "bad_packet_count", "packet count is not hexadecimal");
        h.total = static_cast<uint16_t>(total);
        h.seq = static_cast<uint16_t>(seq);
        f.bodyOffset = 30;
        f.bodyLength = len - 6;
    }
    h.end = p[24 + len];
    const long crc = HexNumber(p + 25 + len, 4);
    if (crc < 0)
        return Fail(f, "crc_mismatch", "CRC characters are not hexadecimal");
    // The CRC is computed over the characters as sent, not over the bytes they stand for.
    return CheckRest(f, p[23], static_cast<unsigned>(dirLen >> 12), static_cast<uint16_t>(crc),
                     Crc16(p, 25 + len));
}

Time FromEpochSeconds(long long s) {
    // Rounding down rather than towards zero keeps the remainder within 0..86399 before the epoch
    // too: -1 second is day -1 at 23:59:59.
    const int64_t days = civil::FloorDiv(s, 86400);
    const long long rem = s - days * 86400;
    int y = 0, m = 0, d = 0;
    civil::CivilFromDays(days, y, m, d);
    return {
        y, m, d, static_cast<int>(rem / 3600), static_cast<int>(rem / 60 % 60), static_cast<int>(rem % 60)};
}

// The month must be 1..12 because it indexes the table directly. 1900 is no leap year, 2000 is.
int DaysInMonth(int y, int m) {
    static const int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    if (m == 2 && ((y % 4 == 0 && y % 100 != 0) || y % 400 == 0))
        return 29;
    return kDays[m - 1];
}

// A plain element gets two hexadecimal characters; an extension element gets four, the lead byte
// followed by its identifier.
void SetElement(Value& v, uint8_t lead, int ext = -1) {
    PutHex2(v.element, lead);
    if (ext >= 0)
        PutHex2(v.element + 2, static_cast<uint8_t>(ext));
}

// Integer digits of a decimal text, leading zeros and sign left out.
int IntegerDigits(const std::string& s) {
    // "-012.5" has 2 integer digits and "0.5" has none, so a value below one never exceeds an
    // element's limit.
    size_t i = (!s.empty() && s[0] == '-') ? 1 : 0;
    int n = 0;
    bool bLead = true;
    for (; i < s.size() && s[i] != '.'; ++i) {
        if (bLead && s[i] == '0')
            continue;
        bLead = false;
        ++n;
    }
    return n;
}

// The status and alarm bits that are set, by name; bit 7 reads "door open" when clear.
std::string StatusText(const uint8_t* p, size_t n) {
    static const char* const kBits[12] = {
        "mains failure",       "battery low",      "water level alarm", "flow alarm",
        "water quality alarm", "flow meter fault", "level gauge fault", nullptr,
        "storage fault",       "IC card valid",    "pump stopped",      "remaining volume over limit"};
    uint32_t w = 0;
    // Joined high byte first, so bit 0 is in the last byte received; bytes after the fourth are
    // ignored.
    for (size_t i = 0; i < n && i < 4; ++i) w = (w << 8) | p[i];
    std::string s = "status:";
    // Bit 7 works the other way round from the rest, which is why its table slot is null. 0x80
    // alone gives "status: normal", 0x81 gives "status: mains failure", and 0 gives "status: door
    // open".
    if (!(w & 0x80))
        s += " door open,";
    for (int b = 0; b < 12; ++b)
        if (kBits[b] && (w & (1u << b)))
            s += std::string(" ") + kBits[b] + ",";
    // Each entry adds a trailing comma, so its absence here means nothing was reported.
    if (s.back() == ',')
        s.pop_back();
    else
        s += " normal";
    return s;
}

// Walks the groups of a HEX body.
class CHexBody {
public:
    // The object keeps references to the header and report and a pointer into the body, so all
    // three must outlive it. DecodeBody uses it as a temporary for a single Run().
    CHexBody(const Header& h, const uint8_t* p, size_t n, const Time& fallback, Report& r)
        : m_h(h), m_p(p), m_n(n), m_fallback(fallback), m_r(r) {}

    void Run();

private:
    // Checks that k bytes remain from m_pos without moving it. On failure it records the problem,
    // and the caller must not read the data.
    bool Need(size_t k, const char* what) {
        if (m_pos + k <= m_n)
            return true;
        m_r.problem =
            std::string(what) + " cut off at byte " + std::to_string(m_pos) + " of " + std::to_string(m_n);
        return false;
    }
    void StationGroup(bool bClass);
    bool TimeGroup();
    void Element(uint8_t lead, int ext, uint8_t def, const uint8_t* data, size_t n, const Time& t,
                 bool bUniform);
    void Series(uint8_t lead, uint8_t def, const uint8_t* data, size_t n, const Time& first);
    void Groups();
    void ConfigGroups(bool bRuntime);
    void Tail();
    // A time group comes first, then the send time, then the caller's fallback. BaseFlags must
    // follow the same order, or a replaced time would go unmarked.
    Time Observed() const { return m_bTime ? m_obs : m_r.sentValid ? m_r.sent : m_fallback; }
    uint32_t BaseFlags() const {
        // The send time standing in for an absent time group is not marked; only a bad time group,
        // or having neither time, is.
        uint32_t f = m_bTimeReplaced || (!m_bTime && !m_r.sentValid) ? uint32_t{kTimeReplaced} : 0u;
        if (m_h.function == 0x30)
            f |= kTest;
        return f;
    }
    // If values is a vector, the next Add may move its entries, so finish with the returned
    // reference before adding another.
    Value& Add(uint8_t lead, int ext, const Time& t) {
        Value& v = m_r.values.emplace_back();
        SetElement(v, lead, ext);
        v.observed = t;
        v.flags = BaseFlags();
        return v;
    }

    const Header& m_h;
    const uint8_t* m_p;
    size_t m_n;
    size_t m_pos = 0;
    Time m_fallback;
    Report& m_r;
    Time m_obs;
    bool m_bTime = false;
    // Set when the latest time group was unreadable and m_obs holds a substitute; each new time
    // group sets it afresh.
    bool m_bTimeReplaced = false;
    long m_stepMinutes = -1;  // uniform data: minutes between values; 0: hourly blocks of series
};

void CHexBody::StationGroup(bool bClass) {
    // Some stations leave out the repeated definition byte; an address byte is never F1.
    m_pos += (m_pos + 1 < m_n && m_p[m_pos + 1] == 0xF1) ? 2 : 1;
    if (!Need(5, "station address"))
        return;
    m_r.bodyStation = Hex(m_p + m_pos, 5);
    m_pos += 5;
    if (bClass && Need(1, "station class")) {
        // Taken as a character just as sent. The byte is present only for functions that carry a
        // class; consuming it wrongly would shift every later group by one.
        m_r.stationClass = static_cast<char>(m_p[m_pos]);
        ++m_pos;
    }
}

bool CHexBody::TimeGroup() {
    m_pos += (m_pos + 1 < m_n && m_p[m_pos + 1] == 0xF0) ? 2 : 1;
    if (!Need(5, "observation time"))
        return false;
    Time t;
    const bool bOk = BcdTime(m_p + m_pos, false, t) && t.Valid();
    // The five bytes are skipped even when the time is bad, so the walk stays aligned and the
    // values behind it are kept under a substitute time, flagged as replaced.
    m_pos += 5;
    m_bTime = true;
    m_bTimeReplaced = !bOk;
    m_obs = bOk ? t : (m_r.sentValid ? m_r.sent : m_fallback);
    // A time step holds only until the next time group, so the elements after this one are single
    // values again.
    m_stepMinutes = -1;
    return true;
}

// The low three bits of def are the number of decimals: with 1, the bytes 00 12 34 become "123.4".
// Unknown elements are decoded the same way, since def alone describes the number.
void CHexBody::Element(uint8_t lead, int ext, uint8_t def, const uint8_t* data, size_t n, const Time& t,
                       bool bUniform) {
    Value& v = Add(lead, ext, t);
    const ElementInfo* info = ext < 0 ? FindElement(lead) : nullptr;
    if (info) {
        v.name = info->name;
        v.unit = info->unit;
    } else {
        v.name = ext < 0 ? "unknown element" : "extension element";
        v.flags |= kUnknownElement;
    }
    if (lead == 0x45 && ext < 0) {  // status and alarm word: binary
        v.value = Hex(data, n);
        m_r.notes.push_back(StatusText(data, n));
        return;
    }
    bool bMissing = false;
    // The original bytes are kept in raw only when they are no number; value is then empty.
    if (!BcdNumber(data, n, def & 7, v.value, bMissing)) {
        v.flags |= kInvalid;
        v.raw = Hex(data, n);
        return;
    }
    // Uniform data marks a missing value with F nibbles; elsewhere all FF bytes mean the same.
    (void)bUniform;
    if (bMissing) {
        v.flags |= kMissing;
        return;
    }
    // The limit comes from the element table, not from def. With 5 digits of which 1 is a decimal,
    // 4 integer digits are allowed, so "12345.6" is flagged but its value is kept.
    if (info && info->digits > 0 && IntegerDigits(v.value) > info->digits - info->decimals)
        v.flags |= kOutOfRange;
}

// Expands packed five-minute readings into one Value each, the k-th lying 5k minutes after first.
// Rain takes one byte in tenths of a mm (0F is "1.5"), level two bytes in hundredths of a m (04 D2
// is "12.34"). These are plain binary, not BCD, and a leftover odd byte is dropped.
void CHexBody::Series(uint8_t lead, uint8_t def, const uint8_t* data, size_t n, const Time& first) {
    const bool bRain = lead == 0xF4;
    const size_t width = bRain ? 1 : 2;
    (void)def;
    for (size_t k = 0; k * width + width <= n; ++k) {
        Value& v = Add(lead, -1, first.PlusMinutes(static_cast<long>(5 * k)));
        v.name = SpecialName(lead);
        v.unit = bRain ? "mm" : "m";
        const unsigned raw = bRain ? data[k] : Be16(data + 2 * k);
        // A missing reading still gets its own entry, so the times of those after it stay right.
        if (raw == (bRain ? 0xFFu : 0xFFFFu)) {
            v.flags |= kMissing;
            continue;
        }
        char buf[16];
        std::snprintf(buf, sizeof buf, bRain ? "%u.%u" : "%u.%02u", bRain ? raw / 10 : raw / 100,
                      bRain ? raw % 10 : raw % 100);
        v.value = buf;
    }
}

// Each pass handles one group and moves m_pos beyond it. The special leads are tested first
// because their second byte is not a length and decimals definition, so the general path would
// misread them.
void CHexBody::Groups() {
    while (m_pos < m_n) {
        const uint8_t lead = m_p[m_pos];
        if (lead == 0xF1) {
            StationGroup(FunctionHasClass(m_h.function));
            continue;
        }
        if (lead == 0xF0) {
            if (!TimeGroup())
                return;
            continue;
        }
        if (lead == 0xF2 || lead == 0xF3 || lead == 0xFD) {  // raw data to the end of the body
            // Skips the two identifier bytes, or stops at the end if only one is left, so that the
            // byte count can't wrap.
            const size_t from = m_pos + 2 > m_n ? m_n : m_pos + 2;
            const size_t bytes = m_n - from;
            if (lead == 0xF2) {
                Value& v = Add(lead, -1, Observed());
                v.name = SpecialName(lead);
                v.flags |= kManual;
                v.value.assign(reinterpret_cast<const char*>(m_p + from), bytes);
                for (char& c : v.value)
                    if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) > 0x7E)
                        c = '.';
            } else {
                m_r.notes.push_back(std::string(SpecialName(lead)) + " " + std::to_string(bytes) + " bytes");
            }
            m_pos = m_n;
            return;
        }
        int ext = -1;
        size_t head = 2;
        // An extension has one more identifier byte before its definition: FF, identifier,
        // definition.
        if (lead == 0xFF) {
            if (!Need(3, "extension identifier"))
                return;
            ext = m_p[m_pos + 1];
            head = 3;
        }
        if (!Need(head, "identifier"))
            return;
        const uint8_t def = m_p[m_pos + head - 1];
        // The upper five bits give the data length: 0x19 is 3 bytes with 1 decimal. No element can
        // thus be longer than 31 bytes.
        const size_t len = def >> 3;
        const uint8_t* data = m_p + m_pos + head;
        if (lead == 0x04) {  // time step of uniform data: dd hh mm, one of them non-zero
            if (!Need(head + 3, "time step"))
                return;
            const int dd = Bcd(data[0]), hh = Bcd(data[1]), mm = Bcd(data[2]);
            // The three bytes are read whatever length def gives: 01 06 30 is 1440 + 360 + 30 =
            // 1830 minutes. A bad step turns uniform decoding off and leaves a note.
            m_stepMinutes = (dd < 0 || hh < 0 || mm < 0) ? -1 : dd * 1440L + hh * 60L + mm;
            if (m_stepMinutes < 0)
                m_r.notes.push_back("time step " + Hex(data, 3) + " is not BCD");
            m_pos += head + 3;
            continue;
        }
        if (m_stepMinutes >= 0 && ext < 0 && len > 0) {  // uniform data: the rest of the body is values
            // Need(head) has passed, so the subtraction can't wrap, and len > 0 guards the
            // division. With 10 bytes left and len 3 there are 3 values; the odd byte is dropped.
            const size_t count = (m_n - m_pos - head) / len;
            const Time first = Observed();
            const bool bSeries = lead >= 0xF4 && lead <= 0xFC;
            for (size_t k = 0; k < count; ++k) {
                const uint8_t* d = data + k * len;
                // Each series block covers an hour of five-minute readings, so blocks advance by
                // 60 minutes whatever the step is; ordinary elements advance by the step.
                if (bSeries)
                    Series(lead, def, d, len, first.PlusMinutes(static_cast<long>(60 * k)));
                else
                    Element(lead, ext, def, d, len, first.PlusMinutes(static_cast<long>(m_stepMinutes * k)),
                            true);
            }
            m_pos = m_n;
            return;
        }
        if (!Need(head + len, "element data"))
            return;
        if (lead >= 0xF4 && lead <= 0xFC)
            Series(lead, def, data, len, Observed());
        else
            Element(lead, ext, def, data, len, Observed(), false);
        m_pos += head + len;
    }
}

// Each parameter becomes a note rather than a Value: identifier, definition byte, data. With
// bRuntime, known parameters are shown as decimal numbers, and unknown or non-BCD ones as
// hexadecimal.
void CHexBody::ConfigGroups(bool bRuntime) {
    while (m_pos < m_n) {
        const uint8_t id = m_p[m_pos];
        if (id == 0xF1) {
            StationGroup(false);
            continue;
        }
        if (!Need(2, "parameter"))
            return;
        const uint8_t def = m_p[m_pos + 1];
        const size_t len = def >> 3;
        if (!Need(2 + len, "parameter data"))
            return;
        const uint8_t* data = m_p + m_pos + 2;
        std::string text;
        bool bMissing = false;
        const ParamInfo* param = bRuntime ? FindRuntimeParam(id) : nullptr;
        // Basic configuration holds addresses, bitmaps and texts: kept as hexadecimal.
        if (!param || !BcdNumber(data, len, def & 7, text, bMissing))
            text = Hex(data, len);
        m_r.notes.push_back((bRuntime ? "parameter " : "configuration ") + Hex2(id) +
                            (param ? std::string(" ") + param->name : std::string()) + " = " + text);
        m_pos += 2 + len;
    }
}

// Answers to the centre's commands: the station address and what the command asked for.
void CHexBody::Tail() {
    if (m_pos < m_n && m_p[m_pos] == 0xF1)
        StationGroup(false);
    const uint8_t* d = m_p + m_pos;
    // Can't wrap: StationGroup steps over bytes only after checking that they exist, so m_pos
    // never passes m_n.
    const size_t n = m_n - m_pos;
    switch (m_h.function) {
        case 0x45: {  // version: a length byte, then the text
            const size_t len = n > 0 ? d[0] : 0;
            std::string v;
            // Bounded by both the announced length and the bytes present, so an overlong length
            // byte just yields a shorter text.
            for (size_t i = 1; i < n && i <= len; ++i)
                v += (d[i] >= 0x20 && d[i] < 0x7F) ? static_cast<char>(d[i]) : '.';
            m_r.notes.push_back("version " + v);
            return;
        }
        case 0x50: {  // event counters ERC1..ERC32
            std::string s = "events";
            // Two bytes per counter, and only non-zero ones are listed: 00 00 00 03 gives "events
            // ERC2=3".
            for (size_t k = 0; 2 * k + 1 < n && k < 32; ++k) {
                const unsigned c = Be16(d + 2 * k);
                if (c)
                    s += " ERC" + std::to_string(k + 1) + "=" + std::to_string(c);
            }
            m_r.notes.push_back(s);
            return;
        }
        case 0x46:
        case 0x4B:
            // These answers hold ordinary element groups, so the normal walk carries on from the
            // current m_pos.
            Groups();
            return;
        case 0x51:
            // The reply needs no further data: the station's clock is the send time already read
            // in Run.
            m_r.notes.push_back("station clock " +
                                (m_r.sentValid ? m_r.sent.Text() : std::string("invalid")));
            return;
        default:
            if (n > 0)
                m_r.notes.push_back(
                    std::string(FunctionName(m_h.function) ? FunctionName(m_h.function) : "data") + " " +
                    Hex(d, n));
            return;
    }
}

void CHexBody::Run() {
    // Two bytes of serial number and six of time, seconds included, open every body; nothing is
    // read unless all eight are there.
    if (m_n < 8) {
        m_r.problem = "body shorter than its serial number and send time";
        return;
    }
    m_r.serial = Be16(m_p);
    m_r.sentValid = BcdTime(m_p + 2, true, m_r.sent) && m_r.sent.Valid();
    m_pos = 8;
    // For frames from the centre and for keep-alives only the serial number and send time are
    // decoded.
    if (!m_h.uplink || m_h.function == 0x2F)
        return;
    const uint8_t fc = m_h.function;
    // 0x40 and 0x41 are basic configuration, 0x42 and 0x43 run-time parameters. 0x44 falls between
    // the two ranges and goes to Groups as an element report.
    if (fc == 0x40 || fc == 0x41 || fc == 0x42 || fc == 0x43)
        ConfigGroups(fc >= 0x42);
    else if (fc >= 0x45 && fc <= 0x51)
        Tail();
    else
        Groups();
}

// Walks the groups of an ASCII body: "identifier value " pairs after the serial and send time.
class CAsciiBody {
public:
    CAsciiBody(const Header& h, const uint8_t* p, size_t n, const Time& fallback, Report& r)
        : m_h(h), m_p(p), m_n(n), m_fallback(fallback), m_r(r) {}
    void Run();

private:
    // Returns a pointer into the body, not a terminated string, and leaves m_pos on the space
    // after it. Runs of spaces count as one, and a returned token has at least one character, so
    // callers may read its first without checking.
    bool Token(const uint8_t*& t, size_t& len) {
        while (m_pos < m_n && m_p[m_pos] == ' ') ++m_pos;
        if (m_pos >= m_n)
            return false;
        t = m_p + m_pos;
        while (m_pos < m_n && m_p[m_pos] != ' ') ++m_pos;
        len = static_cast<size_t>(m_p + m_pos - t);
        return true;
    }
    Time Observed() const { return m_bTime ? m_obs : m_r.sentValid ? m_r.sent : m_fallback; }
    Value& Add(uint8_t code, const Time& t) {
        Value& v = m_r.values.emplace_back();
        SetElement(v, code);
        v.observed = t;
        // Follows the same order as Observed: a bad TT time, or neither a TT nor a send time,
        // marks the value as replaced.
        v.flags = (m_bTimeReplaced || (!m_bTime && !m_r.sentValid) ? uint32_t{kTimeReplaced} : 0u) |
                  (m_h.function == 0x30 ? uint32_t{kTest} : 0u);
        return v;
    }
    void Number(const ElementInfo* info, const uint8_t* t, size_t len, const Time& when);
    void Series(uint8_t lead, const uint8_t* t, size_t len, const Time& first);

    const Header& m_h;
    const uint8_t* m_p;
    size_t m_n;
    size_t m_pos = 0;
    Time m_fallback;
    Report& m_r;
    Time m_obs;
    bool m_bTime = false;
    bool m_bTimeReplaced = false;
    long m_stepMinutes = -1;
};

// A decimal text: optional '-', digits, optional '.' and digits; normalised without leading zeros.
bool DecimalText(const uint8_t* t, size_t len, std::string& out) {
    size_t i = 0;
    std::string s;
    if (i < len && t[i] == '-') {
        s += '-';
        ++i;
    }
    const size_t digits0 = i;
    while (i < len && t[i] >= '0' && t[i] <= '9') ++i;
    size_t intEnd = i;
    if (intEnd == digits0)
        return false;
    // Stops one short of the end so that "000" still gives "0".
    size_t k = digits0;
    while (k + 1 < intEnd && t[k] == '0') ++k;
    s.append(reinterpret_cast<const char*>(t + k), intEnd - k);
    if (i < len && t[i] == '.') {
        const size_t f0 = ++i;
        while (i < len && t[i] >= '0' && t[i] <= '9') ++i;
        if (i == f0)
            return false;
        s += '.';
        s.append(reinterpret_cast<const char*>(t + f0), i - f0);
    }
    if (i != len)
        return false;
    out = std::move(s);
    return true;
}

void CAsciiBody::Number(const ElementInfo* info, const uint8_t* t, size_t len, const Time& when) {
    // info must not be null; Run deals with unknown identifiers before calling this.
    Value& v = Add(info->code, when);
    v.name = info->name;
    v.unit = info->unit;
    if (len == 1 && t[0] == 'M') {
        v.flags |= kMissing;
        return;
    }
    // The status word is kept as the characters sent, since it is a bit pattern rather than a
    // decimal number.
    if (info->code == 0x45) {
        v.value.assign(reinterpret_cast<const char*>(t), len);
        return;
    }
    if (!DecimalText(t, len, v.value)) {
        v.flags |= kInvalid;
        v.raw = Hex(t, len);
        return;
    }
    if (info->digits > 0 && IntegerDigits(v.value) > info->digits - info->decimals)
        v.flags |= kOutOfRange;
}

// One token holds all readings without separators, two hexadecimal characters each for rain and
// four for level: "0F" is 1.5 mm, "04D2" is 12.34 m. A bad reading spoils only its own entry,
// because position and time both come from k.
void CAsciiBody::Series(uint8_t lead, const uint8_t* t, size_t len, const Time& first) {
    const bool bRain = lead == 0xF4;
    const size_t width = bRain ? 2 : 4;
    for (size_t k = 0; (k + 1) * width <= len; ++k) {
        Value& v = Add(lead, first.PlusMinutes(static_cast<long>(5 * k)));
        v.name = SpecialName(lead);
        v.unit = bRain ? "mm" : "m";
        const long raw = HexNumber(t + k * width, width);
        if (raw < 0) {
            v.flags |= kInvalid;
            v.raw = Hex(t + k * width, width);
            continue;
        }
        if (raw == (bRain ? 0xFF : 0xFFFF)) {
            v.flags |= kMissing;
            continue;
        }
        char buf[16];
        std::snprintf(buf, sizeof buf, bRain ? "%ld.%ld" : "%ld.%02ld", bRain ? raw / 10 : raw / 100,
                      bRain ? raw % 10 : raw % 100);
        v.value = buf;
    }
}

// The token has no terminator, so the length is compared first; otherwise "ST" would match the
// start of a longer identifier. Case matters.
bool Is(const uint8_t* t, size_t len, const char* s) {
    return len == std::strlen(s) && std::memcmp(t, s, len) == 0;
}

void CAsciiBody::Run() {
    // Four hexadecimal characters of serial number and twelve digits of time, twice the size of
    // the binary form.
    if (m_n < 16) {
        m_r.problem = "body shorter than its serial number and send time";
        return;
    }
    const long serial = HexNumber(m_p, 4);
    m_r.serial = static_cast<uint16_t>(serial < 0 ? 0 : serial);
    m_r.sentValid = TextTime(m_p + 4, true, m_r.sent) && m_r.sent.Valid();
    m_pos = 16;
    if (!m_h.uplink || m_h.function == 0x2F)
        return;
    const uint8_t* t = nullptr;
    size_t len = 0;
    while (Token(t, len)) {
        const uint8_t* v = nullptr;
        size_t vlen = 0;
        if (Is(t, len, "RGZS") || Is(t, len, "PIC") || Is(t, len, "DATA")) {  // raw to the end
            // Handled before the value token is read because the data may itself contain spaces.
            // Just the one separating space is skipped; the rest is taken as it stands.
            const size_t from = m_pos < m_n ? m_pos + 1 : m_n;
            if (Is(t, len, "RGZS")) {
                Value& mv = Add(0xF2, Observed());
                mv.name = SpecialName(0xF2);
                mv.flags |= kManual;
                mv.value.assign(reinterpret_cast<const char*>(m_p + from), m_n - from);
            } else {
                m_r.notes.push_back(std::string(Is(t, len, "PIC") ? "picture " : "bulk data ") +
                                    std::to_string(m_n - from) + " bytes");
            }
            return;
        }
        if (!Token(v, vlen)) {
            m_r.problem =
                "identifier " + std::string(reinterpret_cast<const char*>(t), len) + " without a value";
            return;
        }
        if (Is(t, len, "ST")) {
            m_r.bodyStation.assign(reinterpret_cast<const char*>(v), vlen);
            if (FunctionHasClass(m_h.function)) {
                const uint8_t* c = nullptr;
                size_t clen = 0;
                // The class is a third token, present only for some functions. Left unread, it
                // would be taken for the next identifier.
                if (Token(c, clen))
                    m_r.stationClass = static_cast<char>(c[0]);
            }
            continue;
        }
        if (Is(t, len, "TT")) {
            Time tt;
            // Exactly YYMMDDhhmm. The length is tested first because TextTime reads ten characters
            // without checking. A bad time still counts as given, so later values get the
            // substitute time and its flag.
            const bool bOk = vlen == 10 && TextTime(v, false, tt) && tt.Valid();
            m_bTime = true;
            m_bTimeReplaced = !bOk;
            m_obs = bOk ? tt : (m_r.sentValid ? m_r.sent : m_fallback);
            m_stepMinutes = -1;
            continue;
        }
        if (len == 5 && t[0] == 'D' && t[1] == 'R' && (t[2] == 'D' || t[2] == 'H' || t[2] == 'N')) {
            // Time step DRDnn / DRHnn / DRNnn; the value read already is the first element.
            const int k = (t[3] >= '0' && t[3] <= '9' && t[4] >= '0' && t[4] <= '9')
                              ? (t[3] - '0') * 10 + (t[4] - '0')
                              : -1;
            // DRD01 is 1440 minutes, DRH02 is 120 and DRN05 is 5. Without two digits after the
            // letter the step is off, and the elements that follow are read as single values.
            m_stepMinutes = k < 0 ? -1 : k * (t[2] == 'D' ? 1440L : t[2] == 'H' ? 60L : 1L);
            // A step has no value of its own, so the token read as its value is handed back by
            // moving m_pos to its start.
            m_pos = static_cast<size_t>(v - m_p);
            continue;
        }
        const ElementInfo* info = FindElementByAscii(reinterpret_cast<const char*>(t), len);
        uint8_t seriesLead = 0;
        if (Is(t, len, "DRP"))
            seriesLead = 0xF4;
        else if (len == 4 && std::memcmp(t, "DRZ", 3) == 0 && t[3] >= '1' && t[3] <= '8')
            seriesLead = static_cast<uint8_t>(0xF5 + (t[3] - '1'));
        if (seriesLead) {
            Series(seriesLead, v, vlen, Observed());
            continue;
        }
        if (!info) {
            // Code 0 is a placeholder that writes "00" into element; the identifier replaces it
            // below. A name such as "A-1" isn't alphanumeric and becomes "412D".
            Value& uv = Add(0, Observed());
            // The identifier as sent when it is a short name, else its first bytes in hexadecimal.
            bool bName = len <= 4;
            for (size_t i = 0; i < len && bName; ++i) bName = std::isalnum(t[i]) != 0;
            std::memset(uv.element, 0, sizeof uv.element);
            if (bName)
                std::memcpy(uv.element, t, len);
            else
                std::memcpy(uv.element, Hex(t, len < 2 ? len : 2).c_str(), len < 2 ? 2 * len : 4);
            uv.name = "unknown element";
            uv.flags |= kUnknownElement;
            uv.value.assign(reinterpret_cast<const char*>(v), vlen);
            continue;
        }
        if (m_stepMinutes >= 0) {  // uniform data: values follow until the next identifier
            const Time first = Observed();
            long k = 0;
            for (;;) {
                // With a step of 5, the values "1.0 1.2 M" fall at 0, 5 and 10 minutes after
                // first. The step stays in force afterwards, so the next identifier starts again
                // from the same observation time.
                Number(info, v, vlen, first.PlusMinutes(m_stepMinutes * k++));
                const size_t save = m_pos;
                if (!Token(v, vlen))
                    break;
                // A digit, a '-' or a lone M continues the list. Anything else is the next
                // identifier and is put back for the outer loop.
                if (!((v[0] >= '0' && v[0] <= '9') || v[0] == '-' || (vlen == 1 && v[0] == 'M'))) {
                    m_pos = save;
                    break;
                }
            }
            continue;
        }
        Number(info, v, vlen, Observed());
    }
}

struct FunctionInfo {
    uint8_t code;
    const char* name;
    // Tells both decoders whether a station class follows the address; a wrong entry would
    // misalign everything after it.
    bool hasClass;
};
const FunctionInfo kFunctions[] = {
    {0x2F, "keep-alive", false},
    {0x30, "test report", true},
    {0x31, "uniform-interval report", true},
    {0x32, "timed report", true},
    {0x33, "extra report", true},
    {0x34, "hourly report", true},
    {0x35, "manual report", true},
    {0x36, "picture report", true},
    {0x37, "real-time data", true},
    {0x38, "period data", true},
    {0x39, "manual data", true},
    {0x3A, "selected elements", true},
    {0x40, "basic configuration written", false},
    {0x41, "basic configuration", false},
    {0x42, "run-time parameters written", false},
    {0x43, "run-time parameters", false},
    {0x44, "pump data", true},
    {0x45, "software version", false},
    {0x46, "status and alarms", false},
    {0x47, "storage erased", false},
    {0x48, "factory settings restored", false},
    {0x49, "password changed", false},
    {0x4A, "clock set", false},
    {0x4B, "IC card state", false},
    {0x4C, "pump state", false},
    {0x4D, "valve state", false},
    {0x4E, "gate state", false},
    {0x4F, "fixed-volume control", false},
    {0x50, "event records", false},
    {0x51, "station clock", false},
};

// Returns null for an unlisted code; FunctionName passes that on, and FunctionHasClass answers
// false.
const FunctionInfo* FindFunction(uint8_t fc) {
    for (const auto& f : kFunctions)
        if (f.code == fc)
            return &f;
    return nullptr;
}

}  // namespace

int HexDigitValue(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    return -1;
}

uint16_t Crc16(const uint8_t* p, size_t n) {
    // Starts from all ones, so no data gives 0xFFFF. The text "123456789" gives 0x4B37, a handy
    // check after any change to the table.
    uint16_t r = 0xFFFF;
    for (size_t i = 0; i < n; ++i) r = static_cast<uint16_t>((r >> 8) ^ kCrcTable[(r ^ p[i]) & 0xFF]);
    return r;
}

// The first bytes choose the encoding, and each is read only if n allows it. A lone 0x7E, empty
// input or any other start gives a default Frame.
Frame CheckFrame(const uint8_t* p, size_t n) {
    if (n >= 2 && p[0] == 0x7E && p[1] == 0x7E)
        return CheckHex(p, n);
    if (n >= 1 && p[0] == kSOH)
        return CheckAscii(p, n);
    return {};
}

bool Time::Valid() const {
    // The month test must come before DaysInMonth, which indexes a table with it; && stops the
    // evaluation in time.
    return month >= 1 && month <= 12 && day >= 1 && day <= DaysInMonth(year, month) && hour >= 0 &&
           hour <= 23 && minute >= 0 && minute <= 59 && second >= 0 && second <= 59;
}

long long Time::EpochSeconds() const {
    return civil::DaysFromCivil(year, static_cast<unsigned>(month), static_cast<unsigned>(day)) * 86400 +
           hour * 3600LL + minute * 60LL + second;
}

Time Time::PlusMinutes(long minutes) const {
    // Going through seconds carries over days, months and years: 2024-02-28 23:55 plus 10 minutes
    // is 2024-02-29 00:05. The fields must form a real date beforehand.
    return FromEpochSeconds(EpochSeconds() + minutes * 60LL);
}

std::string Time::Text() const {
    char buf[32];
    // The remainders limit each field's width, so even a Time that fails Valid() fits the buffer.
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d:%02d", year % 10000, month % 100, day % 100,
                  hour % 100, minute % 100, second % 100);
    return buf;
}

std::string FlagsText(uint32_t flags) {
    // A name's position is its bit number, so the order must match the flag constants. Flags 5
    // gives "missing,manual", 0 gives an empty text, and bits above the seventh aren't shown.
    static const char* const kNames[] = {
        "missing", "test", "manual", "out_of_range", "time_replaced", "unknown_element", "invalid"};
    std::string s;
    for (size_t i = 0; i < sizeof kNames / sizeof kNames[0]; ++i) {
        if (flags & (1u << i)) {
            if (!s.empty())
                s += ',';
            s += kNames[i];
        }
    }
    return s;
}

// Returning true with missing set means a well-formed "no value", with out empty; false means no
// data or a nibble above 9. Callers must look at both.
bool BcdNumber(const uint8_t* p, size_t n, int decimals, std::string& out, bool& missing) {
    missing = false;
    out.clear();
    if (n == 0)
        return false;
    bool bAllFF = true;
    // This test has to come before the sign test, since a leading FF alone means minus: FF FF is
    // missing, while FF 01 25 with one decimal is "-12.5".
    for (size_t i = 0; i < n; ++i) bAllFF = bAllFF && p[i] == 0xFF;
    if (bAllFF) {
        missing = true;
        return true;
    }
    const bool bNegative = p[0] == 0xFF;
    // Room for 32 bytes of digits. The decoders' five-bit length stops at 31 bytes, or 62 digits;
    // other callers must keep n within that bound.
    char digits[64];
    size_t nd = 0;
    for (size_t i = bNegative ? 1 : 0; i < n; ++i) {
        const unsigned hi = p[i] >> 4, lo = p[i] & 0x0F;
        if (hi > 9 || lo > 9)
            return false;
        digits[nd++] = static_cast<char>('0' + hi);
        digits[nd++] = static_cast<char>('0' + lo);
    }
    if (nd == 0)
        return false;
    const size_t d = static_cast<size_t>(decimals);
    // The decimal point is only implied: 12 34 with two decimals has 2 integer digits and gives
    // "12.34". Leading zeros are then dropped except the last, so zero still prints as "0".
    const size_t intLen = nd > d ? nd - d : 0;
    size_t first = 0;
    while (first + 1 < intLen && digits[first] == '0') ++first;
    char buf[80];
    size_t k = 0;
    if (bNegative)
        buf[k++] = '-';
    if (intLen == 0)
        buf[k++] = '0';
    else
        for (size_t i = first; i < intLen; ++i) buf[k++] = digits[i];
    if (d > 0) {
        buf[k++] = '.';
        for (size_t i = nd; i < d; ++i) buf[k++] = '0';  // more decimals than digits: 0.005
        for (size_t i = intLen; i < nd; ++i) buf[k++] = digits[i];
    }
    out.assign(buf, k);
    return true;
}

std::string Hex(const uint8_t* p, size_t n) {
    // Sized beforehand so that PutHex2 can write in place; for n of 0 the loop doesn't run and the
    // text is empty.
    std::string s(2 * n, '0');
    for (size_t i = 0; i < n; ++i) PutHex2(&s[2 * i], p[i]);
    return s;
}

const char* FunctionName(uint8_t fc) {
    const FunctionInfo* f = FindFunction(fc);
    return f ? f->name : nullptr;
}

bool FunctionHasClass(uint8_t fc) {
    const FunctionInfo* f = FindFunction(fc);
    return f && f->hasClass;
}

// Values and notes are appended to out, so pass a fresh Report for each body. body must start
// after any packet count, as bodyOffset does; texts are copied, so it need not outlive the call.
void DecodeBody(const Header& hdr, const uint8_t* body, size_t n, const Time& fallback, Report& out) {
    if (hdr.encoding == Encoding::Hex)
        CHexBody(hdr, body, n, fallback, out).Run();
    else
        CAsciiBody(hdr, body, n, fallback, out).Run();
}

}  // namespace sl651
