/*
 * Turns the ledger's results into the API's records for an invoiced-items search, a draft preview,
 * a received CFE and a certificate. Each function copies fields one to one, gives type names
 * through Type.String() and writes every instant with calendar::Instant. Only the draft preview
 * reads more: it parses the draft's XML for its detail lines and its CAE. Other fields are derived
 * only for the received CFE, whose answer and delivery state are mapped to words.
 */
#include "internal/api/emisor_records.hpp"

#include <charconv>

#include "internal/api/describe.hpp"
#include "internal/base/text.hpp"
#include "internal/calendar/calendar.hpp"
#include "internal/certs/certs.hpp"
#include "internal/cfe/read.hpp"

namespace tesk::api {

namespace {

// The receptor is filled only when the source has one.
ItemSource describeSource(const ledger::ItemSource& s) {
  ItemSource out{.Type = s.Type,
                 .TypeName = s.Type.String(),
                 .Series = s.Series,
                 .Number = s.Number,
                 .IssueDate = s.IssueDate,
                 .SignedAt = calendar::Instant(s.SignedAt),
                 .Verdict = s.Verdict};
  if (s.Receptor) out.Receptor = Receptor{.Document = s.Receptor->Document, .Name = s.Receptor->Name};
  return out;
}

// The XML's line number as an integer once blanks are trimmed.
std::optional<int64_t> lineNumber(std::string_view text) {
  text = base::TrimSpace(text);
  int64_t n = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return n;
}

PreviewLine describeLine(const cfe::XMLItem& item, int64_t position) {
  // When the XML's line number does not read, the line's position in the document stands in.
  PreviewLine out{.Line = lineNumber(item.line).value_or(position),
                  .Name = item.name,
                  .NCM = item.ncm,
                  .Description = item.description,
                  .Quantity = item.quantity,
                  .Unit = item.unit,
                  .UnitPrice = item.unit_price,
                  .VAT = item.VAT(),
                  .Discount = item.discount,
                  .Amount = item.amount};
  for (const cfe::XMLRetention& r : item.retentions) {
    out.Retentions.push_back(
        {.Code = r.code, .Rate = r.rate, .Base = r.base_amount, .Info = r.info, .Amount = r.amount});
  }
  return out;
}

}  // namespace

// The scan counters are copied as the ledger gave them; each item's last CFE goes through
// describeSource.
Items DescribeItems(std::string_view q, std::string_view receptor, const ledger::FoundItems& found) {
  Items out{.Q = std::string(q),
            .Receptor = std::string(receptor),
            .Scanned = found.Scanned,
            .NotScanned = found.NotScanned,
            .ItemsNotShown = found.NotShown};
  out.List.reserve(found.Items.size());
  for (const ledger::InvoicedItem& item : found.Items) {
    out.List.push_back(InvoicedItem{.Name = item.Line.name,
                                    .Description = item.Line.description,
                                    .Unit = item.Line.unit,
                                    .UnitPrice = item.Line.unit_price,
                                    .Discount = item.Line.discount,
                                    .VAT = item.Line.vat,
                                    .Currency = item.Currency,
                                    .PricesIncludeVAT = item.PricesIncludeVAT,
                                    .Times = item.Times,
                                    .LastCFE = describeSource(item.Last)});
  }
  return out;
}

Preview DescribeDraft(const ledger::Draft& draft, bool sample) {
  // These fields come from the draft itself, so they are filled even when the XML below fails to
  // parse.
  Preview out{.Type = draft.Sale.type,
              .TypeName = draft.Sale.type.String(),
              .Collection = draft.Totals.collection,
              .IssueDate = draft.Sale.issue_date,
              .Totals = describeTotals(draft.Totals),
              .OverUIThreshold = draft.OverUIThreshold,
              .MustSend = draft.MustSend,
              .PricesIncludeVAT = draft.Sale.prices_include_vat,
              .References = describeReferences(draft.References),
              .Adenda = draft.Adenda,
              .Language = draft.Sale.language,
              .Sample = sample};
  auto parsed = cfe::Parse(draft.XML);
  if (!parsed) return out;
  // The placeholder CAE id marks a draft that has not yet been given a real CAE.
  out.NoCAE = parsed->cae.id == ledger::placeholderCAEID;
  out.Lines.reserve(parsed->items.size());
  for (size_t i = 0; i < parsed->items.size(); ++i) {
    out.Lines.push_back(describeLine(parsed->items[i], static_cast<int64_t>(i) + 1));
  }
  return out;
}

Received DescribeReceived(const ledger::ReceivedCFE& r) {
  Received out{.ID = r.ID,
               .IssuerRUC = r.IssuerRUC,
               .IssuerName = r.IssuerName,
               .Type = r.Type,
               .TypeName = r.Type.String(),
               .Series = r.Series,
               .Number = r.Number,
               .IssueDate = r.IssueDate,
               .Currency = cfe::orPesos(r.Currency),
               .Total = r.Total,
               .ReceivedAt = calendar::Instant(r.ReceivedAt),
               .AnswerBy = calendar::Instant(r.AnswerBy),
               .AcceptsAt = calendar::Instant(r.AcceptsAt),
               .AnsweredBy = r.AnsweredBy,
               .AnsweredAt = calendar::Instant(r.AnsweredAt)};
  // Only AE and BE are mapped; any other stored answer leaves Answer empty.
  if (r.Answer == "AE") out.Answer = "accepted";
  if (r.Answer == "BE") out.Answer = "rejected";
  for (const exchange::Rejection& rej : r.Rejections) {
    out.Reasons.push_back(Reason{.Code = rej.code, .Description = rej.description, .Detail = rej.detail});
  }
  // Unanswered CFEs get no delivery fields at all.
  if (r.Answer.empty()) return out;
  // A zero time means the answer was not sent: "failed" once given up, otherwise "pending", both
  // with the failure text.
  if (r.AnswerSentAt != base::Time{}) {
    out.AnswerDelivery = "sent";
    out.AnswerSentAt = calendar::Instant(r.AnswerSentAt);
  } else {
    out.AnswerDelivery = r.AnswerGivenUp ? "failed" : "pending";
    out.AnswerFailure = r.AnswerFailure;
  }
  return out;
}

Certificate DescribeCertificate(const sign::X509Certificate& cert, base::Time now) {
  // certs::Describe counts DaysLeft from `now`.
  const certs::Info info = certs::Describe(cert, now);
  return Certificate{.Subject = info.Subject,
                     .RUC = info.RUC,
                     .Issuer = info.Issuer,
                     .Serial = info.Serial,
                     .ValidFrom = calendar::Instant(info.NotBefore),
                     .ValidTo = calendar::Instant(info.NotAfter),
                     .DaysLeft = info.DaysLeft};
}

}  // namespace tesk::api
