// The chat commands, run in this process with a fixed clock (10:30 of
// 2026-11-09 in Montevideo) on a chat database the test writes as the API
// server does, keeping its own connection open as the server does; chat
// purge reaches a fake Messages API on 127.0.0.1 through its run seam.
#include "internal/cli/chat_commands.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "internal/accounts/accounts.hpp"
#include "internal/base/format.hpp"
#include "internal/base/json.hpp"
#include "internal/base/text.hpp"
#include "internal/chat/testing.hpp"
#include "internal/chatlog/testing.hpp"
#include "internal/cli/parse.hpp"
#include "internal/cli/run.hpp"
#include "internal/sys/sqlite.hpp"
#include "internal/testing/fake_server.hpp"
#include "internal/testing/temp_dir.hpp"

namespace tesk::cli {
namespace {

// Context for every command run; none of these runs is cancelled.
const base::Context bg = base::Context::Background();
// 13:30 UTC on 2026-11-09, which the outputs print as 10:30-03:00 and the stored closed_at as
// 13:30Z. Every date expected below is counted from this fixed instant through the deps clock.
const base::Time kNow = base::FromCivil(2026, 11, 9, 13, 30, 0, 0, 0);
constexpr auto kHour = std::chrono::hours(1);
constexpr auto kDay = std::chrono::hours(24);
// An emisor RUC with a valid check digit. The case table shows that changing its last digit to 6
// is a usage error whose message asks for 5.
const std::string kRUC = "211111110015";
// A company name put only inside a tool result, so the checks can search the request body, the
// database file and its log for it after the wipe.
const std::string kMarker = "Ferreteria Marcadora Unica";

// Reads a whole file as bytes. A path that does not open reads as an empty string, so the log
// checks pass when the -wal file is absent.
std::string fileText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

class ChatCommandTest : public ::testing::Test {
 protected:
  // Exit status and both streams of one run. The status starts at -1 so a run that never sets it
  // cannot pass as 0.
  struct Ran {
    int status = -1;
    std::string out, err;
  };

  // Opening the chat database here creates it, so every command sees an existing file. The fixture
  // keeps this connection open for the whole test, as the API server does. ops_path is only named;
  // the usage and not-found cases check that it is never created.
  void SetUp() override {
    chat_path = dir.Join("chat.sqlite");
    auto db = chatlog::DB::Open(chat_path);
    ASSERT_TRUE(db) << db.error().message();
    chat.emplace(std::move(*db));
    api.emplace(*chat);
    ops_path = dir.Join("ops.sqlite");
  }

  // Runs the whole CLI frame. Without text the output stays JSON, which the tests parse; with
  // text, "-o text" is appended after the command's own flags.
  Ran Run(std::vector<std::string> args, bool text = false) {
    if (text) args.insert(args.end(), {"-o", "text"});
    StringReader in;
    StringWriter out, err;
    Streams streams{in, out, err};
    const int status = cli::Run(bg, Server(), args, false, streams, deps);
    return {status, out.str(), err.str()};
  }

  // chat purge with the model client of `url`, as the frame would print it.
  Ran Purge(std::vector<std::string> args, const std::string& url, bool text = false) {
    // Parses the same argument list the frame would see, then calls RunChatPurgeWith directly so
    // the model client can point at `url`.
    args.insert(args.begin(), {"chat", "purge"});
    auto inv = Parse(Server(), args);
    EXPECT_TRUE(inv) << inv.error().message();
    // The invocation must carry the fixture's deps, or the run would not see the fixed clock and
    // the test's environment map.
    inv->deps = &deps;
    // A 1 ms retry wait keeps the three tries against an overloaded server from slowing the test.
    auto outcome = RunChatPurgeWith(bg, *inv, [&](const std::string& key) -> std::unique_ptr<chat::Model> {
      return std::make_unique<chat::Anthropic>(key,
                                               chat::AnthropicOptions{.url = url, .retry_wait = std::chrono::milliseconds(1)});
    });
    StringReader in;
    StringWriter out, err;
    Streams streams{in, out, err};
    // Printer prints JSON when text is false. Finish turns the outcome into an exit status and
    // output just as the frame does after a run.
    Printer printer{Server(), streams, !text};
    const int status = printer.Finish("chat purge", WriteChatPurge, outcome.result, outcome.error);
    return {status, out.str(), err.str()};
  }

  // A person's history with a tool result naming a company and e-mails,
  // deleted `when`; the deletion's id.
  int64_t history(base::Time when) {
    // Each history gets a fresh user id from the pre-increment. The person thread is 30 days old,
    // and its one session starts an hour before the deletion.
    const int64_t t = api->person(++users, kRUC, "testing", kNow - 30 * kDay);
    const int64_t s = api->session(t, when - kHour);
    // The e-mail in the person's text and in the tool result, together with the RUC and the marker
    // in the result, are what the model request must not carry.
    api->message(t, s, "person", when - kHour, "Factura para gerente@ferreteria.uy",
                 R"({"content":[{"type":"text","text":"Factura para gerente@ferreteria.uy"}]})");
    api->message(t, s, "assistant", when - kHour, "Busco",
                 R"({"content":[{"type":"text","text":"Busco"},{"type":"tool_use","id":"u1","name":"rut"}]})",
                 "claude-haiku-5-5");
    api->message(t, s, "tool_results", when - kHour, "",
                 R"({"content":[{"type":"tool_result","tool_use_id":"u1","content":)"
                 R"("{\"ruc\":\"210000000019\",\"receptor_name\":\")" +
                     kMarker + R"(\",\"email\":\"ventas@ferreteria.uy\"}"}]})");
    EXPECT_TRUE(chat->Delete(bg, t, when));
    // The newest deletion's id. Histories made in sequence get rising ids, so the first call in a
    // test gets 1, the next 2, and so on.
    return api->count("SELECT max(id) FROM deletions");
  }

