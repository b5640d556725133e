// The operator's page as the host serves it: its files and the chart library, built into the program.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace web {

struct EmbeddedFile {
    const char* path;  // as requested, e.g. "/app.js"
    const unsigned char* data;
    size_t size;
};
extern const EmbeddedFile kEmbeddedFiles[];
extern const size_t kEmbeddedFileCount;

struct PageFile {
    std::string_view body;
    std::string mime;
    // Headers that keep the page to itself: no scripts or frames from elsewhere, no sniffing, no referrer.
    std::vector<std::pair<std::string, std::string>> headers;
};

// The file for a request path ("/" is the page itself); empty when there is none.
std::optional<PageFile> FindPageFile(std::string_view path);

}  // namespace web
