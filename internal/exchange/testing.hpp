// Fixtures of the exchange tests: certificates for the sign fixtures' RSA
// key that name a company's RUC, signed CFE of the sample emisor, sobres
// between emisores built by package envelope, and the independent checkers
// (xmllint, xmlsec1) the answers are run through.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/time.hpp"
#include "internal/envelope/envelope.hpp"
#include "internal/pki/pki.hpp"
#include "internal/sign/credentials.hpp"

namespace tesk::exchange::testing {

// The sample emisor, who sends, and the buyer its e-Facturas name, who
// receives.
inline constexpr char kIssuer[] = "219999990016";
inline constexpr char kReceiver[] = "210000000019";

// A self-signed certificate for the fixtures' RSA key, valid 2020 to 2040,
// whose subject carries `subjectRUC` in its serial number (no RUC when
// empty).
sign::X509Certificate CertNaming(std::string_view subjectRUC);
// A certificate for the same key naming `subjectRUC`, issued by
// `intermediate`, which only `caIssuers` would give, under `root`.
struct Chain {
  sign::X509Certificate root, intermediate, leaf;
};
Chain CertIssuedBy(std::string_view subjectRUC, std::string_view caIssuers);
// Credentials of that key with CertNaming(ruc), made once per RUC.
const sign::Credentials& CredsOf(std::string_view ruc);

// The sample e-Ticket (receptor unnamed) and e-Factura (receptor kReceiver
// by its RUT), numbered `number`, signed with `creds`.
std::string SignedTicket(int64_t number, const sign::Credentials& creds = CredsOf(kIssuer));
std::string SignedFactura(int64_t number, const sign::Credentials& creds = CredsOf(kIssuer));

// When the sobres of the tests are made: 2024-05-02 13:15:00 UTC.
base::Time Created();

// A sobre from kIssuer to kReceiver numbered 42 holding `cfes`, the
// carátula carrying `creds`'s certificate.
std::string Sobre(const std::vector<envelope::ForReceptor>& cfes, const sign::Credentials& creds = CredsOf(kIssuer));

// The path of one of DGI's schemas.
std::string Schema(std::string_view name);
// xmllint's exit status and output for `doc` against the schema `name`.
struct checkResult {
  int status;
  std::string output;
};
checkResult Xmllint(std::string_view doc, std::string_view schemaName);
// `xmlsec1 --verify` of `doc` with `cert` as the key.
checkResult Xmlsec(std::string_view doc, const sign::X509Certificate& cert);

// A trust pool holding just `cert` (as the national root).
pki::CertPool PoolOf(const sign::X509Certificate& cert);

}  // namespace tesk::exchange::testing
