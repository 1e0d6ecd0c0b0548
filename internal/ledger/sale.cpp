/*
 * Turns an unnumbered sale into the CFE the next issue would produce, unsigned, and keeps nothing.
 * buildSale prices the sale and stamps it with a CAE's series and a number. It then builds it
 * against a profile narrowed to that CAE, building once more when a note's amount gets filled.
 * draft refuses numbered sales and takes the profile and the next number, falling back to the
 * placeholder CAE. It then lists the built CFE's references, each checked against the cfes table.
 * Ledger::Draft and Ledger::Preview run draft inside a deferred transaction, and Preview also
 * renders the result.
 */
#include "internal/ledger/sale.hpp"

#include "internal/cfe/build.hpp"
#include "internal/cfe/checks.hpp"
#include "internal/cfe/references.hpp"
#include "internal/ledger/ledger.hpp"
#include "internal/ledger/logo.hpp"
#include "internal/ledger/profile.hpp"
#include "internal/ledger/rates.hpp"

namespace tesk::ledger {

base::Status checkUnnumbered(const cfe::Document& sale) {
  // Either field alone is enough to refuse: a sale with number 3 and no series still fails.
  if (!sale.series.empty() || sale.number != 0) return base::Fail(base::Error(ErrSaleNumbered));
  return base::Ok();
}

base::Result<BuiltSale> buildSale(const base::Context& ctx, sys::Querier& q, const cfe::Issuer& profile,
                                  cfe::Document sale, const cfe::CAE& cae, int64_t number,
                                  const cfe::Options& options) {
  // priceSale fills recorded through the pointer, and FillNoteAmount and CompleteReferences read
  // the same map below, so pricing must come first.
  cfe::RecordedByPosition recorded;
  if (auto priced = priceSale(ctx, q, sale, &recorded); !priced) return base::Fail(priced.error());
  // sale is taken by value, so stamping the series and number here changes only this copy, which
  // Build then writes into the XML.
  sale.series = cae.series;
  sale.number = number;
  // A copy of the profile whose only CAE is the given one, so Build cannot pick another CAE the
  // profile holds, whether cae came from it or is the placeholder.
  cfe::Issuer numbering = profile;
  numbering.caes = {cae};
  auto built = cfe::Build(sale, numbering, options);
  if (!built) return base::Fail(built.error());
  // The payable exists only after a first Build, so the amount is filled afterwards. When it is,
  // the references are completed again and the sale rebuilt so the XML carries it; a 250 credit
  // note naming invoice 1 gets amount 250.
  cfe::FilledReferences filled = cfe::FillNoteAmount(sale, built->totals.payable, recorded);
  if (filled.filled) {
    cfe::CompletedReferences completed = cfe::CompleteReferences(filled.references, recorded);
    if (!completed.status) return base::Fail(completed.status.error());
    sale.references = std::move(completed.references);
    // The second result replaces the first; its errors fail the call just like the first Build's.
    built = cfe::Build(sale, numbering, options);
    if (!built) return base::Fail(built.error());
  }
  return BuiltSale{.Built = std::move(*built), .Sale = std::move(sale)};
}

Numbered placeholderNumber(cfe::Type type) {
  return Numbered{
      .CAE = {.id = placeholderCAEID, .type = type, .series = "A", .from = 1, .to = 1, .expires = placeholderCAEExpiry},
      .Number = 1};
}

bool mustSend(const cfe::Document& sale, bool overUIThreshold) {
  // Any non-ticket, or a ticket over the UI threshold, returns true before the receiver is looked
  // at; otherwise only a receiver whose doc_type is rut gives true, so a ticket with no receiver
  // gives false.
  if (!sale.type.IsTicket() || overUIThreshold) return true;
  return sale.receiver && sale.receiver->doc_type == "rut";
}

base::Result<Draft> draft(const base::Context& ctx, sys::Querier& q, const PreviewRequest& request) {
  if (auto st = checkUnnumbered(request.Sale); !st) return base::Fail(st.error());
  auto issuer = profile(ctx, q);
  if (!issuer) return base::Fail(issuer.error());
  // Only ErrNoNumbers falls back to the placeholder; any other error from nextNumber ends the
  // draft.
  auto numbered = nextNumber(ctx, q, issuer->caes, request.Sale.type, request.Sale.issue_date);
  if (!numbered) {
    if (!base::Is(numbered.error(), ErrNoNumbers)) return base::Fail(numbered.error());
    numbered = placeholderNumber(request.Sale.type);
  }
  // request.Sale is copied in, so the Draft's Sale is the built copy with series, number and
  // completed references.
  auto built = buildSale(ctx, q, *issuer, request.Sale, numbered->CAE, numbered->Number,
                         cfe::Options{.signed_at = request.SignedAt, .ui_value = request.UIValue});
  if (!built) return base::Fail(built.error());

  // References are read back from the built XML rather than from the sale, so the list shows what
  // the CFE actually carries, filled amounts included.
  auto rows = readNoteReferences(built->Built.xml);
  if (!rows) return base::Fail(rows.error());
  std::vector<NoteReference> refs;
  for (const noteReferenceRow& row : *rows) {
    // An empty amount text becomes nullopt before parsing, so a reference without amount yields no
    // Amount instead of parsing an empty string.
    auto amount = parseAmount(row.amount.empty() ? std::nullopt : std::optional<std::string>(row.amount));
    if (!amount) return base::Fail(amount.error());
    NoteReference ref{.Global = row.global,
                      .Type = row.cfeType,
                      .Series = row.series,
                      .Number = row.number,
                      .Date = row.date,
                      .Amount = std::move(*amount),
                      .Currency = row.currency,
                      .Reason = row.reason};
    // A global reference names no single CFE, so only the others are looked up by type code,
    // series and number; OnRecord is not set here for global ones.
    if (!row.global) {
      auto st = q.QueryRow(ctx, "SELECT EXISTS (SELECT 1 FROM cfes WHERE type = ? AND series = ? AND number = ?)",
                           row.cfeType.code(), row.series, row.number)
                    .Scan(ref.OnRecord);
      if (!st) return base::Fail(st.error());
    }
    refs.push_back(std::move(ref));
  }
  // Read before xml and totals are moved out of built->Built below.
  const bool overUI = built->Built.over_ui_threshold;
  return Draft{.Sale = built->Sale,
               .XML = std::move(built->Built.xml),
               .Totals = std::move(built->Built.totals),
               .OverUIThreshold = overUI,
               .MustSend = mustSend(built->Sale, overUI),
               .Adenda = cfe::JoinAdenda(built->Sale.adenda, issuer->appearance.adenda),
               .References = std::move(refs)};
}

base::Result<::tesk::ledger::Draft> Ledger::Draft(const base::Context& ctx, const PreviewRequest& request) const {
  std::optional<::tesk::ledger::Draft> out;
  // A deferred begin takes no write lock up front, so a draft can run while another connection
  // writes. out is set only after draft succeeds.
  auto st = db().Transact(ctx, sys::Begin::kDeferred, false, [&](sys::Tx& tx) -> base::Status {
    auto d = draft(ctx, tx, request);
    if (!d) return base::Fail(d.error());
    out = std::move(*d);
    return base::Ok();
  });
  if (!st) return base::Fail(st.error());
  // out holds a value here because the lambda returns Ok only after setting it.
  return std::move(*out);
}

base::Result<printout::Printed> Ledger::Preview(const base::Context& ctx, const PreviewRequest& request) const {
  std::optional<printout::Printed> out;
  auto st = db().Transact(ctx, sys::Begin::kDeferred, false, [&](sys::Tx& tx) -> base::Status {
    auto d = draft(ctx, tx, request);
    if (!d) return base::Fail(d.error());
    // The print settings are read in the same transaction as the draft, so both see one state of
    // the ledger.
    auto settings = printSettings(ctx, tx);
    if (!settings) return base::Fail(settings.error());
    auto printed = printout::Preview(d->XML, *settings, d->Adenda, d->Sale.language);
    if (!printed) return base::Fail(printed.error());
    out = std::move(*printed);
    return base::Ok();
  });
  if (!st) return base::Fail(st.error());
  return std::move(*out);
}

}  // namespace tesk::ledger
