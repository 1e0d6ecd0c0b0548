/*
 * Keeps the ledger's sobres: it packs the CFE still to be sent into sobres and records them, lists
 * those to send, and records what DGI answers about them. BuildEnvelopes runs in one write:
 * unsentSizes splits the waiting CFE by signing certificate, pack cuts this certificate's CFE into
 * runs by size and count, and signedXML reads each run's XML for envelope::Build. A sobre stays in
 * envelopes_open while it waits: EnvelopesToSend lists the open ones with no receipt,
 * AwaitingVerdicts those received with CFE still unjudged, and recordVerdicts takes a sobre off
 * once each of its CFE has a verdict. Receipts, S08 answers and hand entries raise or resolve
 * alerts in the same write that records them.
 */
#include "internal/ledger/envelopes.hpp"

#include <algorithm>
#include <map>

#include "internal/base/format.hpp"
#include "internal/duties/duties.hpp"
#include "internal/envelope/envelope.hpp"
#include "internal/ledger/alerts.hpp"
#include "internal/ledger/ledger.hpp"
#include "internal/ledger/profile.hpp"

namespace tesk::ledger {

namespace {

// A CFE waiting for a sobre, with the size it adds to one.
struct toPack {
  // Which CFE, for the sobre's envelope_cfes rows and its error messages.
  CFERef ref;
  // What the CFE adds to a sobre, with one more byte per CFE added in pack.
  int64_t size = 0;  // its signed XML's length in bytes
};

// The CFE waiting for a sobre: those signed with the certificate of serial
// `serial`, with their sizes, in `mine`; those another certificate signed,
// which only a sobre of that certificate may carry, by its serial in
// `others`.
struct unsent {
  // In cfe_id order, which is the order pack keeps.
  std::vector<toPack> mine;
  // Keyed by serial, so each other certificate gathers all its CFE in one entry.
  std::map<std::string, WaitingCertificate> others;
};

// A CFE counts as unsent while it must be sent and no sobre holds it but ones whose receipt has
// status 'BS'; a sobre with no receipt yet still holds it. Rows come in cfe_id order, so each
// certificate's First is its lowest CFE id.
base::Result<unsent> unsentSizes(const base::Context& ctx, sys::Querier& q, const std::string& serial) {
  // The CFE of the work list cfes_to_send that the rule still finds unsent,
  // each tested through envelope_cfes' index by CFE (CROSS JOIN keeps the
  // work list the outer loop: the planner would otherwise read every CFE). The
  // XML's length in bytes whether it was stored as BLOB or as TEXT; the
  // serial of its signer as issuing wrote it, or else (a CFE signed before
  // the column was) read from the XML, which only then is read.
  auto rows = q.Query(ctx,
                      "SELECT c.id, c.type, c.series, c.number, length(CAST(c.xml AS BLOB)), c.signer_serial, "
                      "CASE WHEN c.signer_serial IS NULL THEN c.xml END FROM cfes_to_send t "
                      "CROSS JOIN cfes c ON c.id = t.cfe_id WHERE c.must_send = 1 AND NOT EXISTS ("
                      "SELECT 1 FROM envelope_cfes e LEFT JOIN envelope_receipts r ON r.envelope_id = e.envelope_id "
                      "WHERE e.cfe_id = c.id AND (r.status IS NULL OR r.status <> 'BS')) ORDER BY t.cfe_id");
  if (!rows) return base::Fail(rows.error());
  unsent out;
  std::optional<std::string> signer;
  std::optional<std::string> xml;
  // Per row, the CFE goes to `mine` or is counted under its signer in `others`.
  auto st = rows->ForEach([&](sys::Scanner& s) -> base::Status {
    toPack p;
    int type = 0;
    if (auto scanned = s.Scan(p.ref.ID, type, p.ref.Series, p.ref.Number, p.size, signer, xml); !scanned) {
      return scanned;
    }
    p.ref.Type = type;
    // A CFE whose signature cannot be read goes on, for the sobre builder
    // to refuse with its reason.
    if (!signer && xml) signer = envelope::SigningSerial(*xml);
    // A CFE with no readable signer stays in `mine`, so building its sobre reports why.
    if (signer && *signer != serial) {
      WaitingCertificate& w = out.others[*signer];
      // The first CFE seen for a serial sets the entry's serial and its First; later ones only add
      // to the count.
      if (w.CFECount++ == 0) {
        w.Serial = *signer;
        w.First = p.ref;
      }
      return base::Ok();
    }
    out.mine.push_back(std::move(p));
    return base::Ok();
  });
  if (!st) return base::Fail(st.error());
  return out;
}

// The certificates of `others`, by their first CFE.
std::vector<WaitingCertificate> byFirstCFE(std::map<std::string, WaitingCertificate> others) {
  std::vector<WaitingCertificate> out;
  for (auto& [serial, w] : others) out.push_back(std::move(w));
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.First.ID < b.First.ID; });
  return out;
}

