// The alarm rules as tables of scenarios: each step happens at a time and names the changes it must cause.
#include <gtest/gtest.h>

#include <functional>

#include "host/alarms/AlarmEngine.h"

namespace alarms {
namespace {

// Plays scripted steps against the alarm engine and compares the changes each step returns,
// written as short texts, with the expected list. A step is a deferred call that receives its time
// from Play, so no real clock is involved and the exact second at which a rule trips can be
// tested. Steps in a scenario share one engine, so a later step depends on the state left by the
// earlier ones. The last two tests call the engine directly, for station states and for alarms
// restored after a restart.
constexpr int64_t kT0 = 1'766'000'000'000;  // an arbitrary start, UTC ms
constexpr int64_t S = 1000;

// "+limit/critical@s1/39", "-silent/warning@s1", "+channel_down/critical@c2"
std::string Show(const Change& c) {
    const Alarm& a = c.alarm;
    std::string s = (c.raised ? "+" : "-") + a.kind + "/" + a.level + "@";
    // A station number of 0 marks an alarm that belongs to a channel.
    s += a.stationNo ? "s" + std::to_string(a.stationNo) : "c" + std::to_string(a.channelNo);
    if (!a.element.empty())
        s += "/" + a.element;
    return s;
}

using Act = std::function<std::vector<Change>(CAlarmEngine&, int64_t)>;
// The expected texts must match in number and order; an empty list asserts that nothing changes.
struct Step {
    int64_t atSeconds;
    Act act;
    std::vector<std::string> expect;
};

// The offset is the send time relative to the arrival: 301 means the station's clock runs 301 s
// ahead. Without it the message carries no send time. Capturing by copy matters, since the
// returned action outlives these parameters.
Act Msg(int station, std::optional<int64_t> sentOffsetSeconds = {}, int channel = 1) {
    return [=](CAlarmEngine& e, int64_t at) {
        MessageSeen m{station, channel, at, {}};
        if (sentOffsetSeconds)
            m.sentUtcMs = at + *sentOffsetSeconds * S;
        return e.OnMessage(m);
    };
}
// Uses channel 1 and gives the step's time for both timestamps of the value.
Act Val(int station, std::string element, std::string value) {
    return [=](CAlarmEngine& e, int64_t at) { return e.OnValue({station, 1, element, value, at, at}); };
}
Act Tick() {
    return [](CAlarmEngine& e, int64_t at) { return e.Tick(at); };
}
Act Channel(int channel, bool up) {
    return [=](CAlarmEngine& e, int64_t at) { return e.OnChannelState(channel, up, at); };
}

struct Scenario {
    const char* name;
    Settings settings;
    std::vector<StationInfo> stations;
    std::vector<Step> steps;
};

// Takes a prepared engine and doesn't reset it between steps, so the times in a scenario should
// rise.
void Play(const Scenario& sc, CAlarmEngine& e) {
    for (size_t i = 0; i < sc.steps.size(); ++i) {
        const Step& st = sc.steps[i];
        std::vector<std::string> got;
        for (const Change& c : st.act(e, kT0 + st.atSeconds * S)) got.push_back(Show(c));
        EXPECT_EQ(got, st.expect) << sc.name << ", step " << i << " at " << st.atSeconds << " s";
    }
}

// Builds a fresh engine for each scenario. Starting at kT0 makes step times count from the start,
// which the case of a station not yet heard relies on.
void Play(const Scenario& sc) {
    CAlarmEngine e(sc.settings);
    e.SetStations(sc.stations);
    e.SetChannels({{1, "one", {}}, {2, "two", {}}});
    e.Start(kT0);
    Play(sc, e);
}

// Edits a default Settings, so a scenario states just what differs from the defaults.
Settings With(std::function<void(Settings&)> f) {
    Settings s;
    f(s);
    return s;
}

// With an interval of 600 s silence can be judged at once; the unset one below has to be learned
// from the messages.
const std::vector<StationInfo> kEvery600{{1, 1, "Upper Weir", 600}};
const std::vector<StationInfo> kUnset{{1, 1, "Upper Weir", {}}};

TEST(AlarmEngine, SilentStations) {
    // The default multiple is 2 and the limit must be exceeded: with 600 s, 1200 s of quiet is
    // still fine and 1201 s raises. The alarm isn't repeated at 1500 s, and the message at 1600 s
    // clears it and restarts the wait. In the learned case the gaps are 300 s and the last message
    // is at 900 s, so the edge is 900 + 600 = 1500 s. The gaps of 2 s and 3 s within a report must
    // not shorten that interval: the edge stays at 600 + 600 = 1200 s. A single gap teaches
    // nothing, so even 100000 s raises no alarm.
    const Scenario cases[] = {
        {"configured interval, default multiple",
         {},
         kEvery600,
         {{0, Msg(1), {}},
          {1200, Tick(), {}},
          {1201, Tick(), {"+silent/warning@s1"}},
          {1500, Tick(), {}},
          {1600, Msg(1), {"-silent/warning@s1"}},
          {2000, Tick(), {}}}},
        {"multiple 3",
         With([](Settings& s) { s.silentMultiple = 3.0; }),
         kEvery600,
         {{0, Msg(1), {}}, {1201, Tick(), {}}, {1801, Tick(), {"+silent/warning@s1"}}}},
        {"never heard since start",
         {},
         kEvery600,
         {{1199, Tick(), {}}, {1201, Tick(), {"+silent/warning@s1"}}}},
        {"learned from the gaps",
         {},
         kUnset,
         {{0, Msg(1), {}},
          {300, Msg(1), {}},
          {600, Msg(1), {}},
          {900, Msg(1), {}},
          {1500, Tick(), {}},
          {1501, Tick(), {"+silent/warning@s1"}}}},
        {"packets of one report teach nothing",
         {},
         kUnset,
         {{0, Msg(1), {}},
          {2, Msg(1), {}},
          {300, Msg(1), {}},
          {303, Msg(1), {}},
          {600, Msg(1), {}},
          {1200, Tick(), {}},
          {1201, Tick(), {"+silent/warning@s1"}}}},
        {"too few reports to learn from",
         {},
         kUnset,
         {{0, Msg(1), {}}, {300, Msg(1), {}}, {100000, Tick(), {}}}},
    };
    for (const auto& sc : cases) Play(sc);
}

TEST(AlarmEngine, StationClock) {
    // The tolerance is 300 s either way, and a late message gets 120 s more for the satellite
    // delay. So 300 s ahead passes and 301 s raises, while 420 s late passes and 421 s raises. A
    // message without a send time can neither raise nor clear, so the alarm in the last case stays
    // up.
    const Scenario cases[] = {
        {"ahead, then right",
         {},
         kUnset,
         {{0, Msg(1, 301), {"+clock/warning@s1"}},
          {60, Msg(1, 301), {}},
          {120, Msg(1, 0), {"-clock/warning@s1"}}}},
        {"late within the satellite delay",
         {},
         kUnset,
         {{0, Msg(1, -300 - 120), {}}, {60, Msg(1, -300 - 121), {"+clock/warning@s1"}}}},
        {"ahead within the tolerance", {}, kUnset, {{0, Msg(1, 300), {}}, {60, Msg(1, -299), {}}}},
        {"a message without a send time changes nothing",
         {},
         kUnset,
         {{0, Msg(1, 900), {"+clock/warning@s1"}}, {60, Msg(1), {}}}},
    };
    for (const auto& sc : cases) Play(sc);
}

TEST(AlarmEngine, ValueLimits) {
    // The numbers in a row are low warning, high warning, low critical, high critical, then the
    // rate and stuck rules. Station 2 has its own row without a low side, and it replaces the
    // general row entirely: 0.1 raises nothing there.
    const Settings limits = With([](Settings& s) {
        s.limits = {{std::nullopt, "39", 1.0, 10.0, 0.5, 15.0, {}, {}},
                    {2, "39", {}, 20.0, {}, 30.0, {}, {}}};
    });
    const std::vector<StationInfo> two{{1, 1, "a", {}}, {2, 1, "b", {}}};
    // A change of level shows as a clear followed by a raise, in that order, while 12 after 10.5
    // stays in the warning band and reports nothing. The text "16x" would exceed the critical 15
    // if its leading digits were read, so it shows that the whole text must be a number. In the
    // battery case 38 and BAT are separate alarms: raising one doesn't clear the other.
    const Scenario cases[] = {
        {"high: warning, critical, back",
         limits,
         two,
         {{0, Val(1, "39", "9.5"), {}},
          {60, Val(1, "39", "10.5"), {"+limit/warning@s1/39"}},
          {120, Val(1, "39", "12"), {}},
          {180, Val(1, "39", "15.5"), {"-limit/warning@s1/39", "+limit/critical@s1/39"}},
          {240, Val(1, "39", "9"), {"-limit/critical@s1/39"}}}},
        {"low side",
         limits,
         two,
         {{0, Val(1, "39", "0.9"), {"+limit/warning@s1/39"}},
          {60, Val(1, "39", "0.4"), {"-limit/warning@s1/39", "+limit/critical@s1/39"}}}},
        {"the station's own table wins over \"*\"",
         limits,
         two,
         {{0, Val(2, "39", "12"), {}},
          {60, Val(2, "39", "0.1"), {}},
          {120, Val(2, "39", "21"), {"+limit/warning@s2/39"}}}},
        {"battery default without a table",
         {},
         two,
         {{0, Val(1, "38", "12.1"), {}},
          {60, Val(1, "38", "10.9"), {"+limit/warning@s1/38"}},
          {120, Val(1, "BAT", "10.4"), {"+limit/critical@s1/BAT"}}}},
        {"missing and unreadable values are no reading",
         limits,
         two,
         {{0, Val(1, "39", ""), {}}, {60, Val(1, "39", "abc"), {}}, {120, Val(1, "39", "16x"), {}}}},
        {"unconfigured element", limits, two, {{0, Val(1, "27", "99999"), {}}}},
    };
    for (const auto& sc : cases) Play(sc);
}

TEST(AlarmEngine, RateAndStuck) {
    // The 1.0 is the permitted change per hour and the 60 is the stuck time in minutes.
    const Settings rules = With([](Settings& s) {
        s.limits = {{std::nullopt, "39", {}, {}, {}, {}, 1.0, 60},
                    {std::nullopt, "RAIN", {}, {}, {}, {}, {}, 60}};
    });
    // From 1.9 to 3.0 in half an hour is 2.2 per hour, over the limit of 1.0; the next 0.5 in an
    // hour clears it. The step of 0.5 in 10 s would be 180 per hour, but such close readings
    // aren't judged. The stuck value is still quiet at 30 minutes and raises by 61. Moving by 0.01
    // in a minute is 0.6 per hour, so it ends the stuck alarm without raising a rate alarm. RAIN
    // has a stuck time too, yet three days at 0 raise nothing.
    const Scenario cases[] = {
        {"rate per hour",
         rules,
         kUnset,
         {{0, Val(1, "39", "1.0"), {}},
          {3600, Val(1, "39", "1.9"), {}},
          {5400, Val(1, "39", "3.0"), {"+rate/warning@s1/39"}},
          {9000, Val(1, "39", "3.5"), {"-rate/warning@s1/39"}}}},
        {"values a few seconds apart say nothing about a rate",
         rules,
         kUnset,
         {{0, Val(1, "39", "1.0"), {}}, {10, Val(1, "39", "1.5"), {}}}},
        {"stuck, then moving",
         rules,
         kUnset,
         {{0, Val(1, "39", "5.0"), {}},
          {1800, Val(1, "39", "5.0"), {}},
          {3660, Val(1, "39", "5.0"), {"+stuck/warning@s1/39"}},
          {3720, Val(1, "39", "5.0"), {}},
          {3780, Val(1, "39", "5.01"), {"-stuck/warning@s1/39"}}}},
        {"rainfall never stuck",
         rules,
         kUnset,
         {{0, Val(1, "RAIN", "0"), {}}, {3 * 86400, Val(1, "RAIN", "0"), {}}}},
    };
    for (const auto& sc : cases) Play(sc);
}

TEST(AlarmEngine, StationAlarmBits) {
    // The value is a hexadecimal word. From 86 to 82 bit 0x04 drops and clears level_limit; from
    // 82 to 80 bit 0x02 drops and clears battery_low. Bit 0x80 works the other way round: the
    // cabinet counts as open when it is 0, so an all-zero word raises an alarm.
    const Scenario cases[] = {
        {"battery low and a limit bit, door closed",
         {},
         kUnset,
         {{0,
           Val(1, "45", "00000086"),
           {"+station_bit/warning@s1/battery_low", "+station_bit/critical@s1/level_limit"}},
          {60, Val(1, "45", "00000082"), {"-station_bit/critical@s1/level_limit"}},
          {120, Val(1, "45", "00000080"), {"-station_bit/warning@s1/battery_low"}}}},
        {"door open",
         {},
         kUnset,
         {{0, Val(1, "45", "00000080"), {}},
          {60, Val(1, "45", "00000000"), {"+station_bit/warning@s1/cabinet_open"}}}},
        {"not a status word", {}, kUnset, {{0, Val(1, "45", "zz"), {}}}},
    };
    for (const auto& sc : cases) Play(sc);
}

TEST(AlarmEngine, Channels) {
    // By default a channel may be down for 600 s; 601 s raises. Low traffic waits for a full hour,
    // so 1800 s gives no verdict. At 3600 s channel 1 has one message and channel 2 has the
    // required three. At 3900 s the hour looked at begins at 300 s: channel 1 now has three and
    // channel 2 none, so the alarm changes sides. This shows a sliding hour, not fixed ones.
    const Scenario cases[] = {
        {"down too long, then up",
         {},
         {},
         {{0, Channel(2, false), {}},
          {600, Tick(), {}},
          {601, Tick(), {"+channel_down/critical@c2"}},
          {700, Tick(), {}},
          {800, Channel(2, true), {"-channel_down/critical@c2"}}}},
        {"no channel-down alarm with 0 minutes",
         With([](Settings& s) { s.channelDownMinutes = 0; }),
         {},
         {{0, Channel(2, false), {}}, {86400, Tick(), {}}}},
        {"down briefly",
         {},
         {},
         {{0, Channel(1, false), {}}, {300, Channel(1, true), {}}, {1000, Tick(), {}}}},
        {"low traffic judged over a whole hour",
         With([](Settings& s) { s.minMessagesPerHour = 3; }),
         {},
         {{10, Msg(0, {}, 1), {}},
          {20, Msg(0, {}, 2), {}},
          {30, Msg(0, {}, 2), {}},
          {40, Msg(0, {}, 2), {}},
          {1800, Tick(), {}},
          {3600, Tick(), {"+low_traffic/warning@c1"}},
          {3700, Msg(0, {}, 1), {}},
          {3750, Msg(0, {}, 1), {}},
          {3800, Msg(0, {}, 1), {}},
          {3900, Tick(), {"-low_traffic/warning@c1", "+low_traffic/warning@c2"}}}},
    };
    for (const auto& sc : cases) Play(sc);
}

TEST(AlarmEngine, StationState) {
    CAlarmEngine e(With([](Settings& s) { s.limits = {{std::nullopt, "39", {}, 10.0, {}, 15.0, {}, {}}}; }));
    e.SetStations({{1, 1, "a", 600}, {2, 1, "b", 600}});
    e.Start(kT0);
    e.OnMessage({1, 1, kT0, {}});
    e.OnMessage({2, 1, kT0, {}});
    EXPECT_EQ(e.StationState(1), "ok");
    e.OnValue({1, 1, "39", "11", kT0, kT0});
    EXPECT_EQ(e.StationState(1), "warning");
    e.Tick(kT0 + 1300 * S);
    EXPECT_EQ(e.StationState(1), "silent");  // silence outranks a warning: the values are old
    // 16 exceeds the critical 15. Critical outranks silent, so the state changes although no
    // message has ended the silence.
    e.OnValue({1, 1, "39", "16", kT0, kT0 + 1400 * S});
    EXPECT_EQ(e.StationState(1), "critical");
    EXPECT_EQ(e.StationState(2), "silent");
    // A station the engine wasn't told about reads as ok.
    EXPECT_EQ(e.StationState(3), "ok");
}

TEST(AlarmEngine, RestoredAlarmIsNotRaisedAgainAndClearsWithItsId) {
    CAlarmEngine before;
    before.SetStations(kEvery600);
    before.Start(kT0);
    // No message was fed, so the silence counts from the start: 1300 s is over 1200 s.
    const auto raised = before.Tick(kT0 + 1300 * S);
    ASSERT_EQ(raised.size(), 1u);

    CAlarmEngine after;
    after.SetStations(kEvery600);
    after.Start(kT0 + 2000 * S);
    after.Restore(raised[0].alarm);
    // By its own count this engine has waited one second; the restored alarm must hold regardless.
    EXPECT_TRUE(after.Tick(kT0 + 2001 * S).empty());
    EXPECT_EQ(after.StationState(1), "silent");
    const auto cleared = after.OnMessage({1, 1, kT0 + 2100 * S, {}});
    ASSERT_EQ(cleared.size(), 1u);
    EXPECT_FALSE(cleared[0].raised);
    // Keeping the id lets the clear be matched with the raise from before the restart.
    EXPECT_EQ(cleared[0].alarm.id, raised[0].alarm.id);
    EXPECT_EQ(*cleared[0].alarm.clearedUtcMs, kT0 + 2100 * S);
}

}  // namespace
}  // namespace alarms
