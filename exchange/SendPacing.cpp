// The pacing shared by every paced write, the bounded send list with what each entry came from, the report
// of failing writes and the channel's notices to its host.
#include <algorithm>

#include "core/BeiDouAcq.h"
#include "core/GbkTexts.h"
#include "core/TerminalTypes.h"
#include "core/TextUtil.h"

// Elapsed time is measured on the monotonic clock, so a wall clock change between sends doesn't
// alter the spacing. The comparison is strict: with m_nSendFreq at 2, 2000 ms is still too early
// and 2001 ms passes.
bool CBeiDouAcq::SendSpacingPassed() {
    const int64_t nNowMs = CDateTime::GetMonotonicMs();
    if (m_tmLastSend != m_tmLastSendNoted) {
        // Set from outside: take it as that long ago on the wall clock, and never as later than now.
        const int64_t nAgo = (CDateTime::GetCurrentTime() - m_tmLastSend).GetTotalMilliseconds();
        // A time 5 s in the past becomes nNowMs - 5000; a future time counts as 0 ms ago, so at
        // most one full interval is waited.
        m_nLastSendMs = nNowMs - std::max<int64_t>(nAgo, 0);
        m_tmLastSendNoted = m_tmLastSend;
    }
    if (m_nLastSendMs == kNever)
        return true;
    return nNowMs - m_nLastSendMs > static_cast<int64_t>(m_nSendFreq) * 1000;
}

// Setting both wall clock fields alike keeps SendSpacingPassed from taking this send for a time
// set from outside.
void CBeiDouAcq::NoteSend() {
    m_nLastSendMs = CDateTime::GetMonotonicMs();
    m_tmLastSend = CDateTime::GetCurrentTime();
    m_tmLastSendNoted = m_tmLastSend;
}

void CBeiDouAcq::NoteWriteFailed(const std::string& strWhat) {
    const int64_t nNowMs = CDateTime::GetMonotonicMs();
    ++m_nWriteFailures;
    // The first failure of a run is reported at once; later ones are only counted until
    // kWriteFailReportSeconds have passed, and the next line then carries the running total.
    if (m_nWriteFailures > 1 && m_nLastWriteFailReportMs != kNever &&
        nNowMs - m_nLastWriteFailReportMs < int64_t{kWriteFailReportSeconds} * 1000)
        return;
    m_nLastWriteFailReportMs = nNowMs;
    ReportMsg(kReportChannel, 0, kDirOutput, FormatText(kFmtWriteFailed, m_nWriteFailures, strWhat.c_str()));
}

void CBeiDouAcq::NoteWriteSucceeded() {
    if (m_nWriteFailures == 0)
        return;
    ReportMsg(kReportChannel, 0, kDirOutput, FormatText(kFmtWriteRecovered, m_nWriteFailures));
    m_nWriteFailures = 0;
    m_nLastWriteFailReportMs = kNever;
}

// Keeps m_SendListInfo[i] describing m_SendList[i]. With 3 infos and 2 entries the front info
// goes; with 2 infos and 3 entries a default one joins the back.
void CBeiDouAcq::AlignSendListInfo() {
    // Entries removed from outside left the front; entries added from outside joined at the back.
    const size_t nEntries = m_SendList.size();
    size_t nInfo = m_SendListInfo.size();
    for (; nInfo > nEntries; --nInfo) m_SendListInfo.pop_front();
    for (; nInfo < nEntries; ++nInfo) m_SendListInfo.emplace_back();
}

void CBeiDouAcq::QueueSendEntry(std::string strEntry, const CSendEntryInfo& info) {
    // Must come before the two pushes, or the new info could be paired with an older entry.
    AlignSendListInfo();
    m_SendList.push_back(std::move(strEntry));
    m_SendListInfo.push_back(info);
    BoundSendList();
}

void CBeiDouAcq::BoundSendList() {
    AlignSendListInfo();
    while (m_SendList.size() > kMaxSendList) {
        // Copied before the pops, which destroy the front elements; the oldest entry is the one
        // dropped.
        const CSendEntryInfo info = m_SendListInfo.front();
        const std::string strEntry = std::move(m_SendList.front());
        m_SendList.pop_front();
        m_SendListInfo.pop_front();
        ReportMsg(kReportChannel, 0, kDirOutput,
                  FormatText(kFmtSendListFull, static_cast<int>(kMaxSendList), strEntry.c_str()));
        CChannelNotice notice = NewNotice(CChannelNotice::kEntryDropped);
        notice.nStationNo = info.nStationNo;
        notice.nCommandId = info.nCommandId;
        notice.strDesc = strEntry;
        notice.strReason = "send list full";
        m_HeldNotices.push_back(std::move(notice));
    }
}

void CBeiDouAcq::TellHeldNotices() {
    if (m_HeldNotices.empty())
        return;
    std::vector<CChannelNotice> notices;
    // Swapping first means a notice held while the host is being told lands in the emptied member
    // and waits for the next call, leaving this loop's vector untouched.
    notices.swap(m_HeldNotices);
    for (const CChannelNotice& notice : notices) NotifyHost(notice);
}

CChannelNotice CBeiDouAcq::NewNotice(int nKind) const {
    CChannelNotice notice;
    notice.nKind = nKind;
    notice.nTermType = m_nTermType;
    notice.nFamily = TerminalType(m_nTermType).nFamily;
    notice.strOwnAddress = std::to_string(m_nLocalId);
    return notice;
}
