// What the receive searches remember between passes changes nothing that is found: a terminal sentence or
// frame whose header forms across the gap that a removed station message leaves, a data sentence whose header
// fields come over several reads behind a sentence that goes first, and bytes put into the receive buffer
// between passes from outside the parsers.
#include "support/ReceiveTest.h"

namespace {

Bytes Head(const Bytes& b, size_t n) {
    return Bytes(b.begin(), b.begin() + static_cast<long>(n));
}
Bytes Tail(const Bytes& b, size_t n) {
    return Bytes(b.begin() + static_cast<long>(n), b.end());
}

struct MarkCase {
    const char* name;
    std::string param2;
    Bytes input;
    std::vector<Bytes> dispatched;
    int nLocalId;
    int nBroadcastId;
    size_t nClockSettings;
};

std::vector<MarkCase> Cases() {
    const Bytes tsta = Tsta('3', 222222);
    const Bytes bjxx = Cat({Bjxx(333333, 4444444), B("\r\n")});
    const Bytes sjxx = Sjxx(2026, 12, 22, 10, 5, 30);
    const Bytes yhxx = Yhxx(333333, 4444444);
    const Bytes rqsj = Rqsj(2026, 12, 22, 10, 5, 30);
    const Bytes txxx = Txxx(333333, 111, B("one"));
    return {
        {"CST status around a message",
         "TYPE:0",
         Cat({Head(tsta, 3), CstCout(B("one")), Tail(tsta, 3)}),
         {B("one")},
         222222,
         1,
         0},
        {"CSCT information around two messages",
         "TYPE:1",
         Cat({Head(bjxx, 2), CsctCout(111, B("one")), CsctCout(111, B("two")), Tail(bjxx, 2)}),
         {B("one"), B("two")},
         333333,
         4444444,
         0},
        {"CSCT time around a message",
         "TYPE:1",
         Cat({Head(sjxx, 4), CsctCout(111, B("one")), Tail(sjxx, 4)}),
         {B("one")},
         1,
         1,
         1},
        {"CSCT message behind information and time",
         "TYPE:1",
         Cat({bjxx, sjxx, CsctCout(111, B("one")), CsctCout(111, B("two"))}),
         {B("one"), B("two")},
         333333,
         4444444,
         1},
        {"RI identity around a frame",
         "TYPE:2",
         Cat({Head(yhxx, 3), txxx, Tail(yhxx, 3)}),
         {B("one")},
         333333,
         4444444,
         0},
        {"RI time around a frame", "TYPE:2", Cat({Head(rqsj, 2), txxx, Tail(rqsj, 2)}), {B("one")}, 1, 1, 1},
    };
}

class SearchMarks : public ReceiveTest {
protected:
    void Run(const MarkCase& c, const std::vector<Bytes>& reads) {
        Open(c.param2 + ",CHECKTIME");
        ch->m_nLocalId = 1;
        ch->m_nBroadcastId = 1;
        const size_t settingsBefore = SettingsOf(clock).size();
        for (const Bytes& r : reads) Pass(r);
        Pass(B("\r\n"));  // a last read, so that every search margin is passed
        EXPECT_EQ(Dispatched(), c.dispatched);
        EXPECT_EQ(ch->m_nLocalId, c.nLocalId);
        EXPECT_EQ(ch->m_nBroadcastId, c.nBroadcastId);
        EXPECT_EQ(SettingsOf(clock).size() - settingsBefore, c.nClockSettings);
        protocols.Reset();
        ch.reset();
    }
};

TEST_F(SearchMarks, WhatIsFoundDoesNotDependOnHowTheBytesCome) {
    ForEveryCaseAndReading(Cases(), [&](const auto& c, const std::vector<Bytes>& reads) { Run(c, reads); });
}

// A search that found nothing proved that only for the bytes it saw: a sentence that takes their place from
// outside the parsers is found.
TEST_F(SearchMarks, BytesReplacedBetweenPassesAreSearchedAgain) {
    Open("TYPE:0");
    Pass(Bytes(60, 'x'));
    ch->m_RecvBuf.RemoveAll();
    Append(Tsta('3', 222222));
    Pass(B("\r\n"));
    EXPECT_EQ(ch->m_nLocalId, 222222);
}

}  // namespace
