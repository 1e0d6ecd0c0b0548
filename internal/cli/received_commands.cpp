// `received list` and `received answer`: the CFE other emisores sent, and
// this emisor's commercial answer to each.
#include <memory>

#include "internal/api/describe.hpp"
#include "internal/base/format.hpp"
#include "internal/base/text.hpp"
#include "internal/calendar/calendar.hpp"
#include "internal/cli/accounts_commands.hpp"
#include "internal/cli/answer_commands.hpp"
#include "internal/cli/emisor_mode.hpp"
#include "internal/cli/failure.hpp"
#include "internal/cli/remote_mode.hpp"
#include "internal/exchange/answers.hpp"

namespace tesk::cli {

using base::record::kList;
using base::record::kOmit;
using base::record::RecordOf;

// The visitor gets each field's JSON name and options. The tests show what kOmit and kList do: a
// listing of unanswered CFE carries no "date" key, and a day with nothing received still encodes
// "received":[].
template <class V, class R>
  requires RecordOf<R, ReceivedListResult>
void Fields(V& v, R& r) {
  v("date", r.date, kOmit);
  v("received", r.received, kList);
}

base::json::Value ReceivedListResult::ToJSON() const { return base::record::Encode(*this); }
// The answer command's data is the received CFE itself, not a wrapper around it, so its JSON ends
// with the CFE's own closing brace.
base::json::Value ReceivedAnswerResult::ToJSON() const { return base::record::Encode(received); }

std::string describeAnswer(const api::Received& r) {
  std::string out;
  if (r.Answer == "accepted") {
    out = "accepted by " + r.AnsweredBy;
  } else if (r.Answer == "rejected") {
    std::vector<std::string> codes;
    for (const api::Reason& reason : r.Reasons) codes.push_back(reason.Code);
    out = "rejected by " + r.AnsweredBy + " (" + base::Join(codes, ", ") + ")";
  } else {
    // Returns early, so an unanswered CFE ignores whatever the delivery fields hold.
    return "unanswered; accepted on its own at " + r.AcceptsAt;
  }
  if (r.AnswerDelivery == "sent") return out + ", sent to its emisor at " + r.AnswerSentAt;
  if (r.AnswerDelivery == "failed") return out + ", not delivered to its emisor: " + r.AnswerFailure;
  // Any delivery value other than "sent" or "failed", such as "pending" or empty, reads as still
  // waiting.
  return out + ", waiting to be sent to its emisor";
}

namespace {

// "<type name> <series>-<number> of <emisor's name> (<emisor's RUC>)".
std::string named(const api::Received& r) {
  // Every text field goes through EscapeControls, so a control byte prints escaped. The test's
  // issuer name "Proveedor\x07 S.A." prints as "Proveedor\a S.A.".
  return base::Format("%s %s-%d of %s (%s)", base::EscapeControls(r.TypeName), base::EscapeControls(r.Series),
                      r.Number, base::EscapeControls(r.IssuerName), base::EscapeControls(r.IssuerRUC));
}

// Taken only when the mode names a RUC. An empty result->date, as in the unanswered case, goes to
// the API as is. Errors from remoteClient pass through unchanged, while errors from the call go
// through remoteError.
RunOutcome remoteReceivedList(const base::Context& ctx, const Invocation& inv, const EmisorMode& mode,
                              const std::shared_ptr<ReceivedListResult>& result, bool unanswered) {
  auto remote = remoteClient(*inv.deps, mode.environment);
  if (!remote) return {nullptr, remote.error()};
  auto rows = remote->client.ReceivedOn(ctx, mode.ruc, result->date, unanswered);
  if (!rows) return {nullptr, remoteError(rows.error())};
  result->received = std::move(*rows);
  return {result, std::nullopt};
}

// The reasons go with their codes and detail alone: the API fills in the
// descriptions.
RunOutcome remoteReceivedAnswer(const base::Context& ctx, const Invocation& inv, const EmisorMode& mode, int64_t id,
                                bool dry_run, bool accept, const std::vector<exchange::Rejection>& reasons) {
  auto remote = remoteClient(*inv.deps, mode.environment);
  if (!remote) return {nullptr, remote.error()};
  // The request uses the verbs "accept" and "reject", whereas api::Received::Answer holds
  // "accepted" or "rejected".
  api::AnswerRequest request{.Answer = accept ? "accept" : "reject"};
  for (const exchange::Rejection& r : reasons) request.Reasons.push_back({.Code = r.code, .Detail = r.detail});
  auto answered = remote->client.AnswerReceived(ctx, mode.ruc, id, request, dry_run);
  if (!answered) return {nullptr, remoteError(answered.error())};
  auto result = std::make_shared<ReceivedAnswerResult>();
  result->received = std::move(*answered);
  return {result, std::nullopt};
}

// The sample is unanswered, since Answer is left empty, so describeAnswer renders it from
// AcceptsAt.
api::Received exampleReceived() {
  return api::Received{.ID = 4,
                       .IssuerRUC = "219999830019",
                       .IssuerName = "Proveedor S.A.",
                       .Type = cfe::EFactura,
                       .TypeName = cfe::Type(cfe::EFactura).String(),
                       .Series = "A",
                       .Number = 1234,
                       .IssueDate = "2026-10-12",
                       .Currency = "UYU",
                       .Total = "12200.00",
                       .ReceivedAt = "2026-10-12T10:15:00-03:00",
                       .AnswerBy = "2026-11-01T10:15:00-03:00",
                       .AcceptsAt = "2026-10-30T10:15:00-03:00"};
}

}  // namespace

// ---- received list ----

RunOutcome RunReceivedList(const base::Context& ctx, const Invocation& inv, Streams&) {
  std::string date = inv.StringFlag("date");
  const bool unanswered = inv.BoolFlag("unanswered");
  // A day listing and the unanswered listing exclude each other. This is checked before the
  // default date is filled in, so only an explicit --date conflicts.
  if (!date.empty() && unanswered) {
    return {nullptr, Fail("usage", "--date and --unanswered do not go together", "pass --date or --unanswered")};
  }
  // Without --date the listing covers today as the injected dependencies give it. The tests fix
  // that clock to 2026-03-02.
  if (!unanswered && date.empty()) date = today(*inv.deps);
  // The date must be a real calendar day, not only of the right shape: the test's 2026-02-30 fails
  // here with exit 2.
  if (!unanswered && !calendar::IsDay(date)) {
    return {nullptr, Fail("usage", base::Format("--date %q is not AAAA-MM-DD", date), "e.g. --date 2026-10-12")};
  }
  auto result = std::make_shared<ReceivedListResult>();
  // The date stays empty for the unanswered listing, and that is why its JSON has no "date" key.
  if (!unanswered) result->date = date;
  auto mode = emisorMode(inv);
  if (!mode) return {nullptr, mode.error()};
  // A RUC selects the API. Without one, the local ledger for the mode's environment is read.
  if (!mode->ruc.empty()) return remoteReceivedList(ctx, inv, *mode, result, unanswered);

  auto book = openEmisorLedger(ctx, inv.StringFlag("ledger"), mode->environment, false);
  if (!book) return {nullptr, book.error()};
  // The unanswered query takes no date, so it spans every day.
  auto rows = unanswered ? (*book)->UnansweredCFEs(ctx) : (*book)->ReceivedCFEs(ctx, date);
  if (!rows) return {nullptr, ledgerError(rows.error())};
  // Local rows are converted to the API shape, so both modes print through the same writers.
  for (const ledger::ReceivedCFE& r : *rows) result->received.push_back(api::DescribeReceived(r));
  return {result, std::nullopt};
}

// Writes nothing if handed a record of another type. Each line reads "<id>  <named>, <currency>
// <total>: <state>", and an empty list prints "none".
void WriteReceivedList(Writer& w, const Record& result) {
  const auto* r = dynamic_cast<const ReceivedListResult*>(&result);
  if (!r) return;
  if (r->received.empty()) {
    (void)w.Write("none\n");
    return;
  }
  std::string out;
  for (const api::Received& c : r->received) {
    out += base::Format("%d  %s, %s %s: %s\n", c.ID, named(c), base::EscapeControls(c.Currency),
                        base::EscapeControls(c.Total), base::EscapeControls(describeAnswer(c)));
  }
  (void)w.Write(out);
}

RecordPtr ReceivedListExample() {
  auto r = std::make_shared<ReceivedListResult>();
  r->date = "2026-10-12";
  r->received.push_back(exampleReceived());
  return r;
}

// ---- received answer ----

RunOutcome RunReceivedAnswer(const base::Context& ctx, const Invocation& inv, Streams&) {
  const bool accept = inv.BoolFlag("accept");
  const std::string reject = inv.StringFlag("reject");
  const std::string detail = inv.StringFlag("detail");
  // True when both flags are given or neither is. With --accept --reject E24 both sides are true;
  // with no flags both are false.
  if (accept == !reject.empty()) {
    return {nullptr, Fail("usage", "pass either --accept or --reject", "pass --accept, or --reject with the codes")};
  }
  if (accept && !detail.empty()) {
    return {nullptr, Fail("usage", "an acceptance has no detail", "--detail goes with --reject")};
  }
  std::vector<exchange::Rejection> reasons;
  if (!accept) {
    // Each code is trimmed and upper-cased, so " e24, e26 " gives E24 and E26, each carrying the
    // same --detail. A trailing comma yields an empty code, which CommercialAnswer refuses.
    for (std::string_view code : base::Split(reject, ",")) {
      reasons.push_back({.code = base::ToUpper(base::TrimSpace(code)), .detail = detail});
    }
  }
  // Every flag check so far touches no file. A bad command therefore fails with usage before any
  // ledger or certificate is opened.
  auto checked = exchange::CommercialAnswer(accept, reasons);
  if (!checked) {
    return {nullptr, Fail("usage", checked.error().message(),
                          "e.g. --reject E24 or --reject E24,E26, up to 10 codes; tesk help received answer lists "
                          "them")};
  }
  const int64_t id = inv.IntFlag("id");
  const bool dry_run = inv.BoolFlag("dry-run");
  auto mode = emisorMode(inv);
  if (!mode) return {nullptr, mode.error()};
  // certGiven runs before the split, so in this function it applies to the remote and local paths
  // alike.
  if (auto st = certGiven(inv, *mode); !st) return {nullptr, st.error()};
  const std::string cert = inv.StringFlag("cert");
  if (!mode->ruc.empty()) return remoteReceivedAnswer(ctx, inv, *mode, id, dry_run, accept, reasons);

  const Dependencies& deps = *inv.deps;
  auto creds = loadCredentials(ctx, cert, deps);
  if (!creds) return {nullptr, creds.error()};
  // The ledger opens with the dry-run flag, unlike the listing, which passes false.
  auto book = openEmisorLedger(ctx, inv.StringFlag("ledger"), mode->environment, dry_run);
  if (!book) return {nullptr, book.error()};
  // Checks that the loaded credentials fit this ledger before anything is answered.
  if (auto st = signsForLedger(ctx, **book, *creds); !st) return {nullptr, st.error()};
  // The actor comes from operatorCaller. With user name noemi the tests record "operator:noemi",
  // stamped at deps.now().
  auto answered = (*book)->AnswerReceived(ctx, id, *checked, operatorCaller(deps).Actor(), *creds, deps.now());
  if (!answered) return {nullptr, ledgerError(answered.error())};
  auto result = std::make_shared<ReceivedAnswerResult>();
  result->received = api::DescribeReceived(*answered);
  return {result, std::nullopt};
}

void WriteReceivedAnswer(Writer& w, const Record& result) {
  const auto* r = dynamic_cast<const ReceivedAnswerResult*>(&result);
  if (!r) return;
  (void)w.Write(
      base::Format("%s: %s\n", named(r->received), base::EscapeControls(describeAnswer(r->received))));
}

RecordPtr ReceivedAnswerExample() {
  auto r = std::make_shared<ReceivedAnswerResult>();
  r->received = exampleReceived();
  r->received.Answer = "accepted";
  r->received.AnsweredBy = "ana@example.com";
  r->received.AnsweredAt = "2026-10-13T09:00:00-03:00";
  r->received.AnswerDelivery = "pending";
  return r;
}

}  // namespace tesk::cli
