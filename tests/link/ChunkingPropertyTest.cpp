// Through the acquisition cycle: a long stream of each family gives the same dispatches, in the same order,
// whether it arrives one sentence a read or cut at random points into reads of up to 200 bytes. Station
// messages carry the family's other headers now and then; those must never act.
#include <functional>

#include "support/ReceiveTest.h"

namespace {

// Seeded generators build a sequence of sentences and note beside it what the channel must make of
// it: messages, addresses and clock settings. Run plays a list of reads into a newly opened
// channel and condenses the result into an Outcome. Check compares the run with one sentence a
// read with the generator's notes, then the randomly cut run with the first, so two equally wrong
// runs cannot pass. The last two tests drive the channel pass by pass, one with headers hidden in
// a message, one with the canned frame.
constexpr int kDataSentences = 250;
constexpr int kSplits = 30;

// A stream as the terminal would send it. Status, information, time and identity sentences are taken one a
// pass, so each keeps a read of its own; data sentences may be cut anywhere.
struct Stream {
    struct Segment {
        Bytes bytes;
        bool bOwnRead;
    };
    std::vector<Segment> segments;
    std::vector<Bytes> expected;  // messages the protocols must see, in order
    int nData = 0;
    int nLocalId = 0;
    int nBroadcastId = 0;
    int nClockSettings = 0;

