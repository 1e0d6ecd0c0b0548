// Outgoing mail: signing one SES request (a small mail's JSON), and the raw
// MIME message of a mail with a 10 MiB attachment, with the message's size,
// the heap allocations of one message and the growth of peak memory (a few
// copies of the message at most: the attachment, its base64 lines and the
// message itself).
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <string>

#include "bench/bench_support.hpp"
#include "internal/base/time.hpp"
#include "internal/notify/aws.hpp"
#include "internal/notify/mail.hpp"

namespace tesk::notify {
namespace {

const base::Time kSent = base::FromCivil(2026, 11, 30, 12, 0, 0, 0, 0);

void BM_SignV4(benchmark::State& state) {
  const std::string body(2048, 'x');
  for (auto _ : state) {
    sys::HTTPRequest req;
    req.method = "POST";
    req.url = "https://email.us-east-1.amazonaws.com/v2/email/outbound-emails";
    req.headers = {{"Content-Type", "application/json"}};
    signV4(req, body, "ses", kSent, "us-east-1", "AKIDEXAMPLE", "wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY");
    benchmark::DoNotOptimize(req);
  }
}
BENCHMARK(BM_SignV4);

void BM_MimeMessage10MiB(benchmark::State& state) {
  Mail mail;
  mail.From = "\"Panadería del Sur S.A.\" <ventas@example.com>";
  mail.To = {"cliente@example.com"};
  mail.Subject = "Facturación de Panadería, noviembre";
  mail.Text = "Adjuntamos los comprobantes del mes.\nSaludos.\n";
  std::string data(10 * 1024 * 1024, '\0');
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>((i * 131) ^ (i >> 7));
  mail.Attachments = {{"comprobantes noviembre.zip", "application/zip", std::move(data)}};

  malloc_trim(0);
  const double base = bench::statusMiB("VmRSS");
  bench::resetPeak();
  size_t bytes = 0;
  int64_t allocations = 0;
  for (auto _ : state) {
    const int64_t before = bench::Allocations();
    auto raw = mimeMessage(kSent, mail);
    allocations = bench::Allocations() - before;
    if (!raw) {
      state.SkipWithError("mimeMessage failed");
      break;
    }
    bytes = raw->size();
    benchmark::DoNotOptimize(raw);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(mail.Attachments[0].Data.size()));
  state.counters["message_MiB"] = static_cast<double>(bytes) / (1024.0 * 1024.0);
  state.counters["allocations"] = static_cast<double>(allocations);
  state.counters["peak_growth_MiB"] = bench::statusMiB("VmHWM") - base;
}
BENCHMARK(BM_MimeMessage10MiB)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace tesk::notify
