// Whether a certificate may sign for an emisor: the rule that an uploaded
// certificate passes before it is installed, kept by every road that loads
// credentials to sign for an emisor's ledger or profile.
#pragma once

#include <string_view>

#include "internal/base/error.hpp"
#include "internal/sign/credentials.hpp"

namespace tesk::certs {

// Nothing when `cert` names the RUC `ruc`; otherwise an error carrying the
// Rejection that an upload for `ruc` gets: no_ruc when the certificate names
// no RUC (a person's, not the company's), other_emisor when it names another.
// Check applies it to an upload, and Load to a file of the directory, which
// may have been put there by hand.
base::Status NamesRUC(const sign::X509Certificate& cert, std::string_view ruc);

}  // namespace tesk::certs
