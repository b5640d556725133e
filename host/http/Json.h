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

// The time texts of the record's CSV with a "T": "2026-12-25T21:31:34+08:00", the stamp's local time.
std::string IsoTime(const store::Stamp& at);
// The station's "YYYY-MM-DD HH:MM:SS" with the station's offset when known.
std::string IsoObserved(const std::string& observed, std::optional<int> offsetMin);

Json ToJson(const store::MessageRow& r);
Json ToJson(const store::ValueRow& r);
Json ToJson(const store::EventRow& r);
Json ToJson(const store::CommandRow& r);
Json ToJson(const ChannelInfo& c);
Json ToJson(const StationInfo& s);
// The same object written straight into text: the stations' table is large and asked for often.
void AppendJson(std::string& out, const StationInfo& s);
// A JSON string of outside text; invalid UTF-8 becomes U+FFFD.
void AppendString(std::string& out, std::string_view text);

}  // namespace http
