/*
 * Assembles the billing status of one RUC from the billing database and the planner. Describe
 * fills in the price, the current card if there is one, the account dates, the planner's state and
 * owed period, the next charge day, each charge attempt with the latest one singled out, and each
 * invoice. Any database or planner failure stops it, except a missing card. The helpers turn
 * database rows into display structs, with amounts fixed to two decimals and times formatted by
 * calendar::Instant.
 */
#include "internal/billingrun/status.hpp"

#include "internal/calendar/calendar.hpp"

namespace tesk::billingrun {

namespace {

// The state shown for each kind of the planner's step.
std::string stateOf(const billing::Step& step, const billing::Account& account) {
  // A step with nothing to do shows as cancelled once the account has any CancelledOn value, and
  // as current otherwise.
  if (step.Kind == billing::StepNone) return account.CancelledOn.empty() ? "current" : "cancelled";
  if (step.Kind == billing::StepCharge) return "due";
  if (step.Kind == billing::StepSettle) return "settling";
  if (step.Kind == billing::StepWait) return "failing";
  return step.Kind;  // "not_started", "exhausted" and "no_card" keep their names
}

ChargeInfo describeAttempt(const billingdb::Attempt& a) {
  return ChargeInfo{.PeriodStart = a.PeriodStart,
                    .Attempt = a.Number,
                    .OrderID = a.OrderID,
                    .Amount = a.Amount.StringFixed(2),
                    .Status = a.Status,
                    .At = calendar::Instant(a.StartedAt),
                    .By = a.StartedBy,
                    .PaymentID = a.PaymentID,
                    .Detail = a.Detail};
}

InvoiceInfo describeInvoice(const billingdb::Invoice& i) {
  return InvoiceInfo{.PeriodStart = i.PeriodStart,
                     .Type = i.Type,
                     .Series = i.Series,
                     .Number = i.Number,
                     .IssuedAt = i.Issued() ? calendar::Instant(i.IssuedAt) : "",
                     .LastError = i.LastError};
}

}  // namespace

CardInfo DescribeCard(const billingdb::Card& card) {
  return CardInfo{.Brand = card.Brand,
                  .Last4 = card.Last4,
                  .ExpiryMonth = card.ExpiryMonth,
                  .ExpiryYear = card.ExpiryYear,
                  .Email = card.Email,
                  .SavedAt = calendar::Instant(card.SavedAt),
                  .SavedBy = card.SavedBy};
}

base::Result<Status> Describe(const base::Context& ctx, const billingdb::DB& db, std::string_view ruc,
                              base::Time now) {
  Status s;
  s.RUC = std::string(ruc);
  const billing::Price price = billing::MonthlyPrice();
  // Net, VAT and total are each formatted to two decimals, with the currency fixed to UYU.
  s.Price = PriceInfo{price.Net.StringFixed(2), price.VAT.StringFixed(2), price.Total.StringFixed(2), "UYU"};

  auto card = db.CurrentCard(ctx, ruc);
  if (card) {
    s.Card = DescribeCard(*card);
  } else if (!base::Is(card.error(), billingdb::ErrNotFound)) {
    return base::Fail(card.error());
  }

  auto account = db.Account(ctx, ruc);
  if (!account) return base::Fail(account.error());
  s.FirstIssued = account->FirstIssued;
  s.CancelledOn = account->CancelledOn;

  const std::string today = billing::Day(now);
  auto step = billing::Plan(*account, today, false);
  if (!step) return base::Fail(step.error());
  s.State = stateOf(*step, *account);
  // Owed is set to the step's period only when the planner has work pending. For StepNone and
  // StepNotStarted it keeps its default.
  if (step->Kind != billing::StepNone && step->Kind != billing::StepNotStarted) s.Owed = step->Period;
  s.RetryOn = step->RetryOn;
  s.NextChargeOn = billing::NextChargeOn(*account, today);

  auto attempts = db.Attempts(ctx, ruc);
  if (!attempts) return base::Fail(attempts.error());
  for (const billingdb::Attempt& a : *attempts) s.Charges.push_back(describeAttempt(a));
  for (const ChargeInfo& c : s.Charges) {
    // The test compares formatted At strings with >=, so when two attempts share the same At, the
    // later one in the list becomes LastCharge.
    if (!s.LastCharge || c.At >= s.LastCharge->At) s.LastCharge = c;
  }

  auto invoices = db.Invoices(ctx, ruc);
  if (!invoices) return base::Fail(invoices.error());
  for (const billingdb::Invoice& i : *invoices) s.Invoices.push_back(describeInvoice(i));
  return s;
}

}  // namespace tesk::billingrun
