// The host's recorder: messages with their bookings, values, events, report lines and command lifecycles.
#include "apps/host/Recorder.h"

#include <time.h>

#include <cstdio>
#include <cstring>
#include <random>

#include "apps/common/Console.h"
#include "host/AcqThread.h"
#include "host/HostDatabase.h"
#include "host/Station.h"

namespace {

constexpr int64_t kEpochDays = 25569;  // 1899-12-30 to 1970-01-01
constexpr int64_t kDayMs = 86400000;

// The channel whose thread is running, for what reaches the recorder without naming its channel (clock).
thread_local int t_nChannelNo = 0;

// GBK texts of the module's identity and beam report lines.
constexpr const char kOwnIdGbk[] =
    "\xB1\xBE\xBB\xFA"
    "ID";  // own ID
constexpr const char kBroadcastIdGbk[] =
    "\xCD\xA8\xB2\xA5"
    "ID";  // broadcast ID
constexpr const char kBeamGbk[] = "\xCE\xC0\xD0\xC7\xB2\xA8\xCA\xF8\xB8\xC4\xB1\xE4\xCE\xAA";
// This prefix is matched at the start of output lines in OnReportMsg, and its length tells
// HeardJson where to start looking for the list. Changing the text affects both places.
constexpr const char kBroadcastText[] = "broadcast: ";

// The decimal number after the key (skipping ':' and spaces), or -1.
long NumberAfter(const std::string& s, const char* key) {
    size_t i = s.find(key);
    if (i == std::string::npos)
        return -1;
    i += std::strlen(key);
    while (i < s.size() && (s[i] == ':' || s[i] == ' ')) ++i;
    // Nothing but a digit is accepted here, so a signed value such as "-5" also gives -1. Callers
    // treat a result of 0 or more as found.
    if (i >= s.size() || s[i] < '0' || s[i] > '9')
        return -1;
    // The bound on v ends the loop before the number can overflow a 32-bit long. With 12345678
    // read so far another digit is still taken, giving 123456789, and then reading stops however
    // many digits follow.
    long v = 0;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9' && v < 100000000) v = v * 10 + (s[i++] - '0');
    return v;
}

// "heard stations: 1 5 9" -> [1,5,9] as JSON.
std::string HeardJson(const std::string& text) {
    std::string j = "{\"heard\":[";
    // The search starts behind the prefix because the prefix has a colon of its own. In
    // "broadcast: heard stations: 1 5 9" it begins at offset 11 and finds the colon after
    // "stations". Without a second colon the list stays empty and the result is {"heard":[]}.
    const size_t at = text.find(':', std::strlen(kBroadcastText));
    bool bFirst = true;
    if (at != std::string::npos) {
        for (size_t i = at + 1; i < text.size();) {
            if (text[i] >= '0' && text[i] <= '9') {
                const size_t start = i;
                while (i < text.size() && text[i] >= '0' && text[i] <= '9') ++i;
                if (!bFirst)
                    j += ',';
                // The run of digits is copied as text, without converting it, so the length of a
                // station number does not matter here.
                j.append(text, start, i - start);
                bFirst = false;
            } else {
                ++i;
            }
        }
    }
    return j + "]}";
}

// Takes the database's state lock while the caller already holds the recorder's lock, so code that
// holds the state lock must not call into the recorder. A station without a state object is
// skipped.
void ClearOutstanding(int nStationNo) {
    if (CRTUState* state = CRTUState::GetRTUState(nStationNo)) {
        std::lock_guard<std::mutex> lock(CHostDatabase::Instance().StateLock());
        state->m_bCmdOutstanding = 0;
    }
}

}  // namespace

// Turns local wall time into UTC by letting mktime find the zone offset for that moment. At UTC+8,
// 1970-01-02 08:00:00 gives localMs 115200000 while mktime returns 86400; the difference of 28800
// s is 480 minutes, and the stamp becomes {86400000, 480}. The milliseconds come from localMs,
// since mktime works in whole seconds.
store::Stamp StampOfLocal(const CDateTime& local) {
    const int64_t localMs = local.GetTotalMilliseconds() - kEpochDays * kDayMs;
    tm lt{};
    lt.tm_year = local.GetYear() - 1900;
    lt.tm_mon = local.GetMonth() - 1;
    lt.tm_mday = local.GetDay();
    lt.tm_hour = local.GetHour();
    lt.tm_min = local.GetMinute();
    lt.tm_sec = local.GetSecond();
    // A negative value makes mktime decide by itself whether daylight saving time applies on that
    // date.
    lt.tm_isdst = -1;
    const time_t t = mktime(&lt);
    // Rounds down for times before 1970 too, where plain division would round towards zero: -1 ms
    // becomes second -1, and -1001 ms becomes second -2.
    const int64_t localSec = localMs >= 0 ? localMs / 1000 : (localMs - 999) / 1000;
    // When mktime cannot represent the time, the offset is 0 and the local time is stored as if it
    // were UTC.
    const int offsetMin = t == static_cast<time_t>(-1) ? 0 : static_cast<int>((localSec - t) / 60);
    return {localMs - static_cast<int64_t>(offsetMin) * 60000, offsetMin};
}

