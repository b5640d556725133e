// Pure finders for the terminal's sentences and frames, and the walk over station messages that keeps the
// terminal's own headers from being taken out of a station's message bytes.
#include "link/ReceiveParsers.h"

#include <algorithm>
#include <cstring>

#include "core/TextUtil.h"
#include "link/ByteOrder.h"

namespace {

constexpr int kHeaderBytes = 5;

// The smallest p with nFrom <= p < nBound holding the header.
int FindHeader(const unsigned char* b, int L, const char* pszHeader, int nFrom, int nBound) {
    nBound = std::min(nBound, L - kHeaderBytes + 1);
    for (int p = std::max(nFrom, 0); p < nBound; ++p) {
        const void* hit = std::memchr(b + p, pszHeader[0], static_cast<size_t>(nBound - p));
        if (!hit)
            return -1;
        p = static_cast<int>(static_cast<const unsigned char*>(hit) - b);
        if (std::memcmp(b + p, pszHeader, kHeaderBytes) == 0)
            return p;
    }
    return -1;
}

// Positions of the first nCount commas at nFrom <= p < nEnd; returns how many were found.
int FindCommas(const unsigned char* b, int nFrom, int nEnd, int nCount, int* pCommas) {
    int found = 0;
    for (int p = nFrom; p < nEnd && found < nCount; ++p) {
        if (b[p] == ',')
            pCommas[found++] = p;
    }
    return found;
}

// The decimal text strictly between two commas.
int FieldBetween(const unsigned char* b, int nComma, int nNextComma) {
    return ReadDecimal(b + nComma + 1, static_cast<size_t>(nNextComma - nComma - 1));
}

// The "$COUT" sentence whose "$" is at i.
CCoutSentence CoutAt(const unsigned char* b, int L, int i, const CCoutLayout& layout) {
    CCoutSentence s;
    s.nStart = i;
    s.eFound = EFound::Waiting;
    int c[8];
    if (FindCommas(b, i, L - layout.nCommaMargin, 8, c) < 8)
        return s;
    s.nComma8 = c[7];
    s.nSender = FieldBetween(b, c[3], c[4]);
    s.nLength = FieldBetween(b, c[6], c[7]);
    const int64_t k = c[7];
    if (!s.HasMessage()) {
        s.nSpan = k - i + 1;
        s.eFound = EFound::Complete;
        return s;
    }
    s.nSpan = k - i + 1 + s.nLength + layout.nClosing;
    if (L - k >= int64_t{s.nLength} + layout.nClosing + 1)
        s.eFound = EFound::Complete;
    return s;
}

bool CoutSpan(const unsigned char* b, int L, int nFrom, int nLimit, int nClosing, CSpan& out) {
    const int i = FindHeader(b, L, "$COUT", nFrom, nLimit);
    if (i < 0)
        return false;
    // Any "$COUT" whose length field is there counts, whether or not the data parser looks at it yet.
    const CCoutSentence s = CoutAt(b, L, i, CCoutLayout{0, 0, nClosing});
    if (s.nComma8 < 0)
        return false;
    out.nStart = s.nStart;
    out.nEnd = s.nStart + s.nSpan;
    return true;
}

}  // namespace

CCoutSentence FindCout(const unsigned char* b, int L, int nFrom, const CCoutLayout& layout) {
    const int i = FindHeader(b, L, "$COUT", nFrom, L - layout.nSearchMargin);
    return i < 0 ? CCoutSentence{} : CoutAt(b, L, i, layout);
}

bool NextCstSpan(const unsigned char* b, int L, int nFrom, int nLimit, CSpan& out) {
    return CoutSpan(b, L, nFrom, nLimit, kCstCout.nClosing, out);
}

bool NextCsctSpan(const unsigned char* b, int L, int nFrom, int nLimit, CSpan& out) {
    return CoutSpan(b, L, nFrom, nLimit, kCsctCout.nClosing, out);
}

bool NextTxxxSpan(const unsigned char* b, int L, int nFrom, int nLimit, CSpan& out) {
    // The length field must be there: header at i with i + 6 < L.
    const int i = FindHeader(b, L, "$TXXX", nFrom, std::min(nLimit, L - 6));
    if (i < 0)
        return false;
    out.nStart = i;
    out.nEnd = i + std::max<int64_t>(be16(b + i + 5), kTxxxMinRemoval);
    return true;
}

