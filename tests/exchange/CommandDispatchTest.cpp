// Host commands into the send list, and the paced writing of the send list.
#include <thread>

#include "core/GbkTexts.h"
#include "core/TextUtil.h"
#include "support/ExchangeSupport.h"

namespace {

// The milliseconds are there for the pacing and due-time tests, whose limits are decided by a
// single one.
CDateTime At(int h, int m, int s, int ms = 0) {
    return CDateTime(2026, 12, 22, h, m, s, ms);
}

// "$TTCA,1,123,1,0,3,abc" with its text tail.
const Bytes kAbcSentence = Cat({B("$TTCA,1,123,1,0,3,abc"), FromHex("2C 59 0D 0A")});

// Fixture for the two halves of SendCommand: first a due record is picked from m_CommandList and
// queued as text in m_SendList, then the front entry of that list is written if pacing and port
// allow. Select exercises the first half alone; the pacing tests mostly fill m_SendList directly.
class CommandDispatch : public ExchangeTest {
protected:
    void SetUp() override {
        ExchangeTest::SetUp();
        DefineProtocol();
        OpenChannel("");
        AddStation(1, "S1", "P", "123");
        AddStation(2, "S2", "P", "456");
        clock.Set(At(10, 0, 0));
    }

    // "P" encodes a command's bytes as their own text.
    void DefineProtocol() {
        ProtocolScript p;
        p.encode = [](CExByteArray& d) { return ToText(ToBytes(d)); };
        protocols.Define("P", p);
    }

