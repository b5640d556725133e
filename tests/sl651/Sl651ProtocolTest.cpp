// The SL651 protocol object on a recording channel: what it takes, what it books, when and how it answers,
// the station checks (unknown address, password, sender), multi-packet reports and command encoding.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "Sl651TestFrames.h"
#include "host/AcqThread.h"
#include "host/HostDatabase.h"
#include "host/Record.h"
#include "host/protocols/sl651/Sl651Protocol.h"
#include "host/protocols/sl651/Sl651Reassembly.h"
#include "support/TestHost.h"

using namespace sl651;
using sl651test::H;
using sl651test::UpFrame;

namespace {

// Body shared by most tests here: serial 5, sent 2026-03-15 08:00:12, observed at 08:00, then four
// elements. The assertions read 00012345 as 12.345 for element 39 and 1260 as 12.60 for element
// 38, so changing a digit here means changing the expected texts as well.
const char kTimedBody[] =
    "0005260315080012F1F1001234567848F0F026031508002019000125261901234539230001234538121260";

class RecordingChannel : public CVRXAcqThread {
public:
    // Takes the answer in place of a link. The bytes are copied because the pointer is lent for
    // the call alone, and tests run the copy through CheckFrame afterwards.
    int ReturnAck(unsigned char* pData, int nLength, CRTUDef* pDef) override {
        acks.emplace_back(pData, pData + nLength);
        // -1 keeps an answer handed over without a station definition distinct from one meant for
        // station 7.
        ackStations.push_back(pDef ? pDef->m_nStationNo : -1);
        return 0;
    }
    std::vector<std::vector<uint8_t>> acks;
    std::vector<int> ackStations;
};

// Stands in for the recorder. A test sets result and sender beforehand to steer the protocol, and
// reads bookings and frames afterwards.
class FakeRecord : public IStationRecord {
public:
    // Booking and raw frame are appended together, so equal indexes in the two lists belong to the
    // same call. The return value is whatever the test chose, which is how a store that is not
    // durable is played.
    Result Book(const CVRXAcqThread&, const CExByteArray& frame, const CBooking& b) override {
        bookings.push_back(b);
        frames.emplace_back(frame.GetData(), frame.GetData() + frame.GetSize());
        return result;
    }
    std::string CurrentSender(const CVRXAcqThread&) const override { return sender; }
    std::vector<CBooking> bookings;
    std::vector<std::vector<uint8_t>> frames;
    Result result = kDurable;
    std::string sender;
};

class Sl651Protocol : public ::testing::Test {
protected:
    // Starts with an empty database, a clock that stands still and one station with the reply
    // setting auto. The clock reads 08:00:15, three seconds after the send time in kTimedBody, so
    // a time in an answer shows which of the two it came from.
    void SetUp() override {
        CHostDatabase::Instance().Clear();
        InstallClock(&clock);
        clock.Set(2026, 3, 15, 8, 0, 15);
        CRTUDef def;
        RegisterSl651Protocol();
        ch.SetChannel(1, "BD1");
        ch.SetReportSink(&reports);
        AddStation("auto");
        SetStationRecord(&record);
    }
    // The record and the clock are members of this fixture but installed globally, so both are
    // taken out before the fixture is destroyed; otherwise the globals would point at dead
    // objects.
    void TearDown() override {
        SetStationRecord(nullptr);
        InstallClock(nullptr);
        UnregisterSl651Protocol();
        CHostDatabase::Instance().Clear();
        // The shared reassembler outlives a test, so half-received reports have to be cleared
        // here. Half of the largest value is later than any test clock, yet leaves room for
        // arithmetic on it without overflow.
        CReassembler::Shared().Expire(INT64_MAX / 2);
    }
    // Builds station 7 from scratch on each call, so settings not passed here fall back to their
    // defaults, including a zone offset a test had set before.
    void AddStation(const std::string& reply, const std::string& password = "", bool control = false) {
        CHostDatabase::Station st;
        st.nStationNo = 7;
        st.strName = "RIVER-7";
        // The key has to be formed from the same channel number and type as SetChannel in SetUp,
        // here 1 and "BD1", for the station to belong to that channel.
        st.callSets[CCommChannel::GetName(1, "BD1", 0)] = {kSl651Protocol, "300001:0"};
        st.strSl651Address = "0012345678";
        st.strSl651Password = password;
        st.strReply = reply;
        st.bAllowControl = control;
        CHostDatabase::Instance().SetStation(st);
    }
    // Offers the bytes as the dispatch does; true when the protocol took them.
    bool Offer(const std::vector<uint8_t>& bytes) {
        // A new protocol object per offer: anything that must last from one packet to the next has
        // to live outside it, as the packets in CReassembler::Shared() do.
        std::unique_ptr<CProtocol> p(CProtocol::CreateNew(kSl651Protocol, nullptr));
        EXPECT_TRUE(p);
        CExByteArray in, spare, frame;
        in.Add(bytes.data(), static_cast<int>(bytes.size()));
        p->DecodeFrame(in, spare, frame);
        // An empty frame after DecodeFrame is how the protocol declines the bytes. Nothing is
        // booked or answered then, since HandleFrame is not reached.
        if (frame.GetSize() == 0)
            return false;
        p->HandleFrame(frame, &ch);
        return true;
    }
    // Needs at least one booking: back() on an empty vector is undefined, so call it after an
    // offer that was taken.
    const CBooking& Last() { return record.bookings.back(); }

