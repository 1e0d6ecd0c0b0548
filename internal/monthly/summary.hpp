// The month summary: one emisor's CFE of one calendar month added up for its
// accountant's VAT return. Build takes the CFE the emisor issued in the month
// (with DGI's verdicts) and, when asked, those other emisores sent it, and
// gives the sales in pesos by VAT rate, a tally per CFE type, every CFE as a
// line, and warnings of what may still change. Also the month arithmetic the
// monthly mail and its schedule use. Computed on demand, never stored; every
// function here is pure and safe on any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/decimal.hpp"
#include "internal/base/error.hpp"
#include "internal/base/json.hpp"
#include "internal/base/time.hpp"
#include "internal/cfe/records.hpp"
#include "internal/cfe/types.hpp"

namespace tesk::monthly {

// Nine sums of money, in the order of the JSON form.
struct Amounts {
  base::Decimal exempt;         // exempt or not taxed
  base::Decimal export_amount;  // JSON "export": exports and similar operations
  base::Decimal net_minimum;    // net taxed at the minimum rate (10 %)
  base::Decimal net_basic;      // net taxed at the basic rate (22 %)
  base::Decimal net_other;      // net taxed at another rate (received CFE only)
  base::Decimal vat_minimum;
  base::Decimal vat_basic;
  base::Decimal vat_other;      // received CFE only
  base::Decimal total;

  // vat_minimum + vat_basic + vat_other.
  base::Decimal VAT() const;

  bool operator==(const Amounts&) const = default;
};

// The other side of a CFE: the receptor of an issued one (its legal name
// and document), the emisor of a received one (its legal name and RUC).
struct Party {
  std::string name;
  std::string document;

  bool operator==(const Party&) const = default;
};

// One CFE of the month.
struct Line {
  cfe::Type type;  // for a received CFE its TipoCFE read as an integer, 0 when not one
  // The type's Spanish name, " Cobranza" added for a collection; "CFE type %d"
  // (issued) or "CFE tipo %d" (received) for a code outside the 21 types.
  std::string name;
  bool collection = false;
  std::string series;
  int64_t number = 0;
  std::string issue_date;  // AAAA-MM-DD as the CFE writes it
  Party counterpart;
  std::string currency;           // "UYU" for pesos
  base::Decimal exchange_rate;    // as the CFE states it; exactly 1 for pesos
  Amounts amounts;                // in the CFE's own currency
  base::Decimal payable;          // in the CFE's own currency
  base::Decimal payable_pesos;    // payable × rate, rounded to cents
  Amounts pesos;                  // what the line adds to the sums: converted and signed
  std::string effect;             // "adds", "subtracts" or "none"
  // Issued: "accepted", "rejected", "awaiting" or "reported"; received:
  // "purchase_accepted", "purchase_rejected" or "purchase_unanswered".
  std::string status;
  std::string verdict;  // DGI's verdict code (issued CFE only)

  // "<name> <series>-<number>": how warnings and the mail name the line.
  std::string Label() const;

  bool operator==(const Line&) const = default;
};

// The tally of the counted lines of one type.
struct TypeCount {
  cfe::Type type;
  std::string name;  // the Spanish name, or "CFE type %d"
  int64_t count = 0;
  Amounts pesos;

  bool operator==(const TypeCount&) const = default;
};

// Something that may change the sums or that they leave out: `kind` is
// "awaiting", "rejected", "purchases_unread" or "purchases_rejected";
// `message` is English (operators, command output), `notice` Spanish (the
// emisor's people and the accountant).
struct Warning {
  std::string kind;
  std::string message;
  std::string notice;

  bool operator==(const Warning&) const = default;
};

// The CFE of the month received through the exchange.
struct Purchases {
  Amounts totals;                   // the sum of `pesos` of the counted lines
  std::vector<Line> counted;        // summed
  std::vector<Line> excluded;       // read and not summed
  std::vector<std::string> unread;  // labels of counted lines not split by rate, sorted

  bool operator==(const Purchases&) const = default;
};

struct Summary {
  std::string month;  // AAAA-MM
  Amounts sales;      // the sum of `pesos` of the counted lines
  std::vector<TypeCount> types;      // in the order of typeOrder
  std::vector<Line> counted;         // the issued CFE that count
  std::vector<Line> collections;     // issued collections, not summed
  std::vector<Line> rejected;        // issued CFE DGI rejected, not summed
  int64_t foreign = 0;               // counted lines in another currency than pesos
  std::optional<Purchases> purchases;  // present only when asked for
  std::vector<Warning> warnings;

