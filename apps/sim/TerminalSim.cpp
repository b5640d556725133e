// The simulated terminal: what it reads from the host, what it answers, and its stations.
#include "apps/sim/TerminalSim.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "host/builtin/BuiltinProtocols.h"
#include "host/builtin/DemoFormat.h"
#include "link/ByteOrder.h"

namespace {

// Bytes from the host collect in m_in, and ReadHostInput names the first sentence or frame there
// and its length. OnInput handles and removes these one by one: queries are answered straight into
// m_out, while data messages pass the send interval and then go to a broadcast log line, a
// loopback or a station. Station answers wait in a queue with a due time, and OnTick moves them,
// the periodic reports and the time frames to m_out. RunTerminal drives this from one thread and
// writes out what TakeOutput yields. The set of stopped stations has its own lock, because another
// thread may change it.
constexpr size_t kMaxHeader = 80;   // a text header longer than this is not one
constexpr int kMaxPayload = 1000;   // longest message a card takes
constexpr size_t kMaxInput = 8192;  // input kept while waiting for the rest of a sentence

unsigned char XorOf(const unsigned char* p, size_t n) {
    return xorBytes(p, static_cast<int>(n));
}
unsigned char XorOf(const std::string& s) {
    return XorOf(reinterpret_cast<const unsigned char*>(s.data()), s.size());
}
// High byte first; the casts keep the low 8 bits of each part, so 300 is written as 01 2C and bits
// above the 16th are lost.
void PutBe16(std::string& s, unsigned v) {
    s += static_cast<char>(v >> 8);
    s += static_cast<char>(v);
}
// Used for addresses: 234567 becomes 03 94 47.
void PutBe24(std::string& s, unsigned v) {
    s += static_cast<char>(v >> 16);
    s += static_cast<char>(v >> 8);
    s += static_cast<char>(v);
}

// Types 0 and 1 end the sentences they read with comma, XOR, CR and LF; types 2 and 3 end them
// with a bare checksum byte.
bool IsTextFamily(int nType) {
    return nType == 0 || nType == 1;
}
// Type 3 is a mixture: it takes the same control texts as type 0 and sends the same $COUT
// sentences, but reads binary $TXSQ frames and checksum tails like type 2.
bool IsCst(int nType) {
    return nType == 0 || nType == 3;
}

// Text tail: ',' XOR CR LF, the XOR over everything through the comma.
std::string WithTextTail(std::string s) {
    // The comma must go in before the XOR is taken, since the checksum covers it.
    s += ',';
    s += static_cast<char>(XorOf(s));
    s += "\r\n";
    return s;
}
std::string WithChecksumTail(std::string s) {
    s += static_cast<char>(XorOf(s));
    return s;
}

// Leading decimal digits, as the terminal reads an address text ("300001:2" -> 300001); -1 without digits.
long LeadingNumber(const unsigned char* p, size_t n) {
    long v = 0;
    size_t i = 0;
    // Stopping after nine digits keeps the value within an int, so a longer run is cut: 1234567890
    // gives 123456789.
    for (; i < n && p[i] >= '0' && p[i] <= '9' && i < 9; ++i) v = v * 10 + (p[i] - '0');
    return i == 0 ? -1 : v;
}

tm LocalNow() {
    const time_t t = time(nullptr);
    tm local{};
    localtime_r(&t, &local);
    return local;
}

// The simulated stations keep the local clock.
sl651::Time StationTime() {
    const tm t = LocalNow();
    // tm_sec can be 60 in a leap second, which is reported as 59.
    return {t.tm_year + 1900, t.tm_mon + 1, t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec > 59 ? 59 : t.tm_sec};
}

// The control sentences a terminal of each family understands, by their text before the tail.
struct ControlSentence {
    const char* pszText;
    CSimInput::Kind eKind;
    bool (*pfnFor)(int nType);
};
// The first five characters differ in every row, so ReadControl can decide on the first row that
// matches them.
const ControlSentence kControls[] = {
    {"$COSS,1", CSimInput::Ack, IsCst},
    {"$QSTA,0", CSimInput::StatusQuery, IsCst},
    {"$HQYH,0,0", CSimInput::InfoQuery, [](int t) { return t == 1; }},
    {"$HQSJ,0", CSimInput::TimeQuery, [](int t) { return t == 1; }},
};

// The length tells OnInput how many bytes to drop before it looks for the next sentence.
CSimInput Junk(size_t n) {
    CSimInput r;
    r.eKind = CSimInput::Junk;
    r.nLength = n;
    return r;
}
CSimInput Bad(size_t n, const std::string& why) {
    CSimInput r;
    r.eKind = CSimInput::BadTail;
    r.nLength = n;
    r.strWhy = why;
    return r;
}
// nLength stays 0 because nothing is consumed: the bytes remain in m_in until more arrive.
CSimInput Incomplete() {
    CSimInput r;
    r.eKind = CSimInput::Incomplete;
    return r;
}

CSimInput ReadControl(int nType, const unsigned char* p, size_t n) {
    for (const auto& c : kControls) {
        const size_t len = std::strlen(c.pszText);
        if (n >= 5 && std::memcmp(p, c.pszText, 5) == 0 && c.pfnFor(nType)) {
            // The whole expected sentence is built, tail included, and compared byte for byte.
            // "$COSS,1" has 7 characters, so type 0 expects 11 bytes and type 3 expects 8.
            const std::string want =
                IsTextFamily(nType) ? WithTextTail(c.pszText) : WithChecksumTail(c.pszText);
            // A short input is worth waiting for only while it is still a prefix of the expected
            // sentence; at the first wrong byte it is rejected without waiting for the tail.
            if (n < want.size())
                return std::memcmp(p, want.data(), n) == 0 ? Incomplete() : Bad(len, "control sentence");
            if (std::memcmp(p, want.data(), want.size()) != 0)
                return Bad(len, "tail of " + std::string(c.pszText));
            CSimInput r;
            r.eKind = c.eKind;
            r.nLength = want.size();
            return r;
        }
    }
    // Dropping just the '$' lets the next pass skip ahead to the following '$', where a good
    // sentence may begin.
    return Junk(1);
}

// $TTCA,1,<addr>,1,0,<n>,<payload>  (type 0) or $TTCA,<seq>,1,<addr>,<1|2>,0,<n>,<payload>  (type 1).
CSimInput ReadTtca(int nType, const unsigned char* p, size_t n) {
    const int nCommas = nType == 0 ? 6 : 7;
    const int nAddrField = nType == 0 ? 2 : 3;  // the address follows this comma
    // Positions are stored from index 1, so commas[i] is the i-th comma; type 1 needs indexes up
    // to 7.
    size_t commas[8] = {};
    int c = 0;
    size_t k = 5;
    for (; k < n && k < kMaxHeader && c < nCommas; ++k)
        if (p[k] == ',')
            commas[++c] = k;
    // Too few commas within the first 80 bytes means this is no header; with less input than that,
    // the missing commas may still come.
    if (c < nCommas)
        return (k >= kMaxHeader) ? Junk(1) : Incomplete();
    const size_t nHeader = commas[nCommas] + 1;
    // The payload is measured by this count and not by a delimiter, so it may itself contain
    // commas, '$' or line ends.
    const long nLen = LeadingNumber(p + commas[nCommas - 1] + 1, commas[nCommas] - commas[nCommas - 1] - 1);
    // The range is checked before waiting for the payload, otherwise a wrong length would hold up
    // the sentences behind it. Only the header is dropped, and the search goes on right after it.
    if (nLen < 0 || nLen > kMaxPayload)
        return Bad(nHeader, "length field");
    // The 4 is the text tail. "$TTCA,1,300001,1,0,5,HELLO" has its sixth comma at offset 20, so
    // the header is 21 bytes and the total 21 + 5 + 4 = 30.
    const size_t total = nHeader + static_cast<size_t>(nLen) + 4;
    if (n < total)
        return Incomplete();
    const size_t comma = total - 4;
    // The XOR runs from '$' through the comma after the payload, the same span that WithTextTail
    // covers.
    if (p[comma] != ',' || p[comma + 1] != XorOf(p, comma + 1) || p[comma + 2] != '\r' ||
        p[comma + 3] != '\n')
        return Bad(total, "text tail");
    CSimInput r;
    r.eKind = CSimInput::Data;
    r.nLength = total;
    const size_t a = commas[nAddrField] + 1;
    // A suffix such as ":2" is ignored, and a field without digits gives -1.
    r.nDest = static_cast<int>(LeadingNumber(p + a, commas[nAddrField + 1] - a));
    r.strPayload.assign(reinterpret_cast<const char*>(p + nHeader), static_cast<size_t>(nLen));
    return r;
}

// $TXSQ data frame: length, addresses, bit length, message block with its checksum, checksum tail.
CSimInput ReadTxsq(const unsigned char* p, size_t n) {
    // The length field is at offsets 5 and 6, so seven bytes are needed before it can be read.
    if (n < 7)
        return Incomplete();
    const size_t len = be16(p + 5);
    // 25 is the size with an empty payload: 23 bytes before it and two checksums after it. A
    // length out of range drops just the five letters of the tag, as the frame's real end is
    // unknown.
    if (len < 25 || len > 25 + kMaxPayload)
        return Bad(5, "frame length");
    if (n < len)
        return Incomplete();
    const size_t nPayload = len - 25;
    if (p[len - 1] != XorOf(p, len - 1))
        return Bad(len, "checksum tail");
    // The bit length covers the message block from offset 16 through its checksum, which is the
    // payload plus 8 bytes. A 10-byte payload gives a frame of 35 bytes and a bit length of 8 * 10
    // + 64 = 144.
    if (be16(p + 14) != 8 * nPayload + 64 || p[16] != 0xD1 || p[10] != 0x46)
        return Bad(len, "frame fields");
    // The inner checksum covers the block from offset 16 up to, but not including, the checksum
    // byte itself at len - 2.
    if (p[len - 2] != XorOf(p + 16, len - 18))
        return Bad(len, "message checksum");
    CSimInput r;
    r.eKind = CSimInput::Data;
    r.nLength = len;
    r.nDest = static_cast<int>(be24(p + 11));
    r.strPayload.assign(reinterpret_cast<const char*>(p + 23), nPayload);
    return r;
}

// $YHZL identity query: 16 bytes with its checksum tail.
CSimInput ReadYhzl(const unsigned char* p, size_t n) {
    static const unsigned char kQuery[15] = {'$',  'Y',  'H', 'Z', 'L', 0x00, 0x10, 0x00,
                                             0x00, 0x00, '#', 'H', 'Q', 'B',  'J'};
    // At most the 15 fixed bytes are compared here, since the 16th is the checksum. A mismatch
    // drops the tag alone, because what follows may belong to another sentence.
    if (n < 16)
        return std::memcmp(p, kQuery, n < 15 ? n : 15) == 0 ? Incomplete() : Bad(5, "identity query");
    if (std::memcmp(p, kQuery, 15) != 0 || p[15] != XorOf(p, 15))
        return Bad(16, "identity query");
    CSimInput r;
    r.eKind = CSimInput::IdentityQuery;
    r.nLength = 16;
    return r;
}

}  // namespace

