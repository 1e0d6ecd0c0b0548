// Field checks shared by the checks of a sale, a profile and a CAE (texts,
// adenda, dates, e-mail addresses, identity documents), and two operations
// other subsystems call on stored CFE: JoinAdenda and FitReceiver. Each is a
// pure function; a check records every fault it finds in a Collector and
// goes on, unless it says otherwise.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.hpp"
#include "internal/base/time.hpp"
#include "internal/cfe/problems.hpp"
#include "internal/cfe/records.hpp"

namespace tesk::cfe {

// Whether `s` is at most 254 bytes and matches emailPattern.
bool IsEmail(std::string_view s);

// Why mail cannot go to an address (SES has no SMTPUTF8): letters that are
// not plain ASCII before the "@", a part before it that the mail writer
// would not carry as it stands (a dot at an end or two in a row, a sign
// such as "(" or ":"), a domain with no ASCII form, or one whose ASCII form
// is no host name.
inline constexpr base::Sentinel ErrLocalPartNotASCII{"the part before the @ is not plain ASCII"};
inline constexpr base::Sentinel ErrLocalPartNotAtom{
    "the part before the @ is not ASCII letters, digits and the signs !#$%&'*+-/=?^_`{|}~ between single dots"};
inline constexpr base::Sentinel ErrDomainNotASCII{"the domain has no ASCII form"};
inline constexpr base::Sentinel ErrDomainNotHostName{
    "the domain is not a host name (letters, digits and hyphens between single dots)"};

// Whether `c` may stand in an atom of a mail address (RFC 5322's atext):
// an ASCII letter or digit, one of the signs !#$%&'*+-/=?^_`{|}~, or a byte
// of a letter outside ASCII (RFC 6532).
bool IsAtext(unsigned char c);

// Why `s` is no dot-atom, that is runs of atext between single dots: "is
// empty", "starts with a dot", "ends with a dot", "has two dots in a row",
// or "holds %q" with the first character that may not stand in one;
// nothing when it is one. The mail writer reads the part before an
// address's @ (and its domain) only as a dot-atom, so an address is
// carried as it stands only when that part is one.
std::optional<std::string> DotAtomFault(std::string_view s);

// The email address `address` (one IsEmail takes) as mail can carry it:
// unchanged when plain ASCII; a domain that is not, written in its ASCII
// form (IDNA2008, punycode: "ñandú.uy" is "xn--and-6ma2c.uy"). The part
// before the @ must be a dot-atom of ASCII (DotAtomFault), the one form
// the mail writer reads back as the same bare address: "juan.@x.uy",
// "a(b)@x.uy" and "\"a b\"@x.uy" are refused. The domain must come out a
// host name: "a@b..uy" is refused, and so is "x@ex﹟a.com", whose ASCII
// form holds "#". An error saying why, wrapping ErrLocalPartNotASCII,
// ErrLocalPartNotAtom, ErrDomainNotASCII or ErrDomainNotHostName, when it
// cannot be carried. The one rule for every address mail carries, wherever
// it enters: typed, stored or set.
base::Result<std::string> MailAddress(std::string_view address);

// What to do about an address MailAddress refuses.
inline constexpr std::string_view kMailableHint =
    "give an address whose part before the @ has only ASCII letters, digits and the signs !#$%&'*+-/=?^_`{|}~, "
    "with single dots between them, and whose domain is written as registered";

// MailAddress's verdict on `address` as a problem of `field` in `add`;
// nothing for an address mail can carry.
void CheckMailable(const std::string& field, std::string_view address, Collector& add);

// The adenda a CFE carries: each text with CR LF made LF and trimmed, the
// empty ones dropped, the rest joined by LF, the sale's first.
std::string JoinAdenda(std::string_view sale, std::string_view emisor);

// A receiver cut to fit the receiver check, and the JSON keys of the fields
// that were cut, in the order name, address, city, department.
struct FittedReceiver {
  Receiver receiver;
  std::vector<std::string> cut;
};
// Cuts name (150), address (70), city (30) and department (30) to their
// limits in characters, then strips trailing spaces of what was cut.
FittedReceiver FitReceiver(const Receiver& r);

// The day of a date written AAAA-MM-DD (a real day, not before
// firstValidDay) at midnight UTC; nothing when the text is not such a date.
std::optional<base::Time> parseDate(std::string_view s);

// The Uruguayan cédula check: 7 or 8 ASCII digits, the last the check digit
// of the others once padded to 8 with zeros.
bool validCI(std::string_view s);

// A text field to check: its path, its value and its greatest length in
// characters.
struct TextField {
  std::string field;
  std::string_view value;
  size_t max;
};

// For each field in order: "is required" when `required` and it is blank,
// else "is longer than %d characters" when over its limit; then the control
// character rule of checkControl.
void checkText(std::span<const TextField> fields, bool required, Collector& add);

// Whether `s` holds a control character other than line feed and tab
// (U+0000 to U+001F, U+007F to U+009F; a lone CR counts).
bool hasControl(std::string_view s);

// The rule of every text that goes into a CFE, so that the document signed
// holds the very text recorded: adds (field, "has control characters; only
// line breaks and tabs may go") when hasControl.
void checkControl(std::string_view field, std::string_view value, Collector& add);

// An adenda of at most `max_chars` characters and `max_lines` lines, valid
// UTF-8 (checked first; invalid text is not checked further), with no
// control character but line feed and tab.
void checkAdenda(std::string_view field, std::string_view text, size_t max_chars, size_t max_lines,
                 Collector& add);

// Checks the kind, country and document of an identity document under
// `prefix` ("receiver", "principal", "shipment.owner") and returns the kind's
// code of docTypeCodes (0 for an unknown kind).
int checkIdentity(std::string_view prefix, std::string_view kind, std::string_view country,
                  std::string_view document, Collector& add);

}  // namespace tesk::cfe
