#include "internal/chat/chat.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "internal/assistant/assistant.hpp"
#include "internal/chat/testing.hpp"
#include "internal/chatlog/testing.hpp"
#include "internal/testing/temp_dir.hpp"

namespace tesk::chat {
namespace {

using testing::AnswerEvents;
using testing::ScriptedModel;

const base::Context kBg = base::Context::Background();

// ---- server-sent events ----

struct SSECase {
  std::string name;
  std::vector<std::string> chunks;
  std::vector<std::pair<std::string, std::string>> want;  // type, data
};

TEST(EventReaderTest, ReadsEventsWhateverTheChunksAndLineEnds) {
  const std::vector<SSECase> cases = {
      {"lf", {"event: a\ndata: {}\n\n"}, {{"a", "{}"}}},
      {"crlf split between chunks", {"event: a\r", "\ndata: 1\r", "\n\r", "\n"}, {{"a", "1"}}},
      {"cr alone", {"data: 1\r\rdata: 2\r\r"}, {{"", "1"}, {"", "2"}}},
      {"data over lines, no blank after colon", {"data:x\ndata: y\n\n"}, {{"", "x\ny"}}},
      {"comments and other fields skipped", {": hi\nid: 4\nretry: 9\ndata: 1\n\n"}, {{"", "1"}}},
      {"an event without data is none", {"event: ping\n\n"}, {}},
      {"a field without a colon", {"data\n\n"}, {{"", ""}}},
      {"the byte order mark at the start", {"\xEF\xBB\xBF" "data: 1\n\n"}, {{"", "1"}}},
      {"bytes split anywhere", {"ev", "ent: b\nda", "ta: {\"t\":", "1}\n", "\n"}, {{"b", "{\"t\":1}"}}},
      {"an event not ended by a blank line is dropped", {"data: 1\n\ndata: 2"}, {{"", "1"}}},
      {"the type does not carry over", {"event: a\ndata: 1\n\ndata: 2\n\n"}, {{"a", "1"}, {"", "2"}}},
  };
  for (const SSECase& c : cases) {
    std::vector<std::pair<std::string, std::string>> got;
    EventReader r([&](std::string_view type, std::string_view data) {
      got.emplace_back(type, data);
      return true;
    });
    for (const std::string& chunk : c.chunks) ASSERT_TRUE(r.Feed(chunk)) << c.name;
    ASSERT_TRUE(r.Finish()) << c.name;
    EXPECT_EQ(got, c.want) << c.name;
  }
}

TEST(EventReaderTest, AHandlerThatSaysNoStopsTheReading) {
  int seen = 0;
  EventReader r([&](std::string_view, std::string_view) { return ++seen < 2; });
  EXPECT_FALSE(r.Feed("data: 1\n\ndata: 2\n\ndata: 3\n\n"));
  EXPECT_FALSE(r.Feed("data: 4\n\n"));
  EXPECT_EQ(seen, 2);
}

// ---- accumulation and Collect ----

TEST(CollectTest, AccumulatesTheMessageAndHandsOutItsText) {
  auto events = AnswerEvents("{\"requests\":");
  // A second text block, and a tool use streamed as JSON pieces.
  events.insert(events.end() - 2,
                {{"content_block_start", *base::json::Parse(R"({"index":1,"content_block":{"type":"text"}})")},
                 {"content_block_delta",
                  *base::json::Parse(R"({"index":1,"delta":{"type":"text_delta","text":"[]}"}})")},
                 {"content_block_start",
                  *base::json::Parse(R"({"index":2,"content_block":{"type":"tool_use","id":"t1","name":"rut",)"
                                     R"("input":{}}})")},
                 {"content_block_delta",
                  *base::json::Parse(R"({"index":2,"delta":{"type":"input_json_delta","partial_json":"{\"a\""}})")},
                 {"content_block_delta",
                  *base::json::Parse(R"({"index":2,"delta":{"type":"input_json_delta","partial_json":":1}"}})")},
                 {"ping", base::json::Value::Object()}});
  ScriptedModel model({{events, std::nullopt}});
  std::string streamed;
  auto m = Collect(kBg, model, {}, [&](std::string_view t) { streamed += t; });
  ASSERT_TRUE(m) << m.error().message();
  EXPECT_EQ(m->ID, "msg_1");
  EXPECT_EQ(m->StopReason, "end_turn");
  EXPECT_EQ(m->Text(), "{\"requests\":[]}");
  EXPECT_EQ(streamed, "{\"requests\":[]}");
  ASSERT_EQ(m->Content.size(), 3u);
  EXPECT_EQ(m->Content[2], (ContentBlock{.Type = "tool_use", .ID = "t1", .Name = "rut", .Input = "{\"a\":1}"}));
  EXPECT_EQ(m->Usage, (Usage{.InputTokens = 120, .OutputTokens = 42}));
}

