// Row and snapshot objects of the API, and time texts in and out.
#include "host/http/Json.h"

#include "host/export/Export.h"

namespace http {
namespace {

// "YYYY-MM-DD HH:MM:SS..." with a "T" between date and time.
std::string WithT(std::string text) {
    if (text.size() > 10 && text[10] == ' ')
        text[10] = 'T';
    return text;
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
    return WithT(exporter::LocalText(at));
}

std::string IsoObserved(const std::string& observed, std::optional<int> offsetMin) {
    return WithT(exporter::ObservedText(observed, offsetMin));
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
