// CSCT-family receive: "$COUT" data sentences by sender, "$BJXX" information (addresses, last-heard time) and
// "$SJXX" time (report, clock), including headers hidden in station messages.
#include "core/GbkTexts.h"
#include "core/TextUtil.h"
#include "support/ReceiveTest.h"

namespace {

// Puts bytes in the receive buffer, calls the parsers directly and compares dispatches, reports,
// addresses, clock settings and the bytes left over. CheckCSCTDataOut goes on to the next complete
// sentence in the buffer, while CheckCSCTInfo and CheckCSCTime take one a call. The parsers share
// the buffer and the addresses: an information sentence decides which sender counts as own for
// later data. The last two tests therefore run the information and time checks first, with a data
// sentence still buffered.
constexpr int kOwn = 100;
constexpr int kBroadcast = 200;

class CsctReceive : public ReceiveTest {
protected:
    // The addresses are set after Open, which makes a new channel; calling this again gives the
    // next case a new start.
    void OpenCsct(const std::string& param2 = "TYPE:1") {
        Open(param2);
        ch->m_nLocalId = kOwn;
        ch->m_nBroadcastId = kBroadcast;
    }
    void SetUp() override {
        ReceiveTest::SetUp();
        OpenCsct();
    }
};

// 发信方ID %d: %s, the line of a message from another sender
constexpr const char kFmtSenderMessage[] = "\xB7\xA2\xD0\xC5\xB7\xBDID %d: %s";

// The sentence up to but without its 8th comma, which is the part the reports quote. The length is
// text so that a case can pass -1.
std::string Header(int sender, const std::string& length) {
    return "$COUT,01,02,000," + std::to_string(sender) + ",00,1330," + length;
}

std::string From(int sender, const std::string& length) {
    return FormatText(kFmtSenderMessage, sender, Header(sender, length).c_str());
}

struct DataCase {
    const char* name;
    int own;
    int broadcast;
    Bytes input;
    std::vector<Bytes> dispatched;
    std::vector<std::string> reports;
    Bytes left;
};

TEST_F(CsctReceive, DataSentences) {
    // The message holds a comma, CR and LF itself, so its end has to come from the length field.
    const Bytes a = CsctCout(7, B("hello,\r\n"));
    const Bytes b = CsctCout(8, FromHex("00 01 FF"));
    // 41 bytes up to and including the LF, one short of the 42 needed although the sentence is
    // whole.
    const Bytes lone41 = B("$COUT,1,2,0,77,0,130,3,abc,000000000*5F\r\n");
    // At 43 bytes it meets the 42-byte rule, so it is the position of the comma, offset 27, that
    // makes it wait.
    const Bytes empty = CsctCout(9, {});  // its 8th comma is 16 bytes before the end
    // The two addresses act apart: the broadcast address picks the wording of the report, the own
    // address stops the dispatch. With both at 100 the line says broadcast and nothing is
    // dispatched.
    const DataCase cases[] = {
        {"station sender", kOwn, kBroadcast, a, {B("hello,\r\n")}, {From(7, "8")}, {}},
        {"two in one read, in order",
         kOwn,
         kBroadcast,
         Cat({a, b}),
         {B("hello,\r\n"), FromHex("00 01 FF")},
         {From(7, "8"), From(8, "3")},
         {}},
        {"broadcast sender is dispatched",
         kOwn,
         kBroadcast,
         CsctCout(kBroadcast, B("bc")),
         {B("bc")},
         {FormatText(kFmtBroadcastReceived, Header(kBroadcast, "2").c_str())},
         {}},
        {"own sender is reported, not dispatched",
         kOwn,
         kBroadcast,
         Cat({CsctCout(kOwn, B("me")), b}),
         {FromHex("00 01 FF")},
         {From(kOwn, "2"), From(8, "3")},
         {}},
        {"broadcast equal to own: reported as broadcast, not dispatched",
         kOwn,
         kOwn,
         CsctCout(kOwn, B("me")),
         {},
         {FormatText(kFmtBroadcastReceived, Header(kOwn, "2").c_str())},
         {}},
        {"needs 42 bytes from its header", kOwn, kBroadcast, lone41, {}, {}, lone41},
        {"same, one byte later",
         kOwn,
         kBroadcast,
         Cat({lone41, B("!")}),
         {B("abc")},
         {FormatText(kFmtSenderMessage, 77, "$COUT,1,2,0,77,0,130,3")},
         B("!")},
        {"8th comma within the last 16 bytes waits", kOwn, kBroadcast, empty, {}, {}, empty},
        {"same, one byte later: empty message offered",
         kOwn,
         kBroadcast,
         Cat({empty, B("!")}),
         {Bytes{}},
         {From(9, "0")},
         B("!")},
        {"last closing byte missing",
         kOwn,
         kBroadcast,
         Bytes(b.begin(), b.end() - 1),
         {},
         {},
         Bytes(b.begin(), b.end() - 1)},
        {"bytes around it stay",
         kOwn,
         kBroadcast,
         Cat({B("ab"), b, B("cd")}),
         {FromHex("00 01 FF")},
         {From(8, "3")},
         B("abcd")},
        {"sender without digits is 0", kOwn, kBroadcast, CsctCout(0, B("z")), {B("z")}, {From(0, "1")}, {}},
        {"negative length: reported, removed through its 8th comma, next taken",
         kOwn,
         kBroadcast,
         Cat({CsctCout(7, B("Q"), "-1"), b}),
         {FromHex("00 01 FF")},
         {From(7, "-1"), From(8, "3")},
         B("Q,000000000*5F\r\n")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        OpenCsct();
        ch->m_nLocalId = c.own;
        ch->m_nBroadcastId = c.broadcast;
        Append(c.input);
        ch->CheckCSCTDataOut();
        EXPECT_EQ(Dispatched(), c.dispatched);
        EXPECT_EQ(reports.Texts(), c.reports);
        EXPECT_EQ(Hex(RecvBuf()), Hex(c.left));
        EXPECT_TRUE(port->m_writes.empty()) << "this family is not acknowledged";
        // The recorder belongs to the fixture and outlives the channel, so it is emptied for the
        // next case.
        protocols.Reset();
    }
}

struct InfoCase {
    const char* name;
    Bytes input;
    int own;
    int broadcast;
    std::vector<std::string> reports;
    Bytes left;
};

TEST_F(CsctReceive, InformationSentences) {
    // The sentence is 33 bytes. With one byte behind it L is 34 and 22 < 34 - 12 fails; with two,
    // 22 < 35 - 12 holds. In small the comma is at offset 11, so there the 34-byte minimum
    // decides.
    const Bytes info = Bjxx(123456, 1234567);  // its 4th comma is at offset 22
    const Bytes small = Bjxx(5, 6);
    const auto applied = [](const Bytes& s, int own, int bc) {
        return std::vector<std::string>{ToText(s), FormatText(kFmtCsctInfo, own, bc)};
    };
    const InfoCase cases[] = {
        {"sets both addresses, remainder stays", Cat({info, B("0,0*1C\r\n")}), 123456, 1234567,
         applied(info, 123456, 1234567), B("0,0*1C\r\n")},
        {"a lone 33-byte sentence waits", small, kOwn, kBroadcast, {}, small},
        {"34 bytes are enough when the 4th comma is early", Cat({small, B("x")}), 5, 6, applied(small, 5, 6),
         B("x")},
        {"4th comma must lie before L - 12", Cat({info, B("x")}), kOwn, kBroadcast, {}, Cat({info, B("x")})},
        {"same, one byte later", Cat({info, B("xx")}), 123456, 1234567, applied(info, 123456, 1234567),
         B("xx")},
        {"unchanged addresses are applied and reported again", Cat({Bjxx(kOwn, kBroadcast), B("\r\n")}), kOwn,
         kBroadcast, applied(Bjxx(kOwn, kBroadcast), kOwn, kBroadcast), B("\r\n")},
        {"one per call", Cat({small, Bjxx(8, 9), B("\r\n")}), 5, 6, applied(small, 5, 6),
         Cat({Bjxx(8, 9), B("\r\n")})},
        {"address fields without digits are 0", Cat({B("$BJXX,1,,x,000000000000000000000000"), B("\r\n")}), 0,
         0, applied(B("$BJXX,1,,x,0000000000000000000000"), 0, 0), B("00\r\n")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        OpenCsct();
        clock.Set(2026, 12, 22, 11, 0, 0);
        Append(c.input);
        ch->CheckCSCTInfo();
        EXPECT_EQ(ch->m_nLocalId, c.own);
        EXPECT_EQ(ch->m_nBroadcastId, c.broadcast);
        EXPECT_EQ(reports.Texts(), c.reports);
        // A sentence that still waits must not count as heard, so the time stays at its default.
        // The clock was set above to a time that can be told from it.
        EXPECT_EQ(ch->m_tmLastInfo, c.reports.empty() ? CDateTime() : CDateTime(2026, 12, 22, 11, 0, 0));
        EXPECT_EQ(Hex(RecvBuf()), Hex(c.left));
        protocols.Reset();
    }
}

struct TimeCase {
    const char* name;
    std::string param2;
    Bytes input;
    std::vector<std::string> reports;
    std::vector<std::vector<int>> settings;  // year, month, day, hour, minute, second, ms
    Bytes left;
};

TEST_F(CsctReceive, TimeSentences) {
    const Bytes t = Sjxx(2026, 12, 22, 10, 30, 15);
    // The report ends before the 7th comma. Removal takes that comma too, so 00*3A and the line
    // end stay in the buffer.
    const std::string text = "$SJXX,2026,12,22,10,30,15";
    const std::vector<int> set = {2026, 12, 22, 10, 30, 15, 0};
    // 18 bytes: four more make 22 and wait, five more make 23 and are taken.
    const Bytes shortest = B("$SJXX,1,2,3,4,5,6,");
    // 50 bytes lie before the 7th comma, one over the limit. The sentence is removed through that
    // comma but neither reported nor used for the clock.
    const Bytes wide = B("$SJXX,0000000000002026,0000000012,0000000022,1,2,3,");  // 7th comma at offset 50
    // The 16-bit fields wrap: 70000 - 65536 is 4464 and -1 becomes 65535. The x has no digits and
    // gives 0.
    const TimeCase cases[] = {
        {"sets the clock with CHECKTIME", "TYPE:1,CHECKTIME", t, {text}, {set}, B("00*3A\r\n")},
        {"reported and removed without it", "TYPE:1", t, {text}, {}, B("00*3A\r\n")},
        {"found behind other bytes",
         "TYPE:1,CHECKTIME",
         Cat({B("$BJ"), t}),
         {text},
         {set},
         B("$BJ00*3A\r\n")},
        {"needs 23 bytes from its header",
         "TYPE:1,CHECKTIME",
         Cat({shortest, B("abcd")}),
         {},
         {},
         Cat({shortest, B("abcd")})},
        {"same, one byte later",
         "TYPE:1,CHECKTIME",
         Cat({shortest, B("abcde")}),
         {"$SJXX,1,2,3,4,5,6"},
         {{1, 2, 3, 4, 5, 6, 0}},
         B("abcde")},
        {"fewer than seven commas wait",
         "TYPE:1,CHECKTIME",
         B("$SJXX,2026,12,22,10,30,15*3A\r\n0000"),
         {},
         {},
         B("$SJXX,2026,12,22,10,30,15*3A\r\n0000")},
        {"seven commas over 49 bytes: dropped silently",
         "TYPE:1,CHECKTIME",
         Cat({wide, B("rest")}),
         {},
         {},
         B("rest")},
        {"values cut to 16 bits, not validated",
         "TYPE:1,CHECKTIME",
         B("$SJXX,70000,-1,99,25,61,x,\r\n"),
         {"$SJXX,70000,-1,99,25,61,x"},
         {{4464, 65535, 99, 25, 61, 0, 0}},
         B("\r\n")},
        {"one per call", "TYPE:1", Cat({t, t}), {text}, {}, Cat({B("00*3A\r\n"), t})},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A clock of its own keeps the settings of one case apart from the next. It is local,
        // hence the switch back to clock before the loop body ends.
        FakeClock fresh;
        InstallClock(&fresh);
        OpenCsct(c.param2);
        Append(c.input);
        ch->CheckCSCTime();
        EXPECT_EQ(reports.Texts(), c.reports);
        EXPECT_EQ(SettingsOf(fresh), c.settings);
        EXPECT_EQ(ch->m_tmLastInfo, CDateTime()) << "the time sentence does not count as heard";
        EXPECT_EQ(Hex(RecvBuf()), Hex(c.left));
        InstallClock(&clock);
        protocols.Reset();
    }
}

// A station's message that carries the terminal's information or time sentence must change neither the
// addresses nor the clock, and must reach the protocols whole.
TEST_F(CsctReceive, SentencesInsideAMessageAreNotTheTerminals) {
    // The fake information names station 7 as the own address: taken, it would stop 7's messages.
    const Bytes message = Cat({B("<"), Bjxx(7, 7), B("\r\n"), Sjxx(1999, 1, 1, 0, 0, 0), B(">")});
    const Bytes sentence = CsctCout(7, message);
    // Offset of the message's first byte; 15 is the length of the closing part, a comma, nine
    // digits, *5F, CR and LF.
    const size_t start = sentence.size() - 15 - message.size();
    // The first read ends after the sentence, before the message's last byte, inside the fakes, or
    // before the message. The fake time starts at message offset 1 + 33 + 2 = 36, so 40 cuts its
    // header after four of five bytes.
    const size_t splits[] = {sentence.size(), start + message.size() - 1, start + 40, start};
    for (size_t first : splits) {
        SCOPED_TRACE(first);
        FakeClock fresh;
        InstallClock(&fresh);
        OpenCsct("TYPE:1,CHECKTIME");
        Append(Bytes(sentence.begin(), sentence.begin() + static_cast<long>(first)));
        // Both checks run on the partial sentence too: the hidden headers must be passed over
        // before the rest has arrived, and again afterwards.
        ch->CheckCSCTInfo();
        ch->CheckCSCTime();
        Append(Bytes(sentence.begin() + static_cast<long>(first), sentence.end()));
        ch->CheckCSCTInfo();
        ch->CheckCSCTime();
        EXPECT_EQ(ch->m_nLocalId, kOwn);
        EXPECT_EQ(ch->m_nBroadcastId, kBroadcast);
        EXPECT_TRUE(fresh.Settings().empty());
        ch->CheckCSCTDataOut();
        EXPECT_EQ(Dispatched(), std::vector<Bytes>{message});
        EXPECT_TRUE(RecvBuf().empty()) << Hex(RecvBuf());
        InstallClock(&clock);
        protocols.Reset();
    }
}

TEST_F(CsctReceive, SentencesRightAfterAMessageAreTaken) {
    // The message is an information sentence itself and the real one follows directly. Skipping
    // has to end exactly with the data sentence: too early takes 7 and 7, too late misses 300 and
    // 400.
    Append(Cat({CsctCout(7, Bjxx(7, 7)), Bjxx(300, 400), B("\r\n"), Sjxx(2026, 1, 2, 3, 4, 5)}));
    // Set by hand because SetUp opened the channel without CHECKTIME.
    ch->m_bCheckTime = true;
    ch->CheckCSCTInfo();
    ch->CheckCSCTime();
    EXPECT_EQ(ch->m_nLocalId, 300);
    EXPECT_EQ(ch->m_nBroadcastId, 400);
    ASSERT_EQ(clock.Settings().size(), 1u);
    EXPECT_EQ(clock.Settings()[0].wYear, 2026);
    // The data sentence stayed at the front of the buffer while the two behind it were taken out,
    // and must still be whole.
    ch->CheckCSCTDataOut();
    EXPECT_EQ(Dispatched(), std::vector<Bytes>{Bjxx(7, 7)});
}

}  // namespace