CSimInput ReadHostInput(int nType, const unsigned char* p, size_t n) {
    if (n == 0)
        return {};
    // Everything before the next '$' is dropped in one go: "ab$TTCA" gives a length of 2. At least
    // one byte is consumed, so the caller's loop moves on.
    if (p[0] != '$') {
        size_t k = 1;
        while (k < n && p[k] != '$') ++k;
        return Junk(k);
    }
    // Five characters choose the reader, and the comparisons below rely on having them.
    if (n < 5)
        return Incomplete();
    if (std::memcmp(p, "$TTCA", 5) == 0 && IsTextFamily(nType))
        return ReadTtca(nType, p, n);
    if (std::memcmp(p, "$TXSQ", 5) == 0 && !IsTextFamily(nType))
        return ReadTxsq(p, n);
    if (std::memcmp(p, "$YHZL", 5) == 0 && !IsTextFamily(nType) && !IsCst(nType))
        return ReadYhzl(p, n);
    // A sentence of another family also ends up here, matches no row for this type and loses its
    // '$'.
    return ReadControl(nType, p, n);
}

CTerminalSim::CTerminalSim(CSimOptions options, Log log) : m_opt(options), m_log(std::move(log)) {
    const auto start = Clock::now();
    for (int i = 0; i < m_opt.nStations; ++i) {
        // The stations start one second apart, so with the default options the first three reports
        // fall 1, 2 and 3 seconds after the start.
        const auto first = std::chrono::duration<double>(m_opt.dFirstReport + i * 1.0);
        Station st;
        st.nNumber = m_opt.nFirstNumber + i;
        st.nAddress = m_opt.nFirstStationAddress + i;
        st.nIndex = i;
        st.next = start + std::chrono::duration_cast<Clock::duration>(first);
        // Any text other than exactly "DEMO" selects SL651. Copies of a Station share this object,
        // so its serial number and stored packets stay in one place.
        if (m_opt.strProtocol != "DEMO")
            st.sl651 = std::make_shared<CSl651SimStation>(st.nNumber, st.nAddress, m_opt.nMessageBytes);
        m_stations.push_back(st);
    }
    // The first time frame is due at once, not after a full period.
    m_nextTime = start;
}

