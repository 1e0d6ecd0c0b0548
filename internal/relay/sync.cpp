#include "internal/relay/sync.hpp"

#include <algorithm>
#include <map>
#include <set>
#include <utility>

#include "internal/base/format.hpp"
#include "internal/calendar/calendar.hpp"
#include "internal/envelope/envelope.hpp"
#include "internal/sys/http.hpp"

namespace tesk::relay {

base::Result<dayReport> syncReport(const base::Context& ctx, const ledger::Ledger& book, const DGI& client,
                                   const sign::Credentials& creds, std::string_view date, base::Time now,
                                   bool allowPending, SyncResult& result, const sys::RecordWait& record) {
  auto latest = book.LatestReport(ctx, date);
  if (!latest) return base::Fail(latest.error());
  const std::string latest_status = *latest ? (*latest)->Status : "";
  if (latest_status == "AR") {
    auto stale = book.ReportStale(ctx, date);
    if (!stale) return base::Fail(stale.error());
    if (!*stale) return dayReport{.Status = "AR"};
  }
  // A report that no answer came for is sent as it was built, unless the
  // day has changed since (one built before the day was over): then it is
  // built again, with the same sequence, and that one is sent.
  bool rebuild = !*latest || !latest_status.empty();
  if (!rebuild) {
    auto outdated = book.LatestReportOutdated(ctx, date);
    if (!outdated) return base::Fail(outdated.error());
    rebuild = *outdated;
  }
  if (rebuild) {
    auto built = book.BuildReport(ctx, date, creds, now, allowPending);
    if (!built && !base::Is(built.error(), ledger::ErrNoExchangeRate)) return base::Fail(built.error());
    if (!built || !built->Built) return dayReport{.Status = latest_status};
  }
  auto sent = SendReport(ctx, book, client, date, now, record);
  if (!sent) return base::Fail(sent.error());
  if (!sent->Repeated) result.Posted.push_back(base::Format("report %d of %s", sent->Sequence, date));
  const std::string& status = sent->Receipt.Status;
  if (status == "AR") {
    if (!sent->Repeated) result.ReportsSent.emplace_back(date);
    return dayReport{.Status = "AR"};
  }
  return dayReport{.Status = status,
                   .Alert = duties::ReportRejectedAlert(date, sent->Sequence, status,
                                                        ledger::reasonsText(sent->Receipt.Rejections))};
}

namespace {

// What a run found, in the order found. A finding the ledger raised in the
// write that recorded its fact is listed but not recorded again at the end
// of the run: an event mailed meanwhile would open a second time.
struct findings {
  std::vector<duties::Alert> record;  // recorded at the end of the run
  std::vector<ledger::Alert> listed;  // every finding, as the run's result lists them

