// The schema tree compiled into the program: DGI's schema files byte for
// byte, generated at build time from schemas/ (see CMakeLists.txt). Internal
// to package xsd.
#pragma once

#include <cstddef>
#include <string_view>

namespace tesk::xsd {

struct EmbeddedFile {
  std::string_view path;  // relative to the tree's root, "/" separated ("schemas/cfe-v1.44.2/CAE.xsd")
  std::string_view data;
};

// Sorted by path, so that every directory comes before what it holds.
extern const EmbeddedFile schemaFiles[];
extern const std::size_t schemaFilesCount;

}  // namespace tesk::xsd