  // A doubt and a feedback on one answer created `when`; their ids.
  std::pair<int64_t, int64_t> findings(base::Time when, std::string_view comment = "No sirvió") {
    // A production thread with one question and one model answer. The doubt and the feedback both
    // point at that answer and share its creation time, so they become overdue at the same moment.
    const int64_t t = api->person(++users, kRUC, "production", when);
    const int64_t s = api->session(t, when);
    api->message(t, s, "person", when, "¿Cuánto IVA?", "{}");
    const int64_t a = api->message(t, s, "assistant", when, "No sé", "{}", "claude-haiku-5-5");
    return {api->doubt(a, when, "¿IVA?", "la tasa"), api->feedback(a, when, comment)};
  }

  // A master database with the emisor and its people (e-mail, disabled).
  std::string accounts(const std::vector<std::pair<std::string, bool>>& people) {
    // A master database made fresh at a fixed path in the temp dir. Operator "ana" adds the emisor
    // and grants each person the admin role on it.
    const std::string path = dir.Join("accounts.sqlite");
    auto db = accounts::Create(path);
    EXPECT_TRUE(db) << db.error().message();
    const accounts::Caller op = accounts::Operator("ana");
    EXPECT_TRUE(db->AddEmisor(bg, op, kRUC));
    for (const auto& [email, disabled] : people) {
      auto m = db->Grant(bg, op, email, "", kRUC, "admin");
      EXPECT_TRUE(m) << m.error().message();
      // Disabling after the grant keeps the person a member while making them ineligible for chat
      // post.
      if (disabled) {
        EXPECT_TRUE(db->DisableUser(bg, op, email));
      }
    }
    return path;
  }
  // Looks up a member's user id by exact e-mail. An absent e-mail is marked as a test failure and
  // gives 0.
  int64_t userID(const std::string& accounts_path, const std::string& email) {
    auto db = accounts::Open(accounts_path);
    auto members = db->Members(bg, accounts::Operator("ana"), kRUC);
    for (const auto& m : *members) {
      if (m.Email == email) return m.UserID;
    }
    ADD_FAILURE() << email;
    return 0;
  }

  tesk::testing::TempDir dir{"tesk-chat-cli-"};
  std::string chat_path, ops_path;
  std::optional<chatlog::DB> chat;
  std::optional<chatlog::testing::Server> api;
  // Starts at 100 and is pre-incremented, so history and findings never reuse a user id. Post
  // tests pass real account ids instead.
  int64_t users = 100;
  std::map<std::string, std::string> env;
  // Fixed clock, environment read only from the map, and operator name "renzo", which the outputs
  // show as reviewer "renzo" and author "operator:renzo".
  Dependencies deps = {
      .now = [] { return kNow; },
      .getenv =
          [this](std::string_view name) {
            auto it = env.find(std::string(name));
            return it == env.end() ? std::string() : it->second;
          },
      .user_name = [] { return std::string("renzo"); },
  };
};

// ---- flags and the missing file ----

