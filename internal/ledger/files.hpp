// Helpers of the ledger's file handling shared by its source files: Go-style
// texts of operating-system failures, the refusal of an unknown environment
// and the joining of a directory and a file name.
#pragma once

#include <string>
#include <string_view>

#include "internal/base/error.hpp"

namespace tesk::ledger {

// "<op> <path>: <reason>", the reason as the system states it in lower case
// ("open /x/y.sqlite: file exists").
base::Error osError(std::string_view op, const std::string& path, int err);

// The refusal of an environment that is not one of DGI's two.
base::Error unknownEnvironment(std::string_view environment);

// `dir` and `name` joined with one "/" and cleaned ("a/./b" is "a/b"); just
// `name` when dir is empty.
std::string joinPath(std::string_view dir, std::string_view name);

}  // namespace tesk::ledger
