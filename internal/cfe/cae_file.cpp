/*
 * Reads DGI's signed CAE file and checks CAEs typed in by hand. ParseCAE first has readCAEDocument
 * check the declared encoding and that the root is CAE in DGI's namespace. It then pulls each
 * field out of DA, matching names only in DGI's namespace, runs every check and joins all the
 * problems into one error headed by the NA as written. CheckCAE applies the same kind of id, type,
 * series, range and date rules to a CAE record and reports each problem under its JSON field.
 */
#include "internal/cfe/cae_file.hpp"

#include <limits>
#include <optional>
#include <vector>

#include "internal/base/format.hpp"
#include "internal/base/text.hpp"
#include "internal/cfe/checks.hpp"
#include "internal/cfe/codes.hpp"
#include "internal/cfe/limits.hpp"
#include "internal/cfe/problems.hpp"
#include "internal/ruc/ruc.hpp"
#include "internal/sys/xml.hpp"

namespace tesk::cfe {
namespace {

// The last child element of `parent` named `name` in namespace `ns`; an
// element of the same name in another namespace is not seen.
const xmlNode* childIn(const xmlNode* parent, std::string_view ns, std::string_view name) {
  const xmlNode* found = nullptr;
  for (const xmlNode* n : sys::Children(parent, name)) {
    if (sys::NamespaceURI(n) == ns) found = n;
  }
  return found;
}

std::string dgiText(const xmlNode* parent, std::string_view name) {
  // The tests expect a field that is missing, or that sits in another namespace, to read as empty
  // text, as with Serie.
  return sys::Text(childIn(parent, dgiNamespace, name));
}

// The decimal integer a text begins with, after any leading white space,
// with or without sign and leading zeros; nothing when it begins with none
// or the number does not fit.
std::optional<int64_t> leadingInteger(std::string_view s) {
  size_t i = 0;
  // Skips leading white space rune by rune, so multi-byte Unicode spaces are skipped as well as
  // ASCII ones.
  while (i < s.size()) {
    size_t size = 0;
    char32_t r = base::DecodeRune(s, i, &size);
    if (!base::IsSpace(r)) break;
    i += size;
  }
  bool negative = false;
  // At most one sign is taken; negative records whether it was a minus.
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) negative = s[i++] == '-';
  size_t digits = i;
  int64_t value = 0;
  for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) {
    int d = s[i] - '0';
    // Checks before multiplying that value × 10 + d still fits in int64_t. For example,
    // 9223372036854775808 stops on its last digit: 922337203685477580 is greater than (max − 8) /
    // 10 = 922337203685477579.
    if (value > (std::numeric_limits<int64_t>::max() - d) / 10) return std::nullopt;
    value = value * 10 + d;
  }
  // No digit after the blanks and sign, as in "mil" or "+", gives nothing; text after the digits
  // is ignored, so "12abc" reads as 12.
  if (i == digits) return std::nullopt;
  return negative ? -value : value;
}

bool allDigits(std::string_view s) {
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

bool validRange(std::optional<int64_t> from, std::optional<int64_t> to) {
  // Both ends must have parsed, and a one-number range such as 1 to 1 passes.
  return from && to && *from >= 1 && *from <= *to && *to <= maxNumber;
}

// Reads the bytes into a tree whose root is DGI's CAE, or says why not.
base::Result<sys::XMLDoc> readCAEDocument(std::string_view bytes) {
  // A missing declaration is accepted; any declared name must equal UTF-8, ignoring case.
  std::string declared = sys::DeclaredEncoding(bytes);
  if (!declared.empty() && !base::EqualFold(declared, "UTF-8")) {
    return base::Fail(base::Errorf("CAE must be UTF-8, it declares %s", declared));
  }
  auto doc = sys::ParseXML(bytes, {.force_utf8 = true});
  // Parse errors are returned unchanged, for ParseCAE to wrap.
  if (!doc) return doc;
  const xmlNode* root = sys::Root(*doc);
  if (!root) return base::Fail(base::Error("no root element"));
  // Only the local name is compared here; the namespace is checked next, so each case gets its own
  // message.
  if (sys::LocalName(root) != "CAE") {
    return base::Fail(base::Errorf("expected element type <CAE> but have <%s>", sys::LocalName(root)));
  }
  std::string_view ns = sys::NamespaceURI(root);
  if (ns != dgiNamespace) {
    return base::Fail(base::Errorf("expected element <CAE> in name space %s but have %s", dgiNamespace,
                                   ns.empty() ? std::string("no name space") : std::string(ns)));
  }
  return doc;
}

}  // namespace

