// The issuer of a certificate as DGI's signatures name it in
// X509IssuerName: the RFC 4514 string form with a fixed set of short
// attribute names, which is not the one OpenSSL prints. Also used by the
// certificates directory to show a certificate; pure, safe on any thread.
#pragma once

#include <openssl/x509.h>

#include <string>
#include <string_view>

namespace tesk::sign {

// The relative distinguished names of the certificate's issuer, last
// first, joined by ", "; the attributes of one name joined by "+", each as
// type "=" value. C, O, OU, CN, SERIALNUMBER, L, ST, STREET and POSTALCODE
// go by these names; any other type is written as its dotted identifier,
// "=#" and the lower-case hex of the value's DER. In a value , + " \ < > ;
// are escaped with a backslash, and so are a blank at either end and a #
// at the start. An issuer whose values do not decode as text is written in
// OpenSSL's RFC 2253 form instead.
std::string issuerName(X509* cert);

// The same form of any distinguished name, its relative names joined by
// `separator` (", " in X509IssuerName; "," in the RFC 2253 one-line form
// shown to people).
std::string distinguishedName(const X509_NAME* name, std::string_view separator);

}  // namespace tesk::sign
