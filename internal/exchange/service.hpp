// The client of another emisor's exchange web service (WS_eFactura_Intercambio):
// the address to call for the one DGI's list of electronic emisores
// publishes, and one signed SOAP 1.1 request per sobre or answer, whose
// reply is the receptor's code, description and detail. The sync's courier
// calls it; a Client keeps no state and never retries, so one client may
// serve several threads at once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "internal/base/context.hpp"
#include "internal/base/error.hpp"
#include "internal/sign/credentials.hpp"
#include "internal/sys/http.hpp"

namespace tesk::exchange {

// The name of one operation of the service; the document it carries is
// given with each constant.
using Operation = std::string_view;
inline constexpr Operation OperationEnvelope = "SOBRE";             // a sobre between emisores
inline constexpr Operation OperationEnvelopeAck = "RESPUESTASOBRE";  // an ACKSobre
inline constexpr Operation OperationCFEAck = "RESPUESTACFES";        // an ACKCFE

// The most of an answer that is read: 1 MiB. What lies beyond is left
// unread and the answer judged as it stands.
inline constexpr size_t maxReplyBytes = 1 << 20;

// The receptor's reply; texts trimmed.
struct Reply {
  int64_t code = 0;         // Codigo
  std::string description;  // Descripcion
  std::string detail;       // Detalle

  // The receptor took the document: a multiple of 1000 from 1000 on.
  bool Received() const { return code >= 1000 && code % 1000 == 0; }
  // The receptor refused it: 1 more than a multiple of 1000, from 1001 on.
  bool Rejected() const { return code >= 1000 && code % 1000 == 1; }

  bool operator==(const Reply&) const = default;
};

// The service refused the call: it answered with a SOAP fault, or with an
// HTTP status other than 200 and no fault. Carried by the error; find it
// with base::As<CallError>(err).
struct CallError : base::ErrorDetail {
  int http_status = 0;
  std::string code;     // the fault's faultcode, trimmed; "" without a fault
  std::string message;  // the fault's faultstring, trimmed, or an excerpt of the answer

  // "the service answered HTTP 500 with SOAP fault <code>: <message>", or
  // without a fault "the service answered HTTP 404: <message>".
  std::string Error() const;
};

// Sends documents to receptors' services, signed with the emisor's
// credentials, through an HTTP client whose time limit and address
// screening are the caller's (the sync uses PublicHTTP). The client reads the answer itself, so `sink`,
// `max_body` and `cut_at_max_body` of the options are its own.
class Client {
 public:
  // Delivers `document` to the service at `serviceURL` and returns the
  // receptor's reply, whatever its code. An error means no reply was read:
  // a signing failure, an address that cannot be used, no answer ("call
  // <url>: ..."), a CallError, or an answer that holds no readable reply.
  // Errors name the address but never carry the document.
  base::Result<Reply> Send(const base::Context& ctx, std::string_view serviceURL, Operation operation,
                           std::string_view document) const;

 private:
  friend Client NewClient(sign::Credentials creds, sys::HTTPOptions http);

// The options the sync calls receptors with: 60 s per call, and every
// address dialled screened with sys::PublicAddress (a refused one fails the
// call with sys::ErrAddressRefused). Tests of a receptor on loopback clear
// allow_address of a copy.
sys::HTTPOptions PublicHTTP();
  Client(sign::Credentials creds, sys::HTTPOptions http) : creds_(std::move(creds)), http_(std::move(http)) {}

  sign::Credentials creds_;
  sys::HTTPOptions http_;
};

Client NewClient(sign::Credentials creds, sys::HTTPOptions http);

// The options the sync calls receptors with: 60 s per call, and every
// address dialled screened with sys::PublicAddress (a refused one fails the
// call with sys::ErrAddressRefused). Tests of a receptor on loopback clear
// allow_address of a copy.
sys::HTTPOptions PublicHTTP();

// An address that names a user or password: each emisor writes its own
// address in DGI's list, so one must not make the service log in anywhere.
inline constexpr base::Sentinel ErrCredentialsInURL{"the address carries a user name or password"};

// The address to call for `registered`, a web-service address from DGI's
// list of electronic emisores: always https; a "?wsdl" query dropped;
// otherwise "/ws_efactura_intercambio" appended to the path unless its last
// segment already names the exchange service. Port, other queries and the
// fragment are kept. Fails with "%q is not the URL of a web service" for
// anything but an http or https address with a host, and with
// ErrCredentialsInURL for one with a user part.
base::Result<std::string> ServiceURL(std::string_view registered);

}  // namespace tesk::exchange