    FakeClock clock;
    RecordingChannel ch;
    ReportRecorder reports;
    FakeRecord record;
};

}  // namespace

TEST_F(Sl651Protocol, BooksTheValuesOfAReportToItsStation) {
    ASSERT_TRUE(Offer(UpFrame(0x32, kTimedBody)));
    ASSERT_EQ(record.bookings.size(), 1u);
    const CBooking& b = Last();
    EXPECT_EQ(b.strProtocol, "SL651");
    EXPECT_EQ(b.nStationNo, 7);
    EXPECT_EQ(b.strStationAddress, "0012345678");
    // The key joins station address, function code, serial and send time, so the same report sent
    // again yields the same key.
    EXPECT_EQ(b.strProtocolKey, "0012345678/32/5/20260315080012");
    ASSERT_TRUE(b.sentUtcMs);
    EXPECT_FALSE(b.bAnswer);
    ASSERT_EQ(b.values.size(), 4u);
    EXPECT_EQ(b.values[2].element, "39");
    EXPECT_EQ(b.values[2].value, "12.345");
    EXPECT_EQ(b.values[2].unit, "m");
    // The observation time in the body ends at the minute, hence :00 here, while the send time in
    // the key keeps its 12 seconds.
    EXPECT_EQ(b.values[2].observedAt, "2026-03-15 08:00:00");
    EXPECT_EQ(b.values[2].stationNo, 7);
    EXPECT_EQ(b.values[3].value, "12.60");
    // 43 body bytes plus 17 around them: 2 start, 1 centre, 5 station, 2 password, 1 function, 2
    // length, 1 STX, 1 end and 2 CRC.
    EXPECT_EQ(record.frames.back().size(), 60u);
    // One report line, on the station, with the values.
    const auto lines = reports.Lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].nStation, 7);
    EXPECT_NE(lines[0].strText.find("39=12.345 m"), std::string::npos) << lines[0].strText;
    // A single ETX frame under auto gets no answer.
    EXPECT_TRUE(ch.acks.empty());
}

TEST_F(Sl651Protocol, TheSendTimeIsInTheStationsZone) {
    CHostDatabase::Station st;
    ASSERT_TRUE(CHostDatabase::Instance().FindStation(7, st));
    st.zoneOffsetMin = 480;
    CHostDatabase::Instance().SetStation(st);
    ASSERT_TRUE(Offer(UpFrame(0x32, kTimedBody)));
    // 2026-03-15 08:00:12 at UTC+8 is 00:00:12 UTC.
    EXPECT_EQ(*Last().sentUtcMs, (Time{2026, 3, 15, 0, 0, 12}.EpochSeconds()) * 1000);
    // The offset goes along with the value, because observedAt is text in station time and carries
    // no zone of its own.
    EXPECT_EQ(Last().values[0].stationOffsetMin, 480);
}

