// The commands that answer other parties: `received list` and `received
// answer` (the CFE other emisores sent and this emisor's commercial answer
// to each), `rut` (what DGI says of a RUC, asked of its RUT registry and its
// padrón at once) and `provider-report build` (the software provider's
// monthly declaration, signed). The received and rut commands print the
// API's records on either road: the ledger's on the server, the tesk API's
// in the client tool. The command table plugs in these run operations,
// text writers and example outputs.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "internal/api/emisor_records.hpp"
#include "internal/api/rut.hpp"
#include "internal/base/context.hpp"
#include "internal/base/json.hpp"
#include "internal/cli/command.hpp"
#include "internal/cli/server_helpers.hpp"
#include "internal/cli/streams.hpp"

namespace tesk::cli {

// ---- rut ----

struct RUTResult : Record {
  api::RUT rut;
  base::json::Value ToJSON() const override;
};

RunOutcome RunRUT(const base::Context& ctx, const Invocation& inv, Streams& streams);
void WriteRUT(Writer& w, const Record& result);
RecordPtr RUTExample();

// ---- received list and received answer ----

struct ReceivedListResult : Record {
  std::string date;                   // the day listed; empty with --unanswered
  std::vector<api::Received> received;  // [] when none
  base::json::Value ToJSON() const override;
};

struct ReceivedAnswerResult : Record {
  api::Received received;
  base::json::Value ToJSON() const override;
};

// The words of a received CFE's answer in the text forms: who accepted or
// rejected it (with the codes) and where its delivery stands, or when it is
// accepted on its own.
std::string describeAnswer(const api::Received& r);

RunOutcome RunReceivedList(const base::Context& ctx, const Invocation& inv, Streams& streams);
void WriteReceivedList(Writer& w, const Record& result);
RecordPtr ReceivedListExample();

RunOutcome RunReceivedAnswer(const base::Context& ctx, const Invocation& inv, Streams& streams);
void WriteReceivedAnswer(Writer& w, const Record& result);
RecordPtr ReceivedAnswerExample();

// ---- provider-report build ----

struct ProviderReportResult : Record {
  std::string source;
  std::string period;
  int64_t sequence = 0;
  std::string file_name;
  std::string out;
  int64_t solutions = 0;
  int64_t clients = 0;
  bool dry_run = false;
  std::vector<ProblemResult> problems;
  base::json::Value ToJSON() const override;
};

RunOutcome RunProviderReport(const base::Context& ctx, const Invocation& inv, Streams& streams);
void WriteProviderReport(Writer& w, const Record& result);
RecordPtr ProviderReportExample();

}  // namespace tesk::cli
