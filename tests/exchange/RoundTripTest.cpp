// A host command out and a station's acknowledgement back, through the acquisition cycle, per terminal type.
#include "support/ExchangeSupport.h"
#include "tests/kit/Frames.h"

namespace {

CDateTime At(int h, int m, int s, int ms = 0) {
    return CDateTime(2026, 12, 22, h, m, s, ms);
}

struct RoundTripCase {
    int nTermType;
    Bytes reply;       // the station's message "REPLY" from address 300, as the terminal delivers it
    Bytes commandOut;  // the host command "CMD" to address 300
    Bytes ackOut;      // the protocol's acknowledgement "OK" to address 300
};

const RoundTripCase kCases[] = {
    {0, kit::TextSentence("$COUT,1,300,0,0,00,0000,5,REPLY"),
     Cat({B("$TTCA,1,300,1,0,3,CMD"), FromHex("2C 70 0D 0A")}),
     Cat({B("$TTCA,1,300,1,0,2,OK"), FromHex("2C 3F 0D 0A")})},
    {1, Cat({B("$COUT,1,2,3,300,5,6,5,REPLY"), B("123456789012345")}),
     Cat({B("$TTCA,1,1,300,1,0,3,CMD"), FromHex("2C 6D 0D 0A")}),
     Cat({B("$TTCA,2,1,300,1,0,2,OK"), FromHex("2C 21 0D 0A")})},
    {2,
     kit::Checksummed(
         Cat({B("$TXXX"), FromHex("00 19 00 00 02 00 00 01 2C 00 00 00 28"), B("REPLY"), FromHex("00 00")})),
     FromHex("24 54 58 53 51 00 1C 00 00 02 46 00 01 2C 00 58 D1 00 00 01 00 00 01 43 4D 44 9B 07"),
     FromHex("24 54 58 53 51 00 1B 00 00 02 46 00 01 2C 00 50 D1 00 00 02 00 00 01 4F 4B D6 08")},
    // Type 3 reads CST-family sentences but is sent binary frames.
    {3, kit::TextSentence("$COUT,1,300,0,0,00,0000,5,REPLY"),
     FromHex("24 54 58 53 51 00 1C 00 00 03 46 00 01 2C 00 58 D1 00 00 01 00 00 01 43 4D 44 9B 06"),
     FromHex("24 54 58 53 51 00 1B 00 00 03 46 00 01 2C 00 50 D1 00 00 02 00 00 01 4F 4B D6 09")},
};

class RoundTrip : public ExchangeTest, public ::testing::WithParamInterface<RoundTripCase> {};

TEST_P(RoundTrip, CommandGoesOutAndTheStationsAcknowledgementFollowsAFullIntervalLater) {
    const RoundTripCase& c = GetParam();
    // "ST" takes every station message and answers it with "OK"; it encodes bytes as their own text.
    ProtocolScript st = TestProtocols::AcksEach(5, B("OK"));
    st.encode = [](CExByteArray& d) { return ToText(ToBytes(d)); };
    protocols.Define("ST", st);
    MakeChannel("TYPE:" + std::to_string(c.nTermType), "", {"ST"});
    AddStation(5, "S5", "ST", "300");

    clock.Set(At(10, 0, 0));
    AddCommand(5, "ST", "300", At(10, 0, 0), B("CMD"));
    Pass({});
    ASSERT_FALSE(port->m_writes.empty());
    EXPECT_EQ(port->m_writes[0], c.commandOut) << Hex(port->m_writes[0]);

    clock.Set(At(10, 0, 10));
    Pass(c.reply);
    const auto handled = protocols.Events("handle");
    ASSERT_EQ(handled.size(), 1u);
    EXPECT_EQ(handled[0].data, B("REPLY")) << Hex(handled[0].data);

    clock.Set(At(10, 1, 0));
    Pass();
    for (const Bytes& w : port->m_writes) EXPECT_NE(w, c.ackOut) << "sent before a full interval had passed";

    port->ClearWrites();
    clock.Set(At(10, 1, 0, 1));
    Pass();
    ASSERT_EQ(port->m_writes.size(), 1u);
    EXPECT_EQ(port->m_writes[0], c.ackOut) << Hex(port->m_writes[0]);
}

INSTANTIATE_TEST_SUITE_P(TerminalTypes, RoundTrip, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return "Type" + std::to_string(info.param.nTermType); });

}  // namespace
