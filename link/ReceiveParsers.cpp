// Pure finders for the terminal's sentences and frames, the checks that tell a sentence a line fault broke
// from a sound one, and the walk over station messages that keeps the terminal's own headers from being
// taken out of a station's message bytes.
#include "link/ReceiveParsers.h"

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstring>

#include "core/TextUtil.h"
#include "host/Notice.h"
#include "link/ByteOrder.h"
#include "link/ReceiveGuard.h"

namespace {

// The smallest p with nFrom <= p < nBound holding the header.
int FindHeader(const unsigned char* b, int L, const char* pszHeader, int nFrom, int nBound) {
    nBound = std::min(nBound, L - kHeaderBytes + 1);
    for (int p = std::max(nFrom, 0); p < nBound; ++p) {
        const void* hit = std::memchr(b + p, pszHeader[0], static_cast<size_t>(nBound - p));
        if (!hit)
            return -1;
        p = static_cast<int>(static_cast<const unsigned char*>(hit) - b);
        if (b[p + 1] == static_cast<unsigned char>(pszHeader[1]) &&
            std::memcmp(b + p, pszHeader, kHeaderBytes) == 0)
            return p;
    }
    return -1;
}

// Positions of the first nCount commas at nFrom <= p < nEnd; returns how many were found.
int FindCommas(const unsigned char* b, int nFrom, int nEnd, int nCount, int* pCommas) {
    int found = 0;
    int p = nFrom;
    if constexpr (std::endian::native == std::endian::little) {
        // Eight bytes a step: a comma's byte of x is zero, and the mask marks exactly the zero bytes.
        constexpr uint64_t kCommas = 0x2C2C2C2C2C2C2C2Cull;
        constexpr uint64_t kLow7 = 0x7F7F7F7F7F7F7F7Full;
        for (; p + 8 <= nEnd && found < nCount; p += 8) {
            uint64_t x;
            std::memcpy(&x, b + p, sizeof x);
            x ^= kCommas;
            uint64_t zeros = ~(((x & kLow7) + kLow7) | x | kLow7);
            for (; zeros != 0 && found < nCount; zeros &= zeros - 1)
                pCommas[found++] = p + std::countr_zero(zeros) / 8;
        }
    }
    for (; p < nEnd && found < nCount; ++p) {
        if (b[p] == ',')
            pCommas[found++] = p;
    }
    return found;
}

// The first p with nFrom <= p < nEnd where b[p] == c; nEnd when there is none.
int NextByte(const unsigned char* b, int nFrom, int nEnd, unsigned char c) {
    if (nFrom >= nEnd)
        return nEnd;
    const void* hit = std::memchr(b + nFrom, c, static_cast<size_t>(nEnd - nFrom));
    return hit ? static_cast<int>(static_cast<const unsigned char*>(hit) - b) : nEnd;
}

// The decimal text strictly between two commas.
int FieldBetween(const unsigned char* b, int nComma, int nNextComma) {
    const int n = nNextComma - nComma - 1;
    // Up to nine plain digits, as the terminal writes its fields, need none of the general reader's care.
    if (n > 0 && n <= 9) {
        int value = 0;
        for (const unsigned char* d = b + nComma + 1; d < b + nNextComma; ++d) {
            const unsigned digit = *d - unsigned{'0'};
            if (digit > 9)
                return ReadDecimal(b + nComma + 1, static_cast<size_t>(n));
            value = value * 10 + static_cast<int>(digit);
        }
        return value;
    }
    return ReadDecimal(b + nComma + 1, static_cast<size_t>(n > 0 ? n : 0));
}

// The "$COUT" sentence whose "$" is at i. scan: what an earlier search of its bytes proved, if it is of this
// sentence; on return, what this one proved.
CCoutSentence CoutAt(const unsigned char* b, int L, int i, const CCoutLayout& layout, CCoutScan& scan) {
    CCoutSentence s;
    s.nStart = i;
    s.eFound = EFound::Waiting;
    if (scan.nStart != i || scan.nScanned > L)
        scan = CCoutScan{i, i, i + 1, 0, {}};
    const int* c = scan.c;
    scan.nCommas += FindCommas(b, scan.nScanned, L, kCoutHeaderCommas - scan.nCommas, scan.c + scan.nCommas);
    const bool allCommas = scan.nCommas == kCoutHeaderCommas;
    // The header fields are the terminal's own text: a header among them means bytes were dropped. None
    // stands across a comma, so once the 8th is in, the fields before it are searched for good.
    const int fieldsEnd = allCommas ? c[7] : L;
    const int cut = FindAnyHeader(b, L, scan.nCutFrom, fieldsEnd, layout.headers);
    scan.nScanned = allCommas ? c[7] + 1 : L;
    scan.nCutFrom = allCommas ? c[7] : std::max(scan.nCutFrom, L - (kHeaderBytes - 1));
    if (cut >= 0) {
        scan.nStart = -1;
        s.eFound = EFound::Cut;
        s.nCutAt = cut;
        s.nSpan = cut - i;
        return s;
    }
    if (!allCommas || c[7] >= L - layout.nCommaMargin)
        return s;
    s.nComma8 = c[7];
    s.nSender = FieldBetween(b, c[kCoutSenderComma], c[kCoutSenderComma + 1]);
    s.nLength = FieldBetween(b, c[kCoutLengthComma], c[kCoutLengthComma + 1]);
    const int64_t k = c[7];
    if (!s.HasMessage()) {
        scan.nStart = -1;
        s.nSpan = k - i + 1;
        s.eFound = EFound::Complete;
        return s;
    }
    if (s.nLength > kMaxMessageBytes) {
        scan.nStart = -1;
        s.nSpan = k - i + 1;
        s.eFound = EFound::TooLong;
        return s;
    }
    s.nSpan = k - i + 1 + s.nLength + layout.nClosing;
    if (L - k >= int64_t{s.nLength} + layout.nClosing + 1) {
        scan.nStart = -1;
        // The closing bytes are the terminal's text too.
        const int closing = static_cast<int>(k + 1 + s.nLength);
        bool forming = false;
        const int cutInClosing =
            FindAnyHeader(b, L, closing, closing + layout.nClosing, layout.headers, &forming);
        if (cutInClosing < 0 && forming)
            return s;  // the start of a header runs into the end of the buffer: the next read tells
        if (cutInClosing >= 0) {
            // The sentence was cut somewhere before: drop it only up to the first header behind its own.
            s.eFound = EFound::Cut;
            s.nCutAt = FindAnyHeader(b, L, i + 1, cutInClosing + 1, layout.headers);
            s.nSpan = s.nCutAt - i;
            return s;
        }
        s.eFound = EFound::Complete;
        if (layout.bTextTail)
            s.tail = CheckTextTail(b, i, static_cast<int>(i + s.nSpan));
    }
    return s;
}

bool CoutSpan(const unsigned char* b, int L, int nFrom, int nLimit, bool bCheck, const CCoutLayout& layout,
              CSpan& out) {
    const int i = FindHeader(b, L, "$COUT", nFrom, nLimit);
    if (i < 0)
        return false;
    // Any "$COUT" counts, whether or not the data parser looks at it yet.
    CCoutScan fresh;
    const CCoutSentence s =
        CoutAt(b, L, i, CCoutLayout{0, 0, layout.nClosing, layout.bTextTail, layout.headers}, fresh);
    out.nStart = s.nStart;
    out.bBroken = false;
    switch (s.eFound) {
        case EFound::Cut:
        case EFound::TooLong:
            out.bBroken = true;
            out.nEnd = out.nResume = s.nStart + s.nSpan;
            return true;
        case EFound::Complete:
            out.nEnd = out.nResume = s.nStart + s.nSpan;
            if (bCheck && layout.bTextTail && s.HasMessage() && !s.tail.bOk) {
                out.bBroken = true;
                out.nResume = s.nStart + kHeaderBytes;
            }
            return true;
        default:
            // Waiting: only a length field already there says how far it reaches.
            if (s.nComma8 < 0) {
                int c[kCoutHeaderCommas];
                if (FindCommas(b, i, L, kCoutHeaderCommas, c) < kCoutHeaderCommas)
                    return false;
                out.nEnd = out.nResume = L;  // its 8th comma lies in the closing margin: it reaches the end
                return true;
            }
            out.nEnd = out.nResume = s.nStart + s.nSpan;
            return true;
    }
}

// The frame at i as the data parser will take it: a sound "$TXXX" only if its checksum verifies and no sound
// frame it holds reaches past its end; a broken one resumes where the data parser's removal ends; a waiting
// one reaches its length field.
bool TxxxSpanAt(const unsigned char* b, int L, int i, bool bCheck, CSpan& out) {
    const int length = static_cast<int>(be16(b + i + kTxxxLength));
    out.nStart = i;
    out.bBroken = false;
    out.nEnd = out.nResume = i + std::max(length, kTxxxMinRemoval);
    if (length > kMaxTxxxBytes) {
        out.bBroken = true;
        out.nEnd = i + kTxxxMinRemoval;
        out.nResume = i + kHeaderBytes;
        return true;
    }
    if (i + length > L) {
        const int cut = TxxxFaultCut(b, L, i, length);
        if (cut >= 0) {
            out.bBroken = true;
            out.nEnd = out.nResume = i + cut;
        }
        return true;
    }
    if (length < kTxxxFixed) {
        out.bBroken = true;
        out.nEnd = out.nResume = i + RiRemovalUpToNextHeader(b + i, L - i, std::max(length, kTxxxMinRemoval));
        return true;
    }
    if (bCheck) {
        CTxxxFrame f;
        f.nStart = i;
        f.nLength = length;
        const bool sumOk = b[i + length - 1] == xorBytes(b + i, length - 1);
        const EFound crossing = sumOk ? CrossingTxxx(b, L, f) : EFound::None;
        if (crossing == EFound::Waiting) {
            out.nEnd = out.nResume = L;  // the data parser waits for the frame inside it
            return true;
        }
        if (!sumOk || crossing == EFound::Complete) {
            out.bBroken = true;
            out.nResume = i + kHeaderBytes;
            return true;
        }
    }
    const int cut = TxxxFaultCut(b, L, i, length);
    if (cut >= 0) {
        out.bBroken = true;
        out.nEnd = out.nResume = i + cut;
    }
    return true;
}

}  // namespace