std::string CTerminalSim::TakeOutput() {
    std::string s;
    s.swap(m_out);
    return s;
}

CTerminalSim::Clock::time_point CTerminalSim::NextDue() const {
    auto due = Clock::time_point::max();
    // This must agree with the condition for time frames in OnTick: m_nextTime does not advance
    // for the other types, so counting it there would leave the due time in the past.
    if (m_opt.nType != 0 && m_opt.nType != 1 && m_opt.nType != 3 && m_opt.dTimePeriod > 0)
        due = std::min(due, m_nextTime);
    for (const auto& st : m_stations) {
        due = std::min(due, st.next);
        // The front answer is the earliest, because each is queued one second after its arrival
        // and the steady clock does not go back.
        if (!st.answers.empty())
            due = std::min(due, st.answers.front().first);
    }
    return due;
}

void CTerminalSim::OnInput(const unsigned char* p, size_t n, Clock::time_point now) {
    m_in.append(reinterpret_cast<const char*>(p), n);
    for (;;) {
        // The pointer is taken afresh in each round, since erasing from or appending to m_in may
        // move its bytes.
        const auto* b = reinterpret_cast<const unsigned char*>(m_in.data());
        const CSimInput in = ReadHostInput(m_opt.nType, b, m_in.size());
        if (in.eKind == CSimInput::Nothing || in.eKind == CSimInput::Incomplete)
            break;
        Handle(in, now);
        // Removing at least one byte guarantees that the loop ends.
        m_in.erase(0, in.nLength ? in.nLength : 1);
    }
    // The longest sentence the readers wait for has 1084 bytes (80 of header, 1000 of payload, 4
    // of tail), so one that is still arriving stays well below this limit.
    if (m_in.size() > kMaxInput) {
        m_log("drop", std::to_string(m_in.size()) + " bytes that never formed a sentence");
        m_in.clear();
    }
}

