/*
 * Keeps the accounts database's schema as one SQL script per version and hands the list to the
 * migrator as a sys::Schema. schemaScripts() puts an empty entry at index 0, so entry v is the
 * script that takes a file from version v-1 to v, and the last index matches SchemaVersion.
 * schema() wraps that list with the tables version 1 creates, the master identity and the
 * migration settings. Versions 2 and 3 rebuild tokens while logins.token_id refers to it, so the
 * scripts run with foreign keys off.
 */
#include "internal/accounts/schema.hpp"

namespace tesk::accounts {

namespace {

// The first layout, with six tables. Each user holds at most one role per emisor because roles is
// keyed by (user_id, ruc), and the CHECK allows only view, issue and admin. A token is found by
// the unique hash of its secret, never by the secret itself. Times are stored as TEXT stamps, so
// NULL in disabled_at, revoked_at or confirmed_at means the thing has not happened.
constexpr std::string_view kVersion1 = R"sql(
CREATE TABLE emisores (
  ruc TEXT PRIMARY KEY,
  added_at TEXT NOT NULL
);
CREATE TABLE users (
  id INTEGER PRIMARY KEY,
  email TEXT NOT NULL UNIQUE,
  name TEXT NOT NULL,
  added_at TEXT NOT NULL,
  disabled_at TEXT
);
CREATE TABLE roles (
  user_id INTEGER NOT NULL REFERENCES users(id),
  ruc TEXT NOT NULL REFERENCES emisores(ruc),
  role TEXT NOT NULL CHECK (role IN ('view', 'issue', 'admin')),
  granted_at TEXT NOT NULL,
  PRIMARY KEY (user_id, ruc)
);
CREATE TABLE tokens (
  id INTEGER PRIMARY KEY,
  user_id INTEGER NOT NULL REFERENCES users(id),
  secret_hash TEXT NOT NULL UNIQUE,
  kind TEXT NOT NULL CHECK (kind IN ('portal', 'cli', 'agent')),
  name TEXT NOT NULL,
  ruc TEXT REFERENCES emisores(ruc),
  max_role TEXT,
  created_at TEXT NOT NULL,
  expires_at TEXT NOT NULL,
  last_used_at TEXT,
  revoked_at TEXT
);
CREATE INDEX tokens_by_user ON tokens (user_id);
CREATE TABLE logins (
  id INTEGER PRIMARY KEY,
  email TEXT NOT NULL,
  user_id INTEGER REFERENCES users(id),
  client TEXT NOT NULL CHECK (client IN ('portal', 'cli')),
  device TEXT NOT NULL,
  link_hash TEXT NOT NULL UNIQUE,
  poll_hash TEXT UNIQUE,
  user_code TEXT,
  started_at TEXT NOT NULL,
  expires_at TEXT NOT NULL,
  confirmed_at TEXT,
  token_id INTEGER REFERENCES tokens(id)
);
CREATE INDEX logins_by_email ON logins (email, started_at);
CREATE TABLE events (
  id INTEGER PRIMARY KEY,
  at TEXT NOT NULL,
  actor TEXT NOT NULL,
  action TEXT NOT NULL,
  ruc TEXT,
  detail TEXT NOT NULL
);
)sql";

// Agent tokens may live for ever: expires_at loses NOT NULL. The table is
// rebuilt the way SQLite changes a table (new table, copy, drop, rename,
// index again), which is why the migration runs with foreign keys off:
// logins refers to tokens throughout.
constexpr std::string_view kVersion2 = R"sql(
CREATE TABLE tokens_v2 (
  id INTEGER PRIMARY KEY,
  user_id INTEGER NOT NULL REFERENCES users(id),
  secret_hash TEXT NOT NULL UNIQUE,
  kind TEXT NOT NULL CHECK (kind IN ('portal', 'cli', 'agent')),
  name TEXT NOT NULL,
  ruc TEXT REFERENCES emisores(ruc),
  max_role TEXT,
  created_at TEXT NOT NULL,
  expires_at TEXT,
  last_used_at TEXT,
  revoked_at TEXT,
  CHECK (expires_at IS NOT NULL OR kind = 'agent')
);
INSERT INTO tokens_v2 (id, user_id, secret_hash, kind, name, ruc, max_role, created_at, expires_at, last_used_at,
                       revoked_at)
  SELECT id, user_id, secret_hash, kind, name, ruc, max_role, created_at, expires_at, last_used_at, revoked_at
  FROM tokens;
DROP TABLE tokens;
ALTER TABLE tokens_v2 RENAME TO tokens;
CREATE INDEX tokens_by_user ON tokens (user_id);
)sql";

