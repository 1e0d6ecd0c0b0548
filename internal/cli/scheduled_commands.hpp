// The scheduled work on one emisor's ledger, which the server's timers run:
// `sync` (everything due with DGI and the central bank, every hour),
// `check` (the daily look ahead at the CAEs and the certificate), and
// `notify` (the due alerts mailed to whoever must act on them); beside them
// `alerts`, which lists the alerts open in a ledger. Each is thin: it checks
// its flags, opens what it works on, makes one or a few calls into the
// ledger, relay or notify, and copies their outcome into its result; the
// alerts found travel with `attention_needed` in `data`. Also the alerts as
// results list them (describeAlerts, writeAlerts).
#pragma once

#include <chrono>
#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "internal/base/context.hpp"
#include "internal/base/error.hpp"
#include "internal/base/json.hpp"
#include "internal/cli/command.hpp"
#include "internal/cli/emisor_mode.hpp"
#include "internal/cli/mail_settings.hpp"
#include "internal/cli/streams.hpp"
#include "internal/ledger/alerts.hpp"
#include "internal/opslog/opslog.hpp"

namespace tesk::cli {

// The time limit of each request to the central bank's rate service.
inline constexpr std::chrono::seconds kBCUTimeout{30};

// The ledger's alerts as results list them, in the same order.
std::vector<alertResult> describeAlerts(const std::vector<ledger::Alert>& alerts);

// One line "ALERT <kind> (<subject>): <message>" per alert; nothing for none.
// Outside text has its control characters escaped.
void writeAlerts(Writer& w, const std::vector<alertResult>& alerts);

// ---- results ----

struct SyncResult : Record {
  std::string environment;
  int64_t envelopes_built = 0;
  int64_t envelopes_sent = 0;
  int64_t verdicts_new = 0;
  std::vector<std::string> reports_sent;  // [] when none
  std::vector<std::string> unavailable;   // [] when none
  // Each call DGI refused, apart from those it did not answer: the sync's
  // (a sobre, verdict query or report), then each look-up of DGI's padrón
  // the queueing and the outbox made. [] when none.
  std::vector<std::string> refused;
  int64_t rates_recorded = 0;
  int64_t accepted = 0;
  int64_t answers_sent = 0;
  int64_t answers_failed = 0;
  int64_t receptor_envelopes_built = 0;
  int64_t receptor_cfes_skipped = 0;
  int64_t receptor_envelopes_sent = 0;
  int64_t receptor_envelopes_failed = 0;
  std::vector<alertResult> alerts;  // [] when none
  base::json::Value ToJSON() const override;
};

struct CheckResult : Record {
  std::vector<alertResult> alerts;  // [] when none
  base::json::Value ToJSON() const override;
};

// An alert open in a ledger.
struct StoredAlertResult {
  int64_t id = 0;
  alertResult alert;
  std::string opened_at;
  std::string notified_at;  // left out while never mailed
};

struct AlertsResult : Record {
  std::vector<StoredAlertResult> alerts;  // [] when none
  base::json::Value ToJSON() const override;
};

// A mail `notify` made.
struct MailResult {
  std::vector<std::string> to;
  std::string subject;
  std::string text;
};

// A mail `notify` made that the mail service refused, or that was never
// handed to it.
struct RefusedMailResult {
  std::vector<std::string> to;
  std::string subject;
  std::string reason;  // the mail service's error, or why it was not sent
  bool may_have_gone = false;  // sent unconfirmed: its alerts count as mailed; not written
};

struct NotifyResult : Record {
  std::vector<MailResult> mails;  // those the mail service took; [] when none
  std::vector<RefusedMailResult> failed;  // [] when none
  // Those never handed to the mail service (the run stopped, the alerts
  // could not be marked first, a disk without room for the record); left
  // out when none.
  std::vector<RefusedMailResult> not_sent;
  std::vector<leftOutResult> left_out;    // the alert_emails mail cannot carry; left out when none
  int64_t alerts = 0;
  int64_t recorded = 0;  // left out when 0
  bool dry_run = false;
  base::json::Value ToJSON() const override;
};

// ---- the commands ----

RunOutcome RunSync(const base::Context& ctx, const Invocation& inv, Streams& streams);
void WriteSync(Writer& w, const Record& result);
RecordPtr SyncExample();

RunOutcome RunCheck(const base::Context& ctx, const Invocation& inv, Streams& streams);
void WriteCheck(Writer& w, const Record& result);
RecordPtr CheckExample();

RunOutcome RunAlerts(const base::Context& ctx, const Invocation& inv, Streams& streams);
// The open alerts of the emisor `mode` names, through the tesk API, which
// leaves out those for the operators alone.
RunOutcome remoteAlerts(const base::Context& ctx, const Invocation& inv, const EmisorMode& mode);
void WriteAlerts(Writer& w, const Record& result);
RecordPtr AlertsExample();

RunOutcome RunNotify(const base::Context& ctx, const Invocation& inv, Streams& streams);
void WriteNotify(Writer& w, const Record& result);
RecordPtr NotifyExample();

}  // namespace tesk::cli