    // Runs the selection alone: a port that refuses sending keeps the send list as queued.
    void Select() {
        // The refusal stops the writing half only, so the entry stays visible in the send list.
        // The state goes back to 1 afterwards, so a later plain SendCommand can write.
        port->m_nStateResult = 0;
        ch->SendCommand();
        port->m_nStateResult = 1;
    }
};

// State 4 marks a record that was dispatched and not yet answered. The walk ends there, so the due
// record behind it isn't even counted.
TEST_F(CommandDispatch, RecordInStateFourAtTheFrontHoldsBackEveryRecord) {
    AddCommand(1, "P", "123", At(9, 0, 0), B("a"))->m_nState = 4;
    TrackedCommand* b = AddCommand(2, "P", "456", At(9, 0, 0), B("b"));
    Select();
    EXPECT_TRUE(SendList().empty());
    EXPECT_EQ(b->m_nState, 0);
    EXPECT_EQ(b->m_nSendCount, 0);
    EXPECT_TRUE(reports.Lines().empty());
}

TEST_F(CommandDispatch, OneRecordPerCallAndNoneBehindADispatchedOne) {
    TrackedCommand* a = AddCommand(1, "P", "123", At(9, 0, 0), B("a"));
    TrackedCommand* b = AddCommand(2, "P", "456", At(9, 0, 0), B("b"));
    TrackedCommand* c = AddCommand(2, "P", "456", At(9, 0, 0), B("c"));
    // State 4 holds back only what comes after it. Being last, c stops neither a nor b.
    c->m_nState = 4;
    Select();
    EXPECT_EQ(SendList(), std::vector<std::string>{"P,123,a"});
    EXPECT_EQ(a->m_nState, 4);
    Select();
    EXPECT_EQ(SendList().size(), 1u) << "a dispatched record holds back the ones behind it";
    // The host answers the first command and reschedules it; the next one goes.
    a->m_nState = 1;
    // Leaving state 4 alone isn't enough: a is still first, and if it were due it would be sent
    // again. With its due time at 11:00 it is passed over and b gets its turn.
    a->m_tmDue = At(11, 0, 0);
    Select();
    EXPECT_EQ(SendList(), (std::vector<std::string>{"P,123,a", "P,456,b"}));
    EXPECT_EQ(b->m_nState, 4);
    EXPECT_EQ(c->m_nSendCount, 0);
}

// The due moment itself counts as due: -1 ms and 0 ms are dispatched, +1 ms isn't.
TEST_F(CommandDispatch, RecordIsDueWhenItsDueTimeIsNotLaterThanNow) {
    const struct {
        int nOffsetMs;
        bool bDispatched;
    } cases[] = {{-1, true}, {0, true}, {1, false}};
    for (const auto& c : cases) {
        ch->m_SendList.clear();
        TrackedCommand* p =
            AddCommand(1, "P", "123", At(10, 0, 0) + CDateTimeSpan::FromMilliseconds(c.nOffsetMs));
        Select();
        EXPECT_EQ(p->m_nState == 4, c.bDispatched) << "due offset " << c.nOffsetMs << " ms";
        // Without this a dispatched record would stay at the front in state 4 and hold back the
        // record of the next row.
        ClearCommands();
    }
}

// Only the combination of wait flag and outstanding command blocks. A dispatch sets the station's
// flag to 1, while a held record leaves it as it was.
TEST_F(CommandDispatch, WaitFlagHoldsTheRecordOnlyWhileTheStationHasACommandOutstanding) {
    const struct {
        int nWait;
        unsigned char bOutstanding;
        bool bDispatched;
    } cases[] = {{0, 1, true}, {1, 1, false}, {1, 0, true}, {0, 0, true}};
    for (const auto& c : cases) {
        CRTUState* pState = CRTUState::GetRTUState(1);
        pState->m_bCmdOutstanding = c.bOutstanding;
        TrackedCommand* p = AddCommand(1, "P", "123", At(9, 0, 0));
        p->m_nWait = c.nWait;
        Select();
        EXPECT_EQ(p->m_nState == 4, c.bDispatched)
            << "wait " << c.nWait << " outstanding " << int(c.bOutstanding);
        EXPECT_EQ(pState->m_bCmdOutstanding, c.bDispatched ? 1 : c.bOutstanding);
        ClearCommands();
    }
}

// The resend interval is in minutes and is added to the old due time, not to now: at 10:07, 10:00
// + 5 gives 10:05, already past. Without a channel definition 5 minutes are used, so the 12 in the
// last row has no effect.
TEST_F(CommandDispatch, DueTimeAdvancesFromTheOldDueTimeByTheResendInterval) {
    const struct {
        bool bDefinition;
        int nResend;
        CDateTime tmNextDue;
    } cases[] = {{true, 5, At(10, 5, 0)}, {true, 12, At(10, 12, 0)}, {false, 12, At(10, 5, 0)}};
    for (const auto& c : cases) {
        OpenChannel("", "", {}, {}, c.nResend);
        if (!c.bDefinition)
            CHostDatabase::Instance().RemoveChannel(ChannelKey());
        clock.Set(At(10, 7, 0));
        TrackedCommand* p = AddCommand(1, "P", "123", At(10, 0, 0), B("x"));
        Select();
        EXPECT_EQ(p->m_tmDue, c.tmNextDue) << "definition " << c.bDefinition << " resend " << c.nResend;
        // Unlike the due time, the queued time is the clock at the moment of dispatch.
        EXPECT_EQ(p->m_tmQueued, At(10, 7, 0));
        EXPECT_EQ(p->m_nSendCount, 1);
        // Dispatched again once the host releases it: counted again, advanced again.
        p->m_nState = 0;
        // The new due time is reached exactly, which is enough. In the rows that give 10:05 this
        // turns the clock back from 10:07.
        clock.Set(c.tmNextDue);
        Select();
        EXPECT_EQ(p->m_nSendCount, 2);
        EXPECT_EQ(p->m_tmQueued, c.tmNextDue);
    }
}

TEST_F(CommandDispatch, DispatchQueuesTheEntryAndReportsTheDescription) {
    TrackedCommand* p = AddCommand(1, "P", "123:17", At(9, 0, 0), B("a,b"));
    Select();
    // Protocol, address and encoded text are joined by commas without quoting. The text may
    // contain commas itself, so only the first two separate the fields; the address keeps its
    // ":17".
    EXPECT_EQ(SendList(), std::vector<std::string>{"P,123:17,a,b"});
    EXPECT_EQ(LinesOf(reports), std::vector<Line>{Line(2, 1, 2, "command 1")});
    EXPECT_EQ(CRTUState::GetRTUState(1)->m_bCmdOutstanding, 1);
    EXPECT_EQ(p->m_nState, 4);
    EXPECT_EQ(protocols.Live(), 0) << "the protocol object is released";
}

TEST_F(CommandDispatch, KindSixIsPreparedByTheProtocolAndReportsItsText) {
    // A start value that isn't empty, so the check for emptiness below also proves that prepare
    // was called.
    Bytes seenData = B("unset");
    uint32_t seenParam = 0;
    ProtocolScript p;
    p.encode = [](CExByteArray& d) { return ToText(ToBytes(d)); };
    // For kind 6 the protocol supplies the data and the description at dispatch. The data is
    // copied into seenData before the bytes are added, to show what the protocol was handed:
    // neither "old" nor anything else, just the parameter.
    p.prepare = [&](CExByteArray& data, uint32_t param) {
        seenData = ToBytes(data);
        seenParam = param;
        data.Add(B("xy").data(), 2);
        return std::string("prepared text");
    };
    protocols.Define("P6", p);
    TrackedCommand* cmd = AddCommand(1, "P6", "123", At(9, 0, 0), B("old"));
    cmd->m_nKind = 6;
    cmd->m_dwPrepareParam = 0xA5A5F00D;
    Select();
    EXPECT_TRUE(seenData.empty()) << "data is emptied before preparing: " << Hex(seenData);
    EXPECT_EQ(seenParam, 0xA5A5F00Du);
    EXPECT_EQ(cmd->m_strDesc, "prepared text");
    EXPECT_EQ(SendList(), std::vector<std::string>{"P6,123,xy"});
    EXPECT_EQ(LinesOf(reports), std::vector<Line>{Line(2, 1, 2, "prepared text")});
}

// When prepare adds no bytes there is nothing to send, so the record is erased during the walk and
// deleted, its text goes unreported, and the walk continues with the next record in the same call.
TEST_F(CommandDispatch, KindSixLeftEmptyIsTakenOutOfTheListAndDestroyed) {
    ProtocolScript p;
    p.prepare = [](CExByteArray&, uint32_t) { return std::string("nothing to send"); };
    protocols.Define("P6", p);
    TrackedCommand* given = AddCommand(1, "P6", "123", At(9, 0, 0), B("old"));
    given->m_nKind = 6;
    // The shared flag is copied before the call because the record is deleted in it; given must
    // not be touched after Select.
    const std::shared_ptr<bool> destroyed = given->m_pDestroyed;
    TrackedCommand* next = AddCommand(2, "P", "456", At(9, 0, 0), B("b"));
    Select();
    EXPECT_TRUE(*destroyed);
    {
        std::lock_guard<std::mutex> lock(ch->m_csCommand);
        EXPECT_EQ(ch->m_CommandList, std::list<CRTUCommand*>{next});
    }
    EXPECT_EQ(SendList(), std::vector<std::string>{"P,456,b"}) << "the walk goes on to the next record";
    EXPECT_EQ(LinesOf(reports), std::vector<Line>{Line(2, 2, 2, "command 2")});
    EXPECT_EQ(protocols.Live(), 0);
}

// An unreachable record is left exactly as it was: same state, count and due time. Unlike one in
// state 4, it doesn't hold back the records behind it, and any protocol object made on the way is
// released.
TEST_F(CommandDispatch, UnreachableRecordsAreSkippedAndTheWalkGoesOn) {
    const struct {
        const char* name;
        int nStationNo;
        const char* protocol;
    } cases[] = {{"no definition", 9, "P"}, {"no live state", 3, "P"}, {"unknown protocol", 1, "Q"}};
    AddStation(3, "S3", "P", "789");
    // Leaves station 3 defined but without a live state, for the second row.
    CHostDatabase::Instance().RemoveState(3);
    for (const auto& c : cases) {
        // The rows share one channel, so the entry and reports of the previous row are cleared
        // before the next comparison.
        ch->m_SendList.clear();
        reports.Clear();
        TrackedCommand* skipped = AddCommand(c.nStationNo, c.protocol, "999", At(9, 0, 0), B("s"));
        TrackedCommand* next = AddCommand(2, "P", "456", At(9, 0, 0), B("b"));
        Select();
        EXPECT_EQ(SendList(), std::vector<std::string>{"P,456,b"}) << c.name;
        EXPECT_EQ(next->m_nState, 4) << c.name;
        EXPECT_EQ(skipped->m_nState, 0) << c.name;
        EXPECT_EQ(skipped->m_nSendCount, 0) << c.name;
        EXPECT_EQ(skipped->m_tmDue, At(9, 0, 0)) << c.name;
        EXPECT_EQ(LinesOf(reports), std::vector<Line>{Line(2, 2, 2, "command 2")}) << c.name;
        EXPECT_EQ(protocols.Live(), 0) << c.name;
        ClearCommands();
    }
}

using SendPacing = CommandDispatch;

// The spacing is strict: 60 s after the last send nothing goes, 60.001 s after it the entry does.
// The last send time then becomes the moment of this write, not the old time plus the interval.
TEST_F(SendPacing, NextEntryGoesOutOnlyWhenMoreThanTheIntervalHasPassed) {
    ch->m_tmLastSend = At(12, 0, 0);
    ch->m_SendList.push_back("P,123,abc");
    clock.Set(At(12, 1, 0));
    ch->SendCommand();
    EXPECT_TRUE(port->m_writes.empty()) << "exactly 60 s is not enough";
    clock.Set(At(12, 1, 0, 1));
    ch->SendCommand();
    ASSERT_EQ(port->m_writes.size(), 1u);
    EXPECT_EQ(port->m_writes[0], kAbcSentence) << Hex(port->m_writes[0]);
    EXPECT_EQ(LinesOf(reports), std::vector<Line>{Line(1, 0, 2, "$TTCA,1,123,1,0,3,abc")});
    EXPECT_TRUE(SendList().empty());
    EXPECT_EQ(ch->m_tmLastSend, At(12, 1, 0, 1));
}

// Selection comes before writing inside SendCommand, so a new command needn't wait for another
// call. No earlier send is recorded here, so pacing lets the first write through at once.
TEST_F(SendPacing, CommandDispatchedInACallIsWrittenInTheSameCall) {
    AddCommand(1, "P", "123", At(10, 0, 0), B("abc"));
    ch->SendCommand();
    ASSERT_EQ(port->m_writes.size(), 1u);
    EXPECT_EQ(port->m_writes[0], kAbcSentence) << Hex(port->m_writes[0]);
    EXPECT_EQ(LinesOf(reports),
              (std::vector<Line>{Line(2, 1, 2, "command 1"), Line(1, 0, 2, "$TTCA,1,123,1,0,3,abc")}));
    EXPECT_TRUE(SendList().empty());
}

// Unlike an entry that is too long, one whose write fails stays at the front for another try. The
// attempt still sets the last send time, so the retry waits more than 60 s.
TEST_F(SendPacing, FailedWriteKeepsTheEntryAndRestartsTheInterval) {
    ch->m_SendList.push_back("P,123,abc");
    port->m_nWriteResult = 0;
    ch->SendCommand();
    EXPECT_EQ(port->m_writes.size(), 1u);
    EXPECT_EQ(SendList(), std::vector<std::string>{"P,123,abc"});
    EXPECT_EQ(reports.Texts(),
              std::vector<std::string>{FormatText(kFmtWriteFailed, 1, "$TTCA,1,123,1,0,3,abc")});
    EXPECT_EQ(ch->m_tmLastSend, At(10, 0, 0));

    port->m_nWriteResult = 1;
    clock.Set(At(10, 1, 0));
    ch->SendCommand();
    EXPECT_EQ(port->m_writes.size(), 1u) << "the failed attempt counts for the spacing";
    clock.Set(At(10, 1, 1));
    ch->SendCommand();
    ASSERT_EQ(port->m_writes.size(), 2u);
    EXPECT_EQ(port->m_writes[1], kAbcSentence) << Hex(port->m_writes[1]);
    EXPECT_TRUE(SendList().empty());
}

// Writing needs a state result of 1 and a second value of 0. Otherwise neither the entry nor the
// last send time changes, so the write can follow as soon as the port is free.
TEST_F(SendPacing, NothingIsSentUnlessThePortStateAllowsIt) {
    const struct {
        int nResult;
        unsigned nQueued;
        bool bSent;
    } cases[] = {{0, 0, false}, {1, 3, false}, {1, 0, true}};
    for (const auto& c : cases) {
        // A default time stands for no send so far. It is restored in each row so that pacing
        // never decides the outcome.
        ch->m_tmLastSend = CDateTime();
        ch->m_SendList.assign({"P,123,abc"});
        port->ClearWrites();
        port->m_nStateResult = c.nResult;
        port->m_nStateSecond = c.nQueued;
        ch->SendCommand();
        EXPECT_EQ(port->m_writes.size(), c.bSent ? 1u : 0u)
            << "state " << c.nResult << " queued " << c.nQueued;
        EXPECT_EQ(ch->m_tmLastSend, c.bSent ? At(10, 0, 0) : CDateTime());
        EXPECT_EQ(SendList().empty(), c.bSent);
    }
}

// The last send time moves only with an actual attempt. If an idle call touched it, a command
// arriving later would be delayed for no reason.
TEST_F(SendPacing, EmptySendListLeavesTheLastSendTime) {
    ch->m_tmLastSend = At(9, 0, 0);
    ch->SendCommand();
    EXPECT_EQ(ch->m_tmLastSend, At(9, 0, 0));
    EXPECT_TRUE(port->m_writes.empty());
}

TEST_F(SendPacing, EntryThatDoesNotFitTheBufferIsDroppedWithAReport) {
    // The sentence of a 1975-byte payload is exactly 2000 bytes; one byte more does not fit.
    const std::string fits = "P,123," + std::string(1975, 'a');
    const std::string tooLong = "P,123," + std::string(1976, 'a');
    // The header "$TTCA,1,123,1,0,1975," has 21 bytes and the tail 4, so 21 + 1975 + 4 = 2000. The
    // long entry stands first to show that dropping it ends the call but costs no interval: the
    // next call sends the other without the clock moving.
    ch->m_SendList.assign({tooLong, fits});
    ch->SendCommand();
    EXPECT_TRUE(port->m_writes.empty());
    EXPECT_EQ(LinesOf(reports), std::vector<Line>{Line(1, 0, 2, FormatText(kFmtEntryTooLong, "123", 1976))});
    EXPECT_EQ(SendList(), std::vector<std::string>{fits});
    EXPECT_EQ(ch->m_tmLastSend, CDateTime()) << "nothing was transmitted";
    ch->SendCommand();
    ASSERT_EQ(port->m_writes.size(), 1u) << "the next entry goes at once";
    EXPECT_EQ(port->m_writes[0].size(), 2000u);
    EXPECT_TRUE(SendList().empty());
}

// Host threads append commands under the command lock while the channel thread walks the list.
using CommandDispatchCrossThread = CommandDispatch;

// The station numbers alternate while the address counts from 0, so the final comparison sees a
// lost, doubled or reordered command by its address.
TEST_F(CommandDispatchCrossThread, CommandsAddedFromAnotherThreadAreDispatchedInOrder) {
    constexpr int kCommands = 40;
    std::thread host([&] {
        for (int i = 0; i < kCommands; ++i) {
            auto* p = new CRTUCommand;
            p->m_nStationNo = 1 + i % 2;
            p->m_strProtocol = "P";
            p->m_strAddress = std::to_string(i);
            p->m_tmDue = At(9, 0, 0);
            // The record is filled in before the lock is taken, so the lock covers just the append
            // and the channel thread can't meet a half-filled record.
            std::lock_guard<std::mutex> lock(ch->m_csCommand);
            ch->m_CommandList.push_back(p);
        }
    });
    // The channel thread dispatches; the host takes each answered command out of the list.
    for (int pass = 0; pass < 100000 && static_cast<int>(ch->m_SendList.size()) < kCommands; ++pass) {
        Select();
        std::lock_guard<std::mutex> lock(ch->m_csCommand);
        // Plays the host's part: a dispatched record at the front would otherwise hold back the
        // rest for good. Removal and deletion happen under the command lock, as the other thread
        // may be appending.
        if (!ch->m_CommandList.empty() && ch->m_CommandList.front()->m_nState == 4) {
            delete ch->m_CommandList.front();
            ch->m_CommandList.pop_front();
        }
        if (pass % 64 == 0)
            std::this_thread::yield();
    }
    host.join();
    ASSERT_EQ(static_cast<int>(ch->m_SendList.size()), kCommands);
    // These commands carry no data, so the entries end in a bare comma, as in "P,0,".
    for (int i = 0; i < kCommands; ++i) EXPECT_EQ(ch->m_SendList[i], "P," + std::to_string(i) + ",");
}

}  // namespace
