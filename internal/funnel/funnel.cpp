/*
 * Turns gathered facts into the funnel report, turns day texts into spans, and renders the Spanish
 * digest section. Days, LastDays and Yesterday step through calendar's Montevideo days in fixed
 * 24-hour steps. Assess counts each step whose instant falls in [from, to). It then files each
 * open signup under the first stage it has not reached, judged by that signup's emisor as it
 * stands now. Moved and DigestSection only read a finished Report.
 */
#include "internal/funnel/funnel.hpp"

#include <array>
#include <chrono>
#include <optional>
#include <set>
#include <string_view>
#include <unordered_map>

#include "internal/base/format.hpp"
#include "internal/billing/billing.hpp"
#include "internal/calendar/calendar.hpp"

namespace tesk::funnel {

namespace {

// One day as a fixed 24 hours, which holds because Montevideo has no daylight saving.
constexpr base::Duration kDay = std::chrono::hours(24);

}  // namespace

// Example: "2026-11-08" to "2026-11-08" gives 03:00 UTC of 8 November up to 03:00 UTC of 9
// November, one day.
base::Result<Span> Days(std::string_view first, std::string_view last) {
  // Both texts are checked before either is converted, so the message can quote both.
  if (!calendar::IsDay(first) || !calendar::IsDay(last)) {
    return base::Fail(base::Errorf("the days must be AAAA-MM-DD, such as 2026-11-08: got %q and %q", first, last));
  }
  auto from = calendar::StartOfDay(first);
  if (!from) return base::Fail(from.error());
  auto end = calendar::StartOfDay(last);
  if (!end) return base::Fail(end.error());
  // Equal days are allowed and give a span of one day.
  if (*end < *from) return base::Fail(base::Errorf("the span starts on %s, after it ends on %s", first, last));
  // Montevideo keeps no summer time: every day lasts 24 hours.
  if (*end > base::Time::max() - kDay) {
    return base::Fail(base::Errorf("the span ends on %s, past the last day that can be held", last));
  }
  return Span{*from, *end + kDay};
}

// It steps back n − 1 days from `now`. For example, n = 7 at midnight of 2026-11-08 in Montevideo
// gives 2026-11-02 to 2026-11-08. With n = 0 the first day would be the day after `now`.
std::pair<std::string, std::string> LastDays(base::Time now, int n) {
  return {calendar::Day(now - (n - 1) * kDay), calendar::Day(now)};
}

std::string Yesterday(base::Time now) { return calendar::Day(now - kDay); }

namespace {

// The zero instant means a step never taken, so it never counts, whatever the span.
bool inSpan(base::Time t, base::Time from, base::Time to) { return t != base::Time{} && from <= t && t < to; }

// The stage a signup waits at, or nothing when it is not open.
std::optional<std::string_view> waitingFor(const Signup& s, const Emisor& e) {
  if (s.ClosedAt != base::Time{}) return std::nullopt;
  if (s.ConfirmedAt == base::Time{}) {
    if (s.Pending) return "confirmation";
    return std::nullopt;
  }
  if (!e.HasCertificate) return "certificate";
  if (!e.HasCard) return "card";
  if (e.FirstLedger != base::Time{}) return "close";
  return "ledger";
}

}  // namespace

// The step counts are bounded by the span. The open list and the waiting counts ignore the span
// and take every signup still open, in the order of facts.Signups.
Report Assess(const Facts& facts, base::Time from, base::Time to) {
  Report r;
  r.Since = calendar::Day(from);
  // `to` is the midnight after the last day, so the day before it is the span's last day, the one
  // included.
  r.Until = calendar::Day(to - kDay);
  r.Notes = facts.Notes;
  r.Steps.VisitorConversations = facts.Visitors.Conversations;
  r.Steps.VisitorMessages = facts.Visitors.Messages;
  r.Steps.VisitorSignUps = facts.Visitors.SignUps;

  // A signup that was both started and asked for again in the span, or asked for twice, counts
  // once. Ids with no signup are still counted.
  std::set<int64_t> requested;
  for (const Request& q : facts.Requests) {
    if (inSpan(q.At, from, to)) requested.insert(q.SignupID);
  }
  for (const Signup& s : facts.Signups) {
    if (inSpan(s.StartedAt, from, to)) requested.insert(s.ID);
  }
  r.Steps.SignupsRequested = static_cast<int64_t>(requested.size());

  const Emisor none;
  // Keys are views of the RUC strings in facts.Emisores, so the map is only valid while facts
  // lives. try_emplace keeps the first emisor for a repeated RUC.
  std::unordered_map<std::string_view, const Emisor*> byRUC;
  for (const Emisor& e : facts.Emisores) byRUC.try_emplace(e.RUC, &e);
  for (const Signup& s : facts.Signups) {
    if (inSpan(s.ConfirmedAt, from, to)) ++r.Steps.SignupsConfirmed;
    if (inSpan(s.ClosedAt, from, to)) {
      // An outcome other than "done" or "discarded" closes the signup without counting in either.
      if (s.Outcome == "done") ++r.Steps.SignupsDone;
      if (s.Outcome == "discarded") ++r.Steps.SignupsDiscarded;
    }
    const auto found = byRUC.find(s.RUC);
    // A signup whose RUC has no emisor is judged against an empty one. Once confirmed, it waits
    // for a certificate.
    const auto stage = waitingFor(s, found == byRUC.end() ? none : *found->second);
    if (!stage) continue;
    r.Open.push_back({.ID = s.ID,
                      .RUC = s.RUC,
                      .Name = s.Name,
                      .WaitingFor = std::string(*stage),
                      .Since = calendar::Instant(s.StartedAt)});
    if (*stage == "confirmation") {
      ++r.Waiting.Confirmation;
    } else if (*stage == "certificate") {
      ++r.Waiting.Certificate;
    } else if (*stage == "card") {
      ++r.Waiting.Card;
    } else if (*stage == "ledger") {
      ++r.Waiting.Ledger;
    } else {
      ++r.Waiting.Close;
    }
  }

  // Each emisor counts each of its first steps once, if that first happened in the span.
  for (const Emisor& e : facts.Emisores) {
    if (inSpan(e.FirstCertificate, from, to)) ++r.Steps.Certificates;
    if (inSpan(e.FirstCard, from, to)) ++r.Steps.Cards;
    if (inSpan(e.FirstLedger, from, to)) ++r.Steps.Ledgers;
    if (inSpan(e.FirstInvoice, from, to)) ++r.Steps.FirstInvoices;
    if (inSpan(e.FirstCharge, from, to)) ++r.Steps.FirstCharges;
  }
  return r;
}

// Only the twelve step counts matter. Waiting counts, open signups and notes never make a report
// count as moved.
bool Moved(const Report& r) {
  const Steps& s = r.Steps;
  for (int64_t n : {s.VisitorConversations, s.VisitorMessages, s.VisitorSignUps, s.SignupsRequested,
                    s.SignupsConfirmed, s.Certificates, s.Cards, s.Ledgers, s.SignupsDone, s.FirstInvoices,
                    s.FirstCharges, s.SignupsDiscarded}) {
    if (n != 0) return true;
  }
  return false;
}

// There are eleven rows because the visitors' message count is not a row of its own. It follows
// the conversations in parentheses.
std::string DigestSection(const Report& r) {
  const Steps& s = r.Steps;
  struct Row {
    std::string_view label;
    int64_t count;
  };
  const std::array<Row, 11> rows = {{
      {"Conversaciones de visitantes", s.VisitorConversations},
      {"Pidieron el alta en el chat", s.VisitorSignUps},
      {"Altas pedidas", s.SignupsRequested},
      {"Altas confirmadas", s.SignupsConfirmed},
      {"Certificados cargados", s.Certificates},
      {"Tarjetas guardadas", s.Cards},
      {"Registros creados", s.Ledgers},
      {"Altas cerradas", s.SignupsDone},
      {"Primeras facturas en Producción", s.FirstInvoices},
      {"Primeros cobros pagos", s.FirstCharges},
      {"Altas descartadas", s.SignupsDiscarded},
  }};
  // A report of one day is titled as yesterday's. billing::shortDate writes the days as
  // DD/MM/YYYY.
  std::string out = r.Since == r.Until
                        ? base::Format("El embudo de ayer (%s):\n\n", billing::shortDate(r.Since))
                        : base::Format("El embudo del %s al %s:\n\n", billing::shortDate(r.Since),
                                       billing::shortDate(r.Until));
  for (size_t i = 0; i < rows.size(); ++i) {
    const std::string tail =
        i == 0 ? " (" + base::Count(s.VisitorMessages, "mensaje", "mensajes") + ")" : std::string();
    // The label and its colon are padded to 33 columns, and the count is right-aligned in 3. A
    // wider count pushes past the column instead of being cut.
    out += base::Format("   %-33s %3d%s\n", std::string(rows[i].label) + ":", rows[i].count, tail);
  }
  const Waiting& w = r.Waiting;
  out += base::Format(
      "\nAltas abiertas hoy: %d esperan que confirmen el link, %d el certificado, %d la tarjeta, %d que Orvalia "
      "cree su registro y %d que Orvalia cierre el alta.\n",
      w.Confirmation, w.Certificate, w.Card, w.Ledger, w.Close);
  // The list of what could not be counted only appears when there are notes.
  if (!r.Notes.empty()) {
    out += "\nLo que no se pudo contar:\n";
    for (const std::string& note : r.Notes) out += base::Format("   %s\n", note);
  }
  out += "\ntesk-server funnel da cualquier otro período y tesk-server signup list, cada alta abierta.\n\n";
  return out;
}

}  // namespace tesk::funnel
