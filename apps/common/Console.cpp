// Console lines: "<local date time.ms>  <where>  <direction>  <text>".
#include "apps/common/Console.h"

#include <iconv.h>
#include <sys/stat.h>
#include <sys/time.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "host/AcqThread.h"

namespace {

void AppendEscaped(std::string& out, unsigned char b) {
    static const char kHex[] = "0123456789ABCDEF";
    out += "\\x";
    out += kHex[b >> 4];
    out += kHex[b & 0x0F];
}

// One GBK double-byte character as UTF-8, or false when the pair is not a character.
bool ConvertPair(iconv_t cd, const unsigned char* p, std::string& out) {
    char in[2] = {static_cast<char>(p[0]), static_cast<char>(p[1])};
    char buf[8];
    char* pIn = in;
    size_t nIn = 2;
    char* pOut = buf;
    size_t nOut = sizeof buf;
    iconv(cd, nullptr, nullptr, nullptr, nullptr);
    if (iconv(cd, &pIn, &nIn, &pOut, &nOut) == static_cast<size_t>(-1) || nIn != 0)
        return false;
    const size_t n = sizeof buf - nOut;
    // C1 controls (U+0080..U+009F, UTF-8 C2 80..C2 9F) are not for the screen either.
    if (n == 0 ||
        (n == 2 && static_cast<unsigned char>(buf[0]) == 0xC2 && static_cast<unsigned char>(buf[1]) < 0xA0))
        return false;
    out.append(buf, n);
    return true;
}

// One GBK converter per thread, opened on first use and closed when the thread ends.
class ThreadConverter {
public:
    ThreadConverter() : m_cd(iconv_open("UTF-8", "GBK")) {}
    ~ThreadConverter() {
        if (Ok())
            iconv_close(m_cd);
    }
    bool Ok() const { return m_cd != reinterpret_cast<iconv_t>(-1); }
    iconv_t Get() const { return m_cd; }

private:
    iconv_t m_cd;
};

}  // namespace

std::string GbkToDisplay(const std::string& strGbk) {
    std::string out;
    out.reserve(strGbk.size() + strGbk.size() / 2);
    thread_local ThreadConverter t_converter;
    const iconv_t cd = t_converter.Get();
    const auto* p = reinterpret_cast<const unsigned char*>(strGbk.data());
    const size_t n = strGbk.size();
    for (size_t i = 0; i < n; ++i) {
        const unsigned char b = p[i];
        if (b >= 0x20 && b < 0x7F) {
            out += static_cast<char>(b);
        } else if (b >= 0x81 && b <= 0xFE && i + 1 < n && cd != reinterpret_cast<iconv_t>(-1) &&
                   ConvertPair(cd, p + i, out)) {
            ++i;
        } else {
            AppendEscaped(out, b);
        }
    }
    return out;
}

const char* DirectionWord(int nDir, bool bConfig) {
    switch (nDir) {
        case kDirInput:
            return bConfig ? "config" : "in";
        case kDirOutput:
            return "out";
        case kDirRelay:
            return "relay";
        default:
            return "other";
    }
}

void CConsole::OnReportMsg(const CVRXAcqThread&, int nKind, int nStation, int nDir,
                           const std::string& strText) {
    const std::string where = nKind == kReportStation ? "station " + std::to_string(nStation) : "channel";
    Line(where, DirectionWord(nDir, m_bConfig), GbkToDisplay(strText));
}

void CConsole::OnReportChState(const CVRXAcqThread&, int nState, CHisDB*, const std::string& strText) {
    Line("channel", "state", GbkToDisplay(strText) + (nState ? " channel up" : " channel down"),
         nState ? kLogNotice : kLogWarning);
}

void CConsole::Note(const std::string& strWhere, const std::string& strWhat, const std::string& strText,
                    int nPriority) {
    Line(strWhere, strWhat, strText, nPriority);
}

