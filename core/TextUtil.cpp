// Text helpers shared by the whole module.
#include "core/TextUtil.h"

#include <climits>
#include <cstdio>
#include <cstring>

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

// Appends v in decimal (or upper/lower hexadecimal), left-padded to nWidth with zeros or spaces.
void AppendNumber(std::string& out, unsigned long long v, bool bNegative, int nBase, bool bUpper, int nWidth,
                  bool bZero) {
    char digits[24];
    char* pEnd = digits + sizeof digits;
    char* pAt = pEnd;
    const char* pDigits = bUpper ? "0123456789ABCDEF" : "0123456789abcdef";
    do {
        *--pAt = pDigits[v % static_cast<unsigned>(nBase)];
        v /= static_cast<unsigned>(nBase);
    } while (v != 0);
    const int n = static_cast<int>(pEnd - pAt);
    const int nLength = n + (bNegative ? 1 : 0);
    if (bZero) {
        if (bNegative)
            out += '-';
        if (nWidth > nLength)
            out.append(static_cast<size_t>(nWidth - nLength), '0');
    } else {
        if (nWidth > nLength)
            out.append(static_cast<size_t>(nWidth - nLength), ' ');
        if (bNegative)
            out += '-';
    }
    out.append(pAt, static_cast<size_t>(n));
}

// The conversions the module's texts use (%d %u %x %X %s %c %%, a zero flag and a width), printed without
// the stdio machinery. False for anything else: the caller then prints the whole text with vsnprintf.
bool FormatSimple(std::string& out, const char* p, va_list args) {
    for (; *p; ++p) {
        if (*p != '%') {
            const char* q = p;
            while (q[1] && q[1] != '%') ++q;
            out.append(p, static_cast<size_t>(q - p + 1));
            p = q;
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
        switch (*p) {
            case 'd': {
                const long long v = va_arg(args, int);
                AppendNumber(out, static_cast<unsigned long long>(v < 0 ? -v : v), v < 0, 10, false, nWidth,
                             bZero);
                break;
            }
            case 'u':
                AppendNumber(out, va_arg(args, unsigned), false, 10, false, nWidth, bZero);
                break;
            case 'x':
            case 'X':
                AppendNumber(out, va_arg(args, unsigned), false, 16, *p == 'X', nWidth, bZero);
                break;
            case 's': {
                if (bZero)
                    return false;
                const char* s = va_arg(args, const char*);
                const size_t n = std::strlen(s ? s : "(null)");
                if (nWidth > 0 && static_cast<size_t>(nWidth) > n)
                    out.append(static_cast<size_t>(nWidth) - n, ' ');
                out.append(s ? s : "(null)", n);
                break;
            }
            case 'c':
                if (bZero || nWidth > 1)
                    return false;
                out += static_cast<char>(va_arg(args, int));
                break;
            case '%':
                if (bZero || nWidth > 0)
                    return false;
                out += '%';
                break;
            default:
                return false;
        }
    }
    return true;
}

}  // namespace

std::string FormatText(const char* pszFormat, ...) {
    std::string out;
    out.reserve(std::strlen(pszFormat) + 32);
    va_list args;
    va_start(args, pszFormat);
    va_list copy;
    va_copy(copy, args);
    const bool bSimple = FormatSimple(out, pszFormat, args);
    va_end(args);
    if (!bSimple) {
        // One pass into a stack buffer; only a longer text is printed a second time, into its string.
        char buf[512];
        va_list again;
        va_copy(again, copy);
        const int n = std::vsnprintf(buf, sizeof buf, pszFormat, copy);
        out.clear();
        if (n > 0 && static_cast<size_t>(n) < sizeof buf) {
            out.assign(buf, static_cast<size_t>(n));
        } else if (n > 0) {
            out.resize(static_cast<size_t>(n));
            std::vsnprintf(out.data(), out.size() + 1, pszFormat, again);
        }
        va_end(again);
    }
    va_end(copy);
    return out;
}
