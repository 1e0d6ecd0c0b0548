#include "internal/notify/alerts.hpp"

#include <map>
#include <optional>
#include <set>
#include <functional>

#include "internal/base/format.hpp"
#include "internal/base/text.hpp"
#include "internal/calendar/calendar.hpp"
#include "internal/notify/ops.hpp"
#include "internal/sys/record_after_send.hpp"
#include "internal/sys/room.hpp"

namespace tesk::notify {


Routing route(std::string_view audience, bool has_contacts) {
  const bool emisor = audience != ledger::AudienceOrvalia;
  const bool orvalia = audience != ledger::AudienceEmisor;
  return {.toEmisor = emisor && has_contacts, .toOps = orvalia || (emisor && !has_contacts)};
}

std::string summary(const std::vector<ledger::StoredAlert>& alerts) {
  if (alerts.size() != 1) return base::Format("%d avisos", alerts.size());
  const std::string& notice = alerts.front().Notice;
  return notice.substr(0, notice.find(". "));
}

void writeNotices(std::string& out, const std::vector<ledger::StoredAlert>& alerts, bool technical) {
  for (size_t i = 0; i < alerts.size(); ++i) {
    const ledger::StoredAlert& a = alerts[i];
    out += base::Format("%d. %s\n", i + 1, a.Notice);
    if (technical) {
      const base::Civil c = base::ToCivil(a.OpenedAt, 0);
      out += base::Format("   [%s, para %s, abierto el %02d/%02d/%04d %02d:%02d UTC] %s\n", a.Kind, a.Audience, c.day,
                          c.month, c.year, c.hour, c.minute, a.Message);
    }
    if (a.NotifiedAt != base::Time{}) {
      const base::Civil c = calendar::InMontevideo(a.OpenedAt);
      out += base::Format("   Recordatorio: lo avisamos por primera vez el %02d/%02d/%04d.\n", c.day, c.month, c.year);
    }
    out += "\n";
  }
}

std::string emisorSubject(std::string_view legal_name, const std::vector<ledger::StoredAlert>& alerts) {
  return base::Format("Facturación electrónica de %s: %s", legal_name, summary(alerts));
}

std::string emisorText(std::string_view name, const std::vector<ledger::StoredAlert>& alerts,
                       const std::vector<LeftOutAddress>& left_out) {
  std::string out = base::Format("Hola,\n\nSobre la facturación electrónica de %s:\n\n", name);
  writeNotices(out, alerts, false);
  for (const LeftOutAddress& a : left_out) {
    out += base::Format(
        "Este correo no fue a %s: el correo no puede llevar esa dirección tal como está escrita. Corregila en "
        "alert_emails del perfil (tesk profile set).\n\n",
        a.Address);
  }
  out +=
      "Cuando esté resuelto el aviso se cierra solo. Mientras siga, te lo vamos a recordar una vez por día.\n\n"
      "Este correo lo manda el sistema de facturación electrónica de Orvalia. Si tenés dudas, respondé este "
      "correo.\n";
  return out;
}

std::string opsText(std::string_view name, const std::vector<ledger::StoredAlert>& alerts, bool has_contacts,
                    const std::vector<LeftOutAddress>& left_out) {
  std::string out = base::Format("Avisos de %s.\n", name);
  if (!has_contacts) {
    out += left_out.empty()
               ? "El emisor no tiene alert_emails en su perfil: los avisos que le tocan a él llegan acá.\n"
               : "Ninguna dirección de alert_emails del perfil del emisor se puede usar: los avisos que le tocan a "
                 "él llegan acá.\n";
  }
  for (const LeftOutAddress& a : left_out) {
    out += base::Format("Quedó fuera de alert_emails %s, que se corrige con tesk profile set: %s\n", a.Address,
                        a.Reason);
  }
  out += "\n";
  writeNotices(out, alerts, true);
  out += "En el servidor, tesk-server alerts --ledger <registro> los lista.\n";
  return out;
}

base::Status mirror(const base::Context& ctx, const ledger::Ledger& l, const opslog::DB& ops, std::string_view ruc,
                    bool has_contacts, base::Time now, bool dry_run, int64_t* count) {
  *count = 0;
  auto environment = l.DGIEnvironment(ctx);
  if (!environment) return base::Fail(environment.error());
  auto open = l.OpenAlerts(ctx);
  if (!open) return base::Fail(open.error());
  std::vector<opslog::LedgerAlert> alerts;
  for (const ledger::StoredAlert& a : *open) {
    if (!route(a.Audience, has_contacts).toOps) continue;
    alerts.push_back({.ID = a.ID,
                      .Found = {.Kind = a.Kind, .Subject = a.Subject, .Message = a.Message, .Notice = a.Notice},
                      .Audience = a.Audience,
                      .OpenedAt = a.OpenedAt});
  }
  *count = static_cast<int64_t>(alerts.size());
  if (dry_run) return base::Ok();
  const std::string scope = base::Format("%s.%s", ruc, *environment);
  // The untold events whose alerts a later answer settled go untold.
  auto untold = ops.Unnotified(ctx);
  if (!untold) return base::Fail(untold.error());
  std::vector<int64_t> mirrored;
  for (const opslog::Event& e : *untold) {
    if (e.Source == opslog::SourceLedger && e.Scope == scope && e.LedgerAlert != 0) mirrored.push_back(e.LedgerAlert);
  }
  auto settled = l.SettledAlerts(ctx, mirrored);
  if (!settled) return base::Fail(settled.error());
  return ops.Mirror(ctx, scope, alerts, now, *settled);
}

base::Result<std::vector<UnreadLedger>> SettleMirrored(const base::Context& ctx, const opslog::DB& ops,
                                                       const std::string& dir, base::Time now) {
  // What a mail may show: the untold events and the open ones.
  auto untold = ops.Unnotified(ctx);
  if (!untold) return base::Fail(untold.error());
  auto open = ops.OpenEvents(ctx, opslog::SourceLedger);
  if (!open) return base::Fail(open.error());
  std::map<std::string, std::set<int64_t>> alerts;  // by scope
  for (const auto* list : {&*untold, &*open}) {
    for (const opslog::Event& e : *list) {
      if (e.Source == opslog::SourceLedger && e.LedgerAlert != 0) alerts[e.Scope].insert(e.LedgerAlert);
    }
  }
  // What stands at each ledger's name is judged before anything opens it:
  // one that is no ledger's file is left out and named, whatever it is of.
  auto listed = ledger::List(dir);
  if (!listed) return base::Fail(listed.error());
  std::vector<UnreadLedger> unread;
  for (ledger::OddName& odd : listed->LeftOut) unread.push_back({.Path = odd.Path, .Error = std::move(odd.Error)});
  if (alerts.empty()) return unread;
  for (const ledger::Located& found : listed->Ledgers) {
    const std::string scope = base::Format("%s.%s", found.RUC, found.Environment);
    auto named = alerts.find(scope);
    if (named == alerts.end()) continue;
    auto settled = [&]() -> base::Result<std::vector<int64_t>> {
      auto l = ledger::OpenReadOnly(found.Path);
      if (!l) return base::Fail(l.error());
      auto ids = l->SettledAlerts(ctx, std::vector<int64_t>(named->second.begin(), named->second.end()));
      if (!ids) return base::Fail(ids.error());
      if (auto st = l->Close(); !st) return base::Fail(st.error());
      return ids;
    }();
    if (!settled) {
      // A ledger that does not read (damaged, not a ledger, not this user's
      // to read) is left out, its events as they stand; the others go on.
      if (ctx.Done()) return base::Fail(settled.error());
      unread.push_back({.Path = found.Path, .Error = settled.error()});
      continue;
    }
    if (settled->empty()) continue;
    if (auto st = ops.Settle(ctx, scope, *settled, now); !st) return base::Fail(st.error());
  }
  return unread;
}

namespace {

// What became of one mail of Notify.
enum class Fate {
  kNone,         // not made: no alerts or no recipients
  kWent,         // the mailer took it (in a dry run: it would go)
  kMayHaveGone,  // handed over, unconfirmed
  kRefused,      // the mailer answered that it did not go
  kStopped,      // not sent because the run was stopped
  kUnmarked,     // not sent because its alerts could not be marked first
};

bool went(Fate f) { return f == Fate::kWent || f == Fate::kMayHaveGone; }
bool notSent(Fate f) { return f == Fate::kStopped || f == Fate::kUnmarked; }

// One run of Notify, mail by mail. Outside a dry run each mail's alerts
// are stamped told, and the stamp committed, before the mail is handed to
// the mailer: a run that ends before its record (a kill, a disk that fills)
// leaves them as told in a mail that may have gone, held until the
// reminder, never mailed twice. A mail that never left has its stamp taken
// away again.
class Run {
 public:
  // `mirrors`: the operators' part goes to the operations database, which
  // then takes the record of the emisor's mail too.
  Run(const base::Context& ctx, const ledger::Ledger& l, const Mailer& mailer, const Config& config, base::Time now,
      bool dry_run, bool mirrors, Sent& sent)
      : ctx_(ctx), l_(l), mailer_(mailer), config_(config), now_(now), dry_run_(dry_run), sent_(sent) {
    record_files_.push_back(config.LedgerFile);
    if (mirrors) record_files_.push_back(config.OpsFile);
  }

