// The host's recorder over the in-memory store: messages and bookings, store failures, events and the
// lifecycle of commands.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>

#include "apps/host/Recorder.h"
#include "host/AcqThread.h"
#include "host/HostDatabase.h"
#include "support/MemoryStore.h"
#include "support/TestHost.h"

namespace {

using States = std::vector<std::string>;

// The declaration order matters: rec takes a reference to store and a note callback that pushes
// into notes, so both must be built before it and outlive it. Each test gets a fresh fixture, with
// its own store, clock and channel.
class RecorderTest : public ::testing::Test {
protected:
    // The fake clock goes in first, so that whatever follows already runs on test time. Station 7
    // is added because the bookings and commands below use it, and the lifecycle test looks up its
    // CRTUState.
    void SetUp() override {
        InstallClock(&clock);
        thread.SetChannel(2, "BD2");
        CHostDatabase::Instance().AddState(7);
        rec.Attach(thread, [this](const CVRXAcqThread&, int, int, int, const std::string& text) {
            shown.push_back(text);
        });
    }
    // The command list holds raw pointers, so entries a test leaves there are deleted here; relay
    // items are not, and the tests that queue them free them themselves. The clock is a member of
    // the fixture, so the installed pointer must be reset before the fixture goes away.
    void TearDown() override {
        for (CRTUCommand* c : thread.m_CommandList) delete c;
        thread.m_CommandList.clear();
        SetStationRecord(nullptr);
        InstallClock(nullptr);
    }

    // The notice only points into bytes, which is often a temporary that ends with the call. The
    // recorder therefore has to copy what it keeps: a message may be stored much later, at the
    // next notice or at the end of the pass.
    void Inbound(const std::string& bytes, const std::string& sender = "300001") {
        CChannelNotice n;
        n.nKind = CChannelNotice::kInbound;
        n.nFamily = CChannelNotice::kFamilyRi;
        n.nTermType = 2;
        n.strSender = sender;
        n.strHeader = "$TXXX";
        n.strOwnAddress = "234567";
        n.pData = reinterpret_cast<const unsigned char*>(bytes.data());
        n.nLength = static_cast<int>(bytes.size());
        rec.OnChannelNotice(thread, n);
    }
    // Books one fixed value for station 7, whatever bytes says; nothing is parsed here. The bytes
    // should equal those of the preceding Inbound, whose notice supplies the sender, header and
    // terminal type. With bAnswer the booking also counts as the reply to the station's written
    // command.
    IStationRecord::Result BookDemo(const std::string& bytes, bool bAnswer = false) {
        CBooking b;
        b.strProtocol = "DEMO";
        b.nStationNo = 7;
        b.strStationAddress = "7";
        b.bAnswer = bAnswer;
        store::ValueIn v;
        v.element = "WL";
        v.value = "012.50";
        v.observedAt = "2026-12-22 10:00:00";
        b.values.push_back(v);
        return rec.Book(thread,
                        CExByteArray(reinterpret_cast<const unsigned char*>(bytes.data()),
                                     static_cast<int>(bytes.size())),
                        b);
    }
    // Reports what became of a send-list entry. The id is the one Queue returned, or 0 for relay
    // packets, which belong to no single command.
    void Notice(int kind, uint64_t id, const std::string& reason = {}) {
        CChannelNotice n;
        n.nKind = kind;
        n.nCommandId = id;
        n.strReason = reason;
        rec.OnChannelNotice(thread, n);
    }
    // The returned id is the one found in m_nHostId of the list entry, and it ties later notices
    // to this command. The resend interval of 5 minutes is what the resend test steps its clock
    // around.
    uint64_t Queue(const std::string& text) {
        CCommandRequest r;
        r.nStationNo = 7;
        r.strProtocol = "DEMO";
        r.strAddress = "300001:0";
        r.strText = text;
        r.strDesc = "command to S7: " + text;
        r.nResendMinutes = 5;
        return rec.QueueCommand(thread, r);
    }
    // What the module and the runner do with a due record: make a send-list entry, report it, release it.
    void Dispatch(uint64_t id) {
        // The report comes before the release: the recorder first hears of the entry through
        // OnReportMsg, and OnDispatched follows once the record has left the list. Marking and
        // erasing are separate loops, so the first never changes the list it walks.
        for (CRTUCommand* c : thread.m_CommandList)
            if (c->m_nHostId == id) {
                c->m_nState = 4;
                rec.OnReportMsg(thread, kReportStation, c->m_nStationNo, kDirOutput, c->m_strDesc);
            }
        for (auto it = thread.m_CommandList.begin(); it != thread.m_CommandList.end();) {
            // Each entry in state 4 is released under the given id, so a test should have just one
            // such entry at a time. The erase call returns the next position, which is why the
            // iterator is advanced only in the other branch.
            if ((*it)->m_nState == 4) {
                delete *it;
                it = thread.m_CommandList.erase(it);
                rec.OnDispatched(thread, id);
            } else {
                ++it;
            }
        }
    }
    // Commands are stored in the order they were queued, so i counts from the test's first Queue.
    // An index past the end throws instead of reading garbage.
    std::string UidOf(size_t i = 0) { return store.commands.at(i).c.uid; }

