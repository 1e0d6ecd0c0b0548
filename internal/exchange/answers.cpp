/*
 * Builds the two signed answers a receptor returns for a received sobre, checks commercial
 * rejection reasons and names the answer files. Each builder opens a compact writer with the root
 * already open via answer(), then writes the carátula head shared by both answers and its own
 * counts and details. It closes every element it opened and returns whatever SignResponse makes of
 * the one-line XML. CommercialRejection looks codes up in commercialReasons, and CommercialAnswer
 * passes each reason through it. Both file-name functions use answerFileName and differ only in
 * the prefix.
 */
#include "internal/exchange/answers.hpp"

#include "internal/base/format.hpp"
#include "internal/base/text.hpp"
#include "internal/calendar/calendar.hpp"
#include "internal/sign/xmldsig.hpp"
#include "internal/sys/xml_writer.hpp"

namespace tesk::exchange {
namespace {

// An instant as DGI's answers carry it: Montevideo time with its offset,
// whole seconds ("2025-03-31T20:30:00-03:00").
std::string dgiTime(base::Time t) { return base::FormatRFC3339(t, calendar::Montevideo.offset_seconds); }

// A writer with the answer's root opened in DGI's namespace.
sys::XMLWriter answer(std::string_view root) {
  // The compact layout puts the whole answer on one line with no newline, which the tests check.
  sys::XMLWriter w(sys::XMLWriter::Layout::kCompact);
  // The root stays open, so every caller must issue one final Close after its own elements.
  w.Open(root, {{"xmlns", sign::DGINamespace}, {"version", "1.0"}});
  return w;
}

// Detalle is written only when the detail is set. An accepted reason with an empty detail yields
// just Motivo and Glosa.
void writeReason(sys::XMLWriter& w, std::string_view element, const Rejection& r) {
  w.Open(element);
  w.Leaf("Motivo", r.code);
  w.Leaf("Glosa", r.description);
  w.LeafIfSet("Detalle", r.detail);
  w.Close();
}

// The carátula's fields up to IDReceptor, shared by both answers.
template <class Ack>
void writeCaratulaHead(sys::XMLWriter& w, const Ack& ack) {
  // A template, because EnvelopeAck and CFEAck share these field names. The order of the Leaf
  // calls is the order of the elements in the answer.
  w.Leaf("RUCReceptor", ack.receiver_ruc);
  w.Leaf("RUCEmisor", ack.issuer_ruc);
  w.Leaf("IDRespuesta", std::to_string(ack.response_id));
  // Counts characters, not bytes: a 45-character name keeps its first 40.
  w.Leaf("NomArch", base::TruncateRunes(ack.file_name, maxFileName));
  w.Leaf("FecHRecibido", dgiTime(ack.received_at));
  w.Leaf("IDEmisor", std::to_string(ack.issuer_id));
  w.Leaf("IDReceptor", std::to_string(ack.receiver_id));
}

std::string answerFileName(std::string_view prefix, int64_t responseID, std::string_view issuerRUC,
                           base::Time created, int64_t issuerID) {
  // The day for the name is taken in Montevideo: 01:00 UTC on 2 March gives 20250301.
  const base::Civil c = calendar::InMontevideo(created);
  // The RUC comes from the sender's carátula, and a refused sobre may carry
  // anything there: keep the name a plain file name whatever it holds.
  std::string ruc(issuerRUC);
  // The check is per byte, so each byte of a multibyte character becomes its own '_'. For example
  // "../../etc/x" becomes "______etc_x", leaving no '.' or '/'.
  for (char& ch : ruc) {
    const bool plain = (ch >= '0' && ch <= '9') || (ch >= 'A' && ch <= 'Z') || (ch >= 'a' && ch <= 'z');
    if (!plain) ch = '_';
  }
  return base::Format("%s_%d_Sob_%s_%s_%d.xml", prefix, responseID, ruc,
                      base::Format("%04d%02d%02d", c.year, c.month, c.day), issuerID);
}

}  // namespace

base::Result<Rejection> CommercialRejection(std::string_view code, std::string_view detail) {
  // This is a linear search for an exact, case-sensitive match. The detail length is checked only
  // inside a match, so a bad code is reported before a long detail.
  for (const auto& [c, gloss] : commercialReasons) {
    if (c != code) continue;
    // RuneCount counts characters: 499 'x' plus "ñ" is 500 characters in 501 bytes and passes.
    if (base::RuneCount(detail) > maxDetail) {
      return base::Fail(base::Error("the detail of a rejection has at most 500 characters"));
    }
    // The description always comes from the table, never from the caller.
    return Rejection{std::string(code), std::string(gloss), std::string(detail)};
  }
  return base::Fail(base::Error(base::Format(
      "%q is not a reason a receptor may reject a CFE with; use E02 to E07, E10 to E12 or E20 to E26", code)));
}

base::Result<std::vector<Rejection>> CommercialAnswer(bool accept, const std::vector<Rejection>& reasons) {
  if (accept) {
    // An acceptance must come with no reasons, and it yields an empty list.
    if (!reasons.empty()) return base::Fail(base::Error("an acceptance has no reasons"));
    return std::vector<Rejection>{};
  }
  // Rejects 0 reasons and more than maxCommercialReasons before any reason is looked at.
  if (reasons.empty() || reasons.size() > static_cast<size_t>(maxCommercialReasons)) {
    return base::Fail(base::Error(
        base::Format("a rejection has from 1 to %d reasons, not %d", maxCommercialReasons, reasons.size())));
  }
  std::vector<Rejection> out;
  out.reserve(reasons.size());
  for (const Rejection& r : reasons) {
    // Only code and detail are passed on, so the caller's description is dropped. The first
    // failing reason's error is returned, and reasons after it are not checked.
    auto checked = CommercialRejection(r.code, r.detail);
    if (!checked) return base::Fail(checked.error());
    out.push_back(std::move(*checked));
  }
  return out;
}

base::Result<std::string> BuildEnvelopeAck(const EnvelopeAck& ack, const sign::Credentials& creds) {
  sys::XMLWriter w = answer("ACKSobre");
  w.Open("Caratula");
  writeCaratulaHead(w, ack);
  w.Leaf("CantidadCFE", std::to_string(ack.cfe_count));
  w.Leaf("Tmst", dgiTime(ack.signed_at));
  w.Close();
  w.Open("Detalle");
  // Estado depends on the full list, so 31 rejections still give BS, though only the first
  // maxEnvelopeAckReasons are written.
  w.Leaf("Estado", ack.rejections.empty() ? "AS" : "BS");
  for (size_t i = 0; i < ack.rejections.size() && i < maxEnvelopeAckReasons; ++i) {
    writeReason(w, "MotivosRechazo", ack.rejections[i]);
  }
  // Closes Detalle, then the root opened by answer().
  w.Close();
  w.Close();
  return sign::SignResponse(w.str(), creds);
}

base::Result<std::string> BuildCFEAck(const CFEAck& ack, const sign::Credentials& creds) {
  // All bounds are checked before the writer is created, so a refusal produces no partial
  // document.
  if (ack.answers.empty() || ack.answers.size() > static_cast<size_t>(maxAckedCFE)) {
    return base::Fail(base::Error(base::Format("an ACKCFE answers from 1 to 250 CFE, not %d", ack.answers.size())));
  }
  size_t accepted = 0;
  for (const CFEAnswer& a : ack.answers) {
    if (a.rejections.size() > static_cast<size_t>(maxCommercialReasons)) {
      return base::Fail(base::Error(base::Format("CFE %d of the sobre has %d reasons to reject it; the format holds %d",
                                                 a.ordinal, a.rejections.size(), maxCommercialReasons)));
    }
    // Counts the CFE with no reasons. Since these are a subset of the answers, the rejected count
    // below cannot go negative.
    if (a.rejections.empty()) ++accepted;
  }
  sys::XMLWriter w = answer("ACKCFE");
  w.Open("Caratula");
  writeCaratulaHead(w, ack);
  // CantenSobre is the sobre's own count and may differ from CantResponden, the number of answers
  // written.
  w.Leaf("CantenSobre", std::to_string(ack.cfe_count));
  w.Leaf("CantResponden", std::to_string(ack.answers.size()));
  w.Leaf("CantCFEAceptados", std::to_string(accepted));
  w.Leaf("CantCFERechazados", std::to_string(ack.answers.size() - accepted));
  w.Leaf("Tmst", dgiTime(ack.signed_at));
  w.Close();
  for (const CFEAnswer& a : ack.answers) {
    w.Open("ACKCFE_Det");
    w.Leaf("Nro_ordinal", std::to_string(a.ordinal));
    // A type code of 0 and a number of 0 mean unknown, so their elements are omitted. An answer
    // with only an ordinal is written as Nro_ordinal and Estado.
    if (a.type.code() != 0) w.Leaf("TipoCFE", std::to_string(a.type.code()));
    w.LeafIfSet("Serie", a.series);
    if (a.number != 0) w.Leaf("NroCFE", std::to_string(a.number));
    w.LeafIfSet("FechaCFE", a.issue_date);
    if (a.signed_at) w.Leaf("TmstCFE", dgiTime(*a.signed_at));
    w.Leaf("Estado", a.rejections.empty() ? "AE" : "BE");
    // Every reason is written here. The count was already limited by the check above, unlike the
    // ACKSobre, which cuts its list.
    for (const Rejection& r : a.rejections) writeReason(w, "MotivosRechazoCF", r);
    w.Close();
  }
  w.Close();
  return sign::SignResponse(w.str(), creds);
}

std::string EnvelopeAckFileName(int64_t responseID, std::string_view issuerRUC, base::Time created,
                                int64_t issuerID) {
  // Produces, for example, "M_5_Sob_219999990016_20250301_9999999999.xml". The 64-bit numbers are
  // printed in full.
  return answerFileName("M", responseID, issuerRUC, created, issuerID);
}

std::string CFEAckFileName(int64_t responseID, std::string_view issuerRUC, base::Time created, int64_t issuerID) {
  return answerFileName("ME", responseID, issuerRUC, created, issuerID);
}

}  // namespace tesk::exchange
