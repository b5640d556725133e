// Fair, steady and bounded sending: replies oldest first and in turn with the send list, pacing through
// clock steps, the bound of the send list, failing writes and the notices the host is given.
#include <set>

#include "core/GbkTexts.h"
#include "core/TextUtil.h"
#include "support/ExchangeSupport.h"

namespace {

CDateTime At(int h, int m, int s, int ms = 0) {
    return CDateTime(2026, 12, 22, h, m, s, ms);
}

// Keeps a copy of each notice in order of arrival, so a test can look at them after the call that
// gave them has ended.
class NoticeRecorder : public IChannelObserver {
public:
    void OnChannelNotice(const CVRXAcqThread&, const CChannelNotice& notice) override {
        m_notices.push_back(notice);
    }
    std::vector<CChannelNotice> Of(int nKind) const {
        std::vector<CChannelNotice> out;
        for (const CChannelNotice& n : m_notices)
            if (n.nKind == nKind)
                out.push_back(n);
        return out;
    }
    std::vector<CChannelNotice> m_notices;
};

class FairSending : public ExchangeTest {
protected:
    static constexpr int kStations = 160;

    void SetUp() override {
        ExchangeTest::SetUp();
        ProtocolScript p;
        // The encoded form of a command or reply is its own text, so the tests can find "cmd" or
        // "ack5" in what was written.
        p.encode = [](CExByteArray& d) { return ToText(ToBytes(d)); };
        protocols.Define("P", p);
        OpenChannel("");
        ch->SetObserver(&notices);
        // Each station's address is its own number, which is what lets StationOf turn a written
        // address back into a station.
        for (int no = 1; no <= kStations; ++no)
            AddStation(no, "S" + std::to_string(no), "P", std::to_string(no));
        clock.Set(At(10, 0, 0));
    }

    // Queues the reply "ack<number>" for one station. The definition belongs to this function and
    // is freed on return, while the reply still waits for a later send. A failing ASSERT_TRUE
    // leaves only this function, not the test that called it.
    void Ack(int nStationNo) {
        std::unique_ptr<CRTUDef> pDef(CRTUDefRT::GetRTUDefRT(nStationNo));
        ASSERT_TRUE(pDef);
        Bytes b = B("ack" + std::to_string(nStationNo));
        ch->ReturnAck(b.data(), static_cast<int>(b.size()), pDef.get());
    }

    // One interval later, the replies and the send list get their pass; returns what was written.
    std::string PacedSend() {
        // 61 is the first whole second at which a send is due again:
        // ABroadcastCountsAsASendForThePacing shows that 60 seconds are not yet enough.
        clock.AdvanceSeconds(61);
        const size_t nBefore = port->m_writes.size();
        ch->SendBufferData();
        ch->SendCommand();
        // Gives the last write only, and an empty string when this pass wrote nothing, so callers
        // can tell a held or failed send from a sentence.
        return port->m_writes.size() > nBefore ? ToText(port->m_writes.back()) : std::string();
    }

    // The station a written "$TTCA,1,<address>,..." sentence went to.
    static int StationOf(const std::string& sentence) { return ReadDecimal(sentence.substr(8)); }

