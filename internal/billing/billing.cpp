/*
 * Reckons an emisor's billing months from its anchor day and decides the next billing step. Day
 * texts are read into year, month and day and turned into day numbers, so spans compare as
 * integers. spanAt joins the starts of one index and the next into a Period that ends the day
 * before the next start. PeriodAt, PeriodOn, NextChargeOn and Plan all walk these spans. Plan
 * picks the first unpaid period and hands it to planPeriod, which settles, waits, gives up or
 * charges according to that period's attempts and RetryDays.
 */
#include "internal/billing/billing.hpp"

#include <limits>

#include "internal/base/format.hpp"
#include "internal/calendar/calendar.hpp"

namespace tesk::billing {

namespace {

using Date = base::YMD;

// Reads digits at fixed positions, which relies on calendar::IsDay having accepted the text first:
// "2026-03-02" gives {2026, 3, 2}.
std::optional<Date> readDay(std::string_view s) {
  if (!calendar::IsDay(s)) return std::nullopt;
  auto num = [&](size_t from, size_t n) {
    int v = 0;
    for (size_t i = from; i < from + n; ++i) v = v * 10 + (s[i] - '0');
    return v;
  };
  return Date{num(0, 4), num(5, 2), num(8, 2)};
}

std::string writeDay(const Date& d) { return base::Format("%04d-%02d-%02d", d.year, d.month, d.day); }

int64_t dayNumber(const Date& d) { return base::DaysFromCivil(d.year, d.month, d.day); }

Date fromDayNumber(int64_t n) { return base::CivilFromDays(n); }

// Dates so far out are of no billing; refusing them keeps every day count
// exact.
constexpr int64_t kMaxYear = 100'000'000;

// The start of period `index` from `anchor`, as a date.
std::optional<Date> startAt(const Date& anchor, int64_t index) {
  // Counts months from January of the anchor's year. Anchor 2026-01-31 with index 1 gives February
  // 2026, whose 28 days cap the start at 2026-02-28. Index 2 gives 2026-03-31 again, because the
  // day always comes from the anchor. The bound on index keeps the month sum from overflowing.
  if (index < 0 || index > std::numeric_limits<int64_t>::max() - 12) return std::nullopt;
  const int64_t months = (anchor.month - 1) + index;
  Date d{anchor.year + months / 12, static_cast<int>(months % 12) + 1, 0};
  if (d.year > kMaxYear) return std::nullopt;
  d.day = std::min(anchor.day, base::DaysIn(d.month, d.year));
  return d;
}

base::Error noPeriod(int64_t index, std::string_view anchor) {
  return base::Errorf("billing: no period %d from %q", index, anchor);
}

base::Error notADay(std::string_view day) { return base::Errorf("billing: %q is not a day", day); }

// A period with its start and end as day numbers, for comparisons that
// never depend on how the text of a far year sorts.
struct Span {
  Period period;
  int64_t start = 0;
  int64_t end = 0;
};

// The end is the next start minus one day. Anchor 2026-01-31, index 0: the next start is
// 2026-02-28, so the period runs from 2026-01-31 to 2026-02-27.
base::Result<Span> spanAt(std::string_view anchor, int64_t index) {
  auto a = readDay(anchor);
  if (!a || index < 0) return base::Fail(noPeriod(index, anchor));
  auto start = startAt(*a, index);
  // At the int64 maximum, index + 1 would overflow, so that index has no next start and fails.
  auto next = index < std::numeric_limits<int64_t>::max() ? startAt(*a, index + 1) : std::nullopt;
  if (!start || !next) return base::Fail(noPeriod(index, anchor));
  Span s;
  s.start = dayNumber(*start);
  s.end = dayNumber(*next) - 1;
  s.period = Period{index, writeDay(*start), writeDay(fromDayNumber(s.end))};
  return s;
}

constexpr std::string_view kMonths[] = {"enero",  "febrero", "marzo",      "abril",   "mayo",      "junio",
                                        "julio",  "agosto",  "septiembre", "octubre", "noviembre", "diciembre"};

// The step that charges `period` (or says there is no card to charge).
Step chargeStep(const Account& account, const Period& period, int64_t next, int64_t failed) {
  Step s;
  s.Period = period;
  s.Failed = failed;
  if (!account.HasCard) {
    s.Kind = StepNoCard;
    return s;
  }
  s.Kind = StepCharge;
  s.Attempt = next;
  s.OrderID = OrderID(account.RUC, period.Start, next);
  return s;
}

// The step of the owed `period`, whose attempts are `charge`'s (none when
// null).
Step planPeriod(const Account& account, const Period& period, const Charge* charge, int64_t today,
                bool by_hand) {
  // next ends one past the highest attempt number seen, in whatever order the attempts are listed,
  // so a number is never reused.
  int64_t next = 1;
  std::vector<const Attempt*> declines;
  if (charge) {
    for (const Attempt& a : charge->Attempts) {
      if (a.Number >= next) next = a.Number + 1;
      // The first pending or unknown attempt returns before declines are counted, so even by_hand
      // cannot charge while an outcome is open. Refused attempts raise next but are not counted as
      // declines.
      if (a.Status == StatusPending || a.Status == StatusUnknown) {
        Step s;
        s.Kind = StepSettle;
        s.Period = period;
        s.Settle = a;
        return s;
      }
      if (a.Status == StatusDeclined) declines.push_back(&a);
    }
  }
  const auto failed = static_cast<int64_t>(declines.size());
  // by_hand charges even after MaxScheduledAttempts declines.
  if (failed == 0 || by_hand) return chargeStep(account, period, next, failed);
  if (failed >= MaxScheduledAttempts) {
    Step s;
    s.Kind = StepExhausted;
    s.Period = period;
    s.Failed = failed;
    return s;
  }
  // Retries count from the first decline's day, not the latest. With {1, 3, 7} and a first decline
  // on 2026-03-02, the retries fall on 03-03, 03-05 and 03-09 after one, two and three declines.
  // failed is 1 to 3 here, which keeps the index inside RetryDays.
  const std::string first_day = Day(declines.front()->StartedAt);
  const auto first = readDay(first_day);
  const int64_t retry = dayNumber(*first) + RetryDays[static_cast<size_t>(failed - 1)];
  if (today < retry) {
    Step s;
    s.Kind = StepWait;
    s.Period = period;
    s.RetryOn = writeDay(fromDayNumber(retry));
    s.Failed = failed;
    return s;
  }
  return chargeStep(account, period, next, failed);
}

}  // namespace

// True as soon as one attempt is paid, whatever the others say.
bool Charge::Paid() const {
  for (const Attempt& a : Attempts) {
    if (a.Status == StatusPaid) return true;
  }
  return false;
}

Price MonthlyPrice() {
  const base::Decimal net = base::Decimal::MustParse("999.00");
  // 999.00 × 0.22 = 219.78, so the total is 1218.78.
  const base::Decimal vat = (net * base::Decimal::MustParse("0.22")).Round(2);
  return Price{net, vat, (net + vat).Round(2)};
}

base::Result<Period> PeriodAt(std::string_view anchor, int64_t index) {
  auto s = spanAt(anchor, index);
  if (!s) return base::Fail(s.error());
  return s->period;
}

base::Result<std::optional<Period>> PeriodOn(std::string_view anchor, std::string_view day) {
  auto a = readDay(anchor);
  if (!a) return base::Fail(noPeriod(0, anchor));
  auto d = readDay(day);
  if (!d) return base::Fail(notADay(day));
  const int64_t target = dayNumber(*d);
  // A day before the anchor is not an error, only no period.
  if (target < dayNumber(*a)) return std::optional<Period>();
  // Start near the answer: each month holds at least 28 days.
  const int64_t months = (d->year - a->year) * 12 + (d->month - a->month);
  for (int64_t index = std::max<int64_t>(0, months - 1);; ++index) {
    auto s = spanAt(anchor, index);
    if (!s) return base::Fail(s.error());
    if (s->end >= target) return std::optional<Period>(s->period);
  }
}

std::string NextChargeOn(const Account& account, std::string_view today) {
  if (account.FirstIssued.empty() || !account.CancelledOn.empty()) return "";
  auto t = readDay(today);
  if (!t) return "";
  const int64_t after = dayNumber(*t);
  // Starts from index 0 on each call and returns the first start strictly after today; a failing
  // span gives an empty text.
  for (int64_t index = 0;; ++index) {
    auto s = spanAt(account.FirstIssued, index);
    if (!s) return "";
    if (s->start > after) return s->period.Start;
  }
}

base::Result<Step> Plan(const Account& account, std::string_view today, bool by_hand) {
  if (account.FirstIssued.empty()) return Step{.Kind = std::string(StepNotStarted)};
  auto t = readDay(today);
  if (!t) return base::Fail(notADay(today));
  const int64_t today_number = dayNumber(*t);
  int64_t horizon = today_number;
  // Compares the texts; for AAAA-MM-DD this is day order. A cancellation on or after today leaves
  // today as the horizon.
  if (!account.CancelledOn.empty() && account.CancelledOn < today) {
    auto c = readDay(account.CancelledOn);
    if (!c) return base::Fail(notADay(account.CancelledOn));
    horizon = dayNumber(*c);
  }
  for (int64_t index = 0;; ++index) {
    auto s = spanAt(account.FirstIssued, index);
    if (!s) return base::Fail(s.error());
    // Reaching a period that starts after the horizon means every earlier period is paid, so
    // nothing is owed.
    if (s->start > horizon) return Step{.Kind = std::string(StepNone)};
    const Charge* charge = nullptr;
    // The first charge whose start text equals the period's start is used.
    for (const Charge& c : account.Charges) {
      if (c.Start == s->period.Start) {
        charge = &c;
        break;
      }
    }
    if (charge && charge->Paid()) continue;
    return planPeriod(account, s->period, charge, today_number, by_hand);
  }
}

// Start 2026-03-02 with attempt 2 gives "tesk-<ruc>-20260302-2".
std::string OrderID(std::string_view ruc, std::string_view start, int64_t attempt) {
  std::string compact;
  for (char c : start) {
    if (c != '-') compact += c;
  }
  return base::Format("tesk-%s-%s-%d", ruc, compact, attempt);
}

std::string ChargeDescription(std::string_view ruc, const Period& period) {
  return base::Format("Facturación electrónica %s, %s", ruc, MonthName(period.Start));
}

std::string MonthName(std::string_view day) {
  auto d = readDay(day);
  if (!d) return std::string(day);
  // Month 3 indexes "marzo", so 2026-03-02 gives "marzo de 2026".
  return base::Format("%s de %d", kMonths[d->month - 1], d->year);
}

std::string Day(base::Time instant) { return calendar::Day(instant); }

std::string shortDate(std::string_view day) {
  auto d = readDay(day);
  if (!d) return std::string(day);
  return base::Format("%02d/%02d/%04d", d->day, d->month, d->year);
}

std::string addDays(std::string_view day, int64_t n) {
  auto d = readDay(day);
  // Spans beyond ten million years are of no date worth writing.
  constexpr int64_t kMaxSpan = 3'652'425'000;
  // 2026-02-27 with n = 2 gives 2026-03-01; an n beyond the bound returns the day as given.
  if (!d || n > kMaxSpan || n < -kMaxSpan) return std::string(day);
  return writeDay(fromDayNumber(dayNumber(*d) + n));
}

}  // namespace tesk::billing
