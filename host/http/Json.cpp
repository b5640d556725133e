// Row and snapshot objects of the API, and time texts in and out.
#include "host/http/Json.h"

#include "host/export/Export.h"

namespace http {
namespace {

// "YYYY-MM-DD HH:MM:SS..." with a "T" between date and time.
std::string WithT(std::string text) {
    // Index 10 is the place between date and time. A text of ten characters or fewer, such as a
    // bare date or an empty one, comes back unchanged, so a missing time does not become a
    // malformed one.
    if (text.size() > 10 && text[10] == ' ')
        text[10] = 'T';
    return text;
}

std::string Hex(const std::vector<uint8_t>& bytes) {
    static const char kDigits[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(bytes.size() * 2);
    for (uint8_t b : bytes) {
        // The high half of the byte goes first: 0x3A becomes "3A". The two digits per byte are
        // what the reserve above counts on.
        out += kDigits[b >> 4];
        out += kDigits[b & 15];
    }
    return out;
}

// In the rows below a number of 0 means that none is known, and the API shows that as null instead
// of a station or channel 0.
Json OrNull(int n) {
    return n ? Json(n) : Json(nullptr);
}

}  // namespace

std::string Dump(const Json& j) {
    // Compact output on one line, with non-ASCII text left as UTF-8. The replace handler matters:
    // the library's default throws on invalid UTF-8, so one garbled station text would fail the
    // whole answer. The single line also matters to the event stream, where a raw line break would
    // end the data field.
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
    // Collected apart from the object and added after the loop, because the object keeps insertion
    // order and "reason" and "steps" are to follow the time keys.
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
        // Each later state adds a key of its own, so a step with state "sent" gives "sent_at".
        // When a state occurs twice the later step's time overwrites the earlier. The "queued"
        // step is left out here because queued_at is already filled from the command itself.
        if (s.state != "queued")
            j[s.state + "_at"] = IsoTime(s.at);
        // The last step that gives a reason wins; a later step without one does not clear it.
        if (!s.reason.empty())
            reason = s.reason;
    }
    j["reason"] = reason;
    j["steps"] = std::move(steps);
    return j;
}

// The running counters of the snapshot (messages, values, bytes, sends, refusals) are not among
// these keys; they go out through the metrics. A channel without a report has last_report null, so
// the key is present either way.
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

// A JSON string of outside text: escapes, and invalid UTF-8 as U+FFFD, the same as Dump.
void AppendString(std::string& out, std::string_view text) {
    static const char kHex[] = "0123456789abcdef";
    out += '"';
    // The loop header does not advance i: an ASCII byte and a bad byte move it by one, a whole
    // sequence by its length.
    for (size_t i = 0; i < text.size();) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        if (c < 0x80) {
            if (c == '"' || c == '\\') {
                out += '\\';
                out += static_cast<char>(c);
            } else if (c < 0x20) {
                out += "\\u00";
                out += kHex[c >> 4];
                out += kHex[c & 15];
            } else {
                out += static_cast<char>(c);
            }
            ++i;
            continue;
        }
        // The length of a well-formed sequence starting here, 0 when it is not one.
        size_t n = c >= 0xC2 && c <= 0xDF ? 2 : c >= 0xE0 && c <= 0xEF ? 3 : c >= 0xF0 && c <= 0xF4 ? 4 : 0;
        // The length is tested before any following byte is read, so a sequence cut off at the end
        // of the text is never read past it. Stray continuation bytes and the leads C0, C1 and F5
        // to FF have n = 0 already.
        if (n && i + n <= text.size()) {
            const unsigned char c1 = static_cast<unsigned char>(text[i + 1]);
            // Four lead bytes narrow the range of the second byte: E0 and F0 would otherwise allow
            // overlong forms, ED the surrogates from U+D800, and F4 code points above U+10FFFF.
            const bool secondOk = (c == 0xE0   ? c1 >= 0xA0
                                   : c == 0xED ? c1 <= 0x9F
                                   : c == 0xF0 ? c1 >= 0x90
                                   : c == 0xF4 ? c1 <= 0x8F
                                               : true) &&
                                  (c1 & 0xC0) == 0x80;
            // Checks the third and fourth bytes; setting n to 0 also ends the loop.
            for (size_t k = 2; k < n && secondOk; ++k)
                if ((static_cast<unsigned char>(text[i + k]) & 0xC0) != 0x80)
                    n = 0;
            if (!secondOk)
                n = 0;
        } else {
            n = 0;
        }
        if (n) {
            out.append(text.data() + i, n);
            i += n;
        } else {
            // Writes U+FFFD and skips one byte only, so the bytes after it are examined afresh. A
            // quote that follows a broken sequence is therefore still escaped and cannot end the
            // string early.
            out += "\xEF\xBF\xBD";
            ++i;
        }
    }
    out += '"';
}

namespace {

// The key is written without escaping, so it must be a plain literal.
void Key(std::string& out, const char* key) {
    out += '"';
    out += key;
    out += "\":";
}

// Leaves a comma behind, so another member has to follow. The last member of an object is written
// with Key and its value by hand.
void Field(std::string& out, const char* key, std::string_view text) {
    Key(out, key);
    AppendString(out, text);
    out += ',';
}

void Field(std::string& out, const char* key, int64_t n) {
    Key(out, key);
    out += std::to_string(n);
    out += ',';
}

}  // namespace

// Appends to what out already holds, so a caller can build an array in one buffer. Keys and their
// order are set here alone; the ToJson overload for stations parses this text.
void AppendJson(std::string& out, const StationInfo& s) {
    out += '{';
    Field(out, "number", s.number);
    Field(out, "name", s.name);
    Field(out, "channel", s.channel);
    Field(out, "address", s.address);
    Field(out, "protocol", s.protocol);
    Field(out, "protocol_address", s.protocolAddress);
    if (s.lastHeard) {
        Field(out, "last_heard", IsoTime(*s.lastHeard));
    } else {
        // Null cannot go through Field, which would quote it, so key, value and comma are written
        // directly.
        Key(out, "last_heard");
        out += "null,";
    }
    Field(out, "report_interval_s", s.reportIntervalSeconds);
    Field(out, "alarm_state", s.alarmState);
    Key(out, "values");
    out += '[';
    for (size_t i = 0; i < s.latest.size(); ++i) {
        const auto& v = s.latest[i];
        out += i ? ",{" : "{";
        Field(out, "element", v.element);
        Field(out, "element_name", v.elementName);
        Field(out, "value", v.value);
        Field(out, "unit", v.unit);
        Field(out, "observed", IsoObserved(v.observedAt, v.stationOffsetMin));
        // The last member of the value object, hence no Field and no trailing comma before the
        // brace.
        Key(out, "received");
        AppendString(out, IsoTime(v.received));
        out += '}';
    }
    out += "]}";
}

Json ToJson(const StationInfo& s) {
    std::string text;
    AppendJson(text, s);
    // Parsing the text keeps both forms of a station identical. It relies on AppendString leaving
    // only valid UTF-8 and escaped control characters, since parse throws on anything else.
    return Json::parse(text);
}

}  // namespace http
