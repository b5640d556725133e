// Buffered station replies: one per station, written when due, paced with the send list.
#include <atomic>
#include <set>
#include <thread>

#include "core/GbkTexts.h"
#include "core/TextUtil.h"
#include "support/ExchangeSupport.h"

namespace {

CDateTime At(int h, int m, int s, int ms = 0) {
    return CDateTime(2026, 12, 22, h, m, s, ms);
}

// The checksum is the XOR of the text and the comma that follows it. The two constants below
// differ only in the address digit, 3 against 7, so their checksums differ by the same 4: 53 and
// 57.
Bytes Sentence(const std::string& text, uint8_t checksum) {
    return Cat({B(text), Bytes{0x2C, checksum, 0x0D, 0x0A}});
}

const Bytes kAck300 = Sentence("$TTCA,1,300,1,0,3,ack", 0x53);
const Bytes kAck700 = Sentence("$TTCA,1,700,1,0,3,ack", 0x57);

// Fixture with two reachable stations, 3 and 7, at addresses 300 and 700. Tests store replies
// through Ack or Add, let SendBufferData write them, and move the fake clock by hand to pass the
// 60 s send interval.
class BufferedReplies : public ExchangeTest {
protected:
    void SetUp() override {
        ExchangeTest::SetUp();
        ProtocolScript p;
        p.encode = [](CExByteArray& d) { return ToText(ToBytes(d)); };
        protocols.Define("P", p);
        OpenChannel("");
        AddStation(3, "S3", "P", "300");
        AddStation(7, "S7", "P", "700");
        clock.Set(At(10, 0, 0));
    }

    // Takes the host's route, where ReturnAck sets the due time to now and composes the
    // description. The definition obtained here belongs to the caller, hence the unique_ptr.
    void Ack(int nStationNo, const std::string& text) {
        std::unique_ptr<CRTUDef> pDef(CRTUDefRT::GetRTUDefRT(nStationNo));
        ASSERT_TRUE(pDef);
        Bytes b = B(text);
        EXPECT_EQ(ch->ReturnAck(b.data(), static_cast<int>(b.size()), pDef.get()), 0);
    }