CRecorder::CRecorder(store::IStore& store, CRecorderOptions opt, NoteFn note)
    : m_store(store), m_opt(opt), m_note(std::move(note)) {
    // The random start of both halves keeps ids from different runs apart without asking the store
    // for the last one used.
    std::random_device rd;
    m_nUidSeed = (static_cast<uint64_t>(rd()) << 32) ^ rd();
    m_nUidCounter = (static_cast<uint64_t>(rd()) << 32) ^ rd();
}

// Clears the global station record only if it still points here, so a recorder attached later
// keeps its registration. Records still in m_toPush were not handed to a channel and are therefore
// deleted here; those already handed over belong to the channel's list.
CRecorder::~CRecorder() {
    if (GetStationRecord() == this)
        SetStationRecord(nullptr);
    for (auto& [pThread, cmd] : m_toPush) delete cmd;
}

// Connects a channel to the recorder. The observer is set per thread, while the station record is
// one registration shared by all channels, so a further Attach on the same recorder just sets it
// again.
void CRecorder::Attach(CVRXAcqThread& thread, ShowFn show) {
    std::lock_guard<std::recursive_mutex> lock(m_cs);
    m_channels[&thread].show = std::move(show);
    thread.SetObserver(this);
    SetStationRecord(this);
}

store::Stamp CRecorder::Now() const {
    return StampOfLocal(CurrentClock().Now());
}

// Seed and incremented counter are printed as 32 hex digits. The counter has no protection of its
// own: callers must hold m_cs, or two messages could get the same id.
std::string CRecorder::NewUid() {
    char buf[40];
    std::snprintf(buf, sizeof buf, "%016llx%016llx", static_cast<unsigned long long>(m_nUidSeed),
                  static_cast<unsigned long long>(++m_nUidCounter));
    return buf;
}

// Runs one store operation and turns an exception into false, so a broken store does not stop the
// channel. m_bFailing makes the note appear on a change only: ten failed writes followed by a good
// one give two notes, one for the first failure and one for the recovery. Callers hold m_cs, which
// guards the flag.
template <class F>
bool CRecorder::Write(const char* what, F&& f) {
    try {
        f();
        if (m_bFailing) {
            m_bFailing = false;
            if (m_note)
                m_note("store", "the store takes writes again");
        }
        return true;
    } catch (const std::exception& e) {
        if (!m_bFailing) {
            m_bFailing = true;
            if (m_note)
                m_note("store", std::string("cannot write ") + what + " to the store (" + e.what() +
                                    "); the channel goes on");
        }
        return false;
    }
}

int64_t CRecorder::Prune(int nKeepDays) {
    // A keep time of zero or less means keep everything.
    if (nKeepDays <= 0)
        return 0;
    std::lock_guard<std::recursive_mutex> lock(m_cs);
    int64_t n = 0;
    // The days are widened to 64 bits before multiplying, because 25 days in milliseconds already
    // exceed a 32-bit int. With 30 days, the limit is 2592000000 ms before now. If the prune
    // throws, n stays 0.
    const int64_t before = Now().utcMs - int64_t{nKeepDays} * 86400000;
    Write("a prune", [&] { n = m_store.Prune(before); });
    return n;
}

bool CRecorder::StoreFailing() const {
    std::lock_guard<std::recursive_mutex> lock(m_cs);
    return m_bFailing;
}

CRecorder::Channel& CRecorder::ChannelOf(const CVRXAcqThread& thread) {
    // Creates the channel's entry when there is none yet, so the caller must hold m_cs even if it
    // only means to read.
    return m_channels[&thread];
}

// Stores a message that no booking has claimed, without values. The flag is cleared before the
// write, so a failed write is not tried again and the slot is free for the next message. The
// m_stored callback runs with m_cs held.
void CRecorder::StorePending(Channel& ch) {
    if (!ch.pending.bActive)
        return;
    ch.pending.bActive = false;
    static const std::vector<store::ValueIn> kNone;
    store::PutResult put;
    if (Write("a message", [&] { put = m_store.PutMessage(ch.pending.msg, kNone); }) && m_stored)
        m_stored({put, ch.pending.msg, kNone, std::nullopt});
}

