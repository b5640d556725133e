// The station protocol's codec: CRC, the frame check of both encodings, body decoding of every uplink
// function and element format, truncation at every offset, and the downlink frames byte for byte.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Sl651TestFrames.h"
#include "host/protocols/sl651/Sl651Codec.h"
#include "host/protocols/sl651/Sl651Downlink.h"

using namespace sl651;
using sl651test::H;
using sl651test::UpFrame;

namespace {

// Checks the codec by passing known frames through it and comparing the outcome as text. Uplink
// frames go first through CheckFrame, which finds the header and the body's bounds, and then, if
// sound, through DecodeBody, which fills a report that is flattened to one string per value.
// Downlink frames are built from an uplink header or a command text and compared as hex, or read
// back through CheckFrame. The tests share only constant frames, so they can run in any order.
std::vector<uint8_t> T(const std::string& s) {
    return {s.begin(), s.end()};
}
std::string HexOf(const std::vector<uint8_t>& v) {
    return Hex(v.data(), v.size());
}

struct Decoded {
    Frame frame;
    Report report;
};
// The body is decoded only from a sound frame, because its offset and length come from that check.
// The fixed 2030 time appears in no expected line, so a value stamped with it instead of a time
// from the frame would fail the comparison.
Decoded Decode(const std::vector<uint8_t>& f) {
    Decoded d;
    d.frame = CheckFrame(f.data(), f.size());
    if (d.frame.sound)
        DecodeBody(d.frame.hdr, f.data() + d.frame.bodyOffset, d.frame.bodyLength, Time{2030, 1, 1, 0, 0, 0},
                   d.report);
    return d;
}

// "element=value@time[flags]" lines of a report, for whole comparisons.
std::vector<std::string> Lines(const Report& r) {
    std::vector<std::string> v;
    for (const Value& x : r.values) {
        // A missing or invalid value has empty text, which leaves nothing between the signs, as in
        // "02=@2026-03-15 08:00:00[missing]".
        std::string s = std::string(x.element) + "=" + x.value + "@" + x.observed.Text();
        if (x.flags)
            s += "[" + FlagsText(x.flags) + "]";
        v.push_back(s);
    }
    return v;
}

// A complete timed report of 60 bytes with four element groups. Tests below rely on its layout by
// position: the body starts at byte 14, and 23 bytes of it precede the first group. Changing it
// means changing those offsets and the CRC.
const char kV1[] =
    "7E7E0100123456781A2B32002B020005260315080012F1F1001234567848F0F02603150800201900012526190123453923000123"
    "453812"
    "126003621A";
// The shortest body used here: 8 bytes, just serial and send time, in a frame of 25 bytes.
const char kV2[] = "7E7E0100123456781A2B2F000802000526031508150003156B";
// The body of a report up to and including its observation time, without any element group, so a
// test can append the groups it needs.
const char kBodyStart[] = "0005260315080012F1F1001234567848F0F02603150800";

}  // namespace

TEST(Sl651Crc, CheckValueAndWorkedVectors) {
    // 0x4B37 is the published check value of CRC-16/MODBUS for these nine digits.
    EXPECT_EQ(Crc16(reinterpret_cast<const uint8_t*>("123456789"), 9), 0x4B37);
    const auto v2 = H(kV2);
    // The CRC covers everything before its own two bytes, start bytes included, and is stored high
    // byte first: the frame ends 15 6B.
    EXPECT_EQ(Crc16(v2.data(), v2.size() - 2), 0x156B);
    const auto v1 = H(kV1);
    EXPECT_EQ(Crc16(v1.data(), v1.size() - 2), 0x621A);
}

