// The acquisition cycle's schedule under the fake clock: port, receive and trim, broadcast windows and
// repeats, the minute queries and the channel-state watch.
#include <string>
#include <vector>

#include "support/TestHost.h"
#include "tests/kit/Frames.h"

namespace {

// The text form of the query: a comma, the XOR of all bytes before it (03), then CR LF.
const Bytes kStatusQuery0 = FromHex("24 51 53 54 41 2C 30 2C 03 0D 0A");
// The same query for type 3, without the last comma and the line end; the XOR is then 2F.
const Bytes kStatusQuery3 = FromHex("24 51 53 54 41 2C 30 2F");
// The 00 before the line end is the checksum, which happens to come out as zero. It is a byte to
// be sent, not a terminator.
const Bytes kInfoQuery = FromHex("24 48 51 59 48 2C 30 2C 30 2C 00 0D 0A");
const Bytes kTimeQuery = FromHex("24 48 51 53 4A 2C 30 2C 14 0D 0A");
// The binary form: 00 10 is the total length, 16 bytes, and the last byte is the XOR of the 15
// before it.
const Bytes kIdentityQuery = FromHex("24 59 48 5A 4C 00 10 00 00 00 23 48 51 42 4A 01");
const Bytes kAck0 = FromHex("24 43 4F 53 53 2C 31 2C 19 0D 0A");

// One string per write, so a comparison covers the order of the writes and where each begins and
// ends as well as their bytes.
std::vector<std::string> HexWrites(const MemoryPort& port) {
    std::vector<std::string> v;
    for (const Bytes& w : port.m_writes) v.push_back(Hex(w));
    return v;
}

// Steps a channel pass by pass under a clock the test controls, and inspects the channel's own
// counters along with what reached the port and the report sink.
class CycleTest : public ChannelTest {
protected:
    // A channel of the given parameter text whose clock starts at the given time.
    CBeiDouAcq& Make(const std::string& param2, const CDateTime& start = CDateTime(2026, 12, 22, 12, 0, 0)) {
        // Set before the channel is made, so anything the channel reads from the clock while being
        // built is the test's time.
        clock.Set(start);
        return MakeChannel(param2);
    }
    // Did this pass broadcast? The cycle stamps every broadcast with the pass's time.
    bool BroadcastAt(const CDateTime& t) const { return ch->m_tmLastBroadcast == t; }
};

TEST_F(CycleTest, PortThatWillNotOpenEndsEveryPass) {
    // 12:05:20 is the start of a broadcast window, so a pass that ran on in spite of the failed
    // open would show up as a broadcast.
    Make("TYPE:2 BRCTIME:20", CDateTime(2026, 12, 22, 12, 5, 20));
    port->m_bOpenFails = true;
    Pass(B("$TXXX"));
    Pass();
    // Each pass tries to open again; one failure does not stop later attempts.
    EXPECT_EQ(port->m_nOpens, 2);
    EXPECT_EQ(port->m_nReceives, 0);
    EXPECT_TRUE(port->m_writes.empty());
    EXPECT_TRUE(reports.ChStates().empty());
    // -1 means that no minute has been handled yet. Had the pass set it, the query for that minute
    // would be lost once the port opened.
    EXPECT_EQ(ch->m_nLastMinute, -1);
    // 5 is the count before any broadcast; the first one of a window sets it to 1.
    EXPECT_EQ(ch->m_nBrcCount, 5);

    port->m_bOpenFails = false;
    // 12:05:21 is still inside the window, so the first pass with an open port can broadcast.
    clock.AdvanceSeconds(1);
    Pass();
    EXPECT_EQ(ch->GetCommHandle(), port->Handle());
    EXPECT_EQ(port->m_nReceives, 1);
    EXPECT_TRUE(BroadcastAt(clock.Now())) << "once open, the pass runs on";
}

TEST_F(CycleTest, ParsersRunOnlyWhenTheReadAddedBytes) {
    Make("TYPE:0");
    // The first pass sends the query for the minute. It is cleared below so that only replies are
    // left to compare.
    Pass();  // this minute's status query
    port->ClearWrites();
    const Bytes sentence = kit::TextSentence("$COUT,1,22222,33333,4,5,6,3,abc");

    // Puts the sentence straight into the buffer without a read, so the pass sees a complete
    // sentence but no new bytes.
    Append(sentence);
    Pass();
    EXPECT_TRUE(port->m_writes.empty()) << "a read with no new bytes parses nothing";
    EXPECT_EQ(RecvBuf(), sentence);

    // A result of 0 marks the read as failed although the x does reach the buffer. Parsing depends
    // on the result as well as on the growth.
    port->m_nReceiveResult = 0;
    Pass(B("x"));
    EXPECT_TRUE(port->m_writes.empty()) << "a failed read parses nothing";
    EXPECT_EQ(RecvBuf(), Cat({sentence, B("x")}));

    // One new byte from a good read is enough: the whole buffer is parsed, and the sentence that
    // has waited since the first step is acknowledged.
    port->m_nReceiveResult = 1;
    Pass(B("y"));
    EXPECT_EQ(HexWrites(*port), std::vector<std::string>{Hex(kAck0)});
    // Only the sentence is cut out; the bytes around it stay, in order.
    EXPECT_EQ(RecvBuf(), B("xy"));
}

// Each type's parsers are its receive family's: types 0 and 3 CST, type 1 CSCT, any other type RI.
TEST_F(CycleTest, EachTypeParsesItsFamilysInput) {
    const Bytes cout = kit::TextSentence("$COUT,1,22222,33333,4,5,6,3,abc");
    const Bytes info = B("$BJXX,0,555555,666666,00000000000,rest");
    const Bytes time = Cat({B("#RQSJ"), FromHex("07 EA 0C 16 0C 00 05"), B("z")});
    struct {
        int nTermType;
        Bytes input;
        std::vector<std::string> writes;
        bool bInfoHeard;
        // Type 1 takes 555555 from its sentence. In the other cases the expected id equals the
        // terminal type, so those inputs must leave it alone.
        int nLocalId;
    } const cases[] = {
        {0, cout, {Hex(kAck0)}, false, 0},
        {3, cout, {"24 43 4F 53 53 2C 31 35"}, false, 3},
        {1, info, {}, true, 555555},
        {2, time, {}, true, 2},
        {7, time, {}, true, 7},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << "type " << c.nTermType);
        // A new channel for each case, so nothing in the buffer or the counters carries over.
        Make("TYPE:" + std::to_string(c.nTermType));
        Pass();  // this minute's query
        port->ClearWrites();
        Pass(c.input);
        EXPECT_EQ(HexWrites(*port), c.writes);
        // Works because the clock stands still within a case: a time stamped during the pass
        // equals the present one.
        EXPECT_EQ(ch->m_tmLastInfo == clock.Now(), c.bInfoHeard);
        EXPECT_EQ(ch->m_nLocalId, c.nLocalId);
        // Less than, not empty, because bytes behind the sentence, such as the z after the time,
        // may remain.
        EXPECT_LT(RecvBuf().size(), c.input.size()) << "the sentence was consumed";
    }
}