TEST_F(Sl651Protocol, RepliesFollowTheReplySetting) {
    struct Case {
        const char* reply;
        uint8_t fc;
        uint8_t end;
        int acks;
        uint8_t ackEnd;
    };
    // Each row is setting, function code, end byte, number of answers and the end byte of the
    // answer. ETB announces more frames and gets ACK under auto and confirm; a final ETX gets EOT
    // under confirm alone. Function 2F goes unanswered whatever the row's setting.
    const Case cases[] = {
        {"auto", 0x32, kETX, 0, 0},       {"auto", 0x32, kETB, 1, kACK}, {"confirm", 0x32, kETX, 1, kEOT},
        {"confirm", 0x32, kETB, 1, kACK}, {"never", 0x32, kETB, 0, 0},   {"never", 0x32, kETX, 0, 0},
        {"confirm", 0x2F, kETX, 0, 0},    {"auto", 0x2F, kETB, 0, 0},
    };
    for (const auto& c : cases) {
        AddStation(c.reply);
        ch.acks.clear();
        const std::string body = c.fc == 0x2F ? "0005260315081500" : kTimedBody;
        ASSERT_TRUE(Offer(UpFrame(c.fc, body, c.end)));
        ASSERT_EQ(static_cast<int>(ch.acks.size()), c.acks)
            << c.reply << " " << int(c.fc) << " " << int(c.end);
        if (c.acks) {
            const auto& a = ch.acks[0];
            // The answer is parsed by the same check as a station's frame, which covers its CRC
            // and length along with the fields compared below.
            const Frame f = CheckFrame(a.data(), a.size());
            ASSERT_TRUE(f.sound) << f.reason;
            EXPECT_EQ(f.hdr.end, c.ackEnd);
            EXPECT_EQ(f.hdr.function, c.fc);
            EXPECT_FALSE(f.hdr.uplink);
            EXPECT_EQ(ch.ackStations[0], 7);
        }
    }
    // The confirmation of V1 at the centre's 08:00:15 is the sheet's frame.
    AddStation("confirm");
    ch.acks.clear();
    ASSERT_TRUE(Offer(UpFrame(0x32, kTimedBody)));
    ASSERT_EQ(ch.acks.size(), 1u);
    // Unlike in an uplink frame, the station address comes before the centre's 01. 8008 is the
    // downlink mark with a body length of 8: serial 0005 repeated from the report and 260315080015
    // from the fake clock, not the report's own 08:00:12.
    EXPECT_EQ(Hex(ch.acks[0].data(), static_cast<int>(ch.acks[0].size())),
              Hex(FromHex("7E7E0012345678011A2B328008020005260315080015047293")));
}

TEST_F(Sl651Protocol, WithoutARecorderItStillAnswers) {
    // With no recorder there is no durability result to wait for, so the answer must still go out.
    // This differs from a recorder that returns kNotDurable, which holds the answer back.
    SetStationRecord(nullptr);
    AddStation("confirm");
    ASSERT_TRUE(Offer(UpFrame(0x32, kTimedBody)));
    EXPECT_EQ(ch.acks.size(), 1u);
    EXPECT_TRUE(record.bookings.empty());
}

TEST_F(Sl651Protocol, NoAnswerWhereTheStationCannotBeTrusted) {
    struct Case {
        const char* name;
        std::string password;  // the station's setting
        std::string sender;
        const char* station;
        IStationRecord::Result result;
        const char* flag;
        const char* line;
    };
    // Each row spoils one condition and leaves the others good, so a missing answer can be put
    // down to that condition.
    const Case cases[] = {
        {"unknown address", "", "", "0099999999", IStationRecord::kDurable, "unknown_station",
         "no station has this address"},
        {"wrong password", "1111", "", "0012345678", IStationRecord::kDurable, "password_mismatch",
         "wrong password"},
        {"other sender", "", "300002", "0012345678", IStationRecord::kDurable, "sender_mismatch",
         "another terminal"},
        {"not durable", "", "", "0012345678", IStationRecord::kNotDurable, "", "not stored durably"},
    };
    for (const auto& c : cases) {
        AddStation("confirm", c.password);
        record.sender = c.sender;
        record.result = c.result;
        ch.acks.clear();
        reports.Clear();
        // ETB under confirm would normally bring an ACK, as the reply table shows, so silence here
        // comes from the row's condition. The frame carries password 1A2B, which "1111" does not
        // match.
        ASSERT_TRUE(Offer(UpFrame(0x32, kTimedBody, kETB, 0, 0, c.station))) << c.name;
        EXPECT_TRUE(ch.acks.empty()) << c.name;
        EXPECT_NE(Last().strFlags.find(c.flag), std::string::npos) << c.name << ": " << Last().strFlags;
        EXPECT_EQ(Last().values.size(), 4u) << c.name;  // stored all the same
        ASSERT_EQ(reports.Texts().size(), 1u) << c.name;
        EXPECT_NE(reports.Texts()[0].find(c.line), std::string::npos) << c.name << ": " << reports.Texts()[0];
    }
    // The matching password and sender are answered.
    AddStation("confirm", "1A2B");
    // 300001 is the number in the station's call set, so this sender counts as its own terminal,
    // unlike 300002 above.
    record.sender = "300001";
    record.result = IStationRecord::kDurable;
    ch.acks.clear();
    ASSERT_TRUE(Offer(UpFrame(0x32, kTimedBody)));
    EXPECT_EQ(ch.acks.size(), 1u);
    EXPECT_EQ(Last().nStationNo, 7);
    CBooking unknown;
    Offer(UpFrame(0x32, kTimedBody, kETX, 0, 0, "0099999999"));
    // Station number 0 marks an address that no station has; the values keep the address itself,
    // so they can still be traced to their sender.
    EXPECT_EQ(Last().nStationNo, 0);
    EXPECT_EQ(Last().values[0].stationAddress, "0099999999");
}

