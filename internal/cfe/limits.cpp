/*
 * Holds the schema elements Build checks, each tied to one of the SchemaType bounds in the header,
 * and checks a document against them after the other checks have run. checkSchemaLimits finds each
 * element's type by name with typeOf, tests decimals with boundFault, whose bounds are parsed once
 * into a static cache, and tests days with dayFault, which compares texts. Problems go to the
 * Collector under the document's field names. The totals pass stops at the first total out of
 * bounds, so it files at most one problem on "items".
 */
#include "internal/cfe/limits.hpp"

#include <array>
#include <chrono>
#include <string>
#include <utility>

#include "internal/base/format.hpp"
#include "internal/calendar/calendar.hpp"
#include "internal/cfe/checks.hpp"
#include "internal/cfe/retentions.hpp"

namespace tesk::cfe {
namespace {

// The names must match CFEType.xsd exactly: the test looks each one up there, and typeOf finds
// types only by these names.
constexpr std::array kElements = {
    SchemaElement{"TmstFirma", &fechaHoraType},
    SchemaElement{"FchEmis", &fechaType},
    SchemaElement{"FchVenc", &fechaD2000Type},
    SchemaElement{"Cantidad", &cantAdmiteNegType},
    SchemaElement{"PrecioUnitario", &precioUnitarioType},
    SchemaElement{"DescuentoMonto", &montoAdmiteNegType},
    SchemaElement{"MontoItem", &montoAdmiteNegType},
    SchemaElement{"FechaCFEref", &fechaType},
    SchemaElement{"MntCFEref", &montoType},
    SchemaElement{"MntNoGrv", &montoType},
    SchemaElement{"MntExpoyAsim", &montoAdmiteNegType},
    SchemaElement{"MntNetoIvaTasaMin", &montoType},
    SchemaElement{"MntNetoIVATasaBasica", &montoType},
    SchemaElement{"MntIVATasaMin", &montoType},
    SchemaElement{"MntIVATasaBasica", &montoType},
    SchemaElement{"MntTotal", &montoType},
    SchemaElement{"MntTotRetenido", &montoAdmiteNegType},
    SchemaElement{"MntTotCredFisc", &montoAdmiteNegType},
    SchemaElement{"ValRetPerc", &montoType},
    SchemaElement{"MontoNF", &montoAdmiteNegType},
    SchemaElement{"MntPagar", &montoAdmiteNegType},
};

// Parses each decimal bound once, on the first call, and finds it by its text.
// montoAdmiteNegType's max is the same text as montoType's, so these five entries cover every
// decimal bound in the header; cantAdmiteNegType has none.
const base::Decimal& parsed(std::string_view bound) {
  static const std::array<std::pair<std::string_view, base::Decimal>, 5> cache = {{
      {montoType.min, base::Decimal::MustParse(montoType.min)},
      {montoType.max, base::Decimal::MustParse(montoType.max)},
      {montoAdmiteNegType.min, base::Decimal::MustParse(montoAdmiteNegType.min)},
      {precioUnitarioType.min, base::Decimal::MustParse(precioUnitarioType.min)},
      {precioUnitarioType.max, base::Decimal::MustParse(precioUnitarioType.max)},
  }};
  for (const auto& [text, value] : cache) {
    if (text == bound) return value;
  }
  static const base::Decimal zero;
  return zero;  // not reached: every decimal bound of the table is above
}

// The number of digits of `v` as the schema counts them: those of its
// shortest form, without sign, point, leading or trailing zeros.
int digits(const base::Decimal& v) {
  // Fast path for coefficients that fit a long. It strips trailing zeros only while the scale
  // stays positive, so zeros of the integer part count. 1.50 (coefficient 150, scale 2) gives 15,
  // two digits; 1500 (scale 0) keeps all four; zero counts as one digit.
  if (v.coefficient().fits_slong_p()) {
    const long l = v.coefficient().get_si();
    // Negating through unsigned long keeps the magnitude of the most negative long, which has no
    // positive long.
    unsigned long m = l < 0 ? 0UL - static_cast<unsigned long>(l) : static_cast<unsigned long>(l);
    for (int32_t scale = v.scale(); scale > 0 && m != 0 && m % 10 == 0; --scale) m /= 10;
    int n = 1;
    while (m >= 10) {
      m /= 10;
      ++n;
    }
    return n;
  }
  // Wider coefficients: the length of the normalized coefficient's magnitude in base ten, and one
  // for zero.
  const mpz_class c = abs(v.Normalized().coefficient());
  return c == 0 ? 1 : static_cast<int>(c.get_str().size());
}

// Linear search of the 21 entries of kElements.
const SchemaType& typeOf(std::string_view element) {
  for (const SchemaElement& e : kElements) {
    if (e.name == element) return *e.type;
  }
  return montoType;  // not reached: callers name elements of the table
}

}  // namespace

std::span<const SchemaElement> schemaElements() { return kElements; }

std::string boundFault(const base::Decimal& value, const SchemaType& type) {
  if (!type.max.empty() && value > parsed(type.max)) return base::Format("must be at most %s", type.max);
  if (!type.min.empty() && value < parsed(type.min)) return base::Format("must be at least %s", type.min);
  return "";
}

// Text order equals day order only for zero-padded AAAA-MM-DD: "2051-01-01" > "2050-12-31"
// character by character.
std::string dayFault(std::string_view day, const SchemaType& type) {
  // Days AAAA-MM-DD compare as texts.
  if (!type.max.empty() && day > type.max) return base::Format("must be on or before %s", type.max);
  if (!type.min.empty() && day < type.min) return base::Format("must be on or after %s", type.min);
  return "";
}

void checkSchemaLimits(const Document& doc, const Totals& totals, std::span<const base::Decimal> amounts,
                       base::Time signed_at, Collector& add) {
  // A date the other checks refused is not looked at again.
  auto day = [&](const std::string& field, std::string_view value, const SchemaType& type) {
    // Empty or unparsable dates are left to the other checks, so the same field is not reported
    // twice.
    if (value.empty() || !parseDate(value)) return;
    if (std::string fault = dayFault(value, type); !fault.empty()) add.Add(field, "%q %s", value, fault);
  };
  day("issue_date", doc.issue_date, typeOf("FchEmis"));
  day("due_date", doc.due_date, typeOf("FchVenc"));

  // TmstFirma is written to the second.
  if (signed_at != base::Time{}) {
    // A default base::Time means no signing time, and nothing is checked. Truncating to whole
    // seconds lets a time within the last second before the maximum, such as 23:59:59.5 at -03:00,
    // pass as 23:59:59.
    const base::Time second = std::chrono::floor<std::chrono::seconds>(signed_at);
    const SchemaType& t = typeOf("TmstFirma");
    if (second < base::ParseRFC3339(t.min)->instant || second > base::ParseRFC3339(t.max)->instant) {
      add.Add("", "the signing time (TmstFirma) %s must be from %s to %s", calendar::Instant(signed_at), t.min,
              t.max);
    }
  }

  for (size_t i = 0; i < doc.items.size(); ++i) {
    const Item& item = doc.items[i];
    const std::string f = "items[" + std::to_string(i) + "]";
    const SchemaType& quantity = typeOf("Cantidad");
    // Only the digit count of a quantity is bounded here; checkItem checks its sign and decimals.
    if (digits(item.quantity) > quantity.total_digits) {
      add.Add(f + ".quantity", "has more than %d digits", quantity.total_digits);
    }
    // Below zero, the price and the discount have their own problems.
    if (const SchemaType& t = typeOf("PrecioUnitario"); item.unit_price > parsed(t.max)) {
      add.Add(f + ".unit_price", "must be at most %s", t.max);
    }
    if (const SchemaType& t = typeOf("DescuentoMonto"); item.discount > parsed(t.max)) {
      add.Add(f + ".discount", "must be at most %s", t.max);
    }
    // amounts may be shorter than items; a line without an amount skips this check.
    if (i < amounts.size()) {
      if (std::string fault = boundFault(amounts[i], typeOf("MontoItem")); !fault.empty()) {
        add.Add(f, "quantity × unit price − discount is %s, and it %s", amounts[i].StringFixed(2), fault);
      }
    }
  }

  for (size_t i = 0; i < doc.references.size(); ++i) {
    const Reference& ref = doc.references[i];
    if (ref.global) continue;
    const std::string prefix = base::Format("references[%d]", i);
    day(prefix + ".date", ref.date, typeOf("FechaCFEref"));
    // A negative amount is skipped, so only montoType's upper bound is tested here.
    if (ref.amount && !ref.amount->IsNegative()) {
      if (std::string fault = boundFault(*ref.amount, typeOf("MntCFEref")); !fault.empty()) {
        add.Append(prefix + ".amount", std::move(fault));
      }
    }
  }

  if (doc.type == ERemito) return;  // an e-Remito carries no amounts
  std::vector<std::pair<std::string_view, base::Decimal>> sums = {
      {"MntNoGrv", totals.exempt},         {"MntExpoyAsim", totals.export_amount},
      {"MntNetoIvaTasaMin", totals.net_minimum}, {"MntNetoIVATasaBasica", totals.net_basic},
      {"MntIVATasaMin", totals.vat_minimum}, {"MntIVATasaBasica", totals.vat_basic},
      {"MntTotal", totals.total},          {"MntTotRetenido", totals.retained},
      {"MntTotCredFisc", totals.fiscal_credit}, {"MontoNF", totals.non_billable},
      {"MntPagar", totals.payable},
  };
  if (doc.type == EResguardo) {
    // Each retention code's total is checked as its own ValRetPerc, under the signed type below.
    for (const RetentionTotal& r : retentionTotals(doc).codes) sums.emplace_back("ValRetPerc", r.amount);
  }
  for (const auto& [element, value] : sums) {
    // The totals of a remito de exportación and of an e-Resguardo may be
    // negative; the bound that matters here is the upper one.
    const SchemaType& type = element == "ValRetPerc" || doc.type == ERemitoExport ? montoAdmiteNegType
                                                                                  : typeOf(element);
    // The first total out of bounds ends the check: one problem naming that element is filed and
    // the rest are not looked at. A MntTotal of 1000000000000000.00 is 0.01 over the maximum and
    // stops here.
    if (std::string fault = boundFault(value, type); !fault.empty()) {
      add.Add("items", "add up to %s %s, which %s: issue them in more than one CFE", element,
              value.StringFixed(2), fault);
      return;
    }
  }
}

}  // namespace tesk::cfe
