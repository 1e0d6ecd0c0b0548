/*
 * Takes in sobres sent by other issuers, stores them and their CFE, and queues signed
 * acknowledgements in exchange_outbox. ReceiveEnvelope digests the bytes, returns the earlier
 * outcome for a replay, and rejects a different sobre under an already accepted issuer number
 * (S20). It then stores the CFE of an accepted sobre and queues an ACKSobre. answer queues the
 * ACKCFE: it inserts the outbox row first to get its id, records one inbound_answers row per CFE,
 * then builds and stores the XML. AnswerReceived answers one CFE by hand, and AcceptDue accepts
 * overdue ones envelope by envelope. queryReceived is the single reader that joins CFE, envelope,
 * answer and outbox rows into ReceivedCFE.
 */
#include "internal/ledger/received.hpp"

#include <openssl/sha.h>

#include <optional>
#include <utility>

#include "internal/base/format.hpp"
#include "internal/calendar/calendar.hpp"
#include "internal/exchange/answers.hpp"
#include "internal/ledger/issued.hpp"
#include "internal/ledger/ledger.hpp"
#include "internal/ledger/profile.hpp"

namespace tesk::ledger {

namespace {

// Of a sobre refused for its size (S07) the ledger keeps its digest, its
// size (in the rejection's detail) and only this many of its first bytes.
constexpr size_t kKeptOfOversized = 64 * 1024;

// Produces the 64 lowercase hex characters of the SHA-256 digest. Together with the sender's RUC
// and sobre number, it is the replay key.
std::string sha256Hex(std::string_view data) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), digest);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(2 * SHA256_DIGEST_LENGTH);
  for (unsigned char b : digest) {
    out += kHex[b >> 4];
    out += kHex[b & 0xf];
  }
  return out;
}

// RFC 3339 to the second, in Montevideo's offset (the offset DGI's
// documents are written in), or "" for none.
std::string secondText(const std::optional<base::Time>& t) {
  return t ? calendar::Instant(*t) : std::string();
}

// The stamp `t` cut to its second: "AAAA-MM-DDTHH:MM:SS", the form the
// first 19 characters of a stored stamp are compared with. A stamp drops
// its fraction's trailing zeros, so whole stamps do not sort as time
// within one second; their first 19 characters do.
std::string toTheSecond(base::Time t) { return stamp(t).substr(0, 19); }

// Keeps only the instant and drops the parsed offset.
base::Result<base::Time> parseStamp(std::string_view s) {
  auto t = base::ParseRFC3339(s);
  if (!t) return base::Fail(t.error());
  return t->instant;
}

// The ledger's stored columns of received CFE, in the reader's order.
constexpr std::string_view kReceivedSelect =
    "SELECT c.id, c.envelope_id, c.ordinal, c.issuer_ruc, c.issuer_name, c.type, c.series, c.number, "
    "c.issue_date, c.signed_at, c.currency, c.total, e.received_at, COALESCE(a.status, ''), "
    "COALESCE(a.rejections, '[]'), COALESCE(a.answered_by, ''), COALESCE(a.recorded_at, ''), "
    "COALESCE(o.sent_at, ''), COALESCE(o.failure, ''), o.given_up_at IS NOT NULL "
    "FROM inbound_cfes c JOIN inbound_envelopes e ON e.id = c.envelope_id "
    "LEFT JOIN inbound_answers a ON a.cfe_id = c.id LEFT JOIN exchange_outbox o ON o.id = a.outbox_id ";

}  // namespace

// Maps exchange::Rejection to the ledger's stored Rejection so that envelopes and answers share
// one JSON form; readExchangeRejections maps it back.
std::string exchangeRejectionsJSON(const std::vector<exchange::Rejection>& reasons) {
  std::vector<Rejection> stored;
  stored.reserve(reasons.size());
  for (const auto& r : reasons) stored.push_back({r.code, r.description, r.detail});
  return rejectionsJSON(stored);
}

