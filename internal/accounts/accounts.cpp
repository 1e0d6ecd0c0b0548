/*
 * Holds the role ranking and the Caller checks, the stamp and address forms the operations store,
 * and the opening and creating of the master database file. Open first looks for the file, then
 * refuses a path with ? or #, then migrates it. Create refuses such a path before making anything,
 * makes an empty owner-only file and migrates it, and removes the file if that fails. Both put the
 * connection in a shared handle with the given clock, or the system clock when none is given. The
 * dry-run twin shares that handle, and every audit line is stamped through the handle's clock.
 */
#include "internal/accounts/accounts.hpp"

#include <chrono>

#include "internal/accounts/internal.hpp"
#include "internal/accounts/schema.hpp"
#include "internal/base/format.hpp"
#include "internal/base/text.hpp"
#include "internal/notify/mail.hpp"
#include "internal/sys/files.hpp"

namespace tesk::accounts {

// ---- roles and callers ----

int rank(std::string_view role) {
  // The ranks let Can compare roles by number: issue (2) meets a need of view (1) but not admin
  // (3).
  if (role == View) return 1;
  if (role == Issue) return 2;
  if (role == Admin) return 3;
  return 0;
}

base::Result<Role> ParseRole(std::string_view text) {
  // rank is the whole check: only the three exact lower-case texts rank above 0, so "Admin", "" or
  // " view" is refused.
  if (rank(text) == 0) return base::Fail(base::Errorf("role %q %w: use view, issue or admin", text, ErrInvalid));
  return Role(text);
}

Caller Caller::Person(int64_t user_id, std::string email, std::map<std::string, accounts::Role, std::less<>> roles) {
  Caller c;
  c.UserID = user_id;
  c.Email = std::move(email);
  c.roles_ = std::move(roles);
  return c;
}

Caller Operator(std::string name) {
  Caller c;
  c.operator_ = std::move(name);
  return c;
}

std::string Caller::Actor() const { return IsOperator() ? "operator:" + operator_ : Email; }

Role Caller::Role(std::string_view ruc) const {
  // An operator counts as admin on every RUC, including one that is not on record.
  if (IsOperator()) return std::string(Admin);
  auto it = roles_.find(ruc);
  // A RUC missing from roles_ gives the empty role, which ranks 0 and meets no need from view up.
  return it == roles_.end() ? std::string() : it->second;
}

bool Caller::Can(std::string_view ruc, std::string_view need) const { return rank(Role(ruc)) >= rank(need); }

base::Status Caller::require(std::string_view ruc, std::string_view need) const {
  if (Can(ruc, need)) return base::Ok();
  return base::Fail(base::Errorf("%w: needs %s on emisor %s", ErrForbidden, need, ruc));
}

// ---- stamps and addresses ----

std::string format(base::Time t) {
  // Floors to whole seconds before formatting, so 12:34:56.999 is written as 12:34:56 and never
  // rounded up; offset 0 writes UTC with Z.
  return base::FormatRFC3339(std::chrono::floor<std::chrono::seconds>(t), 0);
}

std::optional<std::string> nullStamp(base::Time t) {
  // The zero time stands for an unset stamp and is stored as NULL, not as a text.
  if (t == base::Time{}) return std::nullopt;
  return format(t);
}

base::Result<base::Time> parseStamp(std::string_view s) {
  auto parsed = base::ParseRFC3339(s);
  if (!parsed) return base::Fail(parsed.error());
  // Only the parsed instant is kept; the offset the text carried is not.
  return parsed->instant;
}

base::Result<std::string> normalizeEmail(std::string_view email) {
  // Trimmed and lowered before any check, so the refusal quotes the lowered text and an accepted
  // address is stored in one case.
  std::string text = base::ToLower(base::TrimSpace(email));
  auto refuse = [&] { return base::Fail(base::Errorf("email %q %w", text, ErrInvalid)); };
  auto parsed = notify::parseAddress(text);
  // The parser must give back exactly the whole text, so a display name, angle brackets, a
  // trailing comment or a list gives a different Addr and is refused.
  if (!parsed || parsed->Addr != text) return refuse();
  const size_t at = text.rfind('@');
  // The part after the last @ must hold a dot, so "a@localhost" is refused even though it parses.
  if (at == std::string::npos || text.find('.', at) == std::string::npos) return refuse();
  return text;
}

// ---- opening ----

namespace {

base::Status refuseURIMarks(const std::string& path) {
  // Any ? or # anywhere in the path is refused, whatever the file holds.
  if (path.find_first_of("?#") != std::string::npos) {
    return base::Fail(base::Errorf("accounts path %q must not contain ? or #", path));
  }
  return base::Ok();
}

// One connection: foreign keys on, temporary storage in memory, WAL,
// synchronous FULL, a 10-second busy timeout.
const sys::DatabaseOptions kOptions = {.foreign_keys = true, .temp_store_memory = true};

// An empty clock falls back to the system clock, cut to nanoseconds to match base::Time.
Clock orSystem(Clock clock) {
  if (clock) return clock;
  return [] { return std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now()); };
}

}  // namespace