    FakeClock clock;
    MemoryStore store;
    std::vector<std::string> notes, shown;
    CRecorder rec{store, CRecorderOptions{}, [this](const std::string& what, const std::string& text) {
                      notes.push_back(what + ": " + text);
                  }};
    CVRXAcqThread thread;
};

// The stored message joins two sources: channel, sender, header and own address come from the
// notice, protocol and station from the booking. It must be in the store as soon as Book returns,
// with no AfterPass needed.
TEST_F(RecorderTest, BookedMessageIsStoredWithItsContextAndValuesAtOnce) {
    Inbound("@DM,7,R,WL=012.50*00");
    EXPECT_EQ(BookDemo("@DM,7,R,WL=012.50*00"), IStationRecord::kDurable);
    ASSERT_EQ(store.messages.size(), 1u);
    const auto& m = store.messages[0].m;
    EXPECT_EQ(m.channelNo, 2);
    EXPECT_EQ(m.channelName, "BD2");
    EXPECT_EQ(m.terminalType, 2);
    EXPECT_EQ(m.sender, "300001");
    EXPECT_EQ(m.header, "$TXXX");
    EXPECT_EQ(m.ownAddress, "234567");
    EXPECT_EQ(m.protocol, "DEMO");
    EXPECT_EQ(m.stationNo, 7);
    EXPECT_EQ(std::string(m.bytes.begin(), m.bytes.end()), "@DM,7,R,WL=012.50*00");
    EXPECT_FALSE(m.uid.empty());
    // 2026-12-22 10:00 on the clock, in the host's zone.
    EXPECT_EQ(m.received.utcMs + m.received.offsetMin * 60000LL, 1797933600000LL);
    ASSERT_EQ(store.values.size(), 1u);
    EXPECT_EQ(store.values[0].v.value, "012.50");
    // BookDemo leaves the value's own station address unset, so this one was filled in from the
    // booking.
    EXPECT_EQ(store.values[0].v.stationAddress, "7");
    EXPECT_EQ(rec.CurrentSender(thread), "300001");
}

// A message waits in the recorder while a protocol may still book it. The kDispatched notice ends
// that wait, and it is stored with no protocol. A second notice and the end of the pass then find
// nothing waiting.
TEST_F(RecorderTest, UnbookedMessageIsStoredOnceTheProtocolsHaveHadIt) {
    Inbound("nobody's", "1");
    EXPECT_TRUE(store.messages.empty());
    CChannelNotice done;
    done.nKind = CChannelNotice::kDispatched;
    rec.OnChannelNotice(thread, done);
    ASSERT_EQ(store.messages.size(), 1u);
    EXPECT_EQ(store.messages[0].m.protocol, "");
    rec.OnChannelNotice(thread, done);
    rec.AfterPass(thread);
    EXPECT_EQ(store.messages.size(), 1u) << "nothing doubled";
}

// Here no kDispatched notice comes. The arrival of "second" pushes out "first", since only one
// message waits at a time, and AfterPass pushes out "second".
TEST_F(RecorderTest, UnbookedMessageIsStoredAtTheNextNoticeOrTheEndOfThePass) {
    Inbound("first", "1");
    EXPECT_TRUE(store.messages.empty());
    Inbound("second", "2");
    ASSERT_EQ(store.messages.size(), 1u);
    EXPECT_EQ(store.messages[0].m.protocol, "");
    rec.AfterPass(thread);
    ASSERT_EQ(store.messages.size(), 2u);
    EXPECT_EQ(std::string(store.messages[1].m.bytes.begin(), store.messages[1].m.bytes.end()), "second");
    rec.AfterPass(thread);
    EXPECT_EQ(store.messages.size(), 2u) << "nothing doubled";
}

// Four bookings give only two notes. The failure at "a" is noted and the one at "b" is not,
// because the state is unchanged; the first successful write afterwards gives the second note.
// Storing without durability changes the result of Book but adds no note.
TEST_F(RecorderTest, FailingStoreIsNotDurableAndSaidOncePerChange) {
    store.SetFailing(true);
    Inbound("a");
    EXPECT_EQ(BookDemo("a"), IStationRecord::kNotDurable);
    Inbound("b");
    EXPECT_EQ(BookDemo("b"), IStationRecord::kNotDurable);
    EXPECT_TRUE(rec.StoreFailing());
    store.SetFailing(false);
    // Kept in memory only: stored, but a station must not be told so.
    store.SetDurable(false);
    Inbound("m");
    EXPECT_EQ(BookDemo("m"), IStationRecord::kNotDurable);
    store.SetDurable(true);
    Inbound("c");
    EXPECT_EQ(BookDemo("c"), IStationRecord::kDurable);
    ASSERT_EQ(notes.size(), 2u);
    EXPECT_NE(notes[0].find("cannot write"), std::string::npos);
    EXPECT_NE(notes[1].find("again"), std::string::npos);
}

// Follows one command through its whole life. The line for the operator is held back at dispatch
// and shown on kEntryWritten, since an entry in the send list may still be dropped.
TEST_F(RecorderTest, CommandGoesFromQueuedToAnsweredAndItsLineWaitsForTheWrite) {
    const uint64_t id = Queue("PING");
    ASSERT_EQ(thread.m_CommandList.size(), 1u);
    EXPECT_EQ(thread.m_CommandList.front()->m_nHostId, id);
    ASSERT_EQ(store.commands.size(), 1u);
    EXPECT_EQ(store.commands[0].c.origin, "stdin");
    EXPECT_EQ(store.commands[0].c.channelNo, 2);

    Dispatch(id);
    EXPECT_TRUE(shown.empty()) << "not on the air yet";
    // Set by hand, so that the check below proves the written notice itself clears the flag rather
    // than the later answer.
    CRTUState::GetRTUState(7)->m_bCmdOutstanding = 1;
    Notice(CChannelNotice::kEntryWritten, id);
    EXPECT_EQ(shown, std::vector<std::string>{"command to S7: PING"});
    EXPECT_EQ(CRTUState::GetRTUState(7)->m_bCmdOutstanding, 0) << "released as soon as written";

    // The answer carries no command id. It is matched through its station: a booking for station 7
    // with bAnswer set closes the command written to that station.
    Inbound("@DM,7,A,OK PING*00");
    EXPECT_EQ(BookDemo("@DM,7,A,OK PING*00", true), IStationRecord::kDurable);
    EXPECT_EQ(store.StatesOf(UidOf()), (States{"queued", "dispatched", "written", "answered"}));
}

// The written notice arrives while the record is still in the command list, before OnDispatched.
// The recorder must put in the dispatched step itself, and must not add it again, or after
// written, when the late report comes.
TEST_F(RecorderTest, WrittenInTheSamePassStillRecordsDispatchedFirst) {
    const uint64_t id = Queue("PING");
    thread.m_CommandList.front()->m_nState = 4;
    Notice(CChannelNotice::kEntryWritten, id);
    Dispatch(id);
    EXPECT_EQ(store.StatesOf(UidOf()), (States{"queued", "dispatched", "written"}));
}

// Each round goes dispatch, written, 4 minutes with no resend, then 1 more minute to reach the
// interval of 5. After rounds 1 and 2 AfterPass puts the command back into the list, which the
// next round's assertion needs; after round 3 it records failed and the list stays empty.
TEST_F(RecorderTest, UnansweredCommandIsSentAgainThenFails) {
    const uint64_t id = Queue("PING");
    for (int attempt = 1; attempt <= 3; ++attempt) {
        ASSERT_EQ(thread.m_CommandList.size(), 1u) << attempt;
        Dispatch(id);
        Notice(CChannelNotice::kEntryWritten, id);
        clock.AdvanceSeconds(4 * 60);
        rec.AfterPass(thread);
        EXPECT_TRUE(thread.m_CommandList.empty()) << "not before the resend interval";
        clock.AdvanceSeconds(60);
        rec.AfterPass(thread);
    }
    EXPECT_TRUE(thread.m_CommandList.empty());
    // One queued step, three pairs of dispatched and written, and one failed: eight steps under a
    // single uid, so a resend continues the same command rather than storing a new one.
    const States want{"queued",  "dispatched", "written", "dispatched",
                      "written", "dispatched", "written", "failed"};
    EXPECT_EQ(store.StatesOf(UidOf()), want);
    EXPECT_EQ(store.commands[0].steps.back().reason, "no answer after 3 attempts");
}

// Three ways for a command to end as dropped, each with its own reason. The stored commands keep
// the order of queueing, so the reasons are compared by index at the end.
TEST_F(RecorderTest, DroppedCommandsSayWhy) {
    // Never dispatched within the expiry.
    Queue("LATE");
    // The edge of the expiry: at 59 minutes the command is still in the list, at 60 it is removed
    // from the list and recorded as expired.
    clock.AdvanceSeconds(59 * 60);
    rec.AfterPass(thread);
    EXPECT_EQ(thread.m_CommandList.size(), 1u);
    clock.AdvanceSeconds(60);
    rec.AfterPass(thread);
    EXPECT_TRUE(thread.m_CommandList.empty());

    // Given up by the module without an entry.
    Queue("BAD");
    // Taking the record out of the list with no report or OnDispatched is how the module gives up
    // on it. AfterPass notices that a queued id is gone from the list and records why.
    delete thread.m_CommandList.front();
    thread.m_CommandList.clear();
    rec.AfterPass(thread);

    // Dropped from the send list by its bound.
    const uint64_t id = Queue("BOUND");
    Dispatch(id);
    Notice(CChannelNotice::kEntryDropped, id, "send list full");

    ASSERT_EQ(store.commands.size(), 3u);
    const char* reasons[] = {"expired", "cannot encode", "send list full"};
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(store.commands[i].state, "dropped") << i;
        EXPECT_EQ(store.commands[i].steps.back().reason, reasons[i]) << i;
    }
}

