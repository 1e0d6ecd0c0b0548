// Test support for the commands: one command line of a tool run in-process
// with the dependencies a test chooses (a fixed clock, DGI's environments
// on a fake, chosen variables), with what it printed and its exit status;
// and what a run of a built tool printed, read back as the frame's JSON
// envelope.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.hpp"
#include "internal/base/format.hpp"
#include "internal/base/json.hpp"
#include "internal/base/shell.hpp"
#include "internal/cli/command.hpp"
#include "internal/cli/frame_records.hpp"
#include "internal/cli/run.hpp"
#include "internal/cli/streams.hpp"
#include "internal/testing/process.hpp"

namespace tesk::cli::testing {

// A sale of an e-Ticket in pesos of one line, net 1000 at the basic rate.
inline constexpr std::string_view kTicketSale =
    R"({"type":101,"issue_date":"2026-10-10","payment":"cash",)"
    R"("items":[{"name":"Servicio","quantity":"1","unit_price":"1000","vat":"basic"}]})";

struct Ran {
  int status = -1;
  std::string out;
  std::string err;
};

// Runs `args` with `tool` (standard input `in`, output not a terminal)
// under `ctx`.
inline Ran RunTool(const Tool& tool, const Dependencies& deps, const std::vector<std::string>& args,
                   std::string in = {}, const base::Context& ctx = base::Context::Background()) {
  StringReader reader(std::move(in));
  StringWriter out, err;
  Streams streams{reader, out, err};
  const int status = Run(ctx, tool, args, false, streams, deps);
  return {status, out.str(), err.str()};
}

// The default dependencies of a client tool whose agent token
// "agent-token" reaches the tesk API at `server`; no other variable is set.
inline Dependencies AgentDependencies(std::string server) {
  Dependencies deps = DefaultDependencies();
  deps.getenv = [server = std::move(server)](std::string_view name) {
    if (name == "TESK_TOKEN") return std::string("agent-token");
    if (name == "TESK_SERVER") return server;
    return std::string();
  };
  deps.lookupenv = nullptr;
  return deps;
}

// A run of a built tool.
struct ToolRan : tesk::testing::Ran {
  // Standard output read as JSON; a failed expectation when it is not.
  base::json::Value envelope() const {
    auto v = base::json::Parse(out);
    EXPECT_TRUE(v) << out << err;
    return v ? *v : base::json::Value();
  }
  // The text of error.<key> in the envelope, "" when absent.
  std::string errorText(std::string_view key) const {
    const base::json::Value v = envelope();
    const base::json::Value* e = v.Find("error");
    return e && e->Find(key) ? e->Find(key)->text() : "";
  }
  std::string code() const { return errorText("code"); }
  std::string message() const { return errorText("message"); }
  // data.<key> in the envelope as compact JSON, "" when absent.
  std::string data(std::string_view key) const {
    const base::json::Value v = envelope();
    const base::json::Value* d = v.Find("data");
    return d && d->Find(key) ? base::json::Dump(*d->Find(key)) : "";
  }
};

// The environment of a test: exactly the variables of `env`, set or unset.
inline void SetEnvironment(Dependencies& d, std::map<std::string, std::string> env) {
  d.getenv = [env](std::string_view name) {
    auto it = env.find(std::string(name));
    return it == env.end() ? std::string() : it->second;
  };
  d.lookupenv = [env = std::move(env)](std::string_view name) -> std::optional<std::string> {
    auto it = env.find(std::string(name));
    if (it == env.end()) return std::nullopt;
    return it->second;
  };
}

// RunTool, its output read as a built tool's.
inline ToolRan RunToolRead(const Tool& tool, const Dependencies& deps, const std::vector<std::string>& args,
                           std::string in = {}, const base::Context& ctx = base::Context::Background()) {
  Ran ran = RunTool(tool, deps, args, std::move(in), ctx);
  ToolRan out;
  out.status = ran.status;
  out.out = std::move(ran.out);
  out.err = std::move(ran.err);
  return out;
}

// How a hint tells which processes have a file open, the file given as
// the word `file` of its command.
inline std::string OpenedByText(const std::string& file) {
  return "as root, `find -L /proc/[0-9]*/fd -maxdepth 1 -samefile " + file + " 2>/dev/null` prints /proc/<process id>/fd/<n> for every process that has it open, and nothing once none "
         "has; run by another user, it shows only that user's processes";
}

// When a hint's steps on a database, the word `database` of a command, may
// be done.
inline std::string NoneOpenText(const std::string& database) {
  return "once no command has the database open (" + OpenedByText(database) + ")";
}

// The hint of the database `at`, whose file has `names` names, in the file
// system mounted at `fs`, with `beside` after its name, of a ledger or not,
// as the -wal beside it holds pages or not: to a user who is not root, the
// names its `find` lists may be fewer.
inline std::string SeveralNamesHint(const std::string& at, const std::string& fs, int names, const std::string& beside,
                                    bool ledger, bool pages) {
  const std::string twice = "a folder is mounted twice (as `mount --bind` does), and the paths of one file name in "
                            "folders that are one (`test <folder> -ef <other folder>` tells) are one name";
  const std::string reached =
      ::geteuid() == 0
          ? base::Format("; where it lists more paths than the %d names %s has, %s", names, at, twice)
          : base::Format("; run by this user, it lists only the names in the folders this user may read: %s has %d, "
                         "and only a `find` run as root lists them all; where it lists more paths than %d, %s",
                         at, names, names, twice);
  return at + " is one file under several names, not a database and its copy" + beside + ", and SQLite keeps a -wal "
         "beside each name, which holds what was written through that name alone until SQLite copies it into the "
         "database (`find " + base::ShellWord(fs) + " -xdev -samefile " + base::ShellWord(at) + " -exec ls -lni -- {}-wal \\;` shows the "
         "-wal beside each name, its inode number first and its size after its owner and group" + reached +
         "): keep the name beside which the -wal holds pages (its size is not 0)" +
         (pages ? ", as beside " + at + ", with the -wal and -shm beside it"
                : ", with the -wal and -shm beside it, and run the commands on the name kept: not " + at + ", whose "
                  "-wal holds none, where another's does") +
         "; where no -wal holds pages, every name holds the same, and so do the names whose -wal is one file (of one "
         "inode number): of those, keep the one the service's commands and units run on (the others are backups or "
         "links made by hand); when the -wal beside more than one name holds pages and they are not one file, each "
         "holds writes the others lack: remove nothing, and look at each apart, each name copied with its -wal, not "
         "linked, into a folder of its own (`mkdir -- <folder> && cp -- <name> <name>-wal <folder>/`)" +
         (ledger ? "; `tesk-server list --ledger <folder>/<its file name>` lists the CFE each copy holds" : "") +
         "; else, " + NoneOpenText(base::ShellWord(at)) + ", remove every "
         "other name with the -shm beside it, and the -wal beside it only while it is empty or is the kept one under "
         "another name (`test \"$(dirname -- <other name>)\" -ef \"$(dirname -- <the name kept>)\" && test "
         "\"$(basename -- <other name>)\" = \"$(basename -- <the name kept>)\" || { if test -e <the name kept>-wal; "
         "then find <other name>-wal -maxdepth 0 -type f \\( -empty -o -samefile <the name kept>-wal \\) -delete; "
         "else find <other name>-wal -maxdepth 0 -type f -empty -delete; fi; test -e <other name>-wal || rm -f -- "
         "<other name> <other name>-shm; }`, run for each path `find` lists, keeps a -wal that holds pages of its own, "
         "and the name beside it, and leaves the name kept as it is wherever `find` lists it)" +
         (ledger ? "; once that is done, `tesk-server export --ledger <the name kept> --out <new file>` makes a copy "
                   "of the ledger that keeps"
                 : "") +
         "; then run the same command again";
}

}  // namespace tesk::cli::testing
