// Agent tokens: made by a person for its programs (or by the operator for
// anyone), listed without secrets, revoked for good.
#include <openssl/err.h>
#include <openssl/rand.h>

#include "internal/accounts/accounts.hpp"
#include "internal/accounts/internal.hpp"
#include "internal/base/base64.hpp"
#include "internal/base/format.hpp"
#include "internal/base/text.hpp"
#include "internal/dgienv/dgienv.hpp"
#include "internal/notify/aws.hpp"

namespace tesk::accounts {

namespace {

// Thirty-two bytes from OpenSSL's random source make up each secret, before the prefix and base32
// encoding.
constexpr size_t kSecretBytes = 32;
// Measured with size(), so a name of 51 two-byte characters (102 bytes) is already refused.
constexpr size_t kMaxTokenName = 100;  // bytes of UTF-8, not characters

// The stamp of an instant to the second; NULL for the zero instant.
std::optional<std::string> nullStampSeconds(base::Seconds t) {
  // The zero instant binds as NULL, which since version 2 the tokens table allows only for agent
  // tokens.
  if (t == base::Seconds{}) return std::nullopt;
  return base::FormatRFC3339Seconds(t);
}

}  // namespace

// Returns the secret text once, to be shown to its owner; only Hash is meant to be stored.
base::Result<Secret> newSecret(std::string_view prefix) {
  unsigned char raw[kSecretBytes];
  if (RAND_bytes(raw, sizeof raw) != 1) {
    // Clears OpenSSL's error queue so this failure is not reported again by a later OpenSSL call.
    ERR_clear_error();
    return base::Fail(base::Error("the system's random source failed"));
  }
  Secret s;
  s.Text = std::string(prefix) + base::EncodeBase32(std::string_view(reinterpret_cast<const char*>(raw), sizeof raw), /*lower=*/true);
  // Wipes the raw bytes from the stack once they are encoded.
  OPENSSL_cleanse(raw, sizeof raw);
  s.Hash = hashSecret(s.Text);
  return s;
}

// The hash covers the whole text, prefix included, so a lookup must hash exactly what the user
// presents.
std::string hashSecret(std::string_view secret) { return notify::sha256Hex(secret); }

// A disabled user reads as missing (ErrNoSuchUser). Any other query error passes through
// unchanged.
base::Result<int64_t> enabledUser(const base::Context& ctx, sys::Querier& q, std::string_view email) {
  int64_t id = 0;
  auto st = q.QueryRow(ctx, "SELECT id FROM users WHERE email = ? AND disabled_at IS NULL", email).Scan(id);
  if (!st) {
    if (base::Is(st.error(), sys::ErrNoRows)) return base::Fail(base::Errorf("%w: %s", ErrNoSuchUser, email));
    return base::Fail(st.error());
  }
  return id;
}

// Joins users to give each token its owner's email and lists the newest first. NULL ruc, role and
// environment come back as empty strings, and Revoked is true when revoked_at is set.
base::Result<std::vector<Token>> queryTokens(const base::Context& ctx, sys::Querier& q, std::string_view condition,
                                             std::span<const sys::SqlArg> args) {
  const std::string sql =
      "SELECT tokens.id, users.email, kind, tokens.name, COALESCE(ruc, ''), COALESCE(max_role, ''),\n"
      "COALESCE(environment, ''), created_at, expires_at, last_used_at, revoked_at IS NOT NULL\n"
      "FROM tokens JOIN users ON users.id = tokens.user_id " +
      std::string(condition) + " ORDER BY tokens.id DESC";
  auto rows = q.QueryArgs(ctx, sql, args);
  if (!rows) return base::Fail(rows.error());
  std::vector<Token> out;
  auto st = rows->ForEach([&](sys::Scanner& row) -> base::Status {
    Token t;
    std::string created_at;
    std::optional<std::string> expires_at, last_used_at;
    if (auto s = row.Scan(t.ID, t.Email, t.Kind, t.Name, t.RUC, t.MaxRole, t.Environment, created_at, expires_at,
                          last_used_at, t.Revoked);
        !s) {
      return s;
    }
    auto created = parseStamp(created_at);
    if (!created) return base::Fail(created.error());
    t.CreatedAt = *created;
    // A NULL expires_at leaves ExpiresAt at zero, meaning the token never expires.
    if (expires_at) {
      // Read to the second: an agent token may expire as late as 9999.
      auto expires = base::ParseRFC3339Seconds(*expires_at);
      if (!expires) return base::Fail(expires.error());
      t.ExpiresAt = *expires;
    }
    if (last_used_at) {
      auto used = parseStamp(*last_used_at);
      if (!used) return base::Fail(used.error());
      t.LastUsedAt = *used;
    }
    out.push_back(std::move(t));
    return base::Ok();
  });
  if (!st) return base::Fail(st.error());
  return out;
}

// A missing id becomes ErrNoSuchToken with the id in the message.
base::Result<Token> tokenByID(const base::Context& ctx, sys::Querier& q, int64_t id) {
  const sys::SqlArg args[] = {id};
  auto found = queryTokens(ctx, q, "WHERE tokens.id = ?", args);
  if (!found) return base::Fail(found.error());
  if (found->empty()) return base::Fail(base::Errorf("%w: %d", ErrNoSuchToken, id));
  return std::move(found->front());
}

// NULLIF stores the empty ruc, max_role and environment as NULL. That keeps version 3's rule that
// only agent tokens carry an environment. Only the hash is stored; the text goes back to the
// caller with the new row's id.
base::Result<std::pair<int64_t, std::string>> DB::insertToken(const base::Context& ctx, sys::Tx& tx, int64_t user_id,
                                                              std::string_view kind, std::string_view name,
                                                              std::string_view ruc, std::string_view max_role,
                                                              std::string_view environment,
                                                              base::Seconds expires) const {
  auto secret = newSecret("tesk_");
  if (!secret) return base::Fail(secret.error());
  auto r = tx.Exec(ctx,
                   "INSERT INTO tokens (user_id, secret_hash, kind, name, ruc, max_role, environment, created_at, "
                   "expires_at)\n"
                   "VALUES (?, ?, ?, ?, NULLIF(?, ''), NULLIF(?, ''), NULLIF(?, ''), ?, ?)",
                   user_id, secret->Hash, kind, name, ruc, max_role, environment, stamp(), nullStampSeconds(expires));
  if (!r) return base::Fail(r.error());
  return std::pair{r->last_insert_id, std::move(secret->Text)};
}

base::Result<MadeToken> DB::CreateAgentToken(const base::Context& ctx, const Caller& caller, std::string_view email,
                                             const AgentToken& request) const {
  auto address = normalizeEmail(email);
  if (!address) return base::Fail(address.error());
  // A person may make tokens only for its own address, and never while acting through an agent
  // token, so one agent token cannot mint another.
  if (!caller.IsOperator() && (*address != caller.Email || caller.TokenKind == "agent")) {
    return base::Fail(base::Errorf("%w: a person makes agent tokens for itself, logged in", ErrForbidden));
  }
  const std::string name(base::TrimSpace(request.Name));
  // Checked after trimming, so a name of spaces only is refused as empty.
  if (name.empty() || name.size() > kMaxTokenName) {
    return base::Fail(
        base::Errorf("token name %w: say what the token is for, in at most 100 characters", ErrInvalid));
  }
  // An empty MaxRole means no cap. Anything else must be a role that rank() knows, i.e. one with a
  // nonzero rank.
  if (!request.MaxRole.empty() && rank(request.MaxRole) == 0) {
    return base::Fail(base::Errorf("role %q %w", request.MaxRole, ErrInvalid));
  }
  if (!dgienv::Valid(request.Environment)) {
    return base::Fail(base::Errorf("DGI environment %q %w: an agent token works in %s or %s, chosen when it is made",
                                   request.Environment, ErrInvalid, dgienv::Testing, dgienv::Production));
  }
  // Zero means the token never expires. Otherwise the expiry must fall after the current second
  // and no later than lastExpiry. With now at 12:34:56.789, floor gives 12:34:56, so 12:34:56 is
  // refused and 12:34:57 accepted.
  if (request.Expires != base::Seconds{} &&
      (request.Expires <= std::chrono::floor<std::chrono::seconds>(now_()) || request.Expires > lastExpiry)) {
    return base::Fail(base::Errorf(
        "token expiry %s %w: it must be in the future and before 9999-12-31, or none for a token that does not expire",
        base::FormatRFC3339Seconds(request.Expires), ErrInvalid));
  }
  MadeToken made;
  auto st = write(ctx, [&](sys::Tx& tx) -> base::Status {
    auto user = enabledUser(ctx, tx, *address);
    if (!user) return base::Fail(user.error());
    // With a RUC, the owner must already hold some role on that emisor. Which role it is does not
    // matter here, and a missing role is reported as ErrNoSuchEmisor.
    if (!request.RUC.empty()) {
      std::string role;
      auto s = tx.QueryRow(ctx, "SELECT role FROM roles WHERE user_id = ? AND ruc = ?", *user, request.RUC).Scan(role);
      if (!s) {
        if (!base::Is(s.error(), sys::ErrNoRows)) return s;
        return base::Fail(
            base::Errorf("%w: %s has no role on emisor %s", ErrNoSuchEmisor, *address, request.RUC));
      }
    }
    auto inserted = insertToken(ctx, tx, *user, "agent", name, request.RUC, request.MaxRole, request.Environment,
                                request.Expires);
    if (!inserted) return base::Fail(inserted.error());
    const auto& [id, secret] = *inserted;
    // The event's detail reads "id email environment name", never the secret.
    if (auto s = logEvent(ctx, tx, caller, "token_created", request.RUC,
                          base::Format("%d %s %s %s", id, *address, request.Environment, name));
        !s) {
      return s;
    }
    // Read back through tokenByID so the returned Token looks exactly as it does in Tokens().
    auto token = tokenByID(ctx, tx, id);
    if (!token) return base::Fail(token.error());
    made = {std::move(*token), secret};
    return base::Ok();
  });
  if (!st) return base::Fail(st.error());
  return made;
}

// The operator sees everyone's tokens, or one address's when `email` is given; a person sees only
// its own.
base::Result<std::vector<Token>> DB::Tokens(const base::Context& ctx, const Caller& caller,
                                            std::string_view email) const {
  std::string whose = caller.Email;
  // A person with no address on record has no tokens (and never everyone's).
  if (!caller.IsOperator() && whose.empty()) return std::vector<Token>{};
  if (caller.IsOperator()) {
    whose.clear();
    if (!email.empty()) {
      auto address = normalizeEmail(email);
      if (!address) return base::Fail(address.error());
      whose = std::move(*address);
    }
  }
  // The same value fills both marks: '' selects all rows, and any other value selects that owner
  // only.
  const sys::SqlArg args[] = {whose, whose};
  return queryTokens(ctx, h_.db(), "WHERE ? = '' OR users.email = ?", args);
}

// Revoking is idempotent: an already revoked token returns Ok with no new stamp and no new event.
base::Status DB::RevokeToken(const base::Context& ctx, const Caller& caller, int64_t id) const {
  return write(ctx, [&](sys::Tx& tx) -> base::Status {
    auto token = tokenByID(ctx, tx, id);
    // Another person's token reads as none: a person learns nothing of it.
    if (!token || (!caller.IsOperator() && token->Email != caller.Email)) {
      return base::Fail(base::Errorf("%w: %d", ErrNoSuchToken, id));
    }
    if (token->Revoked) return base::Ok();
    auto r = tx.Exec(ctx, "UPDATE tokens SET revoked_at = ? WHERE id = ?", stamp(), id);
    if (!r) return base::Fail(r.error());
    return logEvent(ctx, tx, caller, "token_revoked", token->RUC,
                    base::Format("%d %s %s", id, token->Email, token->Name));
  });
}

}  // namespace tesk::accounts
