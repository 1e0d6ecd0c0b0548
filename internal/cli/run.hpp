// One run of a tool: the arguments of one command line become exactly one
// printed outcome and one exit status. Commands only return a result record
// and an error; everything they print on success or failure goes through
// Finish, as a one-line JSON envelope or as text with "error:" and "hint:"
// lines.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "internal/base/context.hpp"
#include "internal/base/error.hpp"
#include "internal/cli/command.hpp"
#include "internal/cli/frame_records.hpp"
#include "internal/cli/streams.hpp"

namespace tesk::cli {

// A write to a pipe or socket whose reader is gone ("tesk-server help |
// head" once head has read what it wanted); the file-descriptor writers of
// the standard streams wrap it.
inline constexpr base::Sentinel ErrOutputClosed{"the reader closed the output"};

// Carries out one command line of `tool` and gives the exit status. The
// context reaches the command's run operation unchanged, and `deps` through
// its invocation.
int Run(const base::Context& ctx, const Tool& tool, std::span<const std::string> args, bool stdout_is_terminal,
        Streams& streams, const Dependencies& deps);

// The whole program of a tool: the process's arguments and standard streams,
// Ctrl-C, SIGTERM and SIGHUP bound to the command's context, the real
// dependencies; the exit status. A run that SIGTERM or SIGHUP stopped ends
// the process by that signal once its outcome is printed. A closed pipe does not kill the process: a reader that is gone
// ends it quietly with the command's status, and another failed write of
// the result is reported as an error, with exit status 1.
int Main(const Tool& tool, int argc, char** argv);

// Prints the outcome of a run and gives its exit status. `command` is the
// name of the command that ran ("" when none, "help" for help); `text_writer`
// is its text writer, if any.
struct Printer {
  const Tool& tool;
  Streams& streams;
  bool json;  // the output mode: json, or text

  int Finish(std::string_view command, const WriteTextFn& text_writer, const RecordPtr& data,
             const std::optional<base::Error>& error) const;
};

// Whether the file descriptor is a character device (a terminal, or
// /dev/null); false when its status cannot be read.
bool IsTerminal(int fd);

}  // namespace tesk::cli
