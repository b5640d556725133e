// The record's export formats and time texts.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>

#include <nlohmann/json.hpp>
#include <sstream>

#include "host/export/Export.h"

namespace {

// Each cell probes one quoting rule: a comma, inner quotes, a line feed and a leading space.
// "plain" and the empty cell are the controls that must come out bare.
exporter::Table Sample() {
    return {{"a", "b"}, {{"plain", "has,comma"}, {"say \"hi\"", "two\nlines"}, {" lead", ""}}};
}

TEST(ExportCsv, QuotesWhatNeedsItAndEndsLinesWithCrLf) {
    std::ostringstream out;
    exporter::WriteCsv(out, Sample());
    // Only record ends are CR LF. The line feed inside the quoted cell stays a single LF, since
    // changing it would alter the data, and each inner quote is doubled.
    EXPECT_EQ(out.str(),
              "a,b\r\n"
              "plain,\"has,comma\"\r\n"
              "\"say \"\"hi\"\"\",\"two\nlines\"\r\n"
              "\" lead\",\r\n");
}

TEST(ExportCsv, BomOnlyWhenAsked) {
    std::ostringstream plain, bom;
    exporter::WriteCsv(plain, {{"x"}, {}});
    exporter::WriteCsv(bom, {{"x"}, {}}, true);
    EXPECT_EQ(plain.str(), "x\r\n");
    // The hex escape ends at "x" because that is no hex digit. A column named "a" would be read as
    // part of the escape.
    EXPECT_EQ(bom.str(), "\xEF\xBB\xBFx\r\n");
}

TEST(ExportJson, ArrayOfObjectsWithStringValuesInColumnOrder) {
    std::ostringstream out;
    exporter::Table t{{"value", "flags"}, {{"-1.25", ""}, {"", "missing"}}};
    exporter::WriteJson(out, t);
    const auto j = nlohmann::json::parse(out.str());
    ASSERT_TRUE(j.is_array());
    ASSERT_EQ(j.size(), 2u);
    // A number-like value must stay a string, or a JSON reader could change its digits.
    EXPECT_TRUE(j[0]["value"].is_string());
    EXPECT_EQ(j[0]["value"], "-1.25");
    EXPECT_EQ(j[1]["flags"], "missing");
    // Order is checked in the raw text because nlohmann::json sorts object keys when parsing, so
    // the parsed value would show "flags" first either way.
    EXPECT_LT(out.str().find("\"value\""), out.str().find("\"flags\""));

    std::ostringstream empty;
    exporter::WriteJson(empty, {{"x"}, {}});
    EXPECT_EQ(nlohmann::json::parse(empty.str()), nlohmann::json::array());
}

TEST(ExportJson, InvalidUtf8StillGivesValidJson) {
    std::ostringstream out;
    // The length of 5 counts "ok" and three bytes that cannot form valid UTF-8. Only acceptance by
    // the parser is checked, not what replaces them.
    exporter::WriteJson(out, {{"text"}, {{std::string("ok\xB1\xB1\xFF", 5)}}});
    EXPECT_TRUE(nlohmann::json::accept(out.str())) << out.str();
}

TEST(ExportTable, AlignsByDisplayWidthAndEscapesControls) {
    std::ostringstream out;
    // Width is measured after escaping: the second name prints as 8 columns and the first as 4, so
    // the first gets 4 of padding plus the 2-space gap, six spaces in all.
    exporter::WriteTable(out, {{"name", "n"}, {{"\xE6\xB0\xB4\xE4\xBD\x8D", "1"}, {"a\x1B[2J", "22"}}});
    const std::string s = out.str();
    // Two wide characters take four columns, so "1" starts where "22" does.
    EXPECT_NE(s.find("\xE6\xB0\xB4\xE4\xBD\x8D      1\n"), std::string::npos) << s;
    EXPECT_NE(s.find("a\\x1B[2J  22\n"), std::string::npos) << s;
    EXPECT_EQ(s.find('\x1B'), std::string::npos);
}

TEST(ExportTimes, LocalTextCarriesTheStampsOffset) {
    struct Case {
        int64_t utcMs;
        int offset;
        const char* text;
    };
    // The offset is in minutes and shifts the clock text: 09:30 UTC with -210 reads 06:00.
    // Milliseconds are dropped by rounding down, so -1 falls in the last second of 1969, where
    // truncating toward zero would give 1970.
    const Case cases[] = {
        {0, 0, "1970-01-01 00:00:00+00:00"},
        {1798191000000, 480, "2026-12-25 17:30:00+08:00"},
        {1798191000999, -210, "2026-12-25 06:00:00-03:30"},
        {-1, 0, "1969-12-31 23:59:59+00:00"},
        {951782400000, 0, "2000-02-29 00:00:00+00:00"},
    };
    for (const auto& c : cases) EXPECT_EQ(exporter::LocalText({c.utcMs, c.offset}), c.text) << c.utcMs;
    // The observed text is already station time, so the offset is appended without shifting the
    // clock. With no offset known, none is shown.
    EXPECT_EQ(exporter::ObservedText("2026-12-25 08:00:00", 480), "2026-12-25 08:00:00+08:00");
    EXPECT_EQ(exporter::ObservedText("2026-12-25 08:00:00", std::nullopt), "2026-12-25 08:00:00");
}

// Pins the process time zone, since arguments without an offset are read in the host's zone and
// the expected instants depend on it.
class ExportTimeArgs : public ::testing::Test {
protected:
    void SetUp() override {
        const char* tz = getenv("TZ");
        m_saved = tz ? tz : "";
        // Kept apart from the text because an unset TZ and an empty one can mean different zones.
        m_had = tz != nullptr;
        // POSIX signs count west of Greenwich, so "CST-8" is UTC+8.
        setenv("TZ", "CST-8", 1);
        tzset();
    }
    void TearDown() override {
        if (m_had)
            setenv("TZ", m_saved.c_str(), 1);
        else
            unsetenv("TZ");
        // Without this the C library could keep the test's zone for later tests in the process.
        tzset();
    }
    std::string m_saved;
    bool m_had = false;
};

TEST_F(ExportTimeArgs, FormsAndZones) {
    struct Case {
        const char* arg;
        const char* civil;
        int64_t utcMs;
    };
    // The civil text keeps the clock as written, while utcMs applies the offset: 08:00 at -0130 is
    // 09:30 UTC, but 08:00 with no offset is 00:00 UTC here.
    const Case ok[] = {
        {"2026-12-25", "2026-12-25 00:00:00", 1798128000000},
        {"2026-12-25 08:00", "2026-12-25 08:00:00", 1798156800000},
        {"2026-12-25T08:00:30", "2026-12-25 08:00:30", 1798156830000},
        {"2026-12-25 08:00:00Z", "2026-12-25 08:00:00", 1798185600000},
        {"2026-12-25 08:00:00+08:00", "2026-12-25 08:00:00", 1798156800000},
        {"2026-12-25 08:00:00-0130", "2026-12-25 08:00:00", 1798191000000},
    };
    for (const auto& c : ok) {
        const auto t = exporter::ParseTimeArg(c.arg);
        ASSERT_TRUE(t) << c.arg;
        EXPECT_EQ(t->civil, c.civil) << c.arg;
        EXPECT_EQ(t->utcMs, c.utcMs) << c.arg;
    }
    for (const char* bad : {"", "2026-13-01", "2026-02-29", "2026-12-25 24:00", "2026-12-25 08", "yesterday",
                            "2026-12-25 08:00:00+8", "2026-12-25 08:00:00 junk", "2026/12/25"})
        EXPECT_FALSE(exporter::ParseTimeArg(bad)) << bad;
    // A station-clock filter written with an offset is read in the host's zone.
    EXPECT_EQ(exporter::LocalCivil(*exporter::ParseTimeArg("2026-12-25 00:00:00Z")), "2026-12-25 08:00:00");
}

TEST(ExportTables, ValuesHaveTheAgreedColumnsAndKeepDigits) {
    store::ValueRow r;
    r.messageId = 7;
    r.channelNo = 2;
    r.received = {1798191000000, 480};
    r.v.stationAddress = "0012345678";
    r.v.element = "39";
    r.v.elementName = "water level";
    r.v.observedAt = "2026-12-25 17:25:00";
    r.v.stationOffsetMin = 480;
    r.v.value = "012.50";
    r.v.unit = "m";
    const auto t = exporter::ValuesTable({r});
    const std::vector<std::string> want = {"station_no",  "station_address", "element", "element_name",
                                           "observed_at", "value",           "unit",    "flags",
                                           "received_at", "channel"};
    // Further columns may follow, but these ten keep their names and order. The size check also
    // keeps std::equal from reading past the end.
    ASSERT_GE(t.columns.size(), want.size());
    EXPECT_TRUE(std::equal(want.begin(), want.end(), t.columns.begin()));
    ASSERT_EQ(t.rows.size(), 1u);
    EXPECT_EQ(t.rows[0][0], "");  // no configured station
    EXPECT_EQ(t.rows[0][1], "0012345678");
    EXPECT_EQ(t.rows[0][4], "2026-12-25 17:25:00+08:00");
    EXPECT_EQ(t.rows[0][5], "012.50");
    EXPECT_EQ(t.rows[0][8], "2026-12-25 17:30:00+08:00");
}

TEST(ExportTables, StationsSayHowLongTheyHaveBeenSilent) {
    store::StationRow heard;
    heard.stationNo = 3;
    heard.lastHeard = {1000000, 0};
    store::StationRow never;
    never.stationNo = 4;
    // The current time is passed in, so the silence is exactly 11,100 s, or 3 h 05 min, whenever
    // the test runs.
    const auto t = exporter::StationsTable({heard, never}, 1000000 + (3 * 3600 + 5 * 60) * 1000);
    EXPECT_EQ(t.rows[0].back(), "3 h 05 min");
    EXPECT_EQ(t.rows[1].back(), "never heard");
    // Part units are cut, not rounded up: one millisecond short of a minute is still 59 s.
    EXPECT_EQ(exporter::DurationText(59999), "59 s");
    EXPECT_EQ(exporter::DurationText(2 * 86400000LL + 3600000), "2 d 1 h");
}

}  // namespace
