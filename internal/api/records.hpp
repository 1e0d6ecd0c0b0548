// The records in which the remote API answers about an emisor's issued CFE,
// and which the server tools' local commands print the same way: the CFE
// with its totals, mails, exchange with the receptor, corrections and
// applications, the application records and the over-credit warning. Each
// record lists its keys once (Fields), in the order they are written, with
// its own omission rules. Money is text with two decimals (base's Money),
// rates plain decimal text, instants Montevideo RFC 3339 text ("" when
// unset), a CFE type its integer code.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "internal/base/decimal.hpp"
#include "internal/base/error.hpp"
#include "internal/base/json.hpp"
#include "internal/base/money.hpp"
#include "internal/base/record.hpp"
#include "internal/cfe/json.hpp"
#include "internal/cfe/records.hpp"
#include "internal/cfe/types.hpp"

namespace tesk::api {

using base::record::Money;

// A reason for a rejection: DGI's, a receptor's or the emisor's own.
struct Reason {
  std::string Code;
  std::string Description;
  std::string Detail;

  bool operator==(const Reason&) const = default;
};

// The totals of a CFE.
struct Totals {
  std::string Currency;                       // "UYU" for pesos
  std::optional<base::Decimal> ExchangeRate;  // only when not in pesos, also when zero
  Money Exempt;
  Money Export;
  Money NetMinimum;
  Money NetBasic;
  Money VATMinimum;
  Money VATBasic;
  Money Total;
  std::optional<Money> NonBillable;  // when not zero, and always for a collection
  Money Retained;
  Money FiscalCredit;
  Money Payable;
  int64_t Lines = 0;

  bool operator==(const Totals&) const = default;
};

// One requested mail of a CFE.
struct MailState {
  std::string To;
  std::string RequestedAt;
  std::string Status;  // "sent", "bounced", "withheld", "failed" or "waiting"
  std::string SentAt;
  std::string Failure;
  std::string InsteadOf;
  std::string RequestedBy;
  // Waiting, and its last try may have gone: not sent again before its
  // retry time.
  bool MayHaveGone = false;

  bool operator==(const MailState&) const = default;
};

// Where a CFE's exchange with its receptor stands.
struct ReceptorExchange {
  std::string RUC;
  std::string Status;  // "sent", "failed", "waiting", or why it was skipped
  int64_t Sobre = 0;
  std::string SentTo;
  std::string SentAt;
  std::string Failure;
  std::string Reply;
  std::string Receipt;
  std::vector<Reason> ReceiptReasons;
  std::string Answer;
  std::vector<Reason> AnswerReasons;

  bool operator==(const ReceptorExchange&) const = default;
};

// A CFE named in an application.
struct NamedCFE {
  cfe::Type Type;
  std::string TypeName;
  std::string Series;
  int64_t Number = 0;

  bool operator==(const NamedCFE&) const = default;
};

// A collection applied to an invoice.
struct Application {
  int64_t ID = 0;
  NamedCFE Collection;
  NamedCFE Invoice;
  Money Amount;  // in the collection's currency
  std::string Currency;
  Money InvoiceAmount;  // in the invoice's currency
  std::string InvoiceCurrency;
  base::Decimal Rate;  // left out when zero
  std::string RecordedBy;
  std::string RecordedAt;
  std::string ReversedBy;
  std::string ReversedAt;
  bool Counts = false;  // not reversed, and neither CFE rejected by DGI

  bool operator==(const Application&) const = default;
};

// The answer to applying or reversing an application.
struct ApplicationResult {
  ::tesk::api::Application Application;
  std::optional<Money> Owed;
  std::optional<Money> Unapplied;
  bool DryRun = false;

  bool operator==(const ApplicationResult&) const = default;
};

// A note or collection that references a CFE, as shown on that CFE.
struct CorrectingNote {
  cfe::Type Type;
  std::string TypeName;
  std::string Series;
  int64_t Number = 0;
  std::string Key;
  std::string IssueDate;
  std::string SignedAt;
  Money Total;  // the note's payable amount
  std::string Currency;
  std::optional<Money> Amount;  // what it takes from or adds to the CFE; absent when unknown
  std::string Verdict;

