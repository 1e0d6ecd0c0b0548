// What strangers' input costs before it is refused or judged: an answer
// whose start tag carries 150,000 attributes, a 30 MiB mail, and an issuer
// certificate fetched from a server whose body never ends. Each loop fails
// the benchmark when the outcome is not the expected refusal or verdict;
// scripts/check-inputs holds their times against the limits.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <string>

#include "bench/bench_support.hpp"
#include "internal/exchange/acks.hpp"
#include "internal/exchange/mail.hpp"
#include "internal/exchange/testing.hpp"
#include "internal/pki/pki.hpp"
#include "internal/sign/testing.hpp"
#include "internal/testing/endless_server.hpp"
#include "internal/testing/temp_dir.hpp"

namespace tesk::exchange {
namespace {

namespace xt = exchange::testing;

// One start tag with 150,000 empty attributes: 1.5 MB.
void BM_RefuseAnswerWith150000Attributes(benchmark::State& state) {
  std::string doc = "<ACKSobre xmlns=\"http://cfe.dgi.gub.uy\"";
  for (int i = 0; i < 150000; i++) doc += " a" + std::to_string(i) + "=\"\"";
  doc += "/>";
  for (auto _ : state) {
    auto got = ReadAck(doc);
    if (got || got.error().message().find("more than 256 attributes") == std::string::npos) {
      state.SkipWithError(got ? "the answer was read" : got.error().message().c_str());
      break;
    }
  }
  state.counters["document_MB"] = static_cast<double>(doc.size()) / 1e6;
}
BENCHMARK(BM_RefuseAnswerWith150000Attributes)->Unit(benchmark::kMillisecond);

// A mail of 30 MiB whose one part is an XML attachment; the heap
// allocations its refusal makes show that no parser ran.
void BM_RefuseMail30MiB(benchmark::State& state) {
  std::string mail = "From: a@b.uy\r\nContent-Type: text/xml; name=\"s.xml\"\r\n\r\n";
  mail.resize(size_t{30} << 20, 'x');
  int64_t allocations = 0;
  for (auto _ : state) {
    const int64_t before = bench::Allocations();
    auto got = ReadMail(mail);
    allocations = bench::Allocations() - before;
    if (got || got.error().message().find("larger than") == std::string::npos) {
      state.SkipWithError(got ? "the mail was read" : got.error().message().c_str());
      break;
    }
  }
  state.counters["allocations"] = static_cast<double>(allocations);
}
BENCHMARK(BM_RefuseMail30MiB)->Unit(benchmark::kMillisecond);

// A leaf whose intermediate comes from an issuer on 127.0.0.1 that sends it
// as PEM and then filler without end: the verifier must cut the download
// and judge the chain on what it kept. A fresh verifier (with nothing
// remembered) each iteration.
void BM_JudgeChainFromEndlessIssuer(benchmark::State& state) {
  tesk::testing::EndlessServer issuer("", "application/pkix-cert");
  const xt::Chain chain = xt::CertIssuedBy(xt::kIssuer, issuer.url("/ca.cer"));
  issuer.set_head(tesk::testing::ReadFile(sign::testing::CertPEM(chain.intermediate)) + "\n");
  pki::Client client = pki::PublicClient();
  client.allow_address = nullptr;  // the issuer is on loopback
  const auto ctx = base::Context::Background();
  for (auto _ : state) {
    state.PauseTiming();
    auto verifier = pki::NewVerifier(xt::PoolOf(chain.root), client);
    state.ResumeTiming();
    auto st = verifier->Verify(ctx, chain.leaf.get(), xt::Created());
    if (!st) {
      state.SkipWithError(st.error().message().c_str());
      break;
    }
  }
  state.counters["sent_MiB_each"] = static_cast<double>(issuer.written()) / (1024.0 * 1024.0) /
                                    static_cast<double>(std::max<int64_t>(1, state.iterations()));
}
BENCHMARK(BM_JudgeChainFromEndlessIssuer)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace
}  // namespace tesk::exchange