// The sobres' contents: `cfes` cut greedily, in order, into runs of at most
// envelope::MaxCFE whose sizes (each plus one) add up to no more than
// `budget`. Each run is [first, last) in `cfes`.
base::Result<std::vector<std::pair<size_t, size_t>>> pack(const std::vector<toPack>& cfes, int64_t budget) {
  std::vector<std::pair<size_t, size_t>> runs;
  size_t first = 0;
  int64_t running = 0;
  for (size_t i = 0; i < cfes.size(); ++i) {
    const int64_t adds = cfes[i].size + 1;
    // The run is full when it already holds envelope::MaxCFE CFE or this CFE would pass the
    // budget.
    const bool full = i - first == static_cast<size_t>(envelope::MaxCFE) || running + adds > budget;
    // An empty run is not closed: with i == first the CFE is checked alone below.
    if (full && i > first) {
      runs.emplace_back(first, i);
      first = i;
      running = 0;
    }
    // Reached with an empty run only when this CFE alone is over the budget.
    if (running + adds > budget) {
      return base::Fail(base::Errorf("%w: CFE %s alone is larger than a sobre may be", ErrEnvelopeInvalid,
                                     cfes[i].ref.String()));
    }
    running += adds;
  }
  // The last run, unless there were no CFE at all.
  if (first < cfes.size()) runs.emplace_back(first, cfes.size());
  return runs;
}

// The signed XML of the CFE `refs`, in their order.
base::Result<std::vector<std::string>> signedXML(const base::Context& ctx, sys::Querier& q,
                                                 std::span<const CFERef> refs) {
  // The ids go in as one JSON array for json_each, so one query of one parameter reads any number
  // of CFE; ORDER BY j.key keeps the order of `refs`.
  std::string ids = "[";
  for (const CFERef& r : refs) {
    if (ids.size() > 1) ids += ',';
    ids += std::to_string(r.ID);
  }
  ids += ']';
  auto rows = q.Query(ctx,
                      "SELECT c.xml FROM json_each(?) j JOIN cfes c ON c.id = j.value ORDER BY j.key",
                      ids);
  if (!rows) return base::Fail(rows.error());
  std::vector<std::string> out;
  out.reserve(refs.size());
  auto st = rows->ForEach([&](sys::Scanner& s) -> base::Status {
    std::string xml;
    if (auto scanned = s.Scan(xml); !scanned) return scanned;
    out.push_back(std::move(xml));
    return base::Ok();
  });
  if (!st) return base::Fail(st.error());
  // A CFE that is not on record gives no row, so a short result names the run and the counts.
  if (out.size() != refs.size()) {
    return base::Fail(base::Errorf("read CFE %s to %s: %d of %d found", refs.front().String(),
                                   refs.back().String(), out.size(), refs.size()));
  }
  return out;
}

// Keeps only whether an Exec succeeded, dropping its counts.
base::Status execOK(const base::Result<sys::ExecResult>& r) {
  if (!r) return base::Fail(r.error());
  return base::Ok();
}

// The stored form of query_after: RFC 3339 to the second in the offset DGI
// wrote it in; none for the zero instant.
std::optional<std::string> queryAfterText(const base::ParsedTime& t) {
  // The zero instant is stored as NULL, which readQueryAfter reads back as the zero ParsedTime.
  if (t.instant == base::Time{}) return std::nullopt;
  // Whole seconds, kept in DGI's own offset.
  return base::FormatRFC3339(std::chrono::floor<std::chrono::seconds>(t.instant), t.offset_seconds);
}

// An error that reads as `message` and is ErrVerdictsMismatch.
base::Error mismatch(std::string message) {
  // Wrapping the sentinel lets base::Is find ErrVerdictsMismatch while the message reads only as
  // given.
  const base::Error named = ErrVerdictsMismatch;
  return base::Error::Wrapping(std::move(message), {&named});
}

base::Result<base::ParsedTime> readQueryAfter(const std::optional<std::string>& text) {
  if (!text) return base::ParsedTime{};
  return base::ParseRFC3339(*text);
}