TEST_F(ChatCommandTest, BadFlagsAreUsageAndAMissingFileIsNeverMade) {
  // Post cases need a real accounts file, so that only the flag under test is at fault.
  const std::string people = accounts({{"a@x.uy", false}});
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string code, message, hint;
  };
  // Each case is run twice: in text for status, message and hint, and in JSON for the error code.
  const std::string days_hint = "pass a number of days; 7 when left out";
  const std::string budget_hint = "a number of dollars, such as 1 or 2.5";
  const std::string review_hint = "tesk-server chat inbox lists the ids";
  const std::string none = "none.sqlite";
  // Has --by and --outcome but neither --doubt nor --feedback; the cases add those.
  const std::vector<std::string> review = {"chat", "review", "--chat", none, "--by", "renzo", "--outcome", "x"};
  auto with = [](std::vector<std::string> a, std::vector<std::string> more) {
    a.insert(a.end(), more.begin(), more.end());
    return a;
  };
  // Bad flags give exit status 2 with code usage. "inf", "+Inf", "NaN" and "abc" are all reported
  // as not more than 0, like "0" and "-1". 200000 days is rejected for overflowing a date, and
  // 2026-02-30 for being no calendar day.
  const std::vector<Case> cases = {
      {{"chat", "purge", "--chat", none, "--max-delay-days", "0"}, 2, "usage", "--max-delay-days must be 1 or more",
       days_hint},
      {{"chat", "purge", "--chat", none, "--visitor-days", "-1"}, 2, "usage", "--visitor-days must be 1 or more",
       days_hint},
      {{"chat", "purge", "--chat", none, "--max-delay-days", "200000"}, 2, "usage",
       "--max-delay-days 200000 is more days than a date can hold", days_hint},
      {{"chat", "overdue", "--chat", none, "--ops", "o", "--days", "0"}, 2, "usage", "--days must be 1 or more",
       days_hint},
      {{"chat", "spend", "--chat", none, "--budget-usd", "0"}, 2, "usage", "--budget-usd \"0\" is not more than 0",
       budget_hint},
      {{"chat", "spend", "--chat", none, "--budget-usd", "abc"}, 2, "usage", "--budget-usd \"abc\" is not more than 0",
       budget_hint},
      {{"chat", "spend", "--chat", none, "--budget-usd", "inf"}, 2, "usage", "--budget-usd \"inf\" is not more than 0",
       budget_hint},
      {{"chat", "spend", "--chat", none, "--budget-usd", "+Inf"}, 2, "usage",
       "--budget-usd \"+Inf\" is not more than 0", budget_hint},
      {{"chat", "spend", "--chat", none, "--budget-usd", "NaN"}, 2, "usage", "--budget-usd \"NaN\" is not more than 0",
       budget_hint},
      {{"chat", "spend", "--chat", none, "--budget-usd", "-1"}, 2, "usage", "--budget-usd \"-1\" is not more than 0",
       budget_hint},
      {{"chat", "spend", "--chat", none, "--day", "2026-02-30"}, 2, "usage", "--day \"2026-02-30\" is not a day",
       "AAAA-MM-DD, such as 2026-11-07"},
      {with(review, {"--doubt", "3", "--feedback", "4"}), 2, "usage",
       "give one of --doubt or --feedback, with an id from 1 up", review_hint},
      {review, 2, "usage", "give one of --doubt or --feedback, with an id from 1 up", review_hint},
      {with(review, {"--doubt", "0"}), 2, "usage", "give one of --doubt or --feedback, with an id from 1 up",
       review_hint},
      {with(review, {"--doubt", "3", "--by", "  "}), 2, "usage", "--by and --outcome must not be empty",
       "say who reviewed it and what came of it"},
      {{"chat", "post", "--chat", none, "--accounts", people, "--ruc", "211111110016", "--text", "x"}, 2, "usage",
       "--ruc \"211111110016\" is not a valid RUC: its check digit should be 5",
       "12 digits, the last one its check digit"},
      {{"chat", "post", "--chat", none, "--accounts", people, "--ruc", kRUC, "--text", " \t "}, 2, "usage",
       "--text must have 1 to 4000 characters", "write the message in --text"},
      {{"chat", "post", "--chat", none, "--accounts", people, "--ruc", kRUC, "--text", std::string(4001, 'a')}, 2,
       "usage", "--text must have 1 to 4000 characters", "write the message in --text"},
      {{"chat", "post", "--chat", none, "--accounts", people, "--ruc", kRUC, "--text", "x", "--environment", "prod"},
       2, "usage", "--environment must be testing or production", "leave it out for an emisor in alta"},
  };
  const std::string not_found_hint = "check the --chat path and that its disk is mounted; tesk-api --chat makes it";
  // Each command with otherwise valid flags, aimed at a path that does not exist. Status, code,
  // message and hint are the same for all, so the loop below fills them in.
  std::vector<Case> missing = {
      {{"chat", "purge", "--chat", none}},
      {{"chat", "inbox", "--chat", none}},
      {with(review, {"--doubt", "3"})},
      {{"chat", "overdue", "--chat", none, "--ops", ops_path}},
      {{"chat", "post", "--chat", none, "--accounts", people, "--ruc", kRUC, "--text", "x"}},
      {{"chat", "spend", "--chat", none}},
  };
  for (Case& c : missing) {
    c.status = 3;
    c.code = "chat_not_found";
    c.message = "no chat database at none.sqlite";
    c.hint = not_found_hint;
  }
  // Walks both tables with one loop. Every case must leave stdout empty and must not create
  // none.sqlite (relative to the working directory) or the ops database.
  for (const std::vector<Case>* table : std::vector<const std::vector<Case>*>{&cases, &missing}) {
    for (const Case& c : *table) {
      // The command line cut to 80 characters labels failures without dumping a 4001-character
      // --text.
      const std::string line = base::Join(c.args, " ").substr(0, 80);
      Ran r = Run(c.args, true);
      EXPECT_EQ(r.status, c.status) << line;
      EXPECT_EQ(r.out, "") << line;
      EXPECT_EQ(r.err, "error: " + c.message + "\nhint: " + c.hint + "\n") << line;
      Ran json = Run(c.args);
      EXPECT_NE(json.out.find("\"code\":\"" + c.code + "\""), std::string::npos) << line << json.out;
      EXPECT_FALSE(std::filesystem::exists(none)) << line;
      EXPECT_FALSE(std::filesystem::exists(ops_path)) << line;
    }
  }
}

// ---- chat purge ----

