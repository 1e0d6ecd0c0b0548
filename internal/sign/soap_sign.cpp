/*
 * Builds a SOAP 1.1 request whose Body is signed by WS-Security: a SHA-1 digest of the Body's
 * exclusive canonical form, and an RSA-SHA1 signature over the canonical SignedInfo.
 * SOAPRequest::Start fixes the namespaces and ids and feeds the Body's canonical start tag to the
 * digest. Open, Leaf, CData and Close then each append the content as it will be sent to `body`
 * and stream its canonical form through a 64 KiB buffer into SHA-1. Calls must go Start, then
 * balanced Open/Close with Leaf and CData between, then Sign, which closes the Body, signs, and
 * wraps the Body in an Envelope and a Security header. The first error met while writing is stored
 * in the state and returned by Sign.
 */
#include "internal/sign/soap_sign.hpp"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <array>
#include <cstring>

#include "internal/base/base64.hpp"
#include "internal/base/format.hpp"
#include "internal/base/text.hpp"
#include "internal/sign/xmlsec.hpp"
#include "internal/sys/xml_writer.hpp"

namespace tesk::sign {
namespace {

// The EncodingType and ValueType URIs of the BinarySecurityToken; the second is also the ValueType
// of the KeyInfo reference to it.
constexpr char kBase64Binary[] =
    "http://docs.oasis-open.org/wss/2004/01/oasis-200401-wss-soap-message-security-1.0#Base64Binary";
constexpr char kX509v3[] = "http://docs.oasis-open.org/wss/2004/01/oasis-200401-wss-x509-token-profile-1.0#X509v3";

// The characters Start accepts in an id suffix: ASCII letters, digits, '-', '_' and '.'.
bool idCharacter(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' || c == '.';
}

// What the canonical form does with each byte of CDATA text: copies it, or
// writes a reference, or checks it as the start of a UTF-8 sequence; the
// other ASCII controls are not XML characters.
enum byteClass : unsigned char { kCopy, kAmp, kLt, kGt, kCR, kMultibyte, kForbidden };

// Built at compile time. Bytes from 0x80 up start UTF-8 sequences, and controls other than tab, LF
// and CR are forbidden. &, <, > and CR are then set to their reference classes, overriding kCopy.
constexpr std::array<byteClass, 256> byteClasses() {
  std::array<byteClass, 256> t{};
  for (int c = 0; c < 256; ++c) {
    if (c >= 0x80) {
      t[c] = kMultibyte;
    } else if (c < 0x20 && c != '\t' && c != '\n' && c != '\r') {
      t[c] = kForbidden;
    } else {
      t[c] = kCopy;
    }
  }
  t['&'] = kAmp;
  t['<'] = kLt;
  t['>'] = kGt;
  t['\r'] = kCR;
  return t;
}
constexpr std::array<byteClass, 256> kClasses = byteClasses();

// `text` with each byte that is not UTF-8 and each character XML does not
// allow replaced by U+FFFD, as the writer of tesk's documents makes it.
std::string xmlText(std::string_view text) {
  // A byte that fails to decode comes back as U+FFFD with size 1. A real U+FFFD in the input has
  // size 3 and is kept. For example "a\xFFb" becomes "a", U+FFFD, "b", and a \x01 is replaced as
  // well.
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    size_t size = 0;
    const char32_t r = base::DecodeRune(text, i, &size);
    if ((r == base::kReplacementChar && size == 1) || !sys::IsXMLChar(r)) {
      base::AppendRune(out, base::kReplacementChar);
    } else {
      out.append(text.substr(i, size));
    }
    i += size;
  }
  return out;
}

// `text` with its line ends as an XML parser reads them: CR LF and a lone CR
// become LF.
std::string parsedLineEnds(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\r') {
      out += text[i];
      continue;
    }
    out += '\n';
    if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
  }
  return out;
}

// An element with no content as libxml2 writes it, or as the canonical
// form does.
void emptyElement(std::string& out, bool canonical, std::string_view name, std::string_view attrs) {
  out += '<';
  out += name;
  out += attrs;
  if (canonical) {
    out += "></";
    out += name;
    out += '>';
  } else {
    out += "/>";
  }
}

