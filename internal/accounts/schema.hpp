// The master database's file format: the scripts of its schema versions,
// applied in order by the migration when the file is opened, with foreign
// keys off and a check after each version that no row refers to a missing
// one. A version's script never changes once files may carry it; a new need
// becomes a new version.
#pragma once

#include <string_view>
#include <vector>

#include "internal/sys/sqlite.hpp"

namespace tesk::accounts {

// The schema version this program writes and reads.
inline constexpr int SchemaVersion = 4;

// The scripts, index = version: entry 0 is empty, entry v brings a file
// from version v-1 to v.
const std::vector<std::string_view>& schemaScripts();

// The schema as the migrator takes it: named "accounts database", with the
// master database's identity; an empty file is new only to Create.
const sys::Schema& schema();

}  // namespace tesk::accounts
