// The retentions and perceptions of an e-Resguardo (182): the check of each
// line's list, their sums by DGI code (carried by the totals and the XML) and
// the rules of the e-Resguardo as a whole. Pure functions; safe on any thread.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/decimal.hpp"
#include "internal/cfe/problems.hpp"
#include "internal/cfe/records.hpp"

namespace tesk::cfe {

// The sum of one retention code over a whole e-Resguardo.
struct RetentionTotal {
  std::string code;
  base::Decimal amount;

  bool operator==(const RetentionTotal&) const = default;
};

// What an e-Resguardo's retentions add up to.
struct RetentionSums {
  std::vector<RetentionTotal> codes;  // in the order of each code's first use
  base::Decimal retained;             // every code but the fiscal-credit ones
  base::Decimal fiscal_credit;        // codes of 7 characters beginning "2181"
};

// Checks one line's retentions (1 to 5, each with a valid code, rate, base,
// amount and info), filing problems under `field` ("items[0].retentions")
// and "<field>[j].<key>" for the j-th retention.
void checkRetentions(std::span<const Retention> retentions, std::string_view field, Collector& add);

// Sums the retentions of every line of `doc`, by code and into the retained
// and fiscal-credit totals; an "annul" line counts with the opposite sign.
// Exact: nothing is rounded.
RetentionSums retentionTotals(const Document& doc);

// The rules of an e-Resguardo as a whole: at most 20 codes, and an "annul"
// line only with a reference to the e-Resguardo it corrects. Does nothing for
// any other type.
void checkResguardo(const Document& doc, Collector& add);

}  // namespace tesk::cfe
