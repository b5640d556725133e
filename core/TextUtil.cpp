// Text helpers shared by the whole module.
#include "core/TextUtil.h"

#include <charconv>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "platform/HexPairs.h"

int ReadDecimal(const char* p, size_t n) {
    size_t i = 0;
    while (i < n &&
           (p[i] == ' ' || p[i] == '\t' || p[i] == '\n' || p[i] == '\r' || p[i] == '\v' || p[i] == '\f'))
        ++i;
    bool negative = false;
    if (i < n && (p[i] == '+' || p[i] == '-')) {
        negative = p[i] == '-';
        ++i;
    }
    long long value = 0;
    for (; i < n && p[i] >= '0' && p[i] <= '9'; ++i) {
        if (value <= static_cast<long long>(INT_MAX) + 1)
            value = value * 10 + (p[i] - '0');
    }
    if (negative)
        value = -value;
    if (value > INT_MAX)
        return INT_MAX;
    if (value < INT_MIN)
        return INT_MIN;
    return static_cast<int>(value);
}

std::string ToUpperAscii(std::string s) {
    for (char& c : s) {
        if (c >= 'a' && c <= 'z')
            c = static_cast<char>(c - 'a' + 'A');
    }
    return s;
}

namespace {

// A text printed in place into a fixed buffer; a Put that would pass its end fails and changes nothing.
class CTextBuf {
public:
    CTextBuf(char* pBuf, size_t nCapacity) : m_pBuf(pBuf), m_nCapacity(nCapacity) {}
    bool Put(const char* p, size_t n) {
        if (n > m_nCapacity - m_nSize)
            return false;
        std::memcpy(m_pBuf + m_nSize, p, n);
        m_nSize += n;
        return true;
    }
    bool Fill(char c, size_t n) {
        if (n == 0)
            return true;
        if (n > m_nCapacity - m_nSize)
            return false;
        std::memset(m_pBuf + m_nSize, c, n);
        m_nSize += n;
        return true;
    }
    size_t Size() const { return m_nSize; }

private:
    char* m_pBuf;
    size_t m_nCapacity;
    size_t m_nSize = 0;
};

// Puts v in decimal (or upper/lower hexadecimal), left-padded to nWidth with zeros or spaces.
bool PutNumber(CTextBuf& out, uint32_t v, bool bNegative, int nBase, bool bUpper, int nWidth, bool bZero) {
    char digits[16];
    const size_t n =
        static_cast<size_t>(std::to_chars(digits, digits + sizeof digits, v, nBase).ptr - digits);
    if (bUpper) {
        for (size_t i = 0; i < n; ++i) {
            if (digits[i] >= 'a')
                digits[i] = static_cast<char>(digits[i] - 'a' + 'A');
        }
    }
    const size_t nLength = n + (bNegative ? 1 : 0);
    if (nWidth <= 0 || static_cast<size_t>(nWidth) <= nLength)
        return (!bNegative || out.Put("-", 1)) && out.Put(digits, n);
    const size_t nPad = static_cast<size_t>(nWidth) - nLength;
    if (bZero)
        return (!bNegative || out.Put("-", 1)) && out.Fill('0', nPad) && out.Put(digits, n);
    return out.Fill(' ', nPad) && (!bNegative || out.Put("-", 1)) && out.Put(digits, n);
}

// The conversions the module's texts use (%d %u %x %X %s %c %%, a zero flag and a width), printed without
// the stdio machinery. False for anything else, or when the text outgrows the buffer: the caller then prints
// the whole text with vsnprintf.
bool FormatSimple(CTextBuf& out, const char* p, va_list args) {
    while (*p) {
        if (*p != '%') {
            const char* q = std::strchr(p, '%');
            const size_t n = q ? static_cast<size_t>(q - p) : std::strlen(p);
            if (!out.Put(p, n))
                return false;
            p += n;
            continue;
        }
        ++p;
        bool bZero = false;
        if (*p == '0') {
            bZero = true;
            ++p;
        }
        int nWidth = 0;
        while (*p >= '0' && *p <= '9') nWidth = nWidth * 10 + (*p++ - '0');
        bool bOk = true;
        switch (*p) {
            case 'd': {
                const int v = va_arg(args, int);
                // The magnitude of INT_MIN does not fit an int; it does fit the unsigned.
                const uint32_t magnitude = v < 0 ? 0u - static_cast<uint32_t>(v) : static_cast<uint32_t>(v);
                bOk = PutNumber(out, magnitude, v < 0, 10, false, nWidth, bZero);
                break;
            }
            case 'u':
                bOk = PutNumber(out, va_arg(args, unsigned), false, 10, false, nWidth, bZero);
                break;
            case 'x':
            case 'X':
                bOk = PutNumber(out, va_arg(args, unsigned), false, 16, *p == 'X', nWidth, bZero);
                break;
            case 's': {
                if (bZero)
                    return false;
                const char* s = va_arg(args, const char*);
                if (!s)
                    s = "(null)";
                const size_t n = std::strlen(s);
                bOk = out.Fill(' ', nWidth > 0 && static_cast<size_t>(nWidth) > n
                                        ? static_cast<size_t>(nWidth) - n
                                        : 0) &&
                      out.Put(s, n);
                break;
            }
            case 'c': {
                if (bZero || nWidth > 1)
                    return false;
                const char c = static_cast<char>(va_arg(args, int));
                bOk = out.Put(&c, 1);
                break;
            }
            case '%':
                if (bZero || nWidth > 0)
                    return false;
                bOk = out.Put("%", 1);
                break;
            default:
                return false;
        }
        if (!bOk)
            return false;
        ++p;
    }
    return true;
}

}  // namespace

namespace {

// Prints into `out`, replacing its text. The module's own conversions go into a stack buffer and are copied
// once; anything else, or a longer text, is printed by vsnprintf.
void FormatInto(std::string& out, const char* pszFormat, va_list args) {
    char buf[512];
    CTextBuf text(buf, sizeof buf);
    va_list copy;
    va_copy(copy, args);
    if (FormatSimple(text, pszFormat, args)) {
        out.assign(buf, text.Size());
    } else {
        // Only a text longer than the buffer is printed a second time, into its string.
        va_list again;
        va_copy(again, copy);
        const int n = std::vsnprintf(buf, sizeof buf, pszFormat, copy);
        if (n > 0 && static_cast<size_t>(n) < sizeof buf) {
            out.assign(buf, static_cast<size_t>(n));
        } else if (n > 0) {
            out.resize(static_cast<size_t>(n));
            std::vsnprintf(out.data(), out.size() + 1, pszFormat, again);
        } else {
            out.clear();
        }
        va_end(again);
    }
    va_end(copy);
}

}  // namespace

std::string FormatText(const char* pszFormat, ...) {
    std::string out;
    va_list args;
    va_start(args, pszFormat);
    FormatInto(out, pszFormat, args);
    va_end(args);
    return out;
}

const std::string& FormatTextInto(std::string& out, const char* pszFormat, ...) {
    va_list args;
    va_start(args, pszFormat);
    FormatInto(out, pszFormat, args);
    va_end(args);
    return out;
}

void AppendHex(std::string& out, const unsigned char* p, int n) {
    if (!p || n <= 0)
        return;
    const size_t at = out.size();
    out.resize(at + 2 * static_cast<size_t>(n));
    char* q = out.data() + at;
    for (int i = 0; i < n; ++i, q += 2) std::memcpy(q, kHexPairs.pairs[p[i]], 2);
}
