#include "internal/relay/relay.hpp"

#include <algorithm>

#include "internal/base/format.hpp"

namespace tesk::relay {

namespace {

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

}  // namespace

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
                                        int64_t id, base::Time now) {
  if (auto st = checkReach(ctx, book, client); !st) return base::Fail(st.error());
  auto on_record = book.EnvelopeReceipt(ctx, id);
  if (!on_record) return base::Fail(on_record.error());
  if (*on_record) return SentEnvelope{.Receipt = std::move(**on_record), .Repeated = true};
  auto xml = book.EnvelopeXML(ctx, id);
  if (!xml) return base::Fail(xml.error());
  auto ruc = emisorRUC(ctx, book);
  if (!ruc) return base::Fail(ruc.error());

  auto answer = client.SendEnvelope(ctx, *xml);
  if (!answer) return base::Fail(base::Errorf("sobre %d: %w: %w", id, ErrDGIUnavailable, answer.error()));
  if (answer->issuer_ruc != *ruc || answer->issuer_id != id) {
    return base::Fail(base::Errorf("sobre %d: %w: %w: it names sobre %d of RUC %q; nothing recorded, sent again later",
                                   id, ErrDGIUnavailable, ErrOtherAnswer, answer->issuer_id, answer->issuer_ruc));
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
    return out;
  }
  if (auto st = book.RecordEnvelopeReceipt(ctx, id, out.Receipt, now); !st) return base::Fail(st.error());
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

  auto answer = client.QueryEnvelope(ctx, (*receipt)->ReceptionID, (*receipt)->Token);
  if (!answer) return base::Fail(base::Errorf("sobre %d: %w: %w", id, ErrDGIUnavailable, answer.error()));
  if (answer->pending) return QueriedEnvelope{.Processing = true};
  std::vector<ledger::VerdictAt> verdicts;
  verdicts.reserve(answer->cfe.size());
  for (const dgi::CFEState& s : answer->cfe) {
    verdicts.push_back({.Ordinal = s.ordinal,
                        .Type = s.type,
                        .Series = s.series,
                        .Number = s.number,
                        .Status = s.status,
                        .Rejections = reasons(s.rejections)});
  }
  if (auto st = book.RecordVerdicts(ctx, id, verdicts, answer->raw, now); !st) return base::Fail(st.error());
  auto recorded = book.Verdicts(ctx, id);
  if (!recorded) return base::Fail(recorded.error());
  return QueriedEnvelope{.Verdicts = std::move(*recorded)};
}

base::Result<SentReport> SendReport(const base::Context& ctx, const ledger::Ledger& book, const DGI& client,
                                    std::string_view date, base::Time now) {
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
  auto answer = client.SendReport(ctx, latest->XML);
  if (!answer) {
    return base::Fail(
        base::Errorf("report %d of %s: %w: %w", latest->Sequence, date, ErrDGIUnavailable, answer.error()));
  }
  if (answer->issuer_ruc != *ruc) {
    return base::Fail(base::Errorf("report %d of %s: %w: %w: it names RUC %q; nothing recorded, sent again later",
                                   latest->Sequence, date, ErrDGIUnavailable, ErrOtherAnswer, answer->issuer_ruc));
  }
  out.Receipt = {.Status = answer->status,
                 .Rejections = reasons(answer->rejections),
                 .ReceptionID = answer->reception_id,
                 .Ack = std::move(answer->raw)};
  if (auto st = book.RecordReportReceipt(ctx, latest->ID, out.Receipt, now); !st) return base::Fail(st.error());
  return out;
}

}  // namespace tesk::relay
