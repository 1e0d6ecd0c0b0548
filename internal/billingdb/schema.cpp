/*
 * Describes the billing database: a single version-1 SQL script creates the emisores, cards,
 * attempts and invoices tables. The script is packed with the database's name, application id and
 * table list into one sys::Schema that is built on the first call.
 */
#include "internal/billingdb/billingdb.hpp"

namespace tesk::billingdb {

namespace {

// The partial unique index lets each ruc have at most one card whose replaced_at is NULL. Attempts
// are unique by order_id and by ruc, period and number. Invoices hold one row per ruc and period.
constexpr std::string_view kVersion1 = R"sql(
CREATE TABLE emisores (
  ruc TEXT PRIMARY KEY,
  first_issued TEXT,
  cancelled_on TEXT,
  cancelled_by TEXT,
  cancel_note TEXT,
  cert_removed_at TEXT,
  cert_removed_by TEXT
);

CREATE TABLE cards (
  id INTEGER PRIMARY KEY,
  ruc TEXT NOT NULL,
  token TEXT NOT NULL,
  brand TEXT NOT NULL,
  last4 TEXT NOT NULL,
  expiry_month INTEGER NOT NULL,
  expiry_year INTEGER NOT NULL,
  email TEXT NOT NULL,
  saved_at TEXT NOT NULL,
  saved_by TEXT NOT NULL,
  replaced_at TEXT
);

CREATE UNIQUE INDEX cards_current ON cards (ruc) WHERE replaced_at IS NULL;

CREATE TABLE attempts (
  id INTEGER PRIMARY KEY,
  ruc TEXT NOT NULL,
  period_start TEXT NOT NULL,
  number INTEGER NOT NULL,
  order_id TEXT NOT NULL UNIQUE,
  amount TEXT NOT NULL,
  card_id INTEGER NOT NULL REFERENCES cards (id),
  started_at TEXT NOT NULL,
  started_by TEXT NOT NULL,
  status TEXT NOT NULL,
  payment_id TEXT,
  detail TEXT,
  settled_at TEXT,
  told_at TEXT,
  UNIQUE (ruc, period_start, number)
);

CREATE TABLE invoices (
  ruc TEXT NOT NULL,
  period_start TEXT NOT NULL,
  key TEXT NOT NULL,
  sale TEXT NOT NULL,
  cfe_type INTEGER,
  cfe_series TEXT,
  cfe_number INTEGER,
  issued_at TEXT,
  tried_at TEXT NOT NULL,
  last_error TEXT,
  PRIMARY KEY (ruc, period_start)
);
)sql";

}  // namespace

const sys::Schema& schema() {
  // The static local is initialized once, thread-safely, on the first call, so every caller gets
  // the same object.
  static const sys::Schema s = [] {
    sys::Schema out;
    out.name = "billing database";
    out.application_id = sys::BillingID;
    // These are the four tables kVersion1 creates.
    out.version1_tables = {"emisores", "cards", "attempts", "invoices"};
    // The database is made on first use: an empty file is a new one.
    out.empty_file_is_new = true;
    out.scripts = {"", kVersion1};
    return out;
  }();
  return s;
}

}  // namespace tesk::billingdb
