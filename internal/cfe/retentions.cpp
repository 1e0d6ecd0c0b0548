/*
 * Checks the retentions of an e-Resguardo's lines and sums them by code. checkRetentions judges
 * one line's list, one retention at a time, and files each problem through a Collector scoped to
 * "<field>[j]". retentionTotals walks every line of a Document and flips the sign of "annul"
 * lines. checkResguardo reuses those totals to count distinct codes, then requires a non-global
 * e-Resguardo reference whenever any line annuls.
 */
#include "internal/cfe/retentions.hpp"

#include <algorithm>
#include <unordered_map>

#include "internal/base/text.hpp"
#include "internal/cfe/checks.hpp"
#include "internal/cfe/codes.hpp"

namespace tesk::cfe {

namespace {

constexpr size_t kMaxRetentionsPerLine = 5;
constexpr size_t kMaxRetentionCodes = 20;
constexpr size_t kMaxRetentionInfo = 150;

const base::Decimal& maxRate() {
  static const base::Decimal v{1000};
  return v;
}

// A code passes only if it matches the pattern and has some digit other than zero, so "00000000"
// fails while "00000001" passes. An empty code always fails, since any_of over no characters is
// false.
bool ValidCode(std::string_view code) {
  return matches(retentionCodePattern(), code) &&
         std::any_of(code.begin(), code.end(), [](char c) { return c != '0'; });
}

// A base or amount: positive, in cents, and of at most 15 integer digits.
void CheckMoney(const base::Decimal& v, std::string_view field, Collector& add) {
  // The three checks exclude each other: a value gets at most one message, the first that applies,
  // and the upper bound is tested only on a positive value with at most 2 decimals.
  if (v.Sign() <= 0) {
    add.Add(field, "must be greater than zero");
  } else if (v.ChangesWhenRounded(2)) {
    add.Add(field, "has more than 2 decimals");
  } else if (v >= maxAmount) {
    add.Add(field, "has more than 15 integer digits");
  }
}

// Needs exactly 7 characters starting "2181". "2181001" counts as fiscal credit, but "2181" and
// "21810011" go to the retained total.
bool IsFiscalCredit(std::string_view code) { return code.size() == 7 && code.starts_with("2181"); }

}  // namespace

void checkRetentions(std::span<const Retention> retentions, std::string_view field, Collector& add) {
  // A wrong count is filed under the field itself, yet the loop below still checks every
  // retention, so six retentions yield the count problem plus any problems of their own.
  if (retentions.empty() || retentions.size() > kMaxRetentionsPerLine) {
    add.Add(field, "a line of an e-Resguardo has 1 to 5 retentions, got %d", retentions.size());
  }
  Collector line = add.Under(field);
  for (size_t j = 0; j < retentions.size(); ++j) {
    const Retention& r = retentions[j];
    Collector one = line.Under(base::Format("[%d]", j));
    if (!ValidCode(r.code)) {
      one.Add("code", "%q must be DGI's code of up to 8 digits, such as 2183211 (form and line)", r.code);
    }
    // The rate's decimals are counted as written: 5.0000 has four.
    if (r.rate.IsNegative() || r.rate.scale() > 3 || r.rate >= maxRate()) {
      one.Add("rate", "must be a percentage from 0 to 999.999, with at most 3 decimals");
    }
    CheckMoney(r.base_amount, "base", one);
    CheckMoney(r.amount, "amount", one);
    if (base::RuneCount(r.info) > kMaxRetentionInfo) {
      one.Add("info", "is longer than %d characters", kMaxRetentionInfo);
    }
    checkControl("info", r.info, one);
  }
}

RetentionSums retentionTotals(const Document& doc) {
  RetentionSums out;
  // Maps each code to its slot in out.codes, so repeats add to the first entry and out.codes keeps
  // the order of first use. The views point into doc's retentions, which outlive this call.
  std::unordered_map<std::string_view, size_t> index;
  for (const Item& item : doc.items) {
    bool annul = item.vat == "annul";
    for (const Retention& r : item.retentions) {
      base::Decimal amount = annul ? -r.amount : r.amount;
      auto [it, fresh] = index.try_emplace(r.code, out.codes.size());
      if (fresh) out.codes.push_back(RetentionTotal{r.code, base::Decimal()});
      out.codes[it->second].amount += amount;
      (IsFiscalCredit(r.code) ? out.fiscal_credit : out.retained) += amount;
    }
  }
  return out;
}

void checkResguardo(const Document& doc, Collector& add) {
  if (doc.type != EResguardo) return;
  // Distinct codes are counted across all lines, annul lines included.
  size_t codes = retentionTotals(doc).codes.size();
  if (codes > kMaxRetentionCodes) {
    add.Add("items", "an e-Resguardo adds up at most 20 codes of retention, got %d", codes);
  }
  bool annuls =
      std::any_of(doc.items.begin(), doc.items.end(), [](const Item& i) { return i.vat == "annul"; });
  if (!annuls) return;
  // A global reference, or one to another type, does not satisfy the rule.
  bool referenced = std::any_of(doc.references.begin(), doc.references.end(),
                                [](const Reference& r) { return !r.global && r.type == EResguardo; });
  if (!referenced) {
    add.Add("references", "a line with vat %s must come with a reference to the %s it adjusts", "annul",
            doc.type);
  }
}

}  // namespace tesk::cfe
