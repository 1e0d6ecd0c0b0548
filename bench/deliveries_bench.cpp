// Mail to buyers and the mail service's reports: one delivery run over 200
// due deliveries of a production ledger (each a printed PDF, a mail handed
// to an in-memory mailer and an attempt recorded); one over 100 through the
// SES client to a fake SES on 127.0.0.1 over TLS, the client trusting the
// system's store with the fake's authority (/0, a directory as libcurl's
// own) or the fake's authority alone (/1, a file), each run starting as a
// new process does; and one run of the
// reports queue holding 500 bounces for the mails of 50 ledgers (each
// ledger opened once, each report one write). Between iterations the
// ledgers are put back as they were, outside the timing.
#include <benchmark/benchmark.h>

#include <map>
#include <string>
#include <vector>

#include "bench/bench_support.hpp"
#include "internal/base/format.hpp"
#include "internal/cfe/testing.hpp"
#include "internal/ledger/ledger.hpp"
#include "internal/ledger/testing.hpp"
#include "internal/notify/deliveries.hpp"
#include "internal/notify/mail_events.hpp"
#include "internal/notify/ses.hpp"
#include "internal/notify/testing.hpp"
#include "internal/ruc/ruc.hpp"
#include "internal/sys/http.hpp"
#include "internal/testing/tls.hpp"

