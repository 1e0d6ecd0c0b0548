// The server commands that move one ledger's CFE and daily reports to DGI
// by hand, one step each: `envelope build`, `envelope send`, `envelope
// status`, `report build` and `report send`, with their result records and
// text writers, DGI's client as they build it, and the text form of DGI's
// rejection reasons, which every command that shows a DGI answer shares.
// The work itself (which CFE go in which sobre, the calls, what is recorded)
// is the ledger's and relay's; these fix the order of the steps, where a run
// stops and what it reports. DGI is called one item at a time, in id order,
// without retries; what was answered before a failure stays recorded and
// travels with the failure in `data`.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.hpp"
#include "internal/base/json.hpp"
#include "internal/base/record.hpp"
#include "internal/cli/command.hpp"
#include "internal/cli/frame_records.hpp"
#include "internal/cli/server_helpers.hpp"
#include "internal/cli/streams.hpp"
#include "internal/dgi/client.hpp"
#include "internal/ledger/issued.hpp"
#include "internal/sign/credentials.hpp"
#include "internal/sys/record_after_send.hpp"

namespace tesk::cli {

// The time limit of each request to DGI.
inline constexpr std::chrono::seconds kDGITimeout{120};

// DGI's client for `env` signing with `creds`: kDGITimeout per request, no
// retries.
dgi::Client dgiClient(const dgi::Environment& env, const sign::Credentials& creds);

// Where the commands that post to DGI record its answers: the ledger's
// file (--ledger), whose disk must have room for them, and the run's
// standard error, which a record waiting for another writer is said on.
sys::RecordWait dgiRecord(const Invocation& inv, Streams& streams);

// The failure of a run that posted to DGI: one whose record of DGI's answer
// failed (relay::ErrAnswerUnrecorded) keeps its message, which names the
// answer, with a hint that enters a sobre's receipt by hand or, for another
// answer or a report, runs the command again, which posts it again; any
// other error as ledgerError maps it.
base::Error dgiSendError(const base::Error& err);

// ---- results ----

// One of DGI's reasons for a rejection.
struct RejectionResult {
  std::string code;
  std::string description;
  std::string detail;  // left out when empty
};

// The ledger's rejection rows as results, in order; [] for none.
std::vector<RejectionResult> rejectionResults(const std::vector<ledger::Rejection>& rejections);

// One line per rejection: the indent, "<code> <description>", then ": <detail>"
// when there is one. DGI's texts have their control characters escaped.
void writeRejections(Writer& w, std::string_view indent, const std::vector<RejectionResult>& rejections);

struct BuiltEnvelopeResult {
  int64_t id = 0;
  std::string file_name;
  std::string out;  // left out when not written
  int64_t cfe_count = 0;
  std::string first_cfe;  // "111 A-1"
  std::string last_cfe;
  int64_t bytes = 0;
};

struct EnvelopeBuildResult : Record {
  std::vector<BuiltEnvelopeResult> envelopes;  // [] when nothing was built
  bool dry_run = false;
  base::json::Value ToJSON() const override;
};

struct SentEnvelopeResult {
  int64_t id = 0;
  std::string status;  // "AS" received, "BS" rejected
  bool received = false;
  bool repeated = false;      // DGI's answer was on record; not sent again
  int64_t reception_id = 0;   // left out when zero
  std::string query_after;    // left out when DGI gave none
  std::vector<RejectionResult> rejections;
};

struct EnvelopeSendResult : Record {
  std::string environment;
  std::vector<SentEnvelopeResult> envelopes;  // [] when none
  bool stopped = false;  // the run failed before the end (not in the record): nothing waiting is not said
  base::json::Value ToJSON() const override;
};

struct CFEStateResult {
  int64_t type = 0;
  std::string series;
  int64_t number = 0;
  std::string status;  // "BE" is a rejection
  bool accepted = false;
  std::vector<RejectionResult> rejections;
};

struct EnvelopeStatesResult {
  int64_t id = 0;
  std::vector<CFEStateResult> cfe;
};

// A sobre whose verdicts did not fit it: nothing recorded, its
// envelope_set_aside alert raised.
struct SetAsideResult {
  int64_t id = 0;
  std::string reason;  // how DGI's verdicts do not fit
};

struct EnvelopeStatusResult : Record {
  std::string environment;
  int64_t entered_by_hand = 0;  // the sobre whose receipt was entered; left out when none
  std::vector<EnvelopeStatesResult> envelopes;  // [] when none
  std::vector<AwaitingVerdictResult> not_yet;   // [] when none
  std::vector<SetAsideResult> set_aside;        // left out when none
  bool stopped = false;  // the run failed (not in the record): that nothing awaits is not said
  // The failure names the sobres set aside (not in the record): the text
  // form does not list them again.
  bool set_aside_told = false;
  base::json::Value ToJSON() const override;
};

struct ReportBuildResult : Record {
  std::string date;
  int64_t sequence = 0;
  std::string file_name;
  std::string out;  // left out when not written
  int64_t used = 0;
  int64_t annulled = 0;
  int64_t bytes = 0;
  bool dry_run = false;
  std::vector<std::string> awaiting_verdict;  // [] when none
  base::json::Value ToJSON() const override;
};

struct ReportSendResult : Record {
  std::string date;
  int64_t sequence = 0;
  std::string environment;
  std::string status;  // "AR" received, "BR" rejected
  bool received = false;
  bool repeated = false;
  int64_t reception_id = 0;  // left out when zero
  std::vector<RejectionResult> rejections;
  base::json::Value ToJSON() const override;
};

// ---- the commands ----

RunOutcome RunEnvelopeBuild(const base::Context& ctx, const Invocation& inv, Streams& streams);
void WriteEnvelopeBuild(Writer& w, const Record& result);

RunOutcome RunEnvelopeSend(const base::Context& ctx, const Invocation& inv, Streams& streams);
void WriteEnvelopeSend(Writer& w, const Record& result);

RunOutcome RunEnvelopeStatus(const base::Context& ctx, const Invocation& inv, Streams& streams);
void WriteEnvelopeStatus(Writer& w, const Record& result);

RunOutcome RunReportBuild(const base::Context& ctx, const Invocation& inv, Streams& streams);
void WriteReportBuild(Writer& w, const Record& result);

RunOutcome RunReportSend(const base::Context& ctx, const Invocation& inv, Streams& streams);
void WriteReportSend(Writer& w, const Record& result);

}  // namespace tesk::cli
