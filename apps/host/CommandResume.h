// Commands still open in the store when the host starts: each is resumed on its station's channel, or
// dropped with the reason when its station is gone or its resend time ran out while the host was stopped.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "host/config/Config.h"
#include "host/store/Store.h"

struct CResumeDecision {
    store::CommandRow row;
    bool bResume = false;
    int nChannelNo = 0;
    std::string strReason;  // why it is dropped
};

std::vector<CResumeDecision> DecideResume(const std::vector<store::CommandRow>& open,
                                          const config::Config& cfg, int64_t nowUtcMs);