base::Result<CAEFile> ParseCAE(std::string_view bytes) {
  auto doc = readCAEDocument(bytes);
  if (!doc) {
    // Every failure to get DGI's CAE tree, parse errors included, is wrapped with the same prefix.
    return base::Fail(base::Errorf("not a CAE (root <CAE xmlns=%q>): %w", dgiNamespace, doc.error()));
  }
  const xmlNode* root = sys::Root(*doc);
  // All fields come from DA; a field that is absent or in another namespace reads as empty text
  // and then fails its own check below.
  const xmlNode* da = childIn(root, dgiNamespace, "DA");
  const std::string version = sys::Attr(root, "version");
  const std::string ruc = dgiText(da, "RucE");
  const std::string type_text = dgiText(da, "TCFE");
  const std::string series = dgiText(da, "Serie");
  const std::string from_text = dgiText(da, "DNro");
  const std::string to_text = dgiText(da, "HNro");
  const std::string ta = dgiText(da, "TA");
  const std::string na = dgiText(da, "NA");
  const std::string fa = dgiText(da, "FA");
  const std::string fvd = dgiText(da, "FVD");
  const xmlNode* special = childIn(da, dgiNamespace, "CAEEspecial");

  std::vector<std::string> problems;
  // Collects every problem in check order instead of stopping at the first.
  auto add = [&problems](std::string_view format, const auto&... args) {
    problems.push_back(base::Format(format, args...));
  };
  if (version != "1.0") add("version %q is not 1.0", version);
  if (!childIn(root, dsigNamespace, "Signature")) add("it has no DGI signature");
  if (!ruc::Valid(ruc)) add("RucE %q is not a valid RUC: %s", ruc, ruc::Fault(ruc));
  std::optional<int64_t> type = leadingInteger(type_text);
  // The type must be non-negative and fit in int before it is narrowed and asked whether it is
  // supported.
  bool type_ok =
      type && *type >= 0 && *type <= std::numeric_limits<int>::max() && Type(static_cast<int>(*type)).Supported();
  if (!type_ok) add("TCFE %q is not a supported type (%s)", type_text, supportedList());
  if (!matches(seriesPattern(), series)) add("Serie %q is not a series", series);
  std::optional<int64_t> from = leadingInteger(from_text);
  std::optional<int64_t> to = leadingInteger(to_text);
  if (!validRange(from, to)) {
    add("range DNro %q to HNro %q is not 1 ≤ DNro ≤ HNro ≤ 9999999", from_text, to_text);
  }
  if (ta != "E") add("TA %q is not E, the code for emisores electrónicos", ta);
  // Checked by hand because a file's NA must also begin with 90, which CheckCAE does not require.
  if (na.size() != 11 || !allDigits(na) || !na.starts_with("90")) {
    add("NA %q is not an 11-digit authorization number starting with 90", na);
  }
  std::optional<base::Time> granted = parseDate(fa);
  std::optional<base::Time> expires = parseDate(fvd);
  if (!granted) add("FA %q is not a date AAAA-MM-DD", fa);
  if (!expires) add("FVD %q is not a date AAAA-MM-DD", fvd);
  // Equal dates pass; only an expiry strictly before the grant date is refused.
  if (granted && expires && *expires < *granted) add("FVD %s is before FA %s", fvd, fa);
  if (special) {
    add("it is a special CAE (CAEEspecial %s), which tesk does not support yet", sys::Text(special));
  }
  if (!problems.empty()) {
    // NA opens the message as written, even when empty or invalid, giving "CAE : …".
    return base::Fail(base::Error("CAE " + na + ": " + base::Join(problems, "; ")));
  }
  // With no problems, type, from and to all parsed, so each dereference has a value.
  return CAEFile{
      .cae = CAE{.id = na,
                 .type = Type(static_cast<int>(*type)),
                 .series = series,
                 .from = *from,
                 .to = *to,
                 .expires = fvd},
      .ruc = ruc,
  };
}

base::Status CheckCAE(const CAE& cae) {
  std::vector<Problem> list;
  Collector add(list);
  // Every check runs; the Collector records each problem under its JSON field.
  if (!matches(caeIDPattern(), cae.id)) add.Add("id", "%q is not an 11-digit authorization number", cae.id);
  if (!cae.type.Supported()) add.Add("type", "%d is not a supported type (%s)", cae.type.code(), supportedList());
  if (!matches(seriesPattern(), cae.series)) {
    add.Add("series", "%q is not a series: one or two capital letters, or a digit and a letter", cae.series);
  }
  if (!validRange(cae.from, cae.to)) {
    add.Add("from", "range %d to %d is not 1 ≤ from ≤ to ≤ 9999999", cae.from, cae.to);
  }
  // A date that parses then goes to dayFault with fechaType, which the tests show refuses days
  // after 2050-12-31.
  if (!parseDate(cae.expires)) {
    add.Add("expires", "%q is not a date AAAA-MM-DD", cae.expires);
  } else if (std::string fault = dayFault(cae.expires, fechaType); !fault.empty()) {
    // No CFE could be dated after it.
    add.Add("expires", "%q %s", cae.expires, fault);
  }
  // The tests show that an empty list gives success and any problem gives a ValidationError.
  return Refuse(list);
}

}  // namespace tesk::cfe
