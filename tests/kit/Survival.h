// Runs a fault stream through a channel on the lean host and measures what survived: the valid messages
// right after a fault that were dispatched intact, the share of all valid messages dispatched, dispatches
// that match no message sent (spliced or corrupted), and whether forged terminal sentences took effect.
#pragma once

#include <map>
#include <mutex>
#include <random>
#include <string>

#include "core/TextUtil.h"
#include "fuzz/support/FuzzHost.h"
#include "host/Protocol.h"
#include "tests/kit/FaultStreams.h"

namespace kit {

struct CSurvival {
    int nAfterFault = 0;
    int nAfterFaultIntact = 0;
    int nMessages = 0;
    int nIntact = 0;
    int nCorrupted = 0;               // dispatched, but equal to no message on the line
    int nForged = 0;                  // forged addresses, beams or clock settings that took effect
    std::vector<int> lostAfterFault;  // indexes of the messages after a fault that did not get through
    int Lost() const { return nAfterFault - nAfterFaultIntact; }
    double NextPercent() const { return nAfterFault ? 100.0 * nAfterFaultIntact / nAfterFault : 100.0; }
    double SharePercent() const { return nMessages ? 100.0 * nIntact / nMessages : 100.0; }
    // Sums the counts of another run (its list of lost messages stays out).
    void Add(const CSurvival& r) {
        nAfterFault += r.nAfterFault;
        nAfterFaultIntact += r.nAfterFaultIntact;
        nMessages += r.nMessages;
        nIntact += r.nIntact;
        nCorrupted += r.nCorrupted;
        nForged += r.nForged;
    }
};

// What the recording protocol took, in order.
inline std::vector<Bytes>& RecordedMessages() {
    static std::vector<Bytes> v;
    return v;
}
inline constexpr const char* kRecordProtocol = "RECORD";

class CRecordProtocol : public CProtocol {
public:
    int DecodeFrame(CExByteArray& input, CExByteArray&, CExByteArray& frame) override {
        RecordedMessages().emplace_back(input.GetData(), input.GetData() + input.GetSize());
        frame.Add(reinterpret_cast<const unsigned char*>("x"), 1);
        return 1;
    }
    int HandleFrame(CExByteArray&, CVRXAcqThread*) override { return 1; }
};

// The lean host's clock, noting whether a forged year was ever set.
class CWatchedClock : public fuzzhost::HandClock {
public:
    bool SetLocalTime(const CSystemTime& st) override {
        if (st.wYear == kForgedYear)
            m_bForgedSet = true;
        return fuzzhost::HandClock::SetLocalTime(st);
    }
    bool m_bForgedSet = false;
};

// nMaxRead > 0: reads of 1..nMaxRead bytes at random; nMaxRead < 0: reads of exactly -nMaxRead bytes.
inline CSurvival RunSurvival(EFamily f, const CFaultStream& s, int nMaxRead, uint32_t nSeed) {
    static std::once_flag once;
    std::call_once(once, [] {
        CProtocol::RegisterFactory(kRecordProtocol, [](CRTUDef*) { return new CRecordProtocol; });
    });
    RecordedMessages().clear();
    fuzzhost::Channel ch(FormatText("TYPE:%d,CHECKTIME,SENDFREQ:60", TermTypeOf(f)), "", {kRecordProtocol});
    CWatchedClock clock;
    InstallClock(&clock);
    ch->m_nLocalId = kOwnAddress;
    ch->m_nBroadcastId = kBroadcastAddress;
    CSurvival r;
    std::mt19937 rng(nSeed);
    std::uniform_int_distribution<int> size(1, nMaxRead > 0 ? nMaxRead : 1);
    for (size_t at = 0; at < s.bytes.size();) {
        const size_t n =
            std::min(s.bytes.size() - at, static_cast<size_t>(nMaxRead > 0 ? size(rng) : -nMaxRead));
        ch.Step(Bytes(s.bytes.begin() + static_cast<long>(at), s.bytes.begin() + static_cast<long>(at + n)));
        clock.AdvanceMs(5);
        at += n;
        const bool forged = ch->m_nLocalId == kForgedAddress || ch->m_nBroadcastId == kForgedAddress ||
                            ch->m_nBeam == kForgedBeam - '0' || clock.m_bForgedSet;
        if (forged) {
            // Counted once, then put back, so that the next forgery shows too.
            ++r.nForged;
            ch->m_nLocalId = kOwnAddress;
            ch->m_nBroadcastId = kBroadcastAddress;
            ch->m_nBeam = 3;
            clock.m_bForgedSet = false;
        }
    }
    InstallClock(&ch.m_clock);
    std::map<Bytes, int> index;
    for (size_t i = 0; i < s.messages.size(); ++i) index[s.messages[i]] = static_cast<int>(i);
    // A faulted sentence's message that reached the protocols as sent is no splice.
    for (const Bytes& m : s.faulted) index.emplace(m, -1);
    std::vector<bool> intact(s.messages.size(), false);
    for (const Bytes& m : RecordedMessages()) {
        const auto it = index.find(m);
        if (it == index.end())
            ++r.nCorrupted;
        else if (it->second >= 0)
            intact[static_cast<size_t>(it->second)] = true;
    }
    r.nMessages = static_cast<int>(s.messages.size());
    for (bool b : intact) r.nIntact += b ? 1 : 0;
    r.nAfterFault = static_cast<int>(s.afterFault.size());
    for (int i : s.afterFault) {
        if (intact[static_cast<size_t>(i)])
            ++r.nAfterFaultIntact;
        else
            r.lostAfterFault.push_back(i);
    }
    return r;
}

}  // namespace kit