void CRecorder::OnChannelNotice(const CVRXAcqThread& thread, const CChannelNotice& notice) {
    std::lock_guard<std::recursive_mutex> lock(m_cs);
    // Remembered for OnClockSet, which is given no thread and files its event under this channel
    // number.
    t_nChannelNo = thread.GetChannelNo();
    Channel& ch = ChannelOf(thread);
    CChannelFacts& facts = m_facts[thread.GetChannelNo()];
    switch (notice.nKind) {
        case CChannelNotice::kEntryWritten:
        case CChannelNotice::kReplyWritten:
            ++facts.nSends;
            break;
        case CChannelNotice::kEntryWriteFailed:
        case CChannelNotice::kReplyWriteFailed:
        case CChannelNotice::kEntryDropped:
        case CChannelNotice::kReplyDropped:
            ++facts.nRefusals;
            break;
        default:
            break;
    }
    switch (notice.nKind) {
        case CChannelNotice::kDispatched:
            // If Book took the message, the slot is inactive by now and this does nothing;
            // otherwise the raw message is stored as it came in.
            StorePending(ch);
            break;
        case CChannelNotice::kInbound: {
            // There is one pending slot per channel. A message still waiting in it must be stored
            // before the new one overwrites it.
            StorePending(ch);
            store::MessageIn& m = ch.pending.msg;
            m = store::MessageIn{};
            m.received = Now();
            m.channelNo = thread.GetChannelNo();
            m.channelName = GbkToDisplay(thread.GetChannelName());
            m.terminalType = notice.nTermType;
            m.ownAddress = notice.strOwnAddress;
            m.sender = notice.strSender;
            m.header = notice.strHeader;
            if (notice.pData && notice.nLength > 0)
                m.bytes.assign(notice.pData, notice.pData + notice.nLength);
            m.uid = NewUid();
            ch.pending.bActive = true;
            ch.strSender = notice.strSender;
            // An empty address or "0" tells nothing about the module and is ignored. The first
            // real address is learnt silently; a later change, say from 12 to 15, is recorded as
            // an identity event.
            if (!notice.strOwnAddress.empty() && notice.strOwnAddress != "0" &&
                notice.strOwnAddress != ch.strOwn) {
                if (!ch.strOwn.empty())
                    Event(thread.GetChannelNo(), "identity",
                          "own address " + ch.strOwn + " -> " + notice.strOwnAddress,
                          "{\"own\":\"" + notice.strOwnAddress + "\"}");
                ch.strOwn = notice.strOwnAddress;
            }
            break;
        }
        case CChannelNotice::kEntryWritten: {
            // Relay packets are the entries with neither a command nor a station.
            if (notice.nCommandId == 0 && notice.nStationNo == 0 && ch.nRelayPackets > 0) {
                // OnReportMsg counted the packets as they were queued, and here they are counted
                // down. With three packets the first two notices just lower the count, and the
                // third marks the relay items as written.
                if (--ch.nRelayPackets == 0)
                    RelaySent(ch, "written", "");
                break;
            }
            // An id that is not found belongs to a command already finished, or to an entry that
            // did not come from this recorder, and needs no bookkeeping.
            auto it = m_commands.find(notice.nCommandId);
            if (it == m_commands.end())
                break;
            Command& c = it->second;
            if (!c.bDispatched) {
                // Written in the pass that made its entry, before the runner released the record.
                c.bInList = false;
                c.bDispatched = true;
                Step(c, "dispatched");
            }
            ++c.nWrites;
            // Restarts the wait for an answer: AfterPassLocked measures the resend interval from
            // this time, and looks at the command again once bResendQueued is false.
            c.nWrittenMs = Now().utcMs;
            c.bResendQueued = false;
            ClearOutstanding(c.req.nStationNo);
            Step(c, "written", c.nWrites > 1 ? "attempt " + std::to_string(c.nWrites) : std::string());
            // The console line that OnReportMsg held back is shown now that the command has really
            // been written. Clearing it lets a resend hold and show its own line in turn.
            if (!c.strHeldLine.empty()) {
                if (ch.show)
                    ch.show(thread, c.nHeldKind, c.nHeldStation, c.nHeldDir, c.strHeldLine);
                c.strHeldLine.clear();
            }
            break;
        }
        case CChannelNotice::kEntryDropped: {
            if (notice.nCommandId == 0 && notice.nStationNo == 0 && ch.nRelayPackets > 0) {
                // One dropped packet ends the whole relay pass. With the count at 0, notices for
                // its remaining packets no longer enter this branch, so the items keep "dropped"
                // as their last state.
                ch.nRelayPackets = 0;
                RelaySent(ch, "dropped",
                          notice.strReason.empty() ? "dropped by the channel" : notice.strReason);
                break;
            }
            auto it = m_commands.find(notice.nCommandId);
            if (it == m_commands.end())
                break;
            const std::string reason = notice.strReason.empty() ? "dropped by the channel" : notice.strReason;
            if (m_note)
                m_note("cmd", "command " + it->second.strUid + " to station " +
                                  std::to_string(it->second.req.nStationNo) + " dropped: " + reason);
            // The step must come before Finish, which erases the command that the iterator points
            // to.
            Step(it->second, "dropped", reason);
            Finish(notice.nCommandId);
            break;
        }
        case CChannelNotice::kReplyDropped:
            Event(thread.GetChannelNo(), "reply_dropped",
                  "reply to station " + std::to_string(notice.nStationNo) + " dropped: " + notice.strReason);
            break;
        default:
            break;
    }
}