TEST_F(ChatCommandTest, PurgeWithoutAKeyWaitsAndWipesWhatIsDue) {
  // A visitor thread idle 9 days, past the default of 7, so the purge deletes it and that deletion
  // becomes a third history waiting to be wiped.
  const int64_t t = api->visitor("ab12", kNow - 9 * kDay);
  const int64_t s = api->session(t, kNow - 9 * kDay);
  api->message(t, s, "person", kNow - 9 * kDay, "hola", "{}");
  // Deleted 6 days ago, under the 7-day maximum delay: it waits until its deletion plus 7 days,
  // which is 2026-11-10 10:30 local.
  const int64_t young = history(kNow - 6 * kDay);
  // Deleted 8 days ago, past the delay: with no model it is wiped without a record.
  const int64_t old = history(kNow - 8 * kDay);
  env["ANTHROPIC_API_KEY"] = "";  // set but empty: no model

  Ran text = Run({"chat", "purge", "--chat", chat_path}, true);
  EXPECT_EQ(text.status, 0) << text.err;
  // The visitor's deletion happens during the purge, after young (id 1) and old (id 2), so it
  // takes the next id. It waits until now plus 7 days, 2026-11-16.
  const int64_t visitor_deletion = old + 1;
  EXPECT_EQ(text.out, base::Format("idle visitors deleted 1, recorded and wiped 0, wiped without a record 1, waiting 2\n"
                                   "deletion %d waits, wiped by 2026-11-10T10:30:00-03:00: no Anthropic API key: the "
                                   "record is not written\n"
                                   "deletion %d waits, wiped by 2026-11-16T10:30:00-03:00: no Anthropic API key: the "
                                   "record is not written\n",
                                   young, visitor_deletion));
  // All three messages of the wiped history keep their rows but lose both content and text.
  EXPECT_EQ(api->count(base::Format("SELECT count(*) FROM messages WHERE deletion_id = %d AND content IS NULL AND "
                                    "text IS NULL",
                                    old)),
            3);

  // The second run deletes no visitor and wipes nothing new. The young deletion still waits with
  // the same wipe_by, and the defaults show as 7 and 7.
  Ran json = Run({"chat", "purge", "--chat", chat_path});
  EXPECT_EQ(json.status, 0);
  EXPECT_NE(json.out.find(base::Format(R"("data":{"recorded":[],"unrecorded":[],"waiting":[{"deletion":%d,)"
                                       R"("wipe_by":"2026-11-10T10:30:00-03:00","reason":"no Anthropic API key: the )"
                                       R"(record is not written"},)",
                                       young)),
            std::string::npos)
      << json.out;
  EXPECT_NE(json.out.find(R"("max_delay_days":7,"model":false,"visitor_days":7,"visitors_deleted":0})"),
            std::string::npos)
      << json.out;
}

// The wipe itself succeeds, but a reader's open snapshot keeps the old text in the log. The run
// then fails with code internal while still listing the wiped deletion.
TEST_F(ChatCommandTest, APurgeKeptFromFlushingItsLogSaysTheNextOneFlushes) {
  const int64_t d = history(kNow - 8 * kDay);
  env["ANTHROPIC_API_KEY"] = "";
  // Another process reads the chat database in a transaction that stays open.
  auto reader = sys::Database::Open(chat_path);
  ASSERT_TRUE(reader) << reader.error().message();
  // BEGIN is deferred in SQLite. The SELECT below starts the read snapshot that holds the log
  // back.
  ASSERT_TRUE(reader->Exec(bg, "BEGIN"));
  int64_t n = 0;
  ASSERT_TRUE(reader->QueryRow(bg, "SELECT count(*) FROM messages").Scan(n));

  Ran held = Run({"chat", "purge", "--chat", chat_path});
  // Status 1 with data and error both in the JSON output: the unrecorded list still names the
  // deletion.
  EXPECT_EQ(held.status, 1) << held.out;
  auto v = base::json::Parse(held.out);
  ASSERT_TRUE(v) << held.out;
  EXPECT_EQ(v->Find("data")->Find("unrecorded")->items().size(), 1u) << held.out;
  EXPECT_EQ(v->Find("error")->Find("code")->text(), "internal");
  EXPECT_EQ(v->Find("error")->Find("hint")->text(),
            "another process kept the chat database in use; the histories listed are wiped, and the next purge "
            "flushes their old text out of the database's log");

  // Once the reader commits and closes, the next purge exits 0 and the history's text stays NULL.
  ASSERT_TRUE(reader->Exec(bg, "COMMIT"));
  ASSERT_TRUE(reader->Close());
  Ran next = Run({"chat", "purge", "--chat", chat_path});
  EXPECT_EQ(next.status, 0) << next.out;
  EXPECT_EQ(api->count(base::Format("SELECT count(*) FROM messages WHERE deletion_id = %d AND text IS NULL", d)), 3);
}

