// The delivery commands: `deliver` mails the CFE whose deliveries are due in
// one ledger, `mail` asks for one CFE to be mailed (on the ledger --ledger
// names, or through the tesk API with --ruc), and `mail-events` takes the
// mail service's bounce and complaint reports from their queue into the
// ledgers of a directory. `deliver` and `mail-events` are the server's
// scheduled runs; nothing is opened before their mail settings are checked.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "internal/api/records.hpp"
#include "internal/base/context.hpp"
#include "internal/base/json.hpp"
#include "internal/cli/command.hpp"
#include "internal/cli/streams.hpp"

namespace tesk::cli {

// ---- deliver ----

struct DeliveredMail {
  std::vector<std::string> to;
  std::string from;
  std::string subject;
  std::vector<std::string> attachments;  // the files' names
  std::string text;                      // only in a dry run
};

struct FailedMailEntry {
  std::string cfe;  // the CFE's name for people
  std::string to;
  std::string reason;
  bool gave_up = false;
  // The failure counted (in a dry run, would count) an attempt against the
  // mail; the text form tells it, the data does not carry it.
  bool counted = false;
  // SES took the request and did not confirm it: the mail may have gone,
  // and waits --retry-after before it goes again.
  bool may_have_gone = false;
};

struct WithheldMailEntry {
  std::string cfe;
  std::string to;                       // the buyer's address
  std::vector<std::string> instead_to;  // the test addresses; [] for none
};

struct WaitingMailEntry {
  std::string cfe;
  std::string to;
};

// A mail held for --retry-after after its last try.
struct HeldMailEntry {
  std::string cfe;
  std::string to;
  std::string until;  // when it may go again, RFC 3339 in Montevideo
  bool may_have_gone = false;  // that try may have gone; else it failed
};

struct DeliverResult : Record {
  std::vector<DeliveredMail> mails;
  std::vector<FailedMailEntry> failed;
  std::vector<WithheldMailEntry> withheld;
  std::vector<WaitingMailEntry> waiting;  // mailed once DGI accepts their CFE
  // Held for --retry-after when the run began: the text form tells them,
  // the data does not carry them.
  std::vector<HeldMailEntry> held;
  bool dry_run = false;
  base::json::Value ToJSON() const override;
};

RunOutcome RunDeliver(const base::Context& ctx, const Invocation& inv, Streams& streams);
void WriteDeliver(Writer& w, const Record& result);
RecordPtr DeliverExample();

// ---- mail ----

struct MailCFEResult : Record {
  int64_t type = 0;
  std::string type_name;
  std::string series;
  int64_t number = 0;
  std::vector<api::MailState> mails;  // every delivery of the CFE, in the order asked
  bool awaits_verdict = false;         // DGI must receive the CFE and has not answered yet
  bool dry_run = false;
  base::json::Value ToJSON() const override;
};

RunOutcome RunMail(const base::Context& ctx, const Invocation& inv, Streams& streams);
void WriteMail(Writer& w, const Record& result);
RecordPtr MailExample();

// ---- mail-events ----

struct RecordedEventResult {
  std::string ruc;
  std::string environment;
  std::string kind;  // "bounce" or "complaint"
  std::string to;
  std::string message_id;
};

struct IgnoredEventResult {
  std::string queue_message_id;
  std::string reason;
};

struct MailEventsResult : Record {
  std::vector<RecordedEventResult> recorded;
  std::vector<IgnoredEventResult> ignored;
  int64_t kept = 0;
  bool dry_run = false;
  base::json::Value ToJSON() const override;
};

RunOutcome RunMailEvents(const base::Context& ctx, const Invocation& inv, Streams& streams);
void WriteMailEvents(Writer& w, const Record& result);
RecordPtr MailEventsExample();

}  // namespace tesk::cli
