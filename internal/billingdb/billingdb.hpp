// The billing database: the SQLite file in which the service keeps what it
// needs to charge each client emisor once a month by card and to invoice each
// month paid (the day its months count from and its cancellation, the cards
// on file, every charge attempt and its outcome, the invoice of each paid
// month). The billing run and commands write it; the API server writes the
// cards, which this program only reads. A DB holds one connection: use it
// from one thread at a time. Every write is one immediate transaction; the
// dry-run twin runs the same writes and rolls them back.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.hpp"
#include "internal/base/decimal.hpp"
#include "internal/base/error.hpp"
#include "internal/base/time.hpp"
#include "internal/billing/billing.hpp"
#include "internal/sys/sqlite.hpp"

namespace tesk::billingdb {

// No such card, current card or attempt.
inline constexpr base::Sentinel ErrNotFound{"not on record in the billing database"};
// Open on a path whose directory is missing.
inline constexpr base::Sentinel ErrNoDirectory{"the billing database's directory does not exist"};
// An attempt whose order id, or whose emisor, month and number, is taken.
inline constexpr base::Sentinel ErrDuplicate{"the attempt is on record already"};

// The database's schema: its scripts (element 0 empty, element 1 version 1),
// its kind's identity, and how a file of its kind is recognised.
const sys::Schema& schema();

// An emisor as billing knows it; texts are empty for NULL.
struct Emisor {
  std::string RUC;
  std::string FirstIssued;  // AAAA-MM-DD of its first CFE in Production
  std::string CancelledOn;
  std::string CancelledBy;
  std::string CancelNote;
  base::Time CertificateRemovedAt{};  // zero when never removed
  std::string CertificateRemovedBy;
};

// A card on file. Its token is what a charge sends and is never shown.
struct Card {
  int64_t ID = 0;
  std::string RUC;
  std::string Token;
  std::string Brand;  // as the gateway names it: "VI", "MC", ...
  std::string Last4;
  int64_t ExpiryMonth = 0;
  int64_t ExpiryYear = 0;
  std::string Email;  // the cardholder's: invoices and failure notices go there
  base::Time SavedAt{};
  std::string SavedBy;
};

// A charge attempt: the planner's record and what the database keeps beside.
struct Attempt : billing::Attempt {
  std::string RUC;
  std::string PeriodStart;  // first day of the month charged
  base::Decimal Amount;     // pesos with VAT as charged
  int64_t CardID = 0;
  std::string StartedBy;    // "run", or the operator who retried by hand
  std::string Detail;       // the gateway's status detail or reason, or the error text
  base::Time SettledAt{};   // zero until its status became final
  base::Time ToldAt{};      // zero until the emisor was told of its failure
};

// The service's invoice of one paid month.
struct Invoice {
  std::string RUC;
  std::string PeriodStart;
  std::string Key;     // the idempotency key it is issued under, once
  std::string Sale;    // the sale as first built, JSON
  int64_t Type = 0;    // CFE type, once issued
  std::string Series;  // once issued
  int64_t Number = 0;  // once issued
  base::Time IssuedAt{};
  base::Time TriedAt{};
  std::string LastError;  // why the last try failed; empty once issued
  bool Issued() const { return IssuedAt != base::Time{}; }
};

// When an emisor that ever had a card reached its milestones.
struct Milestones {
  std::string RUC;
  base::Time FirstCardAt{};
  bool HasCard = false;
  base::Time FirstPaidAt{};  // zero when nothing was paid
};

// The billing database's handle: the connection of one file, or a dry-run
// twin over it. Move-only; the handle Open gave closes the connection.
class DB {
 public:
  DB(DB&&) noexcept = default;
  DB& operator=(DB&&) noexcept = default;

  // Closes the connection, the twins' with it; a twin's Close does nothing.
  // Safe to call twice.
  base::Status Close() { return h_.Close(); }
  // A twin over the same connection whose writes run and are rolled back.
  DB DryRun() const { return DB(h_.DryRun()); }
  bool dry_run() const { return h_.dry_run(); }

  // The RUCs of the emisores billing has met, in RUC order.
  base::Result<std::vector<std::string>> Emisores(const base::Context& ctx) const;
  // The emisor's row; a RUC never seen answers the RUC alone, no error.
  base::Result<Emisor> EmisorOf(const base::Context& ctx, std::string_view ruc) const;
  // Notes the day of its first CFE in Production; the first day noted stays.
  // A day that is not a date: "billing: %q is not a day".
  base::Status NoteFirstIssued(const base::Context& ctx, std::string_view ruc, std::string_view day) const;
  // Records its cancellation unless it has one (the first stays). Gives the
  // row as stored afterwards, or in a dry run an Emisor of the arguments.
  base::Result<Emisor> Cancel(const base::Context& ctx, std::string_view ruc, std::string_view day,
                              std::string_view by, std::string_view note) const;
  // Records that its certificate was deleted; a later removal overwrites.
  base::Status RecordCertificateRemoved(const base::Context& ctx, std::string_view ruc, std::string_view by,
                                        base::Time now) const;

