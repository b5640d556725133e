// Commands open in the store at start: resumed on their station's channel within its resend time, dropped
// with the reason otherwise.
#include <gtest/gtest.h>

#include "apps/host/CommandResume.h"

namespace {

// Builds a row that is still queued, with just the fields the cases below differ in.
store::CommandRow Open(const std::string& uid, int station, int64_t queuedMs, bool relay = false) {
    store::CommandRow r;
    r.c.uid = uid;
    r.c.stationNo = station;
    r.c.queued.utcMs = queuedMs;
    r.c.relay = relay;
    r.state = "queued";
    return r;
}

// Four commands, one deciding fact each: a is 4 minutes old against a resend time of 5 and
// resumes; b is one millisecond past the 5 minutes; c names station 8, which the configuration
// lacks; d is relay data, dropped although it was queued this very moment.
TEST(CommandResume, ResumedWithinTheResendTimeElseDroppedWithWhy) {
    config::Config cfg;
    config::ChannelConfig ch;
    ch.number = 2;
    ch.resendMinutes = 5;
    cfg.channels.push_back(ch);
    config::StationConfig st;
    st.number = 7;
    st.channel = 2;
    cfg.stations.push_back(st);
    // The time is passed in, so any fixed number serves and the ages are exact to the millisecond.
    const int64_t now = 10'000'000;
    const auto d = DecideResume({Open("a", 7, now - 4 * 60000), Open("b", 7, now - 5 * 60000 - 1),
                                 Open("c", 8, now), Open("d", 7, now, true)},
                                cfg, now);
    // One decision for each row, in the order given; the checks below rely on that when they
    // index.
    ASSERT_EQ(d.size(), 4u);
    EXPECT_TRUE(d[0].bResume);
    EXPECT_EQ(d[0].nChannelNo, 2);
    EXPECT_FALSE(d[1].bResume);
    EXPECT_NE(d[1].strReason.find("expired while the host was stopped"), std::string::npos) << d[1].strReason;
    EXPECT_FALSE(d[2].bResume);
    EXPECT_NE(d[2].strReason.find("station 8 is no longer configured"), std::string::npos) << d[2].strReason;
    EXPECT_FALSE(d[3].bResume);
    EXPECT_EQ(d[3].row.c.uid, "d");
}

}  // namespace
