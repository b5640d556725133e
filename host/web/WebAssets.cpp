// Looks up the page's built-in files and names their type and the headers they are served with.
#include "host/web/WebAssets.h"

namespace web {
namespace {

std::string MimeOf(std::string_view path) {
    auto ends = [&](std::string_view s) {
        return path.size() >= s.size() && path.substr(path.size() - s.size()) == s;
    };
    if (ends(".html"))
        return "text/html; charset=utf-8";
    if (ends(".js"))
        return "text/javascript; charset=utf-8";
    if (ends(".css"))
        return "text/css; charset=utf-8";
    if (ends(".png"))
        return "image/png";
    if (ends(".svg"))
        return "image/svg+xml";
    return "application/octet-stream";
}

}  // namespace

std::optional<PageFile> FindPageFile(std::string_view path) {
    if (path == "/")
        path = "/index.html";
    for (size_t i = 0; i < kEmbeddedFileCount; ++i) {
        const EmbeddedFile& f = kEmbeddedFiles[i];
        if (path != f.path)
            continue;
        PageFile p;
        p.body = std::string_view(reinterpret_cast<const char*>(f.data), f.size);
        p.mime = MimeOf(path);
        // The chart library sets element styles, hence style-src 'unsafe-inline'; scripts come only from
        // here.
        p.headers = {
            {"Content-Security-Policy",
             "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' "
             "data: blob:; connect-src 'self'; frame-ancestors 'none'; base-uri 'none'; form-action 'self'"},
            {"X-Content-Type-Options", "nosniff"},
            {"X-Frame-Options", "DENY"},
            {"Referrer-Policy", "no-referrer"},
            {"Cache-Control", "no-cache"}};
        return p;
    }
    return std::nullopt;
}

}  // namespace web