// SignedInfo, as the message carries it or in its canonical form.
std::string signedInfo(bool canonical, std::string_view bodyID, std::string_view digest) {
  const std::string c14nMethod = std::string(" Algorithm=\"") + kExcC14N + "\"";
  std::string out = canonical ? std::string("<ds:SignedInfo xmlns:ds=\"") + kDSigNS + "\">" : "<ds:SignedInfo>";
  emptyElement(out, canonical, "ds:CanonicalizationMethod", c14nMethod);
  emptyElement(out, canonical, "ds:SignatureMethod", std::string(" Algorithm=\"") + kRSASHA1 + "\"");
  out += "<ds:Reference URI=\"#";
  out += bodyID;
  out += "\"><ds:Transforms>";
  emptyElement(out, canonical, "ds:Transform", c14nMethod);
  out += "</ds:Transforms>";
  emptyElement(out, canonical, "ds:DigestMethod", std::string(" Algorithm=\"") + kSHA1 + "\"");
  out += "<ds:DigestValue>";
  out += digest;
  out += "</ds:DigestValue></ds:Reference></ds:SignedInfo>";
  return out;
}

// A namespace declaration.
void appendNamespace(std::string& out, std::string_view prefix, std::string_view name) {
  out += " xmlns:";
  out += prefix;
  out += "=\"";
  appendCanonicalAttr(out, name);
  out += '"';
}

}  // namespace

// State kept between the calls of one request, held behind a pointer so a SOAPRequest can be
// moved.
struct SOAPRequest::state {
  std::vector<std::pair<std::string, std::string>> namespaces;  // the envelope's, "soapenv" last
  std::string bodyID;
  std::string tokenID;
  std::string body;  // the Body's content as sent

  // The Body's canonical form goes through `pending` into the digest.
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> digest{nullptr, EVP_MD_CTX_free};
  // The buffer keeps small canonical pieces together, so SHA-1 is updated in blocks of up to 64
  // KiB and not once per tag.
  static constexpr size_t kPending = 1 << 16;
  std::unique_ptr<char[]> pending = std::make_unique<char[]>(kPending);
  size_t pendingSize = 0;

  struct element {
    std::string name;
    // Close shrinks `rendered` back to this size, forgetting the prefixes this element declared.
    size_t rendered;  // the size of `rendered` when it opened
  };
  std::vector<element> open;
  // The prefixes the canonical form has declared on the open elements (and
  // the Body), which their descendants then use without declaring.
  std::vector<std::string> rendered;
  // Holding the ">" back lets Close write "/>" for an element that got no content.
  bool startTagOpen = false;  // the innermost start tag still lacks its ">"
  // Empty while writing succeeds. Only the first error is kept, and Sign returns it.
  std::string failure;

  // After a failure nothing more is hashed, but the buffer is still emptied so later writes have
  // room.
  void flush() {
    if (pendingSize > 0 && failure.empty() && EVP_DigestUpdate(digest.get(), pending.get(), pendingSize) != 1) {
      ERR_clear_error();
      failure = "SHA-1 failed";
    }
    pendingSize = 0;
  }

  // Bytes that do not fit flush the buffer first. A piece bigger than the whole buffer, say 70,000
  // bytes, goes straight to the digest after that flush.
  void c14n(std::string_view bytes) {
    if (bytes.size() > kPending - pendingSize) {
      flush();
      if (bytes.size() > kPending) {
        if (failure.empty() && EVP_DigestUpdate(digest.get(), bytes.data(), bytes.size()) != 1) {
          ERR_clear_error();
          failure = "SHA-1 failed";
        }
        return;
      }
    }
    std::memcpy(pending.get() + pendingSize, bytes.data(), bytes.size());
    pendingSize += bytes.size();
  }

  // Text of the canonical form: &, <, > and CR as references. Fails on
  // bytes that are not UTF-8 or characters XML does not allow.
  void c14nText(std::string_view text) {
    const char* p = text.data();
    const char* end = p + text.size();
    while (p < end) {
      // Eight bytes of slack let one step write its largest output (a 5-byte reference or a 4-byte
      // UTF-8 sequence) before `stop` is checked again.
      if (pendingSize >= kPending - 8) flush();
      char* out = pending.get() + pendingSize;
      char* const stop = pending.get() + kPending - 8;
      while (p < end && out < stop) {
        const char c = *p;
        switch (kClasses[static_cast<unsigned char>(c)]) {
          case kCopy:
            *out++ = c;
            ++p;
            continue;
          case kAmp:
            std::memcpy(out, "&amp;", 5);
            out += 5;
            ++p;
            continue;
          case kLt:
            std::memcpy(out, "&lt;", 4);
            out += 4;
            ++p;
            continue;
          case kGt:
            std::memcpy(out, "&gt;", 4);
            out += 4;
            ++p;
            continue;
          case kCR:
            std::memcpy(out, "&#xD;", 5);
            out += 5;
            ++p;
            continue;
          case kMultibyte: {
            size_t size = 0;
            const std::string_view rest(p, static_cast<size_t>(end - p));
            const char32_t r = base::DecodeRune(rest, 0, &size);
            // Breaking out of the switch falls through to the failure below.
            if ((r == base::kReplacementChar && size == 1) || !sys::IsXMLChar(r)) break;
            std::memcpy(out, p, size);  // at most 4 bytes
            out += size;
            p += size;
            continue;
          }
          case kForbidden:
            break;
        }
        // Bytes written before the bad one stay counted, though the stored failure means Sign will
        // not use the digest.
        pendingSize = static_cast<size_t>(out - pending.get());
        if (failure.empty()) {
          failure = "write SOAP request: the document sent holds a byte that is not UTF-8 or a character XML "
                    "does not allow";
        }
        return;
      }
      pendingSize = static_cast<size_t>(out - pending.get());
    }
  }

