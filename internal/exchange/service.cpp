/*
 * Calls a receptor's exchange web service and normalizes registered service addresses. Send signs
 * the document into a SOAP request with dgi::signedRequest and posts it with the client's HTTP
 * options, capped at maxReplyBytes. It then reads the answer: a SOAP Fault under Body takes
 * precedence over the HTTP status, any other non-200 status becomes a CallError, and a 200 answer
 * must hold Dataout/xmlData, whose text readReply turns into a Reply. ServiceURL turns a
 * registered address into the https endpoint Send expects. parseURL starts the HTTP client before
 * using libcurl's URL parser.
 */
#include "internal/exchange/service.hpp"

#include <curl/curl.h>

#include <functional>
#include <optional>
#include <memory>

#include "internal/base/format.hpp"
#include "internal/base/text.hpp"
#include "internal/dgi/client.hpp"
#include "internal/dgi/soap.hpp"
#include "internal/sys/xml.hpp"

namespace tesk::exchange {
namespace {

// Joined with the operation to form the call name inside the signed request.
constexpr std::string_view kCallPrefix = "WS_eFactura_Intercambio.";
// Joined with the namespace and the operation to form the quoted SOAPAction header.
constexpr std::string_view kActionPrefix = "action/AWS_EFACTURA_INTERCAMBIO.";

using urlPtr = std::unique_ptr<CURLU, decltype(&curl_url_cleanup)>;

// `url` parsed by libcurl, or libcurl's complaint.
base::Result<urlPtr> parseURL(std::string_view url, unsigned flags) {
  // The HTTP client is started before any libcurl call, and its failure is returned as is.
  if (auto st = sys::StartHTTPClient(); !st) return base::Fail(st.error());
  urlPtr u(curl_url(), curl_url_cleanup);
  if (!u) return base::Fail(base::Error("parse URL: out of memory"));
  // An embedded NUL would silently cut the URL at c_str(), so it is refused as malformed input
  // first.
  if (url.find('\0') != std::string_view::npos) {
    return base::Fail(base::Errorf("parse %q: %s", url, curl_url_strerror(CURLUE_MALFORMED_INPUT)));
  }
  // The copy supplies the NUL terminator that curl_url_set needs.
  const CURLUcode rc = curl_url_set(u.get(), CURLUPART_URL, std::string(url).c_str(), flags);
  if (rc != CURLUE_OK) return base::Fail(base::Errorf("parse %q: %s", url, curl_url_strerror(rc)));
  return u;
}

// One part of a parsed URL; nullopt when it has none.
std::optional<std::string> urlPart(CURLU* u, CURLUPart part) {
  char* value = nullptr;
  // A part libcurl does not have comes back as an error code, giving nullopt. A present part is
  // copied and libcurl's buffer freed.
  if (curl_url_get(u, part, &value, 0) != CURLUE_OK || value == nullptr) return std::nullopt;
  std::string out(value);
  curl_free(value);
  return out;
}

// The first element below `node`, in document order, that `match` takes.
xmlNode* findElement(xmlNode* node, const std::function<bool(const xmlNode*)>& match) {
  // Depth-first in document order, visiting each of node's following siblings and their subtrees;
  // non-element nodes are skipped but their siblings are still visited.
  for (xmlNode* n = node; n != nullptr; n = n->next) {
    if (n->type != XML_ELEMENT_NODE) continue;
    if (match(n)) return n;
    if (xmlNode* found = findElement(n->children, match)) return found;
  }
  return nullptr;
}

bool named(const xmlNode* n, std::string_view name) { return n != nullptr && sys::LocalName(n) == name; }

bool parentNamed(const xmlNode* n, std::string_view name) {
  return n->parent != nullptr && n->parent->type == XML_ELEMENT_NODE && named(n->parent, name);
}

bool hasAncestor(const xmlNode* n, std::string_view name) {
  // Climbing stops at the first non-element parent, the document node, so only element ancestors
  // count.
  for (const xmlNode* p = n->parent; p != nullptr && p->type == XML_ELEMENT_NODE; p = p->parent) {
    if (named(p, name)) return true;
  }
  return false;
}

// The trimmed text of the first direct child of `parent` whose local name
// equals `name` ignoring case.
std::string childFold(const xmlNode* parent, std::string_view name) {
  // Looks at direct children only; a Codigo nested deeper is not found and reads as "".
  for (const xmlNode* c = parent->children; c != nullptr; c = c->next) {
    if (c->type == XML_ELEMENT_NODE && base::EqualFold(sys::LocalName(c), name)) {
      return std::string(base::TrimSpace(sys::Text(c)));
    }
  }
  return "";
}

// The CallError travels as the error's detail, so callers can recover the HTTP status and fault
// fields; the text is its Error() message.
base::Error callError(CallError e) {
  std::string text = e.Error();
  return base::Error::WithDetail(std::make_shared<const CallError>(std::move(e)), std::move(text));
}

// The reply document that a receptor puts in Dataout/xmlData: its first
// Respuesta, whatever the case of its name and of its children's names.
base::Result<Reply> readReply(std::string_view text) {
  // Surrounding white space in xmlData's text is removed before parsing.
  text = base::TrimSpace(text);
  auto doc = sys::ParseXML(text);
  if (!doc) return base::Fail(base::Errorf("the reply is not XML: %w: %s", doc.error(), dgi::excerpt(text)));
  const xmlNode* respuesta = findElement(sys::Root(*doc), [](const xmlNode* n) {
    return base::EqualFold(sys::LocalName(n), "Respuesta");
  });
  if (respuesta == nullptr) return base::Fail(base::Errorf("the reply has no Respuesta: %s", dgi::excerpt(text)));
  // Codigo must read as a decimal number; Descripcion and Detalle may be absent and are then "".
  const auto code = dgi::decimal(childFold(respuesta, "Codigo"));
  if (!code) return base::Fail(base::Errorf("the reply's Codigo is not a number: %s", dgi::excerpt(text)));
  return Reply{*code, childFold(respuesta, "Descripcion"), childFold(respuesta, "Detalle")};
}

}  // namespace

std::string CallError::Error() const {
  // An empty code means the answer carried no SOAP fault, and message is then an excerpt of the
  // body.
  if (code.empty()) return base::Format("the service answered HTTP %d: %s", http_status, message);
  return base::Format("the service answered HTTP %d with SOAP fault %s: %s", http_status, code, message);
}

Client NewClient(sign::Credentials creds, sys::HTTPOptions http) { return Client(std::move(creds), std::move(http)); }

sys::HTTPOptions PublicHTTP() {
  // Calls time out after 60 seconds and may reach only addresses sys::PublicAddress accepts.
  return sys::HTTPOptions{.timeout = std::chrono::seconds(60), .allow_address = sys::PublicAddress};
}

base::Result<Reply> Client::Send(const base::Context& ctx, std::string_view serviceURL, Operation operation,
                                 std::string_view document) const {
  const std::string ns(dgi::WebServiceNamespace());
  auto signed_ = dgi::signedRequest(creds_, ns, std::string(kCallPrefix) + std::string(operation),
                                    dgi::dataIn(document), document.size());
  if (!signed_) return base::Fail(signed_.error());
  // Parsed only to refuse a malformed URL before anything is sent; the parsed form is discarded.
  if (auto parsed = parseURL(serviceURL, 0); !parsed) return base::Fail(parsed.error());

  sys::HTTPRequest req{
      .method = "POST",
      .url = std::string(serviceURL),
      .headers = {{"Content-Type", "text/xml;charset=UTF-8"},
                  {"SOAPAction", "\"" + ns + std::string(kActionPrefix) + std::string(operation) + "\""}},
      .body = std::move(*signed_),
  };
  sys::HTTPOptions options = http_;
  // With no sink the body is collected into resp->body. An oversized answer is cut at
  // maxReplyBytes instead of failing the call.
  options.sink = nullptr;
  options.max_body = maxReplyBytes;
  options.cut_at_max_body = true;
  auto resp = sys::Do(ctx, req, options);
  if (!resp) return base::Fail(base::Errorf("call %s: %w", serviceURL, resp.error()));

  auto doc = sys::ParseXML(resp->body);
  // A fault is looked for before the status, because a SOAP fault may come with a non-200 status
  // and is the more exact answer.
  if (doc) {
    const xmlNode* fault = findElement(sys::Root(*doc), [](const xmlNode* n) {
      return named(n, "Fault") && parentNamed(n, "Body");
    });
    if (fault != nullptr) {
      CallError e;
      e.http_status = resp->status;
      e.code = dgi::trimmedChild(fault, "faultcode");
      e.message = dgi::trimmedChild(fault, "faultstring");
      return base::Fail(callError(std::move(e)));
    }
  }
  // Any other non-200 status fails with an excerpt of the body, whether or not it parsed.
  if (resp->status != 200) {
    CallError e;
    e.http_status = resp->status;
    e.message = dgi::excerpt(resp->body);
    return base::Fail(callError(std::move(e)));
  }
  // A 200 answer that is not XML is an error, not a CallError.
  if (!doc) {
    return base::Fail(base::Errorf("the answer of %s is not a SOAP message: %w: %s", serviceURL, doc.error(),
                                   dgi::excerpt(resp->body)));
  }
  const xmlNode* data = findElement(sys::Root(*doc), [](const xmlNode* n) {
    // xmlData must sit directly under Dataout, somewhere inside Body.
    return named(n, "xmlData") && parentNamed(n, "Dataout") && hasAncestor(n, "Body");
  });
  if (data == nullptr) {
    return base::Fail(base::Errorf("the answer of %s has no Dataout/xmlData: %s", serviceURL, dgi::excerpt(resp->body)));
  }
  return readReply(sys::Text(data));
}

base::Result<std::string> ServiceURL(std::string_view registered) {
  const base::Error refused = base::Errorf("%q is not the URL of a web service", registered);
  const std::string_view trimmed = base::TrimSpace(registered);
  // libcurl would take "http:///ws" or "http:/ws" as the host "ws".
  const size_t colon = trimmed.find(':');
  if (colon == std::string_view::npos || trimmed.substr(colon + 1, 2) != "//" || trimmed.substr(colon + 3, 1) == "/") {
    return base::Fail(refused);
  }
  auto parsed = parseURL(trimmed, CURLU_NON_SUPPORT_SCHEME | CURLU_PATH_AS_IS);
  // A missing HTTP client is passed through; every other parse failure becomes the plain refusal.
  if (!parsed) return base::Fail(base::Is(parsed.error(), sys::ErrNoHTTPClient) ? parsed.error() : refused);
  CURLU* u = parsed->get();
  const auto scheme = urlPart(u, CURLUPART_SCHEME);
  const auto host = urlPart(u, CURLUPART_HOST);
  // Only http and https, in any case, with a non-empty host are accepted.
  if (!scheme || !host || host->empty() || !(base::EqualFold(*scheme, "http") || base::EqualFold(*scheme, "https"))) {
    return base::Fail(refused);
  }
  // A user or password anywhere in the URL is refused with ErrCredentialsInURL.
  if (urlPart(u, CURLUPART_USER) || urlPart(u, CURLUPART_PASSWORD)) {
    return base::Fail(base::Errorf("%q: %w", registered, ErrCredentialsInURL));
  }
  if (curl_url_set(u, CURLUPART_SCHEME, "https", 0) != CURLUE_OK) return base::Fail(refused);

  const auto query = urlPart(u, CURLUPART_QUERY);
  // A query of "wsdl", in any case, is dropped and the path left as it is.
  if (query && base::EqualFold(*query, "wsdl")) {
    curl_url_set(u, CURLUPART_QUERY, nullptr, 0);
  } else {
    // A trailing slash is dropped before the last segment is examined. "/dgi/" becomes "/dgi",
    // whose last segment "dgi" lacks "intercambio", giving "/dgi/ws_efactura_intercambio". A bare
    // "/" gives "/ws_efactura_intercambio".
    std::string path = urlPart(u, CURLUPART_PATH).value_or("");
    if (path.ends_with('/')) path.pop_back();
    const std::string last = path.substr(path.rfind('/') == std::string::npos ? 0 : path.rfind('/') + 1);
    if (base::ToLower(last).find("intercambio") == std::string::npos) {
      path += "/ws_efactura_intercambio";
      if (curl_url_set(u, CURLUPART_PATH, path.c_str(), 0) != CURLUE_OK) return base::Fail(refused);
    }
  }
  // The whole URL is read back from libcurl after the changes above.
  auto out = urlPart(u, CURLUPART_URL);
  if (!out) return base::Fail(refused);
  return *out;
}

}  // namespace tesk::exchange
