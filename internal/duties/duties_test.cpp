#include "internal/duties/duties.hpp"

#include <gtest/gtest.h>

namespace tesk::duties {
namespace {

using std::chrono::hours;

// 2026-03-10 12:00 in Montevideo.
const base::Time kNow = base::FromCivil(2026, 3, 10, 15, 0, 0, 0, 0);
constexpr base::Duration kDays(int n) { return hours(24 * n); }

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

std::vector<std::string> kindsAndSubjects(const std::vector<Alert>& alerts) {
  std::vector<std::string> out;
  for (const Alert& a : alerts) out.push_back(a.Kind + " " + a.Subject);
  return out;
}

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
  for (const Case& c : cases) {
    EXPECT_EQ(kindsAndSubjects(CAEAlerts(c.usages, c.issued, kNow, c.horizon)), c.want) << c.name;
  }
}

TEST(CAEAlerts, WritesTheTextsInFull) {
  auto alerts = CAEAlerts({usage("90260000001", 111, "A", 1, 100, "2026-03-09", 60, true),
                           usage("90260000002", 101, "A", 1, 400, "2026-03-31", 100, false)},
                          {{101, 150}}, kNow, kDays(61));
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
    auto alerts = CAEAlerts({usage("90260000001", 101, "A", 1, left, "2027-01-01", 0, false)}, {{101, 60}}, kNow,
                            kDays(30));
    ASSERT_EQ(alerts.size(), 1u);
    EXPECT_NE(alerts[0].Message.find(want), std::string::npos) << alerts[0].Message;
  }
}

TEST(PaceSince, IsThirtyMontevideoDaysBefore) {
  EXPECT_EQ(PaceSince(kNow), "2026-02-08");
  // 01:30 UTC on 1 March is still 28 February in Montevideo.
  EXPECT_EQ(PaceSince(base::FromCivil(2026, 3, 1, 1, 30, 0, 0, 0)), "2026-01-29");
}

TEST(DayMonthYear, RewritesRealDatesOnly) {
  EXPECT_EQ(dayMonthYear("2026-03-09"), "09/03/2026");
  EXPECT_EQ(dayMonthYear("2025-02-30"), "2025-02-30");
  EXPECT_EQ(dayMonthYear("soon"), "soon");
  EXPECT_EQ(dayMonthYear(""), "");
}

}  // namespace
}  // namespace tesk::duties