    NoticeRecorder notices;
};

// Replacement in place is what makes this fair. After station 1 is served, its new reply joins the
// end, while stations 2 to 160 keep their places. If a replaced reply moved to the end instead,
// the reports from 1 to 160 would put station 1 in front again after every send, and the set would
// never grow past one station.
TEST_F(FairSending, EveryStationGetsItsReplyWithin160PacedSendsWhileAllKeepReporting) {
    for (int no = 1; no <= kStations; ++no) Ack(no);
    std::set<int> served;
    for (int send = 0; send < kStations; ++send) {
        const std::string written = PacedSend();
        // Must come before StationOf, whose substr(8) throws on a string shorter than "$TTCA,1,",
        // the eight characters before the address.
        ASSERT_FALSE(written.empty()) << "send " << send;
        served.insert(StationOf(written));
        // Every station reports again: its reply is replaced, and keeps its place.
        for (int no = 1; no <= kStations; ++no) Ack(no);
    }
    // 160 sends and 160 different stations mean that each was served exactly once.
    EXPECT_EQ(served.size(), static_cast<size_t>(kStations));
    const auto replaced = notices.Of(CChannelNotice::kReplyDropped);
    ASSERT_FALSE(replaced.empty());
    EXPECT_EQ(replaced.front().strReason, "replaced");
    EXPECT_EQ(notices.Of(CChannelNotice::kReplyWritten).size(), static_cast<size_t>(kStations));
}

// Replies and the send list take turns, so a command waits for one reply at most. If the replies
// all went first, the 159 left after the first send would hold it back for 159 * 61 = 9699
// seconds, over two and a half hours.
TEST_F(FairSending, AHostCommandBehind160WaitingRepliesGoesWithinTwoPacedSends) {
    for (int no = 1; no <= kStations; ++no) Ack(no);
    PacedSend();
    TrackedCommand* cmd = AddCommand(5, "P", "5", clock.Now(), B("cmd"));
    cmd->m_nHostId = 77;
    bool bSent = false;
    // The replies carry "ack<number>", so only the command's sentence can match. The loop ends at
    // the first hit and bSent stays false if two sends pass without it.
    for (int send = 0; send < 2 && !bSent; ++send) bSent = PacedSend().find(",cmd,") != std::string::npos;
    EXPECT_TRUE(bSent);
    const auto written = notices.Of(CChannelNotice::kEntryWritten);
    ASSERT_EQ(written.size(), 1u);
    // The host's own id comes back in the notice, which lets a host match the write to its
    // command.
    EXPECT_EQ(written[0].nCommandId, 77u);
    EXPECT_EQ(written[0].nStationNo, 5);
    EXPECT_EQ(written[0].strDesc, "P,5,cmd");
}

// Pacing has to follow elapsed time, not the wall clock. Here the clock reads 9:00:30 after a send
// at 10:00:00, a difference of -3570 seconds, and pacing by that difference would stay silent for
// about an hour.
TEST_F(FairSending, AClockSetBackAnHourDelaysTheNextPacedSendByNoMoreThanOneInterval) {
    ch->QueueSendEntry("P,1,a");
    ch->QueueSendEntry("P,1,b");
    Ack(3);
    ch->SendCommand();
    ASSERT_EQ(port->m_writes.size(), 1u);
    clock.AdvanceSeconds(30);
    clock.StepSeconds(-3600);
    // 32 passes of one second on top of the 30 before make 62 seconds since the first write. The
    // reply goes at 61, and the one second left over is too short for the second entry.
    for (int second = 0; second <= 31; ++second) {
        clock.AdvanceSeconds(1);
        ch->SendBufferData();
        ch->SendCommand();
    }
    EXPECT_EQ(port->m_writes.size(), 2u) << "the reply, one interval after the entry";
    for (int second = 0; second <= 61; ++second) {
        clock.AdvanceSeconds(1);
        ch->SendBufferData();
        ch->SendCommand();
    }
    EXPECT_EQ(port->m_writes.size(), 3u) << "the second entry, one interval later";
}

TEST_F(FairSending, AClockSetForwardADayDoesNotShortenTheIntervalNorBurstTheCommands) {
    ch->QueueSendEntry("P,1,a");
    ch->QueueSendEntry("P,1,b");
    ch->SendCommand();
    // StepSeconds moves the wall clock without any time passing for the pacing, unlike
    // AdvanceSeconds.
    clock.StepSeconds(86400);
    ch->SendCommand();
    EXPECT_EQ(port->m_writes.size(), 1u) << "the wall clock's step is no interval";

    // A host that keeps its commands and takes them out of the dispatched state every pass.
    ch->m_SendList.clear();
    // Both commands are a day overdue. Were the next due time counted from the old one, it would
    // still lie in the past and every pass would dispatch them again.
    TrackedCommand* a = AddCommand(1, "P", "1", clock.Now() - CDateTimeSpan(1, 0, 0, 0), B("x"));
    TrackedCommand* b = AddCommand(2, "P", "2", clock.Now() - CDateTimeSpan(1, 0, 0, 0), B("y"));
    for (int pass = 0; pass < 100; ++pass) {
        clock.AdvanceSeconds(1);
        ch->SendCommand();
        // Undoes the marks of the dispatch, so that m_tmDue is what has to hold the commands back
        // for the rest of the 100 passes.
        a->m_nState = b->m_nState = 1;
        CRTUState::GetRTUState(1)->m_bCmdOutstanding = 0;
        CRTUState::GetRTUState(2)->m_bCmdOutstanding = 0;
    }
    EXPECT_EQ(a->m_nSendCount, 1);
    EXPECT_EQ(b->m_nSendCount, 1);
    EXPECT_GT(a->m_tmDue, clock.Now()) << "the next try is an interval after the dispatch";
}

TEST_F(FairSending, TheSendListKeepsTheNewest1000AndNamesWhatItDropped) {
    port->m_nStateResult = 0;  // nothing goes out
    // Two entries over the bound push out the two oldest, 0 and 1, which leaves "P,1,2" in front
    // and 1000 in the list.
    for (int i = 0; i < 1002; ++i)
        ch->QueueSendEntry("P,1," + std::to_string(i), CSendEntryInfo{1, uint64_t(i)});
    ASSERT_EQ(ch->m_SendList.size(), CBeiDouAcq::kMaxSendList);
    EXPECT_EQ(ch->m_SendList.front(), "P,1,2");
    EXPECT_TRUE(notices.m_notices.empty()) << "told on the next pass, holding no lock";
    ch->SendCommand();
    EXPECT_EQ(reports.Texts(), (std::vector<std::string>{FormatText(kFmtSendListFull, 1000, "P,1,0"),
                                                         FormatText(kFmtSendListFull, 1000, "P,1,1")}));
    const auto dropped = notices.Of(CChannelNotice::kEntryDropped);
    ASSERT_EQ(dropped.size(), 2u);
    EXPECT_EQ(dropped[1].nCommandId, 1u);
    EXPECT_EQ(dropped[1].strDesc, "P,1,1");
}

// Entries a host puts into the list itself are bounded on the next pass, also while the spacing still
// holds the front entry back.
TEST_F(FairSending, EntriesPutInPastTheBoundAreDroppedWhileTheSpacingRuns) {
    ch->QueueSendEntry("P,1,first");
    ch->SendCommand();
    ASSERT_EQ(port->m_writes.size(), 1u);
    // A successful write reports its display text. Clearing it leaves only the lines about the
    // full list for the comparison below.
    reports.Clear();
    // Goes round QueueSendEntry and its bound, so the list really holds 1002 entries until
    // SendCommand trims it.
    for (int i = 0; i < 1002; ++i) ch->m_SendList.push_back("P,1," + std::to_string(i));
    ch->SendCommand();
    EXPECT_EQ(port->m_writes.size(), 1u) << "the spacing has not passed";
    EXPECT_EQ(ch->m_SendList.size(), CBeiDouAcq::kMaxSendList);
    EXPECT_EQ(reports.Texts(), (std::vector<std::string>{FormatText(kFmtSendListFull, 1000, "P,1,0"),
                                                         FormatText(kFmtSendListFull, 1000, "P,1,1")}));
    EXPECT_EQ(notices.Of(CChannelNotice::kEntryDropped).size(), 2u);
}

TEST_F(FairSending, FailingWritesAreReportedFirstThenEveryTenMinutesAndOnRecovery) {
    ch->QueueSendEntry("P,1,a");
    port->m_nWriteResult = 0;
    // The entry stays in the list through every failure. Counting from the first failure, the
    // eleventh comes 10 * 61 = 610 seconds later and is the first past ten minutes. The next
    // report would fall on the 21st, but that attempt succeeds and reports the recovery with the
    // count of 20.
    for (int send = 0; send < 20; ++send) PacedSend();  // 20 minutes and 20 seconds of failures
    port->m_nWriteResult = 1;
    PacedSend();
    const std::string display = "$TTCA,1,1,1,0,1,a";
    EXPECT_EQ(reports.Texts(), (std::vector<std::string>{FormatText(kFmtWriteFailed, 1, display.c_str()),
                                                         FormatText(kFmtWriteFailed, 11, display.c_str()),
                                                         FormatText(kFmtWriteRecovered, 20), display}));
    EXPECT_EQ(notices.Of(CChannelNotice::kEntryWriteFailed).size(), 20u);
    EXPECT_EQ(notices.Of(CChannelNotice::kEntryWritten).size(), 1u);
}

TEST_F(FairSending, ABroadcastCountsAsASendForThePacing) {
    ProtocolScript b;
    b.buildBroadcast = [](CExByteArray& out, int, const unsigned char*) {
        out.Add(reinterpret_cast<const unsigned char*>("AB"), 2);
        return std::string("told");
    };
    protocols.Define("ZUVA/SP-VHF", b);
    // Opens the channel again with broadcasting on, in place of the one from SetUp.
    OpenChannel("TYPE:2 IFBRC:1");
    AddStation(1, "S1", "P", "1:1");
    CRTUState* pState = CRTUState::GetRTUState(1);
    // Marks station 1 as last heard on this channel at the time SetUp gave the clock.
    pState->m_tmLastData = At(10, 0, 0);
    pState->m_nChannelNo = kChannelNo;
    pState->m_strChannelName = kChannelName;
    ch->QueueSendEntry("P,1,a");
    ch->SendBroadCast();
    ASSERT_EQ(port->m_writes.size(), 1u);
    clock.AdvanceSeconds(60);
    ch->SendCommand();
    EXPECT_EQ(port->m_writes.size(), 1u) << "the entry waits the interval after the broadcast";
    clock.AdvanceSeconds(1);
    ch->SendCommand();
    EXPECT_EQ(port->m_writes.size(), 2u);
}

}  // namespace
