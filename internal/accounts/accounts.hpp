// The master database: the service's own SQLite file of the emisores it
// serves, the people with a role on them, their tokens and logins, the
// signups of new businesses and the audit log of every change. This header
// has the handle, how the file is created and opened (and migrated), who
// acts (Caller) and what a person may do on an emisor (Role), the named
// errors, and the operations on emisores, members and grants. Every change
// is one immediate transaction with its audit lines; the dry-run twin runs
// the same change and rolls it back. A DB holds one connection and is used
// from one thread at a time.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/accounts/signups.hpp"
#include "internal/accounts/tokens.hpp"
#include "internal/base/context.hpp"
#include "internal/base/error.hpp"
#include "internal/base/time.hpp"
#include "internal/sys/sqlite.hpp"

namespace tesk::accounts {

inline constexpr base::Sentinel ErrNotFound{"no accounts database at this path"};
inline constexpr base::Sentinel ErrExists{"an accounts database already exists at this path"};
inline constexpr base::Sentinel ErrInvalid{"invalid"};
inline constexpr base::Sentinel ErrNoSuchEmisor{"no such emisor"};
inline constexpr base::Sentinel ErrNoSuchUser{"no such user"};
inline constexpr base::Sentinel ErrNoSuchToken{"no such token"};
inline constexpr base::Sentinel ErrForbidden{"not allowed"};
inline constexpr base::Sentinel ErrLastAdmin{"would leave the emisor without an admin"};
// The API server's login flow gives it; no operation here does.
inline constexpr base::Sentinel ErrNoSuchLogin{"the login is unknown, expired or used"};
inline constexpr base::Sentinel ErrNoSuchSignup{"no such signup"};
inline constexpr base::Sentinel ErrSignupClosed{"the signup is closed already"};

// What a person may do on an emisor: "view", "issue" or "admin", ranked in
// that order. Any other text is no role (rank 0).
using Role = std::string;

inline constexpr std::string_view View = "view";
inline constexpr std::string_view Issue = "issue";
inline constexpr std::string_view Admin = "admin";

// view 1, issue 2, admin 3, anything else 0.
int rank(std::string_view role);

// `text` itself when it is exactly "view", "issue" or "admin" (case
// counts); otherwise ErrInvalid in "role %q %w: use view, issue or admin".
base::Result<Role> ParseRole(std::string_view text);

// Who acts: an operator of the service (made by Operator), or a person
// (made by the API server when it authenticates a request, or by Person).
// Passed by value to every operation.
class Caller {
 public:
  int64_t UserID = 0;       // the user's id; 0 for an operator
  std::string Email;        // the user's normalised e-mail; empty for an operator
  int64_t TokenID = 0;      // the token the request came with
  std::string TokenKind;    // "portal", "cli" or "agent"
  std::string Environment;  // the DGI environment of an agent token

  // A person with `roles` (RUC to role); its other fields are set by hand.
  static Caller Person(int64_t user_id, std::string email, std::map<std::string, accounts::Role, std::less<>> roles);

  bool IsOperator() const { return !operator_.empty(); }
  // "operator:" and the name for an operator, else Email: the actor of
  // every audit line.
  std::string Actor() const;
  // "admin" for an operator, else the caller's role on `ruc` ("" for none).
  accounts::Role Role(std::string_view ruc) const;
  // Whether the caller's role on `ruc` ranks at least as `need`.
  bool Can(std::string_view ruc, std::string_view need) const;
  // Nothing when Can holds, else ErrForbidden in "%w: needs %s on emisor %s".
  base::Status require(std::string_view ruc, std::string_view need) const;