    // nData counts the sentences sent, also those that must not be dispatched; acknowledgements
    // are compared with it.
    void Data(const Bytes& sentence) {
        segments.push_back({sentence, false});
        ++nData;
    }
    void Other(const Bytes& sentence) { segments.push_back({sentence, true}); }
};

// Up to 60 random bytes, possibly none; about one message in six gets a fake control sentence and
// up to three more bytes behind it. The braces evaluate left to right, so fake() draws from rng
// before the last RandomBytes.
Bytes MessageOf(std::mt19937& rng, const std::function<Bytes()>& fake) {
    Bytes m = RandomBytes(rng, static_cast<int>(rng() % 61));
    if (rng() % 6 == 0)
        m = Cat({m, fake(), RandomBytes(rng, static_cast<int>(rng() % 4))});
    return m;
}

Stream CstStream(std::mt19937& rng) {
    Stream s;
    s.nBroadcastId = 1234567;  // status sentences leave it alone
    for (int i = 0; i < kDataSentences; ++i) {
        // The first round sends a status sentence whatever the draw, so the own address is known
        // before the data starts.
        if (i == 0 || rng() % 5 == 0) {
            s.nLocalId = static_cast<int>(rng() % 1000000);
            s.Other(Tsta(static_cast<char>('0' + rng() % 3), s.nLocalId));
        }
        const Bytes m = MessageOf(rng, [] { return Tsta('9', 999999); });
        s.Data(CstCout(m));
        s.expected.push_back(m);
    }
    return s;
}

Stream CsctStream(std::mt19937& rng) {
    // Half of the senders can also be the own address, whose messages are not dispatched: with own
    // address 200, sender 200 is sent but not expected.
    const int owners[] = {100, 200, 300};
    const int senders[] = {100, 200, 300, 7, 8, 9};
    Stream s;
    for (int i = 0; i < kDataSentences; ++i) {
        if (i == 0 || rng() % 8 == 0) {
            s.nLocalId = owners[rng() % 3];
            s.nBroadcastId = owners[rng() % 3];
            // Two bytes more, so the sentence is taken in the pass that reads it.
            s.Other(Cat({Bjxx(s.nLocalId, s.nBroadcastId), B("\r\n")}));
        }
        if (rng() % 10 == 0) {
            s.Other(Sjxx(2026, 12, 22, 10, static_cast<int>(rng() % 60), 0));
            ++s.nClockSettings;
        }
        const int sender = senders[rng() % 6];
        // A fake information sentence naming the sender as the own address would stop its messages.
        const Bytes m = MessageOf(rng, [&rng, sender] {
            return rng() % 2 ? Cat({Bjxx(sender, 7), B("\r\n")}) : Sjxx(1999, 1, 1, 0, 0, 0);
        });
        s.Data(CsctCout(sender, m));
        // Judged by the address in force at this point of the stream, which is why information
        // sentences must keep their place among the data.
        if (sender != s.nLocalId)
            s.expected.push_back(m);
    }
    return s;
}

Stream RiStream(std::mt19937& rng) {
    Stream s;
    for (int i = 0; i < kDataSentences; ++i) {
        if (i == 0 || rng() % 8 == 0) {
            s.nLocalId = static_cast<int>(rng() % 0x1000000);
            s.nBroadcastId = static_cast<int>(rng() % 0x1000000);
            s.Other(Yhxx(s.nLocalId, s.nBroadcastId));
        }
        if (rng() % 10 == 0) {
            s.Other(Rqsj(2026, 12, 22, 10, static_cast<int>(rng() % 60), 0));
            ++s.nClockSettings;
        }
        const Bytes m = MessageOf(rng, [&rng] { return rng() % 2 ? Rqsj(1999, 1, 1, 0, 0, 0) : Yhxx(7, 7); });
        // About one sentence in twenty passes a length 8 bits above its message, 88 instead of 80
        // for ten bytes. It must be dropped without taking the next sentence along, so it stays
        // out of expected.
        const bool badLength = rng() % 20 == 0;
        s.Data(Txxx(s.nLocalId, static_cast<int>(rng() % 0x1000000), m, static_cast<uint8_t>(rng() % 7 == 0),
                    -1, badLength ? 8 * static_cast<int>(m.size()) + 8 : -1));
        if (!badLength)
            s.expected.push_back(m);
    }
    return s;
}

std::vector<Bytes> OneSentenceEach(const Stream& s) {
    std::vector<Bytes> reads;
    for (const auto& seg : s.segments) reads.push_back(seg.bytes);
    return reads;
}

std::vector<Bytes> RandomReads(const Stream& s, std::mt19937& rng) {
    std::vector<Bytes> reads;
    Bytes run;
    // Neighbouring data sentences are cut as one run, so a read can hold the end of one and the
    // start of the next. The run must go out before a control sentence is added, or the order
    // would change.
    const auto flush = [&] {
        for (Bytes& r : SplitRandomly(run, rng)) reads.push_back(std::move(r));
        run.clear();
    };
    for (const auto& seg : s.segments) {
        if (seg.bOwnRead) {
            flush();
            reads.push_back(seg.bytes);
        } else {
            run.insert(run.end(), seg.bytes.begin(), seg.bytes.end());
        }
    }
    flush();
    return reads;
}

struct Outcome {
    std::vector<Bytes> dispatched;
    int nAcks;
    int nLocalId;
    int nBroadcastId;
    int nClockSettings;
    bool operator==(const Outcome&) const = default;
};

class ChunkingProperty : public ReceiveTest {
protected:
    // Port, protocols and clock start over before Open, so nothing left by an earlier run is
    // counted.
    Outcome Run(const std::string& param2, const std::vector<Bytes>& reads) {
        FakeClock fresh;
        InstallClock(&fresh);
        port = std::make_shared<MemoryPort>();
        protocols.Reset();
        Open(param2);
        for (const Bytes& r : reads) Pass(r);
        // Trailing bytes let a sentence that waits for one more byte complete.
        Pass(Bytes(40, 'Z'));
        Outcome o{Dispatched(), Acks(), ch->m_nLocalId, ch->m_nBroadcastId,
                  static_cast<int>(fresh.Settings().size())};
        // The Outcome is taken first because it reads the channel. The clock is put back before
        // the return because fresh is local and must not stay installed.
        ch.reset();
        InstallClock(&clock);
        return o;
    }

