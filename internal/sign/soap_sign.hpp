// The WS-Security 1.0 signature (X.509 token profile) that every SOAP 1.1
// request to DGI's and to other emisores' web services carries: the
// emisor's certificate as a security token, and an XML signature over the
// Body that points at it. DGI's client and the exchange client call
// SignSOAP just before sending; stateless, safe on any thread.
#pragma once

#include <string>
#include <string_view>

#include "internal/base/error.hpp"
#include "internal/sign/credentials.hpp"

namespace tesk::sign {

inline constexpr char SOAP11Namespace[] = "http://schemas.xmlsoap.org/soap/envelope/";
inline constexpr char WSSENamespace[] =
    "http://docs.oasis-open.org/wss/2004/01/oasis-200401-wss-wssecurity-secext-1.0.xsd";
inline constexpr char WSUNamespace[] =
    "http://docs.oasis-open.org/wss/2004/01/oasis-200401-wss-wssecurity-utility-1.0.xsd";

// Signs a SOAP 1.1 message: the Body gets wsu:Id "id-" + idSuffix, and the
// envelope's Header (made, with the envelope's prefix, just before the Body
// when missing) gets a wsse:Security holding the certificate as
// wsse:BinarySecurityToken (wsu:Id "CertId-" + idSuffix) and a ds:Signature
// over the Body: exclusive canonicalisation, RSA-SHA1, KeyInfo referring
// to the token. The rest of the message stays as it was, CDATA included.
// The suffix may hold only A-Z, a-z, 0-9, "-", "_" and "."; callers pass a
// fresh random one per message.
base::Result<std::string> SignSOAP(std::string_view message, const Credentials& creds, std::string_view idSuffix);

// A fresh id suffix for one signed message: 26 characters of the base32
// alphabet (A-Z, 2-7) from 16 random bytes.
base::Result<std::string> FreshIDSuffix();

}  // namespace tesk::sign