base::Result<std::vector<exchange::Rejection>> readExchangeRejections(std::string_view json) {
  auto stored = readRejections(json);
  if (!stored) return base::Fail(stored.error());
  std::vector<exchange::Rejection> out;
  out.reserve(stored->size());
  for (auto& r : *stored) out.push_back({std::move(r.Code), std::move(r.Description), std::move(r.Detail)});
  return out;
}

base::Result<std::vector<ReceivedCFE>> queryReceived(const base::Context& ctx, sys::Querier& q,
                                                     std::string_view clause, std::span<const sys::SqlArg> args) {
  // The clause is appended after the LEFT JOINs, so it must begin with WHERE or ORDER BY, and args
  // bind its placeholders in order.
  auto rows = q.QueryArgs(ctx, std::string(kReceivedSelect) + std::string(clause), args);
  if (!rows) return base::Fail(rows.error());
  std::vector<ReceivedCFE> out;
  auto st = rows->ForEach([&](sys::Scanner& s) -> base::Status {
    ReceivedCFE r;
    int type = 0;
    std::string signed_at, received_at, rejections, recorded_at, sent_at;
    auto got = s.Scan(r.ID, r.EnvelopeID, r.Ordinal, r.IssuerRUC, r.IssuerName, type, r.Series, r.Number,
                      r.IssueDate, signed_at, r.Currency, r.Total, received_at, r.Answer, rejections, r.AnsweredBy,
                      recorded_at, sent_at, r.AnswerFailure, r.AnswerGivenUp);
    if (!got) return got;
    r.Type = cfe::Type(type);
    auto at = parseStamp(received_at);
    if (!at) return base::Fail(at.error());
    r.ReceivedAt = *at;
    // The deadlines are derived on each read rather than stored: AnswerBy is ReceivedAt plus
    // answerWithin, and AcceptsAt is acceptMargin earlier.
    r.AnswerBy = r.ReceivedAt + answerWithin;
    r.AcceptsAt = r.AnswerBy - acceptMargin;
    // An empty signed_at leaves SignedAt at the default Time, which answer treats as absent.
    if (!signed_at.empty()) {
      auto t = parseStamp(signed_at);
      if (!t) return base::Fail(t.error());
      r.SignedAt = *t;
    }
    if (!recorded_at.empty()) {
      auto t = parseStamp(recorded_at);
      if (!t) return base::Fail(t.error());
      r.AnsweredAt = *t;
    }
    if (!sent_at.empty()) {
      // sent_at is written in the outbox's alert-time form, so it is parsed with parseAlertTime
      // rather than parseStamp.
      auto t = parseAlertTime(sent_at);
      if (!t) return base::Fail(t.error());
      r.AnswerSentAt = *t;
    }
    auto reasons = readExchangeRejections(rejections);
    if (!reasons) return base::Fail(reasons.error());
    r.Rejections = std::move(*reasons);
    out.push_back(std::move(r));
    return base::Ok();
  });
  if (!st) return base::Fail(st.error());
  return out;
}

// The shared select leaves out the CFE's xml, so it is read by a second query.
base::Result<ReceivedCFE> received(const base::Context& ctx, sys::Querier& q, int64_t id) {
  const sys::SqlArg args[] = {id};
  auto found = queryReceived(ctx, q, "WHERE c.id = ?", args);
  if (!found) return base::Fail(found.error());
  if (found->empty()) return base::Fail(base::Errorf("%w: %d", ErrNoSuchReceived, id));
  ReceivedCFE r = std::move(found->front());
  auto st = q.QueryRow(ctx, "SELECT xml FROM inbound_cfes WHERE id = ?", id).Scan(r.XML);
  if (!st) return base::Fail(st.error());
  return r;
}

