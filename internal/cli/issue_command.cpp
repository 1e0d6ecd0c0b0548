// `issue`: one sale numbered from the emisor's CAEs, built, signed and
// recorded by its ledger in one transaction (or sent to the tesk API, which
// does the same on the server).
#include <memory>

#include "internal/base/format.hpp"
#include "internal/base/record.hpp"
#include "internal/calendar/calendar.hpp"
#include "internal/cfe/problems.hpp"
#include "internal/cli/build_commands.hpp"
#include "internal/cli/failure.hpp"
#include "internal/ledger/issue.hpp"
#include "internal/sys/files.hpp"

namespace tesk::cli {

namespace json = base::json;
using base::record::kAlways;
using base::record::kOmit;
using base::record::RecordOf;

// Lists the JSON keys of IssueResult in output order, each paired with its member and a kAlways or
// kOmit flag that the record encoder applies. The RecordOf constraint lets one visitor serve both
// const and mutable results.
template <class V, class R>
  requires RecordOf<R, IssueResult>
void Fields(V& v, R& r) {
  v("source", r.source, kAlways);
  v("key", r.key, kOmit);
  v("replayed", r.replayed, kAlways);
  v("type", r.type, kAlways);
  v("type_name", r.type_name, kAlways);
  v("collection", r.collection, kOmit);
  v("series", r.series, kAlways);
  v("number", r.number, kAlways);
  v("signed_at", r.signed_at, kAlways);
  v("totals", r.totals, kAlways);
  v("over_ui_threshold", r.over_ui_threshold, kAlways);
  v("must_send", r.must_send, kAlways);
  v("environment", r.environment, kOmit);
  v("out", r.out, kOmit);
  v("dry_run", r.dry_run, kAlways);
  v("problems", r.problems, kOmit);
  v("warnings", r.warnings, kOmit);
}

// Encode walks the Fields list above, so keys come out in the order of the v(...) calls there.
json::Value IssueResult::ToJSON() const { return base::record::Encode(*this); }

RunOutcome RunIssue(const base::Context& ctx, const Invocation& inv, Streams& streams) {
  const Dependencies& deps = *inv.deps;
  const std::string source = inv.args.empty() ? std::string() : inv.args.front();
  const std::string out = inv.StringFlag("out");
  const bool dry_run = inv.BoolFlag("dry-run");
  // An existing --out is refused before anything else, in a dry run too.
  if (!out.empty()) {
    auto exists = sys::Exists(out);
    if (!exists) return {nullptr, exists.error()};
    if (*exists) return {nullptr, outputExists(out)};
  }
  auto mode = emisorMode(inv);
  if (!mode) return {nullptr, mode.error()};
  const std::string cert = inv.StringFlag("cert");
  // --cert must be given exactly when no RUC is: with --ruc and --cert both sides are false, and
  // with --ledger and no --cert both are true. Either way they are equal and the call is refused
  // as usage.
  if (mode->ruc.empty() == cert.empty()) {
    return {nullptr, Fail("usage", "--cert goes with --ledger, and only with it",
                          "with --ledger pass --cert; with --ruc the server signs with the emisor's certificate")};
  }
  auto ui = parseUIValue(inv.StringFlag("ui-value"));
  if (!ui) return {nullptr, ui.error()};
  cfe::Document sale;
  if (auto st = readJSON(ctx, source, streams, &sale); !st) return {nullptr, st.error()};
  // The ledger numbers each sale from its CAEs, so a sale may carry neither a series nor a number
  // other than 0.
  if (!sale.series.empty() || sale.number != 0) {
    return {nullptr, Fail("sale_invalid", source + ": series and number come from the ledger",
                          "remove series and number from the sale")};
  }
  // The remote road returns before any credentials or ledger are loaded, after the same checks on
  // --out, --cert, --ui-value and the sale.
  if (!mode->ruc.empty()) return remoteIssue(ctx, inv, *mode, sale);

  auto creds = loadCredentials(ctx, cert, deps);
  if (!creds) return {nullptr, creds.error()};
  auto book = openEmisorLedger(ctx, inv.StringFlag("ledger"), mode->environment, dry_run);
  if (!book) return {nullptr, book.error()};
  auto environment = (*book)->DGIEnvironment(ctx);
  if (!environment) return {nullptr, environment.error()};

  // Filled before Issue so that a refused sale still returns a record with source, key, type and
  // dry_run. sale.type is read before the move below, which leaves sale unusable.
  auto result = std::make_shared<IssueResult>();
  result->source = source;
  result->key = inv.StringFlag("key");
  result->type = sale.type;
  result->dry_run = dry_run;
  auto issued = (*book)->Issue(ctx, ledger::IssueRequest{.Sale = std::move(sale),
                                                         .Key = result->key,
                                                         .Credentials = *creds,
                                                         .SignedAt = deps.now(),
                                                         .UIValue = *ui,
                                                         .SendAll = false});
  // Only a validation error yields a record, whose problems WriteIssue prints. Any other failure
  // goes through ledgerError with no record.
  if (!issued) {
    const auto* invalid = cfe::AsValidationError(issued.error());
    if (!invalid) return {nullptr, ledgerError(issued.error())};
    result->problems = problemResults(*invalid);
    return {result, saleRefused(source, *invalid)};
  }
  // The ledger's transaction is over: the twin of a dry run rolled back.
  book->Close();

  result->replayed = issued->Replayed;
  // The type is overwritten with the one the ledger reports, and its name is taken from that same
  // value.
  result->type = issued->Type;
  result->type_name = issued->Type.String();
  result->collection = issued->Totals.collection;
  result->series = issued->Series;
  result->number = issued->Number;
  result->signed_at = calendar::Instant(issued->SignedAt);
  result->totals = describeTotals(issued->Totals);
  result->over_ui_threshold = issued->OverUIThreshold;
  result->must_send = issued->MustSend;
  result->environment = *environment;
  result->warnings = api::DescribeOvercredits(issued->Overcredits);
  // result->out is set only after the write succeeds, so a failed write returns the issued record
  // without an out path.
  if (!out.empty() && !dry_run) {
    // The CFE stays issued whatever happens to the file.
    if (auto st = writeNewFile(out, issued->XML); !st) return {result, st.error()};
    result->out = out;
  }
  return {result, std::nullopt};
}

// Ignores records of any other type. A record with problems prints only those problems.
void WriteIssue(Writer& w, const Record& result) {
  const auto* r = dynamic_cast<const IssueResult*>(&result);
  if (!r) return;
  if (!r->problems.empty()) {
    writeProblems(w, r->source, r->problems);
    return;
  }
  // replayed is tested first, so a key that was issued before reads "already issued" in a dry run
  // too.
  std::string_view did = r->replayed ? "already issued" : r->dry_run ? "would issue" : "issued";
  // One line: verb, type name, " Cobranza" only for a collection, series-number, source,
  // environment, and the payable total with two decimals plus its currency. Text that comes from
  // outside is escaped of control characters.
  std::string text = base::Format("%s %s%s %s-%d (%s) in DGI %s, to pay %s %s\n", did,
                                  base::EscapeControls(r->type_name), r->collection ? " Cobranza" : "",
                                  base::EscapeControls(r->series), r->number, base::EscapeControls(r->source),
                                  base::EscapeControls(r->environment), r->totals.Payable.value.StringFixed(2),
                                  base::EscapeControls(r->totals.Currency));
  if (r->must_send) text += "  DGI must receive it in a sobre: the server's hourly tesk-server sync sends it\n";
  for (const api::Warning& warning : r->warnings) {
    text += base::Format("  warning: %s\n", base::EscapeControls(warning.Message));
  }
  (void)w.Write(text);
}

// A sample result whose totals are consistent: net 1000 plus VAT 220 gives a total and payable of
// 1220, on one line. It goes through describeTotals as a real issue does.
RecordPtr IssueExample() {
  auto r = std::make_shared<IssueResult>();
  r->source = "venta.json";
  r->key = "pedido-1001";
  r->type = cfe::ETicket;
  r->type_name = cfe::ETicket.String();
  r->series = "A";
  r->number = 1;
  r->signed_at = "2026-10-10T12:30:00-03:00";
  cfe::Totals totals;
  totals.net_basic = base::Decimal(1000);
  totals.vat_basic = base::Decimal(220);
  totals.total = totals.payable = base::Decimal(1220);
  totals.lines = 1;
  r->totals = describeTotals(totals);
  r->environment = "testing";
  return r;
}

RunOutcome remoteIssue(const base::Context&, const Invocation& inv, const EmisorMode&, const cfe::Document&) {
  return NotBuilt(inv);
}

}  // namespace tesk::cli
