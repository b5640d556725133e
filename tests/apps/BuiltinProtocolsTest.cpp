// The host's built-in protocols and the demo message format.
#include <gtest/gtest.h>

#include <memory>

#include "host/AcqThread.h"
#include "host/HostDatabase.h"
#include "host/Protocol.h"
#include "host/Record.h"
#include "host/builtin/BuiltinProtocols.h"
#include "host/builtin/DemoFormat.h"
#include "platform/Clock.h"
#include "support/TestHost.h"

namespace {

// A channel thread that records what protocols do to it.
class RecordingThread : public CVRXAcqThread {
public:
    // Sends nothing. The bytes are copied by length, so zeros inside an acknowledgement survive,
    // and -1 stands for a call without a station definition.
    int ReturnAck(unsigned char* pData, int nLength, CRTUDef* pDef) override {
        acks.emplace_back(reinterpret_cast<char*>(pData), static_cast<size_t>(nLength));
        ackStations.push_back(pDef ? pDef->m_nStationNo : -1);
        return 0;
    }
    std::vector<std::string> acks;
    std::vector<int> ackStations;
};

// The host database, the protocol registry and the clock are shared by the whole process, so each
// test sets them up afresh and puts them back. A test that adds a station must do so after SetUp,
// which empties the database.
class BuiltinProtocols : public ::testing::Test {
protected:
    void SetUp() override {
        CHostDatabase::Instance().Clear();
        RegisterBuiltinProtocols();
        InstallClock(&clock);
        thread.SetChannel(3, "BD3");
        thread.SetReportSink(&reports);
    }
    void TearDown() override {
        // The installed clock is a member of this fixture, so it has to be taken out before the
        // fixture is destroyed.
        InstallClock(nullptr);
        UnregisterBuiltinProtocols();
        CHostDatabase::Instance().Clear();
    }
    // Offers bytes as the inbound dispatch does; true when the protocol took them.
    bool Offer(const char* pszProtocol, const std::string& bytes) {
        // A new protocol object for each offer, so nothing it might remember passes from one
        // message to the next.
        std::unique_ptr<CProtocol> p(CProtocol::CreateNew(pszProtocol, nullptr));
        EXPECT_NE(p, nullptr);
        CExByteArray in(reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
        CExByteArray spare;
        CExByteArray frame;
        p->DecodeFrame(in, spare, frame);
        // A protocol declines bytes by leaving the frame empty; HandleFrame is then not called, so
        // a declined message leaves no acknowledgement and no report.
        if (frame.GetSize() == 0)
            return false;
        p->HandleFrame(frame, &thread);
        return true;
    }

    FakeClock clock;
    ReportRecorder reports;
    RecordingThread thread;
};

}  // namespace

// A bad message is made from a good one where possible, so that a single defect is the reason for
// its refusal.
TEST(DemoFormat, RoundTripsAndRejectsWhatIsNotAMessage) {
    const std::string good = FormatDemoMessage({12, 'R', "WL=1.5;BAT=12.1"});
    auto msg = ParseDemoMessage(good);
    ASSERT_TRUE(msg);
    EXPECT_EQ(msg->nStation, 12);
    EXPECT_EQ(msg->cKind, 'R');
    EXPECT_EQ(msg->strText, "WL=1.5;BAT=12.1");

    std::string badSum = good;
    // Swaps the last checksum character for another digit; length and form stay right and only the
    // sum is wrong.
    badSum.back() = badSum.back() == '0' ? '1' : '0';
    // The literal is split because a hex escape takes all hex digits that follow: \x1B directly
    // before B would be read as one number. FormatDemoMessage is used so that the escape
    // character, not the framing, is what is refused.
    std::string ctl = FormatDemoMessage({1, 'R',
                                         "A\x1B"
                                         "B"});
    for (const std::string& bad : {badSum, good + "x", good.substr(1), std::string("@DM,,R,x*00"), ctl,
                                   FormatDemoMessage({1, 'X', "x"}), std::string("@DM,1,R")}) {
        EXPECT_FALSE(ParseDemoMessage(bad)) << bad;
    }
}

TEST_F(BuiltinProtocols, DemoNamesTheStationMarksItHeardReportsAndAcknowledges) {
    CHostDatabase::Station st;
    st.nStationNo = 12;
    st.strName = "Dam";
    CHostDatabase::Instance().SetStation(st);
    // A fixed time lets the station's last-data time be compared to the second.
    clock.Set(2026, 12, 22, 10, 7, 25);

    ASSERT_TRUE(Offer(kDemoProtocol, FormatDemoMessage({12, 'R', "WL=1.5;BAT=12.1"})));
    CRTUState* state = CRTUState::GetRTUState(12);
    ASSERT_NE(state, nullptr);
    EXPECT_EQ(state->m_tmLastData, CDateTime(2026, 12, 22, 10, 7, 25));
    EXPECT_EQ(state->m_nChannelNo, 3);
    EXPECT_EQ(state->m_strChannelName, "BD3");
    ASSERT_EQ(reports.Lines().size(), 1u);
    EXPECT_EQ(reports.Lines()[0].nKind, kReportStation);
    EXPECT_EQ(reports.Lines()[0].nStation, 12);
    // The name comes from the database, as the message carries only the number 12, and the
    // semicolon between values is shown as a space.
    EXPECT_EQ(reports.Lines()[0].strText, "Dam report: WL=1.5 BAT=12.1");
    ASSERT_EQ(thread.acks.size(), 1u);
    EXPECT_EQ(thread.acks[0], FormatDemoMessage({12, 'K', "R"}));
    EXPECT_EQ(thread.ackStations[0], 12);

    // An unknown station is reported, not acknowledged; acknowledgements and other bytes are not DEMO's.
    EXPECT_TRUE(Offer(kDemoProtocol, FormatDemoMessage({99, 'A', "OK"})));
    // Still the one acknowledgement from station 12's message. Offer returned true for station 99,
    // so the protocol does take the message; it just does not answer it.
    EXPECT_EQ(thread.acks.size(), 1u);
    EXPECT_TRUE(reports.Has("DEMO: message from unknown station 99"));
    EXPECT_FALSE(Offer(kDemoProtocol, FormatDemoMessage({12, 'K', "R"})));
    EXPECT_FALSE(Offer(kDemoProtocol, "123456789"));
}

TEST_F(BuiltinProtocols, RawTakesEveryNonEmptyMessage) {
    EXPECT_FALSE(Offer(kRawProtocol, ""));
    // The explicit length keeps the zero byte, at which a string made from the bare literal would
    // end.
    ASSERT_TRUE(Offer(kRawProtocol, std::string("AB\x00\x1B", 4)));
    // The hex shows all four bytes; in the quoted text the zero and the escape character become
    // dots.
    EXPECT_TRUE(reports.Has("RAW 4142001B \"AB..\""));
}

// Commands travel as text between EncodeCommand and TextToBytes. All 256 byte values go through,
// because zeros, control characters and bytes from 0x80 up are the ones a text form could lose.
TEST_F(BuiltinProtocols, CommandBytesSurviveEncodeAndTextToBytes) {
    for (const char* name : {kRawProtocol, kDemoProtocol}) {
        std::unique_ptr<CProtocol> p(CProtocol::CreateNew(name, nullptr));
        ASSERT_NE(p, nullptr);
        std::string all;
        for (int i = 0; i < 256; ++i) all += static_cast<char>(i);
        CExByteArray data(reinterpret_cast<const unsigned char*>(all.data()), 256);
        CExByteArray back;
        p->TextToBytes(p->EncodeCommand(data), back);
        EXPECT_EQ(Hex(ToBytes(back)), Hex(ToBytes(data))) << name;
    }
    CExByteArray plain;
    HexTextToBytes("123456789", plain);
    EXPECT_EQ(ToText(ToBytes(plain)), "123456789") << "an odd-length text is not hexadecimal";
}

// Two bits stand for one station, four stations to a byte from the lowest bits up, and cleared
// bits mean heard. 0xFC clears bits 0 and 1 of byte 0, which is index 0; 0xF3 clears bits 2 and 3
// of byte 1, which is 4 + 1 = 5.
TEST_F(BuiltinProtocols, BroadcastPayloadIsTheBitmapAndItsTextNamesTheHeard) {
    std::unique_ptr<CProtocol> p(CProtocol::CreateNew(kBroadcastProtocol, nullptr));
    ASSERT_NE(p, nullptr);
    unsigned char bitmap[40];
    // All bits set means that nobody was heard, so only the two bytes changed below name stations.
    std::fill(bitmap, bitmap + 40, 0xFF);
    bitmap[0] = 0xFC;  // index 0
    bitmap[1] = 0xF3;  // index 5
    CExByteArray payload;
    EXPECT_EQ(p->BuildBroadcast(payload, 40, bitmap), "broadcast: heard stations: 0 5");
    EXPECT_EQ(Hex(ToBytes(payload)), Hex(bitmap, 40));
}

namespace {

// A recorder that keeps the bookings and answers as told.
class BookingRecorder : public IStationRecord {
public:
    // Keeps copies of the frame and the booking, then answers with whatever result the test has
    // set. The default is durable, so a test changes it only to see the other case.
    Result Book(const CVRXAcqThread&, const CExByteArray& frame, const CBooking& booking) override {
        bookings.push_back(booking);
        frames.emplace_back(reinterpret_cast<const char*>(frame.GetData()),
                            static_cast<size_t>(frame.GetSize()));
        return result;
    }
    std::string CurrentSender(const CVRXAcqThread&) const override { return {}; }
    Result result = kDurable;
    std::vector<CBooking> bookings;
    std::vector<std::string> frames;
};

}  // namespace

TEST_F(BuiltinProtocols, DemoBooksItsValuesAndAcknowledgesOnlyDurableBookings) {
    CHostDatabase::Station st;
    st.nStationNo = 12;
    st.strName = "Dam";
    CHostDatabase::Instance().SetStation(st);
    clock.Set(2026, 12, 22, 10, 7, 25);
    BookingRecorder rec;
    // The record is installed for the whole process and points to a local object, hence the reset
    // at the end of the test before rec goes out of scope.
    SetStationRecord(&rec);

    // A leading zero, an empty value and a negative one: the cases in which turning text into
    // numbers and back would show.
    const std::string report = FormatDemoMessage({12, 'R', "WL=01.50;RAIN=;BAT=-0.25"});
    ASSERT_TRUE(Offer(kDemoProtocol, report));
    ASSERT_EQ(rec.bookings.size(), 1u);
    const CBooking& b = rec.bookings[0];
    EXPECT_EQ(rec.frames[0], report);
    EXPECT_EQ(b.strProtocol, "DEMO");
    EXPECT_EQ(b.nStationNo, 12);
    EXPECT_EQ(b.strStationAddress, "12");
    EXPECT_FALSE(b.bAnswer);
    // The empty RAIN still counts as a value. It is booked with the flag "missing" instead of
    // being left out.
    ASSERT_EQ(b.values.size(), 3u);
    EXPECT_EQ(b.values[0].element, "WL");
    EXPECT_EQ(b.values[0].value, "01.50") << "digits as sent";
    EXPECT_EQ(b.values[0].unit, "m");
    // The message carries no time of its own, so the observation time is the host's clock as set
    // above.
    EXPECT_EQ(b.values[0].observedAt, "2026-12-22 10:07:25");
    EXPECT_EQ(b.values[1].flags, "missing");
    EXPECT_EQ(b.values[2].value, "-0.25");
    EXPECT_EQ(thread.acks.size(), 1u);

    // An answer is booked as one; a booking that is not durable gets no acknowledgement.
    rec.result = IStationRecord::kNotDurable;
    ASSERT_TRUE(Offer(kDemoProtocol, FormatDemoMessage({12, 'A', "OK PING"})));
    ASSERT_EQ(rec.bookings.size(), 2u);
    EXPECT_TRUE(rec.bookings[1].bAnswer);
    EXPECT_TRUE(rec.bookings[1].values.empty());
    // The count is unchanged from the first report. An acknowledgement tells the station that its
    // data is kept, so it must depend on the result of Book.
    EXPECT_EQ(thread.acks.size(), 1u);
    EXPECT_TRUE(reports.Has("Dam: not stored, so not acknowledged"));
    SetStationRecord(nullptr);
}
