// The simulated terminal: what it accepts from the host per family, and how its card and stations behave.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "PtyFixture.h"
#include "apps/sim/TerminalSim.h"
#include "host/builtin/DemoFormat.h"

namespace {

// Appends a comma, the XOR of everything so far including that comma, then CR LF. "$QSTA,0" has 7
// bytes and becomes 11, with 03 as its checksum.
std::string TextTail(std::string s) {
    s += ',';
    unsigned char x = 0;
    for (unsigned char c : s) x ^= c;
    return s + static_cast<char>(x) + "\r\n";
}
// The shorter tail: one XOR byte, with no comma and no line end. "$QSTA,0" becomes 8 bytes ending
// in 2F.
std::string ChecksumTail(std::string s) {
    unsigned char x = 0;
    for (unsigned char c : s) x ^= c;
    return s + static_cast<char>(x);
}
// Writes the low n bytes of v, highest first, and drops any higher ones. Be(300001, 3) gives 04 93
// E1.
std::string Be(unsigned v, int n) {
    std::string s;
    for (int i = n - 1; i >= 0; --i) s += static_cast<char>(v >> (8 * i));
    return s;
}
// A $TXSQ data frame as the host writes it.
std::string Txsq(unsigned local, unsigned dest, unsigned seq, const std::string& payload) {
    // The length counts the whole frame: 16 bytes of header, 7 before the payload, the payload and
    // two checksums, so "HELLO" gives 30. The second size is in bits and covers the block with its
    // own checksum: 5 * 8 + 64 = 104 bits, or 13 bytes.
    std::string f = "$TXSQ" + Be(static_cast<unsigned>(payload.size() + 25), 2) + Be(local, 3) + "\x46" +
                    Be(dest, 3) + Be(static_cast<unsigned>(payload.size() * 8 + 64), 2);
    // The explicit length 3 is needed because the literal starts with zero bytes; without it the
    // string would end up empty and the frame too short.
    std::string block = "\xD1" + Be(seq, 3) + std::string("\x00\x00\x01", 3) + payload;
    // The inner checksum covers the block alone. The outer one, added by ChecksumTail, covers the
    // header, the block and the inner checksum.
    unsigned char x = 0;
    for (unsigned char c : block) x ^= c;
    return ChecksumTail(f + block + static_cast<char>(x));
}

// Changes the lowest bit of one byte in a copy. An XOR checksum then changes in the same bit, so
// flipping the tail as well makes the outer check fit again and leaves the inner one to find the
// damage.
std::string Flip(std::string s, size_t at) {
    s[at] = static_cast<char>(s[at] ^ 0x01);
    return s;
}

}  // namespace

TEST(TerminalSim, ReadsWhatTheHostSendsAndRejectsBadTails) {
    // The payload contains CR LF on purpose: the reader has to go by the length field, 5, and not
    // stop at the first line end.
    const std::string ttca0 = TextTail("$TTCA,1,300001:0,1,0,5,HE\r\nL");
    // Here the payload "a,b" contains the separator, so splitting the sentence at every comma
    // would cut it short.
    const std::string ttca1 = TextTail("$TTCA,7,1,300002,1,0,3,a,b");
    // The payload starts at byte 23, after 16 header and 7 block bytes. The case that flips byte
    // 24 therefore turns the E of "HELLO" into a D.
    const std::string txsq = Txsq(234567, 300001, 1, "HELLO");
    struct Case {
        const char* name;
        int type;
        // A std::string, since binary messages hold zero bytes. The identity query is built with
        // an explicit length of 15 for that reason.
        std::string in;
        CSimInput::Kind kind;
        // How many bytes the reader reports as used. It is 0 while input is incomplete, so that
        // more can be awaited, and the bytes to skip for junk: 2 for "xy$QSTA".
        size_t length;
        int dest;
        std::string payload;
    } cases[] = {
        {"type-0 data sentence", 0, ttca0, CSimInput::Data, ttca0.size(), 300001, "HE\r\nL"},
        {"type-1 data sentence", 1, ttca1, CSimInput::Data, ttca1.size(), 300002, "a,b"},
        {"data frame", 2, txsq, CSimInput::Data, txsq.size(), 300001, "HELLO"},
        {"type-3 data frame", 3, txsq, CSimInput::Data, txsq.size(), 300001, "HELLO"},
        {"type-0 status query", 0, TextTail("$QSTA,0"), CSimInput::StatusQuery, 11, 0, ""},
        {"type-3 status query", 3, ChecksumTail("$QSTA,0"), CSimInput::StatusQuery, 8, 0, ""},
        {"type-3 acknowledgement", 3, ChecksumTail("$COSS,1"), CSimInput::Ack, 8, 0, ""},
        {"information query", 1, TextTail("$HQYH,0,0"), CSimInput::InfoQuery, 13, 0, ""},
        {"time query", 1, TextTail("$HQSJ,0"), CSimInput::TimeQuery, 11, 0, ""},
        {"identity query", 2, ChecksumTail(std::string("$YHZL\x00\x10\x00\x00\x00#HQBJ", 15)),
         CSimInput::IdentityQuery, 16, 0, ""},
        {"data sentence checksum", 0, Flip(ttca0, ttca0.size() - 3), CSimInput::BadTail, ttca0.size(), 0, ""},
        {"frame tail", 2, Flip(txsq, txsq.size() - 1), CSimInput::BadTail, txsq.size(), 0, ""},
        {"message checksum", 2, Flip(Flip(txsq, txsq.size() - 2), txsq.size() - 1), CSimInput::BadTail,
         txsq.size(), 0, ""},
        {"payload changed", 2, Flip(Flip(txsq, 24), txsq.size() - 1), CSimInput::BadTail, txsq.size(), 0, ""},
        {"type-0 tail on type 3", 3, TextTail("$QSTA,0"), CSimInput::BadTail, 7, 0, ""},
        {"incomplete frame", 2, txsq.substr(0, 20), CSimInput::Incomplete, 0, 0, ""},
        {"incomplete sentence", 1, ttca1.substr(0, ttca1.size() - 1), CSimInput::Incomplete, 0, 0, ""},
        {"bytes before a sentence", 0, "xy$QSTA", CSimInput::Junk, 2, 0, ""},
        {"frame on a text terminal", 1, txsq, CSimInput::Junk, 1, 0, ""},
    };
    for (const auto& c : cases) {
        const CSimInput r =
            ReadHostInput(c.type, reinterpret_cast<const unsigned char*>(c.in.data()), c.in.size());
        EXPECT_EQ(r.eKind, c.kind) << c.name << ": " << HexOf(c.in);
        EXPECT_EQ(r.nLength, c.length) << c.name;
        // Destination and payload mean something for data only; the other rows hold fillers that
        // are not compared.
        if (c.kind == CSimInput::Data) {
            EXPECT_EQ(r.nDest, c.dest) << c.name;
            EXPECT_EQ(r.strPayload, c.payload) << c.name;
        }
    }
}

