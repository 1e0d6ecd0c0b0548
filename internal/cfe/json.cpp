#include "internal/cfe/json.hpp"

#include <charconv>
#include <climits>
#include <concepts>
#include <type_traits>

#include "internal/base/format.hpp"
#include "internal/base/text.hpp"
#include "internal/cfe/json_fields.hpp"

namespace tesk::cfe {

// The field lists of the records, in the order their JSON is written.

namespace {
template <class R, class T>
concept Is = std::same_as<std::remove_const_t<R>, T>;
constexpr auto kAlways = jsonform::Written::kAlways;
constexpr auto kOmit = jsonform::Written::kOmitEmpty;
}  // namespace

template <class V, class R>
  requires Is<R, Receiver>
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

template <class V, class R>
  requires Is<R, Retention>
void Fields(V& v, R& r) {
  v("code", r.code, kAlways);
  v("rate", r.rate, kOmit);
  v("base", r.base_amount, kAlways);
  v("info", r.info, kOmit);
  v("amount", r.amount, kAlways);
}

template <class V, class R>
  requires Is<R, Item>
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

template <class V, class R>
  requires Is<R, Reference>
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

template <class V, class R>
  requires Is<R, ExportTerms>
void Fields(V& v, R& r) {
  v("clause", r.clause, kOmit);
  v("mode", r.mode, kOmit);
  v("transport", r.transport, kAlways);
}

template <class V, class R>
  requires Is<R, Owner>
void Fields(V& v, R& r) {
  v("doc_type", r.doc_type, kAlways);
  v("country", r.country, kOmit);
  v("document", r.document, kAlways);
  v("name", r.name, kAlways);
}

template <class V, class R>
  requires Is<R, Shipment>
void Fields(V& v, R& r) {
  v("kind", r.kind, kAlways);
  v("owner", r.owner, kOmit);
}

template <class V, class R>
  requires Is<R, Principal>
void Fields(V& v, R& r) {
  v("doc_type", r.doc_type, kAlways);
  v("country", r.country, kOmit);
  v("document", r.document, kAlways);
  v("name", r.name, kAlways);
  v("no_vat_certificate", r.no_vat_certificate, kOmit);
}

template <class V, class R>
  requires Is<R, PaymentMethod>
void Fields(V& v, R& r) {
  v("code", r.code, kOmit);
  v("gloss", r.gloss, kAlways);
  v("amount", r.amount, kAlways);
}

template <class V, class R>
  requires Is<R, Document>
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

template <class V, class R>
  requires Is<R, CAE>
void Fields(V& v, R& r) {
  v("id", r.id, kAlways);
  v("type", r.type, kAlways);
  v("series", r.series, kAlways);
  v("from", r.from, kAlways);
  v("to", r.to, kAlways);
  v("expires", r.expires, kAlways);
}

template <class V, class R>
  requires Is<R, MonthlyMail>
void Fields(V& v, R& r) {
  v("to", r.to, kOmit);
  v("detail", r.detail, kOmit);
  v("include_collections", r.include_collections, kOmit);
  v("include_purchases", r.include_purchases, kOmit);
}

template <class V, class R>
  requires Is<R, Appearance>
void Fields(V& v, R& r) {
  v("address", r.address, kOmit);
  v("phone", r.phone, kOmit);
  v("email", r.email, kOmit);
  v("website", r.website, kOmit);
  v("adenda", r.adenda, kOmit);
  v("vat_up_to_date", r.vat_up_to_date, kOmit);
}

template <class V, class R>
  requires Is<R, Issuer>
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

template <class V, class R>
  requires Is<R, Totals>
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

namespace jsonform {

using base::json::Value;

std::optional<size_t> Decoder::Match(const std::vector<std::string_view>& keys, std::string_view key) {
  for (size_t i = 0; i < keys.size(); ++i) {
    if (keys[i] == key) return i;
  }
  for (size_t i = 0; i < keys.size(); ++i) {
    if (base::EqualFold(keys[i], key)) return i;
  }
  return std::nullopt;
}

std::string Decoder::Join(const std::string& path, std::string_view key) {
  if (path.empty()) return std::string(key);
  std::string out = path;
  out += '.';
  out += key;
  return out;
}

std::unexpected<base::Error> Decoder::Fail(const std::string& path, std::string_view what) {
  if (path.empty()) return base::Fail(base::Error("json: " + std::string(what)));
  return base::Fail(base::Error("json: " + path + ": " + std::string(what)));
}

std::unexpected<base::Error> Decoder::Wrong(const std::string& path, std::string_view want, const Value& got) {
  return Fail(path, base::Format("want %s, got %s", want, got.TypeName()));
}

base::Status Decoder::Read(const Value& v, std::string& out, const std::string& path) {
  if (v.is_null()) return base::Ok();
  if (!v.is_string()) return Wrong(path, "a string", v);
  out = v.text();
  return base::Ok();
}

base::Status Decoder::Read(const Value& v, bool& out, const std::string& path) {
  if (v.is_null()) return base::Ok();
  if (!v.is_bool()) return Wrong(path, "true or false", v);
  out = v.bool_value();
  return base::Ok();
}

namespace {

// An integer literal: an optional minus and digits, nothing else.
base::Status ParseInteger(const Value& v, const std::string& path, int64_t min, int64_t max,
                          int64_t& out) {
  if (!v.is_number()) return Decoder::Wrong(path, "an integer", v);
  const std::string& lit = v.text();
  size_t start = !lit.empty() && lit[0] == '-' ? 1 : 0;
  bool digits = lit.size() > start;
  for (size_t i = start; i < lit.size(); ++i) {
    if (lit[i] < '0' || lit[i] > '9') digits = false;
  }
  if (!digits) return Decoder::Fail(path, base::Format("%s is not an integer", lit));
  int64_t n = 0;
  auto [end, ec] = std::from_chars(lit.data(), lit.data() + lit.size(), n);
  if (ec != std::errc() || end != lit.data() + lit.size() || n < min || n > max) {
    return Decoder::Fail(path, base::Format("%s is out of range", lit));
  }
  out = n;
  return base::Ok();
}

base::Result<base::Decimal> ParseDecimal(const Value& v, const std::string& path) {
  if (!v.is_number() && !v.is_string()) return Decoder::Wrong(path, "a decimal (a number or a string)", v);
  auto d = base::Decimal::Parse(v.text());
  if (!d) {
    if (v.is_string()) return Decoder::Fail(path, base::Format("%q is not a decimal", v.text()));
    return Decoder::Fail(path, base::Format("%s is not a decimal", v.text()));
  }
  return *d;
}

}  // namespace

base::Status Decoder::Read(const Value& v, int64_t& out, const std::string& path) {
  if (v.is_null()) return base::Ok();
  return ParseInteger(v, path, INT64_MIN, INT64_MAX, out);
}

base::Status Decoder::Read(const Value& v, Type& out, const std::string& path) {
  if (v.is_null()) return base::Ok();
  int64_t n = 0;
  if (auto st = ParseInteger(v, path, INT_MIN, INT_MAX, n); !st) return st;
  out = Type(static_cast<int>(n));
  return base::Ok();
}

base::Status Decoder::Read(const Value& v, base::Decimal& out, const std::string& path) {
  if (v.is_null()) return base::Ok();
  auto d = ParseDecimal(v, path);
  if (!d) return base::Fail(d.error());
  out = std::move(*d);
  return base::Ok();
}

base::Status Decoder::Read(const Value& v, std::optional<base::Decimal>& out, const std::string& path) {
  if (v.is_null()) {
    out.reset();
    return base::Ok();
  }
  auto d = ParseDecimal(v, path);
  if (!d) return base::Fail(d.error());
  out = std::move(*d);
  return base::Ok();
}

Value Encode(const std::string& v) { return Value::String(v); }
Value Encode(bool v) { return Value::Bool(v); }
Value Encode(int64_t v) { return Value::Int(v); }
Value Encode(Type v) { return Value::Int(v.code()); }
Value Encode(const base::Decimal& v) { return Value::String(v.String()); }
bool Empty(const std::string& v) { return v.empty(); }
bool Empty(bool v) { return !v; }
bool Empty(int64_t v) { return v == 0; }
bool Empty(Type v) { return v.code() == 0; }
bool Empty(const base::Decimal& v) { return v.IsZero(); }

}  // namespace jsonform

#define TESK_CFE_JSON(R)                                                              \
  base::Status FromJSON(const base::json::Value& v, R* out, const ReadOptions& opts) { \
    return jsonform::Decode(v, out, opts);                                            \
  }                                                                                   \
  base::json::Value ToJSON(const R& r) { return jsonform::Encode(r); }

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
