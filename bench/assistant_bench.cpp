// The redaction of a deleted chat history before it goes to the anonymising
// model: the personal strings of a 200-message history, and the redaction of
// its text against 1,000 known strings.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "internal/assistant/assistant.hpp"
#include "internal/base/format.hpp"

namespace {

std::vector<std::string> history() {
  std::vector<std::string> contents;
  for (int i = 0; i < 200; ++i) {
    contents.push_back(tesk::base::Format(
        R"({"role":"user","content":[{"type":"text","text":"Factura %d a Cliente %d S.A., RUC 2100%08d, )"
        R"(tel 099 %03d %03d, cliente%d@correo.com.uy"},{"type":"tool_result","tool_use_id":"u%d",)"
        R"("content":"{\"receiver\":{\"name\":\"Cliente %d S.A.\",\"ruc\":\"2100%08d\"},\"items\":[{\"name\":\"Item %d\"}]}"}]})",
        i, i, i, i % 1000, (i * 7) % 1000, i, i, i, i, i));
  }
  return contents;
}

void BM_SensitiveStrings(benchmark::State& state) {
  const auto contents = history();
  for (auto _ : state) benchmark::DoNotOptimize(tesk::assistant::SensitiveStrings(contents));
}
BENCHMARK(BM_SensitiveStrings);

void BM_Redact(benchmark::State& state) {
  const auto contents = history();
  std::string text;
  for (const auto& c : contents) text += c + "\n";
  std::vector<std::string> known;
  for (int i = 0; i < 1000; ++i) known.push_back(tesk::base::Format("Cliente %d S.A.", i));
  for (auto _ : state) benchmark::DoNotOptimize(tesk::assistant::Redact(text, known));
}
BENCHMARK(BM_Redact);

}  // namespace
