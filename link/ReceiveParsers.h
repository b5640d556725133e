// Pure finders for what the terminal sends: each looks at the receive buffer's bytes and says where one
// sentence or frame lies, what it carries and whether a line fault broke it. The family parsers act on the
// answer.
#pragma once

#include <cstdint>
#include <initializer_list>

// Whether a finder saw its sentence, and in what state. Cut: a header of the terminal stands where the
// sentence's own fields should be, so a fault dropped bytes; nCutAt says where. TooLong: its length field
// asks for more than any sentence or frame of the family can carry.
enum class EFound { None, Waiting, Complete, Cut, TooLong };

inline constexpr int kHeaderBytes = 5;
// The RI bit length has 13 significant bits, so no message exceeds 1,023 bytes; the text families are held
// to the same.
inline constexpr int kMaxMessageBytes = 1023;
// The between-passes bound of main's design; a sentence that can still complete is kept beyond it.
inline constexpr int kRecvBufKeep = 255;

// The headers a family's terminal writes, five bytes each, one after another; whether one starts with "#".
struct CHeaderSet {
    const char* pszHeaders;
    bool bAnyHash;
    constexpr explicit CHeaderSet(const char* psz) : pszHeaders(psz), bAnyHash(false) {
        for (const char* h = psz; *h; h += kHeaderBytes) bAnyHash = bAnyHash || *h == '#';
    }
};
inline constexpr CHeaderSet kCstHeaders{"$COUT$TSTA"};
inline constexpr CHeaderSet kCsctHeaders{"$COUT$BJXX$SJXX"};
inline constexpr CHeaderSet kRiHeaders{"$TXXX$YHXX#RQSJ"};

// The first p with nFrom <= p < nTo at which one of the headers stands whole; -1 when there is none.
// pPartial, when given, tells whether the start of a header runs into the end of the buffer.
int FindAnyHeader(const unsigned char* b, int L, int nFrom, int nTo, const CHeaderSet& headers,
                  bool* pPartial = nullptr);

// How many bytes of a malformed RI frame go: nBytes, but never past the next header, which may be the frame
// a fault cut it short in front of.
int RiRemovalUpToNextHeader(const unsigned char* pFrame, int nAvailable, int nBytes);

// Whether the header stands anywhere in b[0, L), searching from nFreeTo on (before it none starts).
// nFreeTo moves to the first one found, or, when there is none, to where one could still form.
bool HeaderStands(const unsigned char* b, int L, const char* pszHeader, int& nFreeTo);

// The closing tail of a text sentence ending at nEnd (one past its LF): "," then the XOR of every byte from
// the "$" at nStart through that comma, then CR LF.
struct CTextTail {
    bool bShape = false;  // "," and CR LF where they belong
    bool bOk = false;     // and the checksum matches
};
CTextTail CheckTextTail(const unsigned char* b, int nStart, int nEnd);

// "$COUT" data sentence. CST:  $COUT,1,0254301,0,1330,01,2,5,hello,<xor>\r\n
//                       CSCT: $COUT,01,02,000,111,00,1330,5,hello,000000000*5F\r\n
// Commas are counted from the "$"; the length stands between the 7th and 8th, the message follows the 8th.
enum : int { kCoutSenderComma = 3, kCoutLengthComma = 6, kCoutHeaderCommas = 8 };
struct CCoutLayout {
    int nSearchMargin;          // a header counts only at i < L - nSearchMargin
    int nCommaMargin;           // the 8th comma counts only below L - nCommaMargin
    int nClosing;               // bytes after the message
    bool bTextTail;             // the closing bytes are the text tail
    const CHeaderSet& headers;  // the family's: one met among the header fields proves a cut
};
inline constexpr CCoutLayout kCstCout{30, 5, 4, true, kCstHeaders};
inline constexpr CCoutLayout kCsctCout{41, 16, 15, false, kCsctHeaders};
// The largest text sentence: a header that fits main's 255-byte buffer, the largest message, the closing.
inline constexpr int kMaxSentenceBytes = kRecvBufKeep + kMaxMessageBytes + 15;

struct CCoutSentence {
    EFound eFound = EFound::None;
    int nStart = 0;     // the "$"
    int nComma8 = -1;   // the 8th comma (-1 before it is found): the header text ends before it
    int nCutAt = -1;    // Cut: the header that proves it
    int nSender = 0;    // between the 4th and 5th comma
    int nLength = 0;    // between the 7th and 8th comma, as read
    int64_t nSpan = 0;  // bytes removed with the sentence
    CTextTail tail;     // Complete, with a text tail
    // A negative length carries no message; such a sentence spans "$" through its 8th comma.
    bool HasMessage() const { return nLength >= 0; }
};
// What the search of a "$COUT" sentence that is still waiting has proved, so that the next search of the same
// bytes goes on where it stopped: its "$" at nStart (-1: nothing kept), the commas among [nStart, nScanned),
// and no family header standing whole at nStart < p < nCutFrom. It holds while the bytes [nStart, nScanned)
// stay as they were.
struct CCoutScan {
    int nStart = -1;
    int nScanned = 0;
    int nCutFrom = 0;
    int nCommas = 0;
    int c[kCoutHeaderCommas] = {};