base::Result<DB> Open(const std::string& path, Clock clock) {
  // Existence is checked before the ? and # check, so a missing path gives ErrNotFound even when
  // its name holds such a mark.
  auto there = sys::DatabaseThere(path);
  if (!there) return base::Fail(there.error());
  if (!*there) return base::Fail(base::Errorf("%w: %s", ErrNotFound, path));
  if (auto st = refuseURIMarks(path); !st) return base::Fail(st.error());
  auto db = sys::OpenMigrated(path, schema(), kOptions);
  if (!db) return base::Fail(db.error());
  // The connection moves into a shared Database so that DryRun's twin can use the same one.
  return DB(sys::Handle(std::make_shared<sys::Database>(std::move(*db))), orSystem(std::move(clock)));
}

base::Result<DB> Create(const std::string& path, Clock clock) {
  // Refused before the file is made, so that a refused name leaves nothing.
  if (auto st = refuseURIMarks(path); !st) return base::Fail(st.error());
  // Owner read and write only: the file holds who may act for each emisor.
  if (auto st = sys::CreateEmpty(path, 0600); !st) {
    // Whatever is at the path, a file or a directory, gives ErrExists and is left as it was.
    if (base::Is(st.error(), sys::ErrExist)) return base::Fail(base::Errorf("%w: %s", ErrExists, path));
    return base::Fail(st.error());
  }
  // The file is this call's own: its emptiness is a new database's.
  auto db = sys::Database::Open(path, kOptions);
  // A failed open is turned into the same failed status as a failed migration, so one cleanup
  // serves both.
  base::Status migrated = db ? sys::Migrate(*db, schema()) : base::Fail(db.error());
  if (!migrated) {
    // Closed before removal so the connection no longer holds the file.
    if (db) (void)db->Close();
    // Leave nothing that neither Create nor Open would take, and nothing
    // of another's that refused the opening.
    sys::RemoveDatabase(path, db.has_value());
    return base::Fail(migrated.error());
  }
  return DB(sys::Handle(std::make_shared<sys::Database>(std::move(*db))), orSystem(std::move(clock)));
}

// ---- the handle ----

base::Status DB::Close() { return h_.Close(); }

// The twin reuses the same connection and the same clock; only its handle is marked dry-run.
DB DB::DryRun() const { return DB(h_.DryRun(), now_); }

base::Status DB::write(const base::Context& ctx, const sys::TxFn& fn) const { return h_.Write(ctx, fn); }

// Every stamp comes from the handle's clock, so a handle made with a fixed clock writes fixed
// stamps.
std::string DB::stamp() const { return format(now_()); }

base::Status DB::logEvent(const base::Context& ctx, sys::Tx& tx, const Caller& caller, std::string_view action,
                          std::string_view ruc, std::string_view detail) const {
  std::optional<std::string_view> stored_ruc;
  // An empty RUC is bound as NULL, not as empty text, so audit lines with no emisor hold NULL
  // there.
  if (!ruc.empty()) stored_ruc = ruc;
  auto r = tx.Exec(ctx, "INSERT INTO events (at, actor, action, ruc, detail) VALUES (?, ?, ?, ?, ?)", stamp(),
                   caller.Actor(), action, stored_ruc, detail);
  if (!r) return base::Fail(r.error());
  return base::Ok();
}

}  // namespace tesk::accounts
