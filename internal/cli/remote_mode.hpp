// How the client tool reaches the tesk API: the saved login that `login`
// writes to the user's configuration directory, the choice of server and
// token for each command (an agent token in TESK_TOKEN first, else the saved
// login), and the translation of the API client's errors into the frame's
// failures. Every command with a road through the API uses remoteClient,
// remoteError and problemsOf; the environment comes through the command's
// dependencies. The token is stored only in the saved login (mode 0600, in
// a directory of mode 0700) and never printed, logged or put in an error.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "internal/api/client.hpp"
#include "internal/api/contract.hpp"
#include "internal/base/error.hpp"
#include "internal/base/record.hpp"
#include "internal/cli/frame_records.hpp"
#include "internal/cli/server_helpers.hpp"
#include "internal/sys/files.hpp"

namespace tesk::cli {

// The saved login: the API's base URL it was made with (no trailing "/"),
// the person's address as the API names it, and the bearer token.
struct SavedLogin {
  std::string server;
  std::string email;
  std::string token;
};

template <class V, class R>
  requires base::record::RecordOf<R, SavedLogin>
void Fields(V& v, R& r) {
  v("server", r.server, base::record::kAlways);
  v("email", r.email, base::record::kAlways);
  v("token", r.token, base::record::kAlways);
}

// One role on one emisor, as results print it.
struct RoleResult {
  std::string ruc;
  std::string role;
};

template <class V, class R>
  requires base::record::RecordOf<R, RoleResult>
void Fields(V& v, R& r) {
  v("ruc", r.ruc, base::record::kAlways);
  v("role", r.role, base::record::kAlways);
}

// The hint of a base URL refused for plain http.
inline constexpr std::string_view kInsecureServerHint =
    "tesk sends its token only over https; plain http is accepted only for 127.0.0.1, ::1 or localhost";

// The saved login's path: "tesk/login.json" under $XDG_CONFIG_HOME, or
// under $HOME/.config when that is unset or empty. A relative
// XDG_CONFIG_HOME, or no HOME, is an error: the token never lands under the
// working directory.
base::Result<std::string> loginPath(const Dependencies& deps);

// The saved login, or nothing when there is none. A file that is not a
// JSON object of the login's keys (other keys are ignored) is "<path> is
// damaged; remove it and log in again: <why>"; it is left as it is.
base::Result<std::optional<SavedLogin>> loadLogin(const Dependencies& deps);

// Writes `login` as the saved login, replacing any earlier one in one step:
// the directory is made 0700, the JSON (indented by two blanks, no final
// line end) goes to a ".login-…" file of mode 0600 beside it, renamed into
// place. On failure the earlier login stays and no temporary file is left.
// Gives the path written.
base::Result<std::string> saveLogin(const Dependencies& deps, const SavedLogin& login,
                                    sys::Env& env = sys::DefaultEnv());

// The API's base URL for an agent token: TESK_SERVER without its trailing
// "/"s when set and not empty, else the service's own (kServiceAPIURL).
std::string serverFromEnvironment(const Dependencies& deps);

// A client of the tesk API at `server` sending `token` (none when empty),
// with the stall window of `deps`.
api::Client newClient(const Dependencies& deps, std::string server, std::string token);

// A client and where its token came from: "TESK_TOKEN" or "login".
struct RemoteClient {
  api::Client client;
  std::string source;
};

// The client a command uses, sending `environment` (empty for none): on
// TESK_TOKEN when set and not empty (with serverFromEnvironment), else on
// the saved login (whose failure comes back unchanged). Neither is
// `unauthenticated`; a server that is not https (nor loopback) is `usage`.
// Nothing is sent.
base::Result<RemoteClient> remoteClient(const Dependencies& deps, const std::string& environment);

// The `usage` failure of a base URL the client refuses (an error wrapping
// api::ErrInsecureServer).
base::Error insecureServer(const base::Error& err);

// An API client's error as the command reports it: the API's failure with
// its code (when the failure table holds it, else `internal`), message and
// hint (a fixed one for `unauthenticated`); a refused base URL as `usage`;
// the command's interruption unchanged; anything wrapping
// api::ErrUnreachable as `server_unavailable`; any other error unchanged.
base::Error remoteError(const base::Error& err);

// The problems an API error carries in its data: a list (empty when the
// data has no `problems`), or nothing when the error is not the API's, has
// no data, or data of another shape.
std::optional<std::vector<ProblemResult>> problemsOf(const base::Error& err);

// The roles as results print them, sorted by RUC.
std::vector<RoleResult> describeRoles(const std::vector<api::EmisorRole>& roles);

}  // namespace tesk::cli
