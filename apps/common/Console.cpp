// Console lines: "<local date time.ms>  <where>  <direction>  <text>".
#include "apps/common/Console.h"

#include <iconv.h>
#include <poll.h>
#include <pthread.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string_view>
#include <vector>

#include "host/AcqThread.h"

namespace {

void AppendEscaped(std::string& out, unsigned char b) {
    static const char kHex[] = "0123456789ABCDEF";
    out += "\\x";
    out += kHex[b >> 4];
    out += kHex[b & 0x0F];
}

// One GBK double-byte character as UTF-8 into buf; its length, or 0 when the pair is not a character.
size_t ConvertPair(iconv_t cd, const unsigned char* p, char (&buf)[8]) {
    char in[2] = {static_cast<char>(p[0]), static_cast<char>(p[1])};
    char* pIn = in;
    size_t nIn = 2;
    char* pOut = buf;
    size_t nOut = sizeof buf;
    iconv(cd, nullptr, nullptr, nullptr, nullptr);
    if (iconv(cd, &pIn, &nIn, &pOut, &nOut) == static_cast<size_t>(-1) || nIn != 0)
        return 0;
    const size_t n = sizeof buf - nOut;
    // C1 controls (U+0080..U+009F, UTF-8 C2 80..C2 9F) are not for the screen either.
    if (n == 2 && static_cast<unsigned char>(buf[0]) == 0xC2 && static_cast<unsigned char>(buf[1]) < 0xA0)
        return 0;
    return n;
}

// One GBK converter per thread, opened on first use and closed when the thread ends. What it made of each
// pair is kept, since a converter call costs far more than the table look-up.
class ThreadConverter {
public:
    ThreadConverter() : m_cd(iconv_open("UTF-8", "GBK")) {}
    ~ThreadConverter() {
        if (Ok())
            iconv_close(m_cd);
    }
    bool Ok() const { return m_cd != reinterpret_cast<iconv_t>(-1); }

    // Appends the UTF-8 of the pair at p (lead byte 0x81..0xFE); false when it is not a character.
    bool AppendPair(const unsigned char* p, std::string& out) {
        if (m_pairs.empty())
            m_pairs.assign(kLeads * 256, kUnknown);
        uint32_t& e = m_pairs[static_cast<size_t>(p[0] - 0x81) * 256 + p[1]];
        if (e == kUnknown) {
            char buf[8];
            const size_t n = ConvertPair(m_cd, p, buf);
            if (n > 3) {  // not a character of GBK's plane: shown, but not kept
                out.append(buf, n);
                return true;
            }
            e = n == 0 ? kNotChar : static_cast<uint32_t>(n) << 24;
            for (size_t i = 0; i < n; ++i)
                e |= static_cast<uint32_t>(static_cast<unsigned char>(buf[i])) << (8 * i);
        }
        if (e == kNotChar)
            return false;
        const char bytes[3] = {static_cast<char>(e), static_cast<char>(e >> 8), static_cast<char>(e >> 16)};
        out.append(bytes, e >> 24);
        return true;
    }

private:
    static constexpr size_t kLeads = 0xFE - 0x81 + 1;
    // Entries: the UTF-8 bytes low byte first, their count in the top byte.
    static constexpr uint32_t kUnknown = 0;
    static constexpr uint32_t kNotChar = 1;

    iconv_t m_cd;
    std::vector<uint32_t> m_pairs;
};

bool IsPrintableAscii(unsigned char b) {
    return b >= 0x20 && b < 0x7F;
}

// The end of the run of printable ASCII that starts at p[i], eight bytes at a time while they all are.
size_t PrintableRunEnd(const unsigned char* p, size_t i, size_t n) {
    constexpr uint64_t kOnes = 0x0101010101010101ULL;
    constexpr uint64_t kHigh = 0x8080808080808080ULL;
    for (; i + 8 <= n; i += 8) {
        uint64_t v;
        std::memcpy(&v, p + i, 8);
        // A byte below 0x20, or one of 0x7F and above (its high bit, or that of it plus one, is set).
        if ((((v - 0x20 * kOnes) & ~v) | v | (v + kOnes)) & kHigh)
            break;
    }
    while (i < n && IsPrintableAscii(p[i])) ++i;
    return i;
}

}  // namespace

void AppendGbkToDisplay(std::string& out, std::string_view gbk) {
    thread_local ThreadConverter t_converter;
    const bool bConvert = t_converter.Ok();
    const auto* p = reinterpret_cast<const unsigned char*>(gbk.data());
    const size_t n = gbk.size();
    for (size_t i = 0; i < n;) {
        const size_t run = PrintableRunEnd(p, i, n);
        out.append(gbk.data() + i, run - i);
        if (run == n)
            break;
        i = run;
        const unsigned char b = p[i];
        if (b >= 0x81 && b <= 0xFE && i + 1 < n && bConvert && t_converter.AppendPair(p + i, out)) {
            i += 2;
        } else {
            AppendEscaped(out, b);
            ++i;
        }
    }
}