// Sizes on both sides of the limit: 254 and 255 are kept whole, 256 loses its first byte and 300
// its first 45.
TEST_F(CycleTest, BufferKeepsTheNewest255Bytes) {
    Make("TYPE:0");
    for (int n : {254, 255, 256, 300}) {
        SCOPED_TRACE(n);
        ch->m_RecvBuf.RemoveAll();
        Bytes input;
        // Lower-case letters contain no sentence start, so only the trimming can shorten the
        // buffer. Their changing order shows which end was cut.
        for (int i = 0; i < n; ++i) input.push_back(static_cast<uint8_t>('a' + i % 26));
        Pass(input);
        const size_t keep = n > 255 ? 255 : static_cast<size_t>(n);
        EXPECT_EQ(Hex(RecvBuf()), Hex(Bytes(input.end() - static_cast<long>(keep), input.end())));
    }
}

// The window is 11 seconds long with both ends included: BRCTIME 20 gives :20 to :30. BRCTIME 150
// gives 2:30 to 2:40 of each five minutes, so 12:12:35, which is 155 seconds after 12:10, is
// inside.
TEST_F(CycleTest, WindowOpensBrcTimeSecondsIntoEachFiveMinutes) {
    struct {
        int nBrcTime;
        int h, m, s;
        bool bBroadcast;
    } const cases[] = {
        {20, 12, 5, 19, false},  {20, 12, 5, 20, true},  {20, 12, 5, 30, true},   {20, 12, 5, 31, false},
        {20, 12, 0, 25, true},   {20, 12, 55, 20, true}, {20, 12, 7, 20, false},  {150, 12, 2, 29, false},
        {150, 12, 2, 30, true},  {150, 12, 7, 40, true}, {150, 12, 2, 41, false}, {150, 12, 12, 35, true},
        {150, 12, 5, 20, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message()
                     << "BRCTIME " << c.nBrcTime << " at " << c.h << ":" << c.m << ":" << c.s);
        const CDateTime now(2026, 12, 22, c.h, c.m, c.s);
        Make("TYPE:2 BRCTIME:" + std::to_string(c.nBrcTime), now);
        Pass();
        EXPECT_EQ(BroadcastAt(now), c.bBroadcast);
        // A window broadcast sets the count to 1; without one it stays at its starting value of 5.
        EXPECT_EQ(ch->m_nBrcCount, c.bBroadcast ? 1 : 5);
        // A pass that broadcasts ends there: no minute task, no channel-state watch.
        EXPECT_EQ(ch->m_nLastMinute, c.bBroadcast ? -1 : c.m);
        // Nothing has been heard from the terminal, so a pass that gets as far as the watch
        // reports state 0.
        EXPECT_EQ(reports.ChStates(), c.bBroadcast ? std::vector<int>{} : std::vector<int>{0});
    }
}