// Whether sobre `id` may take a receipt entered by hand with DGI's
// reception number `receptionID`: the sobre is on record, no receipt is on
// record for it but one entered by hand without a token while the sobre has
// no verdict, and no other sobre's receipt holds the number. Unless DGI's
// answer about the sobre is asked for with the token and checked (`asked`),
// DGI must have said it already has the sobre (S08); with that answer, a
// sobre whose receipt DGI gave but the ledger could not record is entered
// too.
base::Status handEntryAllowed(const base::Context& ctx, sys::Querier& q, int64_t id, int64_t receptionID,
                              bool asked) {
  // `known`: DGI said it already has the sobre; `received`: a receipt is on record; `replaceable`:
  // that receipt was entered by hand with no token and none of the sobre's CFE has its verdict
  // from this sobre.
  int64_t known = 0, received = 0, replaceable = 0;
  auto st = q.QueryRow(ctx,
                       "SELECT EXISTS (SELECT 1 FROM envelopes_known WHERE envelope_id = e.id), "
                       "r.envelope_id IS NOT NULL, "
                       "r.entered_by IS NOT NULL AND COALESCE(r.token, '') = '' AND NOT EXISTS ("
                       "SELECT 1 FROM envelope_cfes x JOIN verdicts v ON v.cfe_id = x.cfe_id "
                       "AND v.envelope_id = x.envelope_id WHERE x.envelope_id = e.id) "
                       "FROM envelopes e LEFT JOIN envelope_receipts r ON r.envelope_id = e.id WHERE e.id = ?",
                       id)
                .Scan(known, received, replaceable);
  if (!st) {
    // No row means no sobre of that id, whatever its receipt.
    if (base::Is(st.error(), sys::ErrNoRows)) return base::Fail(base::Errorf("%w: %d", ErrNoSuchEnvelope, id));
    return st;
  }
  // Any receipt but a replaceable one closes the sobre to hand entry.
  if (received != 0 && replaceable == 0) {
    return base::Fail(base::Errorf("%w: sobre %d already has DGI's answer on record", ErrNotAnswerLost, id));
  }
  // A sobre with neither a receipt nor an S08 answer on record may be entered only when DGI's
  // answer is asked for.
  if (received == 0 && known == 0 && !asked) {
    return base::Fail(base::Errorf("%w: DGI has not answered S08 (it already has the sobre) for sobre %d",
                                   ErrNotAnswerLost, id));
  }
  // Another sobre holding the same reception number refuses the entry; only ErrNoRows from this
  // lookup lets it through.
  int64_t holder = 0;
  auto held = q.QueryRow(ctx,
                         "SELECT envelope_id FROM envelope_receipts WHERE reception_id = ? AND envelope_id <> ? "
                         "ORDER BY envelope_id LIMIT 1",
                         receptionID, id)
                  .Scan(holder);
  if (held) {
    return base::Fail(base::Errorf("sobre %d: %w: %d is already the receipt of sobre %d", id, ErrReceptionTaken,
                                   receptionID, holder));
  }
  if (!base::Is(held.error(), sys::ErrNoRows)) return held;
  return base::Ok();
}

