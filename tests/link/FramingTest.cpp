// Framing of send-list entries into data sentences and frames, their tails, and the capacity bound.
#include <climits>
#include <vector>

#include "core/TextUtil.h"
#include "support/TestHost.h"

namespace {

class FramingTest : public ChannelTest {
protected:
    void SetUp() override {
        ChannelTest::SetUp();
        MakeChannelWithoutDefinition();
    }
    // Frames one entry on a channel of the given type into a buffer of exactly nCapacity bytes.
    struct Out {
        Bytes bytes;
        std::string strDisplay;
        CFrameResult result;
    };
    Out Frame(int nTermType, const std::string& entry, int nCapacity = 2000) {
        ch->m_nTermType = nTermType;
        std::vector<unsigned char> buf(static_cast<size_t>(nCapacity));
        int n = 0;
        Out out;
        out.strDisplay = ch->FormatSendMsg(buf.data(), n, entry, nCapacity, &out.result);
        out.bytes.assign(buf.begin(), buf.begin() + n);
        return out;
    }
};

struct FrameCase {
    const char* name;
    int nTermType;
    int nLocalId;
    int nSeq;
    std::string entry;
    const char* hex;
    std::string display;
    int nSeqAfter;
};

TEST_F(FramingTest, EntriesBecomeTheSentenceOrFrameOfTheType) {
    const FrameCase cases[] = {
        {"cst sentence", 0, 123456, 1, ",123,abc",
         "24 54 54 43 41 2C 31 2C 31 32 33 2C 31 2C 30 2C 33 2C 61 62 63 2C 59 0D 0A",
         "$TTCA,1,123,1,0,3,abc", 1},
        {"payload keeps its commas", 0, 123456, 1, ",123,a,b",
         "24 54 54 43 41 2C 31 2C 31 32 33 2C 31 2C 30 2C 33 2C 61 2C 62 2C 16 0D 0A",
         "$TTCA,1,123,1,0,3,a,b", 1},
        {"sentence keeps the index suffix", 0, 123456, 1, ",123456:17,hi",
         "24 54 54 43 41 2C 31 2C 31 32 33 34 35 36 3A 31 37 2C 31 2C 30 2C 32 2C 68 69 2C 32 0D 0A",
         "$TTCA,1,123456:17,1,0,2,hi", 1},
        {"csct sentence carries the counter", 1, 123456, 1, ",123,abc",
         "24 54 54 43 41 2C 31 2C 31 2C 31 32 33 2C 31 2C 30 2C 33 2C 61 62 63 2C 44 0D 0A",
         "$TTCA,1,1,123,1,0,3,abc", 2},
        {"csct counter wraps after the largest int", 1, 123456, INT_MAX, ",9,x",
         "24 54 54 43 41 2C 32 31 34 37 34 38 33 36 34 37 2C 31 2C 39 2C 31 2C 30 2C 31 2C 78 2C 6C 0D 0A",
         "$TTCA,2147483647,1,9,1,0,1,x", INT_MIN},
        {"ri frame", 2, 123456, 1, ",1234567,AB",
         "24 54 58 53 51 00 1B 01 E2 40 46 12 D6 87 00 50 D1 00 00 01 00 00 01 41 42 D2 C7",
         "$TXSQ001B01E2404612D6870050", 2},
        {"frame counter wraps after the largest int", 2, 123456, INT_MAX, ",1234567,AB",
         "24 54 58 53 51 00 1B 01 E2 40 46 12 D6 87 00 50 D1 FF FF FF 00 00 01 41 42 2C C7",
         "$TXSQ001B01E2404612D6870050", INT_MIN},
        {"ri frame, empty payload", 2, 123456, 1, ",1234567,",
         "24 54 58 53 51 00 19 01 E2 40 46 12 D6 87 00 40 D1 00 00 01 00 00 01 D1 D5",
         "$TXSQ001901E2404612D6870040", 2},
        {"frame destination stops at the colon", 2, 123456, 1, ",123456:17,hi",
         "24 54 58 53 51 00 1B 01 E2 40 46 01 E2 40 00 50 D1 00 00 01 00 00 01 68 69 D0 27",
         "$TXSQ001B01E2404601E2400050", 2},
        {"frame fields keep low 24 bits, display the whole value", 2, 0x1234567, 0x1000002, ",36984440,hi",
         "24 54 58 53 51 00 1B 23 45 67 46 34 56 78 00 50 D1 00 00 02 00 00 01 68 69 D3 3C",
         "$TXSQ001B12345674623456780050", 0x1000003},
        {"type 3 gets the frame, displays the entry", 3, 123456, 1, ",123,abc",
         "24 54 58 53 51 00 1C 01 E2 40 46 00 00 7B 00 58 D1 00 00 01 00 00 01 61 62 63 B1 F0", ",123,abc",
         2},
        {"other type: no digits give destination 0", 7, 123456, 1, ",x12,hi",
         "24 54 58 53 51 00 1B 01 E2 40 46 00 00 00 00 50 D1 00 00 01 00 00 01 68 69 D0 84", ",x12,hi", 2},
        {"unknown protocol sends the text", 2, 123456, 1, "NOSUCH,1234567,AB",
         "24 54 58 53 51 00 1B 01 E2 40 46 12 D6 87 00 50 D1 00 00 01 00 00 01 41 42 D2 C7",
         "$TXSQ001B01E2404612D6870050", 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ch->m_nLocalId = c.nLocalId;
        ch->m_nSendSeq = c.nSeq;
        const Out out = Frame(c.nTermType, c.entry);
        EXPECT_EQ(Hex(out.bytes), Hex(FromHex(c.hex)));
        EXPECT_EQ(out.strDisplay, c.display);
        EXPECT_EQ(out.result.eResult, CFrameResult::Framed);
        EXPECT_EQ(ch->m_nSendSeq, c.nSeqAfter);
    }
}

TEST_F(FramingTest, CsctSentencesCountUp) {
    EXPECT_EQ(Frame(1, ",123,abc").strDisplay, "$TTCA,1,1,123,1,0,3,abc");
    EXPECT_EQ(Frame(1, ",123,abc").strDisplay, "$TTCA,2,1,123,1,0,3,abc");
    EXPECT_EQ(Frame(0, ",123,abc").strDisplay, "$TTCA,1,123,1,0,3,abc");
    EXPECT_EQ(ch->m_nSendSeq, 3) << "a cst sentence carries no counter";
}

TEST_F(FramingTest, FewerThanTwoCommasFrameNothing) {
    for (int type : {0, 1, 2, 3}) {
        for (const std::string entry : {"", "abc", "P,123"}) {
            SCOPED_TRACE(::testing::Message() << "type " << type << " entry '" << entry << "'");
            std::vector<unsigned char> buf(100, 0xEE);
            int n = 0;
            CFrameResult r;
            r.eResult = CFrameResult::Framed;
            EXPECT_EQ(ch->FormatSendMsg(buf.data(), n, entry, 100, &r), entry);
            EXPECT_EQ(n, 0);
            EXPECT_EQ(r.eResult, CFrameResult::NotAnEntry);
            EXPECT_EQ(buf, std::vector<unsigned char>(100, 0xEE));
            EXPECT_EQ(ch->m_nSendSeq, 1);
        }
    }
}

TEST_F(FramingTest, ProtocolConvertsThePayloadAndIsDestroyed) {
    ProtocolScript hex;
    hex.textToBytes = [](const std::string& text, CExByteArray& out) {
        const Bytes b = FromHex(text);
        out.Add(b.data(), static_cast<int>(b.size()));
    };
    protocols.Define("HEX", hex);
    ProtocolScript none;
    none.textToBytes = [](const std::string&, CExByteArray&) {};
    protocols.Define("NONE", none);

    Out out = Frame(0, "HEX,55,012CFF");
    EXPECT_EQ(Hex(out.bytes), "24 54 54 43 41 2C 31 2C 35 35 2C 31 2C 30 2C 33 2C 01 2C FF 2C DB 0D 0A");
    EXPECT_EQ(out.strDisplay, "$TTCA,1,55,1,0,3,012CFF") << "the display shows the payload as queued";

    out = Frame(2, "HEX,55,012CFF");
    EXPECT_EQ(Hex(out.bytes),
              "24 54 58 53 51 00 1C 01 E2 40 46 00 00 37 00 58 D1 00 00 01 00 00 01 01 2C FF 03 BC");

    out = Frame(2, "NONE,55,abc");
    EXPECT_EQ(out.bytes.size(), 25u) << "no converted bytes give an empty payload";
    EXPECT_EQ(out.result.nPayload, 0);

    ASSERT_EQ(protocols.Events("textToBytes").size(), 3u);
    EXPECT_EQ(protocols.Events("textToBytes")[0].data, B("012CFF"));
    EXPECT_EQ(protocols.Live(), 0);
}

// For every type: an entry that needs exactly the capacity fills it, anything larger is refused whole.
TEST_F(FramingTest, NeverWritesPastTheCapacity) {
    constexpr int kCap = 100;
    for (int type : {0, 1, 2, 3}) {
        ch->m_nSendSeq = 7;
        bool bExactFit = false;
        for (int n : {kCap - 25, kCap - 24, kCap - 23, kCap - 22, kCap, 5000}) {
            SCOPED_TRACE(::testing::Message() << "type " << type << " payload " << n);
            const int nSeq = ch->m_nSendSeq;
            // Frames take 25 bytes besides the payload, sentences their header and a 4-byte tail.
            const std::string header = type == 0   ? FormatText("$TTCA,1,123,1,0,%d,", n)
                                       : type == 1 ? FormatText("$TTCA,%d,1,123,1,0,%d,", nSeq, n)
                                                   : "";
            const int need = type <= 1 ? static_cast<int>(header.size()) + n + 4 : n + 25;
            // The heap block is exactly kCap bytes, so the sanitizer build catches any write past it.
            std::vector<unsigned char> buf(kCap, 0xEE);
            int len = 0;
            CFrameResult r;
            const std::string entry = ",123," + std::string(static_cast<size_t>(n), 'p');
            ch->m_nTermType = type;
            const std::string display = ch->FormatSendMsg(buf.data(), len, entry, kCap, &r);
            EXPECT_EQ(r.strAddress, "123");
            EXPECT_EQ(r.nPayload, n);
            if (need <= kCap) {
                bExactFit = bExactFit || need == kCap;
                EXPECT_EQ(r.eResult, CFrameResult::Framed);
                EXPECT_EQ(len, need);
                EXPECT_EQ(ch->m_nSendSeq, type == 0 ? nSeq : nSeq + 1);
            } else {
                EXPECT_EQ(r.eResult, CFrameResult::TooLarge);
                EXPECT_EQ(len, 0);
                EXPECT_EQ(display, entry);
                EXPECT_EQ(buf, std::vector<unsigned char>(kCap, 0xEE));
                EXPECT_EQ(ch->m_nSendSeq, nSeq) << "a refused entry uses no sequence number";
            }
        }
        EXPECT_TRUE(bExactFit) << "type " << type << ": no case filled the buffer exactly";
    }
}

TEST_F(FramingTest, TailsOfEachType) {
    struct {
        int nTermType;
        const char* sentence;
        const char* hex;
    } const cases[] = {
        {0, "", "2C 2C 0D 0A"},
        {1, "", "2C 2C 0D 0A"},
        {2, "", "00"},
        {3, "", "00"},
        {0, "$COSS,1", "24 43 4F 53 53 2C 31 2C 19 0D 0A"},
        {3, "$COSS,1", "24 43 4F 53 53 2C 31 35"},
        {7, "$COSS,1", "24 43 4F 53 53 2C 31 35"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << "type " << c.nTermType << " '" << c.sentence << "'");
        ch->m_nTermType = c.nTermType;
        Bytes buf = B(c.sentence);
        int n = static_cast<int>(buf.size());
        buf.resize(buf.size() + 4, 0xEE);
        ch->AddTailToGram(buf.data(), n);
        buf.resize(static_cast<size_t>(n));
        EXPECT_EQ(Hex(buf), Hex(FromHex(c.hex)));
    }
}

}  // namespace