TEST_F(ChatCommandTest, PurgeAsksTheModelThroughItsSeam) {
  // Deleted 2 days ago, so it waits until 2026-11-14 while the model fails.
  const int64_t d = history(kNow - 2 * kDay);
  // The model's answer repeats the marker and an e-mail. The stored record must show them replaced
  // by [dato] and [correo].
  std::string answer = R"({"requests":["factura a )" + kMarker + R"("],"unanswered":[],)"
                       R"("problems":["escribir a ventas@ferreteria.uy"],"feedback":[]})";
  std::string stop = "end_turn";
  // How many of the next requests answer 529 overloaded before the server answers normally.
  int overloaded = 0;
  tesk::testing::FakeServer fake([&](const tesk::testing::FakeRequest&) -> tesk::testing::FakeResponse {
    if (overloaded > 0) {
      --overloaded;
      return {.status = 529,
              .content_type = "application/json",
              .body = R"({"type":"error","error":{"type":"overloaded_error","message":"Overloaded"}})"};
    }
    return {.status = 200, .content_type = "text/event-stream", .body = chat::testing::AnswerSSE(answer, stop)};
  });
  const std::string url = fake.base_url() + "/v1/messages";
  env["ANTHROPIC_API_KEY"] = "sk-test-key";

  // Overloaded three times in a row: tried three times, the deletion waits.
  overloaded = 3;
  // After three overloaded answers in a row the purge stops trying, exits 0 and leaves the
  // deletion waiting with the error as its reason.
  Ran busy = Purge({"--chat", chat_path}, url, true);
  EXPECT_EQ(busy.status, 0) << busy.err;
  EXPECT_EQ(fake.requests().size(), 3u);
  EXPECT_NE(busy.out.find("waits, wiped by 2026-11-14T10:30:00-03:00: the model failed: 529 Overloaded\n"),
            std::string::npos)
      << busy.out;

  // Cut at the token limit: no record either.
  stop = "max_tokens";
  // An answer cut at max_tokens is not recorded either, so the deletion keeps waiting.
  Ran cut = Purge({"--chat", chat_path}, url, true);
  EXPECT_NE(cut.out.find(": the model stopped with max_tokens\n"), std::string::npos) << cut.out;

  stop = "end_turn";
  Ran ok = Purge({"--chat", chat_path}, url);
  EXPECT_EQ(ok.status, 0) << ok.out;
  EXPECT_NE(ok.out.find(base::Format(R"("recorded":[%d],"unrecorded":[],"waiting":[])", d)), std::string::npos)
      << ok.out;
  EXPECT_NE(ok.out.find(R"("model":true)"), std::string::npos);

  // The last request is the successful one. It must carry the key in x-api-key, the model and a
  // limit of 4000 tokens, with no '@', RUC, domain or any word of the marker in its body.
  const auto sent = fake.requests().back();
  EXPECT_EQ(sent.Header("x-api-key"), "sk-test-key");
  auto body = base::json::Parse(sent.body);
  ASSERT_TRUE(body);
  EXPECT_EQ(body->Find("model")->text(), "claude-haiku-5-5");
  EXPECT_EQ(body->Find("max_tokens")->text(), "4000");
  EXPECT_EQ(sent.body.find('@'), std::string::npos);
  for (std::string_view known : {"210000000019", "ferreteria.uy", "Ferreteria", "Marcadora", "Unica"}) {
    EXPECT_EQ(sent.body.find(known), std::string::npos) << known;
  }

  auto stored = base::json::Parse(api->one("SELECT record FROM records"));
  ASSERT_TRUE(stored);
  std::vector<std::string> keys;
  for (const auto& [k, v] : stored->members()) keys.push_back(k);
  // The record's keys come in a fixed order, and "tools" is present although the model's answer
  // did not contain it.
  EXPECT_EQ(keys, (std::vector<std::string>{"requests", "unanswered", "problems", "feedback", "tools"}));
  EXPECT_EQ(base::json::Dump(*stored->Find("requests")), R"(["factura a [dato]"])");
  EXPECT_EQ(base::json::Dump(*stored->Find("problems")), R"(["escribir a [correo]"])");

  // The fixture's connection stayed open through the run, as the API
  // server's does: no wiped text in the file or its log.
  const std::string wal = chat_path + "-wal";
  // The log is absent or empty even though the fixture's connection stayed open, and the marker is
  // in neither the database file nor the log.
  EXPECT_TRUE(!std::filesystem::exists(wal) || std::filesystem::file_size(wal) == 0);
  EXPECT_EQ(fileText(chat_path).find(kMarker), std::string::npos);
  EXPECT_EQ(fileText(wal).find(kMarker), std::string::npos);
}

// ---- chat inbox and review ----