// Records DGI's `verdicts` on the CFE of sobre `id` with its answer `ack`,
// as RecordVerdicts says, within `tx` at `now`, and raises there the
// cfe_rejected alert of each rejection it records: whichever command asks,
// the shop is told once.
base::Result<std::vector<Alert>> recordVerdicts(const base::Context& ctx, sys::Tx& tx, int64_t id,
                                                const std::vector<VerdictAt>& verdicts, std::string_view ack,
                                                base::Time now) {
  // One recorded_at for the answer and every verdict it brings.
  const std::string recorded_at = stamp(now);
  // The answer is kept once, and each verdict it brings refers to it; an
  // answer that brings no new verdict is not kept.
  int64_t ack_id = 0;
  // The answer is inserted first because each verdict row refers to its id; it is deleted below
  // when no verdict is added.
  if (auto in = tx.QueryRow(ctx,
                            "INSERT INTO verdict_acks (envelope_id, ack, recorded_at) VALUES (?, ?, ?) RETURNING id",
                            id, sys::Blob{ack}, recorded_at)
                    .Scan(ack_id);
      !in) {
    return base::Fail(in.error());
  }
  int64_t added = 0;
  std::vector<duties::Alert> rejected;
  for (const VerdictAt& v : verdicts) {
    CFERef at;
    int type = 0;
    // DGI names each CFE by its position in the sobre, the ordinal from 1 that BuildEnvelopes
    // stored.
    auto st = tx.QueryRow(ctx,
                          "SELECT c.id, c.type, c.series, c.number FROM envelope_cfes e "
                          "JOIN cfes c ON c.id = e.cfe_id WHERE e.envelope_id = ? AND e.ordinal = ?",
                          id, v.Ordinal)
                  .Scan(at.ID, type, at.Series, at.Number);
    if (!st) {
      if (base::Is(st.error(), sys::ErrNoRows)) {
        return base::Fail(mismatch(
            base::Format("DGI answered for CFE %d of sobre %d, which has no such position", v.Ordinal, id)));
      }
      return base::Fail(st.error());
    }
    at.Type = type;
    // A verdict with a zero type names no CFE and is matched by position alone; otherwise type,
    // series and number must all match the sobre's CFE there.
    if (v.Type != cfe::Type(0) && (v.Type != at.Type || v.Series != at.Series || v.Number != at.Number)) {
      return base::Fail(mismatch(base::Format("DGI's answer for CFE %d of sobre %d names %d %s-%d, but the sobre has %s there",
                                              v.Ordinal, id, v.Type.code(), v.Series, v.Number, at.String())));
    }
    // OR IGNORE leaves a verdict already on record as it stands, and rows_affected tells whether
    // this one was added.
    auto in = tx.Exec(ctx,
                      "INSERT OR IGNORE INTO verdicts (cfe_id, envelope_id, status, rejections, ack_id, "
                      "recorded_at) VALUES (?, ?, ?, ?, ?, ?)",
                      at.ID, id, v.Status, rejectionsJSON(v.Rejections), ack_id, recorded_at);
    if (!in) return base::Fail(in.error());
    added += in->rows_affected;
    // A CFE's first verdict stays: only a rejection recorded now is told.
    if (in->rows_affected > 0 && v.Status == "BE") {
      rejected.push_back(
          duties::CFERejectedAlert(at.String(), at.Type, at.Series, at.Number, reasonsText(v.Rejections)));
    }
  }
  // No verdict was new, so the answer row just inserted is dropped.
  if (added == 0) {
    if (auto out = execOK(tx.Exec(ctx, "DELETE FROM verdict_acks WHERE id = ?", ack_id)); !out) {
      return base::Fail(out.error());
    }
  }
  // A received sobre whose every CFE has its verdict leaves the work list.
  if (auto out = execOK(tx.Exec(ctx,
                                "DELETE FROM envelopes_open WHERE envelope_id = ?1 AND EXISTS ("
                                "SELECT 1 FROM envelope_receipts r WHERE r.envelope_id = ?1 AND r.status = 'AS') "
                                "AND NOT EXISTS (SELECT 1 FROM envelope_cfes e WHERE e.envelope_id = ?1 "
                                "AND NOT EXISTS (SELECT 1 FROM verdicts v WHERE v.cfe_id = e.cfe_id))",
                                id));
      !out) {
    return base::Fail(out.error());
  }
  // The cfe_rejected alerts are raised in the same transaction, so they stand or fall with the
  // verdicts.
  return raiseAlerts(ctx, tx, "sync", rejected, now);
}

}  // namespace

