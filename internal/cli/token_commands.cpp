/*
 * Implements the token commands create, list and revoke. Each Run function checks its flags, then
 * hands over to a remote function that calls the tesk API when --accounts is empty; otherwise it
 * opens the accounts database itself and acts as the operator. Both paths turn tokens into
 * TokenResult, through describeToken for the database and FromAPI for the API. They return a
 * record whose JSON keys the Fields templates lay out and whose text the matching Write function
 * prints. The Example functions build sample records of each kind.
 */
#include "internal/cli/token_commands.hpp"

#include <charconv>
#include <memory>

#include "internal/base/format.hpp"
#include "internal/base/record.hpp"
#include "internal/calendar/calendar.hpp"
#include "internal/cli/accounts_commands.hpp"
#include "internal/cli/failure.hpp"
#include "internal/cli/remote_mode.hpp"
#include "internal/dgienv/dgienv.hpp"

namespace tesk::cli {

namespace json = base::json;
using base::record::kAlways;
using base::record::kList;
using base::record::kOmit;
using base::record::RecordOf;

// Each field goes to the visitor with its JSON key, and Encode in ToJSON below walks these, so the
// keys here are the names a JSON reader sees.
template <class V, class R>
  requires RecordOf<R, TokenCreateResult>
void Fields(V& v, R& r) {
  v("token", r.token, kAlways);
  v("secret", r.secret, kAlways);
  v("dry_run", r.dry_run, kAlways);
}

template <class V, class R>
  requires RecordOf<R, TokenListResult>
void Fields(V& v, R& r) {
  // A list result has the single key tokens, whose value is the array of tokens.
  v("tokens", r.tokens, kList);
}

template <class V, class R>
  requires RecordOf<R, TokenRevokeResult>
void Fields(V& v, R& r) {
  v("id", r.id, kAlways);
  v("dry_run", r.dry_run, kAlways);
}

// Each ToJSON hands its record to Encode, which reaches the matching Fields overload above through
// the RecordOf constraint.
json::Value TokenCreateResult::ToJSON() const { return base::record::Encode(*this); }
json::Value TokenListResult::ToJSON() const { return base::record::Encode(*this); }
json::Value TokenRevokeResult::ToJSON() const { return base::record::Encode(*this); }

// Converts a database token into the shape the API path also produces: times become calendar
// instants, and expires_at stays empty for a token without expiry, which ExpiryText reads as never
// expiring.
TokenResult describeToken(const accounts::Token& t) {
  TokenResult r{
      .id = t.ID,
      .email = t.Email,
      .kind = t.Kind,
      .name = t.Name,
      .ruc = t.RUC,
      .max_role = t.MaxRole,
      .environment = t.Environment,
      .created_at = calendar::Instant(t.CreatedAt),
      .last_used_at = calendar::Instant(t.LastUsedAt),
      .revoked = t.Revoked,
  };
  // To the second: an expiry may lie beyond what nanosecond instants hold.
  if (t.ExpiresAt != base::Seconds{}) {
    // The instant is given at Montevideo's offset: a token stopping at the start of 2027-04-01
    // there reads 2027-04-01T00:00:00-03:00.
    r.expires_at = base::FormatRFC3339Seconds(t.ExpiresAt, calendar::Montevideo.offset_seconds);
  }
  return r;
}

namespace {

// Wraps an accounts failure as an outcome with no record, with accountsError choosing the
// command's failure.
RunOutcome Failed(const base::Error& err) { return {nullptr, accountsError(err)}; }

// "never expiring", or "expiring" and the instant.
std::string ExpiryText(const TokenResult& t) {
  // Control characters in the instant are escaped so that the printed line cannot be broken by
  // stored text.
  return t.expires_at.empty() ? "never expiring" : "expiring " + base::EscapeControls(t.expires_at);
}

// --expires as the instant the token stops: the start, in Montevideo, of
// the day after the day given, so that it works through that whole day.
// Held to the second, so that 9999-12-31 gives a refusable instant in
// 10000 rather than an overflow.
base::Result<base::Seconds> ExpiryOf(std::string_view day) {
  // The start of the day at Montevideo's offset, or no value when the text is not a date.
  auto start = base::ParseDaySeconds(day, calendar::Montevideo.offset_seconds);
  if (!start) {
    return base::Fail(Fail("usage", base::Format("--expires %q is not a date AAAA-MM-DD", day),
                           "e.g. --expires 2027-03-31"));
  }
  // E.g. --expires 2027-03-31 gives the start of 2027-04-01 in Montevideo, so the token still
  // works late on March 31.
  return *start + std::chrono::days(1);
}

// Go's strconv.ParseInt(s, 10, 64): an optional sign, then decimal digits.
std::optional<int64_t> ParseID(std::string_view s) {
  // One leading plus is dropped, and the next line refuses a second one, as in ++5; a minus is
  // left for from_chars, and the caller refuses negatives.
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty() || s.front() == '+') return std::nullopt;
  int64_t v = 0;
  // from_chars fails on a value beyond int64 or on no digits; end must reach the end of the text,
  // so trailing text such as 12x is refused.
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

}  // namespace

// ---- token create ----

RunOutcome RunTokenCreate(const base::Context& ctx, const Invocation& inv, Streams&) {
  // The flags first, so that a mistyped one opens nothing.
  const std::string env = inv.StringFlag("env");
  if (!dgienv::Valid(env)) {
    return {nullptr, Fail("usage", base::Format("unknown DGI environment %q", env),
                          "use --env testing or --env production")};
  }
  // Name, RUC and environment go in as typed; role and expiry are set below only when given.
  accounts::AgentToken request{.Name = inv.StringFlag("name"), .RUC = inv.StringFlag("ruc"), .Environment = env};
  if (const std::string role = inv.StringFlag("role"); !role.empty()) {
    // A role the accounts package cannot parse fails with that package's error, like any other
    // accounts failure.
    auto parsed = accounts::ParseRole(role);
    if (!parsed) return Failed(parsed.error());
    request.MaxRole = *parsed;
  }
  if (const std::string day = inv.StringFlag("expires"); !day.empty()) {
    auto expires = ExpiryOf(day);
    if (!expires) return {nullptr, expires.error()};
    request.Expires = *expires;
  }
  const std::string email = inv.StringFlag("email");
  // Without --accounts the command goes through the API, where tokens are made for the logged-in
  // user, so --email is refused there.
  if (inv.StringFlag("accounts").empty()) {
    if (!email.empty()) {
      return {nullptr, Fail("usage", "--email is for Orvalia, with --accounts",
                            "drop --email: through the API you make tokens for yourself")};
    }
    // The role and expiry parsed above are not passed on: the remote path sends the flags as
    // typed.
    return remoteTokenCreate(ctx, inv);
  }
  if (email.empty()) {
    return {nullptr,
            Fail("usage", "with --accounts, --email says whose token it is", "e.g. --email noemi@example.com")};
  }
  const bool dry_run = inv.BoolFlag("dry-run");
  auto db = openAccounts(inv.StringFlag("accounts"), dry_run, *inv.deps);
  if (!db) return {nullptr, db.error()};
  // The token is made on the operator's authority for the account named by email.
  auto made = (*db)->CreateAgentToken(ctx, operatorCaller(*inv.deps), email, request);
  if (!made) return Failed(made.error());
  auto result = std::make_shared<TokenCreateResult>();
  result->token = describeToken(made->Made);
  // A dry run's secret was never stored: it would work nowhere.
  if (!dry_run) result->secret = std::move(made->Secret);
  result->dry_run = dry_run;
  return {result, std::nullopt};
}

void WriteTokenCreate(Writer& w, const Record& result) {
  // A record of any other type prints nothing.
  const auto* r = dynamic_cast<const TokenCreateResult*>(&result);
  if (!r) return;
  const TokenResult& t = r->token;
  // A dry run prints only what would be made, with no ID or secret.
  if (r->dry_run) {
    (void)w.Write(base::Format("would make token %q for %s, in DGI %s, %s\n", t.name, base::EscapeControls(t.email),
                               base::EscapeControls(t.environment), ExpiryText(t)));
    return;
  }
  (void)w.Write(base::Format(
      "made token %d %q for %s, in DGI %s, %s\n%s\nThis is the only time it is shown: set it as TESK_TOKEN where "
      "the program runs.\n",
      t.id, t.name, base::EscapeControls(t.email), base::EscapeControls(t.environment), ExpiryText(t),
      base::EscapeControls(r->secret)));
}

namespace {

// Fixed sample data for the Example functions; callers choose only the environment.
TokenResult ExampleToken(std::string environment) {
  return {.id = 7,
          .email = "noemi@example.com",
          .kind = "agent",
          .name = "tienda",
          .ruc = "210000000019",
          .max_role = "issue",
          .environment = std::move(environment),
          .created_at = "2026-10-10T12:00:00-03:00"};
}

}  // namespace

RecordPtr TokenCreateExample() {
  auto r = std::make_shared<TokenCreateResult>();
  r->token = ExampleToken("production");
  // The example secret is cut short with dots.
  r->secret = "tesk_7q2m4xkd...";
  return r;
}

// ---- token list ----

RunOutcome RunTokenList(const base::Context& ctx, const Invocation& inv, Streams&) {
  // As with create, an empty --accounts goes to the API; otherwise --email is passed to the
  // database as typed, empty included.
  if (inv.StringFlag("accounts").empty()) return remoteTokenList(ctx, inv);
  auto db = openAccounts(inv.StringFlag("accounts"), false, *inv.deps);
  if (!db) return {nullptr, db.error()};
  auto tokens = (*db)->Tokens(ctx, operatorCaller(*inv.deps), inv.StringFlag("email"));
  if (!tokens) return Failed(tokens.error());
  auto result = std::make_shared<TokenListResult>();
  for (const auto& t : *tokens) result->tokens.push_back(describeToken(t));
  return {result, std::nullopt};
}

void WriteTokenList(Writer& w, const Record& result) {
  const auto* r = dynamic_cast<const TokenListResult*>(&result);
  if (!r) return;
  if (r->tokens.empty()) {
    (void)w.Write("no tokens\n");
    return;
  }
  std::string out;
  for (const auto& t : r->tokens) {
    // An empty RUC means the token is not bound to one emisor. E.g. RUC 210000000019, role issue
    // and environment testing give "emisor 210000000019, at most issue, in DGI testing".
    std::string scope = t.ruc.empty() ? "every emisor" : "emisor " + base::EscapeControls(t.ruc);
    if (!t.max_role.empty()) scope += ", at most " + base::EscapeControls(t.max_role);
    if (!t.environment.empty()) scope += ", in DGI " + base::EscapeControls(t.environment);
    const std::string use = t.last_used_at.empty() ? "never used" : "used " + base::EscapeControls(t.last_used_at);
    // A revoked token shows revoked in place of its expiry.
    const std::string state = t.revoked ? "revoked" : ExpiryText(t);
    // The name goes through %q, which quotes it; the other texts are escaped by hand.
    out += base::Format("%d %s %s %q (%s), %s, %s\n", t.id, base::EscapeControls(t.email), base::EscapeControls(t.kind),
                        t.name, scope, use, state);
  }
  (void)w.Write(out);
}

RecordPtr TokenListExample() {
  auto r = std::make_shared<TokenListResult>();
  TokenResult t = ExampleToken("testing");
  t.last_used_at = "2026-10-12T06:00:00-03:00";
  r->tokens.push_back(std::move(t));
  return r;
}

// ---- token revoke ----

RunOutcome RunTokenRevoke(const base::Context& ctx, const Invocation& inv, Streams&) {
  const std::string text = inv.StringFlag("id");
  const auto id = ParseID(text);
  // IDs start at 1: 0, negatives and text such as 7a are refused before any database or API is
  // reached.
  if (!id || *id < 1) {
    return {nullptr, Fail("usage", base::Format("--id %q is not a token ID", text), "`tesk token list` gives the IDs")};
  }
  if (inv.StringFlag("accounts").empty()) return remoteTokenRevoke(ctx, inv, *id);
  const bool dry_run = inv.BoolFlag("dry-run");
  auto db = openAccounts(inv.StringFlag("accounts"), dry_run, *inv.deps);
  if (!db) return {nullptr, db.error()};
  // RevokeToken returns only success or failure, so the record repeats the ID that was asked for.
  if (auto st = (*db)->RevokeToken(ctx, operatorCaller(*inv.deps), *id); !st) return Failed(st.error());
  auto result = std::make_shared<TokenRevokeResult>();
  result->id = *id;
  result->dry_run = dry_run;
  return {result, std::nullopt};
}

void WriteTokenRevoke(Writer& w, const Record& result) {
  const auto* r = dynamic_cast<const TokenRevokeResult*>(&result);
  if (!r) return;
  (void)w.Write(base::Format("%s token %d\n", r->dry_run ? "would revoke" : "revoked", r->id));
}

RecordPtr TokenRevokeExample() {
  auto r = std::make_shared<TokenRevokeResult>();
  r->id = 7;
  return r;
}

// ---- through the tesk API ----

namespace {

// The API's token as the commands show it.
TokenResult FromAPI(api::Token t) {
  // The API token is taken by value and its strings are moved out; its times are kept as the API's
  // text.
  return {.id = t.ID,
          .email = std::move(t.Email),
          .kind = std::move(t.Kind),
          .name = std::move(t.Name),
          .ruc = std::move(t.RUC),
          .max_role = std::move(t.MaxRole),
          .environment = std::move(t.Environment),
          .created_at = std::move(t.CreatedAt),
          .expires_at = std::move(t.ExpiresAt),
          .last_used_at = std::move(t.LastUsedAt),
          .revoked = t.Revoked};
}

}  // namespace

RunOutcome remoteTokenCreate(const base::Context& ctx, const Invocation& inv) {
  // remoteClient picks the credential, and source names where it came from.
  auto remote = remoteClient(*inv.deps, "");
  if (!remote) return {nullptr, remote.error()};
  // Refused before any request: an agent token cannot make tokens, even
  // when a saved login exists beside it.
  if (remote->source == "TESK_TOKEN") {
    return {nullptr, Fail("forbidden", "an agent token cannot make tokens",
                          "unset TESK_TOKEN and use your own login (tesk login)")};
  }
  const bool dry_run = inv.BoolFlag("dry-run");
  // The flags as typed: --expires is the day, which the API reads itself.
  const api::TokenRequest request{.Name = inv.StringFlag("name"),
                                  .RUC = inv.StringFlag("ruc"),
                                  .Environment = inv.StringFlag("env"),
                                  .Role = inv.StringFlag("role"),
                                  .Expires = inv.StringFlag("expires")};
  // The dry_run flag travels with the request, so the API decides what a dry run does.
  auto made = remote->client.CreateToken(ctx, request, dry_run);
  if (!made) return {nullptr, remoteError(made.error())};
  auto result = std::make_shared<TokenCreateResult>();
  result->token = FromAPI(std::move(made->Token));
  // As in the local path, a dry run's secret is dropped.
  if (!dry_run) result->secret = std::move(made->Secret);
  result->dry_run = dry_run;
  return {result, std::nullopt};
}

RunOutcome remoteTokenList(const base::Context& ctx, const Invocation& inv) {
  auto remote = remoteClient(*inv.deps, "");
  if (!remote) return {nullptr, remote.error()};
  auto tokens = remote->client.Tokens(ctx);
  // API failures go through remoteError, not accountsError, in all three remote commands.
  if (!tokens) return {nullptr, remoteError(tokens.error())};
  auto result = std::make_shared<TokenListResult>();
  for (auto& t : *tokens) result->tokens.push_back(FromAPI(std::move(t)));
  return {result, std::nullopt};
}

RunOutcome remoteTokenRevoke(const base::Context& ctx, const Invocation& inv, int64_t id) {
  auto remote = remoteClient(*inv.deps, "");
  if (!remote) return {nullptr, remote.error()};
  const bool dry_run = inv.BoolFlag("dry-run");
  // The local path refuses a bad ID before this function is reached, so the API only ever receives
  // an ID of at least 1.
  if (auto st = remote->client.RevokeToken(ctx, id, dry_run); !st) return {nullptr, remoteError(st.error())};
  auto result = std::make_shared<TokenRevokeResult>();
  result->id = id;
  result->dry_run = dry_run;
  return {result, std::nullopt};
}

}  // namespace tesk::cli
