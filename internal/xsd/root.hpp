// Sniffing a document's root element and the root's first child without
// parsing it whole: a small tokenizer that accepts any declared encoding
// and reads the bytes as they are. Internal to package xsd; declared here
// for its tests.
#pragma once

#include <string>
#include <string_view>

#include "internal/base/error.hpp"

namespace tesk::xsd {

struct RootInfo {
  std::string space;        // the root's namespace ("" when none)
  std::string local;        // the root's local name
  std::string first_child;  // local name of the next start element, "" if none could be read
  int line = 0;             // the line the reader stands on after the root's start tag
};

// Finds the root. Problems after the root's start tag are left to xmllint
// (the first child is then empty); before it, the error is the syntax
// error met, or "document has no root element" at a clean end.
base::Result<RootInfo> readRoot(std::string_view document);

}  // namespace tesk::xsd
