/*
 * Decides how each outbox row reaches its exchange partner, by web service or mail, and when a
 * failed try gives the row up with an alert. It also groups outbound CFE into sobres per receptor
 * RUC within a byte budget and a CFE count. Receptors' acknowledgements are turned both into
 * alerts and into the names of alerts they settle. Everything is a function of its arguments
 * alone. AckAlerts and AckSettles build subjects with the same helpers, sobreSubject and
 * answeredName, so a later "AS" or "AE" names exactly the alert an earlier "BS" or "BE" raised.
 */
#include "internal/duties/exchange.hpp"

#include <algorithm>

#include "internal/base/format.hpp"
#include "internal/base/text.hpp"
#include "internal/envelope/envelope.hpp"
#include "internal/exchange/service.hpp"

namespace tesk::duties {

namespace {

// The Answer Kind of a row that carries our own sobre to a receptor, as opposed to an answer to a
// sobre received.
constexpr std::string_view kSobre = "sobre";

// The reasons of a list of rejections: "code description (detail)" each,
// joined by "; "; "without a reason" for none.
std::string reasonsText(const std::vector<exchange::Rejection>& reasons) {
  if (reasons.empty()) return "without a reason";
  std::string out;
  for (const auto& r : reasons) {
    std::string one = r.code + " " + r.description;
    if (!r.detail.empty()) one += " (" + r.detail + ")";
    if (!out.empty()) out += "; ";
    // Trimming drops the stray space when a code or description is empty: code "E01" with no
    // description gives "E01". Code "S20", description "dup" and detail "x" give "S20 dup (x)".
    out += base::TrimSpace(one);
  }
  return out;
}

// Type, series and number: e-Factura, A and 9 give "e-Factura A-9". This string is the Subject in
// both AckAlerts and AckSettles, so they must agree.
std::string cfeName(const exchange::SentCFE& c) { return base::Format("%s %s-%d", c.type, c.series, c.number); }

// The ack kind compared on input, and the two alert kinds that AckAlerts raises and AckSettles
// clears; both sides must use the same strings.
constexpr std::string_view kEnvelopeAck = "envelope_ack";
constexpr std::string_view kEnvelopeRejected = "receptor_envelope_rejected";
constexpr std::string_view kCFERejected = "receptor_cfe_rejected";
// The reason of a "BS": a sobre of ours under that number is on the
// receptor's record with other contents.
constexpr std::string_view kAnotherSobre = "S20";

// What the alerts about our sobre `sent` name it.
std::string sobreSubject(const exchange::Sent& sent) { return base::Format("sobre %d", sent.id); }

// The name of our CFE that `c` answers with `status`; none when it answers
// otherwise or names no position of the sobre.
std::optional<std::string> answeredName(const exchange::AckedCFE& c, std::string_view status,
                                        const exchange::Sent& sent) {
  // Ordinals are 1-based positions in sent.cfes. With three CFE, ordinal 3 names cfes[2], while 0,
  // negatives or 4 name nothing and are skipped.
  if (c.status != status || c.ordinal < 1 || c.ordinal > static_cast<int64_t>(sent.cfes.size())) return std::nullopt;
  return cfeName(sent.cfes[static_cast<size_t>(c.ordinal - 1)]);
}

}  // namespace

// Shared so that RouteAnswer and the address screening report a refused address in the same words.
std::string notPublicAddress(std::string_view ruc, std::string_view url) {
  return base::Format("RUC %s's exchange address %q is not a public address", ruc, url);
}

Route RouteAnswer(const Answer& answer, const Partner& partner, std::string_view mailbox, bool mailConfigured) {
  // A partner with an end date becomes the zero Partner, so neither its URL nor its mailbox is
  // used; only the sender's mail is left.
  const Partner p = partner.Until.empty() ? partner : Partner{};
  const std::string& ruc = answer.PartnerRUC;
  if (answer.ByWebService && !p.ExchangeURL.empty()) {
    auto url = exchange::ServiceURL(p.ExchangeURL);
    // The web service is used for every answer, for a sobre to a partner with no mailbox, and for
    // a sobre's first try when the URL is valid. A sobre with a mailbox falls through to mail on a
    // retry or when the URL is invalid. Anything else with an invalid URL fails without trying
    // mail.
    if (answer.Kind != kSobre || p.ExchangeMail.empty() || (url && answer.Attempts == 0)) {
      if (url) return Route{.URL = *url};
      // An address carrying credentials is reported in the same words the screening uses.
      if (base::Is(url.error(), exchange::ErrCredentialsInURL)) {
        return Route{.Failure = notPublicAddress(ruc, p.ExchangeURL)};
      }
      return Route{.Failure = base::Format("RUC %s's web service in DGI's padrón: %v", ruc, url.error())};
    }
  }
  // The partner's listed mailbox wins over the sender's From; MailTo stays set even when a Failure
  // is added below.
  Route r{.MailTo = p.ExchangeMail.empty() ? answer.SenderMail : p.ExchangeMail};
  // Checked in order: no recipient, then no emisor mailbox to send from, then no mail setup; only
  // the first that applies is reported.
  if (r.MailTo.empty()) {
    r.Failure = base::Format("RUC %s has neither a web service nor a mailbox in DGI's padrón", ruc);
  } else if (mailbox.empty()) {
    r.Failure = "this emisor has no exchange_mail in its profile to mail answers from; Orvalia sets it";
  } else if (!mailConfigured) {
    r.Failure = "mail is not configured where tesk sync runs";
  }
  return r;
}

std::optional<Alert> GiveUp(const Answer& answer, std::string_view failure, bool rejected) {
  // The current failure is counted: with 23 failed so far this is the 24th, so the row is given
  // up.
  const bool last = answer.Attempts + 1 >= MaxAnswerAttempts;
  const std::string& ruc = answer.PartnerRUC;
  const int64_t id = answer.ID;
  if (answer.Kind == kSobre) {
    const std::string subject = base::Format("sobre %d", id);
    // A rejection by the partner gives the row up at once, whatever the count.
    if (rejected) {
      return Alert{
          .Kind = "exchange_rejected",
          .Subject = subject,
          .Message = base::Format("RUC %s's service rejected sobre %d: %s", ruc, id, failure),
          .Notice = base::Format("El emisor de RUC %s rechazó el sobre %d con los comprobantes que le mandamos: %s. "
                                 "No se reintenta; hay que ver el motivo y hacérselos llegar.",
                                 ruc, id, failure),
      };
    }
    // A plain failure before the last leaves the row to retry, with no alert.
    if (!last) return std::nullopt;
    return Alert{
        .Kind = "sobre_undelivered",
        .Subject = subject,
        .Message = base::Format("sobre %d to RUC %s failed %d times and was given up: %s", id, ruc,
                                MaxAnswerAttempts, failure),
        .Notice = base::Format("No se pudo mandar la copia electrónica de los comprobantes al cliente de RUC %s: ni "
                               "el servicio web ni la casilla de intercambio que tiene declarados ante DGI la "
                               "recibieron. Los comprobantes son válidos ante DGI; conviene mandarle el PDF por otro "
                               "medio y avisarle que revise sus datos de intercambio en DGI.",
                               ruc),
    };
  }
  // Any non-sobre kind other than cfe_ack is named ACKSobre.
  const std::string_view what = answer.Kind == "cfe_ack" ? "ACKCFE" : "ACKSobre";
  // Answers are named "answer N" by outbox ID, so their subjects never collide with sobre
  // subjects.
  const std::string subject = base::Format("answer %d", id);
  if (rejected) {
    return Alert{
        .Kind = "exchange_rejected",
        .Subject = subject,
        .Message = base::Format("RUC %s rejected %s %d: %s", ruc, what, id, failure),
        .Notice = base::Format("El emisor de RUC %s rechazó nuestra respuesta %d (%s): %s. No se reintenta.", ruc, id,
                               what, failure),
    };
  }
  if (!last) return std::nullopt;
  return Alert{
      .Kind = "exchange_failed",
      .Subject = subject,
      .Message = base::Format("%s %d to RUC %s failed %d times and was given up: %s", what, id, ruc, MaxAnswerAttempts,
                              failure),
      .Notice = base::Format("No se pudo mandar la respuesta %d (%s) al emisor de RUC %s después de %d intentos: %s. "
                             "Hay que mandársela por otro medio.",
                             id, what, ruc, MaxAnswerAttempts, failure),
  };
}

int64_t sobreBudget(int64_t certificateSize) {
  // For example, a 1,500-byte certificate leaves 2,000,000 - 2,048 - 3,000 = 1,994,952 bytes.
  return static_cast<int64_t>(envelope::MaxBytes) - envelopeOverhead - 2 * certificateSize;
}

SobrePlan PlanSobres(const std::vector<Outbound>& outbound, const std::map<std::string, Partner>& partners,
                     int64_t certificateSize, bool test) {
  // The sobre a RUC is currently filling: its index in plan.Sobres and the bytes counted so far.
  struct Open {
    size_t index = 0;
    int64_t used = 0;
  };
  const int64_t budget = sobreBudget(certificateSize);
  SobrePlan plan;
  std::map<std::string, Open> open;
  for (const Outbound& o : outbound) {
    // Checked before the test flag, so a CFE with no RUC is skipped as no_ruc even when testing.
    if (o.ReceptorRUC.empty()) {
      plan.Skipped.push_back({.CFEID = o.CFEID, .Reason = "no_ruc"});
      continue;
    }
    if (test) {
      plan.Skipped.push_back({.CFEID = o.CFEID, .PartnerRUC = o.ReceptorRUC, .Reason = "testing"});
      continue;
    }
    auto partner = partners.find(o.ReceptorRUC);
    // A RUC that was not looked up leaves its CFE out of both Sobres and Skipped.
    if (partner == partners.end()) continue;
    const Partner& p = partner->second;
    // Since and IssueDate are compared as strings, which orders them by date only while both are
    // in the same YYYY-MM-DD form.
    if (!p.Listed || !p.Until.empty() || (!p.Since.empty() && p.Since > o.IssueDate)) {
      plan.Skipped.push_back({.CFEID = o.CFEID, .PartnerRUC = o.ReceptorRUC, .Reason = "not_electronic"});
      continue;
    }
    // Each CFE also spends perCFEOverhead, 32 bytes beside its XML and adenda.
    const int64_t size = o.Size + perCFEOverhead;
    auto it = open.find(o.ReceptorRUC);
    // A new sobre opens when the RUC has none, when the open one holds MaxCFE CFE, or when this
    // CFE would pass the budget. For example, with 1,994,900 of 1,994,952 bytes used, a 100-byte
    // CFE (132 with overhead) opens a new one. A CFE larger than the whole budget still gets a
    // sobre of its own.
    if (it == open.end() || plan.Sobres[it->second.index].CFEIDs.size() >= static_cast<size_t>(envelope::MaxCFE) ||
        it->second.used + size > budget) {
      plan.Sobres.push_back({.PartnerRUC = o.ReceptorRUC});
      // insert_or_assign replaces the RUC's open sobre, so the earlier one takes no more CFE.
      // Sobres to other RUCs may sit between them in plan.Sobres.
      it = open.insert_or_assign(o.ReceptorRUC, Open{.index = plan.Sobres.size() - 1}).first;
    }
    plan.Sobres[it->second.index].CFEIDs.push_back(o.CFEID);
    it->second.used += size;
  }
  return plan;
}

Alert UnsendableAlert(std::string_view partnerRUC, const std::vector<std::string>& cfes, std::string_view why) {
  // The joined names fill the Subject as well as the texts, so the same CFE list to the same RUC
  // always gives the same Subject.
  const std::string names = base::Join(cfes, ", ");
  return Alert{
      .Kind = "exchange_unsendable",
      .Subject = base::Format("to %s: %s", partnerRUC, names),
      .Message = base::Format("CFE %s cannot go to their receptor RUC %s in a sobre and were set aside: %s", names,
                              partnerRUC, why),
      .Notice = base::Format("No se pudo armar el sobre para mandarle al emisor de RUC %s los comprobantes %s: %s. No "
                             "se reintenta; hay que hacérselos llegar por otro medio.",
                             partnerRUC, names, why),
  };
}

bool HoldsAnotherSobre(const exchange::Ack& ack) {
  if (ack.kind != kEnvelopeAck || ack.status != "BS") return false;
  // Codes are trimmed before comparing, so " S20 " counts as S20.
  return std::any_of(ack.rejections.begin(), ack.rejections.end(),
                     [](const exchange::Rejection& r) { return base::TrimSpace(r.code) == kAnotherSobre; });
}

std::vector<Alert> AckAlerts(const exchange::Ack& ack, const exchange::Sent& sent) {
  std::vector<Alert> out;
  const int64_t count = static_cast<int64_t>(sent.cfes.size());
  // The S20 case is checked first; any other "BS" gets the plain rejection. Both use the same kind
  // and subject, so a later "AS" settles either one.
  if (HoldsAnotherSobre(ack)) {
    const std::string reasons = reasonsText(ack.rejections);
    out.push_back(Alert{
        .Kind = std::string(kEnvelopeRejected),
        .Subject = sobreSubject(sent),
        .Message = base::Format("RUC %s reports another sobre under number %d and refused ours with %d CFE: %s; "
                                "confirm with the receptor which sobre it holds under that number",
                                ack.receiver_ruc, sent.id, count, reasons),
        .Notice = base::Format("El emisor de RUC %s dice que ya tiene otro sobre con el número %d, con otro "
                               "contenido, y no tomó el que le mandamos con %s: %s. Hay que confirmar con él qué "
                               "sobre tiene con ese número y si le %s.",
                               ack.receiver_ruc, sent.id,
                               count == 1 ? std::string("el comprobante") : base::Format("%d comprobantes", count),
                               reasons, count == 1 ? "llegó el comprobante" : "llegaron los comprobantes"),
    });
  } else if (ack.kind == kEnvelopeAck && ack.status == "BS") {
    const std::string reasons = reasonsText(ack.rejections);
    out.push_back(Alert{
        .Kind = std::string(kEnvelopeRejected),
        .Subject = sobreSubject(sent),
        .Message = base::Format("RUC %s rejected sobre %d with %d CFE: %s", ack.receiver_ruc, sent.id, count, reasons),
        .Notice = count == 1
                      ? base::Format("El emisor de RUC %s rechazó el sobre %d con el comprobante que le mandamos: %s. "
                                     "El comprobante no le llegó; hay que ver el motivo y hacérselo llegar.",
                                     ack.receiver_ruc, sent.id, reasons)
                      : base::Format("El emisor de RUC %s rechazó el sobre %d con %d comprobantes que le mandamos: %s. "
                                     "Los comprobantes no le llegaron; hay que ver el motivo y hacérselos llegar.",
                                     ack.receiver_ruc, sent.id, count, reasons),
    });
  }
  // Only CFE answered "BE" at a real position in the sobre raise an alert, named as AckSettles
  // will name them.
  for (const exchange::AckedCFE& c : ack.cfes) {
    const std::optional<std::string> name = answeredName(c, "BE", sent);
    if (!name) continue;
    const std::string reasons = reasonsText(c.rejections);
    out.push_back(Alert{
        .Kind = std::string(kCFERejected),
        .Subject = *name,
        .Message = base::Format("RUC %s rejected %s commercially: %s", ack.receiver_ruc, *name, reasons),
        .Notice = base::Format("El cliente de RUC %s rechazó comercialmente el comprobante %s: %s. El comprobante "
                               "sigue siendo válido ante DGI; si hay que corregirlo, se hace con una nota de crédito "
                               "o de débito.",
                               ack.receiver_ruc, *name, reasons),
    });
  }
  return out;
}

std::vector<AlertName> AckSettles(const exchange::Ack& ack, const exchange::Sent& sent) {
  std::vector<AlertName> out;
  // An accepted sobre clears both sobre-level alerts: a rejection from an earlier answer, and a
  // sobre_undelivered from GiveUp, which uses the same "sobre %d" subject form.
  if (ack.kind == kEnvelopeAck && ack.status == "AS") {
    out.push_back({.Kind = std::string(kEnvelopeRejected), .Subject = sobreSubject(sent)});
    out.push_back({.Kind = "sobre_undelivered", .Subject = sobreSubject(sent)});
  }
  for (const exchange::AckedCFE& c : ack.cfes) {
    // An "AE" at a valid position clears any commercial rejection its CFE carries; out-of-range
    // ordinals are ignored, as in AckAlerts.
    if (auto name = answeredName(c, "AE", sent)) out.push_back({.Kind = std::string(kCFERejected), .Subject = *name});
  }
  return out;
}

}  // namespace tesk::duties