void CTerminalSim::Handle(const CSimInput& in, Clock::time_point now) {
    switch (in.eKind) {
        case CSimInput::Junk:
            m_log("ignore", std::to_string(in.nLength) + " bytes that are no sentence");
            return;
        case CSimInput::BadTail:
            m_log("ignore", "bad " + in.strWhy + " (" + std::to_string(in.nLength) + " bytes)");
            return;
        case CSimInput::Ack:
            m_log("recv", "acknowledgement");
            return;
        case CSimInput::StatusQuery:
            m_log("recv", "status query");
            m_out += StatusSentence();
            return;
        case CSimInput::InfoQuery:
            m_log("recv", "information query");
            m_out += InfoSentence();
            return;
        case CSimInput::TimeQuery:
            m_log("recv", "time query");
            m_out += TimeSentence();
            return;
        case CSimInput::IdentityQuery:
            m_log("recv", "identity query");
            m_out += IdentityFrame();
            return;
        case CSimInput::Data: {
            const double since = std::chrono::duration<double>(now - m_lastAccepted).count();
            // The flag lets the first message through, as m_lastAccepted holds no real time yet. A
            // refused message does not restart the interval: with 1 s set and a message accepted
            // at 0.0, one at 0.6 is refused and one at 1.1 passes. The host is sent nothing about
            // a refusal.
            if (m_bAcceptedOnce && since < m_opt.dSendInterval) {
                char buf[96];
                std::snprintf(buf, sizeof buf,
                              "refused message to %d: %.1f s since the last, interval %.1f s", in.nDest,
                              since, m_opt.dSendInterval);
                m_log("refuse", buf);
                return;
            }
            m_bAcceptedOnce = true;
            // Recorded before delivery, so a message to an unknown address uses up the interval
            // too.
            m_lastAccepted = now;
            // Deliver has no time parameter and takes the arrival time from here for the answers
            // it causes.
            m_now = now;
            Deliver(in);
            return;
        }
        default:
            return;
    }
}

