// The two built tools, run as a person or a scheduler runs them.
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "internal/base/json.hpp"
#include "internal/base/text.hpp"
#include "internal/testing/temp_dir.hpp"

namespace tesk::cli {
namespace {

namespace json = base::json;

// What a finished child process left: its exit status and everything it wrote to standard output
// and standard error.
struct Ran {
  int status;
  std::string out, err;
};

// Reads until read returns 0 (end of file) or -1 (error), then closes the descriptor. On an error
// it keeps only what had been read so far.
std::string ReadAllFrom(int fd) {
  std::string s;
  char buf[65536];
  ssize_t n;
  while ((n = ::read(fd, buf, sizeof buf)) > 0) s.append(buf, static_cast<size_t>(n));
  ::close(fd);
  return s;
}

// Runs a built tool in a fresh temporary directory with standard input
// from /dev/null; with `close_stdout` its standard output is closed.
Ran RunTool(const std::string& tool, const std::vector<std::string>& args, bool close_stdout = false) {
  // The built tool's path is <TESK_BINARY_DIR>/cmd/<tool>/<tool>. execv runs it by this path
  // without searching PATH.
  std::string path = std::string(TESK_BINARY_DIR) + "/cmd/" + tool + "/" + tool;
  ::tesk::testing::TempDir tmp("tesk-cli-test-");
  const char* dir = tmp.path().c_str();
  int out[2], err[2];
  EXPECT_EQ(::pipe(out), 0);
  EXPECT_EQ(::pipe(err), 0);
  // In the child, the standard descriptors are rewired and every pipe end is closed before exec.
  // In the parent, the write ends are closed so that reading sees end of file once the child
  // exits.
  pid_t pid = ::fork();
  if (pid == 0) {
    // 120 (chdir failed) and 127 (exec failed) are exit statuses the tests do not expect, so a
    // broken start fails the status checks.
    if (::chdir(dir) != 0) ::_exit(120);
    // Standard input comes from /dev/null, so a tool that reads input gets end of file at once
    // instead of waiting.
    int devnull = ::open("/dev/null", O_RDONLY);
    ::dup2(devnull, 0);
    // With close_stdout, descriptor 1 is left closed, so every write to standard output fails;
    // ClosedStandardOutput relies on this.
    if (close_stdout) {
      ::close(1);
    } else {
      ::dup2(out[1], 1);
    }
    ::dup2(err[1], 2);
    ::close(out[0]);
    ::close(out[1]);
    ::close(err[0]);
    ::close(err[1]);
    // argv[0] is the tool's path, followed by the arguments, with a terminating nullptr as execv
    // requires.
    std::vector<char*> argv{const_cast<char*>(path.c_str())};
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    ::execv(path.c_str(), argv.data());
    ::_exit(127);
  }
  ::close(out[1]);
  ::close(err[1]);
  Ran r;
  // Standard output is read to its end first, then standard error, then the child is reaped.
  r.out = ReadAllFrom(out[0]);
  r.err = ReadAllFrom(err[0]);
  int wstatus = 0;
  ::waitpid(pid, &wstatus, 0);
  // A normal exit gives its status; death by a signal gives 128 plus the signal number, the way
  // shells report it.
  r.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : 128 + WTERMSIG(wstatus);
  return r;
}

// The JSON envelope must be exactly one line ending in a newline. A parse failure is recorded by
// EXPECT_TRUE and gives a default Value.
json::Value Envelope(const Ran& r) {
  EXPECT_TRUE(r.out.ends_with("\n"));
  EXPECT_EQ(r.out.find('\n'), r.out.size() - 1) << "one line";
  auto v = json::Parse(r.out);
  EXPECT_TRUE(v.has_value()) << r.out;
  return v ? *v : json::Value();
}

// Gives the text of error.<key>, or "" when the envelope has no error object or the object has no
// such key.
std::string ErrorField(const json::Value& v, const char* key) {
  const json::Value* e = v.Find("error");
  return e && e->Find(key) ? e->Find(key)->text() : "";
}

TEST(ToolsTest, NoCommand) {
  for (auto [tool, count] : {std::pair{"tesk", 35}, std::pair{"tesk-server", 76}}) {
    Ran r = RunTool(tool, {});
    EXPECT_EQ(r.status, 2);
    json::Value v = Envelope(r);
    EXPECT_FALSE(v.Find("ok")->bool_value());
    EXPECT_EQ(v.Find("command")->text(), "");
    EXPECT_EQ(v.Find("data"), nullptr);
    EXPECT_EQ(ErrorField(v, "code"), "usage");
    std::string message = ErrorField(v, "message");
    ASSERT_TRUE(message.starts_with("no command given; commands: ledger "));
    EXPECT_EQ(base::Split(message, ", ").size(), static_cast<size_t>(count));
  }
}

// An unknown format is refused with usage status 2, still as a JSON envelope. When -o is given
// more than once, the last one wins.
TEST(ToolsTest, OutputMode) {
  Ran xml = RunTool("tesk", {"-o", "xml", "version"});
  EXPECT_EQ(xml.status, 2);
  json::Value v = Envelope(xml);
  EXPECT_EQ(ErrorField(v, "message"), "unknown output format \"xml\"");
  EXPECT_EQ(ErrorField(v, "hint"), "use --output text or --output json");

  Ran last = RunTool("tesk", {"-o", "json", "-o", "text", "version"});
  EXPECT_TRUE(last.out.starts_with("tesk dev\nDGI schemas 1.44.2\n")) << last.out;
  EXPECT_EQ(last.err, "");
  EXPECT_EQ(last.status, 0);
  EXPECT_TRUE(RunTool("tesk", {"-o", "text", "-o", "json", "version"}).out.starts_with("{\"ok\":true"));
  // After "--", "-o json" are plain arguments and not flags; the run writes nothing to standard
  // output.
  EXPECT_EQ(RunTool("tesk", {"-o", "text", "version", "--", "-o", "json"}).out, "");
}

// Each case checks only the start of the message, and checks the hint only when the case gives
// one. The last case has no hint.
TEST(ToolsTest, Usage) {
  struct Case {
    const char* tool;
    std::vector<std::string> args;
    std::string message;
    std::string hint;
  } cases[] = {
      {"tesk", {"envelope", "build"}, "unknown command \"envelope\"; commands: ledger show, ",
       "envelope is a command of tesk-server, not of tesk"},
      {"tesk-server", {"ledger"}, "ledger needs a subcommand: ledger create, ledger show, ledger list",
       "run `tesk-server help ledger create`"},
      {"tesk", {"issue", "--ruc", "210000000019", "--", "a.json", "--dry-run"},
       "issue: unexpected argument \"--dry-run\"", "run `tesk help issue` for its flags and arguments"},
      {"tesk", {"issue", "--", "a.json", "--dry-run"}, "issue needs --ruc", ""},
  };
  for (const auto& c : cases) {
    Ran r = RunTool(c.tool, c.args);
    EXPECT_EQ(r.status, 2) << c.message;
    json::Value v = Envelope(r);
    EXPECT_TRUE(ErrorField(v, "message").starts_with(c.message)) << ErrorField(v, "message");
    if (!c.hint.empty()) {
      EXPECT_EQ(ErrorField(v, "hint"), c.hint);
    }
  }
  // Both orders parse: the run is reached, and reads the sale.
  for (const auto& args : {std::vector<std::string>{"issue", "sale.json", "--ruc", "210000000019", "--dry-run"},
                           std::vector<std::string>{"--dry-run", "issue", "--ruc", "210000000019", "sale.json"}}) {
    // Flags are accepted before or after the command. Both runs get past parsing and fail with
    // status 3 while reading sale.json, which does not exist in the fresh directory.
    Ran r = RunTool("tesk", args);
    EXPECT_EQ(r.status, 3);
    EXPECT_EQ(ErrorField(Envelope(r), "message"), "read sale.json: open sale.json: no such file or directory");
  }
}

// Text help starts with the tool's summary and lists the exit statuses and error codes. JSON help
// is the schema, and its counts pin the client's effects, statuses, codes and commands.
TEST(ToolsTest, Help) {
  Ran text = RunTool("tesk", {"-o", "text", "help"});
  EXPECT_EQ(text.status, 0);
  EXPECT_TRUE(text.out.starts_with("tesk: Electronic invoicing (CFE) for DGI Uruguay, through the tesk API of Orvalia."));
  EXPECT_TRUE(text.out.ends_with("`tesk help <command>` for details; `tesk schema` for all of this as JSON.\n"));
  EXPECT_NE(text.out.find("\nExit statuses:\n  0   "), std::string::npos);
  EXPECT_NE(text.out.find("\nError codes (error.code in json mode):\n  usage "), std::string::npos);

  Ran schema = RunTool("tesk", {"-o", "json", "help"});
  EXPECT_EQ(schema.status, 0);
  json::Value v = Envelope(schema);
  EXPECT_TRUE(v.Find("ok")->bool_value());
  EXPECT_EQ(v.Find("command")->text(), "help");
  const json::Value* data = v.Find("data");
  EXPECT_EQ(data->Find("name")->text(), "tesk");
  // The client's own: the effects of its commands, the failures they meet.
  EXPECT_EQ(data->Find("effects")->items().size(), 7u);
  EXPECT_EQ(data->Find("exit_codes")->items().size(), 8u);
  EXPECT_EQ(data->Find("error_codes")->items().size(), 43u);
  EXPECT_EQ(data->Find("commands")->items().size(), 35u);

  // -h after a command gives that command's help, still under the command name "help".
  Ran issue = RunTool("tesk", {"issue", "-h", "-o", "json"});
  EXPECT_EQ(issue.status, 0);
  json::Value iv = Envelope(issue);
  EXPECT_EQ(iv.Find("command")->text(), "help");
  EXPECT_EQ(iv.Find("data")->Find("name")->text(), "issue");
  EXPECT_EQ(iv.Find("data")->Find("usage")->text(), "tesk issue [flags] <sale>");
}

// With standard output closed, the write fails: exit 1 and a single "error: write output: ..."
// line on standard error.
TEST(ToolsTest, ClosedStandardOutput) {
  Ran r = RunTool("tesk", {"-o", "json", "help"}, true);
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(r.err.starts_with("error: write output: ")) << r.err;
  EXPECT_EQ(r.err.find('\n'), r.err.size() - 1);
}

}  // namespace
}  // namespace tesk::cli
