#include "internal/envelope/envelope.hpp"

#include <openssl/bn.h>
#include <openssl/x509.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <vector>

#include "internal/base/base64.hpp"
#include "internal/base/format.hpp"
#include "internal/base/text.hpp"
#include "internal/calendar/calendar.hpp"
#include "internal/ruc/ruc.hpp"
#include "internal/sign/xmldsig.hpp"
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

// What one pass of the tokenizer reads of a CFE document: the root element's
// bytes and start tag, and the text of the two elements a sobre checks.
struct scanned {
  std::string_view element;  // the root element, start tag to end tag
  std::string_view root;     // its name as written
  bool in_dgi_namespace = false;
  std::optional<std::string> ruc;     // the first */Encabezado/Emisor/RUCEmisor under the root
  std::optional<std::string> serial;  // Signature/KeyInfo/X509Data/X509IssuerSerial/X509SerialNumber
};

// The elements whose text scan keeps, by local name below the root ("" for
// any name).
constexpr std::string_view emisorPath[] = {"", "Encabezado", "Emisor", "RUCEmisor"};
constexpr std::string_view serialPath[] = {"Signature", "KeyInfo", "X509Data", "X509IssuerSerial",
                                           "X509SerialNumber"};

// Whether the open elements below the root, `names` (local names), are
// exactly `path`.
bool onPath(std::span<const std::string_view> names, std::span<const std::string_view> path) {
  if (names.size() != path.size()) return false;
  for (size_t i = 0; i < path.size(); ++i) {
    if (!path[i].empty() && names[i] != path[i]) return false;
  }
  return true;
}

// Reads a CFE document once: cuts out its root element (dropping the
// declaration, comments and white space around it), refuses a declared
// encoding other than UTF-8 and any directive, checks that end tags match
// their start tags and that no attribute is written twice, and keeps the
// text of the emisor's RUC and the signing certificate's serial. Names
// match by local name, as the parsed tree gave them: a prefix counts only
// where an xmlns declaration binds it, and an element of an unbound prefix
// keeps its whole name. The text of an element is its character data
// (references resolved, CDATA sections as written) before its first child
// element. Syntax errors come first; a mismatch or a repeated attribute is
// reported, like the tree's parser did, with lines counted from the root's
// start tag.
base::Result<scanned> scan(std::string_view doc) {
  using Kind = sys::XMLToken::Kind;
  sys::XMLTokenizer tokens(doc);
  sys::XMLToken tok;
  scanned out;
  size_t start = std::string_view::npos;
  int root_line = 0;
  struct open {
    std::string_view name;  // as written
    int line;
  };
  std::vector<open> stack;
  std::vector<std::string_view> names;  // the local names of stack[1..]
  std::vector<std::pair<size_t, std::string_view>> bound;  // prefixes declared, with their element's depth
  std::string* text = nullptr;  // the element whose leading text is being kept
  size_t text_depth = 0;
  std::string malformed;  // the first fault a tokenizer does not see
  auto fault = [&](int line, std::string what) {
    if (malformed.empty()) malformed = base::Format("line %d: %s", line - root_line + 1, what);
  };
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
      case Kind::kCharData:
        if (text && stack.size() == text_depth) {
          const std::string_view raw = doc.substr(tok.begin, tok.end - tok.begin);
          if (tok.cdata) {
            text->append(raw.substr(9, raw.size() - 12));  // <![CDATA[ ... ]]>
          } else if (auto plain = sys::UnescapeXML(raw)) {
            *text += *plain;
          }
        }
        if (!tok.cdata && !stack.empty()) {
          const std::string_view raw = doc.substr(tok.begin, tok.end - tok.begin);
          if (const size_t at = raw.find("]]>"); at != std::string_view::npos) {
            const auto after = std::count(raw.begin() + static_cast<ptrdiff_t>(at), raw.end(), '\n');
            fault(tokens.line() - static_cast<int>(after), "Sequence ']]>' not allowed in content");
          }
        }
        break;
      case Kind::kStartElement: {
        const int line = tokens.line();
        if (stack.empty()) {
          start = tok.begin;
          root_line = line;
          out.root = tok.name;
          for (const auto& attr : tok.attrs) {
            if (attr.name == "xmlns") out.in_dgi_namespace = attr.value == sign::DGINamespace;
          }
        }
        for (size_t i = 0; i < tok.attrs.size(); ++i) {
          for (size_t j = 0; j < i; ++j) {
            if (tok.attrs[j].name == tok.attrs[i].name) {
              fault(line, base::Format("Attribute %s redefined", tok.attrs[i].name));
            }
          }
          if (sys::NamePrefix(tok.attrs[i].name) == "xmlns" && !tok.attrs[i].value.empty()) {
            bound.emplace_back(stack.size(), sys::LocalPart(tok.attrs[i].name));
          }
        }
        text = nullptr;  // a child element ends the leading text
        if (!stack.empty()) {
          const std::string_view prefix = sys::NamePrefix(tok.name);
          const bool resolved = prefix.empty() || prefix == "xml" ||
                                std::ranges::any_of(bound, [&](const auto& b) { return b.second == prefix; });
          names.push_back(resolved ? sys::LocalPart(tok.name) : tok.name);
          if (!out.ruc && onPath(names, emisorPath)) {
            text = &out.ruc.emplace();
          } else if (!out.serial && onPath(names, serialPath)) {
            text = &out.serial.emplace();
          }
        }
        stack.push_back({tok.name, line});
        text_depth = stack.size();
        if (!tok.empty) break;
        [[fallthrough]];  // an empty-element tag closes at once
      }
      case Kind::kEndElement:
        if (stack.empty()) {
          return base::Fail(base::Errorf("not well-formed XML: line %d: unexpected end tag </%s>", tokens.line(),
                                         tok.name));
        }
        if (tok.name != stack.back().name) {
          fault(tokens.line(), base::Format("Opening and ending tag mismatch: %s line %d and %s", stack.back().name,
                                            stack.back().line - root_line + 1, tok.name));
        }
        stack.pop_back();
        if (!names.empty() && stack.size() == names.size()) names.pop_back();
        while (!bound.empty() && bound.back().first >= stack.size()) bound.pop_back();
        text = nullptr;
        if (stack.empty()) {
          if (!malformed.empty()) return base::Fail(base::Errorf("not well-formed XML: %s", malformed));
          out.element = doc.substr(start, tok.end - start);
          return out;
        }
        break;
      default:
        break;
    }
  }
}

