/*
 * Checks the exact wording of the mail, chat post and findings for a failed charge, built from one
 * example failure. Fields are then changed to cover the other branches: a known name, no retry
 * date, no reason, and several declines. Also checks card naming and the peso format.
 */
#include "internal/billing/notices.hpp"

#include <gtest/gtest.h>

namespace tesk::billing {
namespace {

// The brand is lower case on purpose, so CardName's case-insensitive lookup is exercised. Name and
// Reason are left empty, covering both fallbacks.
Failure example() {
  return Failure{.RUC = "211111110015",
                 .Period = Period{0, "2026-11-15", "2026-12-14"},
                 .Failed = 1,
                 .RetryOn = "2026-11-16",
                 .Brand = "vi",
                 .Last4 = "4242",
                 .CardURL = "https://portal.example/emisor/configuracion/?ruc=211111110015#tarjeta"};
}

TEST(Notices, MailToTheEmisor) {
  const Mail m = EmisorMail(example());
  EXPECT_EQ(m.Subject, "No pudimos cobrar la facturación electrónica de noviembre de 2026");
  EXPECT_EQ(m.Text,
            "Hola:\n\n"
            "No pudimos cobrar con la Visa terminada en 4242 el mes de facturación electrónica del 15/11/2026 al "
            "14/12/2026 ($ 1.218,78 con IVA).\n\n"
            "Lo vamos a intentar de nuevo el 16/11/2026: si la tarjeta tiene algún problema, cargá otra antes de "
            "esa fecha.\n\n"
            "Para cargar otra tarjeta o revisar esta: "
            "https://portal.example/emisor/configuracion/?ruc=211111110015#tarjeta\n\n"
            "Seguís facturando como siempre. Si tenés dudas, contestá este correo o escribinos por el asistente "
            "del portal.\n\n"
            "Orvalia\n");
  // A name and no retry date change both the greeting and the next-step paragraph.
  Failure named = example();
  named.Name = "Almacén Sur S.A.";
  named.RetryOn = "";
  const Mail n = EmisorMail(named);
  EXPECT_EQ(n.Text.substr(0, n.Text.find('\n')), "Hola Almacén Sur S.A.:");
  EXPECT_NE(n.Text.find("\n\nYa lo intentamos varias veces: cargá otra tarjeta y avisanos, o escribinos para ver "
                        "cómo seguimos.\n\n"),
            std::string::npos);
}

TEST(Notices, ChatPost) {
  EXPECT_EQ(ChatPost(example()),
            "No pudimos cobrar con la Visa terminada en 4242 el mes de facturación electrónica del 15/11/2026 al "
            "14/12/2026. Lo vamos a intentar de nuevo el 16/11/2026: si la tarjeta tiene algún problema, cargá otra "
            "antes de esa fecha. [Cambiar la "
            "tarjeta](https://portal.example/emisor/configuracion/?ruc=211111110015#tarjeta).");
  Failure f = example();
  f.RetryOn = "";
  // With no retry due, the chat post switches to the "ask for another card" sentence right after
  // the period dates.
  EXPECT_NE(ChatPost(f).find(". Ya lo intentamos varias veces: "), std::string::npos);
}

TEST(Notices, CardNamesAndPesos) {
  EXPECT_EQ(CardName("VI", "4242"), "Visa terminada en 4242");
  EXPECT_EQ(CardName("ae", ""), "American Express");
  EXPECT_EQ(CardName("XY", "1111"), "XY terminada en 1111");
  EXPECT_EQ(CardName("", ""), "tarjeta");
  EXPECT_EQ(CardName("", "1111"), "tarjeta terminada en 1111");
  struct Case {
    std::string amount, text;
  };
  // Covers no grouping, one and two separators, zero padded to two decimals, an exact multiple of
  // a thousand, and a negative amount.
  for (const Case& c : {Case{"999.00", "999,00"}, Case{"1218.78", "1.218,78"}, Case{"1234567.89", "1.234.567,89"},
                        Case{"0", "0,00"}, Case{"100000", "100.000,00"}, Case{"-1234.5", "-1.234,50"}}) {
    EXPECT_EQ(pesos(base::Decimal::MustParse(c.amount)), c.text) << c.amount;
  }
}

TEST(Notices, OperatorsFindings) {
  Failure f = example();
  f.Reason = "REJECTED insufficient funds";
  Finding found = OpsFailure(f);
  EXPECT_EQ(found.Kind, "billing_charge_failed");
  EXPECT_EQ(found.Message,
            "the charge of 211111110015 for the period from 2026-11-15 failed (REJECTED insufficient funds), attempt "
            "1; the next is due on 2026-11-16");
  // With no name, the notice reads "de el emisor …" and repeats the RUC in parentheses.
  EXPECT_EQ(found.Notice,
            "El cobro de el emisor 211111110015 (RUC 211111110015) del mes que empezó el 15/11/2026 falló con la "
            "Visa terminada en 4242 (REJECTED insufficient funds) (intento 1). Se reintenta solo el 16/11/2026, y "
            "se le avisó por correo y por el chat para que cambie la tarjeta. Estado: tesk-server billing show "
            "--ruc 211111110015.");

  // Clearing RetryOn switches the kind. The empty reason leaves no parentheses, and the name
  // replaces the fallback.
  f.RetryOn = "";
  f.Failed = 4;
  f.Reason = "";
  f.Name = "Almacén Sur S.A.";
  found = OpsFailure(f);
  EXPECT_EQ(found.Kind, "billing_retries_exhausted");
  EXPECT_EQ(found.Message,
            "the charge of 211111110015 for the period from 2026-11-15 failed 4 times; nothing more is tried on its "
            "own");
  EXPECT_EQ(found.Notice,
            "El cobro de Almacén Sur S.A. (RUC 211111110015) del mes que empezó el 15/11/2026 falló 4 veces con la "
            "Visa terminada en 4242. Ya no se intenta solo: Orvalia decide. Si cargó otra tarjeta, tesk-server "
            "billing retry --ruc 211111110015; si no sigue, la baja es tesk-server billing cancel. Se le avisó por "
            "correo y por el chat.");

  const Period p{0, "2026-11-15", "2026-12-14"};
  found = OpsInvoiceFailed("211111110015", p, "no CAE");
  EXPECT_EQ(found.Kind, "billing_invoice_failed");
  EXPECT_EQ(found.Message, "the invoice of the charge of 211111110015 for the period from 2026-11-15 was not issued: "
                           "no CAE");
  EXPECT_EQ(found.Notice,
            "El cobro de RUC 211111110015 del mes que empezó el 15/11/2026 está pago, pero la e-Factura de Dornel no "
            "se pudo emitir: no CAE. Cada corrida de tesk-billing la vuelve a intentar con la misma clave, así que no "
            "se duplica; arreglar la causa (el registro de Producción de Dornel, su certificado o sus CAE) y mirar "
            "tesk-server billing show --ruc 211111110015.");

  found = OpsUnsettled("211111110015", "tesk-211111110015-20261115-1", "dLocal Go did not answer");
  EXPECT_EQ(found.Kind, "billing_charge_unknown");
  EXPECT_EQ(found.Message,
            "the outcome of charge tesk-211111110015-20261115-1 of 211111110015 is unknown: dLocal Go did not answer");

  found = OpsRefused("211111110015", "tesk-211111110015-20261115-1", "dLocal Go 401: code 3001: bad key");
  EXPECT_EQ(found.Kind, "billing_dlocal_refused");
  EXPECT_EQ(found.Message,
            "dLocal Go refused charge tesk-211111110015-20261115-1 of 211111110015: dLocal Go 401: code 3001: bad key");

  found = OpsNoCard("211111110015", p);
  EXPECT_EQ(found.Kind, "billing_card_missing");
  EXPECT_EQ(found.Message, "211111110015 owes the period from 2026-11-15 and has no card on file");
  // This notice is the only finding here with no card or retry wording. It quotes only the RUC and
  // the owed period's start.
  EXPECT_EQ(found.Notice,
            "RUC 211111110015 factura en Producción y debe el mes que empezó el 15/11/2026, pero no tiene tarjeta: "
            "no se le puede cobrar. Pedirle que la cargue en Configuración del portal; el cobro sale solo en la "
            "corrida siguiente.");
}

}  // namespace
}  // namespace tesk::billing