TEST(Sl651Frame, TimedReportV1DecodesToItsValues) {
    const Decoded d = Decode(H(kV1));
    ASSERT_TRUE(d.frame.sound) << d.frame.reason;
    // 14 bytes up to the body, 43 of body (length field 002B), the end character and two CRC bytes
    // make 60.
    EXPECT_EQ(d.frame.frameLength, 60u);
    EXPECT_EQ(std::string(d.frame.hdr.address), "0012345678");
    EXPECT_EQ(d.frame.hdr.centre, 1);
    EXPECT_EQ(d.frame.hdr.password, 0x1A2B);
    EXPECT_EQ(d.frame.hdr.function, 0x32);
    EXPECT_TRUE(d.frame.hdr.uplink);
    EXPECT_EQ(d.report.serial, 5);
    EXPECT_EQ(d.report.sent.Text(), "2026-03-15 08:00:12");
    EXPECT_EQ(d.report.bodyStation, "0012345678");
    EXPECT_EQ(d.report.stationClass, 'H');
    // The whole list is compared, so the order of the groups in the body counts as well as their
    // values.
    EXPECT_EQ(Lines(d.report),
              (std::vector<std::string>{"20=12.5@2026-03-15 08:00:00", "26=1234.5@2026-03-15 08:00:00",
                                        "39=12.345@2026-03-15 08:00:00", "38=12.60@2026-03-15 08:00:00"}));
    EXPECT_STREQ(d.report.values[2].unit, "m");
    EXPECT_TRUE(d.report.problem.empty()) << d.report.problem;
}

TEST(Sl651Frame, AsciiV1DecodesToTheSameValues) {
    const std::string body =
        "0005260315080012ST 0012345678 H TT 2603150800 PJ 12.5 PT 1234.5 Z 12.345 VT 12.60 ";
    // The first byte stands in a literal of its own because a \x escape takes in all hex digits
    // that follow; joined, it would swallow the address.
    std::string f =
        "\x01"
        "0100123456781A2B320052\x02" +
        body + "\x03";
    // In this encoding the CRC is taken over the characters as sent, up to the end character, and
    // then written as four hex digits instead of two bytes.
    const uint16_t crc = Crc16(reinterpret_cast<const uint8_t*>(f.data()), f.size());
    EXPECT_EQ(crc, 0xA3D8);
    char c[5];
    std::snprintf(c, sizeof c, "%04X", crc);
    const Decoded d = Decode(T(f + c));
    ASSERT_TRUE(d.frame.sound) << d.frame.reason;
    // 24 characters up to the body, 82 of body (length field 0052), one end character and four CRC
    // digits make 111.
    EXPECT_EQ(d.frame.frameLength, 111u);
    EXPECT_EQ(d.frame.hdr.encoding, Encoding::Ascii);
    EXPECT_EQ(std::string(d.frame.hdr.address), "0012345678");
    EXPECT_EQ(d.report.serial, 5);
    EXPECT_EQ(d.report.stationClass, 'H');
    // The names PJ, PT, Z and VT come out as the codes 20, 26, 39 and 38, so both encodings give
    // identical lines.
    EXPECT_EQ(Lines(d.report),
              (std::vector<std::string>{"20=12.5@2026-03-15 08:00:00", "26=1234.5@2026-03-15 08:00:00",
                                        "39=12.345@2026-03-15 08:00:00", "38=12.60@2026-03-15 08:00:00"}));
    // Lower-case CRC characters are accepted; a wrong one is not.
    std::string lower = f + c;
    for (size_t i = lower.size() - 4; i < lower.size(); ++i)
        lower[i] = static_cast<char>(std::tolower(lower[i]));
    EXPECT_TRUE(Decode(T(lower)).frame.sound);
    std::string bad = f + c;
    // Picks a digit that surely differs from the present one, whatever the CRC ends in.
    bad.back() = bad.back() == '0' ? '1' : '0';
    EXPECT_STREQ(Decode(T(bad)).frame.flag, "crc_mismatch");
}

