/*
 * Builds the Spanish texts sent to an emisor about a failed monthly charge, and the operators'
 * findings. Each finding has a kind, an English message and a Spanish notice. Mail, chat post and
 * OpsFailure share CardName, shortDate and nextStep, so the card name, dates and retry wording
 * match across all three. Whether Failure.RetryOn is empty decides both the next-step sentence and
 * which of two finding kinds OpsFailure returns.
 */
#include "internal/billing/notices.hpp"

#include <utility>

#include "internal/base/format.hpp"
#include "internal/base/text.hpp"

namespace tesk::billing {

namespace {

// Gateway brand codes in upper case, mapped to the names shown to the emisor.
constexpr std::pair<std::string_view, std::string_view> kBrands[] = {
    {"VI", "Visa"}, {"MC", "Mastercard"},     {"OC", "OCA"},
    {"DC", "Diners"}, {"LI", "Lider"}, {"AE", "American Express"},
};

// When RetryOn is set, the text promises the retry date. When it is empty, it asks the emisor to
// act.
std::string nextStep(const Failure& f) {
  if (!f.RetryOn.empty()) {
    return base::Format(
        "Lo vamos a intentar de nuevo el %s: si la tarjeta tiene algún problema, cargá otra antes de esa fecha.",
        shortDate(f.RetryOn));
  }
  return "Ya lo intentamos varias veces: cargá otra tarjeta y avisanos, o escribinos para ver cómo seguimos.";
}

// The fallback reads "el emisor <RUC>", which is why the notice can say "de el emisor
// 211111110015".
std::string emisorName(const Failure& f) { return f.Name.empty() ? "el emisor " + f.RUC : f.Name; }

// The reason gets a leading space, so formats can place %s right after a word. An empty reason
// adds nothing.
std::string reason(std::string_view r) { return r.empty() ? std::string() : base::Format(" (%s)", r); }

}  // namespace

// The brand is upper-cased only for the lookup. An unknown brand such as "XY" is kept as given,
// and "ae" still becomes American Express.
std::string CardName(std::string_view brand, std::string_view last4) {
  std::string name = brand.empty() ? "tarjeta" : std::string(brand);
  const std::string upper = base::ToUpper(brand);
  for (const auto& [code, full] : kBrands) {
    if (upper == code) name = full;
  }
  if (!last4.empty()) name += base::Format(" terminada en %s", last4);
  return name;
}

// Example: 1218.78 is fixed as "1218.78", with whole part "1218". At i=1 the digits left are 3, so
// a dot goes before the 2, giving "1.218,78". A minus sign is removed before grouping and put back
// in front, so -1234.5 becomes "-1.234,50".
std::string pesos(const base::Decimal& amount) {
  const std::string fixed = amount.StringFixed(2);
  const bool negative = !fixed.empty() && fixed[0] == '-';
  const size_t dot = fixed.find('.');
  const std::string whole = fixed.substr(negative ? 1 : 0, dot - (negative ? 1 : 0));
  std::string out = negative ? "-" : "";
  for (size_t i = 0; i < whole.size(); ++i) {
    if (i > 0 && (whole.size() - i) % 3 == 0) out += '.';
    out += whole[i];
  }
  return out + "," + fixed.substr(dot + 1);
}

// The amount quoted is always the plan's monthly total, not something read from the failure.
Mail EmisorMail(const Failure& f) {
  Mail m;
  m.Subject = "No pudimos cobrar la facturación electrónica de " + MonthName(f.Period.Start);
  // The greeting adds a space and the name only when a name is known, giving "Hola:" otherwise.
  const std::string paragraphs[] = {
      base::Format("Hola%s:", f.Name.empty() ? std::string() : " " + f.Name),
      base::Format("No pudimos cobrar con la %s el mes de facturación electrónica del %s al %s ($ %s con IVA).",
                   CardName(f.Brand, f.Last4), shortDate(f.Period.Start), shortDate(f.Period.End),
                   pesos(MonthlyPrice().Total)),
      nextStep(f),
      base::Format("Para cargar otra tarjeta o revisar esta: %s", f.CardURL),
      "Seguís facturando como siempre. Si tenés dudas, contestá este correo o escribinos por el asistente del "
      "portal.",
      "Orvalia",
  };
  // Paragraphs are separated by a blank line, and the text ends with a single newline after the
  // signature.
  for (size_t i = 0; i < std::size(paragraphs); ++i) {
    m.Text += paragraphs[i];
    m.Text += i + 1 < std::size(paragraphs) ? "\n\n" : "\n";
  }
  return m;
}

// The same facts as the mail, on one line without the amount. The card page is a Markdown link at
// the end.
std::string ChatPost(const Failure& f) {
  return base::Format("No pudimos cobrar con la %s el mes de facturación electrónica del %s al %s. %s [Cambiar la "
                      "tarjeta](%s).",
                      CardName(f.Brand, f.Last4), shortDate(f.Period.Start), shortDate(f.Period.End), nextStep(f),
                      f.CardURL);
}

// Declines with a retry still due give billing_charge_failed with the next date. Without one, the
// result is billing_retries_exhausted, and the notice points operators to the retry and cancel
// commands.
Finding OpsFailure(const Failure& f) {
  const std::string card = CardName(f.Brand, f.Last4);
  if (!f.RetryOn.empty()) {
    return Finding{
        "billing_charge_failed",
        base::Format("the charge of %s for the period from %s failed%s, attempt %d; the next is due on %s", f.RUC,
                     f.Period.Start, reason(f.Reason), f.Failed, f.RetryOn),
        base::Format("El cobro de %s (RUC %s) del mes que empezó el %s falló con la %s%s (intento %d). Se reintenta "
                     "solo el %s, y se le avisó por correo y por el chat para que cambie la tarjeta. Estado: "
                     "tesk-server billing show --ruc %s.",
                     emisorName(f), f.RUC, shortDate(f.Period.Start), card, reason(f.Reason), f.Failed,
                     shortDate(f.RetryOn), f.RUC),
    };
  }
  return Finding{
      "billing_retries_exhausted",
      base::Format("the charge of %s for the period from %s failed %d times%s; nothing more is tried on its own",
                   f.RUC, f.Period.Start, f.Failed, reason(f.Reason)),
      base::Format("El cobro de %s (RUC %s) del mes que empezó el %s falló %d veces con la %s%s. Ya no se intenta "
                   "solo: Orvalia decide. Si cargó otra tarjeta, tesk-server billing retry --ruc %s; si no sigue, "
                   "la baja es tesk-server billing cancel. Se le avisó por correo y por el chat.",
                   emisorName(f), f.RUC, shortDate(f.Period.Start), f.Failed, card, reason(f.Reason), f.RUC),
  };
}

// Used when the charge is paid but the invoice could not be issued. The notice says reruns reuse
// the same invoice key, so retrying does not issue a second invoice.
Finding OpsInvoiceFailed(std::string_view ruc, const Period& period, std::string_view problem) {
  return Finding{
      "billing_invoice_failed",
      base::Format("the invoice of the charge of %s for the period from %s was not issued: %s", ruc, period.Start,
                   problem),
      base::Format("El cobro de RUC %s del mes que empezó el %s está pago, pero la e-Factura de Dornel no se pudo "
                   "emitir: %s. Cada corrida de tesk-billing la vuelve a intentar con la misma clave, así que no se "
                   "duplica; arreglar la causa (el registro de Producción de Dornel, su certificado o sus CAE) y "
                   "mirar tesk-server billing show --ruc %s.",
                   ruc, shortDate(period.Start), problem, ruc),
  };
}

// Used when a charge's outcome is unknown. The notice says no new charge is made until the outcome
// is known.
Finding OpsUnsettled(std::string_view ruc, std::string_view order_id, std::string_view problem) {
  return Finding{
      "billing_charge_unknown",
      base::Format("the outcome of charge %s of %s is unknown: %s", order_id, ruc, problem),
      base::Format("No se sabe cómo terminó el cobro %s de RUC %s (%s). No se intenta otro hasta saberlo, para no "
                   "cobrar dos veces: cada corrida le vuelve a preguntar a dLocal. Si sigue, buscar el order_id en "
                   "el panel de dLocal Go.",
                   order_id, ruc, problem),
  };
}

// Used when the gateway refused the request for a reason on the service's side. The notice says no
// money moved and the emisor was not told.
Finding OpsRefused(std::string_view ruc, std::string_view order_id, std::string_view problem) {
  return Finding{
      "billing_dlocal_refused",
      base::Format("dLocal Go refused charge %s of %s: %s", order_id, ruc, problem),
      base::Format("dLocal Go rechazó el pedido de cobro %s de RUC %s por algo de Orvalia, no de la tarjeta: %s. No "
                   "se movió plata ni se le avisó al emisor. Revisar /etc/tesk/dlocal.env y el panel de dLocal; la "
                   "corrida siguiente lo vuelve a intentar.",
                   order_id, ruc, problem),
  };
}

// Used when a month is owed but there is no card on file. The notice says the charge goes out on
// the next run once a card is loaded.
Finding OpsNoCard(std::string_view ruc, const Period& period) {
  return Finding{
      "billing_card_missing",
      base::Format("%s owes the period from %s and has no card on file", ruc, period.Start),
      base::Format("RUC %s factura en Producción y debe el mes que empezó el %s, pero no tiene tarjeta: no se le "
                   "puede cobrar. Pedirle que la cargue en Configuración del portal; el cobro sale solo en la "
                   "corrida siguiente.",
                   ruc, shortDate(period.Start)),
  };
}

}  // namespace tesk::billing
