/*
 * Table and text tests pin the alert rules of the duties package. They cover the CAE alerts drawn
 * from usage, issuance counts and a horizon, and the Montevideo-day arithmetic behind the pace
 * window, report deadlines, report days and rate windows. They also fix the exact English Message
 * and Spanish Notice of the DGI and mail alerts. Instants come from base::FromCivil, whose last
 * argument is a UTC offset in seconds, so kNow and uy tie times to the Montevideo clock. Most
 * checks compare whole Alert values or "Kind Subject" strings, so any change to wording, order or
 * subject format shows up here.
 */
#include "internal/duties/duties.hpp"

#include <gtest/gtest.h>

#include "internal/calendar/calendar.hpp"

namespace tesk::duties {
namespace {

using std::chrono::hours;

// 2026-03-10 12:00 in Montevideo.
const base::Time kNow = base::FromCivil(2026, 3, 10, 15, 0, 0, 0, 0);
// Whole days as hours: kDays(30) is 720 hours, so from kNow a 30-day horizon reaches 2026-04-09
// 12:00 Montevideo.
constexpr base::Duration kDays(int n) { return hours(24 * n); }

// Builds a CAEUsage numbered from..to of which `used` are spent. Next and Remaining are filled
// only while a number is left. For example, from 1, to 100, used 60 gives Next 61 and Remaining
// 40. With used 100, from + used is 101, which is past 100, so both keep their defaults: the
// used-up case.
CAEUsage usage(const std::string& id, int type, const std::string& series, int64_t from, int64_t to,
               const std::string& expires, int64_t used, bool expired) {
  CAEUsage u{.CAE = {.id = id, .type = type, .series = series, .from = from, .to = to, .expires = expires},
             .Used = used,
             .Expired = expired};
  if (from + used <= to) {
    u.Next = from + used;
    u.Remaining = to - u.Next + 1;
  }
  return u;
}

// Flattens alerts to "Kind Subject" strings so each case can list its expected alerts, in order,
// as short text.
std::vector<std::string> kindsAndSubjects(const std::vector<Alert>& alerts) {
  std::vector<std::string> out;
  for (const Alert& a : alerts) out.push_back(a.Kind + " " + a.Subject);
  return out;
}

// kNow is 2026-03-10, so a 30-day horizon reaches 2026-04-09: an expiry the day before alerts, but
// one on that day does not. 300 numbers left at 150 issued a month last 60 days, which is inside
// 61 days and outside 30. A type with nothing issued lately never runs out. When two CAE of one
// type are in force, only the later expiry is weighed.
TEST(CAEAlerts, FindsWhatWillStopIssuing) {
  struct Case {
    std::string name;
    std::vector<CAEUsage> usages;
    std::map<cfe::Type, int64_t> issued;
    base::Duration horizon;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"expired with numbers left, then used up",
       {usage("90260000001", 111, "A", 1, 100, "2026-03-09", 60, true)},
       {},
       kDays(30),
       {"cae_leftover CAE 90260000001", "cae_used_up 111"}},
      {"expired and used up: only used up",
       {usage("90260000001", 111, "A", 1, 100, "2026-03-09", 100, true)},
       {},
       kDays(30),
       {"cae_used_up 111"}},
      {"plenty left and far from expiry", {usage("90260000001", 101, "A", 1, 1000, "2027-01-01", 0, false)},
       {{101, 10}}, kDays(30), {}},
      {"expiring the day before the horizon day",
       {usage("90260000001", 101, "A", 1, 1000, "2026-04-08", 0, false)}, {}, kDays(30),
       {"cae_expiring 101"}},
      {"expiring on the horizon day itself", {usage("90260000001", 101, "A", 1, 1000, "2026-04-09", 0, false)},
       {}, kDays(30), {}},
      {"two in force: the later expiry counts",
       {usage("90260000001", 101, "A", 1, 100, "2026-03-20", 0, false),
        usage("90260000002", 101, "A", 101, 150, "2026-12-31", 0, false)},
       {},
       kDays(30),
       {}},
      {"300 left at 150 a month: 60 days, inside a 61-day horizon",
       {usage("90260000001", 111, "A", 1, 400, "2027-12-31", 100, false)}, {{111, 150}}, kDays(61),
       {"cae_running_out 111"}},
      {"300 left at 150 a month: 60 days, outside a 30-day horizon",
       {usage("90260000001", 111, "A", 1, 400, "2027-12-31", 100, false)}, {{111, 150}}, kDays(30), {}},
      {"nothing signed lately: never running out",
       {usage("90260000001", 111, "A", 1, 400, "2027-12-31", 399, false)}, {}, kDays(30), {}},
      {"types in the order first met, leftovers first",
       {usage("90260000001", 101, "A", 1, 10, "2026-03-01", 10, true),
        usage("90260000002", 111, "A", 1, 10, "2026-03-01", 5, true),
        usage("90260000003", 101, "B", 1, 10, "2027-03-01", 10, false)},
       {},
       kDays(30),
       {"cae_leftover CAE 90260000002", "cae_used_up 101", "cae_used_up 111"}},
  };
  // The case name is streamed so a failure says which row broke.
  for (const Case& c : cases) {
    EXPECT_EQ(kindsAndSubjects(CAEAlerts(c.usages, c.issued, kNow, c.horizon)), c.want) << c.name;
  }
}

// Two usages give four alerts. The expired CAE with 40 unused numbers (61 to 100) yields
// cae_leftover and, with none left for type 111, cae_used_up. The type-101 CAE has 300 left and
// expires on 2026-03-31, inside 61 days; at 150 a month it lasts 60 days, so it is both expiring
// and running out. Leftovers come first, then types in the order first met.
TEST(CAEAlerts, WritesTheTextsInFull) {
  auto alerts = CAEAlerts({usage("90260000001", 111, "A", 1, 100, "2026-03-09", 60, true),
                           usage("90260000002", 101, "A", 1, 400, "2026-03-31", 100, false)},
                          {{101, 150}}, kNow, kDays(61));
  // ASSERT rather than EXPECT, so the indexed checks below never read past the end.
  ASSERT_EQ(alerts.size(), 4u);
  EXPECT_EQ(alerts[0].Message,
            "CAE 90260000001 (e-Factura, series A) expired on 2026-03-09 with 40 numbers unused, 61 to 100: tesk sync "
            "annuls them, or tesk cae annul");
  EXPECT_EQ(alerts[0].Notice,
            "La constancia (CAE) 90260000001 de e-Factura venció el 09/03/2026 con 40 números sin usar ni anular. "
            "tesk sync debería haberlos anulado: revisar que esté corriendo.");
  EXPECT_EQ(alerts[1].Kind, "cae_used_up");
  EXPECT_EQ(alerts[1].Subject, "111");
  EXPECT_EQ(alerts[1].Message,
            "no e-Factura can be issued: no CAE in force has numbers left; request one in DGI's portal");
  EXPECT_EQ(alerts[1].Notice,
            "No quedan números autorizados para e-Factura: no se puede emitir ese comprobante hasta pedir una nueva "
            "constancia (CAE) en el portal de DGI, Servicios en línea.");
  EXPECT_EQ(alerts[2].Kind, "cae_expiring");
  EXPECT_EQ(alerts[2].Subject, "101");
  EXPECT_EQ(alerts[2].Message,
            "the last CAE of e-Ticket in force expires on 2026-03-31; request the next one in DGI's portal");
  EXPECT_EQ(alerts[2].Notice,
            "La constancia (CAE) de e-Ticket vence el 31/03/2026. Pedí la siguiente en el portal de DGI, Servicios en "
            "línea, antes de esa fecha.");
  EXPECT_EQ(alerts[3].Kind, "cae_running_out");
  EXPECT_EQ(alerts[3].Message,
            "300 numbers of e-Ticket left: about 60 days at the pace of the last 30; request a new CAE in DGI's portal");
  EXPECT_EQ(alerts[3].Notice,
            "Quedan 300 números de e-Ticket, unos 60 días al ritmo del último mes. Pedí una nueva constancia (CAE) en "
            "el portal de DGI, Servicios en línea.");
}

TEST(CAEAlerts, RoundsTheDaysLeftAsPrintfDoes) {
  // At 60 a month, two a day: 5 left last 2.5 days and 7 left 3.5 days,
  // printed half to even.
  for (auto [left, want] : {std::pair<int64_t, std::string>{5, "about 2 days"}, {7, "about 4 days"}}) {
    // With from 1 and nothing used, Remaining equals `left`, and 60 issued in the month gives the
    // two-a-day pace.
    auto alerts = CAEAlerts({usage("90260000001", 101, "A", 1, left, "2027-01-01", 0, false)}, {{101, 60}}, kNow,
                            kDays(30));
    ASSERT_EQ(alerts.size(), 1u);
    EXPECT_NE(alerts[0].Message.find(want), std::string::npos) << alerts[0].Message;
  }
}

// kNow is 2026-03-10 in Montevideo; going 30 days back across February's 28 days lands on
// 2026-02-08.
TEST(PaceSince, IsThirtyMontevideoDaysBefore) {
  EXPECT_EQ(PaceSince(kNow), "2026-02-08");
  // 01:30 UTC on 1 March is still 28 February in Montevideo.
  EXPECT_EQ(PaceSince(base::FromCivil(2026, 3, 1, 1, 30, 0, 0, 0)), "2026-01-29");
}

// Only a valid calendar date is rewritten as DD/MM/YYYY; 30 February, free text and the empty
// string come back unchanged.
TEST(DayMonthYear, RewritesRealDatesOnly) {
  EXPECT_EQ(dayMonthYear("2026-03-09"), "09/03/2026");
  EXPECT_EQ(dayMonthYear("2025-02-30"), "2025-02-30");
  EXPECT_EQ(dayMonthYear("soon"), "soon");
  EXPECT_EQ(dayMonthYear(""), "");
}


// Montevideo wall time as an instant.
base::Time uy(int y, int mo, int d, int h, int mi, int64_t ns = 0) {
  // An offset of -10800 seconds is UTC-3, so the arguments read as Montevideo wall time.
  return base::FromCivil(y, mo, d, h, mi, 0, ns, -10800);
}

// The deadline is 18:00 Montevideo on the day after the report's day, which is 21:00 UTC. The
// second check crosses a year end; the third shows the report's day is taken on the Montevideo
// clock, not UTC.
TEST(ReportDeadline, IsSixPmOfTheNextDayInMontevideo) {
  EXPECT_EQ(ReportDeadline(uy(2026, 1, 31, 10, 0)), base::FromCivil(2026, 2, 1, 21, 0, 0, 0, 0));
  EXPECT_EQ(ReportDeadline(uy(2026, 12, 31, 23, 59)), uy(2027, 1, 1, 18, 0));
  // 01:30 UTC on 2026-02-01 is still 2026-01-31 in Montevideo.
  EXPECT_EQ(ReportDeadline(base::FromCivil(2026, 2, 1, 1, 30, 0, 0, 0)), uy(2026, 2, 1, 18, 0));
}

// The report of 2026-01-31 is due 2026-02-01 at 18:00. With a 6-hour warning it is at risk from
// 12:00 through 18:00 inclusive and late one nanosecond after. A "BR" status changes nothing,
// while "AR" silences it even days later. With no warning window, at-risk appears only at the
// deadline itself.
TEST(ReportAlert, FollowsTheClockUntilAccepted) {
  const base::Time day = uy(2026, 1, 31, 0, 0);
  const base::Duration six = hours(6);
  struct Case {
    base::Time now;
    std::string status;
    base::Duration warn;
    std::string want;  // kind, or empty for none
  };
  const Case cases[] = {
      {uy(2026, 2, 1, 11, 59), "", six, ""},
      {uy(2026, 2, 1, 12, 0), "", six, "report_at_risk"},
      {uy(2026, 2, 1, 12, 0), "BR", six, "report_at_risk"},
      {uy(2026, 2, 1, 18, 0), "", six, "report_at_risk"},
      {uy(2026, 2, 1, 18, 0, 1), "", six, "report_late"},
      {uy(2026, 2, 1, 18, 0, 1), "BR", six, "report_late"},
      {uy(2026, 2, 3, 9, 0), "AR", six, ""},
      {uy(2026, 2, 1, 17, 59), "", base::Duration{}, ""},
      {uy(2026, 2, 1, 18, 0), "", base::Duration{}, "report_at_risk"},
  };
  for (const Case& c : cases) {
    const auto got = ReportAlert(day, c.status, c.now, c.warn);
    EXPECT_EQ(got ? got->Kind : "", c.want) << calendar::Instant(c.now) << " " << c.status;
    // ReportUrgent takes no status, so it is true whenever the clock alone would alert. That
    // includes the "AR" row two days past the deadline.
    EXPECT_EQ(ReportUrgent(day, c.now, c.warn), c.status == "AR" || !c.want.empty()) << calendar::Instant(c.now);
  }
  // At midnight, six hours past the deadline, the full late alert is raised, with the report's day
  // as its Subject.
  const auto late = ReportAlert(day, "", uy(2026, 2, 2, 0, 0), six);
  ASSERT_TRUE(late);
  EXPECT_EQ(*late, (Alert{.Kind = "report_late",
                          .Subject = "2026-01-31",
                          .Message = "DGI has not received the report of 2026-01-31, due by 2026-02-01 18:00",
                          .Notice = "El reporte diario del 31/01/2026 no llegó a DGI y el plazo venció el "
                                    "01/02/2026 a las 18:00. Orvalia ya está trabajando en eso."}));
  // At 13:00, inside the warning window, the at-risk notice names the deadline but says nothing of
  // work under way.
  const auto risk = ReportAlert(day, "", uy(2026, 2, 1, 13, 0), six);
  ASSERT_TRUE(risk);
  EXPECT_EQ(risk->Notice, "El reporte diario del 31/01/2026 todavía no llegó a DGI, y vence el 01/02/2026 a las 18:00.");
}

// Days run from the Montevideo day of `since` up to, but not including, the Montevideo day of
// `now`, each given as its midnight. Since 2026-03-09 15:00 gives only the 9th, since today gives
// none, and 27 February to 9 March counts 2 + 9 = 11 days.
TEST(ReportDays, RunFromSinceToYesterdayInMontevideo) {
  const base::Time now = uy(2026, 3, 10, 9, 0);
  EXPECT_EQ(ReportDays(uy(2026, 3, 9, 15, 0), now), std::vector<base::Time>{uy(2026, 3, 9, 0, 0)});
  EXPECT_TRUE(ReportDays(uy(2026, 3, 10, 0, 0), now).empty());
  EXPECT_EQ(ReportDays(uy(2026, 2, 27, 0, 0), now).size(), 11u);  // Feb 27 .. Mar 9
  // 01:00 UTC on the 10th is the 9th in Montevideo: the 8th is the last day.
  const auto early = ReportDays(uy(2026, 3, 1, 0, 0), base::FromCivil(2026, 3, 10, 1, 0, 0, 0, 0));
  ASSERT_FALSE(early.empty());
  EXPECT_EQ(calendar::Day(early.back()), "2026-03-08");
  // 03:00 UTC is midnight of the 10th in Montevideo, so the 9th is now included.
  const auto later = ReportDays(uy(2026, 3, 1, 0, 0), base::FromCivil(2026, 3, 10, 3, 0, 0, 0, 0));
  EXPECT_EQ(calendar::Day(later.back()), "2026-03-09");
}

// For 2026-03-01 the expected window ends that day, with From 12 days earlier and UsedSince 45
// days earlier.
TEST(Rates, WindowAndCurrencies) {
  EXPECT_EQ(RatesDue(uy(2026, 3, 1, 8, 0)),
            (RateWindow{.UsedSince = "2026-01-15", .From = "2026-02-17", .To = "2026-03-01"}));
  // 02:00 UTC on 2 March is still 1 March in Montevideo, so To does not move.
  EXPECT_EQ(RatesDue(base::FromCivil(2026, 3, 2, 2, 0, 0, 0, 0)).To, "2026-03-01");
  // Codes are upper-cased, UYU is dropped, duplicates are merged and the rest sorted; an empty
  // list still asks for USD.
  EXPECT_EQ(RateCurrencies({"EUR", "UYU", "usd", "BRL", "EUR"}), (std::vector<std::string>{"BRL", "EUR", "USD"}));
  EXPECT_EQ(RateCurrencies({}), std::vector<std::string>{"USD"});
}

// Pins each DGI alert's kind, subject, English message and Spanish notice word for word.
TEST(DGIAlerts, CarryTheirTexts) {
  EXPECT_EQ(EnvelopeKnownAlert(42),
            (Alert{.Kind = "envelope_known",
                   .Subject = "sobre 42",
                   .Message = "DGI already has sobre 42 but its first answer was lost; its CFE are held back "
                              "and the sobre is posted again once a day. Ask DGI for its reception number and "
                              "token and enter them with tesk-server envelope status --id 42 --reception-id "
                              "<number> --token <token>",
                   .Notice = "DGI ya tiene el sobre 42 pero se perdió su respuesta, así que sus comprobantes "
                             "quedan retenidos. Orvalia le pide a DGI el número de recepción del sobre para "
                             "seguir."}));
  // A rejected sobre takes the reasons as its Subject, not the sobre's number.
  EXPECT_EQ(EnvelopeRejectedAlert(7, "BS", "E01 firma"),
            (Alert{.Kind = "envelope_rejected",
                   .Subject = "E01 firma",
                   .Message = "DGI rejected sobre 7 (BS): E01 firma; its CFE go in a new sobre on the next run",
                   .Notice = "DGI rechazó el sobre 7: E01 firma. Sus comprobantes se reenvían en otro sobre en la "
                             "próxima corrida."}));
  // The subject is taken as passed, while the notice names type 111 as e-Factura together with
  // series and number.
  const Alert c = CFERejectedAlert("111 A-5", 111, "A", 5, "E05 total");
  EXPECT_EQ(c.Subject, "111 A-5");
  EXPECT_EQ(c.Message,
            "DGI rejected CFE 111 A-5: E05 total. Issue it again with another number and tell the receptor before "
            "18:00 of the next business day");
  EXPECT_EQ(c.Notice,
            "DGI rechazó el comprobante e-Factura A-5 (E05 total). Hay que emitirlo de nuevo con otro número y "
            "avisarle al comprador antes de las 18:00 del día hábil siguiente.");
  // A query's, from 23:30 of one day (Montevideo, UTC-3) to the next.
  EXPECT_EQ(EnvelopeUnansweredAlert(9, false, base::FromCivil(2026, 3, 3, 2, 30, 0, 0, 0),
                                    base::FromCivil(2026, 3, 4, 3, 0, 0, 0, 0), "sobre 9: no answer from DGI: x", 4),
            (Alert{.Kind = "envelope_unanswered",
                   .Subject = "sobre 9",
                   .Message = "DGI has given no usable answer to the verdict query of sobre 9 since 2026-03-02 23:30 "
                              "(Montevideo), the last failure at 2026-03-04 00:00: sobre 9: no answer from DGI: x. It "
                              "is tried again every run; sobres waiting behind it: 4. Check DGI's service and this "
                              "emisor's certificate, and ask DGI about the sobre if it goes on",
                   .Notice = "DGI no contesta la consulta del sobre 9 desde el 02/03/2026 a las 23:30, así que sus "
                             "comprobantes siguen sin respuesta de DGI; sobres que esperan detrás de él: 4. Orvalia "
                             "ya está trabajando en eso."}));
  // With the posting flag set, the message speaks of the posting instead of the verdict query.
  const base::Time at = base::FromCivil(2026, 3, 4, 3, 0, 0, 0, 0);
  EXPECT_TRUE(EnvelopeUnansweredAlert(9, true, at, at, "", 0)
                  .Message.starts_with("DGI has given no usable answer to the posting of sobre 9"));
  // Here the report's day stays in ISO form in both texts, unlike the report alerts above.
  EXPECT_EQ(ReportRejectedAlert("2026-01-31", 2, "BR", "E99"),
            (Alert{.Kind = "report_rejected",
                   .Subject = "2026-01-31",
                   .Message = "DGI rejected report 2 of 2026-01-31 (BR): E99",
                   .Notice = "DGI rechazó el reporte diario del 2026-01-31 (secuencia 2): E99."}));
}

}  // namespace
}  // namespace tesk::duties

namespace tesk::duties {
namespace {

// Two failures raise nothing; the third raises an alert quoting the month, the count and the last
// error.
TEST(MonthlyMailFailed, AlertsFromTheThirdFailure) {
  EXPECT_FALSE(MonthlyMailFailed("2026-03", 2, "SES said no").has_value());
  auto alert = MonthlyMailFailed("2026-03", 3, "SES said no");
  ASSERT_TRUE(alert.has_value());
  EXPECT_EQ(*alert, (Alert{.Kind = "monthly_mail_failed",
                           .Subject = "2026-03",
                           .Message = "the summary of 2026-03 for the accountant failed 3 times, the last: SES said "
                                      "no; it is tried every run",
                           .Notice = "El resumen de 2026-03 para el contador no se pudo mandar 3 veces; se sigue "
                                     "intentando en cada corrida. El último error: SES said no"}));
}

}  // namespace
}  // namespace tesk::duties
