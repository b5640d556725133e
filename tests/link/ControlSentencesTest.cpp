// The control sentences and test aids, byte for byte, each in one write.
#include <string>

#include "support/TestHost.h"

namespace {

// Calls the channel's write methods one at a time on an opened port and compares the bytes
// written, the reports and the send sequence. The queries, the acknowledgement and the heartbeat
// leave m_nSendSeq at 1, while the test broadcast carries it and moves it on by one. The terminal
// type is set directly before the calls, and for the acknowledgement and the status query it picks
// the tail.
class ControlSentencesTest : public ChannelTest {
protected:
    void SetUp() override {
        ChannelTest::SetUp();
        MakeChannelWithoutDefinition();
        ch->ReOpenComm();
    }
};

// The checksum is the XOR of the bytes before it. For type 3, 24 43 4F 53 53 2C 31 gives 35, which
// ends the acknowledgement. Type 0 adds a comma first, so 35 XOR 2C gives 19, and 0D 0A follow.
TEST_F(ControlSentencesTest, SentencesCarryTheTailOfTheType) {
    using Op = void (CBeiDouAcq::*)();
    struct {
        const char* name;
        Op op;
        int nTermType;
        const char* hex;
    } const cases[] = {
        {"ack, text tail", &CBeiDouAcq::WriteAckToWx, 0, "24 43 4F 53 53 2C 31 2C 19 0D 0A"},
        {"ack, checksum tail", &CBeiDouAcq::WriteAckToWx, 3, "24 43 4F 53 53 2C 31 35"},
        {"status, text tail", &CBeiDouAcq::WriteQSTA, 0, "24 51 53 54 41 2C 30 2C 03 0D 0A"},
        {"status, checksum tail", &CBeiDouAcq::WriteQSTA, 3, "24 51 53 54 41 2C 30 2F"},
        {"information query", &CBeiDouAcq::QueryCSCTInfo, 1, "24 48 51 59 48 2C 30 2C 30 2C 00 0D 0A"},
        {"time query", &CBeiDouAcq::QueryCSCTime, 1, "24 48 51 53 4A 2C 30 2C 14 0D 0A"},
        {"identity query", &CBeiDouAcq::SendCertification, 2,
         "24 59 48 5A 4C 00 10 00 00 00 23 48 51 42 4A 01"},
        {"identity query, other type", &CBeiDouAcq::SendCertification, 7,
         "24 59 48 5A 4C 00 10 00 00 00 23 48 51 42 4A 01"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        port->ClearWrites();
        ch->m_nTermType = c.nTermType;
        (ch.get()->*c.op)();
        ASSERT_EQ(port->m_writes.size(), 1u);
        EXPECT_EQ(Hex(port->m_writes[0]), Hex(FromHex(c.hex)));
        EXPECT_EQ(ch->m_nSendSeq, 1);
    }
    EXPECT_TRUE(reports.Lines().empty());
}

TEST_F(ControlSentencesTest, HeartbeatGoesToTheOwnAddressWithoutASequence) {
    ch->m_nTermType = 2;
    // The address bytes 01 E2 40 stand twice in the sentence, since sender and receiver are the
    // same.
    ch->SendSelfPack();
    ASSERT_EQ(port->m_writes.size(), 1u);
    EXPECT_EQ(Hex(port->m_writes[0]),
              "24 54 58 53 51 00 1A 01 E2 40 46 01 E2 40 00 48 48 45 41 52 54 42 45 41 54 66");
    EXPECT_EQ(ch->m_nSendSeq, 1);
    ASSERT_EQ(reports.Lines().size(), 1u);
    const ReportLine line = reports.Lines()[0];
    EXPECT_EQ(line.nKind, 1);
    EXPECT_EQ(line.nStation, 0);
    EXPECT_EQ(line.nDir, 2);
    EXPECT_EQ(line.strText, "Send Heartbeart");
}

TEST_F(ControlSentencesTest, TestBroadcastCarriesTheSequenceLeastSignificantByteFirst) {
    const std::string fifty(50, 'T');
    // The sequence bytes XOR to 01 in the first case and to 00 in the second, so the inner
    // checksum goes from D1 to D0. The last byte covers the sequence and that checksum; the two
    // changes cancel and it stays 16.
    struct {
        int nSeq;
        const char* seqHex;
        const char* checksums;
    } const cases[] = {
        {1, "01 00 00", "D1 16"},
        {0x010203, "03 02 01", "D0 16"},
    };
    ch->m_nTermType = 2;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.seqHex);
        port->ClearWrites();
        reports.Clear();
        ch->m_nSendSeq = c.nSeq;
        ch->SendTestBroadCast();
        const Bytes expected = Cat({FromHex("24 54 58 53 51 00 4B 01 E2 40 46 12 D6 87 01 D0 D1"),
                                    FromHex(c.seqHex), FromHex("00 00 01"), B(fifty), FromHex(c.checksums)});
        ASSERT_EQ(port->m_writes.size(), 1u);
        EXPECT_EQ(Hex(port->m_writes[0]), Hex(expected));
        EXPECT_EQ(ch->m_nSendSeq, c.nSeq + 1);
        EXPECT_EQ(reports.Texts(), std::vector<std::string>{fifty});
    }
}

TEST_F(ControlSentencesTest, TestGetDataAppendsTheCannedFrame) {
    Append(B("xy"));
    // Nothing is parsed here: the frame waits behind the bytes already buffered until a pass.
    ch->TestGetData();
    const Bytes frame = FromHex("2459485858001E06F371235A4A5A54000400000000000000277400FA013E");
    EXPECT_EQ(Hex(RecvBuf()), Hex(Cat({B("xy"), frame})));
    EXPECT_TRUE(port->m_writes.empty());
}

}  // namespace
