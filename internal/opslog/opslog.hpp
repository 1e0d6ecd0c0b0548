// The operations database: one SQLite file whose table `events` records
// everything the service's operators must know about how the system runs.
// Sources (a ledger's alert mails, failed units, the daily host check, the
// billing run, chat reviews, and an outside API server) open, refresh and
// close events through the operations here; the operators' notices read
// them, mark them told and record reviews. Many processes share the file,
// each with one connection, and every rule here holds between them. A DB is
// used from one thread at a time.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.hpp"
#include "internal/base/error.hpp"
#include "internal/base/json.hpp"
#include "internal/base/time.hpp"
#include "internal/sys/sqlite.hpp"

namespace tesk::opslog {

inline constexpr base::Sentinel ErrNotFound{"event not on record"};
inline constexpr base::Sentinel ErrNoDirectory{"the operation database's directory does not exist"};

// The latest schema version.
inline constexpr int SchemaVersion = 1;

// The schema: its two scripts, index 0 empty, and how the file is known.
const sys::Schema& schema();

// The sources this system writes.
inline constexpr std::string_view SourceLedger = "ledger";
inline constexpr std::string_view SourceUnit = "unit";
inline constexpr std::string_view SourceHostCheck = "host-check";
inline constexpr std::string_view SourceBilling = "billing";
inline constexpr std::string_view SourceChatReview = "chat-review";

struct Review {
  base::Time At;  // Montevideo time is how it is shown
  std::string By;
  std::string Outcome;  // trimmed of surrounding white space

  bool operator==(const Review&) const = default;
};

// One event as every reader gets it. Instants unset in the file are the
// zero instant.
struct Event {
  int64_t ID = 0;
  std::string Source;
  std::string Scope;  // "<RUC>.<environment>" for "ledger"; empty for the server's own
  std::string Kind;
  std::string Subject;
  int64_t LedgerAlert = 0;  // source "ledger": the alert's id in its ledger
  std::string Audience;
  std::string Message;  // English, for technicians
  std::string Notice;   // Spanish, for people
  base::Time OpenedAt;
  base::Time SeenAt;
  base::Time ResolvedAt;
  base::Time NotifiedAt;
  std::optional<opslog::Review> Review;

  // Whether the event has not ended.
  bool Open() const { return ResolvedAt == base::Time{}; }
  bool operator==(const Event&) const = default;
};

// The JSON forms: keys in the record's order, instants as RFC 3339 in
// Montevideo time; scope, ledger_alert, resolved_at, notified_at and review
// left out when empty.
base::json::Value RecordEncode(const Review& r);
bool RecordEmpty(const Review& r);
base::json::Value RecordEncode(const Event& e);
bool RecordEmpty(const Event& e);

// One finding of a source.
struct Found {
  std::string Kind;
  std::string Subject;
  std::string Message;
  std::string Notice;

  bool operator==(const Found&) const = default;
};

// One open alert of a ledger to mirror.
struct LedgerAlert {
  int64_t ID = 0;  // the alert's id in its ledger
  opslog::Found Found;
  std::string Audience;
  base::Time OpenedAt;
};

// The open operations database, a sys::Handle: move-only, closed by Close
// or the destructor. DryRun gives a twin over the same connection whose writes
// run, with every check, and are rolled back. Every operation runs its
// statements on `ctx`; `now` is the caller's current instant.
class DB {
 public:
  // Opens the operations database at `path`, creating the file (empty,
  // owner-only, never truncating one) when its directory exists, and
  // migrates it. Refused: a path holding "?" or "#", a missing directory
  // (ErrNoDirectory), a file of another kind, a newer version; a refused
  // file is left as it was.
  static base::Result<DB> Open(const std::string& path);

  // Closes the connection (also the twin's). Does nothing on a twin.
  base::Status Close() { return h_.Close(); }
  DB DryRun() const { return DB(h_.DryRun()); }
  bool IsDryRun() const { return h_.dry_run(); }

  // Opens the event of source, scope, kind and subject, or refreshes the
  // open one (message, notice, seen_at); gives it as stored. In a dry run,
  // an empty event once every check passed.
  base::Result<Event> Raise(const base::Context& ctx, std::string_view source, std::string_view scope,
                            std::string_view kind, std::string_view subject, std::string_view message,
                            std::string_view notice, base::Time now) const;
  // Opens or refreshes one event per finding and closes the source's other
  // open events in the scope; the source's open events in the scope after.
  base::Result<std::vector<Event>> Report(const base::Context& ctx, std::string_view source, std::string_view scope,
                                          const std::vector<Found>& found, base::Time now) const;
  // Makes the scope's "ledger" events match the ledger's open `alerts` for
  // the operators: each alert's event refreshed (opened again when it had
  // ended) or made, every other open "ledger" event of the scope closed.
  // Then the events of the alerts `settled` are closed, as Settle does.
  base::Status Mirror(const base::Context& ctx, std::string_view scope, const std::vector<LedgerAlert>& alerts,
                      base::Time now, const std::vector<int64_t>& settled = {}) const;
  // Closes the scope's "ledger" events of the alerts `settled` (ledger ids:
  // a later answer showed them untrue); one nobody was told of yet counts as
  // told: it has nothing left to tell. An event ended or told keeps its end
  // and its telling.
  base::Status Settle(const base::Context& ctx, std::string_view scope, const std::vector<int64_t>& settled,
                      base::Time now) const;
  // Closes events `ids`; an ended event keeps its end, an unknown number
  // changes nothing.
  base::Status Resolve(const base::Context& ctx, const std::vector<int64_t>& ids, base::Time now) const;
  // Replaces the message and notice of events `ids` and closes them.
  base::Status Redact(const base::Context& ctx, const std::vector<int64_t>& ids, std::string_view message,
                      std::string_view notice, base::Time now) const;
  // Marks events `ids` told; the first telling stays.
  base::Status MarkNotified(const base::Context& ctx, const std::vector<int64_t>& ids, base::Time now) const;
  // Takes back the telling MarkNotified wrote at `now` on events `ids`, for
  // a mail that then never left: they are untold again. An event told at
  // another instant keeps its telling.
  base::Status UnmarkNotified(const base::Context& ctx, const std::vector<int64_t>& ids, base::Time now) const;
  // Records a review of event `id`, replacing an earlier one; the event as
  // it then stands. "event %d: event not on record" for an unknown number.
  base::Result<Event> ReviewEvent(const base::Context& ctx, int64_t id, std::string_view by,
                                  std::string_view outcome, base::Time now) const;
  // The open events of `source` (of every source when empty).
  base::Result<std::vector<Event>> OpenEvents(const base::Context& ctx, std::string_view source) const;
  // The open events and those opened at or after `since` (every event for
  // the zero instant).
  base::Result<std::vector<Event>> Events(const base::Context& ctx, base::Time since) const;
  // The events never told, ended ones included.
  base::Result<std::vector<Event>> Unnotified(const base::Context& ctx) const;

 private:
  friend struct DBAccess;  // tests reach the connection
  explicit DB(sys::Handle h) : h_(std::move(h)) {}
  sys::Database& db() const { return h_.db(); }

  sys::Handle h_;
};

// An instant as the file stores it: UTC to the whole second with "Z".
std::string stamp(base::Time t);

}  // namespace tesk::opslog
