// Resynchronisation after line faults: a sentence or frame that a fault broke is not dispatched and does
// not take the next one with it, and the terminal values carried in a station's message bytes never take
// effect, whether the input comes whole, split at every offset or a byte at a time.
#include "core/GbkTexts.h"
#include "core/TextUtil.h"
#include "support/ReceiveTest.h"

namespace {

constexpr int kOwn = 654321;
constexpr int kBroadcast = 1234567;
constexpr int kForged = 999999;

Bytes Cut(const Bytes& b, size_t n) {
    return Bytes(b.begin(), b.begin() + static_cast<long>(n));
}

struct ResyncCase {
    const char* name;
    std::string param2;
    Bytes input;
    std::vector<Bytes> dispatched;
};

class Resync : public ReceiveTest {
protected:
    void Run(const ResyncCase& c, const std::vector<Bytes>& reads) {
        Open(c.param2 + ",CHECKTIME");
        ch->m_nLocalId = kOwn;
        ch->m_nBroadcastId = kBroadcast;
        ch->m_nBeam = 3;
        for (const Bytes& r : reads) Pass(r);
        Pass(B("\r\n"));  // a last read, so that every search margin is passed
        EXPECT_EQ(Dispatched(), c.dispatched);
        EXPECT_EQ(ch->m_nLocalId, kOwn);
        EXPECT_EQ(ch->m_nBroadcastId, kBroadcast);
        EXPECT_EQ(ch->m_nBeam, 3);
        EXPECT_TRUE(SettingsOf(clock).empty()) << "a station's bytes set the clock";
        protocols.Reset();
        ch.reset();
    }
};

// A station message that carries the family's terminal sentences with forged values.
Bytes ForgedCst() {
    return Cat({B("rain "), Tsta('9', kForged), B(" end")});
}
Bytes ForgedCsct() {
    return Cat({B("rain "), Bjxx(kForged, kForged), Sjxx(2099, 1, 1, 0, 0, 0), B(" end")});
}
Bytes ForgedRi() {
    return Cat({B("rain "), Yhxx(kForged, kForged), Rqsj(2099, 1, 1, 0, 0, 0), B(" end")});
}

// A frame that a fault cut short, whose checksum byte (taken from the head of next, behind it) verifies by
// chance: its message's first byte is chosen to make it so.
Bytes CutVerifyingByChance(const Bytes& next) {
    for (int f = 0; f < 256; ++f) {
        const Bytes whole =
            Txxx(kOwn, 111, Cat({Bytes{static_cast<uint8_t>(f)}, B("cut short by the line")}));
        const Bytes cut = Cut(whole, 30);
        const Bytes seen = Cut(Cat({cut, next}), whole.size());
        if (kit::Xor(seen, 0, seen.size() - 1) == seen.back())
            return cut;
    }
    ADD_FAILURE() << "no first byte makes the cut frame verify";
    return {};
}

// A frame that lost its last two bytes to a fault and whose length takes in the head of next, "$T", which
// verifies by chance: its message's first byte is chosen to make it so.
Bytes TwoShortVerifyingByChance() {
    for (int f = 0; f < 256; ++f) {
        const Bytes whole = Txxx(kOwn, 111, Cat({Bytes{static_cast<uint8_t>(f)}, B("two bytes short")}));
        const Bytes seen = Cat({Cut(whole, whole.size() - 2), B("$T")});
        if (kit::Xor(seen, 0, seen.size() - 1) == seen.back())
            return Cut(whole, whole.size() - 2);
    }
    ADD_FAILURE() << "no first byte makes the cut frame verify";
    return {};
}

// A frame that a fault cut short after its fixed fields, so that next lies whole inside its length and
// its bit length is next's bytes; what follows next holds its checksum byte, which verifies by chance: a
// byte of its fixed fields is chosen to make it so.
Bytes CutAroundNextVerifyingByChance(const Bytes& next, const Bytes& after) {
    for (int f = 0; f < 256; ++f) {
        Bytes cut = Cut(Txxx(kOwn, 111, Bytes(static_cast<size_t>(next.size()) + 5, 'x')), 16);
        cut[15] = static_cast<uint8_t>(f);
        const Bytes seen = Cut(Cat({cut, next, after}), next.size() + 5 + kTxxxOverhead);
        if (kit::Xor(seen, 0, seen.size() - 1) == seen.back())
            return cut;
    }
    ADD_FAILURE() << "no byte makes the cut frame verify";
    return {};
}

// A frame whose length field a fault raised, so that next lies whole inside it. When it completes, junk
// follows next whose byte at the frame's new end matches the frame's checksum, as by chance; otherwise the
// frame reaches past every byte that comes.
Bytes RaisedLengthAround(const Bytes& next, bool bCompletes) {
    Bytes raised = Txxx(kOwn, 111, B("its length raised by the line"));
    const size_t length = raised.size() + next.size() + (bCompletes ? 12 : 300);
    raised[kTxxxLength] = static_cast<uint8_t>(length >> 8);
    raised[kTxxxLength + 1] = static_cast<uint8_t>(length);
    if (!bCompletes)
        return Cat({raised, next});
    Bytes stream = Cat({raised, next, Bytes(11, 'j')});
    stream.push_back(kit::Xor(stream));
    return stream;
}

// A frame with one bit flipped whose message carries a time frame; without that time frame, and with the
// head of next in its place, it would verify: the year is chosen to make it so.
Bytes FlippedVerifyingWithoutItsTimeFrame(const Bytes& next) {
    for (int y = 0x0700; y < 0x0800; ++y) {
        const Bytes time = Rqsj(y, 1, 1, 0, 0, 0);
        Bytes flipped = Txxx(kOwn, 111, Cat({B("x"), time, B(" end")}));
        flipped[kTxxxMessage] ^= 0x01;
        Bytes seen = flipped;
        seen.erase(seen.begin() + kTxxxMessage + 1, seen.begin() + kTxxxMessage + 1 + kRqsjBytes);
        seen = Cut(Cat({seen, next}), flipped.size());
        if (kit::Xor(seen, 0, seen.size() - 1) == seen.back())
            return flipped;
    }
    ADD_FAILURE() << "no year makes the shortened frame verify";
    return {};
}

// A damaged "$COUT" whose message carries a forged status, between enough status sentences that the trim
// drops the damaged header while the forged status stays in the buffer.
Bytes CstPileAroundADamagedHeader() {
    Bytes damaged = CstCout(ForgedCst());
    damaged[3] ^= 0x40;
    const Bytes status = Tsta('3', kOwn, 42);
    return Cat({status, damaged, status, status, status, status});
}

std::vector<ResyncCase> Cases() {
    const Bytes cst = CstCout(B("first message"));
    const Bytes cstForged = CstCout(ForgedCst());
    const Bytes csct = CsctCout(111, B("first message"));
    const Bytes csctForged = CsctCout(111, ForgedCsct());
    const Bytes ri = Txxx(kOwn, 111, B("first message"));
    const Bytes riForged = Txxx(kOwn, 111, ForgedRi());
    Bytes cstFlipped = cst;
    cstFlipped[35] ^= 0x10;
    const Bytes time = Rqsj(2026, 1, 1, 0, 0, 0);
    const Bytes identity = Yhxx(kOwn, kBroadcast);
    Bytes riFlipped = ri;
    riFlipped[25] ^= 0x01;
    return {
        {"CST cut in its message", "TYPE:0", Cat({Cut(cst, 40), cstForged}), {ForgedCst()}},
        {"CST cut in its header", "TYPE:0", Cat({Cut(cst, 12), cstForged}), {ForgedCst()}},
        {"CST bit flip", "TYPE:0", Cat({cstFlipped, cstForged}), {ForgedCst()}},
        {"CST huge length", "TYPE:0", Cat({CstCout(B("x"), "5000"), cstForged}), {ForgedCst()}},
        {"CST cut status", "TYPE:0", Cat({Cut(Tsta('3', kOwn), 20), cstForged}), {ForgedCst()}},
        {"CST damaged header trimmed away", "TYPE:0", CstPileAroundADamagedHeader(), {}},
        {"type 3 cut in its message", "TYPE:3", Cat({Cut(cst, 40), cstForged}), {ForgedCst()}},
        {"CSCT cut in its header", "TYPE:1", Cat({Cut(csct, 12), csctForged}), {ForgedCsct()}},
        {"CSCT cut in its closing bytes",
         "TYPE:1",
         Cat({Cut(csct, csct.size() - 6), csctForged}),
         {ForgedCsct()}},
        {"CSCT cut in its last closing bytes",
         "TYPE:1",
         Cat({Cut(csct, csct.size() - 2), csctForged}),
         {ForgedCsct()}},
        {"CSCT huge length", "TYPE:1", Cat({CsctCout(111, B("x"), "5000"), csctForged}), {ForgedCsct()}},
        {"CSCT cut information",
         "TYPE:1",
         Cat({Cut(Bjxx(kOwn, kBroadcast), 12), csctForged}),
         {ForgedCsct()}},
        {"CSCT cut time", "TYPE:1", Cat({Cut(Sjxx(2026, 1, 1, 0, 0, 0), 15), csctForged}), {ForgedCsct()}},
        {"RI cut in its message", "TYPE:2", Cat({Cut(ri, 25), riForged}), {ForgedRi()}},
        {"RI cut in its header", "TYPE:2", Cat({Cut(ri, 9), riForged}), {ForgedRi()}},
        {"RI cut right after its header", "TYPE:2", Cat({Cut(ri, 5), riForged}), {ForgedRi()}},
        {"RI length too short for its fields",
         "TYPE:2",
         Cat({B("$TXXX"), Bytes{0x00, 0x0E}, riForged}),
         {ForgedRi()}},
        {"RI cut, verifying by chance",
         "TYPE:2",
         Cat({CutVerifyingByChance(riForged), riForged}),
         {ForgedRi()}},
        {"RI cut, verifying by chance with the next header's first bytes",
         "TYPE:2",
         Cat({TwoShortVerifyingByChance(), riForged}),
         {ForgedRi()}},
        {"RI cut, verifying by chance, with the next frame whole inside it",
         "TYPE:2",
         Cat({CutAroundNextVerifyingByChance(riForged, identity), riForged, identity}),
         {ForgedRi()}},
        {"RI length raised, verifying by chance, with the next frame whole inside it",
         "TYPE:2",
         RaisedLengthAround(riForged, true),
         {ForgedRi()}},
        {"RI length raised past every byte that comes, with the next frame whole inside it",
         "TYPE:2",
         RaisedLengthAround(riForged, false),
         {ForgedRi()}},
        {"RI bit flip, verifying by chance once its time frame is gone",
         "TYPE:2",
         Cat({FlippedVerifyingWithoutItsTimeFrame(Cat({time, riForged})), time, riForged}),
         {ForgedRi()}},
        {"RI bit flip", "TYPE:2", Cat({riFlipped, riForged}), {ForgedRi()}},
        {"RI huge length", "TYPE:2", Cat({Txxx(kOwn, 111, B("x"), 0, 5000), riForged}), {ForgedRi()}},
        {"RI cut identity", "TYPE:2", Cat({Cut(Yhxx(kOwn, kBroadcast), 14), riForged}), {ForgedRi()}},
        {"RI cut time", "TYPE:2", Cat({Cut(Rqsj(2026, 1, 1, 0, 0, 0), 7), riForged}), {ForgedRi()}},
    };
}

TEST_F(Resync, NextMessageSurvivesAndForgedValuesDoNotTakeEffect) {
    ForEveryCaseAndReading(Cases(), [&](const auto& c, const std::vector<Bytes>& reads) { Run(c, reads); });
}

}  // namespace

