// The three operations of DGI's reception service: a sobre, a daily report
// and the state query of a sobre.
#include <limits>
#include <memory>

#include "internal/base/format.hpp"
#include "internal/base/text.hpp"
#include "internal/calendar/calendar.hpp"
#include "internal/dgi/client.hpp"
#include "internal/dgi/query_reply.hpp"
#include "internal/dgi/soap.hpp"
#include "internal/sys/xml_writer.hpp"

namespace tesk::dgi {
namespace {

// DGI's answer documents travel as text inside the SOAP answer, so their
// characters are already decoded whatever their declaration says.
base::Result<sys::XMLDoc> parseAnswer(std::string_view document) {
  // The force_utf8 option makes the parser read the answer's bytes as UTF-8 whatever encoding its
  // declaration names. All three readers below parse through here, so a declared encoding never
  // changes how DGI's text reads.
  return sys::ParseXML(document, {.force_utf8 = true});
}

// An empty or blank time is no time; otherwise DGI's RFC 3339 form, or a
// zone-less one in Montevideo, with the offset it was written in.
base::Result<base::ParsedTime> parseTime(std::string_view text) {
  // A blank Fechahora is not an error: a default ParsedTime comes back, and readEnvelopeReceipt
  // copies its instant and offset as they are.
  if (base::TrimSpace(text).empty()) return base::ParsedTime{};
  return calendar::ParseDGITime(text);
}

// Narrows parseInteger's result to int and fails rather than truncating: "3000000000" passes
// 2147483647, so it gives an error naming the field and quoting the text.
base::Result<int> parseInt(std::string_view field, std::string_view text) {
  auto v = parseInteger(field, text);
  if (!v) return base::Fail(v.error());
  if (*v < std::numeric_limits<int>::min() || *v > std::numeric_limits<int>::max()) {
    return base::Fail(base::Errorf("%s %q is out of range", field, text));
  }
  return static_cast<int>(*v);
}

}  // namespace

// Compares the code as an exact string. readEnvelopeStates trims it first, but "01" is still not a
// refusal.
bool QueryReply::Refusal() const {
  // DGI's codes 1 to 4: the token is malformed, the number is not positive,
  // the token is another reception number's, or another RUC's.
  return code == "1" || code == "2" || code == "3" || code == "4";
}

// Sent with Repeat::never, unlike the state query's Repeat::allowed. The answer text is moved
// whole into the reader, which keeps it in raw.
base::Result<EnvelopeReceipt> Client::SendEnvelope(const base::Context& ctx, std::string_view envelope) const {
  auto answer = call(ctx, "EFACRECEPCIONSOBRE", Repeat::never, envelope);
  if (!answer) return base::Fail(answer.error());
  return readEnvelopeReceipt(std::move(*answer));
}

// IDReceptor is read before Estado, so a bad number fails even a receipt that has an Estado.
// Detalle is the last such child of the root.
base::Result<EnvelopeReceipt> readEnvelopeReceipt(std::string answer) {
  auto doc = parseAnswer(answer);
  if (!doc) return base::Fail(base::Errorf("read ACKSobre: %w", doc.error()));
  const xmlNode* root = sys::Root(*doc);
  auto id = parseInteger("IDReceptor", sys::PathText(root, {"Caratula", "IDReceptor"}));
  if (!id) return base::Fail(base::Errorf("read ACKSobre: %w", id.error()));
  const xmlNode* detail = sys::LastChild(root, "Detalle");
  EnvelopeReceipt r;
  r.status = sys::PathText(detail, {"Estado"});
  // A rejection still carries DGI's code in Estado and is returned as a receipt. Only a missing
  // Estado is an error, and its message quotes an excerpt of the answer.
  if (r.status.empty()) return base::Fail(base::Errorf("ACKSobre has no Estado: %s", excerpt(answer)));
  r.rejections = rejections(detail, "MotivosRechazo");
  auto issuer_id = parseInteger("IDEmisor", sys::PathText(root, {"Caratula", "IDEmisor"}));
  if (!issuer_id) return base::Fail(base::Errorf("read ACKSobre: %w", issuer_id.error()));
  r.issuer_ruc = base::TrimSpace(sys::PathText(root, {"Caratula", "RUCEmisor"}));
  r.issuer_id = *issuer_id;
  r.reception_id = *id;
  // The token is kept exactly as written, not trimmed, unlike issuer_ruc.
  r.token = sys::PathText(detail, {"ParamConsulta", "Token"});
  auto after = parseTime(sys::PathText(detail, {"ParamConsulta", "Fechahora"}));
  if (!after) return base::Fail(base::Errorf("read ACKSobre Fechahora: %w", after.error()));
  r.query_after = after->instant;
  // The offset is kept apart from the instant, so the time can be shown in the zone DGI wrote it
  // in.
  r.query_after_offset = after->offset_seconds;
  r.raw = std::move(answer);
  return r;
}

base::Result<ReportReceipt> Client::SendReport(const base::Context& ctx, std::string_view report) const {
  auto answer = call(ctx, "EFACRECEPCIONREPORTE", Repeat::never, report);
  if (!answer) return base::Fail(answer.error());
  return readReportReceipt(std::move(*answer));
}

// Follows readEnvelopeReceipt's order, but a daily report's receipt has no IDEmisor, token or
// query time.
base::Result<ReportReceipt> readReportReceipt(std::string answer) {
  auto doc = parseAnswer(answer);
  if (!doc) return base::Fail(base::Errorf("read ACKRepDiario: %w", doc.error()));
  const xmlNode* root = sys::Root(*doc);
  auto id = parseInteger("IDReceptor", sys::PathText(root, {"Caratula", "IDReceptor"}));
  if (!id) return base::Fail(base::Errorf("read ACKRepDiario: %w", id.error()));
  const xmlNode* detail = sys::LastChild(root, "Detalle");
  ReportReceipt r;
  r.status = sys::PathText(detail, {"Estado"});
  if (r.status.empty()) return base::Fail(base::Errorf("ACKRepDiario has no Estado: %s", excerpt(answer)));
  r.rejections = rejections(detail, "MotivosRechazo");
  r.issuer_ruc = base::TrimSpace(sys::PathText(root, {"Caratula", "RUCEmisor"}));
  r.reception_id = *id;
  r.raw = std::move(answer);
  return r;
}

// The query document is written compactly, with reception_id in decimal: 1234 becomes
// <IdReceptor>1234</IdReceptor>.
base::Result<EnvelopeStates> Client::QueryEnvelope(const base::Context& ctx, int64_t reception_id,
                                                   std::string_view token) const {
  sys::XMLWriter w(sys::XMLWriter::Layout::kCompact);
  w.Open("ConsultaCFE", {{"xmlns", WebServiceNamespace()}});
  w.Leaf("IdReceptor", std::to_string(reception_id));
  w.Leaf("Token", token);
  w.Close();
  const std::string query = w.Take();
  auto answer = call(ctx, "EFACCONSULTARESTADOENVIO", Repeat::allowed, query);
  if (!answer) return base::Fail(answer.error());
  return readEnvelopeStates(std::move(*answer));
}

base::Result<EnvelopeStates> readEnvelopeStates(std::string answer) {
  // The Respuestas check comes before the parse error is looked at. A document that fails to parse
  // falls through to the ACKCFE error below.
  auto doc = parseAnswer(answer);

  // DGI's plain reply: "105" while the sobre is still being judged.
  if (doc && sys::LocalName(sys::Root(*doc)) == "Respuestas") {
    // Only the last Respuesta counts. Code "105" yields a pending result. Any other code becomes
    // an error carrying a QueryReply detail, so callers can tell a Refusal from a passing reply.
    const xmlNode* reply = sys::LastChild(sys::Root(*doc), "Respuesta");
    const std::string code = trimmedChild(reply, "codigo");
    if (code != "105") {
      auto detail = std::make_shared<QueryReply>();
      detail->code = code;
      detail->description = trimmedChild(reply, "descripcion");
      std::string message = base::Format("DGI answered the query with code %s: %s", code, detail->description);
      return base::Fail(base::Error::WithDetail(std::move(detail), std::move(message)));
    }
    EnvelopeStates pending;
    pending.pending = true;
    pending.raw = std::move(answer);
    return pending;
  }

  // Any failure to parse ends here as an ACKCFE error, since only a parsed Respuestas root is
  // handled above.
  if (!doc) return base::Fail(base::Errorf("read ACKCFE: %w", doc.error()));
  const xmlNode* root = sys::Root(*doc);
  EnvelopeStates states;
  auto id = parseInteger("IDReceptor", sys::PathText(root, {"Caratula", "IDReceptor"}));
  if (!id) return base::Fail(base::Errorf("read ACKCFE: %w", id.error()));
  states.reception_id = *id;
  auto issuer_id = parseInteger("IDEmisor", sys::PathText(root, {"Caratula", "IDEmisor"}));
  if (!issuer_id) return base::Fail(base::Errorf("read ACKCFE: %w", issuer_id.error()));
  // CantenSobre is stored as DGI wrote it and is never compared with the number of ACKCFE_Det
  // read.
  auto count = parseInteger("CantenSobre", sys::PathText(root, {"Caratula", "CantenSobre"}));
  if (!count) return base::Fail(base::Errorf("read ACKCFE: %w", count.error()));
  states.issuer_ruc = base::TrimSpace(sys::PathText(root, {"Caratula", "RUCEmisor"}));
  states.issuer_id = *issuer_id;
  states.cfe_count = *count;
  for (const xmlNode* det : sys::Children(root, "ACKCFE_Det")) {
    CFEState s;
    auto ordinal = parseInt("Nro_ordinal", sys::PathText(det, {"Nro_ordinal"}));
    auto type = parseInt("TipoCFE", sys::PathText(det, {"TipoCFE"}));
    auto number = parseInteger("NroCFE", sys::PathText(det, {"NroCFE"}));
    // All three numbers are read first, then checked in the order ordinal, type, number. Only the
    // first failure is reported.
    for (const base::Error* e : {ordinal ? nullptr : &ordinal.error(), type ? nullptr : &type.error(),
                                 number ? nullptr : &number.error()}) {
      if (e) return base::Fail(base::Errorf("read ACKCFE: %w", *e));
    }
    s.ordinal = *ordinal;
    s.type = *type;
    s.series = sys::PathText(det, {"Serie"});
    s.number = *number;
    s.status = sys::PathText(det, {"Estado"});
    s.rejections = rejections(det, "MotivosRechazoCF");
    // The ObsCFC observations go after the MotivosRechazoCF reasons in the same list.
    for (Rejection& obs : rejections(det, "ObsCFC")) s.rejections.push_back(std::move(obs));
    states.cfe.push_back(std::move(s));
  }
  states.raw = std::move(answer);
  return states;
}

}  // namespace tesk::dgi
