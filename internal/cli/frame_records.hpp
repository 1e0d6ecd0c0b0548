// What commands get from outside rather than make themselves: the clock,
// DGI's environments by name, the national-PKI verifier that checks an
// uploaded certificate, the process's environment variables and the user
// running the command. A tool makes the real ones once (DefaultDependencies)
// and every command reaches them through its invocation, so that a command's
// tests give their own and need no environment variable. The verifier is
// made on first use, so a command that does not need it pays nothing for it.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "internal/base/context.hpp"
#include "internal/base/error.hpp"
#include "internal/base/time.hpp"
#include "internal/dgi/client.hpp"
#include "internal/pki/pki.hpp"

namespace tesk::cli {

struct Dependencies {
  // The instant a command takes as "now".
  std::function<base::Time()> now;
  // DGI's environments filed by their names, "testing" and "production".
  std::map<std::string, dgi::Environment> environments;
  // The verifier of `cert install`; every call gives the same one.
  std::function<pki::Verifier&()> verifier;
  // The process's environment variable `name`, "" when unset; null reads
  // every variable as unset.
  std::function<std::string(std::string_view name)> getenv;
  // The variable `name`, or nothing when it is unset (a set but empty
  // variable is the empty text); null falls back to getenv, which cannot
  // tell an empty variable from an unset one.
  std::function<std::optional<std::string>(std::string_view name)> lookupenv;
  // The operating system's name of the user running the command; empty when
  // it cannot be looked up (or null).
  std::function<std::string()> user_name;
  // The machine's host name; empty when it cannot be read (or null).
  std::function<std::string()> host_name;
  // A clock that only moves forward, to measure waits; null is the system's
  // steady clock.
  std::function<std::chrono::steady_clock::time_point()> steady_now;
  // Waits `d`, or until `ctx` ends (its error), whichever comes first; null
  // waits on the real clock.
  std::function<base::Status(const base::Context& ctx, base::Duration d)> wait;
  // The wait before each poll of a pending login.
  base::Duration login_poll_interval = std::chrono::seconds(5);
  // How long the tesk API may bring less than a byte a second before a call
  // ends as stalled; 0 keeps the API client's own window (api::kStallWindow).
  base::Duration api_stall_window{0};
  // How long a command that sends a ledger's sobres and reports to DGI
  // waits for another one sending them to finish; zero is kSenderWait.
  std::chrono::milliseconds sender_wait{0};
  // Called as a run starts to wait for a lock that another run holds, with
  // the lock file and how long the run waits for it (sys::WaitForever:
  // until that run ends); null calls nothing. For tests, which see through
  // it what a run waits for and when.
  std::function<void(const std::string& lock, std::chrono::milliseconds wait)> lock_waiting;

  // steady_now(), or the system's steady clock.
  std::chrono::steady_clock::time_point SteadyNow() const {
    return steady_now ? steady_now() : std::chrono::steady_clock::now();
  }
  // wait(ctx, d), or a wait on the real clock that ends early with the
  // context.
  base::Status Wait(const base::Context& ctx, base::Duration d) const;

  // getenv(name), or "" without getenv.
  std::string Env(std::string_view name) const { return getenv ? getenv(name) : std::string(); }
  // lookupenv(name); without it, Env(name) when not empty.
  std::optional<std::string> LookupEnv(std::string_view name) const {
    if (lookupenv) return lookupenv(name);
    std::string v = Env(name);
    if (v.empty()) return std::nullopt;
    return v;
  }
};

// The real ones: the system clock, DGI's two environments, a verifier
// that trusts only the built-in national root and fetches missing
// intermediates with the PKI's public-address client, the process's
// environment and the user database. Safe to use from any thread.
Dependencies DefaultDependencies();

}  // namespace tesk::cli