int RiRemovalUpToNextHeader(const unsigned char* pFrame, int nAvailable, int nBytes) {
    const int next = FindAnyHeader(pFrame, nAvailable, 1, nBytes, kRiHeaders);
    return next > 0 ? next : nBytes;
}

int FindAnyHeader(const unsigned char* b, int L, int nFrom, int nTo, const CHeaderSet& headers,
                  bool* pPartial) {
    if (pPartial)
        *pPartial = false;
    const int end = std::min(nTo, L);
    for (int p = std::max(nFrom, 0); p < end; ++p) {
        // Without a "#" header the search jumps from "$" to "$".
        if (!headers.bAnyHash) {
            const void* hit = std::memchr(b + p, '$', static_cast<size_t>(end - p));
            if (!hit)
                break;
            p = static_cast<int>(static_cast<const unsigned char*>(hit) - b);
        } else if (b[p] != '$' && b[p] != '#') {
            continue;
        }
        const int have = std::min(kHeaderBytes, L - p);
        for (const char* h = headers.pszHeaders; *h; h += kHeaderBytes) {
            if (static_cast<unsigned char>(h[0]) != b[p] ||
                std::memcmp(b + p, h, static_cast<size_t>(have)) != 0)
                continue;
            if (have == kHeaderBytes)
                return p;
            if (pPartial)
                *pPartial = true;
        }
    }
    return -1;
}