base::Status answer(const base::Context& ctx, sys::Tx& tx, const std::vector<ReceivedCFE>& cfes,
                    const std::vector<exchange::Rejection>& rejections, std::string_view by,
                    const sign::Credentials& creds, base::Time now) {
  if (cfes.empty()) return base::Ok();
  auto issuer = profile(ctx, tx);
  if (!issuer) return base::Fail(issuer.error());

  // The acknowledgement is built for the envelope of the first CFE, so callers pass CFE of one
  // envelope only, as AcceptDue's grouping does.
  const int64_t envelope_id = cfes.front().EnvelopeID;
  std::string issuer_ruc, received_text, file_name, created_text;
  int64_t issuer_id = 0, cfe_count = 0;
  auto st = tx.QueryRow(ctx,
                        "SELECT issuer_ruc, issuer_id, received_at, file_name, created_at, "
                        "(SELECT count(*) FROM inbound_cfes WHERE envelope_id = e.id) "
                        "FROM inbound_envelopes e WHERE id = ?",
                        envelope_id)
                .Scan(issuer_ruc, issuer_id, received_text, file_name, created_text, cfe_count);
  if (!st) return st;
  auto received_at = parseStamp(received_text);
  if (!received_at) return base::Fail(received_at.error());
  // When the sobre carried no creation stamp, the receipt time stands in for the ACKCFE's file
  // name.
  base::Time created = *received_at;
  if (!created_text.empty()) {
    auto t = parseStamp(created_text);
    if (!t) return base::Fail(t.error());
    created = *t;
  }

  const std::string reasons = exchangeRejectionsJSON(rejections);
  // The outbox row is inserted with an empty xml so that its id can serve as response_id and
  // appear in the file name; the xml is filled in at the end.
  auto queued = tx.Exec(ctx,
                        "INSERT INTO exchange_outbox (kind, partner_ruc, envelope_id, xml, created_at) "
                        "VALUES ('cfe_ack', ?, ?, x'', ?)",
                        issuer_ruc, envelope_id, alertTime(now));
  if (!queued) return base::Fail(queued.error());
  const int64_t outbox_id = queued->last_insert_id;

  exchange::CFEAck ack{
      .receiver_ruc = issuer->ruc,
      .issuer_ruc = issuer_ruc,
      .response_id = outbox_id,
      .received_at = *received_at,
      .issuer_id = issuer_id,
      .receiver_id = envelope_id,
      .cfe_count = static_cast<int>(cfe_count),
      .signed_at = now,
      .file_name = file_name,
  };
  // AE accepts and BE rejects; every CFE in one call gets the same status and the same rejections.
  const std::string status = rejections.empty() ? "AE" : "BE";
  const std::string recorded = stamp(now);
  for (const ReceivedCFE& c : cfes) {
    std::optional<base::Time> signed_at;
    // A default Time means the CFE carried no signing time, so the answer omits it.
    if (c.SignedAt != base::Time{}) signed_at = c.SignedAt;
    ack.answers.push_back(exchange::CFEAnswer{
        .ordinal = c.Ordinal,
        .type = c.Type,
        .series = c.Series,
        .number = c.Number,
        .issue_date = c.IssueDate,
        .signed_at = signed_at,
        .rejections = rejections,
    });
    auto in = tx.Exec(ctx,
                      "INSERT INTO inbound_answers (cfe_id, status, rejections, answered_by, outbox_id, recorded_at) "
                      "VALUES (?, ?, ?, ?, ?, ?)",
                      c.ID, status, reasons, by, outbox_id, recorded);
    if (!in) return base::Fail(in.error());
  }
  auto xml = exchange::BuildCFEAck(ack, creds);
  if (!xml) return base::Fail(base::Errorf("the ACKCFE: %w", xml.error()));
  const std::string name = exchange::CFEAckFileName(outbox_id, issuer_ruc, created, issuer_id);
  auto set = tx.Exec(ctx, "UPDATE exchange_outbox SET xml = ?, file_name = ? WHERE id = ?", sys::Blob{*xml}, name,
                     outbox_id);
  if (!set) return base::Fail(set.error());
  return base::Ok();
}