// Every sobre is built and recorded in one write, with ids following the largest on record. CFE
// signed with another certificate are not packed; they go to `others` when it is given, even when
// this certificate has nothing to send.
base::Result<std::vector<Envelope>> Ledger::BuildEnvelopes(const base::Context& ctx, std::string_view dgi_ruc,
                                                           const sign::Credentials& creds, base::Time created,
                                                           std::vector<WaitingCertificate>* others) const {
  std::vector<Envelope> built;
  auto st = write(ctx, [&](sys::Tx& tx) -> base::Status {
    // Clearing at the start means a repeated run of this function adds nothing to what an earlier
    // run left.
    built.clear();
    auto emisor = profile(ctx, tx);
    if (!emisor) return base::Fail(emisor.error());
    auto waiting = unsentSizes(ctx, tx, envelope::Serial(creds.Certificate()));
    if (!waiting) return base::Fail(waiting.error());
    if (others != nullptr) *others = byFirstCFE(std::move(waiting->others));
    const std::vector<toPack>* cfes = &waiting->mine;
    if (cfes->empty()) return base::Ok();
    // The room left for CFE: envelopeBudget less twice the certificate's DER length.
    const int64_t budget = envelopeBudget - 2 * static_cast<int64_t>(creds.Certificate().DER().size());
    auto runs = pack(*cfes, budget);
    if (!runs) return base::Fail(runs.error());

    int64_t next = 0;
    // Ids are taken inside the write, one after another from the largest id on record plus one.
    if (auto got = tx.QueryRow(ctx, "SELECT COALESCE(MAX(id), 0) + 1 FROM envelopes").Scan(next); !got) return got;
    const std::string recorded_at = stamp(created);
    for (const auto& [first, last] : *runs) {
      Envelope e;
      // One sobre per run from pack, each with its own id.
      e.ID = next++;
      for (size_t i = first; i < last; ++i) e.CFE.push_back((*cfes)[i].ref);
      auto xmls = signedXML(ctx, tx, e.CFE);
      if (!xmls) return base::Fail(xmls.error());
      const envelope::Header header{.receiver_ruc = std::string(dgi_ruc),
                                    .issuer_ruc = emisor->ruc,
                                    .id = e.ID,
                                    .created = created,
                                    .certificate = creds.Certificate()};
      auto doc = envelope::Build(header, *xmls);
      if (!doc) {
        return base::Fail(base::Errorf("%w: sobre %d, with CFE %s to %s: %w", ErrEnvelopeInvalid, e.ID,
                                       e.CFE.front().String(), e.CFE.back().String(), doc.error()));
      }
      auto name = envelope::FileName(header);
      if (!name) return base::Fail(name.error());
      // Size and file name are of the sobre as built, before its XML is let go.
      e.Size = static_cast<int64_t>(doc->size());
      e.FileName = std::move(*name);
      if (auto in = execOK(tx.Exec(ctx, "INSERT INTO envelopes (id, xml, recorded_at) VALUES (?, ?, ?)", e.ID,
                                   sys::Blob{*doc}, recorded_at));
          !in) {
        return in;
      }
      // The sobre is on record: it goes before the next one is built.
      std::string().swap(*doc);
      // Ordinals start at 1, which is how recordVerdicts finds each CFE of DGI's answer.
      for (size_t i = 0; i < e.CFE.size(); ++i) {
        if (auto in = execOK(tx.Exec(ctx, "INSERT INTO envelope_cfes (envelope_id, ordinal, cfe_id) VALUES (?, ?, ?)",
                                     e.ID, static_cast<int64_t>(i + 1), e.CFE[i].ID));
            !in) {
          return in;
        }
      }
      built.push_back(std::move(e));
    }
    return base::Ok();
  });
  if (!st) return base::Fail(st.error());
  return built;
}

// The same reading as BuildEnvelopes, outside any write: the certificates, other than this one,
// whose CFE wait for a sobre.
base::Result<std::vector<WaitingCertificate>> Ledger::WaitingForOtherCertificates(
    const base::Context& ctx, const sign::X509Certificate& certificate) const {
  auto waiting = unsentSizes(ctx, db(), envelope::Serial(certificate));
  if (!waiting) return base::Fail(waiting.error());
  return byFirstCFE(std::move(waiting->others));
}

// Open sobres that have no receipt yet, in id order.
base::Result<std::vector<int64_t>> Ledger::EnvelopesToSend(const base::Context& ctx) const {
  auto rows = db().Query(ctx,
                         "SELECT o.envelope_id FROM envelopes_open o WHERE NOT EXISTS "
                         "(SELECT 1 FROM envelope_receipts r WHERE r.envelope_id = o.envelope_id) "
                         "ORDER BY o.envelope_id");
  if (!rows) return base::Fail(rows.error());
  std::vector<int64_t> out;
  auto st = rows->ForEach([&](sys::Scanner& s) -> base::Status {
    int64_t id = 0;
    if (auto scanned = s.Scan(id); !scanned) return scanned;
    out.push_back(id);
    return base::Ok();
  });
  if (!st) return base::Fail(st.error());
  return out;
}

// An unknown id gives ErrNoSuchEnvelope with the id.
base::Result<std::string> Ledger::EnvelopeXML(const base::Context& ctx, int64_t id) const {
  std::string xml;
  auto st = db().QueryRow(ctx, "SELECT xml FROM envelopes WHERE id = ?", id).Scan(xml);
  if (!st) {
    if (base::Is(st.error(), sys::ErrNoRows)) return base::Fail(base::Errorf("%w: %d", ErrNoSuchEnvelope, id));
    return base::Fail(st.error());
  }
  return xml;
}