bool HeaderStands(const unsigned char* b, int L, const char* pszHeader, int& nFreeTo) {
    const int p = FindHeader(b, L, pszHeader, std::min(nFreeTo, L), L);
    nFreeTo = p >= 0 ? p : std::max(L - (kHeaderBytes - 1), 0);
    return p >= 0;
}

CTextTail CheckTextTail(const unsigned char* b, int nStart, int nEnd) {
    CTextTail t;
    if (nEnd - nStart < 4)
        return t;
    t.bShape = b[nEnd - 4] == ',' && b[nEnd - 2] == 13 && b[nEnd - 1] == 10;
    t.bOk = t.bShape && b[nEnd - 3] == xorBytes(b + nStart, nEnd - 3 - nStart);
    return t;
}

CCoutSentence FindCout(const unsigned char* b, int L, int nFrom, const CCoutLayout& layout, CCoutScan& scan) {
    const int i = FindHeader(b, L, "$COUT", nFrom, L - layout.nSearchMargin);
    if (i < 0) {
        scan.nStart = -1;
        return CCoutSentence{};
    }
    return CoutAt(b, L, i, layout, scan);
}

CCoutSentence FindCout(const unsigned char* b, int L, int nFrom, const CCoutLayout& layout) {
    CCoutScan fresh;
    return FindCout(b, L, nFrom, layout, fresh);
}

