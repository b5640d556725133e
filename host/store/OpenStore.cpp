// Picks the engine from the store's name: "sqlite:PATH", a bare path, or a PostgreSQL URI.
#include "host/store/Sql.h"

namespace store {

namespace {

bool IsPostgres(const std::string& url) {
    return url.rfind("postgresql://", 0) == 0 || url.rfind("postgres://", 0) == 0;
}

}  // namespace

std::string DescribeUrl(const std::string& url) {
    if (!IsPostgres(url))
        return url.rfind("sqlite:", 0) == 0 ? url : "sqlite:" + url;
    // user:password@host -> user@host, and no password= parameter.
    std::string s = url;
    const size_t scheme = s.find("://") + 3;
    const size_t at = s.find('@', scheme), slash = s.find('/', scheme);
    // An @ after the first slash belongs to the path or the query, not to the user part.
    if (at != std::string::npos && (slash == std::string::npos || at < slash)) {
        const size_t colon = s.find(':', scheme);
        if (colon != std::string::npos && colon < at)
            s.erase(colon, at - colon);
    }
    for (size_t p; (p = s.find("password=")) != std::string::npos;) {
        const size_t end = s.find('&', p);
        // The & that follows goes too, so ?password=x&a=1 becomes ?a=1.
        s.erase(p, end == std::string::npos ? std::string::npos : end + 1 - p);
    }
    while (!s.empty() && (s.back() == '&' || s.back() == '?')) s.pop_back();
    return s;
}

std::string SqlitePath(const std::string& url) {
    if (IsPostgres(url))
        return {};
    return url.rfind("sqlite:", 0) == 0 ? url.substr(7) : url;
}

std::unique_ptr<IStore> OpenStore(const std::string& url, const StoreOptions& options) {
    if (url.empty())
        throw ConfigError("no store named");
    if (IsPostgres(url))
        return MakeSqlStore(OpenPostgres(url, options.passwordFile), options);
    const std::string path = SqlitePath(url);
    // "sqlite:" with nothing after it gives an empty path and stops here, before any file is
    // opened.
    if (path.empty())
        throw ConfigError("no file named in the store " + url);
    return MakeSqlStore(OpenSqlite(path), options);
}

std::unique_ptr<IStore> OpenStore(const std::string& url, const std::string& passwordFile) {
    StoreOptions options;
    options.passwordFile = passwordFile;
    return OpenStore(url, options);
}

}  // namespace store
