// What the receive side remembers between passes: whether the terminal fills each checksum, where in the
// receive buffer a broken sentence left bytes that nobody vouches for, and how far searches proved the
// buffer free of a header.
#pragma once

#include <algorithm>
#include <array>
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

// No header of one kind starts before m_nFreeTo. Appended bytes keep that true; a removal keeps it for the
// bytes in front of the gap, less the last few, which may now begin a header across it.
struct CHeaderMark {
    int m_nFreeTo = 0;

    void OnRemoved(int nStart, int nCount) {
        if (nStart == 0)
            m_nFreeTo = std::max(m_nFreeTo - nCount, 0);
        else
            m_nFreeTo = std::min(m_nFreeTo, std::max(nStart - (kHeaderBytes - 1), 0));
    }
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
        for (CHeaderMark* m : Marks()) m->OnRemoved(nStart, nCount);
        m_CoutScan.OnRemoved(nStart, nCount);
    }
    void Reset() {
        m_nFrom = m_nSoundFrom = m_nEnd = 0;
        ForgetMarks();
    }
    // The buffer holds nSize bytes at the start of a pass: any other size than at the end of the last one
    // means it was changed from outside the parsers, and what the searches proved is forgotten.
    void OnPassStart(int nSize) {
        if (nSize != m_nSizeAtPassEnd)
            ForgetMarks();
    }
    void OnPassEnd(int nSize) { m_nSizeAtPassEnd = nSize; }

    CChecksumWatch m_CoutTail;
    CChecksumWatch m_TstaTail;
    CChecksumWatch m_TxxxSum;
    CChecksumWatch m_YhxxSum;

    CHeaderMark m_TstaMark;
    CHeaderMark m_BjxxMark;
    CHeaderMark m_SjxxMark;
    CHeaderMark m_YhxxMark;
    CHeaderMark m_RqsjMark;
    CCoutScan m_CoutScan;  // of the data sentence still waiting at the end of the last data pass

private:
    std::array<CHeaderMark*, 5> Marks() {
        return {&m_TstaMark, &m_BjxxMark, &m_SjxxMark, &m_YhxxMark, &m_RqsjMark};
    }
    void ForgetMarks() {
        for (CHeaderMark* m : Marks()) *m = CHeaderMark{};
        m_CoutScan = CCoutScan{};
    }

    int m_nFrom = 0;
    int m_nSoundFrom = 0;
    int m_nEnd = 0;
    int m_nSizeAtPassEnd = 0;
};
