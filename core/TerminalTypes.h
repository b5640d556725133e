// What each terminal type does: which receive parsers run, which minute task goes out, how outgoing
// messages are framed and tailed, and whether the channel broadcasts and watches the terminal's state.
#pragma once

#include "host/Notice.h"

class CBeiDouAcq;
class CDateTime;

// How a send-list entry leaves on this type.
enum class EFraming {
    CstSentence,   // "$TTCA,1,..." with the text tail
    CsctSentence,  // "$TTCA,seq,1,..." with the text tail; advances the sequence counter
    TxsqFrame,     // $TXSQ data frame with the checksum tail
};

// What the message report shows for a framed entry.
enum class EFrameDisplay {
    Sentence,    // the sentence header and the payload text
    TxsqFields,  // "$TXSQ" and the frame's header fields in hexadecimal
    Entry,       // the entry text itself
};

struct CTerminalType {
    using Parser = void (CBeiDouAcq::*)();
    static constexpr int kMaxParsers = 3;

    int nType;                    // the terminal type of the row; -1 for the row of every other type
    int nFamily;                  // CChannelNotice::Family of the receive side and the queries
    Parser parsers[kMaxParsers];  // run in this order after new bytes came in; unused slots are null
    void (*pfnMinuteTask)(CBeiDouAcq& ch, const CDateTime& now);
    EFraming eFraming;
    EFrameDisplay eDisplay;
    int nTailLength;          // bytes the tail adds: 4 for the text tail, 1 for the checksum tail
    bool bWatched;            // takes part in the broadcast schedule and the channel-state watch
    bool bBeamTests;          // a beam change queues three test messages to the own address
    const char* pszTypeLine;  // the report line of Initialize
};

// The row for a terminal type; every type without a row of its own behaves as an RI-family terminal that
// is neither watched nor broadcasting.
const CTerminalType& TerminalType(int nTermType);

inline bool UsesTextTail(const CTerminalType& t) {
    return t.eFraming != EFraming::TxsqFrame;
}
