// The checks every request passes before any route: who it names as host, its token, where a POST comes
// from and what it carries. Pure functions over header texts.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace http {

struct ListenAddress {
    std::string host;  // without brackets for IPv6
    int port = 0;
};
// "127.0.0.1:8651", "[::1]:8651", "0.0.0.0:8651", "localhost:8651"; nullopt when malformed.
std::optional<ListenAddress> ParseListen(std::string_view text);

// 127.0.0.0/8, ::1 and localhost.
bool IsLoopbackName(std::string_view host);

// The name part of a Host header, lower case, without port or brackets; empty when malformed.
std::string HostHeaderName(std::string_view hostHeader);
// A loopback name or one of the configured names (compared without case).
bool HostAllowed(std::string_view hostHeader, const std::vector<std::string>& allowedHosts);

// The token of "Authorization: Bearer TOKEN", empty when there is none.
std::string BearerToken(std::string_view authorization);
// Compares in time that depends only on the length of what was given, not on where it differs.
bool SameToken(std::string_view given, std::string_view expected);

// "application/json", with parameters such as a charset allowed.
bool IsJsonContentType(std::string_view contentType);
// The page's own origin is "http://" followed by the Host the browser asked for.
bool IsOwnOrigin(std::string_view origin, std::string_view hostHeader);

}  // namespace http
