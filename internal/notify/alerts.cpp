#include "internal/notify/alerts.hpp"

#include <map>
#include <optional>
#include <set>

#include "internal/base/format.hpp"
#include "internal/base/text.hpp"
#include "internal/calendar/calendar.hpp"
#include "internal/notify/ops.hpp"
#include "internal/sys/record_after_send.hpp"

namespace tesk::notify {

namespace {

// One mail of Notify: built when it has alerts and recipients, sent unless
// in a dry run, and listed in Mails or, refused or unconfirmed, in Refused;
// the mailer's error when it was refused or may have gone. `*reached`, when
// given, is set when the mail went or may have gone.
std::optional<base::Error> sendOne(const base::Context& ctx, const Mailer& mailer, const Config& config,
                                   const std::vector<std::string>& to, std::string subject, std::string text,
                                   bool has_alerts, bool dry_run, Sent& sent, bool* reached = nullptr) {
  if (!has_alerts || to.empty()) return std::nullopt;
  Mail mail{.From = config.From, .ReplyTo = config.ReplyTo, .To = to, .Subject = std::move(subject),
            .Text = std::move(text)};
  if (!dry_run) {
    if (auto id = mailer.Send(ctx, mail); !id) {
      const bool may_have_gone = mayHaveGone(id.error());
      if (reached != nullptr) *reached = may_have_gone;
      sent.Refused.push_back({std::move(mail), id.error().message(), may_have_gone});
      return id.error();
    }
    if (reached != nullptr) *reached = true;
  }
  sent.Mails.push_back(std::move(mail));
  return std::nullopt;
}

}  // namespace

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
  auto listed = listLedgers(dir);
  if (!listed) return base::Fail(listed.error());
  std::vector<UnreadLedger> unread = std::move(listed->Unread);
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

  bool emisor_reached = false;
  const std::optional<base::Error> emisor_refusal =
      sendOne(ctx, mailer, config, contacts, emisorSubject(profile->name, for_emisor),
              emisorText(name, for_emisor, sent->LeftOut), !for_emisor.empty(), dry_run, *sent, &emisor_reached);
  // A mail that may have gone counts as sent: its alerts wait the reminder.
  const bool emisor_refused = emisor_refusal && !mayHaveGone(*emisor_refusal);
  const bool emisor_unconfirmed = emisor_refusal && !emisor_refused;
  // From here what the run learned is recorded whatever stops it: the
  // mirror and the stamps are written on a context no signal ends, so that
  // a mail that went or may have gone is not sent again.
  std::optional<base::Error> ops_refusal;
  if (ops != nullptr) {
    auto st = sys::RecordAfterSend([&](const base::Context& record) {
      return mirror(record, l, *ops, profile->ruc, has_contacts, now, dry_run, &sent->Recorded);
    });
    if (!st) return st;
  } else if (emisor_reached && ctx.Done()) {
    // Stopped once the emisor's mail went or may have gone: the operators'
    // mail is not tried, and its alerts that the emisor's mail did not
    // carry stay due.
    if (!for_ops.empty() && !config.Ops.empty()) sent->Stopped = true;
  } else {
    ops_refusal = sendOne(ctx, mailer, config, config.Ops, base::Format("tesk %s: %s", profile->ruc, summary(for_ops)),
                          opsText(name, for_ops, has_contacts, sent->LeftOut), !for_ops.empty(), dry_run, *sent);
  }
  const bool ops_refused = ops_refusal && !mayHaveGone(*ops_refusal);
  const bool ops_unconfirmed = ops_refusal && !ops_refused;

  // An alert one of whose mails was refused stays due, so both go again;
  // one whose mails went or may have gone is stamped, and stays open when
  // one of them may have gone, so that the reminder comes.
  std::vector<int64_t> told, unconfirmed;
  for (size_t i = 0; i < due->size(); ++i) {
    const Routing& r = routes[i];
    if (!r.toEmisor && !r.toOps) continue;
    if ((r.toEmisor && emisor_refused) || (r.toOps && ops_refused)) continue;
    if (r.toOps && sent->Stopped && !(r.toEmisor && emisor_reached)) continue;
    told.push_back((*due)[i].ID);
    if ((r.toEmisor && emisor_unconfirmed) || (r.toOps && ops_unconfirmed)) unconfirmed.push_back((*due)[i].ID);
  }
  sent->Alerts = static_cast<int64_t>(told.size());
  if (!dry_run && !told.empty()) {
    auto st = sys::RecordAfterSend(
        [&](const base::Context& record) { return l.MarkNotified(record, told, now, unconfirmed); });
    if (!st) return st;
  }
  if (sent->Refused.empty() && !sent->Stopped) return base::Ok();
  std::vector<std::string> reasons[2];  // not sent, may have gone
  for (const RefusedMail& r : sent->Refused) reasons[r.MayHaveGone].push_back(r.Reason);
  const base::Error kinds[2] = {base::Error(ErrNotSent), base::Error(ErrMayHaveGone)};
  std::vector<std::string> parts;
  std::vector<const base::Error*> wrapped;
  for (size_t i = 0; i < 2; ++i) {
    if (reasons[i].empty()) continue;
    parts.push_back(base::Format("%s: %s", kinds[i].message(), base::Join(reasons[i], "; ")));
    wrapped.push_back(&kinds[i]);
  }
  // The first refusal's error goes along (one not sent before one that
  // may have gone): what it carries says why.
  if (emisor_refusal || ops_refusal) {
    wrapped.push_back(emisor_refused || !ops_refusal ? &*emisor_refusal : &*ops_refusal);
  }
  std::optional<base::Error> stop;
  if (sent->Stopped) {
    stop = ctx.Err().error();
    parts.push_back("the operators' mail was not sent: " + stop->message());
    wrapped.push_back(&*stop);
  }
  return base::Fail(base::Error::Wrapping(base::Join(parts, "; "), wrapped));
}

}  // namespace tesk::notify
