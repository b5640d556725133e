// Initialize: reading the two parameter texts into the channel's fields and reporting the terminal type.
#include "core/GbkTexts.h"
#include "core/TextUtil.h"
#include "support/TestHost.h"

namespace {

// Feeds parameter texts through the host database into Initialize and compares the resulting
// fields and the single report line with a table of cases. Config mirrors the fields concerned,
// and its defaults repeat the channel's starting values, so a case states only what differs. Read
// copies the fields out of the channel and Show turns both sides into text for the comparison.
// Separate tests cover a channel without a definition, the exact bytes of the report texts and the
// number reader.
struct Config {
    int nTermType = 0;
    int nLocalId = 123456;
    bool bCheckTime = false;
    bool bBroadcast = false;
    int nSendFreq = 60;
    int nBrcTime = 20;
    int nOffset = 120;
    int nBrcTry = 2;
    std::string strRelayNo;
};

struct ConfigCase {
    const char* name;
    const char* param1;
    const char* param2;
    Config expected;
    const char* line;
};

// The values are matched to Config by position, so a field added or moved there has to be added or
// moved here too; two swapped ints would still compile.
Config Read(const CBeiDouAcq& c) {
    return {c.m_nTermType, c.m_nLocalId, c.m_bCheckTime, c.m_bBroadcast, c.m_nSendFreq,
            c.m_nBrcTime,  c.m_nOffset,  c.m_nBrcTry,    c.m_strRelayNo};
}

// Comparing this text instead of the structs makes a failure print every setting at once. A field
// left out of the format is not tested at all.
std::string Show(const Config& c) {
    return FormatText(
        "type=%d local=%d checktime=%d brc=%d sendfreq=%d brctime=%d offset=%d brctry=%d relay='%s'",
        c.nTermType, c.nLocalId, c.bCheckTime, c.bBroadcast, c.nSendFreq, c.nBrcTime, c.nOffset, c.nBrcTry,
        c.strRelayNo.c_str());
}

Config With(std::function<void(Config&)> f) {
    Config c;
    f(c);
    return c;
}

// TYPE also sets the own address, but from the number after the first colon in the text:
// "SENDFREQ:45 TYPE:2" gives type 2 and address 45. Without TYPE the address stays 123456. BRCTIME
// turns broadcasting on whatever its value; 0 and -5 fall back to 20, and 200 is cut to 150.
// BRCTRY is held to 1 to 3, so 9 gives 3.
const ConfigCase kCases[] = {
    {"both texts empty", "", "", Config{}, kTextTermTypeCst},
    {"lower-case keys are found", "relayno:r7", "type:1,checktime,sendfreq:30", With([](Config& c) {
         c.nTermType = 1, c.nLocalId = 1, c.bCheckTime = true, c.nSendFreq = 30, c.strRelayNo = "R7";
     }),
     kTextTermTypeCsct},
    {"TYPE alone sets type and own address", "", "TYPE:2",
     With([](Config& c) { c.nTermType = 2, c.nLocalId = 2; }), kTextTermTypeRi},
    {"type 3 line", "", "TYPE:3", With([](Config& c) { c.nTermType = 3, c.nLocalId = 3; }),
     kTextTermTypeCst3},
    {"unknown type keeps its value", "", "TYPE:7", With([](Config& c) { c.nTermType = 7, c.nLocalId = 7; }),
     kTextTermTypeRi},
    {"own address from an earlier colon", "", "SENDFREQ:45 TYPE:2",
     With([](Config& c) { c.nTermType = 2, c.nLocalId = 45, c.nSendFreq = 45; }), kTextTermTypeRi},
    {"BRCTIME switches broadcasting on despite IFBRC:0", "", "IFBRC:0 BRCTIME:30",
     With([](Config& c) { c.bBroadcast = true, c.nBrcTime = 30; }), kTextTermTypeCst},
    {"IFBRC nonzero", "", "IFBRC:1", With([](Config& c) { c.bBroadcast = true; }), kTextTermTypeCst},
    {"BRCTIME 0 becomes 20", "", "BRCTIME:0", With([](Config& c) { c.bBroadcast = true; }), kTextTermTypeCst},
    {"BRCTIME -5 becomes 20", "", "BRCTIME:-5", With([](Config& c) { c.bBroadcast = true; }),
     kTextTermTypeCst},
    {"BRCTIME 149 stays", "", "BRCTIME:149", With([](Config& c) { c.bBroadcast = true, c.nBrcTime = 149; }),
     kTextTermTypeCst},
    {"BRCTIME 150 stays 150", "", "BRCTIME:150",
     With([](Config& c) { c.bBroadcast = true, c.nBrcTime = 150; }), kTextTermTypeCst},
    {"BRCTIME 200 becomes 150", "", "BRCTIME:200",
     With([](Config& c) { c.bBroadcast = true, c.nBrcTime = 150; }), kTextTermTypeCst},
    {"BRCTRY 0 becomes 1", "", "BRCTRY:0", With([](Config& c) { c.nBrcTry = 1; }), kTextTermTypeCst},
    {"BRCTRY 9 becomes 3", "", "BRCTRY:9", With([](Config& c) { c.nBrcTry = 3; }), kTextTermTypeCst},
    {"CHECKTIME:0 still turns clock setting on", "", "CHECKTIME:0",
     With([](Config& c) { c.bCheckTime = true; }), kTextTermTypeCst},
    {"relay number keeps leading blanks, loses trailing ones", "RELAYNO:  a12 ", "",
     With([](Config& c) { c.strRelayNo = "  A12"; }), kTextTermTypeCst},
    {"SENDFREQ and OFFSET take zero and negative values", "", "SENDFREQ:0 OFFSET:-30",
     With([](Config& c) { c.nSendFreq = 0, c.nOffset = -30; }), kTextTermTypeCst},
    {"first occurrence of a key wins", "", "OFFSET:10 OFFSET:20", With([](Config& c) { c.nOffset = 10; }),
     kTextTermTypeCst},
    {"number without digits reads 0; blanks and sign accepted", "", "SENDFREQ:x OFFSET: -7",
     With([](Config& c) { c.nSendFreq = 0, c.nOffset = -7; }), kTextTermTypeCst},
    {"digit string too long for an int saturates", "", "SENDFREQ:99999999999999999999",
     With([](Config& c) { c.nSendFreq = 2147483647; }), kTextTermTypeCst},
};

// The fixture already brings the gtest base class, so only the parameter interface is added;
// TestWithParam would bring in a second one.
class Configuration : public ChannelTest, public ::testing::WithParamInterface<ConfigCase> {};

TEST_P(Configuration, ReadsKeysAndReportsTerminalType) {
    const ConfigCase& c = GetParam();
    CCommChannel def;
    def.m_strParam1 = c.param1;
    def.m_strParam2 = c.param2;
    // Initialize finds its texts through the database, so the definition is stored first, under
    // the key that belongs to the number and name given to the channel below.
    CHostDatabase::Instance().SetChannel(ChannelKey(), def);
    CBeiDouAcq acq;
    acq.SetChannel(kChannelNo, kChannelName);
    acq.SetReportSink(&reports);
    EXPECT_TRUE(acq.Initialize());
    EXPECT_EQ(Show(Read(acq)), Show(c.expected));
    const auto lines = reports.Lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].nKind, 1);
    EXPECT_EQ(lines[0].nStation, 0);
    EXPECT_EQ(lines[0].nDir, 3);
    EXPECT_EQ(lines[0].strText, c.line);
}

