/*
 * Turns the operations log into at most one mail to the operators per call and sends it through
 * the Mailer. NotifyOps reads the untold events, and for the daily digest also the open ones,
 * merged by mergeEvents. It splits them into news and still-open events, then builds the subject
 * with opsSummary and the body with opsDigestText and writeEvents. urgentEvent decides which
 * events the frequent run may mail, using the three kind lists here and the ServerKinds table.
 * Before sending, the news are marked told in the database, and a send known to have failed takes
 * that mark back.
 */
#include "internal/notify/ops.hpp"

#include <algorithm>
#include <array>
#include <set>

#include "internal/base/format.hpp"
#include "internal/base/shell.hpp"
#include "internal/sys/record_after_send.hpp"
#include "internal/sys/room.hpp"

namespace tesk::notify {

namespace {

// Ledger kinds that count as urgent; "chat_model_failed" is also in the API list, so it is urgent
// from either source.
constexpr std::array<std::string_view, 11> kUrgentLedgerKinds = {
    "report_at_risk",     "report_late",         "report_rejected", "envelope_rejected",
    "envelope_known",     "envelope_set_aside",  "envelope_unanswered", "cfe_rejected",
    "cae_used_up",        "delivery_complaint",  "chat_model_failed"};
constexpr std::array<std::string_view, 2> kUrgentAPIKinds = {"signup_ready", "chat_model_failed"};
constexpr std::array<std::string_view, 4> kUrgentBillingKinds = {
    "billing_retries_exhausted", "billing_invoice_failed", "billing_charge_unknown", "billing_dlocal_refused"};

// A linear search, as each list holds only a few entries.
template <size_t N>
bool among(const std::array<std::string_view, N>& kinds, std::string_view kind) {
  return std::find(kinds.begin(), kinds.end(), kind) != kinds.end();
}

// An instant as the operators' mails write it: "07/11/2026 15:00 UTC".
std::string utc(base::Time t) {
  // The civil fields are printed day first and zero-padded.
  const base::Civil c = base::ToCivil(t, 0);
  return base::Format("%02d/%02d/%04d %02d:%02d UTC", c.day, c.month, c.year, c.hour, c.minute);
}

}  // namespace

const std::vector<ServerKind>& ServerKinds() {
  // Built once on the first call and shared by every caller; ServerNotice and urgentEvent both
  // scan it in this order.
  static const std::vector<ServerKind> kinds = {
      {"unit_failed", "unit", true,
       "Falló la unidad %s del servidor: tesk se rompió o un mail no salió. El detalle está en journalctl -u <la "
       "unidad>; el aviso se cierra solo cuando la unidad vuelve a correr bien."},
      {"api_unreachable", "host-check", true,
       "La API no contesta por https://%s/v1/health: el portal, la CLI y los programas de los emisores no pueden "
       "entrar ni emitir. Mirar journalctl -u tesk-api y journalctl -u cloudflared."},
      {"oom_killed", "host-check", false,
       "El kernel mató procesos por falta de memoria en el último día (%s): el servicio volvió solo, pero su techo "
       "o el plan del servidor pueden quedar cortos."},
      {"disk_filling", "host-check", false, "El disco de datos (%s) pasó el 80%%: agrandarlo antes de que se llene."},
      {"aws_cli_key_expiring", "host-check", false,
       "La clave con la que se verifica el AWS CLI (%s) vence en menos de 60 días: reemplazarla por la renovada "
       "de la guía de instalación de AWS."},
      {"backup_down", "host-check", true,
       "Litestream no está corriendo (%s): ninguna base se está respaldando. systemctl status litestream y "
       "journalctl -u litestream."},
      {"backup_stale", "host-check", true,
       "El respaldo continuo de %s está atrasado: la base cambió y su copia en S3 no, hace más de una hora. Mirar "
       "journalctl -u litestream."},
      {"backup_unchecked", "host-check", false,
       "No se pudo comparar %s con su copia en S3: el chequeo no sabe si el respaldo está al día. Ver el mensaje "
       "técnico."},
  };
  return kinds;
}

std::optional<std::string> ServerNotice(std::string_view source, std::string_view kind, std::string_view subject) {
  for (const ServerKind& k : ServerKinds()) {
    // Both kind and source must match: ("unit", "api_unreachable", …) gives nothing, as that kind
    // belongs to "host-check". The subject fills the notice's single %s.
    if (k.Kind == kind && k.Source == source) return base::Format(k.Notice, subject);
  }
  return std::nullopt;
}

bool urgentEvent(const opslog::Event& e) {
  if (e.Source == "chat" || e.Source == "signup") return among(kUrgentAPIKinds, e.Kind);
  if (e.Source == "ledger") return among(kUrgentLedgerKinds, e.Kind);
  if (e.Source == "billing") return among(kUrgentBillingKinds, e.Kind);
  // Any other source, including one not named above, is judged by kind alone, without comparing
  // source: "backup_down" is urgent, "disk_filling" is not, and "report_late" from another source
  // is not in the table, so it is not urgent.
  for (const ServerKind& k : ServerKinds()) {
    if (k.Kind == e.Kind) return k.Urgent;
  }
  return false;
}

std::vector<opslog::Event> mergeEvents(const std::vector<opslog::Event>& untold,
                                       const std::vector<opslog::Event>& open) {
  std::vector<opslog::Event> out;
  std::set<int64_t> seen;
  // Untold comes first, so an event in both lists keeps its untold copy.
  for (const auto* list : {&untold, &open}) {
    for (const opslog::Event& e : *list) {
      if (seen.insert(e.ID).second) out.push_back(e);
    }
  }
  // IDs are unique after the set, so the result is simply ascending: untold {5, 3} and open {3, 7}
  // give 3, 5, 7.
  std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.ID < b.ID; });
  return out;
}