namespace tesk::notify {
namespace {

const base::Context bg = base::Context::Background();
const base::Time kSigned = base::FromCivil(2026, 3, 1, 15, 0, 0, 0, 0);
const base::Time kNow = base::FromCivil(2026, 3, 2, 15, 0, 0, 0, 0);

// Takes every mail and keeps nothing but the count.
class countingMailer : public Mailer {
 public:
  base::Result<std::string> Send(const base::Context&, const Mail&) const override {
    return "id-" + std::to_string(++sent);
  }
  mutable int64_t sent = 0;
};

// A production ledger of the sample emisor (with the footer's data) at
// `path` holding `count` e-Tickets, each with a delivery asked for by the
// sale; `sent`, when set, marks each delivery sent as "<sent>-<n>".
ledger::Ledger fill(const std::string& path, const std::string& ruc, int count, const std::string& sent = "") {
  auto l = ledger::Create(path, "production", kSigned);
  if (!l) std::abort();
  cfe::Issuer profile = cfe::samples::Emisor();
  profile.caes.clear();
  profile.ruc = ruc;
  profile.regime_entry = "2012-06-01";
  profile.verification_url = "https://ejemplo.com.uy/verificar";
  if (!l->SetProfile(bg, profile, kSigned)) std::abort();
  auto row = ledger::testing::SignedRow(cfe::samples::Emisor(), cfe::samples::Ticket(), kSigned);
  if (!row) std::abort();
  row->MustSend = false;
  std::vector<ledger::testing::CFERow> rows;
  for (int n = 1; n <= count; ++n) {
    rows.push_back(*row);
    rows.back().Number = n;
  }
  if (!ledger::testing::InsertCFEs(*l, rows)) std::abort();
  sys::Database& db = ledger::LedgerAccess::db(*l);
  for (int n = 1; n <= count; ++n) {
    if (!db.Exec(bg,
                 "INSERT INTO deliveries (cfe_id, address, requested_at, requested_by) VALUES (?, ?, "
                 "'2026-03-01T15:00:00Z', 'sale')",
                 static_cast<int64_t>(n), base::Format("comprador%d@cliente.example", n))) {
      std::abort();
    }
  }
  if (!sent.empty() &&
      !db.Exec(bg, "UPDATE deliveries SET sent_at = '2026-03-01T16:00:00Z', message_id = ? || '-' || id", sent)) {
    std::abort();
  }
  return std::move(*l);
}

void BM_Deliver200(benchmark::State& state) {
  bench::TempDir dir;
  const ledger::Ledger l = fill(dir.path + "/219999990016.production.sqlite", "219999990016", 200);
  sys::Database& db = ledger::LedgerAccess::db(l);
  const countingMailer mailer;
  const DeliveryConfig config{.From = "Orvalia <no-reply@orvalia.uy>", .RetryAfter = std::chrono::minutes(30)};
  for (auto _ : state) {
    Delivered out;
    if (!Deliver(bg, l, mailer, config, kNow, false, out) || out.Mails.size() != 200) std::abort();
    benchmark::DoNotOptimize(out);
    state.PauseTiming();
    if (!db.Exec(bg, "UPDATE deliveries SET sent_at = NULL, message_id = NULL, tried_at = NULL")) std::abort();
    state.ResumeTiming();
  }
  state.counters["per_delivery"] =
      benchmark::Counter(200, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_Deliver200)->Unit(benchmark::kMillisecond);

void BM_Deliver100OverTLS(benchmark::State& state) {
  const bool fake_only = state.range(0) == 1;
  bench::TempDir dir;
  const ledger::Ledger l = fill(dir.path + "/219999990016.production.sqlite", "219999990016", 100);
  sys::Database& db = ledger::LedgerAccess::db(l);
  const DeliveryConfig config{.From = "Orvalia <no-reply@orvalia.uy>", .RetryAfter = std::chrono::minutes(30)};
  const std::string label = fake_only ? "deliver 100 over TLS, fake's CA" : "deliver 100 over TLS, system CAs";
  for (auto _ : state) {
    state.PauseTiming();
    sys::ForgetConnections();
    FakeSES fake({.tls = true});
    SES ses = NewSES(kTestAccess, fake.endpoint());
    ses.ca_file = fake_only ? tesk::testing::TLS().ca_file : tesk::testing::TLS().system_and_ca_dir;
    state.ResumeTiming();
    Delivered out;
    bench::InstructionCount count(label);
    auto st = Deliver(bg, l, ses, config, kNow, false, out);
    count.Stop(1, 100);
    if (!st || out.Mails.size() != 100) {
      state.SkipWithError(!st ? st.error().message().c_str()
                              : (out.Failed.empty() ? "a mail was not sent" : out.Failed[0].Reason.c_str()));
      break;
    }
    state.PauseTiming();
    if (fake.bodies().size() != 100) std::abort();
    if (!db.Exec(bg, "UPDATE deliveries SET sent_at = NULL, message_id = NULL, tried_at = NULL")) std::abort();
    state.ResumeTiming();
  }
  state.counters["per_delivery"] =
      benchmark::Counter(100, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_Deliver100OverTLS)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

// The reports queue in memory: batches handed out in order.
class memoryQueue : public MailEventQueue {
 public:
  base::Status Delete(const base::Context&, const std::vector<std::string>& handles) const override {
    deleted += static_cast<int64_t>(handles.size());
    return base::Ok();
  }
  base::Result<std::vector<QueueMessage>> Receive(const base::Context&, int max, base::Duration) const override {
    std::vector<QueueMessage> batch;
    while (next < messages.size() && static_cast<int>(batch.size()) < max) batch.push_back(messages[next++]);
    return batch;
  }
  std::vector<QueueMessage> messages;
  mutable size_t next = 0;
  mutable int64_t deleted = 0;
};

void BM_MailEvents500Over50Ledgers(benchmark::State& state) {
  constexpr int kLedgers = 50, kEach = 10;
  bench::TempDir dir;
  std::vector<std::string> rucs;
  memoryQueue queue;
  for (int i = 0; i < kLedgers; ++i) {
    // A valid RUC of its own for each ledger.
    std::string ruc;
    for (int k = 0; ruc.empty(); ++k) {
      for (int d = 0; d <= 9 && ruc.empty(); ++d) {
        const std::string candidate = base::Format("21%06d%02d0%d", i, k, d);
        if (ruc::Valid(candidate)) ruc = candidate;
      }
    }
    if (ruc.empty()) std::abort();
    rucs.push_back(ruc);
    (void)fill(dir.path + "/" + ruc + ".production.sqlite", ruc, kEach, "m" + std::to_string(i));
    for (int n = 1; n <= kEach; ++n) {
      const std::string body = base::Format(
          R"({"eventType":"Bounce","bounce":{"bounceType":"Permanent","bounceSubType":"General",)"
          R"("bouncedRecipients":[{"emailAddress":"comprador%d@cliente.example","diagnosticCode":"550 5.1.1"}]},)"
          R"("mail":{"messageId":"m%d-%d","tags":{"ruc":["%s"],"environment":["production"]}}})",
          n, i, n, ruc);
      queue.messages.push_back({base::Format("q%d-%d", i, n), base::Format("h%d-%d", i, n), body});
    }
  }
  int64_t opened = 0;
  const LedgerOpener opener = [&](const base::Context&, std::string_view ruc,
                                  std::string_view environment) -> base::Result<ledger::Ledger> {
    ++opened;
    auto path = ledger::Path(dir.path, ruc, environment);
    if (!path) return base::Fail(path.error());
    return ledger::Open(*path);
  };
  for (auto _ : state) {
    EventsRead out;
    opened = 0;
    if (!ReadMailEvents(bg, queue, opener, kNow, false, out) || out.Recorded.size() != 500 || opened != kLedgers) {
      std::abort();
    }
    benchmark::DoNotOptimize(out);
    state.PauseTiming();
    queue.next = 0;
    for (const std::string& ruc : rucs) {
      auto l = ledger::Open(dir.path + "/" + ruc + ".production.sqlite");
      if (!l || !ledger::LedgerAccess::db(*l).Exec(bg, "UPDATE deliveries SET bounced_at = NULL, bounce = NULL")) {
        std::abort();
      }
    }
    state.ResumeTiming();
  }
  state.counters["ledgers_opened"] = static_cast<double>(opened);
  state.counters["per_report"] =
      benchmark::Counter(500, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_MailEvents500Over50Ledgers)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace tesk::notify
