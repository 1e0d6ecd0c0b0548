// The API client's raw download of a ledger's export: 1 GiB streamed by a
// fake on 127.0.0.1 in 1 MiB pieces, copied into a file as it arrives. The
// peak resident memory must stay flat (it does not grow with the body).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <httplib.h>
#include <unistd.h>

#include <string>
#include <thread>

#include "bench/bench_support.hpp"
#include "internal/api/client.hpp"

namespace tesk {
namespace {

constexpr size_t kPiece = 1 << 20;
constexpr size_t kPieces = 1024;  // 1 GiB

void BM_APIFetchExportToFile(benchmark::State& state) {
  httplib::Server server;
  const std::string piece(kPiece, 'L');
  server.Get("/v1/emisores/210000000019/export", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content_provider(kPiece * kPieces, "application/octet-stream",
                             [&](size_t offset, size_t, httplib::DataSink& sink) {
                               // Each call sends from the offset up to the end of its 1 MiB piece,
                               // so no write reads past `piece`: offset 0 sends 1,048,576 bytes,
                               // and an offset of 1.5 MiB would send 0.5 MiB. The total of 1024
                               // pieces ends exactly at the declared length.
                               sink.write(piece.data(), kPiece - offset % kPiece);
                               return true;
                             });
  });
  // The port is chosen by the system; the loop below waits until the listening thread accepts, so
  // the first fetch cannot be refused.
  const int port = server.bind_to_any_port("127.0.0.1");
  std::thread serving([&] { server.listen_after_bind(); });
  while (!server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));

  bench::TempDir dir;
  const api::Client client("http://127.0.0.1:" + std::to_string(port), "bench-token");
  double grown = 0;
  for (auto _ : state) {
    const std::string path = dir.path + "/ledger.db";
    // O_TRUNC starts each iteration's file empty, so every run copies the whole gigabyte afresh.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) std::abort();
    size_t copied = 0;
    api::Stream into;
    into.write = [&](std::string_view chunk) -> base::Status {
      if (::write(fd, chunk.data(), chunk.size()) != static_cast<ssize_t>(chunk.size())) {
        return base::Fail(base::Error("write failed"));
      }
      copied += chunk.size();
      return base::Ok();
    };
    // The peak is reset just before the fetch, so the high-water mark minus the resident size
    // measures growth during this download alone; only the last iteration's value is reported.
    bench::resetPeak();
    const double before = bench::statusMiB("VmRSS");
    auto st = client.fetch(base::Context::Background(), "GET", "/v1/emisores/210000000019/export", {},
                           api::Payload::None(), into);
    grown = bench::statusMiB("VmHWM") - before;
    ::close(fd);
    if (!st || copied != kPiece * kPieces) state.SkipWithError("the export was cut");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kPiece * kPieces));
  state.counters["peak_growth_MiB"] = grown;
  // stop() ends listen_after_bind, without which join would block forever.
  server.stop();
  serving.join();
}
BENCHMARK(BM_APIFetchExportToFile)->Unit(benchmark::kMillisecond)->Iterations(2);

}  // namespace
}  // namespace tesk
