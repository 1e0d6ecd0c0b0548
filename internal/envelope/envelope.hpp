// Sobres, DGI's envelope documents: signed CFE wrapped into an EnvioCFE for
// DGI's reception service, or into an EnvioCFE_entreEmpresas (each CFE with
// its adenda) for an emisor that receives them as buyer, with the size
// limits every sobre obeys and the sobre's file name. The CFE are copied in
// byte for byte, so their signatures stay valid. Pure functions; any number
// may run at once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "internal/base/error.hpp"
#include "internal/base/time.hpp"
#include "internal/sign/credentials.hpp"

namespace tesk::envelope {

// Most CFE in one sobre.
inline constexpr int MaxCFE = 250;
// Most bytes in a sobre this system writes (DGI's limit).
inline constexpr size_t MaxBytes = 2'000'000;
// Most bytes in a sobre accepted from another emisor (2 MiB).
inline constexpr size_t MaxBytesReceived = 2'097'152;
// Highest sobre number.
inline constexpr int64_t maxID = 9'999'999'999;

// A CFE whose signature names another certificate than the sobre's.
inline constexpr base::Sentinel ErrOtherCertificate{"not signed with the sobre's certificate"};
// A CFE that declares an encoding other than UTF-8.
inline constexpr base::Sentinel errNotUTF8{"CFE must be encoded in UTF-8, like the sobre"};
// A header without its creation time: a fault of the caller, which must
// stamp every sobre it makes.
inline constexpr base::Sentinel ErrNoCreationTime{"sobre needs the time it was created"};

// The caratula of one sobre.
struct Header {
  // Who receives the sobre: DGI's RUC of the environment for Build, the
  // buying emisor's RUC for BuildForReceptor.
  std::string receiver_ruc;
  std::string issuer_ruc;
  // The sobre's number, chosen by the caller: 1 to maxID.
  int64_t id = 0;
  // When the sobre was made; written in the caratula and in the file name.
  // Required: the zero instant fails with ErrNoCreationTime.
  base::Time created{};
  // The emisor's certificate, the one every CFE of the sobre is signed
  // with; unset (get() is null) when missing.
  sign::X509Certificate certificate;
};

// One CFE of a sobre to another emisor.
struct ForReceptor {
  std::string cfe;     // one signed CFE document
  std::string adenda;  // possibly empty
};

// The EnvioCFE document of signed CFE documents, for DGI. Each CFE must be
// a signed CFE of the header's emisor whose signature names the header's
// certificate, and the header must have its creation time; the first fault
// found ends the build, and no document comes with an error. The document
// is at most MaxBytes long.
base::Result<std::string> Build(const Header& header, std::span<const std::string> cfes);

// The EnvioCFE_entreEmpresas document for another emisor: each CFE inside
// a CFE_Adenda with its adenda. Checks and limits as Build's.
base::Result<std::string> BuildForReceptor(const Header& header, std::span<const ForReceptor> cfes);

// The serial number, in decimal, of the certificate whose
// X509IssuerSerial the signed CFE document `cfe` names; nullopt when the
// document does not read or names none.
std::optional<std::string> SigningSerial(std::string_view cfe);
// The serial number of `cert` in decimal, as SigningSerial gives it.
std::string Serial(const sign::X509Certificate& cert);

// The Adenda element of an adenda (escaped as XML text), or "" for an empty
// adenda. The sync measures it when it sizes a sobre for another emisor.
std::string AdendaElement(std::string_view adenda);

// "Sob_<issuer RUC>_<AAAAMMDD>_<ID>.xml", the day of `created` in Montevideo;
// the same for sobres to DGI and to other emisores. ErrNoCreationTime when
// the header has no creation time.
base::Result<std::string> FileName(const Header& header);

// The bytes of the root element of one CFE document (its start tag to its
// end tag, copied verbatim), dropping the declaration, comments and white
// space around it. Refuses a declared encoding other than UTF-8 (errNotUTF8),
// any DOCTYPE or other directive, an end tag that does not match its start
// tag and an attribute written twice in one tag.
base::Result<std::string_view> cfeElement(std::string_view doc);

}  // namespace tesk::envelope
