// The entry points of the printed CFE and the page flow: how item rows,
// the trailer and the adenda are spread over pages, and what every page
// carries.
#include "internal/printout/printout.hpp"

#include <cmath>
#include <optional>
#include <string>
#include <vector>

#include "internal/base/format.hpp"
#include "internal/base/text.hpp"
#include "internal/printout/internal.hpp"

namespace tesk::printout {
namespace {

constexpr std::string_view testingMark = "PRUEBA - SIN VALOR FISCAL";
constexpr std::string_view previewMark = "VISTA PREVIA - SIN VALOR";

// Lines that fit in a fresh page's adenda box, and where that box starts.
constexpr int freshPageAdendaLines = 36;
constexpr double freshPageAdendaTop = 81;

// Every field the footer lacks is named at once, so that one correction of
// the profile mends them all.
base::Status checkFooterData(const document& doc, const Settings& settings) {
  std::vector<std::string_view> missing;
  if (settings.RegimeEntry.empty()) {
    missing.push_back("regime_entry, the date the emisor entered the regime or its resolution");
  }
  if (doc.cfeType.IsTicket() && settings.VerificationURL.empty()) {
    missing.push_back("verification_url, the emisor's page where buyers verify e-Tickets");
  }
  if (missing.empty()) return base::Ok();
  if (missing.size() == 1) return base::Fail(base::Errorf("%w: %s, is missing", ErrFooterIncomplete, missing[0]));
  return base::Fail(base::Errorf("%w: %s, and %s, are missing", ErrFooterIncomplete, missing[0], missing[1]));
}

// Spreads the rows, the trailer and the adenda over page plans.
std::vector<pagePlan> plan(const document& doc, const std::vector<trailerSection>& sections,
                           const std::vector<totalLine>& totals, std::string_view adenda) {
  std::vector<pagePlan> plans(1);
  double y = bodyTop;
  for (const auto& item : doc.body().items) {
    itemRow row = layoutItem(doc, item);
    if (y + row.height > bodyBottom && !plans.back().rows.empty()) {
      plans.emplace_back();
      y = bodyTop;
    }
    y += row.height;
    plans.back().rows.push_back(std::move(row));
  }

  const double height = trailerHeight(sections, totals);
  if (y + height > bodyBottom) {
    plans.emplace_back();
    y = bodyTop;
  }
  plans.back().trailer = true;
  plans.back().trailerTop = y;

  const std::vector<std::string> lines = adendaLines(adenda);
  double c = y + height;
  bool continued = false;
  size_t next = 0;
  while (next < lines.size()) {
    c += 5;
    auto fit = static_cast<long>(std::trunc((bodyBottom - c - 8) / 4.2));
    if (fit < 1) {
      plans.emplace_back();
      fit = freshPageAdendaLines;
      c = freshPageAdendaTop;
    }
    const size_t take = std::min(lines.size() - next, static_cast<size_t>(fit));
    adendaPart part{.top = c, .continued = continued};
    part.lines.assign(lines.begin() + static_cast<std::ptrdiff_t>(next),
                      lines.begin() + static_cast<std::ptrdiff_t>(next + take));
    plans.back().adenda.push_back(std::move(part));
    next += take;
    if (next < lines.size()) {
      plans.emplace_back();
      c = freshPageAdendaTop - 5;
    }
    continued = true;
  }
  return plans;
}

int64_t numberOf(std::string_view text) { return cfe::code(text); }

}  // namespace

base::Result<document> read(std::string_view xml) {
  auto parsed = cfe::ParseSupported(xml);
  if (!parsed) return base::Fail(parsed.error());
  document doc;
  doc.parsed = std::move(*parsed);
  doc.cfeType = cfe::Type(static_cast<int>(cfe::code(doc.id().type_code)));
  doc.digestValue = std::string(base::TrimSpace(doc.parsed.digest_value));
  return doc;
}

base::Result<std::vector<page>> layout(document& doc, const Settings& settings, std::string_view adenda,
                                       std::string_view mark, const Seal* s) {
  if (auto ok = checkFooterData(doc, settings); !ok) return base::Fail(ok.error());

  std::optional<qrCode> qr;
  if (s) {
    auto encoded = encodeQR(s->URL);
    if (!encoded) return base::Fail(encoded.error());
    qr = std::move(*encoded);
  } else {
    doc.preview = true;
  }

  const std::vector<trailerSection> sections = trailerSections(doc);
  const std::vector<totalLine> totals = totalLines(doc);
  const std::vector<pagePlan> plans = plan(doc, sections, totals, adenda);
  const auto& columns = columnsOf(doc);

  // The seal is the same on every page: its operators are made once.
  page sealed;
  drawSeal(sealed, qr ? &*qr : nullptr, s, doc.words);

  std::vector<page> pages(plans.size());
  const int n = static_cast<int>(plans.size());
  for (int i = 0; i < n; ++i) {
    const pagePlan& pp = plans[static_cast<size_t>(i)];
    page& p = pages[static_cast<size_t>(i)];
    if (!mark.empty()) p.mark(mark);
    drawHeader(doc, p, settings, i + 1, n);
    double y = bodyTop;
    for (const auto& row : pp.rows) {
      row.draw(p, y, columns);
      y += row.height;
    }
    p.content += sealed.content;
    if (pp.trailer) drawTrailer(p, pp.trailerTop, sections, totals, doc.words);
    for (const auto& part : pp.adenda) part.draw(p, doc.words);
    if (i + 1 < n) {
      p.text(45, 254, 9, false, doc.words.both("Continúa en la página siguiente."));
    } else {
      drawFooter(doc, p, settings);
    }
  }
  return pages;
}

base::Result<Printed> Render(std::string_view signedXML, const Settings& settings, std::string_view adenda,
                             std::string_view language, std::string_view environment) {
  auto doc = read(signedXML);
  if (!doc) return base::Fail(doc.error());
  doc->words = wordingOf(language);
  auto s = seal(*doc);
  if (!s) return base::Fail(s.error());
  auto pages = layout(*doc, settings, adenda, environment == "production" ? "" : testingMark, &*s);
  if (!pages) return base::Fail(pages.error());
  const auto& id = doc->id();
  const std::string title = base::Format("%s %s-%s", doc->cfeType.String(), id.series, id.number);
  return Printed{
      .PDF = writePDF(*pages, title, settings.Logo.get()),
      .Pages = static_cast<int>(pages->size()),
      .Seal = std::move(*s),
      .Type = doc->cfeType,
      .Series = id.series,
      .Number = numberOf(id.number),
  };
}

base::Result<Printed> Preview(std::string_view unsignedXML, const Settings& settings, std::string_view adenda,
                              std::string_view language) {
  auto doc = read(unsignedXML);
  if (!doc) return base::Fail(doc.error());
  doc->words = wordingOf(language);
  auto pages = layout(*doc, settings, adenda, previewMark, nullptr);
  if (!pages) return base::Fail(pages.error());
  const std::string title = base::Format("%s (vista previa)", doc->cfeType.String());
  return Printed{
      .PDF = writePDF(*pages, title, settings.Logo.get()),
      .Pages = static_cast<int>(pages->size()),
      .Type = doc->cfeType,
      .Series = doc->id().series,
  };
}

base::Result<Seal> ReadSeal(std::string_view signedXML) {
  auto doc = read(signedXML);
  if (!doc) return base::Fail(doc.error());
  return seal(*doc);
}

base::Status CheckHeader(const cfe::Issuer& profile, const Settings& settings) {
  const issuerLayout block =
      issuerBlock(profile.name, profile.trade_name, profile.address, place(profile.city, profile.department), settings);
  if (block.leftOut.empty()) return base::Ok();
  return base::Fail(base::Errorf(
      "%w: %q would be left out; shorten the name, the address to show, the phone, the email or the website, "
      "or use a narrower logo",
      ErrHeaderFull, base::Join(block.leftOut, " / ")));
}

int PageCount(std::string_view pdf) {
  static constexpr std::string_view marker = "<< /Type /Page /Parent ";
  int n = 0;
  for (size_t at = pdf.find(marker); at != std::string_view::npos; at = pdf.find(marker, at + marker.size())) ++n;
  return n;
}

Settings SettingsOf(const cfe::Issuer& profile, std::shared_ptr<const ::tesk::printout::Logo> logo) {
  return Settings{
      .RegimeEntry = profile.regime_entry,
      .VerificationURL = profile.verification_url,
      .VATUpToDate = profile.appearance.vat_up_to_date,
      .Address = profile.appearance.address,
      .Phone = profile.appearance.phone,
      .Email = profile.appearance.email,
      .Website = profile.appearance.website,
      .Logo = std::move(logo),
  };
}

}  // namespace tesk::printout
