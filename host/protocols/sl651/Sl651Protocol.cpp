// The SL651 protocol object: frame check, decoding, booking, replies, reassembly and command encoding.
#include "host/protocols/sl651/Sl651Protocol.h"

#include <atomic>
#include <cstdio>
#include <ctime>
#include <memory>
#include <mutex>

#include "host/AcqThread.h"
#include "host/Channel.h"
#include "host/Record.h"
#include "host/Station.h"
#include "host/protocols/sl651/Sl651Reassembly.h"
#include "platform/Clock.h"

namespace sl651 {

namespace {

// Connects the SL651 codec and encoder to the host's channels, database and records. DecodeFrame
// claims a message, then HandleFrame checks it again, finds the station, collects packets,
// decodes, books and only then answers. In the other direction, EncodeCommand sends a text through
// EncodeForStation to the command encoder. The default centre address here and the shared
// reassembler serve every protocol object in the process. RegisterSl651Protocol has to run before
// the host can create these objects by name.
std::atomic<int> g_nCentre{1};

// The offset in force at this moment, daylight saving included, in minutes east of UTC: 480 for
// UTC+8.
int HostOffsetMin() {
    const time_t t = time(nullptr);
    tm local{};
    localtime_r(&t, &local);
    return static_cast<int>(local.tm_gmtoff / 60);
}

// Tests whether an offset is set, not its value, so a stored 0 means UTC and does not fall back to
// the host's zone.
int OffsetOf(const CHostDatabase::Station* st) {
    return st && st->zoneOffsetMin ? *st->zoneOffsetMin : HostOffsetMin();
}

// Lower case is refused because addresses and passwords are later compared as text with upper-case
// forms taken from the frame.
bool IsHex(const std::string& s, size_t n) {
    if (s.size() != n)
        return false;
    for (char c : s)
        if (!((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F')))
            return false;
    return true;
}

// Leading decimal digits of an address text as a number ("300001:0" -> 300001); -1 without digits.
long long LeadingNumber(const std::string& s) {
    long long v = 0;
    size_t i = 0;
    // Stopping after 18 digits keeps the number within long long.
    for (; i < s.size() && i < 18 && s[i] >= '0' && s[i] <= '9'; ++i) v = v * 10 + (s[i] - '0');
    return i == 0 ? -1 : v;
}

// Flags form one comma-separated list. An empty flag is ignored, and a repeated one is added
// again.
void AddFlag(std::string& flags, const std::string& f) {
    if (f.empty())
        return;
    if (!flags.empty())
        flags += ',';
    flags += f;
}

std::string ValuesText(const Report& r) {
    std::string s;
    size_t shown = 0;
    for (const Value& v : r.values) {
        // Shows at most 12 values and then the full count, to keep the report line readable. Notes
        // are not limited.
        if (shown == 12) {
            s += " ... (" + std::to_string(r.values.size()) + " values)";
            break;
        }
        s += ' ';
        s += v.element;
        s += '=';
        // Missing is tested before invalid, so a value with both flags reads "missing". Neither
        // gets a unit.
        s += v.flags & kMissing ? "missing" : v.flags & kInvalid ? "invalid" : v.value;
        if (*v.unit && !(v.flags & (kMissing | kInvalid)))
            s += std::string(" ") + v.unit;
        ++shown;
    }
    for (const std::string& n : r.notes) s += "; " + n;
    return s;
}

// A short JSON of the report for people: function, serial, send time, class, notes.
std::string DecodedJson(const Header& h, const Report& r) {
    // Quotes and backslashes get a backslash in front. Control characters are dropped, not
    // escaped, so the text may be shorter than the note it came from.
    auto esc = [](const std::string& in) {
        std::string o;
        for (char c : in) {
            if (c == '"' || c == '\\')
                o += '\\';
            if (static_cast<unsigned char>(c) < 0x20)
                continue;
            o += c;
        }
        return o;
    };
    char fc[3];
    std::snprintf(fc, sizeof fc, "%02X", h.function);
    std::string s = "{\"function\":\"" + std::string(fc) + "\",\"name\":\"" +
                    (FunctionName(h.function) ? FunctionName(h.function) : "reserved") +
                    "\",\"serial\":" + std::to_string(r.serial) + ",\"sent\":\"" +
                    (r.sentValid ? r.sent.Text() : std::string()) + "\",\"encoding\":\"" +
                    (h.encoding == Encoding::Hex ? "HEX" : "ASCII") + "\"";
    if (r.stationClass)
        s += ",\"class\":\"" + esc(std::string(1, r.stationClass)) + "\"";
    if (h.multi)
        s += ",\"packet\":\"" + std::to_string(h.seq) + "/" + std::to_string(h.total) + "\"";
    if (!r.notes.empty()) {
        s += ",\"notes\":[";
        for (size_t i = 0; i < r.notes.size(); ++i) s += (i ? ",\"" : "\"") + esc(r.notes[i]) + "\"";
        s += "]";
    }
    return s + "}";
}

Time FromDateTime(const CDateTime& t) {
    return {t.GetYear(), t.GetMonth(), t.GetDay(), t.GetHour(), t.GetMinute(), t.GetSecond()};
}

// A packet k >= 2 that starts with packet 1's serial and a plausible send time carries a whole body.
bool SelfContained(uint8_t fc, const std::vector<std::vector<uint8_t>>& packets) {
    // Eight bytes are the two of the serial and the six of the send time. Functions 0x35 and 0x36
    // are always joined, whatever their packets start with.
    if (fc == 0x35 || fc == 0x36 || packets.size() < 2 || packets[0].size() < 8)
        return false;
    for (size_t k = 1; k < packets.size(); ++k) {
        const auto& p = packets[k];
        if (p.size() < 8 || p[0] != packets[0][0] || p[1] != packets[0][1])
            return false;
        // Checks only that both nibbles are decimal digits, not that the date exists. After serial
        // 0012, the bytes 26 03 15 08 00 00 pass, while a 3A among them fails on its A.
        for (int i = 2; i < 8; ++i)
            if ((p[i] >> 4) > 9 || (p[i] & 0xF) > 9)
                return false;
    }
    return true;
}

// An object holds nothing but its station number, 0 without a definition. Frames are matched to
// stations by the address inside them; the number is used only for encoding commands.
class CSl651Protocol : public CProtocol {
public:
    explicit CSl651Protocol(CRTUDef* pDef) : m_nStationNo(pDef ? pDef->m_nStationNo : 0) {}

    int DecodeFrame(CExByteArray& input, CExByteArray&, CExByteArray& frame) override {
        // Takes the whole message as soon as it looks like a frame, even with a wrong CRC or bytes
        // after the end, so that HandleFrame can book and report it. Otherwise frame is left as it
        // was and its present size is returned.
        const Frame f = CheckFrame(input.GetData(), static_cast<size_t>(input.GetSize()));
        if (f.taken) {
            frame.RemoveAll();
            frame.Add(input.GetData(), input.GetSize());
        }
        return frame.GetSize();
    }

    int HandleFrame(CExByteArray& frame, CVRXAcqThread* pThread) override;

    // A reply handed to ReturnAck is a frame already; a command is a text to encode.
    std::string EncodeCommand(CExByteArray& data) override {
        const uint8_t* p = data.GetData();
        const int n = data.GetSize();
        // A message starting 7E 7E passes through unchanged. Anything else is read as command text
        // by its length, with no terminator needed, and an empty string tells the caller that
        // encoding failed.
        if (n >= 2 && p[0] == 0x7E && p[1] == 0x7E)
            return BinToString(p, n);
        Encoded enc;
        std::string error;
        if (!EncodeForStation(m_nStationNo,
                              std::string(reinterpret_cast<const char*>(p), static_cast<size_t>(n)), enc,
                              error))
            return {};
        return BinToString(enc.frame.data(), static_cast<int>(enc.frame.size()));
    }

    // The converted bytes are used only when StringToBin returns the full length of the text.
    // Otherwise the characters go through as they are, which keeps a command text readable for
    // EncodeCommand.
    void TextToBytes(const std::string& strText, CExByteArray& out) override {
        CExByteArray bytes;
        if (!strText.empty() && CProtocol::StringToBin(strText, bytes) == strText.size())
            out.Add(bytes.GetData(), bytes.GetSize());
        else
            out.Add(reinterpret_cast<const unsigned char*>(strText.data()), static_cast<int>(strText.size()));
    }

private:
    int m_nStationNo = 0;
};

void ReportLine(CVRXAcqThread& t, const CHostDatabase::Station* st, const std::string& text) {
    t.ReportMsg(st ? kReportStation : kReportChannel, st ? st->nStationNo : 0, kDirInput, text);
}

// Which answer the station gets, if any: 0 for none.
uint8_t ReplyEnd(const Header& h, const std::string& mode, bool bMultiComplete, bool bMultiMissing) {
    // Function 0x2F is never answered, in any mode.
    if (mode == "never" || h.function == 0x2F)
        return 0;
    // A report in packets gets one EOT when it is whole. A gap is answered only when the packet
    // just received ends with ETX, the sign that the station has finished sending; packets before
    // that get no answer. Modes auto and confirm do not differ here.
    if (h.multi) {
        if (bMultiComplete)
            return kEOT;
        return (bMultiMissing && h.end == kETX) ? kNAK : 0;
    }
    // ETB on a single frame gets ACK in both answering modes. With another end character, auto
    // stays silent and confirm sends EOT.
    if (h.end == kETB)
        return kACK;
    return mode == "confirm" ? kEOT : 0;
}

}  // namespace

int CSl651Protocol::HandleFrame(CExByteArray& frame, CVRXAcqThread* pThread) {
    if (!pThread)
        return 0;
    const uint8_t* p = frame.GetData();
    const size_t n = static_cast<size_t>(frame.GetSize());
    // Checked again because DecodeFrame hands over only the bytes, not what it found. A return of
    // 0 means not ours; 1 means dealt with, even when the frame was bad.
    const Frame f = CheckFrame(p, n);
    if (!f.taken)
        return 0;
    const Header& h = f.hdr;
    const std::string address(h.address, 10);
    IStationRecord* pRecord = GetStationRecord();

    CBooking b;
    b.strProtocol = kSl651Protocol;
    b.strStationAddress = address;
    if (f.trailing)
        AddFlag(b.strFlags, "trailing_bytes");
    // A damaged frame is still booked with its failure flag, but no field beyond the address is
    // used, the station is not looked up and no answer goes out.
    if (!f.sound) {
        AddFlag(b.strFlags, f.flag);
        if (pRecord)
            pRecord->Book(*pThread, frame, b);
        pThread->ReportMsg(kReportChannel, 0, kDirInput,
                           "SL651 frame from " + address + " not decoded: " + f.reason);
        return 1;
    }

    CHostDatabase::Station station;
    const bool bKnown = CHostDatabase::Instance().FindStationBySl651Address(address, station);
    // Null for an unknown address, in which case the helpers below fall back to the host's zone.
    // It points at the local copy, so it must not outlive this call.
    const CHostDatabase::Station* st = bKnown ? &station : nullptr;
    const int offsetMin = OffsetOf(st);
    const Time now = StationNow(st);
    b.nStationNo = bKnown ? station.nStationNo : 0;
    const std::string who = bKnown ? station.strName + " (" + address + ")" : address;

    // Multi-packet: collect, answer and decode once whole.
    Report r;
    bool bComplete = false, bMissing = false;
    uint16_t firstMissing = 0;
    const uint8_t* body = p + f.bodyOffset;
    size_t bodyLen = f.bodyLength;
    std::vector<uint8_t> whole;
    std::string packetNote;
    CReassembler& re = CReassembler::Shared();
    const int64_t nowMs = CurrentClock().Now().GetTotalMilliseconds();
    // Expiry is driven from here, before Add, so a packet cannot join a report that has already
    // timed out. The groups given up may come from another channel, but they are reported on this
    // one.
    for (const auto& g : re.Expire(nowMs))
        pThread->ReportMsg(kReportChannel, 0, kDirInput,
                           "SL651 multi-packet report from " + g.key.address + " given up: " +
                               std::to_string(g.received) + " of " + std::to_string(g.key.total) +
                               " packets, packet " + std::to_string(g.firstMissing) + " missing");
    std::vector<std::vector<uint8_t>> packets;
    if (h.multi && h.uplink) {
        // Packets belong together when channel, address, function code and total agree. The serial
        // is not part of the key.
        const CReassembler::Key key{pThread->GetChannelNo(), address, h.function, h.total};
        auto res = re.Add(key, h.seq, body, bodyLen, nowMs);
        packetNote = "packet " + std::to_string(h.seq) + "/" + std::to_string(h.total);
        // Repeated and TooBig leave both bComplete and bMissing false, so ReplyEnd gives no answer
        // for them.
        switch (res.outcome) {
            case CReassembler::Outcome::Repeated:
                AddFlag(b.strFlags, "repeated_packet");
                break;
            case CReassembler::Outcome::TooBig:
                AddFlag(b.strFlags, "reassembly_too_big");
                break;
            case CReassembler::Outcome::Complete:
                bComplete = true;
                packets = std::move(res.packets);
                break;
            case CReassembler::Outcome::Pending:
                // Set for any incomplete report, even when the next packet is simply still to
                // come. ReplyEnd turns it into a NAK only at ETX.
                bMissing = true;
                firstMissing = res.firstMissing;
                break;
        }
        if (!bComplete) {
            AddFlag(b.strFlags, "packet");
            // Packet 1 carries the serial and send time: decode just those for the key.
            if (h.seq == 1)
                DecodeBody(Header{h.encoding, false}, body, bodyLen, now, r);
        } else if (SelfContained(h.function, packets)) {
            // Every packet has its own serial and send time, so each is decoded alone. Joined,
            // those eight bytes would be read as data in the middle of the body.
            for (const auto& pk : packets) {
                Report part;
                DecodeBody(h, pk.data(), pk.size(), now, part);
                // The first part with values or notes is taken whole and supplies the serial, send
                // time and station class. Later parts add only their values and notes.
                if (r.values.empty() && r.notes.empty())
                    r = part;
                else {
                    r.values.insert(r.values.end(), part.values.begin(), part.values.end());
                    r.notes.insert(r.notes.end(), part.notes.begin(), part.notes.end());
                }
            }
            AddFlag(b.strFlags, "reassembled");
        } else {
            // Joined without separators, so a value cut by a packet boundary is whole again before
            // decoding.
            for (const auto& pk : packets) whole.insert(whole.end(), pk.begin(), pk.end());
            DecodeBody(h, whole.data(), whole.size(), now, r);
            AddFlag(b.strFlags, "reassembled");
        }
    } else {
        DecodeBody(h, body, bodyLen, now, r);
    }

    // Values are booked from a single frame or from the packet that completes a report. The
    // packets before it are booked as raw frames only, which keeps values from being stored twice.
    const bool bDecoded = !h.multi || bComplete;
    if (!r.problem.empty())
        AddFlag(b.strFlags, "body_cut");
    if (!h.uplink)
        AddFlag(b.strFlags, "downlink");
    if (h.function == 0x30)
        AddFlag(b.strFlags, "test");
    if (!bKnown)
        AddFlag(b.strFlags, "unknown_station");
    bool bPasswordBad = false;
    // An empty password in the settings turns the check off.
    if (bKnown && !station.strSl651Password.empty()) {
        char pw[5];
        // Padded to four upper-case digits, the form ValidateStationSettings demands: 0x0A1B
        // compares as "0A1B".
        std::snprintf(pw, sizeof pw, "%04X", h.password);
        bPasswordBad = station.strSl651Password != pw;
        if (bPasswordBad)
            AddFlag(b.strFlags, "password_mismatch");
    }
    bool bSenderBad = false;
    if (bKnown && pRecord) {
        // Compares who is sending on this channel with the station's call address there. Only the
        // leading digits count, so "300001:0" matches "300001". Without a known sender or a call
        // setting the check is skipped.
        const std::string sender = pRecord->CurrentSender(*pThread);
        std::string proto, callAddress;
        CRTUDef def;
        def.m_nStationNo = station.nStationNo;
        const std::string key = CCommChannel::GetName(pThread->GetChannelNo(), pThread->GetChannelName(), 0);
        if (!sender.empty() && def.GetCallSet(key, proto, callAddress) &&
            LeadingNumber(sender) != LeadingNumber(callAddress)) {
            bSenderBad = true;
            AddFlag(b.strFlags, "sender_mismatch");
        }
    }
    if (!r.bodyStation.empty() && r.bodyStation != address && h.encoding == Encoding::Hex)
        AddFlag(b.strFlags, "body_address_differs");

    const std::string sentText = r.sentValid ? r.sent.Text() : std::string();
    if (r.sentValid) {
        // EpochSeconds reads the station's local time as if it were UTC, so the offset is taken
        // off: 08:00 at +480 minutes becomes 00:00 UTC.
        b.sentUtcMs = (r.sent.EpochSeconds() - offsetMin * 60LL) * 1000;
        char key[64];
        std::snprintf(key, sizeof key, "/%02X/%u/%04d%02d%02d%02d%02d%02d", h.function, r.serial, r.sent.year,
                      r.sent.month, r.sent.day, r.sent.hour, r.sent.minute, r.sent.second);
        // Identifies a report by address, function, serial and send time, such as
        // 0012345678/32/7/20260315080000. Packet 1 of 3 adds /3/1 and the completed report only
        // /3, so the two do not collide. Without a valid send time no key is set.
        b.strProtocolKey = address + key;
        if (h.multi)
            b.strProtocolKey +=
                "/" + std::to_string(h.total) + (bComplete ? "" : "/" + std::to_string(h.seq));
        if (!h.uplink)
            b.strProtocolKey += "/down";
    }
    b.bAnswer = h.function >= 0x37 && h.function != 0x2F;
    b.strDecoded = DecodedJson(h, r);
    if (bDecoded) {
        b.values.reserve(r.values.size());
        for (const Value& v : r.values) {
            store::ValueIn in;
            in.stationNo = b.nStationNo;
            in.stationAddress = address;
            in.element = v.element;
            in.elementName = v.name;
            // Observation times stay in the station's local time, with the offset stored beside
            // them.
            in.observedAt = v.observed.Text();
            in.stationOffsetMin = offsetMin;
            in.value = v.value;
            in.unit = v.unit;
            in.flags = FlagsText(v.flags);
            if (!v.raw.empty())
                AddFlag(in.flags, "raw=" + v.raw);
            b.values.push_back(std::move(in));
        }
    }

    // Booking comes before the answer because the answer depends on its result: a station must not
    // get a confirmation for data that was not stored. With no record configured there is nothing
    // to store, and that counts as durable.
    const IStationRecord::Result booked =
        pRecord ? pRecord->Book(*pThread, frame, b) : IStationRecord::kDurable;

    // The report line.
    std::string line = "SL651 " + who + " " +
                       (FunctionName(h.function) ? FunctionName(h.function) : "function") + " " +
                       [&] {
                           char fc[8];
                           std::snprintf(fc, sizeof fc, "%02XH", h.function);
                           return std::string(fc);
                       }() +
                       " serial " + std::to_string(r.serial) + (sentText.empty() ? "" : " sent " + sentText);
    if (!packetNote.empty())
        line += ", " + packetNote + (bComplete ? " (report complete)" : "");
    if (bDecoded)
        line += ":" + ValuesText(r);
    if (!r.problem.empty())
        line += "; body: " + r.problem;
    if (!bKnown)
        line += "; no station has this address, not answered";
    if (bPasswordBad)
        line += "; wrong password, not answered";
    if (bSenderBad)
        line += "; sent by another terminal than the station's, not answered";
    if (booked != IStationRecord::kDurable)
        line += "; not stored durably, not answered";

    // An unknown station has no reply setting and is treated as "never".
    const std::string mode = bKnown ? station.strReply : "never";
    const uint8_t end = ReplyEnd(h, mode, bComplete, bMissing);
    const bool bMayAnswer =
        bKnown && !bPasswordBad && !bSenderBad && h.uplink && booked == IStationRecord::kDurable;
    if (end && bMayAnswer) {
        const uint16_t serial = r.serial;
        // Only a NAK names a packet. The 0 passed otherwise makes BuildConfirmation use the
        // report's total.
        std::vector<uint8_t> ack = BuildConfirmation(h, serial, now, end, end == kNAK ? firstMissing : 0);
        std::unique_ptr<CRTUDef> def(CRTUDefRT::GetRTUDefRT(station.nStationNo));
        // Without a runtime definition nothing is sent, and the line then mentions no answer.
        if (def) {
            pThread->ReturnAck(ack.data(), static_cast<int>(ack.size()), def.get());
            line += end == kACK   ? "; ACK"
                    : end == kNAK ? "; NAK for packet " + std::to_string(firstMissing)
                                  : "; EOT";
        }
    }
    // Reported last so that the line can include the answer given.
    ReportLine(*pThread, st, line);
    return 1;
}

void SetCentreAddress(int nCentre) {
    // Read when a command is encoded, so a change applies from the next command on. Confirmations
    // do not use it; they echo the centre address of the uplink frame.
    g_nCentre = nCentre;
}

int CentreAddress() {
    return g_nCentre;
}

void SetReassemblyTimeoutMs(int64_t ms) {
    CReassembler::Shared().SetTimeoutMs(ms);
}

// Stops at the first fault and describes it in error. Empty address and password are allowed: the
// first means no SL651 address, the second no password check.
bool ValidateStationSettings(const CHostDatabase::Station& st, std::string& error) {
    if (!st.strSl651Address.empty() && !IsHex(st.strSl651Address, 10)) {
        error = "station address '" + st.strSl651Address + "' is not ten upper-case hexadecimal characters";
        return false;
    }
    if (!st.strSl651Password.empty() && !IsHex(st.strSl651Password, 4)) {
        error = "password is not four upper-case hexadecimal characters";
        return false;
    }
    if (st.strReply != "auto" && st.strReply != "confirm" && st.strReply != "never") {
        error = "reply '" + st.strReply + "' is not auto, confirm or never";
        return false;
    }
    // 0 passes and means that the station has no centre address of its own; EncodeForStation then
    // uses CentreAddress().
    if (st.nCentreAddress < 0 || st.nCentreAddress > 255) {
        error = "centre address " + std::to_string(st.nCentreAddress) + " is not in 1..255";
        return false;
    }
    if (st.zoneOffsetMin && (*st.zoneOffsetMin < -14 * 60 || *st.zoneOffsetMin > 14 * 60)) {
        error = "time zone offset out of range";
        return false;
    }
    return true;
}

Time StationNow(const CHostDatabase::Station* st) {
    const CDateTime local = CurrentClock().Now();
    // Shifts the host's local time by the difference of the two zones: a host at +480 and a
    // station at +420 give -60, one hour earlier. For a null station the difference is 0.
    const int delta = OffsetOf(st) - HostOffsetMin();
    return FromDateTime(local).PlusMinutes(delta);
}

bool EncodeForStation(int nStationNo, const std::string& text, Encoded& out, std::string& error) {
    CHostDatabase::Station st;
    if (!CHostDatabase::Instance().FindStation(nStationNo, st)) {
        error = "no station " + std::to_string(nStationNo);
        return false;
    }
    Target to;
    // A station without an address fails here, as an empty text is not ten characters long.
    if (!ParseAddress(st.strSl651Address, to.station)) {
        error = "station " + std::to_string(nStationNo) + " has no SL651 address";
        return false;
    }
    to.centre = static_cast<uint8_t>(st.nCentreAddress > 0 ? st.nCentreAddress : CentreAddress());
    // Relies on the four hexadecimal digits that ValidateStationSettings requires, since stoul
    // throws on text without a number. Without a password the frame carries 0.
    if (!st.strSl651Password.empty())
        to.password = static_cast<uint16_t>(std::stoul(st.strSl651Password, nullptr, 16));
    // The send time is given in the station's zone because set-clock has no argument: the time in
    // the frame is the time to set.
    return EncodeCommandText(text, to, StationNow(&st), st.bAllowControl, out, error);
}

}  // namespace sl651

void RegisterSl651Protocol() {
    // Makes a new object at each call. Packets still find each other across objects because the
    // reassembler is shared and not a member.
    CProtocol::RegisterFactory(kSl651Protocol,
                               [](CRTUDef* pDef) -> CProtocol* { return new sl651::CSl651Protocol(pDef); });
}

void UnregisterSl651Protocol() {
    CProtocol::UnregisterFactory(kSl651Protocol);
}
