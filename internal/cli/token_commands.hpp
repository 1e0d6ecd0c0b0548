// The token commands: `token create` (an agent token, its secret shown
// once), `token list` (tokens without secrets) and `token revoke`. In the
// server tools they act as the operator on the master database --accounts
// names; in the client tool, and with an empty --accounts, they go through
// the tesk API as the person logged in. Both roads print the same records.
// The command table plugs these run operations, text writers and example
// outputs into its records.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "internal/accounts/accounts.hpp"
#include "internal/base/context.hpp"
#include "internal/base/json.hpp"
#include "internal/base/record.hpp"
#include "internal/cli/command.hpp"
#include "internal/cli/streams.hpp"

namespace tesk::cli {

// One token as every token command shows it. Instants in Montevideo
// RFC 3339; empty ones, and an empty RUC, role or environment, left out.
struct TokenResult {
  int64_t id = 0;
  std::string email;
  std::string kind;  // "portal", "cli" or "agent"
  std::string name;
  std::string ruc;
  std::string max_role;
  std::string environment;
  std::string created_at;
  std::string expires_at;
  std::string last_used_at;
  bool revoked = false;
};

template <class V, class R>
  requires base::record::RecordOf<R, TokenResult>
void Fields(V& v, R& r) {
  using base::record::kAlways, base::record::kOmit;
  v("id", r.id, kAlways);
  v("email", r.email, kAlways);
  v("kind", r.kind, kAlways);
  v("name", r.name, kAlways);
  v("ruc", r.ruc, kOmit);
  v("max_role", r.max_role, kOmit);
  v("environment", r.environment, kOmit);
  v("created_at", r.created_at, kAlways);
  v("expires_at", r.expires_at, kOmit);
  v("last_used_at", r.last_used_at, kOmit);
  v("revoked", r.revoked, kAlways);
}

struct TokenCreateResult : Record {
  TokenResult token;
  std::string secret;  // always written; empty in a dry run
  bool dry_run = false;
  base::json::Value ToJSON() const override;
};

struct TokenListResult : Record {
  std::vector<TokenResult> tokens;  // [] when none
  base::json::Value ToJSON() const override;
};

struct TokenRevokeResult : Record {
  int64_t id = 0;
  bool dry_run = false;
  base::json::Value ToJSON() const override;
};

// A token of the master database as the commands show it.
TokenResult describeToken(const accounts::Token& t);

RunOutcome RunTokenCreate(const base::Context& ctx, const Invocation& inv, Streams& streams);
void WriteTokenCreate(Writer& w, const Record& result);
RecordPtr TokenCreateExample();

RunOutcome RunTokenList(const base::Context& ctx, const Invocation& inv, Streams& streams);
void WriteTokenList(Writer& w, const Record& result);
RecordPtr TokenListExample();

RunOutcome RunTokenRevoke(const base::Context& ctx, const Invocation& inv, Streams& streams);
void WriteTokenRevoke(Writer& w, const Record& result);
RecordPtr TokenRevokeExample();

// The roads through the tesk API, taken once the flags are checked, as the
// person of the saved login or agent token (neither: `unauthenticated`).
// token create refuses an agent token (TESK_TOKEN) with `forbidden` before
// any request and sends its flags as typed; the API's errors come back
// through remoteError; a dry run's secret is "".
RunOutcome remoteTokenCreate(const base::Context& ctx, const Invocation& inv);
RunOutcome remoteTokenList(const base::Context& ctx, const Invocation& inv);
RunOutcome remoteTokenRevoke(const base::Context& ctx, const Invocation& inv, int64_t id);

}  // namespace tesk::cli
