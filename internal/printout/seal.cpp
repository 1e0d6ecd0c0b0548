// DGI's QR seal (the address the code holds, the code drawn as filled runs
// of dark modules, the security code under it) and the footer of the last
// page: the regime entry, where to verify the document, the CAE and its
// range, and the CAE's expiry.
#include <qrencode.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "internal/base/format.hpp"
#include "internal/base/text.hpp"
#include "internal/base/time.hpp"
#include "internal/calendar/calendar.hpp"
#include "internal/printout/internal.hpp"

namespace tesk::printout {
namespace {

// The amount the seal carries: what the buyer pays, or what the document
// is about when nothing is paid.
const std::string& sealAmount(const document& doc) {
  const auto& t = doc.totals();
  if (doc.cfeType == cfe::ERemitoExport) return t.total;
  if (doc.cfeType == cfe::ERemito) {
    static const std::string zero = "0";
    return zero;
  }
  if (doc.cfeType == cfe::EResguardo) return t.retained;
  return t.payable;
}

// Where the QR code's top-left corner sits and how wide it is.
constexpr double qrX = 15, qrY = 250, qrSide = 24;

}  // namespace

std::string queryEscape(std::string_view s) {
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size() * 3);
  for (unsigned char c : s) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
        c == '.' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else if (c == ' ') {
      out.push_back('+');
    } else {
      out.push_back('%');
      out.push_back(hex[c >> 4]);
      out.push_back(hex[c & 0xF]);
    }
  }
  return out;
}

base::Result<Seal> seal(const document& doc) {
  if (doc.digestValue.empty()) return base::Fail(ErrNotSigned);
  auto signedAt = base::ParseRFC3339(doc.body().signed_at);
  if (!signedAt) return base::Fail(base::Errorf("read TmstFirma: %w", signedAt.error()));
  const base::Civil day = calendar::InMontevideo(signedAt->instant);

  const auto& id = doc.id();
  const std::vector<std::string> fields = {
      doc.body().header.issuer.ruc,
      std::to_string(doc.cfeType.code()),
      id.series,
      id.number,
      sealAmount(doc),
      base::Format("%02d/%02d/%04d", day.day, day.month, day.year),
      queryEscape(doc.digestValue),
  };
  return Seal{.SecurityCode = doc.digestValue, .URL = std::string(dgiQRPage) + "?" + base::Join(fields, ",")};
}

base::Result<qrCode> encodeQR(std::string_view text) {
  const std::string s(text);
  errno = 0;
  std::unique_ptr<QRcode, decltype(&QRcode_free)> code(
      QRcode_encodeString(s.c_str(), 0, QR_ECLEVEL_M, QR_MODE_8, 1), QRcode_free);
  if (!code) {
    const int err = errno;
    return base::Fail(base::Errorf("encode the QR code: %w",
                                   base::Error(err ? std::strerror(err) : "the encoder failed")));
  }
  qrCode out;
  out.size = code->width;
  out.dark.resize(static_cast<size_t>(out.size) * static_cast<size_t>(out.size));
  for (size_t i = 0; i < out.dark.size(); ++i) out.dark[i] = (code->data[i] & 1) != 0;
  return out;
}

void drawSeal(page& p, const qrCode* qr, const Seal* s, const wording& words) {
  std::string shown;
  if (qr && s && qr->size > 0) {
    const double m = qrSide / qr->size;
    // A run's numbers take few values (a column, a row, a length): each is
    // written once.
    const auto n = static_cast<size_t>(qr->size);
    std::vector<std::string> lefts(n), bottoms(n), widths(n + 1);
    const std::string height = fillSize(m);
    auto text = [](std::string& cached, auto make) -> const std::string& {
      if (cached.empty()) cached = make();
      return cached;
    };
    for (int row = 0; row < qr->size; ++row) {
      const std::string& bottom = text(bottoms[static_cast<size_t>(row)], [&] { return fillBottom(qrY + row * m, m); });
      int col = 0;
      while (col < qr->size) {
        if (!qr->at(row, col)) {
          ++col;
          continue;
        }
        const int start = col;
        while (col < qr->size && qr->at(row, col)) ++col;
        p.fill(text(lefts[static_cast<size_t>(start)], [&] { return fillSize(qrX + start * m); }), bottom,
               text(widths[static_cast<size_t>(col - start)], [&] { return fillSize((col - start) * m); }), height);
      }
    }
    shown = s->ShortCode();
  } else {
    p.rect(qrX, qrY, qrSide, qrSide);
    for (auto [y, text] : {std::pair<double, std::string_view>{261, "Sello digital"}, {265.2, toBeIssued}}) {
      p.text(qrX + (qrSide - textWidth(text, 9, false)) / 2, y, 9, false, text);
    }
    shown = toBeIssued;
  }
  p.text(12, 279, 9, false, words.gloss("Código de seguridad: " + shown, "Código de seguridad"));
}

void drawFooter(const document& doc, page& p, const Settings& settings) {
  const wording& w = doc.words;
  std::vector<std::string> lines;
  if (settings.RegimeEntry.starts_with("Res.")) {
    lines.push_back(settings.RegimeEntry);
  } else {
    lines.push_back(w.gloss("Fecha emisor: " + dayMonthYear(settings.RegimeEntry), "Fecha emisor"));
  }
  const std::string where = doc.cfeType.IsTicket() ? settings.VerificationURL : std::string(dgiSite);
  for (auto& l : wrap(w.gloss("Puede verificar comprobante en " + where, "Puede verificar comprobante en"), 9, 95,
                      false)) {
    lines.push_back(std::move(l));
  }
  if (settings.VATUpToDate) lines.push_back(w.gloss("I.V.A. al día", "I.V.A. al día"));
  const auto& cae = doc.body().cae;
  if (doc.preview) {
    lines.push_back("CAE Nº " + std::string(toBeIssued));
    lines.push_back("Serie y rango del CAE: (al emitir)");
  } else {
    lines.push_back("CAE Nº " + cae.id);
    lines.push_back(base::Format("Serie %s, del Nº %s al Nº %s", doc.id().series, cae.from, cae.to));
  }

  // More than 6 lines share the room from 253 to 274, so that the last one
  // stays clear of the security code at 279, whatever the language.
  const double step = lines.size() > 6 ? 21.0 / static_cast<double>(lines.size() - 1) : 4.2;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (!lines[i].empty()) p.text(45, 253 + step * static_cast<double>(i), 9, false, lines[i]);
  }

  p.rect(145, 259, 53, 15);
  p.text(148, 265, 12, false, "Fecha de vencimiento");
  p.text(148, 271.5, 12, true, "CAE " + (doc.preview ? std::string(toBeIssued) : dayMonthYear(cae.expires)));
}

}  // namespace tesk::printout