// Gives 0 for a sobre id that has no CFE or is not on record.
base::Result<int64_t> Ledger::EnvelopeCFECount(const base::Context& ctx, int64_t id) const {
  int64_t count = 0;
  auto st = db().QueryRow(ctx, "SELECT COUNT(*) FROM envelope_cfes WHERE envelope_id = ?", id).Scan(count);
  if (!st) return base::Fail(st.error());
  return count;
}

// No receipt gives an empty result, not an error. NULL reception number, token and entered_by read
// as 0 and empty strings.
base::Result<std::optional<ledger::EnvelopeReceipt>> Ledger::EnvelopeReceipt(const base::Context& ctx,
                                                                             int64_t id) const {
  ledger::EnvelopeReceipt r;
  std::optional<int64_t> reception_id;
  std::optional<std::string> token, query_after, entered_by;
  std::string rejections;
  auto st = db().QueryRow(ctx,
                          "SELECT status, reception_id, token, query_after, rejections, ack, entered_by "
                          "FROM envelope_receipts WHERE envelope_id = ?",
                          id)
                .Scan(r.Status, reception_id, token, query_after, rejections, r.Ack, entered_by);
  if (!st) {
    if (base::Is(st.error(), sys::ErrNoRows)) return std::nullopt;
    return base::Fail(st.error());
  }
  r.ReceptionID = reception_id.value_or(0);
  r.Token = token.value_or("");
  r.EnteredBy = entered_by.value_or("");
  auto after = readQueryAfter(query_after);
  if (!after) return base::Fail(after.error());
  r.QueryAfter = *after;
  auto reasons = readRejections(rejections);
  if (!reasons) return base::Fail(reasons.error());
  r.Rejections = std::move(*reasons);
  return r;
}

// OR IGNORE keeps a receipt already on record, and then nothing is alerted.
base::Status Ledger::RecordEnvelopeReceipt(const base::Context& ctx, int64_t id,
                                           const ledger::EnvelopeReceipt& receipt, base::Time now) const {
  const std::string rejections = rejectionsJSON(receipt.Rejections);
  const std::optional<std::string> query_after = queryAfterText(receipt.QueryAfter);
  const std::string recorded_at = stamp(now);
  return write(ctx, [&](sys::Tx& tx) -> base::Status {
    auto in = tx.Exec(ctx,
                      "INSERT OR IGNORE INTO envelope_receipts (envelope_id, status, reception_id, token, "
                      "query_after, rejections, ack, recorded_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?)",
                      id, receipt.Status, receipt.ReceptionID, receipt.Token, query_after, rejections,
                      sys::Blob{receipt.Ack}, recorded_at);
    if (!in) return base::Fail(in.error());
    // A rejected sobre is told by the write that records its receipt.
    if (in->rows_affected == 0 || receipt.Received()) return base::Ok();
    auto raised = raiseAlerts(ctx, tx, "sync",
                              {duties::EnvelopeRejectedAlert(id, receipt.Status, reasonsText(receipt.Rejections))}, now);
    if (!raised) return base::Fail(raised.error());
    return base::Ok();
  });
}

// Each S08 answer keeps the first time, updates the last and counts one more answer, and raises
// the envelope_known alert in the same write.
base::Status Ledger::RecordEnvelopeKnown(const base::Context& ctx, int64_t id, base::Time now) const {
  const std::string at = alertTime(now);
  return write(ctx, [&](sys::Tx& tx) -> base::Status {
    if (auto in = execOK(tx.Exec(ctx,
                                 "INSERT INTO envelopes_known (envelope_id, first_at, last_at, answers) "
                                 "VALUES (?, ?, ?, 1) ON CONFLICT (envelope_id) DO UPDATE SET "
                                 "last_at = excluded.last_at, answers = answers + 1",
                                 id, at, at));
        !in) {
      return in;
    }
    auto raised = raiseAlerts(ctx, tx, "sync", {duties::EnvelopeKnownAlert(id)}, now);
    if (!raised) return base::Fail(raised.error());
    return base::Ok();
  });
}

