/*
 * Reads a receptor's ACKSobre or ACKCFE into an Ack, checks that answer and judges whether it fits
 * a sobre this emisor sent. ReadAck bounds the size and encoding first, parses with forced UTF-8,
 * picks the kind from the root's local name, reads the Caratula and the per-kind detail, and
 * verifies the enveloped signature last, on the raw bytes. CheckAck wraps ReadAck: document faults
 * become refusals, and only cancellation or an unreachable PKI are errors. JudgeAck then compares
 * the accepted Ack with the Sent record, checking the RUCs, the signer's RUC and each answered
 * CFE.
 */
#include "internal/exchange/acks.hpp"

#include <climits>
#include <set>

#include "internal/base/format.hpp"
#include "internal/base/text.hpp"
#include "internal/calendar/calendar.hpp"
#include "internal/cfe/read.hpp"
#include "internal/ruc/ruc.hpp"
#include "internal/sign/xmldsig.hpp"
#include "internal/sys/xml.hpp"

namespace tesk::exchange {
namespace {

// The element's own character data, trimmed; "" for nullptr.
std::string text(const xmlNode* node) {
  // Joins only the direct text and CDATA children, so the text of nested elements is left out.
  // Then trims, so "<Estado> AS </Estado>" reads as "AS".
  std::string out;
  if (node == nullptr) return out;
  for (const xmlNode* n = node->children; n; n = n->next) {
    if ((n->type == XML_TEXT_NODE || n->type == XML_CDATA_SECTION_NODE) && n->content) {
      out += reinterpret_cast<const char*>(n->content);
    }
  }
  return std::string(base::TrimSpace(out));
}

std::string leaf(const xmlNode* parent, std::string_view name) { return text(sys::LastChild(parent, name)); }
int64_t number(const xmlNode* parent, std::string_view name) { return cfe::code(leaf(parent, name)); }

// Codes outside int become Type(0) instead of being narrowed. For example, 4294967297 would
// otherwise wrap to 1 and pass for a real type code.
cfe::Type typeOf(int64_t code) {
  return code >= INT_MIN && code <= INT_MAX ? cfe::Type(static_cast<int>(code)) : cfe::Type(0);
}

// One Rejection per matching child, in document order. A missing Motivo, Glosa or Detalle reads as
// "".
std::vector<Rejection> readRejections(const xmlNode* parent, std::string_view element) {
  std::vector<Rejection> out;
  for (const xmlNode* r : sys::Children(parent, element)) {
    out.push_back({leaf(r, "Motivo"), leaf(r, "Glosa"), leaf(r, "Detalle")});
  }
  return out;
}

base::Error fail(std::string message) { return base::Error(std::move(message)); }

}  // namespace

base::Time Ack::CertificateTime(base::Time receivedAt) const {
  return CertificateTimeAt(signed_at, receivedAt);
}

base::Result<Ack> ReadAck(std::string_view document) {
  // Rejects oversized input before any parsing is done.
  if (document.size() > maxAckSize) {
    return base::Fail(fail(base::Format("the answer is larger than %d bytes", maxAckSize)));
  }
  // What the signature covers are the bytes as they are: an answer in
  // another encoding would have to be converted first.
  const std::string encoding = sys::DeclaredEncoding(document);
  // No declaration at all (an empty encoding) passes, and the comparison ignores case, so "utf-8"
  // is accepted.
  if (!encoding.empty() && !base::EqualFold(encoding, "UTF-8")) {
    return base::Fail(fail(base::Format("not XML: encoding %q declared, but only UTF-8 is read", encoding)));
  }
  auto doc = sys::ParseXML(document, {.force_utf8 = true});
  if (!doc) return base::Fail(base::Errorf("not XML: %w", doc.error()));
  const xmlNode* root = sys::Root(*doc);
  Ack ack;
  const std::string_view rootName = sys::LocalName(root);
  // Only the local name decides the kind; a different namespace on the root is not refused.
  if (rootName == "ACKCFE") {
    ack.kind = "cfe_ack";
  } else if (rootName == "ACKSobre") {
    ack.kind = "envelope_ack";
  } else {
    return base::Fail(fail(base::Format("<%s> is not an ACKSobre or an ACKCFE", rootName)));
  }
  const xmlNode* caratula = sys::LastChild(root, "Caratula");
  ack.receiver_ruc = leaf(caratula, "RUCReceptor");
  ack.issuer_ruc = leaf(caratula, "RUCEmisor");
  ack.response_id = number(caratula, "IDRespuesta");
  ack.issuer_id = number(caratula, "IDEmisor");
  ack.receiver_id = number(caratula, "IDReceptor");
  // An IDEmisor that is missing or not a number reads as 0, so the <= 0 test catches it along with
  // negative values.
  if (ack.receiver_ruc.empty() || ack.issuer_ruc.empty() || ack.issuer_id <= 0) {
    return base::Fail(fail(
        "the answer does not say whose sobre it answers: RUCReceptor, RUCEmisor and IDEmisor are required"));
  }
  // An unreadable Tmst leaves signed_at unset without failing the read; CertificateTimeAt then has
  // only receivedAt to go on.
  if (auto t = calendar::ParseDGITime(leaf(caratula, "Tmst"))) ack.signed_at = t->instant;

  if (ack.kind == "envelope_ack") {
    const xmlNode* detail = sys::LastChild(root, "Detalle");
    ack.status = leaf(detail, "Estado");
    if (ack.status != "AS" && ack.status != "BS") {
      return base::Fail(fail(base::Format("the ACKSobre's Estado is %q, neither AS nor BS", ack.status)));
    }
    ack.rejections = readRejections(detail, "MotivosRechazo");
  } else {
    const auto dets = sys::Children(root, "ACKCFE_Det");
    if (dets.empty()) return base::Fail(fail("the ACKCFE answers no CFE"));
    for (const xmlNode* d : dets) {
      AckedCFE c;
      c.ordinal = number(d, "Nro_ordinal");
      c.type = typeOf(number(d, "TipoCFE"));
      c.series = leaf(d, "Serie");
      c.number = number(d, "NroCFE");
      c.status = leaf(d, "Estado");
      // The first Det with a status outside the table ends the read. Ordinals are not checked
      // here; JudgeAck checks them.
      if (c.status != "AE" && c.status != "BE") {
        return base::Fail(fail(base::Format("the ACKCFE answers CFE %d with Estado %q, neither AE nor BE",
                                            c.ordinal, c.status)));
      }
      c.rejections = readRejections(d, "MotivosRechazoCF");
      ack.cfes.push_back(std::move(c));
    }
  }

  // Runs last, on the bytes as received, so content faults are reported before signature faults.
  // The certificate in the answer's own KeyInfo becomes the signer.
  sign::DocumentVerification v = sign::VerifyDocument(document);
  if (!v.status) return base::Fail(v.status.error());
  ack.signer = std::move(v.certificate);
  return ack;
}

base::Result<AckCheck> CheckAck(const base::Context& ctx, std::string_view data, std::string_view kind,
                                pki::Verifier& verifier, base::Time receivedAt) {
  auto ack = ReadAck(data);
  // An unreadable document is a refusal with no Ack, not an error, so the caller does not retry
  // it.
  if (!ack) return AckCheck{std::nullopt, ack.error().message()};
  if (!kind.empty() && kind != ack->kind) {
    return AckCheck{std::nullopt, base::Format("a %s was expected, and this is a %s", kind, ack->kind)};
  }
  X509* signer = ack->signer ? ack->signer->get() : nullptr;
  // Cancellation is checked first, so a failure caused by the cancelled context returns as an
  // error, not as a refusal. An unavailable PKI is also an error, meant for a retry. Any other
  // failure keeps the Ack, so the refusal can name the sender.
  if (auto st = verifier.Verify(ctx, signer, ack->CertificateTime(receivedAt)); !st) {
    if (ctx.Done()) return base::Fail(ctx.Err().error());
    if (base::Is(st.error(), pki::ErrUnavailable)) return base::Fail(st.error());
    return AckCheck{std::move(*ack), "the certificate that signed the answer is not valid: " + st.error().message()};
  }
  return AckCheck{std::move(*ack), ""};
}

std::string JudgeAck(const Ack& ack, std::string_view issuerRUC, const Sent* sent) {
  if (ack.issuer_ruc != issuerRUC) {
    return base::Format("the answer is about a sobre of RUC %s, and this is %s's", ack.issuer_ruc, issuerRUC);
  }
  // A null record means no sobre of that number was sent by this RUC.
  if (sent == nullptr) return base::Format("RUC %s sent no sobre numbered %d", issuerRUC, ack.issuer_id);
  if (ack.receiver_ruc != sent->receiver_ruc) {
    return base::Format("sobre %d went to RUC %s, and the answer comes from %s", sent->id, sent->receiver_ruc,
                        ack.receiver_ruc);
  }
  // Only a certificate naming the receptor's RUC speaks for the receptor;
  // one that names no company could be anyone's.
  const std::string signerRUC = ack.signer ? ruc::InCertificate(ack.signer->get()) : std::string();
  if (signerRUC.empty()) {
    return base::Format("the answer of RUC %s is signed with a certificate that names no RUC", ack.receiver_ruc);
  }
  if (signerRUC != ack.receiver_ruc) {
    return base::Format("the answer of RUC %s is signed with RUC %s's certificate", ack.receiver_ruc, signerRUC);
  }
  // Any ordinal answered twice is refused.
  std::set<int64_t> seen;
  const int64_t count = static_cast<int64_t>(sent->cfes.size());
  for (const AckedCFE& c : ack.cfes) {
    // Ordinals run from 1 to the sobre's count. For a sobre of 3 CFE, ordinal 0 or 4 is refused.
    if (c.ordinal < 1 || c.ordinal > count) {
      return base::Format("sobre %d has %d CFE, and the answer is about CFE %d", sent->id, count, c.ordinal);
    }
    if (!seen.insert(c.ordinal).second) {
      return base::Format("the answer answers CFE %d of sobre %d twice", c.ordinal, sent->id);
    }
    // Ordinal 1 is cfes[0].
    const SentCFE& s = sent->cfes[static_cast<size_t>(c.ordinal - 1)];
    // Only fields the answer gives are compared: type 0, an empty series or number 0 count as
    // absent and match any sent CFE.
    if ((c.type.code() != 0 && c.type != s.type) || (!c.series.empty() && c.series != s.series) ||
        (c.number != 0 && c.number != s.number)) {
      return base::Format("CFE %d of sobre %d is %d %s-%d, and the answer names %d %s-%d", c.ordinal, sent->id,
                          s.type.code(), s.series, s.number, c.type.code(), c.series, c.number);
    }
  }
  return "";
}

}  // namespace tesk::exchange
