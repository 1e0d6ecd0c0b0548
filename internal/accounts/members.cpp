// Emisores, members and grants: who the service serves and who may act for
// each emisor.
#include "internal/accounts/accounts.hpp"
#include "internal/accounts/internal.hpp"
#include "internal/base/format.hpp"
#include "internal/base/text.hpp"
#include "internal/ruc/ruc.hpp"

namespace tesk::accounts {

// Probes for the row with a constant select whose value is scanned only so that a missing row
// comes back as ErrNoRows. It takes a Querier, so Grant and RecordCertificate run it inside their
// write while Members runs it straight on the connection.
base::Status emisorExists(const base::Context& ctx, sys::Querier& q, std::string_view ruc) {
  int64_t one = 0;
  auto st = q.QueryRow(ctx, "SELECT 1 FROM emisores WHERE ruc = ?", ruc).Scan(one);
  if (!st) {
    // Only a missing row becomes ErrNoSuchEmisor; any other query or scan failure goes back
    // unchanged, so callers can tell an unknown emisor from a failing database.
    if (base::Is(st.error(), sys::ErrNoRows)) {
      return base::Fail(base::Errorf("%w: %s; the operator adds it with tesk emisor add", ErrNoSuchEmisor, ruc));
    }
    return base::Fail(st.error());
  }
  return base::Ok();
}

base::Result<std::vector<Member>> members(const base::Context& ctx, sys::Querier& q, std::string_view ruc,
                                          std::string_view email) {
  // The email is bound twice: the first placeholder turns the filter off when it is the empty
  // string, the second matches the stored address exactly, so callers pass the normal form.
  // Results come back ordered by address.
  auto rows = q.Query(ctx,
                      "SELECT users.id, email, name, role, granted_at, disabled_at IS NOT NULL\n"
                      "FROM roles JOIN users ON users.id = roles.user_id\n"
                      "WHERE ruc = ? AND (? = '' OR email = ?) ORDER BY email",
                      ruc, email, email);
  if (!rows) return base::Fail(rows.error());
  std::vector<Member> out;
  // Each granted_at text is read back through parseStamp; one stamp that does not parse stops the
  // walk and fails the whole list instead of dropping that member.
  auto st = rows->ForEach([&](sys::Scanner& row) -> base::Status {
    Member m;
    std::string granted_at;
    if (auto s = row.Scan(m.UserID, m.Email, m.Name, m.Role, granted_at, m.Disabled); !s) return s;
    auto at = parseStamp(granted_at);
    if (!at) return base::Fail(at.error());
    m.GrantedAt = *at;
    out.push_back(std::move(m));
    return base::Ok();
  });
  if (!st) return base::Fail(st.error());
  return out;
}

base::Result<Member> memberOf(const base::Context& ctx, sys::Querier& q, std::string_view ruc,
                              std::string_view email) {
  // Reuses the filtered list and returns its first row; an empty list is the only case that
  // becomes ErrNoSuchUser.
  auto found = members(ctx, q, ruc, email);
  if (!found) return base::Fail(found.error());
  if (found->empty()) {
    return base::Fail(base::Errorf("%w: %s has no role on emisor %s", ErrNoSuchUser, email, ruc));
  }
  return std::move(found->front());
}

base::Status keepAnAdmin(const base::Context& ctx, sys::Tx& tx, std::string_view ruc, int64_t user_id) {
  int64_t others = 0, self = 0;
  // Both counts cover only the emisor's enabled admins. Example: the only enabled admin A is
  // changed, giving others 0 and self 1, so it is refused; a view user B gives self 0 and passes;
  // a disabled second admin adds nothing to others.
  auto st = tx.QueryRow(ctx,
                        "SELECT\n"
                        "COUNT(*) FILTER (WHERE user_id <> ?), COUNT(*) FILTER (WHERE user_id = ?)\n"
                        "FROM roles JOIN users ON users.id = roles.user_id\n"
                        "WHERE ruc = ? AND role = 'admin' AND disabled_at IS NULL",
                        user_id, user_id, ruc)
                .Scan(others, self);
  if (!st) return st;
  // Refusing only when self is above zero lets a change to a non-admin, or to a disabled admin, go
  // through even when the emisor has no enabled admin at all.
  if (self > 0 && others == 0) {
    return base::Fail(base::Errorf("%w %s; make someone else admin first", ErrLastAdmin, ruc));
  }
  return base::Ok();
}

// Both refusals happen before any write. The result is true only when a row was inserted; an
// emisor already on record gives false, not an error.
base::Result<bool> DB::AddEmisor(const base::Context& ctx, const Caller& caller, std::string_view ruc) const {
  if (!caller.IsOperator()) {
    return base::Fail(base::Errorf("%w: only Orvalia's operator adds emisores", ErrForbidden));
  }
  if (!ruc::Valid(ruc)) {
    return base::Fail(base::Errorf("RUC %q %w: %s", ruc, ErrInvalid, ruc::Fault(ruc)));
  }
  bool added = false;
  auto st = write(ctx, [&](sys::Tx& tx) -> base::Status {
    // A repeated add inserts nothing, so rows_affected is 0 and the event is skipped: each emisor
    // gets one emisor_added line.
    auto r = tx.Exec(ctx, "INSERT INTO emisores (ruc, added_at) VALUES (?, ?) ON CONFLICT DO NOTHING", ruc, stamp());
    if (!r) return base::Fail(r.error());
    added = r->rows_affected > 0;
    if (!added) return base::Ok();
    return logEvent(ctx, tx, caller, "emisor_added", ruc, "");
  });
  if (!st) return base::Fail(st.error());
  return added;
}

// Reads every emisor and keeps those for which caller.Can(ruc, View) holds; there is no other
// access check, and the read runs on the connection, not in a write.
base::Result<std::vector<Emisor>> DB::Emisores(const base::Context& ctx, const Caller& caller) const {
  auto rows = h_.db().Query(ctx, "SELECT ruc, added_at FROM emisores ORDER BY ruc");
  if (!rows) return base::Fail(rows.error());
  std::vector<Emisor> out;
  auto st = rows->ForEach([&](sys::Scanner& row) -> base::Status {
    Emisor e;
    std::string added_at;
    if (auto s = row.Scan(e.RUC, added_at); !s) return s;
    auto at = parseStamp(added_at);
    if (!at) return base::Fail(at.error());
    e.AddedAt = *at;
    // The filter runs after parseStamp, so a bad stamp on an emisor the caller cannot see still
    // fails the whole read.
    if (caller.Can(e.RUC, View)) out.push_back(std::move(e));
    return base::Ok();
  });
  if (!st) return base::Fail(st.error());
  return out;
}

// Address, role rank and the caller's admin right are checked before the write, so these refusals
// leave no row and no event.
base::Result<Member> DB::Grant(const base::Context& ctx, const Caller& caller, std::string_view email,
                               std::string_view name, std::string_view ruc, std::string_view role) const {
  auto address = normalizeEmail(email);
  if (!address) return base::Fail(address.error());
  if (rank(role) == 0) return base::Fail(base::Errorf("role %q %w", role, ErrInvalid));
  if (auto st = caller.require(ruc, Admin); !st) return base::Fail(st.error());
  const std::string trimmed(base::TrimSpace(name));
  Member granted;
  auto st = write(ctx, [&](sys::Tx& tx) -> base::Status {
    // The emisor check runs first inside the transaction, before the user insert, so an unknown
    // emisor fails with no user row written.
    if (auto s = emisorExists(ctx, tx, ruc); !s) return s;
    const std::string now = stamp();
    // An existing user keeps its row and added_at; the name is overwritten only when the trimmed
    // name is not empty, so an empty name keeps the one on record.
    auto r = tx.Exec(ctx, "INSERT INTO users (email, name, added_at) VALUES (?, ?, ?) ON CONFLICT DO NOTHING",
                     *address, trimmed, now);
    if (!r) return base::Fail(r.error());
    if (!trimmed.empty()) {
      r = tx.Exec(ctx, "UPDATE users SET name = ? WHERE email = ?", trimmed, *address);
      if (!r) return base::Fail(r.error());
    }
    int64_t user_id = 0;
    // The id is read back because the insert above may have done nothing for an existing address.
    if (auto s = tx.QueryRow(ctx, "SELECT id FROM users WHERE email = ?", *address).Scan(user_id); !s) return s;
    // Granting admin can never remove an admin, so only other roles are checked; the operator
    // skips the check.
    if (role != Admin && !caller.IsOperator()) {
      if (auto s = keepAnAdmin(ctx, tx, ruc, user_id); !s) return s;
    }
    // The upsert keeps one role per person per emisor: a second grant replaces the role and
    // refreshes granted_at.
    r = tx.Exec(ctx,
                "INSERT INTO roles (user_id, ruc, role, granted_at) VALUES (?, ?, ?, ?) "
                "ON CONFLICT (user_id, ruc) DO UPDATE SET role = excluded.role, granted_at = excluded.granted_at",
                user_id, ruc, role, now);
    if (!r) return base::Fail(r.error());
    if (auto s = logEvent(ctx, tx, caller, "role_granted", ruc, *address + " " + std::string(role)); !s) return s;
    // Read back inside the same transaction, so the returned member shows what was just written,
    // including a disabled flag set earlier.
    auto m = memberOf(ctx, tx, ruc, *address);
    if (!m) return base::Fail(m.error());
    granted = std::move(*m);
    return base::Ok();
  });
  if (!st) return base::Fail(st.error());
  return granted;
}

// A person may drop their own role; any other address needs admin on the emisor. The comparison
// uses the normal form against caller.Email as given.
base::Status DB::Revoke(const base::Context& ctx, const Caller& caller, std::string_view email,
                        std::string_view ruc) const {
  auto address = normalizeEmail(email);
  if (!address) return base::Fail(address.error());
  if (*address != caller.Email) {
    if (auto st = caller.require(ruc, Admin); !st) return st;
  }
  return write(ctx, [&](sys::Tx& tx) -> base::Status {
    int64_t user_id = 0;
    // The join fails both for an unknown address and for a known person with no role on this
    // emisor; both become ErrNoSuchUser.
    auto s = tx.QueryRow(ctx, "SELECT users.id FROM users JOIN roles ON roles.user_id = users.id WHERE email = ? AND ruc = ?",
                         *address, ruc)
                 .Scan(user_id);
    if (!s) {
      if (base::Is(s.error(), sys::ErrNoRows)) {
        return base::Fail(base::Errorf("%w: %s has no role on emisor %s", ErrNoSuchUser, *address, ruc));
      }
      return s;
    }
    // Checked for every role, since keepAnAdmin only refuses when the user is itself an enabled
    // admin.
    if (!caller.IsOperator()) {
      if (auto k = keepAnAdmin(ctx, tx, ruc, user_id); !k) return k;
    }
    // Only the role goes; the users row stays.
    auto r = tx.Exec(ctx, "DELETE FROM roles WHERE user_id = ? AND ruc = ?", user_id, ruc);
    if (!r) return base::Fail(r.error());
    return logEvent(ctx, tx, caller, "role_revoked", ruc, *address);
  });
}

base::Result<std::vector<Member>> DB::Members(const base::Context& ctx, const Caller& caller,
                                              std::string_view ruc) const {
  // The admin check comes before the existence check, so a caller without admin on an unknown
  // emisor gets ErrForbidden, not ErrNoSuchEmisor. The empty email lists every member.
  if (auto st = caller.require(ruc, Admin); !st) return base::Fail(st.error());
  if (auto st = emisorExists(ctx, h_.db(), ruc); !st) return base::Fail(st.error());
  return members(ctx, h_.db(), ruc, "");
}

base::Status DB::DisableUser(const base::Context& ctx, const Caller& caller, std::string_view email) const {
  if (!caller.IsOperator()) {
    return base::Fail(base::Errorf("%w: only Orvalia's operator disables users", ErrForbidden));
  }
  auto address = normalizeEmail(email);
  if (!address) return base::Fail(address.error());
  return write(ctx, [&](sys::Tx& tx) -> base::Status {
    // COALESCE keeps the first disable time; the row still counts as affected on a repeat, so only
    // an unknown address gives zero, and each call logs a line.
    auto r = tx.Exec(ctx, "UPDATE users SET disabled_at = COALESCE(disabled_at, ?) WHERE email = ?", stamp(),
                     *address);
    if (!r) return base::Fail(r.error());
    if (r->rows_affected == 0) return base::Fail(base::Errorf("%w: %s", ErrNoSuchUser, *address));
    return logEvent(ctx, tx, caller, "user_disabled", "", *address);
  });
}

base::Status DB::RecordCertificate(const base::Context& ctx, const Caller& caller, std::string_view ruc,
                                   std::string_view serial, std::string_view replaced) const {
  if (auto st = caller.require(ruc, Admin); !st) return st;
  // The detail text is built before the write; the method only logs a line and checks the emisor
  // inside the transaction.
  std::string detail = "serial " + std::string(serial);
  if (!replaced.empty()) detail += " replacing serial " + std::string(replaced);
  return write(ctx, [&](sys::Tx& tx) -> base::Status {
    if (auto s = emisorExists(ctx, tx, ruc); !s) return s;
    return logEvent(ctx, tx, caller, "certificate_installed", ruc, detail);
  });
}

base::Result<std::vector<Event>> DB::EventsByAction(const base::Context& ctx, const Caller& caller,
                                                    std::string_view action) const {
  if (!caller.IsOperator()) {
    return base::Fail(base::Errorf("%w: only Orvalia's operator reads the audit log", ErrForbidden));
  }
  // COALESCE turns the NULL ruc of user-level events into an empty Event.RUC; ordering by id
  // returns events in insertion order.
  auto rows = h_.db().Query(ctx, "SELECT at, actor, action, COALESCE(ruc, ''), detail FROM events WHERE action = ? ORDER BY id",
                         action);
  if (!rows) return base::Fail(rows.error());
  std::vector<Event> out;
  auto st = rows->ForEach([&](sys::Scanner& row) -> base::Status {
    Event e;
    std::string at;
    if (auto s = row.Scan(at, e.Actor, e.Action, e.RUC, e.Detail); !s) return s;
    auto parsed = parseStamp(at);
    if (!parsed) return base::Fail(parsed.error());
    e.At = *parsed;
    out.push_back(std::move(e));
    return base::Ok();
  });
  if (!st) return base::Fail(st.error());
  return out;
}

}  // namespace tesk::accounts