// Gives nothing once the sobre has a receipt, or if DGI never said it has it.
base::Result<std::optional<KnownEnvelope>> Ledger::EnvelopeKnown(const base::Context& ctx, int64_t id) const {
  std::string first, last;
  KnownEnvelope k;
  auto st = db().QueryRow(ctx,
                          "SELECT k.first_at, k.last_at, k.answers FROM envelopes_known k WHERE k.envelope_id = ? "
                          "AND NOT EXISTS (SELECT 1 FROM envelope_receipts r WHERE r.envelope_id = k.envelope_id)",
                          id)
                .Scan(first, last, k.Answers);
  if (!st) {
    if (base::Is(st.error(), sys::ErrNoRows)) return std::nullopt;
    return base::Fail(st.error());
  }
  auto first_at = parseAlertTime(first);
  if (!first_at) return base::Fail(first_at.error());
  auto last_at = parseAlertTime(last);
  if (!last_at) return base::Fail(last_at.error());
  k.FirstAt = *first_at;
  k.LastAt = *last_at;
  return k;
}

// Checked before DGI is asked, so a refused entry asks nothing.
base::Status Ledger::CanEnterEnvelopeReceipt(const base::Context& ctx, int64_t id, const HandReceipt& receipt) const {
  // With a token DGI is asked about the sobre before it is entered.
  return handEntryAllowed(ctx, db(), id, receipt.ReceptionID, !receipt.Token.empty());
}

// The checks of handEntryAllowed run again inside the write, so what was found before it cannot
// have changed by the time the receipt is stored. With DGI's answer, its CFE count must match the
// sobre's before its verdicts are recorded.
base::Result<std::vector<Alert>> Ledger::EnterEnvelopeReceipt(const base::Context& ctx, int64_t id,
                                                              const HandReceipt& receipt, const HandAnswer* answer,
                                                              base::Time now) const {
  const std::string recorded_at = stamp(now);
  std::vector<Alert> raised;
  auto st = write(ctx, [&](sys::Tx& tx) -> base::Status {
    if (auto st = handEntryAllowed(ctx, tx, id, receipt.ReceptionID, answer != nullptr); !st) return st;
    // The answer's count must match the sobre's CFE, or its verdicts' positions could not be
    // trusted to name them.
    if (answer != nullptr) {
      int64_t count = 0;
      if (auto st = tx.QueryRow(ctx, "SELECT COUNT(*) FROM envelope_cfes WHERE envelope_id = ?", id).Scan(count); !st) {
        return st;
      }
      if (answer->CFECount != count) {
        return base::Fail(mismatch(base::Format("DGI's answer counts %d CFE in its sobre, but sobre %d has %d",
                                                answer->CFECount, id, count)));
      }
    }
    // A receipt entered before without a token is replaced: handEntryAllowed
    // lets no other one through.
    if (auto in = execOK(tx.Exec(ctx,
                                 "INSERT INTO envelope_receipts (envelope_id, status, reception_id, token, "
                                 "query_after, rejections, ack, recorded_at, entered_by) "
                                 "VALUES (?, 'AS', ?, ?, NULL, '[]', x'', ?, ?) "
                                 "ON CONFLICT (envelope_id) DO UPDATE SET reception_id = excluded.reception_id, "
                                 "token = excluded.token, recorded_at = excluded.recorded_at, "
                                 "entered_by = excluded.entered_by",
                                 id, receipt.ReceptionID, receipt.Token, recorded_at, receipt.By));
        !in) {
      return in;
    }
    if (answer != nullptr) {
      auto judged = recordVerdicts(ctx, tx, id, answer->Verdicts, answer->Ack, now);
      if (!judged) return base::Fail(judged.error());
      raised = std::move(*judged);
    }
    // Without a token the sobre's alert stays open, saying so, until it is
    // entered.
    if (receipt.Token.empty()) {
      auto missing =
          raiseAlerts(ctx, tx, "sync", {duties::EnvelopeTokenMissingAlert(id, receipt.ReceptionID)}, now);
      if (!missing) return base::Fail(missing.error());
      raised = std::move(*missing);
      return base::Ok();
    }
    // With a token, the open envelope_known alert of the sobre, "sobre N", is resolved.
    return execOK(tx.Exec(ctx,
                          "UPDATE alerts SET resolved_at = ? WHERE kind = 'envelope_known' AND subject = ? "
                          "AND resolved_at IS NULL",
                          alertTime(now), base::Format("sobre %d", id)));
  });
  if (!st) return base::Fail(st.error());
  return raised;
}

