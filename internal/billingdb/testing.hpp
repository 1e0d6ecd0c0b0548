// The billing database's test support (library tesk_billingdb_testing), for
// this package's tests and those of packages that read billing: cards put on
// file as the API server stores them, which this program never writes.
// Never linked into a program.
#pragma once

#include <string>

#include "internal/base/error.hpp"
#include "internal/billingdb/billingdb.hpp"

namespace tesk::billingdb {

// Reaches what a DB keeps private.
struct DBAccess {
  static sys::Database& db(const DB& d) { return d.db(); }
};

namespace testing {

// Stores `card` (its id chosen by SQLite when 0) with `replaced_at` as given
// (empty: the current card); gives its id.
inline base::Result<int64_t> InsertCard(const DB& d, const Card& card, const std::string& replaced_at = "") {
  auto r = DBAccess::db(d).Exec(
      base::Context::Background(),
      "INSERT INTO cards (id, ruc, token, brand, last4, expiry_month, expiry_year, email, saved_at, saved_by, "
      "replaced_at) VALUES (NULLIF(?, 0), ?, ?, ?, ?, ?, ?, ?, ?, ?, NULLIF(?, ''))",
      card.ID, card.RUC, card.Token, card.Brand, card.Last4, card.ExpiryMonth, card.ExpiryYear, card.Email,
      stamp(card.SavedAt), card.SavedBy, replaced_at);
  if (!r) return base::Fail(r.error());
  return r->last_insert_id;
}

// A card of `ruc` as the portal saves one.
inline Card SampleCard(const std::string& ruc) {
  return Card{.RUC = ruc,
              .Token = "card-token-secret-0001",
              .Brand = "VI",
              .Last4 = "1111",
              .ExpiryMonth = 12,
              .ExpiryYear = 2030,
              .Email = "pagos@example.com",
              .SavedAt = base::FromCivil(2026, 11, 10, 15, 0, 0, 0, 0),
              .SavedBy = "admin@example.com"};
}

}  // namespace testing
}  // namespace tesk::billingdb
