// Rainfall totals: the local hour and hydrological day a reading belongs to, counters, one element per
// station, the network's mean, and the same over a store.
#include <gtest/gtest.h>

#include "host/alarms/Rain.h"
#include "host/export/Export.h"
#include "support/MemoryStore.h"

namespace alarms {
namespace {

// Minutes east of UTC: 480 is eight hours.
constexpr int kBeijing = 480;
// Gives the same offset for any instant, so the expected texts do not depend on the time zone of
// the machine that runs the test.
const auto kFixed = [](int64_t) { return kBeijing; };

// UTC ms of a Beijing local time on 2026-12-25 (day 0) or a day after.
int64_t Local(int day, int hour, int minute) {
    // Day and hour are turned into minutes after the first midnight: Local(1, 7, 0) is (24 + 7) *
    // 60 = 1860 minutes. The LL factor makes the product 64 bits wide.
    return exporter::ParseTimeArg("2026-12-25 00:00:00+08:00")->utcMs +
           ((day * 24 + hour) * 60 + minute) * 60000LL;
}

// Station number 0 marks the network's row, which also shows how many stations went into it. The
// cuts keep "12-25 08:00" of a full date and time, and the first five characters of the amount, so
// 1.5 reads "1.500" but 12 reads "12.00".
std::string Show(const RainTotal& t) {
    return (t.stationNo ? "s" + std::to_string(t.stationNo) : std::string("net")) + " " +
           exporter::CivilText(t.fromUtcMs, kBeijing).substr(5, 11) + ".." +
           exporter::CivilText(t.toUtcMs, kBeijing).substr(5, 11) + " " + std::to_string(t.mm).substr(0, 5) +
           (t.stationNo ? "" : " n=" + std::to_string(t.stations));
}

// Keeps the order RainTotals returns, so the expected lists also fix that order: station rows by
// time first, then the network's.
std::vector<std::string> Totals(const std::vector<RainSample>& s, RainPeriod p, int dayStart = 8) {
    std::vector<std::string> out;
    for (const auto& t : RainTotals(s, p, dayStart, kFixed)) out.push_back(Show(t));
    return out;
}

// A reading taken exactly on the hour closes the hour before it. The 09:00 reading joins the one
// of 08:05, 0.5 + 1.0 = 1.5, and 09:05 opens the next period.
TEST(Rain, HourlyPeriodsEndAtTheObservationTime) {
    const std::vector<RainSample> s{
        {1, "22", 0.5, Local(0, 8, 5)}, {1, "22", 1.0, Local(0, 9, 0)}, {1, "22", 2.0, Local(0, 9, 5)}};
    EXPECT_EQ(Totals(s, RainPeriod::kHourly),
              (std::vector<std::string>{
                  "s1 12-25 08:00..12-25 09:00 1.500", "s1 12-25 09:00..12-25 10:00 2.000",
                  "net 12-25 08:00..12-25 09:00 1.500 n=1", "net 12-25 09:00..12-25 10:00 2.000 n=1"}));
}

// The day has the same edge as the hour: 07:59 and 08:00 both fall in the day that ends at 08:00,
// 1 + 2 = 3, while 08:01 and 07:00 of the next morning make 4 + 8 = 12.
TEST(Rain, HydrologicalDayRunsFromItsStartHour) {
    const std::vector<RainSample> s{{1, "20", 1.0, Local(0, 7, 59)},
                                    {1, "20", 2.0, Local(0, 8, 0)},
                                    {1, "20", 4.0, Local(0, 8, 1)},
                                    {1, "20", 8.0, Local(1, 7, 0)}};
    EXPECT_EQ(Totals(s, RainPeriod::kDaily),
              (std::vector<std::string>{
                  "s1 12-24 08:00..12-25 08:00 3.000", "s1 12-25 08:00..12-26 08:00 12.00",
                  "net 12-24 08:00..12-25 08:00 3.000 n=1", "net 12-25 08:00..12-26 08:00 12.00 n=1"}));
    // With the day starting at midnight the same samples split differently: the first three make 7
    // and the last stands alone.
    EXPECT_EQ(Totals(s, RainPeriod::kDaily, 0),
              (std::vector<std::string>{
                  "s1 12-25 00:00..12-26 00:00 7.000", "s1 12-26 00:00..12-27 00:00 8.000",
                  "net 12-25 00:00..12-26 00:00 7.000 n=1", "net 12-26 00:00..12-27 00:00 8.000 n=1"}));
}

// The first reading only gives the counter a base. The rises 0.5 and 1.0 count, the drop from
// 101.5 to 0.0 adds nothing and becomes the new base, and the last rise of 0.5 brings the total to
// 2.0.
TEST(Rain, CounterRisesCountAndResetsDoNot) {
    const std::vector<RainSample> s{{1, "26", 100.0, Local(0, 9, 0)},
                                    {1, "26", 100.5, Local(0, 9, 30)},
                                    {1, "26", 101.5, Local(0, 10, 0)},
                                    {1, "26", 0.0, Local(0, 10, 30)},
                                    {1, "26", 0.5, Local(0, 11, 0)}};
    EXPECT_EQ(Totals(s, RainPeriod::kDaily)[0], "s1 12-25 08:00..12-26 08:00 2.000");
}

// Station 1 stays at 1.0 although two of its rain elements report; adding them would give 2.0. The
// mean is (1 + 3) / 2 = 2 over two stations.
TEST(Rain, OneElementPerStationAndTheNetworkMean) {
    const std::vector<RainSample> s{{1, "22", 1.0, Local(0, 9, 0)},
                                    {1, "20", 1.0, Local(0, 9, 0)},  // the same rain, reported twice
                                    {1, "39", 7.0, Local(0, 9, 0)},  // not rain
                                    {2, "RAIN", 3.0, Local(0, 9, 0)}};
    EXPECT_EQ(
        Totals(s, RainPeriod::kHourly),
        (std::vector<std::string>{"s1 12-25 08:00..12-25 09:00 1.000", "s2 12-25 08:00..12-25 09:00 3.000",
                                  "net 12-25 08:00..12-25 09:00 2.000 n=2"}));
}

TEST(Rain, FromStoreReadsStationClocksInTheirZones) {
    MemoryStore st;
    // All messages are received at 12:00, outside the 08:00 to 10:00 window asked for below, so
    // the rows can only be found by their observation time.
    auto put = [&](int station, const std::string& element, const std::string& observed, int offsetMin,
                   const std::string& value) {
        store::MessageIn m;
        m.received = exporter::StampAt(Local(0, 12, 0));
        store::ValueIn v;
        v.stationNo = station;
        v.element = element;
        v.observedAt = observed;
        v.stationOffsetMin = offsetMin;
        v.value = value;
        st.PutMessage(m, {v});
    };
    put(1, "22", "2026-12-25 09:00:00", kBeijing, "1.5");
    put(1, "22", "2026-12-25 01:05:00", 0, "2.5");      // 09:05 in Beijing
    // An empty value must add nothing: the 09:00 to 10:00 total stays 2.5.
    put(1, "22", "2026-12-25 09:10:00", kBeijing, "");  // missing
    put(2, "22", "2026-12-25 09:00:00", kBeijing, "0.5");
    // Asks for station 1 alone. Its two hours and the two network rows make four; station 2's
    // reading, if let in, would add a row of its own.
    const auto t = RainFromStore(st, Local(0, 8, 0), Local(0, 10, 0), 1, RainPeriod::kHourly, 8);
    ASSERT_EQ(t.size(), 4u);
    EXPECT_EQ(t[0].mm, 1.5);
    EXPECT_EQ(t[0].fromUtcMs, Local(0, 8, 0));
    // This reading is stamped 01:05 at offset 0. Taken as Beijing time it would lie before the
    // window and the row would be missing.
    EXPECT_EQ(t[1].mm, 2.5);
    EXPECT_EQ(t[1].fromUtcMs, Local(0, 9, 0));
    EXPECT_EQ(t[2].stationNo, 0);
}

}  // namespace
}  // namespace alarms
