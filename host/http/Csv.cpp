// CSV of a JSON collection.
#include "host/http/Csv.h"

#include <algorithm>
#include <vector>

namespace http {
namespace {

void Cell(std::string& out, const std::string& text) {
    if (text.find_first_of(",\"\r\n") == std::string::npos) {
        out += text;
        return;
    }
    out += '"';
    for (char ch : text) {
        if (ch == '"')
            out += '"';
        out += ch;
    }
    out += '"';
}

std::string CellText(const Json& v) {
    if (v.is_null())
        return {};
    if (v.is_string())
        return v.get<std::string>();
    return Dump(v);
}

}  // namespace

std::string ToCsv(const Json& rows) {
    // Columns in the order of first appearance, so that an optional key of a later row still gets one.
    std::vector<std::string> columns;
    for (const auto& row : rows)
        for (const auto& [key, _] : row.items())
            if (std::find(columns.begin(), columns.end(), key) == columns.end())
                columns.push_back(key);
    std::string out;
    for (size_t i = 0; i < columns.size(); ++i) {
        if (i)
            out += ',';
        Cell(out, columns[i]);
    }
    out += "\r\n";
    for (const auto& row : rows) {
        for (size_t i = 0; i < columns.size(); ++i) {
            if (i)
                out += ',';
            auto it = row.find(columns[i]);
            if (it != row.end())
                Cell(out, CellText(*it));
        }
        out += "\r\n";
    }
    return out;
}

}  // namespace http
