// DecideResume: the rule for commands that outlived a stop.
#include "apps/host/CommandResume.h"

// Gives one decision per open command, in the order of the input. The station is looked up first
// and its channel through it, then the tests run in turn, and the first that applies gives the
// reason for dropping.
std::vector<CResumeDecision> DecideResume(const std::vector<store::CommandRow>& open,
                                          const config::Config& cfg, int64_t nowUtcMs) {
    std::vector<CResumeDecision> out;
    for (const auto& row : open) {
        CResumeDecision d;
        d.row = row;
        const config::StationConfig* st = nullptr;
        for (const auto& s : cfg.stations)
            if (s.number == row.c.stationNo)
                st = &s;
        const config::ChannelConfig* ch = st ? cfg.FindChannel(st->channel) : nullptr;
        if (row.c.relay) {
            d.strReason = "relay data is not resumed after a stop";
        } else if (!st || !ch) {
            d.strReason = "station " + std::to_string(row.c.stationNo) + " is no longer configured";
        } else if (nowUtcMs - row.c.queued.utcMs > int64_t{ch->resendMinutes} * 60000) {
            // With resendMinutes at 10 the limit is 600000 ms: a command queued exactly that long
            // ago still resumes, one a millisecond older is dropped.
            d.strReason = "expired while the host was stopped (its resend time of " +
                          std::to_string(ch->resendMinutes) + " minutes ran out)";
        } else {
            d.bResume = true;
            d.nChannelNo = ch->number;
        }
        out.push_back(std::move(d));
    }
    return out;
}
