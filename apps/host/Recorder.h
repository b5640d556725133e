// The host's record of its channels: every message offered to the station protocols with what became of it,
// the values protocols book, channel events, report lines (optionally) and every command's lifecycle, all
// written through one store. One recorder serves every channel of a host.
#pragma once

#include <algorithm>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "host/Notice.h"
#include "host/Record.h"
#include "host/Report.h"
#include "host/store/Store.h"
#include "platform/Clock.h"

class CVRXAcqThread;
class CRTUCommand;

struct CRecorderOptions {
    int nCommandAttempts = 3;        // writes of a command without an answer before it has failed
    int nCommandExpiryMinutes = 60;  // a command not written within this is dropped
    bool bLogToStore = false;        // report lines go to the store too
};

// What the host asks to send to a station.
struct CCommandRequest {
    int nStationNo = 0;
    std::string strProtocol;
    std::string strAddress;  // the station's address text on the channel
    std::string strText;     // the operator's text, as given
    std::string strDesc;     // the report line of the command
    CExByteArray data;       // the bytes handed to the protocol
    std::string strOrigin = "stdin";
    int nResendMinutes = 5;
    std::string strUid;  // set when resuming a stored command
};

// A message as it reached the store, with its values and the station's send time where it carries one.
struct CStoredMessage {
    store::PutResult put;
    const store::MessageIn& msg;
    const std::vector<store::ValueIn>& values;
    std::optional<int64_t> sentUtcMs;
};

// What the record knows of a channel's terminal and its sending, for the control API.
struct CChannelFacts {
    std::string strOwn, strBroadcast;  // the terminal's addresses, empty until it reported them
    int nBeam = -1;                    // the beam it last reported, -1 when none
    int64_t nLastReportUtcMs = 0;      // its last information or status report
    uint64_t nSends = 0;               // send-list entries and replies written to it
    uint64_t nRefusals = 0;            // writes that failed, entries and replies dropped
    int nCommandsWaiting = 0;          // host commands not yet written
};

class CRecorder : public IChannelObserver, public IStationRecord {
public:
    using NoteFn = std::function<void(const std::string& what, const std::string& text)>;
    // Report lines the recorder held back (a command's line waits until the command is written).
    using ShowFn = std::function<void(const CVRXAcqThread&, int nKind, int nStation, int nDir,
                                      const std::string& strText)>;

    CRecorder(store::IStore& store, CRecorderOptions opt, NoteFn note);
    ~CRecorder() override;
    CRecorder(const CRecorder&) = delete;
    CRecorder& operator=(const CRecorder&) = delete;

    // Observes the channel (its notices) and books for it; show prints the lines the recorder held back.
    void Attach(CVRXAcqThread& thread, ShowFn show = nullptr);
    // Deletes what is older than the days (0: nothing); returns the rows.
    int64_t Prune(int nKeepDays);
    // Told of every message stored (on the channel's thread, under the recorder's lock); set before the
    // channels run.
    std::function<void(const CStoredMessage&)> m_stored;

    // IChannelObserver
    void OnChannelNotice(const CVRXAcqThread& thread, const CChannelNotice& notice) override;
    // IStationRecord
    Result Book(const CVRXAcqThread& thread, const CExByteArray& frame, const CBooking& booking) override;
    std::string CurrentSender(const CVRXAcqThread& thread) const override;

    // The channel's report lines and state reports pass here on their way to the console; false: the line is
    // held and shown later through the channel's show function.
    bool OnReportMsg(const CVRXAcqThread& thread, int nKind, int nStation, int nDir,
                     const std::string& strText);
    void OnReportChState(const CVRXAcqThread& thread, int nState);
    void OnPortChange(const CVRXAcqThread& thread, bool bOpen, bool bReopen, const std::string& strPort,
                      const std::string& strError);
    // A setting of the computer's clock (from the clock seam).
    void OnClockSet(const CSystemTime& st, bool bOk);
    // After each pass of a channel: a message no protocol booked is stored now; commands expire, fail or are
    // queued again.
    void AfterPass(CVRXAcqThread& thread);
    // The runner took a dispatched command out of the command list.
    void OnDispatched(const CVRXAcqThread& thread, uint64_t nHostId);

