/*
 * Opens a sobre received from another emisor into an Envelope and judges it against the S codes.
 * OpenEnvelope refuses an oversized sobre and then lets split cut the carátula and each CFE_Adenda
 * apart. readCaratula then fills the envelope's own fields, and readCFE turns each part into a
 * Received numbered from 1. JudgeEnvelope maps an opened envelope plus Findings to rejections and
 * does no I/O of its own. CheckEnvelope is the path that gathers those Findings: it runs the
 * schema validator, then the PKI verifier at the instant CertificateTimeAt picks, then the judge.
 * Every rejection is built by EnvelopeRejection, which attaches the gloss and caps the detail.
 */
#include "internal/exchange/received.hpp"

#include <climits>

#include "internal/base/base64.hpp"
#include "internal/base/format.hpp"
#include "internal/base/text.hpp"
#include "internal/calendar/calendar.hpp"
#include "internal/cfe/read.hpp"
#include "internal/envelope/envelope.hpp"
#include "internal/exchange/split.hpp"
#include "internal/ruc/ruc.hpp"
#include "internal/sign/xmldsig.hpp"

namespace tesk::exchange {
namespace {

std::string trimmed(std::string_view s) { return std::string(base::TrimSpace(s)); }

// Keeps only the instant of what ParseDGITime reads; any text it refuses, including an absent
// element's "", leaves the field absent instead of failing the sobre.
std::optional<base::Time> dgiTime(std::string_view s) {
  auto t = calendar::ParseDGITime(s);
  if (!t) return std::nullopt;
  return t->instant;
}

// Reads only the fields the judge needs. An element the carátula lacks reads as "", so the defect
// surfaces later as a mismatch or as a schema violation rather than here.
void readCaratula(std::string_view bytes, Envelope& env) {
  auto fields =
      childTexts(bytes, {"RutReceptor", "RUCEmisor", "Idemisor", "CantCFE", "Fecha", "X509Certificate"});
  // Returns an empty view for a name childTexts did not find, so every step below always gets text
  // to work on.
  auto field = [&](std::string_view name) -> std::string_view {
    auto it = fields.find(name);
    return it == fields.end() ? std::string_view() : std::string_view(it->second);
  };
  env.receiver_ruc = trimmed(field("RutReceptor"));
  env.issuer_ruc = trimmed(field("RUCEmisor"));
  env.issuer_id = cfe::code(field("Idemisor"));
  const int64_t count = cfe::code(field("CantCFE"));
  // A CantCFE outside int's range, such as 5000000000, becomes 0 rather than wrapping. The count
  // check in JudgeEnvelope then still compares against a value the carátula could not really mean.
  env.cfe_count = count >= INT32_MIN && count <= INT32_MAX ? static_cast<int>(count) : 0;
  env.created_at = dgiTime(field("Fecha"));
  // White space is stripped before decoding, so base64 wrapped into lines with CR, LF, tabs or
  // blanks still decodes. If decoding or DER parsing fails, certificate stays absent, which
  // JudgeEnvelope reports as S03.
  if (auto der = base::DecodeBase64(base::RemoveSpace(field("X509Certificate")))) {
    if (auto cert = sign::X509Certificate::FromDER(*der)) env.certificate = std::move(*cert);
  }
}

// The adenda is kept even when its CFE is missing. The early returns leave xml absent, which
// JudgeEnvelope turns into S06 for this ordinal.
Received readCFE(const cfePart& part, int ordinal) {
  Received r;
  r.ordinal = ordinal;
  if (part.adenda) r.adenda = std::string(*part.adenda);
  if (!part.cfe) return r;
  // Re-declares the namespaces in scope at the cut point. A CFE that relied on the root's xmlns
  // then parses, and its signature verifies, on its own.
  std::string xml = withDeclarations(*part.cfe, part.inScope);
  auto parsed = cfe::Parse(xml);
  // A parse that yields no family counts as unreadable, like a failed parse.
  if (!parsed || parsed->family.empty()) return r;
  const cfe::XMLHeader& h = parsed->header;
  r.type = h.id.Type();
  r.series = trimmed(h.id.series);
  r.number = cfe::code(h.id.number);
  r.issue_date = trimmed(h.id.issue_date);
  r.signed_at = dgiTime(parsed->signed_at);
  r.issuer_ruc = trimmed(h.issuer.ruc);
  r.issuer_name = trimmed(h.issuer.name);
  // Only a receptor identified by RUT yields a receiver_ruc. A cédula leaves it empty, and
  // JudgeEnvelope's receptor check then skips this CFE.
  if (h.receiver && h.receiver->DocType() == "rut") r.receiver_ruc = trimmed(h.receiver->document);
  r.currency = trimmed(h.totals.currency);
  r.total = trimmed(h.totals.payable);
  // xml is set last, so a present xml always comes with every other field already read.
  r.xml = std::move(xml);
  return r;
}

}  // namespace

// Scans all of envelopeReasons for the gloss; a code not in the table leaves description empty.
Rejection EnvelopeRejection(std::string_view code, std::string_view detail) {
  Rejection r{.code = std::string(code)};
  for (const auto& [c, gloss] : envelopeReasons) {
    if (c == code) r.description = std::string(gloss);
  }
  // Counts code points, not bytes. A detail of 600 "é" (1200 bytes) keeps 497 of them plus "...",
  // 500 in all; one of exactly 500 is kept whole.
  if (base::RuneCount(detail) > maxDetail) {
    r.detail = std::string(base::TruncateRunes(detail, maxDetail - 3)) + "...";
  } else {
    r.detail = std::string(detail);
  }
  return r;
}

// Both ends of the window are inclusive. A Fecha 10 days before receipt is used as is; one 31 days
// before, or more than 5 minutes after, falls back to receivedAt.
base::Time CertificateTimeAt(const std::optional<base::Time>& claimed, base::Time receivedAt) {
  if (claimed && *claimed >= receivedAt - claimWindowBefore && *claimed <= receivedAt + claimWindowAfter) {
    return *claimed;
  }
  return receivedAt;
}

base::Time Envelope::CertificateTime(base::Time receivedAt) const {
  return CertificateTimeAt(created_at, receivedAt);
}

std::pair<Envelope, std::vector<Rejection>> OpenEnvelope(std::string_view data) {
  // Checked before any parsing, so an oversized sobre costs nothing more. A sobre of exactly
  // MaxBytesReceived bytes still opens.
  if (data.size() > envelope::MaxBytesReceived) {
    return {Envelope{}, {EnvelopeRejection("S07", base::Format("%d bytes, more than 2 MiB", data.size()))}};
  }
  auto cut = split(data);
  // split's error message becomes the S01 detail as is.
  if (!cut) return {Envelope{}, {EnvelopeRejection("S01", cut.error().message())}};
  Envelope env;
  readCaratula(cut->caratula, env);
  env.cfes.reserve(cut->cfes.size());
  int ordinal = 0;
  // Pre-increment makes the first CFE ordinal 1, as the judge's messages number them.
  for (const auto& part : cut->cfes) env.cfes.push_back(readCFE(part, ++ordinal));
  return {std::move(env), {}};
}

std::vector<Rejection> JudgeEnvelope(const Envelope& envelope, std::string_view receiverRUC,
                                     const Findings& findings) {
  std::vector<Rejection> out;
  auto reject = [&](std::string_view code, std::string_view detail) {
    out.push_back(EnvelopeRejection(code, detail));
  };
  // When the root is not a sobre between emisores, S01 is returned alone and nothing else is
  // checked.
  if (!findings.partner_envelope) {
    reject("S01", "not an EnvioCFE_entreEmpresas");
    return out;
  }
  if (!findings.schema_violation.empty()) reject("S04", findings.schema_violation);
  // Compares the trimmed carátula value exactly; an absent RutReceptor ("") differs from any
  // non-empty receiverRUC.
  if (envelope.receiver_ruc != receiverRUC) {
    reject("S02", base::Format("the sobre is for RUC %s, and this is %s's address", envelope.receiver_ruc,
                               receiverRUC));
  }
  // Widened to int64_t so the size_t count compares with the signed cfe_count without a sign
  // mismatch.
  if (static_cast<int64_t>(envelope.cfes.size()) != envelope.cfe_count) {
    reject("S05", base::Format("the carátula says %d and the sobre has %d", envelope.cfe_count,
                               envelope.cfes.size()));
  }
  // Without a certificate only S03 is raised. The RUC checks below and every CFE signature check
  // are skipped, since there is nothing to compare against.
  if (!envelope.certificate) {
    reject("S03", "the carátula's X509Certificate is not a certificate");
  } else {
    if (!findings.untrusted.empty()) reject("S03", findings.untrusted);
    // A certificate that names no company cannot vouch for the sobre's
    // issuer: any holder of a certificate of the national PKI could
    // otherwise send sobres in any company's name.
    const std::string certRUC = ruc::InCertificate(envelope.certificate->get());
    if (certRUC.empty()) {
      reject("S02", "the certificate names no RUC");
    } else if (certRUC != envelope.issuer_ruc) {
      reject("S02", base::Format("the certificate is RUC %s's and the sobre is from %s", certRUC,
                                 envelope.issuer_ruc));
    }
  }
  // An unreadable CFE gets only its S06. continue skips its signature and RUC checks, whose fields
  // are empty anyway.
  for (const Received& c : envelope.cfes) {
    if (!c.xml) {
      reject("S06", base::Format("CFE %d cannot be read on its own", c.ordinal));
      continue;
    }
    if (envelope.certificate) {
      if (auto st = sign::VerifyEnveloped(*c.xml, *envelope.certificate); !st) {
        reject("S06", base::Format("CFE %d: %v", c.ordinal, st.error()));
      }
    }
    if (c.issuer_ruc != envelope.issuer_ruc) {
      reject("S02", base::Format("CFE %d is from RUC %s and the sobre from %s", c.ordinal, c.issuer_ruc,
                                 envelope.issuer_ruc));
    }
    // An empty receiver_ruc (a receptor named by cédula, or none) is not compared.
    if (!c.receiver_ruc.empty() && c.receiver_ruc != receiverRUC) {
      reject("S02", base::Format("CFE %d is for RUC %s", c.ordinal, c.receiver_ruc));
    }
  }
  return out;
}

base::Result<EnvelopeCheck> CheckEnvelope(const base::Context& ctx, std::string_view data,
                                          std::string_view receiverRUC, const xsd::Validator& validator,
                                          pki::Verifier& verifier, base::Time receivedAt) {
  auto [env, rejected] = OpenEnvelope(data);
  // A sobre that cannot be opened is never validated or sent to the PKI; its single rejection is
  // the verdict.
  if (!rejected.empty()) return EnvelopeCheck{std::move(env), std::move(rejected)};
  auto report = validator.Validate(ctx, data);
  // A validator that could not run is an error, not a rejection, so the sobre can be checked again
  // later.
  if (!report) return base::Fail(report.error());
  Findings findings;
  findings.partner_envelope = report->kind == "partner_envelope";
  if (!report->violations.empty()) {
    const xsd::Violation& v = report->violations.front();
    // Only the first violation is reported, as line, element and message.
    findings.schema_violation = base::Format("line %d, %s: %s", v.line, v.element, v.message);
  }
  // The PKI is asked only about a partner envelope with a parsed certificate; otherwise the judge
  // already rejects the sobre without it.
  if (findings.partner_envelope && env.certificate) {
    if (auto st = verifier.Verify(ctx, env.certificate->get(), env.CertificateTime(receivedAt)); !st) {
      // A context that ended turns any verifier failure into an error rather than S03, since the
      // failure may come from the cancellation itself.
      if (ctx.Done()) return base::Fail(ctx.Err().error());
      // An unreachable PKI yields no verdict. Any other verifier failure is a finding about the
      // certificate, and its message becomes S03's detail.
      if (base::Is(st.error(), pki::ErrUnavailable)) return base::Fail(st.error());
      findings.untrusted = st.error().message();
    }
  }
  std::vector<Rejection> rejections = JudgeEnvelope(env, receiverRUC, findings);
  return EnvelopeCheck{std::move(env), std::move(rejections)};
}

}  // namespace tesk::exchange
