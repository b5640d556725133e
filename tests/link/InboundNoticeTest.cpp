// The host hears of every station message just before the protocols see it: family, terminal type, sender,
// header text and the own address at that moment.
#include "support/ReceiveTest.h"

namespace {

// Turns the order of calls into numbers that can be checked later: every notice is stamped with
// how many decodes the protocols had logged by then.
class NoticeLog : public IChannelObserver {
public:
    explicit NoticeLog(TestProtocols& protocols) : m_protocols(protocols) {}
    void OnChannelNotice(const CVRXAcqThread&, const CChannelNotice& notice) override {
        const int nDecodes = static_cast<int>(m_protocols.Events("decode").size());
        // Kept out of m_notices, so that m_notices and m_decodesBefore stay parallel, index for
        // index.
        if (notice.nKind == CChannelNotice::kDispatched) {
            m_doneAfter.push_back(nDecodes);
            return;
        }
        m_notices.push_back(notice);
        m_decodesBefore.push_back(nDecodes);
    }
    std::vector<CChannelNotice> m_notices;
    std::vector<int> m_decodesBefore;  // decodes already done when each notice came
    std::vector<int> m_doneAfter;      // decodes done when each "protocols have had it" notice came

private:
    // Held by reference, so the protocols must outlive the log.
    TestProtocols& m_protocols;
};

// One sentence as input and what its notice must carry; an empty strSender means that no sender is
// expected.
struct NoticeCase {
    const char* name;
    std::string param2;
    Bytes input;
    int nFamily;
    std::string strSender;
    std::string strHeader;
};

class InboundNotice : public ReceiveTest, public ::testing::WithParamInterface<NoticeCase> {};

TEST_P(InboundNotice, PrecedesEachDispatch) {
    const NoticeCase& c = GetParam();
    Open(c.param2);
    ch->m_nLocalId = 424242;
    NoticeLog log(protocols);
    ch->SetObserver(&log);
    // Both copies come in one pass, so notices gathered up ahead of the decodes would show.
    Pass(Cat({c.input, c.input, B("\r\n")}));
    ASSERT_EQ(Dispatched().size(), 2u);
    // Fatal on a mismatch, because the loop below indexes both vectors up to 1.
    ASSERT_EQ(log.m_notices.size(), 2u);
    for (int m = 0; m < 2; ++m) {
        const CChannelNotice& n = log.m_notices[static_cast<size_t>(m)];
        // Counts of 0 and then 1: the second notice comes only after the first message's decode.
        EXPECT_EQ(log.m_decodesBefore[static_cast<size_t>(m)], m);
        EXPECT_EQ(n.nKind, CChannelNotice::kInbound);
        EXPECT_EQ(n.nFamily, c.nFamily);
        EXPECT_EQ(n.nTermType, ch->m_nTermType);
        EXPECT_EQ(n.strSender, c.strSender);
        EXPECT_EQ(n.strHeader, c.strHeader);
        EXPECT_EQ(n.strOwnAddress, "424242");
    }
    EXPECT_EQ(log.m_doneAfter, (std::vector<int>{1, 2})) << "each dispatch is closed by its own notice";
    // The log is local to this body while the channel belongs to the fixture, so it is detached
    // first.
    ch->SetObserver(nullptr);
}

// In the expected header text, the binary fields after "$TXXX" stand as hex: 0018 is the length of
// 24 bytes, 067932 is 424242, 0A0B0C the sender (658188 in decimal), and the closing 0020 is the
// 32 bits of "rain".
const Bytes kRiFrame = Txxx(424242, 0x0A0B0C, B("rain"));

INSTANTIATE_TEST_SUITE_P(
    Families, InboundNotice,
    ::testing::Values(NoticeCase{"cst", "TYPE:0", CstCout(B("rain")), CChannelNotice::kFamilyCst, "",
                                 "$COUT,1,0254301,0,1330,01,2,4"},
                      NoticeCase{"cst_type3", "TYPE:3", CstCout(B("rain")), CChannelNotice::kFamilyCst, "",
                                 "$COUT,1,0254301,0,1330,01,2,4"},
                      NoticeCase{"csct", "TYPE:1", CsctCout(77, B("rain")), CChannelNotice::kFamilyCsct, "77",
                                 "$COUT,01,02,000,77,00,1330,4"},
                      NoticeCase{"ri", "TYPE:2", kRiFrame, CChannelNotice::kFamilyRi,
                                 std::to_string(0x0A0B0C), "$TXXX0018067932400A0B0C12340020"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
