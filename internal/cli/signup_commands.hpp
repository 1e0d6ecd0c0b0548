// The signup commands of the server tools: `signup list` (where each
// business that signed up stands, with its certificate and ledgers),
// `signup done` and `signup discard` (closing one), and `signup purge` (the
// daily deletion of signups never confirmed). All act as the operator on
// the master database --accounts names; the master database's change is
// committed before the operations database (--ops) is touched. The command
// table plugs these run operations, text writers and example outputs into
// its records.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "internal/accounts/accounts.hpp"
#include "internal/base/context.hpp"
#include "internal/base/json.hpp"
#include "internal/base/time.hpp"
#include "internal/cli/command.hpp"
#include "internal/cli/streams.hpp"

namespace tesk::cli {

// The certificate a signup's admin uploaded.
struct SignupCertificate {
  std::string serial;    // upper-case hexadecimal
  std::string valid_to;  // Montevideo RFC 3339
  int64_t days_left = 0;  // whole days to valid_to, rounded down; negative once expired
};

// One signup as shown. Instants in Montevideo RFC 3339; empty ones, an
// unknown electronic flag, no certificate and no environments left out.
struct SignupResult {
  int64_t id = 0;
  std::string ruc;
  std::string name;
  std::string email;
  std::string status;
  std::optional<bool> electronic;
  std::string started_at;
  std::string confirmed_at;
  std::string closed_at;
  std::string closed_by;
  std::string note;
  std::optional<SignupCertificate> certificate;
  std::vector<std::string> environments;
};

struct SignupListResult : Record {
  std::vector<SignupResult> signups;  // [] when none
  base::json::Value ToJSON() const override;
};

struct SignupCloseResult : Record {
  SignupResult signup;
  std::vector<int64_t> events_closed;  // [] when none
  bool dry_run = false;                // left out when false
  base::json::Value ToJSON() const override;
};

// The purge's counts under the keys "Signups", "Logins" and "Events"; the
// purged ids are not shown.
struct SignupPurgeResult : Record {
  int64_t Signups = 0;
  int64_t Logins = 0;
  int64_t Events = 0;
  int64_t days = 0;
  std::vector<int64_t> events_redacted;  // [] when none
  std::vector<int64_t> events_closed;    // [] when none
  bool dry_run = false;                  // left out when false
  base::json::Value ToJSON() const override;
};

// A stored signup described at `now`, without certificate or environments.
SignupResult describeSignup(const accounts::Signup& s, base::Time now);

// What must hold before a signup closes; gives the environments the
// emisor has ledgers in (the result's environments), or the failure.
using SignupReadiness = std::function<base::Result<std::vector<std::string>>(const accounts::Signup&)>;

// The run of `signup done` and `signup discard`: checks --id, closes the
// signup as `outcome` with `note` once `ready` (when not null) passes, and
// with --ops closes the signup's events in the operations database.
RunOutcome closeSignup(const base::Context& ctx, const Invocation& inv, std::string_view outcome,
                       std::string_view note, const SignupReadiness& ready);

// The errors of closing a signup as failures: no such signup is
// signup_not_on_record, a closed one signup_closed, the rest accountsError.
base::Error signupError(const base::Error& err, int64_t id);

RunOutcome RunSignupList(const base::Context& ctx, const Invocation& inv, Streams& streams);
void WriteSignupList(Writer& w, const Record& result);
RecordPtr SignupListExample();

RunOutcome RunSignupDone(const base::Context& ctx, const Invocation& inv, Streams& streams);
RunOutcome RunSignupDiscard(const base::Context& ctx, const Invocation& inv, Streams& streams);
// The text form of both closes.
void writeSignupClose(Writer& w, const Record& result);
RecordPtr SignupDoneExample();
RecordPtr SignupDiscardExample();

// The operations side of signup purge, on the database at `path` (its twin
// in a dry run), at `now`: the signup_requested events of the signups
// `deleted` are redacted and closed (into result.events_redacted); the
// open ones of signups no longer pending among `open` (confirmed, lapsed,
// closed or gone) are closed (into result.events_closed). Events whose
// subject is not "signup <id>" are passed over.
base::Status followRequests(const base::Context& ctx, const std::string& path, const std::vector<int64_t>& deleted,
                            bool dry_run, SignupPurgeResult& result, const std::vector<accounts::Signup>& open,
                            base::Time now);

RunOutcome RunSignupPurge(const base::Context& ctx, const Invocation& inv, Streams& streams);
void WriteSignupPurge(Writer& w, const Record& result);
RecordPtr SignupPurgeExample();

}  // namespace tesk::cli