  // Makes and sends one mail of `alerts` to `to`, named `what` in texts
  // ("the emisor's mail"); `held` are the alerts a mail of this run that
  // went carries, whose stamp stays when this one never leaves.
  Fate send(std::string_view what, const std::vector<std::string>& to, std::string subject, std::string text,
            const std::vector<ledger::StoredAlert>& alerts, const std::set<int64_t>& held) {
    if (alerts.empty() || to.empty()) return Fate::kNone;
    Mail mail{.From = config_.From, .ReplyTo = config_.ReplyTo, .To = to, .Subject = std::move(subject),
              .Text = std::move(text)};
    if (dry_run_) {
      sent_.Mails.push_back(std::move(mail));
      return Fate::kWent;
    }
    const std::string named = base::Format("%s to %s", what, base::Join(to, ", "));
    if (ctx_.Done()) return stopped(named, std::move(mail));
    // Once a mark could not be written, the rest is not sent either.
    if (unmarked_) {
      problems_.push_back(base::Error(named + " was not sent either"));
      sent_.NotSent.push_back({std::move(mail), *unmarked_});
      return Fate::kUnmarked;
    }
    // Sent only while each file that takes its record has room for it: on
    // a disk all but full the mark fits and the record does not, and the
    // mark, given back its room as the run ends, would fit again after
    // every hold, sending the mail each time.
    for (const std::string& file : record_files_) {
      if (auto room = sys::RoomToRecord(file, went_.empty() ? sys::kNothingSent : kThisMailNotSent); !room) {
        return notMarked(base::Errorf("%s was not sent: %w", named, room.error()), room.error(), std::move(mail));
      }
    }
    std::vector<int64_t> ids;
    for (const ledger::StoredAlert& a : alerts) ids.push_back(a.ID);
    // Marked as told in a mail that may have gone: stamped, left open.
    if (auto st = l_.MarkNotified(ctx_, ids, now_, ids); !st) {
      if (ctx_.Done()) return stopped(named, std::move(mail));
      return notMarked(base::Errorf("%s was not sent: its alerts could not be marked as mailed before it: %w", named,
                                    st.error()),
                       st.error(), std::move(mail));
    }
    marked_.insert(ids.begin(), ids.end());
    auto id = mailer_.Send(ctx_, mail);
    if (id) {
      went_.push_back(named);
      sent_.Mails.push_back(std::move(mail));
      return Fate::kWent;
    }
    if (mayHaveGone(id.error())) {
      went_.push_back(named + " (it may have gone)");
      sent_.Refused.push_back({std::move(mail), id.error().message(), true});
      answers_.push_back(id.error());
      return Fate::kMayHaveGone;
    }
    // It never left: its mark goes, on its alerts no mail that went holds.
    std::vector<ledger::StoredAlert> unmark;
    for (const ledger::StoredAlert& a : alerts) {
      if (!held.contains(a.ID)) unmark.push_back(a);
    }
    unmarkAfterAnswer(named, unmark);
    if (ctx_.Done()) return stopped(named, std::move(mail));
    sent_.Refused.push_back({std::move(mail), id.error().message(), false});
    answers_.push_back(id.error());
    return Fate::kRefused;
  }

