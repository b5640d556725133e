// The JSON objects the API serves, one per stored row or snapshot item, and the time texts they carry.
// The collections and the event stream serve the same objects.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "host/http/HostView.h"
#include "host/store/Store.h"

namespace http {

// Keys keep their order, so that CSV columns follow the objects.
using Json = nlohmann::ordered_json;

// Serialises; invalid UTF-8 from outside (a station's text) becomes U+FFFD rather than failing.
std::string Dump(const Json& j);

// "2026-12-25T21:31:34.120+08:00": the stamp's local time with its offset.
std::string IsoTime(const store::Stamp& at);
// The station's "YYYY-MM-DD HH:MM:SS" as ISO 8601, with the station's offset when known.
std::string IsoObserved(const std::string& observed, std::optional<int> offsetMin);

// A time given in a query: "YYYY-MM-DD", "YYYY-MM-DD HH:MM[:SS[.fff]]" or with a "T", optionally ending in
// "Z" or an offset "+08:00"; without one it is the centre's local time. Returns UTC milliseconds.
std::optional<int64_t> ParseQueryTime(std::string_view text);
// The same text as the "YYYY-MM-DD HH:MM:SS" of a station's clock, for filtering observation times; a time
// with an offset is converted to the centre's local time.
std::optional<std::string> ParseQueryObserved(std::string_view text);

Json ToJson(const store::MessageRow& r);
Json ToJson(const store::ValueRow& r);
Json ToJson(const store::EventRow& r);
Json ToJson(const store::CommandRow& r);
Json ToJson(const ChannelInfo& c);
Json ToJson(const StationInfo& s);

}  // namespace http
