// The three commands only the client tool has: login (a link mailed to the
// person and a code shown on the terminal, then the token saved), logout
// (the saved token revoked on the API and forgotten here) and whoami (who
// the token in use is and its roles). They talk to the API without a --ruc;
// login alone writes to standard error, for the person who runs it. Clocks,
// waits and the host name come through the invocation's dependencies.
#pragma once

#include <string>
#include <vector>

#include "internal/base/context.hpp"
#include "internal/base/json.hpp"
#include "internal/cli/command.hpp"
#include "internal/cli/remote_mode.hpp"
#include "internal/cli/streams.hpp"
#include "internal/cli/token_commands.hpp"

namespace tesk::cli {

struct LoginResult : Record {
  std::string server;
  std::string email;  // as the API names the person
  std::string saved;  // the saved login's path
  std::vector<RoleResult> emisores;  // sorted by RUC; [] when none
  bool agent_token_set = false;      // TESK_TOKEN wins over this login (text form only)
  base::json::Value ToJSON() const override;
};

struct LogoutResult : Record {
  std::string server;  // left out when empty
  std::string email;   // left out when empty
  bool was_logged_in = false;
  base::json::Value ToJSON() const override;
};

struct WhoamiResult : Record {
  std::string server;
  std::string source;  // "TESK_TOKEN" or "login"
  std::string email;
  TokenResult token;
  std::vector<RoleResult> emisores;  // sorted by RUC
  base::json::Value ToJSON() const override;
};

// login: asks for a link and a code, tells the person on standard error,
// polls every login_poll_interval until the login is confirmed (or found
// invalid, or both its expiry plus a minute and 16 minutes of waiting have
// passed: `login_invalid`), then saves the token with the address the API
// gives. An interrupt while waiting ends it with nothing saved.
RunOutcome RunLogin(const base::Context& ctx, const Invocation& inv, Streams& streams);
// logout: revokes the saved token (one the API no longer knows counts as
// revoked) and removes the saved login; without one, succeeds saying so.
RunOutcome RunLogout(const base::Context& ctx, const Invocation& inv, Streams& streams);
// whoami: the API's view of the token in use.
RunOutcome RunWhoami(const base::Context& ctx, const Invocation& inv, Streams& streams);

void WriteLogin(Writer& w, const Record& r);
void WriteLogout(Writer& w, const Record& r);
void WriteWhoami(Writer& w, const Record& r);

RecordPtr LoginExample();
RecordPtr LogoutExample();
RecordPtr WhoamiExample();

}  // namespace tesk::cli