TEST_F(CycleTest, GuardsAreStrict) {
    const CDateTime inWindow(2026, 12, 22, 12, 5, 20);
    // 80 seconds into the five minutes, far from the window, so a broadcast here can only be a
    // repeat.
    const CDateTime outsideWindow(2026, 12, 22, 12, 6, 20);
    struct {
        const char* name;
        CDateTime now;
        CDateTimeSpan sinceLast;
        // Broadcasts already made when the pass begins; with BRCTRY:2 a repeat is possible at 1
        // but not at 2.
        int nCount;
        bool bBroadcast;
    } const cases[] = {
        {"window, exactly 3 minutes after the last", inWindow, CDateTimeSpan(0, 0, 3, 0), 2, false},
        {"window, just over 3 minutes", inWindow, CDateTimeSpan::FromMilliseconds(180001), 2, true},
        {"repeat, exactly 15 seconds", outsideWindow, CDateTimeSpan(0, 0, 0, 15), 1, false},
        {"repeat, just over 15 seconds", outsideWindow, CDateTimeSpan::FromMilliseconds(15001), 1, true},
        {"no repeat once BRCTRY is reached", outsideWindow, CDateTimeSpan(0, 0, 1, 0), 2, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Make("TYPE:2 BRCTIME:20 BRCTRY:2", c.now);
        // Last broadcast and count are set directly, which puts the channel a millisecond from the
        // limit without running the passes before it.
        ch->m_tmLastBroadcast = c.now - c.sinceLast;
        ch->m_nBrcCount = c.nCount;
        Pass();
        EXPECT_EQ(BroadcastAt(c.now), c.bBroadcast);
        if (c.bBroadcast) {
            // A repeat raises the count from 1 to 2, while a window broadcast starts again at 1.
            EXPECT_EQ(ch->m_nBrcCount, c.nCount == 1 ? 2 : 1);
        }
    }
}

// Passes every second through two windows: each window gives BRCTRY broadcasts, more than 15 s apart.
TEST_F(CycleTest, EachWindowGivesBrcTryBroadcasts) {
    struct {
        int nBrcTry;
        // 16 and not 15, because the gap must exceed 15 seconds and the passes are one second
        // apart.
        std::vector<int> secondsIntoWindow;
    } const cases[] = {
        {1, {0}},
        {2, {0, 16}},
        {3, {0, 16, 32}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << "BRCTRY " << c.nBrcTry);
        const CDateTime start(2026, 12, 22, 12, 5, 0);
        Make("TYPE:1 BRCTIME:20 BRCTRY:" + std::to_string(c.nBrcTry), start);
        std::vector<int> sent;  // seconds after 12:05:20
        const CDateTime windowStart = start + CDateTimeSpan(0, 0, 0, 20);
        // 400 passes run from 12:05:00 to 12:11:39. They cover the windows at 12:05:20 and
        // 12:10:20 and leave room for the last repeat, 32 seconds into the second.
        for (int i = 0; i < 400; ++i) {
            Pass();
            if (BroadcastAt(clock.Now()))
                sent.push_back(static_cast<int>((clock.Now() - windowStart).GetTotalMilliseconds() / 1000));
            // Moved only after the check, since BroadcastAt compares with the present time.
            clock.AdvanceSeconds(1);
        }
        std::vector<int> expected = c.secondsIntoWindow;
        // The next window opens five minutes later, so the same pattern is expected shifted by 300
        // seconds.
        for (int s : c.secondsIntoWindow) expected.push_back(300 + s);
        EXPECT_EQ(sent, expected);
    }
}

TEST_F(CycleTest, OnlyTypesOneAndTwoBroadcastAndReportChannelState) {
    struct {
        int nTermType;
        bool bTakesPart;
    } const cases[] = {{0, false}, {1, true}, {2, true}, {3, false}, {7, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << "type " << c.nTermType);
        // One second before the window, so the three passes fall at :19, :20 and :21: before it,
        // at its start and just after the broadcast.
        const CDateTime start(2026, 12, 22, 12, 5, 19);
        Make("TYPE:" + std::to_string(c.nTermType) + " IFBRC:1 BRCTIME:20", start);
        for (int i = 0; i < 3; ++i) {
            Pass();
            clock.AdvanceSeconds(1);
        }
        // IFBRC:1 is set for every type, so a count still at 5 shows that the type itself rules
        // broadcasting out.
        EXPECT_EQ(ch->m_nBrcCount, c.bTakesPart ? 1 : 5);
        // State 0 is reported on the first pass and not repeated by the later ones.
        EXPECT_EQ(reports.ChStates(), c.bTakesPart ? std::vector<int>{0} : std::vector<int>{});
    }
}

TEST_F(CycleTest, EachNewMinuteSendsTheFamilysQuery) {
    struct {
        int nTermType;
        Bytes query;
    } const cases[] = {
        {0, kStatusQuery0}, {3, kStatusQuery3}, {1, kInfoQuery}, {2, kIdentityQuery}, {7, kIdentityQuery},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << "type " << c.nTermType);
        Make("TYPE:" + std::to_string(c.nTermType), CDateTime(2026, 12, 22, 12, 0, 30));
        Pass();
        clock.AdvanceSeconds(29);  // 12:00:59, same minute
        Pass();
        clock.AdvanceSeconds(1);  // 12:01:00
        Pass();
        // Three passes but two queries: a query follows the change of minute, not the time
        // elapsed. The first pass counts as a new minute even at 12:00:30.
        EXPECT_EQ(HexWrites(*port), (std::vector<std::string>{Hex(c.query), Hex(c.query)}));
        EXPECT_EQ(ch->m_nLastMinute, 1);
    }
}

