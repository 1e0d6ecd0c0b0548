// The item rows of a printed CFE (one row per Item, its cells in the
// columns of the type) and the total lines that close the trailer.
#include <algorithm>
#include <string>
#include <vector>

#include "internal/printout/internal.hpp"

namespace tesk::printout {
namespace {

// The printed word of a VAT indicator; "" for none or an unknown one.
std::string_view vatWord(std::string_view indicator) {
  static constexpr std::pair<std::string_view, std::string_view> words[] = {
      {"exempt", "Exento"},
      {"minimum", "Mínimo"},
      {"basic", "Básico"},
      {"export", "Export."},
      {"free", "Gratuito"},
      {"non_billable", "No fact."},
      {"non_billable_negative", "No fact."},
      {"reduce", "Rebaja"},
      {"annul", "Anula"},
      {"non_taxpayer", "No contrib."},
      {"small_taxpayer", "IVA mín."},
      {"imeba", "IMEBA"},
      {"foreign_currency", "M/E"},
  };
  for (const auto& [name, word] : words) {
    if (name == indicator) return word;
  }
  return {};
}

// "-" for the indicators whose amounts subtract, else "".
std::string sign(const cfe::XMLItem& item) {
  const std::string vat = item.VAT();
  return vat == "non_billable_negative" || vat == "reduce" || vat == "annul" ? "-" : "";
}

}  // namespace

itemRow layoutItem(const document& doc, const cfe::XMLItem& item) {
  itemRow row;
  const std::string minus = sign(item);
  if (doc.cfeType == cfe::EResguardo) {
    row.cells.resize(4);
    for (const auto& r : item.retentions) {
      row.cells[0].push_back(r.code);
      row.cells[1].push_back(percent(r.rate));
      row.cells[2].push_back(number(r.base_amount, 2));
      row.cells[3].push_back(minus + number(r.amount, 2));
    }
  } else {
    std::string quantity = number(item.quantity, 0);
    if (!item.unit.empty() && item.unit != "N/A") quantity += " " + item.unit;
    const double width = descriptionWidth(columnsOf(doc));
    std::vector<std::string> description = wrap(item.name, 9, width, false);
    if (!item.description.empty()) {
      for (auto& l : wrap(item.description, 9, width, false)) description.push_back(std::move(l));
    }
    if (doc.cfeType == cfe::ERemito) {
      row.cells = {{minus + quantity}, std::move(description)};
    } else {
      const std::string amount = item.amount.empty() ? std::string() : minus + number(item.amount, 2);
      row.cells = {{quantity},
                   std::move(description),
                   {doc.words.both(vatWord(item.VAT()))},
                   {number(item.unit_price, 2)},
                   {number(item.discount, 2)},
                   {amount}};
    }
  }
  size_t most = 1;
  for (const auto& c : row.cells) most = std::max(most, c.size());
  row.height = static_cast<double>(most) * 4.2 + 1;
  return row;
}

void itemRow::draw(page& p, double top, const std::vector<column>& columns) const {
  const double first = top + 3.2;
  for (size_t i = 0; i < columns.size() && i < cells.size(); ++i) {
    for (size_t k = 0; k < cells[i].size(); ++k) {
      const std::string& s = cells[i][k];
      if (s.empty()) continue;
      const double y = first + 4.2 * static_cast<double>(k);
      if (columns[i].alignRight) {
        p.textRight(columns[i].x, y, 9, false, s);
      } else {
        p.text(columns[i].x, y, 9, false, s);
      }
    }
  }
}

std::vector<totalLine> totalLines(const document& doc) {
  const wording& w = doc.words;
  const auto& t = doc.totals();
  std::vector<totalLine> out;
  auto add = [&](std::string label, const std::string& amount, bool bold) {
    if (!amount.empty()) out.push_back({std::move(label), number(amount, 2), bold});
  };
  if (doc.cfeType == cfe::ERemito) return out;
  if (doc.cfeType == cfe::EResguardo) {
    for (const auto& r : t.retentions) add(w.bothf("Código %s", r.code), r.amount, false);
    add(w.bothf("Créditos fiscales %s", t.currency), t.fiscal_credit, false);
    add(w.bothf("Total retenido/percibido %s", t.currency), t.retained, true);
    return out;
  }
  add(w.both(doc.cfeType.IsBoleta() ? "No gravado" : "Exento"), t.exempt, false);
  add(w.both("Exportación y asimiladas"), t.export_amount, false);
  add(w.bothf("Neto IVA tasa mínima %s", percent(t.rate_minimum)), t.net_minimum, false);
  add(w.bothf("Neto IVA tasa básica %s", percent(t.rate_basic)), t.net_basic, false);
  add(w.bothf("IVA tasa mínima %s", percent(t.rate_minimum)), t.vat_minimum, false);
  add(w.bothf("IVA tasa básica %s", percent(t.rate_basic)), t.vat_basic, false);
  add(w.bothf("Total %s", t.currency), t.total, true);
  add(w.bothf("Monto no facturable %s", t.currency), t.non_billable, false);
  if (t.payable != t.total) add(w.bothf("Total a pagar %s", t.currency), t.payable, true);
  return out;
}

}  // namespace tesk::printout
