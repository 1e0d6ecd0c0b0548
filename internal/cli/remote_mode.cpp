/*
 * Finds, reads and writes the saved login file under the user's configuration directory, picks the
 * server and token behind each command's API client, and turns the API client's errors into the
 * command frame's failures. remoteClient tries TESK_TOKEN with serverFromEnvironment first, then
 * loadLogin, which locates the file through loginPath. Both roads pass the server through
 * api::CheckServer before newClient builds the client. remoteError works at the other end of a
 * call: it maps the API's failures, refused servers and unreachable servers to coded failures with
 * hints, and uses problemsOf to shape a refused sale's hint. Nothing is kept between calls; the
 * environment is read fresh through Dependencies each time.
 */
#include "internal/cli/remote_mode.hpp"

#include <algorithm>
#include <memory>

#include "internal/base/format.hpp"
#include "internal/base/json.hpp"
#include "internal/base/text.hpp"
#include "internal/cli/failure.hpp"
#include "internal/cli/flags.hpp"
#include "internal/sys/http.hpp"

namespace tesk::cli {
namespace {

// A saved login is a few hundred bytes; anything far larger is not one.
constexpr size_t kMaxLoginFile = 1 << 20;

// A failure that keeps `err` wrapped beneath it.
base::Error FailWrapping(const base::Error& err, std::string code, std::string message, std::string hint) {
  // The text is copied before `message` is moved into the Failure, since both the Failure and the
  // wrapping error carry it.
  std::string text = message;
  // `err` goes in as the wrapped cause, so the returned failure still holds the original error
  // beneath the Failure detail.
  return base::Error::WithDetail(std::make_shared<const Failure>(std::move(code), std::move(message), std::move(hint)),
                                 std::move(text), {err});
}

bool InFailureTable(std::string_view code) {
  // A linear scan of the failure table; remoteError reports any code not found here as `internal`.
  const auto codes = ErrorCodes();
  return std::any_of(codes.begin(), codes.end(), [&](const ErrorCodeRow& row) { return row.code == code; });
}

}  // namespace

// A non-empty XDG_CONFIG_HOME wins, and an empty one counts as unset; e.g. XDG_CONFIG_HOME="" with
// HOME=/home/u gives /home/u/.config/tesk/login.json.
base::Result<std::string> loginPath(const Dependencies& deps) {
  // The machine's settings, no fault of the program: the hint says which.
  auto unset = [](std::string message) {
    // Every refusal here carries the code `internal` and this one hint; only the message says
    // which variable is at fault.
    return base::Fail(Fail("internal", std::move(message),
                           "set HOME, or XDG_CONFIG_HOME, to an absolute path: the saved login lives under it"));
  };
  std::string dir = deps.Env("XDG_CONFIG_HOME");
  if (dir.empty()) {
    const std::string home = deps.Env("HOME");
    if (home.empty()) return unset("neither $XDG_CONFIG_HOME nor $HOME are defined");
    // A relative HOME is refused as well, so the path never resolves against the working
    // directory.
    if (home[0] != '/') return unset("path in $HOME is relative");
    dir = home + "/.config";
  } else if (dir[0] != '/') {
    return unset("path in $XDG_CONFIG_HOME is relative");
  }
  return dir + "/tesk/login.json";
}

base::Result<std::optional<SavedLogin>> loadLogin(const Dependencies& deps) {
  auto path = loginPath(deps);
  if (!path) return base::Fail(path.error());
  // The read is capped at kMaxLoginFile bytes, so an oversized file never reaches the JSON parser
  // whole.
  auto data = sys::ReadFile(base::Context::Background(), *path, kMaxLoginFile);
  if (!data) {
    // A missing file is not an error: it yields an empty optional, which remoteClient turns into
    // `unauthenticated`.
    if (base::Is(data.error(), sys::ErrNotExist)) return std::optional<SavedLogin>();
    // DiskHint may describe a disk condition; when it gives nothing, the hint points at the file
    // and its permissions instead.
    std::string hint = DiskHint(data.error());
    if (hint.empty()) hint = base::Format("check %s and its permissions, or remove it and run `tesk login`", *path);
    return base::Fail(Fail("internal", base::Format("read the saved login: %v", data.error()), std::move(hint)));
  }
  // Every content problem (bad JSON, a non-object, a record that does not decode) becomes
  // `input_malformed` naming the path, and the file is left as it is.
  auto damaged = [&](const base::Error& why) {
    return base::Fail(Fail("input_malformed", base::Format("%s is damaged; remove it and log in again: %v", *path, why),
                           base::Format("remove %s and run `tesk login --email <you>`", *path)));
  };
  auto value = base::json::Parse(*data);
  if (!value) return damaged(value.error());
  // Checked separately so that an array or scalar gets a message naming its JSON type rather than
  // a decoder error.
  if (!value->is_object()) {
    return damaged(base::Error(base::Format("json: the file holds %s, not an object", value->TypeName())));
  }
  SavedLogin login;
  // Keys other than server, email and token are tolerated, as the tests check with an "extra" key.
  if (auto st = base::record::Decode(*value, &login, {}); !st) return damaged(st.error());
  return std::optional<SavedLogin>(std::move(login));
}

base::Result<std::string> saveLogin(const Dependencies& deps, const SavedLogin& login, sys::Env& env) {
  auto path = loginPath(deps);
  if (!path) return base::Fail(path.error());
  // The directory is made first so the temporary file has somewhere to go; 0700 keeps it private
  // to its owner.
  if (auto st = sys::MakeDirs(sys::DirName(*path), 0700); !st) return base::Fail(st.error());
  const std::string text = base::json::DumpIndent(base::record::Encode(login), "  ");
  // The text goes to a temporary file prefixed ".login-" beside the target, with mode 0600, and is
  // renamed over it. `env` carries the file operations, so tests can make a write fail.
  if (auto st = sys::ReplaceFile(*path, text, 0600, env, ".login-"); !st) return base::Fail(st.error());
  return *path;
}

std::string serverFromEnvironment(const Dependencies& deps) {
  std::string server = deps.Env("TESK_SERVER");
  // An empty TESK_SERVER counts as unset and gives the build's own address.
  if (server.empty()) return std::string(kServiceAPIURL);
  while (!server.empty() && server.back() == '/') server.pop_back();
  return server;
}

base::Error insecureServer(const base::Error& err) {
  // A platform with no HTTP client gets its own failure rather than the insecure-server `usage`
  // one.
  if (base::Is(err, sys::ErrNoHTTPClient)) return noHTTPClient(err);
  // Keeps the client's own message, which quotes the refused URL, and adds the fixed https hint.
  return FailWrapping(err, "usage", err.message(), std::string(kInsecureServerHint));
}

api::Client newClient(const Dependencies& deps, std::string server, std::string token) {
  api::Client client = api::NewClient(std::move(server), std::move(token));
  // A zero or negative window leaves the client without a stall limit.
  if (deps.api_stall_window > base::Duration::zero()) return client.StallingAfter(deps.api_stall_window);
  return client;
}

base::Result<RemoteClient> remoteClient(const Dependencies& deps, const std::string& environment) {
  // Both token sources share this check, so a saved login with a plain-http server is refused as
  // `usage` just as TESK_SERVER would be.
  auto made = [&](std::string server, std::string token, std::string source) -> base::Result<RemoteClient> {
    if (auto st = api::CheckServer(server); !st) return base::Fail(insecureServer(st.error()));
    return RemoteClient{newClient(deps, std::move(server), std::move(token)).InEnvironment(environment),
                        std::move(source)};
  };
  // An empty TESK_TOKEN falls through to the saved login, and TESK_SERVER is then ignored, because
  // the saved login carries its own server.
  if (std::string token = deps.Env("TESK_TOKEN"); !token.empty()) {
    return made(serverFromEnvironment(deps), std::move(token), "TESK_TOKEN");
  }
  auto saved = loadLogin(deps);
  // A damaged or unreadable login file stops here with its own failure, not `unauthenticated`.
  if (!saved) return base::Fail(saved.error());
  if (*saved) return made((*saved)->server, (*saved)->token, "login");
  return base::Fail(Fail("unauthenticated", "not logged in to the tesk API",
                         "run `tesk login --email <you>`; an agent sets TESK_TOKEN to a token from `tesk token create`"));
}

namespace {

// The host of the build's own API address when it is a name reserved for
// examples and tests (RFC 2606), which reaches no one: the build names no
// tesk API. Empty for a build that names one.
std::string_view reservedBuiltInHost() {
  std::string_view host = kServiceAPIURL;
  if (const size_t scheme = host.find("://"); scheme != std::string_view::npos) host.remove_prefix(scheme + 3);
  host = host.substr(0, host.find_first_of(":/"));
  // Reserved top-level names match by suffix; the leading dot keeps a host such as "contest" from
  // matching ".test".
  for (std::string_view reserved : {".example", ".invalid", ".test", ".localhost"}) {
    if (host.ends_with(reserved)) return host;
  }
  for (std::string_view reserved : {"example.com", "example.net", "example.org"}) {
    // These three names match exactly or as a parent domain, so "api.example.com" matches but
    // "api.example.com.uy" does not.
    if (host == reserved || host.ends_with("." + std::string(reserved))) return host;
  }
  return {};
}

}  // namespace

base::Error remoteError(const base::Error& err) {
  if (const api::Error* e = api::AsError(err)) {
    // The API's own code for the emisor's setting, told as the server tools
    // tell it.
    if (e->Code == "before_reports") {
      // beforeReports builds the `profile_incomplete` failure; the argument names this tool's
      // command for correcting the emisor's setting.
      return beforeReports(e->Message, "`tesk profile set <profile.json> --ruc <RUC>`");
    }
    // An API code the table lacks becomes `internal`; in the tests both "not_a_code" and
    // "login_pending" report `internal` and exit 1.
    std::string code = InFailureTable(e->Code) ? e->Code : "internal";
    std::string hint = e->Hint;
    // A refused sale's cure of a missing UI value names this tool's flag.
    if (auto problems = problemsOf(err)) hint = refusedSaleHint(*problems, hint);
    // Set after the problems hint, so a rejected token always gets this tool's re-login advice,
    // whatever hint the server sent.
    if (e->Code == "unauthenticated") {
      hint = "log in again with `tesk login --email <you>`, or set TESK_TOKEN to a token in force";
    }
    return FailWrapping(err, std::move(code), e->Message, std::move(hint));
  }
  // A refused base URL can arrive here from a client made by hand, not only from remoteClient.
  if (base::Is(err, api::ErrInsecureServer) || base::Is(err, sys::ErrNoHTTPClient)) return insecureServer(err);
  // Cancellation and deadline pass through untouched, even when wrapped in ErrUnreachable; this
  // check must stay ahead of the unreachable branch, or an interrupt would read as
  // server_unavailable.
  if (base::Is(err, base::ErrCanceled) || base::Is(err, base::ErrDeadlineExceeded)) return err;
  if (base::Is(err, api::ErrUnreachable)) {
    const std::string_view reserved = reservedBuiltInHost();
    // Matched by the reserved host appearing in the message, so an unreachable custom server never
    // gets this build-wide message.
    if (!reserved.empty() && err.message().find(reserved) != std::string::npos) {
      return FailWrapping(
          err, "server_unavailable",
          base::Format("this build of tesk names no tesk API: its built-in address %s reaches no one (%s)",
                       kServiceAPIURL, err.message()),
          "name the tesk API: tesk login --server https://<API>, TESK_SERVER beside TESK_TOKEN, or build tesk with "
          "cmake -DTESK_API_URL=https://<API>");
    }
    // ErrUnusable and ErrCertificateRefused reach these branches only when the error also wraps
    // ErrUnreachable, and each is checked before the generic connection hint.
    if (base::Is(err, api::ErrUnusable)) {
      return FailWrapping(err, "server_unavailable", err.message(),
                          "the server answered, so the connection works: check that TESK_SERVER or the saved login "
                          "names the tesk API; if it does, try again later, and report it with the exact command if "
                          "it lasts");
    }
    if (base::Is(err, sys::ErrCertificateRefused)) {
      return FailWrapping(err, "server_unavailable", err.message(),
                          "the certificate that answered is not the tesk API's: check that TESK_SERVER or the saved "
                          "login names the tesk API, and that no proxy on this network stands in for it");
    }
    return FailWrapping(err, "server_unavailable", err.message(),
                        "check the connection and try again; TESK_SERVER or the saved login says which server");
  }
  // Anything else, such as a JSON error, comes back as it is, with no Failure attached.
  return err;
}

std::optional<std::vector<ProblemResult>> problemsOf(const base::Error& err) {
  const api::Error* e = api::AsError(err);
  if (e == nullptr || !e->Data) return std::nullopt;
  auto data = base::json::Parse(*e->Data);
  // A parse failure or a non-object such as "[1,2]" gives nullopt rather than an error.
  if (!data || !data->is_object()) return std::nullopt;
  api::Problems problems;
  if (auto st = base::record::Decode(*data, &problems, {}); !st) return std::nullopt;
  std::vector<ProblemResult> out;
  // An object without `problems` yields an empty list, which callers can tell apart from nullopt.
  if (problems.List) {
    for (const auto& p : *problems.List) out.push_back({p.Field, p.Message});
  }
  return out;
}

std::vector<RoleResult> describeRoles(const std::vector<api::EmisorRole>& roles) {
  std::vector<RoleResult> out;
  out.reserve(roles.size());
  for (const auto& r : roles) out.push_back({r.RUC, r.Role});
  // stable_sort keeps the API's order among roles that share a RUC.
  std::stable_sort(out.begin(), out.end(), [](const RoleResult& a, const RoleResult& b) { return a.ruc < b.ruc; });
  return out;
}

}  // namespace tesk::cli