// A complete but faulty frame is taken without being sound and carries a flag and a reason. That
// differs from a truncated one, which is not taken at all.
TEST(Sl651Frame, FailuresAreTakenWithTheirReason) {
    struct Case {
        const char* name;
        std::vector<uint8_t> frame;
        const char* flag;
    };
    auto v1 = H(kV1);
    auto crc = v1;
    // One bit inside the body changes while the CRC stays as it was.
    crc[30] ^= 0x01;
    auto end = UpFrame(0x32, kBodyStart, 0x04);
    auto start = UpFrame(0x32, kBodyStart);
    start[13] = 0x09;
    // The CRC is renewed after the start byte is spoiled; otherwise the case would end as a CRC
    // mismatch. Both lines leave out the last two bytes, so storing the high byte does not disturb
    // the second calculation.
    start[start.size() - 2] = static_cast<uint8_t>(Crc16(start.data(), start.size() - 2) >> 8);
    start[start.size() - 1] = static_cast<uint8_t>(Crc16(start.data(), start.size() - 2));
    // Packet 3 of a total of 2.
    auto count = UpFrame(0x36, kBodyStart, kETX, 2, 3);
    const std::vector<Case> cases = {
        {"crc", crc, "crc_mismatch"},
        {"end character", end, "bad_end"},
        {"start of body", start, "bad_start"},
        {"packet beyond the total", count, "bad_packet_count"},
    };
    for (const auto& c : cases) {
        const Frame f = CheckFrame(c.frame.data(), c.frame.size());
        EXPECT_TRUE(f.taken) << c.name;
        EXPECT_FALSE(f.sound) << c.name;
        EXPECT_STREQ(f.flag, c.flag) << c.name << ": " << f.reason;
        EXPECT_FALSE(f.reason.empty()) << c.name;
    }
}

TEST(Sl651Frame, EveryTruncationIsNotTakenAndReadsNothingOutside) {
    for (const std::vector<uint8_t>& whole : {H(kV1), H(kV2)}) {
        for (size_t n = 0; n < whole.size(); ++n) {
            // A copy of exactly n bytes, so that the sanitizers see any read beyond.
            std::vector<uint8_t> cut(whole.begin(), whole.begin() + static_cast<long>(n));
            const Frame f = CheckFrame(cut.data(), cut.size());
            EXPECT_FALSE(f.taken) << "cut at " << n;
        }
        // A body cut inside a group is read as far as it goes, with the reason.
        for (size_t k = 8; k < whole.size() - 17; ++k) {
            Report r;
            Frame f = CheckFrame(whole.data(), whole.size());
            std::vector<uint8_t> body(whole.begin() + 14, whole.begin() + 14 + static_cast<long>(k));
            DecodeBody(f.hdr, body.data(), body.size(), Time{2030, 1, 1, 0, 0, 0}, r);
            // The full report holds four values, so a cut one can never give more.
            EXPECT_LE(r.values.size(), 4u);
        }
    }
    Report r;
    const auto v1 = H(kV1);
    Frame f = CheckFrame(v1.data(), v1.size());
    // The first two groups end at body byte 33 and the third has its element and format bytes up
    // to 35, so 37 leaves two of its four data bytes. The complete groups are kept and the cut one
    // is only reported as a problem.
    DecodeBody(f.hdr, v1.data() + 14, 37, Time{}, r);  // inside the data of Z
    EXPECT_EQ(r.values.size(), 2u);
    EXPECT_NE(r.problem.find("cut off"), std::string::npos) << r.problem;
}

TEST(Sl651Frame, TrailingBytesAreKeptAndFlagged) {
    auto f = H(kV1);
    f.push_back(0x00);
    const Frame c = CheckFrame(f.data(), f.size());
    EXPECT_TRUE(c.sound);
    EXPECT_TRUE(c.trailing);
    // The length stays that of the frame, 60, although 61 bytes were passed in; a caller can tell
    // from it where the extra bytes begin.
    EXPECT_EQ(c.frameLength, 60u);
}