TEST_F(ChatCommandTest, InboxAndReview) {
  // An empty inbox prints one line in text and an empty findings array in JSON.
  Ran empty = Run({"chat", "inbox", "--chat", chat_path}, true);
  EXPECT_EQ(empty.status, 0);
  EXPECT_EQ(empty.out, "nothing to review\n");
  EXPECT_NE(Run({"chat", "inbox", "--chat", chat_path}).out.find(R"("data":{"findings":[]})"), std::string::npos);

  // The escape byte in the comment is printed as the four characters \x1b, so an inbox listing
  // cannot send a terminal control sequence.
  const auto [doubt, feedback] = findings(kNow - 2 * kDay, "No\x1b[31m sirvió");
  Ran inbox = Run({"chat", "inbox", "--chat", chat_path}, true);
  // Created 2 days before now: 2026-11-07 10:30 local. Each finding lists its question or comment,
  // then the person's message and the answer.
  EXPECT_EQ(inbox.out,
            base::Format("doubt %d, 211111110015 production, thread 1, message 2, 2026-11-07T10:30:00-03:00\n"
                         "  question: ¿IVA?\n  missing: la tasa\n  asked: ¿Cuánto IVA?\n  answer: No sé\n"
                         "feedback %d, 211111110015 production, thread 1, message 2, 2026-11-07T10:30:00-03:00\n"
                         "  comment: No\\x1b[31m sirvió\n  asked: ¿Cuánto IVA?\n  answer: No sé\n",
                         doubt, feedback));

  // The spaces around " renzo " are trimmed in the stored review and the output.
  const std::vector<std::string> review = {"chat", "review", "--chat", chat_path, "--by", " renzo ", "--outcome",
                                           "prompt v4"};
  auto with = [&](std::vector<std::string> more) {
    std::vector<std::string> a = review;
    a.insert(a.end(), more.begin(), more.end());
    return a;
  };
  // An id not in the database exits 3. The hint suggests inbox --all on the same chat path, since
  // a reviewed finding only shows there.
  Ran missing = Run(with({"--feedback", "9"}), true);
  EXPECT_EQ(missing.status, 3);
  EXPECT_EQ(missing.err, "error: no feedback 9 in the chat database\nhint: tesk-server chat inbox --all --chat " +
                             chat_path + "\n");

  // A dry run prints what it would do and leaves reviewed_at NULL.
  Ran dry = Run(with({"--feedback", std::to_string(feedback), "--dry-run"}), true);
  EXPECT_EQ(dry.status, 0) << dry.err;
  EXPECT_EQ(dry.out, base::Format("would mark reviewed feedback %d: renzo, prompt v4\n", feedback));
  EXPECT_EQ(api->one("SELECT reviewed_at FROM feedback"), "NULL");

  Ran done = Run(with({"--feedback", std::to_string(feedback)}));
  EXPECT_EQ(done.status, 0) << done.out;
  EXPECT_NE(done.out.find(base::Format(R"("data":{"kind":"feedback","id":%d,"review":{"at":"2026-11-09T10:30:00-03:00",)"
                                       R"("by":"renzo","outcome":"prompt v4"}})",
                                       feedback)),
            std::string::npos)
      << done.out;
  // The reviewed feedback leaves the default inbox, while the unreviewed doubt stays. With --all
  // it returns with its review line.
  Ran left = Run({"chat", "inbox", "--chat", chat_path}, true);
  EXPECT_EQ(left.out.find("feedback"), std::string::npos);
  Ran all = Run({"chat", "inbox", "--chat", chat_path, "--all"}, true);
  EXPECT_NE(all.out.find("  reviewed by renzo at 2026-11-09T10:30:00-03:00: prompt v4\n"), std::string::npos)
      << all.out;
}

// ---- chat overdue ----

TEST_F(ChatCommandTest, OverdueKeepsOneEventWhileReviewsFallBehind) {
  // Exactly seven days is not more than seven, so these two findings stay out of every overdue
  // list below.
  findings(kNow - 7 * kDay);  // exactly seven days: not overdue
  Ran none = Run({"chat", "overdue", "--chat", chat_path, "--ops", ops_path}, true);
  EXPECT_EQ(none.status, 0) << none.err;
  EXPECT_EQ(none.out, "nothing unreviewed for more than 7 days\n");

  // One second past seven days: this doubt and feedback are the overdue pair, and the oldest date
  // is 2026-11-02 10:29:59 local.
  const auto [doubt, feedback] = findings(kNow - 7 * kDay - std::chrono::seconds(1));
  Ran dry = Run({"chat", "overdue", "--chat", chat_path, "--ops", ops_path, "--dry-run"});
  // A dry run opens no event and reports event as null.
  EXPECT_NE(dry.out.find(R"("event":null,"dry_run":true)"), std::string::npos) << dry.out;

  Ran open = Run({"chat", "overdue", "--chat", chat_path, "--ops", ops_path});
  EXPECT_EQ(open.status, 0) << open.out;
  auto v = base::json::Parse(open.out);
  ASSERT_TRUE(v);
  const base::json::Value* data = v->Find("data");
  EXPECT_EQ(data->Find("overdue")->items().size(), 2u);
  const base::json::Value* event = data->Find("event");
  ASSERT_TRUE(event && event->is_object()) << open.out;
  EXPECT_EQ(event->Find("source")->text(), "chat-review");
  EXPECT_EQ(event->Find("scope")->text(), "chat");
  EXPECT_EQ(event->Find("kind")->text(), "chat_review_overdue");
  EXPECT_EQ(event->Find("subject")->text(), "chat");
  EXPECT_EQ(event->Find("message")->text(),
            "2 doubts and thumbs down unreviewed for more than 7 days, the oldest from 2026-11-02");
  EXPECT_EQ(event->Find("notice")->text().find("docs/"), std::string::npos);
  // The second run reports the same event id as open: one event is kept while reviews lag, not one
  // per run.
  Ran again = Run({"chat", "overdue", "--chat", chat_path, "--ops", ops_path}, true);
  EXPECT_EQ(again.out, "2 unreviewed for more than 7 days, the oldest from 2026-11-02T10:29:59-03:00\nevent " +
                           event->Find("id")->text() + " open\n");

  // Reviewing both overdue findings clears the list. The next run has no event, and its JSON has
  // no dry_run field when it is not a dry run.
  for (auto [kind, id] : {std::pair{"--doubt", doubt}, std::pair{"--feedback", feedback}}) {
    ASSERT_EQ(Run({"chat", "review", "--chat", chat_path, kind, std::to_string(id), "--by", "r", "--outcome", "o"})
                  .status,
              0);
  }
  Ran closed = Run({"chat", "overdue", "--chat", chat_path, "--ops", ops_path});
  EXPECT_NE(closed.out.find(R"("data":{"days":7,"overdue":[],"event":null})"), std::string::npos) << closed.out;
  Ran closed_text = Run({"chat", "overdue", "--chat", chat_path, "--ops", ops_path}, true);
  EXPECT_EQ(closed_text.out, "nothing unreviewed for more than 7 days\n");
}

