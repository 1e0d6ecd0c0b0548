/*
 * Tests of Run that drive a fake server tool, and the real Client and Server tools, through
 * in-memory streams and check the exit status and the exact stdout and stderr text. RunWith wraps
 * one Run call: StringWriters catch the output, a flag picks whether stdout counts as a terminal
 * (and so the default mode), and another makes every stdout write fail. Later tests swap in their
 * own writers and readers to show a closed pipe, a cancelled context and an interrupted blocking
 * read.
 */
#include "internal/cli/run.hpp"

#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include "internal/base/format.hpp"
#include "internal/base/text.hpp"
#include "internal/cli/failure.hpp"
#include "internal/cli/flags.hpp"
#include "internal/testing/process.hpp"

namespace tesk::cli {
namespace {

namespace json = base::json;

// Its JSON puts "b" before "a" and holds "<&>", so Envelope can check that the envelope keeps the
// record's key order and leaves those characters unescaped.
class Text : public Record {
 public:
  json::Value ToJSON() const override {
    json::Value v = json::Value::Object();
    v.Add("b", json::Value::String("<&>"));
    v.Add("a", json::Value::Int(1));
    return v;
  }
};

// A server tool of a few commands that fail or succeed on demand.
Tool FakeServer() {
  Tool tool("tesk-server", "Fake.");
  // Makes a run operation that ignores its context and invocation and always returns the given
  // data and error.
  auto failing = [](base::Error err, RecordPtr data = nullptr) {
    return [err, data](const base::Context&, const Invocation&, Streams&) { return RunOutcome{data, err}; };
  };
  // Ignores the write's status; Finish does not look at the text writer's result either.
  auto writer = [](Writer& w, const Record&) { (void)w.Write("the text form\n"); };
  // Has no run operation, so Run answers it through NotBuilt.
  tool.Append({.name = "emisor list", .effect = "read"});
  tool.Append({.name = "fail",
               .effect = "read",
               .flags = {MakeString("code", true, "")},
               .run = [](const base::Context&, const Invocation& inv, Streams&) {
                 // The failure code comes from --code, so one command covers every row of
                 // ExitStatusByCode.
                 return RunOutcome{nullptr, Fail(inv.StringFlag("code"), "it failed", "")};
               }});
  // Returns a record and a failure together: the envelope then carries both "data" and "error",
  // and text mode prints the text form and then the error line.
  tool.Append({.name = "both",
               .effect = "read",
               .run = failing(Fail("invalid_document", "1 of 1 documents is invalid", ""), std::make_shared<Text>()),
               .write_text = writer});
  tool.Append({.name = "fine",
               .effect = "read",
               .run = [](const base::Context&, const Invocation&, Streams&) {
                 return RunOutcome{std::make_shared<Text>(), std::nullopt};
               },
               .write_text = writer});
  tool.Append({.name = "spelled",
               .effect = "read",
               .run = failing(base::Errorf("open: %w", Fail("not_on_record", "no such emisor",
                                                            "`tesk emisor list` lists the emisores; `tesk-server "
                                                            "emisor add` adds one")))});
  // A plain error with no Failure in it: Finish turns it into an internal failure with status 1
  // and the bug hint.
  tool.Append({.name = "broken", .effect = "read", .run = failing(base::Error("disk I/O error"))});
  tool.Append({.name = "cancelled",
               .effect = "read",
               .run = [](const base::Context& ctx, const Invocation&, Streams&) {
                 // Fails only when the context it was given is done, which shows whether Run
                 // passed the caller's context through.
                 return RunOutcome{nullptr, ctx.Done() ? std::optional(base::Error("saw the cancellation"))
                                                       : std::nullopt};
               }});
  tool.Append({.name = "interrupted",
               .effect = "read",
               .run = [](const base::Context& ctx, const Invocation&, Streams&) {
                 // Wraps the context's own error; AnInterruptIsNoBug expects this to get the
                 // interrupt hint rather than the bug hint.
                 return RunOutcome{nullptr, base::Errorf("read -: %w", ctx.Err().error())};
               }});
  return tool;
}

struct Ran {
  int status;
  std::string out, err;
};

// `terminal` stands in for stdout_is_terminal, so false means JSON unless -o says otherwise;
// Dependencies are default-constructed.
Ran RunWith(const Tool& tool, std::vector<std::string> args, bool terminal = false, bool broken_stdout = false,
            const base::Context& ctx = base::Context::Background()) {
  StringReader in;
  StringWriter out, err;
  // FailedWriteOfTheEnvelope expects this text after "error: write output: ".
  if (broken_stdout) out.FailWith("write /dev/stdout: no space left on device");
  Streams streams{in, out, err};
  const Dependencies deps;
  int status = Run(ctx, tool, args, terminal, streams, deps);
  return {status, out.str(), err.str()};
}

TEST(RunTest, ExitStatusByCode) {
  Tool tool = FakeServer();
  // "made_up_code" has no entry of its own and ends with 1, like "internal".
  struct Case {
    std::string code;
    int status;
  } cases[] = {{"usage", 2},     {"attention_needed", 4}, {"xmllint_not_found", 5}, {"server_unavailable", 6},
               {"forbidden", 7}, {"internal", 1},         {"made_up_code", 1}};
  for (const auto& c : cases) {
    Ran r = RunWith(tool, {"fail", "--code", c.code});
    EXPECT_EQ(r.status, c.status) << c.code;
    // With no data and an empty hint, the envelope has neither a "data" nor a "hint" key.
    EXPECT_EQ(r.out, R"({"ok":false,"command":"fail","error":{"code":")" + c.code + R"(","message":"it failed"}})" "\n");
  }
}

TEST(RunTest, Envelope) {
  Tool tool = FakeServer();
  Ran fine = RunWith(tool, {"fine"});
  EXPECT_EQ(fine.status, 0);
  EXPECT_EQ(fine.out, "{\"ok\":true,\"command\":\"fine\",\"data\":{\"b\":\"<&>\",\"a\":1}}\n");
  EXPECT_EQ(fine.err, "");

  Ran both = RunWith(tool, {"both"});
  EXPECT_EQ(both.status, 4);
  EXPECT_EQ(both.out,
            "{\"ok\":false,\"command\":\"both\",\"data\":{\"b\":\"<&>\",\"a\":1},\"error\":{\"code\":"
            "\"invalid_document\",\"message\":\"1 of 1 documents is invalid\"}}\n");

  Ran broken = RunWith(tool, {"broken"});
  EXPECT_EQ(broken.status, 1);
  EXPECT_EQ(broken.out,
            "{\"ok\":false,\"command\":\"broken\",\"error\":{\"code\":\"internal\",\"message\":\"disk I/O error\","
            "\"hint\":\"this is a bug or a broken installation; report it with the exact command\"}}\n");

  // A failure inside other errors keeps its own texts; the server tool
  // spells the client tool's command names with its own name.
  Ran spelled = RunWith(tool, {"spelled"});
  // not_on_record maps to exit status 3.
  EXPECT_EQ(spelled.status, 3);
  EXPECT_EQ(spelled.out,
            "{\"ok\":false,\"command\":\"spelled\",\"error\":{\"code\":\"not_on_record\",\"message\":\"no such "
            "emisor\",\"hint\":\"`tesk-server emisor list` lists the emisores; `tesk-server emisor add` adds "
            "one\"}}\n");

  // No arguments: Parse fails, so Finish gets command "" and no data, and exits 2 as a usage
  // failure.
  Ran none = RunWith(Client(), {});
  EXPECT_EQ(none.status, 2);
  json::Value v = *json::Parse(none.out);
  EXPECT_EQ(v.Find("command")->text(), "");
  EXPECT_EQ(v.Find("data"), nullptr);
}

TEST(RunTest, TextMode) {
  Tool tool = FakeServer();
  Ran both = RunWith(tool, {"both"}, true);
  EXPECT_EQ(both.status, 4);
  // The text form goes to stdout and the message to stderr; no "hint:" line is printed because the
  // hint is empty.
  EXPECT_EQ(both.out, "the text form\n");
  EXPECT_EQ(both.err, "error: 1 of 1 documents is invalid\n");

  // -o text wins over the non-terminal default of JSON.
  Ran broken = RunWith(tool, {"-o", "text", "broken"});
  EXPECT_EQ(broken.out, "");
  EXPECT_EQ(broken.err,
            "error: disk I/O error\nhint: this is a bug or a broken installation; report it with the exact command\n");

  // Write errors of the text form are not reported.
  Ran failing = RunWith(tool, {"fine"}, true, true);
  // Status 0 because the text form's failed write is never checked.
  EXPECT_EQ(failing.status, 0);
  EXPECT_EQ(failing.err, "");
}

TEST(RunTest, OutputMode) {
  Tool tool = FakeServer();
  // The last -o wins, whether it comes before or after the command name; one after "--" is not a
  // flag. Without -o, a terminal gives text and anything else gives JSON.
  struct Case {
    std::vector<std::string> args;
    bool terminal;
    bool json;
  } cases[] = {
      {{"fine"}, true, false},
      {{"fine"}, false, true},
      {{"-o", "text", "fine"}, false, false},
      {{"-o", "json", "fine"}, true, true},
      {{"-o", "text", "-o", "json", "fine"}, true, true},
      {{"-o", "json", "fine", "-o", "text"}, false, false},
      {{"-o", "text", "fine", "--", "-o", "json"}, false, false},
  };
  for (const auto& c : cases) {
    Ran r = RunWith(tool, c.args, c.terminal);
    EXPECT_EQ(r.out.starts_with("{\"ok\":"), c.json) << base::Join(c.args, " ");
  }
  // An unknown mode is reported in the default mode.
  Ran xml = RunWith(tool, {"-o", "xml", "fine"}, true);
  EXPECT_EQ(xml.status, 2);
  EXPECT_EQ(xml.out, "");
  // Mode "xml" with a terminal: as_json = false || (true && false) = false, so the usage error is
  // printed as text on stderr.
  EXPECT_EQ(xml.err, "error: unknown output format \"xml\"\nhint: use --output text or --output json\n");
  Ran xmlJSON = RunWith(tool, {"-o", "xml", "fine"}, false);
  EXPECT_EQ(xmlJSON.status, 2);
  // Without a terminal: false || (true && true) = true, so the same error comes as JSON with
  // command "" because parsing failed.
  EXPECT_TRUE(xmlJSON.out.starts_with("{\"ok\":false,\"command\":\"\",\"error\":{\"code\":\"usage\""));
}

TEST(RunTest, Help) {
  Ran text = RunWith(Client(), {"help"}, true);
  EXPECT_EQ(text.status, 0);
  EXPECT_TRUE(text.out.starts_with("tesk: Electronic invoicing"));
  EXPECT_EQ(text.err, "");

  // Help in JSON mode prints the command's schema as data, under command "help".
  Ran command = RunWith(Client(), {"issue", "-h", "-o", "json"}, true);
  EXPECT_EQ(command.status, 0);
  json::Value v = *json::Parse(command.out);
  EXPECT_TRUE(v.Find("ok")->bool_value());
  EXPECT_EQ(v.Find("command")->text(), "help");
  EXPECT_EQ(v.Find("data")->Find("name")->text(), "issue");
  EXPECT_EQ(v.Find("error"), nullptr);
}

TEST(RunTest, FailedWriteOfTheEnvelope) {
  Tool tool = FakeServer();
  // Write errors other than ErrOutputClosed go to stderr with status 1, replacing the 4 that
  // "both" would have had.
  for (const char* command : {"fine", "both"}) {
    Ran r = RunWith(tool, {command}, false, true);
    EXPECT_EQ(r.status, 1) << command;
    EXPECT_EQ(r.err, "error: write output: write /dev/stdout: no space left on device\n");
  }
}

// A reader that stops reading ("tesk-server help | head") ends the command
// quietly, with the status it would have had.
TEST(RunTest, AClosedOutputEndsQuietly) {
  Tool tool = FakeServer();
  // Standard output as a pipe whose reader is gone.
  struct Closed : Writer {
    base::Status Write(std::string_view) override {
      return base::Fail(base::Errorf("write /dev/stdout: %w", ErrOutputClosed));
    }
  };
  for (const auto& [args, want] :
       std::vector<std::pair<std::vector<std::string>, int>>{{{"help"}, 0}, {{"fine"}, 0}, {{"both"}, 4}}) {
    StringReader in;
    Closed out;
    StringWriter err;
    Streams streams{in, out, err};
    const Dependencies deps;
    EXPECT_EQ(cli::Run(base::Context::Background(), tool, args, false, streams, deps), want) << args[0];
    EXPECT_EQ(err.str(), "") << args[0];
  }
  // The built tool, its standard output a pipe that head closes early.
  auto piped = tesk::testing::RunCommand(
      {"bash", "-c",
       "set -o pipefail; '" + std::string(TESK_BINARY_DIR) + "/cmd/tesk-server/tesk-server' help | head -c 10"});
  EXPECT_EQ(piped.status, 0) << piped.err;
  EXPECT_EQ(piped.err, "");
}

TEST(RunTest, TheContextReachesTheCommand) {
  // Cancelled before Run starts, so "cancelled" sees Done() at once.
  base::Context ctx = base::Context::Background().WithCancel();
  ctx.Cancel();
  Ran r = RunWith(FakeServer(), {"cancelled"}, false, false, ctx);
  EXPECT_EQ(r.status, 1);
  // Status 1 because the command's error carries no Failure.
  EXPECT_NE(r.out.find("saw the cancellation"), std::string::npos);
}

TEST(RunTest, AnInterruptIsNoBug) {
  base::Context ctx = base::Context::Background().WithCancel();
  ctx.Cancel();
  Ran r = RunWith(FakeServer(), {"-o", "text", "interrupted"}, false, false, ctx);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "error: read -: context canceled\nhint: the command was interrupted (Ctrl-C)\n");
}

// validate waiting on standard input that never comes (`sleep 30 |
// tesk-server validate -`): the interrupt ends the wait and the run, as an
// interrupted run and not as unreadable input. The writer gives up after a
// while, so that a read that ignores the context fails instead of hanging.
TEST(RunTest, AnInterruptEndsAWaitForStandardInput) {
  // The test holds the write end open and writes nothing, so a read from fds[0] blocks until the
  // context ends it or the writer closes.
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  auto ctx = base::Context::Background().WithCancel();
  // Standard input tells when the command reads it; the interrupt comes
  // once the read waits.
  struct Announced : Reader {
    FdReader in;
    std::atomic<bool> reading{false};
    explicit Announced(int fd) : in(fd, "/dev/stdin") {}
    base::Result<size_t> Read(const base::Context& c, char* buf, size_t n) override {
      reading = true;
      return in.Read(c, buf, n);
    }
  } in(fds[0]);
  std::promise<void> done;
  // The init-capture runs gettid on the test thread, so WaitUntilAsleep watches the thread that
  // blocks in the read. If Run has not returned within 30 seconds, closing the write end gives the
  // read end-of-file.
  std::thread interrupt([&, reader = ::gettid(), finished = done.get_future()] {
    while (!in.reading) std::this_thread::yield();
    EXPECT_TRUE(tesk::testing::WaitUntilAsleep(reader));
    ctx.Cancel();
    if (finished.wait_for(std::chrono::seconds(30)) == std::future_status::timeout) ::close(fds[1]);
  });
  StringWriter out, err;
  Streams streams{in, out, err};
  const std::vector<std::string> args = {"validate", "-o", "json", "-"};
  const Dependencies deps;
  int status = cli::Run(ctx, Server(), args, false, streams, deps);
  // Lets the interrupt thread stop waiting, so join returns without the 30-second wait.
  done.set_value();
  interrupt.join();
  ::close(fds[0]);
  ::close(fds[1]);
  EXPECT_EQ(status, 1);
  // The message shows the FdReader's "read /dev/stdin" wrapped in validate's "read -", with the
  // interrupt hint.
  EXPECT_EQ(out.str(),
            R"({"ok":false,"command":"validate","error":{"code":"internal","message":)"
            R"x("read -: read /dev/stdin: context canceled","hint":"the command was interrupted (Ctrl-C)"}})x"
            "\n");
}

}  // namespace
}  // namespace tesk::cli