TEST(Sl651Values, ElementFormats) {
    struct Case {
        const char* group;  // after the observation time
        const char* line;
    };
    // The byte after the element gives the data length in its upper five bits and the decimals in
    // its lower three: 23 means 4 bytes and 3 decimals, so 00012345 reads 12.345. A leading FF
    // makes the value negative, and data of FF throughout means missing.
    const Case cases[] = {
        {"3919000053", "39=5.3@2026-03-15 08:00:00"},
        {"3919FF0053", "39=-5.3@2026-03-15 08:00:00"},
        {"3923FF001250", "39=-1.250@2026-03-15 08:00:00"},
        {"392300000000", "39=0.000@2026-03-15 08:00:00"},
        {"0213FFFF", "02=@2026-03-15 08:00:00[missing]"},
        {"3812FFFF", "38=@2026-03-15 08:00:00[missing]"},
        {"380C99", "38=0.0099@2026-03-15 08:00:00"},  // more decimals than digits
        {"38129999", "38=99.99@2026-03-15 08:00:00"},
        {"3818123456", "38=123456@2026-03-15 08:00:00[out_of_range]"},  // VT is N(4,2)
        {"38121A00", "38=@2026-03-15 08:00:00[invalid]"},
        {"7A0812", "7A=12@2026-03-15 08:00:00[unknown_element]"},
        {"FF0A0812", "FF0A=12@2026-03-15 08:00:00[unknown_element]"},
        {"452000000082", "45=00000082@2026-03-15 08:00:00"},
    };
    for (const auto& c : cases) {
        const Decoded d = Decode(UpFrame(0x32, std::string(kBodyStart) + c.group));
        ASSERT_TRUE(d.frame.sound) << c.group;
        // Asserted, not merely expected, because the next line indexes the first value.
        ASSERT_EQ(d.report.values.size(), 1u) << c.group;
        EXPECT_EQ(Lines(d.report)[0], c.line) << c.group;
    }
    // An invalid value keeps its bytes.
    const Decoded d = Decode(UpFrame(0x32, std::string(kBodyStart) + "38121A00"));
    // 1A is not a pair of decimal digits, so the value's text is empty and the raw bytes are the
    // only trace of what was sent.
    EXPECT_EQ(d.report.values[0].raw, "1A00");
}

TEST(Sl651Values, FunctionsAndTheirBodies) {
    struct Case {
        uint8_t fc;
        std::string body;
        std::vector<std::string> lines;
        std::string note;  // part of a note, when the function carries one
    };
    const std::string st = "0005260315080012F1F1001234567848F0F02603150800";
    // This body stops after the station address and has no observation time, so a value that
    // follows it is stamped with the send time, 08:00:12, as in the 0x46 case.
    const std::string stNoClass = "0005260315080012F1F10012345678";
    const std::vector<Case> cases = {
        {0x2F, "0005260315081500", {}, ""},
        {0x30, st + "38121260", {"38=12.60@2026-03-15 08:00:00[test]"}, ""},
        {0x33,
         st + "201900012538121260",
         {"20=12.5@2026-03-15 08:00:00", "38=12.60@2026-03-15 08:00:00"},
         ""},
        {0x35,
         "0005260315080012F2F2"
         "4831323334",
         {"F2=H1234@2026-03-15 08:00:12[manual]"},
         ""},
        {0x36, st + "F3F3FFD8FFE0", {}, "picture 4 bytes"},
        {0x37,
         st + "39230001234538121260",
         {"39=12.345@2026-03-15 08:00:00", "38=12.60@2026-03-15 08:00:00"},
         ""},
        {0x41, stNoClass + "0C0802", {}, "configuration 0C = 02"},
        {0x43,
         stNoClass + "200801"
                     "2823FF001250",
         {},
         "parameter 28 level base value 1 = -1.250"},
        {0x45,
         stNoClass + "03"
                     "563130",
         {},
         "version V10"},
        {0x46, stNoClass + "452000000082", {"45=00000082@2026-03-15 08:00:12"}, ""},
        {0x4A, stNoClass, {}, ""},
        {0x50, stNoClass + "0003" + std::string(124, '0'), {}, "events ERC1=3"},
        {0x51, stNoClass, {}, "station clock 2026-03-15 08:00:12"},
    };
    for (const auto& c : cases) {
        const Decoded d = Decode(UpFrame(c.fc, c.body));
        ASSERT_TRUE(d.frame.sound) << std::hex << int(c.fc);
        EXPECT_EQ(Lines(d.report), c.lines) << std::hex << int(c.fc);
        EXPECT_TRUE(d.report.problem.empty()) << std::hex << int(c.fc) << ": " << d.report.problem;
        // An empty note means that notes are not checked, not that the report has none.
        if (!c.note.empty()) {
            bool bFound = false;
            // The text may be part of any note, since a function can add several.
            for (const auto& n : d.report.notes) bFound = bFound || n.find(c.note) != std::string::npos;
            EXPECT_TRUE(bFound) << std::hex << int(c.fc) << " lacks note " << c.note;
        }
        EXPECT_NE(FunctionName(c.fc), nullptr);
    }
}

