/*
 * Builds each name list once, as a function-local static on its first call, and checks a name by
 * exact comparison with the two constants, so "Testing" or "testing " is refused.
 */
#include "internal/dgienv/dgienv.hpp"

namespace tesk::dgienv {

const std::vector<std::string>& All() {
  static const std::vector<std::string> names = {std::string(Testing), std::string(Production)};
  return names;
}

const std::vector<std::string>& Receiving() {
  static const std::vector<std::string> names = {std::string(Production), std::string(Testing)};
  return names;
}

bool Valid(std::string_view name) { return name == Testing || name == Production; }

}  // namespace tesk::dgienv
