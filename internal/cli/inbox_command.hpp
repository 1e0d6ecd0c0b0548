// The `inbox` command of the server tools: one run of the exchange inbox over
// the queue of the mail service's receipt notices, with each emisor's ledger
// found in --ledgers and its certificate in --certs. The command table plugs
// in the run operation, the text writer and the example output.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "internal/base/context.hpp"
#include "internal/base/json.hpp"
#include "internal/cli/command.hpp"
#include "internal/cli/streams.hpp"
#include "internal/inbox/collect.hpp"

namespace tesk::cli {

// What one run took in: the documents recorded and the mails or files set
// aside, in their order ([] when none), and the mails kept in the queue.
struct InboxResult : Record {
  std::vector<inbox::Recorded> recorded;
  std::vector<inbox::Ignored> ignored;
  int64_t kept = 0;
  bool dry_run = false;

  base::json::Value ToJSON() const override;
};

// `inbox`: the directories, then the queue's settings, the clients and the
// schema validator, all before any request to AWS; then one collection. A
// run that kept mails fails with `internal`, one whose queue failed with
// `queue_unavailable`, both beside the result.
RunOutcome RunInbox(const base::Context& ctx, const Invocation& inv, Streams& streams);
// One line per document recorded, then per item set aside, then the mails
// kept; "no mail" for a run that found nothing. Outside text is escaped.
void WriteInbox(Writer& w, const Record& result);
RecordPtr InboxExample();

}  // namespace tesk::cli
