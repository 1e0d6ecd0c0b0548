// More answer records of the remote API about one emisor, which the server
// tools' local commands print the same way: the invoiced items a search
// found, the preview of a sale that is not issued, a CFE another emisor
// sent with this emisor's commercial answer, and the emisor's signing
// certificate. The conventions of records.hpp hold (money as two-decimal
// text, instants as Montevideo RFC 3339 text, "" when unset); the
// describing operations that make them are in describe.hpp.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "internal/api/records.hpp"
#include "internal/base/decimal.hpp"
#include "internal/base/record.hpp"
#include "internal/cfe/types.hpp"

namespace tesk::api {

// A buyer as a CFE names it.
struct Receptor {
  std::string Document;
  std::string Name;

  bool operator==(const Receptor&) const = default;
};

// The CFE an item was last sold in.
struct ItemSource {
  cfe::Type Type;
  std::string TypeName;
  std::string Series;
  int64_t Number = 0;
  std::string IssueDate;
  std::string SignedAt;
  std::string Verdict;  // "AE", "BE", "CE", "FE", or "" while none
  std::optional<::tesk::api::Receptor> Receptor;

  bool operator==(const ItemSource&) const = default;
};

// One item found among earlier sales, as its newest line carries it.
struct InvoicedItem {
  std::string Name;
  std::string Description;
  std::string Unit;
  base::Decimal UnitPrice;  // plain decimal text
  base::Decimal Discount;   // left out when zero
  std::string VAT;          // the sale's VAT word
  std::string Currency;
  bool PricesIncludeVAT = false;
  int64_t Times = 0;
  ItemSource LastCFE;

  bool operator==(const InvoicedItem&) const = default;
};

// An invoiced-items search: what was asked, what was found (never null) and
// how much was read and left out.
struct Items {
  std::string Q;
  std::string Receptor;
  std::vector<InvoicedItem> List;
  int64_t Scanned = 0;
  int64_t NotScanned = 0;
  int64_t ItemsNotShown = 0;

  bool operator==(const Items&) const = default;
};

// A retention or perception of a previewed line, its texts as the XML has them.
struct PreviewRetention {
  std::string Code;
  std::string Rate;
  std::string Base;
  std::string Info;
  std::string Amount;

  bool operator==(const PreviewRetention&) const = default;
};

// One detail line of a previewed CFE, its texts as the XML has them.
struct PreviewLine {
  int64_t Line = 0;
  std::string Name;
  std::string NCM;
  std::string Description;
  std::string Quantity;
  std::string Unit;
  std::string UnitPrice;
  std::string VAT;
  std::string Discount;
  std::vector<PreviewRetention> Retentions;
  std::string Amount;

  bool operator==(const PreviewLine&) const = default;
};

// What a sale would become if issued now.
struct Preview {
  cfe::Type Type;
  std::string TypeName;
  bool Collection = false;
  std::string IssueDate;
  ::tesk::api::Totals Totals;
  bool OverUIThreshold = false;
  bool MustSend = false;
  bool NoCAE = false;  // no CAE in force for the type: the draft carries the placeholder
  bool PricesIncludeVAT = false;
  std::vector<PreviewLine> Lines;  // never null
  std::vector<CorrectedCFE> References;
  std::string Adenda;
  std::string Language;
  bool Sample = false;

  bool operator==(const Preview&) const = default;
};

// A CFE another emisor sent this one, with this emisor's answer.
struct Received {
  int64_t ID = 0;
  std::string IssuerRUC;
  std::string IssuerName;
  cfe::Type Type;
  std::string TypeName;
  std::string Series;
  int64_t Number = 0;
  std::string IssueDate;
  std::string Currency;  // "UYU" when the CFE names none
  std::string Total;     // the CFE's own text
  std::string ReceivedAt;
  std::string AnswerBy;
  std::string AcceptsAt;
  std::string Answer;  // "accepted", "rejected" or ""
  std::vector<Reason> Reasons;
  std::string AnsweredBy;
  std::string AnsweredAt;
  std::string AnswerDelivery;  // when answered: "sent", "failed" or "pending"
  std::string AnswerSentAt;
  std::string AnswerFailure;

  bool operator==(const Received&) const = default;
};

// The CFE received on a day, or those still unanswered.
struct ReceivedList {
  std::string Date;
  std::optional<std::vector<::tesk::api::Received>> Received;

  bool operator==(const ReceivedList&) const = default;
};

// The emisor's signing certificate.
struct Certificate {
  std::string Subject;
  std::string RUC;
  std::string Issuer;
  std::string Serial;  // upper-case hexadecimal
  std::string ValidFrom;
  std::string ValidTo;
  int64_t DaysLeft = 0;  // whole days left, rounded down; negative once expired