  bool operator==(const CorrectingNote&) const = default;
};

// What a note references, as shown on the note.
struct CorrectedCFE {
  bool Global = false;
  cfe::Type Type;  // zero (left out) for a global reference
  std::string TypeName;
  std::string Series;
  int64_t Number = 0;
  std::string Date;
  std::optional<Money> Amount;
  std::string Currency;  // as stored
  std::string Reason;
  bool OnRecord = false;

  bool operator==(const CorrectedCFE&) const = default;
};

// A warning attached to an issued CFE.
// A warning of the issue that made a CFE: "credit_exceeds_balance" names a
// credited CFE with its balance and the credit; "mail_given_up" the CFE
// itself and the buyer's address whose delivery was given up.
struct Warning {
  std::string Code;
  std::string Message;
  cfe::Type Type;
  std::string Series;
  int64_t Number = 0;
  std::optional<Money> Balance;  // left out when absent
  std::optional<Money> Amount;   // left out when absent
  std::string Currency;          // left out when empty
  std::string Address;           // left out when empty

  bool operator==(const Warning&) const = default;
};

// A record of the CFE model (the sale, the emisor's profile, a receiver)
// inside an API record, written and read in the CFE model's own JSON form.
template <class T>
struct Model {
  T Value;

  bool operator==(const Model&) const = default;
};

template <class T>
base::json::Value RecordEncode(const Model<T>& m) {
  return cfe::ToJSON(m.Value);
}
template <class T>
bool RecordEmpty(const Model<T>&) {
  return false;
}
template <class T>
base::Status RecordRead(const base::json::Value& v, Model<T>& out, const std::string& path) {
  if (auto st = cfe::FromJSON(v, &out.Value); !st) {
    return base::Fail(base::Errorf("%s: %w", path.empty() ? std::string("record") : path, st.error()));
  }
  return base::Ok();
}
template <class T>
base::Status RecordRead(const base::json::Value& v, std::optional<Model<T>>& out, const std::string& path) {
  Model<T> m;
  if (auto st = RecordRead(v, m, path); !st) return st;
  out = std::move(m);
  return base::Ok();
}

// The sale read back from a signed CFE, or the sale of a request.
using SaleRecord = Model<cfe::Document>;
// The emisor's profile.
using IssuerRecord = Model<cfe::Issuer>;
// A CFE's receiver.
using ReceiverRecord = Model<cfe::Receiver>;

// Bytes in a record: standard base64 text in JSON. A text that is not
// base64 is refused by its key alone; the bytes never enter the error.
struct Bytes {
  std::string Data;

  bool operator==(const Bytes&) const = default;
};
base::json::Value RecordEncode(const Bytes& b);
bool RecordEmpty(const Bytes& b);
base::Status RecordRead(const base::json::Value& v, Bytes& out, const std::string& path);

// One issued CFE.
struct CFE {
  cfe::Type Type;
  std::string TypeName;
  bool Collection = false;
  std::string Series;
  int64_t Number = 0;
  std::string Key;
  std::string IssueDate;
  std::string SignedAt;
  ::tesk::api::Totals Totals;
  bool OverUIThreshold = false;
  bool MustSend = false;
  std::string Verdict;
  std::vector<Reason> VerdictReasons;
  std::string Adenda;
  std::string SecurityCode;
  std::string QRURL;
  bool Replayed = false;
  bool DryRun = false;
  std::string Language;
  std::vector<MailState> Mails;
  std::optional<SaleRecord> Sale;
  std::optional<::tesk::api::ReceptorExchange> ReceptorExchange;
  std::vector<CorrectingNote> CorrectedBy;
  std::optional<Money> Credited;
  std::optional<Money> Debited;
  std::optional<Money> Balance;
  int64_t UntoldNotes = 0;
  std::vector<CorrectingNote> CollectedBy;
  std::optional<Money> Collected;
  std::optional<Money> Owed;
  int64_t UntoldCollections = 0;
  std::vector<::tesk::api::Application> Applications;
  std::optional<Money> Applied;
  std::optional<Money> Unapplied;
  std::vector<CorrectedCFE> Corrects;
  std::vector<Warning> Warnings;

