// Shared by the tests of the checks: shows a Problem in failure messages.
#pragma once

#include <ostream>

#include "internal/cfe/problems.hpp"

namespace tesk::cfe {

inline void PrintTo(const Problem& p, std::ostream* os) { *os << "{" << p.field << ": " << p.message << "}"; }

}  // namespace tesk::cfe
