#include "internal/relay/exchange.hpp"

#include <map>
#include <set>

#include "internal/base/format.hpp"
#include "internal/base/text.hpp"
#include "internal/cfe/checks.hpp"
#include "internal/envelope/envelope.hpp"
#include "internal/relay/relay.hpp"
#include "internal/sys/http.hpp"
#include "internal/sys/record_after_send.hpp"
#include "internal/sys/room.hpp"

namespace tesk::relay {

namespace {

// How many outbound candidates are read at a time.
constexpr int64_t candidatesPage = 1000;

duties::Partner partnerOf(const std::optional<dgi::Issuer>& issuer) {
  if (!issuer) return {};
  return duties::Partner{.Listed = true,
                         .Since = issuer->since,
                         .Until = issuer->until,
                         .ExchangeURL = issuer->exchange_url,
                         .ExchangeMail = issuer->exchange_mail};
}

// A look-up of DGI's list that failed, as listed in Unavailable; one DGI
// refused (a SOAP client fault) wraps ErrDGIRefused and is kept in
// `refused` too.
std::string lookupFailed(std::string_view ruc, const base::Error& err, std::vector<base::Error>& refused) {
  if (!dgi::Refused(err)) return base::Format("padrón lookup of RUC %s: %v", ruc, err);
  refused.push_back(base::Errorf("padrón lookup of RUC %s: %w: %w", ruc, ErrDGIRefused, err));
  return refused.back().message();
}

exchange::Operation operationOf(std::string_view kind) {
  if (kind == "sobre") return exchange::OperationEnvelope;
  if (kind == "cfe_ack") return exchange::OperationCFEAck;
  return exchange::OperationEnvelopeAck;
}

// An outbox document as people read it: "sobre 12 of RUC 219999990016 to
// cfe@partner.example" ("to" and the mailbox or service only with one).
std::string documentName(const ledger::OutboxItem& item, std::string_view destination) {
  if (destination.starts_with("mailto:")) destination.remove_prefix(7);
  std::string out =
      base::Format("%s %d of RUC %s", item.Kind == "sobre" ? "sobre" : "answer", item.ID, item.PartnerRUC);
  if (!destination.empty()) out += base::Format(" to %s", destination);
  return out;
}

// The documents of the run that went or may have gone before the one in
// hand, as a failure names them; "" when none did.
std::string wentBefore(const std::vector<std::string>& went) {
  if (went.empty()) return "";
  return "; handed over before it in this run, and on record: " + base::Join(went, ", ");
}

// How long a document that may have gone waits: "50 minutes".
std::string holdText() {
  return base::Format("%d minutes", std::chrono::duration_cast<std::chrono::minutes>(OutboxRetryAfter).count());
}

// What became of a document handed over, by its try: "went", "was
// answered <reply>" or "may have gone (<failure>)".
std::string fate(const ledger::AnswerAttempt& attempt, bool replied) {
  if (attempt.Failure.empty()) return "went";
  if (replied) return "was answered " + attempt.Failure;
  return "may have gone (" + attempt.Failure + ")";
}

}  // namespace

std::string describeReply(const exchange::Reply& reply) {
  std::string out = base::Format("%d %s", reply.code, reply.description);
  if (!reply.detail.empty()) out += " (" + reply.detail + ")";
  return out;
}

base::Result<OutboxRun> SendOutbox(const base::Context& ctx, const ledger::Ledger& book, const Directory& directory,
                                   const Courier& courier, const Postman* postman, bool test, base::Time now,
                                   const sys::RecordWait& wait) {
  if (book.IsDryRun()) return base::Fail(ErrDryRun);
  auto profile = book.Profile(ctx);
  if (!profile) return base::Fail(profile.error());
  auto due = book.DueOutbox(ctx, now, OutboxRetryAfter);
  if (!due) return base::Fail(due.error());

  OutboxRun run;
  std::map<std::string, duties::Partner> partners;
  std::set<int64_t> held;          // received sobres whose later answers wait
  std::set<std::string> failed;    // destinations that failed in this run
  bool mailStopped = false;        // the mail service failed: no more mail this run
  std::vector<std::string> went;   // the documents of this run that went or may have gone, on record
  for (const ledger::OutboxItem& item : *due) {
    if (item.EnvelopeID != 0 && held.contains(item.EnvelopeID)) continue;
    const bool sobre = item.Kind == "sobre";
    if (test && sobre) {
      auto st = book.RecordAnswerAttempt(
          ctx, item.ID, {.Failure = "testing: a CFE of a test environment goes to no receptor", .GivenUp = true}, now);
      if (!st) return base::Fail(st.error());
      ++run.SobresWithheld;
      continue;
    }
    auto known = partners.find(item.PartnerRUC);
    if (known == partners.end()) {
      auto found = directory.LookupIssuer(ctx, item.PartnerRUC);
      if (!found) {
        run.Unavailable.push_back(lookupFailed(item.PartnerRUC, found.error(), run.Refused));
        break;
      }
      known = partners.emplace(item.PartnerRUC, partnerOf(*found)).first;
    }
    const duties::Answer answer{.ID = item.ID,
                                .Kind = item.Kind,
                                .PartnerRUC = item.PartnerRUC,
                                .Attempts = item.Attempts,
                                .ByWebService = item.Channel == "ws",
                                .SenderMail = item.SenderMail};
    const duties::Route route = duties::RouteAnswer(answer, known->second, profile->exchange_mail, postman != nullptr);
    const std::string destination = route.MailTo.empty() ? route.URL : "mailto:" + route.MailTo;
    const bool mailed = route.Failure.empty() && !route.MailTo.empty();
    if ((!destination.empty() && failed.contains(destination)) || (mailed && mailStopped)) {
      if (item.EnvelopeID != 0) held.insert(item.EnvelopeID);
      continue;
    }

    const std::string name = documentName(item, destination);
    ledger::AnswerAttempt attempt{.Failure = route.Failure};
    std::optional<exchange::Reply> reply;
    // Marked before it is handed over: a run that ends before it records
    // the answer (a kill, a full disk) leaves the row waiting its time, as
    // a try that may have gone, instead of sending it again at once.
    std::optional<ledger::OutboxMark> mark;
    if (route.Failure.empty()) {
      // A disk that takes the mark may still not take the record after the
      // answer, and a disk that stays so would see the document go again at
      // every run once its hold ends: nothing goes while the ledger's disk
      // lacks the room a record needs.
      if (auto room = sys::RoomToRecord(wait.file, went.empty() ? sys::kNothingSent : "nothing more was sent");
          !room) {
        return base::Fail(base::Errorf("%s was not sent, nor anything after it%s: %w", name, wentBefore(went),
                                       room.error()));
      }
      auto marked = book.MarkAnswerUnderWay(ctx, item.ID, destination, now);
      if (!marked) {
        return base::Fail(base::Errorf("%s was not sent, nor anything after it, since its try could not be put on "
                                       "record first%s: %w",
                                       name, wentBefore(went), marked.error()));
      }
      mark = std::move(*marked);
    }
    // The document reached the partner (its service replied) or may have
    // (a mail not known to have stayed, a call that got no reply).
    bool left = false;
    // The mail service took no mail: no try of the row's.
    bool serviceRefused = false;
    if (route.Failure.empty() && !route.URL.empty()) {
      attempt.SentTo = route.URL;
      auto got = courier.Send(ctx, route.URL, operationOf(item.Kind), item.XML);
      left = got || !base::Is(got.error(), sys::ErrNotSent);
      if (!got) {
        // Cut by the run's stop, the call is no try of the row's.
        attempt.Uncounted = ctx.Done();
        attempt.Failure = base::Is(got.error(), sys::ErrAddressRefused)
                              ? duties::notPublicAddress(item.PartnerRUC, route.URL)
                              : got.error().message();
        failed.insert(destination);
      } else {
        reply = *got;
        if (!reply->Received()) attempt.Failure = describeReply(*reply);
        if (reply->code != 0) attempt.Reply = describeReply(*reply);
      }
    } else if (route.Failure.empty()) {
      attempt.SentTo = destination;
      auto id = postman->MailAnswer(ctx, AnswerMail{.From = profile->exchange_mail,
                                                    .FromName = profile->name,
                                                    .IssuerRUC = profile->ruc,
                                                    .To = route.MailTo,
                                                    .PartnerRUC = item.PartnerRUC,
                                                    .Kind = item.Kind,
                                                    .FileName = item.FileName,
                                                    .XML = item.XML});
      left = id || !base::Is(id.error(), ErrMailNotSent);
      if (!id) {
        attempt.Failure = id.error().message();
        failed.insert(destination);
        if (base::Is(id.error(), ErrMailService)) {
          attempt.Uncounted = true;
          serviceRefused = !left;
          mailStopped = true;
          run.Unavailable.push_back(base::Format("%s%s of RUC %s to %s: %s",
                                                 left ? kExchangeMailMayHaveGone : kExchangeMailUnavailable,
                                                 sobre ? "sobre" : "answer", item.PartnerRUC, route.MailTo,
                                                 attempt.Failure));
        }
      } else {
        attempt.MessageID = *id;
      }
    }

    if (mark && !left && (serviceRefused || ctx.Done())) {
      // It never left: its mark goes, so that no try is recorded and the
      // row is due as before; a mark that stays only delays it.
      if (auto st = book.UnmarkAnswer(base::Context::Background(), *mark); !st) {
        return base::Fail(base::Errorf("%s was not sent (%s), and its mark as under way could not be taken away, so "
                                       "it waits %s before it goes%s: %w",
                                       name, attempt.Failure, holdText(), wentBefore(went), st.error()));
      }
      if (ctx.Done()) {
        return base::Fail(base::Errorf("stopped before %s was sent; it was not sent, nor anything after it%s: %w",
                                       name, wentBefore(went), ctx.Err().error()));
      }
      if (item.EnvelopeID != 0) held.insert(item.EnvelopeID);
      ++(sobre ? run.SobresFailed : run.Failed);
      continue;
    }

    if (!attempt.Failure.empty()) {
      if (item.EnvelopeID != 0) held.insert(item.EnvelopeID);
      const bool rejected = reply && reply->Rejected();
      if (!attempt.Uncounted) {
        if (auto alert = duties::GiveUp(answer, attempt.Failure, rejected)) {
          attempt.GivenUp = true;
          attempt.GiveUpAlert = std::move(*alert);
        }
      }
    }
    // The give-up and its alert are one write: a run stopped after it
    // leaves both on record. A try that went out is recorded whatever stops
    // the run then, so that the next run does not send it again at once.
    base::Result<std::optional<ledger::Alert>> recorded = std::nullopt;
    if (!left) {
      recorded = book.RecordAnswerAttempt(ctx, item.ID, attempt, now);
      if (!recorded) {
        return base::Fail(base::Errorf("the try of %s could not be recorded%s%s: %w", name,
                                       mark ? base::Format(", so it waits %s before it goes", holdText()) : "",
                                       wentBefore(went), recorded.error()));
      }
    } else {
      sys::RecordWait waiting = wait;
      waiting.message = name;
      if (auto st = sys::RecordAfterSend(
              [&](const base::Context& bg) -> base::Status {
                recorded = book.RecordAnswerAttempt(bg, item.ID, attempt, now);
                return recorded ? base::Ok() : base::Fail(recorded.error());
              },
              waiting);
          !st) {
        return base::Fail(base::Errorf("%s %s, but its record could not be written: it is held as one that may have "
                                       "gone, not sent again before %s pass%s: %w",
                                       name, fate(attempt, reply.has_value()), holdText(), wentBefore(went),
                                       st.error()));
      }
      went.push_back(name);
      if (ctx.Done()) {
        return base::Fail(base::Errorf("stopped once %s %s, which is on record: %w", name,
                                       fate(attempt, reply.has_value()), ctx.Err().error()));
      }
    }
    if (attempt.Failure.empty()) {
      ++(sobre ? run.SobresSent : run.Sent);
    } else if (*recorded) {
      run.Alerts.push_back(std::move(**recorded));
    } else {
      ++(sobre ? run.SobresFailed : run.Failed);
    }
  }
  return run;
}

base::Result<QueueRun> QueueSobres(const base::Context& ctx, const ledger::Ledger& book, const Directory& directory,
                                   const sign::X509Certificate& certificate, bool test, base::Time now) {
  if (book.IsDryRun()) return base::Fail(ErrDryRun);
  const int64_t certificateSize = static_cast<int64_t>(certificate.DER().size());

  // The candidates are read a page at a time. What a page's plan sets aside
  // depends on each CFE alone and is recorded at once; the rest (CFE for a
  // partner) are kept and planned together at the end, where they pack
  // into sobres exactly as in one plan of every candidate.
  QueueRun run;
  std::vector<duties::Outbound> outbound;
  std::map<int64_t, std::string> names;
  std::map<std::string, duties::Partner> partners;
  std::set<std::string> asked;
  for (int64_t after = 0;;) {
    auto candidates = book.OutboundCandidates(ctx, after, candidatesPage);
    if (!candidates) return base::Fail(candidates.error());
    if (candidates->empty()) break;
    after = candidates->back().ID;
    std::vector<duties::Outbound> page;
    for (const ledger::OutboundCandidate& c : *candidates) {
      const std::string& ruc = c.ReceptorRUC;
      const std::string adenda = envelope::AdendaElement(cfe::JoinAdenda(c.SaleAdenda, c.EmisorAdenda));
      page.push_back({.CFEID = c.ID,
                      .IssueDate = c.IssueDate,
                      .ReceptorRUC = ruc,
                      .Size = c.Size + static_cast<int64_t>(adenda.size())});
      if (test || ruc.empty() || !asked.insert(ruc).second) continue;
      auto found = directory.LookupIssuer(ctx, ruc);
      if (!found) {
        run.Unavailable.push_back(lookupFailed(ruc, found.error(), run.Refused));
        continue;
      }
      partners[ruc] = partnerOf(*found);
    }
    const duties::SobrePlan pagePlan = duties::PlanSobres(page, partners, certificateSize, test);
    if (!pagePlan.Skipped.empty()) {
      if (auto st = book.SkipOutbound(ctx, pagePlan.Skipped, now); !st) return base::Fail(st.error());
      run.Skipped += static_cast<int64_t>(pagePlan.Skipped.size());
    }
    std::set<int64_t> planned;
    for (const duties::PlannedSobre& sobre : pagePlan.Sobres) planned.insert(sobre.CFEIDs.begin(), sobre.CFEIDs.end());
    for (size_t i = 0; i < page.size(); ++i) {
      if (!planned.contains(page[i].CFEID)) continue;
      const ledger::OutboundCandidate& c = (*candidates)[i];
      names[c.ID] = base::Format("%s %s-%d", c.Type, c.Series, c.Number);
      outbound.push_back(std::move(page[i]));
    }
  }

  const duties::SobrePlan plan = duties::PlanSobres(outbound, partners, certificateSize, test);
  if (!plan.Skipped.empty()) {
    if (auto st = book.SkipOutbound(ctx, plan.Skipped, now); !st) return base::Fail(st.error());
    run.Skipped += static_cast<int64_t>(plan.Skipped.size());
  }
  for (const duties::PlannedSobre& sobre : plan.Sobres) {
    auto queued = book.QueueSobre(ctx, sobre, certificate, now);
    if (queued) {
      ++run.Built;
      continue;
    }
    if (!base::Is(queued.error(), ledger::ErrEnvelopeInvalid)) return base::Fail(queued.error());
    std::vector<duties::Skip> skips;
    std::vector<std::string> cfes;
    for (int64_t id : sobre.CFEIDs) {
      skips.push_back({.CFEID = id, .PartnerRUC = sobre.PartnerRUC, .Reason = "unsendable"});
      cfes.push_back(names[id]);
    }
    // The CFE set aside and the alert that tells of them are one write.
    auto set = book.SkipOutbound(ctx, skips, now,
                                 {duties::UnsendableAlert(sobre.PartnerRUC, cfes, queued.error().message())});
    if (!set) return base::Fail(set.error());
    run.Skipped += static_cast<int64_t>(skips.size());
    run.Alerts.insert(run.Alerts.end(), set->begin(), set->end());
  }
  return run;
}

base::Result<AckTaken> TakeAck(const base::Context& ctx, const ledger::Ledger& book, const exchange::Ack& ack,
                               std::string_view xml, std::string_view channel, base::Time now) {
  auto profile = book.Profile(ctx);
  if (!profile) return base::Fail(profile.error());
  auto sent = book.SentSobre(ctx, ack.issuer_id);
  if (!sent) return base::Fail(sent.error());
  AckTaken taken{.SobreID = ack.issuer_id};
  taken.Refusal = exchange::JudgeAck(ack, profile->ruc, *sent ? &**sent : nullptr);
  if (!taken.Refusal.empty()) return taken;
  auto recorded = book.RecordAck(ctx, ledger::ReceivedAck{.Ack = ack,
                                                          .XML = std::string(xml),
                                                          .Channel = std::string(channel),
                                                          .At = now,
                                                          .Alerts = duties::AckAlerts(ack, **sent),
                                                          .Settles = duties::AckSettles(ack, **sent)});
  if (!recorded) return base::Fail(recorded.error());
  taken.Replayed = recorded->Replayed;
  taken.Alerts = std::move(recorded->Alerts);
  return taken;
}

}  // namespace tesk::relay
