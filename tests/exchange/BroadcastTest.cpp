// Station report broadcast: the heard-station bitmap, its frame per terminal type, the reports and the log.
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "core/GbkTexts.h"
#include "core/TextUtil.h"
#include "support/ExchangeSupport.h"

namespace {

// The fixed day matters: it names the log file TEXT/20261222.TXT and stands in the expected log
// lines, so changing it here breaks those literals.
CDateTime At(int h, int m, int s) {
    return CDateTime(2026, 12, 22, h, m, s);
}

// Builds an expected bitmap from the bytes that differ from 0xFF. Forty bytes of four bit pairs
// cover station indexes 0 to 159, and a pair left at 11 means not heard. The position isn't
// checked, so it must lie in 0 to 39.
Bytes Bitmap(std::initializer_list<std::pair<int, uint8_t>> bytes) {
    Bytes b(40, 0xFF);
    for (const auto& [at, value] : bytes) b[static_cast<size_t>(at)] = value;
    return b;
}

// Fixture with a scripted broadcast protocol on an open channel. A test places stations with
// Station, calls SendBroadCast, then reads the bitmap from the protocol's recorded events and the
// finished frame from the port's recorded writes.
class Broadcast : public ExchangeTest {
protected:
    void SetUp() override {
        ExchangeTest::SetUp();
        ProtocolScript p;
        // The script reads the payload member when the broadcast is built, not when it is defined,
        // so a test may change payload at any time before SendBroadCast.
        p.buildBroadcast = [this](CExByteArray& out, int, const unsigned char*) {
            out.Add(payload.data(), static_cast<int>(payload.size()));
            return std::string("stations told");
        };
        protocols.Define("ZUVA/SP-VHF", p);
        Open(2);
        clock.Set(At(10, 7, 25));  // window start 10:03:00 with the default look-back of 120 s
    }

    // A new host and channel, for a table row.
    void Fresh() { Broadcast::SetUp(); }

    // Also called after SetUp by tests that need another terminal type. The local id is set with
    // each opening, since the binary frames expected below carry 123456 as 01 E2 40.
    void Open(int nTermType) {
        OpenChannel("TYPE:" + std::to_string(nTermType) + " IFBRC:1");
        ch->m_nLocalId = 123456;
    }

    // A station on this channel with the given address text, last heard at tmLast.
    CRTUState* Station(int no, const std::string& address, const CDateTime& tmLast) {
        // The state is looked up after AddStation because the broadcast judges a station by its
        // live state. Channel number and name are both filled in, as a mismatch in either one
        // leaves the station out. The pointer is returned so that a test can spoil a single field.
        AddStation(no, "S" + std::to_string(no), "P", address);
        CRTUState* p = CRTUState::GetRTUState(no);
        p->m_tmLastData = tmLast;
        p->m_nChannelNo = kChannelNo;
        p->m_strChannelName = kChannelName;
        return p;
    }

    // The bitmap the broadcast protocol was given, or nothing when no broadcast was built.
    Bytes SentBitmap() const {
        // An empty result means that no broadcast was built. It can't be mistaken for a bitmap,
        // which is 40 bytes long even when all pairs are set.
        const auto events = protocols.Events("broadcast");
        return events.empty() ? Bytes{} : events.back().data;
    }