void CTerminalSim::Deliver(const CSimInput& in) {
    const auto* p = reinterpret_cast<const unsigned char*>(in.strPayload.data());
    const int n = static_cast<int>(in.strPayload.size());
    // A broadcast ends in the log; the simulated stations do not receive it and do not answer.
    if (in.nDest == m_opt.nBroadcastId) {
        const std::string heard = n == 40 ? HeardStationsText(p, n) : std::to_string(n) + " bytes";
        m_log("recv", "broadcast to all stations: " + heard);
        return;
    }
    if (in.nDest == m_opt.nOwnId) {
        // A message to the terminal itself comes straight back, as a self-test.
        m_log("recv", "message to the terminal itself, looped back: \"" + PrintableText(p, n) + "\"");
        m_out += MessageFromSatellite(m_opt.nOwnId, in.strPayload);
        return;
    }
    for (auto& st : m_stations) {
        if (st.nAddress == in.nDest) {
            StationReceives(st, in.strPayload, m_now);
            return;
        }
    }
    m_log("recv", "no station at address " + std::to_string(in.nDest) + "; message lost");
}

void CTerminalSim::StationReceives(Station& st, const std::string& strPayload, Clock::time_point now) {
    const std::string who = "station " + std::to_string(st.nNumber);
    if (st.sl651) {
        std::string log;
        const auto answers = st.sl651->Receive(strPayload, StationTime(), log);
        m_log("recv", who + ": " + log);
        // The answers to one message share a due time, so OnTick sends them in the same pass and
        // in this order.
        for (const auto& a : answers) st.answers.emplace_back(now + std::chrono::seconds(1), a);
        return;
    }
    auto msg = ParseDemoMessage(strPayload);
    // An acknowledgement gets no answer, otherwise the two sides would go on answering each other.
    if (msg && msg->cKind == 'K') {
        m_log("recv", who + ": acknowledgement received");
        return;
    }
    const auto* p = reinterpret_cast<const unsigned char*>(strPayload.data());
    const std::string text = PrintableText(p, static_cast<int>(strPayload.size()));
    m_log("recv", who + ": command \"" + text + "\"");
    // Whatever is not an acknowledgement counts as a command, even text that does not parse, and
    // is echoed after "OK " one second later.
    st.answers.emplace_back(now + std::chrono::seconds(1),
                            FormatDemoMessage({st.nNumber, 'A', "OK " + text}));
}

std::vector<std::string> CTerminalSim::NextReport(Station& st) const {
    if (st.sl651)
        return st.sl651->NextReport(StationTime());
    // Slowly changing values, different per station.
    const double t = st.nReports++ * 0.3 + st.nNumber;
    char buf[96];
    std::snprintf(buf, sizeof buf, "WL=%.3f;RAIN=%.1f;BAT=%.1f", 2.0 + std::sin(t) * 0.5,
                  std::fabs(std::cos(t * 0.7)) * 3.0, 12.0 + std::sin(t * 0.1) * 0.5);
    return {FormatDemoMessage({st.nNumber, 'R', buf})};
}

bool CTerminalSim::IsStopped(int nStation) const {
    std::lock_guard<std::mutex> lock(m_csStopped);
    return m_stopped.count(nStation) > 0;
}

bool CTerminalSim::SetStationActive(int nStation, bool bActive) {
    if (nStation < 1 || nStation > static_cast<int>(m_stations.size()))
        return false;
    std::lock_guard<std::mutex> lock(m_csStopped);
    if (bActive)
        m_stopped.erase(nStation);
    else
        m_stopped.insert(nStation);
    return true;
}

bool CTerminalSim::Command(const std::string& strLine, std::string& strError) {
    char verb[16] = {};
    int n = 0;
    char extra = 0;
    // The third conversion exists to catch trailing text: "stop 2" converts two items and passes,
    // while "stop 2 x" converts three and "stop" one, and both are refused. The width 15 leaves
    // room for the terminating zero in verb.
    if (std::sscanf(strLine.c_str(), "%15s %d %c", verb, &n, &extra) != 2 ||
        (std::strcmp(verb, "stop") != 0 && std::strcmp(verb, "start") != 0)) {
        strError = "unknown simulator command '" + strLine + "' (stop N, start N)";
        return false;
    }
    if (!SetStationActive(n, std::strcmp(verb, "start") == 0)) {
        strError = "no simulated station " + std::to_string(n);
        return false;
    }
    m_log("cmd",
          std::string(std::strcmp(verb, "start") == 0 ? "station " + std::to_string(n) + " reports again"
                                                      : "station " + std::to_string(n) + " stopped"));
    return true;
}

