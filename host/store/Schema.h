// The store's schema, the same for both engines, versioned in `schema_version` and migrated in place.
#pragma once

#include "host/store/Sql.h"

namespace store {

constexpr int kSchemaVersion = 1;

// Creates the schema or brings it up to the current version; throws Error when the file is newer than
// this program or cannot be written.
void EnsureSchema(ISqlConn& conn, int64_t nowUtcMs);

}  // namespace store
