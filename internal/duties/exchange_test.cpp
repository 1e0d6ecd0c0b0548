/*
 * Table-driven tests of the exchange duties: routing a sobre or an answer to a partner's web
 * service or mailbox, giving up on failed sends, grouping outbound CFE into sobres under count and
 * byte limits, turning a receptor's acknowledgement into alerts and into the names of alerts it
 * settles, and the alert for CFE set aside. Most tests run each row through the function and tag
 * any failure with the row's name. Expected messages embed kRUC literally, so the constant and
 * those strings must change together.
 */
#include "internal/duties/exchange.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace tesk::duties {
namespace {

constexpr std::string_view kRUC = "219999990016";

TEST(RouteAnswer, ChoosesServiceOrMailbox) {
  const Partner both{.Listed = true, .Since = "2020-01-01", .ExchangeURL = "http://p.example/ws",
                     .ExchangeMail = "cfe@p.example"};
  const std::string wsURL = "https://p.example/ws/ws_efactura_intercambio";
  // With an Until set, the rows expect this partner to count as having neither a service nor a
  // mailbox, unless the answer carries its sender's mail.
  Partner ended = both;
  ended.Until = "2025-12-31";
  // With an ftp URL, the rows expect a sobre to fall back to the mailbox and an answer to fail
  // outright.
  const Partner badURL{.Listed = true, .ExchangeURL = "ftp://p.example/ws", .ExchangeMail = "cfe@p.example"};
  // Credentials inside the URL make the rows expect the address refused as not public.
  const Partner withUser{.Listed = true, .ExchangeURL = "https://u:pw@p.example/ws"};
  const Partner mailOnly{.Listed = true, .ExchangeMail = "cfe@p.example"};
  const std::string kUs = "cfe@us.example";
  const std::string noMailbox = "RUC 219999990016 has neither a web service nor a mailbox in DGI's padrón";
  // mailbox is our own exchange_mail and mail tells whether mail is configured; want is the whole
  // expected Route.
  struct Case {
    std::string name;
    Answer answer;
    Partner partner;
    std::string mailbox;
    bool mail;
    Route want;
  } cases[] = {
      {"sobre, first try", {.Kind = "sobre", .Attempts = 0, .ByWebService = true}, both, kUs, true, {.URL = wsURL}},
      {"sobre, later try", {.Kind = "sobre", .Attempts = 1, .ByWebService = true}, both, kUs, true, {.MailTo = "cfe@p.example"}},
      {"sobre, service only", {.Kind = "sobre", .Attempts = 5, .ByWebService = true},
       Partner{.Listed = true, .ExchangeURL = "http://p.example/ws"}, kUs, true, {.URL = wsURL}},
      {"sobre, bad URL goes by mail", {.Kind = "sobre", .ByWebService = true}, badURL, kUs, true, {.MailTo = "cfe@p.example"}},
      {"answer to a sobre by service", {.Kind = "cfe_ack", .Attempts = 7, .ByWebService = true}, both, kUs, true, {.URL = wsURL}},
      {"answer, bad URL", {.Kind = "envelope_ack", .ByWebService = true}, badURL, kUs, true, {.Failure = "RUC 219999990016's web service in DGI's padrón: \"ftp://p.example/ws\" is not the URL of "
                           "a web service"}},
      {"answer, URL with a user", {.Kind = "envelope_ack", .ByWebService = true}, withUser, kUs, true, {.Failure = "RUC 219999990016's exchange address \"https://u:pw@p.example/ws\" is not a public "
                           "address"}},
      {"answer to a sobre by mail", {.Kind = "cfe_ack", .ByWebService = false}, both, kUs, true, {.MailTo = "cfe@p.example"}},
      {"ended partner, mail sender", {.Kind = "cfe_ack", .SenderMail = "from@p.example"}, ended, kUs, true, {.MailTo = "from@p.example"}},
      {"ended partner, no sender", {.Kind = "cfe_ack", .ByWebService = true}, ended, kUs, true, {.Failure = noMailbox}},
      {"not listed", {.Kind = "sobre", .ByWebService = true}, Partner{}, kUs, true, {.Failure = noMailbox}},
      {"no exchange_mail", {.Kind = "envelope_ack"}, mailOnly, "", true,
       {.MailTo = "cfe@p.example",
        .Failure = "this emisor has no exchange_mail in its profile to mail answers from; Orvalia sets it"}},
      {"no postman", {.Kind = "envelope_ack"}, mailOnly, kUs, false,
       {.MailTo = "cfe@p.example", .Failure = "mail is not configured where tesk sync runs"}},
  };
  // Reading the rows: a sobre's first try goes to the service and later tries go to the mailbox,
  // unless the partner has only a service. An answer follows ByWebService whatever its attempt
  // count. A missing exchange_mail or mail setup still names MailTo but adds a Failure. The loop
  // takes cases by reference because it stamps PartnerRUC on each row here.
  for (auto& c : cases) {
    c.answer.PartnerRUC = kRUC;
    EXPECT_EQ(RouteAnswer(c.answer, c.partner, c.mailbox, c.mail), c.want) << c.name;
  }
}

// Reading the rows: a rejection gives up at once at any attempt count; otherwise nothing happens
// until Attempts is 23, whose message counts 24 failures. Sobres give sobre_undelivered with
// subject "sobre N"; answers give exchange_failed with "answer N" and name ACKCFE or ACKSobre.
TEST(GiveUp, RejectionAtOnceElseTheLastTry) {
  struct Case {
    std::string kind;
    int64_t attempts;
    bool rejected;
    // An empty wantKind marks a row that expects no alert.
    std::string wantKind, wantSubject, wantMessage;
  } cases[] = {
      {"sobre", 0, true, "exchange_rejected", "sobre 3", "RUC 219999990016's service rejected sobre 3: 2001 no"},
      {"sobre", 22, false, "", "", ""},
      {"sobre", 23, false, "sobre_undelivered", "sobre 3",
       "sobre 3 to RUC 219999990016 failed 24 times and was given up: 2001 no"},
      {"cfe_ack", 23, false, "exchange_failed", "answer 3",
       "ACKCFE 3 to RUC 219999990016 failed 24 times and was given up: 2001 no"},
      {"envelope_ack", 2, true, "exchange_rejected", "answer 3", "RUC 219999990016 rejected ACKSobre 3: 2001 no"},
      {"envelope_ack", 0, false, "", "", ""},
  };
  for (const auto& c : cases) {
    // The result is tested as a bool and then dereferenced, so it holds an alert only when one is
    // due.
    auto got = GiveUp({.ID = 3, .Kind = c.kind, .PartnerRUC = std::string(kRUC), .Attempts = c.attempts}, "2001 no",
                      c.rejected);
    const std::string name = c.kind + " " + std::to_string(c.attempts);
    if (c.wantKind.empty()) {
      EXPECT_FALSE(got) << name;
      continue;
    }
    // ASSERT ends the row before got is dereferenced when no alert came.
    ASSERT_TRUE(got) << name;
    EXPECT_EQ(got->Kind, c.wantKind) << name;
    EXPECT_EQ(got->Subject, c.wantSubject) << name;
    EXPECT_EQ(got->Message, c.wantMessage) << name;
    // Only checks that Notice is set; its exact Spanish text is checked once below.
    EXPECT_FALSE(got->Notice.empty()) << name;
  }
  // Dereferences without a check, relying on a rejection always giving an alert, as the rows above
  // expect.
  EXPECT_EQ(GiveUp({.ID = 5, .Kind = "cfe_ack", .PartnerRUC = "1", .Attempts = 0}, "x", true)->Notice,
            "El emisor de RUC 1 rechazó nuestra respuesta 5 (ACKCFE): x. No se reintenta.");
}

TEST(PlanSobres, GroupsByReceptorWithinTheLimits) {
  const std::map<std::string, Partner> partners = {
      {"A", {.Listed = true, .Since = "2020-01-01"}},
      {"B", {.Listed = true}},
      {"LATE", {.Listed = true, .Since = "2026-03-02"}},
      {"ENDED", {.Listed = true, .Since = "2020-01-01", .Until = "2026-01-01"}},
      {"NOT", {}},
  };
  std::vector<Outbound> out;
  int64_t id = 0;
  // 251 CFE of 10 bytes stay far below the byte budget, so the expected split after 250 comes from
  // the count limit alone.
  for (int i = 0; i < 251; ++i) out.push_back({.CFEID = ++id, .IssueDate = "2026-03-01", .ReceptorRUC = "A", .Size = 10});
  // B's CFE come between A's, yet never share a sobre with them.
  out.insert(out.begin() + 1, {.CFEID = 1001, .IssueDate = "2026-03-01", .ReceptorRUC = "B", .Size = 10});
  // 2001 is issued the day before LATE's Since and is expected skipped, while 2002, issued on the
  // Since day itself, is planned: Since counts inclusively.
  out.push_back({.CFEID = 2001, .IssueDate = "2026-03-01", .ReceptorRUC = "LATE"});
  out.push_back({.CFEID = 2002, .IssueDate = "2026-03-02", .ReceptorRUC = "LATE", .Size = 10});
  // ENDED's Until precedes this issue date, so 2003 is expected skipped just like the unlisted
  // receptor's.
  out.push_back({.CFEID = 2003, .IssueDate = "2026-03-01", .ReceptorRUC = "ENDED"});
  out.push_back({.CFEID = 2004, .IssueDate = "2026-03-01", .ReceptorRUC = "NOT"});
  out.push_back({.CFEID = 2005, .IssueDate = "2026-03-01", .ReceptorRUC = ""});
  // UNASKED is missing from partners; the plan below expects it neither in Skipped nor in the
  // sobres checked by content.
  out.push_back({.CFEID = 2006, .IssueDate = "2026-03-01", .ReceptorRUC = "UNASKED"});

  // 1000 is the certificate size that feeds the byte budget; false means not testing.
  const SobrePlan plan = PlanSobres(out, partners, 1000, false);
  ASSERT_EQ(plan.Sobres.size(), 4u);
  EXPECT_EQ(plan.Sobres[0].PartnerRUC, "A");
  EXPECT_EQ(plan.Sobres[0].CFEIDs.size(), 250u);
  // The expected order is A's first 250, then B, then A's one left over, then LATE.
  EXPECT_EQ(plan.Sobres[1], (PlannedSobre{"B", {1001}}));
  EXPECT_EQ(plan.Sobres[2], (PlannedSobre{"A", {251}}));
  EXPECT_EQ(plan.Sobres[3], (PlannedSobre{"LATE", {2002}}));
  EXPECT_EQ(plan.Skipped, (std::vector<Skip>{{2001, "LATE", "not_electronic"},
                                             {2003, "ENDED", "not_electronic"},
                                             {2004, "NOT", "not_electronic"},
                                             {2005, "", "no_ruc"}}));

  // In testing mode nothing is planned and all 258 CFE are skipped.
  const SobrePlan testing = PlanSobres(out, partners, 1000, true);
  EXPECT_TRUE(testing.Sobres.empty());
  EXPECT_EQ(testing.Skipped.size(), out.size());
  EXPECT_EQ(testing.Skipped.back(), (Skip{2006, "UNASKED", "testing"}));
  // The next to last entry, 2005, keeps its no_ruc reason rather than testing.
  EXPECT_EQ(testing.Skipped[testing.Skipped.size() - 2], (Skip{2005, "", "no_ruc"}));
}

TEST(PlanSobres, ByteBudget) {
  const int64_t cert = 1500;
  // 2,000,000 less 2048 less twice the certificate size: with 1500 that is 1,994,952.
  const int64_t budget = 2'000'000 - 2048 - 2 * cert;
  ASSERT_EQ(sobreBudget(cert), budget);
  const std::map<std::string, Partner> partners = {{"A", {.Listed = true}}};
  // Builds one CFE per size, all for A with IDs 1, 2, ..., and returns how many CFE each planned
  // sobre holds.
  auto plan = [&](std::vector<int64_t> sizes) {
    std::vector<Outbound> out;
    for (size_t i = 0; i < sizes.size(); ++i) {
      out.push_back({.CFEID = static_cast<int64_t>(i + 1), .IssueDate = "2026-03-01", .ReceptorRUC = "A",
                     .Size = sizes[i]});
    }
    std::vector<size_t> counts;
    for (const auto& s : PlanSobres(out, partners, cert, false).Sobres) counts.push_back(s.CFEIDs.size());
    return counts;
  };
  // half is 997,444 and the second size also comes to 997,444; adding 64 gives the budget exactly,
  // which fits 32 bytes counted for each CFE on top of its size.
  const int64_t half = budget / 2 - 32;
  EXPECT_EQ(plan({half, budget - 64 - half}), (std::vector<size_t>{2}));      // exactly the budget still fits
  EXPECT_EQ(plan({half, budget - 64 - half + 1}), (std::vector<size_t>{1, 1}));  // one byte over opens another
  EXPECT_EQ(plan({10, budget, 10}), (std::vector<size_t>{1, 1, 1}));          // too large alone: a sobre of its own
}

TEST(AckAlerts, RejectionsOnly) {
  const exchange::Sent sent{.id = 3,
                            .receiver_ruc = std::string(kRUC),
                            .cfes = {{cfe::Type(111), "A", 1}, {cfe::Type(111), "A", 2}}};
  exchange::Ack envelope{.kind = "envelope_ack", .receiver_ruc = std::string(kRUC), .status = "BS",
                         .rejections = {{"S02", "Falla firma", ""}, {"S05", "Otro", " detalle "}}};
  // Status BS with two reasons is expected to give one alert for the whole sobre.
  auto got = AckAlerts(envelope, sent);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].Kind, "receptor_envelope_rejected");
  EXPECT_EQ(got[0].Subject, "sobre 3");
  // Reasons are joined by "; "; an empty detail adds nothing, and a set one goes in parentheses as
  // given, spaces included.
  EXPECT_EQ(got[0].Message, "RUC 219999990016 rejected sobre 3 with 2 CFE: S02 Falla firma; S05 Otro ( detalle )");
  envelope.status = "AS";
  // Status AS gives no alert.
  EXPECT_TRUE(AckAlerts(envelope, sent).empty());

  // Only BE at an ordinal naming a sent CFE gives an alert: ordinal 3 is beyond the two sent, so
  // only A-2 is expected.
  exchange::Ack cfes{.kind = "cfe_ack",
                     .receiver_ruc = std::string(kRUC),
                     .cfes = {{.ordinal = 2, .status = "BE"}, {.ordinal = 1, .status = "AE"}, {.ordinal = 3, .status = "BE"}}};
  got = AckAlerts(cfes, sent);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].Kind, "receptor_cfe_rejected");
  EXPECT_EQ(got[0].Subject, "e-Factura A-2");
  // With no rejection reasons the message says "without a reason".
  EXPECT_EQ(got[0].Message, "RUC 219999990016 rejected e-Factura A-2 commercially: without a reason");
}

