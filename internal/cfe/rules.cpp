/*
 * Judges which parts of a sale each CFE type admits. Most checks read doc.type, return early for a
 * type that is not Supported, branch on type families (export, remito, on behalf, boleta) and file
 * problems through the Collector. They often stop after the first problem of a block, so one
 * mistake does not spread into several messages. checkTypeFields calls checkExport and
 * checkShipment at its end. Constant tables hold the currency codes and the VAT indicators of each
 * family, and indicators picks a table by type code.
 */
#include "internal/cfe/rules.hpp"

#include <algorithm>
#include <array>

#include "internal/base/text.hpp"
#include "internal/cfe/checks.hpp"
#include "internal/cfe/codes.hpp"

namespace tesk::cfe {

namespace {

// Sorted, for binary search.
constexpr std::array<std::string_view, 191> kCurrencies = {
    "AED", "AFN", "ALL", "AMD", "ANG", "AOA", "ARS", "AUD", "AWG", "AZM", "AZN", "BAM", "BBD", "BDT", "BGN",
    "BHD", "BIF", "BMD", "BND", "BOB", "BOV", "BRL", "BSD", "BTN", "BWP", "BYN", "BYR", "BZD", "CAD", "CDF",
    "CHE", "CHF", "CHW", "CLF", "CLP", "CNY", "COP", "COU", "CRC", "CSD", "CUC", "CUP", "CVE", "CYP", "CZK",
    "DJF", "DKK", "DOP", "DZD", "EEK", "EGP", "ERN", "ETB", "EUR", "FJD", "FKP", "GBP", "GEL", "GHS", "GIP",
    "GMD", "GNF", "GTQ", "GYD", "HKD", "HNL", "HRK", "HTG", "HUF", "IDR", "ILS", "INR", "IQD", "IRR", "ISK",
    "JMD", "JOD", "JPY", "KES", "KGS", "KHR", "KMF", "KPW", "KRW", "KWD", "KYD", "KZT", "LAK", "LBP", "LKR",
    "LRD", "LSL", "LTL", "LVL", "LYD", "MAD", "MDL", "MGA", "MKD", "MMK", "MNT", "MOP", "MRO", "MRU", "MTL",
    "MUR", "MVR", "MWK", "MXN", "MXV", "MYR", "MZN", "NAD", "NGN", "NIO", "NOK", "NPR", "NZD", "OMR", "PAB",
    "PEN", "PGK", "PHP", "PKR", "PLN", "PYG", "QAR", "RON", "RSD", "RUB", "RWF", "SAR", "SBD", "SCR", "SDG",
    "SEK", "SGD", "SHP", "SKK", "SLL", "SOS", "SRD", "SSP", "STD", "STN", "SYP", "SZL", "THB", "TJS", "TMT",
    "TND", "TOP", "TRY", "TTD", "TWD", "TZS", "UAH", "UGX", "USD", "UYI", "UYR", "UYU", "UZS", "VEF", "VES",
    "VND", "VUV", "WST", "XAF", "XAG", "XAU", "XBA", "XBB", "XBC", "XBD", "XCD", "XDR", "XFO", "XFU", "XOF",
    "XPD", "XPF", "XPT", "XSU", "XTS", "XUA", "YER", "ZAR", "ZMK", "ZMW", "ZWL",
};
// Keeps KnownCurrency's binary search correct: a code inserted out of order stops compilation
// instead of silently missing matches.
static_assert(std::is_sorted(kCurrencies.begin(), kCurrencies.end()));

constexpr std::array<std::string_view, 6> kSaleIndicators = {
    "exempt", "minimum", "basic", "export", "non_billable", "non_billable_negative"};
constexpr std::array<std::string_view, 4> kExportIndicators = {"export", "free", "non_billable",
                                                               "non_billable_negative"};
constexpr std::array<std::string_view, 3> kRemitoExportIndicators = {"", "free", "reduce"};
constexpr std::array<std::string_view, 5> kOnBehalfIndicators = {"exempt", "minimum", "basic", "non_billable",
                                                                 "non_billable_negative"};
constexpr std::array<std::string_view, 7> kBoletaIndicators = {
    "free",           "non_billable", "non_billable_negative", "non_taxpayer",
    "small_taxpayer", "imeba",        "foreign_currency"};
constexpr std::array<std::string_view, 2> kRemitoIndicators = {"", "reduce"};
constexpr std::array<std::string_view, 2> kResguardoIndicators = {"", "annul"};

constexpr size_t kMaxPartyName = 150;

// Both bounds are inclusive: InRange(t, 121, 124) holds for 121 and for 124.
bool InRange(Type t, int from, int to) { return t.code() >= from && t.code() <= to; }

// Types on which the sale states no VAT at all.
bool CarriesNoVAT(Type t) { return InRange(t, 121, 124) || t.IsBoleta() || t == ERemito || t == EResguardo; }

// Wraps one name in the one-element array that checkText takes, with a limit of kMaxPartyName
// characters. It is shared by the shipment owner and the principal.
void CheckPartyName(std::string_view field, std::string_view name, Collector& add) {
  const TextField f[] = {{std::string(field), name, kMaxPartyName}};
  checkText(f, true, add);
}

}  // namespace

// Compares whole string_views exactly and by case, so "usd", "US" and "XXX" are not found.
bool KnownCurrency(std::string_view code) {
  return std::binary_search(kCurrencies.begin(), kCurrencies.end(), code);
}

std::string checkExchangeRate(const base::Decimal& rate) {
  // The order matters: the sign comes first, then the upper bound, then decimals. So 9999.9991
  // reports the bound rather than its fourth decimal. Decimals are counted by value, so 40.1230
  // passes.
  if (rate.Sign() <= 0) return "must be more than zero";
  if (rate > maxExchangeRate) return "must be at most 9999.999";
  if (rate.ChangesWhenRounded(3)) return "has more than 3 decimals";
  return "";
}

std::span<const std::string_view> indicators(Type t) {
  // Ranges are tested in order. Any code outside all of them, unsupported ones included, falls
  // through to the sale indicators.
  int c = t.code();
  if (c >= 121 && c <= 123) return kExportIndicators;
  if (c == 124) return kRemitoExportIndicators;
  if ((c >= 131 && c <= 133) || (c >= 141 && c <= 143)) return kOnBehalfIndicators;
  if (c >= 151 && c <= 153) return kBoletaIndicators;
  if (c == 181) return kRemitoIndicators;
  if (c == 182) return kResguardoIndicators;
  return kSaleIndicators;
}

void checkTypeFields(const Document& doc, Collector& add) {
  const Type t = doc.type;
  if (!t.Supported()) return;
  // These three types have no payment section. Each non-empty field among the three gets its own
  // problem.
  if (t == ERemitoExport || t == ERemito || t == EResguardo) {
    if (!doc.payment.empty()) {
      add.Add("payment", "%s has no form of payment (FmaPago); leave it empty", t);
    }
    if (!doc.due_date.empty()) add.Add("due_date", "%s has no due date; leave it empty", t);
    if (!doc.payment_methods.empty()) {
      add.Add("payment_methods", "%s has no payment methods (zona E)", t);
    }
  }
  // A currency, a non-zero rate or both yield a single problem under "currency".
  if (t == ERemito && (!doc.currency.empty() || !doc.exchange_rate.IsZero())) {
    add.Add("currency", "an e-Remito has no amounts, so no currency nor exchange rate; leave them empty");
  }
  if (doc.prices_include_vat && CarriesNoVAT(t)) {
    add.Add("prices_include_vat", "%s carries no VAT: leave it false", t);
  }
  // Runs even after problems above, so one call reports every type-field problem together with the
  // export and shipment ones.
  checkExport(doc, add);
  checkShipment(doc, add);
}

void checkExport(const Document& doc, Collector& add) {
  const Type t = doc.type;
  if (!t.Supported()) return;
  // On a non-export type, the presence of terms is the only problem; their contents are not
  // judged.
  if (!t.IsExport()) {
    if (doc.export_terms) {
      add.Add("export",
              "goes only on the export types, 121 to 124; an export of services on an e-Ticket or "
              "e-Factura uses items with vat export");
    }
    return;
  }
  // Without terms there is nothing further to check, so this returns after one problem.
  if (!doc.export_terms) {
    add.Add("export", "%s needs the export data: clause, mode and transport", t);
    return;
  }
  const ExportTerms& e = *doc.export_terms;
  if (e.clause.empty()) {
    // An e-Remito de Exportación may leave the clause empty; every other export type needs one.
    if (t != ERemitoExport) {
      add.Add("export.clause", "is required on %s: the Incoterm, such as FOB or CIF, or N/A", t);
    }
  } else if (!matches(clausePattern(), e.clause)) {
    add.Add("export.clause", "%q must be an Incoterm of 1 to 3 letters, such as FOB or CIF, or N/A",
            e.clause);
  }
  // A mode that is given must be known. An empty mode is refused only on 121 and 124, so the notes
  // of 121 may leave it out.
  if (!e.mode.empty() && !codeOf(saleModeCodes, e.mode)) {
    add.Add("export.mode",
            "must be goods, consignment, revisable_price, exclave, services, principal or other, got %q",
            e.mode);
  } else if (e.mode.empty() && (t == EFacturaExport || t == ERemitoExport)) {
    add.Add("export.mode", "is required on %s: goods for an export of goods, services for one of services",
            t);
  }
  // Unlike mode, transport has no empty case: every value goes through codeOf.
  if (!codeOf(transportCodes, e.transport)) {
    add.Add("export.transport", "must be sea, air, land, other or none, got %q", e.transport);
  }
}

void checkShipment(const Document& doc, Collector& add) {
  const Type t = doc.type;
  if (!t.IsRemito()) {
    // A non-remito carrying a shipment gets one problem, and nothing inside the shipment is
    // checked.
    if (doc.shipment) add.Add("shipment", "goes only on a remito, 124 or 181");
    return;
  }
  if (!doc.shipment) {
    add.Add("shipment", "%s needs the shipment: its kind, sale or internal", t);
    return;
  }
  const Shipment& s = *doc.shipment;
  if (!codeOf(shipmentCodes, s.kind)) add.Add("shipment.kind", "must be sale or internal, got %q", s.kind);
  // The owner is optional; without one, the shipment needs only a known kind.
  if (!s.owner) return;
  const Owner& o = *s.owner;
  // A NIE owner gets this problem instead of checkIdentity, and the name below is still checked.
  if (o.doc_type == "nie") {
    add.Add("shipment.owner.doc_type",
            "the owner of the goods is identified by rut, ci, other, passport, dni or nife, not a NIE");
  } else {
    checkIdentity("shipment.owner", o.doc_type, o.country, o.document, add);
  }
  CheckPartyName("shipment.owner.name", o.name, add);
}

void checkPrincipal(const Document& doc, const Issuer& issuer, Collector& add) {
  const Type t = doc.type;
  if (!t.Supported()) return;
  const bool on_behalf = t.OnBehalf();
  // A boleta acts on behalf only with foreign_currency_resale set. Without a principal it gets no
  // problem, since only on_behalf types require one.
  const bool boleta_on_behalf = t.IsBoleta() && doc.foreign_currency_resale;
  if (!doc.principal) {
    if (on_behalf) {
      add.Add("principal",
              "%s names the principal on whose behalf it sells (Complemento Fiscal): doc_type, "
              "document and name",
              t);
    }
    return;
  }
  // A principal on any other type gets a single problem, worded for the boleta or for the rest,
  // and its fields go unchecked.
  if (!on_behalf && !boleta_on_behalf) {
    if (t.IsBoleta()) {
      add.Add("principal",
              "an e-Boleta de entrada names a principal only when it buys foreign currency for resale "
              "on behalf of another (foreign_currency_resale)");
    } else {
      add.Add("principal",
              "goes only on the sales on behalf of others, 131 to 143, and on an e-Boleta de entrada of "
              "foreign currency bought on behalf of another");
    }
    return;
  }
  const Principal& p = *doc.principal;
  // A boleta bought on behalf admits only nie, rut or nife. When one of those is given, or the
  // type sells on behalf, the identity goes to checkIdentity.
  if (boleta_on_behalf && p.doc_type != "nie" && p.doc_type != "rut" && p.doc_type != "nife") {
    add.Add("principal.doc_type",
            "a principal of a purchase of foreign currency is identified by nie, rut or nife, got %q",
            p.doc_type);
  } else {
    checkIdentity("principal", p.doc_type, p.country, p.document, add);
  }
  // Plain string equality, so it matches only a document written exactly as issuer.ruc.
  if (p.doc_type == "rut" && p.document == issuer.ruc) {
    add.Add("principal.document", "is the emisor's own RUC: the principal is someone else");
  }
  CheckPartyName("principal.name", p.name, add);
  // So a boleta bought on behalf that sets the certificate is refused here, while its other fields
  // may still pass.
  if (p.no_vat_certificate && !on_behalf) {
    add.Add("principal.no_vat_certificate", "goes only on the sales on behalf of others, 131 to 143");
  }
}

void checkBoleta(const Document& doc, Collector& add) {
  const Type t = doc.type;
  if (!t.IsBoleta()) {
    // A non-boleta that is not Supported gets no problem for the flag.
    if (t.Supported() && doc.foreign_currency_resale) {
      add.Add("foreign_currency_resale", "goes only on an e-Boleta de entrada and its notes, 151 to 153");
    }
    return;
  }
  // On an e-Boleta de entrada the receiver is the seller.
  const bool seller_has_ruc = doc.receiver && doc.receiver->doc_type == "rut";
  // Each line gets at most one problem: the two seller checks continue past the resale rules.
  for (size_t i = 0; i < doc.items.size(); ++i) {
    const std::string& vat = doc.items[i].vat;
    const std::string field = base::Format("items[%d].vat", i);
    if (vat == "non_taxpayer" && seller_has_ruc) {
      add.Add(field,
              "non_taxpayer is a line sold by someone without a RUC, and the receiver (the seller) has "
              "one: use small_taxpayer or imeba");
      continue;
    }
    // Needs a receiver. With no receiver, small_taxpayer and imeba lines pass, and so does
    // non_taxpayer.
    if ((vat == "small_taxpayer" || vat == "imeba") && doc.receiver && !seller_has_ruc) {
      add.Add(field, "%s is a line sold by a taxpayer, whom the receiver (the seller) identifies by rut",
              vat);
      continue;
    }
    if (doc.foreign_currency_resale) {
      if (vat != "foreign_currency") {
        add.Add(field, "a purchase of foreign currency for resale has only foreign_currency lines, got %q",
                vat);
      }
    } else if (vat == "foreign_currency") {
      add.Add(field,
              "foreign_currency goes with foreign_currency_resale: the purchase of foreign currency for "
              "resale against pesos");
    }
  }
  // An empty currency is accepted, just like UYU.
  if (doc.foreign_currency_resale && !doc.currency.empty() && doc.currency != "UYU") {
    add.Add("currency", "a purchase of foreign currency for resale is paid in pesos: the boleta is in UYU");
  }
}

void checkLanguage(const Language& language, Collector& add) {
  // Empty passes before the search; the search itself is exact, so "EN" fails.
  if (language.empty()) return;
  if (std::find(Languages.begin(), Languages.end(), language) != Languages.end()) return;
  // Joins Languages with " or " for the message; with its single entry the list reads just "en".
  std::string list;
  for (size_t i = 0; i < Languages.size(); ++i) {
    if (i > 0) list += " or ";
    list += Languages[i];
  }
  add.Add("language",
          "%q is not a language the CFE can also be printed in: use %s, or leave it out for Spanish only",
          language, list);
}

}  // namespace tesk::cfe