  // The card with that id; none is ErrNotFound ("card %d").
  base::Result<Card> CardByID(const base::Context& ctx, int64_t id) const;
  // The emisor's current card; none is ErrNotFound ("no card for <RUC>").
  base::Result<Card> CurrentCard(const base::Context& ctx, std::string_view ruc) const;

  // Records `attempt` as "unknown", started now, just before it is sent.
  // Its order id, or its emisor, month and number, taken: ErrDuplicate with
  // the order id. A card id not on record fails on the foreign key.
  base::Status StartAttempt(const base::Context& ctx, const Attempt& attempt, base::Time now) const;
  // Settles the attempt of `order_id` unless it is paid (a paid attempt
  // never changes, and settling it again succeeds): its status, its payment
  // id unless `payment_id` is empty, its detail (NULL when empty), and its
  // settled time at the first final status. No such order: ErrNotFound
  // ("order %s").
  base::Status SettleAttempt(const base::Context& ctx, std::string_view order_id, std::string_view status,
                             std::string_view payment_id, std::string_view detail, base::Time now) const;
  // Notes that the emisor was told of the attempt's failure, now.
  base::Status MarkTold(const base::Context& ctx, std::string_view order_id, base::Time now) const;
  // Writes the attempt's told stamp and takes it back, in one transaction
  // that commits and leaves the row as it was: a disk that could not take
  // the stamp (full, read-only) fails it as MarkTold would fail. Tried
  // before a notice leaves, so that a notice whose stamp cannot be written
  // does not go. A no-op update would not do: SQLite writes no page whose
  // row comes out the same.
  base::Status TryTold(const base::Context& ctx, std::string_view order_id, base::Time now) const;
  // The attempt of `order_id`; none is ErrNotFound ("order %s").
  base::Result<Attempt> AttemptByOrder(const base::Context& ctx, std::string_view order_id) const;
  // The emisor's attempts by month and number.
  base::Result<std::vector<Attempt>> Attempts(const base::Context& ctx, std::string_view ruc) const;
  // Every paid attempt whose emisor and month have no issued invoice; only
  // those of `ruc` when it is given.
  base::Result<std::vector<Attempt>> Uninvoiced(const base::Context& ctx, std::string_view ruc = {}) const;

  // The planner's account of the emisor: its anchor, cancellation, whether it
  // has a current card, and its attempts grouped by month.
  base::Result<billing::Account> Account(const base::Context& ctx, std::string_view ruc) const;

  // The invoice row of the emisor's month, inserted at its first try; later
  // tries only move tried_at, so the key and sale first built stay. Gives the
  // stored row, or in a dry run an Invoice of the arguments.
  base::Result<Invoice> PrepareInvoice(const base::Context& ctx, std::string_view ruc, std::string_view period_start,
                                       std::string_view key, std::string_view sale, base::Time now) const;
  // Records the invoice issued, once: later calls change nothing.
  base::Status RecordInvoiceIssued(const base::Context& ctx, std::string_view ruc, std::string_view period_start,
                                   int64_t type, std::string_view series, int64_t number, base::Time now) const;
  // Records why a try failed, unless the invoice is issued.
  base::Status RecordInvoiceFailure(const base::Context& ctx, std::string_view ruc, std::string_view period_start,
                                    std::string_view problem) const;
  // The emisor's invoices by month.
  base::Result<std::vector<Invoice>> Invoices(const base::Context& ctx, std::string_view ruc) const;

  // The milestones of every emisor that ever had a card, in RUC order.
  base::Result<std::vector<Milestones>> AllMilestones(const base::Context& ctx) const;

 private:
  friend struct DBAccess;
  friend base::Result<DB> Open(const std::string& path);
  explicit DB(sys::Handle h) : h_(std::move(h)) {}
  // Runs fn in one immediate transaction: rolled back when fn fails or in a
  // dry run, else committed.
  base::Status write(const base::Context& ctx, const sys::TxFn& fn) const { return h_.Write(ctx, fn); }
  sys::Database& db() const { return h_.db(); }

  sys::Handle h_;
};

// Opens the billing database at `path`, creating it when absent in a
// directory that exists, and brings it to the current schema. Refused: a
// path holding "?" or "#", a missing directory (ErrNoDirectory naming it),
// a file of another kind or an unknown file with tables (left byte for
// byte as it was), a file of a newer schema version.
base::Result<DB> Open(const std::string& path);

// An instant as the database keeps it: UTC to the second, "…Z".
std::string stamp(base::Time t);
// A stamp read back; NULL or unreadable is the zero time.
base::Time unstamp(const std::optional<std::string>& s);

}  // namespace tesk::billingdb
