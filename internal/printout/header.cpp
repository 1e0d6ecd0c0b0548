// The header of every page: the logo and the issuer block, the
// identification box, the buyer's box and lines, the fields line with the
// page number, and the column titles between two rules.
#include <algorithm>
#include <string>
#include <vector>

#include "internal/base/format.hpp"
#include "internal/base/text.hpp"
#include "internal/printout/layout.hpp"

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

void drawReceiver(const document& doc, page& p) {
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

  struct buyerLine {
    std::string text;
    bool bold;
  };
  std::vector<buyerLine> lines;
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

  double y = lines.size() > 3 ? 49.2 : 51;
  for (const auto& l : lines) {
    if (!l.text.empty()) p.text(80, y, 9, l.bold, l.text);
    y += 4.2;
  }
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

  issuerLayout out;
  std::vector<std::string> wrapped = wrap(name, 11, width, true);
  wrapped.resize(std::min(wrapped.size(), nameLines));
  double y = 17;
  for (size_t k = 0; k < wrapped.size(); ++k) {
    y = 17 + 5.0 * static_cast<double>(k);
    out.lines.push_back({x, y, 11, true, wrapped[k]});
  }
  y += 5;
  auto plain = [&](std::string_view text) {
    out.lines.push_back({x, y, 9, false, std::string(text)});
    y += 4.2;
  };
  if (!tradeName.empty()) plain(tradeName);
  plain(address);
  plain(placeText);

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
    if (y > 44 || !out.leftOut.empty()) {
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

  drawReceiver(doc, p);

  const std::vector<std::string> fs = fields(doc);
  const std::string pageLine = pages > 1 ? w.bothf("Página %d de %d", pageNumber, pages) : std::string();
  const auto& cols = columnsOf(doc);
  if (!w.bilingual()) {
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