  bool operator==(const Certificate&) const = default;
};

template <class V, class R>
  requires base::record::RecordOf<R, Receptor>
void Fields(V& v, R& r) {
  using base::record::kAlways, base::record::kOmit;
  v("document", r.Document, kOmit);
  v("name", r.Name, kAlways);
}

template <class V, class R>
  requires base::record::RecordOf<R, ItemSource>
void Fields(V& v, R& r) {
  using base::record::kAlways, base::record::kOmit;
  v("type", r.Type, kAlways);
  v("type_name", r.TypeName, kAlways);
  v("series", r.Series, kAlways);
  v("number", r.Number, kAlways);
  v("issue_date", r.IssueDate, kAlways);
  v("signed_at", r.SignedAt, kAlways);
  v("verdict", r.Verdict, kAlways);
  v("receptor", r.Receptor, kOmit);
}

template <class V, class R>
  requires base::record::RecordOf<R, InvoicedItem>
void Fields(V& v, R& r) {
  using base::record::kAlways, base::record::kOmit;
  v("name", r.Name, kAlways);
  v("description", r.Description, kOmit);
  v("unit", r.Unit, kOmit);
  v("unit_price", r.UnitPrice, kAlways);
  v("discount", r.Discount, kOmit);
  v("vat", r.VAT, kAlways);
  v("currency", r.Currency, kAlways);
  v("prices_include_vat", r.PricesIncludeVAT, kAlways);
  v("times", r.Times, kAlways);
  v("last_cfe", r.LastCFE, kAlways);
}

template <class V, class R>
  requires base::record::RecordOf<R, Items>
void Fields(V& v, R& r) {
  using base::record::kAlways, base::record::kOmit, base::record::kList;
  v("q", r.Q, kOmit);
  v("receptor", r.Receptor, kOmit);
  v("items", r.List, kList);
  v("scanned", r.Scanned, kAlways);
  v("not_scanned", r.NotScanned, kAlways);
  v("items_not_shown", r.ItemsNotShown, kAlways);
}

template <class V, class R>
  requires base::record::RecordOf<R, PreviewRetention>
void Fields(V& v, R& r) {
  using base::record::kAlways, base::record::kOmit;
  v("code", r.Code, kAlways);
  v("rate", r.Rate, kOmit);
  v("base", r.Base, kAlways);
  v("info", r.Info, kOmit);
  v("amount", r.Amount, kAlways);
}

template <class V, class R>
  requires base::record::RecordOf<R, PreviewLine>
void Fields(V& v, R& r) {
  using base::record::kAlways, base::record::kOmit;
  v("line", r.Line, kAlways);
  v("name", r.Name, kOmit);
  v("ncm", r.NCM, kOmit);
  v("description", r.Description, kOmit);
  v("quantity", r.Quantity, kOmit);
  v("unit", r.Unit, kOmit);
  v("unit_price", r.UnitPrice, kOmit);
  v("vat", r.VAT, kOmit);
  v("discount", r.Discount, kOmit);
  v("retentions", r.Retentions, kOmit);
  v("amount", r.Amount, kOmit);
}

template <class V, class R>
  requires base::record::RecordOf<R, Preview>
void Fields(V& v, R& r) {
  using base::record::kAlways, base::record::kOmit, base::record::kList;
  v("type", r.Type, kAlways);
  v("type_name", r.TypeName, kAlways);
  v("collection", r.Collection, kOmit);
  v("issue_date", r.IssueDate, kAlways);
  v("totals", r.Totals, kAlways);
  v("over_ui_threshold", r.OverUIThreshold, kAlways);
  v("must_send", r.MustSend, kAlways);
  v("no_cae", r.NoCAE, kOmit);
  v("prices_include_vat", r.PricesIncludeVAT, kAlways);
  v("lines", r.Lines, kList);
  v("references", r.References, kOmit);
  v("adenda", r.Adenda, kOmit);
  v("language", r.Language, kOmit);
  v("sample", r.Sample, kOmit);
}

template <class V, class R>
  requires base::record::RecordOf<R, Received>
void Fields(V& v, R& r) {
  using base::record::kAlways, base::record::kOmit;
  v("id", r.ID, kAlways);
  v("issuer_ruc", r.IssuerRUC, kAlways);
  v("issuer_name", r.IssuerName, kAlways);
  v("type", r.Type, kAlways);
  v("type_name", r.TypeName, kAlways);
  v("series", r.Series, kAlways);
  v("number", r.Number, kAlways);
  v("issue_date", r.IssueDate, kAlways);
  v("currency", r.Currency, kAlways);
  v("total", r.Total, kAlways);
  v("received_at", r.ReceivedAt, kAlways);
  v("answer_by", r.AnswerBy, kAlways);
  v("accepts_at", r.AcceptsAt, kAlways);
  v("answer", r.Answer, kAlways);
  v("reasons", r.Reasons, kOmit);
  v("answered_by", r.AnsweredBy, kOmit);
  v("answered_at", r.AnsweredAt, kOmit);
  v("answer_delivery", r.AnswerDelivery, kOmit);
  v("answer_sent_at", r.AnswerSentAt, kOmit);
  v("answer_failure", r.AnswerFailure, kOmit);
}

template <class V, class R>
  requires base::record::RecordOf<R, ReceivedList>
void Fields(V& v, R& r) {
  using base::record::kAlways, base::record::kOmit;
  v("date", r.Date, kOmit);
  v("received", r.Received, kAlways);
}

template <class V, class R>
  requires base::record::RecordOf<R, Certificate>
void Fields(V& v, R& r) {
  using base::record::kAlways, base::record::kOmit;
  v("subject", r.Subject, kAlways);
  v("ruc", r.RUC, kOmit);
  v("issuer", r.Issuer, kAlways);
  v("serial", r.Serial, kAlways);
  v("valid_from", r.ValidFrom, kAlways);
  v("valid_to", r.ValidTo, kAlways);
  v("days_left", r.DaysLeft, kAlways);
}

}  // namespace tesk::api
