// Helpers of the ledger's file handling shared by its source files: the
// refusal of an unknown environment and the joining of a directory and a
// file name. Failures of the file system read as package sys words them.
#pragma once

#include <string>
#include <string_view>

#include "internal/base/error.hpp"

namespace tesk::ledger {

// The refusal of an environment that is not one of DGI's two.
base::Error unknownEnvironment(std::string_view environment);

// `dir` and `name` joined with one "/" and cleaned ("a/./b" is "a/b"); just
// `name` when dir is empty.
std::string joinPath(std::string_view dir, std::string_view name);

}  // namespace tesk::ledger
