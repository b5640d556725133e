// Pieces shared by the outgoing paths: the send-list entry and the report line for an entry too long to
// frame.
#pragma once

#include <string>

#include "core/GbkTexts.h"
#include "core/TextUtil.h"
#include "platform/DateTime.h"

// "protocol,address,payload": only the first two commas separate fields, so the payload may hold commas.
inline std::string MakeSendEntry(const std::string& strProtocol, const std::string& strAddress,
                                 const std::string& strPayload) {
    return strProtocol + ',' + strAddress + ',' + strPayload;
}

// Channel line for an entry that was not written because its frame would not fit the buffer.
inline std::string EntryTooLongText(const std::string& strAddress, int nPayload) {
    return FormatText(kFmtEntryTooLong, strAddress.c_str(), nPayload);
}