TEST(Sl651Values, HourlySeriesGiveOneValuePerFiveMinutes) {
    const std::string drp =
        "F460"
        "000102030405060708090AFF";
    std::string drz = "F5C0";
    // The series carry plain binary numbers, unlike ordinary groups with their decimal digits:
    // 1234 + k is printed in hex, and 04D2 reads 12.34. In the rainfall series 0A reads 1.0 in the
    // same way. FF or FFFF marks a missing slot.
    for (int k = 0; k < 12; ++k) {
        char b[5];
        std::snprintf(b, sizeof b, "%04X", k == 11 ? 0xFFFF : 1234 + k);
        drz += b;
    }
    const Decoded d = Decode(UpFrame(0x34, std::string(kBodyStart) + drp + drz + "38121260"));
    ASSERT_TRUE(d.frame.sound);
    const auto lines = Lines(d.report);
    // Twelve values of each series and the one ordinary group after them.
    ASSERT_EQ(lines.size(), 25u);
    EXPECT_EQ(lines[0], "F4=0.0@2026-03-15 08:00:00");
    EXPECT_EQ(lines[10], "F4=1.0@2026-03-15 08:50:00");
    // A missing slot still gives a value at its own time, so the index keeps matching the
    // five-minute step.
    EXPECT_EQ(lines[11], "F4=@2026-03-15 08:55:00[missing]");
    EXPECT_EQ(lines[12], "F5=12.34@2026-03-15 08:00:00");
    EXPECT_EQ(lines[22], "F5=12.44@2026-03-15 08:50:00");
    EXPECT_EQ(lines[23], "F5=@2026-03-15 08:55:00[missing]");
    EXPECT_EQ(lines[24], "38=12.60@2026-03-15 08:00:00");
}

TEST(Sl651Values, UniformIntervalDataAtTheirTimes) {
    // Five water levels an hour apart from 23:00 into the next day; one missing.
    const std::string body =
        "0005260315080012F1F1001234567848F0F02603142300"
        "0418000100"
        "3923"
        "00012345"
        "00012346"
        "FFFFFFFF"
        "00012348"
        "00012349";
    // The step 000100 reads as days, hours and minutes, here one hour. The element and format are
    // given once, and the 4-byte values follow without them. The missing third value uses up its
    // hour, so the fourth still falls on 02:00.
    const Decoded d = Decode(UpFrame(0x31, body));
    ASSERT_TRUE(d.frame.sound);
    EXPECT_EQ(Lines(d.report),
              (std::vector<std::string>{"39=12.345@2026-03-14 23:00:00", "39=12.346@2026-03-15 00:00:00",
                                        "39=@2026-03-15 01:00:00[missing]", "39=12.348@2026-03-15 02:00:00",
                                        "39=12.349@2026-03-15 03:00:00"}));
}