TEST_F(Sl651Protocol, TakesFramesThatFailAndKeepsThemWithTheirReason) {
    auto bad = UpFrame(0x32, kTimedBody);
    // Byte 20 is the minute of the send time: 14 bytes precede the body and this is its seventh.
    // 00 becomes 10, still a valid minute, so the CRC is what reveals the change, while start
    // bytes and length still mark it as a frame.
    bad[20] ^= 0x10;
    ASSERT_TRUE(Offer(bad));
    EXPECT_EQ(Last().strFlags, "crc_mismatch");
    EXPECT_TRUE(Last().values.empty());
    EXPECT_TRUE(ch.acks.empty());
    ASSERT_EQ(reports.Texts().size(), 1u);
    EXPECT_NE(reports.Texts()[0].find("CRC"), std::string::npos);
    // Not a frame, or one whose length field does not fit: left for the next protocol.
    EXPECT_FALSE(Offer(H("24545858")));
    auto cut = UpFrame(0x32, kTimedBody);
    // One byte short, 59 instead of the 60 that the length field implies, so the bytes are
    // declined rather than booked as a failed frame.
    cut.pop_back();
    EXPECT_FALSE(Offer(cut));
    EXPECT_FALSE(Offer({}));
}

TEST_F(Sl651Protocol, MultiPacketReportsOutOfOrderRepeatedAndMissing) {
    AddStation("auto");
    // A three-packet uniform report of water levels: the whole body cut in three.
    const std::string whole = std::string("0009260315090000F1F1001234567848F0F02603150800") + "0418000100" +
                              "3923" +
                              "00012345"
                              "00012346"
                              "00012347"
                              "00012348";
    // Positions count hex digits and must be even to fall between bytes. The cut at 40 splits the
    // observation time and the one at 70 splits the second value, so the values come out right
    // only if the bodies are joined before decoding.
    const std::vector<std::string> parts = {whole.substr(0, 40), whole.substr(40, 30), whole.substr(70)};
    ASSERT_TRUE(Offer(UpFrame(0x31, parts[2], kETX, 3, 3)));  // last first: packets 1 and 2 missing
    ASSERT_EQ(ch.acks.size(), 1u);
    Frame nak = CheckFrame(ch.acks[0].data(), ch.acks[0].size());
    EXPECT_EQ(nak.hdr.end, kNAK);
    // The NAK asks for the first missing packet, 1 of 3, not for the one that has just arrived.
    EXPECT_EQ(nak.hdr.seq, 1);
    EXPECT_EQ(nak.hdr.total, 3);
    EXPECT_TRUE(Last().values.empty());
    ASSERT_TRUE(Offer(UpFrame(0x31, parts[0], kETB, 3, 1)));
    ASSERT_TRUE(Offer(UpFrame(0x31, parts[0], kETB, 3, 1)));  // repeated
    EXPECT_NE(Last().strFlags.find("repeated_packet"), std::string::npos);
    EXPECT_EQ(ch.acks.size(), 1u);  // intermediate packets are not answered
    // Packet 3 was kept from the first offer, so packet 2 completes the report and brings the EOT,
    // although it ends in ETB itself.
    ASSERT_TRUE(Offer(UpFrame(0x31, parts[1], kETB, 3, 2)));
    ASSERT_EQ(ch.acks.size(), 2u);
    Frame eot = CheckFrame(ch.acks[1].data(), ch.acks[1].size());
    EXPECT_EQ(eot.hdr.end, kEOT);
    // The EOT names the last packet of the report, 3, and not packet 2, which arrived last.
    EXPECT_EQ(eot.hdr.seq, 3);
    EXPECT_EQ(Hex(ch.acks[1].data() + eot.bodyOffset, 2), Hex(FromHex("0009")));
    ASSERT_EQ(Last().values.size(), 4u);
    EXPECT_EQ(Last().values[3].value, "12.348");
    // The first value is observed at 08:00 and the step in the body is one hour, so the fourth
    // falls at 08:00 + 3 x 1 h = 11:00.
    EXPECT_EQ(Last().values[3].observedAt, "2026-03-15 11:00:00");
    EXPECT_NE(Last().strFlags.find("reassembled"), std::string::npos);

    // An incomplete report is given up after the timeout, with a report line.
    ASSERT_TRUE(Offer(UpFrame(0x31, parts[0], kETB, 3, 1)));
    clock.AdvanceSeconds(181);
    reports.Clear();
    // Any later frame will do: the open report is given up while this unrelated one is handled,
    // without a timer. Clearing the report lines just before proves that the line appears during
    // this offer.
    ASSERT_TRUE(Offer(UpFrame(0x32, kTimedBody)));
    bool bGivenUp = false;
    for (const auto& t : reports.Texts())
        bGivenUp = bGivenUp || t.find("given up: 1 of 3 packets") != std::string::npos;
    EXPECT_TRUE(bGivenUp);
    EXPECT_EQ(CReassembler::Shared().OpenReports(), 0u);
}

