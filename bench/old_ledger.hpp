// A ledger file as an older program left it, for the benchmarks of the
// migrations that bring such a file to the current schema.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "internal/base/error.hpp"
#include "internal/sys/sqlite.hpp"

namespace tesk::bench {

// Makes the file `path` at schema `version` holding one CAE of e-Facturas
// 000,000 and the first `count` of them, signed on `day`
// (AAAA-MM-DD) at 15:00 UTC, must-send, CFE n holding `xml(n)`; `more`, when
// given, adds rows in the same transaction. Aborts on any failure.
void MakeOldLedger(const std::string& path, int version, int count, std::string_view day,
                   const std::function<std::string(int)>& xml,
                   const std::function<base::Status(sys::Tx&)>& more = {});

}  // namespace tesk::bench
