// Text helpers shared by the whole module: lenient decimal conversion, upper-casing, printf into a string.
#pragma once

#include <charconv>
#include <cstdarg>
#include <cstddef>
#include <string>
#include <string_view>

// Skips leading white space, takes an optional sign, reads digits up to the first other character.
// No digits give 0; a value beyond int saturates.
int ReadDecimal(const char* p, size_t n);
inline int ReadDecimal(const std::string& s) {
    return ReadDecimal(s.data(), s.size());
}
inline int ReadDecimal(const unsigned char* p, size_t n) {
    return ReadDecimal(reinterpret_cast<const char*>(p), n);
}

// ASCII upper-casing; bytes above 0x7F (GBK) are left alone.
std::string ToUpperAscii(std::string s);

// printf into a std::string.
std::string FormatText(const char* pszFormat, ...) __attribute__((format(printf, 1, 2)));
// The same into a text the caller keeps, so that a line formatted for every message reuses its storage.
const std::string& FormatTextInto(std::string& out, const char* pszFormat, ...)
    __attribute__((format(printf, 2, 3)));

// Appends each byte as two upper-case hexadecimal digits.
void AppendHex(std::string& out, const unsigned char* p, int n);

// A number in decimal, printed on the stack.
class CDecimalText {
public:
    explicit CDecimalText(long long v)
        : m_n(static_cast<size_t>(std::to_chars(m_buf, m_buf + sizeof m_buf, v).ptr - m_buf)) {}
    std::string_view View() const { return {m_buf, m_n}; }

private:
    char m_buf[24];
    size_t m_n;
};

// Replaces `out` with the pieces one after another, numbers in decimal: the lines made for every message,
// without a format to parse.
inline void AppendPiece(std::string& out, std::string_view s) {
    out.append(s);
}
inline void AppendPiece(std::string& out, int v) {
    out.append(CDecimalText(v).View());
}
template <typename... TPieces>
const std::string& AssignPieces(std::string& out, const TPieces&... pieces) {
    out.clear();
    (AppendPiece(out, pieces), ...);
    return out;
}
