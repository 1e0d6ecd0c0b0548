// `build` and `sign`: a sale made into an unsigned CFE, and an unsigned CFE
// signed, on files only; `issue`: one sale numbered from the emisor's CAEs,
// built, signed and recorded by its ledger in one transaction (or sent to
// the tesk API, which does the same on the server).
#include "internal/cli/build_commands.hpp"

#include <memory>

#include "internal/base/format.hpp"
#include "internal/base/record.hpp"
#include "internal/base/shell.hpp"
#include "internal/base/text.hpp"
#include "internal/calendar/calendar.hpp"
#include "internal/cfe/build.hpp"
#include "internal/cfe/problems.hpp"
#include "internal/cfe/read.hpp"
#include "internal/cli/failure.hpp"
#include "internal/cli/remote_mode.hpp"
#include "internal/ledger/issue.hpp"
#include "internal/sign/xmldsig.hpp"
#include "internal/sys/files.hpp"

namespace tesk::cli {

namespace json = base::json;
using base::record::kAlways;
using base::record::kList;
using base::record::kOmit;
using base::record::RecordOf;

// ---- results ----

template <class V, class R>
  requires RecordOf<R, BuildResult>
void Fields(V& v, R& r) {
  // The visitor gets each BuildResult field with its JSON name; collection and problems are marked
  // kOmit and every other field kAlways.
  v("source", r.source, kAlways);
  v("out", r.out, kAlways);
  v("dry_run", r.dry_run, kAlways);
  v("type", r.type, kAlways);
  v("type_name", r.type_name, kAlways);
  v("collection", r.collection, kOmit);
  v("series", r.series, kAlways);
  v("number", r.number, kAlways);
  v("signed_at", r.signed_at, kAlways);
  v("totals", r.totals, kAlways);
  v("over_ui_threshold", r.over_ui_threshold, kAlways);
  v("problems", r.problems, kOmit);
}

// SignResult's fields for the same visitor, all marked kAlways.
template <class V, class R>
  requires RecordOf<R, SignResult>
void Fields(V& v, R& r) {
  v("source", r.source, kAlways);
  v("out", r.out, kAlways);
  v("dry_run", r.dry_run, kAlways);
  v("bytes", r.bytes, kAlways);
  v("certificate", r.certificate, kAlways);
}

// Both encodings go through base::record::Encode, which reaches the matching Fields template
// through its RecordOf constraint.
json::Value BuildResult::ToJSON() const { return base::record::Encode(*this); }
json::Value SignResult::ToJSON() const { return base::record::Encode(*this); }

// ---- shared pieces ----

base::Result<base::Decimal> parseUIValue(const std::string& text) {
  // An absent or empty --ui-value is no error: it gives a default-constructed Decimal.
  if (text.empty()) return base::Decimal();
  auto value = base::Decimal::Parse(text);
  // Text that does not parse and values of zero or below, such as "0" or "-1", both fail with a
  // usage error.
  if (!value || value->Sign() <= 0) {
    return base::Fail(Fail("usage", base::Format("--ui-value %q is not a positive decimal", text),
                           "pass the UI as a decimal with a dot, e.g. 6.4234"));
  }
  return value;
}

// The message counts the problems, e.g. "venta.json: 2 problems: …", and the hint is built from
// the same problem list that goes into the result.
base::Error saleRefused(const std::string& source, const cfe::ValidationError& invalid) {
  return Fail(
      "sale_invalid",
      base::Format("%s: %s: %s", source,
                   base::Count(static_cast<int64_t>(invalid.problems.size()), "problem", "problems"), invalid.Error()),
      refusedSaleHint(problemResults(invalid), kFixProblemsHint));
}

namespace {

// What `build` and `sign` read first: the file argument, --out and
// --dry-run; an existing --out is refused before any work, unless it is a
// dry run.
struct FileRun {
  // The first positional argument, or empty when there is none.
  std::string source;
  std::string out;
  bool dry_run = false;
};
base::Result<FileRun> startFileRun(const Invocation& inv) {
  // Only the first argument is read; any further arguments are ignored here.
  FileRun run{inv.args.empty() ? std::string() : inv.args.front(), inv.StringFlag("out"), inv.BoolFlag("dry-run")};
  // A dry run writes nothing, so an existing --out is let through.
  if (!run.dry_run) {
    if (auto st = refuseExistingOutput(run.out); !st) return base::Fail(st.error());
  }
  return run;
}

}  // namespace

// ---- build ----

RunOutcome RunBuild(const base::Context& ctx, const Invocation& inv, Streams& streams) {
  // inv.deps is dereferenced without a check, so every Invocation that reaches the run functions
  // must carry it.
  const Dependencies& deps = *inv.deps;
  auto run = startFileRun(inv);
  if (!run) return {nullptr, run.error()};
  // Unpacks in FileRun's field order: source, out, dry_run.
  const auto& [source, out, dry_run] = *run;
  auto ui = parseUIValue(inv.StringFlag("ui-value"));
  if (!ui) return {nullptr, ui.error()};
  cfe::Document sale;
  // The sale is read from the argument and the issuer from --issuer, both as JSON, and either
  // failure ends the run with no record.
  if (auto st = readJSON(ctx, source, streams, &sale); !st) return {nullptr, st.error()};
  cfe::Issuer issuer;
  if (auto st = readJSON(ctx, inv.StringFlag("issuer"), streams, &issuer); !st) return {nullptr, st.error()};

  // Read once, so the instant passed to Build and the signed_at reported later are the same.
  const base::Time now = deps.now();
  // These fields are set before Build so that a refused sale still reports its source, type,
  // series and number.
  auto result = std::make_shared<BuildResult>();
  result->source = source;
  result->out = out;
  result->dry_run = dry_run;
  result->type = sale.type;
  result->series = sale.series;
  result->number = sale.number;
  auto built = cfe::Build(sale, issuer, cfe::Options{.signed_at = now, .ui_value = *ui});
  if (!built) {
    // Only a validation failure becomes a problem list; any other Build error returns no record.
    const auto* invalid = cfe::AsValidationError(built.error());
    if (!invalid) return {nullptr, built.error()};
    result->problems = problemResults(*invalid);
    // Returning the record together with the error lets WriteBuild print the problems one by one.
    return {result, saleRefused(source, *invalid)};
  }
  result->type_name = sale.type.String();
  result->collection = built->totals.collection;
  result->totals = describeTotals(built->totals);
  result->signed_at = calendar::Instant(now);
  result->over_ui_threshold = built->over_ui_threshold;
  // In a dry run the CFE is built and checked, but no file is written.
  if (!dry_run) {
    if (auto st = writeNewFile(out, built->xml); !st) return {nullptr, st.error()};
  }
  return {result, std::nullopt};
}

// Remitos carry no amount. An e-Resguardo lists what it retains and its fiscal credit; any other
// type lists only its payable total, labelled collected, to credit or to pay.
std::vector<CarriedAmount> carriedAmounts(cfe::Type type, bool collection, const TotalsResult& totals) {
  if (type.IsRemito()) return {};
  if (type == cfe::EResguardo) {
    std::vector<CarriedAmount> out;
    // Retained is listed when it is nonzero, or when the fiscal credit is zero, so an e-Resguardo
    // always yields at least one entry. Retained 0 with credit 0 gives "retained 0"; retained 0
    // with credit 30 gives only "fiscal credit 30".
    if (!totals.Retained.value.IsZero() || totals.FiscalCredit.value.IsZero()) {
      out.push_back({"retained", totals.Retained.value});
    }
    if (!totals.FiscalCredit.value.IsZero()) out.push_back({"fiscal credit", totals.FiscalCredit.value});
    return out;
  }
  // A Cobranza is checked before the credit-note case, so a collection that is also a credit note
  // reads "collected".
  if (collection) return {{"collected", totals.Payable.value}};
  if (type.IsCreditNote()) return {{"to credit", totals.Payable.value}};
  return {{"to pay", totals.Payable.value}};
}

// Each amount becomes "<amount to 2 places> <currency> <label>", e.g. "1220.00 UYU to pay", joined
// with ", ".
std::string carriedText(cfe::Type type, bool collection, const TotalsResult& totals) {
  std::vector<std::string> carried;
  for (const CarriedAmount& c : carriedAmounts(type, collection, totals)) {
    carried.push_back(base::Format("%s %s %s", c.amount.StringFixed(2), base::EscapeControls(totals.Currency), c.what));
  }
  // The list is empty only for remitos, which read "nothing to pay".
  return carried.empty() ? "nothing to pay" : base::Join(carried, ", ");
}

void WriteBuild(Writer& w, const Record& result) {
  // A record of any other type writes nothing.
  const auto* r = dynamic_cast<const BuildResult*>(&result);
  if (!r) return;
  // A refused build prints only its problems, not the totals it never reached.
  if (!r->problems.empty()) {
    writeProblems(w, r->source, r->problems);
    return;
  }
  const TotalsResult& t = r->totals;
  // The first line reads like "built <type name> A-1 (venta.json) -> out.xml, unsigned"; every
  // text that comes from input goes through EscapeControls.
  std::string text = base::Format(
      "%s %s%s %s-%d (%s) -> %s, unsigned\n", r->dry_run ? "would build" : "built", base::EscapeControls(r->type_name),
      r->collection ? " Cobranza" : "", base::EscapeControls(r->series), r->number, base::EscapeControls(r->source),
      base::EscapeControls(r->out));
  // "%%" prints a literal percent sign; the line lists exempt, net at 10% and 22%, the VAT at each
  // rate and the line count.
  text += base::Format("  total %s %s: exempt %s, net %s at 10%% and %s at 22%%, VAT %s and %s; %s\n",
                       t.Total.value.StringFixed(2), base::EscapeControls(t.Currency), t.Exempt.value.StringFixed(2),
                       t.NetMinimum.value.StringFixed(2), t.NetBasic.value.StringFixed(2),
                       t.VATMinimum.value.StringFixed(2), t.VATBasic.value.StringFixed(2),
                       base::Count(t.Lines, "line", "lines"));
  // Carried amounts are added only when the totals have a non-billable part.
  if (t.NonBillable) {
    text += base::Format("  non-billable %s", t.NonBillable->value.StringFixed(2));
    for (const CarriedAmount& carried : carriedAmounts(r->type, r->collection, t)) {
      text += base::Format(", %s %s", carried.what, carried.amount.StringFixed(2));
    }
    text += "\n";
  }
  if (r->over_ui_threshold) text += "  over 5000 UI: send it to DGI on its own now, not only in the daily report\n";
  (void)w.Write(text);
}

// ---- sign ----

RunOutcome RunSign(const base::Context& ctx, const Invocation& inv, Streams& streams) {
  const Dependencies& deps = *inv.deps;
  auto run = startFileRun(inv);
  if (!run) return {nullptr, run.error()};
  const auto& [source, out, dry_run] = *run;
  // The certificate is loaded before the input is read, so a bad --cert fails without touching the
  // document.
  auto creds = loadCredentials(ctx, inv.StringFlag("cert"), deps);
  if (!creds) return {nullptr, creds.error()};
  auto doc = readInput(ctx, source, streams);
  if (!doc) return {nullptr, doc.error()};
  // The CFE's emisor is the one it is signed for; a document that does not
  // read is left to the signing's own refusal, but a certificate without a
  // RUC signs for nobody.
  auto read = cfe::Parse(*doc);
  const std::string issuer = read ? read->header.issuer.ruc : "";
  // With an empty RUC from a CFE that did not parse, signsFor decides alone, and the certificate's
  // RUC is still checked.
  if (auto st = signsFor(*creds, issuer); !st) return {nullptr, st.error()};
  auto signed_ = sign::SignCFE(*doc, *creds);
  // Every signing failure becomes cfe_not_signable; the hint spells out the root element and
  // namespace that are expected.
  if (!signed_) {
    return {nullptr, Fail("cfe_not_signable", base::Format("%s: %v", source, signed_.error()),
                          base::Format("pass an unsigned CFE whose root element is <CFE xmlns=\"%s\">, with DGI's "
                                       "CFE namespace as its default namespace, and no Signature in it yet",
                                       sign::DGINamespace))};
  }
  auto result = std::make_shared<SignResult>();
  result->source = source;
  result->out = out;
  result->dry_run = dry_run;
  // The size of the signed output, which is also what would be written to --out.
  result->bytes = static_cast<int64_t>(signed_->size());
  result->certificate = describeCertificate(*creds);
  if (!dry_run) {
    if (auto st = writeNewFile(out, *signed_); !st) return {nullptr, st.error()};
  }
  return {result, std::nullopt};
}

// The certificate's subject is escaped; serial and not_after are printed as they are.
void WriteSign(Writer& w, const Record& result) {
  const auto* r = dynamic_cast<const SignResult*>(&result);
  if (!r) return;
  (void)w.Write(base::Format("%s %s -> %s (%d bytes)\ncertificate %s, serial %s, valid until %s\n",
                             r->dry_run ? "would sign" : "signed", base::EscapeControls(r->source),
                             base::EscapeControls(r->out), r->bytes, base::EscapeControls(r->certificate.subject),
                             r->certificate.serial, r->certificate.not_after));
}

// ---- issue ----

template <class V, class R>
  requires RecordOf<R, IssueResult>
void Fields(V& v, R& r) {
  // Issue's fields for the visitor; key, collection, environment, out and warnings are marked
  // kOmit.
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
  // The mark for problems depends on the record: kList when the API refused the sale, kOmit
  // otherwise.
  v("problems", r.problems, r.refused ? kList : kOmit);
  v("warnings", r.warnings, kOmit);
}

json::Value IssueResult::ToJSON() const { return base::record::Encode(*this); }

namespace {

// The failure of an --out that could not be written once the CFE was
// issued: the code and message of what failed (`output_exists`, the API's
// failure, or the file system's error as `internal`), and a hint that the
// CFE is on record and how to get its file without issuing a second one.
base::Error issuedButNotWritten(const base::Error& err, const IssueResult& r, const Invocation& inv) {
  // An error without a Failure is reported as "internal" with its raw message.
  const Failure* f = FailureOf(err);
  const std::string code = f != nullptr ? f->code : "internal";
  const std::string message = f != nullptr ? f->message : err.message();
  std::string hint = base::Format("%s %s-%d is issued and safe in the ledger; only the file is missing: ", r.type_name,
                                  r.series, r.number);
  // With a --key, running again replays the issued CFE rather than numbering a new one, so running
  // again is the way to get the file.
  if (!r.key.empty()) {
    hint += "run the same command with the same --key and an --out in a folder with room to write the file, which "
            "writes it and uses no number";
  } else {
    // The emisor is named the way it was given: --ruc when set, otherwise --ledger, each quoted
    // for the shell.
    const std::string emisor = inv.StringFlag("ruc").empty() ? "--ledger " + base::ShellWord(inv.StringFlag("ledger"))
                                                             : "--ruc " + base::ShellWord(inv.StringFlag("ruc"));
    hint += base::Format(
        "do not run the command again, which would issue another CFE; `tesk show --type %d --series %s --number %d "
        "%s` shows it, and `tesk export` copies the ledger with it",
        r.type.code(), r.series, r.number, emisor);
  }
  // FailRecorded is used because the CFE is already on record, even though the command fails.
  return FailRecorded(code, message, std::move(hint));
}

}  // namespace

base::Error issueError(const base::Error& err, std::string_view environment, cfe::Type type,
                       std::string_view ledger) {
  // Only a ledger in the testing environment that is out of numbers gets the CAE hint; every other
  // error goes through ledgerError.
  if (environment != "testing" || !base::Is(err, ledger::ErrNoNumbers)) return ledgerError(err);
  return Fail("no_numbers", err.message(),
              base::Format("request a CAE for the type in DGI's Testing portal, which shows it on screen and gives no "
                           "file, and record it as shown with `tesk cae add --ledger %s --type %d --id <CAE number> "
                           "--series <series> --from <first number> --to <last number> --expires <AAAA-MM-DD>`; "
                           "`tesk ledger show` lists what is left of each",
                           base::ShellWord(ledger), type.code()));
}

RunOutcome RunIssue(const base::Context& ctx, const Invocation& inv, Streams& streams) {
  const Dependencies& deps = *inv.deps;
  // These flags are read directly, without startFileRun, because --out is optional for issue and
  // may be empty.
  const std::string source = inv.args.empty() ? std::string() : inv.args.front();
  const std::string out = inv.StringFlag("out");
  const bool dry_run = inv.BoolFlag("dry-run");
  // An existing --out is refused before anything else, in a dry run too.
  if (!out.empty()) {
    if (auto st = refuseExistingOutput(out); !st) return {nullptr, st.error()};
  }
  // emisorMode decides between the local ledger and the remote API, and certGiven checks that
  // --cert fits that mode.
  auto mode = emisorMode(inv);
  if (!mode) return {nullptr, mode.error()};
  if (auto st = certGiven(inv, *mode); !st) return {nullptr, st.error()};
  const std::string cert = inv.StringFlag("cert");
  // The UI value is checked here even for a remote issue, so a bad value fails before any request
  // is sent.
  auto ui = parseUIValue(inv.StringFlag("ui-value"));
  if (!ui) return {nullptr, ui.error()};
  cfe::Document sale;
  if (auto st = readJSON(ctx, source, streams, &sale); !st) return {nullptr, st.error()};
  // A sale that brings its own series, or a number other than 0, is refused: the ledger assigns
  // both from its CAEs.
  if (!sale.series.empty() || sale.number != 0) {
    return {nullptr, Fail("sale_invalid", source + ": series and number come from the ledger",
                          "remove series and number from the sale")};
  }
  // A non-empty RUC sends the sale to the API, which loads no local certificate or ledger.
  if (!mode->ruc.empty()) return remoteIssue(ctx, inv, *mode, sale);

  auto creds = loadCredentials(ctx, cert, deps);
  if (!creds) return {nullptr, creds.error()};
  // The ledger is opened with dry_run, and signsForLedger then checks the certificate against that
  // ledger's emisor before anything is issued.
  auto book = openEmisorLedger(ctx, inv.StringFlag("ledger"), mode->environment, dry_run);
  if (!book) return {nullptr, book.error()};
  if (auto st = signsForLedger(ctx, **book, *creds); !st) return {nullptr, st.error()};
  auto environment = (*book)->DGIEnvironment(ctx);
  if (!environment) return {nullptr, environment.error()};

  auto result = std::make_shared<IssueResult>();
  result->source = source;
  result->key = inv.StringFlag("key");
  // The type is kept before the sale is moved into the request, so issueError can still name it if
  // issuing fails.
  result->type = sale.type;
  result->dry_run = dry_run;
  // SendAll is false, and the key is passed on, so a repeated key comes back as Replayed instead
  // of using a new number.
  auto issued = (*book)->Issue(ctx, ledger::IssueRequest{.Sale = std::move(sale),
                                                         .Key = result->key,
                                                         .Credentials = *creds,
                                                         .SignedAt = deps.now(),
                                                         .UIValue = *ui,
                                                         .SendAll = false});
  if (!issued) {
    const auto* invalid = cfe::AsValidationError(issued.error());
    if (!invalid) return {nullptr, issueError(issued.error(), *environment, result->type, inv.StringFlag("ledger"))};
    result->problems = problemResults(*invalid);
    return {result, saleRefused(source, *invalid)};
  }
  // The ledger's transaction is over: the twin of a dry run rolled back.
  book->Close();

  // Every reported field comes from the ledger's answer, not from the sale, since the ledger chose
  // the series, number and signing time.
  result->replayed = issued->Replayed;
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
  result->warnings = api::DescribeIssueWarnings(*issued);
  // The file is written only when --out is set and this is not a dry run.
  if (!out.empty() && !dry_run) {
    // The CFE stays issued whatever happens to the file.
    if (auto st = writeNewFile(out, issued->XML); !st) return {result, issuedButNotWritten(st.error(), *result, inv)};
    result->out = out;
  }
  return {result, std::nullopt};
}

void WriteIssue(Writer& w, const Record& result) {
  const auto* r = dynamic_cast<const IssueResult*>(&result);
  if (!r) return;
  // A remote refusal may carry an empty problem list, so refused is checked as well.
  if (r->refused || !r->problems.empty()) {
    writeProblems(w, r->source, r->problems);
    return;
  }
  // Replayed wins over dry run: a repeated key reports "already issued".
  std::string_view did = r->replayed ? "already issued" : r->dry_run ? "would issue" : "issued";
  std::string text = base::Format("%s %s%s %s-%d (%s) in DGI %s", did, base::EscapeControls(r->type_name),
                                  r->collection ? " Cobranza" : "", base::EscapeControls(r->series), r->number,
                                  base::EscapeControls(r->source), base::EscapeControls(r->environment));
  // Unlike WriteBuild, the amounts are printed label first, with the currency after each amount.
  for (const CarriedAmount& carried : carriedAmounts(r->type, r->collection, r->totals)) {
    text += base::Format(", %s %s %s", carried.what, carried.amount.StringFixed(2),
                         base::EscapeControls(r->totals.Currency));
  }
  text += "\n";
  // must_send adds a note on how the CFE reaches DGI.
  if (r->must_send) text += "  DGI must receive it in a sobre: the server's hourly tesk-server sync sends it\n";
  for (const api::Warning& warning : r->warnings) {
    text += base::Format("  warning: %s\n", base::EscapeControls(warning.Message));
  }
  (void)w.Write(text);
}

// A sample record: net 1000 at the basic rate, VAT 220 (22% of 1000), total and payable 1220, on
// one line.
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

RunOutcome remoteIssue(const base::Context& ctx, const Invocation& inv, const EmisorMode& mode,
                       const cfe::Document& sale) {
  // The same flags RunIssue read are read again here; the UI value is sent as its raw text, after
  // RunIssue has checked it.
  const std::string source = inv.args.empty() ? std::string() : inv.args.front();
  const std::string out = inv.StringFlag("out");
  const bool dry_run = inv.BoolFlag("dry-run");
  auto result = std::make_shared<IssueResult>();
  result->source = source;
  result->key = inv.StringFlag("key");
  result->type = sale.type;
  result->dry_run = dry_run;
  auto remote = remoteClient(*inv.deps, mode.environment);
  if (!remote) return {nullptr, remote.error()};
  // The sale is sent as a one-element list, and dry_run goes to the server.
  auto issued = remote->client.Issue(
      ctx, mode.ruc, api::IssueRequest{.Key = result->key, .Sale = {sale}, .UIValue = inv.StringFlag("ui-value")},
      dry_run);
  if (!issued) {
    // Only an API error that carries problems keeps the record, marked refused; any other error
    // returns none.
    const base::Error err = remoteError(issued.error());
    auto problems = problemsOf(issued.error());
    if (!problems) return {nullptr, err};
    result->problems = std::move(*problems);
    result->refused = true;
    return {result, err};
  }
  const api::CFE& c = issued->cfe;
  result->replayed = c.Replayed;
  result->type = c.Type;
  result->type_name = c.TypeName;
  result->collection = c.Collection;
  result->series = c.Series;
  result->number = c.Number;
  result->signed_at = c.SignedAt;
  result->totals = c.Totals;
  result->over_ui_threshold = c.OverUIThreshold;
  result->must_send = c.MustSend;
  result->environment = issued->environment;
  result->warnings = c.Warnings;
  if (!out.empty() && !dry_run) {
    // The signed XML comes from a second request after the issue, so a failure here still leaves
    // the CFE issued on the server.
    auto xml = remote->client.SignedXML(ctx, mode.ruc, c.Type, c.Series, c.Number);
    if (!xml) return {result, issuedButNotWritten(remoteError(xml.error()), *result, inv)};
    if (auto st = writeNewFile(out, *xml); !st) return {result, issuedButNotWritten(st.error(), *result, inv)};
    result->out = out;
  }
  return {result, std::nullopt};
}

}  // namespace tesk::cli