TEST(OverdueFindingsTest, AnUnreadableCreationTimeIsAnError) {
  // A creation time that does not parse makes the whole call fail, with the finding's kind and id
  // first in the message.
  const std::vector<chatlog::Finding> findings = {{.Kind = "doubt", .ID = 3, .CreatedAt = "ayer"}};
  auto r = overdueFindings(findings, kNow, 7);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message().starts_with("doubt 3: created_at \"ayer\": ")) << r.error().message();
}

// ---- chat post ----

TEST_F(ChatCommandTest, PostReachesEveryEnabledPersonOnce) {
  // c is disabled, so it must never receive a post, even by --email.
  const std::string people = accounts({{"a@x.uy", false}, {"b@x.uy", false}, {"c@x.uy", true}});
  const int64_t a = userID(people, "a@x.uy"), b = userID(people, "b@x.uy");
  // a already has a thread (environment empty) with an open session. b has none, so a post must
  // create one.
  const int64_t thread_a = api->person(a, kRUC, "", kNow - kDay);
  const int64_t open_session = api->session(thread_a, kNow - kHour);
  auto post = [&](std::vector<std::string> more, bool text = false) {
    std::vector<std::string> args = {"chat", "post", "--chat", chat_path, "--accounts", people, "--ruc", kRUC};
    args.insert(args.end(), more.begin(), more.end());
    return Run(args, text);
  };

  // A dry run: the same message id for each post, thread 0 for b, nothing
  // written.
  std::string accented;
  // 1000 copies of a five-character word give 5000 characters, cut to 4000. That is far more than
  // 4000 bytes, so the limit counts characters, and the spaces and newline around the text are
  // trimmed before counting.
  for (int i = 0; i < 1000; ++i) accented += "ñandú";
  const std::string four_thousand(base::TruncateRunes(accented, 4000));
  ASSERT_EQ(base::RuneCount(four_thousand), 4000u);
  const std::string before = fileText(chat_path);
  Ran dry = post({"--text", "  " + four_thousand + "\n", "--dry-run"}, true);
  EXPECT_EQ(dry.status, 0) << dry.err;
  // The dry run shows a's existing thread with the next message id, 1. For b it shows thread 0 and
  // message 0, since b's thread does not exist yet.
  EXPECT_EQ(dry.out, base::Format("would post to a@x.uy, thread %d, message 1\nwould post to b@x.uy, thread 0, "
                                  "message 0\n",
                                  thread_a));
  // Only a's thread exists, and the file's bytes have not changed.
  EXPECT_EQ(api->count("SELECT count(*) FROM messages") + api->count("SELECT count(*) FROM threads"), 1);
  EXPECT_EQ(fileText(chat_path), before);

  // The post to the second person fails: nothing of the run is left.
  api->exec("CREATE TRIGGER refuse BEFORE INSERT ON messages WHEN (SELECT user_id FROM threads WHERE id = "
            "NEW.thread_id) = " +
            std::to_string(b) + " BEGIN SELECT RAISE(ABORT, 'refused'); END");
  Ran failed = post({"--text", "Hola"});
  EXPECT_EQ(failed.status, 1) << failed.out;
  // b's new thread and a's message are both gone, and a's session is still open: the whole run is
  // undone together.
  EXPECT_EQ(api->count("SELECT count(*) FROM messages") + api->count("SELECT count(*) FROM threads"), 1);
  EXPECT_EQ(api->one(base::Format("SELECT closed_at FROM sessions WHERE id = %d", open_session)), "NULL");

  api->exec("DROP TRIGGER refuse");
  // The text is trimmed to "Hola". Both messages are written with no session and author
  // operator:renzo, and a's open session is closed at now.
  Ran ok = post({"--text", " Hola\n"});
  EXPECT_EQ(ok.status, 0) << ok.out;
  const int64_t thread_b = api->count(base::Format("SELECT id FROM threads WHERE user_id = %d", b));
  EXPECT_NE(ok.out.find(base::Format(R"("data":{"ruc":"211111110015","environment":"","text":"Hola",)"
                                     R"("author":"operator:renzo","posted":[{"email":"a@x.uy","thread":%d,"message":1},)"
                                     R"({"email":"b@x.uy","thread":%d,"message":2}]})",
                                     thread_a, thread_b)),
            std::string::npos)
      << ok.out;
  EXPECT_EQ(api->one("SELECT group_concat(thread_id || ' ' || kind || ' ' || coalesce(session_id, 'none') || ' ' || "
                     "author, '; ') FROM messages"),
            base::Format("%d orvalia none operator:renzo; %d orvalia none operator:renzo", thread_a, thread_b));
  EXPECT_EQ(api->one(base::Format("SELECT closed_at FROM sessions WHERE id = %d", open_session)),
            "2026-11-09T13:30:00Z");

  // One person by e-mail, in any letter case.
  Ran one = post({"--text", "Solo a vos", "--email", " A@X.UY "}, true);
  EXPECT_EQ(one.out, base::Format("posted to a@x.uy, thread %d, message 3\n", thread_a));
  // A disabled person counts as absent: status 3, and the hint lists the emisor's users in the
  // same accounts file.
  Ran disabled = post({"--text", "x", "--email", "c@x.uy"}, true);
  EXPECT_EQ(disabled.status, 3);
  EXPECT_EQ(disabled.err, "error: no enabled person with a role on emisor 211111110015 is c@x.uy\nhint: tesk-server "
                          "user list --accounts " +
                              people + " --ruc 211111110015\n");
}