// gtest allows only letters, digits and underscores in these names, and they must be unique.
// "BRCTIME -5 becomes 20" turns into "BRCTIME__5_becomes_20", so two cases must differ in more
// than punctuation.
INSTANTIATE_TEST_SUITE_P(Keys, Configuration, ::testing::ValuesIn(kCases), [](const auto& info) {
    std::string n = info.param.name;
    for (char& ch : n)
        if (!isalnum(static_cast<unsigned char>(ch)))
            ch = '_';
    return n;
});

class ConfigurationWithoutDefinition : public ChannelTest {};

// A missing definition is no failure: Initialize still returns true and still reports one line,
// but an empty one. A definition with two empty texts reports a terminal type instead.
TEST_F(ConfigurationWithoutDefinition, KeepsStartingValuesAndReportsEmptyLine) {
    CBeiDouAcq acq;
    acq.SetChannel(kChannelNo, kChannelName);
    acq.SetReportSink(&reports);
    const Bytes junk = B("$COUT,1,2");
    // Leftover input shows that Initialize empties the receive buffer even when it finds no
    // definition.
    acq.m_RecvBuf.Add(junk.data(), static_cast<int>(junk.size()));
    EXPECT_TRUE(acq.Initialize());
    EXPECT_EQ(acq.m_RecvBuf.GetSize(), 0);
    EXPECT_EQ(Show(Read(acq)), Show(Config{}));
    ASSERT_EQ(reports.Lines().size(), 1u);
    EXPECT_EQ(reports.Lines()[0].strText, "");
}

TEST(TerminalTypeLines, AreGbkBytes) {
    EXPECT_EQ(Hex(B(kTextTermTypeCst)),
              "B1 B1 B6 B7 D6 D5 B6 CB C0 E0 D0 CD 3A 20 B9 FA D0 C7 C6 D5 CD A8 D0 CD");
    EXPECT_EQ(Hex(B(kTextTermTypeCsct)),
              "B1 B1 B6 B7 D6 D5 B6 CB C0 E0 D0 CD 3A 20 C3 F1 D3 C3 D6 B8 BB D3 D0 CD");
    EXPECT_EQ(Hex(B(kTextTermTypeRi)),
              "B1 B1 B6 B7 D6 D5 B6 CB C0 E0 D0 CD 3A 20 BE FC D3 C3 D6 B8 BB D3 D0 CD");
    EXPECT_EQ(Hex(B(kTextTermTypeCst3)),
              "B1 B1 B6 B7 D6 D5 B6 CB C0 E0 D0 CD 3A 20 CC EC BA E8 C6 D5 CD A8 D0 CD");
    // Literals split after an escape keep the ASCII that follows.
    EXPECT_EQ(Hex(B(kTextRiCrcError)), "D3 C3 BB A7 BB FA D0 C5 CF A2 43 52 43 B4 ED");
}

// Leading blanks and one sign are accepted, and reading stops at the first non-digit, so "  42x"
// gives 42. In "- 3" no digit follows the sign directly, which gives 0. Values beyond the int
// range stop at its nearest end.
TEST(ReadDecimal, IsLenient) {
    struct {
        const char* text;
        int value;
    } cases[] = {{"", 0},
                 {"abc", 0},
                 {"  42x", 42},
                 {"-17", -17},
                 {"+5", 5},
                 {"\t 8", 8},
                 {"- 3", 0},
                 {"2147483647", 2147483647},
                 {"2147483648", 2147483647},
                 {"-2147483648", -2147483647 - 1},
                 {"-99999999999", -2147483647 - 1}};
    for (const auto& c : cases) EXPECT_EQ(ReadDecimal(std::string(c.text)), c.value) << '"' << c.text << '"';
}

}  // namespace