// Agent tokens work in one DGI environment; those made before it existed
// worked in Testing.
constexpr std::string_view kVersion3 = R"sql(
CREATE TABLE tokens_v3 (
  id INTEGER PRIMARY KEY,
  user_id INTEGER NOT NULL REFERENCES users(id),
  secret_hash TEXT NOT NULL UNIQUE,
  kind TEXT NOT NULL CHECK (kind IN ('portal', 'cli', 'agent')),
  name TEXT NOT NULL,
  ruc TEXT REFERENCES emisores(ruc),
  max_role TEXT,
  environment TEXT CHECK (environment IN ('testing', 'production')),
  created_at TEXT NOT NULL,
  expires_at TEXT,
  last_used_at TEXT,
  revoked_at TEXT,
  CHECK (expires_at IS NOT NULL OR kind = 'agent'),
  CHECK ((environment IS NOT NULL) = (kind = 'agent'))
);
INSERT INTO tokens_v3 (id, user_id, secret_hash, kind, name, ruc, max_role, environment, created_at, expires_at,
                       last_used_at, revoked_at)
  SELECT id, user_id, secret_hash, kind, name, ruc, max_role,
         CASE WHEN kind = 'agent' THEN 'testing' ELSE NULL END,
         created_at, expires_at, last_used_at, revoked_at
  FROM tokens;
DROP TABLE tokens;
ALTER TABLE tokens_v3 RENAME TO tokens;
CREATE INDEX tokens_by_user ON tokens (user_id);
)sql";

// Signups of new businesses; a login may confirm one.
constexpr std::string_view kVersion4 = R"sql(
CREATE TABLE signups (
  id INTEGER PRIMARY KEY,
  ruc TEXT NOT NULL,
  email TEXT NOT NULL,
  name TEXT NOT NULL,
  electronic INTEGER,
  started_at TEXT NOT NULL,
  expires_at TEXT NOT NULL,
  confirmed_at TEXT,
  closed_at TEXT,
  closed_by TEXT,
  outcome TEXT CHECK (outcome IN ('done', 'discarded')),
  note TEXT
);
CREATE INDEX signups_by_ruc ON signups (ruc);
ALTER TABLE logins ADD COLUMN signup_id INTEGER REFERENCES signups(id);
)sql";

}  // namespace

// Built once, on the first call, as a function-local static. It holds entries 0 to 4, the last
// equal to SchemaVersion. A new version goes at the end; earlier entries keep their index and
// text.
const std::vector<std::string_view>& schemaScripts() {
  // Index 0 stays empty because no script brings a file to version 0. Each later index is the
  // version its script produces.
  static const std::vector<std::string_view> scripts = {"", kVersion1, kVersion2, kVersion3, kVersion4};
  return scripts;
}

// testing.hpp's MakeAtVersion takes this Schema and cuts scripts down to make a file at an older
// version, so scripts must stay ordered by version.
const sys::Schema& schema() {
  // empty_file_is_new is false, which the header explains: only Create treats an empty file as
  // new. foreign_keys_off lets the tokens rebuilds of versions 2 and 3 drop and rename a table
  // that logins still refers to.
  static const sys::Schema s = {
      .name = "accounts database",
      .application_id = sys::MasterID,
      .version1_tables = {"emisores", "users", "roles", "tokens", "logins", "events"},
      .empty_file_is_new = false,
      .scripts = schemaScripts(),
      .foreign_keys_off = true,
  };
  // Each call returns the same static object, so callers share one Schema and must copy it before
  // changing it, as MakeAtVersion does.
  return s;
}

}  // namespace tesk::accounts