std::string opsSummary(const std::vector<opslog::Event>& news) {
  // Only the urgent path calls this, and NotifyOps returns before it when news is empty, so the
  // count branch sees two or more events.
  if (news.size() != 1) return base::Format("%d avisos urgentes", static_cast<int64_t>(news.size()));
  std::string_view notice = news.front().Notice;
  // With no ". " or ": ", find gives npos and the whole notice stays. The unit_failed notice
  // "Falló la unidad x del servidor: tesk se rompió o un mail no salió. El detalle…" is cut at ".
  // " and then at ": ", leaving "Falló la unidad x del servidor".
  notice = notice.substr(0, notice.find(". "));
  notice = notice.substr(0, notice.find(": "));
  return std::string(notice);
}

std::string writeEvents(const std::vector<opslog::Event>& events) {
  std::string out;
  for (const opslog::Event& e : events) {
    // An event with an empty scope is listed as the server's own.
    out += base::Format("#%d [%s] %s\n", e.ID, e.Scope.empty() ? std::string("servidor") : e.Scope, e.Notice);
    // A resolved event shows its resolution time in place of "abierto".
    const std::string state = e.Open() ? std::string("abierto") : "ya resuelto el " + utc(e.ResolvedAt);
    out += base::Format("   [%s, de %s, desde el %s, %s] %s\n", e.Kind, e.Source, utc(e.OpenedAt), state, e.Message);
    if (e.Audience == "emisor") {
      out += "   Es del emisor, que no tiene alert_emails en su perfil: por eso llega acá.\n";
    }
    out += "\n";
  }
  return out;
}

std::string opsDigestText(bool digest, const std::string& funnel_section, const std::vector<opslog::Event>& news,
                          const std::vector<opslog::Event>& still_open, const std::string& database) {
  std::string out;
  if (digest) {
    out += "Resumen del día de la operación de tesk.\n\n";
    out += funnel_section;
    if (!news.empty()) out += "Nuevos desde el último aviso:\n\n" + writeEvents(news);
    if (!still_open.empty()) out += "Siguen abiertos, ya avisados:\n\n" + writeEvents(still_open);
  } else {
    out += "Avisos urgentes de la operación de tesk.\n\n" + writeEvents(news);
  }
  // ShellWord quotes the path so the printed commands can be pasted as they stand.
  const std::string base = database.empty() ? std::string("<base>") : base::ShellWord(database);
  out += base::Format(
      "En el servidor, tesk-server ops list --ops %s los lista, y\ntesk-server ops review --ops %s --event <número> "
      "--by <quién> --outcome <qué se hizo> marca uno revisado.\n",
      base, base);
  return out;
}

