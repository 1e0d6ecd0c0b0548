// The header of every page: the logo and the issuer block, the
// identification box, the buyer's box and lines, the fields line with the
// page number, and the column titles between two rules.
#include <algorithm>
#include <string>
#include <vector>

#include "internal/base/format.hpp"
#include "internal/base/text.hpp"
#include "internal/printout/internal.hpp"

namespace tesk::printout {
namespace {

// The printed name of a buyer's document kind; "" for an unknown kind.
std::string_view docKindName(std::string_view kind) {
  static constexpr std::pair<std::string_view, std::string_view> names[] = {
      {"rut", "RUC"}, {"ci", "C.I."},  {"passport", "Pasaporte"}, {"other", "Documento"},
      {"dni", "DNI"}, {"nife", "NIFE"}, {"nie", "NIE"},
  };
  for (const auto& [k, name] : names) {
    if (k == kind) return name;
  }
  return {};
}

// The logo's scale in millimetres a pixel: it fits 36 × 30 mm.
double logoScale(const Logo& logo) {
  return std::min(36.0 / logo.Width, 30.0 / logo.Height);
}

// The type line of the identification box.
std::string typeLine(const document& doc) {
  std::string line = doc.cfeType.String();
  if (doc.id().IsCollection()) line += " Cobranza";
  if (textWidth(line, 12, false) > 68) {
    line = base::ReplaceAll(line, "Nota de Crédito", "NC");
    line = base::ReplaceAll(line, "Nota de Débito", "ND");
  }
  return line;
}

std::string_view paymentWord(std::string_view payment) {
  if (payment == "cash") return "Contado";
  if (payment == "credit") return "Crédito";
  return {};
}

// No line of either party is set smaller than this while it fits its room.
constexpr double kSmallest = 7;

// Baseline to baseline: 5 mm for the emisor's name at 11 points, 4.2 mm
// for other lines at 9, in proportion at other sizes.
double nameLeading(double size) { return 5.0 * size / 11; }
double lineLeading(double size) { return 4.2 * size / 9; }

// A text set to its room: the size chosen and its lines.
struct fitted {
  double size = 0;
  std::vector<std::string> lines;
};

// `text` broken to `width` (`wrap`) at the largest size from `largest`
// down to `smallest`, by halves of a point, at which it takes at most
// `most` lines; else at `smallest` in as many lines as it needs, a word
// wider than a line broken inside. A text that fits one line at `largest`
// stays as written.
fitted fit(std::string_view text, bool bold, double width, double largest, size_t most,
           double smallest = kSmallest) {
  if (most == 1 && textWidth(text, largest, bold) <= width) return {largest, {std::string(text)}};
  for (double size = largest; size > smallest; size -= 0.5) {
    std::vector<std::string> lines = wrap(text, size, width, bold);
    if (lines.size() <= most) return {size, std::move(lines)};
  }
  return {smallest, wrap(text, smallest, width, bold)};
}

// The buyer's lines: the document, the name, the address and the place,
// from x 80 to the right margin and from y 47 to above the first row of
// fields, whose baseline is `fieldsTop`. Each line is set smaller where it
// is too wide, then broken; when they are too many for the room, all are set
// smaller, below 7 points only when even that is not enough: no check runs
// on a buyer, and nothing of theirs may be cut or drawn over the fields.
void drawBuyerLines(page& p, const std::vector<std::pair<std::string, bool>>& texts, double fieldsTop) {
  constexpr double left = 80, width = 198 - left;
  // The last baseline stays a row of fields (4 mm at 9 points) above them.
  const double lowest = fieldsTop - 4 + 1e-9;
  struct row {
    double size;
    bool bold;
    std::string text;
  };
  std::vector<row> rows;
  double first = 0;
  for (double largest = 9; largest >= 4; largest -= 0.5) {
    rows.clear();
    for (const auto& [text, bold] : texts) {
      fitted f = fit(text, bold, width, largest, 1, std::min(largest, kSmallest));
      for (auto& l : f.lines) rows.push_back({f.size, bold, std::move(l)});
    }
    double height = 0;
    for (size_t i = 1; i < rows.size(); ++i) height += lineLeading(std::max(rows[i - 1].size, rows[i].size));
    // The baseline under the top of the room, 49.2 at 9 points; three
    // lines or fewer start lower, at 51, where they fit.
    const double top = rows.empty() ? 51 : 47 + 2.2 * rows[0].size / 9;
    first = rows.size() <= 3 && 51 + height <= lowest ? 51 : top;
    if (first + height <= lowest) break;
  }
  double y = first;
  for (size_t i = 0; i < rows.size(); ++i) {
    if (i > 0) y += lineLeading(std::max(rows[i - 1].size, rows[i].size));
    if (!rows[i].text.empty()) p.text(left, y, rows[i].size, rows[i].bold, rows[i].text);
  }
}

void drawReceiver(const document& doc, page& p, double fieldsTop) {
  const auto& receiver = doc.body().header.receiver;
  const cfe::Type t = doc.cfeType;
  bool box = false;
  if (t.ToFinalConsumer()) {
    if (!abroad(receiver)) {
      p.rect(12, 47, 62, 13);
      p.text(15, 55.5, 12, true, "CONSUMO FINAL");
      box = true;
    }
  } else if ((receiver && receiver->DocType() == "rut") || t.NeedsRUC()) {
    p.rect(12, 47, 62, 13);
    p.text(15, 52.5, 12, true, t.IsBoleta() ? "RUC VENDEDOR" : "RUC COMPRADOR");
    if (receiver) p.text(15, 58, 12, false, receiver->document);
    box = true;
  }
  if (!receiver) return;

  std::vector<std::pair<std::string, bool>> lines;  // text, bold
  const bool boxShowsRUC = !t.ToFinalConsumer() && box;
  if (!boxShowsRUC && (!receiver->document.empty() || !receiver->document_ext.empty())) {
    lines.push_back({receiverDocument(*receiver, doc.words), false});
  }
  if (!receiver->name.empty()) lines.push_back({receiver->name, lines.empty()});
  if (!receiver->address.empty()) lines.push_back({receiver->address, false});
  std::string where = place(receiver->city, receiver->department);
  if (!receiver->country_name.empty()) {
    where = where.empty() ? receiver->country_name : where + ", " + receiver->country_name;
  }
  if (!where.empty()) lines.push_back({where, false});

  drawBuyerLines(p, lines, fieldsTop);
}

// The fields of the line under the buyer: dates, currency and rate.
std::vector<std::string> fields(const document& doc) {
  const wording& w = doc.words;
  const auto& id = doc.id();
  const auto& totals = doc.totals();
  std::vector<std::string> out;
  out.push_back(w.both("Fecha") + ": " + dayMonthYear(id.issue_date));
  if (!id.due_date.empty()) out.push_back(w.both("Vencimiento") + ": " + dayMonthYear(id.due_date));
  if (!totals.currency.empty()) out.push_back(w.both("Moneda") + ": " + totals.currency);
  if (!totals.exchange_rate.empty()) {
    out.push_back(w.both("Tipo de cambio") + ": " + number(totals.exchange_rate, 3));
  }
  return out;
}

}  // namespace

std::string place(std::string_view city, std::string_view department) {
  if (department.empty() || department == city) return std::string(city);
  if (city.empty()) return std::string(department);
  return std::string(city) + ", " + std::string(department);
}

std::string receiverDocument(const cfe::XMLReceiver& receiver, const wording& words) {
  const std::string& number = receiver.document.empty() ? receiver.document_ext : receiver.document;
  return base::Format("%s (%s): %s", words.both(docKindName(receiver.DocType())), receiver.country, number);
}

bool abroad(const std::optional<cfe::XMLReceiver>& receiver) {
  if (!receiver || receiver->name.empty() || receiver->address.empty()) return false;
  const std::string kind = receiver->DocType();
  if (kind.empty() || kind == "ci" || kind == "nie" || kind == "rut") return false;
  return receiver->country != "UY";
}

issuerLayout issuerBlock(std::string_view name, std::string_view tradeName, std::string_view address,
                         std::string_view placeText, const Settings& settings) {
  double x = 12;
  size_t nameLines = 2;
  if (settings.Logo && settings.Logo->Width > 0 && settings.Logo->Height > 0) {
    x = 12 + settings.Logo->Width * logoScale(*settings.Logo) + 4;
    nameLines = 3;
  }
  const double width = 120 - x;

  // The emisor's own lines: the name in the lines it may take at 11 points
  // or smaller, the others at 9 points or smaller, each broken at 7 points
  // when still too wide. While they would reach below 44, the name and then
  // the other lines are set smaller.
  std::vector<std::string_view> plainTexts;
  if (!tradeName.empty()) plainTexts.push_back(tradeName);
  plainTexts.push_back(address);
  plainTexts.push_back(placeText);
  auto arrange = [&](double nameLargest, double lineLargest) {
    std::vector<headerLine> lines;
    const fitted n = fit(name, true, width, nameLargest, nameLines);
    double y = 12 + nameLeading(n.size);  // 17 at 11 points
    for (const auto& l : n.lines) {
      if (!lines.empty()) y += nameLeading(n.size);
      lines.push_back({x, y, n.size, true, l});
    }
    double gap = nameLeading(n.size);
    double previous = 0;
    for (std::string_view text : plainTexts) {
      const fitted f = fit(text, false, width, lineLargest, 1);
      for (const auto& l : f.lines) {
        y += previous == 0 ? std::max(gap, lineLeading(f.size)) : lineLeading(std::max(previous, f.size));
        lines.push_back({x, y, f.size, false, l});
        previous = f.size;
      }
    }
    return lines;
  };
  issuerLayout out;
  double nameLargest = 11, lineLargest = 9;
  for (;;) {
    out.lines = arrange(nameLargest, lineLargest);
    if (out.lines.back().y <= 44 + 1e-9 || lineLargest <= kSmallest) break;
    if (nameLargest > kSmallest) {
      nameLargest -= 0.5;
    } else {
      lineLargest -= 0.5;
    }
  }
  // Lines of the emisor's own that even 7 points cannot bring above 44 are
  // still drawn, never cut; CheckHeader reports them.
  for (const auto& l : out.lines) {
    if (l.y > 44 + 1e-9) out.leftOut.push_back(l.text);
  }
  double y = out.lines.back().y + 4.2;

  std::vector<std::string> extra;
  if (!settings.Address.empty()) {
    for (auto& l : wrap(settings.Address, 9, width, false)) extra.push_back(std::move(l));
  }
  std::vector<std::string> contacts;
  if (!settings.Phone.empty()) contacts.push_back("Tel. " + settings.Phone);
  if (!settings.Email.empty()) contacts.push_back(settings.Email);
  if (!settings.Website.empty()) contacts.push_back(settings.Website);
  // A closed line that fits keeps its separators as they are; only a
  // contact wider than the block by itself is broken.
  auto close = [&](const std::string& line) {
    if (textWidth(line, 9, false) <= width) {
      extra.push_back(line);
      return;
    }
    for (auto& l : wrap(line, 9, width, false)) extra.push_back(std::move(l));
  };
  std::string current;
  for (const auto& c : contacts) {
    if (current.empty()) {
      current = c;
    } else if (std::string joined = current + "  ·  " + c; textWidth(joined, 9, false) <= width) {
      current = std::move(joined);
    } else {
      close(current);
      current = c;
    }
  }
  if (!current.empty()) close(current);

  for (auto& l : extra) {
    if (y > 44 + 1e-9 || !out.leftOut.empty()) {
      out.leftOut.push_back(std::move(l));
      continue;
    }
    out.lines.push_back({x, y, 9, false, std::move(l)});
    y += 4.2;
  }
  return out;
}

const std::vector<column>& columnsOf(const document& doc) {
  static const std::vector<column> spanish = {
      {"Cant.", 30, true},         {"Descripción", 33, false}, {"IVA", 130, false},
      {"P. unitario", 163, true}, {"Desc.", 178, true},       {"Importe", 198, true},
  };
  static const std::vector<column> bilingual = {
      {"Cant.", 30, true},         {"Descripción", 33, false}, {"IVA", 114, false},
      {"P. unitario", 163, true}, {"Desc.", 178, true},       {"Importe", 198, true},
  };
  static const std::vector<column> remito = {{"Cant.", 30, true}, {"Descripción", 33, false}};
  static const std::vector<column> resguardo = {
      {"Código", 12, false}, {"Tasa", 110, true}, {"Monto sujeto", 160, true}, {"Importe", 198, true}};
  if (doc.cfeType == cfe::ERemito) return remito;
  if (doc.cfeType == cfe::EResguardo) return resguardo;
  return doc.words.bilingual() ? bilingual : spanish;
}

double descriptionWidth(const std::vector<column>& columns) {
  for (size_t i = 0; i < columns.size(); ++i) {
    if (columns[i].title != "Descripción") continue;
    if (i + 1 == columns.size()) return 198 - columns[i].x;
    return columns[i + 1].x - columns[i].x - 2;
  }
  return 0;
}

void drawTitle(const column& c, page& p, double y, std::string_view title) {
  const bool bold = title == c.title;
  if (c.alignRight) {
    p.textRight(c.x, y, 9, bold, title);
  } else {
    p.text(c.x, y, 9, bold, title);
  }
}

void drawHeader(const document& doc, page& p, const Settings& settings, int pageNumber, int pages) {
  const wording& w = doc.words;
  const auto& id = doc.id();
  const auto& issuer = doc.body().header.issuer;

  if (settings.Logo && settings.Logo->Width > 0 && settings.Logo->Height > 0) {
    const double s = logoScale(*settings.Logo);
    p.logo(12, 12, settings.Logo->Width * s, settings.Logo->Height * s);
  }
  for (const auto& l : issuerBlock(issuer.name, issuer.trade_name, issuer.address,
                                   place(issuer.city, issuer.department), settings)
                           .lines) {
    p.text(l.x, l.y, l.size, l.bold, l.text);
  }

  // The identification box.
  p.rect(126, 12, 72, w.bilingual() ? 33 : 31);
  std::vector<std::string> box = {
      "RUC " + issuer.ruc,
      typeLine(doc),
      "Serie " + id.series + "  Nº " + (doc.preview ? std::string(toBeIssued) : id.number),
  };
  const std::string_view payment = paymentWord(id.Payment());
  if (!payment.empty()) box.push_back("Forma de pago: " + std::string(payment));
  for (size_t i = 0; i < box.size(); ++i) {
    p.text(128, 18.5 + 6.5 * static_cast<double>(i), 12, i == 0, box[i]);
  }
  if (w.bilingual() && !payment.empty()) {
    p.text(128, 42.4, 9, false, w.alonef("Forma de pago: %s", w.alone(payment)));
  }

  const std::vector<std::string> fs = fields(doc);
  const std::string pageLine = pages > 1 ? w.bothf("Página %d de %d", pageNumber, pages) : std::string();
  const auto& cols = columnsOf(doc);
  if (!w.bilingual()) {
    drawReceiver(doc, p, 66);
    p.text(12, 66, 9, false, base::Join(fs, "      "));
    if (!pageLine.empty()) p.textRight(198, 66, 9, false, pageLine);
    p.line(12, 198, 70);
    for (const auto& c : cols) drawTitle(c, p, 74, c.title);
    p.line(12, 198, 76);
    return;
  }

  std::vector<std::string> rows;
  double room = pageLine.empty() ? 186 : 186 - textWidth(pageLine, 9, false) - 4;
  for (const auto& f : fs) {
    if (rows.empty()) {
      rows.push_back(f);
      continue;
    }
    std::string longer = rows.back() + "    " + f;
    if (textWidth(longer, 9, false) <= room) {
      rows.back() = std::move(longer);
    } else {
      rows.push_back(f);
      room = 186;
    }
  }
  const double first = 67.4 - 4.0 * static_cast<double>(rows.size() - 1);
  drawReceiver(doc, p, first);
  for (size_t i = 0; i < rows.size(); ++i) p.text(12, first + 4.0 * static_cast<double>(i), 9, false, rows[i]);
  if (!pageLine.empty()) p.textRight(198, first, 9, false, pageLine);
  p.line(12, 198, 69.4);
  for (const auto& c : cols) {
    drawTitle(c, p, 72.9, c.title);
    const std::string english = w.alone(c.title);
    if (!english.empty()) drawTitle(c, p, 76.7, english);
  }
  p.line(12, 198, 78);
}

}  // namespace tesk::printout
