// The RUC, Uruguay's 12-digit taxpayer number: its check digit, and the
// search for a RUC inside an X.509 certificate's subject (DGI's certificates
// carry it in the serial number or the common name, with varying prefixes).
// Pure functions; safe on any thread.
#pragma once

#include <string>
#include <string_view>

#include <openssl/types.h>  // X509, declared only

namespace tesk::ruc {

// Whether `s` is exactly 12 ASCII digits whose last digit is the check digit
// of the first eleven (weights 4,3,2,9,8,7,6,5,4,3,2, modulo 11; a check
// value of 10 never validates).
bool Valid(std::string_view s);

// What is wrong with `s` as a RUC, for a message after "is not a valid
// RUC: ": "it must be 12 digits", "its check digit should be N", or, when
// the first eleven digits give the check value 10, that no check digit
// fits them. Empty when `s` is Valid.
std::string Fault(std::string_view s);

// The first valid RUC in the subject of `cert`: attributes are walked in the
// order the certificate lists them, whatever their type, each text value is
// cut into runs of decimal digits, and the first run of exactly twelve ASCII
// digits that passes Valid wins. Empty when none does (or `cert` is null).
std::string InCertificate(const X509* cert);

}  // namespace tesk::ruc
