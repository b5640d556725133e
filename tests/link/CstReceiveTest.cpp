// CST-family receive: "$COUT" data sentences (acknowledged, reported, dispatched, removed) and "$TSTA"
// status sentences (own address, beam changes), including headers hidden in station messages.
#include "core/GbkTexts.h"
#include "core/TextUtil.h"
#include "support/ReceiveTest.h"

namespace {

const std::string kHead = "$COUT,1,0254301,0,1330,01,2,";

class CstReceive : public ReceiveTest {
protected:
    void SetUp() override {
        ReceiveTest::SetUp();
        Open("TYPE:0");
    }
};

struct DataCase {
    const char* name;
    Bytes input;
    std::vector<Bytes> dispatched;
    int acks;
    std::vector<std::string> reports;
    Bytes left;
};

TEST_F(CstReceive, DataSentences) {
    const Bytes a = CstCout(B("AB,\r\n$COUT"));
    const Bytes b = CstCout(FromHex("00 FF 2C"));
    Bytes tiny = B("$COUT,,,,,,,1,X");  // 19 bytes with its tail: complete, but its header is in the last 30
    kit::AppendTextTail(tiny);
    const Bytes empty = CstCout({});  // its 8th comma is 5 bytes before the end
    const Bytes negative = CstCout(B("Q"), "-3");
    const Bytes huge = CstCout(B("Q"), "99999999999");
    const DataCase cases[] = {
        {"one sentence", a, {B("AB,\r\n$COUT")}, 1, {kHead + "10"}, {}},
        {"two in one read, in order",
         Cat({a, b}),
         {B("AB,\r\n$COUT"), FromHex("00 FF 2C")},
         2,
         {kHead + "10", kHead + "3"},
         {}},
        {"a header that forms across the removed sentence is taken",
         Cat({B("$CO"), a, Bytes(b.begin() + 3, b.end())}),
         {B("AB,\r\n$COUT"), FromHex("00 FF 2C")},
         2,
         {kHead + "10", kHead + "3"},
         {}},
        {"bytes around it stay",
         Cat({B("xyz"), b, B("tail")}),
         {FromHex("00 FF 2C")},
         1,
         {kHead + "3"},
         B("xyztail")},
        {"header within the last 30 bytes waits", tiny, {}, 0, {}, tiny},
        {"same, once more bytes arrive",
         Cat({tiny, B("............")}),
         {B("X")},
         1,
         {"$COUT,,,,,,,1"},
         B("............")},
        {"8th comma within the last 5 bytes waits", empty, {}, 0, {}, empty},
        {"same, one byte later: empty message offered",
         Cat({empty, B("!")}),
         {Bytes{}},
         1,
         {kHead + "0"},
         B("!")},
        {"last closing byte missing",
         Bytes(b.begin(), b.end() - 1),
         {},
         0,
         {},
         Bytes(b.begin(), b.end() - 1)},
        {"length without digits is 0", CstCout({}, "x"), {}, 0, {}, CstCout({}, "x")},
        {"length without digits, one byte later",
         Cat({CstCout({}, "x"), B("!")}),
         {Bytes{}},
         1,
         {kHead + "x"},
         B("!")},
        {"complete sentence behind an incomplete one waits",
         Cat({CstCout(B("12"), "60"), b}),
         {},
         0,
         {},
         Cat({CstCout(B("12"), "60"), b})},
        {"negative length: acknowledged, reported, removed through its 8th comma, next taken",
         Cat({negative, b}),
         {FromHex("00 FF 2C")},
         2,
         {kHead + "-3", kHead + "3"},
         Bytes(negative.end() - 5, negative.end())},
        {"a length no message has is skipped at once, through its 8th comma",
         Cat({huge, b}),
         {FromHex("00 FF 2C")},
         1,
         {FormatText(kFmtLengthTooLarge, (kHead + "99999999999").c_str()), kHead + "3"},
         Bytes(huge.end() - 5, huge.end())},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Open("TYPE:0");
        Append(c.input);
        ch->CheckCSTDataOut();
        EXPECT_EQ(Dispatched(), c.dispatched);
        EXPECT_EQ(Acks(), c.acks);
        EXPECT_EQ(port->m_writes.size(), static_cast<size_t>(c.acks)) << "only acknowledgements are written";
        EXPECT_EQ(reports.Texts(), c.reports);
        EXPECT_EQ(Hex(RecvBuf()), Hex(c.left));
        protocols.Reset();
    }
}

// Records, at each report line, how many writes the port had seen.
class WriteCountingSink : public IReportSink {
public:
    explicit WriteCountingSink(const MemoryPort& port) : m_port(port) {}
    void OnReportMsg(const CVRXAcqThread&, int, int, int, const std::string&) override {
        m_writesAtReport.push_back(m_port.m_writes.size());
    }
    void OnReportChState(const CVRXAcqThread&, int, CHisDB*, const std::string&) override {}
    const MemoryPort& m_port;
    std::vector<size_t> m_writesAtReport;
};

TEST_F(CstReceive, AcknowledgesFirstThenReportsThenDispatches) {
    WriteCountingSink sink(*port);
    ch->SetReportSink(&sink);
    std::vector<std::pair<size_t, size_t>> atDecode;  // writes and reports seen when each message is decoded
    ProtocolScript p = TestProtocols::TakesAll();
    p.decode = [&](CExByteArray& in, CExByteArray&, CExByteArray& frame) {
        atDecode.emplace_back(port->m_writes.size(), sink.m_writesAtReport.size());
        frame.Add(in.GetData(), in.GetSize());
        return 1;
    };
    protocols.Define("P", p);
    Append(Cat({CstCout(B("one")), CstCout(B("two"))}));
    ch->CheckCSTDataOut();
    EXPECT_EQ(sink.m_writesAtReport, (std::vector<size_t>{1, 2}));
    EXPECT_EQ(atDecode, (std::vector<std::pair<size_t, size_t>>{{1, 1}, {2, 2}}));
}

TEST_F(CstReceive, ReportsAreChannelLinesOfTerminalInput) {
    Append(Cat({CstCout(B("m")), Tsta('1', 7)}));
    ch->CheckCSTDataOut();
    ch->CheckStaAndSendMsg();
    ASSERT_EQ(reports.Lines().size(), 3u);
    for (const ReportLine& l : reports.Lines()) {
        EXPECT_EQ(l.nKind, kReportChannel);
        EXPECT_EQ(l.nStation, 0);
        EXPECT_EQ(l.nDir, kDirInput);
    }
}

struct StatusCase {
    const char* name;
    int type;
    int beamBefore;
    Bytes input;
    int localId;
    int beamAfter;
    std::vector<std::string> reports;
    std::vector<std::string> entries;
    Bytes left;
};

std::string TextNoCrLf(const Bytes& b) {
    return ToText(Bytes(b.begin(), b.end() - 2));
}

TEST_F(CstReceive, StatusSentences) {
    const Bytes s3 = Tsta('3', 654321);
    const std::string beam3 = FormatText(kFmtBeamChanged, 3);
    const std::vector<std::string> three(3, ",654321,123456789");
    Bytes early = Tsta('2', 1234, 60);  // a CR LF at offset 30 does not end it
    early[30] = '\r';
    early[31] = '\n';
    early[early.size() - 3] = kit::Xor(early, 0, early.size() - 3);  // its tail still verifies
    const Bytes lone40 = Tsta('3', 1, 40);
    const Bytes noEnd(s3.begin(), s3.end() - 1);
    const StatusCase cases[] = {
        {"first sentence is a beam change", 0, -1, s3, 654321, 3, {TextNoCrLf(s3), beam3}, three, {}},
        {"unchanged beam: only the sentence", 0, 3, s3, 654321, 3, {TextNoCrLf(s3)}, {}, {}},
        {"type 3: address only, never a beam", 3, -1, s3, 654321, -1, {TextNoCrLf(s3)}, {}, {}},
        {"CR LF before offset 38 does not end it", 0, 2, early, 1234, 2, {TextNoCrLf(early)}, {}, {}},
        {"one sentence per call",
         0,
         3,
         Cat({s3, Tsta('3', 77)}),
         654321,
         3,
         {TextNoCrLf(s3)},
         {},
         Tsta('3', 77)},
        {"needs 41 bytes from its header", 0, -1, lone40, 123456, -1, {}, {}, lone40},
        {"same, one byte later", 0, 3, Cat({lone40, B("x")}), 1, 3, {TextNoCrLf(lone40)}, {}, B("x")},
        {"no CR LF yet", 0, -1, Cat({noEnd, B("0000")}), 123456, -1, {}, {}, Cat({noEnd, B("0000")})},
        {"non-digit beam is taken as byte minus 48",
         0,
         -1,
         Tsta('A', 5),
         5,
         17,
         {TextNoCrLf(Tsta('A', 5)), FormatText(kFmtBeamChanged, 17)},
         std::vector<std::string>(3, ",5,123456789"),
         {}},
        {"bytes before it stay", 0, 3, Cat({B("junk"), s3}), 654321, 3, {TextNoCrLf(s3)}, {}, B("junk")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Open("TYPE:" + std::to_string(c.type));
        ch->m_nBeam = c.beamBefore;
        ch->m_nLocalId = 123456;
        Append(c.input);
        ch->CheckStaAndSendMsg();
        EXPECT_EQ(ch->m_nLocalId, c.localId);
        EXPECT_EQ(ch->m_nBeam, c.beamAfter);
        EXPECT_EQ(reports.Texts(), c.reports);
        EXPECT_EQ(std::vector<std::string>(ch->m_SendList.begin(), ch->m_SendList.end()), c.entries);
        EXPECT_EQ(Hex(RecvBuf()), Hex(c.left));
        EXPECT_TRUE(port->m_writes.empty());
        protocols.Reset();
    }
}

// A station's message that carries the terminal's status sentence must neither set the address nor queue beam
// messages, and must reach the protocols whole.
TEST_F(CstReceive, StatusSentenceInsideAMessageIsNotTheTerminals) {
    const Bytes fake = Tsta('5', 999999);
    const Bytes message = Cat({B("hdr"), fake, B("end")});
    const Bytes sentence = CstCout(message);
    struct Split {
        const char* name;
        size_t firstRead;
    };
    const Split splits[] = {
        {"whole sentence in the buffer", sentence.size()},
        {"message half there, fake status complete", 28 + 3 + 3 + fake.size() + 2},
        {"only the length field there", 31},
    };
    for (const auto& s : splits) {
        SCOPED_TRACE(s.name);
        Open("TYPE:0");
        ch->m_nLocalId = 123456;
        Append(Bytes(sentence.begin(), sentence.begin() + static_cast<long>(s.firstRead)));
        ch->CheckStaAndSendMsg();
        EXPECT_EQ(ch->m_nLocalId, 123456);
        EXPECT_EQ(ch->m_nBeam, -1);
        EXPECT_TRUE(ch->m_SendList.empty());
        Append(Bytes(sentence.begin() + static_cast<long>(s.firstRead), sentence.end()));
        ch->CheckStaAndSendMsg();
        ch->CheckCSTDataOut();
        EXPECT_EQ(Dispatched(), std::vector<Bytes>{message});
        EXPECT_EQ(ch->m_nLocalId, 123456);
        EXPECT_TRUE(RecvBuf().empty()) << Hex(RecvBuf());
        protocols.Reset();
    }
}

TEST_F(CstReceive, StatusSentenceRightAfterAMessageIsTaken) {
    // Searched before the data parser ran: the status sentence behind the message is the terminal's.
    const Bytes sentence = CstCout(Cat({B("x"), Tsta('5', 999999)}));
    const Bytes status = Tsta('4', 424242);
    Append(Cat({sentence, status}));
    ch->CheckStaAndSendMsg();
    EXPECT_EQ(ch->m_nLocalId, 424242);
    EXPECT_EQ(ch->m_nBeam, 4);
    ch->CheckCSTDataOut();
    EXPECT_EQ(Dispatched().size(), 1u);
    EXPECT_TRUE(RecvBuf().empty()) << Hex(RecvBuf());
}

TEST_F(CstReceive, StatusSentenceAfterANegativeLengthHeaderIsTaken) {
    Append(Cat({CstCout({}, "-1"), Tsta('1', 111)}));
    ch->CheckStaAndSendMsg();
    EXPECT_EQ(ch->m_nLocalId, 111);
}

}  // namespace
