/*
 * Implements the print's wording and number forms. A single English table, keyed by the exact
 * Spanish label or format, is handed out by wordingOf as a pointer; wording looks labels up in it
 * to append a translation after " / " or in parentheses, and an empty lookup makes every method
 * print the Spanish text alone. The number, rate and day forms parse their input and return it
 * unchanged when it does not parse, so a bad value is printed rather than lost.
 */
#include "internal/printout/wording.hpp"

#include <algorithm>

namespace tesk::printout {
namespace {

// Keys must match the Spanish text callers pass, placeholders included; a translated format must
// take the same %s and %d in the same order, since bothf and alonef fill both with the same
// values.
translationTable english() {
  return {
      {"Forma de pago: %s", "Payment: %s"},
      {"Contado", "Cash"},
      {"Crédito", "Credit"},
      {"Documento", "Document"},
      {"Pasaporte", "Passport"},
      {"C.I.", "ID card"},
      {"Fecha", "Date"},
      {"Vencimiento", "Due date"},
      {"Moneda", "Currency"},
      {"Tipo de cambio", "Exchange rate"},
      {"Página %d de %d", "Page %d of %d"},
      {"Cant.", "Qty"},
      {"Descripción", "Description"},
      {"IVA", "VAT"},
      {"P. unitario", "Unit price"},
      {"Desc.", "Discount"},
      {"Importe", "Amount"},
      {"Exento", "Exempt"},
      {"Mínimo", "Minimum"},
      {"Básico", "Basic"},
      {"Export.", "Export"},
      {"No fact.", "Not billed"},
      {"Gratuito", "Free"},
      {"Rebaja", "Reduction"},
      {"Anula", "Annulment"},
      {"No contrib.", "Non-taxpayer"},
      {"IVA mín.", "Min. VAT"},
      {"M/E", "Currency"},
      {"Código", "Code"},
      {"Tasa", "Rate"},
      {"Monto sujeto", "Subject amount"},
      {"Código %s", "Code %s"},
      {"Créditos fiscales %s", "Fiscal credits %s"},
      {"Total retenido/percibido %s", "Total withheld or collected %s"},
      {"Exportación", "Export"},
      {"Cláusula de venta", "Incoterm"},
      {"Modalidad de venta", "Sale mode"},
      {"Vía de transporte", "Transport"},
      {"Régimen General, exportación de bienes", "General regime, export of goods"},
      {"Consignación", "Consignment"},
      {"Precio revisable", "Revisable price"},
      {"Bienes propios a exclaves aduaneros", "Own goods to customs exclaves"},
      {"Régimen General, exportación de servicios", "General regime, export of services"},
      {"Exportación mandante", "Export as principal"},
      {"Otras transacciones", "Other transactions"},
      {"Marítimo", "Sea"},
      {"Aéreo", "Air"},
      {"Terrestre", "Land"},
      {"Otro", "Other"},
      {"Traslado", "Shipment"},
      {"Tipo de traslado", "Kind of shipment"},
      {"Venta", "Sale"},
      {"Traslados internos", "Internal transfer"},
      {"Referencias", "References"},
      {"del", "dated"},
      {"por", "for"},
      {"Medios de pago", "Payment methods"},
      {"Exportación y asimiladas", "Exports"},
      {"No gravado", "Not taxed"},
      {"Por cuenta de", "On behalf of"},
      {"Neto IVA tasa mínima %s", "Net at minimum rate %s"},
      {"Neto IVA tasa básica %s", "Net at basic rate %s"},
      {"IVA tasa mínima %s", "VAT at minimum rate %s"},
      {"IVA tasa básica %s", "VAT at basic rate %s"},
      {"Monto no facturable %s", "Non-billable amount %s"},
      {"Total a pagar %s", "Amount due %s"},
      {"ADENDA", "ADDENDUM"},
      {"ADENDA (continuación)", "ADDENDUM (continued)"},
      {"Continúa en la página siguiente.", "Continued on the next page."},
      {"Fecha emisor", "e-invoicing since"},
      {"Puede verificar comprobante en", "you can verify this document there"},
      {"I.V.A. al día", "VAT up to date"},
      {"Código de seguridad", "security code"},
  };
}

// True for the empty text as well; dayMonthYear calls it only on slices of fixed width.
bool allDigits(std::string_view s) {
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

}  // namespace

// Built once on first call; the tables live until the program ends, which the pointer held by each
// wording relies on.
const std::map<std::string, translationTable, std::less<>>& translations() {
  static const std::map<std::string, translationTable, std::less<>> table = {{"en", english()}};
  return table;
}

// No table or no entry both give an empty view, which the callers read as "no translation". The
// view points into the static table, so it outlives the call.
std::string_view wording::lookup(std::string_view spanish) const {
  if (!other) return {};
  auto it = other->find(spanish);
  return it == other->end() ? std::string_view() : std::string_view(it->second);
}

std::string wording::both(std::string_view spanish) const {
  std::string out(spanish);
  std::string_view t = lookup(spanish);
  if (!t.empty()) out.append(" / ").append(t);
  return out;
}

std::string wording::gloss(std::string_view legend, std::string_view key) const {
  std::string out(legend);
  std::string_view t = lookup(key);
  if (!t.empty()) out.append(" (").append(t).append(")");
  return out;
}

// The match is exact and case-sensitive: "EN" or "es" give Spanish alone.
wording wordingOf(std::string_view language) {
  const auto& all = translations();
  auto it = all.find(language);
  return wording{it == all.end() ? nullptr : &it->second};
}

// Example "1234567.5" with 2: the normalized scale is 1, raised to 2, giving "1234567.50"; a dot
// goes before each digit with a multiple of three digits after it in the whole part (indexes 1 and
// 4), so "1.234.567", then ",50".
std::string number(std::string_view text, int minDecimals) {
  if (text.empty()) return {};
  auto parsed = base::Decimal::Parse(text);
  if (!parsed) return std::string(text);
  // Normalized drops trailing zeros, so "2.000" with 0 keeps no decimals and prints "2".
  const int decimals = std::max<int>(parsed->Normalized().scale(), minDecimals);
  std::string fixed = parsed->StringFixed(decimals);

  std::string_view digits = fixed;
  std::string out;
  // The sign is taken off first so the grouping counts digits only: "-1234.567" gives
  // "-1.234,567".
  if (digits.starts_with('-')) {
    out.push_back('-');
    digits.remove_prefix(1);
  }
  const size_t point = digits.find('.');
  std::string_view whole = digits.substr(0, point);
  for (size_t i = 0; i < whole.size(); ++i) {
    if (i > 0 && (whole.size() - i) % 3 == 0) out.push_back('.');
    out.push_back(whole[i]);
  }
  // With zero decimals the fixed text has no point, so no comma is written.
  if (point != std::string_view::npos) out.append(",").append(digits.substr(point + 1));
  return out;
}

// Trailing zeros past the second decimal go: "-1234.5670" prints "-1.234,567".
std::string Amount(const base::Decimal& amount) { return number(amount.String(), 2); }

// The point stays a point here, unlike number; as the tests show, "22.00" prints "22%".
std::string percent(std::string_view rate) {
  auto parsed = base::Decimal::Parse(rate);
  if (!parsed) return std::string(rate);
  return parsed->String() + "%";
}

// Only a well-formed "AAAA-MM-DD" naming a real day is turned around; a wrong length, separator,
// non-digit, month or day returns the input unchanged.
std::string dayMonthYear(std::string_view date) {
  if (date.size() != 10 || date[4] != '-' || date[7] != '-') return std::string(date);
  std::string_view y = date.substr(0, 4), m = date.substr(5, 2), d = date.substr(8, 2);
  if (!allDigits(y) || !allDigits(m) || !allDigits(d)) return std::string(date);
  const int year = std::stoi(std::string(y)), month = std::stoi(std::string(m)),
            day = std::stoi(std::string(d));
  static constexpr int monthDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (month < 1 || month > 12) return std::string(date);
  // Gregorian leap rule: 2024 allows 29 February, 2025 does not, 1900 does not and 2000 does.
  const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  const int last = monthDays[month - 1] + (month == 2 && leap ? 1 : 0);
  if (day < 1 || day > last) return std::string(date);
  std::string out;
  // Built from the original slices, so leading zeros stay: "2025-03-01" gives "01/03/2025".
  out.append(d).append("/").append(m).append("/").append(y);
  return out;
}

}  // namespace tesk::printout