int64_t CrossingCoutEnd(const unsigned char* b, int L, int nFrom, int nTo, int64_t nOuterEnd,
                        const CCoutLayout& layout) {
    int64_t furthest = -1;
    for (int p = FindHeader(b, L, "$COUT", nFrom, nTo); p >= 0; p = FindHeader(b, L, "$COUT", p + 1, nTo)) {
        CCoutScan fresh;
        const CCoutSentence inner =
            CoutAt(b, L, p, CCoutLayout{0, 0, layout.nClosing, false, layout.headers}, fresh);
        if (inner.eFound == EFound::Waiting && inner.nComma8 < 0)
            furthest =
                std::max<int64_t>(furthest, L);  // its header fields alone run to the end of the buffer
        else if (inner.nComma8 >= 0 && inner.HasMessage() && inner.nLength <= kMaxMessageBytes &&
                 inner.nStart + inner.nSpan > nOuterEnd)
            furthest = std::max(furthest, inner.nStart + inner.nSpan);
    }
    return furthest;
}

bool NextCstSpan(const unsigned char* b, int L, int nFrom, int nLimit, bool bCheck, CSpan& out) {
    return CoutSpan(b, L, nFrom, nLimit, bCheck, kCstCout, out);
}

bool NextCsctSpan(const unsigned char* b, int L, int nFrom, int nLimit, bool bCheck, CSpan& out) {
    return CoutSpan(b, L, nFrom, nLimit, bCheck, kCsctCout, out);
}

bool NextTxxxSpan(const unsigned char* b, int L, int nFrom, int nLimit, bool bCheck, CSpan& out) {
    // The length field must be there: header at i with i + 6 < L.
    const int i = FindHeader(b, L, "$TXXX", nFrom, std::min(nLimit, L - 6));
    return i >= 0 && TxxxSpanAt(b, L, i, bCheck, out);
}