TEST(CollectTest, Failures) {
  const base::Error dropped = base::Errorf("connection reset");
  auto bad_index = AnswerEvents("x");
  bad_index[2].Data = *base::json::Parse(R"({"index":5,"delta":{"type":"text_delta","text":"x"}})");
  auto wrong_kind = AnswerEvents("x");
  wrong_kind[2].Data = *base::json::Parse(R"({"index":0,"delta":{"type":"input_json_delta","partial_json":"{"}})");
  auto negative = AnswerEvents("x");
  negative[4].Data = *base::json::Parse(R"({"delta":{"stop_reason":"end_turn"},"usage":{"output_tokens":-1}})");
  struct Case {
    std::string name;
    ScriptedModel::Answer answer;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"the stream's error unchanged", {AnswerEvents("x"), dropped}, "connection reset"},
      {"no event at all", {{}, std::nullopt}, "the model's stream ended without a message"},
      {"only pings", {{{"ping", base::json::Value::Object()}}, std::nullopt},
       "the model's stream ended without a message"},
      {"a delta for a block that never started", {bad_index, std::nullopt},
       "the model's stream: content_block_delta for a content block that did not start"},
      {"a delta of another kind of block", {wrong_kind, std::nullopt},
       "the model's stream: a input_json_delta for a text block"},
      {"a negative count", {negative, std::nullopt}, "the model's stream: usage output_tokens is not a count of tokens"},
  };
  for (const Case& c : cases) {
    ScriptedModel model({c.answer});
    auto m = Collect(kBg, model, {});
    ASSERT_FALSE(m) << c.name;
    EXPECT_EQ(m.error().message(), c.want) << c.name;
  }
}

TEST(RequestBodyTest, SendsOnlyWhatIsSetAndAsksForAStream) {
  const MessageParams p{.Model = "m", .MaxTokens = 10, .Messages = {{"user", {"hola"}}}};
  EXPECT_EQ(RequestBody(p),
            R"({"model":"m","max_tokens":10,"messages":[{"role":"user","content":[{"type":"text","text":"hola"}]}],)"
            R"("stream":true})");
  MessageParams q = p;
  q.System = {"sos"};
  q.Effort = "low";
  q.Schema = *base::json::Parse(R"({"type":"object"})");
  EXPECT_EQ(RequestBody(q),
            R"({"model":"m","max_tokens":10,"system":[{"type":"text","text":"sos"}],)"
            R"("messages":[{"role":"user","content":[{"type":"text","text":"hola"}]}],)"
            R"("output_config":{"effort":"low","format":{"type":"json_schema","schema":{"type":"object"}}},)"
            R"("stream":true})");
}

// ---- the purge ----

const base::Time kNow = base::FromCivil(2026, 11, 9, 13, 30, 0, 0, 0);

base::Time ago(base::Duration d) { return kNow - d; }
constexpr auto kHour = std::chrono::hours(1);
constexpr auto kDay = std::chrono::hours(24);

const std::string kRUC = "211111110015";
const std::string kMarker = "Zapateria Marcadora Unica";

class PurgeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    path_ = dir_.Join("chat.sqlite");
    auto db = chatlog::DB::Open(path_);
    ASSERT_TRUE(db) << db.error().message();
    db_.emplace(std::move(*db));
    server_.emplace(*db_);
  }

  // A person's history with a tool result naming a company and its e-mail,
  // deleted `when`; the deletion's id.
  int64_t history(base::Time when) {
    const int64_t t = server_->person(++users_, kRUC, "testing", ago(30 * kDay));
    const int64_t s = server_->session(t, when - kHour, "v9");
    server_->message(t, s, "person", when - kHour, "Factura para gerente@zapateria.uy",
                     R"({"content":[{"type":"text","text":"Factura para gerente@zapateria.uy"}]})");
    const int64_t a = server_->message(
        t, s, "assistant", when - kHour, "Busco",
        R"({"content":[{"type":"text","text":"Busco"},{"type":"tool_use","id":"u1","name":"rut","input":{}}]})",
        "claude-haiku-5-5");
    server_->message(t, s, "tool_results", when - kHour, "",
                     R"({"content":[{"type":"tool_result","tool_use_id":"u1","content":)"
                     R"("{\"ruc\":\"210000000019\",\"receptor_name\":\")" +
                         kMarker + R"(\",\"email\":\"ventas@zapateria.uy\"}"}]})");
    server_->doubt(a, when - kHour, "¿IVA mínimo?", "la tasa");
    server_->feedback(a, when - kHour, "No entendió");
    auto n = db_->Delete(kBg, t, when);
    EXPECT_TRUE(n && *n == 3);
    return server_->count("SELECT max(id) FROM deletions");
  }

  Purged purge(const Model* model, base::Duration max_delay = {}) {
    Purged out;
    auto st = Purge(kBg, *db_, model, kNow, max_delay, out);
    EXPECT_TRUE(st) << st.error().message();
    return out;
  }

  int64_t users_ = 6;
  ::tesk::testing::TempDir dir_{"tesk-chat-"};
  std::string path_;
  std::optional<chatlog::DB> db_;
  std::optional<chatlog::testing::Server> server_;
};

TEST_F(PurgeTest, NothingPendingGivesThreeEmptyLists) {
  const Purged p = purge(nullptr);
  EXPECT_EQ(base::json::Dump(base::record::Encode(p)), R"({"recorded":[],"unrecorded":[],"waiting":[]})");
}

TEST_F(PurgeTest, WithoutAModelDeletionsWaitUntilTheirDelayRunsOut) {
  const int64_t young = history(ago(6 * kDay));
  const int64_t exact = history(ago(7 * kDay));
  const int64_t old = history(ago(8 * kDay));
  const Purged p = purge(nullptr);
  EXPECT_EQ(p.Recorded, std::vector<int64_t>{});
  EXPECT_EQ(p.Unrecorded, (std::vector<int64_t>{exact, old}));
  ASSERT_EQ(p.Waiting.size(), 1u);
  EXPECT_EQ(p.Waiting[0], (Waiting{young, "2026-11-10T10:30:00-03:00", std::string(NoKeyReason)}));
  EXPECT_EQ(server_->count(base::Format("SELECT count(*) FROM messages WHERE deletion_id = %d AND content IS NULL "
                                        "AND text IS NULL",
                                        old)),
            3);
  EXPECT_EQ(server_->one(base::Format("SELECT record_id FROM deletions WHERE id = %d", old)), "NULL");
  EXPECT_EQ(server_->count("SELECT count(*) FROM messages WHERE content IS NOT NULL"), 3);

  // A second run finds only the young one, which still waits.
  const Purged again = purge(nullptr);
  EXPECT_TRUE(again.Unrecorded.empty());
  EXPECT_EQ(again.Waiting.size(), 1u);
}

TEST_F(PurgeTest, TheDelayIsTheCallersOrSevenDays) {
  const int64_t d = history(ago(25 * kHour));
  ScriptedModel failing({{{}, base::Errorf("529 Overloaded")}});
  const Purged seven = purge(&failing, base::Duration::zero());
  ASSERT_EQ(seven.Waiting.size(), 1u);
  EXPECT_EQ(seven.Waiting[0].Reason, "the model failed: 529 Overloaded");
  EXPECT_EQ(seven.Waiting[0].WipeBy, "2026-11-15T09:30:00-03:00");
  EXPECT_EQ(purge(&failing, -kDay).Waiting.size(), 1u);
  const Purged one_day = purge(&failing, kDay);
  EXPECT_EQ(one_day.Unrecorded, std::vector<int64_t>{d});
  EXPECT_TRUE(one_day.Waiting.empty());
}

