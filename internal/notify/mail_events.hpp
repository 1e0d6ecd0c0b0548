// Mail events: the mail service's reports of bounced and complained mails,
// which SES puts (through SNS) on a queue. ReadMailEvents empties that
// queue in bounded batches: each report finds its ledger by the RUC and DGI
// environment the mail was tagged with, that ledger records it, and every
// message recorded or found to be nothing to record leaves the queue; a
// message whose ledger could not be written stays for the next run. The
// queue's messages are strangers' text. One run at a time, on one thread.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.hpp"
#include "internal/base/error.hpp"
#include "internal/base/time.hpp"
#include "internal/ledger/ledger.hpp"
#include "internal/notify/sqs.hpp"

namespace tesk::notify {

// How many batches one run reads at most, of how many messages, hidden for
// how long while the run works on them.
inline constexpr int maxEventBatches = 50;
inline constexpr int eventBatchSize = 10;
inline constexpr base::Duration eventVisibility = std::chrono::seconds(120);

// Opens the ledger of the emisor `ruc` (a valid RUC) in DGI's `environment`
// ("testing" or "production") for writing; an error that is or wraps
// ledger::ErrNotFound when there is none.
using LedgerOpener =
    std::function<base::Result<ledger::Ledger>(const base::Context& ctx, std::string_view ruc,
                                               std::string_view environment)>;

struct RecordedEvent {
  std::string RUC;
  std::string Environment;
  ledger::MailReportKind Kind;  // "bounce" or "complaint"
  std::string Address;          // the recipient the report is about
  std::string MessageID;        // the mail service's id of the mail

  bool operator==(const RecordedEvent&) const = default;
};

struct IgnoredEvent {
  std::string QueueMessageID;
  std::string Reason;

  bool operator==(const IgnoredEvent&) const = default;
};

struct EventsRead {
  std::vector<RecordedEvent> Recorded;
  std::vector<IgnoredEvent> Ignored;
  int64_t Kept = 0;  // messages left queued because their recording failed
};

// One run over `queue` at `now`: at most maxEventBatches batches (in a dry
// run one, recorded through the ledgers' dry-run twins, nothing deleted).
// Each ledger is opened once and every one is closed on every path. `out`
// receives the outcome, also beside an error, which joins one per line the
// queue's error and "%d reports could not be recorded and stay in the
// queue, the first: %w" ("1 report ... stays" for one).
base::Status ReadMailEvents(const base::Context& ctx, const MailEventQueue& queue, const LedgerOpener& opener,
                            base::Time now, bool dryRun, EventsRead& out);

// One report as read from a message.
struct mailEvent {
  std::string ruc;
  std::string environment;
  std::string messageID;
  std::string address;
  ledger::MailReport report;

  bool operator==(const mailEvent&) const = default;
};

// Reads a message body: an SES event, bare or inside an SNS "Notification"
// (key names matched without regard to case). The error says why the
// message holds nothing to record: "not an SES event: %v", "an SES %s event
// without a message ID or a ruc tag", "an SES %s event whose environment
// tag %q is not a DGI environment", "an SES event of type %q, not a bounce
// or complaint".
base::Result<mailEvent> parseMailEvent(std::string_view body);

}  // namespace tesk::notify
