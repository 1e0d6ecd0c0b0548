#include "internal/relay/relay.hpp"

#include <algorithm>
#include <functional>
#include <memory>
#include <utility>

#include "internal/base/format.hpp"
#include "internal/base/shell.hpp"
#include "internal/base/text.hpp"
#include "internal/dgi/query_reply.hpp"
#include "internal/duties/duties.hpp"
#include "internal/sys/http.hpp"
#include "internal/sys/room.hpp"

namespace tesk::relay {

bool NeverReached(const base::Error& err) {
  return base::Is(err, sys::ErrNoHTTPClient) || base::Is(err, sys::ErrCertificateRefused);
}

namespace {

// The failed call to DGI for `what` ("sobre 3", "report 1 of 2026-03-02"),
// wrapping ErrDGIUnavailable and the client's error `err`. A call that
// never reached DGI says so rather than that DGI did not answer; one DGI
// refused is ErrDGIRefused, with DGI's code and words.
base::Error callFailed(std::string_view what, const base::Error& err) {
  if (dgi::Refused(err)) {
    return base::Errorf("%s: %w: %w", what, ErrDGIRefused, err);
  }
  if (!NeverReached(err)) return base::Errorf("%s: %w: %w", what, ErrDGIUnavailable, err);
  const base::Error unavailable(ErrDGIUnavailable);
  return base::Error::Wrapping(base::Format("%s: the call did not reach DGI: %s", what, err.message()),
                               {&unavailable, &err});
}

std::vector<ledger::Rejection> reasons(const std::vector<dgi::Rejection>& from) {
  std::vector<ledger::Rejection> out;
  out.reserve(from.size());
  for (const dgi::Rejection& r : from) {
    out.push_back({.Code = r.code, .Description = r.description, .Detail = r.detail});
  }
  return out;
}

// The emisor's RUC, which every sobre and report of the ledger names.
base::Result<std::string> emisorRUC(const base::Context& ctx, const ledger::Ledger& book) {
  auto profile = book.Profile(ctx);
  if (!profile) return base::Fail(profile.error());
  return profile->ruc;
}

// DGI's verdicts as the ledger records them, in DGI's order.
std::vector<ledger::VerdictAt> verdictsOf(const std::vector<dgi::CFEState>& states) {
  std::vector<ledger::VerdictAt> out;
  out.reserve(states.size());
  for (const dgi::CFEState& s : states) {
    out.push_back({.Ordinal = s.ordinal,
                   .Type = s.type,
                   .Series = s.series,
                   .Number = s.number,
                   .Status = s.status,
                   .Rejections = reasons(s.rejections)});
  }
  return out;
}

// DGI gave sobre `id` no usable answer at `step`: `err` is kept with the
// sobre's earlier failures and given back, unless keeping it fails. A call
// that never reached DGI (no libcurl here, or a certificate refused), or
// one DGI refused, is no silence of DGI's and is not kept.
base::Error unanswered(const base::Context& ctx, const ledger::Ledger& book, int64_t id, std::string_view step,
                       base::Error err, base::Time now) {
  if (!base::Is(err, ErrDGIUnavailable) || NeverReached(err)) return err;
  if (auto st = book.RecordUnanswered(ctx, id, step, err.message(), now); !st) return st.error();
  return err;
}

// Refuses to post `what` to DGI while the disk holding the ledger's
// `file` has too little room to record DGI's answer.
base::Status roomToPost(std::string_view what, const std::string& file) {
  // Said as true whether or not the run posted something before it.
  if (auto st = sys::RoomToRecord(file, "it was not posted, nor anything after it"); !st) {
    return base::Fail(base::Errorf("%s: %w: %w", what, ErrNotPosted, st.error()));
  }
  return base::Ok();
}

// What DGI answered about `what`: "sobre 3: DGI answered AS with reception
// number 12 and token abc".
std::string answered(std::string_view what, std::string_view status, int64_t number, std::string_view token) {
  std::string out = base::Format("%s: DGI answered %s", what, status);
  if (number != 0) out += base::Format(" with reception number %d", number);
  if (!token.empty()) out += base::Format("%s token %s", number != 0 ? " and" : " with", base::ShellWord(token));
  return out;
}

// Writes DGI's answer `answer` (named by answered) with `write`, whatever
// stops the run, waiting for another writer as long as it holds the ledger,
// and saying so once on record.say with a line that tells what to do if the
// run is stopped before the answer is written (`ifStopped`).
base::Status recordAnswer(const std::function<base::Status(const base::Context&)>& write, const std::string& answer,
                          std::string_view ifStopped, const sys::RecordWait& record) {
  sys::RecordWait waiting{.file = record.file, .message = answer, .say = nullptr};
  if (record.say) {
    const std::string line = base::Format(
        "%s; its record waits for another run writing %s, however long that takes; stopped before it is written, "
        "%s",
        answer, record.file.empty() ? std::string("the ledger") : record.file, ifStopped);
    waiting.say = [&record, line](const std::string&) { record.say(line); };
  }
  return sys::RecordAfterSend(write, waiting);
}

// The failure of an answer that could not be recorded (`err`), named by
// answered, with the answer `detail` beside it.
base::Error notRecorded(std::shared_ptr<const base::ErrorDetail> detail, const std::string& answer,
                        const base::Error& err) {
  return base::Error::WithDetail(std::move(detail),
                                 base::Format("%s, but %s: %s", answer, ErrAnswerUnrecorded.text(), err.message()),
                                 {base::Error(ErrAnswerUnrecorded), err});
}

}  // namespace

std::string EnterReceiptCommand(int64_t id, const ledger::EnvelopeReceipt& receipt) {
  if (!receipt.Received() || receipt.ReceptionID <= 0 || receipt.Token.empty()) return "";
  return base::Format("tesk-server envelope status --id %d --reception-id %d --token %s", id, receipt.ReceptionID,
                      base::ShellWord(receipt.Token));
}

base::Error PostedBefore(const base::Error& err, const std::vector<std::string>& posted) {
  if (posted.empty() || (!base::Is(err, ErrNotPosted) && !base::Is(err, ErrAnswerUnrecorded))) return err;
  return base::Errorf("%w; posted to DGI before it in this run, with DGI's answers on record: %s", err,
                      base::Join(posted, ", "));
}

base::Status checkReach(const base::Context& ctx, const ledger::Ledger& book, const DGI& client) {
  if (book.IsDryRun()) return base::Fail(ErrDryRun);
  auto env = book.DGIEnvironment(ctx);
  if (!env) return base::Fail(env.error());
  const std::string& to = client.Environment().name;
  if (*env != to) {
    return base::Fail(
        base::Errorf("%w: the ledger belongs to DGI %s, and the call would go to %s", ErrOtherEnvironment, *env, to));
  }
  return base::Ok();
}

base::Result<SentEnvelope> SendEnvelope(const base::Context& ctx, const ledger::Ledger& book, const DGI& client,
                                        int64_t id, base::Time now, const sys::RecordWait& record) {
  if (auto st = checkReach(ctx, book, client); !st) return base::Fail(st.error());
  auto on_record = book.EnvelopeReceipt(ctx, id);
  if (!on_record) return base::Fail(on_record.error());
  if (*on_record) return SentEnvelope{.Receipt = std::move(**on_record), .Repeated = true};
  auto xml = book.EnvelopeXML(ctx, id);
  if (!xml) return base::Fail(xml.error());
  auto ruc = emisorRUC(ctx, book);
  if (!ruc) return base::Fail(ruc.error());
  const std::string what = base::Format("sobre %d", id);
  if (auto st = roomToPost(what, record.file); !st) return base::Fail(st.error());

  auto answer = client.SendEnvelope(ctx, *xml);
  if (!answer) {
    return base::Fail(unanswered(ctx, book, id, ledger::kStepSend, callFailed(what, answer.error()), now));
  }
  if (answer->issuer_ruc != *ruc || answer->issuer_id != id) {
    return base::Fail(unanswered(
        ctx, book, id, ledger::kStepSend,
        base::Errorf("sobre %d: %w: %w: it names sobre %d of RUC %q; nothing recorded, sent again later", id,
                     ErrDGIUnavailable, ErrOtherAnswer, answer->issuer_id, answer->issuer_ruc),
        now));
  }
  SentEnvelope out{.Receipt = {.Status = answer->status,
                               .Rejections = reasons(answer->rejections),
                               .ReceptionID = answer->reception_id,
                               .Token = answer->token,
                               .QueryAfter = {.instant = answer->query_after,
                                              .offset_seconds = answer->query_after_offset},
                               .Ack = std::move(answer->raw)}};
  out.AnswerLost = std::ranges::any_of(out.Receipt.Rejections, [](const auto& r) { return r.Code == "S08"; });
  if (out.AnswerLost) {
    // Not a receipt: only the mark that DGI has the sobre, so that it is not
    // posted again every run and its alert stays open.
    if (auto st = book.RecordEnvelopeKnown(ctx, id, now); !st) return base::Fail(st.error());
    // DGI answered: the sobre's failures are forgotten.
    if (auto st = book.ClearUnanswered(ctx, id, now); !st) return base::Fail(st.error());
    return out;
  }
  // DGI's receipt, once it came, is kept whatever stops the run: lost, the
  // sobre would be posted again, DGI would answer that it already has it,
  // and its CFE would wait until someone enters the receipt by hand.
  const ledger::EnvelopeReceipt& receipt = out.Receipt;
  const std::string said_answer = answered(what, receipt.Status, receipt.ReceptionID, receipt.Token);
  const std::string enter = EnterReceiptCommand(id, receipt);
  const std::string ifStopped = enter.empty() ? "the next run posts the sobre again"
                                              : "enter them with " + enter + ", so that the sobre is not posted again";
  auto recorded = recordAnswer(
      [&](const base::Context& bg) { return book.RecordEnvelopeReceipt(bg, id, receipt, now); }, said_answer,
      ifStopped, record);
  if (!recorded) {
    auto unrecorded = std::make_shared<UnrecordedEnvelope>();
    unrecorded->ID = id;
    unrecorded->Sent = out;
    return base::Fail(notRecorded(std::move(unrecorded), said_answer, recorded.error()));
  }
  // DGI answered: the sobre's failures are forgotten, though the run was
  // stopped meanwhile.
  if (auto st = book.ClearUnanswered(base::Context::Background(), id, now); !st) return base::Fail(st.error());
  return out;
}

base::Result<QueriedEnvelope> QueryEnvelope(const base::Context& ctx, const ledger::Ledger& book, const DGI& client,
                                            int64_t id, base::Time now) {
  if (auto st = checkReach(ctx, book, client); !st) return base::Fail(st.error());
  auto receipt = book.EnvelopeReceipt(ctx, id);
  if (!receipt) return base::Fail(receipt.error());
  if (!*receipt) {
    return base::Fail(base::Errorf("%w: sobre %d has no answer from DGI on record; send it first",
                                   ledger::ErrNoSuchEnvelope, id));
  }
  if (!(*receipt)->Received()) {
    return base::Fail(base::Errorf("%w: DGI rejected sobre %d (%s), so it has no verdicts", ledger::ErrNoSuchEnvelope,
                                   id, (*receipt)->Status));
  }

  if ((*receipt)->Token.empty() && !(*receipt)->EnteredBy.empty()) {
    return base::Fail(base::Errorf("%w: sobre %d's reception number was entered by hand without its token, so DGI "
                                   "cannot be asked for its verdicts",
                                   ledger::ErrNoSuchEnvelope, id));
  }

  const int64_t number = (*receipt)->ReceptionID;
  auto answer = client.QueryEnvelope(ctx, number, (*receipt)->Token);
  if (!answer) {
    return base::Fail(
        unanswered(ctx, book, id, ledger::kStepQuery, callFailed(base::Format("sobre %d", id), answer.error()), now));
  }
  if (answer->pending) {
    if (auto st = book.ClearUnanswered(ctx, id, now); !st) return base::Fail(st.error());
    return QueriedEnvelope{.Processing = true};
  }
  // Only an answer about this sobre is taken: its emisor, its number and
  // its count of CFE. One whose CFE differ from the sobre's is this sobre's
  // answer all the same, and RecordVerdicts refuses it.
  auto ruc = emisorRUC(ctx, book);
  if (!ruc) return base::Fail(ruc.error());
  auto count = book.EnvelopeCFECount(ctx, id);
  if (!count) return base::Fail(count.error());
  if (answer->issuer_ruc != *ruc || answer->issuer_id != id || answer->cfe_count != *count) {
    return base::Fail(unanswered(ctx, book, id, ledger::kStepQuery,
                                 base::Errorf("sobre %d: %w: %w: DGI answers reception number %d about sobre %d of "
                                              "RUC %q, with %d CFE; nothing recorded, asked again later",
                                              id, ErrDGIUnavailable, ErrOtherAnswer, number, answer->issuer_id,
                                              answer->issuer_ruc, answer->cfe_count),
                                 now));
  }
  auto raised = book.RecordVerdicts(ctx, id, verdictsOf(answer->cfe), answer->raw, now);
  if (!raised && base::Is(raised.error(), ledger::ErrVerdictsMismatch)) {
    auto aside = book.RaiseAlerts(ctx, "sync", {duties::VerdictsMismatchAlert(id, raised.error().message())}, now);
    if (!aside) return base::Fail(aside.error());
  }
  if (!raised) return base::Fail(raised.error());
  if (auto st = book.ClearUnanswered(ctx, id, now); !st) return base::Fail(st.error());
  auto recorded = book.Verdicts(ctx, id);
  if (!recorded) return base::Fail(recorded.error());
  return QueriedEnvelope{.Verdicts = std::move(*recorded), .Raised = std::move(*raised)};
}

base::Result<QueriedEnvelope> EnterEnvelopeReceipt(const base::Context& ctx, const ledger::Ledger& book,
                                                   const DGI& client, int64_t id, const ledger::HandReceipt& receipt,
                                                   base::Time now) {
  if (auto st = checkReach(ctx, book, client); !st) return base::Fail(st.error());
  if (auto st = book.CanEnterEnvelopeReceipt(ctx, id, receipt); !st) return base::Fail(st.error());
  if (receipt.Token.empty()) {
    auto raised = book.EnterEnvelopeReceipt(ctx, id, receipt, nullptr, now);
    if (!raised) return base::Fail(raised.error());
    // DGI has the sobre: its posting's failures are over.
    if (auto st = book.ClearUnanswered(ctx, id, now); !st) return base::Fail(st.error());
    return QueriedEnvelope{.Raised = std::move(*raised)};
  }
  auto ruc = emisorRUC(ctx, book);
  if (!ruc) return base::Fail(ruc.error());

  const int64_t number = receipt.ReceptionID;
  auto answer = client.QueryEnvelope(ctx, number, receipt.Token);
  if (!answer) {
    // A token or number DGI refuses stays refused however often it is asked.
    if (const auto* reply = base::As<dgi::QueryReply>(answer.error()); reply != nullptr && reply->Refusal()) {
      return base::Fail(base::Errorf("sobre %d: %w: DGI answers reception number %d with code %s: %s; nothing "
                                     "recorded",
                                     id, ErrReceptionRefused, number, reply->code, reply->description));
    }
    return base::Fail(callFailed(base::Format("sobre %d", id), answer.error()));
  }
  if (answer->pending) {
    return base::Fail(base::Errorf("sobre %d: %w of reception number %d (code 105); nothing recorded", id,
                                   ErrStillProcessing, number));
  }
  if (answer->issuer_ruc != *ruc || answer->issuer_id != id) {
    return base::Fail(base::Errorf("sobre %d: %w: DGI answers reception number %d about sobre %d of RUC %q, with %d "
                                   "CFE; nothing recorded",
                                   id, ErrNotThisSobre, number, answer->issuer_id, answer->issuer_ruc,
                                   answer->cfe_count));
  }
  const ledger::HandAnswer judged{
      .CFECount = answer->cfe_count, .Verdicts = verdictsOf(answer->cfe), .Ack = std::move(answer->raw)};
  auto raised = book.EnterEnvelopeReceipt(ctx, id, receipt, &judged, now);
  if (!raised) {
    if (!base::Is(raised.error(), ledger::ErrVerdictsMismatch)) return base::Fail(raised.error());
    return base::Fail(base::Errorf("sobre %d: %w: reception number %d: %s; nothing recorded", id, ErrNotThisSobre,
                                   number, raised.error().message()));
  }
  if (auto st = book.ClearUnanswered(ctx, id, now); !st) return base::Fail(st.error());
  auto recorded = book.Verdicts(ctx, id);
  if (!recorded) return base::Fail(recorded.error());
  return QueriedEnvelope{.Verdicts = std::move(*recorded), .Raised = std::move(*raised)};
}

base::Result<SentReport> SendReport(const base::Context& ctx, const ledger::Ledger& book, const DGI& client,
                                    std::string_view date, base::Time now, const sys::RecordWait& record) {
  if (auto st = checkReach(ctx, book, client); !st) return base::Fail(st.error());
  auto latest = book.LatestSignedReport(ctx, date);
  if (!latest) return base::Fail(latest.error());
  SentReport out{.ID = latest->ID, .Sequence = latest->Sequence};
  auto on_record = book.ReportReceipt(ctx, latest->ID);
  if (!on_record) return base::Fail(on_record.error());
  if (*on_record) {
    out.Receipt = std::move(**on_record);
    out.Repeated = true;
    return out;
  }

  auto ruc = emisorRUC(ctx, book);
  if (!ruc) return base::Fail(ruc.error());
  const std::string what = base::Format("report %d of %s", latest->Sequence, date);
  if (auto st = roomToPost(what, record.file); !st) return base::Fail(st.error());
  auto answer = client.SendReport(ctx, latest->XML);
  if (!answer) return base::Fail(callFailed(what, answer.error()));
  if (answer->issuer_ruc != *ruc) {
    return base::Fail(base::Errorf("report %d of %s: %w: %w: it names RUC %q; nothing recorded, sent again later",
                                   latest->Sequence, date, ErrDGIUnavailable, ErrOtherAnswer, answer->issuer_ruc));
  }
  out.Receipt = {.Status = answer->status,
                 .Rejections = reasons(answer->rejections),
                 .ReceptionID = answer->reception_id,
                 .Ack = std::move(answer->raw)};
  // No command enters a report's receipt by hand: one lost is asked for
  // again by sending the report again.
  const std::string said_answer = answered(what, out.Receipt.Status, out.Receipt.ReceptionID, "");
  auto recorded = recordAnswer(
      [&](const base::Context& bg) { return book.RecordReportReceipt(bg, latest->ID, out.Receipt, now); },
      said_answer, "the next run sends the report again", record);
  if (!recorded) {
    auto unrecorded = std::make_shared<UnrecordedReport>();
    unrecorded->Date = std::string(date);
    unrecorded->Sent = out;
    return base::Fail(notRecorded(std::move(unrecorded), said_answer, recorded.error()));
  }
  return out;
}

}  // namespace tesk::relay