int FindOutsideMessages(const unsigned char* b, int L, const char* pszHeader, int nBound, SpanFinder spans,
                        int nFrom, int* pLastEnd) {
    int64_t lastEnd = nFrom;
    int from = nFrom;     // where the header search goes on
    int scanned = nFrom;  // data sentences starting before this are accounted for
    for (;;) {
        const int p = FindHeader(b, L, pszHeader, from, nBound);
        if (p < 0)
            return -1;
        // Only a data sentence that starts before p can hold it.
        CSpan span;
        bool inside = false;
        while (spans(b, L, scanned, p, span)) {
            if (span.nEnd > p) {
                inside = true;
                break;
            }
            lastEnd = span.nEnd;
            scanned = static_cast<int>(span.nEnd);
        }
        if (!inside) {
            if (pLastEnd)
                *pLastEnd = static_cast<int>(lastEnd);
            return p;
        }
        // Inside a station's message: not the terminal's; search on behind that message.
        if (span.nEnd >= nBound)
            return -1;
        from = scanned = static_cast<int>(span.nEnd);
    }
}

CTstaSentence FindTsta(const unsigned char* b, int L) {
    CTstaSentence s;
    const int j = FindOutsideMessages(b, L, "$TSTA", L - 40, NextCstSpan);
    if (j < 0)
        return s;
    s.nStart = j;
    s.eFound = EFound::Waiting;
    // A CR LF before offset 38 belongs to the sentence's fields, not its end.
    for (int k = j + 38; k < L - 1; ++k) {
        if (b[k] == 13 && b[k + 1] == 10) {
            s.nEnd = k;
            s.eFound = EFound::Complete;
            break;
        }
    }
    return s;
}

CBjxxSentence FindBjxx(const unsigned char* b, int L) {
    CBjxxSentence s;
    const int i = FindOutsideMessages(b, L, "$BJXX", L - kBjxxBytes, NextCsctSpan);
    if (i < 0)
        return s;
    s.nStart = i;
    s.eFound = EFound::Waiting;
    int c[4];
    if (FindCommas(b, i, L - 12, 4, c) < 4)
        return s;
    s.nLocalId = FieldBetween(b, c[1], c[2]);
    s.nBroadcastId = FieldBetween(b, c[2], c[3]);
    s.eFound = EFound::Complete;
    return s;
}

CSjxxSentence FindSjxx(const unsigned char* b, int L) {
    CSjxxSentence s;
    const int i = FindOutsideMessages(b, L, "$SJXX", L - 22, NextCsctSpan);
    if (i < 0)
        return s;
    s.nStart = i;
    s.eFound = EFound::Waiting;
    int c[7];
    if (FindCommas(b, i, L, 7, c) < 7)
        return s;
    s.nComma7 = c[6];
    s.eFound = EFound::Complete;
    s.bApplies = c[6] - i + 1 < 50;
    if (s.bApplies) {
        for (int f = 0; f < 6; ++f) s.nFields[f] = FieldBetween(b, c[f], c[f + 1]);
    }
    return s;
}

int FindRqsj(const unsigned char* b, int Lb) {
    return FindOutsideMessages(b, Lb, "#RQSJ", Lb - kRqsjBytes, NextTxxxSpan);
}

CTxxxFrame FindTxxx(const unsigned char* b, int Lb, int nFrom) {
    CTxxxFrame f;
    const int i = FindHeader(b, Lb, "$TXXX", nFrom, Lb - 8);
    if (i < 0)
        return f;
    f.nStart = i;
    f.nLength = static_cast<int>(be16(b + i + 5));
    f.eFound = Lb - i < f.nLength ? EFound::Waiting : EFound::Complete;
    return f;
}

CYhxxFrame FindYhxx(const unsigned char* b, int Lb, int nFrom) {
    CYhxxFrame f;
    int lastEnd = nFrom;
    const int i = FindOutsideMessages(b, Lb, "$YHXX", Lb - 8, NextTxxxSpan, nFrom, &lastEnd);
    if (i < 0)
        return f;
    f.nStart = i;
    f.nLength = static_cast<int>(be16(b + i + 5));
    f.eFound = Lb - i < f.nLength ? EFound::Waiting : EFound::Complete;
    if (f.eFound != EFound::Complete)
        return f;
    f.bHasBlock = f.nLength >= 25 && std::memcmp(b + i + 10, "#BJXX", kHeaderBytes) == 0;
    if (f.bHasBlock) {
        // The own address sits in the frame's address field, as in every frame from the terminal.
        f.nLocalId = static_cast<int>(be24(b + i + 7));
        f.nBroadcastId = static_cast<int>(be24(b + i + 20));
    }
    // Nothing before the frame changes when it goes, except that a header may form across the gap.
    f.nResume = std::max(lastEnd, i - (kHeaderBytes - 1));
    return f;
}
