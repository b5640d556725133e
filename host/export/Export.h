// Tables of the centre's record as people and other programs read them: an aligned table for a terminal,
// CSV (RFC 4180, CRLF, UTF-8, optional BOM) and JSON (an array of objects keyed by the column names, every
// value a string), and the time texts they use.
#pragma once

#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "host/store/Store.h"

namespace exporter {

struct Table {
    std::vector<std::string> columns;
    std::vector<std::vector<std::string>> rows;  // each as long as columns
};

enum class Format { Table, Csv, Json };
// "table", "csv" or "json".
std::optional<Format> ParseFormat(const std::string& s);

void WriteTable(std::ostream& out, const Table& t);
void WriteCsv(std::ostream& out, const Table& t, bool bBom = false);
void WriteJson(std::ostream& out, const Table& t);
void Write(std::ostream& out, const Table& t, Format f, bool bBom = false);
// One CSV field, quoted when it holds a comma, a quote, CR or LF (or starts or ends with a space).
std::string CsvField(const std::string& s);

// "+08:00", "-03:30", "+00:00".
std::string OffsetText(int offsetMin);
// "YYYY-MM-DD HH:MM:SS" of a UTC millisecond count shifted by an offset.
std::string CivilText(int64_t utcMs, int offsetMin);
// A stamp in the local time it was taken in, with its offset: "2026-12-25 09:30:00+08:00".
std::string LocalText(const store::Stamp& at);
// The station's clock as sent, with the station's offset where it is known.
std::string ObservedText(const std::string& observedAt, std::optional<int> stationOffsetMin);
// The host's local offset at a UTC time, in minutes east of UTC.
int LocalOffsetMin(int64_t utcMs);
// A stamp of the given UTC time in the host's zone.
store::Stamp StampAt(int64_t utcMs);

// A time argument: "YYYY-MM-DD", "YYYY-MM-DD HH:MM" or "YYYY-MM-DD HH:MM:SS" (a 'T' may stand for the
// space), optionally followed by "Z" or an offset "+HH:MM"/"+HHMM"; without one, the host's local time.
struct TimeArg {
    std::string civil;             // "YYYY-MM-DD HH:MM:SS" as written
    std::optional<int> offsetMin;  // as written, if any
    int64_t utcMs = 0;             // the instant (with the host's zone when no offset was written)
};
std::optional<TimeArg> ParseTimeArg(const std::string& s);
// The civil text of a time argument in the host's zone (for filters on station clocks).
std::string LocalCivil(const TimeArg& t);

// "45 s", "12 min", "3 h 05 min", "2 d 4 h".
std::string DurationText(int64_t ms);

// The tables of beidou-data and the API.
Table MessagesTable(const std::vector<store::MessageRow>& rows);
Table ValuesTable(const std::vector<store::ValueRow>& rows);
Table EventsTable(const std::vector<store::EventRow>& rows);
Table CommandsTable(const std::vector<store::CommandRow>& rows);
// nowUtcMs: the moment "silent for" is measured to.
Table StationsTable(const std::vector<store::StationRow>& rows, int64_t nowUtcMs);

}  // namespace exporter
