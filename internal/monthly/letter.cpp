/*
 * Builds the accountant's monthly mail from a Summary and a Letter. Subject joins an optional
 * testing prefix, a preliminary or final wording, the month and the emisor's name. Text writes the
 * body in a fixed order: greeting, testing and preliminary notes, sales by rate with per-type
 * tallies, sales warnings, collections, optional purchases with their warnings, what is attached,
 * and a closing line. The small helpers pesos, amount, counterpart, shortDay, portal and
 * writeRates format the pieces, and notices picks from summary.warnings the ones that belong to
 * each block.
 */
#include "internal/monthly/letter.hpp"

#include <set>

#include "internal/base/format.hpp"
#include "internal/base/text.hpp"
#include "internal/monthly/internal.hpp"
#include "internal/printout/wording.hpp"

namespace tesk::monthly {
namespace {

// What the mail says of the PDFs' size limit, in MB.
constexpr int kAttachmentMB = 10;

// Writes one "Atención:" paragraph per matching warning, in the order of summary.warnings. With
// purchases true it takes kinds beginning "purchases_"; otherwise only "awaiting" and "rejected".
// A warning of any other kind is written by neither call.
void notices(std::string& out, const Summary& summary, bool purchases) {
  for (const Warning& w : summary.warnings) {
    const bool of_purchases = w.kind.starts_with("purchases_");
    if (purchases ? of_purchases : (w.kind == "awaiting" || w.kind == "rejected")) {
      out += base::Format("Atención: %s\n\n", w.notice);
    }
  }
}

}  // namespace

// printout::Amount gives the printed form with dot thousands and a decimal comma, and keeps
// decimals beyond two, as in "$ 1.234.567,891".
std::string pesos(const base::Decimal& d) { return "$ " + printout::Amount(d); }

std::string amount(std::string_view currency, const base::Decimal& value) {
  if (currency == "UYU") return pesos(value);
  return base::Format("%s %s", currency, printout::Amount(value));
}

std::string counterpart(const Line& line) {
  if (!line.counterpart.name.empty()) return line.counterpart.name;
  if (!line.counterpart.document.empty()) return line.counterpart.document;
  return "consumidor final";
}

// Only the length is checked: any 10-character text is rearranged from positions 8, 5 and 0, so
// "2025-03-14" becomes "14/03/2025", while "2025-3-14" comes back unchanged.
std::string shortDay(std::string_view date) {
  if (date.size() != 10) return std::string(date);
  return base::Format("%s/%s/%s", date.substr(8, 2), date.substr(5, 2), date.substr(0, 4));
}

std::string portal(std::string_view address) {
  if (address.empty()) return "portal de facturación electrónica";
  return base::Format("portal de facturación electrónica (%s)", address);
}

// The exempt, minimum and basic lines are written always, even at zero. The export line is written
// only when export_amount is not zero, and the other-rate line only when its net or VAT is not
// zero. "%%" gives a literal percent sign.
void writeRates(std::string& out, const Amounts& a) {
  out += base::Format("Exento o no gravado: %s\n", pesos(a.exempt));
  if (!a.export_amount.IsZero()) out += base::Format("Exportación de servicios: %s\n", pesos(a.export_amount));
  out += base::Format("Tasa mínima (10%%): neto %s, IVA %s\n", pesos(a.net_minimum), pesos(a.vat_minimum));
  out += base::Format("Tasa básica (22%%): neto %s, IVA %s\n", pesos(a.net_basic), pesos(a.vat_basic));
  if (!a.net_other.IsZero() || !a.vat_other.IsZero()) {
    out += base::Format("Otra tasa: neto %s, IVA %s\n", pesos(a.net_other), pesos(a.vat_other));
  }
  out += base::Format("IVA total: %s\n", pesos(a.VAT()));
  out += base::Format("Total: %s\n", pesos(a.total));
}

std::string Subject(const Summary& summary, const Letter& letter) {
  std::string out = letter.heading.testing ? "PRUEBA (Testing): " : "";
  out += letter.preliminary ? "Resumen preliminar de " : "Resumen de ";
  out += base::Format("%s de %s", MonthName(summary.month), letter.heading.name);
  return out;
}

// The paragraphs come in a fixed order and each one ends in a blank line; the closing sentence
// ends in a single line feed.
std::string Text(const Summary& summary, const Letter& letter) {
  const Heading& h = letter.heading;
  std::string out = "Hola,\n\n";
  if (h.testing) {
    out += "PRUEBA: este resumen es del ambiente de prueba de DGI (Testing). Sus comprobantes no tienen valor "
           "fiscal.\n\n";
  }
  out += base::Format(
      "Este es el resumen de los comprobantes que emitió %s (RUC %s) en %s, por fecha de emisión, para la "
      "liquidación del IVA.\n\n",
      h.name, h.ruc, MonthName(summary.month));
  if (letter.preliminary) {
    out += "Es preliminar: DGI todavía no recibió el reporte diario del último día del mes, así que puede cambiar. "
           "El definitivo llega solo cuando DGI lo reciba.\n\n";
  }

  // The choice rests on whether any line is counted, not on the totals, so a month whose sales net
  // to zero still gets its rate block.
  if (!summary.counted.empty()) {
    out += "Ventas del mes, en pesos. Las notas de crédito restan y las de débito suman.\n\n";
    writeRates(out, summary.sales);
    out += "\nComprobantes que cuentan:\n";
    for (const TypeCount& t : summary.types) {
      out += base::Format("- %s: %d, %s\n", t.name, t.count, pesos(t.pesos.total));
    }
    out += "\n";
    // foreign picks the singular or plural sentence; with foreign 1 the text is "Hay un
    // comprobante … está".
    if (summary.foreign > 0) {
      out += base::Format("%s en otra moneda: %s en pesos con el tipo de cambio de cada uno.\n\n",
                          plural(summary.foreign, "Hay un comprobante", "Hay %d comprobantes"),
                          summary.foreign == 1 ? "está" : "están");
    }
  } else {
    out += "En el mes no hay comprobantes con IVA.\n\n";
  }
  // The sales warnings come after the sales block in either branch, so a month without counted CFE
  // can still warn of rejected ones.
  notices(out, summary, false);

  if (!summary.collections.empty()) {
    const auto n = static_cast<int64_t>(summary.collections.size());
    if (letter.collections) {
      out += base::Format("Cobranzas del mes, que no llevan IVA y no están sumadas (%d):\n", n);
      for (const Line& c : summary.collections) {
        out += base::Format("- %s del %s, de %s, %s\n", c.Label(), shortDay(c.issue_date), counterpart(c),
                            amount(c.currency, c.payable));
      }
      out += "\n";
    } else {
      // n decides the article, the two verbs and the "s" on "sumada" together; n 3 gives "Además
      // hubo 3 cobranzas, que no llevan IVA y no están sumadas."
      const bool one = n == 1;
      out += base::Format("Además hubo %s, que no %s IVA y no %s sumada%s.\n\n",
                          plural(n, "una cobranza", "%d cobranzas"), one ? "lleva" : "llevan",
                          one ? "está" : "están", one ? "" : "s");
    }
  }

  if (const auto& p = summary.purchases) {
    out += "Compras recibidas por intercambio, en pesos. Es una ayuda parcial: solo los comprobantes recibidos por "
           "intercambio; no incluye compras en papel ni las anteriores al corte.\n\n";
    if (!p->counted.empty()) {
      writeRates(out, p->totals);
      // Suppliers are counted by distinct counterpart document, so CFE from the same document
      // count once, and an empty document counts as one supplier too.
      std::set<std::string> emisores;
      for (const Line& l : p->counted) emisores.insert(l.counterpart.document);
      out += base::Format("\n%s de %s.\n\n",
                          plural(static_cast<int64_t>(p->counted.size()), "Un comprobante", "%d comprobantes"),
                          plural(static_cast<int64_t>(emisores.size()), "un proveedor", "%d proveedores"));
    } else {
      out += "En el mes no llegó ninguna por intercambio.\n\n";
    }
    notices(out, summary, true);
  }

  // "summary" attaches nothing, and "pdfs" with the PDFs kept attaches both. Every other case,
  // including an empty or unknown detail and "pdfs" with the PDFs left out, says that only the
  // spreadsheet goes.
  if (letter.detail == "summary") {
    // Nothing goes with the mail.
  } else if (letter.detail == "pdfs" && !letter.pdfs_left_out) {
    out += "Van adjuntos la planilla, con una fila por comprobante, y los PDF de los comprobantes en un zip.\n\n";
  } else {
    out += "Va adjunta la planilla, con una fila por comprobante.\n\n";
  }
  // This is independent of detail and comes after the attachment sentence.
  if (letter.no_pdfs) out += "No van PDF: en el mes no hay comprobantes emitidos.\n\n";
  if (letter.pdfs_left_out) {
    out += base::Format(
        "Los PDF de los comprobantes no van en este correo porque pasan de lo que conviene mandar por mail (%d MB). "
        "Se bajan en un zip del %s, en la pantalla del mes, con un usuario del emisor.\n\n",
        kAttachmentMB, portal(letter.portal_url));
  }
  out += base::Format(
      "Este correo lo manda el sistema de facturación electrónica de Orvalia una vez por mes, cuando DGI recibe el "
      "reporte diario del último día del mes. A quién le llega y qué lleva lo decide quien administra el emisor, en "
      "el %s.\n",
      portal(letter.portal_url));
  return out;
}

}  // namespace tesk::monthly