  bool operator==(const CFE&) const = default;
};

template <class V, class R>
  requires base::record::RecordOf<R, Reason>
void Fields(V& v, R& r) {
  using base::record::kAlways, base::record::kOmit;
  v("code", r.Code, kAlways);
  v("description", r.Description, kAlways);
  v("detail", r.Detail, kOmit);
}

template <class V, class R>
  requires base::record::RecordOf<R, Totals>
void Fields(V& v, R& r) {
  using base::record::kAlways, base::record::kOmit;
  v("currency", r.Currency, kAlways);
  v("exchange_rate", r.ExchangeRate, kOmit);
  v("exempt", r.Exempt, kAlways);
  v("export", r.Export, kOmit);
  v("net_minimum", r.NetMinimum, kAlways);
  v("net_basic", r.NetBasic, kAlways);
  v("vat_minimum", r.VATMinimum, kAlways);
  v("vat_basic", r.VATBasic, kAlways);
  v("total", r.Total, kAlways);
  v("non_billable", r.NonBillable, kOmit);
  v("retained", r.Retained, kOmit);
  v("fiscal_credit", r.FiscalCredit, kOmit);
  v("payable", r.Payable, kAlways);
  v("lines", r.Lines, kAlways);
}

template <class V, class R>
  requires base::record::RecordOf<R, MailState>
void Fields(V& v, R& r) {
  using base::record::kAlways, base::record::kOmit;
  v("to", r.To, kAlways);
  v("requested_at", r.RequestedAt, kAlways);
  v("status", r.Status, kAlways);
  v("sent_at", r.SentAt, kOmit);
  v("failure", r.Failure, kOmit);
  v("instead_of", r.InsteadOf, kOmit);
  v("requested_by", r.RequestedBy, kOmit);
  v("may_have_gone", r.MayHaveGone, kOmit);
}

template <class V, class R>
  requires base::record::RecordOf<R, ReceptorExchange>
void Fields(V& v, R& r) {
  using base::record::kAlways, base::record::kOmit;
  v("ruc", r.RUC, kAlways);
  v("status", r.Status, kAlways);
  v("sobre", r.Sobre, kOmit);
  v("sent_to", r.SentTo, kOmit);
  v("sent_at", r.SentAt, kOmit);
  v("failure", r.Failure, kOmit);
  v("reply", r.Reply, kOmit);
  v("receipt", r.Receipt, kOmit);
  v("receipt_reasons", r.ReceiptReasons, kOmit);
  v("answer", r.Answer, kOmit);
  v("answer_reasons", r.AnswerReasons, kOmit);
}

template <class V, class R>
  requires base::record::RecordOf<R, NamedCFE>
void Fields(V& v, R& r) {
  using base::record::kAlways;
  v("type", r.Type, kAlways);
  v("type_name", r.TypeName, kAlways);
  v("series", r.Series, kAlways);
  v("number", r.Number, kAlways);
}

template <class V, class R>
  requires base::record::RecordOf<R, Application>
void Fields(V& v, R& r) {
  using base::record::kAlways, base::record::kOmit;
  v("id", r.ID, kAlways);
  v("collection", r.Collection, kAlways);
  v("invoice", r.Invoice, kAlways);
  v("amount", r.Amount, kAlways);
  v("currency", r.Currency, kAlways);
  v("invoice_amount", r.InvoiceAmount, kAlways);
  v("invoice_currency", r.InvoiceCurrency, kAlways);
  v("rate", r.Rate, kOmit);
  v("recorded_by", r.RecordedBy, kAlways);
  v("recorded_at", r.RecordedAt, kAlways);
  v("reversed_by", r.ReversedBy, kOmit);
  v("reversed_at", r.ReversedAt, kOmit);
  v("counts", r.Counts, kAlways);
}

template <class V, class R>
  requires base::record::RecordOf<R, ApplicationResult>
void Fields(V& v, R& r) {
  using base::record::kAlways, base::record::kOmit;
  v("application", r.Application, kAlways);
  v("owed", r.Owed, kOmit);
  v("unapplied", r.Unapplied, kOmit);
  v("dry_run", r.DryRun, kOmit);
}

template <class V, class R>
  requires base::record::RecordOf<R, CorrectingNote>
void Fields(V& v, R& r) {
  using base::record::kAlways, base::record::kOmit;
  v("type", r.Type, kAlways);
  v("type_name", r.TypeName, kAlways);
  v("series", r.Series, kAlways);
  v("number", r.Number, kAlways);
  v("key", r.Key, kOmit);
  v("issue_date", r.IssueDate, kAlways);
  v("signed_at", r.SignedAt, kAlways);
  v("total", r.Total, kAlways);
  v("currency", r.Currency, kAlways);
  v("amount", r.Amount, kOmit);
  v("verdict", r.Verdict, kAlways);
}

template <class V, class R>
  requires base::record::RecordOf<R, CorrectedCFE>
void Fields(V& v, R& r) {
  using base::record::kAlways, base::record::kOmit;
  v("global", r.Global, kOmit);
  v("type", r.Type, kOmit);
  v("type_name", r.TypeName, kOmit);
  v("series", r.Series, kOmit);
  v("number", r.Number, kOmit);
  v("date", r.Date, kOmit);
  v("amount", r.Amount, kOmit);
  v("currency", r.Currency, kOmit);
  v("reason", r.Reason, kOmit);
  v("on_record", r.OnRecord, kAlways);
}

template <class V, class R>
  requires base::record::RecordOf<R, Warning>
void Fields(V& v, R& r) {
  using base::record::kAlways;
  v("code", r.Code, kAlways);
  v("message", r.Message, kAlways);
  v("type", r.Type, kAlways);
  v("series", r.Series, kAlways);
  v("number", r.Number, kAlways);
  v("balance", r.Balance, base::record::kOmit);
  v("amount", r.Amount, base::record::kOmit);
  v("currency", r.Currency, base::record::kOmit);
  v("address", r.Address, base::record::kOmit);
}

template <class V, class R>
  requires base::record::RecordOf<R, CFE>
void Fields(V& v, R& r) {
  using base::record::kAlways, base::record::kOmit;
  v("type", r.Type, kAlways);
  v("type_name", r.TypeName, kAlways);
  v("collection", r.Collection, kOmit);
  v("series", r.Series, kAlways);
  v("number", r.Number, kAlways);
  v("key", r.Key, kOmit);
  v("issue_date", r.IssueDate, kAlways);
  v("signed_at", r.SignedAt, kAlways);
  v("totals", r.Totals, kAlways);
  v("over_ui_threshold", r.OverUIThreshold, kAlways);
  v("must_send", r.MustSend, kAlways);
  v("verdict", r.Verdict, kAlways);
  v("verdict_reasons", r.VerdictReasons, kOmit);
  v("adenda", r.Adenda, kOmit);
  v("security_code", r.SecurityCode, kOmit);
  v("qr_url", r.QRURL, kOmit);
  v("replayed", r.Replayed, kOmit);
  v("dry_run", r.DryRun, kOmit);
  v("language", r.Language, kOmit);
  v("mails", r.Mails, kOmit);
  v("sale", r.Sale, kOmit);
  v("receptor_exchange", r.ReceptorExchange, kOmit);
  v("corrected_by", r.CorrectedBy, kOmit);
  v("credited", r.Credited, kOmit);
  v("debited", r.Debited, kOmit);
  v("balance", r.Balance, kOmit);
  v("untold_notes", r.UntoldNotes, kOmit);
  v("collected_by", r.CollectedBy, kOmit);
  v("collected", r.Collected, kOmit);
  v("owed", r.Owed, kOmit);
  v("untold_collections", r.UntoldCollections, kOmit);
  v("applications", r.Applications, kOmit);
  v("applied", r.Applied, kOmit);
  v("unapplied", r.Unapplied, kOmit);
  v("corrects", r.Corrects, kOmit);
  v("warnings", r.Warnings, kOmit);
}

// The compact JSON text of a record, keys in its order.
template <base::record::Record R>
std::string Marshal(const R& r) {
  return base::json::Dump(base::record::Encode(r));
}

}  // namespace tesk::api
