// The three sheets of the workbook: the month's sums, the CFE issued and
// the CFE received.
#include <algorithm>

#include "internal/base/format.hpp"
#include "internal/monthly/internal.hpp"

namespace tesk::monthly {
namespace {

// There are 26 columns: the six opening ones, the 18 of lineColumns and the two status columns;
// columns 1 (type name) and 4 (counterpart name) are wider.
std::vector<int> columnWidths() {
  std::vector<int> widths(26, 15);
  widths[1] = 28;
  widths[4] = 36;
  return widths;
}

// The titles are in the column order that lineStart, lineAmounts and detailSheet's two text cells
// fill, so headers and cells line up only by position.
row headerRow(const std::vector<std::string_view>& first, std::string_view status_title,
              std::string_view effect_title) {
  row out;
  for (std::string_view t : first) out.push_back(bold(std::string(t)));
  for (std::string_view t : lineColumns) out.push_back(bold(std::string(t)));
  out.push_back(bold(std::string(status_title)));
  out.push_back(bold(std::string(effect_title)));
  return out;
}

void lineStart(row& out, const Line& l) {
  out.push_back(day(l.issue_date));
  out.push_back(text(l.name));
  out.push_back(text(l.series));
  out.push_back(integer(l.number));
  out.push_back(text(l.counterpart.name));
  out.push_back(text(l.counterpart.document));
}

// The seven amounts that have a column (other rates have none).
void sevenAmounts(row& out, const Amounts& a) {
  // The order matches the Exento to Total titles of lineColumns; net_other and vat_other get no
  // cell.
  for (const base::Decimal* d :
       {&a.exempt, &a.export_amount, &a.net_minimum, &a.net_basic, &a.vat_minimum, &a.vat_basic, &a.total}) {
    out.push_back(money(*d));
  }
}

void lineAmounts(row& out, const Line& l) {
  out.push_back(text(l.currency));
  // A peso line leaves the rate cell empty instead of showing its forced 1, but still pushes a
  // cell so later columns keep their place.
  out.push_back(l.currency != "UYU" ? rate(l.exchange_rate) : cell{});
  sevenAmounts(out, l.amounts);
  out.push_back(money(l.payable));
  out.push_back(money(l.payable_pesos));
  sevenAmounts(out, l.pesos);
}

// A detail sheet: the bold title row, then one row per line in the order
// of sortLines, made as the sheet is written; the lines must outlive it.
sheet detailSheet(std::string name, const std::vector<std::string_view>& first, std::string_view status_title,
                  std::string_view effect_title, std::vector<const Line*> lines, bool issued) {
  // The sort is stable, so lines that lineBefore finds equal keep the order joined gave them, such
  // as counted before collections before rejected.
  std::stable_sort(lines.begin(), lines.end(), [](const Line* a, const Line* b) { return lineBefore(*a, *b); });
  sheet s{std::move(name), columnWidths(), true, {headerRow(first, status_title, effect_title)}};
  s.more_rows = lines.size();
  // Each row is built from its pointer only when the sheet asks for row i, so the lines are never
  // copied into the sheet.
  s.more_row = [lines = std::move(lines), issued](size_t i, row& r) {
    const Line& l = *lines[i];
    lineStart(r, l);
    lineAmounts(r, l);
    // Only the issued sheet passes DGI's verdict; received lines pass an empty one.
    r.push_back(text(statusText(l.status, issued ? l.verdict : "")));
    r.push_back(text(effectText(l)));
  };
  return s;
}

// The pointers go into each list in turn; the vectors must not grow or be destroyed while the
// sheet still makes rows.
std::vector<const Line*> joined(std::initializer_list<const std::vector<Line>*> lists) {
  std::vector<const Line*> out;
  for (const auto* list : lists) {
    for (const Line& l : *list) out.push_back(&l);
  }
  return out;
}

}  // namespace

// These are the titles of the 18 cells lineAmounts writes after lineStart's six; changing one
// without the other shifts every column.
const std::array<std::string_view, 18> lineColumns = {
    "Moneda",          "Tipo de cambio",    "Exento",           "Exportación",
    "Neto tasa mínima", "Neto tasa básica", "IVA tasa mínima",  "IVA tasa básica",
    "Total",           "A pagar",           "A pagar $",        "Suma exento $",
    "Suma exportación $", "Suma neto tasa mínima $", "Suma neto tasa básica $", "Suma IVA tasa mínima $",
    "Suma IVA tasa básica $", "Suma total $",
};

// Exempt and export get two-cell rows, the taxed rates three (name, net, VAT); "Otra tasa" appears
// only when its net or VAT is nonzero.
std::vector<row> rateRows(const Amounts& a) {
  std::vector<row> rows;
  rows.push_back({text("Exento o no gravado"), money(a.exempt)});
  rows.push_back({text("Exportación"), money(a.export_amount)});
  rows.push_back({text("Tasa mínima (10%)"), money(a.net_minimum), money(a.vat_minimum)});
  rows.push_back({text("Tasa básica (22%)"), money(a.net_basic), money(a.vat_basic)});
  if (!a.net_other.IsZero() || !a.vat_other.IsZero()) {
    rows.push_back({text("Otra tasa"), money(a.net_other), money(a.vat_other)});
  }
  // IVA total goes in the IVA column, with an empty Neto cell before it.
  rows.push_back({bold("IVA total"), cell{}, money(a.VAT())});
  rows.push_back({bold("Total"), money(a.total)});
  return rows;
}

sheet summarySheet(const Summary& summary, const Heading& heading) {
  sheet s{"Resumen", {44, 18, 18}, false, {}};
  auto& rows = s.rows;
  // Moves a sub-list's rows onto the sheet one by one.
  auto append = [&](std::vector<row> more) {
    for (row& r : more) rows.push_back(std::move(r));
  };
  rows.push_back({bold("Emisor"), text(heading.name)});
  rows.push_back({bold("RUC"), text(heading.ruc)});
  rows.push_back({bold("Mes"), text(MonthName(summary.month))});
  // A testing ledger is marked on the sheet itself, since its sums have no fiscal value.
  if (heading.testing) {
    rows.push_back({bold("PRUEBA"), text("Ambiente de prueba de DGI (Testing): sin valor fiscal")});
  }
  rows.emplace_back();
  rows.push_back({bold("Ventas, en pesos"), bold("Neto"), bold("IVA")});
  append(rateRows(summary.sales));
  rows.emplace_back();
  rows.push_back({bold("Comprobantes que cuentan"), bold("Cantidad"), bold("Total en pesos")});
  for (const TypeCount& t : summary.types) rows.push_back({text(t.name), integer(t.count), money(t.pesos.total)});
  rows.emplace_back();
  rows.push_back({text("Las notas de crédito restan y las de débito suman.")});
  rows.push_back({text("Lo que está en otra moneda va en pesos con el tipo de cambio de cada comprobante.")});
  rows.push_back({text("En las otras hojas, las columnas «Suma … $» son lo que cada comprobante suma al mes, en "
                       "pesos: negativas en las notas de crédito y en cero en lo que no cuenta.")});
  // Collections and rejected CFE are only counted here; their lines are on the Comprobantes sheet.
  rows.push_back({text(base::Format("Cobranzas, que no llevan IVA y no están sumadas: %d. Rechazados por DGI, que "
                                    "no valen: %d.",
                                    summary.collections.size(), summary.rejected.size()))});
  // Purchases appear only when the summary was built with them.
  if (summary.purchases) {
    rows.emplace_back();
    rows.push_back({bold("Compras recibidas por intercambio, en pesos"), bold("Neto"), bold("IVA")});
    append(rateRows(summary.purchases->totals));
    rows.push_back({text("Es una ayuda parcial: solo los comprobantes recibidos por intercambio; no incluye "
                         "compras en papel ni las anteriores al corte.")});
  }
  if (!summary.warnings.empty()) {
    rows.emplace_back();
    rows.push_back({bold("Atención")});
    // Each warning shows as its Spanish notice, one per row, in the order the summary holds them.
    for (const Warning& w : summary.warnings) rows.push_back({text(w.notice)});
  }
  return s;
}

// Counted lines, collections and rejected ones are merged into one sorted list; a summary built
// without keeping counted lines shows only the last two.
sheet issuedSheet(const Summary& summary) {
  return detailSheet("Comprobantes", {"Fecha", "Tipo", "Serie", "Número", "Receptor", "Documento del receptor"}, "DGI",
                     "En el IVA", joined({&summary.counted, &summary.collections, &summary.rejected}), true);
}

// Merges the counted and excluded received lines; their status comes from the emisor's answer, so
// no verdict is passed.
sheet purchasesSheet(const Purchases& purchases) {
  return detailSheet("Compras recibidas", {"Fecha", "Tipo", "Serie", "Número", "Proveedor", "RUT del proveedor"},
                     "Respuesta del emisor", "En las compras", joined({&purchases.counted, &purchases.excluded}),
                     false);
}

// Maps a status to Spanish, and an unknown status is shown as is; the verdict appears only for
// "accepted", so "accepted" with "AE" gives "Aceptado (AE)".
std::string statusText(std::string_view status, std::string_view verdict) {
  if (status == "accepted") return base::Format("Aceptado (%s)", verdict);
  if (status == "awaiting") return "Sin respuesta todavía";
  if (status == "rejected") return "Rechazado (BE)";
  if (status == "reported") return "Solo en el reporte diario";
  if (status == "purchase_accepted") return "Aceptado";
  if (status == "purchase_rejected") return "Rechazado";
  if (status == "purchase_unanswered") return "Sin responder";
  return std::string(status);
}

// A counted effect wins; for effect "none" the reason is picked in this order: DGI rejection,
// emisor rejection, collection, then a type outside the ones summed.
std::string effectText(const Line& line) {
  if (line.effect == "adds") return "Suma";
  if (line.effect == "subtracts") return "Resta";
  if (line.status == "rejected") return "No: rechazado por DGI";
  if (line.status == "purchase_rejected") return "No: rechazado por el emisor";
  if (line.collection) return "No: cobranza, sin IVA";
  return "No: no es una venta con IVA";
}

}  // namespace tesk::monthly