namespace {

// A CSCT sentence cut inside its message cannot be told from a whole one, so the splice is dispatched; but
// the bytes it leaves behind are not taken as the terminal's.
TEST_F(Resync, CsctCutInsideTheMessageLeavesNoForgedValue) {
    const Bytes cut = CsctCout(111, B("a message the line cut short"));
    const Bytes stream =
        Cat({Cut(cut, cut.size() - 20), CsctCout(111, ForgedCsct()), CsctCout(111, B("next"))});
    for (size_t at = 1; at < stream.size(); ++at) {
        SCOPED_TRACE(::testing::Message() << "split at " << at);
        Open("TYPE:1,CHECKTIME");
        ch->m_nLocalId = kOwn;
        ch->m_nBroadcastId = kBroadcast;
        Pass(Cut(stream, at));
        Pass(Bytes(stream.begin() + static_cast<long>(at), stream.end()));
        Pass(B("\r\n"));
        EXPECT_EQ(Dispatched().back(), B("next"));
        EXPECT_EQ(ch->m_nLocalId, kOwn);
        EXPECT_EQ(ch->m_nBroadcastId, kBroadcast);
        EXPECT_TRUE(SettingsOf(clock).empty());
        protocols.Reset();
        ch.reset();
        if (HasFailure())
            return;
    }
}

// A terminal that leaves the checksum byte unfilled is reported once and works on unchecked.
TEST_F(Resync, UnfilledChecksumsAreGivenUpAfterThreeFailures) {
    struct {
        const char* name;
        std::string param2;
        Bytes (*sentence)(int i);
        size_t checksumFromEnd;  // where the checksum byte sits, counted from the end
    } const cases[] = {
        {"CST tail", "TYPE:0", [](int i) { return CstCout(B("m" + std::to_string(i))); }, 3},
        {"RI frame", "TYPE:2", [](int i) { return Txxx(kOwn, 111, B("m" + std::to_string(i))); }, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Open(c.param2);
        for (int i = 0; i < 5; ++i) {
            Bytes s = c.sentence(i);
            s[s.size() - c.checksumFromEnd] ^= 0x5A;
            Pass(s);
        }
        Pass(B("\r\n"));
        // The first two are refused as broken, the third shows the terminal does not fill the byte.
        EXPECT_EQ(Dispatched(), (std::vector<Bytes>{B("m2"), B("m3"), B("m4")}));
        int givenUp = 0;
        for (const std::string& t : reports.Texts())
            givenUp += t.rfind(FormatText(kFmtChecksumNotFilled, ""), 0) == 0;
        EXPECT_EQ(givenUp, 1);
        protocols.Reset();
        ch.reset();
        reports.Clear();
    }
}

// Once a checksum has verified, a failing one is a fault however often it comes.
TEST_F(Resync, AVerifiedTerminalKeepsBeingChecked) {
    Open("TYPE:2");
    Pass(Txxx(kOwn, 111, B("good")));
    for (int i = 0; i < 5; ++i) {
        Bytes s = Txxx(kOwn, 111, B("bad"));
        s.back() ^= 0x01;
        Pass(s);
    }
    Pass(B("\r\n"));
    EXPECT_EQ(Dispatched(), std::vector<Bytes>{B("good")});
}

// The trim keeps a sentence that can still complete, up to the largest one the family carries.
TEST_F(Resync, TheLargestMessageSurvivesSmallReads) {
    std::mt19937 rng(7);
    for (const std::string param2 : {"TYPE:0", "TYPE:1", "TYPE:2"}) {
        SCOPED_TRACE(param2);
        Open(param2);
        const Bytes message = RandomBytes(rng, 1023);
        const Bytes s = param2 == "TYPE:0"   ? CstCout(message)
                        : param2 == "TYPE:1" ? CsctCout(111, message)
                                             : Txxx(kOwn, 111, message);
        for (const Bytes& r : SplitRandomly(Cat({s, s}), rng, 64)) Pass(r);
        Pass(B("\r\n"));
        EXPECT_EQ(Dispatched(), (std::vector<Bytes>{message, message}));
        EXPECT_LE(ch->m_RecvBuf.GetSize(), kRecvBufMax);
        protocols.Reset();
        ch.reset();
    }
}

// A half sentence from before a hang-up does not swallow the first one after the port reopens.
TEST_F(Resync, TheBufferStartsEmptyWhenThePortReopens) {
    Open("TYPE:0");
    const Bytes s = CstCout(B("after"));
    Pass(Cut(CstCout(B("before the hang-up")), 30));
    port->Close();
    ch->m_hComm = -1;
    Pass(s);
    Pass(B("\r\n"));
    EXPECT_EQ(Dispatched(), std::vector<Bytes>{B("after")});
}

}  // namespace
