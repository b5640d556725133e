// CSV of a collection: one header line with the objects' keys, one line per object (RFC 4180, CRLF).
#pragma once

#include <string>

#include "host/http/Json.h"

namespace http {

// rows: a JSON array of objects. Nested arrays and objects go into one cell as JSON text.
std::string ToCsv(const Json& rows);

}  // namespace http