// A host thread queues commands while the channel's passes run: a record on its way into the command list
// is not yet in it, and a pass that read the list just before it arrived must not take it for given up.
TEST_F(RecorderTest, CrossThreadCommandsQueuedDuringPassesAreNotTakenForDropped) {
    // Nothing dispatches these commands and the clock stands still, so none can expire: all 400
    // must still be in the list at the end, and a dropped one can only come from the race.
    constexpr int kCommands = 400;
    std::atomic<bool> bDone{false};
    std::thread host([&] {
        for (int i = 0; i < kCommands; ++i) Queue("C" + std::to_string(i));
        bDone = true;
    });
    while (!bDone) rec.AfterPass(thread);
    // After the join this thread alone touches the list and the store, so the checks need no lock.
    // The extra pass gives the recorder a last chance to misjudge a record that came in late.
    host.join();
    rec.AfterPass(thread);
    EXPECT_EQ(thread.m_CommandList.size(), static_cast<size_t>(kCommands));
    ASSERT_EQ(store.commands.size(), static_cast<size_t>(kCommands));
    int dropped = 0;
    for (const auto& c : store.commands) dropped += c.state == "dropped";
    EXPECT_EQ(dropped, 0) << "queued records recorded as dropped while on their way into the list";
}

// Stop is met with four things pending: ONE is still queued, TWO is written, a relay item is
// untaken and a message is unbooked. Only ONE stays open, which is the 1 that Stop returns; the
// relay item is recorded as dropped and the message is stored.
TEST_F(RecorderTest, StopKeepsCommandsNotYetWrittenOpen) {
    Queue("ONE");
    const uint64_t two = Queue("TWO");
    thread.m_CommandList.back()->m_nState = 4;
    Notice(CChannelNotice::kEntryWritten, two);
    rec.QueueRelay(thread, 0, "RELAYED", "stdin");
    Inbound("unbooked");
    EXPECT_EQ(rec.Stop(thread), 1);
    EXPECT_EQ(store.messages.size(), 1u);
    const auto open = store.OpenCommands();
    ASSERT_EQ(open.size(), 1u);
    EXPECT_EQ(open[0].c.text, "ONE");
    EXPECT_TRUE(store.commands[2].c.relay);
    EXPECT_EQ(store.commands[2].state, "dropped");
    for (CRelayData* d : thread.m_RelayDataList) delete d;
    thread.m_RelayDataList.clear();
}