    void Check(const std::string& param2, Stream (*make)(std::mt19937&), bool acknowledged) {
        for (int seed = 0; seed < kSplits; ++seed) {
            SCOPED_TRACE("seed " + std::to_string(seed));
            std::mt19937 rng(static_cast<unsigned>(seed));
            // The same generator goes on into RandomReads, so one seed fixes both the sentences
            // and the cuts.
            const Stream s = make(rng);
            const Outcome reference = Run(param2, OneSentenceEach(s));
            // A wrong count ends the test here, before two long lists are compared and printed.
            ASSERT_EQ(reference.dispatched.size(), s.expected.size());
            EXPECT_EQ(reference.dispatched, s.expected);
            EXPECT_EQ(reference.nAcks, acknowledged ? s.nData : 0);
            EXPECT_EQ(reference.nLocalId, s.nLocalId);
            EXPECT_EQ(reference.nBroadcastId, s.nBroadcastId);
            EXPECT_EQ(reference.nClockSettings, s.nClockSettings);
            const Outcome chunked = Run(param2, RandomReads(s, rng));
            // Overlaps with the next check, which prints no values when it fails.
            EXPECT_EQ(chunked.dispatched.size(), reference.dispatched.size());
            EXPECT_TRUE(chunked == reference);
        }
    }
};

TEST_F(ChunkingProperty, CstFamily) {
    Check("TYPE:0", CstStream, true);
}

TEST_F(ChunkingProperty, CstFamilyType3) {
    Check("TYPE:3", CstStream, true);
}

TEST_F(ChunkingProperty, CsctFamily) {
    // Without CHECKTIME a time sentence is reported but sets no clock, and nClockSettings would
    // not match.
    Check("TYPE:1,CHECKTIME", CsctStream, false);
}

TEST_F(ChunkingProperty, RiFamily) {
    Check("TYPE:2,CHECKTIME", RiStream, false);
}

struct HiddenCase {
    const char* name;
    std::string param2;
    Bytes message;
    std::function<Bytes(const Bytes&)> carry;
};

// The terminal's headers inside one station message, the message cut at every offset into two reads.
TEST_F(ChunkingProperty, HeadersInsideAMessageNeverActAtAnySplit) {
    const HiddenCase cases[] = {
        {"CST status", "TYPE:0,CHECKTIME", Cat({B("a"), Tsta('5', 999999), B("z")}),
         [](const Bytes& m) { return CstCout(m); }},
        {"CSCT information and time", "TYPE:1,CHECKTIME",
         Cat({B("a"), Bjxx(7, 7), B("\r\n"), Sjxx(1999, 1, 1, 0, 0, 0), B("z")}),
         [](const Bytes& m) { return CsctCout(7, m); }},
        {"RI time and identity", "TYPE:2,CHECKTIME",
         Cat({B("a"), Rqsj(1999, 1, 1, 0, 0, 0), Yhxx(7, 7), B("z")}),
         [](const Bytes& m) { return Txxx(123456, 7, m); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Bytes sentence = c.carry(c.message);
        // Both reads hold at least one byte, so a sentence of N bytes gives N - 1 cuts.
        for (size_t cut = 1; cut < sentence.size(); ++cut) {
            SCOPED_TRACE(cut);
            FakeClock fresh;
            InstallClock(&fresh);
            port = std::make_shared<MemoryPort>();
            protocols.Reset();
            Open(c.param2);
            const int local = ch->m_nLocalId;
            const int broadcast = ch->m_nBroadcastId;
            const CDateTime heard = ch->m_tmLastInfo;
            Pass(Bytes(sentence.begin(), sentence.begin() + static_cast<long>(cut)));
            Pass(Bytes(sentence.begin() + static_cast<long>(cut), sentence.end()));
            EXPECT_EQ(Dispatched(), std::vector<Bytes>{c.message});
            EXPECT_EQ(ch->m_nLocalId, local);
            EXPECT_EQ(ch->m_nBroadcastId, broadcast);
            EXPECT_EQ(ch->m_tmLastInfo, heard);
            EXPECT_TRUE(fresh.Settings().empty());
            EXPECT_TRUE(ch->m_SendList.empty());
            EXPECT_TRUE(RecvBuf().empty()) << Hex(RecvBuf());
            ch.reset();
            InstallClock(&clock);
            // Gives up at the first bad cut, leaving out the remaining cuts and cases. It stands
            // last so that the local clock is uninstalled before the return.
            if (HasFailure())
                return;
        }
    }
}

TEST_F(ChunkingProperty, CannedTerminalFrameIsRemovedByTheNextPass) {
    Open("TYPE:2");
    Pass();
    reports.Clear();
    const int local = ch->m_nLocalId;
    ch->TestGetData();
    // TestGetData has put the frame in the receive buffer; this pass has to remove it, keep the
    // new byte and leave the addresses alone.
    Pass(B("Z"));
    EXPECT_EQ(Hex(RecvBuf()), Hex(B("Z")));
    EXPECT_TRUE(reports.Lines().empty());
    EXPECT_EQ(ch->m_nLocalId, local);
    EXPECT_EQ(ch->m_nBroadcastId, 1234567);
}

}  // namespace
