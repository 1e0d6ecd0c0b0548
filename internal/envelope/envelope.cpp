#include "internal/envelope/envelope.hpp"

#include <openssl/bn.h>
#include <openssl/x509.h>

#include <memory>
#include <vector>

#include "internal/base/base64.hpp"
#include "internal/base/format.hpp"
#include "internal/base/text.hpp"
#include "internal/calendar/calendar.hpp"
#include "internal/ruc/ruc.hpp"
#include "internal/sign/xmldsig.hpp"
#include "internal/sys/xml.hpp"
#include "internal/sys/xml_tokens.hpp"
#include "internal/sys/xml_writer.hpp"

namespace tesk::envelope {
namespace {

// The certificate's serial number in decimal.
std::string serialOf(const sign::X509Certificate& cert) {
  std::unique_ptr<BIGNUM, decltype(&BN_free)> bn(
      ASN1_INTEGER_to_BN(X509_get0_serialNumber(cert.get()), nullptr), BN_free);
  if (!bn) return "";
  char* dec = BN_bn2dec(bn.get());
  if (dec == nullptr) return "";
  std::string out(dec);
  OPENSSL_free(dec);
  return out;
}

// The character data of `node` before its first child element.
std::string leadingText(const xmlNode* node) {
  std::string out;
  for (const xmlNode* n = node->children; n && n->type != XML_ELEMENT_NODE; n = n->next) {
    if ((n->type == XML_TEXT_NODE || n->type == XML_CDATA_SECTION_NODE) && n->content) {
      out += reinterpret_cast<const char*>(n->content);
    }
  }
  return out;
}

// The first element in document order reached from `from` by child
// elements named `path` (local names), or nullptr.
const xmlNode* firstPath(const xmlNode* from, std::span<const std::string_view> path) {
  if (path.empty()) return from;
  for (const xmlNode* n = from->children; n; n = n->next) {
    if (n->type != XML_ELEMENT_NODE || sys::LocalName(n) != path.front()) continue;
    if (const xmlNode* found = firstPath(n, path.subspan(1))) return found;
  }
  return nullptr;
}

// Checks that the root element `element` is a signed CFE of the header's
// emisor, signed with the header's certificate.
base::Status checkCFE(std::string_view element, const Header& header, const std::string& serial) {
  auto doc = sys::ParseXML(element);
  if (!doc) return base::Fail(base::Errorf("not well-formed XML: %w", doc.error()));

  // The root's start tag as written: ParseXML would take <ns:CFE
  // xmlns:ns="..."> for the same element.
  sys::XMLTokenizer tokens(element);
  sys::XMLToken start;
  if (auto r = tokens.Next(start); !r || !*r || start.kind != sys::XMLToken::Kind::kStartElement) {
    return base::Fail(base::Error("not well-formed XML: no start tag"));
  }
  bool inNamespace = false;
  for (const auto& attr : start.attrs) {
    if (attr.name == "xmlns") inNamespace = attr.value == sign::DGINamespace;
  }
  if (start.name != "CFE" || !inNamespace) {
    return base::Fail(base::Errorf(R"(root must be <CFE xmlns="%s">, got <%s>)", sign::DGINamespace, start.name));
  }

  const xmlNode* root = sys::Root(*doc);
  const xmlNode* ruc = nullptr;
  static constexpr std::string_view emisorPath[] = {"Encabezado", "Emisor", "RUCEmisor"};
  for (const xmlNode* n = root->children; n && !ruc; n = n->next) {
    if (n->type == XML_ELEMENT_NODE) ruc = firstPath(n, emisorPath);
  }
  if (ruc == nullptr) return base::Fail(base::Error("has no Encabezado/Emisor/RUCEmisor"));
  if (std::string text = leadingText(ruc); text != header.issuer_ruc) {
    return base::Fail(base::Errorf("emisor RUC %s differs from the sobre's %s", text, header.issuer_ruc));
  }

  static constexpr std::string_view serialPath[] = {"Signature", "KeyInfo", "X509Data", "X509IssuerSerial",
                                                    "X509SerialNumber"};
  const xmlNode* named = firstPath(root, serialPath);
  if (named == nullptr) return base::Fail(base::Error("is not signed: it has no Signature with X509IssuerSerial"));
  if (std::string text = leadingText(named); text != serial) {
    return base::Fail(base::Errorf("%w: it names serial %s, the sobre's is %s", ErrOtherCertificate, text, serial));
  }
  return base::Ok();
}

constexpr std::string_view kDeclaration = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";

// What Build and BuildForReceptor share: `adendas` is empty for EnvioCFE
// and holds one adenda per CFE for EnvioCFE_entreEmpresas.
base::Result<std::string> build(std::string_view root, std::span<const std::string_view> cfes,
                                std::span<const std::string_view> adendas, const Header& header) {
  const size_t count = cfes.size();
  if (count < 1 || count > static_cast<size_t>(MaxCFE)) {
    return base::Fail(base::Errorf("a sobre holds 1 to %d CFE, got %d", MaxCFE, count));
  }
  if (!ruc::Valid(header.receiver_ruc)) {
    return base::Fail(base::Errorf("receiver RUC %q is not a valid RUC", header.receiver_ruc));
  }
  if (!ruc::Valid(header.issuer_ruc)) {
    return base::Fail(base::Errorf("issuer RUC %q is not a valid RUC", header.issuer_ruc));
  }
  if (header.id < 1 || header.id > maxID) {
    return base::Fail(base::Errorf("sobre ID must be 1 to %d, got %d", maxID, header.id));
  }
  if (header.certificate.get() == nullptr) {
    return base::Fail(base::Error("sobre needs the certificate its CFE are signed with"));
  }
  if (header.created == base::Time{}) return base::Fail(ErrNoCreationTime);

  const std::string serial = serialOf(header.certificate);
  std::vector<std::string_view> elements;
  elements.reserve(count);
  for (size_t i = 0; i < count; ++i) {
    auto element = cfeElement(cfes[i]);
    base::Status st = element ? checkCFE(*element, header, serial) : base::Fail(element.error());
    if (!st) return base::Fail(base::Errorf("CFE %d of %d: %w", i + 1, count, st.error()));
    elements.push_back(*element);
  }

  // The caratula, then the exact size, so that the sobre is written into
  // one buffer that never grows.
  sys::XMLWriter w(sys::XMLWriter::Layout::kCompact);
  w.Open("Caratula", {{"version", "1.0"}});
  w.Leaf("RutReceptor", header.receiver_ruc);
  w.Leaf("RUCEmisor", header.issuer_ruc);
  w.Leaf("Idemisor", std::to_string(header.id));
  w.Leaf("CantCFE", std::to_string(count));
  w.Leaf("Fecha", calendar::Instant(header.created));
  w.Leaf("X509Certificate", base::EncodeBase64(header.certificate.DER()));
  w.Close();
  w.Newline();
  const std::string caratula = w.Take();

  const std::string start = base::Format(R"(<%s xmlns="%s" version="1.0">)", root, sign::DGINamespace);
  const std::string end = base::Format("</%s>\n", root);
  constexpr std::string_view wrapOpen = "<CFE_Adenda>", wrapClose = "</CFE_Adenda>";
  std::vector<std::string> adendaElements;
  size_t size = kDeclaration.size() + start.size() + caratula.size() + end.size();
  for (size_t i = 0; i < count; ++i) {
    size += elements[i].size() + 1;
    if (!adendas.empty()) {
      adendaElements.push_back(AdendaElement(adendas[i]));
      size += wrapOpen.size() + adendaElements.back().size() + wrapClose.size();
    }
  }
  if (size > MaxBytes) {
    return base::Fail(base::Errorf("sobre is %d bytes, over the %d DGI accepts; split the CFE into more sobres",
                                   size, MaxBytes));
  }

  std::string out;
  out.reserve(size);
  out += kDeclaration;
  out += start;
  out += caratula;
  for (size_t i = 0; i < count; ++i) {
    if (adendas.empty()) {
      out += elements[i];
    } else {
      out += wrapOpen;
      out += elements[i];
      out += adendaElements[i];
      out += wrapClose;
    }
    out += '\n';
  }
  out += end;
  return out;
}

}  // namespace

base::Result<std::string_view> cfeElement(std::string_view doc) {
  using Kind = sys::XMLToken::Kind;
  sys::XMLTokenizer tokens(doc);
  sys::XMLToken tok;
  int depth = 0;
  size_t start = std::string_view::npos;
  while (true) {
    auto more = tokens.Next(tok);
    if (!more) return base::Fail(base::Errorf("not well-formed XML: %w", more.error()));
    if (!*more) return base::Fail(base::Error("document ends before its root element closes"));
    switch (tok.kind) {
      case Kind::kProcInst:
        if (tok.name == "xml" && !tok.encoding.empty() && !base::EqualFold(tok.encoding, "UTF-8")) {
          return base::Fail(base::Errorf("%w; it declares %s", errNotUTF8, tok.encoding));
        }
        break;
      case Kind::kDirective:
        return base::Fail(base::Error("CFE must not have a DOCTYPE or other directive"));
      case Kind::kStartElement:
        if (depth == 0) start = tok.begin;
        if (!tok.empty) {
          ++depth;
        } else if (depth == 0) {
          return doc.substr(start, tok.end - start);
        }
        break;
      case Kind::kEndElement:
        if (depth == 0) {
          return base::Fail(base::Errorf("not well-formed XML: line %d: unexpected end tag </%s>", tokens.line(),
                                         tok.name));
        }
        if (--depth == 0) return doc.substr(start, tok.end - start);
        break;
      default:
        break;
    }
  }
}

base::Result<std::string> Build(const Header& header, std::span<const std::string> cfes) {
  std::vector<std::string_view> docs(cfes.begin(), cfes.end());
  return build("EnvioCFE", docs, {}, header);
}

base::Result<std::string> BuildForReceptor(const Header& header, std::span<const ForReceptor> cfes) {
  std::vector<std::string_view> docs, adendas;
  docs.reserve(cfes.size());
  adendas.reserve(cfes.size());
  for (const auto& c : cfes) {
    docs.push_back(c.cfe);
    adendas.push_back(c.adenda);
  }
  return build("EnvioCFE_entreEmpresas", docs, adendas, header);
}

std::string AdendaElement(std::string_view adenda) {
  if (adenda.empty()) return "";
  std::string out = "<Adenda>";
  sys::AppendEscaped(out, adenda);
  out += "</Adenda>";
  return out;
}

base::Result<std::string> FileName(const Header& header) {
  if (header.created == base::Time{}) return base::Fail(ErrNoCreationTime);
  const base::Civil day = calendar::InMontevideo(header.created);
  return base::Format("Sob_%s_%04d%02d%02d_%d.xml", header.issuer_ruc, day.year, day.month, day.day, header.id);
}

}  // namespace tesk::envelope