// The times fail on month 0, day 0, 30 February, hour 25 and a byte that is not decimal digits.
TEST(Sl651Values, ImpossibleObservationTimeIsReplacedBySendTime) {
    for (const char* tt :
         {"0000000000", "2600150800", "2603000800", "2602300800", "2603152500", "26031508AA"}) {
        const std::string body = std::string("0005260315080012F1F1001234567848F0F0") + tt + "38121260";
        const Decoded d = Decode(UpFrame(0x32, body));
        ASSERT_EQ(d.report.values.size(), 1u) << tt;
        // The measurement survives, and only its time is replaced and flagged. The send time has
        // 12 seconds, which an observation time cannot carry, so the source of the replacement is
        // plain.
        EXPECT_EQ(Lines(d.report)[0], "38=12.60@2026-03-15 08:00:12[time_replaced]") << tt;
    }
}

TEST(Sl651Downlink, ConfirmationsAndNakByteForByte) {
    Frame up = CheckFrame(H(kV1).data(), 60);
    const auto v1 = H(kV1);
    up = CheckFrame(v1.data(), v1.size());
    // Downlink frames put the station address before the centre, the reverse of uplink. The length
    // field 8008 is 8 body bytes with the leading 8 marking the direction.
    EXPECT_EQ(HexOf(BuildConfirmation(up.hdr, 5, Time{2026, 3, 15, 8, 0, 15}, kEOT)),
              "7E7E0012345678011A2B328008020005260315080015047293");
    const auto pic = UpFrame(0x36, "0009", kETX, 3, 3);
    const Frame m3 = CheckFrame(pic.data(), pic.size());
    ASSERT_TRUE(m3.sound);
    // The uplink was packet 3 of 3, but the last argument makes the answer name packet 2, written
    // 003002. Those three bytes count towards the length, 0B: 3 plus 8 of serial and time.
    EXPECT_EQ(HexOf(BuildConfirmation(m3.hdr, 9, Time{2026, 3, 15, 9, 0, 30}, kNAK, 2)),
              "7E7E0012345678011A2B36800B16003002000926031509003015D147");
    // The confirmation is itself a sound downlink frame.
    const auto ack = BuildConfirmation(up.hdr, 5, Time{2026, 3, 15, 8, 0, 15}, kACK);
    const Frame back = CheckFrame(ack.data(), ack.size());
    EXPECT_TRUE(back.sound) << back.reason;
    EXPECT_FALSE(back.hdr.uplink);
    EXPECT_EQ(std::string(back.hdr.address), "0012345678");
}