TEST_F(ChatCommandTest, PostToAnEmisorWhosePeopleAreAllDisabled) {
  // With every person disabled the emisor has nobody to post to: status 3, code not_on_record.
  const std::string people = accounts({{"a@x.uy", true}});
  Ran r = Run({"chat", "post", "--chat", chat_path, "--accounts", people, "--ruc", kRUC, "--text", "x"}, true);
  EXPECT_EQ(r.status, 3);
  EXPECT_EQ(r.err.substr(0, r.err.find('\n')), "error: no enabled person with a role on emisor 211111110015");
  EXPECT_NE(Run({"chat", "post", "--chat", chat_path, "--accounts", people, "--ruc", kRUC, "--text", "x"})
                .out.find("\"code\":\"not_on_record\""),
            std::string::npos);
}

// ---- chat spend ----

TEST_F(ChatCommandTest, SpendOfADay) {
  // 03:00 UTC is the start of 2026-11-07 in Montevideo, so answers up to 23 hours later fall in
  // the same day.
  const base::Time day = base::FromCivil(2026, 11, 7, 3, 0, 0, 0, 0);  // midnight in Montevideo
  const int64_t v = api->visitor("cd34", day);
  const int64_t vs = api->session(v, day);
  // One answer carries all of the visitors' token counts. The 139 answers below add nothing to the
  // cost but count toward the 140 model answers.
  api->message(v, vs, "assistant", day, "a", "{}", "claude-haiku-5-5",
               {.Input = 61000, .Output = 152000, .CacheRead = 2100000, .CacheWrite = 216800});
  for (int i = 1; i < 140; ++i) api->message(v, vs, "assistant", day + kHour, "a", "{}", "claude-haiku-5-5");
  // An answer with no model is counted apart, as "1 without the model", not among the 140.
  api->message(v, vs, "assistant", day + 2 * kHour, "sin modelo", "{}");
  // Stamped a full day later, on 2026-11-08, so its million output tokens stay out of the
  // 2026-11-07 totals.
  api->message(v, vs, "assistant", day + kDay, "otro día", "{}", "claude-haiku-5-5", {.Output = 1000000});
  const int64_t p = api->person(7, kRUC, "production", day);
  api->message(p, api->session(p, day), "assistant", day + 23 * kHour, "a", "{}", "claude-haiku-5-5",
               {.Input = 20000, .Output = 41000});

  // The visitor line shows the default budget of 1.00. The emisores line shows no budget and uses
  // "answer" for a count of one.
  Ran text = Run({"chat", "spend", "--chat", chat_path, "--day", "2026-11-07"}, true);
  EXPECT_EQ(text.status, 0) << text.err;
  EXPECT_EQ(text.out,
            "2026-11-07 visitors USD 0.1302 of 1.00 in 140 answers, 1 without the model\n"
            "2026-11-07 emisores USD 0.0225 in 1 answer\n");
  Ran json = Run({"chat", "spend", "--chat", chat_path, "--day", "2026-11-07"});
  auto v_json = base::json::Parse(json.out);
  ASSERT_TRUE(v_json);
  const base::json::Value* data = v_json->Find("data");
  EXPECT_EQ(base::json::Dump(*data->Find("budget_usd")), "1");
  EXPECT_EQ(data->Find("over_budget")->bool_value(), false);
  const std::string usd = data->Find("visitors")->Find("usd")->text();
  EXPECT_TRUE(usd.starts_with("0.130")) << usd;
  const std::string emisores = base::json::Dump(*data->Find("emisores"));
  EXPECT_TRUE(emisores.starts_with(R"({"answers":1,"fixed_answers":0,"input_tokens":20000,"output_tokens":41000,)"
                                   R"("cache_read_input_tokens":0,"cache_creation_input_tokens":0,"usd":0.022)"))
      << emisores;

  // A spend equal to the budget is past it.
  Ran equal = Run({"chat", "spend", "--chat", chat_path, "--day", "2026-11-07", "--budget-usd", usd}, true);
  EXPECT_EQ(equal.out.substr(0, equal.out.find('\n')),
            "2026-11-07 visitors USD 0.1302 of 0.13 in 140 answers, 1 without the model, past the budget: answering "
            "without the model");

  // Without --day: today in Montevideo, with nothing spent.
  Ran today = Run({"chat", "spend", "--chat", chat_path, "--budget-usd", "2.5"}, true);
  EXPECT_EQ(today.out, "2026-11-09 visitors USD 0.0000 of 2.50 in 0 answers, 0 without the model\n"
                       "2026-11-09 emisores USD 0.0000 in 0 answers\n");
}

}  // namespace
}  // namespace tesk::cli