base::Result<Inbound> Ledger::ReceiveEnvelope(const base::Context& ctx, const ReceivedEnvelope& in) const {
  // The digest covers the full bytes, even when only a prefix of them is kept.
  const std::string digest = sha256Hex(in.XML);
  static const exchange::Envelope kEmpty{};
  // Without a parsed envelope, an empty one is used. Its empty issuer_ruc lets the sobre be stored
  // but not answered.
  const exchange::Envelope& env = in.Envelope != nullptr ? *in.Envelope : kEmpty;
  const std::string channel = in.Channel.empty() ? "ws" : in.Channel;
  const std::string created_text = secondText(env.created_at);

  // A sobre refused for its size is kept as its digest, its size and its
  // first bytes: a stranger's oversized mail must not grow the ledger by
  // its whole size, and nothing is answered for it.
  std::vector<exchange::Rejection> judged = in.Rejections;
  std::string_view kept = in.XML;
  for (exchange::Rejection& r : judged) {
    // Only an S07 rejection of a sobre over 65536 bytes trims what is kept. A 3000000-byte sobre
    // keeps 65536 bytes, and its detail reads "3000000 bytes, more than 2 MiB; only its first
    // 65536 bytes are kept".
    if (r.code != "S07" || in.XML.size() <= kKeptOfOversized) continue;
    kept = kept.substr(0, kKeptOfOversized);
    r.detail = base::Format("%d bytes, more than 2 MiB; only its first %d bytes are kept", in.XML.size(),
                            kKeptOfOversized);
  }

  Inbound out;
  auto st = write(ctx, [&](sys::Tx& tx) -> base::Status {
    // The body starts from fresh copies, so nothing from an earlier run of it leaks into out or
    // into rejections.
    out = Inbound{};
    std::vector<exchange::Rejection> rejections = judged;
    auto issuer = profile(ctx, tx);
    if (!issuer) return base::Fail(issuer.error());

    // The same bytes from the same sender under the same number, whatever
    // became of them, were taken in already: a mail taken again, or a
    // sobre delivered twice, changes nothing and is not answered again.
    {
      int64_t first = 0;
      std::string first_status, first_reasons;
      // An accepted earlier copy is preferred; otherwise the oldest id is taken.
      auto found = tx.QueryRow(ctx,
                               "SELECT id, status, rejections FROM inbound_envelopes WHERE sha256 = ? AND "
                               "issuer_ruc = ? AND issuer_id = ? ORDER BY status = 'AS' DESC, id LIMIT 1",
                               digest, env.issuer_ruc, env.issuer_id)
                       .Scan(first, first_status, first_reasons);
      if (found) {
        auto reasons = readExchangeRejections(first_reasons);
        if (!reasons) return base::Fail(reasons.error());
        // A replay returns the first copy's id, status and rejections and marks Replayed; nothing
        // is inserted or queued.
        out = Inbound{.ID = first, .Status = first_status, .Rejections = std::move(*reasons), .Replayed = true};
        return base::Ok();
      }
      if (!base::Is(found.error(), sys::ErrNoRows)) return found;
    }
    // Only a sobre with no other rejection is checked for S20: an accepted sobre with the same RUC
    // and issuer number but different bytes, since identical bytes were caught as a replay above.
    if (rejections.empty()) {
      int64_t first = 0;
      auto found = tx.QueryRow(ctx,
                               "SELECT id FROM inbound_envelopes WHERE issuer_ruc = ? AND issuer_id = ? AND "
                               "status = 'AS'",
                               env.issuer_ruc, env.issuer_id)
                       .Scan(first);
      if (found) {
        rejections.push_back(exchange::EnvelopeRejection(
            "S20", base::Format("sobre %d of RUC %s was received before, with other contents", env.issuer_id,
                                env.issuer_ruc)));
      } else if (!base::Is(found.error(), sys::ErrNoRows)) {
        return found;
      }
    }
    const std::string status = rejections.empty() ? "AS" : "BS";

    auto row = tx.Exec(ctx,
                       "INSERT INTO inbound_envelopes (issuer_ruc, issuer_id, sha256, xml, received_at, status, "
                       "rejections, channel, file_name, sender_mail, created_at) "
                       "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
                       env.issuer_ruc, env.issuer_id, digest, sys::Blob{kept}, stamp(in.At), status,
                       exchangeRejectionsJSON(rejections), channel, in.FileName, in.SenderMail, created_text);
    if (!row) return base::Fail(row.error());
    const int64_t id = row->last_insert_id;
    out = Inbound{.ID = id, .Status = status, .Rejections = rejections};

    // CFE rows are stored only for an accepted sobre; a rejected one keeps just the envelope row.
    if (status == "AS") {
      for (const exchange::Received& c : env.cfes) {
        std::optional<sys::Blob> adenda;
        if (c.adenda) adenda = sys::Blob{*c.adenda};
        auto cfe_row = tx.Exec(ctx,
                               "INSERT INTO inbound_cfes (envelope_id, ordinal, issuer_ruc, issuer_name, type, series, "
                               "number, issue_date, signed_at, currency, total, xml, adenda) "
                               "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
                               id, c.ordinal, c.issuer_ruc, c.issuer_name, c.type.code(), c.series, c.number,
                               c.issue_date, secondText(c.signed_at), c.currency, c.total,
                               sys::Blob{c.xml.value_or("")}, adenda);
        if (!cfe_row) return base::Fail(cfe_row.error());
      }
    }
    // A sobre that could not be read names nobody to answer.
    if (env.issuer_ruc.empty()) return base::Ok();

    auto queued = tx.Exec(ctx,
                          "INSERT INTO exchange_outbox (kind, partner_ruc, envelope_id, xml, created_at) "
                          "VALUES ('envelope_ack', ?, ?, x'', ?)",
                          env.issuer_ruc, id, alertTime(in.At));
    if (!queued) return base::Fail(queued.error());
    const int64_t outbox_id = queued->last_insert_id;
    // Credentials are checked only once a reply is due, so an unreadable sobre needs none.
    if (in.Credentials == nullptr) return base::Fail(base::Error("the ACKSobre: no credentials to sign it"));
    auto xml = exchange::BuildEnvelopeAck(
        exchange::EnvelopeAck{
            .receiver_ruc = issuer->ruc,
            .issuer_ruc = env.issuer_ruc,
            .response_id = outbox_id,
            .received_at = in.At,
            .issuer_id = env.issuer_id,
            .receiver_id = id,
            .cfe_count = static_cast<int>(env.cfes.size()),
            .rejections = rejections,
            .signed_at = in.At,
            .file_name = in.FileName,
        },
        *in.Credentials);
    if (!xml) return base::Fail(base::Errorf("the ACKSobre: %w", xml.error()));
    // The file name uses the sobre's creation time, or the receipt time when it has none.
    const std::string name =
        exchange::EnvelopeAckFileName(outbox_id, env.issuer_ruc, env.created_at.value_or(in.At), env.issuer_id);
    auto set = tx.Exec(ctx, "UPDATE exchange_outbox SET xml = ?, file_name = ? WHERE id = ?", sys::Blob{*xml}, name,
                       outbox_id);
    if (!set) return base::Fail(set.error());
    return base::Ok();
  });
  if (!st) return base::Fail(st.error());
  return out;
}