void CTerminalSim::OnTick(Clock::time_point now) {
    const auto period =
        std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(m_opt.dReportPeriod));
    for (auto& st : m_stations) {
        // Answers go out before the check for stopped stations, so a stopped station still replies
        // to messages.
        while (!st.answers.empty() && st.answers.front().first <= now) {
            m_log("send", "station " + std::to_string(st.nNumber) + " answers");
            m_out += MessageFromSatellite(st.nAddress, st.answers.front().second);
            st.answers.pop_front();
        }
        if (now >= st.next) {
            // Counting from now and not from the old due time avoids a burst of overdue reports
            // after a delay. It is set before the check below because a stopped station would
            // otherwise stay overdue and RunTerminal would poll without waiting.
            st.next = now + period;
            if (IsStopped(st.nNumber))
                continue;
            const auto messages = NextReport(st);
            m_log("send",
                  "station " + std::to_string(st.nNumber) + " reports" +
                      (messages.size() > 1 ? " in " + std::to_string(messages.size()) + " packets" : ""));
            for (const auto& msg : messages) m_out += MessageFromSatellite(st.nAddress, msg);
        }
    }
    if (!IsTextFamily(m_opt.nType) && !IsCst(m_opt.nType) && m_opt.dTimePeriod > 0 && now >= m_nextTime) {
        m_out += TimeFrame();
        m_nextTime = now + std::chrono::duration_cast<Clock::duration>(
                               std::chrono::duration<double>(m_opt.dTimePeriod));
    }
}

std::string CTerminalSim::MessageFromSatellite(int nSender, const std::string& strMsg) const {
    const tm now = LocalNow();
    char head[96];
    if (IsCst(m_opt.nType)) {
        // $COUT,1,<sender>,<own>,0,<hhmm>,0,<n>,<message>,<XOR>CR LF
        std::snprintf(head, sizeof head, "$COUT,1,%d,%d,0,%02d%02d,0,%zu,", nSender, m_opt.nOwnId,
                      now.tm_hour, now.tm_min, strMsg.size());
        // The message is appended as a std::string and not printed with a format, so zero bytes in
        // it survive.
        return WithTextTail(head + strMsg);
    }
    if (m_opt.nType == 1) {
        // $COUT,1,<own>,0,<sender>,<hhmm>,0,<n>,<message>,<ten closing digits>,<XOR>CR LF
        std::snprintf(head, sizeof head, "$COUT,1,%d,0,%d,%02d%02d,0,%zu,", m_opt.nOwnId, nSender,
                      now.tm_hour, now.tm_min, strMsg.size());
        return WithTextTail(head + strMsg + ",0000000000");
    }
    // $TXXX: length, receiver, 0x46, sender, hour and minute, bit length, message, CRC flag, XOR.
    std::string f = "$TXXX";
    // The 20 is the rest of the frame: 18 bytes before the message, the flag and the checksum. A
    // 78-byte message gives a length of 98 and a bit length of 624.
    PutBe16(f, static_cast<unsigned>(strMsg.size() + 20));
    PutBe24(f, static_cast<unsigned>(m_opt.nOwnId));
    f += '\x46';
    PutBe24(f, static_cast<unsigned>(nSender));
    f += static_cast<char>(now.tm_hour);
    f += static_cast<char>(now.tm_min);
    // Unlike the bit length in $TXSQ, this one counts the message alone.
    PutBe16(f, static_cast<unsigned>(strMsg.size() * 8));
    f += strMsg;
    f += '\0';
    return WithChecksumTail(f);
}

std::string CTerminalSim::StatusSentence() const {
    // Beam digit at offset 10, own address at offsets 20..25.
    char buf[96];
    // The remainders keep both fields at their fixed width, so the offsets hold: beam 13 is sent
    // as 3, and address 1234567 as 234567.
    std::snprintf(buf, sizeof buf, "$TSTA,1,1,%d,0000000,%06d,1,1,1,0000000000", m_opt.nBeam % 10,
                  m_opt.nOwnId % 1000000);
    return WithTextTail(buf);
}

