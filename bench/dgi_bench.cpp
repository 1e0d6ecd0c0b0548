// Looking up an RUC in DGI's list of electronic emisores at its largest:
// a generated list of 20 MiB inflated, fetched from a fake DGI on
// 127.0.0.1, decoded, inflated and scanned to its last entry. Besides the
// time, the counters give the resident memory before the look-ups and its
// peak while they ran (the peak is restarted first, so the fixture's own
// making does not count).
#include <benchmark/benchmark.h>
#include <zlib.h>

#include <string>

#include "bench/bench_support.hpp"
#include "internal/base/base64.hpp"
#include "internal/dgi/client.hpp"
#include "internal/dgi/testing.hpp"

namespace tesk::dgi {
namespace {

std::string gzip(const std::string& data) {
  z_stream zs{};
  deflateInit2(&zs, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
  std::string out(deflateBound(&zs, data.size()), '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  deflate(&zs, Z_FINISH);
  out.resize(zs.total_out);
  deflateEnd(&zs);
  return out;
}

struct fixture {
  std::string answer;  // DGI's SOAP answer holding the list
  std::string last;    // the RUC of the list's last entry
  size_t inflated = 0;
};

const fixture& Fixture() {
  static const fixture f = [] {
    fixture out;
    std::string list =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<RucEmisoresTransicionMailProv xmlns=\"http://dgi.gub.uy\">\n";
    const std::string end = "</RucEmisoresTransicionMailProv>\n";
    for (long i = 0;; ++i) {
      const std::string ruc = std::to_string(210000000000L + i * 7919);
      std::string item =
          "<RucEmisoresTransicionMailProv.RucEmisoresTransicionMailProvItem><RUC>" + ruc +
          "</RUC><DENOMINACION>EMPRESA NUMERO " + std::to_string(i) +
          " SOCIEDAD ANONIMA</DENOMINACION><FECHA_INICIO>2016-03-01</FECHA_INICIO><FECHA_FIN>" +
          (i % 5 == 0 ? "2020-12-31" : "") + "</FECHA_FIN><MAIL>cfe" + std::to_string(i) +
          "@empresa.com.uy</MAIL><URL_WEBSERVICE>https://cfe.empresa" + std::to_string(i) +
          ".com.uy/ws_efactura_intercambio</URL_WEBSERVICE><MAIL_CONTACTO_TECNICO>soporte@empresa.com.uy"
          "</MAIL_CONTACTO_TECNICO></RucEmisoresTransicionMailProv.RucEmisoresTransicionMailProvItem>\n";
      if (list.size() + item.size() + end.size() > maxResponseBytes) break;
      list += item;
      out.last = ruc;
    }
    list += end;
    out.inflated = list.size();
    std::string text = base::EncodeBase64(gzip(list));
    out.answer = testing::SOAPAnswer("WS_eFactura_Consultas.EFACCONSULTARRUCEMISORESTRANSICIONCOMPRIMIDOPROVResponse",
                                     "<ns:Rucemisorestransicionmailcomprimidoprov>" + text +
                                         "</ns:Rucemisorestransicionmailcomprimidoprov>");
    return out;
  }();
  return f;
}

void BM_LookupIssuer20MiB(benchmark::State& state) {
  const fixture& f = Fixture();
  testing::FakeServer fake([&](const testing::FakeRequest&) { return testing::XMLAnswer(f.answer); });
  const Client client = testing::FakeClient(fake, std::chrono::seconds(60));
  const base::Context ctx = base::Context::Background();
  const double base = bench::statusMiB("VmRSS");
  bench::resetPeak();
  for (auto _ : state) {
    auto issuer = client.LookupIssuer(ctx, f.last);
    if (!issuer || !*issuer) {
      state.SkipWithError(issuer ? "RUC not found" : issuer.error().message().c_str());
      break;
    }
    benchmark::DoNotOptimize(issuer);
  }
  state.counters["inflated_MiB"] = static_cast<double>(f.inflated) / (1024.0 * 1024.0);
  state.counters["answer_MiB"] = static_cast<double>(f.answer.size()) / (1024.0 * 1024.0);
  const double peak = bench::statusMiB("VmHWM");
  state.counters["base_rss_MiB"] = base;
  state.counters["peak_rss_MiB"] = peak;
  state.counters["peak_growth_MiB"] = peak - base;
}
BENCHMARK(BM_LookupIssuer20MiB)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace tesk::dgi