std::string GbkToDisplay(const std::string& strGbk) {
    std::string out;
    out.reserve(strGbk.size() + strGbk.size() / 2);
    AppendGbkToDisplay(out, strGbk);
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
    Report(where, DirectionWord(nDir, m_bConfig), strText);
}

void CConsole::OnReportChState(const CVRXAcqThread&, int nState, CHisDB*, const std::string& strText) {
    Report("channel", "state", strText, nState ? kLogNotice : kLogWarning,
           nState ? " channel up" : " channel down");
}

void CConsole::Note(const std::string& strWhere, const std::string& strWhat, const std::string& strText,
                    int nPriority) {
    Line(strWhere, strWhat, strText, nPriority, false, "");
}

void CConsole::Report(const std::string& strWhere, const std::string& strWhat, const std::string& strGbk,
                      int nPriority, const char* pszSuffix) {
    Line(strWhere, strWhat, strGbk, nPriority, true, pszSuffix);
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
    m_cvRoom.notify_all();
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
        m_strStamp += ".000";
        m_nMsAt = n + 1;
        char zone[16];
        m_strStamp.append(zone, std::strftime(zone, sizeof zone, " %z", &local));
        m_nStampSecond = tv.tv_sec;
    }
    const int ms = static_cast<int>(tv.tv_usec / 1000);
    m_strStamp[m_nMsAt] = static_cast<char>('0' + ms / 100);
    m_strStamp[m_nMsAt + 1] = static_cast<char>('0' + ms / 10 % 10);
    m_strStamp[m_nMsAt + 2] = static_cast<char>('0' + ms % 10);
    return m_strStamp;
}

void CConsole::Line(const std::string& strWhere, const std::string& strWhat, const std::string& strText,
                    int nPriority, bool bGbk, const char* pszSuffix) {
    if (nPriority > m_nLevel)
        return;
    // Padded as "%-10s  %-6s": where and direction words are short.
    const auto Pad = [](std::string& out, const std::string& s, size_t width) {
        out += s;
        if (s.size() < width)
            out.append(width - s.size(), ' ');
    };
    std::unique_lock<std::mutex> lock(m_cs);
    if (m_strBuffer.size() >= kMaxBacklog && !m_bStop)
        m_cvRoom.wait(lock, [this] { return m_bStop || m_strBuffer.size() < kMaxBacklog; });
    const size_t before = m_strBuffer.size();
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
    if (bGbk)
        AppendGbkToDisplay(m_strBuffer, strText);
    else
        m_strBuffer += strText;
    m_strBuffer += pszSuffix;
    m_strBuffer += '\n';
    if (m_bStop) {
        // The writer has ended: a line reported while the console closes is written here.
        lock.unlock();
        Flush();
    } else if (before == 0 || (before < kMaxBuffered && m_strBuffer.size() >= kMaxBuffered)) {
        m_cv.notify_one();
    }
}

void CConsole::WriteAll(const std::string& strText) {
    // Whatever went through the stream's own buffer goes first.
    std::fflush(m_pOut);
    const int fd = fileno(m_pOut);
    size_t nDone = 0;
    while (nDone < strText.size()) {
        const ssize_t w = ::write(fd, strText.data() + nDone, strText.size() - nDone);
        if (w > 0) {
            nDone += static_cast<size_t>(w);
        } else if (w < 0 && errno == EINTR) {
            continue;
        } else if (w < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            pollfd p{fd, POLLOUT, 0};
            ::poll(&p, 1, -1);
        } else {
            return;  // a closed or broken console: nothing more can be shown
        }
    }
}

void CConsole::Flush() {
    std::lock_guard<std::mutex> write(m_csWrite);
    {
        std::lock_guard<std::mutex> lock(m_cs);
        if (m_strBuffer.empty())
            return;
        m_strWriting.swap(m_strBuffer);
    }
    m_cvRoom.notify_all();
    WriteAll(m_strWriting);
    m_strWriting.clear();
}

void CConsole::FlushLoop() {
    pthread_setname_np(pthread_self(), "console");
    std::unique_lock<std::mutex> lock(m_cs);
    while (!m_bStop) {
        m_cv.wait(lock, [this] { return m_bStop || !m_strBuffer.empty(); });
        if (m_bStop)
            break;
        // Lines that come within the next kFlushMs go out with this one, unless there are many already.
        m_cv.wait_for(lock, std::chrono::milliseconds(kFlushMs),
                      [this] { return m_bStop || m_strBuffer.size() >= kMaxBuffered; });
        lock.unlock();
        Flush();
        lock.lock();
    }
}