// A relay item is dispatched when a relay pass takes it and written once every packet of that pass is.
TEST_F(RecorderTest, RelayItemsAreWrittenWithTheLastPacketOfTheirPass) {
    // Both rounds share one store, so k marks where this round's command will be. The rounds
    // differ only in the fate of the second packet.
    for (const bool bDrop : {false, true}) {
        SCOPED_TRACE(bDrop ? "a packet dropped" : "all packets written");
        const size_t k = store.commands.size();
        rec.QueueRelay(thread, 0, "RELAYED", "stdin");
        rec.AfterPass(thread);
        ASSERT_EQ(store.commands.size(), k + 1);
        // The item is still in the relay list, so this pass must leave it queued. It counts as
        // taken only once the list no longer holds it.
        EXPECT_EQ(store.commands[k].state, "queued") << "not taken yet";
        // The relay pass: two packets queued, the data consumed.
        rec.OnReportMsg(thread, kReportStation, 0, kDirRelay, "relay packet 1");
        rec.OnReportMsg(thread, kReportStation, 0, kDirRelay, "relay packet 2");
        for (CRelayData* d : thread.m_RelayDataList) delete d;
        thread.m_RelayDataList.clear();
        rec.AfterPass(thread);
        EXPECT_EQ(store.commands[k].state, "dispatched");
        // Two relay reports mean two packets to wait for. The first notice leaves one, so the
        // state stays; the second brings the count to none and decides between written and
        // dropped.
        Notice(CChannelNotice::kEntryWritten, 0);
        EXPECT_EQ(store.commands[k].state, "dispatched") << "one packet is still waiting";
        Notice(bDrop ? CChannelNotice::kEntryDropped : CChannelNotice::kEntryWritten, 0, "send list full");
        EXPECT_EQ(store.commands[k].state, bDrop ? "dropped" : "written");
        if (bDrop) {
            EXPECT_EQ(store.commands[k].steps.back().reason, "send list full");
        }
    }
}

