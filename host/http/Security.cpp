// Request checks of the control API.
#include "host/http/Security.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cctype>
#include <charconv>

namespace http {
namespace {

std::string Lower(std::string_view s) {
    std::string out(s);
    // The parameter is unsigned char because tolower is undefined for negative values, which plain
    // char can give for bytes from 0x80 up.
    std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
    return out;
}

std::string_view Trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

// Splits "name:port" or "[v6]:port"; the port part may be absent.
bool SplitHostPort(std::string_view text, std::string_view& host, std::string_view& port) {
    // For "[::1]:8651" the bracket closes at index 4, so host becomes "::1" and port "8651". After
    // the bracket only a colon or the end may follow.
    if (!text.empty() && text.front() == '[') {
        const size_t close = text.find(']');
        if (close == std::string_view::npos)
            return false;
        host = text.substr(1, close - 1);
        std::string_view rest = text.substr(close + 1);
        if (rest.empty()) {
            port = {};
            return true;
        }
        if (rest.front() != ':')
            return false;
        port = rest.substr(1);
        return true;
    }
    // First and last colon must be the same one. Without any colon, substr up to npos takes the
    // whole text as host.
    const size_t colon = text.rfind(':');
    if (colon != std::string_view::npos && text.find(':') != colon)
        return false;  // a bare IPv6 address needs brackets
    host = text.substr(0, colon);
    port = colon == std::string_view::npos ? std::string_view{} : text.substr(colon + 1);
    return true;
}

bool ValidPort(std::string_view port, int& out) {
    if (port.empty() || port.size() > 5)
        return false;
    auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), out);
    // The end pointer must reach the end of the text, so "80a" fails, and the lower bound is
    // needed because from_chars accepts a minus sign. Port 0 passes; Start takes it as a request
    // for any free port.
    return ec == std::errc() && end == port.data() + port.size() && out >= 0 && out <= 65535;
}

bool NameChars(std::string_view host) {
    return !host.empty() && std::all_of(host.begin(), host.end(), [](unsigned char c) {
        return std::isalnum(c) || c == '-' || c == '.' || c == ':' || c == '_';
    });
}

}  // namespace

std::optional<ListenAddress> ParseListen(std::string_view text) {
    std::string_view host, port;
    ListenAddress a;
    // Unlike in a Host header the port is required here, as ValidPort refuses an empty one.
    if (!SplitHostPort(text, host, port) || !NameChars(host) || !ValidPort(port, a.port))
        return std::nullopt;
    a.host = std::string(host);
    return a;
}

bool IsLoopbackName(std::string_view host) {
    const std::string h = Lower(host);
    if (h == "localhost")
        return true;
    in_addr v4{};
    // Only a literal address is recognised; names are not resolved. Any 127.x.y.z counts, by its
    // top byte in host order.
    if (inet_pton(AF_INET, h.c_str(), &v4) == 1)
        return (ntohl(v4.s_addr) >> 24) == 127;
    in6_addr v6{};
    if (inet_pton(AF_INET6, h.c_str(), &v6) == 1)
        return IN6_IS_ADDR_LOOPBACK(&v6);
    return false;
}

std::string HostHeaderName(std::string_view hostHeader) {
    std::string_view host, port;
    int n = 0;
    hostHeader = Trim(hostHeader);
    // The port may be absent, but a colon with nothing after it ("localhost:") counts as
    // malformed.
    if (!SplitHostPort(hostHeader, host, port) || !NameChars(host) ||
        (!port.empty() && !ValidPort(port, n)) ||
        (port.empty() && !hostHeader.empty() && hostHeader.back() == ':'))
        return {};
    return Lower(host);
}

bool HostAllowed(std::string_view hostHeader, const std::vector<std::string>& allowedHosts) {
    const std::string name = HostHeaderName(hostHeader);
    // Tested before the list, so an empty entry among the allowed names cannot match a malformed
    // header.
    if (name.empty())
        return false;
    if (IsLoopbackName(name))
        return true;
    return std::any_of(allowedHosts.begin(), allowedHosts.end(),
                       [&](const std::string& a) { return Lower(a) == name; });
}

std::string BearerToken(std::string_view authorization) {
    authorization = Trim(authorization);
    // The scheme is compared without case and the token keeps its own. "Bearer" alone is shorter
    // than seven characters after trimming and gives no token.
    if (authorization.size() < 7 || Lower(authorization.substr(0, 7)) != "bearer ")
        return {};
    return std::string(Trim(authorization.substr(7)));
}

bool SameToken(std::string_view given, std::string_view expected) {
    // Needed twice over: an empty given token would otherwise match an empty expected one, and the
    // modulo below would divide by zero.
    if (expected.empty())
        return false;
    // A difference in length is noted but does not stop the loop, which runs over all of the given
    // text. The modulo keeps the index in range when that is the longer one.
    unsigned diff = given.size() != expected.size();
    for (size_t i = 0; i < given.size(); ++i)
        diff |=
            static_cast<unsigned char>(given[i]) ^ static_cast<unsigned char>(expected[i % expected.size()]);
    return diff == 0;
}

bool IsJsonContentType(std::string_view contentType) {
    const size_t semi = contentType.find(';');
    return Lower(Trim(contentType.substr(0, semi))) == "application/json";
}

bool IsOwnOrigin(std::string_view origin, std::string_view hostHeader) {
    const std::string host = Lower(Trim(hostHeader));
    return !host.empty() && Lower(Trim(origin)) == "http://" + host;
}

}  // namespace http