 private:
  friend Caller Operator(std::string name);
  std::string operator_;
  std::map<std::string, accounts::Role, std::less<>> roles_;
};

// The operator called `name`: every other field empty, no roles. An empty
// name makes no operator.
Caller Operator(std::string name);

// An emisor on record.
struct Emisor {
  std::string RUC;
  base::Time AddedAt;
};

// A person with a role on an emisor.
struct Member {
  int64_t UserID = 0;
  std::string Email;
  std::string Name;
  accounts::Role Role;
  base::Time GrantedAt;
  bool Disabled = false;  // the user's disabled_at is set
};

// One audit line.
struct Event {
  base::Time At;
  std::string Actor;
  std::string Action;
  std::string RUC;  // empty when none
  std::string Detail;
};

// A token just made and its secret, which exists nowhere else.
struct MadeToken {
  Token Made;
  std::string Secret;
};

// The clock a handle stamps its writes with.
using Clock = std::function<base::Time()>;

// The handle of the open master database. Move-only; the handle Open or
// Create gave closes the connection (Close, or its destructor); the
// dry-run twin shares it, must not outlive it and is not closed by itself.
class DB {
 public:
  DB(DB&&) noexcept = default;
  DB& operator=(DB&&) noexcept = default;
  DB(const DB&) = delete;
  DB& operator=(const DB&) = delete;

  // Closes the connection (the twin's too). Does nothing on a twin.
  base::Status Close();

  // The twin over the same connection and clock whose writes run and are
  // rolled back.
  DB DryRun() const;
  bool IsDryRun() const { return h_.dry_run(); }

  // ---- emisores, members and grants ----
  // Each checks the caller and its arguments before any statement; a change
  // is one write with its audit line. Refusals wrap the named errors above.

  // Records emisor `ruc` (the operator only; a RUC with a right check
  // digit). Gives whether it was added: false, and no audit line, when it
  // was on record already. On the twin, whether it would be added.
  base::Result<bool> AddEmisor(const base::Context& ctx, const Caller& caller, std::string_view ruc) const;
  // The emisores on record on which the caller has a role (the operator:
  // all), by RUC.
  base::Result<std::vector<Emisor>> Emisores(const base::Context& ctx, const Caller& caller) const;
  // Gives the person with `email` `role` on emisor `ruc` (an admin of it
  // only), adding the person when new and replacing a role it had there; a
  // name given replaces the one on record. A person other than the operator
  // cannot take the last enabled admin away (ErrLastAdmin). The member as
  // stored after the grant.
  base::Result<Member> Grant(const base::Context& ctx, const Caller& caller, std::string_view email,
                             std::string_view name, std::string_view ruc, std::string_view role) const;
  // Takes the role of the person with `email` on `ruc` away (that person, or
  // an admin of the emisor); the person and its tokens stay.
  base::Status Revoke(const base::Context& ctx, const Caller& caller, std::string_view email,
                      std::string_view ruc) const;
  // Everyone with a role on `ruc` (an admin of it only), disabled people
  // included, by e-mail.
  base::Result<std::vector<Member>> Members(const base::Context& ctx, const Caller& caller,
                                            std::string_view ruc) const;
  // Disables the person with `email` on every emisor (the operator only); a
  // person disabled before keeps the first time and gets another line.
  base::Status DisableUser(const base::Context& ctx, const Caller& caller, std::string_view email) const;
  // Records the installation of a certificate with `serial` on `ruc`,
  // replacing `replaced` (empty for a first one), in the audit log only.
  base::Status RecordCertificate(const base::Context& ctx, const Caller& caller, std::string_view ruc,
                                 std::string_view serial, std::string_view replaced) const;
  // Every audit line of `action` in the order written (the operator only).
  base::Result<std::vector<Event>> EventsByAction(const base::Context& ctx, const Caller& caller,
                                                  std::string_view action) const;

  // ---- tokens ----

