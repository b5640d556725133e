// Table, CSV and JSON writers and the time texts of the record's exports.
#include "host/export/Export.h"

#include <time.h>

#include <algorithm>
#include <cstdio>
#include <nlohmann/json.hpp>

#include "platform/Civil.h"
namespace exporter {

namespace {

using civil::CivilFromDays;
using civil::DaysFromCivil;
using civil::FloorDiv;

// Display columns of a UTF-8 text: wide East Asian characters take two.
size_t DisplayWidth(const std::string& s) {
    // The bounds tests keep the decoder from reading past the end; a lead byte that ends the text,
    // like a stray continuation byte, counts as one column. The bytes E4 B8 AD decode to 0x4E2D,
    // which lies in 0x2E80..0xA4CF and so adds 2.
    size_t w = 0;
    for (size_t i = 0; i < s.size();) {
        const unsigned char c = static_cast<unsigned char>(s[i]);
        uint32_t cp = c;
        size_t n = 1;
        if (c >= 0xF0 && i + 3 < s.size()) {
            cp = ((c & 0x07u) << 18) | ((s[i + 1] & 0x3Fu) << 12) | ((s[i + 2] & 0x3Fu) << 6) |
                 (s[i + 3] & 0x3Fu);
            n = 4;
        } else if (c >= 0xE0 && i + 2 < s.size()) {
            cp = ((c & 0x0Fu) << 12) | ((s[i + 1] & 0x3Fu) << 6) | (s[i + 2] & 0x3Fu);
            n = 3;
        } else if (c >= 0xC0 && i + 1 < s.size()) {
            cp = ((c & 0x1Fu) << 6) | (s[i + 1] & 0x3Fu);
            n = 2;
        }
        const bool bWide = (cp >= 0x1100 && cp <= 0x115F) || (cp >= 0x2E80 && cp <= 0xA4CF) ||
                           (cp >= 0xAC00 && cp <= 0xD7A3) || (cp >= 0xF900 && cp <= 0xFAFF) ||
                           (cp >= 0xFE30 && cp <= 0xFE4F) || (cp >= 0xFF00 && cp <= 0xFF60) ||
                           (cp >= 0xFFE0 && cp <= 0xFFE6) || (cp >= 0x20000 && cp <= 0x3FFFD);
        w += bWide ? 2 : 1;
        i += n;
    }
    return w;
}

// Control characters never reach a terminal from a table cell.
std::string CellText(const std::string& s) {
    // Bytes from 0x80 up pass unchanged, so UTF-8 text survives. A tab becomes the four characters
    // \x09, which is why widths must be measured on the result and not on the raw cell.
    std::string r;
    for (unsigned char c : s) {
        if (c < 0x20 || c == 0x7F) {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\x%02X", c);
            r += buf;
        } else {
            r += static_cast<char>(c);
        }
    }
    return r;
}

// Reads exactly n decimal digits at pos, with no sign or space allowed. On a bad character out
// holds a partial number, so callers may use it only after true. Callers ask for at most 4 digits,
// which cannot overflow an int.
bool Digits(const std::string& s, size_t pos, size_t n, int& out) {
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

std::string Hex(const std::vector<uint8_t>& bytes) {
    static const char kHex[] = "0123456789ABCDEF";
    std::string s;
    s.reserve(bytes.size() * 2);
    for (uint8_t b : bytes) {
        s += kHex[b >> 4];
        s += kHex[b & 15];
    }
    return s;
}

// Zero and negative numbers stand for no station number and give an empty cell.
std::string StationNoText(int no) {
    return no > 0 ? std::to_string(no) : std::string();
}

}  // namespace

std::optional<Format> ParseFormat(const std::string& s) {
    if (s == "table")
        return Format::Table;
    if (s == "csv")
        return Format::Csv;
    if (s == "json")
        return Format::Json;
    return std::nullopt;
}

// Works in two passes, because a column's width is known only after all its cells are cleaned and
// measured. The whole table is therefore held in memory before the first line goes out.
void WriteTable(std::ostream& out, const Table& t) {
    std::vector<size_t> width(t.columns.size());
    std::vector<std::vector<std::string>> cells;
    cells.reserve(t.rows.size());
    for (size_t c = 0; c < t.columns.size(); ++c) width[c] = DisplayWidth(t.columns[c]);
    for (const auto& row : t.rows) {
        auto& cr = cells.emplace_back();
        for (size_t c = 0; c < t.columns.size(); ++c) {
            // A short row is filled with empty cells and surplus cells are dropped, so each stored
            // row has exactly one cell per column, as the width index in line() requires.
            cr.push_back(CellText(c < row.size() ? row[c] : std::string()));
            width[c] = std::max(width[c], DisplayWidth(cr.back()));
        }
    }
    auto line = [&](const std::vector<std::string>& r) {
        std::string s;
        for (size_t c = 0; c < r.size(); ++c) {
            s += r[c];
            // The last column gets no padding, so lines carry no trailing fill. The subtraction
            // cannot wrap below zero, since width[c] is the maximum over these same texts; the 2
            // is the gap between columns.
            if (c + 1 < r.size())
                s.append(width[c] - DisplayWidth(r[c]) + 2, ' ');
        }
        out << s << '\n';
    };
    line(t.columns);
    std::vector<std::string> rule;
    for (size_t w : width) rule.emplace_back(w, '-');
    line(rule);
    for (const auto& r : cells) line(r);
}

// Inner quotes are doubled and the whole is wrapped, so a"b becomes "a""b". Outer spaces force
// quotes as well, because some readers trim unquoted fields.
std::string CsvField(const std::string& s) {
    const bool bQuote = s.find_first_of(",\"\r\n") != std::string::npos ||
                        (!s.empty() && (s.front() == ' ' || s.back() == ' '));
    if (!bQuote)
        return s;
    std::string r = "\"";
    for (char c : s) {
        if (c == '"')
            r += '"';
        r += c;
    }
    return r + "\"";
}

void WriteCsv(std::ostream& out, const Table& t, bool bBom) {
    // The UTF-8 byte order mark counts only as the very first bytes, so out must not have been
    // written to before.
    if (bBom)
        out << "\xEF\xBB\xBF";
    auto line = [&](const std::vector<std::string>& r) {
        // Counting over the columns rather than the row gives each line the same number of fields,
        // whatever the row's length.
        for (size_t c = 0; c < t.columns.size(); ++c) {
            if (c)
                out << ',';
            out << CsvField(c < r.size() ? r[c] : std::string());
        }
        out << "\r\n";
    };
    line(t.columns);
    for (const auto& r : t.rows) line(r);
}

void WriteJson(std::ostream& out, const Table& t) {
    // Objects keep the column order, so that the output reads like the CSV.
    out << '[';
    for (size_t i = 0; i < t.rows.size(); ++i) {
        // Column names become keys, so they must be unique: with a repeated name the later cell
        // would overwrite the earlier one.
        nlohmann::ordered_json o = nlohmann::ordered_json::object();
        for (size_t c = 0; c < t.columns.size(); ++c)
            o[t.columns[c]] = c < t.rows[i].size() ? t.rows[i][c] : std::string();
        // The separator goes before each object, so no comma follows the last. An indent of -1
        // keeps an object on one line, and the replace handler puts U+FFFD in place of invalid
        // UTF-8, where the default handler would throw and cut the output short.
        out << (i ? ",\n" : "\n") << o.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
    }
    out << (t.rows.empty() ? "]\n" : "\n]\n");
}

// bBom matters for CSV alone; the other two formats ignore it.
void Write(std::ostream& out, const Table& t, Format f, bool bBom) {
    switch (f) {
        case Format::Table:
            WriteTable(out, t);
            break;
        case Format::Csv:
            WriteCsv(out, t, bBom);
            break;
        case Format::Json:
            WriteJson(out, t);
            break;
    }
}

std::string OffsetText(int offsetMin) {
    // The sign is split off first, because division would lose or repeat it: -30 / 60 is 0, and
    // -210 % 60 is -30. With a = 210 the result is "-03:30".
    const int a = offsetMin < 0 ? -offsetMin : offsetMin;
    char buf[16];
    std::snprintf(buf, sizeof buf, "%c%02d:%02d", offsetMin < 0 ? '-' : '+', a / 60, a % 60);
    return buf;
}

// Shifts the instant by the offset and then splits it as if it were UTC. With utcMs 0 and offset
// 480, s is 28800, days is 0 and the text is "1970-01-01 08:00:00". Times before 1970 rely on
// FloorDiv rounding down, so that the second of the day stays within 0..86399.
std::string CivilText(int64_t utcMs, int offsetMin) {
    const int64_t s = FloorDiv(utcMs, 1000) + static_cast<int64_t>(offsetMin) * 60;
    const int64_t days = FloorDiv(s, 86400);
    const int64_t sod = s - days * 86400;
    int y, m, d;
    CivilFromDays(days, y, m, d);
    char buf[80];
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d:%02d", y, m, d, static_cast<int>(sod / 3600),
                  static_cast<int>(sod / 60 % 60), static_cast<int>(sod % 60));
    return buf;
}

// Both halves use the offset kept in the stamp and not the host's present one, so an old stamp
// reads the same after the host's zone changes.
std::string LocalText(const store::Stamp& at) {
    return CivilText(at.utcMs, at.offsetMin) + OffsetText(at.offsetMin);
}

// The offset is only appended; the clock text itself is not shifted. An empty text stays empty
// instead of turning into a bare offset.
std::string ObservedText(const std::string& observedAt, std::optional<int> stationOffsetMin) {
    if (observedAt.empty() || !stationOffsetMin)
        return observedAt;
    return observedAt + OffsetText(*stationOffsetMin);
}

// The offset is looked up for the given instant, so in a zone with summer time it differs between
// January and July. tm_gmtoff is in seconds: 28800 gives 480.
int LocalOffsetMin(int64_t utcMs) {
    const time_t t = static_cast<time_t>(FloorDiv(utcMs, 1000));
    tm lt{};
    localtime_r(&t, &lt);
    return static_cast<int>(lt.tm_gmtoff / 60);
}

store::Stamp StampAt(int64_t utcMs) {
    return {utcMs, LocalOffsetMin(utcMs)};
}

// Walks the text from left to right with i as the next unread position, then checks the ranges,
// then computes the instant. Any failure gives nullopt, and text left over after the time must be
// a valid zone.
std::optional<TimeArg> ParseTimeArg(const std::string& s) {
    int y, mo, d, h = 0, mi = 0, se = 0;
    // The length test has to come before s[4] and s[7] are read; the first Digits call proves only
    // four characters.
    if (!Digits(s, 0, 4, y) || s.size() < 10 || s[4] != '-' || !Digits(s, 5, 2, mo) || s[7] != '-' ||
        !Digits(s, 8, 2, d))
        return std::nullopt;
    size_t i = 10;
    if (i < s.size() && (s[i] == ' ' || s[i] == 'T')) {
        // The hour must be followed by minutes, so "2026-12-25 09" is refused. The step of 6
        // covers the separator and HH:MM, taking i from 10 to 16; seconds take it on to 19.
        if (!Digits(s, i + 1, 2, h) || i + 3 >= s.size() || s[i + 3] != ':' || !Digits(s, i + 4, 2, mi))
            return std::nullopt;
        i += 6;
        if (i < s.size() && s[i] == ':') {
            if (!Digits(s, i + 1, 2, se))
                return std::nullopt;
            i += 3;
        }
    }
    std::optional<int> offset;
    if (i < s.size()) {
        const std::string rest = s.substr(i);
        int oh = 0, om = 0;
        if (rest == "Z") {
            // Besides "+HH:MM" and "+HHMM", the bare hour form "+08" passes, with om left at 0.
            // "-0330" gives oh 3 and om 30, hence -210. Hours above 14 are refused.
            offset = 0;
        } else if ((rest[0] == '+' || rest[0] == '-') && Digits(rest, 1, 2, oh) &&
                   ((rest.size() == 6 && rest[3] == ':' && Digits(rest, 4, 2, om)) ||
                    (rest.size() == 5 && Digits(rest, 3, 2, om)) || rest.size() == 3) &&
                   oh <= 14 && om <= 59) {
            offset = (rest[0] == '-' ? -1 : 1) * (oh * 60 + om);
        } else {
            return std::nullopt;
        }
    }
    // The month must be checked before it indexes kDays below. A leap second, written as 60, is
    // refused.
    if (mo < 1 || mo > 12 || d < 1 || h > 23 || mi > 59 || se > 59)
        return std::nullopt;
    static const int kDays[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    // February has 29 in the table, and this flag takes the day back in common years: 2000 is a
    // leap year, 1900 is not.
    const bool bLeap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
    if (d > kDays[mo - 1] || (mo == 2 && d == 29 && !bLeap))
        return std::nullopt;

    TimeArg t;
    char buf[64];
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d:%02d", y, mo, d, h, mi, se);
    // This keeps the time as written, not shifted to UTC; a date alone gets 00:00:00.
    t.civil = buf;
    t.offsetMin = offset;
    // The seconds since 1970 as if the written time were UTC. Subtracting the offset gives the
    // true instant: 09:30 at +08:00 is 01:30 UTC.
    const int64_t civilSec = DaysFromCivil(y, static_cast<unsigned>(mo), static_cast<unsigned>(d)) * 86400 +
                             h * 3600 + mi * 60 + se;
    if (offset) {
        t.utcMs = (civilSec - static_cast<int64_t>(*offset) * 60) * 1000;
    } else {
        // mktime reads the fields in the host's zone, counting years from 1900 and months from 0.
        // The -1 in tm_isdst lets it work out whether summer time applies on that date; a 0 would
        // shift summer times in zones that have it.
        tm lt{};
        lt.tm_year = y - 1900;
        lt.tm_mon = mo - 1;
        lt.tm_mday = d;
        lt.tm_hour = h;
        lt.tm_min = mi;
        lt.tm_sec = se;
        lt.tm_isdst = -1;
        t.utcMs = static_cast<int64_t>(mktime(&lt)) * 1000;
    }
    return t;
}

// Without a written offset the text was already read as host time and goes back unchanged.
// Otherwise the instant is converted: "2026-12-25 09:30:00Z" on a host at +08:00 gives "2026-12-25
// 17:30:00".
std::string LocalCivil(const TimeArg& t) {
    if (!t.offsetMin)
        return t.civil;
    return CivilText(t.utcMs, LocalOffsetMin(t.utcMs));
}

// Units are cut off, not rounded: 59999 ms is "59 s", and 11100000 ms is 11100 s, hence "3 h 05
// min". From one day up the minutes are dropped. Negative spans, as when a clock was set back,
// count as 0.
std::string DurationText(int64_t ms) {
    if (ms < 0)
        ms = 0;
    const int64_t s = ms / 1000;
    char buf[48];
    if (s < 60)
        std::snprintf(buf, sizeof buf, "%lld s", static_cast<long long>(s));
    else if (s < 3600)
        std::snprintf(buf, sizeof buf, "%lld min", static_cast<long long>(s / 60));
    else if (s < 86400)
        std::snprintf(buf, sizeof buf, "%lld h %02lld min", static_cast<long long>(s / 3600),
                      static_cast<long long>(s / 60 % 60));
    else
        std::snprintf(buf, sizeof buf, "%lld d %lld h", static_cast<long long>(s / 86400),
                      static_cast<long long>(s / 3600 % 24));
    return buf;
}

// Cells are matched to columns by position alone, here and in the tables below, so a new column
// needs its cell at the same place in both lists.
Table MessagesTable(const std::vector<store::MessageRow>& rows) {
    Table t;
    t.columns = {"id",          "received_at", "channel", "channel_name", "terminal_type",
                 "own_address", "sender",      "header",  "station_no",   "station_address",
                 "protocol",    "length",      "bytes",   "receptions",   "flags"};
    for (const auto& r : rows) {
        const auto& m = r.m;
        t.rows.push_back({std::to_string(r.id), LocalText(m.received), std::to_string(m.channelNo),
                          m.channelName, m.terminalType >= 0 ? std::to_string(m.terminalType) : std::string(),
                          m.ownAddress, m.sender, m.header, StationNoText(m.stationNo), m.stationAddress,
                          m.protocol, std::to_string(m.bytes.size()), Hex(m.bytes),
                          std::to_string(r.receptions), m.flags});
    }
    return t;
}

Table ValuesTable(const std::vector<store::ValueRow>& rows) {
    Table t;
    t.columns = {"station_no", "station_address", "element",     "element_name", "observed_at", "value",
                 "unit",       "flags",           "received_at", "channel",      "message_id"};
    for (const auto& r : rows) {
        const auto& v = r.v;
        // observed_at shows the station's clock and received_at the stamp's own zone, so the two
        // may carry different offsets on one row.
        t.rows.push_back({StationNoText(v.stationNo), v.stationAddress, v.element, v.elementName,
                          ObservedText(v.observedAt, v.stationOffsetMin), v.value, v.unit, v.flags,
                          LocalText(r.received), std::to_string(r.channelNo), std::to_string(r.messageId)});
    }
    return t;
}

Table EventsTable(const std::vector<store::EventRow>& rows) {
    Table t;
    t.columns = {"id", "at", "channel", "kind", "text", "detail"};
    // The time comes from the event's own stamp, so rows written under different host offsets each
    // show their own.
    for (const auto& r : rows)
        t.rows.push_back({std::to_string(r.id), LocalText(r.e.at), std::to_string(r.e.channelNo), r.e.kind,
                          r.e.text, r.e.detail});
    return t;
}

Table CommandsTable(const std::vector<store::CommandRow>& rows) {
    Table t;
    t.columns = {"uid",      "queued_at", "station_no", "channel", "origin", "text",
                 "protocol", "state",     "state_at",   "reason",  "history"};
    for (const auto& r : rows) {
        // One pass over the steps builds the history and picks out the time and reason of the
        // current state.
        std::string history, reason, stateAt;
        for (const auto& s : r.steps) {
            if (!history.empty())
                history += "; ";
            // The history shows local times without an offset, in the form "STATE 2026-12-25
            // 09:30:00 (reason)", with "; " between steps; state_at carries the offset.
            history += s.state + " " + CivilText(s.at.utcMs, s.at.offsetMin);
            if (!s.reason.empty())
                history += " (" + s.reason + ")";
            // Each match overwrites the one before, so when a state was entered twice the later
            // step in the list counts. With no matching step both cells stay empty.
            if (s.state == r.state) {
                reason = s.reason;
                stateAt = LocalText(s.at);
            }
        }
        const auto& c = r.c;
        t.rows.push_back({c.uid, LocalText(c.queued), StationNoText(c.stationNo), std::to_string(c.channelNo),
                          c.origin, c.text, c.protocol, r.state, stateAt, reason, history});
    }
    return t;
}

Table StationsTable(const std::vector<store::StationRow>& rows, int64_t nowUtcMs) {
    Table t;
    t.columns = {"station_no",     "station_address", "last_heard",
                 "messages_today", "values_today",    "silent_for"};
    for (const auto& r : rows) {
        // A time of 0 or less means the station was never heard; without this test the silence
        // would be counted from 1970.
        const bool bHeard = r.lastHeard.utcMs > 0;
        t.rows.push_back({StationNoText(r.stationNo), r.stationAddress, bHeard ? LocalText(r.lastHeard) : "",
                          std::to_string(r.messagesSince), std::to_string(r.valuesSince),
                          bHeard ? DurationText(nowUtcMs - r.lastHeard.utcMs) : "never heard"});
    }
    return t;
}

}  // namespace exporter
