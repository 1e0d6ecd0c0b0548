// The summary's JSON form, from one field list per record.
#include <concepts>
#include <type_traits>

#include "internal/base/format.hpp"
#include "internal/cfe/json_fields.hpp"
#include "internal/monthly/summary.hpp"

namespace tesk::monthly {
namespace {

template <class R, class T>
concept Is = std::same_as<std::remove_const_t<R>, T>;
constexpr auto kAlways = cfe::jsonform::Written::kAlways;
constexpr auto kOmit = cfe::jsonform::Written::kOmitEmpty;

}  // namespace

template <class V, class R>
  requires Is<R, Amounts>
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
  requires Is<R, Party>
void Fields(V& v, R& r) {
  v("name", r.name, kOmit);
  v("document", r.document, kOmit);
}

template <class V, class R>
  requires Is<R, Line>
void Fields(V& v, R& r) {
  v("type", r.type, kAlways);
  v("name", r.name, kAlways);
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
  requires Is<R, TypeCount>
void Fields(V& v, R& r) {
  v("type", r.type, kAlways);
  v("name", r.name, kAlways);
  v("count", r.count, kAlways);
  v("pesos", r.pesos, kAlways);
}

template <class V, class R>
  requires Is<R, Warning>
void Fields(V& v, R& r) {
  v("kind", r.kind, kAlways);
  v("message", r.message, kAlways);
  v("notice", r.notice, kAlways);
}

template <class V, class R>
  requires Is<R, Purchases>
void Fields(V& v, R& r) {
  v("totals", r.totals, kAlways);
  v("counted", r.counted, kAlways);
  v("excluded", r.excluded, kAlways);
  v("unread", r.unread, kAlways);
}

template <class V, class R>
  requires Is<R, Summary>
void Fields(V& v, R& r) {
  v("month", r.month, kAlways);
  v("sales", r.sales, kAlways);
  v("types", r.types, kAlways);
  v("counted", r.counted, kAlways);
  v("collections", r.collections, kAlways);
  v("rejected", r.rejected, kAlways);
  v("foreign", r.foreign, kAlways);
  v("purchases", r.purchases, kOmit);
  v("warnings", r.warnings, kAlways);
}

namespace {

// Like the records' own encoder, except that an empty list is written as an
// empty array: the summary's readers never get null for a list.
struct encoder {
  base::json::Value object = base::json::Value::Object();

  template <class T>
  static base::json::Value value(const T& v) {
    if constexpr (cfe::jsonform::Record<T>) {
      encoder e;
      Fields(e, v);
      return std::move(e.object);
    } else {
      return cfe::jsonform::Encode(v);
    }
  }
  template <class T>
  static base::json::Value value(const std::vector<T>& list) {
    base::json::Value out = base::json::Value::Array();
    for (const T& item : list) out.Push(value(item));
    return out;
  }
  template <class T>
  static base::json::Value value(const std::optional<T>& v) {
    return v ? value(*v) : base::json::Value();
  }

  template <class T>
  void operator()(std::string_view key, const T& field, cfe::jsonform::Written written) {
    if (written == kOmit && cfe::jsonform::Empty(field)) return;
    object.Add(std::string(key), value(field));
  }
};

}  // namespace

base::json::Value ToJSON(const Summary& summary) { return encoder::value(summary); }

}  // namespace tesk::monthly