// Checks that the CFE read by scan is a signed CFE of the header's emisor,
// signed with the header's certificate.
base::Status checkCFE(const scanned& cfe, const Header& header, const std::string& serial) {
  if (cfe.root != "CFE" || !cfe.in_dgi_namespace) {
    return base::Fail(base::Errorf(R"(root must be <CFE xmlns="%s">, got <%s>)", sign::DGINamespace, cfe.root));
  }
  if (!cfe.ruc) return base::Fail(base::Error("has no Encabezado/Emisor/RUCEmisor"));
  if (*cfe.ruc != header.issuer_ruc) {
    return base::Fail(base::Errorf("emisor RUC %s differs from the sobre's %s", *cfe.ruc, header.issuer_ruc));
  }
  if (!cfe.serial) return base::Fail(base::Error("is not signed: it has no Signature with X509IssuerSerial"));
  if (*cfe.serial != serial) {
    return base::Fail(
        base::Errorf("%w: it names serial %s, the sobre's is %s", ErrOtherCertificate, *cfe.serial, serial));
  }
  return base::Ok();
}

}  // namespace

std::optional<std::string> SigningSerial(std::string_view cfe) {
  auto read = scan(cfe);
  if (!read) return std::nullopt;
  return read->serial;
}

std::string Serial(const sign::X509Certificate& cert) { return serialOf(cert); }

namespace {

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
    return base::Fail(
        base::Errorf("receiver RUC %q is not a valid RUC: %s", header.receiver_ruc, ruc::Fault(header.receiver_ruc)));
  }
  if (!ruc::Valid(header.issuer_ruc)) {
    return base::Fail(
        base::Errorf("issuer RUC %q is not a valid RUC: %s", header.issuer_ruc, ruc::Fault(header.issuer_ruc)));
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
    auto cfe = scan(cfes[i]);
    base::Status st = cfe ? checkCFE(*cfe, header, serial) : base::Fail(cfe.error());
    if (!st) return base::Fail(base::Errorf("CFE %d of %d: %w", i + 1, count, st.error()));
    elements.push_back(cfe->element);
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
  auto cfe = scan(doc);
  if (!cfe) return base::Fail(cfe.error());
  return cfe->element;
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