// S20: the receptor has another sobre of ours on record under this number.
// That is told as such, to be confirmed with it, not as a sobre that never
// arrived; S20 among other reasons counts too.
TEST(AckAlerts, AnotherSobreUnderTheNumber) {
  exchange::Sent sent{.id = 5, .receiver_ruc = std::string(kRUC), .cfes = {{cfe::Type(111), "A", 6}}};
  exchange::Ack envelope{.kind = "envelope_ack", .receiver_ruc = std::string(kRUC), .status = "BS",
                         .rejections = {{"S20", "Sobre enviado ya existe en los registros del receptor", ""}}};
  EXPECT_TRUE(HoldsAnotherSobre(envelope));
  auto got = AckAlerts(envelope, sent);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0], (Alert{.Kind = "receptor_envelope_rejected",
                           .Subject = "sobre 5",
                           .Message = "RUC 219999990016 reports another sobre under number 5 and refused ours with 1 "
                                      "CFE: S20 Sobre enviado ya existe en los registros del receptor; confirm with "
                                      "the receptor which sobre it holds under that number",
                           .Notice = "El emisor de RUC 219999990016 dice que ya tiene otro sobre con el número 5, con "
                                     "otro contenido, y no tomó el que le mandamos con el comprobante: S20 Sobre "
                                     "enviado ya existe en los registros del receptor. Hay que confirmar con él qué "
                                     "sobre tiene con ese número y si le llegó el comprobante."}));
  // A second CFE and an S05 reason placed before S20: the notice turns plural and lists the
  // reasons in their order, and S20 still selects this wording.
  sent.cfes.push_back({cfe::Type(111), "A", 7});
  envelope.rejections.insert(envelope.rejections.begin(), {"S05", "Otro", ""});
  got = AckAlerts(envelope, sent);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_THAT(got[0].Notice, ::testing::HasSubstr("no tomó el que le mandamos con 2 comprobantes: S05 Otro; S20 "));
  EXPECT_THAT(got[0].Notice, ::testing::EndsWith("si le llegaron los comprobantes."));

  // Status AS with S20, or BS without S20, is not another sobre: both are needed.
  for (const auto& [status, code] : {std::pair{"AS", "S20"}, std::pair{"BS", "S02"}}) {
    envelope.status = status;
    envelope.rejections = {{code, "x", ""}};
    EXPECT_FALSE(HoldsAnotherSobre(envelope)) << status << " " << code;
  }
}