base::Status NotifyOps(const base::Context& ctx, const opslog::DB& db, const Mailer& mailer, base::Time now,
                       const std::optional<Digest>& digest, const OpsConfig& config, bool dry_run, Sent* sent) {
  *sent = Sent{};
  // Events with no NotifiedAt; in the urgent run this is the only list read.
  auto untold = db.Unnotified(ctx);
  if (!untold) return base::Fail(untold.error());
  std::string section;
  std::vector<opslog::Event> events = std::move(*untold);
  if (digest) {
    if (digest->Funnel && funnel::Moved(*digest->Funnel)) section = funnel::DigestSection(*digest->Funnel);
    auto open = db.OpenEvents(ctx, "");
    if (!open) return base::Fail(open.error());
    // The digest also lists events told before and still open, each once.
    events = mergeEvents(events, *open);
  }
  std::vector<opslog::Event> news, still_open;
  for (const opslog::Event& e : events) {
    // A zero NotifiedAt means no mail has told the event yet.
    const bool notified = e.NotifiedAt != base::Time{};
    // The digest takes every untold event, resolved ones too. The urgent run takes only untold
    // urgent events still open, leaving the rest untold for the next digest.
    if (!notified && (digest || (urgentEvent(e) && e.Open()))) {
      news.push_back(e);
    } else if (digest && notified && e.Open()) {
      still_open.push_back(e);
    }
  }
  // In the urgent run still_open and section are always empty, so an empty news list sends
  // nothing.
  if (news.empty() && still_open.empty() && section.empty()) return base::Ok();

  Mail mail{.From = config.From, .ReplyTo = config.ReplyTo, .To = config.Ops};
  mail.Subject = digest ? base::Format("tesk: resumen del día, %s y %s",
                                       base::Count(static_cast<int64_t>(news.size()), "nuevo", "nuevos"),
                                       base::Count(static_cast<int64_t>(still_open.size()), "abierto", "abiertos"))
                        : "tesk: " + opsSummary(news);
  mail.Text = opsDigestText(digest.has_value(), section, news, still_open, config.Database);
  sent->Mails.push_back(mail);
  // Alerts counts the news in both modes; still-open events are not counted.
  sent->Alerts = static_cast<int64_t>(news.size());
  // A dry run leaves `sent` holding the built mail, with nothing marked or sent.
  if (dry_run) return base::Ok();

  // A run stopped before the mail leaves sends and marks nothing.
  if (auto live = ctx.Err(); !live) return base::Fail(base::Errorf("%w: %w", ErrNotSent, live.error()));
  // Only the news are marked, as still-open events were told already.
  std::vector<int64_t> told;
  for (const opslog::Event& e : news) told.push_back(e.ID);
  // Written down before it goes: whatever stops the run once the mail went
  // (a kill, a full disk, another writer holding the file) leaves its news
  // told, so that no run mails them again; the mark is their record.
  if (!told.empty()) {
    // A disk all but full may take the mark and then nothing more: the
    // mail is not sent until the disk has room.
    if (auto room = sys::RoomToRecord(config.Database); !room) {
      // The error wraps both ErrNewsNotMarked and the room check's error, so callers can match
      // either.
      const base::Error kind(ErrNewsNotMarked);
      return base::Fail(
          base::Error::Wrapping("the operators' mail: " + room.error().message(), {&kind, &room.error()}));
    }
    // The mark is committed before Send, so a run killed after the mail left cannot mail these
    // events again.
    if (auto st = db.MarkNotified(ctx, told, now); !st) {
      return base::Fail(base::Errorf("%w: %w", ErrNewsNotMarked, st.error()));
    }
  }
  auto id = mailer.Send(ctx, mail);
  if (id) return base::Ok();
  // When the service cannot say whether the mail left, the mark stays, so these events are never
  // mailed twice, though they may never arrive.
  if (mayHaveGone(id.error())) return base::Fail(base::Errorf("%w: %w", ErrMayHaveGone, id.error()));
  // A mail with no news marked nothing, so there is nothing to take back.
  if (told.empty()) return base::Fail(base::Errorf("%w: %w", ErrNotSent, id.error()));
  // The mail never left: its news are untold again, so that the next run
  // mails them. Taken back whatever stops the run, waiting for any other
  // writer; a mark that stays keeps them told, which delays them but never
  // mails them twice.
  const sys::RecordWait wait{.file = config.Database, .say = [&](const std::string&) {
                               // Runs only when RecordAfterSend calls say; with no Say set it
                               // prints nothing.
                               if (!config.Say) return;
                               config.Say(base::Format(
                                   "the operators' mail was not sent; taking back the mark written for it waits for "
                                   "another run writing %s, however long that takes; stopped now, its events stay "
                                   "marked told",
                                   config.Database));
                             }};
  // The unmark runs on the context RecordAfterSend hands it rather than on ctx, which may already
  // be stopped.
  auto back =
      sys::RecordAfterSend([&](const base::Context& record) { return db.UnmarkNotified(record, told, now); }, wait);
  // Both sentinels are wrapped, so the caller learns the mail failed and that its events stay
  // marked told.
  if (!back) return base::Fail(base::Errorf("%w: %w; %w: %w", ErrNotSent, id.error(), ErrMarkKept, back.error()));
  // The mark is gone, so the next run mails these news again.
  return base::Fail(base::Errorf("%w: %w", ErrNotSent, id.error()));
}

}  // namespace tesk::notify