std::string CTerminalSim::InfoSentence() const {
    // Own address and broadcast address in the 3rd and 4th fields; 33 bytes before the tail.
    char buf[96];
    std::snprintf(buf, sizeof buf, "$BJXX,1,%07d,%07d,", m_opt.nOwnId, m_opt.nBroadcastId);
    std::string s = buf;
    // With seven-digit addresses the text is now 31 bytes long, and two more zeros bring it to 33.
    s += "00,00,0";
    while (s.size() < 33) s += '0';
    return WithTextTail(s);
}

std::string CTerminalSim::TimeSentence() const {
    const tm now = LocalNow();
    char buf[96];
    std::snprintf(buf, sizeof buf, "$SJXX,%04d,%02d,%02d,%02d,%02d,%02d,00", now.tm_year + 1900,
                  now.tm_mon + 1, now.tm_mday, now.tm_hour, now.tm_min, now.tm_sec);
    return WithTextTail(buf);
}

std::string CTerminalSim::IdentityFrame() const {
    // 30 bytes: own address at 7..9, the #BJXX block with the broadcast address at 20..22.
    std::string f = "$YHXX";
    PutBe16(f, 30);
    PutBe24(f, static_cast<unsigned>(m_opt.nOwnId));
    f += "#BJXX";
    // Built by count because a literal of zero bytes would end at its first one. These fill
    // offsets 15 to 19, and the six further down fill 23 to 28, leaving 29 for the checksum.
    f += std::string(5, '\0');
    PutBe24(f, static_cast<unsigned>(m_opt.nBroadcastId));
    f += std::string(6, '\0');
    return WithChecksumTail(f);
}

std::string CTerminalSim::TimeFrame() const {
    // #RQSJ with binary date and time, followed by its checksum byte.
    const tm now = LocalNow();
    std::string f = "#RQSJ";
    // There is no length field: the frame has a fixed 13 bytes, with the year in two of them (2026
    // is 07 EA).
    PutBe16(f, static_cast<unsigned>(now.tm_year + 1900));
    f += static_cast<char>(now.tm_mon + 1);
    f += static_cast<char>(now.tm_mday);
    f += static_cast<char>(now.tm_hour);
    f += static_cast<char>(now.tm_min);
    f += static_cast<char>(now.tm_sec > 59 ? 59 : now.tm_sec);
    return WithChecksumTail(f);
}

void RunTerminal(CTerminalSim& sim, int fd, const std::atomic<bool>& stop) {
    std::string pending;
    while (!stop) {
        const auto now = CTerminalSim::Clock::now();
        auto waitMs = std::chrono::duration_cast<std::chrono::milliseconds>(sim.NextDue() - now).count();
        if (waitMs < 0)
            waitMs = 0;
        // The upper limit bounds how long a change of the stop flag can go unnoticed when nothing
        // is due for a while.
        if (waitMs > 100)
            waitMs = 100;
        pollfd p{fd, POLLIN, 0};
        const int r = poll(&p, 1, static_cast<int>(waitMs));
        // Input is looked at before a hang-up, so bytes that arrived before the other side closed
        // are still read. After a hang-up poll returns at once, and the sleep in the other branch
        // keeps the loop from spinning.
        if (r > 0 && (p.revents & POLLIN)) {
            unsigned char buf[1024];
            const ssize_t n = read(fd, buf, sizeof buf);
            if (n > 0)
                sim.OnInput(buf, static_cast<size_t>(n), CTerminalSim::Clock::now());
        } else if (r > 0 && (p.revents & (POLLHUP | POLLERR))) {
            // Nobody on the other side: wait for a host.
            usleep(100000);
        }
        // The clock is read again because poll may have waited since the top of the loop.
        sim.OnTick(CTerminalSim::Clock::now());
        pending += sim.TakeOutput();
        while (!pending.empty()) {
            const ssize_t w = write(fd, pending.data(), pending.size());
            // What could not be written stays in pending and is tried again in the next round,
            // ahead of newer output.
            if (w <= 0)
                break;
            pending.erase(0, static_cast<size_t>(w));
        }
        // A host that does not read must not make the terminal hoard its output.
        if (pending.size() > 65536)
            pending.clear();
    }
}
