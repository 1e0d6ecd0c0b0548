/*
 * Implements the login, logout and whoami commands. Each Run function makes its remote calls
 * through the Dependencies of the invocation and returns a RunOutcome holding either a result
 * record or an error. The matching Write function renders that record as text, and the Fields
 * templates list what base::record::Encode puts into its JSON. Login starts a mailed-link login
 * with no token, polls until the server hands over a token, confirms it with Me and saves it.
 * Logout ends the saved token on the server and then deletes the saved file.
 */
#include "internal/cli/login_commands.hpp"

#include <time.h>

#include <memory>

#include "internal/base/format.hpp"
#include "internal/base/record.hpp"
#include "internal/base/time.hpp"
#include "internal/cli/failure.hpp"
#include "internal/cli/flags.hpp"

namespace tesk::cli {

namespace json = base::json;
using base::record::kAlways;
using base::record::kList;
using base::record::kOmit;
using base::record::RecordOf;

// agent_token_set is not listed here, so it reaches only the text from WriteLogin.
template <class V, class R>
  requires RecordOf<R, LoginResult>
void Fields(V& v, R& r) {
  v("server", r.server, kAlways);
  v("email", r.email, kAlways);
  v("saved", r.saved, kAlways);
  v("emisores", r.emisores, kList);
}

template <class V, class R>
  requires RecordOf<R, LogoutResult>
void Fields(V& v, R& r) {
  // A logout with no saved login leaves server and email empty and was_logged_in false.
  v("server", r.server, kOmit);
  v("email", r.email, kOmit);
  v("was_logged_in", r.was_logged_in, kAlways);
}

template <class V, class R>
  requires RecordOf<R, WhoamiResult>
void Fields(V& v, R& r) {
  v("server", r.server, kAlways);
  v("source", r.source, kAlways);
  v("email", r.email, kAlways);
  v("token", r.token, kAlways);
  v("emisores", r.emisores, kList);
}

json::Value LoginResult::ToJSON() const { return base::record::Encode(*this); }
json::Value LogoutResult::ToJSON() const { return base::record::Encode(*this); }
json::Value WhoamiResult::ToJSON() const { return base::record::Encode(*this); }

namespace {

// How long a pending login is waited for at least, measured on the steady
// clock from the start: past the API's own 15 minutes, so that only a
// server that never ends the login meets it.
constexpr auto kLongestLoginWait = std::chrono::minutes(16);

// A failed outcome carries no record, only the error.
RunOutcome Failed(base::Error err) { return {nullptr, std::move(err)}; }

// HH:MM of `t` in the machine's local time.
std::string LocalClock(base::Time t) {
  const time_t secs = std::chrono::system_clock::to_time_t(std::chrono::time_point_cast<std::chrono::seconds>(t));
  struct tm local {};
  if (localtime_r(&secs, &local) == nullptr) return "??:??";
  return base::Format("%02d:%02d", local.tm_hour, local.tm_min);
}

// Both a server reply of login_invalid and running out the local wait end with this same error.
base::Error LoginInvalid() {
  return Fail("login_invalid", "the login expired before it was confirmed", "run `tesk login` again");
}

TokenResult describeAPIToken(const api::Token& t) {
  return {.id = t.ID,
          .email = t.Email,
          .kind = t.Kind,
          .name = t.Name,
          .ruc = t.RUC,
          .max_role = t.MaxRole,
          .environment = t.Environment,
          .created_at = t.CreatedAt,
          .expires_at = t.ExpiresAt,
          .last_used_at = t.LastUsedAt,
          .revoked = t.Revoked};
}

// A missing Emisores list counts as empty, so a user with no roles gets an empty vector.
std::vector<RoleResult> rolesOf(const api::Me& me) {
  return describeRoles(me.Emisores.value_or(std::vector<api::EmisorRole>{}));
}

// Appends one indented line per role; ruc and role come from the server, so control characters are
// escaped.
void writeRoles(std::string& out, const std::vector<RoleResult>& roles) {
  for (const auto& role : roles) {
    out += base::Format("  %s  %s\n", base::EscapeControls(role.ruc), base::EscapeControls(role.role));
  }
}

}  // namespace

RunOutcome RunLogin(const base::Context& ctx, const Invocation& inv, Streams& streams) {
  const Dependencies& deps = *inv.deps;
  std::string server = inv.StringFlag("server");
  while (!server.empty() && server.back() == '/') server.pop_back();
  if (auto st = api::CheckServer(server); !st) return Failed(insecureServer(st.error()));
  // An empty token makes a client with no credentials, enough to start and collect a login.
  const api::Client anonymous = newClient(deps, server, "");
  // host_name is optional; without it the device name is sent empty.
  const std::string device = deps.host_name ? deps.host_name() : "";

  auto started = anonymous.StartLogin(ctx, {inv.StringFlag("email"), "cli", device});
  if (!started) return Failed(remoteError(started.error()));
  // The expiry must parse: it is shown to the user as local HH:MM and bounds the wait below.
  auto expires = base::ParseRFC3339(started->ExpiresAt);
  if (!expires) {
    return Failed(remoteError(
        api::Unusable(base::Errorf("the API gave an expiry that is not a time: %q", started->ExpiresAt))));
  }
  (void)streams.Stderr.Write(base::Format(
      "A link to log in was mailed to %s. Open it and confirm if the page shows this code:\n\n    %s\n\nWaiting "
      "until %s... (if no mail comes, check the address: only people with a role get one)\n",
      base::EscapeControls(started->Email), base::EscapeControls(started->UserCode), LocalClock(expires->instant)));

  const auto began = deps.SteadyNow();
  // Wall-clock deadline, one minute past the expiry the server gave.
  const base::Time give_up_after = expires->instant + std::chrono::minutes(1);
  std::string token;
  while (true) {
    // The wait comes before every poll, the first included; if Wait fails, the login ends with its
    // error.
    if (auto st = deps.Wait(ctx, deps.login_poll_interval); !st) return Failed(st.error());
    auto polled = anonymous.CollectLogin(ctx, started->PollSecret);
    if (!polled) {
      if (const api::Error* e = api::AsError(polled.error()); e != nullptr && e->Code == "login_invalid") {
        return Failed(LoginInvalid());
      }
      return Failed(remoteError(polled.error()));
    }
    // A reply that is no longer pending carries the token.
    if (!polled->pending) {
      token = std::move(polled->token);
      break;
    }
    // Both limits must pass. With an expiry of 10:15, a poll at 10:17 that comes only 3 steady
    // minutes after the start keeps polling until 16 steady minutes have run, so a jump of the
    // wall clock alone cannot end the wait.
    if (deps.now() >= give_up_after && deps.SteadyNow() - began >= kLongestLoginWait) return Failed(LoginInvalid());
  }

  // Me both confirms the new token and gives the email that is saved with it.
  const api::Client client = newClient(deps, server, token);
  auto me = client.Me(ctx);
  if (!me) return Failed(remoteError(me.error()));
  auto saved = saveLogin(deps, {server, me->Email, token});
  if (!saved) {
    const base::Error& err = saved.error();
    // A Failure from saveLogin keeps its code and hint; only its message gains the prefix.
    if (const Failure* f = FailureOf(err)) return Failed(Fail(f->code, "keep the token: " + f->message, f->hint));
    // DiskHint may find nothing to say about this error, and then the generic hint about the
    // config folder is used.
    std::string hint = DiskHint(err);
    if (hint.empty()) {
      hint = "check that you can write to the folder of the saved login (tesk/ under XDG_CONFIG_HOME, or "
             "~/.config), then run `tesk login` again";
    }
    return Failed(Fail("internal", base::Format("keep the token: %v", err), std::move(hint)));
  }

  auto result = std::make_shared<LoginResult>();
  result->server = server;
  result->email = me->Email;
  result->saved = *saved;
  result->emisores = rolesOf(*me);
  // Records whether a non-empty TESK_TOKEN is set, so that WriteLogin can warn about it.
  result->agent_token_set = !deps.Env("TESK_TOKEN").empty();
  return {result, std::nullopt};
}

RunOutcome RunLogout(const base::Context& ctx, const Invocation& inv, Streams&) {
  const Dependencies& deps = *inv.deps;
  auto saved = loadLogin(deps);
  if (!saved) return Failed(saved.error());
  auto result = std::make_shared<LogoutResult>();
  // With no saved login, the result is returned with was_logged_in false and no network call is
  // made.
  if (!*saved) return {result, std::nullopt};
  const SavedLogin& login = **saved;
  // An unauthenticated reply means the server no longer accepts the token, so the file is still
  // removed; any other error stops before the removal and keeps the saved login.
  if (auto st = newClient(deps, login.server, login.token).Logout(ctx); !st) {
    const api::Error* e = api::AsError(st.error());
    if (e == nullptr || e->Code != "unauthenticated") return Failed(remoteError(st.error()));
  }
  auto path = loginPath(deps);
  if (!path) return Failed(path.error());
  if (auto st = sys::RemoveFile(*path); !st) return Failed(st.error());
  result->server = login.server;
  result->email = login.email;
  result->was_logged_in = true;
  return {result, std::nullopt};
}

RunOutcome RunWhoami(const base::Context& ctx, const Invocation& inv, Streams&) {
  auto remote = remoteClient(*inv.deps, "");
  if (!remote) return Failed(remote.error());
  auto me = remote->client.Me(ctx);
  if (!me) return Failed(remoteError(me.error()));
  auto result = std::make_shared<WhoamiResult>();
  result->server = remote->client.Server();
  // The source tells which credential remoteClient chose, and the text output prints it.
  result->source = remote->source;
  result->email = me->Email;
  result->token = describeAPIToken(me->Token);
  result->emisores = rolesOf(*me);
  return {result, std::nullopt};
}

void WriteLogin(Writer& w, const Record& r) {
  // A record of any other type is ignored and nothing is written.
  const auto* login = dynamic_cast<const LoginResult*>(&r);
  if (login == nullptr) return;
  std::string out =
      base::Format("logged in to %s as %s\n", base::EscapeControls(login->server), base::EscapeControls(login->email));
  writeRoles(out, login->emisores);
  // TESK_TOKEN takes precedence over the saved login while it is set, so the note tells the user
  // the new login is not in use yet.
  if (login->agent_token_set) out += base::Format("note: %s is set, and wins over this login while it is\n", "TESK_TOKEN");
  (void)w.Write(out);
}

void WriteLogout(Writer& w, const Record& r) {
  const auto* logout = dynamic_cast<const LogoutResult*>(&r);
  if (logout == nullptr) return;
  if (!logout->was_logged_in) {
    (void)w.Write("not logged in\n");
    return;
  }
  (void)w.Write(base::Format("logged out of %s (%s)\n", base::EscapeControls(logout->server),
                             base::EscapeControls(logout->email)));
}

void WriteWhoami(Writer& w, const Record& r) {
  const auto* who = dynamic_cast<const WhoamiResult*>(&r);
  if (who == nullptr) return;
  // An empty expires_at is shown as a token that never expires.
  const std::string expiry = who->token.expires_at.empty()
                                 ? std::string("never expiring")
                                 : "expiring " + base::EscapeControls(who->token.expires_at);
  std::string out = base::Format("%s at %s, with the %s token %q from %s, %s\n", base::EscapeControls(who->email),
                                 base::EscapeControls(who->server), base::EscapeControls(who->token.kind),
                                 who->token.name, who->source, expiry);
  // The line about a bound ledger appears only when the token has a DGI environment.
  if (!who->token.environment.empty()) {
    out += base::Format("  bound to DGI %s: every command with --ruc works in that ledger\n",
                        base::EscapeControls(who->token.environment));
  }
  // With no roles, this line replaces the empty role list.
  if (who->emisores.empty()) out += "  no role on any emisor yet\n";
  writeRoles(out, who->emisores);
  (void)w.Write(out);
}

// The example records are built afresh on each call from fixed sample values.
RecordPtr LoginExample() {
  auto r = std::make_shared<LoginResult>();
  r->server = std::string(kServiceAPIURL);
  r->email = "noemi@example.com";
  r->saved = "~/.config/tesk/login.json";
  r->emisores = {{"210000000019", "admin"}};
  return r;
}

RecordPtr LogoutExample() {
  auto r = std::make_shared<LogoutResult>();
  r->server = std::string(kServiceAPIURL);
  r->email = "noemi@example.com";
  r->was_logged_in = true;
  return r;
}

RecordPtr WhoamiExample() {
  auto r = std::make_shared<WhoamiResult>();
  r->server = std::string(kServiceAPIURL);
  r->source = "login";
  r->email = "noemi@example.com";
  r->token = {.id = 3,
              .email = "noemi@example.com",
              .kind = "cli",
              .name = "notebook-noemi",
              .created_at = "2026-10-10T12:00:00-03:00",
              .expires_at = "2027-01-08T12:00:00-03:00"};
  r->emisores = {{"210000000019", "admin"}};
  return r;
}

}  // namespace tesk::cli
