/*
 * Implements the accounts commands of the command line: creating the accounts database, adding and
 * listing emisores, and granting, revoking, listing and disabling users. Each command has a Run
 * function that returns a result record or an error, a Write function for the text form, and an
 * Example record. The Fields overloads describe the JSON form. Emisor list and the user grant,
 * revoke and list commands take the local road when --accounts is given, opening the database
 * through openAccounts; otherwise they go through the API client. Local failures pass through
 * accountsError, which attaches a code and a hint.
 */
#include "internal/cli/accounts_commands.hpp"

#include <sys/stat.h>

#include <filesystem>
#include <memory>

#include "internal/base/format.hpp"
#include "internal/base/record.hpp"
#include "internal/base/shell.hpp"
#include "internal/base/text.hpp"
#include "internal/calendar/calendar.hpp"
#include "internal/cli/failure.hpp"
#include "internal/cli/remote_mode.hpp"
#include "internal/cli/server_helpers.hpp"
#include "internal/sys/files.hpp"

namespace tesk::cli {

namespace json = base::json;
using base::record::kAlways;
using base::record::kList;
using base::record::kOmit;
using base::record::RecordOf;

// ---- results ----

template <class V, class R>
  requires RecordOf<R, AccountsCreateResult>
void Fields(V& v, R& r) {
  // Each overload gives one result type's JSON keys in order, and base::record::Encode walks them.
  // kAlways keys are written for every record.
  v("accounts", r.accounts, kAlways);
  v("dry_run", r.dry_run, kAlways);
}

template <class V, class R>
  requires RecordOf<R, EmisorAddResult>
void Fields(V& v, R& r) {
  v("ruc", r.ruc, kAlways);
  v("added", r.added, kAlways);
  v("dry_run", r.dry_run, kAlways);
}

template <class V, class R>
  requires RecordOf<R, EmisorResult>
void Fields(V& v, R& r) {
  v("ruc", r.ruc, kAlways);
  // The local list fills only ruc and added_at, while the API road fills name, role and
  // environments instead. kOmit marks the keys one road or the other leaves unset.
  v("added_at", r.added_at, kOmit);
  v("name", r.name, kOmit);
  v("role", r.role, kOmit);
  v("environments", r.environments, kOmit);
}

template <class V, class R>
  requires RecordOf<R, EmisorListResult>
void Fields(V& v, R& r) {
  v("emisores", r.emisores, kList);
}

template <class V, class R>
  requires RecordOf<R, MemberResult>
void Fields(V& v, R& r) {
  v("email", r.email, kAlways);
  v("name", r.name, kOmit);
  v("role", r.role, kAlways);
  v("granted_at", r.granted_at, kAlways);
  v("disabled", r.disabled, kAlways);
}

template <class V, class R>
  requires RecordOf<R, UserGrantResult>
void Fields(V& v, R& r) {
  v("ruc", r.ruc, kAlways);
  v("member", r.member, kAlways);
  v("dry_run", r.dry_run, kAlways);
}

template <class V, class R>
  requires RecordOf<R, UserRevokeResult>
void Fields(V& v, R& r) {
  v("ruc", r.ruc, kAlways);
  v("email", r.email, kAlways);
  v("dry_run", r.dry_run, kAlways);
}

template <class V, class R>
  requires RecordOf<R, UserListResult>
void Fields(V& v, R& r) {
  v("ruc", r.ruc, kAlways);
  v("members", r.members, kList);
}

template <class V, class R>
  requires RecordOf<R, UserDisableResult>
void Fields(V& v, R& r) {
  v("email", r.email, kAlways);
  v("dry_run", r.dry_run, kAlways);
}

// EmisorResult and MemberResult have no ToJSON of their own; they are only encoded nested inside
// these results through their Fields.
json::Value AccountsCreateResult::ToJSON() const { return base::record::Encode(*this); }
json::Value EmisorAddResult::ToJSON() const { return base::record::Encode(*this); }
json::Value EmisorListResult::ToJSON() const { return base::record::Encode(*this); }
json::Value UserGrantResult::ToJSON() const { return base::record::Encode(*this); }
json::Value UserRevokeResult::ToJSON() const { return base::record::Encode(*this); }
json::Value UserListResult::ToJSON() const { return base::record::Encode(*this); }
json::Value UserDisableResult::ToJSON() const { return base::record::Encode(*this); }

// ---- reaching the master database ----

base::Result<AccountsDB> openAccounts(const std::string& path, bool dry_run, const Dependencies& deps) {
  // Opening failures get their code and hint here, so the callers return db.error() without
  // mapping it again.
  auto db = accounts::Open(path, deps.now);
  if (!db) return base::Fail(accountsError(db.error()));
  AccountsDB opened{std::move(*db), std::nullopt};
  // In a dry run the real handle stays open as owner and the twin comes from its DryRun();
  // otherwise twin stays empty.
  if (dry_run) opened.twin.emplace(opened.owner.DryRun());
  return opened;
}

// Falls back step by step: the user_name callback if set, then $USER, then "unknown". With a
// callback that returns "" and USER unset, the caller is Operator("unknown").
accounts::Caller operatorCaller(const Dependencies& deps) {
  std::string name = deps.user_name ? deps.user_name() : "";
  if (name.empty()) name = deps.Env("USER");
  if (name.empty()) name = "unknown";
  return accounts::Operator(std::move(name));
}

// Maps known accounts sentinels to a failure code and a hint, keeping the original message.
base::Error accountsError(const base::Error& err) {
  struct Row {
    const base::Sentinel& named;
    std::string_view code;
    std::string_view hint;
  };
  static const Row rows[] = {
      {accounts::ErrNotFound, "accounts_not_found",
       "check the --accounts path and that its disk is mounted; only `tesk-server accounts create` makes one"},
      {accounts::ErrExists, "accounts_exists", "the database is there already: use it"},
      {accounts::ErrInvalid, "usage", ""},
      {accounts::ErrNoSuchEmisor, "not_on_record", "`tesk emisor list` lists the emisores; `tesk-server emisor add` adds one"},
      {accounts::ErrNoSuchUser, "not_on_record", "`tesk user list --ruc <RUC>` lists who has a role on an emisor"},
      {accounts::ErrNoSuchToken, "not_on_record", "`tesk token list` lists the tokens with their IDs"},
      {accounts::ErrLastAdmin, "last_admin", "make someone else admin of the emisor first with `tesk user grant`"},
  };
  // The first row whose sentinel base::Is matches wins. Three sentinels share "not_on_record" but
  // keep their own hints, and ErrInvalid becomes "usage" with no hint.
  for (const auto& row : rows) {
    if (base::Is(err, row.named)) return Fail(std::string(row.code), err.message(), std::string(row.hint));
  }
  // Anything no row matches is returned unchanged.
  return err;
}

// Local members carry a time that calendar::Instant turns into text; FromAPI instead copies the
// API's text as it is.
MemberResult describeMember(const accounts::Member& m) {
  return {
      .email = m.Email,
      .name = m.Name,
      .role = m.Role,
      .granted_at = calendar::Instant(m.GrantedAt),
      .disabled = m.Disabled,
  };
}

namespace {

// "would <verb>" in a dry run, else the past form.
std::string_view Did(bool dry_run, std::string_view would, std::string_view did) { return dry_run ? would : did; }

// The address as the person gave it, trimmed and in lower case.
std::string GivenEmail(const Invocation& inv) { return base::ToLower(base::TrimSpace(inv.StringFlag("email"))); }

// The local road: --accounts names the database.
bool Local(const Invocation& inv) { return !inv.StringFlag("accounts").empty(); }

// The failure form of a run: no record, plus the mapped error.
RunOutcome Failed(const base::Error& err) { return {nullptr, accountsError(err)}; }

}  // namespace

// ---- accounts create ----

RunOutcome RunAccountsCreate(const base::Context&, const Invocation& inv, Streams&) {
  const std::string path = inv.StringFlag("accounts");
  const bool dry_run = inv.BoolFlag("dry-run");
  // Anything the file system finds there, a directory too, also in a dry
  // run; a symbolic link that leads nowhere, there or on the way, and a
  // folder that is not there are told as what they are.
  if (auto link = brokenLinkAt(path, "accounts_exists", "database")) return {nullptr, *link};
  // Each check returns its own failure before the generic "exists" test below, so a dangling link
  // is reported as such rather than as a taken path.
  if (auto link = brokenLinkOnTheWay(path, "internal", "database")) return {nullptr, *link};
  // For a directory the hint suggests an --accounts value inside it, with accounts.sqlite joined
  // on and quoted as one shell word.
  if (auto odd =
          notAFileAt(path, "accounts_exists", "an accounts database", "database",
                     "--accounts " + base::ShellWord((std::filesystem::path(path) / "accounts.sqlite").string()))) {
    return {nullptr, *odd};
  }
  struct stat st {};
  // Whatever stat still finds after the checks above counts as an existing database, so a dry run
  // fails here too.
  if (::stat(path.c_str(), &st) == 0) return Failed(base::Errorf("%w: %s", accounts::ErrExists, path));
  // Shared by the creatability check and the real create: a missing parent folder gets
  // folderMissing's own failure, and any other error goes through accountsError.
  const auto refused = [&](const base::Error& err) -> RunOutcome {
    if (auto missing = folderMissing(path, err, "accounts create", "the database's", "--accounts")) {
      return {nullptr, *missing};
    }
    return Failed(err);
  };
  // Runs in a dry run as well, so a dry run reports the same refusal a real run would.
  if (auto creatable = sys::CheckCreatable(path); !creatable) return refused(creatable.error());
  // Only a real run writes the file; a dry run goes on to the same result with dry_run set.
  if (!dry_run) {
    auto made = accounts::Create(path, inv.deps->now);
    if (!made) return refused(made.error());
    // The handle is closed here so a failed close is reported instead of being lost.
    if (auto closed = made->Close(); !closed) return Failed(closed.error());
  }
  auto result = std::make_shared<AccountsCreateResult>();
  result->accounts = path;
  result->dry_run = dry_run;
  return {result, std::nullopt};
}

void WriteAccountsCreate(Writer& w, const Record& result) {
  // A record of any other type writes nothing.
  const auto* r = dynamic_cast<const AccountsCreateResult*>(&result);
  if (!r) return;
  (void)w.Write(base::Format("%s %s\n", Did(r->dry_run, "would create", "created"), base::EscapeControls(r->accounts)));
}

// dry_run keeps its default here, so the example shows a real run.
RecordPtr AccountsCreateExample() {
  auto r = std::make_shared<AccountsCreateResult>();
  r->accounts = "/data/accounts/accounts.sqlite";
  return r;
}

// ---- emisor add ----

RunOutcome RunEmisorAdd(const base::Context& ctx, const Invocation& inv, Streams&) {
  // No --accounts test here: adding an emisor has only the local road.
  const bool dry_run = inv.BoolFlag("dry-run");
  auto db = openAccounts(inv.StringFlag("accounts"), dry_run, *inv.deps);
  if (!db) return {nullptr, db.error()};
  const std::string ruc = inv.StringFlag("ruc");
  auto added = (*db)->AddEmisor(ctx, operatorCaller(*inv.deps), ruc);
  if (!added) return Failed(added.error());
  auto result = std::make_shared<EmisorAddResult>();
  result->ruc = ruc;
  // False when the emisor was already on record, which the writer reports instead of "added".
  result->added = *added;
  result->dry_run = dry_run;
  return {result, std::nullopt};
}

void WriteEmisorAdd(Writer& w, const Record& result) {
  const auto* r = dynamic_cast<const EmisorAddResult*>(&result);
  if (!r) return;
  const std::string ruc = base::EscapeControls(r->ruc);
  if (!r->added) {
    (void)w.Write(base::Format("emisor %s was on record already\n", ruc));
    return;
  }
  (void)w.Write(base::Format("%s emisor %s\n", Did(r->dry_run, "would add", "added"), ruc));
}

RecordPtr EmisorAddExample() {
  auto r = std::make_shared<EmisorAddResult>();
  r->ruc = "210000000019";
  r->added = true;
  return r;
}

// ---- emisor list ----

RunOutcome RunEmisorList(const base::Context& ctx, const Invocation& inv, Streams&) {
  // Without --accounts the listing comes from the API, whose rows carry a role instead of
  // added_at.
  if (!Local(inv)) return remoteEmisorList(ctx, inv);
  auto db = openAccounts(inv.StringFlag("accounts"), false, *inv.deps);
  if (!db) return {nullptr, db.error()};
  auto emisores = (*db)->Emisores(ctx, operatorCaller(*inv.deps));
  if (!emisores) return Failed(emisores.error());
  auto result = std::make_shared<EmisorListResult>();
  for (const auto& e : *emisores) result->emisores.push_back({.ruc = e.RUC, .added_at = calendar::Instant(e.AddedAt)});
  return {result, std::nullopt};
}

void WriteEmisorList(Writer& w, const Record& result) {
  const auto* r = dynamic_cast<const EmisorListResult*>(&result);
  if (!r) return;
  if (r->emisores.empty()) {
    (void)w.Write("no emisores\n");
    return;
  }
  std::string out;
  for (const auto& e : r->emisores) {
    // A non-empty role marks a row from the API, shown as RUC, role, comma-joined environments and
    // name. Local rows have no role and show "added" with the time.
    if (!e.role.empty()) {
      out += base::Format("%s  %-5s  %-20s  %s\n", base::EscapeControls(e.ruc), base::EscapeControls(e.role),
                          base::EscapeControls(base::Join(e.environments, ",")), base::EscapeControls(e.name));
    } else {
      out += base::Format("%s  added %s\n", base::EscapeControls(e.ruc), base::EscapeControls(e.added_at));
    }
  }
  (void)w.Write(out);
}

RecordPtr EmisorListExample() {
  auto r = std::make_shared<EmisorListResult>();
  r->emisores.push_back({.ruc = "210000000019", .added_at = "2026-10-10T12:00:00-03:00"});
  return r;
}

// ---- user grant ----

RunOutcome RunUserGrant(const base::Context& ctx, const Invocation& inv, Streams&) {
  if (!Local(inv)) return remoteUserGrant(ctx, inv);
  // The role first, before the database is looked for.
  auto role = accounts::ParseRole(inv.StringFlag("role"));
  if (!role) return Failed(role.error());
  const bool dry_run = inv.BoolFlag("dry-run");
  auto db = openAccounts(inv.StringFlag("accounts"), dry_run, *inv.deps);
  if (!db) return {nullptr, db.error()};
  const std::string ruc = inv.StringFlag("ruc");
  // The email goes to Grant as typed; the result shows the email of the member Grant returns.
  auto member = (*db)->Grant(ctx, operatorCaller(*inv.deps), inv.StringFlag("email"), inv.StringFlag("name"), ruc,
                             *role);
  if (!member) return Failed(member.error());
  auto result = std::make_shared<UserGrantResult>();
  result->ruc = ruc;
  result->member = describeMember(*member);
  result->dry_run = dry_run;
  return {result, std::nullopt};
}

void WriteUserGrant(Writer& w, const Record& result) {
  const auto* r = dynamic_cast<const UserGrantResult*>(&result);
  if (!r) return;
  (void)w.Write(base::Format("%s %s to %s on emisor %s\n", Did(r->dry_run, "would grant", "granted"),
                             base::EscapeControls(r->member.role), base::EscapeControls(r->member.email),
                             base::EscapeControls(r->ruc)));
}

namespace {

MemberResult ExampleMember() {
  return {.email = "noemi@example.com",
          .name = "Noemi Olmedo",
          .role = "admin",
          .granted_at = "2026-10-10T12:00:00-03:00",
          .disabled = false};
}

}  // namespace

RecordPtr UserGrantExample() {
  auto r = std::make_shared<UserGrantResult>();
  r->ruc = "210000000019";
  r->member = ExampleMember();
  return r;
}

// ---- user revoke ----

RunOutcome RunUserRevoke(const base::Context& ctx, const Invocation& inv, Streams&) {
  if (!Local(inv)) return remoteUserRevoke(ctx, inv);
  const bool dry_run = inv.BoolFlag("dry-run");
  auto db = openAccounts(inv.StringFlag("accounts"), dry_run, *inv.deps);
  if (!db) return {nullptr, db.error()};
  const std::string ruc = inv.StringFlag("ruc");
  if (auto st = (*db)->Revoke(ctx, operatorCaller(*inv.deps), inv.StringFlag("email"), ruc); !st) {
    return Failed(st.error());
  }
  auto result = std::make_shared<UserRevokeResult>();
  result->ruc = ruc;
  result->email = GivenEmail(inv);
  result->dry_run = dry_run;
  return {result, std::nullopt};
}

void WriteUserRevoke(Writer& w, const Record& result) {
  const auto* r = dynamic_cast<const UserRevokeResult*>(&result);
  if (!r) return;
  (void)w.Write(base::Format("%s the role of %s on emisor %s\n", Did(r->dry_run, "would revoke", "revoked"),
                             base::EscapeControls(r->email), base::EscapeControls(r->ruc)));
}

RecordPtr UserRevokeExample() {
  auto r = std::make_shared<UserRevokeResult>();
  r->ruc = "210000000019";
  r->email = "contador@example.com";
  return r;
}

// ---- user list ----

RunOutcome RunUserList(const base::Context& ctx, const Invocation& inv, Streams&) {
  if (!Local(inv)) return remoteUserList(ctx, inv);
  auto db = openAccounts(inv.StringFlag("accounts"), false, *inv.deps);
  if (!db) return {nullptr, db.error()};
  const std::string ruc = inv.StringFlag("ruc");
  auto members = (*db)->Members(ctx, operatorCaller(*inv.deps), ruc);
  if (!members) return Failed(members.error());
  auto result = std::make_shared<UserListResult>();
  result->ruc = ruc;
  for (const auto& m : *members) result->members.push_back(describeMember(m));
  return {result, std::nullopt};
}

void WriteUserList(Writer& w, const Record& result) {
  const auto* r = dynamic_cast<const UserListResult*>(&result);
  if (!r) return;
  if (r->members.empty()) {
    (void)w.Write(base::Format("nobody has a role on emisor %s\n", base::EscapeControls(r->ruc)));
    return;
  }
  std::string out;
  for (const auto& m : r->members) {
    // The role is padded to six columns so the emails line up, and disabled members carry a marker
    // after the email.
    out += base::Format("%-6s %s%s  %s\n", base::EscapeControls(m.role), base::EscapeControls(m.email),
                        m.disabled ? " (disabled)" : "", base::EscapeControls(m.name));
  }
  (void)w.Write(out);
}

RecordPtr UserListExample() {
  auto r = std::make_shared<UserListResult>();
  r->ruc = "210000000019";
  r->members.push_back(ExampleMember());
  return r;
}

// ---- user disable ----

RunOutcome RunUserDisable(const base::Context& ctx, const Invocation& inv, Streams&) {
  // Like emisor add, disabling has only the local road.
  const bool dry_run = inv.BoolFlag("dry-run");
  auto db = openAccounts(inv.StringFlag("accounts"), dry_run, *inv.deps);
  if (!db) return {nullptr, db.error()};
  if (auto st = (*db)->DisableUser(ctx, operatorCaller(*inv.deps), inv.StringFlag("email")); !st) {
    return Failed(st.error());
  }
  auto result = std::make_shared<UserDisableResult>();
  result->email = GivenEmail(inv);
  result->dry_run = dry_run;
  return {result, std::nullopt};
}

void WriteUserDisable(Writer& w, const Record& result) {
  const auto* r = dynamic_cast<const UserDisableResult*>(&result);
  if (!r) return;
  (void)w.Write(base::Format("%s %s\n", Did(r->dry_run, "would disable", "disabled"), base::EscapeControls(r->email)));
}

RecordPtr UserDisableExample() {
  auto r = std::make_shared<UserDisableResult>();
  r->email = "noemi@example.com";
  return r;
}

// ---- through the tesk API ----

namespace {

// The member the API answered, as the commands show it.
MemberResult FromAPI(const api::Member& m) {
  // granted_at is copied as the API wrote it, with no calendar::Instant.
  return {.email = m.Email, .name = m.Name, .role = m.Role, .granted_at = m.GrantedAt, .disabled = m.Disabled};
}

}  // namespace

RunOutcome remoteEmisorList(const base::Context& ctx, const Invocation& inv) {
  // Failures here and from the client go through remoteError, not accountsError.
  auto remote = remoteClient(*inv.deps, "");
  if (!remote) return {nullptr, remote.error()};
  auto emisores = remote->client.Emisores(ctx);
  if (!emisores) return {nullptr, remoteError(emisores.error())};
  auto result = std::make_shared<EmisorListResult>();
  for (auto& e : *emisores) {
    result->emisores.push_back({.ruc = std::move(e.RUC),
                                .name = std::move(e.Name),
                                .role = std::move(e.Role),
                                .environments = e.Environments.value_or(std::vector<std::string>{})});
  }
  return {result, std::nullopt};
}

RunOutcome remoteUserGrant(const base::Context& ctx, const Invocation& inv) {
  // The role travels as typed: the API judges it.
  auto remote = remoteClient(*inv.deps, "");
  if (!remote) return {nullptr, remote.error()};
  const bool dry_run = inv.BoolFlag("dry-run");
  const std::string ruc = inv.StringFlag("ruc");
  const api::GrantRequest request{.Role = inv.StringFlag("role"), .Name = inv.StringFlag("name")};
  // The dry-run flag goes to the API, which decides what a dry grant does.
  auto member = remote->client.Grant(ctx, ruc, inv.StringFlag("email"), request, dry_run);
  if (!member) return {nullptr, remoteError(member.error())};
  auto result = std::make_shared<UserGrantResult>();
  result->ruc = ruc;
  result->member = FromAPI(*member);
  result->dry_run = dry_run;
  return {result, std::nullopt};
}

RunOutcome remoteUserRevoke(const base::Context& ctx, const Invocation& inv) {
  auto remote = remoteClient(*inv.deps, "");
  if (!remote) return {nullptr, remote.error()};
  const bool dry_run = inv.BoolFlag("dry-run");
  const std::string ruc = inv.StringFlag("ruc");
  // The remote road sends the normalized email, and the result shows the same value.
  const std::string email = GivenEmail(inv);
  if (auto st = remote->client.Revoke(ctx, ruc, email, dry_run); !st) return {nullptr, remoteError(st.error())};
  auto result = std::make_shared<UserRevokeResult>();
  result->ruc = ruc;
  result->email = email;
  result->dry_run = dry_run;
  return {result, std::nullopt};
}

RunOutcome remoteUserList(const base::Context& ctx, const Invocation& inv) {
  auto remote = remoteClient(*inv.deps, "");
  if (!remote) return {nullptr, remote.error()};
  const std::string ruc = inv.StringFlag("ruc");
  auto members = remote->client.Members(ctx, ruc);
  if (!members) return {nullptr, remoteError(members.error())};
  auto result = std::make_shared<UserListResult>();
  result->ruc = ruc;
  for (const auto& m : *members) result->members.push_back(FromAPI(m));
  return {result, std::nullopt};
}

}  // namespace tesk::cli
