/*
 * Validates the text, date, mail-address and identity fields of CFE records, adding each fault to
 * a Collector under its field path and going on. MailAddress decides whether an address can be
 * mailed: it checks the part before the last "@" as an ASCII dot-atom, then checks the domain as a
 * host name, first converting it through libidn2 when it is not ASCII. checkText, checkAdenda and
 * checkIdentity all end in checkControl, which uses hasControl. JoinAdenda and FitReceiver build
 * values instead of checking them.
 */
#include "internal/cfe/checks.hpp"

#include <idn2.h>

#include <algorithm>
#include <cctype>

#include "internal/base/format.hpp"
#include "internal/base/text.hpp"
#include "internal/calendar/calendar.hpp"
#include "internal/cfe/codes.hpp"
#include "internal/ruc/ruc.hpp"

namespace tesk::cfe {

namespace {

// `s` cut to `max` characters and stripped of trailing spaces, when longer.
bool Fit(std::string& s, size_t max) {
  // A value within the limit is left as it was, trailing spaces included. For 151 characters with
  // the 150th a blank, the cut keeps 150 characters, drops that blank, and leaves 149.
  if (base::RuneCount(s) <= max) return false;
  std::string_view cut = base::TruncateRunes(s, max);
  while (!cut.empty() && cut.back() == ' ') cut.remove_suffix(1);
  s = std::string(cut);
  return true;
}

}  // namespace

// The length bound is in bytes, so "josé" counts its "é" as two.
bool IsEmail(std::string_view s) { return s.size() <= 254 && matches(emailPattern(), s); }

namespace {

bool plainASCII(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

// Why `domain`, an address's domain in its ASCII form, is no host name
// ("has an empty label"); nothing when it is labels of ASCII letters,
// digits and hyphens between single dots.
std::optional<std::string> hostNameFault(std::string_view domain) {
  if (domain.empty()) return "is empty";
  size_t label = 0;
  // Running to size() inclusive treats the end of the text as one more dot. A leading dot, a
  // doubled dot or a trailing dot therefore all give "has an empty label": in "b..uy", i reaches 2
  // with label also 2.
  for (size_t i = 0; i <= domain.size(); ++i) {
    if (i == domain.size() || domain[i] == '.') {
      if (i == label) return "has an empty label";
      label = i + 1;
    } else if (const char c = domain[i]; !std::isalnum(static_cast<unsigned char>(c)) && c != '-') {
      return base::Format("holds %q", domain.substr(i, 1));
    }
  }
  return std::nullopt;
}

}  // namespace

bool IsAtext(unsigned char c) {
  // Bytes from 0x80 up pass here, but MailAddress refuses a non-ASCII local part before it calls
  // DotAtomFault, so there such bytes never reach this test.
  if (c >= 0x80 || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$%&'*+-/=?^_`{|}~").find(static_cast<char>(c)) != std::string_view::npos;
}

std::optional<std::string> DotAtomFault(std::string_view s) {
  if (s.empty()) return "is empty";
  // A leading dot is reported before anything else. A trailing dot is reported only after the
  // whole loop, so "a..": gives "has two dots in a row".
  if (s.front() == '.') return "starts with a dot";
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '.') {
      if (i + 1 < s.size() && s[i + 1] == '.') return "has two dots in a row";
    } else if (!IsAtext(static_cast<unsigned char>(s[i]))) {
      return base::Format("holds %q", s.substr(i, 1));
    }
  }
  if (s.back() == '.') return "ends with a dot";
  return std::nullopt;
}

base::Result<std::string> MailAddress(std::string_view address) {
  // The last "@" splits the address, so any earlier "@" stays in the local part and is judged
  // there. With no "@", the whole text is the local part and the domain is empty, which
  // hostNameFault reports as "is empty".
  const size_t at = address.rfind('@');
  const std::string_view local = at == std::string_view::npos ? address : address.substr(0, at);
  if (!plainASCII(local)) {
    return base::Fail(base::Errorf("%q: %w, and SES takes no such address (it has no SMTPUTF8)", address,
                                   ErrLocalPartNotASCII));
  }
  if (auto fault = DotAtomFault(local)) {
    return base::Fail(base::Errorf("%q: %w: it %s", address, ErrLocalPartNotAtom, *fault));
  }
  const std::string_view domain = at == std::string_view::npos ? std::string_view() : address.substr(at + 1);
  // A plain ASCII domain is returned unchanged, case included.
  if (plainASCII(domain)) {
    if (auto fault = hostNameFault(domain)) {
      return base::Fail(base::Errorf("%q: %w: it %s", address, ErrDomainNotHostName, *fault));
    }
    return std::string(address);
  }
  // UTS #46 maps compatibility forms to ASCII, punctuation among them
  // (full-width "＠" becomes "@", "，" a comma): what comes out is held to
  // the rule of a plain domain. Its STD3 flag would not do: it drops such
  // characters, naming another domain.
  const std::string name(domain);
  char* ascii = nullptr;
  // idn2_to_ascii_8z reads a NUL-terminated string, so an embedded NUL would silently shorten the
  // domain. Such a domain is refused up front as an encoding error.
  const int rc = name.find('\0') == std::string::npos
                     ? idn2_to_ascii_8z(name.c_str(), &ascii, IDN2_NFC_INPUT | IDN2_NONTRANSITIONAL)
                     : IDN2_ENCODING_ERROR;
  if (rc != IDN2_OK) {
    return base::Fail(base::Errorf("%q: %w (punycode): %s", address, ErrDomainNotASCII, idn2_strerror(rc)));
  }
  // The converted text is copied before idn2_free releases the buffer that libidn2 allocated.
  const std::string converted(ascii);
  idn2_free(ascii);
  if (auto fault = hostNameFault(converted)) {
    return base::Fail(base::Errorf("%q: %w: its ASCII form %q %s", address, ErrDomainNotHostName, converted, *fault));
  }
  return std::string(local) + "@" + converted;
}

void CheckMailable(const std::string& field, std::string_view address, Collector& add) {
  // An address IsEmail refuses adds nothing here.
  if (!IsEmail(address)) return;
  if (auto mailable = MailAddress(address); !mailable) add.Add(field, "%s; %s", mailable.error().message(), kMailableHint);
}

std::string JoinAdenda(std::string_view sale, std::string_view emisor) {
  std::string out;
  for (std::string_view part : {sale, emisor}) {
    // trimmed views `text`, which lives until the end of this iteration, so it is appended before
    // `text` is destroyed.
    std::string text = base::ReplaceAll(part, "\r\n", "\n");
    std::string_view trimmed = base::TrimSpace(text);
    if (trimmed.empty()) continue;
    if (!out.empty()) out += '\n';
    out += trimmed;
  }
  return out;
}

FittedReceiver FitReceiver(const Receiver& r) {
  FittedReceiver out{r, {}};
  // The fields are checked in a fixed order, so `cut` lists keys in that order, whichever fields
  // were cut.
  if (Fit(out.receiver.name, maxReceiverName)) out.cut.push_back("name");
  if (Fit(out.receiver.address, maxReceiverAddress)) out.cut.push_back("address");
  if (Fit(out.receiver.city, maxReceiverCity)) out.cut.push_back("city");
  if (Fit(out.receiver.department, maxReceiverDepartment)) out.cut.push_back("department");
  return out;
}

std::optional<base::Time> parseDate(std::string_view s) {
  // IsDay requires the exact form first, so "2024-2-03" or a padded date is refused before
  // parsing. ParseDay then rejects days that do not exist, such as 2024-02-30.
  if (!calendar::IsDay(s)) return std::nullopt;
  auto t = base::ParseDay(s, 0);
  if (!t || *t < firstValidDay) return std::nullopt;
  return *t;
}

bool validCI(std::string_view s) {
  if (s.size() != 7 && s.size() != 8) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  // Seven digits get one leading zero so the weights line up with eight. For 7654323, the digits
  // 0765432 sum to 187 and the check is 3.
  std::string padded = std::string(8 - s.size(), '0') + std::string(s);
  static constexpr int kWeights[7] = {2, 9, 8, 7, 6, 3, 4};
  int sum = 0;
  for (int i = 0; i < 7; ++i) sum += (padded[i] - '0') * kWeights[i];
  // The outer % 10 maps a sum ending in 0 to check 0 rather than 10.
  int check = (10 - sum % 10) % 10;
  return padded[7] - '0' == check;
}

void checkText(std::span<const TextField> fields, bool required, Collector& add) {
  for (const auto& f : fields) {
    // A blank required field and an over-length field are reported in the alternative, but the
    // control check always runs, so one field can get two problems.
    if (required && base::TrimSpace(f.value).empty()) {
      add.Add(f.field, "is required");
    } else if (base::RuneCount(f.value) > f.max) {
      add.Add(f.field, "is longer than %d characters", f.max);
    }
    checkControl(f.field, f.value, add);
  }
}

bool hasControl(std::string_view s) {
  // Only these bytes begin a control character (C1 controls are C2 80 to
  // C2 9F): most texts are seen through without decoding.
  const bool maybe = std::ranges::any_of(s, [](char c) {
    const auto b = static_cast<unsigned char>(c);
    // In UTF-8 only these leading bytes can begin U+0000–U+001F, U+007F or U+0080–U+009F. Any
    // other text skips decoding.
    return b < 0x20 || b == 0x7F || b == 0xC2;
  });
  if (!maybe) return false;
  for (char32_t r : base::Runes(s)) {
    if (r != '\n' && r != '\t' && base::IsControl(r)) return true;
  }
  return false;
}

void checkControl(std::string_view field, std::string_view value, Collector& add) {
  if (hasControl(value)) add.Add(field, "has control characters; only line breaks and tabs may go");
}

void checkAdenda(std::string_view field, std::string_view text, size_t max_chars, size_t max_lines,
                 Collector& add) {
  // CR LF becomes LF first, so a Windows line break counts as one character and its CR does not
  // trip the control check. A lone CR is still reported.
  std::string s = base::ReplaceAll(text, "\r\n", "\n");
  if (!base::ValidUTF8(s)) {
    add.Add(field, "is not valid UTF-8");
    return;
  }
  size_t chars = base::RuneCount(s);
  if (chars > max_chars) add.Add(field, "is %d characters long; at most %d", chars, max_chars);
  std::string_view trimmed = base::TrimSpace(s);
  // Lines are one plus the LFs of the trimmed text. Trailing breaks are not counted, and empty
  // text counts as one line: "uno\ndos\ntres" has 3.
  size_t lines = 1;
  for (char c : trimmed) lines += c == '\n';
  if (lines > max_lines) add.Add(field, "has %d lines; at most %d", lines, max_lines);
  checkControl(field, s, add);
}

int checkIdentity(std::string_view prefix, std::string_view kind, std::string_view country,
                  std::string_view document, Collector& add) {
  Collector at = add.Under(prefix);
  int code = 0;
  if (auto c = codeOf(docTypeCodes, kind)) {
    code = *c;
  } else {
    at.Add("doc_type", "must be rut, ci, nie, passport, dni, nife or other, got %q", kind);
  }
  // Codes 1 to 3 are the Uruguayan kinds, and only they take UY when no country is given. An
  // unknown kind has code 0 and is judged as foreign.
  bool uruguayan = code >= 1 && code <= 3;
  if (uruguayan && country.empty()) country = "UY";

  // The three country rules form one chain, so at most one country problem is added.
  if (uruguayan && country != "UY") {
    at.Add("country", "must be UY for %s", kind);
  } else if (code == 6 && country != "AR" && country != "BR" && country != "CL" && country != "PY") {
    at.Add("country", "a DNI must be from AR, BR, CL or PY");
  } else if (!matches(countryCode(), country)) {
    at.Add("country", "must be an ISO 3166 alpha-2 code, or 99 for a country without one");
  }

  if (document.empty()) {
    at.Add("document", "is required");
    // An empty document skips the format, length and control checks.
    return code;
  }
  size_t length = base::RuneCount(document);
  // A rut or ci that fails its own check gets no length problem. A valid one still falls through
  // to the 12-character limit.
  if (kind == "rut" && !ruc::Valid(document)) {
    at.Add("document", "%q is not a valid RUC: %s", document, ruc::Fault(document));
  } else if (kind == "ci" && !validCI(document)) {
    at.Add("document",
            "%q is not a valid cédula: 7 or 8 digits with their check digit, no dots or dash", document);
  } else if (uruguayan && length > 12) {
    at.Add("document", "is longer than 12 characters");
  } else if (!uruguayan && length > 20) {
    at.Add("document", "is longer than 20 characters");
  }
  checkControl("document", document, at);
  return code;
}

}  // namespace tesk::cfe
