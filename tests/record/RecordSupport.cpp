// Helpers of the record's end-to-end tests.
#include "RecordSupport.h"

#include <algorithm>
#include <sstream>

// Runs the beidou-data executable and reduces its CSV exports and the host's console text to
// sorted lists of plain strings, so that a test can compare the two directly. Exports pass through
// the CSV parser into maps keyed by column name, from which a value becomes "station element
// value"; console lines are cut into the same form. Nothing is kept between calls.
std::vector<std::vector<std::string>> ParseCsv(const std::string& text) {
    std::vector<std::vector<std::string>> rows;
    std::vector<std::string> row;
    std::string field;
    bool bQuoted = false, bAny = false;
    for (size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (bQuoted) {
            // A doubled quote inside quotes stands for one quote character. This test must precede
            // the closing-quote test, which would otherwise end the quoted part at the first of
            // the two.
            if (c == '"' && i + 1 < text.size() && text[i + 1] == '"') {
                field += '"';
                ++i;
            } else if (c == '"') {
                bQuoted = false;
            } else {
                field += c;
            }
        } else if (c == '"') {
            bQuoted = true;
            bAny = true;
        } else if (c == ',') {
            row.push_back(field);
            field.clear();
            bAny = true;
        } else if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') {
            row.push_back(field);
            rows.push_back(row);
            row.clear();
            field.clear();
            bAny = false;
            ++i;
        } else {
            field += c;
            bAny = true;
        }
    }
    // bAny tells a last row without CRLF from nothing after the final CRLF: "a," gives the fields
    // a and empty, while "a\r\n" gives one row and no blank second one.
    if (bAny) {
        row.push_back(field);
        rows.push_back(row);
    }
    return rows;
}

std::vector<std::map<std::string, std::string>> CsvRecords(const std::string& text) {
    const auto rows = ParseCsv(text);
    std::vector<std::map<std::string, std::string>> out;
    for (size_t r = 1; r < rows.size(); ++r) {
        std::map<std::string, std::string> m;
        // A short row lacks its later columns, so at() on them throws; surplus fields are dropped.
        for (size_t c = 0; c < rows[0].size() && c < rows[r].size(); ++c) m[rows[0][c]] = rows[r][c];
        out.push_back(m);
    }
    return out;
}

DataRun RunDataTool(const std::vector<std::string>& args, int ms) {
    ChildProcess p;
    DataRun r;
    if (!p.Start(BEIDOU_DATA, args))
        return r;
    r.status = p.Wait(ms);
    r.output = p.Output();
    return r;
}

std::vector<std::string> ReportedValues(const std::string& hostOutput) {
    std::vector<std::string> v;
    std::istringstream in(hostOutput);
    std::string line;
    while (std::getline(in, line)) {
        const size_t at = line.find(" report: ");
        const size_t name = line.rfind("DEMO-", at);
        if (at == std::string::npos || name == std::string::npos)
            continue;
        // 5 is the length of "DEMO-" and the 9 below that of " report: ", so "DEMO-1 report:
        // Z=1.5" gives "1 Z 1.5".
        const std::string station = line.substr(name + 5, at - name - 5);
        std::istringstream pairs(line.substr(at + 9));
        std::string pair;
        while (pairs >> pair) {
            const size_t eq = pair.find('=');
            if (eq != std::string::npos)
                v.push_back(station + " " + pair.substr(0, eq) + " " + pair.substr(eq + 1));
        }
    }
    std::sort(v.begin(), v.end());
    return v;
}

std::vector<std::string> StoredValues(const std::string& csv) {
    std::vector<std::string> v;
    for (const auto& r : CsvRecords(csv))
        v.push_back(r.at("station_no") + " " + r.at("element") + " " + r.at("value"));
    std::sort(v.begin(), v.end());
    return v;
}

std::vector<std::string> Distinct(std::vector<std::string> v) {
    std::sort(v.begin(), v.end());
    // unique drops only equal neighbours, so the sort has to come first.
    v.erase(std::unique(v.begin(), v.end()), v.end());
    return v;
}

size_t Occurrences(const std::string& hostOutput, const std::string& text) {
    size_t n = 0;
    // Advancing by one character counts overlapping matches too.
    for (size_t at = hostOutput.find(text); at != std::string::npos; at = hostOutput.find(text, at + 1)) ++n;
    return n;
}

size_t StoredDemoMessages(const std::string& url) {
    const DataRun r = RunDataTool({"messages", "--store", url, "--format", "csv"});
    size_t n = 0;
    for (const auto& m : CsvRecords(r.output)) n += m.at("protocol") == "DEMO" ? 1 : 0;
    return n;
}
