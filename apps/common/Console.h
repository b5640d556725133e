// The runner's console: one flushed line per report, GBK text shown as UTF-8, and every byte that is not
// printable or not valid GBK shown as \xNN so that terminal input never reaches the screen as control codes.
#pragma once

#include <cstdio>
#include <mutex>
#include <string>

#include "host/Report.h"

// GBK text as printable UTF-8; everything else as \xNN.
std::string GbkToDisplay(const std::string& strGbk);

// Direction word of a report line.
const char* DirectionWord(int nDir, bool bConfig);

class CConsole : public IReportSink {
public:
    explicit CConsole(std::FILE* pOut = stdout) : m_pOut(pOut) {}

    void OnReportMsg(const CVRXAcqThread& thread, int nKind, int nStation, int nDir,
                     const std::string& strText) override;
    void OnReportChState(const CVRXAcqThread& thread, int nState, CHisDB* pDB,
                         const std::string& strText) override;

    // Lines reported while this is set are the channel's configuration (Initialize).
    void SetConfigPhase(bool b) { m_bConfig = b; }
    // A line of the host or the simulated terminal itself, in the same layout; the text is shown as is.
    void Note(const std::string& strWhere, const std::string& strWhat, const std::string& strText);

private:
    void Line(const std::string& strWhere, const std::string& strWhat, const std::string& strText);

    std::FILE* m_pOut;
    std::mutex m_cs;
    bool m_bConfig = false;
};
