/*
 * Turns a relay::AnswerMail into a Spanish mail with the signed XML attached, and sends it through
 * the held Mailer. exchangeMail picks the subject and text by the answer's kind and fills in the
 * sender, recipient, attachment, configuration set and tags. MailAnswer passes a success straight
 * back. On failure it wraps the mailer's error, adding relay::ErrMailService for a ServiceFailure
 * and relay::ErrMailNotSent unless the mail may have gone.
 */
#include "internal/notify/exchange_postman.hpp"

#include <vector>

#include "internal/base/format.hpp"

namespace tesk::notify {

namespace {

// The two %s are which acknowledgement is attached and the signer's name. The template puts its
// own point after the name, so callers pass beforePoint(FromName) to avoid "S.A.." in the text.
constexpr std::string_view kAnswerText =
    "Adjuntamos %s que nos enviaron, en el formato de DGI y firmado electrónicamente por %s.\n\n"
    "Este correo lo manda solo el sistema de facturación electrónica, a la dirección de intercambio que "
    "figura en el padrón de DGI o a la que nos envió el sobre.\n";

constexpr std::string_view kSobreText =
    "Adjuntamos el sobre con los comprobantes fiscales electrónicos que %s le emitió, en el formato de DGI y "
    "firmados electrónicamente.\n\n"
    "Este correo lo manda solo el sistema de facturación electrónica, a la dirección de intercambio que "
    "figura en el padrón de DGI. Esperamos el acuse de recibo y la respuesta comercial en esta misma "
    "dirección.\n";

}  // namespace

Mail ExchangePostman::exchangeMail(const relay::AnswerMail& answer) const {
  std::string subject;
  std::string text;
  // Only "sobre" and "cfe_ack" are matched. Any other kind, such as "envelope_ack" or an unknown
  // "annulment", falls through to the ACKSobre wording.
  if (answer.Kind == "sobre") {
    subject = "Comprobantes fiscales electrónicos";
    // Here the name sits mid-sentence ("que %s le emitió"), so it keeps its trailing point.
    text = base::Format(kSobreText, answer.FromName);
  } else if (answer.Kind == "cfe_ack") {
    subject = "Respuesta comercial a sus comprobantes";
    text = base::Format(kAnswerText, "la respuesta comercial a sus comprobantes (ACKCFE)",
                        beforePoint(answer.FromName));
  } else {
    subject = "Acuse de recibo de su sobre";
    text = base::Format(kAnswerText, "el acuse de recibo del sobre (ACKSobre)", beforePoint(answer.FromName));
  }
  Mail m;
  m.From = addressString({answer.FromName, answer.From});
  m.To = {answer.To};
  // The subject always carries the full name. For example, "Comprobantes fiscales electrónicos, de
  // Empresa de Prueba S.A.".
  m.Subject = subject + ", de " + answer.FromName;
  m.Text = std::move(text);
  m.Attachments = {{answer.FileName, "application/xml", answer.XML}};
  m.ConfigurationSet = ConfigurationSet;
  m.Tags = {{"ruc", answer.IssuerRUC}, {"environment", Environment}};
  return m;
}

base::Result<std::string> ExchangePostman::MailAnswer(const base::Context& ctx, const relay::AnswerMail& answer) const {
  auto id = Mailer->Send(ctx, exchangeMail(answer));
  if (id) return id;
  const ServiceFailure* service = serviceFailure(id.error());
  const base::Error named(relay::ErrMailService);
  const base::Error unsent(relay::ErrMailNotSent);
  // The wrapped errors are, in order: the mailer's own error, then the service marker, then the
  // not-sent marker, each added only when its condition holds.
  std::vector<const base::Error*> wrapped{&id.error()};
  if (service != nullptr) wrapped.push_back(&named);
  if (!mayHaveGone(id.error())) wrapped.push_back(&unsent);
  // Only a service failure gets its fix appended. For example, "SES: no" with the fix "wait"
  // becomes "SES: no; wait".
  return base::Fail(base::Error::Wrapping(
      service == nullptr ? id.error().message() : base::Format("%s; %s", id.error().message(), service->Fix),
      wrapped));
}

}  // namespace tesk::notify
