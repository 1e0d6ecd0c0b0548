/*
 * Checks a numbered sale, the emisor profile and the CAE, and renders the CFE's XML only when no
 * check found anything. Build first copies the document, applies the collection defaults, computes
 * each line's amount and the totals, and may append a rounding line. It then runs every check
 * against a single Collector, which gathers all problems in order, and calls render with the CAE
 * that findCAE picked. The text of the unknown-UI problem is built from two constants that
 * UnknownUIYear parses back, so the two stay in step.
 */
#include "internal/cfe/build.hpp"

#include <algorithm>
#include <charconv>
#include <system_error>
#include <vector>

#include "internal/base/format.hpp"
#include "internal/base/text.hpp"
#include "internal/cfe/checks.hpp"
#include "internal/cfe/codes.hpp"
#include "internal/cfe/collections.hpp"
#include "internal/cfe/limits.hpp"
#include "internal/cfe/lines.hpp"
#include "internal/cfe/problems.hpp"
#include "internal/cfe/profile.hpp"
#include "internal/cfe/references.hpp"
#include "internal/cfe/internal.hpp"
#include "internal/cfe/retentions.hpp"
#include "internal/cfe/rules.hpp"
#include "internal/cfe/totals.hpp"

namespace tesk::cfe {

// The first CAE whose type, series and number range cover the document is chosen, and later ones
// are never examined. Its faults are tested in order (id format, expiry parse, expiry before issue
// day) and only the first is kept. The CAE pointer is set even when there is a fault. With no
// issue day, expiry is not compared at all.
FoundCAE findCAE(std::span<const CAE> caes, const Document& doc, std::optional<base::Time> issue_day) {
  for (const CAE& cae : caes) {
    if (cae.type != doc.type || cae.series != doc.series || doc.number < cae.from || doc.number > cae.to) {
      continue;
    }
    FoundCAE found{.cae = &cae};
    if (!matches(caeIDPattern(), cae.id)) {
      found.fault = base::Format("CAE %q must be 11 digits", cae.id);
    } else if (auto expires = parseDate(cae.expires); !expires) {
      found.fault = base::Format("CAE %s has an invalid expiry date %q", cae.id, cae.expires);
    } else if (issue_day && *issue_day > *expires) {
      found.fault = base::Format("CAE %s expired on %s, before the issue date", cae.id, cae.expires);
    }
    return found;
  }
  // No covering CAE: cae stays null and only the fault is set.
  return {.fault = base::Format("no CAE authorises type %d, series %s, number %d", doc.type.code(),
                                doc.series, doc.number)};
}

namespace {

// Counted in characters (RuneCount at its use), not bytes.
constexpr size_t kMaxInternalID = 50;

// The problem of an unknown UI threshold, around the year it names.
constexpr std::string_view kUnknownUIStart =
    "cannot tell whether the receptor must be identified: no UI value for the close of ";
constexpr std::string_view kUnknownUIEnd = "; pass it in the options";

// The currency and its exchange rate (not for an e-Remito, whose currency
// the rules by family check).
void checkCurrency(const Document& doc, Collector& add) {
  if (doc.type == ERemito) return;
  // The currency after orPesos is the one validated and used to choose the case below.
  const std::string currency = orPesos(doc.currency);
  if (!KnownCurrency(currency)) {
    add.Add("currency", "%q is not a currency a CFE admits: an ISO 4217 code such as USD, or UYI or UYR",
            doc.currency);
  } else if (currency == "UYU") {
    // Pesos take no exchange rate: any nonzero rate is a problem.
    if (!doc.exchange_rate.IsZero()) add.Add("exchange_rate", "goes only with a currency other than UYU");
  } else if (doc.exchange_rate.IsZero()) {
    add.Add("exchange_rate", "is required for a CFE in %s: how many pesos one %s is worth", currency,
            currency);
  } else if (std::string fault = checkExchangeRate(doc.exchange_rate); !fault.empty()) {
    add.Append("exchange_rate", std::move(fault));
  }
}

// The number of lines against the type's limit; the rounding line, when
// one was appended, gets its own message.
void checkLineCount(const Document& doc, bool rounded, Collector& add) {
  // Unsupported types are already reported under "type", so no line limit is checked for them.
  if (!doc.type.Supported()) return;
  const size_t limit = static_cast<size_t>(doc.type.maxLines());
  const size_t lines = doc.items.size();
  // `n` counts the caller's own items, without the appended rounding line.
  const size_t n = rounded ? lines - 1 : lines;
  if (lines <= limit) return;
  // Example: with a limit of 5 and six lines, one of them the rounding line, n is 5, so the second
  // message blames the rounding line rather than the items.
  if (n > limit) {
    add.Add("items", "%s allows at most %d items, got %d", doc.type, limit, n);
  } else {
    add.Add("items",
            "%s allows at most %d lines, and these %d items need one more, %q, for what DGI's rounding of "
            "their prices with VAT leaves off the total: take an item out or issue them in two CFE",
            doc.type, limit, n, roundingLineName);
  }
}

// A "reduce" line of an e-Remito adjusts an earlier e-Remito of the same
// type, which a non-global reference must name.
void checkRemitoAdjustments(const Document& doc, Collector& add) {
  if (!doc.type.IsRemito()) return;
  // Only a "reduce" line requires a reference; an e-Remito without one needs none.
  const bool reduces = std::ranges::any_of(doc.items, [](const Item& i) { return i.vat == "reduce"; });
  if (!reduces) return;
  const bool referenced = std::ranges::any_of(
      doc.references, [&](const Reference& r) { return !r.global && r.type == doc.type; });
  if (!referenced) {
    add.Add("references", "a line with vat %s must come with a reference to the %s it adjusts", "reduce",
            doc.type);
  }
}

}  // namespace

base::Result<Result> Build(const Document& document, const Issuer& profile, const Options& options) {
  std::vector<Problem> problems;
  Collector add(problems);

  // The one copy of the sale, with its defaults and its rounding line; the
  // lines' amounts and the totals are computed once, before the checks.
  Document doc = document;
  // Defaults are applied before the amounts and totals are computed, so both use the defaulted
  // values.
  applyCollectionDefaults(doc, add);
  std::vector<base::Decimal> amounts;
  // The extra slot is for the rounding line that appendRoundingLine may add.
  amounts.reserve(doc.items.size() + 1);
  for (const Item& item : doc.items) amounts.push_back(itemAmount(item, doc.type));
  Totals totals = computeTotals(doc, amounts);
  // When it appends, `doc.items`, `amounts` and `totals` grow together, so `amounts[i]` still
  // matches `doc.items[i]` in the loop below.
  const bool rounded = appendRoundingLine(doc, amounts, totals);
  const Type t = doc.type;

  // Code 0 is reported as missing, while any other unsupported code is reported by its number.
  if (t.code() == 0) {
    add.Add("type", "is missing; use %s", supportedList());
  } else if (!t.Supported()) {
    add.Add("type", "%d is not supported; use %s", t.code(), supportedList());
  }
  if (!matches(seriesPattern(), doc.series)) {
    add.Add("series", "%q must be one or two capital letters, or a digit and a letter, like A, AB or 1A", doc.series);
  }
  if (doc.number < 1 || doc.number > maxNumber) {
    add.Add("number", "must be 1 to 9999999, got %d", doc.number);
  }
  const std::optional<base::Time> issue_day = parseDate(doc.issue_date);
  if (!issue_day) {
    add.Add("issue_date", "%q must be a date AAAA-MM-DD from 2011-10-01 on", doc.issue_date);
  }
  if (base::RuneCount(doc.internal_id) > kMaxInternalID) {
    add.Add("internal_id", "is longer than 50 characters");
  }
  checkControl("internal_id", doc.internal_id, add);
  // Unsupported types also get the payment check, so a bad value is reported even alongside the
  // type problem.
  if ((t.IsSale() || !t.Supported()) && doc.payment != "cash" && doc.payment != "credit") {
    add.Add("payment", "must be cash or credit, got %q", doc.payment);
  }
  if (!doc.due_date.empty() && !parseDate(doc.due_date)) {
    add.Add("due_date", "%q must be a date AAAA-MM-DD", doc.due_date);
  }
  checkCurrency(doc, add);
  if (!doc.mail_to.empty() && !IsEmail(doc.mail_to)) {
    add.Add("mail_to", "%q is not an email address", doc.mail_to);
  }
  checkAdenda("adenda", doc.adenda, MaxSaleAdenda, MaxSaleAdendaLines, add);
  checkLanguage(doc.language, add);
  // A default-constructed Time is taken to mean no signing time was given.
  if (options.signed_at == base::Time{}) add.Add("", "the signing time (TmstFirma) is missing");
  checkPaymentMethods(doc.payment_methods, add);
  checkTypeFields(doc, add);
  checkPrincipal(doc, profile, add);
  checkIssuer(profile, add);
  const FoundCAE found = findCAE(profile.caes, doc, issue_day);
  // A null `found.cae` always comes with a fault, so it always becomes a problem here; this is
  // what lets render dereference it safely below.
  if (!found.fault.empty()) add.Append("issuer.caes", found.fault);
  if (doc.items.empty()) add.Add("items", "a CFE needs at least one item");
  checkLineCount(doc, rounded, add);
  for (size_t i = 0; i < doc.items.size(); ++i) {
    checkItem(doc.items[i], t, "items[" + std::to_string(i) + "]", amounts[i], add);
  }
  checkSchemaLimits(doc, totals, amounts, options.signed_at, add);

  // An unknown issue day has no year whose UI could apply; only an explicit
  // UI value gives a threshold then.
  const std::optional<base::Decimal> threshold =
      uiThreshold(issue_day.value_or(base::Time{}), options.ui_value);
  // `over` holds only for final-consumer types with a known threshold.
  const bool over = t.ToFinalConsumer() && threshold && netInPesos(totals) > *threshold;
  // Example: an issue day in year Y gives a message naming Y−1, whose closing UI value is missing.
  // The problem is only raised when the sale names no receptor.
  if (t.ToFinalConsumer() && issue_day && !threshold && !doc.receiver) {
    add.Append("", base::Format("%s%d%s", kUnknownUIStart, base::ToCivil(*issue_day, 0).year - 1, kUnknownUIEnd));
  }
  // With no threshold, a zero Decimal is passed, and `over` is false.
  checkReceiver(doc, over, threshold.value_or(base::Decimal()), add);
  checkReferences(doc, add);
  checkCollection(doc, totals, add);
  checkResguardo(doc, add);
  checkBoleta(doc, add);
  checkRemitoAdjustments(doc, add);

  // Every problem is reported together, and nothing is rendered if there is any.
  if (!problems.empty()) return base::Fail(NewValidationError(std::move(problems)));

  auto xml = render(doc, profile, *found.cae, totals, amounts, options.signed_at);
  if (!xml) return base::Fail(xml.error());
  return Result{.xml = std::move(*xml), .totals = std::move(totals), .over_ui_threshold = over};
}

std::optional<int> UnknownUIYear(std::string_view message) {
  if (!message.starts_with(kUnknownUIStart) || !message.ends_with(kUnknownUIEnd)) return std::nullopt;
  message.remove_prefix(kUnknownUIStart.size());
  message.remove_suffix(kUnknownUIEnd.size());
  int year = 0;
  const auto [end, ec] = std::from_chars(message.data(), message.data() + message.size(), year);
  // Rejects an empty year and any trailing non-digits. A message Build produced with year Y−1
  // parses back to exactly Y−1.
  if (message.empty() || ec != std::errc() || end != message.data() + message.size()) return std::nullopt;
  return year;
}

}  // namespace tesk::cfe
