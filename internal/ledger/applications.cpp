/*
 * Records, reverses and reads the applications of a collection CFE to an invoice CFE, with each
 * one's standing. applications() loads application rows joined to both CFEs, their reversal and
 * their verdicts. unappliedOf and balanceOf turn these rows, the collection's note references and
 * the invoice's corrections into the CFE model's sums. Apply runs all of this inside one write,
 * lets cfe::CheckApplication set the covered part, then inserts the row and reads it back with
 * appliedWithStanding. ReverseApplication adds at most one reversal per application and reads the
 * standing the same way.
 */
#include "internal/ledger/applications.hpp"

#include "internal/base/format.hpp"
#include "internal/cfe/json.hpp"
#include "internal/ledger/ledger.hpp"
#include "internal/ledger/note_references.hpp"

namespace tesk::ledger {

namespace {

// Parses a stored decimal column. The error names the field and quotes its stored text, as in
// application amount "…".
base::Result<base::Decimal> storedDecimal(std::string_view what, const std::string& text) {
  auto d = base::Decimal::Parse(text);
  if (!d) return base::Fail(base::Errorf("application %s %q: %w", what, text, d.error()));
  return *d;
}

// Decodes a CFE's stored totals JSON and gives its currency. A decoding error passes through
// unchanged.
base::Result<std::string> storedCurrency(const std::string& totals) {
  cfe::Totals t;
  if (auto st = cfe::Unmarshal(totals, &t); !st) return base::Fail(st.error());
  return t.currency;
}

// The effects of `list`, for the CFE model's sums.
std::vector<cfe::Application> effects(const std::vector<Application>& list) {
  // Maps each application to its Effect, in the same order, for cfe::Unapplied and
  // WithApplications.
  std::vector<cfe::Application> out;
  out.reserve(list.size());
  for (const Application& a : list) out.push_back(a.Effect());
  return out;
}

}  // namespace

// Reduces an application to what the sums need. It counts as reversed when a reversal's
// recorded_by was read, since the query gives '' without a reversal. Each side counts as rejected
// when its verdict status is "BE".
cfe::Application Application::Effect() const {
  return cfe::Application{.amount = Amount,
                          .invoice_amount = InvoiceAmount,
                          .reversed = !ReversedBy.empty(),
                          .collection_rejected = CollectionVerdict == "BE",
                          .invoice_rejected = InvoiceVerdict == "BE"};
}

// Loads the applications matching `condition`, spliced into the WHERE as SQL text with `args`
// bound, by ascending id. LEFT JOINs give '' for a missing reversal or verdict, so an unreversed
// application has an empty ReversedBy and no ReversedAt. Any row that fails to scan or parse fails
// the whole call.
base::Result<std::vector<Application>> applications(const base::Context& ctx, sys::Querier& q,
                                                    std::string_view condition, std::span<const sys::SqlArg> args) {
  const std::string sql =
      "SELECT a.id, a.amount, a.invoice_amount, COALESCE(a.rate, ''), a.recorded_by, a.recorded_at,\n"
      "\t\tCOALESCE(r.recorded_by, ''), COALESCE(r.recorded_at, ''),\n"
      "\t\tc.id, c.type, c.series, c.number, c.totals, COALESCE(cv.status, ''),\n"
      "\t\ti.id, i.type, i.series, i.number, i.totals, COALESCE(iv.status, '')\n"
      "\t\tFROM applications a JOIN cfes c ON c.id = a.collection_id JOIN cfes i ON i.id = a.invoice_id\n"
      "\t\tLEFT JOIN application_reversals r ON r.application_id = a.id\n"
      "\t\tLEFT JOIN verdicts cv ON cv.cfe_id = c.id LEFT JOIN verdicts iv ON iv.cfe_id = i.id\n"
      "\t\tWHERE " +
      std::string(condition) + " ORDER BY a.id";
  auto rows = q.QueryArgs(ctx, sql, args);
  if (!rows) return base::Fail(rows.error());
  std::vector<Application> out;
  auto st = rows->ForEach([&](sys::Scanner& s) -> base::Status {
    Application a;
    std::string amount, invoice_amount, rate, recorded_at, reversed_at, c_totals, i_totals;
    int c_type = 0, i_type = 0;
    // The scan order must match the SELECT's twenty columns one for one.
    auto scanned = s.Scan(a.ID, amount, invoice_amount, rate, a.RecordedBy, recorded_at, a.ReversedBy, reversed_at,
                          a.Collection.ID, c_type, a.Collection.Series, a.Collection.Number, c_totals,
                          a.CollectionVerdict, a.Invoice.ID, i_type, a.Invoice.Series, a.Invoice.Number, i_totals,
                          a.InvoiceVerdict);
    if (!scanned) return scanned;
    a.Collection.Type = c_type;
    a.Invoice.Type = i_type;
    auto amt = storedDecimal("amount", amount);
    if (!amt) return base::Fail(amt.error());
    a.Amount = std::move(*amt);
    auto inv = storedDecimal("invoice amount", invoice_amount);
    if (!inv) return base::Fail(inv.error());
    a.InvoiceAmount = std::move(*inv);
    // A NULL rate reads as '' and leaves Rate at its default.
    if (!rate.empty()) {
      auto r = storedDecimal("rate", rate);
      if (!r) return base::Fail(r.error());
      a.Rate = std::move(*r);
    }
    auto at = base::ParseRFC3339(recorded_at);
    if (!at) return base::Fail(at.error());
    a.RecordedAt = at->instant;
    // Only a reversed application gets a ReversedAt.
    if (!reversed_at.empty()) {
      auto rev = base::ParseRFC3339(reversed_at);
      if (!rev) return base::Fail(rev.error());
      a.ReversedAt = rev->instant;
    }
    // Each side's currency comes from its own totals, so a collection and an invoice in different
    // currencies are told apart.
    auto cc = storedCurrency(c_totals);
    if (!cc) return base::Fail(cc.error());
    a.CollectionCurrency = std::move(*cc);
    auto ic = storedCurrency(i_totals);
    if (!ic) return base::Fail(ic.error());
    a.InvoiceCurrency = std::move(*ic);
    out.push_back(std::move(a));
    return base::Ok();
  });
  if (!st) return base::Fail(st.error());
  return out;
}

// Finds a CFE by type code, series and number. It gives the totals, the receptor document ('' when
// none) and whether the verdict is "BE". No match becomes ErrNoSuchCFE, naming the CFE as type
// series-number; other errors pass through.
base::Result<applicableCFE> applicable(const base::Context& ctx, sys::Querier& q, const CFERef& ref) {
  applicableCFE out;
  int type = 0;
  std::string totals, verdict;
  auto st = q.QueryRow(ctx,
                       "SELECT c.id, c.type, c.series, c.number, c.totals, COALESCE(c.receptor_document, ''), "
                       "COALESCE(v.status, '')\n\t\tFROM cfes c LEFT JOIN verdicts v ON v.cfe_id = c.id WHERE c.type "
                       "= ? AND c.series = ? AND c.number = ?",
                       ref.Type.code(), ref.Series, ref.Number)
                .Scan(out.id, type, out.series, out.number, totals, out.receptor, verdict);
  if (!st) {
    if (base::Is(st.error(), sys::ErrNoRows)) {
      return base::Fail(base::Errorf("%w: %s %s-%d", ErrNoSuchCFE, ref.Type, ref.Series, ref.Number));
    }
    return base::Fail(st.error());
  }
  out.type = type;
  if (auto decoded = cfe::Unmarshal(totals, &out.totals); !decoded) return base::Fail(decoded.error());
  out.rejected = verdict == "BE";
  return out;
}

// Works out how much of a collection is left to apply. Its note references, rebuilt as
// cfe::Reference, and every application of it go to cfe::Unapplied, whose result says whether the
// amount is known. Reversed applications are included, each flagged as reversed.
base::Result<cfe::UnappliedAmount> unappliedOf(const base::Context& ctx, sys::Querier& q, int64_t collectionID,
                                               const cfe::Totals& totals) {
  auto refs = references(ctx, q, collectionID);
  if (!refs) return base::Fail(refs.error());
  std::vector<cfe::Reference> named;
  named.reserve(refs->size());
  for (const NoteReference& r : *refs) {
    named.push_back(cfe::Reference{.type = r.Type,
                                   .series = r.Series,
                                   .number = r.Number,
                                   .amount = r.Amount,
                                   .currency = r.Currency,
                                   .reason = r.Reason,
                                   .global = r.Global});
  }
  const sys::SqlArg args[] = {collectionID};
  auto applied = applications(ctx, q, "a.collection_id = ?", args);
  if (!applied) return base::Fail(applied.error());
  return cfe::Unapplied(totals, named, effects(*applied));
}

// Works out an invoice's balance. The corrections found by its type, series and number are
// combined by cfe::Corrected, then every application against its id by WithApplications.
base::Result<cfe::Balance> balanceOf(const base::Context& ctx, sys::Querier& q, int64_t invoiceID,
                                     const cfe::Applicable& invoice) {
  auto found = corrections(ctx, q, invoice.type, invoice.series, invoice.number);
  if (!found) return base::Fail(found.error());
  std::vector<cfe::Correction> entries;
  entries.reserve(found->size());
  for (const Correction& c : *found) entries.push_back(c.Effect());
  const sys::SqlArg args[] = {invoiceID};
  auto applied = applications(ctx, q, "a.invoice_id = ?", args);
  if (!applied) return base::Fail(applied.error());
  return cfe::Corrected(invoice.totals, entries).WithApplications(effects(*applied));
}

// Reads one application by id and adds its standing: the collection's unapplied amount and the
// invoice's owed balance. Each is set only when known; otherwise it keeps its default.
base::Result<Applied> appliedWithStanding(const base::Context& ctx, sys::Querier& q, int64_t id) {
  const sys::SqlArg args[] = {id};
  auto found = applications(ctx, q, "a.id = ?", args);
  if (!found) return base::Fail(found.error());
  if (found->empty()) return base::Fail(base::Errorf("%w: %d", ErrNoSuchApplication, id));
  Applied out;
  // Fills the Application base of Applied, leaving the standing fields to be set below.
  static_cast<Application&>(out) = std::move(found->front());
  auto collection = applicable(ctx, q, out.Collection);
  if (!collection) return base::Fail(collection.error());
  auto left = unappliedOf(ctx, q, collection->id, collection->totals);
  if (!left) return base::Fail(left.error());
  if (left->known) out.Unapplied = left->left;
  auto invoice = applicable(ctx, q, out.Invoice);
  if (!invoice) return base::Fail(invoice.error());
  auto balance = balanceOf(ctx, q, invoice->id, *invoice);
  if (!balance) return base::Fail(balance.error());
  // Owed is given only when the balance has nothing untold, that is when untold and
  // untold_collections are both zero.
  if (balance->untold == 0 && balance->untold_collections == 0) out.Owed = balance->owed;
  return out;
}

// Records one application in a single write. Both CFEs are looked up and the collection's
// unapplied amount and the invoice's balance computed, then cfe::CheckApplication decides the
// covered part before the row is inserted. Each failing step returns its error from the callback,
// so the write and the call fail.
base::Result<Applied> Ledger::Apply(const base::Context& ctx, const ApplyRequest& request) const {
  Applied out;
  auto st = write(ctx, [&](sys::Tx& tx) -> base::Status {
    auto collection = applicable(ctx, tx, request.Collection);
    if (!collection) return base::Fail(collection.error());
    auto invoice = applicable(ctx, tx, request.Invoice);
    if (!invoice) return base::Fail(invoice.error());
    auto left = unappliedOf(ctx, tx, collection->id, collection->totals);
    if (!left) return base::Fail(left.error());
    auto balance = balanceOf(ctx, tx, invoice->id, *invoice);
    if (!balance) return base::Fail(balance.error());
    auto covered = cfe::CheckApplication(cfe::ApplicationCheck{.collection = *collection,
                                                               .invoice = *invoice,
                                                               .unapplied = left->left,
                                                               .unapplied_known = left->known,
                                                               .balance = *balance,
                                                               .amount = request.Amount,
                                                               .rate = request.Rate});
    if (!covered) return base::Fail(covered.error());
    // SqlArg keeps views: the texts live here until the insert ran.
    const std::string amount = request.Amount.StringFixed(2), part = covered->StringFixed(2),
                      rate = request.Rate.String(), at = stamp(request.Now);
    // The amount is stored with two decimals, and invoice_amount is the covered part from
    // CheckApplication. A zero rate is stored as NULL, which applications() reads back as no rate.
    const sys::SqlArg args[] = {
        collection->id, invoice->id, amount, part, request.Rate.IsZero() ? sys::SqlArg(nullptr) : sys::SqlArg(rate),
        request.By,     at,
    };
    auto made = tx.ExecArgs(ctx,
                            "INSERT INTO applications (collection_id, invoice_id, amount, invoice_amount, rate, "
                            "recorded_by, recorded_at)\n\t\t\tVALUES (?, ?, ?, ?, ?, ?, ?)",
                            args);
    if (!made) return base::Fail(made.error());
    // Read back in the same write, so the standing returned already counts the new application.
    auto applied = appliedWithStanding(ctx, tx, made->last_insert_id);
    if (!applied) return base::Fail(applied.error());
    out = std::move(*applied);
    return base::Ok();
  });
  if (!st) return base::Fail(st.error());
  return out;
}

base::Result<Applied> Ledger::ReverseApplication(const base::Context& ctx, int64_t id, std::string_view by,
                                                 base::Time now) const {
  Applied out;
  auto st = write(ctx, [&](sys::Tx& tx) -> base::Status {
    const std::string at = stamp(now);
    // Bound in order: who, when, then the id twice, once for the SELECT and once for the NOT
    // EXISTS.
    const sys::SqlArg args[] = {by, at, id, id};
    // INSERT … SELECT adds a reversal only when the application exists and has none. Reversing
    // twice keeps the first reversal and still succeeds. An unknown id inserts nothing, and
    // appliedWithStanding then fails with ErrNoSuchApplication.
    auto made = tx.ExecArgs(ctx,
                            "INSERT INTO application_reversals (application_id, recorded_by, recorded_at)\n\t\t\t"
                            "SELECT id, ?, ? FROM applications WHERE id = ? AND NOT EXISTS (SELECT 1 FROM "
                            "application_reversals WHERE application_id = ?)",
                            args);
    if (!made) return base::Fail(made.error());
    auto applied = appliedWithStanding(ctx, tx, id);
    if (!applied) return base::Fail(applied.error());
    out = std::move(*applied);
    return base::Ok();
  });
  if (!st) return base::Fail(st.error());
  return out;
}

// Every application in which the CFE is the collection or the invoice, by id, read outside any
// write.
base::Result<std::vector<Application>> Ledger::Applications(const base::Context& ctx, int64_t cfeID) const {
  const sys::SqlArg args[] = {cfeID, cfeID};
  return applications(ctx, db(), "a.collection_id = ? OR a.invoice_id = ?", args);
}

// The collection's unapplied amount read outside a write, computed the same way Apply computes it
// inside one.
base::Result<cfe::UnappliedAmount> Ledger::Unapplied(const base::Context& ctx, int64_t collectionID,
                                                     const cfe::Totals& totals) const {
  return unappliedOf(ctx, db(), collectionID, totals);
}

}  // namespace tesk::ledger
