// Confirmations and command encoding of the station protocol.
#include "host/protocols/sl651/Sl651Downlink.h"

#include <cctype>
#include <cstdio>
#include <sstream>

#include "host/protocols/sl651/Sl651Tables.h"

namespace sl651 {

namespace {

// Turns confirmations and operator command texts into finished station frames. EncodeCommandText
// checks the text and collects the command's own bytes. BuildDownlink puts the serial and send
// time in front of them, and BuildFrame wraps the result in header, end character and CRC.
// BuildConfirmation joins the same path at BuildDownlink with no bytes of its own. The helpers
// append to a vector passed in, so the order of the calls is the order of the bytes on the wire.
// Nothing here keeps state between calls.
constexpr char kHexDigits[] = "0123456789ABCDEF";

// Keeps the two lowest decimal digits, tens in the high nibble: 26 gives 0x26, and 126 gives 0x26
// as well. Expects a value that is not negative.
uint8_t ToBcd(int v) {
    return static_cast<uint8_t>(((v / 10) % 10) << 4 | (v % 10));
}

// Writes the lowest chars nibbles of v, highest first, and drops whatever lies above them: 0x1234
// with chars 3 gives "234".
void PutHexText(std::vector<uint8_t>& out, unsigned v, int chars) {
    for (int i = chars - 1; i >= 0; --i)
        out.push_back(static_cast<uint8_t>(kHexDigits[(v >> (4 * i)) & 0xF]));
}

void PutTime(std::vector<uint8_t>& out, const Time& t, Encoding e) {
    // The century is not sent: 2026 goes out as 26. The six fields take 6 bytes in HEX and 12
    // characters in ASCII.
    const int v[6] = {t.year % 100, t.month, t.day, t.hour, t.minute, t.second};
    for (int x : v) {
        if (e == Encoding::Hex) {
            out.push_back(ToBcd(x));
        } else {
            out.push_back(static_cast<uint8_t>('0' + x / 10 % 10));
            out.push_back(static_cast<uint8_t>('0' + x % 10));
        }
    }
}

int HexValue(char c) {
    return HexDigitValue(c);
}

// Empty pieces are dropped, so "20,,21," gives just "20" and "21" and callers never see an empty
// identifier.
std::vector<std::string> Split(const std::string& s, char sep) {
    std::vector<std::string> v;
    std::string cur;
    for (char c : s) {
        if (c == sep) {
            if (!cur.empty())
                v.push_back(cur);
            cur.clear();
        } else {
            cur += c;
        }
    }
    if (!cur.empty())
        v.push_back(cur);
    return v;
}

// An element named by its ASCII identifier ("Z", "DRP") or its hexadecimal code ("39"), as lead and usual
// definition byte.
bool ElementIdentifier(const std::string& s, uint8_t& lead, uint8_t& def, std::string& error) {
    // DRP and DRZ1 to DRZ8 carry fixed lead and definition bytes, so they are settled before the
    // element table is asked.
    if (s == "DRP") {
        lead = 0xF4;
        def = 0x60;
        return true;
    }
    if (s.size() == 4 && s.compare(0, 3, "DRZ") == 0 && s[3] >= '1' && s[3] <= '8') {
        // The digit is an offset from 0xF5: DRZ1 gives 0xF5, DRZ3 gives 0xF7, DRZ8 gives 0xFC.
        lead = static_cast<uint8_t>(0xF5 + (s[3] - '1'));
        def = 0xC0;
        return true;
    }
    // The identifier is tried first and the hexadecimal code only when that finds nothing, so a
    // two-letter text that could be both is taken as the identifier.
    const ElementInfo* info = FindElementByAscii(s.data(), s.size());
    if (!info && s.size() == 2 && HexValue(s[0]) >= 0 && HexValue(s[1]) >= 0)
        info = FindElement(static_cast<uint8_t>(HexValue(s[0]) * 16 + HexValue(s[1])));
    if (!info) {
        error = "unknown element '" + s + "' (use an identifier such as Z or its code such as 39)";
        return false;
    }
    lead = info->code;
    // The upper five bits hold the number of BCD bytes, two digits to a byte and rounded up, and
    // the lower three bits the decimals. Seven digits with three decimals give 4 << 3 | 3 = 0x23.
    // Code 0x45 does not follow its table digits: 0x20 means four bytes without decimals.
    def = info->code == 0x45 ? 0x20 : static_cast<uint8_t>(((info->digits + 1) / 2) << 3 | info->decimals);
    return true;
}

// YYYY-MM-DDTHH as BCD YY MM DD hh.
bool HourText(const std::string& s, std::vector<uint8_t>& out, std::string& error) {
    int y = 0, m = 0, d = 0, h = 0;
    char tail = 0;
    // The extra %c makes sscanf return 5 when a character follows the hour, so exactly 4 means the
    // text ended there. The year is held to 2000..2099 because only its last two digits are sent.
    if (s.size() != 13 || std::sscanf(s.c_str(), "%4d-%2d-%2dT%2d%c", &y, &m, &d, &h, &tail) != 4 ||
        !Time{y, m, d, h, 0, 0}.Valid() || y < 2000 || y > 2099) {
        error = "bad time '" + s + "' (use YYYY-MM-DDTHH in the station's time)";
        return false;
    }
    // 2026-03-15T08 becomes 26 03 15 08. Nothing is appended until the whole text has passed the
    // checks.
    for (int v : {y % 100, m, d, h}) out.push_back(ToBcd(v));
    return true;
}

// Identifiers of configuration parameters in hexadecimal ("20,21"), each with its definition byte.
bool ParamList(const std::vector<std::string>& args, bool bRuntime, std::vector<uint8_t>& out,
               std::string& error) {
    // Identifiers may be separated by commas, blanks or both, as in "20,21 22". With no arguments
    // the loop does not run and out stays as it was, which is the request for all parameters.
    // After a failure out may already hold earlier pairs, so the caller must drop it.
    for (const std::string& arg : args) {
        for (const std::string& id : Split(arg, ',')) {
            if (id.size() != 2 || HexValue(id[0]) < 0 || HexValue(id[1]) < 0) {
                error = "bad parameter identifier '" + id + "' (two hexadecimal digits, e.g. 20)";
                return false;
            }
            const uint8_t code = static_cast<uint8_t>(HexValue(id[0]) * 16 + HexValue(id[1]));
            uint8_t def = 0;
            if (bRuntime) {
                const ParamInfo* p = FindRuntimeParam(code);
                if (!p) {
                    error = "unknown run-time parameter " + id;
                    return false;
                }
                def = p->def;
            } else {
                // Basic configuration: the definition bytes of the fixed-size parameters; 0 for the rest.
                static const uint8_t kBasicDefs[16] = {0, 0x20, 0x28, 0x10, 0,    0,    0, 0,
                                                       0, 0,    0,    0,    0x08, 0x40, 0, 0};
                // This check also keeps the index below inside the 16-entry table. Code 00 is
                // refused although the table has a slot for it.
                if (code < 0x01 || code > 0x0F) {
                    error = "unknown basic configuration parameter " + id + " (01..0F)";
                    return false;
                }
                // "0D" is index 13 and gives 0x40, so the pair sent is 0D 40.
                def = kBasicDefs[code];
            }
            out.push_back(code);
            out.push_back(def);
        }
    }
    return true;
}

// Appends to out and refuses an empty text or an odd number of digits. Bytes read before a bad
// digit stay in out, so use it only when the result is true.
bool HexBytes(const std::string& s, std::vector<uint8_t>& out) {
    if (s.empty() || s.size() % 2)
        return false;
    for (size_t i = 0; i < s.size(); i += 2) {
        const int hi = HexValue(s[i]), lo = HexValue(s[i + 1]);
        if (hi < 0 || lo < 0)
            return false;
        out.push_back(static_cast<uint8_t>(hi * 16 + lo));
    }
    return true;
}

// One table serves the verb lookup, the list in the unknown-command error, the argument hint and
// the control gate. A new verb needs a row here and also a branch or a kPlain row in
// EncodeCommandText; without the latter its function code would stay 0.
const std::vector<CommandInfo> kCatalogue = {
    {"query-realtime", "", "the station's latest values", false},
    {"query-period", "FROM TO ELEMENT [STEP]",
     "stored values of one element, FROM and TO as YYYY-MM-DDTHH in station time, STEP 5m, 1h or 1d", false},
    {"query-elements", "E,E,...", "the latest values of the elements named (Z, VT or codes such as 39)",
     false},
    {"query-manual", "", "the last manual data", false},
    {"query-picture", "", "a picture", false},
    {"query-pump", "", "the pump motor's real-time data", false},
    {"query-status", "", "the status and alarm word", false},
    {"query-events", "", "the event counters", false},
    {"query-clock", "", "the station's clock", false},
    {"set-clock", "", "sets the station's clock to the centre's time", false},
    {"read-config", "[ID,...]", "basic configuration parameters 01..0F, all when none are named", false},
    {"read-runtime-config", "[ID,...]", "run-time parameters 20..A8, all when none are named", false},
    {"read-version", "", "the terminal's software version", false},
    {"erase-storage", "", "erases the data the station stores", true},
    {"factory-reset", "", "restores the factory settings", true},
    {"change-password", "NEW", "sets a new password (four hexadecimal digits)", true},
    {"pump", "HEX", "switches pumps: a byte count and the bitmap, e.g. 0105 for pumps 1 and 3 on", true},
    {"valve", "HEX", "switches valves: a byte count and the bitmap", true},
    {"gate", "HEX", "moves gates: gate count, bitmap and openings", true},
    {"fixed-volume", "on|off", "switches fixed-volume control", true},
};

}  // namespace

std::vector<uint8_t> BuildFrame(const Target& t, bool uplink, uint8_t fc, const std::vector<uint8_t>& body,
                                uint8_t end, uint16_t total, uint16_t seq) {
    std::vector<uint8_t> f;
    // A total above zero alone selects the packet form; seq is ignored otherwise.
    const bool bMulti = total > 0;
    // The direction sits in the top nibble of the 16-bit length field, 0 going up and 8 going
    // down, which leaves 12 bits for the length.
    const unsigned dir = uplink ? 0x0000 : 0x8000;
    if (t.encoding == Encoding::Hex) {
        // The three packet-count bytes follow SYN and count as body, so the length field must
        // include them.
        const size_t len = body.size() + (bMulti ? 3 : 0);
        f.reserve(len + kHexOverhead);
        f.push_back(0x7E);
        f.push_back(0x7E);
        if (uplink)
            f.push_back(t.centre);
        f.insert(f.end(), t.station, t.station + 5);
        if (!uplink)
            f.push_back(t.centre);
        f.push_back(static_cast<uint8_t>(t.password >> 8));
        f.push_back(static_cast<uint8_t>(t.password));
        f.push_back(fc);
        // A downlink body of 300 bytes (0x12C) gives 0x81 here and 0x2C in the next byte. A length
        // above 4095 would lose its upper bits, so callers must keep to kMaxBody.
        f.push_back(static_cast<uint8_t>((dir >> 8) | ((len >> 8) & 0x0F)));
        f.push_back(static_cast<uint8_t>(len));
        f.push_back(bMulti ? kSYN : kSTX);
        if (bMulti) {
            // Total and number share 24 bits, 12 each: packet 2 of 3 is 0x003002, sent as 00 30
            // 02.
            const uint32_t count = (uint32_t{total} << 12) | (seq & 0x0FFFu);
            f.push_back(static_cast<uint8_t>(count >> 16));
            f.push_back(static_cast<uint8_t>(count >> 8));
            f.push_back(static_cast<uint8_t>(count));
        }
        f.insert(f.end(), body.begin(), body.end());
        f.push_back(end);
        // The CRC covers everything from the first 7E through the end character, so it must be
        // taken before its own bytes are appended. It goes out high byte first.
        const uint16_t crc = Crc16(f.data(), f.size());
        f.push_back(static_cast<uint8_t>(crc >> 8));
        f.push_back(static_cast<uint8_t>(crc));
        return f;
    }
    // In ASCII the packet count takes six characters, three for the total and three for the
    // number, and the length counts characters.
    const size_t len = body.size() + (bMulti ? 6 : 0);
    f.push_back(kSOH);
    if (uplink)
        PutHexText(f, t.centre, 2);
    for (int i = 0; i < 5; ++i) PutHexText(f, t.station[i], 2);
    if (!uplink)
        PutHexText(f, t.centre, 2);
    PutHexText(f, t.password, 4);
    PutHexText(f, fc, 2);
    // Same field as in HEX, written as four characters: 300 characters going down give "812C".
    PutHexText(f, static_cast<unsigned>(dir | (len & 0x0FFF)), 4);
    f.push_back(bMulti ? kSYN : kSTX);
    if (bMulti) {
        PutHexText(f, total, 3);
        PutHexText(f, seq, 3);
    }
    f.insert(f.end(), body.begin(), body.end());
    f.push_back(end);
    // The CRC argument is evaluated before PutHexText appends anything, so it covers the
    // characters from SOH through the end character and not itself.
    PutHexText(f, Crc16(f.data(), f.size()), 4);
    return f;
}

std::vector<uint8_t> BuildDownlink(const Target& to, uint8_t fc, uint16_t serial, const Time& sent,
                                   const std::vector<uint8_t>& extra, uint8_t end, uint16_t total,
                                   uint16_t seq) {
    std::vector<uint8_t> body;
    // Serial and send time take 8 bytes in HEX and 16 characters in ASCII. The extra bytes are
    // copied unchanged, so they must already be in the target's encoding.
    if (to.encoding == Encoding::Hex) {
        body.push_back(static_cast<uint8_t>(serial >> 8));
        body.push_back(static_cast<uint8_t>(serial));
    } else {
        PutHexText(body, serial, 4);
    }
    PutTime(body, sent, to.encoding);
    body.insert(body.end(), extra.begin(), extra.end());
    return BuildFrame(to, false, fc, body, end, total, seq);
}

std::vector<uint8_t> BuildConfirmation(const Header& up, uint16_t serial, const Time& now, uint8_t end,
                                       uint16_t seq) {
    Target to;
    // Address, centre, password and encoding are echoed from the station's own header, not taken
    // from the configuration.
    std::copy(up.station, up.station + 5, to.station);
    to.centre = up.centre;
    to.password = up.password;
    to.encoding = up.encoding;
    // A total of 0 gives a plain STX frame. For a multi-packet report a seq of 0 stands for the
    // last packet: with four packets, EOT goes out as 4/4 and a NAK for packet 2 as 2/4.
    return BuildDownlink(to, up.function, serial, now, {}, end, up.multi ? up.total : 0,
                         up.multi ? (seq ? seq : up.total) : 0);
}

const std::vector<CommandInfo>& CommandCatalogue() {
    return kCatalogue;
}

// On a bad digit the bytes before it have already been written to out, so out is meaningful only
// when the result is true. An empty text fails at the length check.
bool ParseAddress(const std::string& text, uint8_t out[5]) {
    if (text.size() != 10)
        return false;
    for (int i = 0; i < 5; ++i) {
        const int hi = HexValue(text[2 * i]), lo = HexValue(text[2 * i + 1]);
        if (hi < 0 || lo < 0)
            return false;
        out[i] = static_cast<uint8_t>(hi * 16 + lo);
    }
    return true;
}

bool EncodeCommandText(const std::string& text, const Target& to, const Time& now, bool allowControl,
                       Encoded& out, std::string& error) {
    // Words are split at white space, so an argument cannot contain a blank. An empty text leaves
    // the verb empty and ends as an unknown command.
    std::istringstream in(text);
    std::string verb;
    in >> verb;
    std::vector<std::string> args;
    for (std::string a; in >> a;) args.push_back(a);
    const CommandInfo* info = nullptr;
    for (const auto& c : kCatalogue)
        if (verb == c.name)
            info = &c;
    if (!info) {
        error = "unknown command '" + verb + "' (commands: ";
        for (size_t i = 0; i < kCatalogue.size(); ++i)
            error += (i ? ", " : "") + std::string(kCatalogue[i].name);
        error += ")";
        return false;
    }
    // The permission check comes before the arguments are parsed, so a refused control command
    // gets no further than its name.
    if (info->control && !allowControl) {
        error = verb + " is a control command and the station does not allow control";
        return false;
    }
    // The branches below write binary bytes into extra, which would not be valid content for an
    // ASCII frame.
    if (to.encoding != Encoding::Hex) {
        error = "commands are sent in the HEX encoding only";
        return false;
    }
    // Both limits are inclusive. An empty hint in the catalogue row selects the "takes no
    // arguments" wording.
    auto needArgs = [&](size_t lo, size_t hi) {
        if (args.size() >= lo && args.size() <= hi)
            return true;
        error =
            verb + (info->args[0] ? std::string(" takes ") + info->args : std::string(" takes no arguments"));
        return false;
    };
    std::vector<uint8_t> extra;
    uint8_t fc = 0;
    if (verb == "query-period") {
        if (!needArgs(3, 4))
            return false;
        fc = 0x38;
        if (!HourText(args[0], extra, error) || !HourText(args[1], extra, error))
            return false;
        // Days, hours and minutes in BCD, one hour by default: 1h is 00 01 00, 5m is 00 00 05 and
        // 1d is 01 00 00.
        uint8_t step[3] = {0x00, 0x01, 0x00};
        if (args.size() == 4) {
            if (args[3] == "5m")
                step[1] = 0x00, step[2] = 0x05;
            else if (args[3] == "1d")
                step[0] = 0x01, step[1] = 0x00;
            else if (args[3] != "1h") {
                error = "bad step '" + args[3] + "' (5m, 1h or 1d)";
                return false;
            }
        }
        extra.push_back(0x04);
        extra.push_back(0x18);
        extra.insert(extra.end(), step, step + 3);
        uint8_t lead = 0, def = 0;
        // The element is the third argument but goes last on the wire, after both times and the
        // step. In all extra holds 15 bytes: 8 for the times, 5 for the step group, 2 for the
        // element.
        if (!ElementIdentifier(args[2], lead, def, error))
            return false;
        extra.push_back(lead);
        extra.push_back(def);
    } else if (verb == "query-elements") {
        // The limit counts words, and each word may be a comma list, so the number of elements is
        // really bounded by the size check near the end.
        if (!needArgs(1, 64))
            return false;
        fc = 0x3A;
        for (const auto& a : args)
            for (const std::string& e : Split(a, ',')) {
                uint8_t lead = 0, def = 0;
                if (!ElementIdentifier(e, lead, def, error))
                    return false;
                extra.push_back(lead);
                extra.push_back(def);
            }
    } else if (verb == "read-config" || verb == "read-runtime-config") {
        // No argument check: any number of identifiers is allowed, none included.
        fc = verb == "read-config" ? 0x41 : 0x43;
        if (!ParamList(args, fc == 0x43, extra, error))
            return false;
    } else if (verb == "change-password") {
        if (!needArgs(1, 1))
            return false;
        std::vector<uint8_t> pw;
        if (args[0].size() != 4 || !HexBytes(args[0], pw)) {
            error = "bad password '" + args[0] + "' (four hexadecimal digits)";
            return false;
        }
        fc = 0x49;
        // Two groups of the same form, the present password first and the new one second. Changing
        // 1234 to ABCD gives 03 10 12 34 03 10 AB CD.
        extra = {0x03,
                 0x10,
                 static_cast<uint8_t>(to.password >> 8),
                 static_cast<uint8_t>(to.password),
                 0x03,
                 0x10,
                 pw[0],
                 pw[1]};
    } else if (verb == "pump" || verb == "valve" || verb == "gate") {
        if (!needArgs(1, 1))
            return false;
        // HexBytes refuses an empty text, so extra[0] exists when it is read. The first byte is a
        // count and at least that many bytes must follow: "0105" passes, "0205" is refused. Longer
        // texts pass because gates add openings after the bitmap.
        if (!HexBytes(args[0], extra) || extra[0] + 1u > extra.size()) {
            error = "bad state '" + args[0] + "' (hexadecimal: a count, then the bitmap)";
            return false;
        }
        fc = verb == "pump" ? 0x4C : verb == "valve" ? 0x4D : 0x4E;
    } else if (verb == "fixed-volume") {
        if (!needArgs(1, 1))
            return false;
        if (args[0] != "on" && args[0] != "off") {
            error = "fixed-volume takes on or off";
            return false;
        }
        fc = 0x4F;
        extra.push_back(args[0] == "on" ? 0xFF : 0x00);
    } else {
        if (!needArgs(0, 0))
            return false;
        // Each row gives the function code and an optional identifier byte. A zero identifier
        // means that the body is only serial and send time; erase-storage adds 97 00.
        static const std::pair<const char*, std::pair<uint8_t, uint8_t>> kPlain[] = {
            {"query-realtime", {0x37, 0}},   {"query-manual", {0x39, 0}},     {"query-picture", {0x36, 0}},
            {"query-pump", {0x44, 0}},       {"query-status", {0x46, 0}},     {"query-events", {0x50, 0}},
            {"query-clock", {0x51, 0}},      {"set-clock", {0x4A, 0}},        {"read-version", {0x45, 0}},
            {"erase-storage", {0x47, 0x97}}, {"factory-reset", {0x48, 0x98}},
        };
        for (const auto& [name, code] : kPlain) {
            if (verb == name) {
                fc = code.first;
                if (code.second) {
                    extra.push_back(code.second);
                    extra.push_back(0x00);
                }
            }
        }
    }
    // The 8 is the serial and send time that BuildDownlink adds. With two bytes per element, 2043
    // elements still fit (4094 bytes) and 2044 do not.
    if (extra.size() + 8 > kMaxBody) {
        error = verb + ": too many identifiers for one frame";
        return false;
    }
    // out is first written here, after every check, so a failed call leaves it untouched. Commands
    // carry serial 0 and end with ENQ.
    out.function = fc;
    out.frame = BuildDownlink(to, fc, 0, now, extra, kENQ);
    char addr[11];
    // Each call writes two digits and a terminator that the next call overwrites. The last
    // terminator lands in addr[10], hence the 11 characters.
    for (int i = 0; i < 5; ++i) std::snprintf(addr + 2 * i, 3, "%02X", to.station[i]);
    out.description = text + " to " + addr;
    return true;
}

}  // namespace sl651