TEST(TerminalSim, CardRefusesMessagesInsideItsIntervalAndStationsAnswerCommands) {
    CSimOptions opt;
    opt.nType = 2;
    // Together with the feeding times below this sets up the refusal: 4.9 falls inside the five
    // seconds, 5.1 outside.
    opt.dSendInterval = 5;
    opt.strProtocol = "DEMO";
    opt.dFirstReport = 1000;  // no reports in this test
    opt.dTimePeriod = 0;
    std::vector<std::string> log;
    // The callback writes to log by reference, so log has to be declared first and outlive the
    // simulator.
    CTerminalSim sim(
        opt, [&](const std::string& what, const std::string& text) { log.push_back(what + " " + text); });
    // Every later time is an offset from this one instant, so the test never sleeps and does not
    // depend on the speed of the machine.
    const auto t0 = CTerminalSim::Clock::now();
    auto feed = [&](const std::string& s, double at) {
        sim.OnInput(reinterpret_cast<const unsigned char*>(s.data()), s.size(),
                    t0 + std::chrono::duration_cast<CTerminalSim::Clock::duration>(
                             std::chrono::duration<double>(at)));
    };
    feed(Txsq(234567, opt.nFirstStationAddress, 1, "OPEN"), 0);
    feed(Txsq(234567, opt.nFirstStationAddress + 1, 2, "SHUT"), 4.9);
    // This comes 5.1 seconds after the accepted message but only 0.2 after the refused one. Its
    // acceptance shows that a refusal does not restart the interval.
    feed(Txsq(234567, opt.nBroadcastId, 3, std::string(40, '\xFF')), 5.1);
    // Checked first because the lines below index the log directly.
    ASSERT_EQ(log.size(), 3u);
    EXPECT_EQ(log[0], "recv station 1: command \"OPEN\"");
    EXPECT_EQ(log[1].rfind("refuse refused message to 300002", 0), 0u) << log[1];
    EXPECT_EQ(log[2], "recv broadcast to all stations: heard stations: none");

    // The answer comes a second later, from the station's address, in a message frame.
    sim.OnTick(t0 + std::chrono::milliseconds(900));
    EXPECT_EQ(sim.TakeOutput(), "");
    sim.OnTick(t0 + std::chrono::milliseconds(1100));
    // The expected frame is built by the simulator itself, so this checks who answers, with what
    // and when, but not the frame's layout.
    EXPECT_EQ(
        HexOf(sim.TakeOutput()),
        HexOf(sim.MessageFromSatellite(opt.nFirstStationAddress, FormatDemoMessage({1, 'A', "OK OPEN"}))));
}

TEST(TerminalSim, StatusSentencePutsBeamAndOwnAddressWhereTheHostReadsThem) {
    CSimOptions opt;
    opt.nType = 0;
    opt.nOwnId = 234567;
    opt.nBeam = 4;
    CTerminalSim sim(opt, [](const std::string&, const std::string&) {});
    const std::string s = sim.StatusSentence();
    // The positions read below need this length; substr throws when its start lies past the end.
    ASSERT_GE(s.size(), 41u);
    EXPECT_EQ(s.substr(0, 5), "$TSTA");
    // The beam is a single digit at offset 10, and the terminal's own address takes six characters
    // from offset 20. Moving either would make the host read the wrong field.
    EXPECT_EQ(s[10], '4');
    EXPECT_EQ(s.substr(20, 6), "234567");
    // The first CR LF must also be the last two bytes, so none may occur inside the sentence.
    EXPECT_EQ(s.find("\r\n"), s.size() - 2);
}
