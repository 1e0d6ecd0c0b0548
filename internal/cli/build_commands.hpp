// The commands that turn a sale into a CFE: `build` (a sale and an issuer
// file to an unsigned CFE, no ledger), `sign` (an unsigned CFE signed with
// the emisor's certificate) and `issue` (a sale numbered, built, signed and
// recorded by the emisor's ledger), with their result records, text writers
// and example output, and the pieces the ledger commands share: the totals
// as results show them and the reader of --ui-value.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/api/describe.hpp"
#include "internal/api/records.hpp"
#include "internal/base/context.hpp"
#include "internal/base/decimal.hpp"
#include "internal/base/error.hpp"
#include "internal/base/json.hpp"
#include "internal/cfe/problems.hpp"
#include "internal/cfe/records.hpp"
#include "internal/cfe/types.hpp"
#include "internal/cli/command.hpp"
#include "internal/cli/emisor_mode.hpp"
#include "internal/cli/server_helpers.hpp"
#include "internal/cli/streams.hpp"

namespace tesk::cli {

// ---- shared pieces ----

// A CFE's totals as results show them: the API's record, so that the server
// tools and the API print them alike (currency "UYU" for pesos, the rate
// only for another currency, two decimals, non_billable always for a
// collection).
using TotalsResult = api::Totals;
using api::describeTotals;

// The value of --ui-value: zero for an empty text, else a decimal greater
// than zero; anything else (no decimal, zero, negative, a decimal comma, an
// exponent too large to hold) is `usage`.
base::Result<base::Decimal> parseUIValue(const std::string& text);

// What a CFE's amounts are to its buyer, as the texts of issue, build and
// preview say them: what a sale or a debit note leaves to pay, what a
// credit note credits, what a collection collected, what an e-Resguardo
// retained and gave as fiscal credit; none for an e-Remito, which settles
// nothing.
struct CarriedAmount {
  std::string_view what;  // "to pay", "to credit", "collected", "retained" or "fiscal credit"
  base::Decimal amount;
};
std::vector<CarriedAmount> carriedAmounts(cfe::Type type, bool collection, const TotalsResult& totals);
// The same as preview and show write them: "<amount> <currency> <what>"
// joined by ", ", or "nothing to pay" for an e-Remito.
std::string carriedText(cfe::Type type, bool collection, const TotalsResult& totals);

// The `sale_invalid` failure of a sale `source` refused with the problems
// of `invalid` (its problems go in the result's data).
base::Error saleRefused(const std::string& source, const cfe::ValidationError& invalid);

// The failure of issuing `type` on the ledger at `ledger` of the DGI
// environment `environment`, through ledgerError. In Testing, a type
// without numbers left is told to record its CAE with `cae add`: DGI's
// Testing portal shows the CAE it grants on screen and gives no file to
// import.
base::Error issueError(const base::Error& err, std::string_view environment, cfe::Type type,
                       std::string_view ledger);

// ---- results ----

struct BuildResult : Record {
  std::string source;  // the sale argument as given
  std::string out;     // the --out path, in a dry run too
  bool dry_run = false;
  cfe::Type type;
  std::string type_name;  // empty for a refused sale
  bool collection = false;  // left out when false
  std::string series;
  int64_t number = 0;
  std::string signed_at;  // Montevideo RFC 3339; empty for a refused sale
  TotalsResult totals;
  bool over_ui_threshold = false;
  std::vector<ProblemResult> problems;  // left out when empty
  base::json::Value ToJSON() const override;
};

struct SignResult : Record {
  std::string source;
  std::string out;
  bool dry_run = false;
  int64_t bytes = 0;  // the signed document's length
  CertificateResult certificate;
  base::json::Value ToJSON() const override;
};

struct IssueResult : Record {
  std::string source;  // the sale argument ("-" for standard input)
  std::string key;     // left out when empty
  bool replayed = false;
  cfe::Type type;
  std::string type_name;
  bool collection = false;  // left out when false
  std::string series;
  int64_t number = 0;
  std::string signed_at;  // Montevideo RFC 3339; empty for none
  TotalsResult totals;
  bool over_ui_threshold = false;
  bool must_send = false;
  std::string environment;  // left out when empty
  std::string out;          // the path written; left out when nothing was
  bool dry_run = false;
  std::vector<ProblemResult> problems;  // left out when empty, unless refused
  std::vector<api::Warning> warnings;   // left out when empty
  // The sale was refused with a list of problems, possibly empty: the list
  // is written even when empty.
  bool refused = false;
  base::json::Value ToJSON() const override;
};

// ---- the commands ----

RunOutcome RunBuild(const base::Context& ctx, const Invocation& inv, Streams& streams);
void WriteBuild(Writer& w, const Record& result);

RunOutcome RunSign(const base::Context& ctx, const Invocation& inv, Streams& streams);
void WriteSign(Writer& w, const Record& result);

RunOutcome RunIssue(const base::Context& ctx, const Invocation& inv, Streams& streams);
void WriteIssue(Writer& w, const Record& result);
RecordPtr IssueExample();

// The road of `issue` through the tesk API: the sale read and checked, the
// --ui-value text as given. It returns the same record as the ledger's road.
RunOutcome remoteIssue(const base::Context& ctx, const Invocation& inv, const EmisorMode& mode,
                       const cfe::Document& sale);

}  // namespace tesk::cli