// Completes the pending message with what the protocol made of it, writes message and values
// together, and then closes the command this frame answers. The result tells the module whether
// the record is durable, which decides whether the station gets its confirmation.
IStationRecord::Result CRecorder::Book(const CVRXAcqThread& thread, const CExByteArray& frame,
                                       const CBooking& booking) {
    std::lock_guard<std::recursive_mutex> lock(m_cs);
    Channel& ch = ChannelOf(thread);
    store::MessageIn m;
    if (ch.pending.bActive) {
        m = std::move(ch.pending.msg);
        ch.pending.bActive = false;
    } else {
        // A second frame of one message, or a booking without a notice: its own record.
        m.received = Now();
        m.channelNo = thread.GetChannelNo();
        m.channelName = GbkToDisplay(thread.GetChannelName());
        m.sender = ch.strSender;
        m.ownAddress = ch.strOwn;
        m.uid = NewUid();
    }
    // The bytes from the inbound notice take precedence; the frame is used only when there are
    // none, as for a message built here.
    if (m.bytes.empty() && frame.GetSize() > 0)
        m.bytes.assign(frame.GetData(), frame.GetData() + frame.GetSize());
    m.protocol = booking.strProtocol;
    m.stationNo = booking.nStationNo;
    m.stationAddress = booking.strStationAddress;
    m.protocolKey = booking.strProtocolKey;
    m.decoded = booking.strDecoded;
    m.flags = booking.strFlags;
    std::vector<store::ValueIn> values = booking.values;
    // Values that name no station of their own get the station of the booking, so that each value
    // carries one. The booking itself is const and stays as it was.
    for (auto& v : values) {
        if (v.stationNo == 0)
            v.stationNo = booking.nStationNo;
        if (v.stationAddress.empty())
            v.stationAddress = booking.strStationAddress;
    }
    store::PutResult put;
    // Two things must hold: the write did not throw, and the store reports the message as durable.
    // Otherwise the m_stored callback is not called and the station is not confirmed.
    const bool bOk = Write("a message", [&] { put = m_store.PutMessage(m, values); }) && put.durable;
    if (bOk && m_stored)
        m_stored({put, m, values, booking.sentUtcMs});

    if (booking.bAnswer && booking.nStationNo > 0) {
        // The answer belongs to the command last written to that station on this channel.
        Command* pBest = nullptr;
        // Commands not yet written cannot have been answered and are left out. If two were written
        // to station 7, at 1000 and at 5000 ms, the answer closes the second. On equal times the
        // higher id wins, because the map runs in id order and the comparison is >=.
        for (auto& [id, c] : m_commands)
            if (c.pThread == &thread && c.req.nStationNo == booking.nStationNo && c.nWrites > 0 &&
                (!pBest || c.nWrittenMs >= pBest->nWrittenMs))
                pBest = &c;
        if (pBest) {
            const uint64_t id = pBest->nHostId;
            Step(*pBest, "answered");
            Finish(id);
        }
    }
    // Held in memory only by the resilient store: a crash could lose it, so the station is not confirmed.
    return bOk && put.durable ? kDurable : kNotDurable;
}

std::string CRecorder::CurrentSender(const CVRXAcqThread& thread) const {
    std::lock_guard<std::recursive_mutex> lock(m_cs);
    // Looks up with find and does not go through ChannelOf, because a const query must not add a
    // channel. An unknown thread gives an empty sender.
    auto it = m_channels.find(&thread);
    return it == m_channels.end() ? std::string() : it->second.strSender;
}

// Gives all relay items of the current pass the same final state, since packets are not tied to
// single items. AfterPassLocked fills relayInFlight, and clearing it keeps a later pass from
// marking them again.
void CRecorder::RelaySent(Channel& ch, const char* state, const std::string& reason) {
    for (const auto& uid : ch.relayInFlight) {
        store::CommandStep s{uid, Now(), state, reason};
        Write("a command state", [&] { m_store.PutCommandStep(s); });
    }
    ch.relayInFlight.clear();
}

