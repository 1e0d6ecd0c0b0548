#include "internal/testing/process.hpp"

#include "internal/base/context.hpp"
#include "internal/sys/process.hpp"

namespace tesk::testing {

Ran RunCommand(const std::vector<std::string>& argv, std::string_view stdin_data) {
  sys::ProcessOptions options;
  options.stdin_data = std::string(stdin_data);
  auto run = sys::RunProcess(base::Context::Background(), argv, options);
  if (!run) return {-1, "", run.error().message()};
  return {run->exit_status, std::move(run->out), std::move(run->err)};
}

Ran Shell(const std::string& command) { return RunCommand({"sh", "-c", command + " 2>&1"}); }

}  // namespace tesk::testing
