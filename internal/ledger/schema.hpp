// The ledger's file format: the scripts of its schema versions, applied in
// order by the migration when a ledger is opened for writing, and the fills
// that run after some of them. A version's script never changes once files
// may carry it; a new need becomes a new version.
#pragma once

#include <string_view>
#include <vector>

#include "internal/base/context.hpp"
#include "internal/base/error.hpp"
#include "internal/sys/sqlite.hpp"

namespace tesk::ledger {

// The schema version this program writes and reads.
inline constexpr int SchemaVersion = 30;

// The scripts, index = version: entry 0 is empty, entry v brings a file
// from version v-1 to v.
const std::vector<std::string_view>& schemaScripts();

// The schema as the migrator takes it: named "ledger", with the fills.
const sys::Schema& schema();

// The fill of version 24: the receptors' name keys made again from the
// stored names, now that the key skips combining marks; a key that does
// not change is not written.
base::Status rekeyReceptorNames(const base::Context& ctx, sys::Tx& tx);

}  // namespace tesk::ledger
