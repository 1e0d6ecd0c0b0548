/*
 * Records closing exchange rates and reads them back to price foreign-currency sales and to
 * convert CFE totals to pesos. RecordExchangeRates checks the whole batch first, then upserts each
 * rate inside one write call and counts only rows whose rate actually changed. fiscalRate finds
 * the latest rate strictly before a day and no more than maxRateAgeDays earlier. priceSale uses it
 * to fill a missing sale rate and then completes the sale's references from the cfes table.
 * inPesos uses it to choose between the fiscal rate and the CFE's own rate.
 */
#include "internal/ledger/rates.hpp"

#include <algorithm>

#include "internal/base/format.hpp"
#include "internal/calendar/calendar.hpp"
#include "internal/cfe/json.hpp"
#include "internal/cfe/rules.hpp"
#include "internal/duties/duties.hpp"
#include "internal/ledger/ledger.hpp"

namespace tesk::ledger {

namespace {

// A rate passes only with a valid AAAA-MM-DD day, a strictly positive value and a currency
// cfe::KnownCurrency accepts, so a zero or negative rate is refused.
bool validRate(const ExchangeRate& r) {
  return calendar::IsDay(r.Date) && r.Rate.Sign() > 0 && cfe::KnownCurrency(r.Currency);
}

// Exact-match linear search of duties::bcuQuoted(); inPesos uses it to decide whether a missing
// fiscal rate is an error.
bool bcuQuotes(std::string_view currency) {
  const auto& quoted = duties::bcuQuoted();
  return std::find(quoted.begin(), quoted.end(), currency) != quoted.end();
}

// ASCII-only upper-casing for error text, so "chf" prints as "CHF"; bytes outside a to z pass
// through unchanged.
std::string upper(std::string s) {
  for (char& c : s) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return s;
}

}  // namespace

base::Result<int64_t> Ledger::RecordExchangeRates(const base::Context& ctx, const std::vector<ExchangeRate>& rates,
                                                  base::Time now) const {
  // Every rate is validated before anything is written, so one bad rate refuses the whole batch.
  for (const ExchangeRate& r : rates) {
    if (!validRate(r)) {
      return base::Fail(base::Errorf("exchange rate %s %s %s is not one", r.Currency, r.Date, r.Rate.String()));
    }
  }
  int64_t changed = 0;
  const std::string at = stamp(now);
  auto st = write(ctx, [&](sys::Tx& tx) -> base::Status {
    changed = 0;
    for (const ExchangeRate& r : rates) {
      // The WHERE on the update turns a resend of the same rate into a no-op: rows_affected is 0,
      // and source and recorded_at keep their first values. Because the rate is stored as
      // r.Rate.String(), 39.10 and 39.1 compare equal.
      auto res = tx.Exec(ctx,
                         "INSERT INTO exchange_rates (currency, date, rate, source, recorded_at) VALUES (?, ?, ?, ?, ?) "
                         "ON CONFLICT (currency, date) DO UPDATE SET rate = excluded.rate, source = excluded.source, "
                         "recorded_at = excluded.recorded_at WHERE rate <> excluded.rate",
                         r.Currency, r.Date, r.Rate.String(), r.Source, at);
      if (!res) return base::Fail(res.error());
      // A new row or a changed rate each counts once.
      if (res->rows_affected > 0) ++changed;
    }
    return base::Ok();
  });
  if (!st) return base::Fail(st.error());
  return changed;
}

base::Result<std::vector<std::string>> Ledger::CurrenciesSince(const base::Context& ctx,
                                                               std::string_view since) const {
  // The currencies of each day, kept as the CFE are issued.
  auto rows = db().Query(ctx, "SELECT DISTINCT currency FROM day_currencies WHERE date >= ? ORDER BY 1", since);
  if (!rows) return base::Fail(rows.error());
  std::vector<std::string> out;
  auto st = rows->ForEach([&](sys::Scanner& s) -> base::Status {
    std::string c;
    if (auto got = s.Scan(c); !got) return got;
    out.push_back(std::move(c));
    return base::Ok();
  });
  if (!st) return base::Fail(st.error());
  return out;
}

base::Result<ExchangeRate> fiscalRate(const base::Context& ctx, sys::Querier& q, std::string_view currency,
                                      std::string_view date) {
  if (!calendar::IsDay(date)) return base::Fail(base::Errorf("date %q must be AAAA-MM-DD", date));
  auto start = calendar::StartOfDay(date);
  if (!start) return base::Fail(start.error());
  // The earliest day is built at noon in Montevideo's offset, maxRateAgeDays before the given day;
  // for 2026-03-20 it is 2026-03-10.
  const base::Civil c = calendar::InMontevideo(*start);
  const std::string earliest = calendar::Day(
      base::FromCivil(c.year, c.month, c.day - maxRateAgeDays, 12, 0, 0, 0, calendar::Montevideo.offset_seconds));
  ExchangeRate out{.Currency = std::string(currency)};
  std::string rate;
  // Days compare as text, which sorts AAAA-MM-DD in time order; the strict < leaves out the day's
  // own rate.
  auto st = q.QueryRow(ctx,
                       "SELECT date, rate, source FROM exchange_rates WHERE currency = ? AND date < ? AND date >= ? "
                       "ORDER BY date DESC LIMIT 1",
                       currency, date, earliest)
                .Scan(out.Date, rate, out.Source);
  if (!st) {
    if (base::Is(st.error(), sys::ErrNoRows)) {
      // Wrapping ErrNoExchangeRate lets callers test for it with base::Is, as inPesos does.
      return base::Fail(base::Errorf("%w: %s before %s", ErrNoExchangeRate, currency, date));
    }
    return base::Fail(st.error());
  }
  auto parsed = base::Decimal::Parse(rate);
  if (!parsed) return base::Fail(parsed.error());
  out.Rate = std::move(*parsed);
  return out;
}

base::Status priceSale(const base::Context& ctx, sys::Querier& q, cfe::Document& sale,
                       cfe::RecordedByPosition* found) {
  // Only a sale with a currency other than UYU, a zero rate and a known currency is priced. An
  // unknown code such as "ZZZ" stays at zero without an error, and a rate already given, such as
  // 41, is kept.
  if (!sale.currency.empty() && sale.currency != "UYU" && sale.exchange_rate.IsZero() &&
      cfe::KnownCurrency(sale.currency)) {
    auto rate = fiscalRate(ctx, q, sale.currency, sale.issue_date);
    if (!rate) return base::Fail(base::Errorf("%w; give the sale's exchange_rate", rate.error()));
    // Rounded to three decimals, so 39.8765 becomes 39.877.
    sale.exchange_rate = rate->Rate.Round(3);
  }
  cfe::RecordedByPosition recorded;
  for (size_t i = 0; i < sale.references.size(); ++i) {
    const cfe::Reference& ref = sale.references[i];
    // A global reference names no single CFE to look up.
    if (ref.global) continue;
    // An e-Resguardo (type 182) only looks up references to other e-Resguardos.
    if (sale.type == cfe::Type(182) && ref.type != cfe::Type(182)) continue;
    std::string totals, issue_date;
    auto st = q.QueryRow(ctx, "SELECT totals, issue_date FROM cfes WHERE type = ? AND series = ? AND number = ?",
                         ref.type.code(), ref.series, ref.number)
                  .Scan(totals, issue_date);
    if (!st) {
      // A reference to a CFE not on record is skipped, so its position is simply absent from
      // recorded.
      if (base::Is(st.error(), sys::ErrNoRows)) continue;
      return st;
    }
    cfe::Totals t;
    if (auto decoded = cfe::Unmarshal(totals, &t); !decoded) return decoded;
    recorded[i] = cfe::RecordedCFE{
        .currency = t.currency, .exchange_rate = t.exchange_rate, .issue_date = issue_date, .payable = t.payable};
  }
  cfe::CompletedReferences done = cfe::CompleteReferences(sale.references, recorded);
  sale.references = std::move(done.references);
  // found is filled even when done.status reports a failure.
  if (found != nullptr) *found = std::move(recorded);
  return done.status;
}

base::Result<cfe::Totals> inPesos(const base::Context& ctx, sys::Querier& q, const cfe::Summary& summary,
                                  base::Time signedAt) {
  const cfe::Totals& t = summary.totals;
  // Totals already in pesos are returned unchanged.
  if (t.InPesos()) return t;
  base::Decimal rate = t.exchange_rate;
  // Notes, e-Resguardos and CFE dated after the report's day keep their own rate; the comparison
  // is between AAAA-MM-DD texts.
  if (!summary.type.IsNote() && summary.type != cfe::Type(182) && summary.issue_date <= calendar::Day(signedAt)) {
    auto fiscal = fiscalRate(ctx, q, t.currency, summary.issue_date);
    if (fiscal) {
      rate = fiscal->Rate;
    } else if (!base::Is(fiscal.error(), ErrNoExchangeRate) || bcuQuotes(t.currency)) {
      return base::Fail(
          base::Errorf("%s %s-%d: %w", summary.type, summary.series, summary.number, fiscal.error()));
    }
  }
  // A zero rate here means there is neither a fiscal rate nor one of the CFE's own.
  if (rate.IsZero()) {
    return base::Fail(base::Errorf("%s %s-%d is in %s without an exchange rate", summary.type, summary.series,
                                   summary.number, upper(t.currency)));
  }
  return t.Converted(rate);
}

}  // namespace tesk::ledger
