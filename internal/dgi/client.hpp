// The client of DGI's SOAP web services: the two DGI environments, and a
// Client that turns each call (a sobre, a daily report, a state query, a
// look-up in DGI's list of electronic emisores or in the RUT registry) into
// one signed SOAP request and returns what DGI answered, or an error. It
// never retries. A Client holds no mutable state: one client may serve
// calls from several threads at once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/context.hpp"
#include "internal/base/error.hpp"
#include "internal/dgi/receipts.hpp"
#include "internal/dgi/registry.hpp"
#include "internal/sign/credentials.hpp"
#include "internal/sign/soap_sign.hpp"
#include "internal/sys/http.hpp"

namespace tesk::dgi {

// One DGI environment; a plain value.
struct Environment {
  std::string name;       // "production" or "testing"
  std::string url;        // reception service: sobres, daily reports, state queries
  std::string query_url;  // query service: the list of electronic emisores
  std::string rut_url;    // the RUT registry
  std::string ruc;        // DGI's own RUC, the receiver of every sobre sent to DGI
  bool test = false;      // the testing environment

  bool operator==(const Environment&) const = default;
};

// DGI's two environments, on the web-service host set at build time.
const Environment& Production();
const Environment& Testing();

// The namespace of DGI's reception and query services (also that of the
// ConsultaCFE query document), set at build time.
std::string_view WebServiceNamespace();

// The largest answer read from DGI: 20 MiB.
inline constexpr size_t maxResponseBytes = 20 * 1024 * 1024;

// One Respuesta of a SOAP fault; texts trimmed.
struct FaultReply {
  std::string code;         // Codigo
  std::string description;  // Descripcion
  std::string detail;       // Detalle

  bool operator==(const FaultReply&) const = default;
};

// DGI answered with a SOAP fault, or with an HTTP status other than 200 and
// no fault that could be read. Carried by the error; find it with
// base::As<FaultError>(err).
struct FaultError : base::ErrorDetail {
  int http_status = 0;
  std::string code;     // faultcode, trimmed; "" without a fault
  std::string message;  // faultstring, trimmed, or the start of the answer
  std::vector<FaultReply> replies;

  // "DGI answered HTTP 500: <message>" or "DGI answered HTTP 500 with SOAP
  // fault <code>: <message>", then " (code <c>: <detail>)" per reply.
  std::string Error() const;
  // Whether DGI refused the request itself: a client fault (faultcode
  // Client, or a Client.* subcode, under any prefix), such as a WS-Security
  // signature or certificate DGI does not take. DGI took nothing, and the
  // same request gets the same answer until its cause is mended. A server
  // fault, or a status without a fault, is not a refusal.
  bool Refused() const;
};

// Whether `err` is DGI refusing the request itself: the first fault it
// carries (base::As<FaultError>) is a client fault.
bool Refused(const base::Error& err);

// The options of every request a Client sends: time limit, redirects,
// screening of addresses, extra trusted roots. The caller owns them and
// sets the time limit (the commands use 120 s); the client reads the
// answer itself, up to maxResponseBytes, so `sink` and `max_body` are its own.
using HTTPClient = sys::HTTPOptions;

struct soapAnswer;  // the located response element of a SOAP answer
struct service;     // the address of one DGI service
// Writes the content of a request's operation element.
using payloadWriter = std::function<void(sign::SOAPRequest&)>;

class Client {
 public:
  // The client's environment; callers check its name against the ledger's
  // before any call.
  const dgi::Environment& Environment() const { return env_; }

  // Sends a signed sobre (its bytes unchanged) and reads DGI's ACKSobre.
  base::Result<EnvelopeReceipt> SendEnvelope(const base::Context& ctx, std::string_view envelope) const;
  // Sends a signed daily report and reads DGI's ACKRepDiario.
  base::Result<ReportReceipt> SendReport(const base::Context& ctx, std::string_view report) const;
  // Asks for DGI's verdicts on a sobre, by the reception id and token of its
  // receipt. A sobre DGI has not judged yet gives `pending`; any answer code
  // other than "not judged yet" is an error.
  base::Result<EnvelopeStates> QueryEnvelope(const base::Context& ctx, int64_t reception_id,
                                             std::string_view token) const;

  // The entry of DGI's list of electronic emisores for `ruc` (not
  // validated): the first entry without an end date, else the first entry;
  // nullopt when the RUC is not listed.
  base::Result<std::optional<Issuer>> LookupIssuer(const base::Context& ctx, std::string_view ruc) const;
  // The RUT registry's record of `ruc` (not validated); a registry that holds
  // nothing for it gives a Taxpayer with a non-zero code, not an error.
  base::Result<Taxpayer> LookupTaxpayer(const base::Context& ctx, std::string_view ruc) const;

 private:
  friend Client NewClient(dgi::Environment env, sign::Credentials creds, HTTPClient http);
  Client(dgi::Environment env, sign::Credentials creds, HTTPClient http)
      : env_(std::move(env)), creds_(std::move(creds)), http_(std::move(http)) {}

  // Whether a request may reach DGI twice: a query may; a sobre or report
  // is posted on a connection of its own, so that it goes out once.
  enum class Repeat { never, allowed };
  // Signs and posts one SOAP request to `svc`, whose operation element
  // `payload` fills, and locates the response element named for
  // `operation`.
  base::Result<soapAnswer> post(const base::Context& ctx, const service& svc, std::string_view operation,
                                Repeat repeat, const payloadWriter& payload, size_t sizeHint = 0) const;
  // Sends `document` to the reception service inside Datain/xmlData and
  // returns DGI's answer document.
  base::Result<std::string> call(const base::Context& ctx, std::string_view operation, Repeat repeat,
                                 std::string_view document) const;

  dgi::Environment env_;
  sign::Credentials creds_;
  HTTPClient http_;
};

// A client of `env` that signs with `creds` and sends with `http`.
Client NewClient(dgi::Environment env, sign::Credentials creds, HTTPClient http);

}  // namespace tesk::dgi
