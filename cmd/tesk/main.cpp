// The client tool `tesk`: one command line of the client's commands, run
// through the remote API or locally, printed as text or as one JSON line.
#include <csignal>
#include <string>
#include <vector>

#include "internal/base/context.hpp"
#include "internal/cli/command.hpp"
#include "internal/cli/run.hpp"
#include "internal/cli/streams.hpp"

int main(int argc, char** argv) {
  // A closed pipe must not kill the process: a failed write of the result
  // is reported as an error, with exit status 1.
  std::signal(SIGPIPE, SIG_IGN);
  std::vector<std::string> args(argv + 1, argv + argc);
  tesk::cli::FdReader in(0, "/dev/stdin");
  tesk::cli::FdWriter out(1, "/dev/stdout");
  tesk::cli::FdWriter err(2, "/dev/stderr");
  tesk::cli::Streams streams{in, out, err};
  int status;
  {
    tesk::base::InterruptBinding interrupt;  // Ctrl-C cancels the command's context
    status = tesk::cli::Run(interrupt.context(), tesk::cli::Client(), args, tesk::cli::IsTerminal(1), streams);
  }
  return status;
}