TEST_F(PurgeTest, ARecordIsAskedForRedactedAndKeptRedacted) {
  const int64_t d = history(ago(kDay));
  ScriptedModel model({{AnswerEvents("  {\"requests\":[\"factura a " + kMarker +
                                     "\"],\"unanswered\":[],\"problems\":[\"mail a ventas@zapateria.uy\"],"
                                     "\"feedback\":[\"RUC 210000000019\"],\"extra\":[1]}\n"),
                        std::nullopt}});
  const Purged p = purge(&model);
  EXPECT_EQ(p.Recorded, std::vector<int64_t>{d});
  EXPECT_TRUE(p.Waiting.empty());

  // What went to the model: the fixed request, nothing personal.
  ASSERT_EQ(model.requests().size(), 1u);
  const MessageParams sent = model.requests()[0];
  EXPECT_EQ(sent.Model, "claude-haiku-5-5");
  EXPECT_EQ(sent.MaxTokens, 4000);
  EXPECT_EQ(sent.Effort, "low");
  EXPECT_EQ(sent.Schema, assistant::RecordSchema());
  EXPECT_EQ(sent.System, std::vector<std::string>{std::string(anonymizerInstructions())});
  ASSERT_EQ(sent.Messages.size(), 1u);
  EXPECT_EQ(sent.Messages[0].Role, "user");
  ASSERT_EQ(sent.Messages[0].Text.size(), 1u);
  const std::string body = RequestBody(sent);
  for (std::string_view personal : {"zapateria.uy", "Zapateria", "Marcadora", "210000000019", "@"}) {
    EXPECT_EQ(body.find(personal), std::string::npos) << personal;
  }
  EXPECT_NE(body.find("la tasa"), std::string::npos);
  EXPECT_NE(body.find("No entendió"), std::string::npos);

  // What was kept: the five lists, redacted again, and the tool tally.
  EXPECT_EQ(server_->one("SELECT record FROM records"),
            R"({"requests":["factura a [dato]"],"unanswered":[],"problems":["mail a [correo]"],)"
            R"("feedback":["RUC [dato]"],"tools":[{"name":"rut","calls":1,"failures":0}]})");
  EXPECT_EQ(server_->one("SELECT environment || ' ' || prompt_version || ' ' || model || ' ' || messages || ' ' || "
                         "created_at FROM records"),
            "testing v9 claude-haiku-5-5 3 2026-11-09T13:30:00Z");
  EXPECT_EQ(server_->one(base::Format("SELECT record_id FROM deletions WHERE id = %d", d)),
            server_->one("SELECT id FROM records"));
  EXPECT_EQ(server_->count("SELECT count(*) FROM messages WHERE content IS NOT NULL OR text IS NOT NULL"), 0);
}

TEST_F(PurgeTest, AnAnswerThatIsNoRecordLeavesTheDeletionWaiting) {
  struct Case {
    std::string name;
    std::vector<Event> events;
    std::string reason;
  };
  const std::vector<Case> cases = {
      {"cut at the token limit", AnswerEvents(R"({"requests":[])", "max_tokens"),
       "the model stopped with max_tokens"},
      {"not JSON", AnswerEvents("Lo siento"), "the anonymizer's answer is not the record's JSON: "},
  };
  const int64_t d = history(ago(kDay));
  for (const Case& c : cases) {
    ScriptedModel model({{c.events, std::nullopt}});
    const Purged p = purge(&model);
    ASSERT_EQ(p.Waiting.size(), 1u) << c.name;
    EXPECT_EQ(p.Waiting[0].Deletion, d);
    EXPECT_TRUE(p.Waiting[0].Reason.starts_with(c.reason)) << c.name << ": " << p.Waiting[0].Reason;
  }
  EXPECT_EQ(server_->count("SELECT count(*) FROM records"), 0);
}

