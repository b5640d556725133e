// The host's station protocol "SL651": takes every message that starts like a frame of either encoding and
// whose length field fits, books its values through the recorder, answers the station as its reply setting
// says (only after a durable booking), reassembles multi-packet reports and encodes operators' commands.
#pragma once

#include <string>

#include "host/HostDatabase.h"
#include "host/Protocol.h"
#include "host/protocols/sl651/Sl651Codec.h"
#include "host/protocols/sl651/Sl651Downlink.h"

inline constexpr const char kSl651Protocol[] = "SL651";

void RegisterSl651Protocol();
void UnregisterSl651Protocol();

namespace sl651 {

// Process-wide settings: the centre address used where a station sets none (1..255, default 1) and the
// reassembly timeout (default 3 minutes).
void SetCentreAddress(int nCentre);
int CentreAddress();
void SetReassemblyTimeoutMs(int64_t ms);

// Checks a station's settings; false with one line when one is wrong (address not ten hexadecimal
// characters, password not four, unknown reply mode, centre address out of 1..255).
bool ValidateStationSettings(const CHostDatabase::Station& st, std::string& error);

// Encodes a command text for a configured station (its address, password, centre and allow_control);
// false with one line when it cannot be sent. The host checks a command with this before queueing it.
bool EncodeForStation(int nStationNo, const std::string& text, Encoded& out, std::string& error);

// The station's clock now: the host's clock moved to the station's zone (the host's own when none is set).
Time StationNow(const CHostDatabase::Station* st);

}  // namespace sl651