int FindDamagedHeader(const unsigned char* b, int L, int nFrom, int nTo, const char* pszHeader) {
    const auto h0 = static_cast<unsigned char>(pszHeader[0]);
    const auto h1 = static_cast<unsigned char>(pszHeader[1]);
    // Both checks below need a second byte, and one of the first two bytes as in the header: the next
    // position where either stands is found with memchr, each kept until the scan passes it.
    const int end = std::min(nTo, L - 1);
    int next0 = -1;  // the next p with b[p] == h0 (end: none)
    int next1 = -1;  // the next p with b[p + 1] == h1 (end: none)
    for (int p = std::max(nFrom, 0); p < end; ++p) {
        if (next0 < p)
            next0 = NextByte(b, p, end, h0);
        if (next1 < p)
            next1 = NextByte(b, p + 1, end + 1, h1) - 1;
        p = std::min(next0, next1);
        if (p >= end)
            break;
        // The start of the header, then a byte that does not go on with it: a fault cut it.
        int same = 0;
        while (same < kHeaderBytes && p + same < L &&
               b[p + same] == static_cast<unsigned char>(pszHeader[same]))
            ++same;
        if (same >= 2 && same < kHeaderBytes && p + same < L)
            return p;
        // The header with one bit flipped.
        if (p + kHeaderBytes <= L) {
            // Exactly one byte differs, in one bit (no popcount: without a CPU flag it is a library call).
            int bits = 0;
            for (int x = 0; x < kHeaderBytes && bits < 2; ++x) {
                const unsigned d = b[p + x] ^ static_cast<unsigned char>(pszHeader[x]);
                if (d != 0)
                    bits += (d & (d - 1)) == 0 ? 1 : 2;
            }
            if (bits == 1)
                return p;
        }
    }
    return -1;
}

COutside FindOutsideMessages(const unsigned char* b, int L, const char* pszHeader, int nBound,
                             SpanFinder spans, const char* pszDataHeader, bool bCheck, int nFrom) {
    COutside r;
    int64_t lastEnd = nFrom;
    int64_t brokenEnd = 0;  // a sound span starting here or later anchors the stream again
    int lastBroken = -1;
    int from = nFrom;     // where the header search goes on
    int scanned = nFrom;  // data sentences starting before this are accounted for
    for (;;) {
        const int p = FindHeader(b, L, pszHeader, from, nBound);
        if (p < 0)
            return r;
        // Only a data sentence that starts before p can hold it.
        CSpan span;
        bool inside = false;
        while (spans(b, L, scanned, p, bCheck, span)) {
            if (span.bBroken) {
                // Its bytes are not the terminal's sentences, but what they hide is looked at as the parser
                // will.
                lastBroken = static_cast<int>(span.nStart);
                brokenEnd = std::max(brokenEnd, span.nEnd);
                scanned = static_cast<int>(span.nResume);
                continue;
            }
            if (span.nEnd > p) {
                inside = true;
                break;
            }
            if (lastBroken >= 0 && span.nStart >= brokenEnd)
                lastBroken = -1;
            lastEnd = span.nEnd;
            scanned = static_cast<int>(span.nEnd);
        }
        if (!inside && p < brokenEnd) {
            // Within a broken frame whose header still stands: its data parser drops that header first, and
            // nothing may change the frame's bytes before (a shortened frame can verify by chance).
            from = p + 1;
            continue;
        }
        if (!inside) {
            r.nAt = p;
            r.nLastEnd = static_cast<int>(lastEnd);
            // A data header that a fault damaged leaves its message bytes loose in front of p.
            const int damaged = FindDamagedHeader(b, L, static_cast<int>(lastEnd), p, pszDataHeader);
            r.nLastBroken = damaged >= 0 ? std::max(lastBroken, damaged) : lastBroken;
            return r;
        }
        // Inside a station's message: not the terminal's; search on behind that message.
        if (span.nEnd >= nBound)
            return r;
        if (lastBroken >= 0 && span.nStart >= brokenEnd)
            lastBroken = -1;
        lastEnd = span.nEnd;
        from = scanned = static_cast<int>(span.nEnd);
    }
}