base::Result<ReceivedCFE> Ledger::AnswerReceived(const base::Context& ctx, int64_t id,
                                                 const std::vector<exchange::Rejection>& rejections,
                                                 std::string_view by, const sign::Credentials& creds,
                                                 base::Time now) const {
  ReceivedCFE out;
  auto st = write(ctx, [&](sys::Tx& tx) -> base::Status {
    auto r = received(ctx, tx, id);
    if (!r) return base::Fail(r.error());
    // A CFE that already has an answer fails with ErrAnswered, saying accepted for AE and rejected
    // otherwise, along with who answered.
    if (!r->Answer.empty()) {
      return base::Fail(base::Errorf("%w: %s %s-%d of RUC %s was %s by %s", ErrAnswered, r->Type, r->Series,
                                     r->Number, r->IssuerRUC, r->Answer == "AE" ? "accepted" : "rejected",
                                     r->AnsweredBy));
    }
    r->XML.clear();
    if (auto done = answer(ctx, tx, {*r}, rejections, by, creds, now); !done) return done;
    // It is read again so that the returned value carries the answer and outbox state just stored.
    auto again = received(ctx, tx, id);
    if (!again) return base::Fail(again.error());
    out = std::move(*again);
    out.XML.clear();
    return base::Ok();
  });
  if (!st) return base::Fail(st.error());
  return out;
}

