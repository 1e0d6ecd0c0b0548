// One run of the exchange inbox over 500 queued notices for 20 ledgers (25
// sobres each, one signed e-Factura per sobre), from an in-memory queue and
// store so that only the inbox's own work counts. Beside the run's wall
// time, measured in the same process on the same sobres: its share of
// xmllint (the schema validation of each sobre), of the signature checks
// (the rest of the sobre's check: the CFE signatures and the carátula's
// certificate), and of the ledger writes (recording each checked sobre and
// signing its ACKSobre); and the floor, one bare `xmllint --schema` process
// validating each sobre (from a file) against the schema of sobres between
// emisores.
// Reports each per sobre, and how many ledgers the run opened.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "bench/bench_support.hpp"
#include "internal/envelope/envelope.hpp"
#include "internal/exchange/received.hpp"
#include "internal/exchange/testing.hpp"
#include "internal/inbox/collect.hpp"
#include "internal/inbox/testing.hpp"
#include "internal/ledger/ledger.hpp"

extern char** environ;

namespace tesk::inbox {
namespace {

namespace xt = exchange::testing;
using clock_ = std::chrono::steady_clock;
constexpr int kLedgers = 20;
constexpr int kNotices = 500;
const base::Time kNow = base::FromCivil(2024, 5, 2, 14, 0, 0, 0, 0);

double millisSince(clock_::time_point start) {
  return std::chrono::duration<double, std::milli>(clock_::now() - start).count();
}

// `n` RUCs of the form 210000000NNC with a right check digit C.
std::vector<std::string> rucs(int n) {
  static constexpr int weights[] = {4, 3, 2, 9, 8, 7, 6, 5, 4, 3, 2};
  std::vector<std::string> out;
  for (int i = 10; static_cast<int>(out.size()) < n; ++i) {
    const std::string body = "210000000" + std::to_string(i);
    int sum = 0;
    for (int k = 0; k < 11; ++k) sum += (body[k] - '0') * weights[k];
    const int check = (11 - sum % 11) % 11;
    if (check == 10) continue;
    out.push_back(body + std::to_string(check));
  }
  return out;
}

// Ledgers in a directory, each opened at most once a run and counted; the
// sample emisor's credentials for every RUC.
class CountingEmisores final : public Emisores {
 public:
  explicit CountingEmisores(std::string dir) : dir_(std::move(dir)) {}
  base::Result<ledger::Ledger> Open(const base::Context&, std::string_view ruc) const override {
    ++opens;
    auto path = ledger::ReceivingPath(dir_, ruc);
    if (!path) return base::Fail(path.error());
    return ledger::Open(*path);
  }
  base::Result<sign::Credentials> Credentials(const base::Context&, std::string_view ruc) const override {
    return xt::CredsOf(ruc);
  }
  mutable int opens = 0;

