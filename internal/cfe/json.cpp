/*
 * Gives each record of the sale, the profile, a CAE and the ledger's totals its JSON form by
 * listing its fields once, in output order, each marked as always written (kAlways) or left out
 * when empty (kOmit). base::record walks these lists both to read JSON onto a record and to write
 * one, so the order and marks here decide the exact text Marshal produces and that the tests
 * compare. A CFE type travels as its integer code. A macro at the end defines the public FromJSON
 * and ToJSON of the nine top-level records as thin calls into base::record::Decode and Encode.
 */
#include "internal/cfe/json.hpp"

#include <charconv>
#include <climits>
#include <concepts>
#include <type_traits>

#include "internal/base/format.hpp"
#include "internal/base/text.hpp"
#include "internal/base/record.hpp"

namespace tesk::cfe {

// The field lists of the records, in the order their JSON is written.

using base::record::kAlways;
using base::record::kOmit;
using base::record::RecordOf;

// Receiver: only document is always written, so a receiver that holds just a document encodes as
// that single key. Empty name, city and the other keys are dropped, as in the sale test where only
// doc_type, document, name and city appear.
template <class V, class R>
  requires RecordOf<R, Receiver>
void Fields(V& v, R& r) {
  v("doc_type", r.doc_type, kOmit);
  v("country", r.country, kOmit);
  v("document", r.document, kAlways);
  v("name", r.name, kOmit);
  v("address", r.address, kOmit);
  v("city", r.city, kOmit);
  v("department", r.department, kOmit);
  v("country_name", r.country_name, kOmit);
}

// Retention: the JSON key "base" names member base_amount. Code, base and amount are always
// written, even when zero; rate and info appear only when set.
template <class V, class R>
  requires RecordOf<R, Retention>
void Fields(V& v, R& r) {
  v("code", r.code, kAlways);
  v("rate", r.rate, kOmit);
  v("base", r.base_amount, kAlways);
  v("info", r.info, kOmit);
  v("amount", r.amount, kAlways);
}

// Item: discount alone is always written, so an item read without a discount and one read with "0"
// encode the same (DiscountAlwaysWritten). Quantity and unit_price are left out only when zero.
// Retentions are left out when the list is empty.
template <class V, class R>
  requires RecordOf<R, Item>
void Fields(V& v, R& r) {
  v("name", r.name, kOmit);
  v("description", r.description, kOmit);
  v("ncm", r.ncm, kOmit);
  v("quantity", r.quantity, kOmit);
  v("unit", r.unit, kOmit);
  v("unit_price", r.unit_price, kOmit);
  v("vat", r.vat, kOmit);
  v("discount", r.discount, kAlways);
  v("retentions", r.retentions, kOmit);
}

// Reference: every key may be left out. Amount is an optional decimal, so a present zero still
// writes "0" while an absent amount writes nothing (ZeroAmountIsNotAbsent). A type of code 0 is
// dropped here through RecordEmpty.
template <class V, class R>
  requires RecordOf<R, Reference>
void Fields(V& v, R& r) {
  v("type", r.type, kOmit);
  v("series", r.series, kOmit);
  v("number", r.number, kOmit);
  v("date", r.date, kOmit);
  v("amount", r.amount, kOmit);
  v("currency", r.currency, kOmit);
  v("exchange_rate", r.exchange_rate, kOmit);
  v("reason", r.reason, kOmit);
  v("global", r.global, kOmit);
}

// ExportTerms: transport is always written, so a present export record always writes at least that
// key and so appears in the sale's text.
template <class V, class R>
  requires RecordOf<R, ExportTerms>
void Fields(V& v, R& r) {
  v("clause", r.clause, kOmit);
  v("mode", r.mode, kOmit);
  v("transport", r.transport, kAlways);
}

template <class V, class R>
  requires RecordOf<R, Owner>
void Fields(V& v, R& r) {
  v("doc_type", r.doc_type, kAlways);
  v("country", r.country, kOmit);
  v("document", r.document, kAlways);
  v("name", r.name, kAlways);
}

// Shipment: kind is always written; owner is left out when absent.
template <class V, class R>
  requires RecordOf<R, Shipment>
void Fields(V& v, R& r) {
  v("kind", r.kind, kAlways);
  v("owner", r.owner, kOmit);
}

template <class V, class R>
  requires RecordOf<R, Principal>
void Fields(V& v, R& r) {
  v("doc_type", r.doc_type, kAlways);
  v("country", r.country, kOmit);
  v("document", r.document, kAlways);
  v("name", r.name, kAlways);
  v("no_vat_certificate", r.no_vat_certificate, kOmit);
}

// PaymentMethod: code is left out when zero, while gloss and amount always appear.
template <class V, class R>
  requires RecordOf<R, PaymentMethod>
void Fields(V& v, R& r) {
  v("code", r.code, kOmit);
  v("gloss", r.gloss, kAlways);
  v("amount", r.amount, kAlways);
}

// Document: the always keys (type, series, number, issue_date, prices_include_vat, items) are
// exactly what an empty Document writes, with items written as null when the list is empty. JSON
// key "export" maps to member export_terms. The order here, not the order of the input, is the
// order of the written sale.
template <class V, class R>
  requires RecordOf<R, Document>
void Fields(V& v, R& r) {
  v("type", r.type, kAlways);
  v("series", r.series, kAlways);
  v("number", r.number, kAlways);
  v("issue_date", r.issue_date, kAlways);
  v("internal_id", r.internal_id, kOmit);
  v("payment", r.payment, kOmit);
  v("due_date", r.due_date, kOmit);
  v("prices_include_vat", r.prices_include_vat, kAlways);
  v("currency", r.currency, kOmit);
  v("exchange_rate", r.exchange_rate, kOmit);
  v("receiver", r.receiver, kOmit);
  v("export", r.export_terms, kOmit);
  v("shipment", r.shipment, kOmit);
  v("principal", r.principal, kOmit);
  v("foreign_currency_resale", r.foreign_currency_resale, kOmit);
  v("collection", r.collection, kOmit);
  v("items", r.items, kAlways);
  v("references", r.references, kOmit);
  v("payment_methods", r.payment_methods, kOmit);
  v("mail_to", r.mail_to, kOmit);
  v("adenda", r.adenda, kOmit);
  v("language", r.language, kOmit);
}

// CAE: every key is always written, including a zero from, to or type.
template <class V, class R>
  requires RecordOf<R, CAE>
void Fields(V& v, R& r) {
  v("id", r.id, kAlways);
  v("type", r.type, kAlways);
  v("series", r.series, kAlways);
  v("from", r.from, kAlways);
  v("to", r.to, kAlways);
  v("expires", r.expires, kAlways);
}

// MonthlyMail: every key may be left out, so a default MonthlyMail writes no key. It is then left
// out of the Issuer's text, whether it was absent or given as {} (NestedRecordsOmittedWhenEmpty).
template <class V, class R>
  requires RecordOf<R, MonthlyMail>
void Fields(V& v, R& r) {
  v("to", r.to, kOmit);
  v("detail", r.detail, kOmit);
  v("include_collections", r.include_collections, kOmit);
  v("include_purchases", r.include_purchases, kOmit);
}

template <class V, class R>
  requires RecordOf<R, Appearance>
void Fields(V& v, R& r) {
  v("address", r.address, kOmit);
  v("phone", r.phone, kOmit);
  v("email", r.email, kOmit);
  v("website", r.website, kOmit);
  v("adenda", r.adenda, kOmit);
  v("vat_up_to_date", r.vat_up_to_date, kOmit);
}

// Issuer: ruc, name, branch_code, address, city, department and caes always appear, with caes
// written as null when empty. Keys follow this order whatever the input order, so alert_emails
// precede monthly_mail in the output.
template <class V, class R>
  requires RecordOf<R, Issuer>
void Fields(V& v, R& r) {
  v("ruc", r.ruc, kAlways);
  v("name", r.name, kAlways);
  v("trade_name", r.trade_name, kOmit);
  v("branch_code", r.branch_code, kAlways);
  v("address", r.address, kAlways);
  v("city", r.city, kAlways);
  v("department", r.department, kAlways);
  v("caes", r.caes, kAlways);
  v("reports_since", r.reports_since, kOmit);
  v("alert_emails", r.alert_emails, kOmit);
  v("testing_mail_to", r.testing_mail_to, kOmit);
  v("mail_from", r.mail_from, kOmit);
  v("mail_reply_to", r.mail_reply_to, kOmit);
  v("exchange_mail", r.exchange_mail, kOmit);
  v("monthly_mail", r.monthly_mail, kOmit);
  v("regime_entry", r.regime_entry, kOmit);
  v("verification_url", r.verification_url, kOmit);
  v("appearance", r.appearance, kOmit);
}

// Totals: JSON key "export" maps to member export_amount. The exempt, net, VAT, total and payable
// amounts and lines are always written, so a pesos sale still shows "net_minimum":"0".
template <class V, class R>
  requires RecordOf<R, Totals>
void Fields(V& v, R& r) {
  v("currency", r.currency, kOmit);
  v("exchange_rate", r.exchange_rate, kOmit);
  v("exempt", r.exempt, kAlways);
  v("export", r.export_amount, kOmit);
  v("net_minimum", r.net_minimum, kAlways);
  v("net_basic", r.net_basic, kAlways);
  v("vat_minimum", r.vat_minimum, kAlways);
  v("vat_basic", r.vat_basic, kAlways);
  v("total", r.total, kAlways);
  v("non_billable", r.non_billable, kOmit);
  v("retained", r.retained, kOmit);
  v("fiscal_credit", r.fiscal_credit, kOmit);
  v("payable", r.payable, kAlways);
  v("lines", r.lines, kAlways);
  v("collection", r.collection, kOmit);
}

// A CFE type is written as its code.
base::json::Value RecordEncode(Type v) { return base::json::Value::Int(v.code()); }
// Code 0 counts as empty, so a kOmit type (Reference) is dropped at 0, while Document's kAlways
// type writes "type":0.
bool RecordEmpty(Type v) { return v.code() == 0; }
// Bounds the integer to int before the cast, so the conversion at 288 cannot narrow. For example
// 4294967296 fits int64 but fails here with "out of range". Fractions and exponents are refused by
// ReadInteger, as the tests on number show.
base::Status RecordRead(const base::json::Value& v, Type& out, const std::string& path) {
  int64_t n = 0;
  if (auto st = base::record::ReadInteger(v, path, INT_MIN, INT_MAX, n); !st) return st;
  out = Type(static_cast<int>(n));
  return base::Ok();
}


// Defines, for record R, the FromJSON and ToJSON that json.hpp declares; ReadOptions takes its
// default from that declaration.
#define TESK_CFE_JSON(R)                                                              \
  base::Status FromJSON(const base::json::Value& v, R* out, const ReadOptions& opts) { \
    return base::record::Decode(v, out, opts);                                            \
  }                                                                                   \
  base::json::Value ToJSON(const R& r) { return base::record::Encode(r); }

// Only these nine get public entry points; the other records with field lists (Retention,
// ExportTerms, Owner, Shipment, Principal, PaymentMethod) are read and written only inside their
// parent records.
TESK_CFE_JSON(Document)
TESK_CFE_JSON(Item)
TESK_CFE_JSON(Receiver)
TESK_CFE_JSON(Reference)
TESK_CFE_JSON(Issuer)
TESK_CFE_JSON(CAE)
TESK_CFE_JSON(Totals)
TESK_CFE_JSON(MonthlyMail)
TESK_CFE_JSON(Appearance)

#undef TESK_CFE_JSON

}  // namespace tesk::cfe