// Open sobres whose receipt was entered by hand with no token, for asking DGI with one later.
base::Result<std::vector<ReceiptWithoutToken>> Ledger::ReceiptsWithoutToken(const base::Context& ctx) const {
  auto rows = db().Query(ctx,
                         "SELECT o.envelope_id, r.reception_id FROM envelopes_open o "
                         "CROSS JOIN envelope_receipts r ON r.envelope_id = o.envelope_id "
                         "WHERE r.entered_by IS NOT NULL AND COALESCE(r.token, '') = '' ORDER BY o.envelope_id");
  if (!rows) return base::Fail(rows.error());
  std::vector<ReceiptWithoutToken> out;
  auto st = rows->ForEach([&](sys::Scanner& s) -> base::Status {
    ReceiptWithoutToken r;
    std::optional<int64_t> reception;
    if (auto scanned = s.Scan(r.EnvelopeID, reception); !scanned) return scanned;
    r.ReceptionID = reception.value_or(0);
    out.push_back(r);
    return base::Ok();
  });
  if (!st) return base::Fail(st.error());
  return out;
}

// One row per open, received ('AS') sobre with CFE still unjudged, counting those CFE; a receipt
// entered by hand without a token is left out, since nothing can ask DGI about it.
base::Result<std::vector<AwaitingVerdict>> Ledger::AwaitingVerdicts(const base::Context& ctx) const {
  auto rows = db().Query(ctx,
                         "SELECT o.envelope_id, COUNT(*), r.query_after FROM envelopes_open o "
                         "CROSS JOIN envelope_receipts r ON r.envelope_id = o.envelope_id AND r.status = 'AS' "
                         "CROSS JOIN envelope_cfes e ON e.envelope_id = o.envelope_id "
                         "AND (r.entered_by IS NULL OR COALESCE(r.token, '') <> '') "
                         "WHERE NOT EXISTS (SELECT 1 FROM verdicts v WHERE v.cfe_id = e.cfe_id) "
                         "GROUP BY o.envelope_id ORDER BY o.envelope_id");
  if (!rows) return base::Fail(rows.error());
  std::vector<AwaitingVerdict> out;
  auto st = rows->ForEach([&](sys::Scanner& s) -> base::Status {
    AwaitingVerdict a;
    std::optional<std::string> query_after;
    if (auto scanned = s.Scan(a.EnvelopeID, a.CFECount, query_after); !scanned) return scanned;
    auto after = readQueryAfter(query_after);
    if (!after) return base::Fail(after.error());
    a.QueryAfter = after->instant;
    out.push_back(a);
    return base::Ok();
  });
  if (!st) return base::Fail(st.error());
  return out;
}

// The one-write form of recordVerdicts, giving the alerts it raised.
base::Result<std::vector<Alert>> Ledger::RecordVerdicts(const base::Context& ctx, int64_t id,
                                                        const std::vector<VerdictAt>& verdicts, std::string_view ack,
                                                        base::Time now) const {
  std::vector<Alert> raised;
  auto st = write(ctx, [&](sys::Tx& tx) -> base::Status {
    auto judged = recordVerdicts(ctx, tx, id, verdicts, ack, now);
    if (!judged) return base::Fail(judged.error());
    raised = std::move(*judged);
    return base::Ok();
  });
  if (!st) return base::Fail(st.error());
  return raised;
}

// Only this sobre's CFE with a verdict from this sobre, in ordinal order, with their rejections
// read from JSON.
base::Result<std::vector<Verdict>> Ledger::Verdicts(const base::Context& ctx, int64_t id) const {
  auto rows = db().Query(ctx,
                         "SELECT c.id, c.type, c.series, c.number, v.status, v.rejections FROM envelope_cfes e "
                         "JOIN cfes c ON c.id = e.cfe_id "
                         "JOIN verdicts v ON v.cfe_id = e.cfe_id AND v.envelope_id = e.envelope_id "
                         "WHERE e.envelope_id = ? ORDER BY e.ordinal",
                         id);
  if (!rows) return base::Fail(rows.error());
  std::vector<Verdict> out;
  auto st = rows->ForEach([&](sys::Scanner& s) -> base::Status {
    Verdict v;
    int type = 0;
    std::string rejections;
    if (auto scanned = s.Scan(v.ID, type, v.Series, v.Number, v.Status, rejections); !scanned) return scanned;
    v.Type = type;
    auto reasons = readRejections(rejections);
    if (!reasons) return base::Fail(reasons.error());
    v.Rejections = std::move(*reasons);
    out.push_back(std::move(v));
    return base::Ok();
  });
  if (!st) return base::Fail(st.error());
  return out;
}

}  // namespace tesk::ledger
