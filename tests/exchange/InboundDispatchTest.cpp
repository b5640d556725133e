// The inbound dispatch: which of the channel's protocols see a message, in which order, and what is left
// alive.
#include "host/HostDatabase.h"
#include "support/TestHost.h"

namespace {

class InboundDispatch : public ChannelTest {
protected:
    // "A:create A:decode ..." for the events of the protocols, in order.
    std::string Trace() const {
        // Events are joined by single blanks with none in front, so a trace compares with a
        // literal and an empty one means that no protocol was even created.
        std::string s;
        for (const auto& e : protocols.Events())
            s += (s.empty() ? "" : " ") + e.strProtocol + ":" + e.strWhat;
        return s;
    }
    // Runs one message through the dispatch and compares the array afterwards. The same bytes are
    // offered to protocol after protocol, so a change made for one would reach the next.
    void Offer(const Bytes& message) {
        CExByteArray a(message.data(), static_cast<int>(message.size()));
        ch->ProcessData(a);
        EXPECT_EQ(ToBytes(a), message) << "the dispatch must not change the parser's message";
    }
};

// Takes the message but hands on a frame of its own making, so HandleFrame's input can be told apart.
ProtocolScript TakesTail() {
    ProtocolScript s;
    s.decode = [](CExByteArray& in, CExByteArray&, CExByteArray& frame) {
        // A message of one byte or none leaves the frame empty, which declines it. "00 41 42 FF"
        // gives the frame "41 42 FF".
        if (in.GetSize() > 1)
            frame.Add(in.GetData() + 1, in.GetSize() - 1);
        return frame.GetSize();
    };
    return s;
}

// Fills only the spare bytes: that declines.
ProtocolScript SpareOnly() {
    ProtocolScript s;
    s.decode = [](CExByteArray& in, CExByteArray& spare, CExByteArray&) {
        spare.Add(in.GetData(), in.GetSize());
        // The result is 1 although the frame stays empty. The dispatch must go by the frame and
        // not by this value, or SpareOnly would count as a taker.
        return 1;
    };
    return s;
}

// The trace spells out a whole life for each protocol: create, decode, handle only if it took the
// message, destroy. A protocol is destroyed before the next one is created, so no two are alive at
// once.
struct DispatchCase {
    const char* name;
    std::vector<std::string> group;
    std::string trace;
};

TEST_F(InboundDispatch, OffersInListOrderUntilTheFirstTaker) {
    const DispatchCase cases[] = {
        {"empty group", {}, ""},
        {"first of two takers", {"A", "B"}, "A:create A:decode A:handle A:destroy"},
        {"spare bytes only declines",
         {"S", "A"},
         "S:create S:decode S:destroy A:create A:decode A:handle A:destroy"},
        {"unknown name skipped", {"nope", "A"}, "A:create A:decode A:handle A:destroy"},
        {"nobody takes it", {"D", "S"}, "D:create D:decode D:destroy S:create S:decode S:destroy"},
        {"decliner then taker then unused",
         {"D", "T", "A"},
         "D:create D:decode D:destroy T:create T:decode T:handle T:destroy"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        MakeChannel("TYPE:2", "", c.group);
        // All five are defined in every round, whatever the group names, so a protocol outside the
        // group that got the message would show in the trace. "nope" is left undefined on purpose.
        protocols.Define("A", TestProtocols::TakesAll());
        protocols.Define("B", TestProtocols::TakesAll());
        protocols.Define("D", TestProtocols::Declines());
        protocols.Define("S", SpareOnly());
        protocols.Define("T", TakesTail());
        Offer(B("12345"));
        EXPECT_EQ(Trace(), c.trace);
        // Decliners must be destroyed as well as takers, and an instance left over here would be a
        // leak.
        EXPECT_EQ(protocols.Live(), 0);
        // A message that nobody takes is passed over without a report.
        EXPECT_TRUE(reports.Lines().empty());
        // Empties the recorded events, so the next case's trace starts from nothing.
        protocols.Reset();
    }
}

// The channel's key is kept between messages: a channel given another number or name must read the
// definition of its new key from the next message on.
TEST_F(InboundDispatch, ARenamedOrRenumberedChannelReadsItsNewDefinition) {
    MakeChannel("TYPE:2", "", {"A"});
    // Stores a definition under the key made of number and name, pointing to a group that holds
    // one protocol. The protocol that answers then tells which definition was read.
    const auto define = [](int no, const std::string& name, const std::string& protocol) {
        CCommChannel def;
        def.m_strProtocolGroup = "group." + protocol;
        CHostDatabase::Instance().SetChannel(CCommChannel::GetName(no, name, 0), def);
        CHostDatabase::Instance().SetGroup(def.m_strProtocolGroup, {protocol});
    };
    define(kChannelNo, "BD2", "B");
    define(7, "BD2", "C");
    const struct {
        int no;
        const char* name;
        const char* trace;
    } steps[] = {
        {kChannelNo, kChannelName, "A:create A:decode A:handle A:destroy"},
        {kChannelNo, "BD2", "B:create B:decode B:handle B:destroy"},
        {7, "BD2", "C:create C:decode C:handle C:destroy"},
        {kChannelNo, kChannelName, "A:create A:decode A:handle A:destroy"},
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(std::to_string(step.no) + "/" + step.name);
        for (const char* name : {"A", "B", "C"}) protocols.Define(name, TestProtocols::TakesAll());
        // Takes effect with the next message, with no new channel opened in between.
        ch->SetChannel(step.no, step.name);
        Offer(B("12345"));
        EXPECT_EQ(Trace(), step.trace);
        protocols.Reset();
    }
}

TEST_F(InboundDispatch, HandlerGetsTheDecodedFrameAndThisChannel) {
    MakeChannel("TYPE:2", "", {"T"});
    CVRXAcqThread* seen = nullptr;
    ProtocolScript t = TakesTail();
    // Keeps the channel pointer it is given, to be compared with the fixture's channel after the
    // dispatch.
    t.handle = [&seen](CExByteArray&, CVRXAcqThread* p) {
        seen = p;
        return 1;
    };
    protocols.Define("T", t);
    Offer(FromHex("00 41 42 FF"));
    ASSERT_EQ(protocols.Events("handle").size(), 1u);
    // The frame lacks the leading 00 that decode was given, which proves that the handler gets the
    // decoded frame and not the raw message.
    EXPECT_EQ(Hex(protocols.Events("handle")[0].data), "41 42 FF");
    EXPECT_EQ(Hex(protocols.Events("decode")[0].data), "00 41 42 FF");
    EXPECT_EQ(seen, ch.get());
}

// Tells the host once the protocols have had a message, whether one took it or none did.
TEST_F(InboundDispatch, HostHearsOnceTheProtocolsHaveHadTheMessage) {
    struct Log : IChannelObserver {
        std::vector<std::string>* pSteps = nullptr;
        void OnChannelNotice(const CVRXAcqThread&, const CChannelNotice& n) override {
            // Lets other kinds of notice pass, so the steps hold just the handler's call and the
            // end of the dispatch.
            if (n.nKind == CChannelNotice::kDispatched)
                pSteps->push_back("dispatched");
        }
    };
    for (const bool bTaken : {true, false}) {
        SCOPED_TRACE(bTaken ? "taken" : "declined");
        MakeChannel("TYPE:2", "", {"T"});
        std::vector<std::string> steps;
        Log log;
        // Has to be set before the channel knows the observer, since OnChannelNotice uses the
        // pointer without a check.
        log.pSteps = &steps;
        ch->SetObserver(&log);
        ProtocolScript t = bTaken ? TakesTail() : TestProtocols::Declines();
        // The declining script gets this handler too. If it ran by mistake, "handle" would appear
        // in the steps.
        t.handle = [&steps](CExByteArray&, CVRXAcqThread*) {
            steps.push_back("handle");
            return 1;
        };
        protocols.Define("T", t);
        Offer(FromHex("00 41 42"));
        const std::vector<std::string> expected = bTaken ? std::vector<std::string>{"handle", "dispatched"}
                                                         : std::vector<std::string>{"dispatched"};
        EXPECT_EQ(steps, expected);
        // The channel outlives log, which goes at the end of the round, so the channel must let go
        // of it first.
        ch->SetObserver(nullptr);
        protocols.Reset();
    }
}

TEST_F(InboundDispatch, EmptyMessageIsOfferedLikeAnyOther) {
    MakeChannel("TYPE:2", "", {"D", "A"});
    protocols.Define("D", TestProtocols::Declines());
    protocols.Define("A", TestProtocols::TakesAll());
    Offer({});
    // TakesAll leaves the frame empty for an empty message, so both decline.
    EXPECT_EQ(Trace(), "D:create D:decode D:destroy A:create A:decode A:destroy");
    // The second decode event belongs to A. It shows that A was really called, and with no bytes.
    EXPECT_TRUE(protocols.Events("decode")[1].data.empty());
}

TEST_F(InboundDispatch, WithoutChannelDefinitionNothingIsCreated) {
    MakeChannelWithoutDefinition();
    // The group is filled although the channel has no definition to name it, so an empty event
    // list comes from the missing definition and not from an empty group.
    CHostDatabase::Instance().SetGroup("group.protocols", {"A"});
    protocols.Define("A", TestProtocols::TakesAll());
    Offer(B("x"));
    EXPECT_TRUE(protocols.Events().empty());
    EXPECT_TRUE(reports.Lines().empty());
}

// Only the channel's key is kept between messages. The group behind it may change at any time, and
// the very next message must follow the new list.
TEST_F(InboundDispatch, ReadsTheGroupAfreshForEveryMessage) {
    MakeChannel("TYPE:2", "", {"A"});
    protocols.Define("A", TestProtocols::TakesAll());
    protocols.Define("B", TestProtocols::TakesAll());
    Offer(B("1"));
    CHostDatabase::Instance().SetGroup("group.protocols", {"B"});
    Offer(B("2"));
    EXPECT_EQ(Trace(), "A:create A:decode A:handle A:destroy B:create B:decode B:handle B:destroy");
}

// The decode arrays are reused between protocols and messages: whatever one protocol, its handler or an
// earlier message left in them, every protocol gets them empty.
TEST_F(InboundDispatch, EveryProtocolDecodesIntoEmptyArrays) {
    // S leaves bytes in the spare array, E notes the sizes it finds and leaves a byte itself, and
    // A's handler adds to the frame. Without clearing, E would see "5/0" for "first", the five
    // bytes S had copied.
    MakeChannel("TYPE:2", "", {"S", "E", "A"});
    std::vector<std::string> seen;
    ProtocolScript e;
    e.decode = [&seen](CExByteArray&, CExByteArray& spare, CExByteArray& frame) {
        seen.push_back(std::to_string(spare.GetSize()) + "/" + std::to_string(frame.GetSize()));
        spare.Add(0x55);
        return 0;
    };
    ProtocolScript a = TestProtocols::TakesAll();
    a.handle = [](CExByteArray& frame, CVRXAcqThread*) {
        frame.Add(0xAA);
        return 1;
    };
    protocols.Define("S", SpareOnly());
    protocols.Define("E", e);
    protocols.Define("A", a);
    Offer(B("first"));
    Offer(B("second"));
    EXPECT_EQ(seen, (std::vector<std::string>{"0/0", "0/0"}));
    ASSERT_EQ(protocols.Events("handle").size(), 2u);
    // An exact match rules out remains of "first" and of the 0xAA that the handler added to the
    // earlier frame.
    EXPECT_EQ(protocols.Events("handle")[1].data, B("second"));
}

}  // namespace
