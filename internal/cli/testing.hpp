// Test support for the commands: one command line of a tool run in-process
// with the dependencies a test chooses (a fixed clock, DGI's environments
// on a fake, chosen variables), with what it printed and its exit status.
#pragma once

#include <string>
#include <vector>

#include "internal/base/context.hpp"
#include "internal/cli/command.hpp"
#include "internal/cli/frame_records.hpp"
#include "internal/cli/run.hpp"
#include "internal/cli/streams.hpp"

namespace tesk::cli::testing {

struct Ran {
  int status = -1;
  std::string out;
  std::string err;
};

// Runs `args` with `tool` (standard input `in`, output not a terminal).
inline Ran RunTool(const Tool& tool, const Dependencies& deps, const std::vector<std::string>& args,
                   std::string in = {}) {
  StringReader reader(std::move(in));
  StringWriter out, err;
  Streams streams{reader, out, err};
  const int status = Run(base::Context::Background(), tool, args, false, streams, deps);
  return {status, out.str(), err.str()};
}

}  // namespace tesk::cli::testing
