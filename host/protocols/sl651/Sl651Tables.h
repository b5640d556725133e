// Tables of the station protocol: element identifiers and run-time parameters with their number formats.
#pragma once

#include <cstddef>
#include <cstdint>

namespace sl651 {

struct ElementInfo {
    uint8_t code;
    const char* ascii;  // identifier in ASCII frames ("Z", "VT")
    const char* name;
    const char* unit;
    int digits;  // N(digits, decimals); 0 for binary data
    int decimals;
};

struct ParamInfo {
    uint8_t code;
    const char* name;
    int digits;
    int decimals;
    uint8_t def;  // the usual definition byte
};

extern const ElementInfo kElements[];
extern const size_t kElementCount;
extern const ParamInfo kRuntimeParams[];
extern const size_t kRuntimeParamCount;

// Lookups; nullptr when the code or identifier is not in the table.
const ElementInfo* FindElement(uint8_t code);
const ElementInfo* FindElementByAscii(const char* p, size_t n);
const ParamInfo* FindRuntimeParam(uint8_t code);
// Special identifiers: series, time step, pictures and the rest, by lead byte.
const char* SpecialName(uint8_t lead);

}  // namespace sl651