TEST_F(Sl651Protocol, EncodesCommandsForItsStationAndPassesRepliesThrough) {
    CRTUDef def;
    def.m_nStationNo = 7;
    // Encoding needs the station from the definition, while Offer passes null because a received
    // frame names its station by address.
    std::unique_ptr<CProtocol> p(CProtocol::CreateNew(kSl651Protocol, &def));
    CExByteArray cmd;
    const std::string text = "query-realtime";
    cmd.Add(reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
    const std::string payload = p->EncodeCommand(cmd);
    CExByteArray bytes;
    p->TextToBytes(payload, bytes);
    const Frame f = CheckFrame(bytes.GetData(), static_cast<size_t>(bytes.GetSize()));
    ASSERT_TRUE(f.sound) << payload;
    EXPECT_EQ(f.hdr.function, 0x37);
    EXPECT_EQ(f.hdr.end, kENQ);
    EXPECT_EQ(std::string(f.hdr.address), "0012345678");
    // A confirmation already built goes out as it is.
    const auto ack = FromHex("7E7E0012345678011A2B328008020005260315080015047293");
    CExByteArray a;
    a.Add(ack.data(), static_cast<int>(ack.size()));
    // A complete frame is recognised and returned as its hex text. Treating it as a command name
    // would make the answer of a station impossible to send through this path.
    EXPECT_EQ(p->EncodeCommand(a), "7E7E0012345678011A2B328008020005260315080015047293");
    // A control command without allow_control is not encoded.
    Encoded e;
    std::string err;
    // The refusal comes from the station's setting, not from the command: the same text is encoded
    // once control is allowed below.
    EXPECT_FALSE(EncodeForStation(7, "erase-storage", e, err));
    EXPECT_NE(err.find("control"), std::string::npos);
    AddStation("auto", "", true);
    EXPECT_TRUE(EncodeForStation(7, "erase-storage", e, err)) << err;
    EXPECT_FALSE(EncodeForStation(8, "query-realtime", e, err));
}

TEST(Sl651Settings, ValidationNamesTheWrongSetting) {
    CHostDatabase::Station st;
    std::string err;
    EXPECT_TRUE(ValidateStationSettings(st, err));
    st.strSl651Address = "0012345678";
    st.strSl651Password = "1A2B";
    EXPECT_TRUE(ValidateStationSettings(st, err));
    // Each change spoils one setting of a copy that has just passed: an address of 8 digits, one
    // with letters outside hex, a password of 5 digits, an unknown reply word and a centre address
    // of 256, one more than a byte holds.
    for (auto change : std::vector<std::function<void(CHostDatabase::Station&)>>{
             [](auto& s) { s.strSl651Address = "00123456"; },
             [](auto& s) { s.strSl651Address = "00123456zz"; }, [](auto& s) { s.strSl651Password = "12345"; },
             [](auto& s) { s.strReply = "always"; }, [](auto& s) { s.nCentreAddress = 256; }}) {
        CHostDatabase::Station bad = st;
        change(bad);
        // Emptied first, so that the text checked below must come from this call.
        err.clear();
        EXPECT_FALSE(ValidateStationSettings(bad, err));
        EXPECT_FALSE(err.empty());
    }
}
