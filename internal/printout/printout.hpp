// The printed CFE: a signed CFE (or an unsigned draft, as a preview) turned
// into an A4 PDF with the emisor's identification and logo, the document's
// box, the receiver, the item lines, the totals, the trailer sections, the
// adenda, DGI's QR seal and the CAE data. Every operation is a pure function
// of its arguments and may run on any number of threads at once.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "internal/base/error.hpp"
#include "internal/cfe/records.hpp"
#include "internal/cfe/types.hpp"
#include "internal/printout/logo.hpp"

namespace tesk::printout {

// Render and ReadSeal of a CFE that carries no signature digest.
inline constexpr base::Sentinel ErrNotSigned{"the CFE is not signed"};
// The emisor's settings lack what the footer must print; wrapped with the
// name and meaning of every field missing. The print command reports it as profile_incomplete.
inline constexpr base::Sentinel ErrFooterIncomplete{"the footer data of the printed CFE is incomplete"};
// CheckHeader: some lines of the issuer block would not be printed.
inline constexpr base::Sentinel ErrHeaderFull{
    "the emisor's identification does not fit the top of the printed CFE"};

// An emisor's print settings, passed by value.
struct Settings {
  // The day the emisor entered the regime (AAAA-MM-DD) or its DGI
  // resolution ("Res. …"); required.
  std::string RegimeEntry;
  // The emisor's page where buyers verify e-Tickets; required for 101-103.
  std::string VerificationURL;
  // Print "I.V.A. al día" in the footer.
  bool VATUpToDate = false;
  // Extra lines of the issuer block; empty for none.
  std::string Address;
  std::string Phone;
  std::string Email;
  std::string Website;
  // Null for no logo. Shared because settings travel by value.
  std::shared_ptr<const ::tesk::printout::Logo> Logo;
};

// The settings of an emisor's profile and its logo (null for none).
Settings SettingsOf(const cfe::Issuer& profile, std::shared_ptr<const ::tesk::printout::Logo> logo);

// DGI's QR seal of a signed CFE.
struct Seal {
  // The DigestValue of the CFE's signature (base64, trimmed).
  std::string SecurityCode;
  // The address the QR code holds.
  std::string URL;

  // The first 6 bytes of the security code, as the page prints it.
  std::string ShortCode() const { return SecurityCode.substr(0, 6); }

  bool operator==(const Seal&) const = default;
};

// One print.
struct Printed {
  std::string PDF;
  int Pages = 0;
  ::tesk::printout::Seal Seal;  // empty for a preview
  cfe::Type Type;
  std::string Series;           // as the XML writes it
  int64_t Number = 0;           // 0 for a preview or an unreadable number
};

// Prints a signed CFE. `adenda` is the text of the ADENDA box (empty for
// none); `language` "en" prints English glosses; any `environment` but
// "production" draws the watermark "PRUEBA - SIN VALOR FISCAL" on every page.
// Fails with ErrNotSigned without a signature, "read TmstFirma: …" when the
// signing time does not read, ErrFooterIncomplete, or the reader's error.
base::Result<Printed> Render(std::string_view signedXML, const Settings& settings, std::string_view adenda,
                             std::string_view language, std::string_view environment);

// Prints a draft: no seal, "(al emitir)" in the places of the number, the
// seal and the CAE data, and the watermark "VISTA PREVIA - SIN VALOR". A
// signature the XML may carry is not looked at.
base::Result<Printed> Preview(std::string_view unsignedXML, const Settings& settings, std::string_view adenda,
                              std::string_view language);

// The seal of a signed CFE, without drawing anything.
base::Result<Seal> ReadSeal(std::string_view signedXML);

// Whether the emisor's identification fits the issuer block of the header;
// ErrHeaderFull naming the lines that would be left out otherwise. The
// ledger calls it whenever the profile or the logo changes.
base::Status CheckHeader(const cfe::Issuer& profile, const Settings& settings);

// The number of pages of a PDF written by this package.
int PageCount(std::string_view pdf);

}  // namespace tesk::printout