 private:
  std::string dir_;
};

// One bare run of xmllint validating the file `sobre` against `schema`, the
// least a sobre's validation costs.
void bareXmllint(const std::string& xmllint, const std::string& schema, const std::string& sobre) {
  const char* argv[] = {xmllint.c_str(), "--nonet", "--noout", "--schema", schema.c_str(), sobre.c_str(), nullptr};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  if (posix_spawn(&pid, xmllint.c_str(), &actions, nullptr, const_cast<char**>(argv), environ) != 0) std::abort();
  posix_spawn_file_actions_destroy(&actions);
  int status = 0;
  waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) std::abort();  // the floor validates, or it measures nothing
}

void BM_Inbox500Notices20Ledgers(benchmark::State& state) {
  const base::Context bg = base::Context::Background();
  bench::TempDir pristine;
  const std::vector<std::string> served = rucs(kLedgers);
  for (int i = 0; i < kLedgers; ++i) {
    if (!testing::MakeLedger(pristine.path, served[i], "cfe-" + std::to_string(i) + "@compras.example", kNow)) {
      state.SkipWithError("cannot make the ledgers");
      return;
    }
  }
  // The sobres, one per notice, to the ledgers in turn.
  testing::MemQueue queue;
  testing::MemStore store;
  std::vector<std::pair<std::string, std::string>> sobres;  // RUC, XML
  for (int n = 1; n <= kNotices; ++n) {
    const int to = n % kLedgers;
    envelope::Header h{.receiver_ruc = served[to],
                       .issuer_ruc = xt::kIssuer,
                       .id = n,
                       .created = xt::Created(),
                       .certificate = xt::CredsOf(xt::kIssuer).Certificate()};
    const std::vector<envelope::ForReceptor> cfes = {{xt::SignedFactura(n), ""}};
    auto sobre = envelope::BuildForReceptor(h, cfes);
    if (!sobre) {
      state.SkipWithError(sobre.error().message().c_str());
      return;
    }
    const std::string mailbox = "cfe-" + std::to_string(to) + "@compras.example";
    const std::string key = "k" + std::to_string(n);
    const std::vector<std::pair<std::string, std::string>> files = {{"Sob_" + std::to_string(n) + ".xml", *sobre}};
    store.objects["mails/" + key] = testing::MailWith("ventas@proveedor.example", mailbox, files);
    queue.Put(testing::NoticeOf(key, {mailbox}));
    sobres.emplace_back(served[to], std::move(*sobre));
  }
  auto validator = xsd::NewValidator();
  if (!validator) {
    state.SkipWithError(validator.error().message().c_str());
    return;
  }
  auto verifier = pki::NewVerifier(xt::PoolOf(xt::CredsOf(xt::kIssuer).Certificate()));
  // The floor's inputs: each sobre in a file, and the schema xmllint reads.
  bench::TempDir files;
  std::vector<std::string> sobreFiles;
  for (const auto& [ruc, xml] : sobres) {
    sobreFiles.push_back(files.path + "/sobre-" + std::to_string(sobreFiles.size()) + ".xml");
    std::ofstream(sobreFiles.back(), std::ios::binary) << xml;
  }
  const std::string schema = validator->schema_dir() + "/schemas/cfe-v1.44.2/EnvioCFE_entreEmpresas.xsd";

  double run = 0, xmllint = 0, check = 0, writes = 0, floor = 0;
  int opens = 0;
  for (auto _ : state) {
    bench::TempDir work;
    for (const auto& e : std::filesystem::directory_iterator(pristine.path)) {
      std::filesystem::copy_file(e.path(), work.path + "/" + e.path().filename().string());
    }
    testing::MemQueue q = queue;
    CountingEmisores emisores(work.path);
    Collected out;
    auto start = clock_::now();
    auto st = Collect(bg, q, store, emisores, *validator, *verifier, kNow, false, out);
    run = millisSince(start);
    state.SetIterationTime(run / 1000);
    opens = emisores.opens;
    if (!st || out.Recorded.size() != kNotices || out.Recorded[0].Replayed) {
      state.SkipWithError(st ? "not every sobre was recorded afresh" : st.error().message().c_str());
      return;
    }

    // The shares, on the same sobres: each sobre's validation alone, then
    // its whole check, one after the other so that a change of the machine's
    // load falls on both alike.
    std::vector<exchange::EnvelopeCheck> checked;
    xmllint = check = 0;
    for (const auto& [ruc, xml] : sobres) {
      start = clock_::now();
      if (!validator->Validate(bg, xml)) std::abort();
      xmllint += millisSince(start);
      start = clock_::now();
      auto c = exchange::CheckEnvelope(bg, xml, ruc, *validator, *verifier, kNow);
      check += millisSince(start);
      if (!c) std::abort();
      checked.push_back(std::move(*c));
    }

    bench::TempDir again;
    for (const auto& e : std::filesystem::directory_iterator(pristine.path)) {
      std::filesystem::copy_file(e.path(), again.path + "/" + e.path().filename().string());
    }
    std::map<std::string, ledger::Ledger> books;
    for (const std::string& ruc : served) {
      auto opened = ledger::Open(*ledger::ReceivingPath(again.path, ruc));
      if (!opened) std::abort();
      books.emplace(ruc, std::move(*opened));
    }
    start = clock_::now();
    for (size_t i = 0; i < sobres.size(); ++i) {
      const std::string& ruc = sobres[i].first;
      auto got = books.at(ruc).ReceiveEnvelope(bg, ledger::ReceivedEnvelope{.XML = sobres[i].second,
                                                                            .Envelope = &checked[i].envelope,
                                                                            .Rejections = checked[i].rejections,
                                                                            .At = kNow,
                                                                            .Credentials = &xt::CredsOf(ruc),
                                                                            .Channel = "mail",
                                                                            .FileName = "Sob.xml",
                                                                            .SenderMail = "ventas@proveedor.example"});
      if (!got) std::abort();
    }
    writes = millisSince(start);
    for (auto& [ruc, l] : books) (void)l.Close();

    start = clock_::now();
    for (const std::string& file : sobreFiles) bareXmllint(validator->xmllint(), schema, file);
    floor = millisSince(start);
  }
  (void)validator->Close();
  state.counters["run_ms_per_sobre"] = run / kNotices;
  state.counters["xmllint_ms_per_sobre"] = xmllint / kNotices;
  // What a sobre's check adds to its validation: the CFE signatures and the
  // carátula's certificate.
  state.counters["signature_checks_ms_per_sobre"] = (check - xmllint) / kNotices;
  state.counters["ledger_writes_ms_per_sobre"] = writes / kNotices;
  state.counters["xmllint_floor_ms_per_sobre"] = floor / kNotices;
  state.counters["ratio_to_floor"] = run / floor;
  state.counters["ledgers_opened"] = opens;
}
BENCHMARK(BM_Inbox500Notices20Ledgers)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

}  // namespace
}  // namespace tesk::inbox
