// RI-family receive: "$TXXX" message frames (hex report, addresses, CRC flag, length check), "$YHXX" identity
// frames (addresses on change) and "#RQSJ" time frames (last-heard time, clock), including frames hidden in
// station messages.
#include "core/GbkTexts.h"
#include "core/TextUtil.h"
#include "support/ReceiveTest.h"

namespace {

// Drives the three RI parsers of a type-2 channel directly: bytes are appended to the receive
// buffer, a parser is called, and what it dispatched, reported, stored or left in the buffer is
// compared. The fixture opens a channel with known addresses, so a changed address shows up and an
// untouched one can be proved. Most tests are tables whose loop opens the channel again for each
// row and clears the recorded messages afterwards, so rows do not depend on each other. The last
// two tests call the parsers one after another on one buffer, where the order of calls decides
// which parser meets a frame first.
class RiReceive : public ReceiveTest {
protected:
    void OpenRi(const std::string& param2 = "TYPE:2") {
        Open(param2);
        ch->m_nLocalId = 123456;
        ch->m_nBroadcastId = 1234567;
    }
    void SetUp() override {
        ReceiveTest::SetUp();
        OpenRi();
    }
};

// The first five bytes are taken to be the header and written as text; the rest become two
// upper-case hex digits each, so a header with a zero length field gives "$TXXX0000". An end of 0
// means the whole frame; another value cuts the text where the length field ends the frame, even
// if more bytes follow.
std::string HexText(const Bytes& frame, size_t end = 0) {
    std::string s = "$TXXX";
    for (size_t x = 5; x < (end ? end : frame.size()); ++x) s += FormatText("%02X", frame[x]);
    return s;
}

// 收信方地址: %d 发信方地址: %d, the line that follows the hex text
std::string Addresses(int receiver, int sender) {
    return FormatText(
        "\xCA\xD5\xD0\xC5\xB7\xBD\xB5\xD8\xD6\xB7: %d \xB7\xA2\xD0\xC5\xB7\xBD\xB5\xD8\xD6\xB7: %d", receiver,
        sender);
}

// The field left holds the bytes that must still be in the receive buffer after the call, so a row
// also proves that a parser removes no more than its frame.
struct DataCase {
    const char* name;
    Bytes input;
    std::vector<Bytes> dispatched;
    std::vector<std::string> reports;
    Bytes left;
};

TEST_F(RiReceive, MessageFrames) {
    const Bytes a = Txxx(123456, 0x0A0B0C, B("station 1"));
    // The payload is itself a message header with a zero byte behind it. It must come out as plain
    // content, not be taken for a new frame.
    const Bytes b = Txxx(1, 2, FromHex("24 54 58 58 58 00"));
    const Bytes zero = Txxx(5, 6, {});
    const Bytes crc = Txxx(5, 6, B("xy"), 0x01);
    // 27 / 8 = 3 whole bytes, which the frame has, so "abc" is dispatched and the 3 spare bits are
    // dropped.
    const Bytes bits27 = Txxx(5, 6, B("abc"), 0, -1, 27);  // 3 bytes and 3 bits
    // 33 / 8 = 4 whole bytes against the 3 present, so nothing is dispatched, though the addresses
    // are still reported before the length error.
    const Bytes bits33 = Txxx(5, 6, B("abc"), 0, -1, 33);  // claims 4 bytes in a frame of 3
    // The frame is built with 20 bytes but its length field says 18, so the parser takes 18 and
    // the last two stay in the buffer.
    Bytes short18 = Txxx(5, 6, {}, 0, 18);
    short18[17] = kit::Xor(short18, 0, 17);  // its checksum, at the last byte its length field names
    // Ten bytes with a length field of 10 make a frame that is complete by its own count but ends
    // before the addresses do. The expected reports therefore have the hex line and the length
    // error, but no address line.
    const Bytes len10 = Bytes(a.begin(), a.begin() + 10);
    Bytes len10Frame = len10;
    len10Frame[5] = 0;
    len10Frame[6] = 10;
    // With length 0 only the five header bytes and the two length bytes go. Of the nine bytes here
    // the last two stay: 123456 is 0x01E240, so they are 01 E2, and the frame behind them is still
    // found.
    Bytes len0 = Bytes(a.begin(), a.begin() + 9);
    len0[5] = 0;
    len0[6] = 0;
    const DataCase cases[] = {
        {"one frame", a, {B("station 1")}, {HexText(a), Addresses(123456, 0x0A0B0C)}, {}},
        {"two in one read, in order",
         Cat({a, b}),
         {B("station 1"), FromHex("24 54 58 58 58 00")},
         {HexText(a), Addresses(123456, 0x0A0B0C), HexText(b), Addresses(1, 2)},
         {}},
        {"20 bytes with bit length 0: empty message", zero, {Bytes{}}, {HexText(zero), Addresses(5, 6)}, {}},
        {"CRC flag reported, still dispatched",
         crc,
         {B("xy")},
         {HexText(crc), Addresses(5, 6), kTextRiCrcError},
         {}},
        {"bit length rounded down", bits27, {B("abc")}, {HexText(bits27), Addresses(5, 6)}, {}},
        {"bit length against frame length",
         bits33,
         {},
         {HexText(bits33), Addresses(5, 6), kTextRiLengthError},
         {}},
        {"18 bytes: ordinary path, length error",
         Cat({short18, a}),
         {B("station 1")},
         {HexText(short18, 18), Addresses(5, 6), kTextRiLengthError, HexText(a), Addresses(123456, 0x0A0B0C)},
         Bytes(short18.begin() + 18, short18.end())},
        {"incomplete frame waits, and so does the one behind it",
         Cat({Bytes(a.begin(), a.end() - 1)}),
         {},
         {},
         Bytes(a.begin(), a.end() - 1)},
        {"bytes around it stay",
         Cat({B("#RQ"), b, B("SJ")}),
         {FromHex("24 54 58 58 58 00")},
         {HexText(b), Addresses(1, 2)},
         B("#RQSJ")},
        {"length field below 18: only its own bytes, next frame taken",
         Cat({len10Frame, a}),
         {B("station 1")},
         {HexText(len10Frame), kTextRiLengthError, HexText(a), Addresses(123456, 0x0A0B0C)},
         {}},
        {"length field 0: header and length removed",
         Cat({len0, a}),
         {B("station 1")},
         {"$TXXX0000", kTextRiLengthError, HexText(a), Addresses(123456, 0x0A0B0C)},
         FromHex("01 E2")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        OpenRi();
        Append(c.input);
        // One call has to work through all complete frames in the buffer; rows with two frames
        // expect both results from it.
        ch->CheckRIDataOut();
        EXPECT_EQ(Dispatched(), c.dispatched);
        EXPECT_EQ(reports.Texts(), c.reports);
        EXPECT_EQ(Hex(RecvBuf()), Hex(c.left));
        // Receiving sends nothing back to the terminal, not even after a CRC or length error.
        EXPECT_TRUE(port->m_writes.empty());
        protocols.Reset();
    }
}

TEST_F(RiReceive, IncompleteFrameHoldsBackCompleteOnesBehindIt) {
    const Bytes a = Txxx(1, 2, B("first"));
    const Bytes b = Txxx(1, 2, B("second"));
    // The first read lacks the frame's last three bytes. The second brings them together with a
    // whole frame, and a single call must then dispatch both in the order they came.
    Append(Cat({Bytes(a.begin(), a.end() - 3)}));
    ch->CheckRIDataOut();
    EXPECT_TRUE(Dispatched().empty());
    Append(Cat({Bytes(a.end() - 3, a.end()), b}));
    ch->CheckRIDataOut();
    EXPECT_EQ(Dispatched(), (std::vector<Bytes>{B("first"), B("second")}));
    EXPECT_TRUE(RecvBuf().empty());
}

struct IdentityCase {
    const char* name;
    Bytes input;
    int own;
    int broadcast;
    std::vector<std::string> reports;
    Bytes left;
};

TEST_F(RiReceive, IdentityFrames) {
    // A report names both addresses even when only one of them changed, as in the row that expects
    // 123456 with 99.
    const auto changed = [](int own, int bc) {
        return std::vector<std::string>{FormatText(kFmtRiIdentity, own, bc)};
    };
    Bytes noBlock = Yhxx(7, 8);
    // Byte 11 is where the "#BJXX" block begins, so this one byte spoils its header while the
    // length stays right.
    noBlock[11] = 'X';
    const Bytes whole = Yhxx(1, 2);
    const Bytes later = Yhxx(3, 4);
    const Bytes partial(whole.begin(), whole.end() - 1);
    // The length field claims 3 bytes, fewer than the header itself. Eight are removed all the
    // same, so the search moves past this header and the expected rest starts at byte 8.
    Bytes len3 = Yhxx(7, 8);
    len3[5] = 0;
    len3[6] = 3;
    const IdentityCase cases[] = {
        {"new addresses: stored and reported",
         Yhxx(0x0102AB, 0x0A0B0C),
         0x0102AB,
         0x0A0B0C,
         changed(0x0102AB, 0x0A0B0C),
         {}},
        {"only the broadcast address changes", Yhxx(123456, 99), 123456, 99, changed(123456, 99), {}},
        {"repeated addresses: removed silently", Yhxx(123456, 1234567), 123456, 1234567, {}, {}},
        {"25 bytes are enough", Yhxx(1, 2, 25), 1, 2, changed(1, 2), {}},
        {"shorter than 25: removed silently", Yhxx(1, 2, 24), 123456, 1234567, {}, {}},
        {"without #BJXX: removed silently", noBlock, 123456, 1234567, {}, {}},
        {"length field below 8 still removes 8",
         len3,
         123456,
         1234567,
         {},
         Bytes(len3.begin() + 8, len3.end())},
        {"all complete frames in one call",
         Cat({Yhxx(1, 2), Yhxx(3, 4)}),
         3,
         4,
         {FormatText(kFmtRiIdentity, 1, 2), FormatText(kFmtRiIdentity, 3, 4)},
         {}},
        {"incomplete frame waits", partial, 123456, 1234567, {}, partial},
        {"bytes before it stay", Cat({B("$YH"), Yhxx(1, 2)}), 1, 2, changed(1, 2), B("$YH")},
        {"a header that forms across the removed frame is taken",
         Cat({B("$YH"), Yhxx(1, 2), Bytes(later.begin() + 3, later.end())}),
         3,
         4,
         {FormatText(kFmtRiIdentity, 1, 2), FormatText(kFmtRiIdentity, 3, 4)},
         {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        OpenRi();
        Append(c.input);
        ch->CheckRIReCertify();
        EXPECT_EQ(ch->m_nLocalId, c.own);
        EXPECT_EQ(ch->m_nBroadcastId, c.broadcast);
        EXPECT_EQ(reports.Texts(), c.reports);
        EXPECT_EQ(Hex(RecvBuf()), Hex(c.left));
        // A default CDateTime means that nothing was heard since the channel was opened; only time
        // frames may change it here.
        EXPECT_EQ(ch->m_tmLastInfo, CDateTime()) << "identity frames do not count as heard";
        protocols.Reset();
    }
}

TEST_F(RiReceive, CannedTerminalFrameIsAnIdentityFrameWithoutBlock) {
    ch->TestGetData();
    // Makes sure the canned bytes really arrived; otherwise the empty buffer expected below would
    // prove nothing.
    ASSERT_EQ(RecvBuf().size(), 30u);
    ch->CheckRITime();
    ch->CheckRIDataOut();
    ch->CheckRIReCertify();
    EXPECT_TRUE(RecvBuf().empty()) << Hex(RecvBuf());
    EXPECT_TRUE(reports.Lines().empty());
    EXPECT_EQ(ch->m_nLocalId, 123456);
    EXPECT_EQ(ch->m_nBroadcastId, 1234567);
}

// The fields heard and settings are separate because a time frame refreshes the last-heard time
// even when the channel may not set the clock; an empty settings list means the clock was left
// alone.
struct TimeCase {
    const char* name;
    std::string param2;
    Bytes input;
    bool heard;
    std::vector<std::vector<int>> settings;  // year, month, day, hour, minute, second, ms
    Bytes left;
};

TEST_F(RiReceive, TimeFrames) {
    // The frame is 12 bytes long and is taken only once a 13th byte is there, so most rows add "!"
    // and expect it to stay.
    const Bytes t = Rqsj(2026, 12, 22, 10, 30, 15);
    const std::vector<int> set = {2026, 12, 22, 10, 30, 15, 0};
    const TimeCase cases[] = {
        {"sets the clock with CHECKTIME", "TYPE:2,CHECKTIME", Cat({t, B("!")}), true, {set}, B("!")},
        {"refreshes the last-heard time without it", "TYPE:2", Cat({t, B("!")}), true, {}, B("!")},
        {"a lone 12-byte frame waits for a 13th byte", "TYPE:2,CHECKTIME", t, false, {}, t},
        {"found behind other bytes", "TYPE:2,CHECKTIME", Cat({B("#RQ"), t, B("!")}), true, {set}, B("#RQ!")},
        {"one per call", "TYPE:2,CHECKTIME", Cat({t, t, B("!")}), true, {set}, Cat({t, B("!")})},
        {"not validated",
         "TYPE:2,CHECKTIME",
         Cat({Rqsj(0xFFFF, 13, 0, 99, 255, 61), B("!")}),
         true,
         {{0xFFFF, 13, 0, 99, 255, 61, 0}},
         B("!")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeClock fresh;
        // The clock shows 9:00 while the frame says 10:30:15, so the check below can tell that the
        // last-heard time comes from the local clock and not from the frame.
        fresh.Set(2026, 12, 22, 9, 0, 0);
        InstallClock(&fresh);
        OpenRi(c.param2);
        Append(c.input);
        ch->CheckRITime();
        EXPECT_EQ(ch->m_tmLastInfo, c.heard ? CDateTime(2026, 12, 22, 9, 0, 0) : CDateTime());
        EXPECT_EQ(SettingsOf(fresh), c.settings);
        EXPECT_TRUE(reports.Lines().empty());
        EXPECT_EQ(Hex(RecvBuf()), Hex(c.left));
        // The fresh clock is local to this pass of the loop, so the fixture's clock must be back
        // in place before it is destroyed.
        InstallClock(&clock);
        protocols.Reset();
    }
}

// A station's message that carries the terminal's time or identity frame must set neither the clock, the
// last-heard time nor the addresses, and must reach the protocols whole.
TEST_F(RiReceive, FramesInsideAMessageAreNotTheTerminals) {
    const Bytes message = Cat({B("<"), Rqsj(1999, 1, 1, 0, 0, 0), Yhxx(7, 7), B(">")});
    const Bytes frame = Txxx(123456, 7, message);
    // Where the first read ends, with the payload starting at byte 18: the whole frame, then
    // before the last three bytes, before the closing ">" (1 + 12 + 30 payload bytes), one byte
    // into the identity frame (1 + 12 + 1), and right after the length field. In each case the
    // embedded frames must stay hidden while the message is incomplete.
    const size_t splits[] = {frame.size(), frame.size() - 3, 18 + 1 + 12 + 30, 18 + 14, 7};
    for (size_t first : splits) {
        SCOPED_TRACE(first);
        FakeClock fresh;
        InstallClock(&fresh);
        OpenRi("TYPE:2,CHECKTIME");
        // Parsed in the cycle's order after each read.
        for (const Bytes& read : {Bytes(frame.begin(), frame.begin() + static_cast<long>(first)),
                                  Bytes(frame.begin() + static_cast<long>(first), frame.end())}) {
            Append(read);
            ch->CheckRITime();
            ch->CheckRIDataOut();
            ch->CheckRIReCertify();
        }
        EXPECT_TRUE(fresh.Settings().empty());
        EXPECT_EQ(ch->m_tmLastInfo, CDateTime());
        EXPECT_EQ(ch->m_nLocalId, 123456);
        EXPECT_EQ(ch->m_nBroadcastId, 1234567);
        // Exactly one message, with both embedded frames still in it: neither of the other parsers
        // may cut bytes out of a message that is waiting.
        EXPECT_EQ(Dispatched(), std::vector<Bytes>{message});
        EXPECT_TRUE(RecvBuf().empty()) << Hex(RecvBuf());
        InstallClock(&clock);
        protocols.Reset();
    }
}

TEST_F(RiReceive, FramesRightAfterAMessageAreTaken) {
    ch->m_bCheckTime = true;
    const Bytes inner = Cat({Rqsj(1999, 1, 1, 0, 0, 0), Yhxx(7, 7)});
    // Searched before the data parser ran: frames behind the message frame are the terminal's.
    const Bytes frame = Txxx(1, 7, inner);
    // The buffer holds two time and two identity frames, one of each inside the message. The years
    // 1999 and 2026, and the addresses 7 and 300/400, show which one was taken.
    Append(Cat({frame, Rqsj(2026, 1, 2, 3, 4, 5), Yhxx(300, 400)}));
    ch->CheckRITime();
    ASSERT_EQ(clock.Settings().size(), 1u);
    EXPECT_EQ(clock.Settings()[0].wYear, 2026);
    // Called before the data parser on purpose, while the message frame is still in front, so the
    // search has to step over it.
    ch->CheckRIReCertify();
    EXPECT_EQ(ch->m_nLocalId, 300);
    EXPECT_EQ(ch->m_nBroadcastId, 400);
    // The message must come out unchanged although frames behind it were already removed from the
    // same buffer.
    ch->CheckRIDataOut();
    EXPECT_EQ(Dispatched(), std::vector<Bytes>{inner});
    EXPECT_TRUE(RecvBuf().empty()) << Hex(RecvBuf());
}

}  // namespace