// Returns whether the console should show the line now. False means the recorder keeps it until
// the command is written. The line goes to the store in either case, when that option is on.
bool CRecorder::OnReportMsg(const CVRXAcqThread& thread, int nKind, int nStation, int nDir,
                            const std::string& strText) {
    std::lock_guard<std::recursive_mutex> lock(m_cs);
    t_nChannelNo = thread.GetChannelNo();
    if (nKind == kReportStation && nDir == kDirRelay)
        ++ChannelOf(thread).nRelayPackets;  // the relay pass queued one packet in the send list
    const int nChannel = thread.GetChannelNo();
    if (m_opt.bLogToStore) {
        store::ReportLineIn r{Now(), nChannel, nStation, nKind, nDir, GbkToDisplay(strText)};
        Write("a report line", [&] { m_store.PutReportLine(r); });
    }
    bool bShow = true;
    if (nKind == kReportStation && nDir == kDirOutput && nStation > 0) {
        // The module reports a command as it makes its send-list entry; the console shows it once written.
        for (auto& [id, c] : m_commands) {
            // The report carries no command id, so the command is recognised by channel, station
            // and text. For two waiting commands with the same text, the first line goes to the
            // lower id; that one then has a held line, so the next report goes to the other.
            if (c.pThread == &thread && c.req.nStationNo == nStation && c.bInList && !c.bDispatched &&
                c.strHeldLine.empty() && c.req.strDesc == strText) {
                c.strHeldLine = strText;
                c.nHeldKind = nKind;
                c.nHeldStation = nStation;
                c.nHeldDir = nDir;
                bShow = false;
                break;
            }
        }
    } else if (nKind == kReportStation && nDir == kDirOutput && strText.rfind(kBroadcastText, 0) == 0) {
        Event(nChannel, "broadcast", strText, HeardJson(strText));
    } else if (nKind == kReportChannel && nDir == kDirInput) {
        Channel& ch = ChannelOf(thread);
        m_facts[nChannel].nLastReportUtcMs = Now().utcMs;
        const long own = NumberAfter(strText, kOwnIdGbk);
        const long brc = NumberAfter(strText, kBroadcastIdGbk);
        // Both numbers must be in the line. One alone is taken as some other report and changes
        // nothing.
        if (own >= 0 && brc >= 0) {
            const std::string sOwn = std::to_string(own), sBrc = std::to_string(brc);
            if (sOwn != ch.strOwn || sBrc != ch.strBroadcast) {
                Event(nChannel, "identity", "own address " + sOwn + ", broadcast address " + sBrc,
                      "{\"own\":\"" + sOwn + "\",\"broadcast\":\"" + sBrc + "\"}");
                ch.strOwn = sOwn;
                ch.strBroadcast = sBrc;
            }
            // The facts are refreshed even when nothing changed, because the inbound notice may
            // already have set ch.strOwn without touching them.
            m_facts[nChannel].strOwn = sOwn;
            m_facts[nChannel].strBroadcast = sBrc;
        }
        const long beam = NumberAfter(strText, kBeamGbk);
        if (beam >= 0 && beam != ch.nBeam) {
            Event(nChannel, "identity", "beam " + std::to_string(beam),
                  "{\"beam\":" + std::to_string(beam) + "}");
            ch.nBeam = static_cast<int>(beam);
        }
        if (beam >= 0)
            m_facts[nChannel].nBeam = static_cast<int>(beam);
    }
    return bShow;
}

CChannelFacts CRecorder::Facts(int nChannelNo) const {
    std::lock_guard<std::recursive_mutex> lock(m_cs);
    auto it = m_facts.find(nChannelNo);
    CChannelFacts f = it == m_facts.end() ? CChannelFacts{} : it->second;
    // Waiting commands are counted afresh on each call and not kept in m_facts, so the number
    // cannot drift. A command already written no longer counts, even if its answer is outstanding.
    for (const auto& [id, c] : m_commands)
        if (c.pThread && c.pThread->GetChannelNo() == nChannelNo &&
            (c.strState == "queued" || c.strState == "dispatched"))
            ++f.nCommandsWaiting;
    return f;
}

void CRecorder::OnReportChState(const CVRXAcqThread& thread, int nState) {
    Event(thread.GetChannelNo(), nState ? "up" : "down", nState ? "channel up" : "channel down");
}

void CRecorder::OnPortChange(const CVRXAcqThread& thread, bool bOpen, bool bReopen,
                             const std::string& strPort, const std::string& strError) {
    if (bOpen)
        Event(thread.GetChannelNo(), bReopen ? "port_reopened" : "port_opened",
              "port " + strPort + (bReopen ? " open again" : " open"));
    else
        Event(thread.GetChannelNo(), "port_closed", "port " + strPort + " closed (" + strError + ")");
}

void CRecorder::OnClockSet(const CSystemTime& st, bool bOk) {
    char buf[96];
    std::snprintf(buf, sizeof buf, "computer clock set to %04u-%02u-%02u %02u:%02u:%02u%s", st.wYear,
                  st.wMonth, st.wDay, st.wHour, st.wMinute, st.wSecond, bOk ? "" : " (refused)");
    // The number is 0 if no channel has reported anything on this thread yet.
    Event(t_nChannelNo, "clock", buf);
}

void CRecorder::Event(int nChannelNo, const std::string& kind, const std::string& text,
                      const std::string& detail) {
    // The lock is recursive, so this works both from handlers that already hold it and from those
    // that do not, such as OnPortChange.
    std::lock_guard<std::recursive_mutex> lock(m_cs);
    store::EventIn e{Now(), nChannelNo, kind, GbkToDisplay(text), detail, NewUid()};
    Write("an event", [&] { m_store.PutEvent(e); });
}

