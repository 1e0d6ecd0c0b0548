#include "internal/ledger/outbound_state.hpp"

#include "internal/duties/exchange.hpp"
#include "internal/exchange/acks.hpp"
#include "internal/ledger/ledger.hpp"

namespace tesk::ledger {

namespace {

// The status and reasons of the first row of `sql` with `id`; both empty
// when there is none.
base::Status latest(const base::Context& ctx, sys::Querier& q, std::string_view sql, int64_t id, std::string& status,
                    std::vector<Rejection>& reasons) {
  std::string stored;
  auto st = q.QueryRow(ctx, sql, id).Scan(status, stored);
  if (!st) {
    if (base::Is(st.error(), sys::ErrNoRows)) return base::Ok();
    return st;
  }
  auto read = readRejections(stored);
  if (!read) return base::Fail(read.error());
  reasons = std::move(*read);
  return base::Ok();
}

}  // namespace

base::Result<SobreAcks> sobreAcks(const base::Context& ctx, sys::Querier& q, int64_t id) {
  auto rows = q.Query(ctx,
                      "SELECT status, rejections FROM outbound_acks WHERE outbox_id = ? AND kind = 'envelope_ack' "
                      "ORDER BY id",
                      id);
  if (!rows) return base::Fail(rows.error());
  SobreAcks out;
  // A sobre the receptor received stays received: a later "BS" about the
  // same number refused a copy with other contents. An S20 outweighs both:
  // the receptor holds another sobre under this number, so which one it
  // received is in doubt, whichever answer was read first.
  int standing = -1;
  auto each = rows->ForEach([&](sys::Scanner& s) -> base::Status {
    exchange::Ack ack{.kind = "envelope_ack"};
    std::string stored;
    if (auto got = s.Scan(ack.status, stored); !got) return got;
    auto reasons = readRejections(stored);
    if (!reasons) return base::Fail(reasons.error());
    for (const Rejection& r : *reasons) ack.rejections.push_back({r.Code, r.Description, r.Detail});
    const bool another = duties::HoldsAnotherSobre(ack);
    out.Received = out.Received || ack.status == "AS";
    out.Another = out.Another || another;
    const int rank = another ? 2 : ack.status == "AS" ? 1 : 0;
    if (rank >= standing) {
      standing = rank;
      out.Status = std::move(ack.status);
      out.Rejections = std::move(*reasons);
    }
    return base::Ok();
  });
  if (!each) return base::Fail(each.error());
  return out;
}

base::Result<std::optional<OutboundState>> Ledger::OutboundOf(const base::Context& ctx, int64_t cfeID) const {
  OutboundState out;
  std::string skipped, sent_at, given_up_at;
  auto st = db().QueryRow(ctx,
                          "SELECT o.partner_ruc, COALESCE(o.skipped, ''), COALESCE(o.outbox_id, 0), "
                          "COALESCE(x.sent_to, ''), COALESCE(x.sent_at, ''), COALESCE(x.given_up_at, ''), "
                          "COALESCE(x.failure, ''), COALESCE(x.reply, '')\n\t\tFROM outbound_cfes o LEFT JOIN "
                          "exchange_outbox x ON x.id = o.outbox_id WHERE o.cfe_id = ?",
                          cfeID)
                .Scan(out.PartnerRUC, skipped, out.SobreID, out.SentTo, sent_at, given_up_at, out.Failure, out.Reply);
  if (!st) {
    if (base::Is(st.error(), sys::ErrNoRows)) return std::optional<OutboundState>();
    return base::Fail(st.error());
  }
  if (skipped == "no_ruc") return std::optional<OutboundState>();
  if (!skipped.empty()) return std::optional<OutboundState>(OutboundState{.PartnerRUC = out.PartnerRUC, .Status = skipped});
  if (!sent_at.empty()) {
    auto at = parseAlertTime(sent_at);
    if (!at) return base::Fail(at.error());
    out.Status = "sent";
    out.SentAt = *at;
  } else if (!given_up_at.empty()) {
    out.Status = "failed";
  } else {
    out.Status = "waiting";
  }
  auto acks = sobreAcks(ctx, db(), out.SobreID);
  if (!acks) return base::Fail(acks.error());
  out.Receipt = std::move(acks->Status);
  out.ReceiptRejections = std::move(acks->Rejections);
  // The receptor's receipt says the sobre was delivered, whatever its
  // posting said (a reply lost on the way, tries given up after it).
  if (acks->Received && sent_at.empty()) out.Status = "sent";
  if (auto got = latest(ctx, db(),
                        "SELECT a.status, a.rejections FROM outbound_answers a JOIN outbound_acks k ON k.id = "
                        "a.ack_id WHERE a.cfe_id = ? ORDER BY k.id DESC LIMIT 1",
                        cfeID, out.Answer, out.AnswerRejections);
      !got) {
    return base::Fail(got.error());
  }
  return std::optional<OutboundState>(std::move(out));
}

}  // namespace tesk::ledger