  bool operator==(const Summary&) const = default;
};

// One issued CFE as the ledger lists it.
struct Issued {
  cfe::Type type;
  std::string series;
  int64_t number = 0;
  std::string issue_date;  // AAAA-MM-DD
  cfe::Totals totals;      // with its collection flag
  std::string verdict;     // DGI's verdict code, empty until DGI answered
  bool must_send = false;  // must reach DGI in a sobre, so waits for its own verdict
  // The receptor as signed: its name (RznSocRecep, blanks kept) and its
  // document (DocRecep followed by DocRecepExt); empty without a receptor.
  Party receptor;
};

// One CFE received through the exchange.
struct Received {
  std::string answer;  // the emisor's answer: "AE", "BE"; anything else is unanswered
  std::string xml;     // the CFE as received
};

// Whether `month` is exactly AAAA-MM: four digits, "-" and a month 01 to 12.
bool Valid(std::string_view month);

// The first and last day of a valid month, each AAAA-MM-DD ("2024-02" gives
// 2024-02-01 and 2024-02-29); two empty texts for a month Valid refuses.
std::pair<std::string, std::string> Days(std::string_view month);

// The month, AAAA-MM, in which `t` falls in Montevideo.
std::string Of(base::Time t);

// The month before the one in which `t` falls in Montevideo.
std::string Previous(base::Time t);

// The summary of `month` from the issued CFE (in the order the ledger
// recorded them) and, when `with_purchases`, the received ones (otherwise
// `received` is not read). CFE dated outside the month are skipped. Fails,
// with no summary, on a month Valid refuses ("month %q must be AAAA-MM"), a
// received CFE whose XML cannot be read, a received amount that is not a
// decimal, and a CFE in another currency without its own positive exchange
// rate.
base::Result<Summary> Build(std::string_view month, const std::vector<Issued>& issued,
                            const std::vector<Received>& received, bool with_purchases);

// Where a line goes in its list: by issue date, type code, series, number
// and the counterpart's document, in that order.
struct LineOrder {
  std::string issue_date;
  int type = 0;
  std::string series;
  int64_t number = 0;
  std::string document;

  static LineOrder Of(const Line& line);
  auto operator<=>(const LineOrder&) const = default;
};

// The line of one issued CFE as a summary shows it, its status and effect
// set; a CFE in another currency without its own positive exchange rate
// fails.
base::Result<Line> IssuedLine(const Issued& issued);

// Build, fed one issued CFE at a time, so that a month read from the ledger
// row by row is never held whole. Without `keep_counted` the counted lines
// are summed, tallied and warned of but not kept (the summary's `counted`
// stays empty): what a view of the month's sums alone needs. `on_counted`,
// when given, sees each counted line as it is added.
class Builder {
 public:
  using CountedFn = std::function<void(const Line&)>;
  // "month %q must be AAAA-MM" for a month Valid refuses.
  static base::Result<Builder> Start(std::string_view month, bool keep_counted = true, CountedFn on_counted = {});

  // Adds one issued CFE (skipped when dated outside the month); its line's
  // error, which leaves the builder unusable.
  base::Status Add(const Issued& issued);

  // The summary, with the purchases when `with_purchases`.
  base::Result<Summary> Finish(const std::vector<Received>& received, bool with_purchases) &&;

 private:
  Builder() = default;

  Summary summary_;
  std::string prefix_;  // the month and "-"
  bool keep_counted_ = true;
  CountedFn on_counted_;
  std::vector<TypeCount> tallies_;   // by type code, in the order of first sight
  std::vector<std::string> awaiting_;
};

// The summary's JSON form: decimals as strings in plain form without
// trailing zeros ("0" for zero), a CFE type as its code, every list an array
// (empty ones "[]"), `purchases` left out when absent.
base::json::Value ToJSON(const Summary& summary);
// One line in that form, as the summary's lists hold it.
base::json::Value ToJSON(const Line& line);

// Reads the JSON form back (as the tesk API answers it); keys it does not
// know are skipped.
base::Status FromJSON(const base::json::Value& v, Summary* out);

}  // namespace tesk::monthly
