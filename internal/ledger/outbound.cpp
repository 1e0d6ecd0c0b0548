// The ledger's side of the sobres to receptors: skips, queuing a sobre in
// the outbox, the sobre as an answer is judged against, and the receptors'
// answers recorded.
#include "internal/base/format.hpp"
#include "internal/cfe/checks.hpp"
#include "internal/duties/exchange.hpp"
#include "internal/envelope/envelope.hpp"
#include "internal/ledger/alerts.hpp"
#include "internal/ledger/ledger.hpp"
#include "internal/ledger/outbound_state.hpp"
#include "internal/ledger/outbox.hpp"
#include "internal/ledger/profile.hpp"

namespace tesk::ledger {

// Writes one outbound_cfes row per skip, with its reason and no outbox id, and raises the outbox
// alerts in the same write. OutboundOf later reads a "no_ruc" skip as no state at all and any
// other reason as the status. The first insert that fails ends the write, with the CFE id in the
// error.
base::Result<std::vector<Alert>> Ledger::SkipOutbound(const base::Context& ctx, const std::vector<duties::Skip>& skips,
                                                      base::Time now, const std::vector<duties::Alert>& alerts) const {
  // The time is formatted once, so every row written in this transaction carries the same
  // recorded_at.
  const std::string at = alertTime(now);
  std::vector<Alert> raised;
  auto st = write(ctx, [&](sys::Tx& tx) -> base::Status {
    for (const duties::Skip& s : skips) {
      auto res = tx.Exec(ctx, "INSERT INTO outbound_cfes (cfe_id, partner_ruc, skipped, recorded_at) VALUES (?, ?, ?, ?)",
                         s.CFEID, s.PartnerRUC, s.Reason, at);
      if (!res) return base::Fail(base::Errorf("CFE %d: %w", s.CFEID, res.error()));
    }
    auto alerts_raised = raiseAlerts(ctx, tx, "outbox", alerts, now);
    if (!alerts_raised) return base::Fail(alerts_raised.error());
    raised = std::move(*alerts_raised);
    return base::Ok();
  });
  if (!st) return base::Fail(st.error());
  return raised;
}

// Needs the outbox id before the sobre exists, because the header and file name carry it. So the
// row is first inserted with an empty xml to get the id, the sobre is built, and the row is filled
// in the same transaction.
base::Result<QueuedSobre> Ledger::QueueSobre(const base::Context& ctx, const duties::PlannedSobre& planned,
                                             const sign::X509Certificate& certificate, base::Time now) const {
  const std::string at = alertTime(now);
  QueuedSobre queued;
  auto st = write(ctx, [&](sys::Tx& tx) -> base::Status {
    auto issuer = profile(ctx, tx);
    if (!issuer) return base::Fail(issuer.error());
    int64_t id = 0;
    if (auto made = tx.QueryRow(ctx,
                                "INSERT INTO exchange_outbox (kind, partner_ruc, xml, created_at) VALUES ('sobre', ?, "
                                "x'', ?) RETURNING id",
                                planned.PartnerRUC, at)
                        .Scan(id);
        !made) {
      return made;
    }
    std::vector<envelope::ForReceptor> docs;
    docs.reserve(planned.CFEIDs.size());
    for (int64_t cfeID : planned.CFEIDs) {
      std::string xml, sale, emisor;
      // NULL adendas read as empty text, and JoinAdenda combines the sale's and the issuer's into
      // the one adenda sent with the CFE.
      auto read = tx.QueryRow(ctx, "SELECT xml, COALESCE(adenda, ''), COALESCE(emisor_adenda, '') FROM cfes WHERE id = ?",
                              cfeID)
                      .Scan(xml, sale, emisor);
      if (!read) return base::Fail(base::Errorf("CFE %d: %w", cfeID, read.error()));
      docs.push_back({.cfe = std::move(xml), .adenda = cfe::JoinAdenda(sale, emisor)});
    }
    const envelope::Header header{.receiver_ruc = planned.PartnerRUC,
                                  .issuer_ruc = issuer->ruc,
                                  .id = id,
                                  .created = now,
                                  .certificate = certificate};
    auto doc = envelope::BuildForReceptor(header, docs);
    if (!doc) {
      // Wrapping with ErrEnvelopeInvalid lets callers recognise a sobre that could not be built
      // with base::Is, apart from database errors.
      return base::Fail(base::Errorf("%w: the sobre to RUC %s: %w", ErrEnvelopeInvalid, planned.PartnerRUC, doc.error()));
    }
    auto name = envelope::FileName(header);
    if (!name) return base::Fail(name.error());
    auto res = tx.Exec(ctx, "UPDATE exchange_outbox SET xml = ?, file_name = ? WHERE id = ?", sys::Blob{*doc}, *name, id);
    if (!res) return base::Fail(res.error());
    // Ordinals run from 1 in planned order. RecordAck maps each answered CFE back through
    // outbox_id and ordinal, and SentSobre lists the CFE by it. For CFEIDs {41, 57}, 41 is ordinal
    // 1 and 57 is ordinal 2.
    for (size_t i = 0; i < planned.CFEIDs.size(); ++i) {
      auto in = tx.Exec(ctx,
                        "INSERT INTO outbound_cfes (cfe_id, partner_ruc, outbox_id, ordinal, recorded_at) VALUES (?, ?, "
                        "?, ?, ?)",
                        planned.CFEIDs[i], planned.PartnerRUC, id, static_cast<int64_t>(i + 1), at);
      if (!in) return base::Fail(base::Errorf("CFE %d: %w", planned.CFEIDs[i], in.error()));
    }
    // Set only once every step has succeeded, so a failed write returns the error and no
    // half-filled result.
    queued = QueuedSobre{.ID = id, .FileName = std::move(*name)};
    return base::Ok();
  });
  if (!st) return base::Fail(st.error());
  return queued;
}

// Returns none when no outbox row of kind 'sobre' has this id, including an id that belongs to
// another kind. Otherwise it returns the receiver and the CFE in ordinal order, the sobre an
// answer is judged against.
base::Result<std::optional<exchange::Sent>> Ledger::SentSobre(const base::Context& ctx, int64_t id) const {
  exchange::Sent sent{.id = id};
  auto st = db().QueryRow(ctx, "SELECT partner_ruc FROM exchange_outbox WHERE id = ? AND kind = 'sobre'", id)
                .Scan(sent.receiver_ruc);
  if (!st) {
    if (base::Is(st.error(), sys::ErrNoRows)) return std::optional<exchange::Sent>();
    return base::Fail(st.error());
  }
  auto rows = db().Query(ctx,
                         "SELECT c.type, c.series, c.number FROM outbound_cfes o JOIN cfes c ON c.id = o.cfe_id WHERE "
                         "o.outbox_id = ? ORDER BY o.ordinal",
                         id);
  if (!rows) return base::Fail(rows.error());
  auto each = rows->ForEach([&](sys::Scanner& s) -> base::Status {
    // The type is scanned as an int and converted, since cfe::Type is not scanned directly.
    int type = 0;
    exchange::SentCFE c;
    if (auto got = s.Scan(type, c.series, c.number); !got) return got;
    c.type = cfe::Type(type);
    sent.cfes.push_back(std::move(c));
    return base::Ok();
  });
  if (!each) return base::Fail(each.error());
  return std::optional<exchange::Sent>(std::move(sent));
}

base::Result<AckRecorded> Ledger::RecordAck(const base::Context& ctx, const ReceivedAck& received) const {
  const exchange::Ack& ack = received.Ack;
  const std::string at = alertTime(received.At);
  AckRecorded out;
  auto st = write(ctx, [&](sys::Tx& tx) -> base::Status {
    // Reset inside the callback, so each run of it starts from an empty result.
    out = AckRecorded{};
    int64_t known = 0;
    // An answer already recorded under the same outbox, kind and response id is a replay: it
    // reports Replayed and writes nothing, not even alerts.
    auto found = tx.QueryRow(ctx, "SELECT id FROM outbound_acks WHERE outbox_id = ? AND kind = ? AND response_id = ?",
                             ack.issuer_id, ack.kind, ack.response_id)
                     .Scan(known);
    if (found) {
      out.Replayed = true;
      return base::Ok();
    }
    if (!base::Is(found.error(), sys::ErrNoRows)) return found;
    out.Alerts = received.Alerts;
    std::vector<duties::AlertName> settles = received.Settles;
    if (ack.kind == "envelope_ack") {
      // Read before the new ack is inserted, so `before` reflects only earlier answers about this
      // sobre.
      auto before = sobreAcks(ctx, tx, ack.issuer_id);
      if (!before) return base::Fail(before.error());
      // A "BS" about a sobre the receptor received refused a copy, unless
      // it is an S20.
      if (ack.status == "BS" && before->Received && !duties::HoldsAnotherSobre(ack)) out.Alerts.clear();
      // An S20 on record stays told: no "AS", read after it, settles its
      // rejection.
      if (ack.status == "AS" && before->Another) {
        std::erase_if(settles, [](const duties::AlertName& a) { return a.Kind == "receptor_envelope_rejected"; });
      }
    }
    int64_t ackID = 0;
    // Rejections are stored as JSON, which sobreAcks reads back with readRejections.
    if (auto in = tx.QueryRow(ctx,
                              "INSERT INTO outbound_acks (outbox_id, kind, response_id, receiver_id, status, rejections, "
                              "channel, xml, received_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?) RETURNING id",
                              ack.issuer_id, ack.kind, ack.response_id, ack.receiver_id, ack.status,
                              exchangeRejectionsJSON(ack.rejections), received.Channel, sys::Blob{received.XML}, at)
                      .Scan(ackID);
        !in) {
      return in;
    }
    for (const exchange::AckedCFE& c : ack.cfes) {
      // INSERT … SELECT takes the cfe_id from the sobre's own rows. An ordinal that matches no row
      // inserts nothing and raises no error.
      auto in = tx.Exec(ctx,
                        "INSERT INTO outbound_answers (ack_id, cfe_id, status, rejections) SELECT ?, cfe_id, ?, ? FROM "
                        "outbound_cfes WHERE outbox_id = ? AND ordinal = ?",
                        ackID, c.status, exchangeRejectionsJSON(c.rejections), ack.issuer_id, c.ordinal);
      if (!in) return base::Fail(in.error());
    }
    // An event alert is resolved when it is told; one still open was not,
    // and goes untold. One already told is marked, so that its mirror among
    // the operators' events, if still untold, goes untold too.
    for (const duties::AlertName& settled : settles) {
      auto r = tx.Exec(ctx,
                       "UPDATE alerts SET settled_at = ?, resolved_at = CASE WHEN resolved_at IS NULL AND notified_at "
                       "IS NULL THEN ? ELSE resolved_at END WHERE kind = ? AND subject = ? AND settled_at IS NULL",
                       at, at, settled.Kind, settled.Subject);
      if (!r) return base::Fail(r.error());
    }
    // The alerts left after the envelope rules above are recorded with their audiences, and that
    // status becomes the write's result.
    return recordAlerts(ctx, tx, "exchange", withAudiences(out.Alerts), received.At);
  });
  if (!st) return base::Fail(st.error());
  return out;
}

}  // namespace tesk::ledger