  // Writes what the run learned once a mail went or may have gone: `write`
  // on a context no signal ends, waiting for another writer of `file` for
  // as long as it takes (saying so once); a failure is kept to be told
  // with every mail that went.
  bool record(const std::string& file, const std::function<base::Status(const base::Context&)>& write) {
    auto st = sys::RecordAfterSend(write, waitFor(file));
    if (st) return true;
    unrecorded_ = st.error();
    return false;
  }

  // How a record of `file` waiting for another writer is told: for the
  // mails that went or may have gone, or, when none did, for the alerts.
  sys::RecordWait waitFor(const std::string& file) const {
    if (!went_.empty()) return {.file = file, .message = base::Join(went_, " and "), .say = config_.Say};
    return {.file = file,
            .say = config_.Say,
            .line = base::Format("no alert mail of this run went; the record of the alerts it told waits for "
                                 "another run writing %s, however long that takes",
                                 file)};
  }

  // `err` of `what` ends the run: as it is, or, when a mail of the run
  // was not sent, told after it, so that the mail is named too.
  base::Status besides(const base::Error& err, std::string_view what) {
    if (problems_.empty()) return base::Fail(err);
    problems_.push_back(base::Errorf("%s: %w", what, err));
    return result();
  }

  // The stamps of the run: `told` stamped told (`keep_open` among them not
  // resolved), and what this run marked on any other alert taken away.
  bool stampTold(const std::vector<ledger::StoredAlert>& due, const std::vector<int64_t>& told,
                 const std::vector<int64_t>& keep_open) {
    if (dry_run_) return true;
    const std::set<int64_t> stamped(told.begin(), told.end());
    std::vector<ledger::StoredAlert> restore;
    for (const ledger::StoredAlert& a : due) {
      if (marked_.contains(a.ID) && !stamped.contains(a.ID)) restore.push_back(a);
    }
    if (told.empty() && restore.empty()) return true;
    return record(config_.LedgerFile, [&](const base::Context& bg) -> base::Status {
      if (auto st = l_.RestoreNotified(bg, restore, now_); !st) return st;
      if (told.empty()) return base::Ok();
      return l_.MarkNotified(bg, told, now_, keep_open);
    });
  }

