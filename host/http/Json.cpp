// Row and snapshot objects of the API, and time texts in and out.
#include "host/http/Json.h"

#include <cstdio>
#include <ctime>

#include "platform/DateTime.h"

namespace http {
namespace {

constexpr int64_t kMsPerDay = 86400000;
// CDateTime counts from 1899-12-30; store stamps from 1970-01-01.
constexpr int64_t kUnixShiftMs = 25569 * kMsPerDay;

int64_t FloorDiv(int64_t a, int64_t b) {
    return a / b - ((a % b != 0) && ((a < 0) != (b < 0)));
}

std::string OffsetText(int offsetMin) {
    char buf[8];
    const int a = offsetMin < 0 ? -offsetMin : offsetMin;
    std::snprintf(buf, sizeof buf, "%c%02d:%02d", offsetMin < 0 ? '-' : '+', (a / 60) % 100, a % 60);
    return buf;
}

struct Civil {
    int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0, millis = 0;
    std::optional<int> offsetMin;  // set when the text carries Z or an offset
    int64_t wallMs = 0;            // milliseconds since 1970 of the civil time, its offset not applied
};

bool Digits(std::string_view s, size_t pos, size_t n, int& out) {
    if (pos + n > s.size())
        return false;
    out = 0;
    for (size_t i = pos; i < pos + n; ++i) {
        if (s[i] < '0' || s[i] > '9')
            return false;
        out = out * 10 + (s[i] - '0');
    }
    return true;
}

std::optional<Civil> ParseCivil(std::string_view s) {
    Civil c;
    if (!Digits(s, 0, 4, c.year) || s.size() < 10 || s[4] != '-' || !Digits(s, 5, 2, c.month) ||
        s[7] != '-' || !Digits(s, 8, 2, c.day))
        return std::nullopt;
    size_t p = 10;
    if (p < s.size() && (s[p] == 'T' || s[p] == ' ')) {
        if (!Digits(s, p + 1, 2, c.hour) || p + 3 >= s.size() || s[p + 3] != ':' ||
            !Digits(s, p + 4, 2, c.minute))
            return std::nullopt;
        p += 6;
        if (p < s.size() && s[p] == ':') {
            if (!Digits(s, p + 1, 2, c.second))
                return std::nullopt;
            p += 3;
            if (p < s.size() && s[p] == '.') {
                size_t q = p + 1;
                int scale = 100;
                while (q < s.size() && s[q] >= '0' && s[q] <= '9') {
                    c.millis += (s[q] - '0') * scale;
                    scale /= 10;
                    ++q;
                }
                if (q == p + 1)
                    return std::nullopt;
                p = q;
            }
        }
    }
    if (p < s.size()) {
        if (s[p] == 'Z' && p + 1 == s.size()) {
            c.offsetMin = 0;
        } else if (s[p] == '+' || s[p] == '-') {
            int hh = 0, mm = 0;
            if (!Digits(s, p + 1, 2, hh))
                return std::nullopt;
            size_t q = p + 3;
            if (q < s.size() && s[q] == ':')
                ++q;
            if (!Digits(s, q, 2, mm) || q + 2 != s.size() || hh > 23 || mm > 59)
                return std::nullopt;
            c.offsetMin = (s[p] == '-' ? -1 : 1) * (hh * 60 + mm);
        } else {
            return std::nullopt;
        }
    }
    const CDateTime t(c.year, c.month, c.day, c.hour, c.minute, c.second, c.millis);
    if (!t.IsValid())
        return std::nullopt;
    c.wallMs = t.GetTotalMilliseconds() - kUnixShiftMs;
    return c;
}

// The centre's local offset at a UTC moment, from the process's zone.
int LocalOffsetMinAt(int64_t utcMs) {
    const time_t t = static_cast<time_t>(FloorDiv(utcMs, 1000));
    struct tm lt {};
    localtime_r(&t, &lt);
    return static_cast<int>(lt.tm_gmtoff / 60);
}

// A wall-clock time of the centre's zone as UTC: the offset is the one in force at that wall time.
int64_t LocalToUtcMs(const Civil& c) {
    const int64_t wall = c.wallMs;
    const int64_t utc = wall - LocalOffsetMinAt(wall) * 60000LL;
    return wall - LocalOffsetMinAt(utc) * 60000LL;
}

std::string WallText(int64_t wallMs, bool withMillis, char sep) {
    const CDateTime t = CDateTime::FromMilliseconds(wallMs + kUnixShiftMs);
    std::string out = t.Format(sep == 'T' ? "%Y-%m-%dT%H:%M:%S" : "%Y-%m-%d %H:%M:%S");
    if (withMillis) {
        char ms[8];
        std::snprintf(ms, sizeof ms, ".%03d", t.GetMillisecond());
        out += ms;
    }
    return out;
}

std::string Hex(const std::vector<uint8_t>& bytes) {
    static const char kDigits[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(bytes.size() * 2);
    for (uint8_t b : bytes) {
        out += kDigits[b >> 4];
        out += kDigits[b & 15];
    }
    return out;
}

Json OrNull(int n) {
    return n ? Json(n) : Json(nullptr);
}

}  // namespace

std::string Dump(const Json& j) {
    return j.dump(-1, ' ', false, Json::error_handler_t::replace);
}

std::string IsoTime(const store::Stamp& at) {
    return WallText(at.utcMs + at.offsetMin * 60000LL, true, 'T') + OffsetText(at.offsetMin);
}

std::string IsoObserved(const std::string& observed, std::optional<int> offsetMin) {
    auto c = ParseCivil(observed);
    if (!c)
        return observed;  // keep what the station sent when it is not a time we can read
    std::string out = WallText(c->wallMs, false, 'T');
    if (offsetMin)
        out += OffsetText(*offsetMin);
    return out;
}

std::optional<int64_t> ParseQueryTime(std::string_view text) {
    auto c = ParseCivil(text);
    if (!c)
        return std::nullopt;
    if (c->offsetMin)
        return c->wallMs - *c->offsetMin * 60000LL;
    return LocalToUtcMs(*c);
}

std::optional<std::string> ParseQueryObserved(std::string_view text) {
    auto c = ParseCivil(text);
    if (!c)
        return std::nullopt;
    int64_t wall = c->wallMs;
    if (c->offsetMin) {
        const int64_t utc = wall - *c->offsetMin * 60000LL;
        wall = utc + LocalOffsetMinAt(utc) * 60000LL;
    }
    return WallText(wall, false, ' ');
}

Json ToJson(const store::MessageRow& r) {
    const auto& m = r.m;
    return Json{{"id", r.id},
                {"received", IsoTime(m.received)},
                {"channel", m.channelNo},
                {"channel_name", m.channelName},
                {"terminal_type", m.terminalType},
                {"own_address", m.ownAddress},
                {"sender", m.sender},
                {"header", m.header},
                {"size", m.bytes.size()},
                {"bytes", Hex(m.bytes)},
                {"protocol", m.protocol},
                {"station", OrNull(m.stationNo)},
                {"station_address", m.stationAddress},
                {"protocol_key", m.protocolKey},
                {"decoded", m.decoded},
                {"flags", m.flags},
                {"receptions", r.receptions}};
}

Json ToJson(const store::ValueRow& r) {
    const auto& v = r.v;
    return Json{{"id", r.id},
                {"message_id", r.messageId},
                {"station", OrNull(v.stationNo)},
                {"station_address", v.stationAddress},
                {"element", v.element},
                {"element_name", v.elementName},
                {"observed", IsoObserved(v.observedAt, v.stationOffsetMin)},
                {"value", v.value},
                {"unit", v.unit},
                {"flags", v.flags},
                {"received", IsoTime(r.received)},
                {"channel", r.channelNo},
                {"revision", r.revision}};
}

Json ToJson(const store::EventRow& r) {
    const auto& e = r.e;
    return Json{{"id", r.id},     {"time", IsoTime(e.at)}, {"channel", OrNull(e.channelNo)},
                {"kind", e.kind}, {"text", e.text},        {"detail", e.detail}};
}

Json ToJson(const store::CommandRow& r) {
    const auto& c = r.c;
    Json steps = Json::array();
    std::string reason;
    Json j{{"id", c.uid},
           {"row_id", r.id},
           {"station", c.stationNo},
           {"channel", OrNull(c.channelNo)},
           {"origin", c.origin},
           {"text", c.text},
           {"protocol", c.protocol},
           {"relay", c.relay},
           {"state", r.state},
           {"queued_at", IsoTime(c.queued)}};
    for (const auto& s : r.steps) {
        steps.push_back(Json{{"state", s.state}, {"time", IsoTime(s.at)}, {"reason", s.reason}});
        if (s.state != "queued")
            j[s.state + "_at"] = IsoTime(s.at);
        if (!s.reason.empty())
            reason = s.reason;
    }
    j["reason"] = reason;
    j["steps"] = std::move(steps);
    return j;
}

Json ToJson(const ChannelInfo& c) {
    return Json{{"number", c.number},
                {"name", c.name},
                {"type", c.terminalType},
                {"port", c.port},
                {"state", c.state},
                {"reason", c.reason},
                {"state_derived", c.stateDerived},
                {"own_address", c.ownAddress},
                {"broadcast_address", c.broadcastAddress},
                {"beam", c.beam},
                {"last_report", c.lastReport ? Json(IsoTime(*c.lastReport)) : Json(nullptr)},
                {"messages_last_hour", c.messagesLastHour},
                {"send_interval_s", c.sendIntervalSeconds},
                {"send_list_length", c.sendListLength}};
}

Json ToJson(const StationInfo& s) {
    Json values = Json::array();
    for (const auto& v : s.latest)
        values.push_back(Json{{"element", v.element},
                              {"element_name", v.elementName},
                              {"value", v.value},
                              {"unit", v.unit},
                              {"observed", IsoObserved(v.observedAt, v.stationOffsetMin)},
                              {"received", IsoTime(v.received)}});
    return Json{{"number", s.number},
                {"name", s.name},
                {"channel", s.channel},
                {"address", s.address},
                {"protocol", s.protocol},
                {"protocol_address", s.protocolAddress},
                {"last_heard", s.lastHeard ? Json(IsoTime(*s.lastHeard)) : Json(nullptr)},
                {"report_interval_s", s.reportIntervalSeconds},
                {"alarm_state", s.alarmState},
                {"values", std::move(values)}};
}

}  // namespace http