void CRecorder::Step(Command& c, const std::string& state, const std::string& reason) {
    // The state in memory changes even if the store write fails, so sending, resending and Facts
    // go on as normal during a store failure.
    c.strState = state;
    store::CommandStep s{c.strUid, Now(), state, reason};
    Write("a command state", [&] { m_store.PutCommandStep(s); });
}

void CRecorder::Finish(uint64_t nHostId) {
    // References and iterators to this command are invalid afterwards. Loops over m_commands
    // therefore collect ids first and finish them when the loop is done.
    m_commands.erase(nHostId);
}

// Builds a fresh record for a first send or a resend and parks it in m_toPush, which owns it until
// HandOver. The host id stays the same across resends, so later notices find the same command. The
// caller must hold m_cs.
void CRecorder::PushRecord(CVRXAcqThread& thread, Command& c) {
    auto* cmd = new CRTUCommand;
    cmd->m_nKind = 0;
    cmd->m_nWait = 0;
    cmd->m_nStationNo = c.req.nStationNo;
    cmd->m_strProtocol = c.req.strProtocol;
    cmd->m_tmDue = CDateTime::GetCurrentTime();
    cmd->m_tmQueued = cmd->m_tmDue;
    cmd->m_strAddress = c.req.strAddress;
    cmd->m_strDesc = c.req.strDesc;
    cmd->m_Data = c.req.data;
    cmd->m_nHostId = c.nHostId;
    // In the list only once HandOver has put it there.
    c.bInList = false;
    // Reset for a resend, so that the new record passes through "dispatched" again and its report
    // line can be held.
    c.bDispatched = false;
    m_toPush.push_back({&thread, cmd});
}

// The module reports lines while it holds the channel's command and relay locks, and the report handler
// takes the recorder's lock: so the recorder hands records to the channel only after letting its own go.
void CRecorder::HandOver() {
    std::vector<std::pair<CVRXAcqThread*, CRTUCommand*>> batch;
    {
        std::lock_guard<std::recursive_mutex> lock(m_cs);
        // The swap empties the queue in one step, so two threads calling HandOver at once cannot
        // both push the same record.
        batch.swap(m_toPush);
    }
    for (auto& [pThread, cmd] : batch) {
        // The module's order (command list, then recorder): the record counts as in the list from the moment
        // the module can see it, before the module can dispatch it and report its line.
        std::lock_guard<std::mutex> cmdLock(pThread->m_csCommand);
        // From here the channel's list owns the record. It is read once more below, which is
        // possible because cmdLock still keeps others from taking it out and deleting it.
        pThread->m_CommandList.push_back(cmd);
        std::lock_guard<std::recursive_mutex> lock(m_cs);
        if (auto it = m_commands.find(cmd->m_nHostId); it != m_commands.end() && !it->second.bDispatched)
            it->second.bInList = true;
    }
}

// Must not be called with m_cs held: the lock is recursive, so HandOver would then take the
// channel's command lock while the recorder's is still held, the reverse of the module's order.
uint64_t CRecorder::QueueCommand(CVRXAcqThread& thread, CCommandRequest req, std::string* pUid) {
    const uint64_t id = Enqueue(thread, std::move(req), pUid);
    HandOver();
    return id;
}

uint64_t CRecorder::Enqueue(CVRXAcqThread& thread, CCommandRequest req, std::string* pUid) {
    std::lock_guard<std::recursive_mutex> lock(m_cs);
    const uint64_t id = m_nNextHostId++;
    Command& c = m_commands[id];
    c.nHostId = id;
    c.pThread = &thread;
    c.queued = Now();
    // A request that brings its uid is already in the store from an earlier start. It keeps that
    // uid and gets a "queued" step with the reason "resumed", but no second command record. This
    // is read before req is moved away below.
    const bool bResumed = !req.strUid.empty();
    c.strUid = bResumed ? req.strUid : NewUid();
    if (pUid)
        *pUid = c.strUid;
    c.req = std::move(req);
    if (!bResumed) {
        store::CommandIn in{c.strUid,        c.queued,      c.req.nStationNo,  thread.GetChannelNo(),
                            c.req.strOrigin, c.req.strText, c.req.strProtocol, false};
        Write("a command", [&] { m_store.PutCommand(in); });
    }
    Step(c, "queued", bResumed ? "resumed" : "");
    PushRecord(thread, c);
    return id;
}

void CRecorder::RecordRefused(CVRXAcqThread& thread, int nStationNo, const std::string& strProtocol,
                              const std::string& strText, const std::string& strOrigin,
                              const std::string& strWhy) {
    std::lock_guard<std::recursive_mutex> lock(m_cs);
    const std::string uid = NewUid();
    store::CommandIn in{uid,       Now(),   nStationNo,  thread.GetChannelNo(),
                        strOrigin, strText, strProtocol, false};
    Write("a command", [&] { m_store.PutCommand(in); });
    // A refused command gets a complete lifecycle, queued and then dropped with the same time, so
    // it reads like any other closed command although no channel saw it.
    for (const char* state : {"queued", "dropped"}) {
        store::CommandStep s{uid, in.queued, state, state[0] == 'd' ? "cannot encode: " + strWhy : ""};
        Write("a command state", [&] { m_store.PutCommandStep(s); });
    }
}