  bool anyWent() const { return !went_.empty(); }

  // The run's error, or Ok: a record that failed comes first, naming every
  // mail that went or may have gone; then the refusals and the mails that
  // may have gone; then each mail not sent because it could not be marked
  // or the run was stopped.
  base::Status result() const {
    if (unrecorded_) {
      const base::Error held(ErrUnrecorded);
      std::string message =
          went_.empty()
              ? base::Format("the alerts' marks could not be written back: %s", unrecorded_->message())
              : base::Format("%s went or may have gone, and the record of it could not be written: %s",
                             base::Join(went_, " and "), unrecorded_->message());
      // Each mail not sent is named too.
      std::vector<const base::Error*> wrapped{&held, &*unrecorded_};
      for (const base::Error& p : problems_) {
        message += "; " + p.message();
        wrapped.push_back(&p);
      }
      return base::Fail(base::Error::Wrapping(message, wrapped));
    }
    std::vector<std::string> reasons[2];  // not sent, may have gone
    for (const RefusedMail& r : sent_.Refused) reasons[r.MayHaveGone].push_back(r.Reason);
    const base::Error kinds[2] = {base::Error(ErrNotSent), base::Error(ErrMayHaveGone)};
    std::vector<std::string> parts;
    std::vector<const base::Error*> wrapped;
    for (size_t i = 0; i < 2; ++i) {
      if (reasons[i].empty()) continue;
      parts.push_back(base::Format("%s: %s", kinds[i].message(), base::Join(reasons[i], "; ")));
      wrapped.push_back(&kinds[i]);
    }
    // The first answer's error goes along (one not sent before one that
    // may have gone): what it carries says why.
    const base::Error* first = nullptr;
    for (const base::Error& a : answers_) {
      if (first == nullptr || (mayHaveGone(*first) && !mayHaveGone(a))) first = &a;
    }
    if (first != nullptr) wrapped.push_back(first);
    const base::Error unmarked(ErrUnmarked);
    if (unmarked_) wrapped.push_back(&unmarked);
    for (const base::Error& p : problems_) {
      parts.push_back(p.message());
      wrapped.push_back(&p);
    }
    if (parts.empty()) return base::Ok();
    return base::Fail(base::Error::Wrapping(base::Join(parts, "; "), wrapped));
  }