    Bytes payload = FromHex("41 42");
};

// Index 0 is the lowest pair of byte 0: FF ^ 03 = FC. Index 5 is pair 1 of byte 1: FF ^ 0C = F3.
// Station 3 was last heard before 10:03:00, so byte 2, which holds index 9, stays FF.
TEST_F(Broadcast, HeardStationsClearTheirPairInTheBitmap) {
    Station(1, "1000:0", At(10, 5, 0));
    Station(2, "1000:5", At(10, 6, 0));
    Station(3, "1000:9", At(9, 0, 0));
    ch->SendBroadCast();
    EXPECT_EQ(SentBitmap(), Bitmap({{0, 0xFC}, {1, 0xF3}})) << Hex(SentBitmap());
    EXPECT_EQ(port->m_writes.size(), 1u);
}

// The pair is toggled, not cleared, so an even number of stations on one index restores it: FF,
// FC, FF, FC. Replacing the XOR by a plain clear would break the row with two stations.
TEST_F(Broadcast, StationsSharingAnIndexInvertThePairEachTime) {
    const struct {
        int nStations;
        uint8_t byte0;
    } cases[] = {{1, 0xFC}, {2, 0xFF}, {3, 0xFC}};
    for (const auto& c : cases) {
        Fresh();
        for (int i = 1; i <= c.nStations; ++i) Station(i, "1000:0", At(10, 5, 0));
        ch->SendBroadCast();
        EXPECT_EQ(SentBitmap(), Bitmap({{0, c.byte0}})) << c.nStations << " stations: " << Hex(SentBitmap());
        EXPECT_EQ(port->m_writes.size(), 1u)
            << "heard stations make a broadcast even when their pairs cancel";
    }
}

// The window start is 10:05:00 less m_nOffset seconds, and the start itself is included. 120 gives
// 10:03:00, 0 gives 10:05:00, and a negative offset moves the start later, so -60 gives 10:06:00.
// Index 2 is the pair 0x30, hence FF ^ 30 = CF.
TEST_F(Broadcast, StationCountsFromTheWindowStartOn) {
    const struct {
        int nOffset;
        CDateTime tmLast;
        bool bHeard;
    } cases[] = {{120, At(10, 3, 0), true}, {120, At(10, 2, 59), false}, {0, At(10, 5, 0), true},
                 {0, At(10, 4, 59), false}, {-60, At(10, 6, 0), true},   {-60, At(10, 5, 59), false}};
    for (const auto& c : cases) {
        // The offset and the station are set after Fresh, because it sets up a new host and
        // channel for the row.
        Fresh();
        ch->m_nOffset = c.nOffset;
        Station(1, "1000:2", c.tmLast);
        ch->SendBroadCast();
        EXPECT_EQ(SentBitmap(), c.bHeard ? Bitmap({{0, 0xCF}}) : Bytes{})
            << "offset " << c.nOffset << " last " << c.tmLast.Format("%H:%M:%S");
    }
}

// Only station 1 matches in both number and name, so just index 1 is toggled: FF ^ 0C = F3. The
// name is compared exactly: a difference in case or a trailing blank is enough to leave a station
// out.
TEST_F(Broadcast, StationHeardOnAnotherChannelIsNotCounted) {
    Station(1, "1000:1", At(10, 5, 0));
    Station(2, "1000:4", At(10, 5, 0))->m_nChannelNo = 2;
    Station(3, "1000:8", At(10, 5, 0))->m_strChannelName = "BD2";
    Station(4, "1000:12", At(10, 5, 0))->m_strChannelName = "bd1";
    Station(5, "1000:16", At(10, 5, 0))->m_strChannelName = "BD1 ";
    ch->SendBroadCast();
    EXPECT_EQ(SentBitmap(), Bitmap({{0, 0xF3}})) << Hex(SentBitmap());
}

// Text without digits after the colon reads as 0, leading blanks are skipped, and reading stops at
// the first character that isn't a digit. A missing colon, a negative value, 160 and above, or a
// number too large for an int leaves the station out.
TEST_F(Broadcast, StationIndexIsReadAfterTheFirstColon) {
    const struct {
        const char* address;
        int nIndex;  // -1: takes no part
    } cases[] = {{"1000:", 0},    {"1000:159", 159}, {"1000:160", -1},        {"1000", -1},
                 {"1000:-1", -1}, {"1000: 7x", 7},   {"1000:abc", 0},         {"1000:3:4", 3},
                 {":6", 6},       {"", -1},          {"1000:99999999999", -1}};
    for (const auto& c : cases) {
        Fresh();
        Station(1, c.address, At(10, 5, 0));
        ch->SendBroadCast();
        Bytes expected;
        // For -1 the expectation stays empty instead of becoming a full bitmap: the only station
        // takes no part, so no broadcast is built at all.
        if (c.nIndex >= 0) {
            expected = Bitmap({});
            // For index 159 this is byte 39 and a shift of 6, so FF ^ C0 = 3F, the last pair of
            // the bitmap.
            expected[static_cast<size_t>(c.nIndex / 4)] ^= static_cast<uint8_t>(3 << (2 * (c.nIndex % 4)));
        }
        EXPECT_EQ(SentBitmap(), expected) << "address '" << c.address << "'";
    }
}

// Two separate reasons for silence. With only a stale station the protocol isn't consulted; with a
// heard station but the protocols reset, nothing is written or reported. The sequence counter
// keeps its first value, 1, through both.
TEST_F(Broadcast, NothingHappensWithoutAHeardStationOrABroadcastProtocol) {
    Station(1, "1000:1", At(9, 0, 0));
    ch->SendBroadCast();
    EXPECT_TRUE(protocols.Events().empty()) << "no protocol is asked for";

    Station(2, "1000:2", At(10, 5, 0));
    protocols.Reset();
    ch->SendBroadCast();
    EXPECT_TRUE(port->m_writes.empty());
    EXPECT_TRUE(reports.Lines().empty());
    EXPECT_EQ(ch->m_nSendSeq, 1);
}

// The station's definition remains while its live state is gone. It is passed over without
// stopping the others: index 1 is toggled and index 2 keeps its set pair.
TEST_F(Broadcast, StationWithoutALiveStateTakesNoPart) {
    Station(1, "1000:1", At(10, 5, 0));
    Station(2, "1000:2", At(10, 5, 0));
    CHostDatabase::Instance().RemoveState(2);
    ch->SendBroadCast();
    EXPECT_EQ(SentBitmap(), Bitmap({{0, 0xF3}})) << Hex(SentBitmap());
}

TEST_F(Broadcast, BinaryFrameCarriesTheSequenceLeastSignificantByteFirst) {
    Station(1, "1000:1", At(10, 5, 0));
    ch->m_nSendSeq = 0x102;
    ch->SendBroadCast();
    ASSERT_EQ(port->m_writes.size(), 1u);
    // 00 1B is the whole length, 27 bytes, of which 25 surround the payload 41 42. The counter
    // 0x102 appears as 02 01 00 00. D0 is the XOR of the bytes from D1 to 42, and C7 the XOR of
    // all bytes before it, so a changed payload or counter changes both.
    const Bytes expected =
        FromHex("24 54 58 53 51 00 1B 01 E2 40 46 12 D6 87 00 50 D1 02 01 00 00 00 01 41 42 D0 C7");
    EXPECT_EQ(port->m_writes[0], expected) << Hex(port->m_writes[0]);
    EXPECT_EQ(ch->m_nSendSeq, 0x103);
    // The protocol's own text is reported first, then the frame in hex without its last byte,
    // which is why C7 is absent here.
    EXPECT_EQ(LinesOf(reports),
              (std::vector<Line>{Line(2, 0, 2, "stations told"),
                                 Line(1, 0, 2, "$TXSQ001B01E2404612D6870050D10201000000014142D0")}));
}

// The header shows 300 % 256 = 44, while the counter stays at 300, unlike on type 2, where a
// broadcast advances it. The report holds the header alone, without payload or tail.
TEST_F(Broadcast, TextHeaderOnTypeOneCarriesTheCounterModulo256AndKeepsIt) {
    Open(1);
    Station(1, "1000:1", At(10, 5, 0));
    ch->m_nSendSeq = 300;
    payload = B("ABCDEFGHIJKL");
    ch->SendBroadCast();
    const std::string header = "$TTCA,44,1,1234567,2,0,12,";
    EXPECT_EQ(header.size(), 26u);
    ASSERT_EQ(port->m_writes.size(), 1u);
    EXPECT_EQ(port->m_writes[0], Cat({B(header), payload, FromHex("2C 2A 0D 0A")})) << Hex(port->m_writes[0]);
    EXPECT_EQ(ch->m_nSendSeq, 300);
    EXPECT_EQ(LinesOf(reports), (std::vector<Line>{Line(2, 0, 2, "stations told"), Line(1, 0, 2, header)}));
}

// The limit is inclusive: 475 + 25 = 500 and 27 + 469 + 4 = 500 go out, one byte more doesn't. A
// refused payload yields only the too-long report, without the protocol's text, and leaves the
// counter unused.
TEST_F(Broadcast, PayloadThatDoesNotFitTheFrameBufferIsNotSent) {
    // 500 bytes: a binary frame of 475 payload bytes; on type 1 (counter 300) a 27-byte header, 469 bytes
    // and the tail.
    const struct {
        int nTermType;
        int n;
        bool bFits;
    } cases[] = {{2, 475, true}, {2, 476, false}, {1, 469, true}, {1, 470, false}};
    for (const auto& c : cases) {
        Fresh();
        // Fresh opens type 2, so the row's type has to be opened after it. The counter of 300
        // below also matters: it prints as the two digits 44, which fixes the type 1 header at 27
        // bytes.
        Open(c.nTermType);
        Station(1, "1000:1", At(10, 5, 0));
        payload = Bytes(static_cast<size_t>(c.n), 0x55);
        ch->m_nSendSeq = 300;
        ch->SendBroadCast();
        if (c.bFits) {
            ASSERT_EQ(port->m_writes.size(), 1u) << "type " << c.nTermType << " n " << c.n;
            EXPECT_EQ(port->m_writes[0].size(), 500u);
        } else {
            EXPECT_TRUE(port->m_writes.empty()) << "type " << c.nTermType << " n " << c.n;
            EXPECT_EQ(LinesOf(reports),
                      std::vector<Line>{Line(1, 0, 2, FormatText(kFmtEntryTooLong, "1234567", c.n))});
            EXPECT_EQ(ch->m_nSendSeq, 300);
        }
    }
}

// Runs each test in a fresh working directory, since the log goes to TEXT/ under it.
class BroadcastLog : public Broadcast {
protected:
    // The base fixture comes first, since the station and the channel depend on it. The old
    // directory is remembered before the change so that TearDown can return to it.
    void SetUp() override {
        Broadcast::SetUp();
        char cwd[PATH_MAX];
        ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
        home = cwd;
        // mkdtemp writes the generated name over the X characters, so this has to be a writable
        // array and not a pointer to a literal.
        char dir[] = "/tmp/broadcast-log-XXXXXX";
        ASSERT_NE(mkdtemp(dir), nullptr);
        work = dir;
        ASSERT_EQ(chdir(work.c_str()), 0);
        std::filesystem::create_directory("TEXT");
        // Turns the log on. Both values are needed: NoLineWithLoggingOff shows that either one
        // alone writes nothing.
        CHostDatabase::Instance().SetSysInfo(true, 1);
        station = Station(1, "1000:1", At(10, 5, 0));
    }
    void TearDown() override {
        // Going back comes before the removal. Otherwise the process would be left in a deleted
        // directory, and getcwd would fail in the next test's SetUp.
        EXPECT_EQ(chdir(home.c_str()), 0);
        std::filesystem::remove_all(work);
        Broadcast::TearDown();
    }