int LogLevelByName(const std::string& strName) {
    static const std::pair<const char*, int> kLevels[] = {{"err", kLogErr},
                                                          {"warning", kLogWarning},
                                                          {"notice", kLogNotice},
                                                          {"info", kLogInfo},
                                                          {"debug", kLogDebug}};
    for (const auto& [name, level] : kLevels)
        if (strName == name)
            return level;
    return -1;
}

namespace {

// True when the stream is the journal's: systemd names it in JOURNAL_STREAM as DEVICE:INODE.
bool IsJournalStream(std::FILE* f) {
    const char* env = std::getenv("JOURNAL_STREAM");
    struct stat st {};
    if (!env || !f || fstat(fileno(f), &st) != 0)
        return false;
    unsigned long long dev = 0, ino = 0;
    return std::sscanf(env, "%llu:%llu", &dev, &ino) == 2 && dev == st.st_dev && ino == st.st_ino;
}

}  // namespace

CConsole::CConsole(std::FILE* pOut)
    : m_pOut(pOut), m_bJournal(IsJournalStream(pOut)), m_flusher([this] { FlushLoop(); }) {}

CConsole::~CConsole() {
    {
        std::lock_guard<std::mutex> lock(m_cs);
        m_bStop = true;
    }
    m_cv.notify_one();
    m_flusher.join();
    Flush();
}

const std::string& CConsole::Timestamp() {
    timeval tv{};
    gettimeofday(&tv, nullptr);
    if (tv.tv_sec != m_nStampSecond) {
        // The date and time change once a second; only the milliseconds change per line.
        tm local{};
        localtime_r(&tv.tv_sec, &local);
        char buf[40];
        const size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &local);
        m_strStamp.assign(buf, n);
        char zone[16];
        m_strZone.assign(zone, std::strftime(zone, sizeof zone, " %z", &local));
        m_nStampSecond = tv.tv_sec;
    }
    char ms[8];
    std::snprintf(ms, sizeof ms, ".%03d", static_cast<int>(tv.tv_usec / 1000));
    m_strStamp.resize(19);
    m_strStamp += ms;
    m_strStamp += m_strZone;
    return m_strStamp;
}

void CConsole::Line(const std::string& strWhere, const std::string& strWhat, const std::string& strText,
                    int nPriority) {
    if (nPriority > m_nLevel)
        return;
    // Padded as "%-10s  %-6s": where and direction words are short.
    const auto Pad = [](std::string& out, const std::string& s, size_t width) {
        out += s;
        if (s.size() < width)
            out.append(width - s.size(), ' ');
    };
    std::unique_lock<std::mutex> lock(m_cs);
    const bool bWasEmpty = m_strBuffer.empty();
    if (m_bJournal) {
        m_strBuffer += '<';
        m_strBuffer += static_cast<char>('0' + nPriority);
        m_strBuffer += '>';
    } else {
        m_strBuffer += Timestamp();
        m_strBuffer += "  ";
    }
    Pad(m_strBuffer, strWhere, 10);
    m_strBuffer += "  ";
    Pad(m_strBuffer, strWhat, 6);
    m_strBuffer += "  ";
    m_strBuffer += strText;
    m_strBuffer += '\n';
    if (m_strBuffer.size() >= kMaxBuffered)
        WriteOut(lock);
    else if (bWasEmpty)
        m_cv.notify_one();
}

void CConsole::WriteOut(std::unique_lock<std::mutex>&) {
    if (m_strBuffer.empty())
        return;
    std::fwrite(m_strBuffer.data(), 1, m_strBuffer.size(), m_pOut);
    std::fflush(m_pOut);
    m_strBuffer.clear();
}

void CConsole::Flush() {
    std::unique_lock<std::mutex> lock(m_cs);
    WriteOut(lock);
}

void CConsole::FlushLoop() {
    std::unique_lock<std::mutex> lock(m_cs);
    while (!m_bStop) {
        m_cv.wait(lock, [this] { return m_bStop || !m_strBuffer.empty(); });
        if (m_bStop)
            break;
        // Lines that come within the next kFlushMs go out with this one.
        m_cv.wait_for(lock, std::chrono::milliseconds(kFlushMs), [this] { return m_bStop; });
        WriteOut(lock);
    }
}
