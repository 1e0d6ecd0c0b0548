// The `ops` commands of the server tools, on the operations database:
// `ops list` (what is open and what happened lately), `ops raise` (record
// that something is wrong), `ops report` (record everything one run of a
// check found, closing what it no longer finds) and `ops review` (who looked
// at an event and what came of it); and `openOps`, which the back office's
// commands share. The command table plugs the run operations, text writer
// and example outputs into its records.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.hpp"
#include "internal/base/error.hpp"
#include "internal/base/json.hpp"
#include "internal/cli/command.hpp"
#include "internal/cli/streams.hpp"
#include "internal/opslog/opslog.hpp"

namespace tesk::cli {

// Opens the operations database at `path`; a missing directory is the
// failure ops_directory_missing (exit 5), files beside it that this user
// may not open are told all at once, its lock files among them
// (besideRefused), and any other error passes unchanged. Opened, the lock
// files beside it follow it (lockFilesFollow).
base::Result<opslog::DB> openOps(const std::string& path);
// openOps, giving with `dry_run` the database's twin, whose writes are rolled
// back; the handle that owns the connection then stays in `owner`.
base::Result<opslog::DB> openOps(const std::string& path, bool dry_run, std::optional<opslog::DB>& owner);

// The finding of a server kind of `source`, its fields trimmed and its
// notice written; usage failures for a kind the source does not raise and
// for an empty subject.
base::Result<opslog::Found> opsFound(std::string_view source, std::string_view kind, std::string_view subject,
                                     std::string_view message);

// The result of ops list, raise, report and review.
struct OpsEventsResult : Record {
  std::vector<opslog::Event> events;  // [] when none
  bool dry_run = false;               // left out when false
  base::json::Value ToJSON() const override;
};

RunOutcome RunOpsList(const base::Context& ctx, const Invocation& inv, Streams& streams);
RunOutcome RunOpsRaise(const base::Context& ctx, const Invocation& inv, Streams& streams);
RunOutcome RunOpsReport(const base::Context& ctx, const Invocation& inv, Streams& streams);
RunOutcome RunOpsReview(const base::Context& ctx, const Invocation& inv, Streams& streams);

// Whether systemd says `unit` last ran fine: `systemctl show
// --property=ActiveState,Result,LoadState -- <unit>` run from `path` (a
// PATH list) answers LoadState "loaded", Result "success" and an
// ActiveState other than "failed". A systemctl that is missing, fails, or
// takes over 30 seconds says no.
bool unitRanFine(const base::Context& ctx, const std::string& unit, const std::string& path);

// One mail of ops notify as its result lists it.
struct OpsMail {
  std::vector<std::string> to;
  std::string subject;
  std::string text;
};

// The result of ops notify.
struct OpsNotifyResult : Record {
  std::vector<OpsMail> mails;   // [] when none
  int64_t events = 0;           // the events the mail told as news
  std::vector<int64_t> closed;  // the failed units' events closed; left out when none
  bool dry_run = false;         // always written
  bool not_sent = false;        // the mail service refused the mail; not written
  bool may_have_gone = false;   // the mail went out unconfirmed; written only when true
  base::json::Value ToJSON() const override;
};

RunOutcome RunOpsNotify(const base::Context& ctx, const Invocation& inv, Streams& streams);
void WriteOpsNotify(Writer& w, const Record& result);
RecordPtr OpsNotifyExample();
// The text form of the four: one line per event ("no events" for none),
// control characters of subjects and messages escaped, a message's line
// feeds shown as indented line breaks.
void writeOpsEvents(Writer& w, const Record& result);
RecordPtr OpsEventsExample();

}  // namespace tesk::cli
