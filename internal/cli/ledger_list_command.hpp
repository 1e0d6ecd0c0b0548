// `ledger list` of the server tools: every ledger in --ledgers, by RUC, with
// the emisor's legal name, how many CFE it holds and the first one, with
// when it was signed and DGI's verdict, which is where the operators see who
// began issuing and when. Each ledger is opened for writing, so an older one
// is migrated on the way; the first ledger that cannot be read fails the
// whole listing. A name that holds no ledger's file is named beside the
// list, which goes on without it. The command table plugs the run operation, text writer and
// example output into its record.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "internal/base/context.hpp"
#include "internal/base/error.hpp"
#include "internal/base/json.hpp"
#include "internal/cli/command.hpp"
#include "internal/cli/streams.hpp"
#include "internal/ledger/ledger.hpp"

namespace tesk::cli {

// The first CFE a ledger recorded.
struct FirstCFEResult {
  int64_t type = 0;  // the CFE type's code
  std::string series;
  int64_t number = 0;
  std::string signed_at;  // Montevideo RFC 3339
  std::string verdict;    // DGI's verdict status; left out while there is none
};

// One ledger as listed: RUC and environment from its file name; the name
// left out without a profile, the first CFE without CFE.
struct LedgerSummary {
  std::string ruc;
  std::string environment;
  std::string name;
  int64_t cfes = 0;
  std::optional<FirstCFEResult> first;
};

// A ledger's name in --ledgers that holds no ledger's file (a loop of
// symbolic links, a FIFO…), and what stands there.
struct LeftOutLedger {
  std::string path;
  std::string reason;
};

struct LedgerListResult : Record {
  std::vector<LedgerSummary> ledgers;  // [] when none
  std::vector<LeftOutLedger> left_out;  // left out when none
  base::json::Value ToJSON() const override;
};

// The summary of the ledger `located` names, opened (and migrated) for
// writing and closed before it returns. A ledger without a profile has an
// empty name; every other failure is returned.
base::Result<LedgerSummary> summarizeLedger(const base::Context& ctx, const ledger::Located& located);

RunOutcome RunLedgerList(const base::Context& ctx, const Invocation& inv, Streams& streams);
void WriteLedgerList(Writer& w, const Record& result);
RecordPtr LedgerListExample();

}  // namespace tesk::cli
