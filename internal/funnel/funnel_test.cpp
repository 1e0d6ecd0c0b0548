// The funnel's pure parts: spans of Montevideo days, the counts of Assess,
// Moved and the digest's Spanish section.
#include "internal/funnel/funnel.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "internal/base/json.hpp"

namespace tesk::funnel {
namespace {

// An instant of Montevideo's wall clock (UTC−3).
base::Time UY(int month, int day, int hour = 12, int minute = 0) {
  // The offset is in seconds: −10800 is UTC−3.
  return base::FromCivil(2026, month, day, hour, minute, 0, 0, -10800);
}

TEST(DaysTest, Spans) {
  struct Case {
    std::string first, last;
    base::Time from, to;
  };
  // The last case crosses a year, so the span ends at midnight of 2 January 2027.
  const std::vector<Case> cases = {
      // One day runs from its midnight in Montevideo (03:00 UTC) to the next.
      {"2026-11-08", "2026-11-08", base::FromCivil(2026, 11, 8, 3, 0, 0, 0, 0),
       base::FromCivil(2026, 11, 9, 3, 0, 0, 0, 0)},
      {"2026-11-01", "2026-11-07", UY(11, 1, 0), UY(11, 8, 0)},
      {"2026-12-31", "2027-01-01", UY(12, 31, 0), base::FromCivil(2027, 1, 2, 0, 0, 0, 0, -10800)},
  };
  for (const Case& c : cases) {
    auto span = Days(c.first, c.last);
    ASSERT_TRUE(span) << c.first << ": " << span.error().message();
    EXPECT_EQ(span->From, c.from) << c.first;
    EXPECT_EQ(span->To, c.to) << c.first;
    // Assess with empty facts turns the span back into its days, so Days and Assess must agree on
    // the last day.
    const Report r = Assess({}, span->From, span->To);
    EXPECT_EQ(r.Since, c.first);
    EXPECT_EQ(r.Until, c.last);
  }
}

// The first case is shaped right but is no real date, the second has the wrong form, the third is
// empty, and the fourth is in the wrong order.
TEST(DaysTest, Refusals) {
  const std::vector<std::vector<std::string>> cases = {
      {"2026-02-30", "2026-11-08", "the days must be AAAA-MM-DD, such as 2026-11-08: got \"2026-02-30\" and \"2026-11-08\""},
      {"2026-11-01", "7/11/2026", "the days must be AAAA-MM-DD, such as 2026-11-08: got \"2026-11-01\" and \"7/11/2026\""},
      {"", "2026-11-08", "the days must be AAAA-MM-DD, such as 2026-11-08: got \"\" and \"2026-11-08\""},
      {"2026-11-09", "2026-11-08", "the span starts on 2026-11-09, after it ends on 2026-11-08"},
  };
  for (const auto& c : cases) {
    auto span = Days(c[0], c[1]);
    ASSERT_FALSE(span) << c[0];
    EXPECT_EQ(span.error().message(), c[2]);
  }
  // The last instant that can be held falls on 2262-04-11: a span ending
  // then has no midnight after it.
  EXPECT_FALSE(Days("2262-04-01", "2262-04-11"));
  EXPECT_TRUE(Days("2262-04-01", "2262-04-10"));
}

// The late case checks that the days come from Montevideo's clock, not from UTC. The morning case,
// at midnight exactly, already counts as 8 November.
TEST(DaysTest, LastDaysAndYesterday) {
  // 22:00 of 2026-11-07 in Montevideo is already 2026-11-08 in UTC.
  const base::Time late = base::FromCivil(2026, 11, 8, 1, 0, 0, 0, 0);
  EXPECT_EQ(LastDays(late, 7), std::make_pair(std::string("2026-11-01"), std::string("2026-11-07")));
  EXPECT_EQ(Yesterday(late), "2026-11-06");
  const base::Time morning = UY(11, 8, 0, 0);
  EXPECT_EQ(LastDays(morning, 7), std::make_pair(std::string("2026-11-02"), std::string("2026-11-08")));
  EXPECT_EQ(LastDays(morning, 1), std::make_pair(std::string("2026-11-08"), std::string("2026-11-08")));
  EXPECT_EQ(Yesterday(UY(1, 1, 0)), "2025-12-31");
}

// Covers the Montevideo days 2 to 8 of November.
class AssessTest : public ::testing::Test {
 protected:
  base::Time from = UY(11, 2, 0), to = UY(11, 9, 0);
};

// In the span, the requests name 1, 2 (twice) and 99, and the signups started are 2 and 4, which
// gives the set {1, 2, 4, 99}. Id 5 is asked for before the span, and 6 has the zero instant.
// Signup 3 starts at the excluded midnight.
TEST_F(AssessTest, RequestsCountEachSignupOnce) {
  Facts f;
  f.Signups = {
      {.ID = 1, .StartedAt = UY(10, 30)},  // started before, asked for again in the span
      {.ID = 2, .StartedAt = UY(11, 4)},   // started and asked for in the span
      {.ID = 3, .StartedAt = UY(11, 9, 0)},  // the midnight after the span is out
      {.ID = 4, .StartedAt = UY(11, 2, 0)},  // the span's first instant is in
  };
  f.Requests = {
      {1, UY(11, 3)}, {2, UY(11, 4)}, {2, UY(11, 5)},
      {99, UY(11, 5)},  // the master database deleted it since
      {5, UY(11, 1)},   // before the span
      {6, base::Time{}},
  };
  EXPECT_EQ(Assess(f, from, to).Steps.SignupsRequested, 4);
}

// Emisor A has every step and B lacks a ledger. C has a certificate but no card in force, and D
// has only a ledger. E and F have no emisor. F is unconfirmed and not pending, so it has lapsed.
TEST_F(AssessTest, StagesAndSteps) {
  const Emisor full{.RUC = "A", .FirstCertificate = UY(10, 1), .HasCertificate = true, .FirstCard = UY(11, 3),
                    .HasCard = true, .FirstLedger = UY(10, 25), .FirstInvoice = UY(11, 5), .FirstCharge = UY(11, 6)};
  const Emisor noLedger{.RUC = "B", .FirstCertificate = UY(11, 4), .HasCertificate = true, .FirstCard = UY(11, 4),
                        .HasCard = true};
  const Emisor noCard{.RUC = "C", .FirstCertificate = UY(11, 5), .HasCertificate = true,
                      .FirstCard = UY(10, 1)};  // a card once, none in force now
  const Emisor nothing{.RUC = "D", .FirstLedger = UY(11, 8, 23, 59)};
  Facts f;
  f.Emisores = {full, noLedger, noCard, nothing};
  f.Signups = {
      {.ID = 1, .RUC = "A", .Name = "UNO", .StartedAt = UY(10, 20), .ConfirmedAt = UY(10, 21)},
      {.ID = 2, .RUC = "B", .Name = "DOS", .StartedAt = UY(11, 3, 10, 2), .ConfirmedAt = UY(11, 3)},
      {.ID = 3, .RUC = "C", .Name = "TRES", .StartedAt = UY(11, 4), .ConfirmedAt = UY(11, 4)},
      {.ID = 4, .RUC = "D", .Name = "CUATRO", .StartedAt = UY(11, 4), .ConfirmedAt = UY(11, 5)},
      {.ID = 5, .RUC = "E", .Name = "CINCO", .StartedAt = UY(11, 6), .Pending = true},
      {.ID = 6, .RUC = "F", .Name = "SEIS", .StartedAt = UY(10, 1)},  // lapsed
      {.ID = 7, .RUC = "A", .StartedAt = UY(11, 5), .ConfirmedAt = UY(11, 5), .ClosedAt = UY(11, 7),
       .Outcome = "done"},
      {.ID = 8, .RUC = "G", .StartedAt = UY(10, 5), .ConfirmedAt = UY(10, 5), .ClosedAt = UY(11, 8),
       .Outcome = "discarded"},
      {.ID = 9, .RUC = "B", .StartedAt = UY(10, 5), .ClosedAt = UY(11, 1), .Outcome = "discarded"},
  };
  f.Notes = {"a note"};
  const Report r = Assess(f, from, to);

  // Signup 1 was confirmed in October and 8 on 5 October, so neither counts.
  EXPECT_EQ(r.Steps.SignupsConfirmed, 4);  // 2, 3, 4, 7
  EXPECT_EQ(r.Steps.SignupsDone, 1);
  EXPECT_EQ(r.Steps.SignupsDiscarded, 1);  // 9 closed before the span
  // B on 4 November and C on 5 November count. A's certificate in October does not.
  EXPECT_EQ(r.Steps.Certificates, 2);
  // A on 3 November and B on 4 November count. C's card in October does not.
  EXPECT_EQ(r.Steps.Cards, 2);
  // Only D's ledger counts: it falls at 23:59 on 8 November, the span's last minute, while A's
  // came in October.
  EXPECT_EQ(r.Steps.Ledgers, 1);
  EXPECT_EQ(r.Steps.FirstInvoices, 1);
  EXPECT_EQ(r.Steps.FirstCharges, 1);

  // Signup 1 has every step, so it waits to be closed. 2 lacks a ledger, and 3 has no card in
  // force. 4's emisor D has no certificate, and 5 is still pending. 6 has lapsed, and 7 to 9 are
  // closed.
  const std::vector<std::pair<int64_t, std::string>> want = {
      {1, "close"}, {2, "ledger"}, {3, "card"}, {4, "certificate"}, {5, "confirmation"}};
  ASSERT_EQ(r.Open.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(r.Open[i].ID, want[i].first);
    EXPECT_EQ(r.Open[i].WaitingFor, want[i].second);
  }
  // The start of signup 2 is written with Montevideo's offset.
  EXPECT_EQ(r.Open[1].Since, "2026-11-03T10:02:00-03:00");
  EXPECT_EQ(r.Open[1].Name, "DOS");
  EXPECT_EQ(r.Open[1].RUC, "B");
  EXPECT_EQ(r.Waiting.Confirmation + r.Waiting.Certificate + r.Waiting.Card + r.Waiting.Ledger + r.Waiting.Close, 5);
  EXPECT_EQ(r.Waiting.Close, 1);
  EXPECT_EQ(r.Notes, f.Notes);
  EXPECT_TRUE(Moved(r));
}

// With empty facts, every count is still written and both lists come out as [], not left out.
TEST_F(AssessTest, JSONForm) {
  Facts f;
  Report r = Assess(f, from, to);
  EXPECT_EQ(base::json::Dump(base::record::Encode(r)),
            "{\"since\":\"2026-11-02\",\"until\":\"2026-11-08\",\"steps\":{\"visitor_conversations\":0,"
            "\"visitor_messages\":0,\"visitor_sign_ups\":0,\"signups_requested\":0,\"signups_confirmed\":0,"
            "\"certificates\":0,\"cards\":0,\"ledgers\":0,\"signups_done\":0,\"first_invoices\":0,"
            "\"first_charges\":0,\"signups_discarded\":0},\"waiting\":{\"confirmation\":0,\"certificate\":0,"
            "\"card\":0,\"ledger\":0,\"close\":0},\"open\":[],\"notes\":[]}");
  // One open signup shows the key order of its entries.
  r.Open.push_back({.ID = 12, .RUC = "211111110015", .Name = "OTRA SA", .WaitingFor = "confirmation",
                    .Since = "2026-11-08T11:40:02-03:00"});
  const std::string json = base::json::Dump(base::record::Encode(r));
  EXPECT_NE(json.find("\"open\":[{\"id\":12,\"ruc\":\"211111110015\",\"name\":\"OTRA SA\",\"waiting_for\":"
                      "\"confirmation\",\"since\":\"2026-11-08T11:40:02-03:00\"}]"),
            std::string::npos)
      << json;
}

// The loop shows that a change in any one of the sampled step counts, VisitorMessages included, is
// enough.
TEST(MovedTest, OnlyStepsCount) {
  Report r;
  EXPECT_FALSE(Moved(r));
  r.Waiting = {1, 2, 3, 4, 5};
  r.Open.push_back({.ID = 1});
  r.Notes = {"n"};
  EXPECT_FALSE(Moved(r));
  for (int64_t Steps::*field : {&Steps::VisitorConversations, &Steps::VisitorMessages, &Steps::SignupsDiscarded,
                                &Steps::FirstCharges, &Steps::Ledgers}) {
    Report moved = r;
    moved.Steps.*field = 1;
    EXPECT_TRUE(Moved(moved));
  }
}

// When Since equals Until, the heading is "de ayer" with the date as DD/MM/YYYY. The row with
// "Producción" lines up with the others, so the padding counts the accented letter as one column.
TEST(DigestSectionTest, OneDayWithoutNotes) {
  Report r{.Since = "2026-11-07", .Until = "2026-11-07"};
  r.Steps = {.VisitorConversations = 12, .VisitorMessages = 85, .VisitorSignUps = 3, .SignupsRequested = 4,
             .SignupsConfirmed = 3, .Certificates = 2, .Cards = 1, .Ledgers = 1, .SignupsDone = 1,
             .FirstInvoices = 1, .FirstCharges = 0, .SignupsDiscarded = 1};
  r.Waiting = {.Confirmation = 1, .Certificate = 2, .Card = 0, .Ledger = 1, .Close = 3};
  EXPECT_EQ(DigestSection(r),
            "El embudo de ayer (07/11/2026):\n\n"
            "   Conversaciones de visitantes:      12 (85 mensajes)\n"
            "   Pidieron el alta en el chat:        3\n"
            "   Altas pedidas:                      4\n"
            "   Altas confirmadas:                  3\n"
            "   Certificados cargados:              2\n"
            "   Tarjetas guardadas:                 1\n"
            "   Registros creados:                  1\n"
            "   Altas cerradas:                     1\n"
            "   Primeras facturas en Producción:    1\n"
            "   Primeros cobros pagos:              0\n"
            "   Altas descartadas:                  1\n"
            "\nAltas abiertas hoy: 1 esperan que confirmen el link, 2 el certificado, 0 la tarjeta, 1 que Orvalia "
            "cree su registro y 3 que Orvalia cierre el alta.\n"
            "\ntesk-server funnel da cualquier otro período y tesk-server signup list, cada alta abierta.\n\n");
}

// 1234 overflows the three-column count, so the row is one column longer. Each note is listed in
// English, indented three spaces, after the waiting line.
TEST(DigestSectionTest, SpanWithNotes) {
  Report r{.Since = "2026-11-01", .Until = "2026-11-07"};
  r.Steps.VisitorConversations = 1234;  // wider than the column
  r.Notes = {"the chat's database was not given: its steps count zero", "2 visitors' conversations …"};
  const std::string s = DigestSection(r);
  EXPECT_TRUE(s.starts_with("El embudo del 01/11/2026 al 07/11/2026:\n\n"
                            "   Conversaciones de visitantes:     1234 (0 mensajes)\n"))
      << s;
  EXPECT_TRUE(s.ends_with("cierre el alta.\n"
                          "\nLo que no se pudo contar:\n"
                          "   the chat's database was not given: its steps count zero\n"
                          "   2 visitors' conversations …\n"
                          "\ntesk-server funnel da cualquier otro período y tesk-server signup list, cada alta "
                          "abierta.\n\n"))
      << s;
}

}  // namespace
}  // namespace tesk::funnel