CTstaSentence FindTsta(const unsigned char* b, int L, int nFrom, bool bCheck) {
    CTstaSentence s;
    const COutside o =
        FindOutsideMessages(b, L, "$TSTA", L - kTstaSearchMargin, NextCstSpan, "$COUT", bCheck, nFrom);
    if (o.nAt < 0)
        return s;
    const int j = o.nAt;
    s.nStart = j;
    s.nLastBroken = o.nLastBroken;
    s.eFound = EFound::Waiting;
    // A CR LF before offset 38 belongs to the sentence's fields, not its end.
    int end = -1;
    for (int k = j + kTstaMinEnd; k < L - 1; ++k) {
        if (b[k] == 13 && b[k + 1] == 10) {
            end = k;
            break;
        }
    }
    // Its fields are the terminal's text: a header before its end proves a cut.
    const int cut = FindAnyHeader(b, L, j + 1, end >= 0 ? end : L, kCstHeaders);
    if (cut >= 0) {
        s.eFound = EFound::Cut;
        s.nCutAt = cut;
        return s;
    }
    if (end >= 0) {
        s.nEnd = end;
        s.eFound = EFound::Complete;
        s.tail = CheckTextTail(b, j, end + 2);
    }
    return s;
}

CBjxxSentence FindBjxx(const unsigned char* b, int L, int nFrom, bool bCheck) {
    CBjxxSentence s;
    const COutside o =
        FindOutsideMessages(b, L, "$BJXX", L - kBjxxBytes, NextCsctSpan, "$COUT", bCheck, nFrom);
    if (o.nAt < 0)
        return s;
    const int i = o.nAt;
    s.nStart = i;
    s.nLastBroken = o.nLastBroken;
    s.eFound = EFound::Waiting;
    int c[4];
    const int found = FindCommas(b, i, L - kBjxxCommaMargin, 4, c);
    // A header before the 4th comma cuts the address fields; one after it only ends the sentence early.
    bool partial = false;
    const int next = FindAnyHeader(b, L, i + 1, i + kBjxxBytes, kCsctHeaders, &partial);
    if (partial && next < 0)
        return s;  // a header may be forming inside its 33 bytes
    if (next >= 0 && (found < 4 || next < c[3])) {
        s.eFound = EFound::Cut;
        s.nCutAt = next;
        return s;
    }
    if (found < 4)
        return s;
    s.nLocalId = FieldBetween(b, c[1], c[2]);
    s.nBroadcastId = FieldBetween(b, c[2], c[3]);
    s.nRemove = next >= 0 ? next - i : kBjxxBytes;
    s.eFound = EFound::Complete;
    return s;
}

CSjxxSentence FindSjxx(const unsigned char* b, int L, int nFrom, bool bCheck) {
    CSjxxSentence s;
    const COutside o =
        FindOutsideMessages(b, L, "$SJXX", L - kSjxxSearchMargin, NextCsctSpan, "$COUT", bCheck, nFrom);
    if (o.nAt < 0)
        return s;
    const int i = o.nAt;
    s.nStart = i;
    s.nLastBroken = o.nLastBroken;
    s.eFound = EFound::Waiting;
    int c[7];
    const int found = FindCommas(b, i, L, 7, c);
    const int cut = FindAnyHeader(b, L, i + 1, found == 7 ? c[6] : L, kCsctHeaders);
    if (cut >= 0) {
        s.eFound = EFound::Cut;
        s.nCutAt = cut;
        return s;
    }
    if (found < 7)
        return s;
    s.nComma7 = c[6];
    s.eFound = EFound::Complete;
    s.bApplies = c[6] - i + 1 < kSjxxMaxTaken;
    if (s.bApplies) {
        for (int f = 0; f < 6; ++f) s.nFields[f] = FieldBetween(b, c[f], c[f + 1]);
    }
    return s;
}

