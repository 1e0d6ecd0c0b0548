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
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "internal/cfe/build.hpp"
#include "internal/cfe/samples_test.hpp"
#include "internal/envelope/envelope.hpp"
#include "internal/sign/credentials.hpp"
#include "internal/sign/xmldsig.hpp"

namespace tesk::envelope {
namespace {

// A field of /proc/self/status ("VmRSS", "VmHWM") in MiB, or -1.
double statusMiB(const std::string& field) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with(field + ":")) return std::stod(line.substr(field.size() + 1)) / 1024.0;  // kB
  }
  return -1;
}

// Starts the peak resident memory (VmHWM) afresh from the current size.
void resetPeak() { std::ofstream("/proc/self/clear_refs") << "5"; }

struct fixture {
  std::shared_ptr<EVP_PKEY> key;
  std::optional<sign::Credentials> creds;
  Header header;
  std::vector<std::string> cfes;
};

sign::Credentials makeCredentials(const std::shared_ptr<EVP_PKEY>& key) {
  std::unique_ptr<X509, decltype(&X509_free)> x(X509_new(), X509_free);
  ASN1_INTEGER_set(X509_get_serialNumber(x.get()), 4242);
  X509_gmtime_adj(X509_getm_notBefore(x.get()), 0);
  X509_gmtime_adj(X509_getm_notAfter(x.get()), 86400);
  X509_NAME_add_entry_by_txt(X509_get_issuer_name(x.get()), "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("bench"), -1, -1, 0);
  X509_set_pubkey(x.get(), key.get());
  X509_sign(x.get(), key.get(), EVP_sha256());
  unsigned char* der = nullptr;
  int len = i2d_X509(x.get(), &der);
  auto cert = sign::X509Certificate::FromDER(std::string(reinterpret_cast<char*>(der), static_cast<size_t>(len)));
  OPENSSL_free(der);
  return *sign::NewCredentials(key.get(), *cert);
}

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
    out.key.reset(EVP_RSA_gen(2048), EVP_PKEY_free);
    out.creds = makeCredentials(out.key);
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
  const double base = statusMiB("VmRSS");
  resetPeak();
  for (auto _ : state) {
    auto sobre = Build(f.header, f.cfes);
    if (!sobre) {
      state.SkipWithError(sobre.error().message().c_str());
      break;
    }
    size = sobre->size();
    benchmark::DoNotOptimize(sobre);
  }
  const double peak = statusMiB("VmHWM");
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(size));
  state.counters["sobre_MiB"] = static_cast<double>(size) / (1024.0 * 1024.0);
  state.counters["peak_growth_MiB"] = peak - base;
}
BENCHMARK(BM_BuildSobre250)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace tesk::envelope
