// Console lines: "<local date time.ms>  <where>  <direction>  <text>".
#include "apps/common/Console.h"

#include <iconv.h>
#include <sys/time.h>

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

std::string Timestamp() {
    timeval tv{};
    gettimeofday(&tv, nullptr);
    tm local{};
    localtime_r(&tv.tv_sec, &local);
    char buf[40];
    const size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &local);
    std::snprintf(buf + n, sizeof buf - n, ".%03d", static_cast<int>(tv.tv_usec / 1000));
    return buf;
}

}  // namespace

std::string GbkToDisplay(const std::string& strGbk) {
    std::string out;
    iconv_t cd = iconv_open("UTF-8", "GBK");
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
    if (cd != reinterpret_cast<iconv_t>(-1))
        iconv_close(cd);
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
    Line("channel", "state", GbkToDisplay(strText) + (nState ? " channel up" : " channel down"));
}

void CConsole::Note(const std::string& strWhere, const std::string& strWhat, const std::string& strText) {
    Line(strWhere, strWhat, strText);
}

void CConsole::Line(const std::string& strWhere, const std::string& strWhat, const std::string& strText) {
    std::lock_guard<std::mutex> lock(m_cs);
    std::fprintf(m_pOut, "%s  %-10s  %-6s  %s\n", Timestamp().c_str(), strWhere.c_str(), strWhat.c_str(),
                 strText.c_str());
    std::fflush(m_pOut);
}
