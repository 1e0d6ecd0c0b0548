/*
 * Keeps mail deliveries of issued CFE as rows of the deliveries table through their course:
 * requested (RequestDelivery, or WithholdDelivery's replacement copies), listed when due, marked
 * while a mail is leaving, then recorded or unmarked, and counted on failure until given up with
 * an alert. A delivery is waiting while it has no sent, given-up or withheld time. The methods
 * that change one check that condition within the same write, and a change that finds the delivery
 * no longer waiting answers ErrDeliveryNotWaiting. Times are stored as alertTime strings and read
 * back with parseAlertTime.
 */
#include "internal/ledger/deliveries.hpp"

#include "internal/base/format.hpp"
#include "internal/cfe/checks.hpp"
#include "internal/cfe/problems.hpp"
#include "internal/ledger/alerts.hpp"
#include "internal/ledger/ledger.hpp"

namespace tesk::ledger {

namespace {

// Empty text is stored as NULL; the reads give it back as empty through COALESCE.
sys::SqlArg orNull(std::string_view s) { return s.empty() ? sys::SqlArg(nullptr) : sys::SqlArg(s); }
// Stores a kept value as it was, or NULL when there was none, so a restored row matches the one
// before the mark.
sys::SqlArg stored(const std::optional<std::string>& s) { return s ? sys::SqlArg(*s) : sys::SqlArg(nullptr); }

// The failure a mark of a delivery leaving writes.
std::string leavingFailure() { return std::string(kMayHaveGoneMark) + std::string(kLeavingFailure); }

// The CFE of a delivery as stored, by id, with its XML.
base::Result<Issued> storedCFE(const base::Context& ctx, sys::Querier& q, int64_t id) {
  auto found = queryIssued(ctx, q, "SELECT " + std::string(issuedColumns) + " FROM cfes c WHERE c.id = ?",
                           std::vector<sys::SqlArg>{id});
  if (!found) return base::Fail(found.error());
  // No row is ErrNoSuchCFE naming the id; otherwise the first row read is answered.
  if (found->empty()) return base::Fail(base::Errorf("%w: CFE %d", ErrNoSuchCFE, id));
  return std::move(found->front());
}

// The rows of a query selecting a CFE's columns, then the delivery's id,
// address, attempts, requester and replaced address.
base::Result<std::vector<Delivery>> scanDeliveries(sys::Rows& rows) {
  std::vector<Delivery> out;
  auto st = rows.ForEach([&](sys::Scanner& s) -> base::Status {
    Delivery d;
    // The delivery's fields are read from the columns after the CFE's, in kDeliveryColumns' order,
    // so the two must change together.
    withExtra extra(s, {d.ID, d.Address, d.Attempts, d.RequestedBy, d.InsteadOf});
    auto cfe = scanIssued(extra);
    if (!cfe) return base::Fail(cfe.error());
    d.CFE = std::move(*cfe);
    out.push_back(std::move(d));
    return base::Ok();
  });
  if (!st) return base::Fail(st.error());
  return out;
}

// The error of an update of waiting delivery `id` that changed nothing:
// ErrDeliveryNotWaiting for a delivery no longer waiting, any other error
// as it is.
base::Status notWaiting(const base::Error& err, int64_t id) {
  // An UPDATE … RETURNING limited to waiting deliveries yields no row both for a delivery no
  // longer waiting and for an id not on record, so both read as ErrDeliveryNotWaiting.
  if (base::Is(err, sys::ErrNoRows)) return base::Fail(base::Errorf("delivery %d is %w", id, ErrDeliveryNotWaiting));
  return base::Fail(base::Errorf("delivery %d: %w", id, err));
}

// What scanDeliveries reads after a CFE's columns.
constexpr std::string_view kDeliveryColumns =
    ", d.id, d.address, d.attempts, COALESCE(d.requested_by, ''), COALESCE(d.instead_of, '')";

// The deliveries waiting, of a CFE DGI need not receive in a sobre or that
// it received without rejecting it: those a run mails, now or after their
// retry time.
constexpr std::string_view kWaitingToMail =
    " FROM deliveries d JOIN cfes c ON c.id = d.cfe_id LEFT JOIN verdicts v ON v.cfe_id = c.id WHERE d.sent_at IS "
    "NULL AND d.given_up_at IS NULL AND d.withheld_at IS NULL AND (c.must_send = 0 OR v.status IN ('AE', 'CE', "
    "'FE'))";

// Only a delivery still waiting may be recorded as tried, sent or failed.
constexpr std::string_view kWaiting = " WHERE id = ? AND sent_at IS NULL AND given_up_at IS NULL AND withheld_at IS NULL";

// Names a CFE by its type, then series and number joined by a hyphen; used in errors and alert
// texts.
std::string named(cfe::Type type, std::string_view series, int64_t number) {
  return base::Format("%s %s-%d", type, series, number);
}

}  // namespace

// Adds a waiting delivery of `cfeID` to `address`, requested at `now`, with an empty requester or
// replaced address stored as NULL, and answers its new id; it runs in the caller's transaction, so
// it commits or rolls back with it.
base::Result<int64_t> insertDelivery(const base::Context& ctx, sys::Tx& tx, int64_t cfeID, std::string_view address,
                                     std::string_view requestedBy, std::string_view insteadOf, base::Time now) {
  int64_t id = 0;
  auto st = tx.QueryRow(ctx,
                        "INSERT INTO deliveries (cfe_id, address, requested_at, requested_by, instead_of) VALUES (?, "
                        "?, ?, ?, ?) RETURNING id",
                        cfeID, address, alertTime(now), orNull(requestedBy), orNull(insteadOf))
                .Scan(id);
  if (!st) return base::Fail(st.error());
  return id;
}

base::Status Ledger::RequestDelivery(const base::Context& ctx, cfe::Type cfeType, std::string_view series,
                                     int64_t number, std::string_view address, std::string_view requestedBy,
                                     base::Time now) const {
  // The address must read as an e-mail and also be one mail can go to; each failure is a
  // validation error on field "to", raised before any write opens.
  if (!cfe::IsEmail(address)) {
    return base::Fail(cfe::NewValidationError(
        {cfe::Problem{.field = "to", .message = base::Format("%q is not an email address", address)}}));
  }
  if (auto mailable = cfe::MailAddress(address); !mailable) {
    return base::Fail(cfe::NewValidationError({cfe::Problem{.field = "to", .message = mailable.error().message()}}));
  }
  return write(ctx, [&](sys::Tx& tx) -> base::Status {
    int64_t id = 0;
    std::optional<std::string> verdict;
    // The CFE is found by type, series and number, together with its verdict if it has one.
    auto st = tx.QueryRow(ctx,
                          "SELECT c.id, v.status FROM cfes c LEFT JOIN verdicts v ON v.cfe_id = c.id WHERE c.type = ? "
                          "AND c.series = ? AND c.number = ?",
                          cfeType.code(), series, number)
                  .Scan(id, verdict);
    if (!st) {
      // A missing CFE is ErrNoSuchCFE naming it; a "BE" verdict refuses with ErrRejectedCFE; any
      // other verdict, or none, lets the delivery be added.
      if (base::Is(st.error(), sys::ErrNoRows)) {
        return base::Fail(base::Errorf("%w: %s", ErrNoSuchCFE, named(cfeType, series, number)));
      }
      return st;
    }
    if (verdict == "BE") return base::Fail(base::Errorf("%s: %w", named(cfeType, series, number), ErrRejectedCFE));
    // Requested directly, so it replaces no other address.
    auto made = insertDelivery(ctx, tx, id, address, requestedBy, "", now);
    if (!made) return base::Fail(made.error());
    return base::Ok();
  });
}

base::Result<std::vector<Delivery>> Ledger::DueDeliveries(const base::Context& ctx, base::Time now,
                                                          base::Duration retryAfter) const {
  // A delivery tried at or before now - retryAfter is due: with retryAfter of 10 minutes, one
  // tried at 12:00 is due from 12:10, and one never tried is due at once. DeliveriesHeld lists the
  // waiting ones tried after that cutoff.
  const std::string retry = alertTime(now - retryAfter);
  auto rows = db().Query(ctx,
                         "SELECT " + std::string(issuedColumns) + std::string(kDeliveryColumns) +
                             std::string(kWaitingToMail) + " AND (d.tried_at IS NULL OR d.tried_at <= ?) ORDER BY d.id",
                         retry);
  if (!rows) return base::Fail(rows.error());
  return scanDeliveries(*rows);
}

base::Result<std::vector<Delivery>> Ledger::DeliveriesAwaitingVerdict(const base::Context& ctx) const {
  // Waiting deliveries of CFE that must go to DGI and have no verdict yet; kWaitingToMail leaves
  // them out until a verdict in its list arrives. The CFE is read without its XML.
  auto rows = db().Query(ctx,
                         "SELECT " + std::string(issuedColumnsNoXML) +
                             ", d.id, d.address, d.attempts, COALESCE(d.requested_by, ''), COALESCE(d.instead_of, "
                             "'') FROM deliveries d JOIN cfes c ON c.id = d.cfe_id LEFT JOIN verdicts v ON v.cfe_id = "
                             "c.id WHERE d.sent_at IS NULL AND d.given_up_at IS NULL AND d.withheld_at IS NULL AND "
                             "c.must_send = 1 AND v.cfe_id IS NULL ORDER BY d.id");
  if (!rows) return base::Fail(rows.error());
  return scanDeliveries(*rows);
}

base::Result<std::vector<Delivery>> Ledger::WithholdDelivery(const base::Context& ctx, int64_t id, base::Time now,
                                                             std::string_view reason,
                                                             const std::vector<std::string>& insteadTo) const {
  // Every replacement address is checked before the write, so one bad address withholds nothing;
  // the error names its index, as instead_to[1] for the second.
  for (size_t i = 0; i < insteadTo.size(); ++i) {
    if (!cfe::IsEmail(insteadTo[i])) {
      return base::Fail(cfe::NewValidationError({cfe::Problem{
          .field = base::Format("instead_to[%d]", i),
          .message = base::Format("%q is not an email address", insteadTo[i])}}));
    }
  }
  std::vector<Delivery> copies;
  auto st = write(ctx, [&](sys::Tx& tx) -> base::Status {
    // Cleared at the start of each run of the callback, so only what the run that returns added is
    // answered.
    copies.clear();
    int64_t cfeID = 0;
    std::string address;
    std::optional<std::string> requestedBy;
    // Withholding and the check that the delivery is waiting are one UPDATE, which answers the
    // CFE, address and requester the copies take.
    auto held = tx.QueryRow(ctx,
                            "UPDATE deliveries SET withheld_at = ?, withheld_reason = ? WHERE id = ? AND sent_at IS "
                            "NULL AND given_up_at IS NULL AND withheld_at IS NULL RETURNING cfe_id, address, "
                            "requested_by",
                            alertTime(now), reason, id)
                    .Scan(cfeID, address, requestedBy);
    if (!held) return notWaiting(held.error(), id);
    auto cfe = storedCFE(ctx, tx, cfeID);
    if (!cfe) return base::Fail(cfe.error());
    // Each replacement gets a new waiting delivery with the same requester and the withheld
    // address as the one it replaces; with no replacement addresses, the delivery is only withheld
    // and the answer is empty.
    for (const std::string& to : insteadTo) {
      auto made = insertDelivery(ctx, tx, cfeID, to, requestedBy.value_or(""), address, now);
      if (!made) return base::Fail(made.error());
      copies.push_back(Delivery{.ID = *made,
                                .CFE = *cfe,
                                .Address = to,
                                .RequestedBy = requestedBy.value_or(""),
                                .InsteadOf = address});
    }
    return base::Ok();
  });
  if (!st) return base::Fail(st.error());
  return copies;
}

// Gives delivery `id` up at once, writing the try, the failure and the give-up at one time, and
// records a delivery_failed alert. Its UPDATE does not check that the delivery is waiting;
// GiveUpUnmailable checks that first in the same transaction.
base::Status giveUpUnmailable(const base::Context& ctx, sys::Tx& tx, int64_t id, const std::string& cfe,
                              const std::string& address, bool test_copy, const base::Error& why, base::Time now) {
  const std::string at = alertTime(now);
  auto res = tx.Exec(ctx, "UPDATE deliveries SET tried_at = ?, failure = ?, given_up_at = ? WHERE id = ?", at,
                     why.message(), at, id);
  if (!res) return base::Fail(res.error());
  // The notice explains the fault by the error's kind: a local part outside ASCII, a local part
  // mail will not take, or otherwise the domain.
  const std::string_view reason =
      base::Is(why, cfe::ErrLocalPartNotASCII)
          ? "el servicio de correo no acepta direcciones con tildes, eñes u otras letras fuera de ASCII antes de la @"
      : base::Is(why, cfe::ErrLocalPartNotAtom)
          ? "lo que va antes de la @ lleva un signo que el correo no acepta, o un punto al principio, al final o dos "
            "seguidos"
          : "lo que va después de la @ no es un dominio que el correo pueda usar";
  // `test_copy` chooses the advice: correct testing_mail_to in the profile, or resend from the
  // portal to another address.
  const std::string_view mend =
      test_copy ? "Corregí la dirección en testing_mail_to del perfil (tesk profile set)."
                : "Reenvialo desde el portal a otra dirección del comprador, o hacéselo llegar de otra forma: el PDF "
                  "se descarga desde el portal.";
  const Alert alert{
      .Kind = "delivery_failed",
      .Subject = cfe + " to " + address,
      .Message = base::Format("cannot mail %s to %s, so its delivery was given up at once: %s; %s", cfe, address,
                              why.message(),
                              test_copy ? "correct testing_mail_to with tesk profile set"
                                        : "tesk mail --to mails it to another address"),
      .Notice = base::Format("No podemos enviarle por mail el comprobante %s a %s: %s. %s", cfe, address, reason, mend),
  };
  return recordAlerts(ctx, tx, "deliver", {alert}, now);
}

base::Status Ledger::GiveUpUnmailable(const base::Context& ctx, int64_t id, const base::Error& why,
                                      base::Time now) const {
  return write(ctx, [&](sys::Tx& tx) -> base::Status {
    int64_t cfeID = 0;
    std::string address, insteadOf;
    // Only a waiting delivery is given up; a non-empty instead_of, meaning the delivery replaces
    // another address, is passed on as `test_copy`.
    auto found = tx.QueryRow(ctx, "SELECT cfe_id, address, COALESCE(instead_of, '') FROM deliveries" +
                                      std::string(kWaiting),
                             id)
                     .Scan(cfeID, address, insteadOf);
    if (!found) return notWaiting(found.error(), id);
    int type = 0;
    std::string series;
    int64_t number = 0;
    auto read = tx.QueryRow(ctx, "SELECT type, series, number FROM cfes WHERE id = ?", cfeID).Scan(type, series, number);
    if (!read) return read;
    return giveUpUnmailable(ctx, tx, id, named(type, series, number), address, !insteadOf.empty(), why, now);
  });
}

base::Result<bool> Ledger::RecordDelivery(const base::Context& ctx, int64_t id, base::Time now,
                                          std::string_view messageID, std::string_view failure,
                                          const DeliveryMark* mark) const {
  bool gaveUp = false;
  const std::string at = alertTime(now);
  // Reset on each run of the callback, so the answer reflects only the run that returns.
  auto st = write(ctx, [&](sys::Tx& tx) -> base::Status {
    gaveUp = false;
    // An empty failure records the mail as sent; any other failure counts an attempt.
    if (failure.empty()) {
      int64_t sent = 0;
      // The mark said only that the mail was leaving: the row keeps the
      // try and the failure it had before.
      auto recorded =
          mark != nullptr
              ? tx.QueryRow(ctx,
                            "UPDATE deliveries SET sent_at = ?, message_id = ?, tried_at = ?, failure = ?" +
                                std::string(kWaiting) + " RETURNING id",
                            at, messageID, stored(mark->TriedAt), stored(mark->Failure), id)
                    .Scan(sent)
              : tx.QueryRow(ctx, "UPDATE deliveries SET sent_at = ?, message_id = ?" + std::string(kWaiting) +
                                     " RETURNING id",
                            at, messageID, id)
                    .Scan(sent);
      if (!recorded) return notWaiting(recorded.error(), id);
      return base::Ok();
    }
    int64_t attempts = 0, cfeID = 0;
    std::string address;
    // The attempt is counted in the same UPDATE that checks the delivery is waiting, and the new
    // count comes back; while it is below maxDeliveryAttempts, the delivery stays waiting for its
    // retry and the answer is false.
    auto counted = tx.QueryRow(ctx,
                               "UPDATE deliveries SET attempts = attempts + 1, tried_at = ?, failure = ?" +
                                   std::string(kWaiting) + " RETURNING attempts, address, cfe_id",
                               at, failure, id)
                       .Scan(attempts, address, cfeID);
    if (!counted) return notWaiting(counted.error(), id);
    // With attempts at maxDeliveryAttempts - 1 before this call, the count reaches the limit here:
    // the delivery is given up, an alert records the last failure, and the answer is true.
    if (attempts < maxDeliveryAttempts) return base::Ok();
    int type = 0;
    std::string series;
    int64_t number = 0;
    auto read = tx.QueryRow(ctx, "SELECT type, series, number FROM cfes WHERE id = ?", cfeID).Scan(type, series, number);
    if (!read) return read;
    // No waiting condition is needed here, since the counting UPDATE above already found the
    // delivery waiting in this transaction.
    auto res = tx.Exec(ctx, "UPDATE deliveries SET given_up_at = ? WHERE id = ?", at, id);
    if (!res) return base::Fail(res.error());
    const std::string cfe = named(type, series, number);
    const Alert alert{
        .Kind = "delivery_failed",
        .Subject = cfe + " to " + address,
        .Message = base::Format("could not mail %s to %s after %d attempts, the last: %s", cfe, address, attempts,
                                failure),
        .Notice = base::Format("No pudimos enviarle por mail el comprobante %s a %s. Revisá que la dirección esté "
                               "bien y reenvialo desde el portal, o hacéselo llegar al comprador de otra forma: el "
                               "PDF se descarga desde el portal.",
                               cfe, address),
    };
    if (auto recorded = recordAlerts(ctx, tx, "deliver", {alert}, now); !recorded) return recorded;
    gaveUp = true;
    return base::Ok();
  });
  if (!st) return base::Fail(st.error());
  return gaveUp;
}

base::Status Ledger::RecordDeliveryTried(const base::Context& ctx, int64_t id, base::Time now, std::string_view failure,
                                         bool mayHaveGone) const {
  // A failure after which the mail may have gone is kept behind kMayHaveGoneMark, which
  // DeliveriesHeld and DeliveriesOf read back as MayHaveGone.
  const std::string told = mayHaveGone ? std::string(kMayHaveGoneMark) + std::string(failure) : std::string(failure);
  return write(ctx, [&](sys::Tx& tx) -> base::Status {
    int64_t tried = 0;
    auto recorded = tx.QueryRow(ctx, "UPDATE deliveries SET tried_at = ?, failure = ?" + std::string(kWaiting) +
                                         " RETURNING id",
                                alertTime(now), told, id)
                        .Scan(tried);
    if (!recorded) return notWaiting(recorded.error(), id);
    return base::Ok();
  });
}

base::Result<DeliveryMark> Ledger::MarkDeliveryLeaving(const base::Context& ctx, int64_t id, base::Time now) const {
  // The mark keeps the waiting delivery's try time and failure, then replaces them with the mark's
  // time and the leaving failure. RecordDelivery given the mark restores them once the mail went,
  // and UnmarkDelivery restores them when it did not.
  DeliveryMark mark{.ID = id, .At = alertTime(now)};
  auto st = write(ctx, [&](sys::Tx& tx) -> base::Status {
    auto found = tx.QueryRow(ctx, "SELECT tried_at, failure FROM deliveries" + std::string(kWaiting), id)
                     .Scan(mark.TriedAt, mark.Failure);
    if (!found) return notWaiting(found.error(), id);
    auto marked = tx.Exec(ctx, "UPDATE deliveries SET tried_at = ?, failure = ? WHERE id = ?", mark.At,
                          leavingFailure(), id);
    if (!marked) return base::Fail(marked.error());
    return base::Ok();
  });
  if (!st) return base::Fail(st.error());
  return mark;
}

base::Status Ledger::UnmarkDelivery(const base::Context& ctx, const DeliveryMark& mark) const {
  return write(ctx, [&](sys::Tx& tx) -> base::Status {
    // Restores only while the delivery is still waiting and still carries this very mark (its time
    // and the leaving failure); if something recorded since, it changes nothing and is no error.
    auto res = tx.Exec(ctx,
                       "UPDATE deliveries SET tried_at = ?, failure = ?" + std::string(kWaiting) +
                           " AND tried_at = ? AND failure = ?",
                       stored(mark.TriedAt), stored(mark.Failure), mark.ID, mark.At, leavingFailure());
    if (!res) return base::Fail(res.error());
    return base::Ok();
  });
}

base::Result<std::vector<HeldDelivery>> Ledger::DeliveriesHeld(const base::Context& ctx, base::Time now,
                                                               base::Duration retryAfter) const {
  // Waiting deliveries tried after now - retryAfter, the ones DueDeliveries leaves out; each is
  // answered with the time it becomes due.
  auto rows = db().Query(ctx,
                         "SELECT " + std::string(issuedColumnsNoXML) + std::string(kDeliveryColumns) +
                             ", d.tried_at, COALESCE(d.failure, '')" + std::string(kWaitingToMail) +
                             " AND d.tried_at > ? ORDER BY d.id",
                         alertTime(now - retryAfter));
  if (!rows) return base::Fail(rows.error());
  std::vector<HeldDelivery> out;
  auto st = rows->ForEach([&](sys::Scanner& s) -> base::Status {
    HeldDelivery h;
    Delivery& d = h.Held;
    std::string tried, failure;
    withExtra extra(s, {d.ID, d.Address, d.Attempts, d.RequestedBy, d.InsteadOf, tried, failure});
    auto cfe = scanIssued(extra);
    if (!cfe) return base::Fail(cfe.error());
    d.CFE = std::move(*cfe);
    auto at = parseAlertTime(tried);
    if (!at) return base::Fail(at.error());
    // Tried at 12:00 with a retryAfter of 10 minutes, the delivery is held until 12:10.
    h.Until = *at + retryAfter;
    h.MayHaveGone = failure.starts_with(kMayHaveGoneMark);
    out.push_back(std::move(h));
    return base::Ok();
  });
  if (!st) return base::Fail(st.error());
  return out;
}

base::Result<std::vector<DeliveryState>> Ledger::DeliveriesOf(const base::Context& ctx, int64_t cfeID) const {
  // One failure text per delivery: the bounce first, then the withholding reason, then the last
  // failure.
  auto rows = db().Query(ctx,
                         "SELECT address, requested_at, COALESCE(bounce, withheld_reason, failure, ''), sent_at, "
                         "given_up_at, bounced_at,\n\t\twithheld_at, COALESCE(requested_by, ''), COALESCE(instead_of, "
                         "'') FROM deliveries WHERE cfe_id = ? ORDER BY id",
                         cfeID);
  if (!rows) return base::Fail(rows.error());
  std::vector<DeliveryState> out;
  auto st = rows->ForEach([&](sys::Scanner& s) -> base::Status {
    DeliveryState d;
    std::string requested;
    std::optional<std::string> sent, givenUp, bounced, withheld;
    if (auto got = s.Scan(d.Address, requested, d.Failure, sent, givenUp, bounced, withheld, d.RequestedBy,
                          d.InsteadOf);
        !got) {
      return got;
    }
    auto at = parseAlertTime(requested);
    if (!at) return base::Fail(at.error());
    d.RequestedAt = *at;
    if (sent) {
      auto s_at = parseAlertTime(*sent);
      if (!s_at) return base::Fail(s_at.error());
      d.SentAt = *s_at;
    }
    // A sent delivery with a bounce is bounced rather than sent; otherwise withheld comes before
    // given up, and only a waiting delivery reports MayHaveGone.
    if (sent && bounced) {
      d.Status = "bounced";
    } else if (sent) {
      d.Status = "sent";
    } else if (withheld) {
      d.Status = "withheld";
    } else if (givenUp) {
      d.Status = "failed";
    } else {
      d.Status = "waiting";
      d.MayHaveGone = d.Failure.starts_with(kMayHaveGoneMark);
    }
    out.push_back(std::move(d));
    return base::Ok();
  });
  if (!st) return base::Fail(st.error());
  return out;
}

}  // namespace tesk::ledger
