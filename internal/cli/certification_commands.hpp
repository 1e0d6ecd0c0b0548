// The commands of DGI's certification test on a ledger of DGI's testing
// environment: `testing issue` issues the test CFE of one round through the
// ledger's ordinary issue, every one to be sent in a sobre; `testing status`
// reads the test day from the ledger, has it judged and names the command
// to run next. The test's own rules are package trial's.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "internal/base/context.hpp"
#include "internal/base/json.hpp"
#include "internal/cli/command.hpp"
#include "internal/cli/streams.hpp"

namespace tesk::cli {

// One batch of a round: the CFE newly issued and those found issued before.
struct TestingIssueTypeResult {
  int64_t type = 0;
  std::string type_name;
  int64_t issued = 0;
  int64_t already_issued = 0;
  int64_t first = 0;  // left out when 0 (a dry run, nothing new)
  int64_t last = 0;   // left out when 0
};

struct TestingIssueResult : Record {
  std::string date;
  std::string round;
  bool dry_run = false;
  std::vector<TestingIssueTypeResult> types;  // [] when none
  std::string next;
  base::json::Value ToJSON() const override;
};

struct TestingStatusTypeResult {
  int64_t type = 0;
  std::string type_name;
  int64_t received = 0;
  int64_t missing = 0;
  int64_t rejected = 0;
  int64_t awaiting = 0;
  int64_t to_send = 0;
};

// The latest daily report of the test day.
struct TestingReportResult {
  int64_t sequence = 0;
  std::string status;  // DGI's code; empty while unanswered
};

struct TestingStatusResult : Record {
  std::string date;
  bool passed = false;
  std::vector<TestingStatusTypeResult> types;
  int64_t envelopes_to_send = 0;
  int64_t awaiting_verdicts = 0;
  std::optional<TestingReportResult> report;  // null when the day has none
  std::string next;
  base::json::Value ToJSON() const override;
};

RunOutcome RunTestingIssue(const base::Context& ctx, const Invocation& inv, Streams& streams);
void WriteTestingIssue(Writer& w, const Record& result);
RecordPtr TestingIssueExample();

RunOutcome RunTestingStatus(const base::Context& ctx, const Invocation& inv, Streams& streams);
void WriteTestingStatus(Writer& w, const Record& result);
RecordPtr TestingStatusExample();

}  // namespace tesk::cli
