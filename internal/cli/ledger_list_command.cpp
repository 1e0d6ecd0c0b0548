/*
 * Lists every ledger in the folder given by --ledgers and renders the result as JSON or as text.
 * RunLedgerList first checks that the folder can be reached. It then asks ledger::List for the
 * ledgers and for the names it left out, and builds one LedgerSummary per ledger through
 * summarizeLedger, stopping at the first failure. The Fields overloads tell base::record how each
 * struct becomes JSON. WriteLedgerList turns the same record into one line per ledger, then one
 * line per name left out.
 */
#include "internal/cli/ledger_list_command.hpp"

#include <memory>

#include "internal/base/format.hpp"
#include "internal/base/record.hpp"
#include "internal/calendar/calendar.hpp"
#include "internal/cli/failure.hpp"
#include "internal/cli/server_helpers.hpp"
#include "internal/ledger/profile.hpp"
#include "internal/sys/files.hpp"

namespace tesk::cli {

using base::record::kAlways;
using base::record::kList;
using base::record::kOmit;
using base::record::RecordOf;

// Field order here is the JSON key order. kOmit fields are dropped when empty, so a CFE without a
// verdict has no "verdict" key.
template <class V, class R>
  requires RecordOf<R, FirstCFEResult>
void Fields(V& v, R& r) {
  v("type", r.type, kAlways);
  v("series", r.series, kAlways);
  v("number", r.number, kAlways);
  v("signed_at", r.signed_at, kAlways);
  v("verdict", r.verdict, kOmit);
}

template <class V, class R>
  requires RecordOf<R, LedgerSummary>
void Fields(V& v, R& r) {
  v("ruc", r.ruc, kAlways);
  v("environment", r.environment, kAlways);
  v("name", r.name, kOmit);
  v("cfes", r.cfes, kAlways);
  v("first", r.first, kOmit);
}

template <class V, class R>
  requires RecordOf<R, LeftOutLedger>
void Fields(V& v, R& r) {
  v("path", r.path, kAlways);
  v("reason", r.reason, kAlways);
}

template <class V, class R>
  requires RecordOf<R, LedgerListResult>
void Fields(V& v, R& r) {
  // kList keeps "ledgers" as [] even when there are none, as the empty-folder output shows. An
  // empty left_out disappears from the JSON.
  v("ledgers", r.ledgers, kList);
  v("left_out", r.left_out, kOmit);
}

base::json::Value LedgerListResult::ToJSON() const { return base::record::Encode(*this); }

base::Result<LedgerSummary> summarizeLedger(const base::Context& ctx, const ledger::Located& located) {
  auto opened = openLedger(located.Path, false);
  if (!opened) return base::Fail(opened.error());
  LedgerSummary out{.ruc = located.RUC, .environment = located.Environment};
  auto profile = (*opened)->Profile(ctx);
  // A missing profile is not a failure: the name stays empty and the row is still listed. Any
  // other profile error ends this summary.
  if (profile) {
    out.name = profile->name;
  } else if (!base::Is(profile.error(), ledger::ErrNoProfile)) {
    return base::Fail(profile.error());
  }
  auto first = (*opened)->FirstIssued(ctx);
  if (!first) return base::Fail(first.error());
  // Count covers every CFE recorded. First is empty for a ledger with none, which leaves out.first
  // unset and makes the text read "none issued".
  out.cfes = first->Count;
  if (first->First) {
    const ledger::Listed& f = *first->First;
    out.first = FirstCFEResult{.type = f.Type.code(),
                               .series = f.Series,
                               .number = f.Number,
                               .signed_at = calendar::Instant(f.SignedAt),
                               .verdict = f.Verdict};
  }
  opened->Close();
  return out;
}

namespace {

// `err` of the ledger at `path`, which the folder's listing names when its
// text does not (a newer ledger's refusal names only its kind): the folder
// holds many. A failure told with its own code keeps its own text.
base::Error ofLedger(const std::string& path, const base::Error& err) {
  if (FailureOf(err) != nullptr || err.message().find(path) != std::string::npos) return err;
  return base::Errorf("%s: %w", path, err);
}

}  // namespace

RunOutcome RunLedgerList(const base::Context& ctx, const Invocation& inv, Streams&) {
  const std::string dir = inv.StringFlag("ledgers");
  // The reach check runs before the directory test, so a folder on the way that cannot be entered
  // is reported as such, not as a missing directory.
  if (auto denied = folderOutOfReach("--ledgers", dir)) return {nullptr, *denied};
  // A failed stat and a plain file both end here as ledger_not_found, with the mount hint.
  if (auto is_dir = sys::IsDirectory(dir); !is_dir || !*is_dir) {
    return {nullptr, Fail("ledger_not_found", "--ledgers " + dir + " is not a directory",
                          "check the path and that its disk is mounted; on the server it is /data/emisores")};
  }
  auto listed = ledger::List(dir);
  if (!listed) return {nullptr, listed.error()};
  auto result = std::make_shared<LedgerListResult>();
  result->ledgers.reserve(listed->Ledgers.size());
  for (const auto& l : listed->Ledgers) {
    auto summary = summarizeLedger(ctx, l);
    // One unreadable ledger fails the whole run with no result, so no rows are printed.
    if (!summary) return {nullptr, ofLedger(l.Path, summary.error())};
    result->ledgers.push_back(std::move(*summary));
  }
  // Each name left out keeps only its error's text, which becomes the reason.
  for (const auto& odd : listed->LeftOut) result->left_out.push_back({odd.Path, odd.Error.message()});
  return {result, std::nullopt};
}

void WriteLedgerList(Writer& w, const Record& result) {
  // Any other record type writes nothing.
  const auto* r = dynamic_cast<const LedgerListResult*>(&result);
  if (!r) return;
  std::string out;
  if (r->ledgers.empty()) out += "no ledgers\n";
  for (const auto& l : r->ledgers) {
    const std::string first =
        l.first ? base::Format("first %d %s-%d on %s", l.first->type, base::EscapeControls(l.first->series),
                               l.first->number, base::EscapeControls(l.first->signed_at))
                : "none issued";
    // The environment is padded to ten columns, so "testing" gains three spaces. An empty name
    // gives "219999990016 testing    : 0 CFE, none issued". Stored text is passed through
    // EscapeControls.
    out += base::Format("%s %-10s %s: %d CFE, %s\n", base::EscapeControls(l.ruc), base::EscapeControls(l.environment),
                        base::EscapeControls(l.name), l.cfes, first);
  }
  for (const auto& odd : r->left_out) {
    out += base::Format("left out %s: %s\n", base::EscapeControls(odd.path), base::EscapeControls(odd.reason));
  }
  (void)w.Write(out);
}

// A sample record for the command's example output: one production ledger with its first CFE and
// its verdict, and nothing left out.
RecordPtr LedgerListExample() {
  auto r = std::make_shared<LedgerListResult>();
  r->ledgers.push_back({.ruc = "217777770013",
                        .environment = "production",
                        .name = "Dornel",
                        .cfes = 37,
                        .first = FirstCFEResult{.type = 111,
                                                .series = "A",
                                                .number = 1,
                                                .signed_at = "2026-10-31T09:41:02-03:00",
                                                .verdict = "AE"}});
  return r;
}

}  // namespace tesk::cli
