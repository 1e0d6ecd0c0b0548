// Inside package dgi: the addresses of DGI's three services and the pieces
// of a SOAP exchange that the reception calls and the look-ups share.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <libxml/tree.h>

#include "internal/base/error.hpp"
#include "internal/dgi/client.hpp"
#include "internal/dgi/receipts.hpp"
#include "internal/dgi/registry.hpp"
#include "internal/sign/credentials.hpp"
#include "internal/sys/xml.hpp"

namespace tesk::dgi {

// What addresses one DGI service: its endpoint, the namespace bound to the
// prefix "dgi" in requests, the prefix of the operation element's local
// name and the prefix of the SOAPAction header.
struct service {
  std::string url;
  std::string ns;
  std::string element;
  std::string action;
};

service receptionService(const Environment& env);
service queriesService(const Environment& env);
service registryService(const Environment& env);

// The response element of a SOAP answer within its parsed document; its
// children are the answer's inner content, read by local name.
struct soapAnswer {
  sys::XMLDoc doc;
  xmlNode* element = nullptr;
};

// `s` with its surrounding white space removed, cut after its first 300
// bytes with "..." appended when longer: how an answer is quoted in errors.
std::string excerpt(std::string_view s);

// The signed SOAP 1.1 request whose Body holds <dgi:`element`> with what
// `payload` writes inside, the prefix "dgi" bound to `ns`; `sizeHint` is
// the payload's expected size. The exchange client (package exchange)
// sends its calls through it too.
base::Result<std::string> signedRequest(const sign::Credentials& creds, std::string_view ns,
                                        std::string_view element, const payloadWriter& payload,
                                        size_t sizeHint = 0);

// The payload of a call that carries `document`: Datain/xmlData (prefix
// "dgi") holding the document in CDATA sections, each "]]>" split across
// two of them so that the text reads back unchanged. The writer refers to
// `document`, which must outlive it.
payloadWriter dataIn(std::string_view document);

// The trimmed text of the child `name` of `parent` ("" when absent).
std::string trimmedChild(const xmlNode* parent, std::string_view name);

// The Motivo/Glosa/Detalle reasons of every child `name` of `parent`.
std::vector<Rejection> rejections(const xmlNode* parent, std::string_view name);

// A decimal integer: an optional sign and digits, nothing else; nullopt
// when `s` is not one or does not fit.
std::optional<int64_t> decimal(std::string_view s);

// A decimal integer as DGI writes it, surrounding white space allowed;
// empty reads as 0.
base::Result<int64_t> parseInteger(std::string_view field, std::string_view text);

// The readers of DGI's answers, apart from the calls that receive them (the
// fuzz target drives them directly). readSOAP takes the HTTP status and
// body of an answer whose response element must be `want`; the others the
// text of a reception answer (Dataout/xmlData), the response element of
// the registry's answer, or the inflated list of electronic emisores.
base::Result<soapAnswer> readSOAP(int status, std::string_view body, std::string_view want);
base::Result<EnvelopeReceipt> readEnvelopeReceipt(std::string answer);
base::Result<ReportReceipt> readReportReceipt(std::string answer);
base::Result<EnvelopeStates> readEnvelopeStates(std::string answer);
base::Result<Taxpayer> readTaxpayer(const xmlNode* element, std::string_view ruc);
base::Result<std::optional<Issuer>> scanIssuers(std::string_view list, std::string_view ruc);

}  // namespace tesk::dgi
