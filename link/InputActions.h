// What every receive parser does with what it found: report a line of terminal input, hand a station
// message to the inbound dispatch.
#pragma once

#include <string>

#include "core/BeiDouAcq.h"
#include "host/ByteArray.h"
#include "host/Report.h"

inline void ReportInput(CBeiDouAcq& ch, const std::string& strText) {
    ch.ReportMsg(kReportChannel, 0, kDirInput, strText);
}

inline std::string TextOf(const unsigned char* p, int n) {
    return std::string(reinterpret_cast<const char*>(p), static_cast<size_t>(n));
}

// The message is copied out first: the dispatch must not see the receive buffer itself.
inline void DispatchMessage(CBeiDouAcq& ch, const unsigned char* p, int n) {
    CExByteArray message(p, n);
    ch.ProcessData(message);
}
