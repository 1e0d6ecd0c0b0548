// The `funnel` command of the server tools: the signup funnel of a span of
// Montevideo days (the last 7 by default) with every open signup and what
// it waits for, read from the six sources its flags name. Also the reading
// of those sources from an invocation, which `ops notify --digest` shares.
// The command table plugs the run operation, text writer and example output
// into its record.
#pragma once

#include "internal/base/context.hpp"
#include "internal/base/json.hpp"
#include "internal/cli/command.hpp"
#include "internal/cli/streams.hpp"
#include "internal/funnel/funnel.hpp"

namespace tesk::cli {

// The funnel's sources from the string flags "accounts", "chat",
// "billing", "ledgers", "certs" and "ops"; each empty when the command has
// no such flag or it has no value.
funnel::Sources FunnelSources(const Invocation& inv);

// The result of `funnel`: the report, whose JSON form is the command's.
struct FunnelResult : Record {
  funnel::Report report;
  base::json::Value ToJSON() const override;
};

RunOutcome RunFunnel(const base::Context& ctx, const Invocation& inv, Streams& streams);
void WriteFunnel(Writer& w, const Record& result);
RecordPtr FunnelExample();

}  // namespace tesk::cli
