/*
 * Turns ledger records of issued CFEs into api answer records. describeCFE copies an issued
 * document's fields and reads its printed seal. describeListed adds the receptor exchange and
 * corrections, and DescribeCFE adds the verdict and its reasons, the sale read back from the XML,
 * and mail deliveries. describeCorrections queries the ledger for correcting notes, applications,
 * unapplied amounts and references, and derives the balance figures through cfe::Corrected. Every
 * ledger failure is returned at once with its error, and the partly built record is discarded.
 */
#include "internal/api/describe.hpp"

#include "internal/base/format.hpp"
#include "internal/calendar/calendar.hpp"
#include "internal/cfe/read.hpp"
#include "internal/cfe/references.hpp"
#include "internal/printout/printout.hpp"

namespace tesk::api {

namespace {

// Copies each rejection's code, description and detail in order; an empty list gives an empty
// vector.
std::vector<Reason> describeReasons(const std::vector<ledger::Rejection>& list) {
  std::vector<Reason> out;
  out.reserve(list.size());
  for (const ledger::Rejection& r : list) out.push_back(Reason{r.Code, r.Description, r.Detail});
  return out;
}

// Short form of a referenced CFE, with the type's display name taken from its String().
NamedCFE named(const ledger::CFERef& ref) {
  return NamedCFE{.Type = ref.Type, .TypeName = ref.Type.String(), .Series = ref.Series, .Number = ref.Number};
}

}  // namespace

// Time fields become calendar::Instant values; the rest copy straight across.
MailState describeMail(const ledger::DeliveryState& d) {
  return MailState{.To = d.Address,
                   .RequestedAt = calendar::Instant(d.RequestedAt),
                   .Status = d.Status,
                   .SentAt = calendar::Instant(d.SentAt),
                   .Failure = d.Failure,
                   .InsteadOf = d.InsteadOf,
                   .RequestedBy = d.RequestedBy,
                   .MayHaveGone = d.MayHaveGone};
}

// Currency goes through cfe::orPesos before it is stored and compared below.
Totals describeTotals(const cfe::Totals& t) {
  Totals out{.Currency = cfe::orPesos(t.currency),
             .Exempt = t.exempt,
             .Export = t.export_amount,
             .NetMinimum = t.net_minimum,
             .NetBasic = t.net_basic,
             .VATMinimum = t.vat_minimum,
             .VATBasic = t.vat_basic,
             .Total = t.total,
             .Retained = t.retained,
             .FiscalCredit = t.fiscal_credit,
             .Payable = t.payable,
             .Lines = t.lines};
  // The exchange rate is kept only when the currency after cfe::orPesos is not "UYU", so it is
  // never written for peso totals.
  if (out.Currency != "UYU") out.ExchangeRate = t.exchange_rate;
  // NonBillable is set when nonzero, and also for collection documents even when zero, so
  // collections always show the figure.
  if (!t.non_billable.IsZero() || t.collection) out.NonBillable = Money(t.non_billable);
  return out;
}

// Builds the CFE record from stored data alone, with no ledger queries; the correction and
// exchange lists stay empty for callers to fill.
CFE describeCFE(const ledger::Issued& issued, std::string_view verdict) {
  CFE out{.Type = issued.Type,
          .TypeName = issued.Type.String(),
          .Collection = issued.Totals.collection,
          .Series = issued.Series,
          .Number = issued.Number,
          .Key = issued.Key,
          .IssueDate = issued.IssueDate,
          .SignedAt = calendar::Instant(issued.SignedAt),
          .Totals = describeTotals(issued.Totals),
          .OverUIThreshold = issued.OverUIThreshold,
          .MustSend = issued.MustSend,
          .Verdict = std::string(verdict),
          .Adenda = issued.Adenda(),
          .Replayed = issued.Replayed,
          .Language = issued.Language};
  // Without stored XML there is no seal to read. When ReadSeal yields nothing, SecurityCode and
  // QRURL stay unset and describing does not fail.
  if (!issued.XML.empty()) {
    if (auto seal = printout::ReadSeal(issued.XML)) {
      out.SecurityCode = seal->SecurityCode;
      out.QRURL = seal->URL;
    }
  }
  return out;
}

// A missing outbound state gives nullopt, so a CFE with no outbound exchange has no receptor
// exchange section.
std::optional<ReceptorExchange> DescribeReceptorExchange(const std::optional<ledger::OutboundState>& state) {
  if (!state) return std::nullopt;
  return ReceptorExchange{.RUC = state->PartnerRUC,
                          .Status = state->Status,
                          .Sobre = state->SobreID,
                          .SentTo = state->SentTo,
                          .SentAt = calendar::Instant(state->SentAt),
                          .Failure = state->Failure,
                          .Reply = state->Reply,
                          .Receipt = state->Receipt,
                          .ReceiptReasons = describeReasons(state->ReceiptRejections),
                          .Answer = state->Answer,
                          .AnswerReasons = describeReasons(state->AnswerRejections)};
}

// Fails only when the ledger lookup fails; an absent state counts as success and holds nullopt.
base::Result<std::optional<ReceptorExchange>> receptorExchangeOf(const base::Context& ctx, const ledger::Ledger& l,
                                                                 int64_t cfeID) {
  auto state = l.OutboundOf(ctx, cfeID);
  if (!state) return base::Fail(state.error());
  return DescribeReceptorExchange(*state);
}

// Takes the verdict from the caller, then adds the exchange and corrections to the basic record.
// The first ledger error returns without a record.
base::Result<CFE> describeListed(const base::Context& ctx, const ledger::Ledger& l, const ledger::Issued& issued,
                                 std::string_view verdict) {
  CFE out = describeCFE(issued, verdict);
  auto exchange = receptorExchangeOf(ctx, l, issued.ID);
  if (!exchange) return base::Fail(exchange.error());
  out.ReceptorExchange = std::move(*exchange);
  if (auto st = describeCorrections(ctx, l, issued, out); !st) return base::Fail(st.error());
  return out;
}

// Both lookups run before out is touched, so their failure leaves out unchanged. Later failures,
// from Unapplied or References, can leave out partly filled.
base::Status describeCorrections(const base::Context& ctx, const ledger::Ledger& l, const ledger::Issued& issued,
                                 CFE& out) {
  auto found = l.Corrections(ctx, issued.Type, issued.Series, issued.Number);
  if (!found) return base::Fail(found.error());
  auto applied = l.Applications(ctx, issued.ID);
  if (!applied) return base::Fail(applied.error());

  std::vector<cfe::Correction> entries;
  // Each note's effect is kept in entries for the balance below. Its share in the issued
  // document's currency, when known, becomes the note's Amount, and collection notes go to
  // CollectedBy instead of CorrectedBy.
  for (const ledger::Correction& c : *found) {
    const cfe::Correction entry = c.Effect();
    entries.push_back(entry);
    const std::optional<base::Decimal> amount = entry.Share(issued.Totals.currency);
    CorrectingNote note{.Type = c.Note.Type,
                        .TypeName = c.Note.Type.String(),
                        .Series = c.Note.Series,
                        .Number = c.Note.Number,
                        .Key = c.Note.Key,
                        .IssueDate = c.Note.IssueDate,
                        .SignedAt = calendar::Instant(c.Note.SignedAt),
                        .Total = c.Note.Totals.payable,
                        .Currency = cfe::orPesos(c.Note.Totals.currency),
                        .Verdict = c.Note.Verdict};
    if (amount) note.Amount = Money(*amount);
    (c.Note.Totals.collection ? out.CollectedBy : out.CorrectedBy).push_back(std::move(note));
  }

  // as_invoice holds only applications where this document is the invoice side. Only those are
  // passed to the balance; applications where it is the collection are left out.
  std::vector<cfe::Application> as_invoice;
  base::Decimal sum;
  // Every application is listed, counting or not. Applied sums only counting ones, on this
  // document's side: invoice_amount when it is the invoice, amount when it is the collection. For
  // example, a collection applied as 100 to one invoice and 50 to another gives 150.
  for (const ledger::Application& a : *applied) {
    out.Applications.push_back(DescribeApplication(a));
    const cfe::Application entry = a.Effect();
    if (a.Invoice.ID == issued.ID) {
      as_invoice.push_back(entry);
      if (entry.Counts()) sum += entry.invoice_amount;
    } else if (entry.Counts()) {
      sum += entry.amount;
    }
  }
  // Applied appears whenever any application exists, even if none counts and the sum is zero.
  if (!applied->empty()) out.Applied = Money(sum);

  // The balance is derived only when correcting notes or invoice-side applications exist;
  // otherwise Credited, Balance, Owed and the rest stay unset.
  if (!found->empty() || !as_invoice.empty()) {
    const cfe::Balance b = cfe::Corrected(issued.Totals, entries).WithApplications(as_invoice);
    // Credit, debit and remaining figures appear only if an ordinary correcting note exists;
    // collection notes alone leave them unset.
    if (!out.CorrectedBy.empty()) {
      out.Credited = Money(b.credited);
      out.Debited = Money(b.debited);
      out.Balance = Money(b.remaining);
      out.UntoldNotes = b.untold;
    }
    if (!out.CollectedBy.empty()) {
      out.Collected = Money(b.collected);
      out.UntoldCollections = b.untold_collections;
    }
    // Owed is set only when both untold counts are zero.
    if (b.untold == 0 && b.untold_collections == 0) out.Owed = Money(b.owed);
  }

  // Collection documents also report what is left unapplied, but only when the ledger marks that
  // figure as known.
  if (issued.Totals.collection) {
    auto left = l.Unapplied(ctx, issued.ID, issued.Totals);
    if (!left) return base::Fail(left.error());
    if (left->known) out.Unapplied = Money(left->left);
  }
  // A note lists the documents it references.
  if (issued.Type.IsNote()) {
    auto refs = l.References(ctx, issued.ID);
    if (!refs) return base::Fail(refs.error());
    out.Corrects = describeReferences(*refs);
  }
  return base::Ok();
}

// Global references carry no type, series or number, so those stay unset for them. Amount is set
// only when the reference has one.
std::vector<CorrectedCFE> describeReferences(const std::vector<ledger::NoteReference>& refs) {
  std::vector<CorrectedCFE> out;
  out.reserve(refs.size());
  for (const ledger::NoteReference& r : refs) {
    CorrectedCFE c{.Global = r.Global, .Date = r.Date, .Currency = r.Currency, .Reason = r.Reason,
                   .OnRecord = r.OnRecord};
    if (!r.Global) {
      c.Type = r.Type;
      c.TypeName = r.Type.String();
      c.Series = r.Series;
      c.Number = r.Number;
    }
    if (r.Amount) c.Amount = Money(*r.Amount);
    out.push_back(std::move(c));
  }
  return out;
}

// The verdict is fetched first because describeListed needs it; verdict reasons, the sale and the
// mails follow. A ledger error at any step abandons the whole description.
base::Result<CFE> DescribeCFE(const base::Context& ctx, const ledger::Ledger& l, const ledger::Issued& issued) {
  auto verdict = l.VerdictOf(ctx, issued.ID);
  if (!verdict) return base::Fail(verdict.error());
  auto out = describeListed(ctx, l, issued, *verdict);
  if (!out) return base::Fail(out.error());
  auto reasons = l.VerdictReasons(ctx, issued.ID);
  if (!reasons) return base::Fail(reasons.error());
  out->VerdictReasons = describeReasons(*reasons);
  // If the XML does not read as a document, Sale is left unset. The adenda and language stored in
  // the ledger replace whatever was read from the XML.
  if (auto sale = cfe::ReadDocument(issued.XML)) {
    sale->adenda = issued.SaleAdenda;
    sale->language = issued.Language;
    out->Sale = SaleRecord{std::move(*sale)};
  }
  auto mails = l.DeliveriesOf(ctx, issued.ID);
  if (!mails) return base::Fail(mails.error());
  for (const ledger::DeliveryState& d : *mails) out->Mails.push_back(describeMail(d));
  return out;
}

// Counts uses the same Effect().Counts() test that describeCorrections uses when summing Applied,
// so callers can tell which applications add to it.
Application DescribeApplication(const ledger::Application& a) {
  return Application{.ID = a.ID,
                     .Collection = named(a.Collection),
                     .Invoice = named(a.Invoice),
                     .Amount = a.Amount,
                     .Currency = cfe::orPesos(a.CollectionCurrency),
                     .InvoiceAmount = a.InvoiceAmount,
                     .InvoiceCurrency = cfe::orPesos(a.InvoiceCurrency),
                     .Rate = a.Rate,
                     .RecordedBy = a.RecordedBy,
                     .RecordedAt = calendar::Instant(a.RecordedAt),
                     .ReversedBy = a.ReversedBy,
                     .ReversedAt = calendar::Instant(a.ReversedAt),
                     .Counts = a.Effect().Counts()};
}

// Owed and Unapplied appear only when the ledger result carries them.
ApplicationResult DescribeApplied(const ledger::Applied& a, bool dryRun) {
  ApplicationResult out{.Application = DescribeApplication(a), .DryRun = dryRun};
  if (a.Owed) out.Owed = Money(*a.Owed);
  if (a.Unapplied) out.Unapplied = Money(*a.Unapplied);
  return out;
}

// One credit_exceeds_balance warning per overcredit, in input order. Both amounts print with two
// decimals in the same currency after cfe::orPesos. For example, a credit of 150 against a balance
// of 100 reads "credits 150.00 … balance … is 100.00".
std::vector<Warning> DescribeOvercredits(const std::vector<ledger::Overcredit>& overcredits) {
  std::vector<Warning> out;
  out.reserve(overcredits.size());
  for (const ledger::Overcredit& o : overcredits) {
    const std::string currency = cfe::orPesos(o.Currency);
    out.push_back(Warning{
        .Code = "credit_exceeds_balance",
        .Message = base::Format("the note credits %s %s of %s %s-%d, whose balance after its earlier notes is %s %s",
                                o.Credit.StringFixed(2), currency, o.Type, o.Series, o.Number,
                                o.Balance.StringFixed(2), currency),
        .Type = o.Type,
        .Series = o.Series,
        .Number = o.Number,
        .Balance = o.Balance,
        .Amount = o.Credit,
        .Currency = currency});
  }
  return out;
}

// Overcredit warnings come first, followed by at most one mail_given_up warning carrying the
// reason and the address whose delivery was given up.
std::vector<Warning> DescribeIssueWarnings(const ledger::Issued& issued) {
  std::vector<Warning> out = DescribeOvercredits(issued.Overcredits);
  if (const auto& given_up = issued.MailGivenUp) {
    out.push_back(Warning{
        .Code = "mail_given_up",
        .Message = base::Format("not mailed to the buyer, its delivery given up: %s; tesk mail --to mails it to "
                                "another address",
                                given_up->Reason),
        .Type = issued.Type,
        .Series = issued.Series,
        .Number = issued.Number,
        .Address = given_up->Address});
  }
  return out;
}

}  // namespace tesk::api
