#include "internal/cli/run.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <csignal>
#include <filesystem>
#include <vector>

#include "internal/base/format.hpp"
#include "internal/api/client.hpp"
#include "internal/base/json.hpp"
#include "internal/base/shell.hpp"
#include "internal/cli/failure.hpp"
#include "internal/cli/help.hpp"
#include "internal/cli/parse.hpp"
#include "internal/sys/files.hpp"

namespace tesk::cli {

namespace json = base::json;

namespace {

// Every file a command is told to write, with --out (a new file, whose
// folder must be there) or --out-dir (the folder itself), goes into a folder
// that exists and can be written to. That is checked before the command
// runs, so that nothing is recorded, numbered or sent for an output that
// could never be written: a person's slip, refused as a bad flag value. The
// folder is the one the write opens, as the system resolves the path: not
// cleaned, so "nodir/../x.xml" needs "nodir".
base::Status checkOutputFolders(const Invocation& inv) {
  for (std::string_view flag : {"out", "out-dir"}) {
    const std::string value = inv.StringFlag(flag);
    if (value.empty()) continue;
    std::string folder = value;
    if (flag == "out") {
      folder = std::filesystem::path(value).parent_path().string();
      if (folder.empty()) folder = ".";
    }
    std::string why;
    struct stat st {};
    if (::stat(folder.c_str(), &st) != 0) {
      why = errno == ENOENT ? "does not exist" : base::ErrnoText(errno);
    } else if (!S_ISDIR(st.st_mode)) {
      why = "is not a folder";
    } else if (::access(folder.c_str(), W_OK | X_OK) != 0) {
      why = errno == EROFS ? "is on a read-only disk" : "cannot be written to";
    }
    if (why.empty()) continue;
    const std::string named = flag == "out" ? base::Format("--out %s: the folder %s", value, folder)
                                            : base::Format("--out-dir %s: the folder", value);
    return base::Fail(Fail("usage", base::Format("%s %s", named, why),
                           "create the folder first, or name a path in a folder you can write to"));
  }
  return base::Ok();
}

// What a command that writes with fiscal effect through the tesk API may
// have left recorded when its answer never came, and where to look.
struct UnsureWrite {
  std::string_view command;
  std::string_view what;  // "the CFE"
  std::string_view read;  // the command that shows it, with "%s" for the RUC
};
constexpr UnsureWrite kUnsureWrites[] = {
    {"issue", "the CFE", "`tesk list --ruc %s`, which lists the CFE signed today,"},
    {"cae import", "the CAE", "`tesk ledger show --ruc %s`, which lists the CAEs on record,"},
    {"apply", "the application", "`tesk show --ruc %s` of the collection, which lists its applications,"},
    {"unapply", "the undoing", "`tesk show --ruc %s` of the collection, which lists its applications,"},
    {"received answer", "the answer", "`tesk received list --ruc %s`"},
    {"mail", "the mail", "`tesk show --ruc %s` of the CFE, which lists its mails,"},
};

// The hint of a failure of such a command run without what makes a retry
// safe (--key) and not as a dry run, when its request may have been
// recorded: the connection dropped (`server_unavailable`), or Ctrl-C (or
// SIGTERM, SIGHUP) stopped the command while the request was out. "Try again" could then
// issue a second CFE. Nothing for every other run.
std::optional<std::string> unsureWriteHint(const Invocation& inv, const base::Error& err) {
  const Failure* failure = FailureOf(err);
  std::string why;
  if (failure != nullptr && failure->code == "server_unavailable" && !failure->told_recorded) {
    why = base::Is(err, api::ErrUnusable) ? "answering with something unusable" : "the connection dropped";
  } else if (failure == nullptr && base::Is(err, base::ErrCanceled) && base::Is(err, api::ErrUnreachable)) {
    why = InterruptedHint(err);
  } else {
    return std::nullopt;
  }
  if (inv.BoolFlag("dry-run") || !inv.StringFlag("key").empty()) return std::nullopt;
  for (const UnsureWrite& w : kUnsureWrites) {
    if (inv.command->name != w.command) continue;
    const std::string ruc = inv.StringFlag("ruc").empty() ? std::string("<RUC>") : base::ShellWord(inv.StringFlag("ruc"));
    std::string hint = base::Format(
        "the tesk API may have recorded %s before %s: look with %s before running the same command again", w.what,
        why, base::Format(w.read, ruc));
    if (w.command == "issue") hint += "; with --key a retry is safe, since one key never issues a second CFE";
    return hint;
  }
  return std::nullopt;
}

}  // namespace

base::Status Record::WriteJSON(Writer& w) const { return w.Write(json::Dump(ToJSON())); }

base::Status WriteJSONWithItems(Writer& w, std::string_view text, size_t at,
                                const std::function<base::Status(const JSONItemFn&)>& items) {
  constexpr size_t kChunk = 64 * 1024;
  std::string out(text.substr(0, at));
  bool first = true;
  auto st = items([&](std::string_view item) -> base::Status {
    if (!first) out += ',';
    first = false;
    out += item;
    if (out.size() < kChunk) return base::Ok();
    auto written = w.Write(out);
    out.clear();
    return written;
  });
  if (!st) return st;
  out += text.substr(at);
  return w.Write(out);
}

int Printer::Finish(std::string_view command, const WriteTextFn& text_writer, const RecordPtr& data,
                    const std::optional<base::Error>& error) const {
  std::optional<Failure> failure;
  if (error) {
    if (const Failure* f = FailureOf(*error)) {
      failure.emplace(*f);
    } else {
      failure.emplace(InternalFailure(*error));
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
  if (auto st = checkOutputFolders(*inv); !st) return printer.Finish(command.name, nullptr, nullptr, st.error());
  RunOutcome outcome = command.run ? command.run(ctx, *inv, streams) : NotBuilt(*inv);
  if (outcome.error) {
    if (auto hint = unsureWriteHint(*inv, *outcome.error)) {
      const Failure* f = FailureOf(*outcome.error);
      const Failure told = f != nullptr ? *f : InternalFailure(*outcome.error);
      outcome.error = base::Error::WithDetail(std::make_shared<const Failure>(told.code, told.message, std::move(*hint)),
                                              told.message, {*outcome.error});
    }
  }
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
  int status = 0;
  int stopped_by = 0;
  {
    // Ctrl-C, SIGTERM and SIGHUP cancel the command's context.
    base::InterruptBinding interrupt;
    status = Run(interrupt.context(), tool, args, IsTerminal(1), streams, deps);
    stopped_by = interrupt.signal();
  }
  // Whoever sent SIGTERM or SIGHUP (systemd, a shutdown) sees the process
  // end by it, once the run has recorded what it had in hand and said so;
  // Ctrl-C ends it with the run's status.
  if (stopped_by == SIGTERM || stopped_by == SIGHUP) base::EndBySignal(stopped_by);
  return status;
}

}  // namespace tesk::cli