    // A missing file gives empty bytes, so a comparison fails with a readable difference. Binary
    // mode keeps CR LF as written.
    static Bytes Read(const std::string& path) {
        std::ifstream in(path, std::ios::binary);
        return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    // "发送通播: " in GBK, then the time and the display text, ending in CR LF.
    static Bytes LogLine(const std::string& when, const std::string& display) {
        return Cat({FromHex("B7 A2 CB CD CD A8 B2 A5"), B(": " + when + " " + display), FromHex("0D 0A")});
    }

    std::string home, work;
    CRTUState* station = nullptr;
};

// Existing content is kept, a second broadcast on the same day is appended, and one after midnight
// starts a new file. The sequence counter runs on across the days: 01, 02, 03 in the frames, with
// the closing XOR byte going D2, D1, D0.
TEST_F(BroadcastLog, LinesAreAppendedToTheFileOfTheDay) {
    {
        std::ofstream old("TEXT/20261222.TXT", std::ios::binary);
        old << "kept\r\n";
    }
    ch->SendBroadCast();
    const std::string first = "$TXSQ001B01E2404612D6870050D10100000000014142D2";
    clock.Set(At(10, 12, 25));
    // The station is heard anew after the clock moves; its old time would lie before the new
    // window and no broadcast would be built.
    station->m_tmLastData = At(10, 12, 0);
    ch->SendBroadCast();
    const std::string second = "$TXSQ001B01E2404612D6870050D10200000000014142D1";
    EXPECT_EQ(Read("TEXT/20261222.TXT"), Cat({B("kept\r\n"), LogLine("2026-12-22 10:07:25", first),
                                              LogLine("2026-12-22 10:12:25", second)}))
        << ToText(Read("TEXT/20261222.TXT"));

    clock.Set(CDateTime(2026, 12, 23, 0, 2, 10));
    station->m_tmLastData = CDateTime(2026, 12, 23, 0, 0, 0);
    ch->SendBroadCast();
    const std::string third = "$TXSQ001B01E2404612D6870050D10300000000014142D0";
    EXPECT_EQ(Read("TEXT/20261223.TXT"), LogLine("2026-12-23 00:02:10", third))
        << ToText(Read("TEXT/20261223.TXT"));
}

// A port whose write takes a while on the fake clock.
class SlowPort : public MemoryPort {
public:
    explicit SlowPort(FakeClock& clock) : m_clock(clock) {}
    int Write(const unsigned char* pData, int n) override {
        // The clock moves before the write is recorded, so what the channel reads from it after
        // sending is half a second later than what it read before.
        m_clock.AdvanceMs(500);
        return MemoryPort::Write(pData, n);
    }

private:
    FakeClock& m_clock;
};

TEST_F(BroadcastLog, LineIsDatedByTheMomentAfterSending) {
    auto slow = std::make_shared<SlowPort>(clock);
    ch->SetPort(slow);
    ch->ReOpenComm();
    // 23:59:59.800 plus the 500 ms of the write is 00:00:00.300 on the 23rd. File name and time
    // stamp must both come from that later moment, so no file for the 22nd may appear.
    clock.Set(CDateTime(2026, 12, 22, 23, 59, 59, 800));
    station->m_tmLastData = At(23, 58, 0);
    ch->SendBroadCast();
    ASSERT_EQ(slow->m_writes.size(), 1u);
    EXPECT_FALSE(std::filesystem::exists("TEXT/20261222.TXT"));
    EXPECT_EQ(Read("TEXT/20261223.TXT"),
              LogLine("2026-12-23 00:00:00", "$TXSQ001B01E2404612D6870050D10100000000014142D2"));
}

TEST_F(BroadcastLog, NoLineWithLoggingOff) {
    const struct {
        const char* name;
        bool bSysInfo;
        int nFlag;
    } cases[] = {{"flag off", true, 0}, {"no system information", false, 1}};
    for (const auto& c : cases) {
        // SetUp made the folder, so it is removed first; its absence afterwards proves that a
        // broadcast with logging off doesn't even create it.
        std::filesystem::remove_all("TEXT");
        CHostDatabase::Instance().SetSysInfo(c.bSysInfo, c.nFlag);
        port->ClearWrites();
        ch->SendBroadCast();
        EXPECT_EQ(port->m_writes.size(), 1u) << c.name << ": the broadcast still goes out";
        EXPECT_FALSE(std::filesystem::exists("TEXT")) << c.name;
    }
}

TEST_F(BroadcastLog, AMissingFolderIsCreated) {
    std::filesystem::remove_all("TEXT");
    ch->SendBroadCast();
    EXPECT_EQ(Read("TEXT/20261222.TXT"),
              LogLine("2026-12-22 10:07:25", "$TXSQ001B01E2404612D6870050D10100000000014142D2"));
}

// Two failures in a row give one report. The line written after the blocker is gone rearms it, so
// the next failure is reported again, which makes two.
TEST_F(BroadcastLog, ALogThatCannotBeWrittenIsReportedOnceUntilItCanAgain) {
    std::filesystem::remove_all("TEXT");
    {
        std::ofstream blocker("TEXT");  // a file where the folder should be
    }
    const std::string failed = FormatText(kFmtBroadcastLogFailed, "TEXT/20261222.TXT");
    const auto Failures = [&] {
        int n = 0;
        for (const std::string& t : reports.Texts()) n += t == failed;
        return n;
    };
    ch->SendBroadCast();
    ch->SendBroadCast();
    EXPECT_EQ(port->m_writes.size(), 2u) << "the broadcasts still go out";
    EXPECT_EQ(Failures(), 1);
    std::filesystem::remove("TEXT");
    ch->SendBroadCast();
    EXPECT_EQ(Failures(), 1);
    EXPECT_TRUE(std::filesystem::exists("TEXT/20261222.TXT"));
    std::filesystem::remove_all("TEXT");
    // The temporary stream closes at the end of this statement, so the blocking file exists before
    // the next broadcast.
    std::ofstream("TEXT").put('x');
    ch->SendBroadCast();
    EXPECT_EQ(Failures(), 2) << "a new failure after a written line is reported again";
}

// The failure report replaces both usual lines, the protocol's text included. Unlike a payload
// that is too long, a failed write uses up a sequence number: 1 becomes 2.
TEST_F(BroadcastLog, FailedWriteIsReportedAndNotLoggedAsSent) {
    port->m_nWriteResult = 0;
    ch->SendBroadCast();
    const std::string display = "$TXSQ001B01E2404612D6870050D10100000000014142D2";
    EXPECT_EQ(LinesOf(reports),
              std::vector<Line>{Line(1, 0, 2, FormatText(kFmtBroadcastWriteFailed, display.c_str()))});
    EXPECT_FALSE(std::filesystem::exists("TEXT/20261222.TXT"));
    EXPECT_EQ(ch->m_nSendSeq, 2) << "the counter was used all the same";
}

}  // namespace