// The time query follows a change of hour. The first pass at 10:00:00 still sends the information
// query, and at 12:00:30 the time query goes out although the hour began 30 seconds earlier.
TEST_F(CycleTest, HourlyTimeQueryReplacesThatMinutesInformationQuery) {
    Make("TYPE:1", CDateTime(2026, 12, 22, 10, 0, 0));
    struct {
        int h, m, s;
        Bytes query;
    } const steps[] = {
        {10, 0, 0, kInfoQuery}, {10, 59, 59, kInfoQuery}, {11, 0, 0, kTimeQuery},
        {11, 1, 0, kInfoQuery}, {11, 59, 0, kInfoQuery},  {12, 0, 30, kTimeQuery},
    };
    for (const auto& st : steps) {
        SCOPED_TRACE(::testing::Message() << st.h << ":" << st.m << ":" << st.s);
        port->ClearWrites();
        clock.Set(2026, 12, 22, st.h, st.m, st.s);
        Pass();
        // Exactly one write, so the time query takes the place of the other and is not sent in
        // addition.
        EXPECT_EQ(HexWrites(*port), std::vector<std::string>{Hex(st.query)});
    }
}

TEST_F(CycleTest, ChannelStateEdgesAreStrict) {
    for (int type : {1, 2}) {
        SCOPED_TRACE(::testing::Message() << "type " << type);
        // Made once per type and not per step: each step starts from the state the previous one
        // left.
        Make("TYPE:" + std::to_string(type));
        struct {
            int64_t msSinceInfo;
            // All states reported so far, not just those of this step. Over 70 seconds gives 0 and
            // under 60 gives 1; between the two the last state stays, so a silence near one limit
            // does not make the state flicker.
            std::vector<int> states;
        } const steps[] = {
            {70000, {}},     {70001, {0}}, {80000, {0}},       {60000, {0}},
            {59999, {0, 1}}, {0, {0, 1}},  {70001, {0, 1, 0}},
        };
        for (const auto& st : steps) {
            SCOPED_TRACE(st.msSinceInfo);
            // Move the last report, not the clock, so that no new minute intervenes.
            ch->m_tmLastInfo = clock.Now() - CDateTimeSpan::FromMilliseconds(st.msSinceInfo);
            Pass();
            EXPECT_EQ(reports.ChStates(), st.states);
        }
    }
}