  void push_back(duties::Alert a) {
    std::vector<ledger::Alert> with = ledger::withAudiences({a});
    listed.push_back(std::move(with.front()));
    record.push_back(std::move(a));
  }
  void raised(const std::vector<ledger::Alert>& alerts) { listed.insert(listed.end(), alerts.begin(), alerts.end()); }
};

// Whether `err` is DGI refusing a call. The first refusal is kept as the
// run's; after it the run sends DGI no more sobres, verdict queries or
// reports, which would be refused alike, and goes on with the rest.
bool refused(const base::Error& err, SyncResult& result) {
  if (!base::Is(err, ErrDGIRefused)) return false;
  if (!result.Refused) result.Refused = err;
  return true;
}

// A sobre's posting or query that failed. Refused by DGI, or unanswered
// (listed in Unavailable), it leaves the step's later sobres uncalled,
// unless the answer was about another sobre; any other failure ends the
// run.
base::Status sobreCallFailed(const base::Error& err, SyncResult& result, bool& silent) {
  if (refused(err, result)) {
    silent = true;
  } else if (!base::Is(err, ErrDGIUnavailable) || NeverReached(err)) {
    return base::Fail(err);
  } else {
    result.Unavailable.push_back(err.message());
    silent = !base::Is(err, ErrOtherAnswer);
  }
  return base::Ok();
}

// Annuls the unused numbers of every CAE that expired before today. Before
// `since`, the first day DGI gets a report of, they wait for its first run
// from that day, so that the day's report carries them.
base::Status annulExpired(const base::Context& ctx, const ledger::Ledger& book, std::string_view since,
                          base::Time now, SyncResult& result) {
  const std::string today = calendar::Day(now);
  if (today < since) return base::Ok();
  auto expired = book.ExpiredUnused(ctx, now);
  if (!expired) return base::Fail(expired.error());
  for (const cfe::CAE& c : *expired) {
    auto annulled = book.AnnulUnused(ctx, c.id, today, "expired", false, now);
    if (!annulled) return base::Fail(annulled.error());
    result.Annulled.push_back(std::move(*annulled));
  }
  return base::Ok();
}

// Fetches and records the rates due; only a recording failure is an error.
base::Status recordRates(const base::Context& ctx, const ledger::Ledger& book, const RateSource& source,
                         base::Time now, SyncResult& result) {
  const duties::RateWindow window = duties::RatesDue(now);
  auto used = book.CurrenciesSince(ctx, window.UsedSince);
  if (!used) return base::Fail(used.error());
  auto rates = source.Rates(ctx, duties::RateCurrencies(*used), window.From, window.To);
  if (!rates) {
    if (base::Is(rates.error(), sys::ErrNoHTTPClient)) return base::Fail(rates.error());
    result.Unavailable.push_back(std::string(kBCURatesUnavailable) + rates.error().message());
    return base::Ok();
  }
  std::vector<ledger::ExchangeRate> records;
  records.reserve(rates->size());
  for (bcu::Rate& r : *rates) {
    records.push_back({.Currency = std::move(r.Currency), .Date = std::move(r.Date), .Rate = std::move(r.Rate),
                       .Source = "bcu"});
  }
  auto recorded = book.RecordExchangeRates(ctx, records, now);
  if (!recorded) return base::Fail(recorded.error());
  result.RatesRecorded = *recorded;
  return base::Ok();
}

// Sends the sobres without a receipt, stopping at the first DGI does not
// answer. A sobre DGI said it already has is posted again at most once in
// knownRepost, and its alert stays open while no receipt is on record; an
// answer about another sobre is listed and the next sobre is tried.
base::Status sendEnvelopes(const base::Context& ctx, const ledger::Ledger& book, const DGI& client,
                           const SyncOptions& opts, SyncResult& result, findings& alerts) {
  const base::Time now = opts.Now;
  auto ids = book.EnvelopesToSend(ctx);
  if (!ids) return base::Fail(ids.error());
  bool silent = result.Refused.has_value();
  for (int64_t id : *ids) {
    auto known = book.EnvelopeKnown(ctx, id);
    if (!known) return base::Fail(known.error());
    if (silent || RepostWaits(*known, now)) {
      if (*known) alerts.push_back(duties::EnvelopeKnownAlert(id));
      continue;
    }
    auto sent = SendEnvelope(ctx, book, client, id, now, opts.Record);
    if (!sent) {
      if (auto st = sobreCallFailed(sent.error(), result, silent); !st) return st;
      if (*known) alerts.push_back(duties::EnvelopeKnownAlert(id));
      continue;
    }
    if (!sent->Repeated) result.Posted.push_back(base::Format("sobre %d", id));
    if (sent->AnswerLost) {
      alerts.push_back(duties::EnvelopeKnownAlert(id));
      continue;
    }
    ++result.EnvelopesSent;
    if (sent->Receipt.Status != "AS") {
      alerts.push_back(
          duties::EnvelopeRejectedAlert(id, sent->Receipt.Status, ledger::reasonsText(sent->Receipt.Rejections)));
    }
  }
  return base::Ok();
}

// The open envelope_set_aside alerts of sobres whose verdicts did not fit,
// by subject.
base::Result<std::map<std::string, duties::Alert, std::less<>>> setAsideSobres(const base::Context& ctx,
                                                                               const ledger::Ledger& book) {
  auto open = book.OpenAlerts(ctx);
  if (!open) return base::Fail(open.error());
  std::map<std::string, duties::Alert, std::less<>> out;
  for (ledger::StoredAlert& a : *open) {
    if (a.Kind != "envelope_set_aside" || !a.Subject.starts_with("sobre ")) continue;
    std::string subject = a.Subject;
    out.emplace(std::move(subject), duties::Alert{.Kind = std::move(a.Kind),
                                                  .Subject = std::move(a.Subject),
                                                  .Message = std::move(a.Message),
                                                  .Notice = std::move(a.Notice)});
  }
  return out;
}

// Asks for the verdicts whose time has come, stopping at the first query
// DGI does not answer. A sobre whose verdicts did not fit keeps its alert,
// as it stands, through every run that gets no verdicts for it; only
// verdicts that fit close it.
base::Status queryVerdicts(const base::Context& ctx, const ledger::Ledger& book, const DGI& client, base::Time now,
                           SyncResult& result, findings& alerts) {
  auto awaiting = book.AwaitingVerdicts(ctx);
  if (!awaiting) return base::Fail(awaiting.error());
  auto set_aside = setAsideSobres(ctx, book);
  if (!set_aside) return base::Fail(set_aside.error());
  bool silent = result.Refused.has_value();
  for (const ledger::AwaitingVerdict& a : *awaiting) {
    auto keep = [&] {
      auto open = set_aside->find(base::Format("sobre %d", a.EnvelopeID));
      if (open != set_aside->end()) alerts.push_back(open->second);
    };
    if (silent || (a.QueryAfter != base::Time{} && a.QueryAfter > now)) {
      keep();
      continue;
    }
    auto known = book.Verdicts(ctx, a.EnvelopeID);
    if (!known) return base::Fail(known.error());
    std::set<int64_t> had;
    for (const ledger::Verdict& v : *known) had.insert(v.ID);
    auto queried = QueryEnvelope(ctx, book, client, a.EnvelopeID, now);
    if (!queried && base::Is(queried.error(), ledger::ErrVerdictsMismatch)) {
      // This sobre's answer alone is wrong, and its alert already raised:
      // the other sobres go on.
      alerts.push_back(duties::VerdictsMismatchAlert(a.EnvelopeID, queried.error().message()));
      continue;
    }
    if (!queried) {
      if (auto st = sobreCallFailed(queried.error(), result, silent); !st) return st;
      keep();
      continue;
    }
    if (queried->Processing) {
      keep();
      continue;
    }
    for (const ledger::Verdict& v : queried->Verdicts) {
      if (!had.contains(v.ID)) ++result.VerdictsNew;
    }
    // Each rejection was raised as it was recorded.
    alerts.raised(queried->Raised);
  }
  return base::Ok();
}

// The sobres whose posting or query DGI has left without a usable answer
// for longer than unansweredAlertAfter.
base::Status unansweredAlerts(const base::Context& ctx, const ledger::Ledger& book, base::Time now,
                              findings& alerts) {
  auto waits = book.UnansweredEnvelopes(ctx);
  if (!waits) return base::Fail(waits.error());
  for (const ledger::UnansweredEnvelope& u : *waits) {
    if (now - u.FirstAt <= unansweredAlertAfter) continue;
    alerts.push_back(duties::EnvelopeUnansweredAlert(u.EnvelopeID, u.Step == ledger::kStepSend, u.FirstAt, u.LastAt,
                                                     u.LastError, u.Behind));
  }
  return base::Ok();
}

// The daily reports from `since` to yesterday; once DGI is silent, the days
// are judged by what is on record.
base::Status syncReports(const base::Context& ctx, const ledger::Ledger& book, const DGI& client,
                         const sign::Credentials& creds, base::Time since, const SyncOptions& opts,
                         SyncResult& result, findings& alerts) {
  bool silent = result.Refused.has_value();
  for (base::Time day : duties::ReportDays(since, opts.Now)) {
    const std::string date = calendar::Day(day);
    std::string status;
    if (!silent) {
      const bool allow_pending = duties::ReportUrgent(day, opts.Now, opts.WarnBefore);
      auto got = syncReport(ctx, book, client, creds, date, opts.Now, allow_pending, result, opts.Record);
      if (got) {
        status = std::move(got->Status);
        if (got->Alert) alerts.push_back(std::move(*got->Alert));
      } else if (refused(got.error(), result)) {
        silent = true;
      } else if (base::Is(got.error(), ErrDGIUnavailable) && !NeverReached(got.error())) {
        result.Unavailable.push_back(got.error().message());
        silent = true;
      } else {
        return base::Fail(got.error());
      }
    }
    if (silent) {
      auto latest = book.LatestReport(ctx, date);
      if (!latest) return base::Fail(latest.error());
      status = *latest ? (*latest)->Status : "";
    }
    if (auto alert = duties::ReportAlert(day, status, opts.Now, opts.WarnBefore)) alerts.push_back(std::move(*alert));
  }
  return base::Ok();
}

}  // namespace

base::Result<SyncResult> Sync(const base::Context& ctx, const ledger::Ledger& book, const DGI& client,
                              const sign::Credentials& creds, const SyncOptions& opts) {
  if (auto st = checkReach(ctx, book, client); !st) return base::Fail(st.error());
  auto profile = book.Profile(ctx);
  if (!profile) return base::Fail(profile.error());
  const std::string& since_text = profile->reports_since;
  std::optional<base::Time> since;
  if (calendar::IsDay(since_text)) {
    if (auto start = calendar::StartOfDay(since_text)) since = *start;
  }
  if (!since) {
    return base::Fail(base::Errorf(
        "%w: reports_since, the first day DGI expects a daily report, is missing or not AAAA-MM-DD",
        ErrProfileIncomplete));
  }

  SyncResult result;
  findings alerts;
  if (auto st = annulExpired(ctx, book, since_text, opts.Now, result); !st) return base::Fail(st.error());
  if (opts.Rates != nullptr) {
    if (auto st = recordRates(ctx, book, *opts.Rates, opts.Now, result); !st) return base::Fail(st.error());
  }
  // CFE another certificate signed wait for a sobre of theirs, built by
  // hand with that certificate; the run goes on without them.
  std::vector<ledger::WaitingCertificate> others;
  auto built = book.BuildEnvelopes(ctx, client.Environment().ruc, creds, opts.Now, &others);
  if (!built) return base::Fail(built.error());
  result.EnvelopesBuilt = static_cast<int64_t>(built->size());
  const std::string current = envelope::Serial(creds.Certificate());
  for (const ledger::WaitingCertificate& w : others) {
    alerts.push_back(duties::OtherCertificateAlert(w.First.String(), w.CFECount, w.Serial, current));
  }
  if (auto st = sendEnvelopes(ctx, book, client, opts, result, alerts); !st) {
    return base::Fail(PostedBefore(st.error(), result.Posted));
  }
  // A receipt entered by hand without its token keeps its sobre's alert
  // open: DGI cannot be asked about the sobre until the token is entered.
  auto tokenless = book.ReceiptsWithoutToken(ctx);
  if (!tokenless) return base::Fail(tokenless.error());
  for (const ledger::ReceiptWithoutToken& r : *tokenless) {
    alerts.push_back(duties::EnvelopeTokenMissingAlert(r.EnvelopeID, r.ReceptionID));
  }
  if (auto st = queryVerdicts(ctx, book, client, opts.Now, result, alerts); !st) {
    return base::Fail(st.error());
  }
  if (auto st = unansweredAlerts(ctx, book, opts.Now, alerts); !st) return base::Fail(st.error());
  if (auto st = syncReports(ctx, book, client, creds, *since, opts, result, alerts); !st) {
    return base::Fail(PostedBefore(st.error(), result.Posted));
  }
  auto accepted = book.AcceptDue(ctx, creds, opts.Now);
  if (!accepted) return base::Fail(accepted.error());
  result.Accepted = static_cast<int64_t>(accepted->size());
  auto recorded = book.RecordAlerts(ctx, "sync", alerts.record, opts.Now);
  if (!recorded) return base::Fail(recorded.error());
  result.Alerts = std::move(alerts.listed);
  return result;
}

}  // namespace tesk::relay
