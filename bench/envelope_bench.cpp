// Building the largest sobre: 250 signed e-Tickets whose lines bring the
// sobre just under DGI's 2,000,000 bytes. Each CFE is cut out of its
// document, parsed once for its checks and copied once into a buffer of the
// sobre's exact size. Besides the time, the counters give the sobre's size
// and the growth of resident memory while building (its peak is restarted
// first, so the fixture's own making does not count); the growth should stay
// close to the sobre's size.
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <openssl/evp.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "bench/bench_support.hpp"
#include "internal/cfe/build.hpp"
#include "internal/cfe/testing.hpp"
#include "internal/dgi/soap.hpp"
#include "internal/envelope/envelope.hpp"
#include "internal/sign/credentials.hpp"
#include "internal/sign/xmldsig.hpp"

namespace tesk::envelope {
namespace {

struct fixture {
  std::shared_ptr<EVP_PKEY> key;
  std::optional<sign::Credentials> creds;
  Header header;
  std::vector<std::string> cfes;
};

// A signed e-Ticket numbered `number` with `lines` lines.
std::string ticket(const sign::Credentials& creds, int64_t number, int lines) {
  cfe::Issuer emisor = cfe::samples::Emisor();
  emisor.ruc = "219999990016";
  cfe::Document d = cfe::samples::Ticket();
  d.number = number;
  d.items.clear();
  for (int i = 0; i < lines; ++i) {
    d.items.push_back(cfe::samples::Line("Artículo de prueba número " + std::to_string(i), "3", "125.75", "basic"));
  }
  auto built = cfe::Build(d, emisor, {.signed_at = cfe::samples::SignedAt()});
  return *sign::SignCFE(built->xml, creds);
}

const fixture& Fixture() {
  static const fixture f = [] {
    fixture out;
    out.key = bench::rsaKey();
    out.creds = bench::selfSigned(out.key.get());
    out.header = {.receiver_ruc = "214844360018",
                  .issuer_ruc = "219999990016",
                  .id = 1,
                  .created = cfe::samples::SignedAt(),
                  .certificate = out.creds->Certificate()};
    // As many lines as keep 250 CFE (numbered up to 250) under the limit,
    // with room for the caratula.
    const size_t one = ticket(*out.creds, 100, 1).size(), two = ticket(*out.creds, 100, 2).size();
    const size_t budget = (MaxBytes - 4000) / MaxCFE;
    const int lines = 1 + static_cast<int>((budget - one) / (two - one));
    for (int i = 1; i <= MaxCFE; ++i) out.cfes.push_back(ticket(*out.creds, i, lines));
    return out;
  }();
  return f;
}

void BM_BuildSobre250(benchmark::State& state) {
  const fixture& f = Fixture();
  size_t size = 0;
  // Hand freed memory back first, so that resident memory follows what
  // the build holds.
  malloc_trim(0);
  const double base = bench::statusMiB("VmRSS");
  bench::resetPeak();
  bench::InstructionCount count("sobre of 250 CFE");
  for (auto _ : state) {
    auto sobre = Build(f.header, f.cfes);
    if (!sobre) {
      state.SkipWithError(sobre.error().message().c_str());
      break;
    }
    size = sobre->size();
    benchmark::DoNotOptimize(sobre);
  }
  count.Stop(state.iterations(), static_cast<int64_t>(f.cfes.size()));
  const double peak = bench::statusMiB("VmHWM");
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(size));
  state.counters["sobre_MiB"] = static_cast<double>(size) / (1024.0 * 1024.0);
  state.counters["peak_growth_MiB"] = peak - base;
}
BENCHMARK(BM_BuildSobre250)->Unit(benchmark::kMillisecond);

// The SOAP request that carries that sobre to DGI, signed: written with the
// sobre in CDATA, its Body digested and its SignedInfo signed.
void BM_SignSOAPSobre250(benchmark::State& state) {
  const fixture& f = Fixture();
  const std::string sobre = *Build(f.header, f.cfes);
  bench::InstructionCount count("SOAP signature of a sobre of 250 CFE");
  for (auto _ : state) {
    auto request = dgi::signedRequest(*f.creds, "http://dgi.gub.uy", "WS_eFactura.EFACRECEPCIONSOBRE",
                                      dgi::dataIn(sobre), sobre.size());
    if (!request) {
      state.SkipWithError(request.error().message().c_str());
      break;
    }
    benchmark::DoNotOptimize(request);
  }
  count.Stop(state.iterations());
}
BENCHMARK(BM_SignSOAPSobre250)->Unit(benchmark::kMillisecond);

// Its floor: one SHA-1 over the Body in the canonical form that is digested
// (the sobre as escaped text), and one RSA-2048 signature of a SignedInfo's
// size.
void BM_SOAPSignatureFloor(benchmark::State& state) {
  const fixture& f = Fixture();
  std::string body =
      "<soapenv:Body xmlns:soapenv=\"http://schemas.xmlsoap.org/soap/envelope/\" "
      "xmlns:wsu=\"http://docs.oasis-open.org/wss/2004/01/oasis-200401-wss-wssecurity-utility-1.0.xsd\" "
      "wsu:Id=\"id-ABCDEFGHIJKLMNOPQRSTUVWXYZ\"><dgi:WS_eFactura.EFACRECEPCIONSOBRE xmlns:dgi=\"http://dgi.gub.uy\">"
      "<dgi:Datain><dgi:xmlData>";
  const std::string sobre = *Build(f.header, f.cfes);
  for (char c : sobre) {
    switch (c) {
      case '&': body += "&amp;"; break;
      case '<': body += "&lt;"; break;
      case '>': body += "&gt;"; break;
      default: body += c;
    }
  }
  body += "</dgi:xmlData></dgi:Datain></dgi:WS_eFactura.EFACRECEPCIONSOBRE></soapenv:Body>";
  const std::string signedInfo(640, 'x');
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned char sig[256];
  bench::InstructionCount count("floor: SHA-1 of the Body + RSA-2048");
  for (auto _ : state) {
    unsigned int n = 0;
    EVP_Digest(body.data(), body.size(), digest, &n, EVP_sha1(), nullptr);
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    size_t len = sizeof sig;
    EVP_DigestSignInit(ctx.get(), nullptr, EVP_sha1(), nullptr, f.key.get());
    EVP_DigestSign(ctx.get(), sig, &len, reinterpret_cast<const unsigned char*>(signedInfo.data()), signedInfo.size());
    benchmark::DoNotOptimize(digest);
    benchmark::DoNotOptimize(sig);
  }
  count.Stop(state.iterations());
  state.counters["body_c14n_MiB"] = static_cast<double>(body.size()) / (1024.0 * 1024.0);
}
BENCHMARK(BM_SOAPSignatureFloor)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace tesk::envelope
