// Helpers of the record's end-to-end tests: running beidou-data, reading its CSV, and what the host's console
// says the stations reported.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "apps/PtyFixture.h"

// One CSV document (RFC 4180): rows of fields, the header first.
std::vector<std::vector<std::string>> ParseCsv(const std::string& text);

// The rows of a CSV export as maps keyed by the header's column names.
std::vector<std::map<std::string, std::string>> CsvRecords(const std::string& text);

struct DataRun {
    int status = -1;
    std::string output;
};
// Runs beidou-data with the arguments and waits for it.
DataRun RunDataTool(const std::vector<std::string>& args, int ms = 20000);

// "station element value" of every value the host's console showed in DEMO reports, sorted.
std::vector<std::string> ReportedValues(const std::string& hostOutput);
// The same of a values export.
std::vector<std::string> StoredValues(const std::string& csv);
// Without repeats: DEMO observes at the receive second, so two equal values of one station in one second
// are one observation in the store.
std::vector<std::string> Distinct(std::vector<std::string> v);

// How many times the text occurs in the host's output.
size_t Occurrences(const std::string& hostOutput, const std::string& text);
// How many DEMO reports the host's console showed.
inline size_t ReportCount(const std::string& hostOutput) {
    return Occurrences(hostOutput, " report: ");
}
// How many messages of the store the DEMO protocol took.
size_t StoredDemoMessages(const std::string& url);
