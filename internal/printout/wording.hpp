// The words and number forms of a printed CFE. A print is in Spanish; for a
// sale in English each label also carries its English form (" / " between
// the two). Also the printed forms of amounts, quantities, rates and days,
// which the mails and commands share through Amount. Pure functions.
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "internal/base/decimal.hpp"
#include "internal/base/format.hpp"

namespace tesk::printout {

// A table from Spanish labels (or formats, with %s and %d) to their form in
// a second language.
using translationTable = std::map<std::string, std::string, std::less<>>;

// The second languages a print knows, by language code ("en").
const std::map<std::string, translationTable, std::less<>>& translations();

// The labels of one print: `other` is the second language's table, or
// nullptr for a print in Spanish alone.
struct wording {
  const translationTable* other = nullptr;

  bool bilingual() const { return other != nullptr; }

  // The Spanish label, then " / " and its translation when there is one.
  std::string both(std::string_view spanish) const;
  // The format filled with `values`, then " / " and the translated format
  // filled with the same values when there is one.
  template <class... A>
  std::string bothf(std::string_view format, const A&... values) const {
    std::string out = base::Format(format, values...);
    std::string_view t = lookup(format);
    if (!t.empty()) out += " / " + base::Format(t, values...);
    return out;
  }
  // The translation of the label alone, empty when there is none.
  std::string alone(std::string_view spanish) const { return std::string(lookup(spanish)); }
  // The translated format filled with `values`, empty when there is none.
  template <class... A>
  std::string alonef(std::string_view format, const A&... values) const {
    std::string_view t = lookup(format);
    return t.empty() ? std::string() : base::Format(t, values...);
  }
  // `legend`, then " (", the translation of `key` and ")" when there is one.
  std::string gloss(std::string_view legend, std::string_view key) const;

 private:
  std::string_view lookup(std::string_view spanish) const;
};

// The wording of a print for the sale's language: bilingual for "en",
// Spanish alone for anything else (the empty language included).
wording wordingOf(std::string_view language);

// An amount or quantity in printed form: "." between thousands, "," before
// the decimals, the decimals of its shortest form but at least
// `minDecimals` ("1234567.5", 2 → "1.234.567,50"). Empty stays empty; a
// text that is not a number is returned as it is.
std::string number(std::string_view text, int minDecimals);

// A decimal amount in printed form with at least two decimals ("1.220,00").
std::string Amount(const base::Decimal& amount);

// A rate in its shortest form with a full stop and "%" ("7.5%", "22%"); a
// text that is not a number is returned as it is.
std::string percent(std::string_view rate);

// A day "AAAA-MM-DD" as "dd/mm/yyyy"; any other text as it is.
std::string dayMonthYear(std::string_view date);

}  // namespace tesk::printout
