/*
 * Builds, signs and posts SOAP requests to DGI's services, and reads their answers into results or
 * typed errors. A call runs through Client::call or Client::post. signedRequest wraps the payload
 * in a dgi-prefixed operation element and signs it. checkURL makes sure the HTTP client starts and
 * the URL parses, sys::Do posts the request with the caller's options, and readSOAP finds the
 * response element. Failures split three ways: a SOAP fault or a non-200 status becomes a
 * FaultError detail, an unreadable or mismatched answer becomes a plain error, and a failed
 * transfer becomes a "call DGI" error.
 */
#include "internal/dgi/client.hpp"

#include <curl/curl.h>

#include <charconv>
#include <memory>

#include "internal/base/format.hpp"
#include "internal/base/text.hpp"
#include "internal/dgi/soap.hpp"
#include "internal/sign/soap_sign.hpp"

#ifndef TESK_DGI_HOST
#error "TESK_DGI_HOST must name DGI's web-service host"
#endif
#ifndef TESK_DGI_NAMESPACE
#error "TESK_DGI_NAMESPACE must name DGI's web-service namespace"
#endif

namespace tesk::dgi {
namespace {

// The RUT registry lives under this fixed namespace, not under the build-time one that the
// reception and query services share.
constexpr std::string_view kRegistryNamespace = "DGI_Modernizacion_Consolidado";

// A URL libcurl cannot take is the request's own fault, not DGI's.
base::Status checkURL(const std::string& url) {
  // Starting the HTTP client comes first, so a host without libcurl reports that the client cannot
  // start rather than a URL error.
  if (auto st = sys::StartHTTPClient(); !st) return st;
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> u(curl_url(), curl_url_cleanup);
  if (!u) return base::Fail(base::Error("parse URL: out of memory"));
  CURLUcode rc = curl_url_set(u.get(), CURLUPART_URL, url.c_str(), 0);
  if (rc != CURLUE_OK) return base::Fail(base::Errorf("parse %q: %s", url, curl_url_strerror(rc)));
  return base::Ok();
}

base::Error faultError(FaultError fault) {
  // The text is taken before `fault` is moved into the detail; reading it afterwards would read a
  // moved-from value.
  std::string text = fault.Error();
  return base::Error::WithDetail(std::make_shared<const FaultError>(std::move(fault)), std::move(text));
}

FaultError readFault(int status, const xmlNode* fault) {
  FaultError f;
  f.http_status = status;
  f.code = trimmedChild(fault, "faultcode");
  f.message = trimmedChild(fault, "faultstring");
  // Each detail/GenericFault/Respuestas/Respuesta becomes one reply. A fault with no such path
  // gives no replies.
  for (const xmlNode* r : sys::Children(sys::Path(fault, {"detail", "GenericFault", "Respuestas"}), "Respuesta")) {
    f.replies.push_back({trimmedChild(r, "Codigo"), trimmedChild(r, "Descripcion"), trimmedChild(r, "Detalle")});
  }
  return f;
}

}  // namespace

const Environment& Production() {
  static const Environment env{
      .name = "production",
      .url = "https://" TESK_DGI_HOST "/efactura/ws_efactura",
      .query_url = "https://" TESK_DGI_HOST ":6440/efactura/ws_consultas",
      .rut_url = "https://" TESK_DGI_HOST ":6475/efactura/ws_personaGetActEmpresarial",
      .ruc = "214844360018",
      .test = false,
  };
  return env;
}

const Environment& Testing() {
  static const Environment env{
      .name = "testing",
      .url = "https://" TESK_DGI_HOST ":6443/ePrueba/ws_eprueba",
      .query_url = "https://" TESK_DGI_HOST ":6460/ePrueba/ws_consultasPrueba",
      .rut_url = "https://" TESK_DGI_HOST ":6470/ePrueba/ws_personaGetActEmpresarialPrueba",
      .ruc = "219999830019",
      .test = true,
  };
  return env;
}

std::string_view WebServiceNamespace() { return TESK_DGI_NAMESPACE; }

// The element prefix ends in a dot and the action joins the namespace with no separator, so post
// only appends the operation name to both.
service receptionService(const Environment& env) {
  const std::string ns(WebServiceNamespace());
  return {env.url, ns, "WS_eFactura.", ns + "action/AWS_EFACTURA."};
}

service queriesService(const Environment& env) {
  const std::string ns(WebServiceNamespace());
  return {env.query_url, ns, "WS_eFactura_Consultas.", ns + "action/AWS_EFACTURA_CONSULTAS."};
}

service registryService(const Environment& env) {
  const std::string ns(kRegistryNamespace);
  return {env.rut_url, ns, "WS_PersonaGetActEmpresarial.", ns + "action/AWS_PERSONAGETACTEMPRESARIAL."};
}

std::string FaultError::Error() const {
  std::string out = code.empty() ? base::Format("DGI answered HTTP %d: %s", http_status, message)
                                 : base::Format("DGI answered HTTP %d with SOAP fault %s: %s", http_status, code, message);
  for (const FaultReply& r : replies) out += base::Format(" (code %s: %s)", r.code, r.detail);
  return out;
}

bool FaultError::Refused() const {
  std::string_view local = code;
  // Only the text after the last colon counts: "soap:Client.Authentication" gives
  // "Client.Authentication" and is a refusal, while "SOAP-ENV:Clientes" gives "Clientes" and is
  // not.
  if (const size_t colon = local.rfind(':'); colon != std::string_view::npos) local.remove_prefix(colon + 1);
  return local == "Client" || local.starts_with("Client.");
}

bool Refused(const base::Error& err) {
  const auto* fault = base::As<FaultError>(err);
  return fault != nullptr && fault->Refused();
}

base::Result<std::string> signedRequest(const sign::Credentials& creds, std::string_view ns,
                                        std::string_view element, const payloadWriter& payload, size_t sizeHint) {
  // Each request gets a fresh id suffix, so two sends of the same sobre carry different wsu:Id
  // values.
  auto suffix = sign::FreshIDSuffix();
  if (!suffix) return base::Fail(suffix.error());
  auto request = sign::SOAPRequest::Start({{"dgi", std::string(ns)}}, *suffix, sizeHint + 256);
  if (!request) return base::Fail(request.error());
  request->Open("dgi:" + std::string(element));
  payload(*request);
  request->Close();
  return request->Sign(creds);
}

// The lambda keeps only a view of `document`, so the text must outlive the writer; post runs the
// writer before returning.
payloadWriter dataIn(std::string_view document) {
  return [document](sign::SOAPRequest& w) {
    w.Open("dgi:Datain");
    w.Open("dgi:xmlData");
    w.CData(document);
    w.Close();
    w.Close();
  };
}

// Trims the text, then keeps at most its first 300 bytes and marks a cut with "...".
std::string excerpt(std::string_view s) {
  s = base::TrimSpace(s);
  if (s.size() <= 300) return std::string(s);
  return std::string(s.substr(0, 300)) + "...";
}

std::string trimmedChild(const xmlNode* parent, std::string_view name) {
  return std::string(base::TrimSpace(sys::Text(sys::LastChild(parent, name))));
}

std::vector<Rejection> rejections(const xmlNode* parent, std::string_view name) {
  std::vector<Rejection> out;
  for (const xmlNode* r : sys::Children(parent, name)) {
    out.push_back({trimmedChild(r, "Motivo"), trimmedChild(r, "Glosa"), trimmedChild(r, "Detalle")});
  }
  return out;
}

// from_chars takes a leading '-' but not '+', so one '+' is stripped by hand. "+12" gives 12, "-3"
// gives -3, and "+-3", "", "12a" or a value beyond int64 give nullopt.
std::optional<int64_t> decimal(std::string_view s) {
  std::string_view digits = s;
  if (digits.starts_with('+')) {
    digits.remove_prefix(1);
    if (digits.starts_with('-')) return std::nullopt;
  }
  int64_t v = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
  if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return v;
}

base::Result<int64_t> parseInteger(std::string_view field, std::string_view text) {
  const std::string_view s = base::TrimSpace(text);
  // A blank field reads as 0, not as an error, so a missing IDReceptor or IDEmisor gives zero.
  if (s.empty()) return int64_t{0};
  if (auto v = decimal(s)) return *v;
  return base::Fail(base::Errorf("%s %q is not an integer", field, text));
}

Client NewClient(dgi::Environment env, sign::Credentials creds, HTTPClient http) {
  return Client(std::move(env), std::move(creds), std::move(http));
}

base::Result<soapAnswer> Client::post(const base::Context& ctx, const service& svc, std::string_view operation,
                                      Repeat repeat, const payloadWriter& payload, size_t sizeHint) const {
  const std::string element = svc.element + std::string(operation);
  auto signed_ = signedRequest(creds_, svc.ns, element, payload, sizeHint);
  if (!signed_) return base::Fail(signed_.error());
  // The URL is checked after signing, so a signing failure is reported first.
  if (auto st = checkURL(svc.url); !st) return base::Fail(st.error());

  sys::HTTPRequest req{
      .method = "POST",
      .url = svc.url,
      .headers = {{"Content-Type", "text/xml;charset=UTF-8"},
                  {"SOAPAction", "\"" + svc.action + std::string(operation) + "\""}},
      .body = std::move(*signed_),
  };
  // The copy keeps the caller's limit, redirects and roots, but the body limit and sink are
  // forced, because readSOAP needs the whole answer in memory.
  sys::HTTPOptions options = http_;
  options.max_body = maxResponseBytes;
  options.sink = nullptr;
  options.may_repeat = repeat == Repeat::allowed;
  auto resp = sys::Do(ctx, req, options);
  if (!resp) {
    // The answer came but would not fit: a fault of reading it, not of
    // reaching DGI.
    if (base::Is(resp.error(), sys::ErrTooLarge)) {
      // An answer over maxResponseBytes still carries sys::ErrTooLarge under the "read DGI
      // response" prefix.
      return base::Fail(base::Errorf("read DGI response: %w", resp.error()));
    }
    return base::Fail(base::Errorf("call DGI %s: %w", env_.name, resp.error()));
  }

  return readSOAP(resp->status, resp->body, element + "Response");
}

base::Result<soapAnswer> readSOAP(int status, std::string_view body_text, std::string_view want) {
  auto doc = sys::ParseXML(body_text);
  xmlNode* body = doc ? sys::LastChild(sys::Root(*doc), "Body") : nullptr;
  xmlNode* fault = sys::LastChild(body, "Fault");
  xmlNode* answer = nullptr;
  // The answer is the last child of Body that is not a Fault. With no Body, answer stays null and
  // the name check below sees an empty name.
  for (xmlNode* n : sys::Children(body)) {
    if (sys::LocalName(n) != "Fault") answer = n;
  }
  // The order sets which error wins. A readable fault wins even with status 200, any other non-200
  // status wins even over a well-formed answer, and only after those does an unparseable body
  // become a plain error.
  if (fault != nullptr) return base::Fail(faultError(readFault(status, fault)));
  if (status != 200) {
    FaultError f;
    f.http_status = status;
    f.message = excerpt(body_text);
    return base::Fail(faultError(std::move(f)));
  }
  if (!doc) {
    return base::Fail(base::Errorf("DGI response is not a SOAP message: %w: %s", doc.error(), excerpt(body_text)));
  }
  const std::string_view got = sys::LocalName(answer);
  if (got != want) return base::Fail(base::Errorf("DGI response has <%s>, want <%s>", got, want));
  return soapAnswer{std::move(*doc), answer};
}

base::Result<std::string> Client::call(const base::Context& ctx, std::string_view operation, Repeat repeat,
                                       std::string_view document) const {
  auto answer = post(ctx, receptionService(env_), operation, repeat, dataIn(document), document.size());
  if (!answer) return base::Fail(answer.error());
  // A missing Dataout and a blank xmlData both end up here as an empty text.
  std::string text(base::TrimSpace(sys::PathText(answer->element, {"Dataout", "xmlData"})));
  if (text.empty()) return base::Fail(base::Error("DGI response has an empty xmlData"));
  return text;
}

}  // namespace tesk::dgi