    // nCount bytes at nStart left the buffer.
    void OnRemoved(int nAt, int nCount) {
        if (nStart < 0 || nAt >= nScanned)
            return;
        if (nAt + nCount > nStart) {
            nStart = -1;
            return;
        }
        for (int* p : {&nStart, &nScanned, &nCutFrom}) *p -= nCount;
        for (int k = 0; k < nCommas; ++k) c[k] -= nCount;
    }
    // The same bytes lie nBy positions earlier.
    CCoutScan MovedBack(int nBy) const {
        CCoutScan m = *this;
        if (nStart >= 0)
            m.OnRemoved(0, nBy);
        return m;
    }
};

// The first "$COUT" at or after nFrom. scan, when it is of the sentence found, saves searching its bytes
// again; it is updated to what this search proved (nothing kept unless the sentence is still waiting).
CCoutSentence FindCout(const unsigned char* b, int L, int nFrom, const CCoutLayout& layout);
CCoutSentence FindCout(const unsigned char* b, int L, int nFrom, const CCoutLayout& layout, CCoutScan& scan);

// A "$COUT" header inside the message bytes [nFrom, nTo) of a dispatched sentence whose own length reaches
// past nOuterEnd, the end of that sentence: the sign of a cut that no checksum can show. Returns the
// furthest such end, or -1.
int64_t CrossingCoutEnd(const unsigned char* b, int L, int nFrom, int nTo, int64_t nOuterEnd,
                        const CCoutLayout& layout);

// Where a data sentence or frame starting at nFrom <= start < nLimit lies: [nStart, nEnd) as its length
// field says. A broken one (cut, too long, or failing its checksum while bCheck) is removed only up to
// nResume and proves nothing about what lies behind it.
struct CSpan {
    int64_t nStart = 0;
    int64_t nEnd = 0;
    int64_t nResume = 0;
    bool bBroken = false;
};
using SpanFinder = bool (*)(const unsigned char* b, int L, int nFrom, int nLimit, bool bCheck, CSpan& out);
bool NextCstSpan(const unsigned char* b, int L, int nFrom, int nLimit, bool bCheck, CSpan& out);
bool NextCsctSpan(const unsigned char* b, int L, int nFrom, int nLimit, bool bCheck, CSpan& out);
bool NextTxxxSpan(const unsigned char* b, int L, int nFrom, int nLimit, bool bCheck, CSpan& out);

// A terminal sentence found outside every station message: where it is, where the last data span before it
// ends, and where the last broken data span before it starts (-1: none, or a sound one came after it).
struct COutside {
    int nAt = -1;
    int nLastEnd = 0;
    int nLastBroken = -1;
};
// The smallest position p with nFrom <= p < nBound where the 5-byte header stands and that does not lie
// inside a data sentence or frame, nor inside a broken one whose header still stands. pszDataHeader: the
// family's data header, whose damaged form in front of p leaves p loose.
COutside FindOutsideMessages(const unsigned char* b, int L, const char* pszHeader, int nBound,
                             SpanFinder spans, const char* pszDataHeader, bool bCheck, int nFrom);

// "$TSTA" status sentence:  $TSTA,1,2,3,3,4,5,6,654321,000000000000000000000,<xor>\r\n
// The beam digit at offset 10, the own address at 20..25; the first CR LF at offset 38 or later ends it.
enum : int {
    kTstaBeam = 10,
    kTstaAddress = 20,
    kTstaAddressDigits = 6,
    kTstaMinEnd = 38,
    kTstaSearchMargin = 40
};
struct CTstaSentence {
    EFound eFound = EFound::None;
    int nStart = 0;
    int nEnd = 0;  // its CR
    int nCutAt = -1;
    int nLastBroken = -1;
    CTextTail tail;
};
CTstaSentence FindTsta(const unsigned char* b, int L, int nFrom, bool bCheck);

// "$BJXX" information sentence, its first 33 bytes taken:  $BJXX,1,654321,1234567,0,0000000000
// Own address between the 2nd and 3rd comma, broadcast address between the 3rd and 4th.
inline constexpr int kBjxxBytes = 33;
enum : int { kBjxxCommaMargin = 12 };
struct CBjxxSentence {
    EFound eFound = EFound::None;
    int nStart = 0;
    int nCutAt = -1;
    int nRemove = kBjxxBytes;  // fewer when the next header stands inside the 33 bytes
    int nLastBroken = -1;
    int nLocalId = 0;
    int nBroadcastId = 0;
};
CBjxxSentence FindBjxx(const unsigned char* b, int L, int nFrom, bool bCheck);

