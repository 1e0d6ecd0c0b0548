// The chat database's sums over a month of a busy chat: what the model cost
// (SpendBetween) and how visitors used it (VisitorActivityBetween) over a
// file of a million messages, spread over 60 days, asking for one day. Both
// reads go through the messages_by_time index.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <memory>
#include <string>

#include "bench/bench_support.hpp"
#include "internal/base/format.hpp"
#include "internal/chatlog/chatlog.hpp"

namespace {

using tesk::base::Time;

// Rows are 5 seconds apart, so a day holds 86,400 / 5 = 17,280 messages, and a million rows span
// 5,000,000 seconds, just under 58 days.
constexpr int kMessages = 1'000'000;
const Time kStart = tesk::base::FromCivil(2026, 9, 1, 0, 0, 0, 0, 0);

// The database, made once: 10,000 threads (every fourth a visitor's), one
// session each, messages every 5 seconds over 60 days.
struct Fixture {
  tesk::bench::TempDir dir;
  std::unique_ptr<tesk::chatlog::DB> db;

  Fixture() {
    const std::string path = dir.path + "/chat.sqlite";
    { auto made = tesk::chatlog::DB::Open(path); if (!made) std::abort(); }
    // DB::Open just above creates the schema. The rows are then written through a plain database
    // handle, so that one SQL script can fill a million rows in a single transaction.
    auto raw = tesk::sys::Database::Open(path);
    if (!raw) std::abort();
    const auto bg = tesk::base::Context::Background();
    // Format turns each doubled percent sign into a single one for SQL's modulo and printf, and %d
    // takes kMessages. Thread i belongs to a visitor when i % 4 = 0 (2,500 threads, with NULL user
    // and RUC). Message i goes to thread and session 1 + i % 10000. It is an assistant message
    // with a model when i % 3 = 1, and it carries a sign_up tool use only when also i % 50 = 1,
    // that is when i % 150 = 1.
    auto filled = raw->Exec(bg, tesk::base::Format(R"sql(
BEGIN;
WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 10000)
INSERT INTO threads (id, user_id, ruc, environment, visitor, created_at)
  SELECT i, CASE WHEN i %% 4 = 0 THEN NULL ELSE i END, CASE WHEN i %% 4 = 0 THEN NULL ELSE '211111110015' END,
         CASE WHEN i %% 4 = 0 THEN '' ELSE 'production' END, CASE WHEN i %% 4 = 0 THEN printf('%%064x', i) END,
         '2026-09-01T00:00:00Z' FROM n;
INSERT INTO sessions (id, thread_id, started_at, context, prompt_version, model)
  SELECT id, id, created_at, 'c', 'v', 'm' FROM threads;
WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < %d)
INSERT INTO messages (thread_id, session_id, kind, content, text, model, input_tokens, output_tokens, created_at)
  SELECT 1 + i %% 10000, 1 + i %% 10000,
         CASE i %% 3 WHEN 0 THEN 'person' WHEN 1 THEN 'assistant' ELSE 'tool_results' END,
         CASE WHEN i %% 3 = 1 AND i %% 50 = 1 THEN
           '{"role":"assistant","content":[{"type":"text","text":"x"},{"type":"tool_use","name":"sign_up"}]}'
         ELSE '{"role":"assistant","content":[{"type":"text","text":"hola"}]}' END,
         'hola', CASE WHEN i %% 3 = 1 THEN 'claude-haiku-5-5' END, 1000, 200,
         strftime('%%Y-%%m-%%dT%%H:%%M:%%SZ', '2026-09-01', '+' || (i * 5) || ' seconds') FROM n;
COMMIT;
)sql", kMessages));
    if (!filled) std::abort();
    (void)raw->Close();
    // The file is reopened through the chat database only after the raw handle has been closed.
    auto opened = tesk::chatlog::DB::Open(path);
    if (!opened) std::abort();
    db = std::make_unique<tesk::chatlog::DB>(std::move(*opened));
  }
  ~Fixture() { db.reset(); }
};

// A function-local static is built on first use, outside the timed loops, and both benchmarks
// share it.
Fixture& fixture() {
  static Fixture f;
  return f;
}

void BM_SpendBetween(benchmark::State& state) {
  auto& db = *fixture().db;
  const auto bg = tesk::base::Context::Background();
  // Day 30 starts at 2,592,000 seconds, which is row i = 518,400, and the one-day window runs to
  // about row 535,680.
  const Time from = kStart + std::chrono::days(30);
  for (auto _ : state) {
    auto spend = db.SpendBetween(bg, from, from + std::chrono::days(1));
    if (!spend) state.SkipWithError(spend.error().message().c_str());
    benchmark::DoNotOptimize(spend);
  }
}
BENCHMARK(BM_SpendBetween)->Unit(benchmark::kMillisecond);

void BM_VisitorActivityBetween(benchmark::State& state) {
  auto& db = *fixture().db;
  const auto bg = tesk::base::Context::Background();
  const Time from = kStart + std::chrono::days(30);
  for (auto _ : state) {
    auto activity = db.VisitorActivityBetween(bg, from, from + std::chrono::days(1), "sign_up");
    if (!activity) state.SkipWithError(activity.error().message().c_str());
    benchmark::DoNotOptimize(activity);
  }
}
BENCHMARK(BM_VisitorActivityBetween)->Unit(benchmark::kMillisecond);

}  // namespace
