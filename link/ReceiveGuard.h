// What the receive side remembers about line faults: whether the terminal fills each checksum, and where
// in the receive buffer a broken sentence left bytes that nobody vouches for.
#pragma once

#include <algorithm>
#include <cstdint>

#include "link/ReceiveParsers.h"

// A closing checksum the terminal may leave unfilled. Until one verifies, structurally complete sentences
// that fail are counted; after kGiveUpFailures of them the terminal is taken not to fill it, and checking
// stops for good.
class CChecksumWatch {
public:
    static constexpr int kGiveUpFailures = 3;

    // True when the sentence counts as sound. bGaveUp is set by the call that stops checking.
    bool Accepts(bool bOk, bool bComplete, bool& bGaveUp) {
        bGaveUp = false;
        if (m_bOff)
            return true;
        if (bOk) {
            m_bVerified = true;
            return true;
        }
        if (bComplete && !m_bVerified && ++m_nFailures >= kGiveUpFailures) {
            m_bOff = true;
            bGaveUp = true;
            return true;
        }
        return false;
    }
    bool Checking() const { return !m_bOff; }

private:
    int m_nFailures = 0;
    bool m_bVerified = false;
    bool m_bOff = false;
};

// Bytes of a broken sentence and of the next one whose header it may have taken are a station's as likely as
// the terminal's: no status, information, identity or time is taken from them. The zone [m_nFrom, m_nEnd)
// of the receive buffer ends early at the first sound data sentence that starts at m_nSoundFrom or later.
class CReceiveGuard {
public:
    static constexpr int kSuspectBytes = 2 * kMaxSentenceBytes;

    void MarkBroken(int nAt, int64_t nDeclaredEnd) {
        const int end = nAt + kSuspectBytes;
        const int soundFrom = static_cast<int>(std::clamp<int64_t>(nDeclaredEnd, nAt + kHeaderBytes, end));
        if (m_nEnd <= m_nFrom) {
            m_nFrom = nAt;
            m_nSoundFrom = soundFrom;
        } else {
            m_nFrom = std::min(m_nFrom, nAt);
            m_nSoundFrom = std::max(m_nSoundFrom, soundFrom);
        }
        m_nEnd = std::max(m_nEnd, end);
    }
    // A sound data sentence at nAt: what follows it is the terminal's again.
    void MarkSound(int nAt) {
        if (nAt >= m_nSoundFrom && nAt < m_nEnd)
            m_nEnd = std::max(nAt, m_nFrom);
    }
    // nLastBroken: a broken data sentence the finder met before nAt in this buffer (-1: none).
    bool IsSuspect(int nAt, int nLastBroken) const {
        return (nAt >= m_nFrom && nAt < m_nEnd) || (nLastBroken >= 0 && nAt - nLastBroken < kSuspectBytes);
    }
    // nCount bytes at nStart left the buffer.
    void OnRemoved(int nStart, int nCount) {
        for (int* p : {&m_nFrom, &m_nSoundFrom, &m_nEnd}) {
            if (*p > nStart)
                *p -= std::min(nCount, *p - nStart);
        }
    }
    void Reset() { m_nFrom = m_nSoundFrom = m_nEnd = 0; }

    CChecksumWatch m_CoutTail;
    CChecksumWatch m_TstaTail;
    CChecksumWatch m_TxxxSum;
    CChecksumWatch m_YhxxSum;

private:
    int m_nFrom = 0;
    int m_nSoundFrom = 0;
    int m_nEnd = 0;
};
