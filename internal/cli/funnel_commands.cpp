/*
 * Runs the funnel command: it picks the days from the clock and the --since and --until flags, has
 * funnel::Measure count each step over them from the six sources named by flags, and keeps the
 * report in a FunnelResult. ToJSON encodes the report as a record, WriteFunnel prints it as
 * aligned text lines, and FunnelExample gives a filled-in report.
 */
#include "internal/cli/funnel_commands.hpp"

#include <memory>
#include <string>

#include "internal/base/format.hpp"
#include "internal/base/record.hpp"
#include "internal/base/text.hpp"
#include "internal/billing/billing.hpp"
#include "internal/calendar/calendar.hpp"
#include "internal/cli/failure.hpp"
#include "internal/cli/frame_records.hpp"

namespace tesk::cli {

funnel::Sources FunnelSources(const Invocation& inv) {
  return {.Accounts = inv.StringFlag("accounts"),
          .Chat = inv.StringFlag("chat"),
          .Billing = inv.StringFlag("billing"),
          .Ledgers = inv.StringFlag("ledgers"),
          .Certs = inv.StringFlag("certs"),
          .Ops = inv.StringFlag("ops")};
}

base::json::Value FunnelResult::ToJSON() const { return base::record::Encode(report); }

RunOutcome RunFunnel(const base::Context& ctx, const Invocation& inv, Streams&) {
  const base::Time now = inv.deps->now();
  // By default the span is the last 7 days up to now, as funnel::LastDays gives them.
  auto [first, last] = funnel::LastDays(now, 7);
  const std::string until = inv.StringFlag("until");
  // --until alone moves the whole week: when it is a day, first becomes six days before, so
  // --until 2026-11-08 gives 2026-11-02 to 2026-11-08; when it is not a day, first keeps its
  // default and Days judges the pair.
  if (!until.empty()) {
    last = until;
    if (calendar::IsDay(until)) first = billing::addDays(until, -6);
  }
  const std::string since = inv.StringFlag("since");
  // --since is read after --until, so it overrides whatever first --until set.
  if (!since.empty()) first = since;
  auto span = funnel::Days(first, last);
  // A span Days rejects is a usage error, with a hint showing both flags in use.
  if (!span) return {nullptr, Fail("usage", span.error().message(), "--since 2026-11-01 --until 2026-11-07")};
  auto report = funnel::Measure(ctx, FunnelSources(inv), span->From, span->To, now);
  if (!report) return {nullptr, report.error()};
  auto result = std::make_shared<FunnelResult>();
  result->report = std::move(*report);
  return {result, std::nullopt};
}

void WriteFunnel(Writer& w, const Record& result) {
  // A record of any other type prints nothing.
  const auto* r = dynamic_cast<const FunnelResult*>(&result);
  if (!r) return;
  const funnel::Report& f = r->report;
  const funnel::Steps& s = f.Steps;
  std::string out = base::Format("funnel from %s to %s, Montevideo days\n", f.Since, f.Until);
  const std::pair<std::string_view, int64_t> lines[] = {
      {"visitor conversations", s.VisitorConversations},
      {"visitor messages", s.VisitorMessages},
      {"the chat asked for the signup", s.VisitorSignUps},
      {"signups requested", s.SignupsRequested},
      {"signups confirmed", s.SignupsConfirmed},
      {"certificates uploaded", s.Certificates},
      {"cards saved", s.Cards},
      {"ledgers made", s.Ledgers},
      {"signups done", s.SignupsDone},
      {"first invoices in production", s.FirstInvoices},
      {"first charges paid", s.FirstCharges},
      {"signups discarded", s.SignupsDiscarded},
  };
  // Labels are padded on the right to 31 characters and counts to 5 digits on the left, so the
  // counts line up in one column.
  for (const auto& [label, count] : lines) out += base::Format("  %-31s %5d\n", label, count);
  const funnel::Waiting& wait = f.Waiting;
  out += base::Format(
      "open signups now: %d waiting for confirmation, %d for the certificate, %d for the card, %d for the ledger, "
      "%d to close\n",
      wait.Confirmation, wait.Certificate, wait.Card, wait.Ledger, wait.Close);
  // RUC, name and notes come from the data, so their control characters are escaped before
  // printing.
  for (const funnel::OpenSignup& o : f.Open) {
    out += base::Format("  #%d %s %s: %s, since %s\n", o.ID, base::EscapeControls(o.RUC),
                        base::EscapeControls(o.Name), o.WaitingFor, o.Since);
  }
  for (const std::string& note : f.Notes) out += base::Format("note: %s\n", base::EscapeControls(note));
  (void)w.Write(out);
}

// A fixed report with every part filled in, open signups and a note among them.
RecordPtr FunnelExample() {
  auto r = std::make_shared<FunnelResult>();
  r->report = {
      .Since = "2026-11-02",
      .Until = "2026-11-08",
      .Steps = {41, 236, 6, 7, 5, 3, 2, 1, 1, 1, 1, 1},
      .Waiting = {1, 0, 1, 0, 0},
      .Open =
          {
              {9, "219999990016", "CLIENTE DE PRUEBA SRL", "card", "2026-11-05T10:02:11-03:00"},
              {12, "211111110015", "OTRA SA", "confirmation", "2026-11-08T11:40:02-03:00"},
          },
      .Notes = {"the billing's database /data/billing/billing.sqlite does not exist: its steps count zero"},
  };
  return r;
}

}  // namespace tesk::cli
