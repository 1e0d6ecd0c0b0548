// The WS-Security 1.0 signature (X.509 token profile) that every SOAP 1.1
// request to DGI's and to other emisores' web services carries: the
// emisor's certificate as a security token, and an XML signature over the
// Body that points at it. DGI's client and the exchange client write their
// requests through SOAPRequest; one request belongs to one thread.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/error.hpp"
#include "internal/sign/credentials.hpp"

namespace tesk::sign {

inline constexpr char SOAP11Namespace[] = "http://schemas.xmlsoap.org/soap/envelope/";
inline constexpr char WSSENamespace[] =
    "http://docs.oasis-open.org/wss/2004/01/oasis-200401-wss-wssecurity-secext-1.0.xsd";
inline constexpr char WSUNamespace[] =
    "http://docs.oasis-open.org/wss/2004/01/oasis-200401-wss-wssecurity-utility-1.0.xsd";

// A SOAP 1.1 request written and signed in one pass: the caller writes the
// Body's content through it, and each piece goes at once into the request as
// it travels and, in exclusive canonical form, into the SHA-1 digest of the
// Body, so that no tree of the message is ever made. Sign then puts the
// envelope together: its Header holds a wsse:Security with the certificate
// as wsse:BinarySecurityToken (wsu:Id "CertId-" + the id suffix) and a
// ds:Signature over the Body (wsu:Id "id-" + the suffix): exclusive
// canonicalisation, RSA-SHA1, KeyInfo referring to the token. The bytes are
// those libxml2 writes for such a message: empty elements self-closing,
// text with &, <, > and CR as references, CDATA sections kept.
class SOAPRequest {
 public:
  // A request whose envelope (prefix "soapenv") declares `namespaces`
  // (prefix and name, the program's own constants) before its own. The
  // suffix may hold only A-Z, a-z, 0-9, "-", "_" and "."; callers pass a
  // fresh random one per message. `sizeHint` is the Body's expected size.
  static base::Result<SOAPRequest> Start(std::vector<std::pair<std::string, std::string>> namespaces,
                                         std::string_view idSuffix, size_t sizeHint = 0);

  SOAPRequest(SOAPRequest&&) noexcept;
  SOAPRequest& operator=(SOAPRequest&&) noexcept;
  ~SOAPRequest();

  // An element of the Body's content, named with one of the declared
  // prefixes ("dgi:Datain"); Close ends the innermost one.
  void Open(std::string_view name);
  void Close();
  // An element holding only `text`: each byte that is not UTF-8 and each
  // character XML does not allow becomes U+FFFD.
  void Leaf(std::string_view name, std::string_view text);
  // `text`, a whole document, in CDATA sections as the open element's text
  // ("]]>" split across two sections, line ends read as a parser reads
  // them); text that is not UTF-8 or holds a character XML does not allow
  // makes Sign fail.
  void CData(std::string_view text);

  // The signed request; every element opened must be closed.
  base::Result<std::string> Sign(const Credentials& creds);

 private:
  SOAPRequest();
  struct state;
  std::unique_ptr<state> s_;
};

// A fresh id suffix for one signed message: 26 characters of the base32
// alphabet (A-Z, 2-7) from 16 random bytes.
base::Result<std::string> FreshIDSuffix();

}  // namespace tesk::sign