 private:
  Fate stopped(const std::string& named, Mail mail) {
    auto done = ctx_.Err();
    const base::Error why = done ? base::Error(base::ErrCanceled) : done.error();
    problems_.push_back(base::Errorf("%s was not sent: %w", named, why));
    sent_.NotSent.push_back({std::move(mail), why.message()});
    sent_.Stopped = true;
    return Fate::kStopped;
  }

  // The mail was not sent, nor any after it, as its alerts could not be
  // marked first (`cause`): `problem` tells it.
  Fate notMarked(const base::Error& problem, const base::Error& cause, Mail mail) {
    problems_.push_back(problem);
    sent_.NotSent.push_back({std::move(mail), cause.message()});
    unmarked_ = cause.message();
    return Fate::kUnmarked;
  }

  void unmarkAfterAnswer(const std::string& named, const std::vector<ledger::StoredAlert>& alerts) {
    if (alerts.empty()) return;
    // The mail did not go: what waits is taking its mark away.
    const sys::RecordWait wait{
        .file = config_.LedgerFile,
        .say = config_.Say,
        .line = base::Format("%s was not sent; taking back the mark written for it waits for another run writing "
                             "%s, however long that takes; stopped now, its alerts stay marked as mailed and wait "
                             "--remind-every",
                             named, config_.LedgerFile)};
    auto st = sys::RecordAfterSend([&](const base::Context& bg) { return l_.RestoreNotified(bg, alerts, now_); },
                                   wait);
    if (!st) {
      // Its alerts stay marked: they wait the reminder, never go twice.
      unrecorded_ = base::Errorf("%s did not go, and its alerts' mark could not be taken away (they wait "
                                 "--remind-every): %w",
                                 named, st.error());
      return;
    }
    for (const ledger::StoredAlert& a : alerts) marked_.erase(a.ID);
  }

