// The cost of printing a signed CFE: a one-page e-Factura with a logo, and
// an e-Ticket of 700 lines (the most a CFE may have), which spreads over
// some twenty pages. Reports the PDF's size beside the time.
#include <benchmark/benchmark.h>
#include <png.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "bench/bench_support.hpp"
#include "internal/cfe/build.hpp"
#include "internal/printout/logo.hpp"
#include "internal/printout/printout.hpp"
#include "internal/sign/xmldsig.hpp"

namespace tesk::printout {
namespace {

// The libpng write callback: libpng passes each chunk of encoded bytes here, and it appends them
// to the std::string that logoPNG registered as the io pointer, so the whole PNG ends up in
// memory.
void appendPNG(png_structp png, png_bytep data, size_t length) {
  static_cast<std::string*>(png_get_io_ptr(png))->append(reinterpret_cast<char*>(data), length);
}

// A 360 × 120 RGB logo of two-coloured squares.
std::string logoPNG() {
  constexpr int w = 360, h = 120;
  std::string out;
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(png);
  png_set_write_fn(png, &out, appendPNG, nullptr);
  png_set_IHDR(png, info, w, h, 8, PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
               PNG_FILTER_TYPE_DEFAULT);
  png_write_info(png, info);
  std::vector<png_byte> row(w * 3);
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      // The colour flips every 40 pixels in x and in y, making a checkerboard: at x=45, y=10,
      // 45/40 + 10/40 = 1 + 0 = 1, which is odd, so that pixel takes the second colour.
      const bool band = (x / 40 + y / 40) % 2 == 0;
      row[x * 3] = band ? 20 : 240;
      row[x * 3 + 1] = band ? 70 : 180;
      row[x * 3 + 2] = band ? 160 : 30;
    }
    png_write_row(png, row.data());
  }
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  return out;
}

// The same issuer feeds both SettingsOf and cfe::Build. It gets one CAE per supported type, series
// A, numbers 1 to 1000, so a CFE of any of those types numbered 1 finds a CAE.
cfe::Issuer emisor() {
  cfe::Issuer i;
  i.ruc = "219999990016";
  i.name = "Ejemplo S.A.";
  i.trade_name = "Ejemplo";
  i.branch_code = 1;
  i.address = "Av. 18 de Julio 1234";
  i.city = "Montevideo";
  i.department = "Montevideo";
  i.regime_entry = "2012-06-01";
  i.verification_url = "https://ejemplo.com.uy/verificar";
  i.appearance = {.phone = "2900 0000", .email = "ventas@ejemplo.com.uy", .vat_up_to_date = true};
  for (cfe::Type t : cfe::SupportedTypes) {
    i.caes.push_back({.id = "90251234567", .type = t, .series = "A", .from = 1, .to = 1000, .expires = "2026-12-31"});
  }
  return i;
}

std::string signedCFE(cfe::Type type, int lines, const sign::Credentials& creds) {
  cfe::Document d;
  d.type = type;
  d.series = "A";
  d.number = 1;
  d.issue_date = "2025-03-01";
  d.payment = "credit";
  if (type == cfe::EFactura) {
    d.receiver = cfe::Receiver{.doc_type = "rut", .document = "219999990016", .name = "Cliente de Ejemplo S.A.",
                               .address = "Av. Ejemplo 1234", .city = "Montevideo", .department = "Montevideo"};
  }
  // The VAT rate alternates between lines: odd i takes basic and even i takes minimum, so both
  // rates reach the totals.
  for (int i = 1; i <= lines; ++i) {
    d.items.push_back({.name = "Artículo de ejemplo número " + std::to_string(i), .quantity = 1,
                       .unit_price = base::Decimal::MustParse("12.50"), .vat = i % 2 ? "basic" : "minimum"});
  }
  // The signing time is 01:30 at an offset of -10800 seconds, that is UTC-3, on the issue date.
  auto built = cfe::Build(d, emisor(), {.signed_at = base::FromCivil(2025, 3, 1, 1, 30, 0, 0, -10800)});
  // An empty string stands for a failure to build or sign; renderBench checks for it and skips the
  // benchmark.
  if (!built) return {};
  auto s = sign::SignCFE(built->xml, creds);
  return s ? *s : std::string();
}

struct fixture {
  Settings settings;
  std::string onePage;
  std::string longTicket;
};

// The fixture is built once, on first use, and shared by both benchmarks, so key generation,
// signing and logo decoding stay out of the timed loops.
const fixture& Fixture() {
  static const fixture f = [] {
    fixture out;
    const sign::Credentials creds = bench::selfSigned(bench::rsaKey().get());
    std::shared_ptr<const Logo> logo;
    // When the logo cannot be read, logo stays null and the settings are made without one.
    if (auto l = ReadLogo(logoPNG())) logo = std::make_shared<const Logo>(*l);
    out.settings = SettingsOf(emisor(), logo);
    out.onePage = signedCFE(cfe::EFactura, 2, creds);
    out.longTicket = signedCFE(cfe::ETicket, 700, creds);
    return out;
  }();
  return f;
}

void renderBench(benchmark::State& state, const std::string& label, const std::string& xml,
                 const Settings& settings) {
  if (xml.empty()) {
    state.SkipWithError("the CFE could not be built or signed");
    return;
  }
  size_t bytes = 0;
  int pages = 0;
  bench::InstructionCount count(label);
  for (auto _ : state) {
    auto printed = Render(xml, settings, "Pedido 12", "en", "testing");
    if (!printed) {
      state.SkipWithError(printed.error().message().c_str());
      return;
    }
    // Every iteration renders the same input, so the counters keep only the last iteration's size
    // and page count.
    bytes = printed->PDF.size();
    pages = printed->Pages;
    benchmark::DoNotOptimize(printed);
  }
  count.Stop(state.iterations(), pages);
  state.counters["pdf_bytes"] = static_cast<double>(bytes);
  state.counters["pages"] = pages;
}

void BM_RenderOnePageWithLogo(benchmark::State& state) {
  renderBench(state, "print one page", Fixture().onePage, Fixture().settings);
}
BENCHMARK(BM_RenderOnePageWithLogo);

void BM_Render700Lines(benchmark::State& state) {
  renderBench(state, "print 700 lines", Fixture().longTicket, Fixture().settings);
}
BENCHMARK(BM_Render700Lines);

}  // namespace
}  // namespace tesk::printout
