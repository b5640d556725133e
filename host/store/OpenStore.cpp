// Picks the engine from the store's name: "sqlite:PATH", a bare path, or a PostgreSQL URI.
#include <fstream>

#include "host/store/Sql.h"

namespace store {

std::unique_ptr<IStore> OpenStore(const std::string& url, const StoreOptions& options) {
    auto starts = [&url](const char* p) { return url.rfind(p, 0) == 0; };
    if (url.empty())
        throw Error("no store named");
    if (starts("postgresql://") || starts("postgres://"))
        return MakeSqlStore(OpenPostgres(url, options.passwordFile), options);
    std::string path = starts("sqlite:") ? url.substr(7) : url;
    if (path.empty())
        throw Error("no file named in the store " + url);
    return MakeSqlStore(OpenSqlite(path), options);
}

std::unique_ptr<IStore> OpenStore(const std::string& url, const std::string& passwordFile) {
    StoreOptions options;
    options.passwordFile = passwordFile;
    return OpenStore(url, options);
}

}  // namespace store
