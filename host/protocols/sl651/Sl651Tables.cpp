// The element identifiers and run-time parameters of the protocol: code, names, unit and number format.
#include "host/protocols/sl651/Sl651Tables.h"

#include <array>
#include <cstring>
#include <vector>

namespace sl651 {

// code, ASCII identifier, name, unit, digits, decimals
const ElementInfo kElements[] = {
    {0x01, "AC", "cross-section area", "m2", 8, 2},
    {0x02, "AI", "air temperature (instant)", "°C", 3, 1},
    {0x03, "C", "water temperature (instant)", "°C", 3, 1},
    {0x05, "DT", "duration of rain / diversion / pumping", "h.min", 4, 2},
    {0x06, "ED", "daily evaporation", "mm", 5, 1},
    {0x07, "EJ", "current evaporation", "mm", 5, 1},
    {0x08, "FL", "air pressure", "hPa", 5, 0},
    {0x09, "GH", "gate opening height (dam/reservoir)", "m", 5, 2},
    {0x0A, "GN", "conveyance device / gate (group) number", "", 3, 0},
    {0x0B, "GS", "conveyance device type code", "", 1, 0},
    {0x0C, "GT", "number of open gate holes", "", 3, 0},
    {0x0D, "GTP", "ground temperature", "°C", 3, 1},
    {0x0E, "H", "groundwater depth (instant)", "m", 6, 2},
    {0x0F, "HW", "wave height", "m", 5, 2},
    {0x10, "M10", "soil moisture at 10 cm", "%", 4, 1},
    {0x11, "M20", "soil moisture at 20 cm", "%", 4, 1},
    {0x12, "M30", "soil moisture at 30 cm", "%", 4, 1},
    {0x13, "M40", "soil moisture at 40 cm", "%", 4, 1},
    {0x14, "M50", "soil moisture at 50 cm", "%", 4, 1},
    {0x15, "M60", "soil moisture at 60 cm", "%", 4, 1},
    {0x16, "M80", "soil moisture at 80 cm", "%", 4, 1},
    {0x17, "M100", "soil moisture at 100 cm", "%", 4, 1},
    {0x18, "MST", "humidity", "%", 4, 1},
    {0x19, "NS", "number of running units", "", 2, 0},
    {0x1A, "P1", "1-h rainfall", "mm", 5, 1},
    {0x1B, "P2", "2-h rainfall", "mm", 5, 1},
    {0x1C, "P3", "3-h rainfall", "mm", 5, 1},
    {0x1D, "P6", "6-h rainfall", "mm", 5, 1},
    {0x1E, "P12", "12-h rainfall", "mm", 5, 1},
    {0x1F, "PD", "daily rainfall", "mm", 5, 1},
    {0x20, "PJ", "current rainfall (since last report)", "mm", 5, 1},
    {0x21, "PN01", "1-min rainfall", "mm", 5, 1},
    {0x22, "PN05", "5-min rainfall", "mm", 5, 1},
    {0x23, "PN10", "10-min rainfall", "mm", 5, 1},
    {0x24, "PN30", "30-min rainfall", "mm", 5, 1},
    {0x25, "PR", "storm rainfall", "mm", 5, 1},
    {0x26, "PT", "accumulated rainfall (rain-gauge counter)", "mm", 6, 1},
    {0x27, "Q", "instant discharge / pumping discharge", "m3/s", 9, 3},
    {0x28, "Q1", "intake/outlet discharge 1", "m3/s", 9, 3},
    {0x29, "Q2", "intake/outlet discharge 2", "m3/s", 9, 3},
    {0x2A, "Q3", "intake/outlet discharge 3", "m3/s", 9, 3},
    {0x2B, "Q4", "intake/outlet discharge 4", "m3/s", 9, 3},
    {0x2C, "Q5", "intake/outlet discharge 5", "m3/s", 9, 3},
    {0x2D, "Q6", "intake/outlet discharge 6", "m3/s", 9, 3},
    {0x2E, "Q7", "intake/outlet discharge 7", "m3/s", 9, 3},
    {0x2F, "Q8", "intake/outlet discharge 8", "m3/s", 9, 3},
    {0x30, "QA", "total outflow / total gate discharge", "m3/s", 9, 3},
    {0x31, "QZ", "device / gate-group discharge", "m3/s", 9, 3},
    {0x32, "SW", "sediment transport", "10^4 t", 11, 3},
    {0x33, "UC", "wind direction (code 1..16)", "", 2, 0},
    {0x34, "UE", "wind force (Beaufort)", "", 2, 0},
    {0x35, "US", "wind speed", "m/s", 4, 1},
    {0x36, "VA", "mean section velocity", "m/s", 5, 3},
    {0x37, "VJ", "current instant velocity", "m/s", 5, 3},
    {0x38, "VT", "supply (battery) voltage", "V", 4, 2},
    {0x39, "Z", "instant river water level / tide level", "m", 7, 3},
    {0x3A, "ZB", "downstream level (reservoir/gate/pump)", "m", 7, 3},
    {0x3B, "ZU", "upstream level (reservoir/gate/pump)", "m", 7, 3},
    {0x3C, "Z1", "intake/outlet level 1", "m", 7, 3},
    {0x3D, "Z2", "intake/outlet level 2", "m", 7, 3},
    {0x3E, "Z3", "intake/outlet level 3", "m", 7, 3},
    {0x3F, "Z4", "intake/outlet level 4", "m", 7, 3},
    {0x40, "Z5", "intake/outlet level 5", "m", 7, 3},
    {0x41, "Z6", "intake/outlet level 6", "m", 7, 3},
    {0x42, "Z7", "intake/outlet level 7", "m", 7, 3},
    {0x43, "Z8", "intake/outlet level 8", "m", 7, 3},
    {0x44, "SQ", "sediment concentration", "kg/m3", 9, 3},
    {0x45, "ZT", "station status & alarm word", "", 0, 0},
    {0x46, "pH", "pH", "", 4, 2},
    {0x47, "DO", "dissolved oxygen", "mg/L", 4, 1},
    {0x48, "COND", "conductivity", "uS/cm", 5, 0},
    {0x49, "TURB", "turbidity", "degree", 3, 0},
    {0x4A, "CODMN", "permanganate index", "mg/L", 4, 1},
    {0x4B, "REDOX", "redox potential", "mV", 5, 1},
    {0x4C, "NH4N", "ammonia nitrogen", "mg/L", 6, 2},
    {0x4D, "TP", "total phosphorus", "mg/L", 5, 3},
    {0x4E, "TN", "total nitrogen", "mg/L", 5, 2},
    {0x4F, "TOC", "total organic carbon", "mg/L", 4, 2},
    {0x50, "CU", "copper", "mg/L", 7, 4},
    {0x51, "ZN", "zinc", "mg/L", 6, 4},
    {0x52, "SE", "selenium", "mg/L", 7, 5},
    {0x53, "AS", "arsenic", "mg/L", 7, 5},
    {0x54, "THG", "total mercury", "mg/L", 7, 5},
    {0x55, "CD", "cadmium", "mg/L", 7, 5},
    {0x56, "PB", "lead", "mg/L", 7, 5},
    {0x57, "CHLA", "chlorophyll-a", "mg/L", 4, 2},
    {0x58, "WP1", "water pressure 1", "kPa", 5, 2},
    {0x59, "WP2", "water pressure 2", "kPa", 5, 2},
    {0x5A, "WP3", "water pressure 3", "kPa", 5, 2},
    {0x5B, "WP4", "water pressure 4", "kPa", 5, 2},
    {0x5C, "WP5", "water pressure 5", "kPa", 5, 2},
    {0x5D, "WP6", "water pressure 6", "kPa", 5, 2},
    {0x5E, "WP7", "water pressure 7", "kPa", 5, 2},
    {0x5F, "WP8", "water pressure 8", "kPa", 5, 2},
    {0x60, "SYL1", "water meter 1 remaining volume", "m3", 11, 3},
    {0x61, "SYL2", "water meter 2 remaining volume", "m3", 11, 3},
    {0x62, "SYL3", "water meter 3 remaining volume", "m3", 11, 3},
    {0x63, "SYL4", "water meter 4 remaining volume", "m3", 11, 3},
    {0x64, "SYL5", "water meter 5 remaining volume", "m3", 11, 3},
    {0x65, "SYL6", "water meter 6 remaining volume", "m3", 11, 3},
    {0x66, "SYL7", "water meter 7 remaining volume", "m3", 11, 3},
    {0x67, "SYL8", "water meter 8 remaining volume", "m3", 11, 3},
    {0x68, "SBL1", "water meter 1 hourly volume", "m3/h", 10, 2},
    {0x69, "SBL2", "water meter 2 hourly volume", "m3/h", 10, 2},
    {0x6A, "SBL3", "water meter 3 hourly volume", "m3/h", 10, 2},
    {0x6B, "SBL4", "water meter 4 hourly volume", "m3/h", 10, 2},
    {0x6C, "SBL5", "water meter 5 hourly volume", "m3/h", 10, 2},
    {0x6D, "SBL6", "water meter 6 hourly volume", "m3/h", 10, 2},
    {0x6E, "SBL7", "water meter 7 hourly volume", "m3/h", 10, 2},
    {0x6F, "SBL8", "water meter 8 hourly volume", "m3/h", 10, 2},
    {0x70, "VTA", "AC phase A voltage", "V", 4, 1},
    {0x71, "VTB", "AC phase B voltage", "V", 4, 1},
    {0x72, "VTC", "AC phase C voltage", "V", 4, 1},
    {0x73, "VIA", "AC phase A current", "A", 4, 1},
    {0x74, "VIB", "AC phase B current", "A", 4, 1},
    {0x75, "VIC", "AC phase C current", "A", 4, 1},
};
// Taken from the array itself, so adding or removing a row needs no second edit. This works only
// where the full array type is known; on a pointer the same expression would divide the size of a
// pointer. The rows run from 0x01 to 0x75 with 0x04 left out, which makes 116; SpecialName answers
// for 0x04 instead.
const size_t kElementCount = sizeof kElements / sizeof kElements[0];

// code, name, digits, decimals, usual definition byte
const ParamInfo kRuntimeParams[] = {
    {0x20, "timed-report interval", 2, 0, 0x08},
    {0x21, "extra-report (time-triggered) interval", 2, 0, 0x08},
    {0x22, "rain-day start hour", 2, 0, 0x08},
    {0x23, "sampling interval", 4, 0, 0x10},
    {0x24, "water-level storage interval", 2, 0, 0x08},
    {0x25, "rain-gauge resolution", 2, 1, 0x09},
    {0x26, "level-gauge resolution", 2, 1, 0x09},
    {0x27, "rain extra-report threshold", 2, 0, 0x08},
    {0x28, "level base value 1", 7, 3, 0x23},
    {0x29, "level base value 2", 7, 3, 0x23},
    {0x2A, "level base value 3", 7, 3, 0x23},
    {0x2B, "level base value 4", 7, 3, 0x23},
    {0x2C, "level base value 5", 7, 3, 0x23},
    {0x2D, "level base value 6", 7, 3, 0x23},
    {0x2E, "level base value 7", 7, 3, 0x23},
    {0x2F, "level base value 8", 7, 3, 0x23},
    {0x30, "level correction value 1", 5, 3, 0x1B},
    {0x31, "level correction value 2", 5, 3, 0x1B},
    {0x32, "level correction value 3", 5, 3, 0x1B},
    {0x33, "level correction value 4", 5, 3, 0x1B},
    {0x34, "level correction value 5", 5, 3, 0x1B},
    {0x35, "level correction value 6", 5, 3, 0x1B},
    {0x36, "level correction value 7", 5, 3, 0x1B},
    {0x37, "level correction value 8", 5, 3, 0x1B},
    {0x38, "extra-report level 1", 4, 2, 0x12},
    {0x39, "extra-report level 2", 4, 2, 0x12},
    {0x3A, "extra-report level 3", 4, 2, 0x12},
    {0x3B, "extra-report level 4", 4, 2, 0x12},
    {0x3C, "extra-report level 5", 4, 2, 0x12},
    {0x3D, "extra-report level 6", 4, 2, 0x12},
    {0x3E, "extra-report level 7", 4, 2, 0x12},
    {0x3F, "extra-report level 8", 4, 2, 0x12},
    {0x40, "threshold above extra-report level", 3, 2, 0x12},
    {0x41, "threshold below extra-report level", 3, 2, 0x12},
    {0x42, "discharge extra-report threshold", 6, 3, 0x1B},
    {0x43, "velocity extra-report threshold", 5, 3, 0x1B},
    {0x44, "gate-position extra-report threshold", 3, 2, 0x12},
    {0x45, "power extra-report threshold", 6, 0, 0x18},
    {0x46, "air-pressure extra-report threshold", 4, 0, 0x10},
    {0x47, "wind-speed extra-report threshold", 4, 2, 0x12},
    {0x48, "water-temperature extra-report threshold", 2, 1, 0x09},
    {0x49, "intake/outlet 1 upper level limit", 4, 2, 0x12},
    {0x4A, "intake/outlet 1 lower level limit", 4, 2, 0x12},
    {0x4B, "intake/outlet 2 upper level limit", 4, 2, 0x12},
    {0x4C, "intake/outlet 2 lower level limit", 4, 2, 0x12},
    {0x4D, "intake/outlet 3 upper level limit", 4, 2, 0x12},
    {0x4E, "intake/outlet 3 lower level limit", 4, 2, 0x12},
    {0x4F, "intake/outlet 4 upper level limit", 4, 2, 0x12},
    {0x50, "intake/outlet 4 lower level limit", 4, 2, 0x12},
    {0x51, "intake/outlet 5 upper level limit", 4, 2, 0x12},
    {0x52, "intake/outlet 5 lower level limit", 4, 2, 0x12},
    {0x53, "intake/outlet 6 upper level limit", 4, 2, 0x12},
    {0x54, "intake/outlet 6 lower level limit", 4, 2, 0x12},
    {0x55, "intake/outlet 7 upper level limit", 4, 2, 0x12},
    {0x56, "intake/outlet 7 lower level limit", 4, 2, 0x12},
    {0x57, "intake/outlet 8 upper level limit", 4, 2, 0x12},
    {0x58, "intake/outlet 8 lower level limit", 4, 2, 0x12},
    {0x59, "intake/outlet 1 upper pressure limit", 8, 2, 0x22},
    {0x5A, "intake/outlet 1 lower pressure limit", 8, 2, 0x22},
    {0x5B, "intake/outlet 2 upper pressure limit", 8, 2, 0x22},
    {0x5C, "intake/outlet 2 lower pressure limit", 8, 2, 0x22},
    {0x5D, "intake/outlet 3 upper pressure limit", 8, 2, 0x22},
    {0x5E, "intake/outlet 3 lower pressure limit", 8, 2, 0x22},
    {0x5F, "intake/outlet 4 upper pressure limit", 8, 2, 0x22},
    {0x60, "intake/outlet 4 lower pressure limit", 8, 2, 0x22},
    {0x61, "intake/outlet 5 upper pressure limit", 8, 2, 0x22},
    {0x62, "intake/outlet 5 lower pressure limit", 8, 2, 0x22},
    {0x63, "intake/outlet 6 upper pressure limit", 8, 2, 0x22},
    {0x64, "intake/outlet 6 lower pressure limit", 8, 2, 0x22},
    {0x65, "intake/outlet 7 upper pressure limit", 8, 2, 0x22},
    {0x66, "intake/outlet 7 lower pressure limit", 8, 2, 0x22},
    {0x67, "intake/outlet 8 upper pressure limit", 8, 2, 0x22},
    {0x68, "intake/outlet 8 lower pressure limit", 8, 2, 0x22},
    {0x69, "water temperature upper limit", 3, 1, 0x11},
    {0x6A, "water temperature lower limit", 3, 1, 0x11},
    {0x6B, "pH upper limit", 2, 1, 0x09},
    {0x6C, "pH lower limit", 2, 1, 0x09},
    {0x6D, "dissolved oxygen upper limit", 4, 1, 0x11},
    {0x6E, "dissolved oxygen lower limit", 4, 1, 0x11},
    {0x6F, "permanganate index upper limit", 4, 1, 0x11},
    {0x70, "permanganate index lower limit", 4, 1, 0x11},
    {0x71, "conductivity upper limit", 5, 0, 0x18},
    {0x72, "conductivity lower limit", 5, 0, 0x18},
    {0x73, "redox potential upper limit", 5, 1, 0x19},
    {0x74, "redox potential lower limit", 5, 1, 0x19},
    {0x75, "turbidity upper limit", 3, 0, 0x10},
    {0x76, "turbidity lower limit", 3, 0, 0x10},
    {0x77, "ammonia nitrogen upper limit", 6, 2, 0x1A},
    {0x78, "ammonia nitrogen lower limit", 6, 2, 0x1A},
    {0x79, "total nitrogen upper limit", 5, 2, 0x1A},
    {0x7A, "total nitrogen lower limit", 5, 2, 0x1A},
    {0x7B, "copper upper limit", 7, 4, 0x24},
    {0x7C, "copper lower limit", 7, 4, 0x24},
    {0x7D, "zinc upper limit", 6, 4, 0x1C},
    {0x7E, "zinc lower limit", 6, 4, 0x1C},
    {0x7F, "fluoride upper limit", 5, 2, 0x1A},
    {0x80, "fluoride lower limit", 5, 2, 0x1A},
    {0x81, "selenium upper limit", 7, 5, 0x25},
    {0x82, "selenium lower limit", 7, 5, 0x25},
    {0x83, "arsenic upper limit", 7, 5, 0x25},
    {0x84, "arsenic lower limit", 7, 5, 0x25},
    {0x85, "mercury upper limit", 7, 5, 0x25},
    {0x86, "mercury lower limit", 7, 5, 0x25},
    {0x87, "cadmium upper limit", 7, 5, 0x25},
    {0x88, "cadmium lower limit", 7, 5, 0x25},
    {0x89, "total organic carbon upper limit", 4, 2, 0x12},
    {0x8A, "total organic carbon lower limit", 4, 2, 0x12},
    {0x8B, "chlorophyll upper limit", 4, 2, 0x12},
    {0x8C, "chlorophyll lower limit", 4, 2, 0x12},
    {0x8D, "discharge upper limit", 11, 3, 0x33},
    {0x8E, "water meter 1 recharge volume", 11, 3, 0x33},
    {0x8F, "water meter 2 recharge volume", 11, 3, 0x33},
    {0x90, "water meter 3 recharge volume", 11, 3, 0x33},
    {0x91, "water meter 4 recharge volume", 11, 3, 0x33},
    {0x92, "water meter 5 recharge volume", 11, 3, 0x33},
    {0x93, "water meter 6 recharge volume", 11, 3, 0x33},
    {0x94, "water meter 7 recharge volume", 11, 3, 0x33},
    {0x95, "water meter 8 recharge volume", 11, 3, 0x33},
    {0x96, "fixed-volume set point", 11, 3, 0x33},
    {0x99, "water meter 1 initial reading", 11, 3, 0x33},
    {0x9A, "water meter 2 initial reading", 11, 3, 0x33},
    {0x9B, "water meter 3 initial reading", 11, 3, 0x33},
    {0x9C, "water meter 4 initial reading", 11, 3, 0x33},
    {0x9D, "water meter 5 initial reading", 11, 3, 0x33},
    {0x9E, "water meter 6 initial reading", 11, 3, 0x33},
    {0x9F, "water meter 7 initial reading", 11, 3, 0x33},
    {0xA0, "water meter 8 initial reading", 11, 3, 0x33},
    {0xA1, "water meter 1 remaining-volume alarm value", 11, 3, 0x33},
    {0xA2, "water meter 2 remaining-volume alarm value", 11, 3, 0x33},
    {0xA3, "water meter 3 remaining-volume alarm value", 11, 3, 0x33},
    {0xA4, "water meter 4 remaining-volume alarm value", 11, 3, 0x33},
    {0xA5, "water meter 5 remaining-volume alarm value", 11, 3, 0x33},
    {0xA6, "water meter 6 remaining-volume alarm value", 11, 3, 0x33},
    {0xA7, "water meter 7 remaining-volume alarm value", 11, 3, 0x33},
    {0xA8, "water meter 8 remaining-volume alarm value", 11, 3, 0x33},
};
// Counts the rows in the same way as kElementCount: 0x20 to 0xA8 without 0x97 and 0x98, which
// makes 135. The last column follows from the two before it in each row: eight times the digits
// rounded up to whole pairs, plus the decimals. For 7 digits and 3 decimals that is 8 * 4 + 3 =
// 35, or 0x23; for 5 digits and 3 decimals it is 8 * 3 + 3 = 27, or 0x1B. Keep the three columns
// in step when a row is added or its format changes.
const size_t kRuntimeParamCount = sizeof kRuntimeParams / sizeof kRuntimeParams[0];

namespace {
// Turns a table into a direct lookup by code, so that a search costs one array access whatever the
// length of the table. It is a template because both row types have a code member and need nothing
// else in common. The result holds pointers into the table and no copies, so the table must
// outlive it; both tables here are static data and do.
template <class T>
std::array<const T*, 256> IndexOf(const T* table, size_t n) {
    // The empty braces set all 256 slots to null. Without them the slots of codes that have no row
    // would hold indeterminate pointers, and the lookups could not report an unknown code as null.
    std::array<const T*, 256> idx{};
    // The row's code is the subscript, so it must lie within 0 to 255; the order of the rows does
    // not matter. If two rows had the same code, the later one would take the slot and the earlier
    // one could no longer be found by code.
    for (size_t i = 0; i < n; ++i) idx[table[i].code] = &table[i];
    return idx;
}
}  // namespace

// Looks an element up by its binary code and returns null for a code without a row, such as 0x04
// or anything above 0x75, so callers must test the result. The pointer refers to the static table:
// it stays valid for the life of the program and must not be freed.
const ElementInfo* FindElement(uint8_t code) {
    // Built once, on the first call. The language guarantees that concurrent first calls wait for
    // a single initialisation, and the index is only read afterwards, so no lock is needed here.
    static const auto idx = IndexOf(kElements, kElementCount);
    // No range check is needed: a uint8_t can only be 0 to 255 and the index has a slot for each
    // of those values.
    return idx[code];
}

// Finds the same rows as FindElement, but by the identifier used in the text encoding. The
// identifier is given as a pointer and a length, so it may lie in the middle of a message and
// needs no terminating zero. The match is exact and case-sensitive: "pH" is found and "PH" is not.
// Null means that no row has this identifier.
const ElementInfo* FindElementByAscii(const char* p, size_t n) {
    // Identifiers by their first character, so that a lookup compares a handful of names.
    static const auto byFirst = [] {
        // One list for each 7-bit character. The lists hold pointers to the table's rows, so a row
        // found here is the same object that FindElement returns for its code.
        std::array<std::vector<const ElementInfo*>, 128> idx;
        // Rows are appended in table order, so if an identifier occurred twice the earlier row
        // would win, unlike in IndexOf where the later one does. The mask keeps the subscript
        // below 128. Identifiers must begin with a plain ASCII character: one starting with a byte
        // of 0x80 or more would be filed under another character and never found, because the
        // lookup refuses such bytes.
        for (size_t i = 0; i < kElementCount; ++i)
            idx[static_cast<unsigned char>(kElements[i].ascii[0]) & 0x7F].push_back(&kElements[i]);
        return idx;
    }();
    // The length is tested first, so p is not read when there is nothing to read. The second test
    // protects the subscript below, since byFirst has only 128 lists. The cast matters on
    // platforms where char is signed: there a byte such as 0xB0 would otherwise compare as a
    // negative number and pass the test.
    if (n == 0 || static_cast<unsigned char>(p[0]) >= 0x80)
        return nullptr;
    // Comparing lengths first keeps an identifier from matching a longer or shorter one that
    // shares its beginning, such as "M10" and "M100", and keeps memcmp within both strings. For
    // "P12" the list for 'P' is tried in table order: P1, P2, P3 and P6 fail on length 2 against
    // 3, and the fifth entry, P12, matches and returns the row with code 0x1E.
    for (const ElementInfo* e : byFirst[static_cast<unsigned char>(p[0])])
        if (std::strlen(e->ascii) == n && std::memcmp(e->ascii, p, n) == 0)
            return e;
    // Reached when no identifier starts with this character, in which case the list is empty, and
    // also when some do but none is equal to the whole text.
    return nullptr;
}

// Looks up a run-time parameter by code, with null for one that has no row, such as 0x97.
// Parameter codes are a separate number space that overlaps the element codes: 0x20 is the
// timed-report interval here and current rainfall in FindElement. The caller must therefore know
// from the context which of the two lookups applies.
const ParamInfo* FindRuntimeParam(uint8_t code) {
    // A second index of its own, because the overlapping codes would overwrite each other in a
    // shared one. It is built on the first call, under the same guarantee as the one in
    // FindElement.
    static const auto idx = IndexOf(kRuntimeParams, kRuntimeParamCount);
    return idx[code];
}

// Names the lead bytes that have no row in kElements, so a caller can try this function and
// FindElement in either order without the two giving different answers for one byte. The result is
// a string literal or an entry of a static array, never to be freed, and null for any other byte,
// including ordinary element codes such as 0x39.
const char* SpecialName(uint8_t lead) {
    switch (lead) {
        case 0x04:
            return "time step";
        case 0xF0:
            return "observation time";
        case 0xF1:
            return "station address";
        case 0xF2:
            return "manual data";
        case 0xF3:
            return "picture";
        case 0xF4:
            return "rainfall of each 5 minutes";
        case 0xFD:
            return "bulk data";
        default:
            // Leaves the switch and not the function, so that the range 0xF5 to 0xFC still gets
            // its test below.
            break;
    }
    // Both bounds are needed: they keep the subscript within 0 to 7, which is exactly the eight
    // names in the array. Widening the range means adding names as well. 0xFD lies just above it
    // and has already been answered by the switch.
    if (lead >= 0xF5 && lead <= 0xFC) {
        static const char* const kLevels[] = {
            "relative water level 1 each 5 minutes", "relative water level 2 each 5 minutes",
            "relative water level 3 each 5 minutes", "relative water level 4 each 5 minutes",
            "relative water level 5 each 5 minutes", "relative water level 6 each 5 minutes",
            "relative water level 7 each 5 minutes", "relative water level 8 each 5 minutes"};
        // The names stand in the order of the lead bytes, so the distance from 0xF5 selects one:
        // 0xF5 gives entry 0, level 1; 0xF7 gives entry 2, level 3; and 0xFC gives entry 7, level
        // 8.
        return kLevels[lead - 0xF5];
    }
    // What is left is 0x00 to 0x03, 0x05 to 0xEF, 0xFE and 0xFF. Null means only that the byte has
    // no special name; it may still be an element code that FindElement knows.
    return nullptr;
}

}  // namespace sl651
