// The runner's console: one line per report, GBK text shown as UTF-8, and every byte that is not printable
// or not valid GBK shown as \xNN so that terminal input never reaches the screen as control codes. Lines are
// buffered and written by the console's own thread at most kFlushMs after they were reported, so a busy
// channel pays neither one write per line nor the terminal's cost of taking them.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "host/Report.h"

// GBK text as printable UTF-8; everything else as \xNN.
std::string GbkToDisplay(const std::string& strGbk);
void AppendGbkToDisplay(std::string& out, std::string_view gbk);

// Direction word of a report line.
const char* DirectionWord(int nDir, bool bConfig);

// Line priorities as syslog and journald number them.
enum : int { kLogErr = 3, kLogWarning = 4, kLogNotice = 5, kLogInfo = 6, kLogDebug = 7 };
// "err", "warning", "notice", "info", "debug" as a priority; -1 for any other name.
int LogLevelByName(const std::string& strName);

class CConsole : public IReportSink {
public:
    static constexpr int kFlushMs = 20;
    // From this many buffered bytes on, the writer starts at once instead of after kFlushMs.
    static constexpr size_t kMaxBuffered = 64 * 1024;
    // A reporting thread waits while this many bytes are still unwritten, so a console that cannot keep up
    // slows the channels instead of filling the memory.
    static constexpr size_t kMaxBacklog = 1024 * 1024;

    explicit CConsole(std::FILE* pOut = stdout);
    ~CConsole() override;
    CConsole(const CConsole&) = delete;
    CConsole& operator=(const CConsole&) = delete;

    void OnReportMsg(const CVRXAcqThread& thread, int nKind, int nStation, int nDir,
                     const std::string& strText) override;
    void OnReportChState(const CVRXAcqThread& thread, int nState, CHisDB* pDB,
                         const std::string& strText) override;

    // Lines reported while this is set are the channel's configuration (Initialize).
    void SetConfigPhase(bool b) { m_bConfig = b; }
    // A line of the host or the simulated terminal itself, in the same layout; the text is shown as is.
    void Note(const std::string& strWhere, const std::string& strWhat, const std::string& strText,
              int nPriority = kLogInfo);
    // A line of the channel's own GBK text, shown as GbkToDisplay shows it, then the suffix as is.
    void Report(const std::string& strWhere, const std::string& strWhat, const std::string& strGbk,
                int nPriority = kLogInfo, const char* pszSuffix = "");
    // Lines of a lower priority (a higher number) than this are left out.
    void SetLevel(int nPriority) { m_nLevel = nPriority; }
    // True when lines of this priority are shown.
    bool Shows(int nPriority) const { return nPriority <= m_nLevel; }
    // Journal mode: each line starts with its priority as "<N>" and carries no timestamp (the journal keeps
    // its own). Chosen at construction when standard output is the journal's stream.
    void SetJournal(bool b) { m_bJournal = b; }
    // Writes out every buffered line now.
    void Flush();

private:
    void Line(const std::string& strWhere, const std::string& strWhat, const std::string& strText,
              int nPriority, bool bGbk, const char* pszSuffix);
    void FlushLoop();
    void WriteAll(const std::string& strText);
    const std::string& Timestamp();  // with m_cs held

    std::FILE* m_pOut;
    std::mutex m_csWrite;      // held while a batch is written, taken before m_cs
    std::string m_strWriting;  // the batch being written, with m_csWrite held
    std::mutex m_cs;
    std::condition_variable m_cv;      // the writer waits for lines
    std::condition_variable m_cvRoom;  // reporters wait for the backlog to shrink
    std::string m_strBuffer;
    bool m_bStop = false;
    bool m_bConfig = false;
    int64_t m_nStampSecond = -1;  // the second m_strStamp shows
    std::string m_strStamp;
    size_t m_nMsAt = 0;  // where the milliseconds' digits are in m_strStamp
    std::atomic<int> m_nLevel{kLogInfo};
    std::atomic<bool> m_bJournal{false};
    std::thread m_flusher;
};