  // Ends the innermost start tag, which now gets content.
  void content() {
    if (startTagOpen) body += '>';
    startTagOpen = false;
  }
};

// The default constructor is for Start's use; a request made this way has no digest context.
SOAPRequest::SOAPRequest() : s_(std::make_unique<state>()) {}
SOAPRequest::SOAPRequest(SOAPRequest&&) noexcept = default;
SOAPRequest& SOAPRequest::operator=(SOAPRequest&&) noexcept = default;
SOAPRequest::~SOAPRequest() = default;

base::Result<SOAPRequest> SOAPRequest::Start(std::vector<std::pair<std::string, std::string>> namespaces,
                                             std::string_view idSuffix, size_t sizeHint) {
  for (char c : idSuffix) {
    if (!idCharacter(c)) {
      return base::Fail(base::Errorf("id suffix %q has a character a wsu:Id cannot carry", idSuffix));
    }
  }
  SOAPRequest r;
  state& s = *r.s_;
  s.namespaces = std::move(namespaces);
  // soapenv is added last, after the caller's namespaces, so the Envelope declares it after them.
  s.namespaces.emplace_back("soapenv", SOAP11Namespace);
  s.bodyID = "id-" + std::string(idSuffix);
  s.tokenID = "CertId-" + std::string(idSuffix);
  s.body.reserve(sizeHint);
  s.digest.reset(EVP_MD_CTX_new());
  if (!s.digest || EVP_DigestInit_ex(s.digest.get(), EVP_sha1(), nullptr) != 1) {
    ERR_clear_error();
    return base::Fail(base::Error("SHA-1 failed"));
  }
  // The canonical Body declares soapenv, which its name uses, and wsu, which its wsu:Id uses. The
  // sent Body declares only wsu, because the Envelope declares soapenv.
  std::string start = "<soapenv:Body";
  appendNamespace(start, "soapenv", SOAP11Namespace);
  appendNamespace(start, "wsu", WSUNamespace);
  start += " wsu:Id=\"" + s.bodyID + "\">";
  s.c14n(start);
  // Recorded as declared, so descendants using these prefixes do not declare them again.
  s.rendered = {"soapenv", "wsu"};
  return r;
}

void SOAPRequest::Open(std::string_view name) {
  state& s = *s_;
  // The parent's start tag gets its ">" now, because it has content.
  s.content();
  s.body += '<';
  s.body += name;
  s.startTagOpen = true;
  // Remembers the size of `rendered` before this element declares anything.
  s.open.push_back({std::string(name), s.rendered.size()});

  std::string tag = "<" + std::string(name);
  const size_t colon = name.find(':');
  // Only a prefix that no open ancestor has rendered is declared, with the first matching URI in
  // `namespaces`. A prefix missing from `namespaces`, or a name without a prefix, gets no
  // declaration.
  if (colon != std::string_view::npos) {
    const std::string_view prefix = name.substr(0, colon);
    bool declared = false;
    for (const auto& p : s.rendered) declared = declared || p == prefix;
    for (const auto& [p, uri] : s.namespaces) {
      if (declared || p != prefix) continue;
      appendNamespace(tag, p, uri);
      s.rendered.emplace_back(prefix);
      declared = true;
    }
  }
  tag += '>';
  s.c14n(tag);
}

// Needs an element opened by Open and not yet closed.
void SOAPRequest::Close() {
  state& s = *s_;
  const state::element top = std::move(s.open.back());
  s.open.pop_back();
  s.rendered.resize(top.rendered);
  // An element without content is sent as "/>" but always ends with a full end tag in canonical
  // form.
  if (s.startTagOpen) {
    s.body += "/>";
    s.startTagOpen = false;
  } else {
    s.body += "</" + top.name + ">";
  }
  s.c14n("</" + top.name + ">");
}

void SOAPRequest::Leaf(std::string_view name, std::string_view text) {
  Open(name);
  // Empty text leaves the element empty: <name/> sent, <name></name> canonical.
  if (!text.empty()) {
    state& s = *s_;
    s.content();
    // The body and the digest take the same cleaned text, so they cannot disagree.
    const std::string t = xmlText(text);
    appendSavedText(s.body, t);
    s.c14nText(t);
  }
  Close();
}