CRqsjFrame FindRqsj(const unsigned char* b, int Lb, int nFrom, bool bCheck) {
    CRqsjFrame f;
    const COutside o =
        FindOutsideMessages(b, Lb, "#RQSJ", Lb - kRqsjBytes, NextTxxxSpan, "$TXXX", bCheck, nFrom);
    if (o.nAt < 0)
        return f;
    f.nStart = o.nAt;
    f.nLastBroken = o.nLastBroken;
    // Twelve bytes without a length field: a header inside them means it was cut.
    bool partial = false;
    const int cut = FindAnyHeader(b, Lb, o.nAt + 1, o.nAt + kRqsjBytes, kRiHeaders, &partial);
    f.eFound = cut >= 0 ? EFound::Cut : partial ? EFound::Waiting : EFound::Complete;
    f.nCutAt = cut;
    return f;
}

CTxxxFrame FindTxxx(const unsigned char* b, int Lb, int nFrom) {
    CTxxxFrame f;
    const int i = FindHeader(b, Lb, "$TXXX", nFrom, Lb - 8);
    if (i < 0)
        return f;
    f.nStart = i;
    f.nLength = static_cast<int>(be16(b + i + kTxxxLength));
    if (f.nLength > kMaxTxxxBytes) {
        f.eFound = EFound::TooLong;
        return f;
    }
    f.eFound = Lb - i < f.nLength ? EFound::Waiting : EFound::Complete;
    if (f.eFound == EFound::Complete && f.nLength >= kTxxxFixed) {
        f.nMessage = static_cast<int>(be16(b + i + kTxxxBits) >> 3);
        f.bLengthsOk = f.nLength == f.nMessage + kTxxxOverhead;
        f.bChecksumOk = b[i + f.nLength - 1] == xorBytes(b + i, f.nLength - 1);
    }
    return f;
}

bool SoundTxxxAt(const unsigned char* b, int Lb, int h) {
    if (h + kTxxxMinRemoval > Lb || std::memcmp(b + h, "$TXXX", kHeaderBytes) != 0)
        return false;
    const int length = static_cast<int>(be16(b + h + kTxxxLength));
    return length >= kTxxxOverhead && length <= kMaxTxxxBytes && h + length <= Lb &&
           length == static_cast<int>(be16(b + h + kTxxxBits) >> 3) + kTxxxOverhead &&
           b[h + length - 1] == xorBytes(b + h, length - 1);
}

int TxxxFaultCut(const unsigned char* b, int Lb, int i, int nLength) {
    if (nLength < kTxxxFixed || i + kTxxxFixed > Lb)
        return -1;
    const int n = static_cast<int>(be16(b + i + kTxxxBits) >> 3);
    const int bitsEnd = i + n + kTxxxOverhead;
    if (n <= kMaxMessageBytes && !(bitsEnd < i + nLength && SoundTxxxAt(b, Lb, bitsEnd)))
        return -1;
    const int next = FindAnyHeader(b, Lb, i + 1, std::min(i + nLength, Lb), kRiHeaders);
    if (next > 0)
        return next - i;
    return i + nLength <= Lb ? nLength : -1;
}

EFound CrossingTxxx(const unsigned char* b, int Lb, const CTxxxFrame& f) {
    const int end = f.nStart + f.nLength;
    for (int h = FindHeader(b, Lb, "$TXXX", f.nStart + 1, end); h >= 0;
         h = FindHeader(b, Lb, "$TXXX", h + 1, end)) {
        if (h + kTxxxMinRemoval > Lb)
            return EFound::Waiting;
        const int length = static_cast<int>(be16(b + h + kTxxxLength));
        if (length < kTxxxOverhead || length > kMaxTxxxBytes || h + length <= end)
            continue;
        if (h + length > Lb)
            return EFound::Waiting;
        if (SoundTxxxAt(b, Lb, h))
            return EFound::Complete;
    }
    // A header that had only begun when the read ended may start such a frame. A lone "$" is left out: it is
    // as likely this frame's own checksum byte.
    for (int h = std::max(f.nStart + 1, Lb - (kHeaderBytes - 1)); h < std::min(end, Lb - 1); ++h) {
        if (std::memcmp(b + h, "$TXXX", static_cast<size_t>(Lb - h)) == 0)
            return EFound::Waiting;
    }
    return EFound::None;
}

