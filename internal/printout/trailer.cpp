// The trailer under the item rows (principal, goods of third parties,
// export terms, shipment, references, payment methods, then the totals) and
// the adenda boxes that follow it.
#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "internal/base/format.hpp"
#include "internal/base/text.hpp"
#include "internal/printout/internal.hpp"

namespace tesk::printout {
namespace {

// Full width of the page's content.
constexpr double contentWidth = 186;

// Maps the shipment kind to its printed word; any other kind gives an empty view, which makes
// trailerSections leave out the "Traslado" section.
std::string_view shipmentWord(std::string_view kind) {
  if (kind == "sale") return "Venta";
  if (kind == "internal") return "Traslados internos";
  return {};
}

// Looks the sale mode up in the table by a linear scan; a mode not in the table gives an empty
// view, so exportLine prints no sale-mode part.
std::string_view saleModeWord(std::string_view mode) {
  static constexpr std::pair<std::string_view, std::string_view> words[] = {
      {"goods", "Régimen General, exportación de bienes"},
      {"consignment", "Consignación"},
      {"revisable_price", "Precio revisable"},
      {"exclave", "Bienes propios a exclaves aduaneros"},
      {"services", "Régimen General, exportación de servicios"},
      {"principal", "Exportación mandante"},
      {"other", "Otras transacciones"},
  };
  for (const auto& [k, w] : words) {
    if (k == mode) return w;
  }
  return {};
}

// Same rule as saleModeWord: an unknown transport gives an empty view and no transport part.
std::string_view transportWord(std::string_view transport) {
  if (transport == "sea") return "Marítimo";
  if (transport == "air") return "Aéreo";
  if (transport == "land") return "Terrestre";
  if (transport == "other") return "Otro";
  return {};
}

// Takes the lines by value and moves each one onto the end of `out`, so wrapped results join the
// list without copies.
void append(std::vector<std::string>& out, std::vector<std::string> lines) {
  for (auto& l : lines) out.push_back(std::move(l));
}

}  // namespace

// Builds up to three parts joined by "; ", each label passed through w.both. A clause that is
// blank after trimming, or "N/A", is dropped, as are an unknown mode and an unknown transport. For
// example, clause " FOB " with mode "goods" and no transport gives two parts: the trimmed clause
// "FOB", then the mode.
std::string exportLine(const document& doc) {
  const wording& w = doc.words;
  const auto& id = doc.id();
  std::vector<std::string> parts;
  const std::string_view clause = base::TrimSpace(id.sale_clause);
  if (!clause.empty() && clause != "N/A") parts.push_back(w.both("Cláusula de venta") + ": " + std::string(clause));
  if (auto mode = saleModeWord(id.SaleModeName()); !mode.empty()) {
    parts.push_back(w.both("Modalidad de venta") + ": " + w.both(mode));
  }
  if (auto via = transportWord(id.Transport()); !via.empty()) {
    parts.push_back(w.both("Vía de transporte") + ": " + w.both(via));
  }
  return base::Join(parts, "; ");
}

// Each reference becomes one text wrapped at size 9 to the content width. A global reference ("1")
// prints only its reason. Any other prints type, series-number and date, then the amount to 2
// decimals and the reason, each only when present.
std::vector<std::string> referenceLines(const document& doc) {
  const wording& w = doc.words;
  std::vector<std::string> out;
  for (const auto& r : doc.body().references) {
    std::string text;
    if (r.global == "1") {
      text = "Global: " + r.reason;
    } else {
      text = base::Format("%s %s-%s %s %s", r.Type().String(), r.series, r.number, w.both("del"),
                          dayMonthYear(r.date));
      if (!r.amount.empty()) text += ", " + w.both("por") + " " + number(r.amount, 2);
      if (!r.reason.empty()) text += ": " + r.reason;
    }
    append(out, wrap(text, 9, contentWidth, false));
  }
  return out;
}

// One wrapped entry per payment method, with its gloss and its amount to 2 decimals.
std::vector<std::string> paymentLines(const document& doc) {
  std::vector<std::string> out;
  for (const auto& m : doc.body().PaymentMethods()) {
    append(out, wrap(m.gloss + ": " + number(m.amount, 2), 9, contentWidth, false));
  }
  return out;
}

// Sections come in a fixed order: principal, goods of third parties, export, shipment, references,
// payments. A section with nothing to show is left out. The result feeds both trailerHeight and
// drawTrailer.
std::vector<trailerSection> trailerSections(const document& doc) {
  const wording& w = doc.words;
  const auto& body = doc.body();
  const auto& id = doc.id();
  std::vector<trailerSection> out;

  if (body.complement) {
    const auto& c = *body.complement;
    trailerSection s{w.both("Por cuenta de"), wrap(c.name, 9, contentWidth, false), false};
    cfe::XMLReceiver principal{.doc_type_code = c.doc_type_code, .country = c.country};
    // Codes up to 3 fill `document` and other codes fill `document_ext`, the two fields
    // receiverDocument reads.
    if (cfe::code(c.doc_type_code) <= 3) {
      principal.document = c.document;
    } else {
      principal.document_ext = c.document;
    }
    append(s.lines, wrap(receiverDocument(principal, w), 9, contentWidth, false));
    if (id.PrincipalLacksVAT()) s.lines.push_back("No IVA al día mandante");
    out.push_back(std::move(s));
  }
  if (id.third_party_goods == "1") {
    // This is the only section built with the flag true and wrapped at 12 rather than 9.
    trailerSection s{"Bienes de Terceros", wrap(id.owner_name, 12, contentWidth, false), true};
    const cfe::XMLReceiver owner{.doc_type_code = id.owner_doc_type_code,
                                 .country = id.owner_country,
                                 .document = id.owner_document,
                                 .document_ext = id.owner_document_ext};
    append(s.lines, wrap(receiverDocument(owner, w), 12, contentWidth, false));
    out.push_back(std::move(s));
  }
  if (doc.cfeType.IsExport()) {
    if (std::string line = exportLine(doc); !line.empty()) {
      out.push_back({w.both("Exportación"), wrap(line, 9, contentWidth, false), false});
    }
  }
  if (auto kind = shipmentWord(id.ShipmentKind()); !kind.empty()) {
    out.push_back({w.both("Traslado"), {w.both("Tipo de traslado") + ": " + w.both(kind)}, false});
  }
  if (auto lines = referenceLines(doc); !lines.empty()) {
    out.push_back({w.both("Referencias"), std::move(lines), false});
  }
  if (auto lines = paymentLines(doc); !lines.empty()) {
    out.push_back({w.both("Medios de pago"), std::move(lines), false});
  }
  return out;
}

// Mirrors the advances of drawTrailer. Each section adds its leading for the title and for each
// line, plus 3 mm; each total adds 5 mm. With no sections and 3 totals the height is 4 + 15 = 19
// mm.
double trailerHeight(const std::vector<trailerSection>& sections, const std::vector<totalLine>& totals) {
  double h = 4 + 5 * static_cast<double>(totals.size());
  for (const auto& s : sections) h += s.leading() * static_cast<double>(s.lines.size() + 1) + 3;
  return h;
}

void drawTrailer(page& p, double top, const std::vector<trailerSection>& sections,
                 const std::vector<totalLine>& totals, const wording& words) {
  // The rule runs across the content from 12 to 198 mm, 1 mm under `top`.
  p.line(12, 198, top + 1);
  double y = top + 6;
  for (const auto& s : sections) {
    p.text(12, y, s.size(), true, s.title);
    for (const auto& l : s.lines) {
      y += s.leading();
      if (!l.empty()) p.text(12, y, s.size(), false, l);
    }
    y += s.leading() + 3;
  }

  // Labels start at 125 mm unless a bilingual label is too wide. In that case they move left so
  // the widest label, a 4 mm gap and the widest amount end at 198. For example, with an 80 mm
  // label and a 20 mm amount, 198 − 20 − 4 − 80 = 94, so labels start at 94.
  double labelX = 125;
  if (words.bilingual() && !totals.empty()) {
    double widestLabel = 0, widestAmount = 0;
    for (const auto& t : totals) {
      widestLabel = std::max(widestLabel, textWidth(t.label, 9, t.bold));
      widestAmount = std::max(widestAmount, textWidth(t.amount, 9, t.bold));
    }
    labelX = std::min(labelX, 198 - widestAmount - 4 - widestLabel);
  }
  for (const auto& t : totals) {
    p.text(labelX, y, 9, t.bold, t.label);
    p.textRight(198, y, 9, t.bold, t.amount);
    y += 5;
  }
}

// Turns CRLF into LF before trimming, so Windows line ends split like Unix ones. Each piece is
// wrapped to 180 mm, the box's inner width.
std::vector<std::string> adendaLines(std::string_view adenda) {
  const std::string unified = base::ReplaceAll(adenda, "\r\n", "\n");
  const std::string_view text = base::TrimSpace(unified);
  std::vector<std::string> out;
  if (text.empty()) return out;
  for (std::string_view piece : base::Split(text, "\n")) append(out, wrap(piece, 9, 180, false));
  return out;
}

// The box uses height(). Each line sits 4.2 mm below the one before, and an empty line still takes
// its place without drawing.
void adendaPart::draw(page& p, const wording& words) const {
  p.rect(12, top, 186, height());
  p.text(15, top + 5, 9, true, words.both(continued ? "ADENDA (continuación)" : "ADENDA"));
  double y = top + 5;
  for (const auto& l : lines) {
    y += 4.2;
    if (!l.empty()) p.text(15, y, 9, false, l);
  }
}

}  // namespace tesk::printout
