// Where a channel's report lines and channel-state reports go: tests record them, the runner prints them.
#pragma once

#include <string>

#include "platform/Export.h"

class CVRXAcqThread;
class CHisDB;

// Report kinds and directions as the host defines them.
enum : int { kReportChannel = 1, kReportStation = 2 };
enum : int { kDirRelay = 0, kDirOutput = 2, kDirInput = 3 };

class VRX_EXPORT IReportSink {
public:
    virtual ~IReportSink() = default;
    virtual void OnReportMsg(const CVRXAcqThread& thread, int nKind, int nStation, int nDir,
                             const std::string& strText) = 0;
    virtual void OnReportChState(const CVRXAcqThread& thread, int nState, CHisDB* pDB,
                                 const std::string& strText) = 0;
};