base::Result<std::vector<ReceivedCFE>> Ledger::AcceptDue(const base::Context& ctx, const sign::Credentials& creds,
                                                         base::Time now) const {
  std::vector<ReceivedCFE> due;
  auto st = write(ctx, [&](sys::Tx& tx) -> base::Status {
    // A CFE is due when it was received at or before now minus (answerWithin minus acceptMargin),
    // which means its AcceptsAt has passed. Stamps are compared to the second, as toTheSecond
    // requires.
    const std::string cutoff = toTheSecond(now - (answerWithin - acceptMargin));
    const sys::SqlArg args[] = {cutoff};
    // From the work list of those not yet answered, narrowed by the rule.
    auto found = queryReceived(ctx, tx,
                               "WHERE c.id IN (SELECT cfe_id FROM inbound_unanswered) AND a.cfe_id IS NULL "
                               "AND substr(e.received_at, 1, 19) <= ? ORDER BY c.envelope_id, c.ordinal",
                               args);
    if (!found) return base::Fail(found.error());
    due = std::move(*found);
    // Rows are ordered by envelope_id, so each run of equal EnvelopeID is one envelope and gets
    // one ACKCFE with no rejections.
    for (size_t i = 0; i < due.size();) {
      size_t j = i;
      while (j < due.size() && due[j].EnvelopeID == due[i].EnvelopeID) ++j;
      std::vector<ReceivedCFE> run(due.begin() + static_cast<ptrdiff_t>(i), due.begin() + static_cast<ptrdiff_t>(j));
      if (auto done = answer(ctx, tx, run, {}, "auto", creds, now); !done) return done;
      i = j;
    }
    return base::Ok();
  });
  if (!st) return base::Fail(st.error());
  // The returned copies are updated in memory to match what answer stored, rather than read again.
  for (ReceivedCFE& r : due) {
    r.Answer = "AE";
    r.Rejections.clear();
    r.AnsweredBy = "auto";
    r.AnsweredAt = now;
  }
  return due;
}

base::Result<std::vector<ReceivedCFE>> Ledger::ReceivedCFEs(const base::Context& ctx, std::string_view date) const {
  if (!calendar::IsDay(date)) return base::Fail(base::Errorf("date %q must be AAAA-MM-DD", date));
  auto start = calendar::StartOfDay(date);
  if (!start) return base::Fail(base::Errorf("date %q must be AAAA-MM-DD", date));
  // The day is the half-open range from its start to 24 hours later, compared on the first 19
  // characters of received_at.
  const base::Time end = *start + std::chrono::hours(24);
  const std::string from = toTheSecond(*start), to = toTheSecond(end);
  const sys::SqlArg args[] = {from, to};
  return queryReceived(ctx, db(),
                       "WHERE substr(e.received_at, 1, 19) >= ? AND substr(e.received_at, 1, 19) < ? ORDER BY c.id",
                       args);
}

base::Result<std::vector<ReceivedCFE>> Ledger::UnansweredCFEs(const base::Context& ctx) const {
  // The unanswered are those listed in inbound_unanswered that still have no inbound_answers row.
  return queryReceived(ctx, db(),
                       "WHERE c.id IN (SELECT cfe_id FROM inbound_unanswered) AND a.cfe_id IS NULL ORDER BY c.id");
}

}  // namespace tesk::ledger
