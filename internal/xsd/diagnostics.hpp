// Turning xmllint's standard error into violations. Internal to package
// xsd; declared here for its tests.
#pragma once

#include <string_view>
#include <vector>

#include "internal/xsd/xsd.hpp"

namespace tesk::xsd {

// Reads the "-:LINE: [element NAME: ]MESSAGE" lines of xmllint's output:
// warnings are dropped, DGI's namespace is removed from names and the
// signature namespace written "ds:", the element part at the start of the
// message is cut, and the refusal of a long X509SerialNumber as xs:integer
// is ignored (libxml2 refuses integers of 25 digits or more, and a
// certificate's serial in decimal is often that long). When no line has the
// expected form, the whole output (trimmed) is the one violation.
std::vector<Violation> parseDiagnostics(std::string_view stderr_text);

}  // namespace tesk::xsd
