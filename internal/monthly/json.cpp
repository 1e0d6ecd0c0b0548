// The summary's JSON form, from one field list per record.
#include "internal/base/record.hpp"
#include "internal/cfe/json.hpp"
#include "internal/monthly/summary.hpp"

namespace tesk::monthly {

using base::record::kAlways;
using base::record::kList;
using base::record::kOmit;
using base::record::RecordOf;

// The field list of Amounts: each call gives the visitor the JSON key, the member and whether it
// is written, and the order of calls is the order of the keys in the output. The key "export" maps
// to export_amount. With kAlways, zero amounts are still written, so an empty month gives nine "0"
// members.
template <class V, class R>
  requires RecordOf<R, Amounts>
void Fields(V& v, R& r) {
  v("exempt", r.exempt, kAlways);
  v("export", r.export_amount, kAlways);
  v("net_minimum", r.net_minimum, kAlways);
  v("net_basic", r.net_basic, kAlways);
  v("net_other", r.net_other, kAlways);
  v("vat_minimum", r.vat_minimum, kAlways);
  v("vat_basic", r.vat_basic, kAlways);
  v("vat_other", r.vat_other, kAlways);
  v("total", r.total, kAlways);
}

template <class V, class R>
  requires RecordOf<R, Party>
void Fields(V& v, R& r) {
  // With kOmit, an empty name or document is left out, so a counterpart with neither is written as
  // {}.
  v("name", r.name, kOmit);
  v("document", r.document, kOmit);
}

template <class V, class R>
  requires RecordOf<R, Line>
void Fields(V& v, R& r) {
  v("type", r.type, kAlways);
  v("name", r.name, kAlways);
  // collection is written only when set, and verdict only when not empty; every other key of a
  // line is written always.
  v("collection", r.collection, kOmit);
  v("series", r.series, kAlways);
  v("number", r.number, kAlways);
  v("issue_date", r.issue_date, kAlways);
  v("counterpart", r.counterpart, kAlways);
  v("currency", r.currency, kAlways);
  v("exchange_rate", r.exchange_rate, kAlways);
  v("amounts", r.amounts, kAlways);
  v("payable", r.payable, kAlways);
  v("payable_pesos", r.payable_pesos, kAlways);
  v("pesos", r.pesos, kAlways);
  v("effect", r.effect, kAlways);
  v("status", r.status, kAlways);
  v("verdict", r.verdict, kOmit);
}

template <class V, class R>
  requires RecordOf<R, TypeCount>
void Fields(V& v, R& r) {
  v("type", r.type, kAlways);
  v("name", r.name, kAlways);
  v("count", r.count, kAlways);
  v("pesos", r.pesos, kAlways);
}

template <class V, class R>
  requires RecordOf<R, Warning>
void Fields(V& v, R& r) {
  v("kind", r.kind, kAlways);
  v("message", r.message, kAlways);
  v("notice", r.notice, kAlways);
}

template <class V, class R>
  requires RecordOf<R, Purchases>
void Fields(V& v, R& r) {
  v("totals", r.totals, kAlways);
  // With kList, an empty vector is still written, as [].
  v("counted", r.counted, kList);
  v("excluded", r.excluded, kList);
  v("unread", r.unread, kList);
}

template <class V, class R>
  requires RecordOf<R, Summary>
void Fields(V& v, R& r) {
  v("month", r.month, kAlways);
  v("sales", r.sales, kAlways);
  v("types", r.types, kList);
  v("counted", r.counted, kList);
  v("collections", r.collections, kList);
  v("rejected", r.rejected, kList);
  v("foreign", r.foreign, kAlways);
  // The purchases member is left out when Build was not asked for purchases, so its key then never
  // appears.
  v("purchases", r.purchases, kOmit);
  v("warnings", r.warnings, kList);
}

// Both encoders walk the Fields lists above, so a key added there shows in the JSON of every
// summary and line.
base::json::Value ToJSON(const Summary& summary) { return base::record::Encode(summary); }
base::json::Value ToJSON(const Line& line) { return base::record::Encode(line); }

// Decodes through the same field lists, passing {} as the decoder's third argument.
base::Status FromJSON(const base::json::Value& v, Summary* out) { return base::record::Decode(v, out, {}); }

}  // namespace tesk::monthly