// Each call below should yield one event, apart from the repeated identity report. The order of
// the calls is the order of the expected kinds, and the details are checked by index from 4 on.
TEST_F(RecorderTest, ChannelEventsFromReportsAndTheClock) {
    rec.OnReportChState(thread, 0);
    rec.OnReportChState(thread, 1);
    rec.OnPortChange(thread, false, false, "/dev/ttyUSB0", "unplugged");
    rec.OnPortChange(thread, true, true, "/dev/ttyUSB0", "");
    // Own and broadcast address as a type-1 terminal reports them, twice: one event.
    const std::string info =
        "\xB1\xBE\xBB\xFA"
        "ID: 234567 \xCD\xA8\xB2\xA5"
        "ID: 345678";
    EXPECT_TRUE(rec.OnReportMsg(thread, kReportChannel, 0, kDirInput, info));
    rec.OnReportMsg(thread, kReportChannel, 0, kDirInput, info);
    // The literal is split before the 4 because a hex escape takes in every hex digit that
    // follows; joined, the digit would become part of the escape. The 4 comes back as the beam
    // number.
    rec.OnReportMsg(thread, kReportChannel, 0, kDirInput,
                    "\xCE\xC0\xD0\xC7\xB2\xA8\xCA\xF8\xB8\xC4\xB1\xE4\xCE\xAA"
                    "4");
    rec.OnReportMsg(thread, kReportStation, 0, kDirOutput, "broadcast: heard stations: 0 5");
    // The recording clock wraps the fake one: setting the time must reach the wrapped clock, seen
    // in its one entry in Settings, and also leave an event.
    CRecordingClock recClock(clock, rec);
    CSystemTime st;
    st.wYear = 2026;
    st.wMonth = 12;
    st.wDay = 22;
    st.wHour = 10;
    recClock.SetLocalTime(st);
    EXPECT_EQ(clock.Settings().size(), 1u);

    std::vector<std::string> kinds;
    for (const auto& e : store.events) kinds.push_back(e.e.kind);
    EXPECT_EQ(kinds, (States{"down", "up", "port_closed", "port_reopened", "identity", "identity",
                             "broadcast", "clock"}));
    EXPECT_EQ(store.events[4].e.detail, "{\"own\":\"234567\",\"broadcast\":\"345678\"}");
    EXPECT_EQ(store.events[5].e.detail, "{\"beam\":4}");
    EXPECT_EQ(store.events[6].e.detail, "{\"heard\":[0,5]}");
    EXPECT_EQ(store.events[7].e.text, "computer clock set to 2026-12-22 10:00:00");
    // This includes the clock event, although SetLocalTime is given no channel.
    for (const auto& e : store.events) EXPECT_EQ(e.e.channelNo, 2) << e.e.kind;
    EXPECT_TRUE(store.lines.empty()) << "report lines only with --log-to-store";
}

// The recorder is built without a note callback and never attached to the thread, so this path
// must not depend on either. The ten bytes of the report come out as fifteen, since the store
// takes text in UTF-8.
TEST(RecorderLog, ReportLinesGoToTheStoreWhenAsked) {
    MemoryStore store;
    CRecorderOptions opt;
    opt.bLogToStore = true;
    CRecorder rec(store, opt, nullptr);
    CVRXAcqThread thread;
    rec.OnReportMsg(thread, kReportChannel, 0, kDirInput, "\xB5\xE7\xCE\xC4\xB3\xA4\xB6\xC8\xB4\xED");
    ASSERT_EQ(store.lines.size(), 1u);
    EXPECT_EQ(store.lines[0].text, "\xE7\x94\xB5\xE6\x96\x87\xE9\x95\xBF\xE5\xBA\xA6\xE9\x94\x99");  // UTF-8
}

}  // namespace