TEST(AckSettles, ReceiptsAndAcceptancesName) {
  const exchange::Sent sent{.id = 3,
                            .receiver_ruc = std::string(kRUC),
                            .cfes = {{cfe::Type(111), "A", 1}, {cfe::Type(111), "A", 2}}};
  exchange::Ack envelope{.kind = "envelope_ack", .receiver_ruc = std::string(kRUC), .status = "AS"};
  // An accepted sobre settles both its rejection alert and its undelivered alert.
  EXPECT_EQ(AckSettles(envelope, sent), (std::vector<AlertName>{{"receptor_envelope_rejected", "sobre 3"},
                                                                 {"sobre_undelivered", "sobre 3"}}));
  envelope.status = "BS";
  // Status BS settles nothing.
  EXPECT_TRUE(AckSettles(envelope, sent).empty());

  const exchange::Ack cfes{
      .kind = "cfe_ack",
      .receiver_ruc = std::string(kRUC),
      .cfes = {{.ordinal = 2, .status = "AE"}, {.ordinal = 1, .status = "BE"}, {.ordinal = 3, .status = "AE"}}};
  // Only ordinal 2 settles: ordinal 1 is BE and ordinal 3 is beyond the sent CFE.
  EXPECT_EQ(AckSettles(cfes, sent), (std::vector<AlertName>{{"receptor_cfe_rejected", "e-Factura A-2"}}));
}

TEST(UnsendableAlert, NamesTheCFE) {
  // The names are joined by ", " in the subject and in the message, in the order given.
  auto a = UnsendableAlert(kRUC, {"e-Factura A-9", "e-Factura A-10"}, "too big");
  EXPECT_EQ(a.Kind, "exchange_unsendable");
  EXPECT_EQ(a.Subject, "to 219999990016: e-Factura A-9, e-Factura A-10");
  EXPECT_EQ(a.Message,
            "CFE e-Factura A-9, e-Factura A-10 cannot go to their receptor RUC 219999990016 in a sobre and were set "
            "aside: too big");
}

}  // namespace
}  // namespace tesk::duties
