#include "internal/cli/run.hpp"

#include <sys/stat.h>

#include <csignal>
#include <vector>

#include "internal/base/format.hpp"
#include "internal/base/json.hpp"
#include "internal/cli/failure.hpp"
#include "internal/cli/help.hpp"
#include "internal/cli/parse.hpp"

namespace tesk::cli {

namespace json = base::json;

int Printer::Finish(std::string_view command, const WriteTextFn& text_writer, const RecordPtr& data,
                    const std::optional<base::Error>& error) const {
  std::optional<Failure> failure;
  if (error) {
    if (const Failure* f = FailureOf(*error)) {
      failure.emplace(*f);
    } else {
      const bool interrupted = base::Is(*error, base::ErrCanceled);
      failure.emplace("internal", error->message(), std::string(interrupted ? kInterruptedHint : kInternalHint));
    }
  }
  int status = failure ? ExitCodeOf(failure->code) : 0;
  if (failure) {
    failure->message = tool.Spell(failure->message);
    failure->hint = tool.Spell(failure->hint);
  }

  if (json) {
    json::Value envelope = json::Value::Object();
    envelope.Add("ok", json::Value::Bool(!failure));
    envelope.Add("command", json::Value::String(std::string(command)));
    if (data) envelope.Add("data", data->ToJSON());
    if (failure) {
      json::Value body = json::Value::Object();
      body.Add("code", json::Value::String(failure->code));
      body.Add("message", json::Value::String(failure->message));
      if (!failure->hint.empty()) body.Add("hint", json::Value::String(failure->hint));
      envelope.Add("error", std::move(body));
    }
    if (auto st = streams.Stdout.Write(json::Dump(envelope) + "\n"); !st) {
      // Whoever reads the output stopped reading ("| head"): nothing is
      // wrong with the command, which ends quietly.
      if (base::Is(st.error(), ErrOutputClosed)) return status;
      (void)streams.Stderr.Write(base::Format("error: write output: %v\n", st.error()));
      return 1;
    }
    return status;
  }

  if (data && text_writer) text_writer(streams.Stdout, *data);
  if (failure) {
    // Messages carry outside text (file names, what a peer said): no control
    // character of it reaches the terminal.
    (void)streams.Stderr.Write(base::Format("error: %s\n", base::EscapeControls(failure->message)));
    if (!failure->hint.empty()) {
      (void)streams.Stderr.Write(base::Format("hint: %s\n", base::EscapeControls(failure->hint)));
    }
  }
  return status;
}

int Run(const base::Context& ctx, const Tool& tool, std::span<const std::string> args, bool stdout_is_terminal,
        Streams& streams, const Dependencies& deps) {
  std::string mode = ScanOutputFlag(args);
  bool as_json = mode == "json" || (mode != "text" && !stdout_is_terminal);
  Printer printer{tool, streams, as_json};

  auto inv = Parse(tool, args);
  if (!inv) return printer.Finish("", nullptr, nullptr, inv.error());
  inv->deps = &deps;

  if (inv->help) {
    if (as_json) {
      auto schema = std::make_shared<JSONRecord>(SchemaFor(tool, inv->command));
      return printer.Finish("help", nullptr, schema, std::nullopt);
    }
    WriteHelp(tool, streams.Stdout, inv->command);
    return 0;
  }

  const Command& command = *inv->command;
  RunOutcome outcome = command.run ? command.run(ctx, *inv, streams) : NotBuilt(*inv);
  return printer.Finish(command.name, command.write_text, outcome.result, outcome.error);
}

bool IsTerminal(int fd) {
  struct stat st;
  if (::fstat(fd, &st) != 0) return false;
  return S_ISCHR(st.st_mode);
}

int Main(const Tool& tool, int argc, char** argv) {
  std::signal(SIGPIPE, SIG_IGN);
  std::vector<std::string> args(argv + 1, argv + argc);
  FdReader in(0, "/dev/stdin");
  FdWriter out(1, "/dev/stdout");
  FdWriter err(2, "/dev/stderr");
  Streams streams{in, out, err};
  const Dependencies deps = DefaultDependencies();
  base::InterruptBinding interrupt;  // Ctrl-C cancels the command's context
  return Run(interrupt.context(), tool, args, IsTerminal(1), streams, deps);
}

}  // namespace tesk::cli