    // Bypasses ReturnAck so that a test can choose the due time and description. It needs no
    // station definition, which lets a test store a reply for a station that can't be reached.
    void Add(int nStationNo, const std::string& text, const CDateTime& due) {
        CExByteArray data(reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
        ch->AddBufferData(data, due, "reply " + std::to_string(nStationNo), nStationNo);
    }

    // Takes the buffer lock itself, so it must not be called while a test holds m_csBuffer: the
    // mutex isn't recursive. Tests that hold the lock read m_BufferMap directly.
    size_t Waiting() {
        std::lock_guard<std::mutex> lock(ch->m_csBuffer);
        return ch->m_BufferMap.size();
    }
};

TEST_F(BufferedReplies, ReturnAckStoresAReplyDueNowWithTheStationInItsText) {
    Ack(3, "ack");
    std::lock_guard<std::mutex> lock(ch->m_csBuffer);
    ASSERT_EQ(ch->m_BufferMap.size(), 1u);
    const CBufferItem* p = ch->m_BufferMap.at(3);
    EXPECT_EQ(ToBytes(p->m_Data), B("ack"));
    EXPECT_EQ(p->m_tmDue, At(10, 0, 0));
    EXPECT_EQ(p->m_nStationNo, 3);
    // "发送ACK至遥测站S3(3)" in GBK.
    EXPECT_EQ(B(p->m_strDesc),
              Cat({FromHex("B7A2 CBCD"), B("ACK"), FromHex("D6C1 D2A3 B2E2 D5BE"), B("S3(3)")}))
        << Hex(B(p->m_strDesc));
}

// Without a definition nothing is stored. A null pointer or a negative length gives an empty
// reply, and the second of these replaces the first, so one entry of size 0 remains.
TEST_F(BufferedReplies, ReturnAckAnswersZeroAndToleratesOddArguments) {
    unsigned char b = 1;
    EXPECT_EQ(ch->ReturnAck(&b, 1, nullptr), 0);
    EXPECT_EQ(Waiting(), 0u) << "no definition, no station to key the reply by";
    std::unique_ptr<CRTUDef> pDef(CRTUDefRT::GetRTUDefRT(3));
    EXPECT_EQ(ch->ReturnAck(nullptr, 0, pDef.get()), 0);
    EXPECT_EQ(ch->ReturnAck(&b, -4, pDef.get()), 0);
    std::lock_guard<std::mutex> lock(ch->m_csBuffer);
    ASSERT_EQ(ch->m_BufferMap.size(), 1u);
    EXPECT_EQ(ch->m_BufferMap.at(3)->m_Data.GetSize(), 0);
}

TEST_F(BufferedReplies, NewerReplyForAStationReplacesTheWaitingOne) {
    Ack(3, "one");
    Ack(3, "two");
    EXPECT_EQ(Waiting(), 1u);
    ch->SendBufferData();
    ASSERT_EQ(port->m_writes.size(), 1u);
    EXPECT_EQ(port->m_writes[0], Sentence("$TTCA,1,300,1,0,3,two", 0x56)) << Hex(port->m_writes[0]);
    // Five minutes is well past the send interval, so a leftover first reply would go out now if
    // replacing had merely queued the second behind it.
    clock.Set(At(10, 5, 0));
    ch->SendBufferData();
    EXPECT_EQ(port->m_writes.size(), 1u) << "the replaced reply is gone";
}

// Both replies are due at once, yet a call writes only one. The second needs strictly more than 60
// s since the first: at 10:01:00.000 it still waits, one millisecond later it goes.
TEST_F(BufferedReplies, TwoStationsGoOutOnePerCallAFullIntervalApartOldestFirst) {
    Ack(3, "ack");
    Ack(7, "ack");
    ch->SendBufferData();
    ASSERT_EQ(port->m_writes.size(), 1u);
    EXPECT_EQ(port->m_writes[0], kAck300) << Hex(port->m_writes[0]);
    const std::string desc3 = FormatText(kFmtAckToStation, "S3", 3);
    EXPECT_EQ(LinesOf(reports), (std::vector<Line>{Line(1, 0, 2, "ack"), Line(2, 3, 2, desc3),
                                                   Line(1, 0, 2, "$TTCA,1,300,1,0,3,ack")}));
    EXPECT_EQ(ch->m_tmLastSend, At(10, 0, 0));

    clock.Set(At(10, 1, 0));
    ch->SendBufferData();
    EXPECT_EQ(port->m_writes.size(), 1u) << "exactly the interval is not enough";
    clock.Set(At(10, 1, 0, 1));
    ch->SendBufferData();
    ASSERT_EQ(port->m_writes.size(), 2u);
    EXPECT_EQ(port->m_writes[1], kAck700) << Hex(port->m_writes[1]);
    EXPECT_EQ(Waiting(), 0u);
}

// A reply that isn't due doesn't block one that is, even though station 3 was stored first and has
// the lower number.
TEST_F(BufferedReplies, ReplyDueLaterWaitsWhileADueOneIsWritten) {
    Add(3, "ack", At(11, 0, 0));
    Add(7, "ack", At(10, 0, 0));
    ch->SendBufferData();
    ASSERT_EQ(port->m_writes.size(), 1u);
    EXPECT_EQ(port->m_writes[0], kAck700) << Hex(port->m_writes[0]);
    std::lock_guard<std::mutex> lock(ch->m_csBuffer);
    EXPECT_EQ(ch->m_BufferMap.count(3), 1u);
}

// The port records the attempt although it answers 0. The reply is removed all the same, and the
// last send time is set, so the next reply has to wait the full interval.
TEST_F(BufferedReplies, FailedWriteDropsTheReplyAndStillCostsTheInterval) {
    port->m_nWriteResult = 0;
    Add(3, "ack", At(10, 0, 0));
    ch->SendBufferData();
    EXPECT_EQ(port->m_writes.size(), 1u);
    EXPECT_EQ(LinesOf(reports),
              (std::vector<Line>{Line(1, 0, 2, "ack"), Line(2, 3, 2, "reply 3"),
                                 Line(1, 0, 2, FormatText(kFmtWriteFailed, 1, "$TTCA,1,300,1,0,3,ack"))}));
    EXPECT_EQ(Waiting(), 0u) << "a reply is not retried";
    EXPECT_EQ(ch->m_tmLastSend, At(10, 0, 0));
}

TEST_F(BufferedReplies, ReplyToAStationThatCannotBeReachedIsDroppedUnsent) {
    CHostDatabase::Station other;
    other.nStationNo = 8;
    other.strName = "S8";
    other.callSets["2/elsewhere"] = {"P", "800"};
    // The station has call settings, but only under another channel's key, so this channel finds
    // neither protocol nor address for it.
    CHostDatabase::Instance().SetStation(other);
    AddStation(4, "S4", "", "400");
    AddStation(5, "S5", "P", "");
    AddStation(6, "S6", "Q", "600");
    const struct {
        const char* name;
        int nStationNo;
    } cases[] = {{"no definition", 9},
                 {"no call settings on this channel", 8},
                 {"no protocol name", 4},
                 {"no address", 5},
                 {"unknown protocol", 6}};
    for (const auto& c : cases) {
        // An hour since the last send rules out pacing as the reason for the missing write. The
        // unchanged value afterwards shows that a dropped reply doesn't use up the interval.
        ch->m_tmLastSend = At(9, 0, 0);
        Add(c.nStationNo, "ack", At(10, 0, 0));
        ch->SendBufferData();
        EXPECT_TRUE(port->m_writes.empty()) << c.name;
        EXPECT_TRUE(reports.Lines().empty()) << c.name;
        EXPECT_EQ(Waiting(), 0u) << c.name;
        EXPECT_EQ(ch->m_tmLastSend, At(9, 0, 0)) << c.name;
        // No protocol object may remain alive, whichever check ended the attempt.
        EXPECT_EQ(protocols.Live(), 0) << c.name;
    }
    Add(3, "ack", At(10, 0, 0));
    ch->SendBufferData();
    EXPECT_EQ(port->m_writes.size(), 1u) << "the next reply goes in the very next call";
}

// A port state of 0 with a second value of 9 doesn't stop a reply. SendBufferData must not take
// over a port state check without this test being changed.
TEST_F(BufferedReplies, RepliesAreWrittenWhateverThePortStateSays) {
    port->m_nStateResult = 0;
    port->m_nStateSecond = 9;
    Add(3, "ack", At(10, 0, 0));
    ch->SendBufferData();
    ASSERT_EQ(port->m_writes.size(), 1u);
    EXPECT_EQ(port->m_writes[0], kAck300) << Hex(port->m_writes[0]);
}

TEST_F(BufferedReplies, ReplyThatDoesNotFitTheBufferIsDroppedWithAReport) {
    // "$TTCA,1,300,1,0,976," is 20 bytes: 976 payload bytes and the tail fill 1000 bytes exactly.
    Add(3, std::string(976, 'a'), At(10, 0, 0));
    ch->SendBufferData();
    ASSERT_EQ(port->m_writes.size(), 1u);
    EXPECT_EQ(port->m_writes[0].size(), 1000u);

    reports.Clear();
    // The first reply was written at 10:00:00, so without this the second would merely wait for
    // the interval and its size would never be tested.
    ch->m_tmLastSend = At(9, 0, 0);
    Add(3, std::string(977, 'a'), At(10, 0, 0));
    ch->SendBufferData();
    EXPECT_EQ(port->m_writes.size(), 1u);
    EXPECT_EQ(LinesOf(reports), std::vector<Line>{Line(1, 0, 2, FormatText(kFmtEntryTooLong, "300", 977))});
    EXPECT_EQ(Waiting(), 0u);
    EXPECT_EQ(ch->m_tmLastSend, At(9, 0, 0)) << "nothing was transmitted";
}

// Replies and the send list share m_tmLastSend. The reply is written first and restarts the
// interval, so the queued entry stays until a pass more than 60 s later.
TEST_F(BufferedReplies, ReplyWrittenInAPassHoldsTheSendListBackInThatPass) {
    ch->m_SendList.push_back("P,123,abc");
    Add(3, "ack", At(10, 0, 0));
    Pass();
    ASSERT_FALSE(port->m_writes.empty());
    EXPECT_EQ(port->m_writes[0], kAck300) << Hex(port->m_writes[0]);
    EXPECT_EQ(SendList(), std::vector<std::string>{"P,123,abc"});
    clock.Set(At(10, 1, 0, 1));
    port->ClearWrites();
    Pass();
    ASSERT_FALSE(port->m_writes.empty());
    EXPECT_EQ(port->m_writes[0], Sentence("$TTCA,1,123,1,0,3,abc", 0x59)) << Hex(port->m_writes[0]);
}

// Host threads store replies while the channel thread writes them.
using BufferedRepliesCrossThread = BufferedReplies;

TEST_F(BufferedRepliesCrossThread, RepliesFromAnotherThreadAreEachWrittenOnce) {
    constexpr int kStations = 16;
    for (int i = 1; i <= kStations; ++i) AddStation(100 + i, "T", "P", std::to_string(1000 + i));
    // Even an interval of 0 requires the clock to have moved, as the comparison is strict. That is
    // why the loop below advances it by 1 ms before each call.
    ch->m_nSendFreq = 0;
    std::atomic<bool> bHostDone{false};
    std::thread host([&] {
        for (int i = 1; i <= kStations; ++i) {
            std::unique_ptr<CRTUDef> pDef(CRTUDefRT::GetRTUDefRT(100 + i));
            unsigned char b = static_cast<unsigned char>('A' + i);
            // Alternates between the two ways of storing a reply so that both run against the
            // sending thread. The station numbers are all different, so no reply replaces another.
            if (i % 2)
                ch->ReturnAck(&b, 1, pDef.get());
            else
                Add(100 + i, std::string(1, static_cast<char>(b)), At(10, 0, 0));
        }
        bHostDone = true;
    });
    // Passes go on while the host thread stores (however slowly a loaded machine runs it), then at most
    // 100,000 more for what it stored last.
    for (int pass = 0, after = 0; after < 100000 && static_cast<int>(port->m_writes.size()) < kStations;
         ++pass) {
        // Counts only the passes after the host thread has finished, so a slow start of that
        // thread can't use up the limit.
        after += bHostDone ? 1 : 0;
        clock.AdvanceMs(1);
        ch->SendBufferData();
        if (pass % 64 == 0)
            std::this_thread::yield();
    }
    host.join();
    ASSERT_EQ(static_cast<int>(port->m_writes.size()), kStations);
    std::set<std::string> sent;
    // Sixteen characters reach just past the address, as in "$TTCA,1,1001,1,0". With distinct
    // addresses, a reply sent twice in place of another would make the set smaller than 16.
    for (const Bytes& w : port->m_writes) sent.insert(ToText(w).substr(0, 16));
    EXPECT_EQ(static_cast<int>(sent.size()), kStations) << "every station's reply went out once";
    EXPECT_EQ(Waiting(), 0u);
}

}  // namespace