// "$SJXX" time sentence, taken through its 7th comma:  $SJXX,2026,12,22,10,05,30,00*3A\r\n
// Fields only when that comma is at offset 48 or less.
enum : int { kSjxxSearchMargin = 22, kSjxxMaxTaken = 50 };
struct CSjxxSentence {
    EFound eFound = EFound::None;
    int nStart = 0;
    int nComma7 = 0;
    int nCutAt = -1;
    int nLastBroken = -1;
    bool bApplies = false;
    int nFields[6] = {};  // year, month, day, hour, minute, second
};
CSjxxSentence FindSjxx(const unsigned char* b, int L, int nFrom, bool bCheck);

// "#RQSJ" time frame, 12 bytes, found only when a 13th byte follows:  #RQSJ 07EA 0C 16 0A 05 1E
enum : int { kRqsjYear = 5, kRqsjMonth = 7, kRqsjDay = 8, kRqsjHour = 9, kRqsjMinute = 10, kRqsjSecond = 11 };
inline constexpr int kRqsjBytes = 12;
struct CRqsjFrame {
    EFound eFound = EFound::None;
    int nStart = 0;
    int nCutAt = -1;
    int nLastBroken = -1;
};
CRqsjFrame FindRqsj(const unsigned char* b, int Lb, int nFrom, bool bCheck);

// "$TXXX" message frame:  $TXXX 0019 09FBF1 40 00006F 1234 0008 41 00 <xor>
// Length L (whole frame), receiver, sender, bit length, the n message bytes, the CRC flag, then the XOR of
// every byte before it. A well-formed frame has L = n + 20.
enum : int {
    kTxxxLength = 5,
    kTxxxReceiver = 7,
    kTxxxSender = 11,
    kTxxxBits = 16,
    kTxxxMessage = 18,
    kTxxxOverhead = 20,
};
inline constexpr int kMaxTxxxBytes = kMaxMessageBytes + kTxxxOverhead;
// Frames shorter than their fixed fields are removed through their length field at least.
inline constexpr int kTxxxFixed = 18;
inline constexpr int kTxxxMinRemoval = 7;
struct CTxxxFrame {
    EFound eFound = EFound::None;
    int nStart = 0;
    int nLength = 0;          // the length field
    int nMessage = 0;         // n, from the bit length (frames of kTxxxFixed bytes or more)
    bool bLengthsOk = false;  // L = n + 20
    bool bChecksumOk = false;
};
CTxxxFrame FindTxxx(const unsigned char* b, int Lb, int nFrom);
// A sound frame inside the frame f that reaches past f's end: f's own checksum matched by chance, and a fault
// cut it short in front of that frame. Complete: such a frame verifies; Waiting: one may, once its bytes are
// in; None: there is none.
EFound CrossingTxxx(const unsigned char* b, int Lb, const CTxxxFrame& f);

// Whether a whole, sound "$TXXX" starts at h: lengths that agree, a checksum that verifies.
bool SoundTxxxAt(const unsigned char* b, int Lb, int h);
// A frame at i whose length fields only a fault explains: a bit length of more than the largest message (a
// frame cut short takes it from the next frame's header), or one that ends the frame where a sound frame
// starts, inside the reach of its length field (which took the fault). It cannot be dispatched, so it is
// not waited for: the bytes it spans up to the next header go. Returns how many; -1 when its lengths may be
// the terminal's, or when it is waiting and no header behind it is in yet.
int TxxxFaultCut(const unsigned char* b, int Lb, int i, int nLength);

// "$YHXX" identity frame:  $YHXX 001E 09FBF1 #BJXX 0000000000 12D687 000000000000 <xor>
// The own address sits in the address field as in every frame from the terminal, the broadcast address at
// 20; the block is read only when L >= 25 and "#BJXX" stands at 10.
enum : int { kYhxxLength = 5, kYhxxLocal = 7, kYhxxBlock = 10, kYhxxBroadcast = 20, kYhxxMinBlock = 25 };
inline constexpr int kYhxxMinRemoval = 8;
struct CYhxxFrame {
    EFound eFound = EFound::None;
    int nStart = 0;
    int nLength = 0;
    int nCutAt = -1;
    int nLastBroken = -1;
    bool bHasBlock = false;  // long enough and carrying "#BJXX"
    bool bChecksumOk = false;
    int nLocalId = 0;
    int nBroadcastId = 0;
    int nResume = 0;  // where the next search may start once it is removed
};
CYhxxFrame FindYhxx(const unsigned char* b, int Lb, int nFrom, bool bCheck);

// The last data header of the family that a fault damaged (cut short, or one bit flipped) starting in
// the suspect zone's reach before nTo; -1 when there is none. The bytes such a header leaves loose behind it
// are suspect, also once a trim has taken the header away.
int DamagedHeaderBefore(const unsigned char* b, int L, int nTo, int nFamily);

// Where the receive buffer may be trimmed to between passes: the newest kRecvBufKeep bytes, or from the
// first data sentence or frame on when it is still waiting and can complete. nFamily: the receive family,
// as CChannelNotice names it.
int TrimPoint(const unsigned char* b, int L, int nFamily, CCoutScan& scan);
// The most bytes the buffer holds between passes.
inline constexpr int kRecvBufMax = kMaxSentenceBytes;