TEST_F(PurgeTest, AnEmptyHistoryStillGetsARecordWithEveryList) {
  const int64_t t = server_->person(8, kRUC, "production", ago(3 * kDay));
  const int64_t s = server_->session(t, ago(2 * kDay));
  server_->message(t, s, "person", ago(2 * kDay), "", "not json");
  ASSERT_TRUE(db_->Delete(kBg, t, ago(kDay)));
  ScriptedModel model({{AnswerEvents("{}"), std::nullopt}});
  EXPECT_EQ(purge(&model).Recorded.size(), 1u);
  EXPECT_EQ(server_->one("SELECT record FROM records"),
            R"({"requests":[],"unanswered":[],"problems":[],"feedback":[],"tools":[]})");
}

TEST_F(PurgeTest, AFailedWipeEndsThePurgeWithWhatWasDone) {
  const int64_t first = history(ago(9 * kDay));
  const int64_t second = history(ago(8 * kDay));
  history(ago(8 * kDay));
  server_->exec(base::Format("CREATE TRIGGER refuse BEFORE UPDATE OF wiped_at ON deletions WHEN NEW.id = %d "
                             "BEGIN SELECT RAISE(ABORT, 'disk says no'); END",
                             second));
  Purged p;
  auto st = Purge(kBg, *db_, nullptr, kNow, {}, p);
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().message().find("disk says no"), std::string::npos);
  EXPECT_EQ(p.Unrecorded, std::vector<int64_t>{first});
  EXPECT_EQ(server_->count("SELECT count(*) FROM deletions WHERE wiped_at IS NULL"), 2);
}

std::string fileText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

TEST_F(PurgeTest, NoWipedTextStaysInTheFileOrItsLog) {
  history(ago(8 * kDay));
  // The API server keeps its own connection open on the file.
  auto other = chatlog::DB::Open(path_);
  ASSERT_TRUE(other) << other.error().message();
  ASSERT_TRUE(other->FindThread(kBg, 7, kRUC, "testing"));
  EXPECT_EQ(purge(nullptr).Unrecorded.size(), 1u);
  const std::string wal = path_ + "-wal";
  EXPECT_TRUE(!std::filesystem::exists(wal) || std::filesystem::file_size(wal) == 0);
  EXPECT_EQ(fileText(path_).find(kMarker), std::string::npos);
  EXPECT_EQ(fileText(wal).find(kMarker), std::string::npos);
}

TEST_F(PurgeTest, AReaderThatHoldsTheLogDelaysTheFlushToTheNextRun) {
  history(ago(8 * kDay));
  // Another process reads the chat database in a transaction that stays open.
  auto reader = sys::Database::Open(path_);
  ASSERT_TRUE(reader) << reader.error().message();
  ASSERT_TRUE(reader->Exec(kBg, "BEGIN"));
  int64_t n = 0;
  ASSERT_TRUE(reader->QueryRow(kBg, "SELECT count(*) FROM messages").Scan(n));

  Purged p;
  auto st = Purge(kBg, *db_, nullptr, kNow, {}, p);
  ASSERT_FALSE(st);
  EXPECT_TRUE(base::Is(st.error(), chatlog::ErrNotFlushed)) << st.error().message();
  EXPECT_EQ(p.Unrecorded.size(), 1u);  // wiped, and said so beside the failure

  // Once the reader is done, the next run, with nothing left to wipe, flushes it.
  ASSERT_TRUE(reader->Exec(kBg, "COMMIT"));
  ASSERT_TRUE(reader->Close());
  const Purged next = purge(nullptr);
  EXPECT_TRUE(next.Unrecorded.empty() && next.Recorded.empty());
  const std::string wal = path_ + "-wal";
  EXPECT_TRUE(!std::filesystem::exists(wal) || std::filesystem::file_size(wal) == 0);
  EXPECT_EQ(fileText(path_).find(kMarker), std::string::npos);
  EXPECT_EQ(fileText(wal).find(kMarker), std::string::npos);
}

}  // namespace
}  // namespace tesk::chat
