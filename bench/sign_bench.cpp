// The cost of signing and verifying one CFE, against its floor: one raw
// RSA-2048 PKCS#1 v1.5 SHA-1 signature, which every signed CFE pays once.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <memory>
#include <optional>
#include <string>

#include "bench/bench_support.hpp"
#include "internal/cfe/testing.hpp"
#include "internal/sign/credentials.hpp"
#include "internal/sign/xmldsig.hpp"

namespace tesk::sign {
namespace {

// The shared inputs: an RSA key, credentials self-signed with that same key, and the unsigned
// sample e-Ticket read from the test data, so the CFE benchmarks and the raw floor sign with one
// key.
struct fixture {
  std::shared_ptr<EVP_PKEY> key;
  std::optional<Credentials> creds;
  std::string cfe;
};

const fixture& Fixture() {
  // Built once, on the first call, by a function-local static, so key generation, certificate
  // making and the file read stay outside every timed loop and all three benchmarks share the
  // result.
  static const fixture f = [] {
    fixture out;
    out.key = bench::rsaKey();
    out.creds = bench::selfSigned(out.key.get());
    out.cfe = cfe::samples::ReadFile(TESK_SOURCE_DIR "/internal/sign/testdata/eticket.xml");
    return out;
  }();
  return f;
}

void BM_SignCFE(benchmark::State& state) {
  const auto& f = Fixture();
  // Counts instructions across the whole loop; Stop is handed the iteration count afterwards.
  bench::InstructionCount count("sign one CFE");
  for (auto _ : state) {
    auto signed_ = SignCFE(f.cfe, *f.creds);
    if (!signed_) state.SkipWithError(signed_.error().message().c_str());
    benchmark::DoNotOptimize(signed_);
  }
  count.Stop(state.iterations());
}
BENCHMARK(BM_SignCFE);

void BM_VerifyEnveloped(benchmark::State& state) {
  const auto& f = Fixture();
  // Signed once before the loop, so only the check of the enveloped signature is timed.
  const std::string signed_ = *SignCFE(f.cfe, *f.creds);
  for (auto _ : state) {
    auto ok = VerifyEnveloped(signed_, f.creds->Certificate());
    if (!ok) state.SkipWithError(ok.error().message().c_str());
    benchmark::DoNotOptimize(ok);
  }
}
BENCHMARK(BM_VerifyEnveloped);

// The floor: one RSA-2048 signature of a SHA-1 digest.
void BM_RawRSA2048SHA1(benchmark::State& state) {
  const auto& f = Fixture();
  const std::string data(200, 'x');
  // 256 bytes hold one RSA-2048 signature of 2048 bits; len starts at that capacity and receives
  // the length written.
  unsigned char sig[256];
  bench::InstructionCount count("floor: bare RSA-2048 signature");
  for (auto _ : state) {
    // Made anew each iteration, so the floor also pays for creating, initializing and freeing a
    // digest context besides hashing 200 bytes and signing.
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    size_t len = sizeof sig;
    EVP_DigestSignInit(ctx.get(), nullptr, EVP_sha1(), nullptr, f.key.get());
    EVP_DigestSign(ctx.get(), sig, &len, reinterpret_cast<const unsigned char*>(data.data()), data.size());
    benchmark::DoNotOptimize(sig);
  }
  count.Stop(state.iterations());
}
BENCHMARK(BM_RawRSA2048SHA1);

}  // namespace
}  // namespace tesk::sign