CYhxxFrame FindYhxx(const unsigned char* b, int Lb, int nFrom, bool bCheck) {
    CYhxxFrame f;
    const COutside o = FindOutsideMessages(b, Lb, "$YHXX", Lb - 8, NextTxxxSpan, "$TXXX", bCheck, nFrom);
    if (o.nAt < 0)
        return f;
    const int i = o.nAt;
    f.nStart = i;
    f.nLastBroken = o.nLastBroken;
    f.nLength = static_cast<int>(be16(b + i + kYhxxLength));
    // Nothing before the frame changes when it goes, except that a header may form across the gap.
    f.nResume = std::max(o.nLastEnd, i - (kHeaderBytes - 1));
    if (f.nLength > kMaxTxxxBytes) {
        f.eFound = EFound::TooLong;
        return f;
    }
    const bool complete = Lb - i >= f.nLength;
    f.bChecksumOk =
        complete && f.nLength >= kYhxxMinRemoval && b[i + f.nLength - 1] == xorBytes(b + i, f.nLength - 1);
    // The frame is the terminal's own data: a header inside it, unless its checksum vouches for it, is a cut.
    if (!f.bChecksumOk) {
        bool partial = false;
        const int cut = FindAnyHeader(b, Lb, i + 1, complete ? i + f.nLength : Lb, kRiHeaders, &partial);
        if (cut >= 0) {
            f.eFound = EFound::Cut;
            f.nCutAt = cut;
            return f;
        }
        if (partial) {
            f.eFound = EFound::Waiting;  // a header may be forming inside it
            return f;
        }
    }
    f.eFound = complete ? EFound::Complete : EFound::Waiting;
    if (f.eFound != EFound::Complete)
        return f;
    f.bHasBlock = f.nLength >= kYhxxMinBlock && std::memcmp(b + i + kYhxxBlock, "#BJXX", kHeaderBytes) == 0;
    if (f.bHasBlock) {
        f.nLocalId = static_cast<int>(be24(b + i + kYhxxLocal));
        f.nBroadcastId = static_cast<int>(be24(b + i + kYhxxBroadcast));
    }
    return f;
}

int DamagedHeaderBefore(const unsigned char* b, int L, int nTo, int nFamily) {
    const char* header = nFamily == CChannelNotice::kFamilyRi ? "$TXXX" : "$COUT";
    int last = -1;
    for (int d = FindDamagedHeader(b, L, nTo - CReceiveGuard::kSuspectBytes, nTo, header); d >= 0;
         d = FindDamagedHeader(b, L, d + 1, nTo, header))
        last = d;
    return last;
}

int TrimPoint(const unsigned char* b, int L, int nFamily, CCoutScan& scan) {
    int keepFrom = std::max(0, L - kRecvBufKeep);
    int first = -1;
    int64_t end = 0;
    if (nFamily == CChannelNotice::kFamilyRi) {
        const CTxxxFrame f = FindTxxx(b, L, 0);
        if (f.eFound == EFound::Waiting) {
            first = f.nStart;
            end = int64_t{f.nStart} + f.nLength;
        }
    } else {
        const CCoutSentence s =
            FindCout(b, L, 0, nFamily == CChannelNotice::kFamilyCst ? kCstCout : kCsctCout, scan);
        if (s.eFound == EFound::Waiting && s.nComma8 >= 0) {
            first = s.nStart;
            end = s.nStart + s.nSpan;
        }
    }
    // A sentence that can still complete is kept whole, up to the largest the family carries.
    if (first >= 0 && first < keepFrom && end - first <= kMaxSentenceBytes)
        keepFrom = first;
    return keepFrom;
}
