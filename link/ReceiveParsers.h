// Pure finders for what the terminal sends: each looks at the receive buffer's bytes and says where one
// sentence or frame lies and what it carries. The family parsers act on the answer.
#pragma once

#include <cstdint>

// Whether a finder saw its sentence, and whether all of it is there.
enum class EFound { None, Waiting, Complete };

// The margins and closing bytes of a text-family "$COUT" data sentence.
struct CCoutLayout {
    int nSearchMargin;  // a header counts only at i < L - nSearchMargin
    int nCommaMargin;   // the comma walk stays below L - nCommaMargin
    int nClosing;       // bytes after the message
};
inline constexpr CCoutLayout kCstCout{30, 5, 4};
inline constexpr CCoutLayout kCsctCout{41, 16, 15};

struct CCoutSentence {
    EFound eFound = EFound::None;
    int nStart = 0;     // the "$"
    int nComma8 = -1;   // the 8th comma (-1 before it is found): the header text ends before it
    int nSender = 0;    // between the 4th and 5th comma
    int nLength = 0;    // between the 7th and 8th comma, as read
    int64_t nSpan = 0;  // bytes removed with the sentence
    // A negative length carries no message; such a sentence spans "$" through its 8th comma.
    bool HasMessage() const { return nLength >= 0; }
};
// The first "$COUT" at or after nFrom. Waiting: its 8th comma or its message and closing bytes are missing.
CCoutSentence FindCout(const unsigned char* b, int L, int nFrom, const CCoutLayout& layout);

// "$TSTA" status sentence: "$" at nStart, its CR LF at nEnd.
struct CTstaSentence {
    EFound eFound = EFound::None;
    int nStart = 0;
    int nEnd = 0;
};
CTstaSentence FindTsta(const unsigned char* b, int L);

// "$BJXX" information sentence; the first 33 bytes are taken.
inline constexpr int kBjxxBytes = 33;
struct CBjxxSentence {
    EFound eFound = EFound::None;
    int nStart = 0;
    int nLocalId = 0;
    int nBroadcastId = 0;
};
CBjxxSentence FindBjxx(const unsigned char* b, int L);

// "$SJXX" time sentence, taken through its 7th comma; fields only when that comma is at offset 48 or less.
struct CSjxxSentence {
    EFound eFound = EFound::None;
    int nStart = 0;
    int nComma7 = 0;
    bool bApplies = false;
    int nFields[6] = {};  // year, month, day, hour, minute, second
};
CSjxxSentence FindSjxx(const unsigned char* b, int L);

// "#RQSJ" time frame: 12 bytes, found only when a 13th byte follows.
inline constexpr int kRqsjBytes = 12;
int FindRqsj(const unsigned char* b, int Lb);

// "$TXXX" message frame at or after nFrom. Complete means its nLength bytes are all present.
struct CTxxxFrame {
    EFound eFound = EFound::None;
    int nStart = 0;
    int nLength = 0;  // the length field
};
CTxxxFrame FindTxxx(const unsigned char* b, int Lb, int nFrom);
// Frames shorter than their fixed fields are removed through their length field at least.
inline constexpr int kTxxxFixed = 18;
inline constexpr int kTxxxMinRemoval = 7;

// "$YHXX" identity frame at or after nFrom. nResume is where the next search may start once it is removed.
struct CYhxxFrame {
    EFound eFound = EFound::None;
    int nStart = 0;
    int nLength = 0;
    bool bHasBlock = false;  // long enough and carrying "#BJXX"
    int nLocalId = 0;
    int nBroadcastId = 0;
    int nResume = 0;
};
CYhxxFrame FindYhxx(const unsigned char* b, int Lb, int nFrom);

// Where the next data sentence or frame starting at nFrom <= start < nLimit lies: [nStart, nEnd), the bytes
// the data parser will remove with it. False when there is none, or its length field is not there yet.
struct CSpan {
    int64_t nStart = 0;
    int64_t nEnd = 0;
};
using SpanFinder = bool (*)(const unsigned char* b, int L, int nFrom, int nLimit, CSpan& out);
bool NextCstSpan(const unsigned char* b, int L, int nFrom, int nLimit, CSpan& out);
bool NextCsctSpan(const unsigned char* b, int L, int nFrom, int nLimit, CSpan& out);
bool NextTxxxSpan(const unsigned char* b, int L, int nFrom, int nLimit, CSpan& out);

// The smallest position p with nFrom <= p < nBound where the 5-byte header stands and that does not lie
// inside a data sentence or frame; -1 when there is none. pLastEnd gets the end of the last data span that
// ends at or before p (or nFrom).
int FindOutsideMessages(const unsigned char* b, int L, const char* pszHeader, int nBound, SpanFinder spans,
                        int nFrom = 0, int* pLastEnd = nullptr);