    // Records the command and puts it in the channel's command list; returns its host id.
    uint64_t QueueCommand(CVRXAcqThread& thread, CCommandRequest req, std::string* pUid = nullptr);
    // Records a command refused before it was queued (its text cannot be encoded): dropped at once.
    void RecordRefused(CVRXAcqThread& thread, int nStationNo, const std::string& strProtocol,
                       const std::string& strText, const std::string& strOrigin, const std::string& strWhy);
    // Records a relay data item handed to the channel.
    void QueueRelay(CVRXAcqThread& thread, int nStationNo, const std::string& strText,
                    const std::string& strOrigin);
    // At the stop: whatever a channel still holds unbooked is stored; commands not yet written stay queued
    // in the store for the next start. Returns how many were kept.
    int Stop(CVRXAcqThread& thread);

    // An event of the host itself (channel 0 or a channel number).
    void Event(int nChannelNo, const std::string& kind, const std::string& text,
               const std::string& detail = {});

    CChannelFacts Facts(int nChannelNo) const;

    // The store's writes failed since the last success.
    bool StoreFailing() const;

private:
    struct Pending {
        bool bActive = false;
        store::MessageIn msg;
    };
    struct Command {
        uint64_t nHostId = 0;
        std::string strUid;
        CVRXAcqThread* pThread = nullptr;
        CCommandRequest req;
        std::string strState = "queued";
        store::Stamp queued;
        int64_t nWrittenMs = 0;  // monotonic-free: UTC ms of the last write
        int nWrites = 0;
        bool bInList = false;        // a record of it is in the channel's command list
        bool bDispatched = false;    // the module made a send-list entry of the current record
        bool bResendQueued = false;  // a new record waits for its write
        std::string strHeldLine;     // its report line, shown once written
        int nHeldKind = 0, nHeldStation = 0, nHeldDir = 0;
    };
    struct Channel {
        ShowFn show;
        Pending pending;
        std::string strSender;
        std::string strOwn, strBroadcast;
        int nBeam = -1;
        // Relay items taken into a relay pass, and the packets that pass queued and are not yet written:
        // the items are written once every packet is.
        std::vector<std::string> relayInFlight;
        int nRelayPackets = 0;
    };
    void RelaySent(Channel& ch, const char* state, const std::string& reason);

    Channel& ChannelOf(const CVRXAcqThread& thread);
    void StorePending(Channel& ch);
    void Step(Command& c, const std::string& state, const std::string& reason = {});
    void PushRecord(CVRXAcqThread& thread, Command& c);
    void HandOver();
    uint64_t Enqueue(CVRXAcqThread& thread, CCommandRequest req, std::string* pUid);
    void AfterPassLocked(CVRXAcqThread& thread);
    // Records made under the recorder's lock, handed to their channels once it is let go.
    std::vector<std::pair<CVRXAcqThread*, CRTUCommand*>> m_toPush;
    void Finish(uint64_t nHostId);
    // Every store call goes through here: a failure is reported once per change of state.
    template <class F>
    bool Write(const char* what, F&& f);
    store::Stamp Now() const;
    std::string NewUid();

    store::IStore& m_store;
    CRecorderOptions m_opt;
    NoteFn m_note;
    mutable std::recursive_mutex m_cs;
    std::map<const CVRXAcqThread*, Channel> m_channels;
    std::map<int, CChannelFacts> m_facts;  // by channel number
    std::map<uint64_t, Command> m_commands;
    std::map<const CVRXAcqThread*, std::vector<std::string>> m_relays;  // relay items not yet taken
    uint64_t m_nNextHostId = 1;
    bool m_bFailing = false;
    uint64_t m_nUidCounter = 0;
    uint64_t m_nUidSeed = 0;
};

// The system clock, with every setting of the computer's clock recorded.
class CRecordingClock : public IClock {
public:
    CRecordingClock(IClock& base, CRecorder& rec) : m_base(base), m_rec(rec) {}
    CDateTime Now() override { return m_base.Now(); }
    bool SetLocalTime(const CSystemTime& st) override;

private:
    IClock& m_base;
    CRecorder& m_rec;
};

// A report sink that passes the channel's lines through the recorder to the next sink.
class CRecordingSink : public IReportSink {
public:
    CRecordingSink(CRecorder& rec, IReportSink& next) : m_rec(rec), m_next(next) {}
    void OnReportMsg(const CVRXAcqThread& thread, int nKind, int nStation, int nDir,
                     const std::string& strText) override;
    void OnReportChState(const CVRXAcqThread& thread, int nState, CHisDB* pDB,
                         const std::string& strText) override;

private:
    CRecorder& m_rec;
    IReportSink& m_next;
};

// A store stamp of a local time on the clock seam's scale.
store::Stamp StampOfLocal(const CDateTime& local);