void CRecorder::QueueRelay(CVRXAcqThread& thread, int nStationNo, const std::string& strText,
                           const std::string& strOrigin) {
    {
        std::lock_guard<std::recursive_mutex> lock(m_cs);
        const std::string uid = NewUid();
        store::CommandIn in{uid, Now(), nStationNo, thread.GetChannelNo(), strOrigin, strText, "", true};
        Write("a relay item", [&] { m_store.PutCommand(in); });
        store::CommandStep s{uid, in.queued, "queued", ""};
        Write("a command state", [&] { m_store.PutCommandStep(s); });
        m_relays[&thread].push_back(uid);
    }
    // Called after m_cs is released, since the relay list has a lock of its own that the module
    // may hold while it reports lines to the recorder.
    thread.AddRelayString(nStationNo, strText);
}

void CRecorder::OnDispatched(const CVRXAcqThread& thread, uint64_t nHostId) {
    std::lock_guard<std::recursive_mutex> lock(m_cs);
    auto it = m_commands.find(nHostId);
    // A command that is gone, belongs to another channel or is already marked is ignored, so the
    // step is written once per record even if the written notice came first.
    if (it == m_commands.end() || it->second.pThread != &thread || it->second.bDispatched)
        return;
    it->second.bInList = false;
    it->second.bDispatched = true;
    Step(it->second, "dispatched");
}

// HandOver comes second because the pass itself may have queued resends in m_toPush.
void CRecorder::AfterPass(CVRXAcqThread& thread) {
    AfterPassLocked(thread);
    HandOver();
}

void CRecorder::AfterPassLocked(CVRXAcqThread& thread) {
    // Read the channel's lists before taking the recorder's lock (see HandOver). Only this thread, the
    // channel's own, takes records out of the command list, so what is read here stays true below.
    bool bRelayTaken = false;
    {
        std::lock_guard<std::mutex> relayLock(thread.m_csRelay);
        // An empty list means the channel has taken the relay strings queued so far.
        bRelayTaken = thread.m_RelayDataList.empty();
    }
    std::vector<std::pair<uint64_t, int>> listed;  // host id and state of each record in the list
    // The commands whose record was in the list when it was read: one handed over after that is not in
    // `listed` and is not missing from it.
    std::vector<uint64_t> handed;
    {
        std::lock_guard<std::mutex> cmdLock(thread.m_csCommand);
        for (CRTUCommand* p : thread.m_CommandList)
            if (p)
                listed.push_back({p->m_nHostId, p->m_nState});
        // Taken while the command lock is still held, so `listed` and `handed` describe the same
        // moment.
        std::lock_guard<std::recursive_mutex> lock(m_cs);
        for (const auto& [id, c] : m_commands)
            if (c.pThread == &thread && c.bInList)
                handed.push_back(id);
    }
    std::vector<uint64_t> expire;
    {
        std::lock_guard<std::recursive_mutex> lock(m_cs);
        const int64_t nowMs = Now().utcMs;
        for (const auto& [id, state] : listed) {
            auto c = m_commands.find(id);
            // Records in state 4 are exempt from expiry. Age counts from when the command was
            // queued: with a limit of 60 minutes it expires once 3600000 ms have passed.
            if (c != m_commands.end() && state != 4 &&
                nowMs - c->second.queued.utcMs >= int64_t{m_opt.nCommandExpiryMinutes} * 60000)
                expire.push_back(id);
        }
    }
    std::vector<uint64_t> expired;
    if (!expire.empty()) {
        std::lock_guard<std::mutex> cmdLock(thread.m_csCommand);
        for (auto it = thread.m_CommandList.begin(); it != thread.m_CommandList.end();) {
            CRTUCommand* p = *it;
            // The state is checked again because the command lock was released in between and the
            // record may have moved on. Only records really removed here go into `expired`.
            if (p && p->m_nState != 4 &&
                std::find(expire.begin(), expire.end(), p->m_nHostId) != expire.end()) {
                expired.push_back(p->m_nHostId);
                it = thread.m_CommandList.erase(it);
                delete p;
                continue;
            }
            ++it;
        }
    }

    std::lock_guard<std::recursive_mutex> lock(m_cs);
    Channel& ch = ChannelOf(thread);
    StorePending(ch);

    // Relay data the channel has taken into its relay pass is dispatched.
    if (auto r = m_relays.find(&thread); r != m_relays.end() && !r->second.empty()) {
        if (bRelayTaken) {
            for (const auto& uid : r->second) {
                store::CommandStep s{uid, Now(), "dispatched", ""};
                Write("a command state", [&] { m_store.PutCommandStep(s); });
            }
            // If no packet was reported, there is no written or dropped notice to wait for, and
            // the items stay at "dispatched".
            if (ch.nRelayPackets > 0)
                ch.relayInFlight.insert(ch.relayInFlight.end(), r->second.begin(), r->second.end());
            r->second.clear();
        }
    }

    if (m_commands.empty())
        return;
    const int64_t nowMs = Now().utcMs;
    std::vector<uint64_t> inList;
    for (const auto& [id, state] : listed)
        if (std::find(expired.begin(), expired.end(), id) == expired.end())
            inList.push_back(id);
    for (uint64_t id : expired) {
        auto it = m_commands.find(id);
        if (m_note)
            m_note("cmd", "command " + it->second.strUid + " to station " +
                              std::to_string(it->second.req.nStationNo) + " dropped: not sent within " +
                              std::to_string(m_opt.nCommandExpiryMinutes) + " min");
        Step(it->second, "dropped", "expired");
        Finish(id);
    }
    std::vector<uint64_t> done;
    for (auto& [id, c] : m_commands) {
        if (c.pThread != &thread)
            continue;
        const bool bPresent = std::find(inList.begin(), inList.end(), id) != inList.end();
        const bool bHanded = std::find(handed.begin(), handed.end(), id) != handed.end();
        // bInList still set means no dispatch was seen, and bHanded means the record had reached
        // the channel before the list was read. Only with both does a missing record mean it was
        // given up.
        if (c.bInList && bHanded && !bPresent) {
            // The module gave the record up without a send-list entry: the protocol could not encode it.
            if (m_note)
                m_note("cmd", "command " + c.strUid + " to station " + std::to_string(c.req.nStationNo) +
                                  " dropped: the protocol cannot encode it");
            Step(c, "dropped", "cannot encode");
            done.push_back(id);
        } else if (c.nWrites > 0 && !c.bResendQueued &&
                   nowMs - c.nWrittenMs >= int64_t{c.req.nResendMinutes} * 60000) {
            // Reached once the resend interval has passed since the last write. With 3 attempts
            // and 5 minutes, the command is written again after the first and second waits, and
            // fails 5 minutes after the third write.
            if (c.nWrites >= m_opt.nCommandAttempts) {
                if (m_note)
                    m_note("cmd", "command " + c.strUid + " to station " + std::to_string(c.req.nStationNo) +
                                      " failed: no answer after " + std::to_string(c.nWrites) + " attempts");
                Step(c, "failed", "no answer after " + std::to_string(c.nWrites) + " attempts");
                done.push_back(id);
            } else {
                // Stays set until the entry is written, so the passes in between do not queue
                // further copies.
                c.bResendQueued = true;
                PushRecord(thread, c);
            }
        }
    }
    for (uint64_t id : done) Finish(id);
}

