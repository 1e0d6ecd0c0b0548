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

// Whether `line` is xmllint's refusal of a long X509SerialNumber exactly as
// it writes it, "-:N: element X509SerialNumber: Schemas validity error :
// Element '{dsig}X509SerialNumber': '<25 digits or more>' is not a valid
// value of the atomic type 'xs:integer'." (the element's name also plain,
// with "ds:" or in DGI's namespace): the one line the patterns below would
// read and then drop, told apart with plain comparisons. Any other line,
// whatever it says, goes through the patterns.
bool toleratedSerial(std::string_view line) {
  constexpr std::string_view tail = "' is not a valid value of the atomic type 'xs:integer'.";
  if (!line.ends_with(tail)) return false;
  line.remove_suffix(tail.size());
  auto digits = [&](size_t least) {
    size_t n = 0;
    while (n < line.size() && line[n] >= '0' && line[n] <= '9') ++n;
    line.remove_prefix(n);
    return n >= least;
  };
  auto take = [&](std::string_view s) {
    if (!line.starts_with(s)) return false;
    line.remove_prefix(s.size());
    return true;
  };
  if (!take("-:") || !digits(1) || !take(": element X509SerialNumber: Schemas validity error : Element '")) {
    return false;
  }
  static const std::string dgi = "{" + std::string(DGINamespace) + "}";
  static const std::string dsig = "{" + std::string(dsigNamespace) + "}";
  if (!take(dsig) && !take("ds:")) take(dgi);
  return take("X509SerialNumber': '") && digits(25) && line.empty();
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
    if (toleratedSerial(line)) {
      understood = true;
      continue;
    }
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