  const base::Context& ctx_;
  const ledger::Ledger& l_;
  const Mailer& mailer_;
  const Config& config_;
  const base::Time now_;
  const bool dry_run_;
  Sent& sent_;
  std::set<int64_t> marked_;            // the alerts this run's mark is on
  std::vector<std::string> went_;       // each mail that went or may have gone, named
  std::vector<base::Error> answers_;    // the mailer's errors, in order
  std::vector<base::Error> problems_;   // each mail not sent, and why
  std::vector<std::string> record_files_;  // the files each mail's record goes to
  std::optional<std::string> unmarked_;    // why a mail's alerts could not be marked, once one could not
  std::optional<base::Error> unrecorded_;
};

}  // namespace

base::Status Notify(const base::Context& ctx, const ledger::Ledger& l, const Mailer& mailer, const opslog::DB* ops,
                    const Config& config, base::Time now, bool dry_run, Sent* sent) {
  *sent = Sent{};
  auto profile = l.Profile(ctx);
  if (!profile) return base::Fail(profile.error());
  auto due = l.DueAlerts(ctx, now, config.RemindEvery);
  if (!due) return base::Fail(due.error());

  const std::vector<std::string> contacts = mailableAddresses(profile->alert_emails, &sent->LeftOut);
  const bool has_contacts = !contacts.empty();
  std::vector<ledger::StoredAlert> for_emisor, for_ops;
  std::vector<Routing> routes;
  for (const ledger::StoredAlert& a : *due) {
    routes.push_back(route(a.Audience, has_contacts));
    if (routes.back().toEmisor) for_emisor.push_back(a);
    if (routes.back().toOps) for_ops.push_back(a);
  }
  const std::string name = base::Format("%s (RUC %s)", profile->name, profile->ruc);

  Run run(ctx, l, mailer, config, now, dry_run, ops != nullptr, *sent);
  const Fate emisor = run.send("the emisor's mail", contacts, emisorSubject(profile->name, for_emisor),
                               emisorText(name, for_emisor, sent->LeftOut), for_emisor, {});
  Fate operators = Fate::kNone;
  if (ops != nullptr) {
    // The operators' part is the mirror: written whatever stops the run
    // once the emisor's mail went, so that its record is not lost.
    auto mirrored = [&](const base::Context& record) {
      return mirror(record, l, *ops, profile->ruc, has_contacts, now, dry_run, &sent->Recorded);
    };
    if (!run.anyWent()) {
      if (auto st = sys::RecordAfterSend(mirrored, run.waitFor(config.OpsFile)); !st) {
        return run.besides(st.error(), base::Format("the operators' part was not mirrored into %s", config.OpsFile));
      }
    } else if (!run.record(config.OpsFile, mirrored)) {
      return run.result();
    }
  } else {
    std::set<int64_t> held;
    if (went(emisor)) {
      for (const ledger::StoredAlert& a : for_emisor) held.insert(a.ID);
    }
    operators = run.send("the operators' mail", config.Ops, base::Format("tesk %s: %s", profile->ruc, summary(for_ops)),
                         opsText(name, for_ops, has_contacts, sent->LeftOut), for_ops, held);
  }

  // An alert one of whose mails was refused stays due, so both go again.
  // One whose mails went or may have gone is stamped, and stays open when
  // one of them may have gone, so that the reminder comes. One whose other
  // mail went while this one was not sent (the run stopped, or it could
  // not be marked) is stamped and stays open too: the reminder brings it to
  // both, and the side that had it gets it no sooner.
  std::vector<int64_t> told, keep_open;
  for (size_t i = 0; i < due->size(); ++i) {
    const Routing& r = routes[i];
    if (!r.toEmisor && !r.toOps) continue;
    const Fate e = r.toEmisor ? emisor : Fate::kNone;
    const Fate o = r.toOps ? operators : Fate::kNone;
    if (e == Fate::kRefused || o == Fate::kRefused) continue;
    if ((notSent(e) || notSent(o)) && !went(e) && !went(o)) continue;
    told.push_back((*due)[i].ID);
    if (notSent(e) || notSent(o) || e == Fate::kMayHaveGone || o == Fate::kMayHaveGone) {
      keep_open.push_back((*due)[i].ID);
    }
  }
  sent->Alerts = static_cast<int64_t>(told.size());
  (void)run.stampTold(*due, told, keep_open);
  return run.result();
}

}  // namespace tesk::notify
