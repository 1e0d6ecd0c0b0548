// `cae import`, `cae add` and `cae annul`: the CAEs of an emisor's ledger.
#include <memory>

#include "internal/base/format.hpp"
#include "internal/base/record.hpp"
#include "internal/base/text.hpp"
#include "internal/cfe/problems.hpp"
#include "internal/cli/failure.hpp"
#include "internal/cli/ledger_commands.hpp"
#include "internal/cli/remote_mode.hpp"

namespace tesk::cli {

namespace json = base::json;
using base::record::kAlways;
using base::record::kList;
using base::record::kOmit;
using base::record::RecordOf;

// ---- results ----

template <class V, class R>
  requires RecordOf<R, CAEImportedResult>
void Fields(V& v, R& r) {
  // Every imported row always carries its source, the described CAE and whether the ledger took it
  // as new; false means it was already on record.
  v("source", r.source, kAlways);
  v("cae", r.cae, kAlways);
  v("added", r.added, kAlways);
}

// Rows are appended in argument order by both the local and the remote import, so the list mirrors
// the files passed.
template <class V, class R>
  requires RecordOf<R, CAEImportResult>
void Fields(V& v, R& r) {
  v("imported", r.imported, kList);
  v("dry_run", r.dry_run, kAlways);
}

template <class V, class R>
  requires RecordOf<R, CAEAddResult>
void Fields(V& v, R& r) {
  v("cae", r.cae, kAlways);
  v("added", r.added, kAlways);
  v("dry_run", r.dry_run, kAlways);
  // Filled only when RunCAEAdd's AddCAE fails validation; every other outcome leaves it empty.
  v("problems", r.problems, kOmit);
}

template <class V, class R>
  requires RecordOf<R, CAEAnnulResult>
void Fields(V& v, R& r) {
  v("cae", r.cae, kAlways);
  v("first", r.first, kAlways);
  v("last", r.last, kAlways);
  v("count", r.count, kAlways);
  v("annulled_on", r.annulled_on, kAlways);
  v("dry_run", r.dry_run, kAlways);
}

// All three encoders walk the Fields visitors above through base::record::Encode, so a field added
// there reaches the JSON with no change here.
json::Value CAEImportResult::ToJSON() const { return base::record::Encode(*this); }
json::Value CAEAddResult::ToJSON() const { return base::record::Encode(*this); }
json::Value CAEAnnulResult::ToJSON() const { return base::record::Encode(*this); }

// The numeric type code and its readable name both come from the cfe type, so the text and the
// JSON agree on the type.
CAEResult describeCAE(const cfe::CAE& cae) {
  return {.id = cae.id,
          .type = cae.type.code(),
          .type_name = cae.type.String(),
          .series = cae.series,
          .from = cae.from,
          .to = cae.to,
          .expires = cae.expires};
}

// Builds the same shape from the API's usage record, so a remote import prints and encodes exactly
// like a local one.
CAEResult caeResultOf(const api::CAEUsage& cae) {
  return {.id = cae.ID,
          .type = cae.Type,
          .type_name = cae.TypeName,
          .series = cae.Series,
          .from = cae.From,
          .to = cae.To,
          .expires = cae.Expires};
}

namespace {

// "CAE <id>, <type name> series <series>, <from> to <to>, until <expires>".
std::string caeLine(const CAEResult& c) {
  // Every outside text is escaped; from and to print as plain integers, so exampleCAE gives "CAE
  // 90260000001, <type name> series A, 1 to 1000, until 2028-10-08".
  return base::Format("CAE %s, %s series %s, %d to %d, until %s", base::EscapeControls(c.id),
                      base::EscapeControls(c.type_name), base::EscapeControls(c.series), c.from, c.to,
                      base::EscapeControls(c.expires));
}

// An already-present CAE reads "already on record" whatever dry_run says; dry_run only changes the
// wording of a new one.
std::string_view state(bool added, bool dry_run) {
  if (!added) return "already on record";
  return dry_run ? "would record" : "recorded";
}

// The CAE of the examples: an e-Ticket CAE of series A, 1 to 1000.
cfe::CAE exampleCAE() {
  return {.id = "90260000001", .type = cfe::ETicket, .series = "A", .from = 1, .to = 1000, .expires = "2028-10-08"};
}

}  // namespace

// ---- cae import ----

RunOutcome RunCAEImport(const base::Context& ctx, const Invocation& inv, Streams& streams) {
  // A RUC in the mode sends the whole command to the API before any local ledger is opened.
  auto mode = emisorMode(inv);
  if (!mode) return {nullptr, mode.error()};
  if (!mode->ruc.empty()) return remoteCAEImport(ctx, inv, *mode, streams);
  const bool dry_run = inv.BoolFlag("dry-run");
  // The same dry_run flag goes to the ledger opening and into the result, so the output says
  // whether anything was kept.
  auto book = openEmisorLedger(ctx, inv.StringFlag("ledger"), mode->environment, dry_run);
  if (!book) return {nullptr, book.error()};

  auto result = std::make_shared<CAEImportResult>();
  result->dry_run = dry_run;
  // Files are read and imported one by one, and the first failure stops the loop. The partial
  // result still goes back with the error, so the rows done before it stay reported.
  for (const auto& source : inv.args) {
    auto data = readInput(ctx, source, streams);
    if (!data) return {result, data.error()};
    cfe::CAE read;
    // `read` receives the parsed CAE, and only the success path below uses it.
    auto added = (*book)->ImportCAE(ctx, *data, inv.deps->now(), &read);
    if (!added) {
      const base::Error& err = added.error();
      // These three errors mean the file is not a usable CAE for this ledger. They become
      // cae_invalid naming the source; every other error is mapped by ledgerError.
      if (base::Is(err, ledger::ErrUnusableCAE) || base::Is(err, ledger::ErrOtherEmisor) ||
          base::Is(err, ledger::ErrCAEOverlaps)) {
        return {result, Fail("cae_invalid", base::Format("%s: %v", source, err),
                             "pass the CAE files of this emisor as downloaded from DGI's portal; `tesk ledger show` "
                             "lists the CAEs on record")};
      }
      return {result, ledgerError(err)};
    }
    result->imported.push_back({.source = source, .cae = describeCAE(read), .added = *added});
  }
  return {result, std::nullopt};
}

// A record of any other type writes nothing.
void WriteCAEImport(Writer& w, const Record& result) {
  const auto* r = dynamic_cast<const CAEImportResult*>(&result);
  if (!r) return;
  std::string out;
  // One line per row: "<source>: <CAE line>: <state>".
  for (const auto& row : r->imported) {
    out += base::Format("%s: %s: %s\n", base::EscapeControls(row.source), caeLine(row.cae),
                        state(row.added, r->dry_run));
  }
  (void)w.Write(out);
}

// The example holds one newly recorded CAE with dry_run left false.
RecordPtr CAEImportExample() {
  auto r = std::make_shared<CAEImportResult>();
  r->imported.push_back({.source = "cae-101.xml", .cae = describeCAE(exampleCAE()), .added = true});
  return r;
}

// A failure to build the client returns no record. Each file's bytes move into the request, and
// the server decides whether the CAE was added and reports back what it read.
RunOutcome remoteCAEImport(const base::Context& ctx, const Invocation& inv, const EmisorMode& mode,
                           Streams& streams) {
  auto remote = remoteClient(*inv.deps, mode.environment);
  if (!remote) return {nullptr, remote.error()};
  auto result = std::make_shared<CAEImportResult>();
  result->dry_run = inv.BoolFlag("dry-run");
  for (const auto& source : inv.args) {
    auto data = readInput(ctx, source, streams);
    if (!data) return {result, data.error()};
    auto imported = remote->client.ImportCAE(ctx, mode.ruc, std::move(*data), result->dry_run);
    if (!imported) return {result, remoteError(imported.error())};
    result->imported.push_back({.source = source, .cae = caeResultOf(imported->CAE), .added = imported->Added});
  }
  return {result, std::nullopt};
}

// ---- cae add ----

RunOutcome RunCAEAdd(const base::Context& ctx, const Invocation& inv, Streams&) {
  // The CAE is built from flags alone; the int cast narrows whatever IntFlag returned before
  // cfe::Type sees it.
  const cfe::CAE cae{.id = inv.StringFlag("id"),
                     .type = cfe::Type(static_cast<int>(inv.IntFlag("type"))),
                     .series = inv.StringFlag("series"),
                     .from = inv.IntFlag("from"),
                     .to = inv.IntFlag("to"),
                     .expires = inv.StringFlag("expires")};
  const bool dry_run = inv.BoolFlag("dry-run");
  auto result = std::make_shared<CAEAddResult>();
  result->cae = describeCAE(cae);
  // A type code beyond int is no CFE type: keep what the flag said.
  result->cae.type = inv.IntFlag("type");
  result->dry_run = dry_run;

  // No emisor mode is resolved here, so the ledger comes straight from --ledger.
  auto book = openLedger(inv.StringFlag("ledger"), dry_run);
  if (!book) return {nullptr, book.error()};
  auto added = (*book)->AddCAE(ctx, cae, inv.deps->now());
  if (!added) {
    const base::Error& err = added.error();
    // A validation failure keeps the result with its problems so the writer can list them. An
    // overlap or any other error returns no record.
    if (const auto* v = cfe::AsValidationError(err)) {
      result->problems = problemResults(*v);
      return {result, Fail("cae_invalid", base::Format("CAE %s: %s", cae.id, v->Error()),
                           std::string(kFixProblemsHint))};
    }
    if (base::Is(err, ledger::ErrCAEOverlaps)) {
      return {nullptr, Fail("cae_invalid", err.message(), "`tesk ledger show` lists the CAEs on record")};
    }
    return {nullptr, ledgerError(err)};
  }
  // False means the same CAE was already on record; the text then says so.
  result->added = *added;
  return {result, std::nullopt};
}

void WriteCAEAdd(Writer& w, const Record& result) {
  const auto* r = dynamic_cast<const CAEAddResult*>(&result);
  if (!r) return;
  // Problems take the place of the CAE line entirely.
  if (!r->problems.empty()) {
    writeProblems(w, "CAE " + r->cae.id, r->problems);
    return;
  }
  (void)w.Write(base::Format("%s: %s\n", caeLine(r->cae), state(r->added, r->dry_run)));
}

RecordPtr CAEAddExample() {
  auto r = std::make_shared<CAEAddResult>();
  r->cae = describeCAE(exampleCAE());
  r->added = true;
  return r;
}

// ---- cae annul ----

RunOutcome RunCAEAnnul(const base::Context& ctx, const Invocation& inv, Streams&) {
  const std::string reason = inv.StringFlag("reason");
  // A reason of only spaces counts as empty. The check comes before the ledger opens, so a usage
  // error touches nothing.
  if (base::TrimSpace(reason).empty()) {
    return {nullptr, Fail("usage", "--reason must not be empty", "say why, e.g. --reason expired")};
  }
  const bool dry_run = inv.BoolFlag("dry-run");
  auto book = openLedger(inv.StringFlag("ledger"), dry_run);
  if (!book) return {nullptr, book.error()};
  // The CAE is named by --cae and annulled as of today's date. The reason and the --in-force flag
  // are passed through, and now serves as the timestamp.
  auto annulled = (*book)->AnnulUnused(ctx, inv.StringFlag("cae"), today(*inv.deps), reason, inv.BoolFlag("in-force"),
                                       inv.deps->now());
  if (!annulled) return {nullptr, ledgerError(annulled.error())};

  auto result = std::make_shared<CAEAnnulResult>();
  result->cae = describeCAE(annulled->CAE);
  result->first = annulled->First;
  result->last = annulled->Last;
  // A First of 0 means no number was annulled; otherwise the range is inclusive, e.g. 413 to 1000
  // gives 1000 - 413 + 1 = 588.
  result->count = annulled->First > 0 ? annulled->Last - annulled->First + 1 : 0;
  // The day whose report carries the numbers: today, or the first report
  // day when the ledger reports from a later one.
  result->annulled_on = annulled->On;
  result->dry_run = dry_run;
  return {result, std::nullopt};
}

void WriteCAEAnnul(Writer& w, const Record& result) {
  const auto* r = dynamic_cast<const CAEAnnulResult*>(&result);
  if (!r) return;
  // A count of zero gets its own sentence instead of an empty range.
  if (r->count == 0) {
    (void)w.Write(base::Format("CAE %s: every number is already used or annulled\n", base::EscapeControls(r->cae.id)));
    return;
  }
  (void)w.Write(base::Format("CAE %s, %s series %s: %s %s, %d to %d; %s in the report of %s\n",
                             base::EscapeControls(r->cae.id), base::EscapeControls(r->cae.type_name),
                             base::EscapeControls(r->cae.series), r->dry_run ? "would annul" : "annulled",
                             base::Count(r->count, "number", "numbers"), r->first, r->last,
                             r->count == 1 ? "it goes" : "they go", r->annulled_on));
}

// The numbers match the count rule: 413 to 1000 is 588 numbers.
RecordPtr CAEAnnulExample() {
  auto r = std::make_shared<CAEAnnulResult>();
  r->cae = describeCAE(exampleCAE());
  r->first = 413;
  r->last = 1000;
  r->count = 588;
  r->annulled_on = "2028-10-09";
  return r;
}

}  // namespace tesk::cli
