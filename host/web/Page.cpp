// The built-in page files handed to the API server.
#include "host/web/Page.h"

#include "host/web/WebAssets.h"

namespace web {

http::PageFn PageLookup() {
    return [](const std::string& path) -> std::optional<http::PageFile> {
        auto f = FindPageFile(path);
        if (!f)
            return std::nullopt;
        return http::PageFile{std::string(f->body), f->mime, f->headers};
    };
}

}  // namespace web