TEST(Sl651Downlink, CommandsByteForByte) {
    Target to;
    ASSERT_TRUE(ParseAddress("0012345678", to.station));
    to.centre = 1;
    to.password = 0x1A2B;
    const Time now{2026, 3, 15, 10, 0, 0};
    struct Case {
        const char* text;
        const char* hex;  // body after serial + time, or the whole frame when it starts 7E7E
    };
    // Element names turn into code and format byte in the order typed, so Z,VT gives 3923 and
    // 3812. A period query without a step asks for one hour, 000100; 5m gives 000005 and 1d gives
    // 010000.
    const Case cases[] = {
        {"query-realtime", "7E7E0012345678011A2B37800802000026031510000005B896"},
        {"query-period 2026-03-15T00 2026-03-15T23 Z", "260315002603152304180001003923"},
        {"query-period 2026-03-15T00 2026-03-15T01 DRP 5m", "26031500260315010418000005F460"},
        {"query-period 2026-03-01T00 2026-03-15T00 PT 1d",
         "26030100260315000418010000"
         "2619"},
        {"query-elements Z,VT", "39233812"},
        {"query-elements 39 20", "39232019"},
        {"read-config 01,0C", "01200C08"},
        {"read-runtime-config 20,28", "20082823"},
        {"read-config", ""},
        {"read-version", ""},
        {"set-clock", ""},
    };
    for (const auto& c : cases) {
        Encoded e;
        std::string err;
        // The false argument withholds permission for control commands, so this also shows that
        // none of the commands in the table needs it.
        ASSERT_TRUE(EncodeCommandText(c.text, to, now, false, e, err)) << c.text << ": " << err;
        const std::string hex = c.hex;
        if (hex.rfind("7E7E", 0) == 0) {
            EXPECT_EQ(HexOf(e.frame), hex) << c.text;
            continue;
        }
        const Frame f = CheckFrame(e.frame.data(), e.frame.size());
        ASSERT_TRUE(f.sound) << c.text << ": " << f.reason;
        EXPECT_FALSE(f.hdr.uplink);
        EXPECT_EQ(f.hdr.end, kENQ);
        // Serial 0 and the time in now come first in the body; the table's hex begins after these
        // 8 bytes.
        EXPECT_EQ(Hex(e.frame.data() + f.bodyOffset, 8), "0000260315100000") << c.text;
        EXPECT_EQ(Hex(e.frame.data() + f.bodyOffset + 8, f.bodyLength - 8), hex) << c.text;
    }
    Encoded e;
    std::string err;
    ASSERT_TRUE(EncodeCommandText("set-clock", to, now, false, e, err));
    // Byte 10 is the function code, after two start bytes, five of address, one of centre and two
    // of password.
    EXPECT_EQ(e.frame[10], 0x4A);
}

TEST(Sl651Downlink, RefusalsSayWhy) {
    Target to;
    const Time now{2026, 3, 15, 10, 0, 0};
    const char* const bad[] = {"frobnicate",
                               "query-period 2026-03-15 2026-03-15T23 Z",
                               "query-period 2026-02-30T00 2026-03-01T00 Z",
                               "query-period 2026-03-15T00 2026-03-15T23 NOPE",
                               "query-period 2026-03-15T00 2026-03-15T23 Z 2h",
                               "query-elements",
                               "read-config 10",
                               "read-runtime-config 1F",
                               "set-clock now"};
    // Control is permitted here, so a refusal can only come from the text itself. It must leave a
    // message and no frame.
    for (const char* t : bad) {
        Encoded e;
        std::string err;
        EXPECT_FALSE(EncodeCommandText(t, to, now, true, e, err)) << t;
        EXPECT_FALSE(err.empty()) << t;
        EXPECT_TRUE(e.frame.empty()) << t;
    }
    for (const char* t :
         {"erase-storage", "factory-reset", "change-password 1234", "pump 0105", "fixed-volume on"}) {
        Encoded e;
        std::string err;
        // The same text is tried twice: without permission it fails with an error that mentions
        // control, with it the text encodes. That proves the refusal is about permission and not
        // about the arguments.
        EXPECT_FALSE(EncodeCommandText(t, to, now, false, e, err)) << t;
        EXPECT_NE(err.find("control"), std::string::npos) << t;
        EXPECT_TRUE(EncodeCommandText(t, to, now, true, e, err)) << t << ": " << err;
    }
    Encoded e;
    std::string err;
    to.password = 0x1A2B;
    ASSERT_TRUE(EncodeCommandText("change-password 5C6D", to, now, true, e, err));
    const Frame f = CheckFrame(e.frame.data(), e.frame.size());
    // The old password comes from the target and the new one from the command, each behind the
    // same two bytes 0310.
    EXPECT_EQ(Hex(e.frame.data() + f.bodyOffset + 8, 8), "03101A2B03105C6D");
    // Every catalogue entry names its arguments or none, and control commands are marked.
    size_t control = 0;
    // Adding the flags counts the control commands; the five tried above set the minimum.
    for (const auto& c : CommandCatalogue()) control += c.control;
    EXPECT_GE(control, 5u);
}