// Text written into the current element as a CDATA section. The canonical form has no CDATA, so
// the same text is digested as escaped character data.
void SOAPRequest::CData(std::string_view text) {
  state& s = *s_;
  s.content();
  std::string normalised;
  if (text.find('\r') != std::string_view::npos) {
    normalised = parsedLineEnds(text);
    text = normalised;
  }
  s.body += "<![CDATA[";
  // Each "]]>" ends one section and starts another. For "a]]>b" the body gets
  // <![CDATA[a]]]]><![CDATA[>b]]>, which a parser reads back as "a]]>b", and the digest gets
  // "a]]&gt;b".
  for (size_t end; (end = text.find("]]>")) != std::string_view::npos;) {
    s.body += text.substr(0, end);
    s.body += "]]]]><![CDATA[>";
    s.c14nText(text.substr(0, end + 3));
    text.remove_prefix(end + 3);
  }
  s.body += text;
  s.body += "]]>";
  s.c14nText(text);
}

base::Result<std::string> SOAPRequest::Sign(const Credentials& creds) {
  state& s = *s_;
  // Every Open must be closed before the Body can be closed and digested.
  if (!s.open.empty()) return base::Fail(base::Errorf("write SOAP request: <%s> is not closed", s.open.back().name));
  s.c14n("</soapenv:Body>");
  s.flush();
  if (!s.failure.empty()) return base::Fail(base::Error(s.failure));
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int mdLen = 0;
  if (EVP_DigestFinal_ex(s.digest.get(), md, &mdLen) != 1) {
    ERR_clear_error();
    return base::Fail(base::Error("SHA-1 failed"));
  }
  // A SHA-1 digest is 20 bytes, which gives 28 Base64 characters.
  const std::string digest = base::EncodeBase64(std::string_view(reinterpret_cast<const char*>(md), mdLen));
  auto value = rsaSHA1(creds.key(), signedInfo(true, s.bodyID, digest));
  if (!value) return base::Fail(base::Errorf("sign SOAP body: %w", value.error()));

  // The message repeats the canonical content: the Envelope declares every namespace, and the
  // header carries the certificate as a token that KeyInfo references by its id.
  std::string out = "<soapenv:Envelope";
  for (const auto& [prefix, uri] : s.namespaces) appendNamespace(out, prefix, uri);
  out += "><soapenv:Header><wsse:Security";
  appendNamespace(out, "wsse", WSSENamespace);
  out += " soapenv:mustUnderstand=\"1\"><wsse:BinarySecurityToken";
  appendNamespace(out, "wsu", WSUNamespace);
  out += base::Format(" EncodingType=\"%s\" ValueType=\"%s\" wsu:Id=\"%s\">", kBase64Binary, kX509v3, s.tokenID);
  out += base::EncodeBase64(creds.Certificate().DER());
  out += "</wsse:BinarySecurityToken><ds:Signature";
  appendNamespace(out, "ds", kDSigNS);
  out += '>';
  out += signedInfo(false, s.bodyID, digest);
  out += "<ds:SignatureValue>" + base::EncodeBase64(*value) + "</ds:SignatureValue>";
  out += base::Format(
      "<ds:KeyInfo><wsse:SecurityTokenReference><wsse:Reference URI=\"#%s\" ValueType=\"%s\"/>"
      "</wsse:SecurityTokenReference></ds:KeyInfo></ds:Signature></wsse:Security></soapenv:Header>",
      s.tokenID, kX509v3);
  out += "<soapenv:Body";
  appendNamespace(out, "wsu", WSUNamespace);
  out += " wsu:Id=\"" + s.bodyID + "\"";
  constexpr std::string_view kEnd = "</soapenv:Body></soapenv:Envelope>";
  // An empty body gives a self-closed Body, matching the "/>" Close writes for empty elements.
  if (s.body.empty()) {
    out += "/></soapenv:Envelope>";
    return out;
  }
  out.reserve(out.size() + 1 + s.body.size() + kEnd.size());
  out += '>';
  out += s.body;
  out += kEnd;
  return out;
}

// Draws 16 random bytes and returns them Base32-encoded. On failure the OpenSSL error queue is
// cleared so it does not leak into later calls.
base::Result<std::string> FreshIDSuffix() {
  unsigned char bytes[16];
  if (RAND_bytes(bytes, sizeof bytes) != 1) {
    ERR_clear_error();
    return base::Fail(base::Error("draw a request id: no randomness"));
  }
  return base::EncodeBase32(std::string_view(reinterpret_cast<const char*>(bytes), sizeof bytes));
}

}  // namespace tesk::sign