TEST_F(CycleTest, ChannelStateFollowsTheSilenceNotTheClockSetting) {
    const struct {
        const char* name;
        // How far the clock's setting jumps. It must not count as silence, or a day forward would
        // report 0 at once and an hour back would delay the report.
        int64_t stepSeconds;
        // 71 is the first whole second beyond the limit of 70; 60 stays below it.
        int silentSeconds;
        std::vector<int> states;
    } cases[] = {
        {"set back an hour, then 71 s of silence", -3600, 71, {0}},
        {"set back an hour, 60 s of silence", -3600, 60, {}},
        {"set forward a day, 60 s of silence", 86400, 60, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Make("TYPE:2");
        ch->m_tmLastInfo = clock.Now();  // just heard
        Pass();
        // StepSeconds changes the setting only, while AdvanceSeconds below lets time pass. The
        // difference between the two is what this test is about.
        clock.StepSeconds(c.stepSeconds);
        for (int s = 0; s < c.silentSeconds; ++s) {
            clock.AdvanceSeconds(1);
            Pass();
        }
        EXPECT_EQ(reports.ChStates(), c.states);
    }
}

// Reopening and the buffered replies go through the virtual table, so the host's own versions run.
class CountingChannel : public CBeiDouAcq {
public:
    // Counts, then calls the base version, because the passes need a port that is really open.
    void ReOpenComm() override {
        ++nReopens;
        CBeiDouAcq::ReOpenComm();
    }
    // Counts only; the base version is not called, so no buffered reply goes out through this
    // class.
    void SendBufferData() override { ++nBufferSends; }
    int nReopens = 0;
    int nBufferSends = 0;
};

TEST_F(CycleTest, ReopenAndBufferedRepliesAreVirtualCalls) {
    clock.Set(2026, 12, 22, 12, 5, 19);
    // Built by hand, since MakeChannel would not give this derived class. The port, the sink and
    // the two settings below therefore have to be set here.
    CountingChannel c;
    c.SetPort(port);
    c.SetReportSink(&reports);
    c.m_nTermType = 2;
    c.m_bBroadcast = true;
    c.SingleStep();  // opens the port, no window yet
    clock.AdvanceSeconds(1);
    // At 12:05:20 the window opens, though this test sets no broadcast time itself.
    c.SingleStep();  // window broadcast: the pass ends before the replies
    clock.AdvanceSeconds(1);
    c.SingleStep();
    // Only the first pass finds the port closed; the other two use the open one.
    EXPECT_EQ(c.nReopens, 1);
    // The passes at :19 and :21 reach the replies and the one at :20 ends with its broadcast, so
    // three passes give 2.
    EXPECT_EQ(c.nBufferSends, 2);
}

}  // namespace
