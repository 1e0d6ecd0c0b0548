/*
 * Reads and updates the exchange outbox and the tables of mail deliveries, each change inside one
 * Ledger write. DueOutbox lists the rows that are neither sent nor given up and whose last try is
 * old enough, and it leaves out every sobre the receptor has acknowledged "AS". A send is
 * bracketed: MarkAnswerUnderWay stamps the row with kAnswerUnderWay and returns what the row held
 * before. RecordAnswerAttempt then records the outcome, and UnmarkAnswer puts the old values back
 * only while the mark is still the row's state. RecordMailReport matches a mailer's message id
 * against deliveries first, then against the outbox through recordExchangeReport, and records an
 * alert under "mail-events".
 */
#include "internal/ledger/outbox.hpp"

#include "internal/base/format.hpp"
#include "internal/base/text.hpp"
#include "internal/ledger/alerts.hpp"
#include "internal/ledger/ledger.hpp"

namespace tesk::ledger {

namespace {

// Turns an empty string into SQL NULL, so an absent sent_to, reply or message_id is stored as NULL
// rather than as ''. For example, a try with an empty SentTo leaves sent_to NULL.
sys::SqlArg orNull(std::string_view s) { return s.empty() ? sys::SqlArg(nullptr) : sys::SqlArg(s); }

// Whether the receptor acknowledged receiving outbox sobre `?` ("AS").
constexpr std::string_view kReceived =
    "EXISTS (SELECT 1 FROM outbound_acks a WHERE a.outbox_id = %s AND a.kind = 'envelope_ack' AND a.status = 'AS')";

// The error for any report kind other than "bounce" or "complaint". %q quotes the kind, so
// "delivery" reads as: mail report of kind "delivery".
base::Error otherKind(std::string_view kind) { return base::Errorf("mail report of kind %q", kind); }

// Records the one alert `found` of a mail report under "mail-events".
base::Status recordMailEvent(const base::Context& ctx, sys::Tx& tx, const duties::Alert& found, base::Time now) {
  // Wraps the single alert in the list that recordAlerts takes. It runs on the caller's
  // transaction, so the alert is written in the same write as the report's stamp.
  return recordAlerts(ctx, tx, "mail-events", withAudiences({found}), now);
}

}  // namespace

// A row is due when sent_at and given_up_at are NULL and tried_at is NULL or at most now minus
// retryAfter. With a 50-minute retry, a row tried at 14:00 is due again at 14:50 but not at 14:49.
// kReceived is filled in with o.id, which drops sobres that are already acknowledged "AS" even
// when they are unsent. The LEFT JOIN yields channel 'ws' and envelope 0 when no envelope is
// joined, and it gives the sender's mail only for an envelope stored "AS".
base::Result<std::vector<OutboxItem>> Ledger::DueOutbox(const base::Context& ctx, base::Time now,
                                                        base::Duration retryAfter) const {
  auto rows = db().Query(ctx,
                         base::Format("SELECT o.id, o.kind, COALESCE(o.envelope_id, 0), o.partner_ruc, o.xml, "
                                      "o.file_name, o.attempts, COALESCE(e.channel, 'ws'), CASE WHEN e.status = 'AS' "
                                      "THEN e.sender_mail ELSE '' END FROM exchange_outbox o LEFT JOIN "
                                      "inbound_envelopes e ON e.id = o.envelope_id WHERE o.sent_at IS NULL AND "
                                      "o.given_up_at IS NULL AND (o.tried_at IS NULL OR o.tried_at <= ?) AND NOT "
                                      "(o.kind = 'sobre' AND %s) ORDER BY o.id",
                                      base::Format(kReceived, "o.id")),
                         alertTime(now - retryAfter));
  // A failed query fails the call before any row is read.
  if (!rows) return base::Fail(rows.error());
  std::vector<OutboxItem> out;
  // Columns are scanned in the order the SELECT lists them. A scan error stops ForEach and fails
  // the whole call, so a partial list is never returned.
  auto st = rows->ForEach([&](sys::Scanner& s) -> base::Status {
    OutboxItem o;
    if (auto got = s.Scan(o.ID, o.Kind, o.EnvelopeID, o.PartnerRUC, o.XML, o.FileName, o.Attempts, o.Channel,
                          o.SenderMail);
        !got) {
      return got;
    }
    out.push_back(std::move(o));
    return base::Ok();
  });
  if (!st) return base::Fail(st.error());
  return out;
}

// Reads the row's tried_at, failure and sent_to into the mark, then overwrites them in the same
// write. Only a row that exists, is unsent and is not given up can be marked; any other id fails
// with "not waiting to be sent". attempts is left alone, so the mark counts as no try, yet its
// tried_at keeps the row back for retryAfter.
base::Result<OutboxMark> Ledger::MarkAnswerUnderWay(const base::Context& ctx, int64_t id, std::string_view sentTo,
                                                    base::Time now) const {
  // At is the mark's own tried_at. UnmarkAnswer matches on it to tell this mark from a later try.
  OutboxMark mark{.ID = id, .At = alertTime(now)};
  auto st = write(ctx, [&](sys::Tx& tx) -> base::Status {
    auto got = tx.QueryRow(ctx,
                           "SELECT tried_at, failure, sent_to FROM exchange_outbox WHERE id = ? AND sent_at IS NULL "
                           "AND given_up_at IS NULL",
                           id)
                   .Scan(mark.TriedAt, mark.Failure, mark.SentTo);
    if (!got) {
      if (base::Is(got.error(), sys::ErrNoRows)) {
        return base::Fail(base::Errorf("outbox row %d is not waiting to be sent", id));
      }
      return got;
    }
    auto res = tx.Exec(ctx, "UPDATE exchange_outbox SET tried_at = ?, failure = ?, sent_to = ? WHERE id = ?", mark.At,
                       kAnswerUnderWay, orNull(sentTo), id);
    if (!res) return base::Fail(res.error());
    return base::Ok();
  });
  if (!st) return base::Fail(st.error());
  return mark;
}

// The WHERE clause restores the earlier values only while the row still carries this mark's
// tried_at and kAnswerUnderWay, and is unsent and not given up. A success recorded after the mark
// clears failure and sets sent_at, so the update matches nothing and the recorded try stands.
// Matching no row is not an error.
base::Status Ledger::UnmarkAnswer(const base::Context& ctx, const OutboxMark& mark) const {
  // An empty optional becomes NULL, which puts a column that was NULL before the mark back to
  // NULL.
  const auto value = [](const std::optional<std::string>& v) { return v ? sys::SqlArg(*v) : sys::SqlArg(nullptr); };
  return write(ctx, [&](sys::Tx& tx) -> base::Status {
    auto res = tx.Exec(ctx,
                       "UPDATE exchange_outbox SET tried_at = ?, failure = ?, sent_to = ? WHERE id = ? AND tried_at = "
                       "? AND failure = ? AND sent_at IS NULL AND given_up_at IS NULL",
                       value(mark.TriedAt), value(mark.Failure), value(mark.SentTo), mark.ID, mark.At,
                       kAnswerUnderWay);
    if (!res) return base::Fail(res.error());
    return base::Ok();
  });
}

// An empty Failure means success: tried_at and sent_at become now, failure is cleared and
// message_id is stored, while attempts stays as it was. A failure adds 1 to attempts (0 when
// Uncounted) and sets given_up_at only when the row is really given up. The result is the alert
// raised for a give-up, else nullopt.
base::Result<std::optional<Alert>> Ledger::RecordAnswerAttempt(const base::Context& ctx, int64_t id,
                                                               const AnswerAttempt& attempt, base::Time now) const {
  const std::string at = alertTime(now);
  std::optional<Alert> raised;
  auto st = write(ctx, [&](sys::Tx& tx) -> base::Status {
    // GivenUp counts only together with a failure; GivenUp on a success is ignored.
    bool givenUp = attempt.GivenUp && !attempt.Failure.empty();
    if (givenUp) {
      // A receipt that came while the try was under way: delivered.
      int64_t received = 0;
      // kReceived is filled in with a bound "?" for this id, and the EXISTS yields 0 or 1. When an
      // "AS" arrived while the try was under way, the failure is recorded but the row is not given
      // up.
      auto got = tx.QueryRow(ctx, base::Format("SELECT %s", base::Format(kReceived, "?")), id).Scan(received);
      if (!got) return got;
      givenUp = received == 0;
    }
    // The success branch touches neither attempts nor given_up_at. Neither update checks sent_at,
    // so both apply whatever state the row is in.
    auto res = attempt.Failure.empty()
                   ? tx.Exec(ctx,
                             "UPDATE exchange_outbox SET tried_at = ?, sent_at = ?, sent_to = ?, reply = ?, failure = "
                             "NULL, message_id = ? WHERE id = ?",
                             at, at, orNull(attempt.SentTo), orNull(attempt.Reply), orNull(attempt.MessageID), id)
                   : tx.Exec(ctx,
                             "UPDATE exchange_outbox SET attempts = attempts + ?, tried_at = ?, failure = ?, sent_to = "
                             "?, reply = ?, given_up_at = ? WHERE id = ?",
                             attempt.Uncounted ? 0 : 1, at, attempt.Failure, orNull(attempt.SentTo), orNull(attempt.Reply),
                             givenUp ? sys::SqlArg(at) : sys::SqlArg(nullptr), id);
    if (!res) return base::Fail(res.error());
    // Because the UPDATE has no other condition, zero rows affected can only mean that no row has
    // this id.
    if (res->rows_affected == 0) return base::Fail(base::Errorf("outbox row %d is not on record", id));
    // The alert is raised only when this call gave the row up and the caller supplied one.
    if (!givenUp || !attempt.GiveUpAlert) return base::Ok();
    auto alerts = raiseAlerts(ctx, tx, "outbox", {*attempt.GiveUpAlert}, now);
    if (!alerts) return base::Fail(alerts.error());
    // Exactly one alert was passed in, so the first result is the one raised.
    raised = std::move(alerts->front());
    return base::Ok();
  });
  if (!st) return base::Fail(st.error());
  return raised;
}

// Joins outbound_cfes to cfes in ordinal order and names each CFE as "type series-number". With no
// rows, the text falls back to the sobre's number. With one row it uses the singular form. With
// more, it joins all but the last with ", " and puts " y " before the last: three give "A-1, A-2 y
// A-3".
base::Result<std::string> sobreCFENames(const base::Context& ctx, sys::Querier& q, int64_t id) {
  auto rows = q.Query(ctx,
                      "SELECT c.type, c.series, c.number FROM outbound_cfes o JOIN cfes c ON c.id = o.cfe_id WHERE "
                      "o.outbox_id = ? ORDER BY o.ordinal",
                      id);
  if (!rows) return base::Fail(rows.error());
  std::vector<std::string> names;
  auto st = rows->ForEach([&](sys::Scanner& s) -> base::Status {
    int type = 0;
    std::string series;
    int64_t number = 0;
    if (auto got = s.Scan(type, series, number); !got) return got;
    names.push_back(base::Format("%s %s-%d", cfe::Type(type), series, number));
    return base::Ok();
  });
  if (!st) return base::Fail(st.error());
  if (names.empty()) return base::Format("los comprobantes del sobre %d", id);
  if (names.size() == 1) return "el comprobante " + names.front();
  // The last name is copied before pop_back, because a reference to back() would dangle once the
  // element is removed.
  const std::string last = names.back();
  names.pop_back();
  return "los comprobantes " + base::Join(names, ", ") + " y " + last;
}

// Looks up the outbox row by message_id. When none has it, the call fails with ErrNoSuchMail
// wrapped with the id. A bounce is stamped once: a second bounce returns false and writes nothing.
// A complaint stamps no column, so each one records an alert. sent_at is never changed here.
base::Result<bool> recordExchangeReport(const base::Context& ctx, sys::Tx& tx, std::string_view messageID,
                                        const MailReport& report, base::Time now) {
  int64_t id = 0;
  std::string kind, ruc;
  std::optional<std::string> sentTo, bouncedAt;
  auto st = tx.QueryRow(ctx, "SELECT id, kind, partner_ruc, sent_to, bounced_at FROM exchange_outbox WHERE message_id = ?",
                        messageID)
                .Scan(id, kind, ruc, sentTo, bouncedAt);
  if (!st) {
    if (base::Is(st.error(), sys::ErrNoRows)) return base::Fail(base::Errorf("%w: %s", ErrNoSuchMail, messageID));
    return base::Fail(st.error());
  }
  // A NULL sent_to gives an empty mailbox. A "mailto:" prefix (7 characters) is cut off, so the
  // alert shows the bare address.
  std::string mailbox = sentTo.value_or("");
  if (mailbox.starts_with("mailto:")) mailbox.erase(0, 7);
  const bool sobre = kind == "sobre";
  // Rows of kind "sobre" are named "sobre N"; both ack kinds are named "answer N".
  const std::string subject = base::Format(sobre ? "sobre %d" : "answer %d", id);
  duties::Alert alert;
  if (report.Kind == "bounce") {
    if (bouncedAt) return false;
    auto res = tx.Exec(ctx, "UPDATE exchange_outbox SET bounced_at = ?, bounce = ? WHERE id = ?", alertTime(now),
                       report.Detail, id);
    if (!res) return base::Fail(res.error());
    alert.Subject = subject;
    alert.Message = base::Format("the mail of %s to RUC %s's exchange mailbox %s bounced: %s", subject, ruc, mailbox,
                                 report.Detail);
    if (sobre) {
      // The names are read through the open transaction, so they come from the same write as the
      // bounce stamp.
      auto names = sobreCFENames(ctx, tx, id);
      if (!names) return base::Fail(names.error());
      alert.Kind = "sobre_bounced";
      // "de el comprobante" is written "del comprobante".
      const std::string of = names->starts_with("el ") ? "del " + names->substr(3) : "de " + *names;
      alert.Notice = base::Format("No le llegó al cliente de RUC %s la copia electrónica %s: el correo rebotó en "
                                  "la casilla de intercambio que tiene declarada ante DGI, %s. Los comprobantes son "
                                  "válidos ante DGI; conviene mandarle el PDF por otro medio y avisarle que revise sus "
                                  "datos de intercambio en DGI.",
                                  ruc, of, mailbox);
    } else {
      alert.Kind = "exchange_bounced";
      alert.Notice = base::Format("El correo con nuestra respuesta %d al emisor de RUC %s rebotó en su casilla de "
                                  "intercambio %s: %s. Hay que mandársela por otro medio.",
                                  id, ruc, mailbox, report.Detail);
    }
  } else if (report.Kind == "complaint") {
    // Nothing is stamped for a complaint, which is why two complaints on one mail both return
    // true.
    alert = duties::Alert{
        .Kind = "delivery_complaint",
        .Subject = subject + " to " + mailbox,
        .Message = base::Format("RUC %s's exchange mailbox %s marked the mail of %s as spam (%s): complaints over "
                                "0.1%% can get SES sending paused",
                                ruc, mailbox, subject, report.Detail),
        .Notice = base::Format("La casilla de intercambio %s del emisor de RUC %s marcó como spam nuestro correo. Si "
                               "se repite, conviene hablar con ese emisor: las quejas afectan el envío de toda la "
                               "cuenta de SES.",
                               mailbox, ruc),
    };
  } else {
    return base::Fail(otherKind(report.Kind));
  }
  // When the alert cannot be recorded, the whole call fails rather than returning true.
  if (auto rec = recordMailEvent(ctx, tx, alert, now); !rec) return base::Fail(rec.error());
  return true;
}

// A message id is looked for in deliveries first, taking the lowest delivery id when several rows
// share it. Only a missing row falls through to the outbox. The result tells whether anything was
// recorded.
base::Result<bool> Ledger::RecordMailReport(const base::Context& ctx, std::string_view messageID,
                                            const MailReport& report, base::Time now) const {
  bool recorded = false;
  auto st = write(ctx, [&](sys::Tx& tx) -> base::Status {
    recorded = false;
    int64_t id = 0, cfeID = 0;
    std::string address;
    std::optional<std::string> bouncedAt, complainedAt;
    auto found = tx.QueryRow(ctx,
                             "SELECT id, cfe_id, address, bounced_at, complained_at FROM deliveries WHERE message_id "
                             "= ? ORDER BY id LIMIT 1",
                             messageID)
                     .Scan(id, cfeID, address, bouncedAt, complainedAt);
    if (!found) {
      // Any error other than "no rows" is returned as is, without trying the outbox.
      if (!base::Is(found.error(), sys::ErrNoRows)) return found;
      auto outbox = recordExchangeReport(ctx, tx, messageID, report, now);
      if (!outbox) return base::Fail(outbox.error());
      recorded = *outbox;
      return base::Ok();
    }
    int type = 0;
    std::string series;
    int64_t number = 0;
    if (auto read = tx.QueryRow(ctx, "SELECT type, series, number FROM cfes WHERE id = ?", cfeID).Scan(type, series, number);
        !read) {
      return read;
    }
    // Builds the CFE's name, for example "e-Factura A-7", for the subject and the texts.
    const std::string cfe = base::Format("%s %s-%d", cfe::Type(type), series, number);
    duties::Alert alert{.Subject = cfe + " to " + address};
    if (report.Kind == "bounce") {
      // A delivery that has already bounced records nothing, and the call returns false.
      if (bouncedAt) return base::Ok();
      auto res = tx.Exec(ctx, "UPDATE deliveries SET bounced_at = ?, bounce = ? WHERE id = ?", alertTime(now),
                         report.Detail, id);
      if (!res) return base::Fail(res.error());
      alert.Kind = "delivery_bounced";
      alert.Message = base::Format("the mail of %s to %s bounced: %s", cfe, address, report.Detail);
      // The cause given in the notice depends on report.Permanent: an address that does not exist
      // or take mail, or a server that refused the mail for now.
      alert.Notice = base::Format(
          "El correo con el comprobante %s a %s rebotó: %s. Revisá la dirección con el comprador y reenvialo desde el "
          "portal, o hacéselo llegar de otra forma.",
          cfe, address,
          report.Permanent ? "la dirección no existe o no recibe correo"
                           : "el servidor del comprador no lo aceptó por ahora (por ejemplo, la casilla está llena)");
    } else if (report.Kind == "complaint") {
      // Unlike outbox mails, a delivery records only its first complaint, because complained_at is
      // stamped.
      if (complainedAt) return base::Ok();
      auto res = tx.Exec(ctx, "UPDATE deliveries SET complained_at = ? WHERE id = ?", alertTime(now), id);
      if (!res) return base::Fail(res.error());
      alert.Kind = "delivery_complaint";
      alert.Message = base::Format(
          "the buyer %s marked the mail of %s as spam (%s): complaints over 0.1%% can get SES sending paused", address,
          cfe, report.Detail);
      alert.Notice = base::Format("El comprador %s marcó como spam el correo con el comprobante %s. Si se repite, "
                                  "conviene hablar con el emisor: las quejas afectan el envío de toda la cuenta de SES.",
                                  address, cfe);
    } else {
      return base::Fail(otherKind(report.Kind));
    }
    if (auto rec = recordMailEvent(ctx, tx, alert, now); !rec) return rec;
    // Set only after the alert has been written, so any earlier failure leaves recorded false.
    recorded = true;
    return base::Ok();
  });
  if (!st) return base::Fail(st.error());
  return recorded;
}

}  // namespace tesk::ledger