  // Makes an agent token for the enabled person with `email`: the operator
  // for anyone, a person only for itself and not through an agent token
  // (ErrForbidden). The name is trimmed and must hold 1 to 100 bytes; the
  // role, when given, is one of the three; the environment "testing" or
  // "production"; an expiry, when given, later than now and not later than
  // lastExpiry (each ErrInvalid). These checks come before any statement.
  // With a RUC the person must have a role on it (ErrNoSuchEmisor). Gives
  // the token as stored and its secret, which is stored only as its hash;
  // on the twin, the token and a secret that works nowhere.
  base::Result<MadeToken> CreateAgentToken(const base::Context& ctx, const Caller& caller, std::string_view email,
                                           const AgentToken& request) const;
  // Every token of the person with `email` (every token when empty), of
  // every kind, revoked and expired ones too, newest first. Only the
  // operator chooses: a person gets its own tokens whatever `email` says.
  base::Result<std::vector<Token>> Tokens(const base::Context& ctx, const Caller& caller,
                                          std::string_view email) const;
  // Revokes token `id` (the operator any, a person its own); a token
  // revoked already stays as it is, without an audit line. A token that
  // does not exist, or is another person's, is ErrNoSuchToken.
  base::Status RevokeToken(const base::Context& ctx, const Caller& caller, int64_t id) const;

  // ---- signups (the operator only: ErrForbidden for anyone else) ----

  // Every signup by id, or (without `all`) only those pending or in
  // progress now.
  base::Result<std::vector<Signup>> Signups(const base::Context& ctx, const Caller& caller, bool all) const;
  // Closes signup `id` as "done" (a confirmed one only) or "discarded"
  // (which takes every role on a confirmed signup's emisor away), with
  // `note` trimmed. A closed signup is ErrSignupClosed, an unknown id
  // ErrNoSuchSignup. Gives the signup as closed.
  base::Result<Signup> CloseSignup(const base::Context& ctx, const Caller& caller, int64_t id,
                                   std::string_view outcome, std::string_view note) const;
  // Deletes every signup never confirmed that started before `before` and
  // is past its deadline, with its logins and its start and discard audit
  // lines, and adds one audit line when any went. On the twin, what would go.
  base::Result<PurgedSignups> PurgeUnconfirmedSignups(const base::Context& ctx, const Caller& caller,
                                                      base::Time before) const;

 private:
  friend struct DBAccess;  // the package's tests reach write and the connection
  friend base::Result<DB> Open(const std::string& path, Clock clock);
  friend base::Result<DB> Create(const std::string& path, Clock clock);

  DB(sys::Handle h, Clock clock) : h_(std::move(h)), now_(std::move(clock)) {}

  // Runs fn as one immediate write transaction: rolled back when fn fails,
  // and on the twin whatever fn gives; committed otherwise. Every statement
  // of fn goes through the transaction.
  base::Status write(const base::Context& ctx, const sys::TxFn& fn) const;
  // Adds one audit line inside `tx`: the stamp of now, the caller's actor,
  // `action`, `ruc` (NULL when empty) and `detail`.
  base::Status logEvent(const base::Context& ctx, sys::Tx& tx, const Caller& caller, std::string_view action,
                        std::string_view ruc, std::string_view detail) const;
  // The clock's now in the stamp form.
  std::string stamp() const;
  // Makes a secret and stores a token of `kind` with its hash inside `tx`;
  // gives the new id and the secret.
  base::Result<std::pair<int64_t, std::string>> insertToken(const base::Context& ctx, sys::Tx& tx, int64_t user_id,
                                                            std::string_view kind, std::string_view name,
                                                            std::string_view ruc, std::string_view max_role,
                                                            std::string_view environment,
                                                            base::Seconds expires) const;

  sys::Handle h_;
  Clock now_;
};

// Makes a new master database at `path`, owner-only (0600), migrated to the
// latest version. Anything at the path: ErrExists in "%w: %s" with the
// path, and it is left as it was. A path holding "?" or "#" is refused
// before anything is made; a file made here whose opening fails is removed.
// `clock` (the system clock when empty) stamps the handle's writes.
base::Result<DB> Create(const std::string& path, Clock clock = nullptr);

// Opens the existing master database at `path`, migrating it to the latest
// version. A missing path: ErrNotFound in "%w: %s"; nothing is created.
// Refused, and left byte for byte as it was: a path holding "?" or "#"
// ("accounts path %q must not contain ? or #"), a file of another kind or
// an empty one ("<path> is not a tesk accounts database"), a file newer
// than this program.
base::Result<DB> Open(const std::string& path, Clock clock = nullptr);

}  // namespace tesk::accounts
