// The commands on the master database: `accounts create`, `emisor add`,
// `emisor list`, `user grant`, `user revoke`, `user list` and `user
// disable`, and what every back-office command uses to reach that database:
// openAccounts (the file, or its dry-run twin), operatorCaller (the person
// running the server tools, as the acting operator) and accountsError (the
// database's named errors as failures). In the server tools each command
// acts on the file --accounts names; four of them also run in the client
// tool, through the tesk API. The command table plugs these run operations,
// text writers and example outputs into its records.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "internal/accounts/accounts.hpp"
#include "internal/base/context.hpp"
#include "internal/base/error.hpp"
#include "internal/base/json.hpp"
#include "internal/cli/command.hpp"
#include "internal/cli/frame_records.hpp"
#include "internal/cli/streams.hpp"

namespace tesk::cli {

// ---- results ----

struct AccountsCreateResult : Record {
  std::string accounts;  // the path
  bool dry_run = false;
  base::json::Value ToJSON() const override;
};

struct EmisorAddResult : Record {
  std::string ruc;     // --ruc as given
  bool added = false;  // false when it was on record already
  bool dry_run = false;
  base::json::Value ToJSON() const override;
};

// One emisor of `emisor list`: the database's gives its addition, the API's
// the caller's role, the name and the environments of its ledgers.
struct EmisorResult {
  std::string ruc;
  std::string added_at;  // Montevideo RFC 3339; left out when empty
  std::string name;      // left out when empty
  std::string role;      // left out when empty
  std::vector<std::string> environments;  // left out when empty
};

struct EmisorListResult : Record {
  std::vector<EmisorResult> emisores;  // [] when none
  base::json::Value ToJSON() const override;
};

struct MemberResult {
  std::string email;
  std::string name;  // left out when empty
  std::string role;
  std::string granted_at;  // Montevideo RFC 3339
  bool disabled = false;
};

struct UserGrantResult : Record {
  std::string ruc;  // --ruc as given
  MemberResult member;
  bool dry_run = false;
  base::json::Value ToJSON() const override;
};

struct UserRevokeResult : Record {
  std::string ruc;    // --ruc as given
  std::string email;  // --email trimmed and in lower case
  bool dry_run = false;
  base::json::Value ToJSON() const override;
};

struct UserListResult : Record {
  std::string ruc;                     // --ruc as given
  std::vector<MemberResult> members;  // [] when none
  base::json::Value ToJSON() const override;
};

struct UserDisableResult : Record {
  std::string email;  // --email trimmed and in lower case
  bool dry_run = false;
  base::json::Value ToJSON() const override;
};

// ---- reaching the master database ----

// The master database a command opened: the handle that owns the
// connection, and for a dry run its twin. Dropping it closes the connection.
struct AccountsDB {
  accounts::DB owner;
  std::optional<accounts::DB> twin;

  // The handle to act on: the twin in a dry run.
  const accounts::DB& operator*() const { return twin ? *twin : owner; }
  const accounts::DB* operator->() const { return &**this; }
};

// Opens the master database at `path` (accounts::Open, which migrates it),
// stamping with the dependencies' clock; with `dry_run`, acts through its
// twin. Errors go through accountsError.
base::Result<AccountsDB> openAccounts(const std::string& path, bool dry_run, const Dependencies& deps);

// The operator running the command: the operating system's name of the
// user, else USER, else "unknown".
accounts::Caller operatorCaller(const Dependencies& deps);

// The named errors of package accounts as failures (accounts_not_found,
// accounts_exists, usage, not_on_record, last_admin) with the error's whole
// text as message; any other error unchanged.
base::Error accountsError(const base::Error& err);

// A member as the commands show it: its grant in Montevideo time, its user
// id left out.
MemberResult describeMember(const accounts::Member& m);

// ---- the commands ----

RunOutcome RunAccountsCreate(const base::Context& ctx, const Invocation& inv, Streams& streams);
void WriteAccountsCreate(Writer& w, const Record& result);
RecordPtr AccountsCreateExample();

RunOutcome RunEmisorAdd(const base::Context& ctx, const Invocation& inv, Streams& streams);
void WriteEmisorAdd(Writer& w, const Record& result);
RecordPtr EmisorAddExample();

RunOutcome RunEmisorList(const base::Context& ctx, const Invocation& inv, Streams& streams);
void WriteEmisorList(Writer& w, const Record& result);
RecordPtr EmisorListExample();

RunOutcome RunUserGrant(const base::Context& ctx, const Invocation& inv, Streams& streams);
void WriteUserGrant(Writer& w, const Record& result);
RecordPtr UserGrantExample();

RunOutcome RunUserRevoke(const base::Context& ctx, const Invocation& inv, Streams& streams);
void WriteUserRevoke(Writer& w, const Record& result);
RecordPtr UserRevokeExample();

RunOutcome RunUserList(const base::Context& ctx, const Invocation& inv, Streams& streams);
void WriteUserList(Writer& w, const Record& result);
RecordPtr UserListExample();

RunOutcome RunUserDisable(const base::Context& ctx, const Invocation& inv, Streams& streams);
void WriteUserDisable(Writer& w, const Record& result);
RecordPtr UserDisableExample();

// The roads through the tesk API, taken when --accounts is empty (always in
// the client tool): the caller's emisores, a grant, a revocation and an
// emisor's members, as the person's login or agent token allows (no login
// and no TESK_TOKEN: `unauthenticated`). The grant sends --role and --name
// as typed, the revocation --email trimmed and in lower case; the API's
// errors come back through remoteError.
RunOutcome remoteEmisorList(const base::Context& ctx, const Invocation& inv);
RunOutcome remoteUserGrant(const base::Context& ctx, const Invocation& inv);
RunOutcome remoteUserRevoke(const base::Context& ctx, const Invocation& inv);
RunOutcome remoteUserList(const base::Context& ctx, const Invocation& inv);

}  // namespace tesk::cli
