#include "internal/xsd/diagnostics.hpp"

#include <re2/re2.h>

#include <charconv>
#include <string>

#include "internal/base/text.hpp"

namespace tesk::xsd {
namespace {

constexpr std::string_view dsigNamespace = "http://www.w3.org/2000/09/xmldsig#";

// xmllint's output may hold any bytes; Latin-1 mode lets every pattern see
// them one by one (all the classes below are ASCII).
RE2::Options bytesOptions() {
  RE2::Options o;
  o.set_encoding(RE2::Options::EncodingLatin1);
  o.set_log_errors(false);
  return o;
}

const RE2& diagnosticLine() {
  static const RE2 re(R"(^-:(\d+): (?:element ([^:\s]+): )?(.*)$)", bytesOptions());
  return re;
}
const RE2& category() {
  static const RE2 re(R"(^([A-Za-z ]*(error|warning) : ))", bytesOptions());
  return re;
}
const RE2& messageElement() {
  static const RE2 re(R"(^Element '(?:ds:)?([^':\s]+)': )", bytesOptions());
  return re;
}
const RE2& longSerial() {
  static const RE2 re(R"(^'[0-9]{25,}' is not a valid value of the atomic type 'xs:integer'\.$)",
                      bytesOptions());
  return re;
}

// "{DGI}Name" reads "Name" and "{dsig}Name" reads "ds:Name".
std::string plainNames(std::string_view s) {
  static const std::string dgi = "{" + std::string(DGINamespace) + "}";
  static const std::string dsig = "{" + std::string(dsigNamespace) + "}";
  std::string out;
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    if (s.compare(i, dgi.size(), dgi) == 0) {
      i += dgi.size();
    } else if (s.compare(i, dsig.size(), dsig) == 0) {
      out += "ds:";
      i += dsig.size();
    } else {
      out += s[i++];
    }
  }
  return out;
}

void cutPrefix(std::string& s, const std::string& prefix) {
  if (base::HasPrefix(s, prefix)) s.erase(0, prefix.size());
}

}  // namespace

std::vector<Violation> parseDiagnostics(std::string_view stderr_text) {
  std::vector<Violation> out;
  bool understood = false;
  for (std::string_view line : base::Split(stderr_text, "\n")) {
    while (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    std::string number, element, message;
    if (!RE2::FullMatch(line, diagnosticLine(), &number, &element, &message)) continue;

    std::string prefix, kind;
    if (RE2::PartialMatch(message, category(), &prefix, &kind)) {
      if (kind == "warning") {
        understood = true;
        continue;
      }
      message.erase(0, prefix.size());
    }

    int line_no = 0;
    if (std::from_chars(number.data(), number.data() + number.size(), line_no).ec != std::errc{}) {
      line_no = 0;
    }
    element = plainNames(element);
    message = plainNames(message);
    if (element.empty()) RE2::PartialMatch(message, messageElement(), &element);
    cutPrefix(message, "Element '" + element + "': ");
    cutPrefix(message, "Element 'ds:" + element + "': ");

    understood = true;
    if (element == "X509SerialNumber" && RE2::FullMatch(message, longSerial())) continue;
    out.push_back({line_no, std::move(element), std::move(message)});
  }
  if (!understood) out.push_back({0, "", std::string(base::TrimSpace(stderr_text))});
  return out;
}

}  // namespace tesk::xsd
