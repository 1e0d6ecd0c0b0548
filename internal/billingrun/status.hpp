// An emisor's billing status: the monthly price, the card on file (never its
// number or token), the day its months count from, a one-word state, the
// next charge, the retry day, the month owed, every charge attempt and the
// service's invoice of each month paid. Describe computes it from the billing
// database and the planner on a given instant and only reads; `billing show`
// prints it, and the API's billing operation answers the same record.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.hpp"
#include "internal/base/error.hpp"
#include "internal/base/record.hpp"
#include "internal/base/time.hpp"
#include "internal/billing/billing.hpp"
#include "internal/billingdb/billingdb.hpp"

namespace tesk::billingrun {

// The price of one month, as decimal texts with two decimals.
struct PriceInfo {
  std::string Net, VAT, Total;
  std::string Currency;  // "UYU"
};

// A card as people may see it: never its id, RUC or token.
struct CardInfo {
  std::string Brand;
  std::string Last4;
  int64_t ExpiryMonth = 0;
  int64_t ExpiryYear = 0;
  std::string Email;
  std::string SavedAt;  // instant text in Montevideo
  std::string SavedBy;
};

// One charge attempt.
struct ChargeInfo {
  std::string PeriodStart;
  int64_t Attempt = 0;
  std::string OrderID;
  std::string Amount;  // two decimals
  std::string Status;
  std::string At;  // instant text of its start
  std::string By;  // who started it
  std::string PaymentID;
  std::string Detail;
};

// The service's invoice of one month.
struct InvoiceInfo {
  std::string PeriodStart;
  int64_t Type = 0;
  std::string Series;
  int64_t Number = 0;
  std::string IssuedAt;  // instant text; empty until issued
  std::string LastError;
};

struct Status {
  std::string RUC;
  PriceInfo Price;
  std::optional<CardInfo> Card;
  std::string FirstIssued;
  // "not_started", "current", "cancelled", "due", "settling", "failing",
  // "exhausted" or "no_card".
  std::string State;
  std::string NextChargeOn;
  std::string RetryOn;
  std::optional<billing::Period> Owed;  // the period worked on
  std::optional<ChargeInfo> LastCharge;
  std::string CancelledOn;
  std::vector<ChargeInfo> Charges;
  std::vector<InvoiceInfo> Invoices;
};

template <class V, class R>
  requires base::record::RecordOf<R, PriceInfo>
void Fields(V& v, R& p) {
  using base::record::kAlways;
  v("net", p.Net, kAlways);
  v("vat", p.VAT, kAlways);
  v("total", p.Total, kAlways);
  v("currency", p.Currency, kAlways);
}

template <class V, class R>
  requires base::record::RecordOf<R, CardInfo>
void Fields(V& v, R& c) {
  using base::record::kAlways;
  v("brand", c.Brand, kAlways);
  v("last4", c.Last4, kAlways);
  v("expiry_month", c.ExpiryMonth, kAlways);
  v("expiry_year", c.ExpiryYear, kAlways);
  v("email", c.Email, kAlways);
  v("saved_at", c.SavedAt, kAlways);
  v("saved_by", c.SavedBy, kAlways);
}

template <class V, class R>
  requires base::record::RecordOf<R, ChargeInfo>
void Fields(V& v, R& c) {
  using base::record::kAlways;
  using base::record::kOmit;
  v("period_start", c.PeriodStart, kAlways);
  v("attempt", c.Attempt, kAlways);
  v("order_id", c.OrderID, kAlways);
  v("amount", c.Amount, kAlways);
  v("status", c.Status, kAlways);
  v("at", c.At, kAlways);
  v("by", c.By, kAlways);
  v("payment_id", c.PaymentID, kOmit);
  v("detail", c.Detail, kOmit);
}

template <class V, class R>
  requires base::record::RecordOf<R, InvoiceInfo>
void Fields(V& v, R& i) {
  using base::record::kAlways;
  using base::record::kOmit;
  v("period_start", i.PeriodStart, kAlways);
  v("type", i.Type, kOmit);
  v("series", i.Series, kOmit);
  v("number", i.Number, kOmit);
  v("issued_at", i.IssuedAt, kOmit);
  v("last_error", i.LastError, kOmit);
}

template <class V, class R>
  requires base::record::RecordOf<R, Status>
void Fields(V& v, R& s) {
  using base::record::kAlways;
  using base::record::kList;
  using base::record::kOmit;
  v("ruc", s.RUC, kAlways);
  v("price", s.Price, kAlways);
  v("card", s.Card, kOmit);
  v("first_issued", s.FirstIssued, kOmit);
  v("state", s.State, kAlways);
  v("next_charge_on", s.NextChargeOn, kOmit);
  v("retry_on", s.RetryOn, kOmit);
  v("owed", s.Owed, kOmit);
  v("last_charge", s.LastCharge, kOmit);
  v("cancelled_on", s.CancelledOn, kOmit);
  v("charges", s.Charges, kList);
  v("invoices", s.Invoices, kList);
}

// The emisor's billing status at `now`, as the scheduled run would plan it
// (not by hand). A RUC the database never saw is no error: the price, no
// card, "not_started" and empty lists. The first failing read or plan ends
// it with that error.
base::Result<Status> Describe(const base::Context& ctx, const billingdb::DB& db, std::string_view ruc,
                              base::Time now);

// The card as it may be shown: brand, last four, expiry, e-mail, when and by
// whom it was saved.
CardInfo DescribeCard(const billingdb::Card& card);

}  // namespace tesk::billingrun