int CRecorder::Stop(CVRXAcqThread& thread) {
    std::lock_guard<std::recursive_mutex> lock(m_cs);
    StorePending(ChannelOf(thread));
    int kept = 0;
    // Commands already written but not answered are not counted, though they are removed from
    // memory below like the others.
    for (auto& [id, c] : m_commands)
        if (c.pThread == &thread && c.nWrites == 0)
            ++kept;  // queued or dispatched: the store keeps it open for the next start
    if (auto r = m_relays.find(&thread); r != m_relays.end()) {
        // Relay strings the channel has not taken yet would be lost with its list, so they are
        // closed in the store.
        for (const auto& uid : r->second) {
            store::CommandStep s{uid, Now(), "dropped", "stop"};
            Write("a command state", [&] { m_store.PutCommandStep(s); });
        }
        r->second.clear();
    }
    for (auto it = m_commands.begin(); it != m_commands.end();)
        it = it->second.pThread == &thread ? m_commands.erase(it) : std::next(it);
    // The observer goes before the channel entry; a notice arriving after the erase would create
    // the entry anew through ChannelOf.
    thread.SetObserver(nullptr);
    m_channels.erase(&thread);
    return kept;
}

bool CRecordingClock::SetLocalTime(const CSystemTime& st) {
    // The clock is set first, so the event carries the real outcome, and a refused change is
    // recorded as well.
    const bool bOk = m_base.SetLocalTime(st);
    m_rec.OnClockSet(st, bOk);
    return bOk;
}

void CRecordingSink::OnReportMsg(const CVRXAcqThread& thread, int nKind, int nStation, int nDir,
                                 const std::string& strText) {
    // A line the recorder holds back is not passed on here; it reaches the console later through
    // the show function given to Attach.
    if (m_rec.OnReportMsg(thread, nKind, nStation, nDir, strText))
        m_next.OnReportMsg(thread, nKind, nStation, nDir, strText);
}

void CRecordingSink::OnReportChState(const CVRXAcqThread& thread, int nState, CHisDB* pDB,
                                     const std::string& strText) {
    m_rec.OnReportChState(thread, nState);
    m_next.OnReportChState(thread, nState, pDB, strText);
}
