// The table of terminal types.
#include "core/TerminalTypes.h"

#include "core/BeiDouAcq.h"
#include "core/GbkTexts.h"

namespace {

// The time argument stays unnamed because this task does the same thing on each call; it is there
// so that the signature fits pfnMinuteTask.
void CstMinuteTask(CBeiDouAcq& ch, const CDateTime&) {
    ch.WriteQSTA();
}

// The hourly time query takes the place of that minute's information query.
void CsctMinuteTask(CBeiDouAcq& ch, const CDateTime& now) {
    // With the last time query at 10:00:00, a call at 10:59:00 compares 09:59:00 and sends the
    // information query, while one at 11:00:00 compares equal and sends the time query.
    if (now - CDateTimeSpan(0, 1, 0, 0) >= ch.m_tmLastTimeQuery) {
        // Stamped as the query is made, without waiting for an answer.
        ch.m_tmLastTimeQuery = now;
        ch.QueryCSCTime();
    } else {
        ch.QueryCSCTInfo();
    }
}

void RiMinuteTask(CBeiDouAcq& ch, const CDateTime&) {
    ch.SendCertification();
}

// Tail lengths are taken off a buffer's capacity before framing: a 500-byte broadcast buffer
// leaves 496 bytes for a sentence and 499 for a data frame. They must match the bytes the tail
// step really adds.
constexpr int kTextTail = 4;
constexpr int kChecksumTail = 1;

using C = CBeiDouAcq;

// Rows are filled by position, so the values must follow the field order of CTerminalType. The two
// adjacent flags are bWatched, then bBeamTests, and swapping them would still compile.
const CTerminalType kCst0{0,
                          CChannelNotice::kFamilyCst,
                          {&C::CheckCSTDataOut, &C::CheckStaAndSendMsg, nullptr},
                          &CstMinuteTask,
                          EFraming::CstSentence,
                          EFrameDisplay::Sentence,
                          kTextTail,
                          false,
                          true,
                          kTextTermTypeCst};
const CTerminalType kCsct1{1,
                           CChannelNotice::kFamilyCsct,
                           {&C::CheckCSCTDataOut, &C::CheckCSCTInfo, &C::CheckCSCTime},
                           &CsctMinuteTask,
                           EFraming::CsctSentence,
                           EFrameDisplay::Sentence,
                           kTextTail,
                           true,
                           false,
                           kTextTermTypeCsct};
const CTerminalType kRi2{2,
                         CChannelNotice::kFamilyRi,
                         {&C::CheckRITime, &C::CheckRIDataOut, &C::CheckRIReCertify},
                         &RiMinuteTask,
                         EFraming::TxsqFrame,
                         EFrameDisplay::TxsqFields,
                         kChecksumTail,
                         true,
                         false,
                         kTextTermTypeRi};
// Type 3 reports in CST sentences but is sent data frames, as type 2 is.
const CTerminalType kCst3{3,
                          CChannelNotice::kFamilyCst,
                          {&C::CheckCSTDataOut, &C::CheckStaAndSendMsg, nullptr},
                          &CstMinuteTask,
                          EFraming::TxsqFrame,
                          EFrameDisplay::Entry,
                          kChecksumTail,
                          false,
                          false,
                          kTextTermTypeCst3};
// Shares parsers, minute task and framing with type 2, but displays the entry text and is not
// watched.
const CTerminalType kOther{-1,
                           CChannelNotice::kFamilyRi,
                           {&C::CheckRITime, &C::CheckRIDataOut, &C::CheckRIReCertify},
                           &RiMinuteTask,
                           EFraming::TxsqFrame,
                           EFrameDisplay::Entry,
                           kChecksumTail,
                           false,
                           false,
                           kTextTermTypeRi};

// kOther is left out because the lookup falls back to it. Order is free, since rows are matched by
// nType and not by index.
const CTerminalType* const kRows[] = {&kCst0, &kCsct1, &kRi2, &kCst3};

}  // namespace

// The reference is to a constant that lasts as long as the module, so callers may keep it.
const CTerminalType& TerminalType(int nTermType) {
    for (const CTerminalType* p : kRows) {
        if (p->nType == nTermType)
            return *p;
    }
    // An unlisted type such as 7 gets a row whose nType is -1, so the requested number cannot be
    // read back from the result.
    return kOther;
}
