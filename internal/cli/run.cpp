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

base::Status Record::WriteJSON(Writer& w) const { return w.Write(json::Dump(ToJSON())); }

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
    // The envelope's compact text, {"ok":…,"command":…,"data":…,"error":…},
    // written in pieces so that the data goes out as its record writes it.
    std::string text = base::Format("{\"ok\":%s,\"command\":", failure ? "false" : "true");
    json::AppendQuoted(text, command);
    base::Status st;
    if (data) {
      text += ",\"data\":";
      st = streams.Stdout.Write(text);
      if (st) st = data->WriteJSON(streams.Stdout);
      text.clear();
    }
    if (failure) {
      json::Value body = json::Value::Object();
      body.Add("code", json::Value::String(failure->code));
      body.Add("message", json::Value::String(failure->message));
      if (!failure->hint.empty()) body.Add("hint", json::Value::String(failure->hint));
      text += ",\"error\":" + json::Dump(body);
    }
    text += "}\n";
    if (st) st = streams.Stdout.Write(text);
    if (!st) {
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
  inv->json = as_json;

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
