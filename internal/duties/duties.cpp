/*
 * Turns facts the ledger gathers into alerts, each with an English message for operators and a
 * Spanish notice for the emisor. CAEAlerts walks the CAE usages once, tallying per type the
 * numbers left and the latest expiry of the CAEs in force. It then judges each type against the
 * horizon day and the issuing pace. The certificate rule reads the certificate's end and common
 * name through OpenSSL. The report, rate and pace helpers place instants on Montevideo dates at
 * fixed hours, and the remaining builders only format alerts from the values given.
 */
#include "internal/duties/duties.hpp"

#include <openssl/asn1.h>
#include <openssl/objects.h>
#include <openssl/x509.h>

#include <algorithm>
#include <ctime>

#include "internal/base/format.hpp"
#include "internal/calendar/calendar.hpp"

namespace tesk::duties {

namespace {

// What the CAEs in force of one type still give.
struct TypeLeft {
  cfe::Type type;
  // Sum of Remaining over the type's CAEs that are not expired; zero after the loop means the type
  // gets cae_used_up.
  int64_t left = 0;
  // Empty until such a CAE is seen; AAAA-MM-DD strings compare in date order, so the first expiry
  // always replaces the empty string.
  std::string last_day;  // the latest expiry among its CAEs in force with numbers left
};

// Called only for an expired CAE whose Remaining is above zero. The message names the unused range
// from Next to the CAE's end, and the pronoun follows whether Remaining is one.
Alert leftover(const CAEUsage& u) {
  const cfe::CAE& c = u.CAE;
  return Alert{
      .Kind = "cae_leftover",
      .Subject = "CAE " + c.id,
      .Message = base::Format("CAE %s (%s, series %s) expired on %s with %s unused, %d to %d: tesk sync annuls "
                              "%s, or tesk cae annul",
                              c.id, c.type, c.series, c.expires, base::Count(u.Remaining, "number", "numbers"),
                              u.Next, c.to, u.Remaining == 1 ? "it" : "them"),
      .Notice = base::Format("La constancia (CAE) %s de %s venció el %s con %s sin usar ni anular. tesk sync "
                             "debería %s anulado: revisar que esté corriendo.",
                             c.id, c.type, dayMonthYear(c.expires), base::Count(u.Remaining, "número", "números"),
                             u.Remaining == 1 ? "haberlo" : "haberlos"),
  };
}

}  // namespace

std::vector<Alert> CAEAlerts(const std::vector<CAEUsage>& usages, const std::map<cfe::Type, int64_t>& issued,
                             base::Time now, base::Duration horizon) {
  const std::string horizon_day = calendar::Day(now + horizon);
  std::vector<Alert> out;
  std::vector<TypeLeft> types;
  // A single pass: leftover alerts are pushed here in the usages' order, before any alert per
  // type, which is added only after the loop.
  for (const CAEUsage& u : usages) {
    TypeLeft* t = nullptr;
    // The entry is looked up afresh on each usage because emplace_back can move the vector's
    // elements; types holds one entry per type, so at most one matches.
    for (TypeLeft& seen : types) {
      if (seen.type == u.CAE.type) t = &seen;
    }
    // The type is recorded even when this CAE is spent or expired, so a type whose every CAE is
    // such ends with left zero and gets cae_used_up.
    if (t == nullptr) t = &types.emplace_back(TypeLeft{.type = u.CAE.type});
    if (u.Remaining <= 0) continue;
    // Expired CAEs with numbers left raise their own alert and add nothing to the type's count or
    // last day.
    if (u.Expired) {
      out.push_back(leftover(u));
      continue;
    }
    t->left += u.Remaining;
    if (u.CAE.expires > t->last_day) t->last_day = u.CAE.expires;
  }
  // The horizon in fractional days; for example, 36 hours give 1.5.
  const double horizon_days = std::chrono::duration<double, std::ratio<86400>>(horizon).count();
  for (const TypeLeft& t : types) {
    const std::string code = std::to_string(t.type.code());
    if (t.left == 0) {
      out.push_back(Alert{
          .Kind = "cae_used_up",
          .Subject = code,
          .Message = base::Format("no %s can be issued: no CAE in force has numbers left; request one in DGI's portal",
                                  t.type),
          .Notice = base::Format("No quedan números autorizados para %s: no se puede emitir ese comprobante hasta "
                                 "pedir una nueva constancia (CAE) en el portal de DGI, Servicios en línea.",
                                 t.type),
      });
      // Used up excludes the other two alerts for the type, while cae_expiring and cae_running_out
      // can both be raised for it.
      continue;
    }
    // Plain string order works for AAAA-MM-DD; a last day equal to the horizon day raises nothing.
    if (t.last_day < horizon_day) {
      out.push_back(Alert{
          .Kind = "cae_expiring",
          .Subject = code,
          .Message = base::Format("the last CAE of %s in force expires on %s; request the next one in DGI's portal",
                                  t.type, t.last_day),
          .Notice = base::Format("La constancia (CAE) de %s vence el %s. Pedí la siguiente en el portal de DGI, "
                                 "Servicios en línea, antes de esa fecha.",
                                 t.type, dayMonthYear(t.last_day)),
      });
    }
    auto found = issued.find(t.type);
    // No recorded pace, or a pace of zero, means no estimate, and it also keeps the division below
    // from dividing by zero.
    if (found == issued.end() || found->second <= 0) continue;
    // Numbers left divided by the daily pace. With 300 left and 150 issued in 30 days, the pace is
    // 5 a day, giving 60 days; a 60-day horizon then raises nothing because the test is strict,
    // while 90 days would.
    const double days = static_cast<double>(t.left) / (static_cast<double>(found->second) / paceDays);
    if (horizon_days > days) {
      out.push_back(Alert{
          .Kind = "cae_running_out",
          .Subject = code,
          .Message = base::Format(
              "%s of %s left: about %.0f days at the pace of the last 30; request a new CAE in DGI's portal",
              base::Count(t.left, "number", "numbers"), t.type, days),
          .Notice = base::Format("%s %s de %s, unos %.0f días al ritmo del último mes. Pedí una nueva constancia "
                                 "(CAE) en el portal de DGI, Servicios en línea.",
                                 t.left == 1 ? "Queda" : "Quedan", base::Count(t.left, "número", "números"), t.type,
                                 days),
      });
    }
  }
  return out;
}

namespace {

// The certificate's end as an instant; the zero instant when it cannot be
// read, which makes the certificate count as ended.
base::Time notAfter(X509* cert) {
  std::tm tm{};
  // ASN1_TIME_to_tm returns 1 on success. A null or unreadable certificate yields the zero
  // instant, so CertificateAlert raises its alert for any later now plus horizon.
  if (cert == nullptr || ASN1_TIME_to_tm(X509_get0_notAfter(cert), &tm) != 1) return base::Time{};
  // struct tm counts years from 1900 and months from 0; the certificate's time is UTC, hence the
  // zero offset.
  return base::FromCivil(tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, 0, 0);
}

std::string commonName(X509* cert) {
  if (cert == nullptr) return "";
  X509_NAME* subject = X509_get_subject_name(cert);
  // Starting at -1 searches from the first entry, so only the first common name is taken; a
  // subject without one gives an empty name.
  const int at = X509_NAME_get_index_by_NID(subject, NID_commonName, -1);
  if (at < 0) return "";
  unsigned char* utf8 = nullptr;
  // ASN1_STRING_to_UTF8 allocates the buffer and returns its length, or a negative value on
  // failure.
  const int n = ASN1_STRING_to_UTF8(&utf8, X509_NAME_ENTRY_get_data(X509_NAME_get_entry(subject, at)));
  if (n < 0) return "";
  std::string name(reinterpret_cast<char*>(utf8), static_cast<size_t>(n));
  OPENSSL_free(utf8);
  return name;
}

}  // namespace

std::optional<Alert> CertificateAlert(const sign::X509Certificate& cert, base::Time now, base::Duration horizon) {
  const base::Time end = notAfter(cert.get());
  // An end exactly at now plus horizon raises nothing.
  if (end >= now + horizon) return std::nullopt;
  const std::string name = commonName(cert.get());
  const std::string day = calendar::Day(end);
  return Alert{
      .Kind = "certificate_expiring",
      .Subject = name,
      .Message = base::Format(
          "the signing certificate %s expires on %s; renew it with the certification authority and upload the new one",
          name, day),
      .Notice = base::Format("El certificado digital con el que se firman los comprobantes (%s) vence el %s. "
                             "Renovalo con quien lo emitió, que pide ir en persona, y subí el nuevo en el portal, "
                             "en Configuración, Certificado.",
                             name, dayMonthYear(day)),
  };
}

std::string PaceSince(base::Time now) {
  const base::Civil c = calendar::InMontevideo(now);
  // c.day - paceDays can drop to zero or below, and the result relies on FromCivil carrying that
  // into earlier months. Noon at Montevideo's offset keeps the instant well inside the intended
  // date.
  const base::Time since = base::FromCivil(c.year, c.month, c.day - paceDays, 12, 0, 0, 0,
                                           calendar::Montevideo.offset_seconds);
  return calendar::Day(since);
}

std::string dayMonthYear(std::string_view date) {
  // The fixed offsets 8, 5 and 0 pick the day, month and year out of the AAAA-MM-DD shape that
  // IsDay accepts.
  if (!calendar::IsDay(date)) return std::string(date);
  return std::string(date.substr(8, 2)) + "/" + std::string(date.substr(5, 2)) + "/" +
         std::string(date.substr(0, 4));
}

const std::vector<std::string>& bcuQuoted() {
  // A function-local static, built once on the first call and shared by every caller through the
  // returned reference.
  static const std::vector<std::string> quoted{"USD", "ARS", "BRL", "EUR"};
  return quoted;
}

namespace {

// Every hour that dayAt builds is placed with this one fixed offset.
constexpr int kMontevideo = calendar::Montevideo.offset_seconds;

// `t`'s Montevideo date moved by `days`, at hour:00 in Montevideo.
base::Time dayAt(base::Time t, int days, int hour) {
  const base::Civil c = calendar::InMontevideo(t);
  // As in PaceSince, days may be negative or run past the month's end, and carrying that is left
  // to FromCivil.
  return base::FromCivil(c.year, c.month, c.day + days, hour, 0, 0, 0, kMontevideo);
}

Alert reportAlert(std::string kind, base::Time day, base::Time deadline, const char* notice) {
  // The deadline's hour and minute go into the operator message in Montevideo time. The notice
  // argument is a format with two %s, filled with the day and the due date as dd/mm/yyyy.
  const base::Civil d = calendar::InMontevideo(deadline);
  const std::string date = calendar::Day(day);
  const std::string due = calendar::Day(deadline);
  return Alert{
      .Kind = std::move(kind),
      .Subject = date,
      .Message = base::Format("DGI has not received the report of %s, due by %s %02d:%02d", date, due, d.hour,
                              d.minute),
      .Notice = base::Format(notice, dayMonthYear(date), dayMonthYear(due)),
  };
}

}  // namespace

// A day at 00:00 and a day at 23:59 on the same Montevideo date both give 18:00 of the next date.
base::Time ReportDeadline(base::Time day) { return dayAt(day, 1, 18); }

bool ReportUrgent(base::Time day, base::Time now, base::Duration warnBefore) {
  // With a deadline at 18:00 and warnBefore of six hours, a report is urgent from 12:00 on, the
  // deadline itself included.
  return now >= ReportDeadline(day) - warnBefore;
}

std::vector<base::Time> ReportDays(base::Time since, base::Time now) {
  // The last day to report is yesterday's Montevideo date at 00:00.
  const base::Time last = dayAt(now, -1, 0);
  std::vector<base::Time> out;
  for (int i = 0;; ++i) {
    // Each candidate is rebuilt from since's date plus i, so since's time of day is dropped. Each
    // step adds a day, so the loop ends; when since's date is today or later, the first candidate
    // already passes last and the result is empty.
    const base::Time d = dayAt(since, i, 0);
    if (d > last) break;
    out.push_back(d);
  }
  return out;
}

std::optional<Alert> ReportAlert(base::Time day, std::string_view status, base::Time now,
                                 base::Duration warnBefore) {
  // Only an accepted receipt stops the checks; an empty status, meaning no report was sent, goes
  // on like any other status.
  if (status == "AR") return std::nullopt;
  const base::Time deadline = ReportDeadline(day);
  // The test is strictly after: at the deadline itself it fails while ReportUrgent holds, so the
  // alert is report_at_risk.
  if (now > deadline) {
    return reportAlert("report_late", day, deadline,
                       "El reporte diario del %s no llegó a DGI y el plazo venció el %s a las 18:00. Orvalia ya "
                       "está trabajando en eso.");
  }
  if (ReportUrgent(day, now, warnBefore)) {
    return reportAlert("report_at_risk", day, deadline,
                       "El reporte diario del %s todavía no llegó a DGI, y vence el %s a las 18:00.");
  }
  return std::nullopt;
}

RateWindow RatesDue(base::Time today) {
  // All three are Montevideo dates. The two shifted ones are taken at noon, and To is today's own
  // date.
  return RateWindow{
      .UsedSince = calendar::Day(dayAt(today, -45, 12)),
      .From = calendar::Day(dayAt(today, -12, 12)),
      .To = calendar::Day(today),
  };
}

std::vector<std::string> RateCurrencies(const std::vector<std::string>& used) {
  // Starting with USD keeps the result from being empty and makes any USD in used a duplicate.
  std::vector<std::string> out{"USD"};
  const auto& quoted = bcuQuoted();
  for (const std::string& code : used) {
    // Matching is exact, so "usd" is not quoted and is dropped.
    if (std::find(quoted.begin(), quoted.end(), code) == quoted.end()) continue;
    if (std::find(out.begin(), out.end(), code) != out.end()) continue;
    out.push_back(code);
  }
  // For example, used EUR, usd, EUR, ARS gives ARS, EUR, USD.
  std::sort(out.begin(), out.end());
  return out;
}

std::optional<Alert> MonthlyMailFailed(std::string_view month, int failures, std::string_view lastFailure) {
  // Two failures give none; the third and every later failure give the alert.
  if (failures < monthlyFailuresBeforeAlert) return std::nullopt;
  return Alert{
      .Kind = "monthly_mail_failed",
      .Subject = std::string(month),
      .Message = base::Format("the summary of %s for the accountant failed %d times, the last: %s; it is tried every run",
                              month, failures, lastFailure),
      .Notice = base::Format("El resumen de %s para el contador no se pudo mandar %d veces; se sigue intentando en "
                             "cada corrida. El último error: %s",
                             month, failures, lastFailure),
  };
}

// The kind and subject are formatted exactly as in EnvelopeTokenMissingAlert; changing one without
// the other would split the sobre's alert in two.
Alert EnvelopeKnownAlert(int64_t id) {
  return Alert{
      .Kind = "envelope_known",
      .Subject = base::Format("sobre %d", id),
      .Message = base::Format(
          "DGI already has sobre %d but its first answer was lost; its CFE are held back and the sobre is posted "
          "again once a day. Ask DGI for its reception number and token and enter them with tesk-server envelope "
          "status --id %d --reception-id <number> --token <token>",
          id, id),
      .Notice = base::Format(
          "DGI ya tiene el sobre %d pero se perdió su respuesta, así que sus comprobantes quedan retenidos. Orvalia "
          "le pide a DGI el número de recepción del sobre para seguir.",
          id),
  };
}

Alert EnvelopeTokenMissingAlert(int64_t id, int64_t reception) {
  return Alert{
      .Kind = "envelope_known",
      .Subject = base::Format("sobre %d", id),
      .Message = base::Format(
          "DGI's reception number %d of sobre %d was entered by hand without its token, so DGI cannot be asked for "
          "the verdicts on its CFE. Ask DGI for the sobre's token and enter it with tesk-server envelope status --id "
          "%d --reception-id %d --token <token>",
          reception, id, id, reception),
      .Notice = base::Format(
          "Los comprobantes del sobre %d todavía esperan la respuesta de DGI. Orvalia le pide a DGI los datos que "
          "faltan para consultarla.",
          id),
  };
}

Alert OtherCertificateAlert(std::string_view first, int64_t count, std::string_view serial,
                            std::string_view current) {
  // The notice picks a singular or a plural sentence by whether count is one. The message names
  // both serials and repeats serial as the certificate whose file to use.
  return Alert{
      .Kind = "envelope_set_aside",
      .Subject = base::Format("CFE %s", first),
      .Message = base::Format(
          "%d CFE from %s on are signed with the certificate of serial %s, not with the one the sync signs with "
          "(serial %s), so they wait for a sobre of their own: run tesk-server envelope build --cert <the file of "
          "certificate %s>, then tesk-server envelope send. If that certificate can no longer be used (expired, "
          "revoked or lost), these CFE cannot go to DGI in a sobre: ask DGI how to report them",
          count, first, serial, current, serial),
      .Notice = count == 1 ? base::Format("El comprobante %s está firmado con el certificado anterior (número de "
                                          "serie %s) y espera un sobre firmado con ese certificado. Orvalia se "
                                          "ocupa de mandarlo a DGI.",
                                          first, serial)
                           : base::Format("%d comprobantes, desde el %s, están firmados con el certificado anterior "
                                          "(número de serie %s) y esperan un sobre firmado con ese certificado. "
                                          "Orvalia se ocupa de mandarlos a DGI.",
                                          count, first, serial),
  };
}

Alert VerdictsMismatchAlert(int64_t id, std::string_view why) {
  return Alert{
      .Kind = "envelope_set_aside",
      .Subject = base::Format("sobre %d", id),
      .Message = base::Format("DGI's verdicts on sobre %d do not fit it, so none is recorded: %s; the sobre is "
                              "asked about again on the next run, the other sobres go on",
                              id, why),
      .Notice = base::Format("La respuesta de DGI sobre los comprobantes del sobre %d no coincide con el sobre. "
                             "Orvalia ya está trabajando en eso.",
                             id),
  };
}

namespace {

// `t` in Montevideo as "AAAA-MM-DD HH:MM".
std::string montevideoMinute(base::Time t) {
  const base::Civil c = calendar::InMontevideo(t);
  // The date comes from Day(t), followed by the civil hour and minute zero-padded to two digits.
  return base::Format("%s %02d:%02d", calendar::Day(t), c.hour, c.minute);
}

}  // namespace

Alert EnvelopeUnansweredAlert(int64_t id, bool posting, base::Time first, base::Time last, std::string_view why,
                              int64_t behind) {
  // since supplies the hour and minute of the Spanish notice, while the message writes both
  // instants through montevideoMinute.
  const base::Civil since = calendar::InMontevideo(first);
  return Alert{
      .Kind = "envelope_unanswered",
      .Subject = base::Format("sobre %d", id),
      .Message = base::Format(
          "DGI has given no usable answer to the %s of sobre %d since %s (Montevideo), the last failure at %s: %s. "
          "It is tried again every run; sobres waiting behind it: %d. Check DGI's service and this emisor's "
          "certificate, and ask DGI about the sobre if it goes on",
          posting ? "posting" : "verdict query", id, montevideoMinute(first), montevideoMinute(last), why, behind),
      .Notice = base::Format(
          "DGI no contesta %s del sobre %d desde el %s a las %02d:%02d, así que sus comprobantes siguen sin "
          "respuesta de DGI; sobres que esperan detrás de él: %d. Orvalia ya está trabajando en eso.",
          posting ? "el envío" : "la consulta", id, dayMonthYear(calendar::Day(first)), since.hour, since.minute,
          behind),
  };
}

Alert EnvelopeRejectedAlert(int64_t id, std::string_view status, std::string_view reasons) {
  // The subject is the reasons text rather than the sobre, so the id appears only in the two
  // texts.
  return Alert{
      .Kind = "envelope_rejected",
      .Subject = std::string(reasons),
      .Message = base::Format("DGI rejected sobre %d (%s): %s; its CFE go in a new sobre on the next run", id,
                              status, reasons),
      .Notice = base::Format(
          "DGI rechazó el sobre %d: %s. Sus comprobantes se reenvían en otro sobre en la próxima corrida.", id,
          reasons),
  };
}

Alert CFERejectedAlert(std::string_view ref, cfe::Type cfeType, std::string_view series, int64_t number,
                       std::string_view reasons) {
  // The message shows ref as given, while the notice builds type, series and number from the
  // separate arguments.
  return Alert{
      .Kind = "cfe_rejected",
      .Subject = std::string(ref),
      .Message = base::Format("DGI rejected CFE %s: %s. Issue it again with another number and tell the receptor "
                              "before 18:00 of the next business day",
                              ref, reasons),
      .Notice = base::Format("DGI rechazó el comprobante %s %s-%d (%s). Hay que emitirlo de nuevo con otro número "
                             "y avisarle al comprador antes de las 18:00 del día hábil siguiente.",
                             cfeType.String(), series, number, reasons),
  };
}

Alert ReportRejectedAlert(std::string_view date, int64_t sequence, std::string_view status,
                          std::string_view reasons) {
  // The subject is the date alone, so reports of one date share a subject whatever their sequence.
  return Alert{
      .Kind = "report_rejected",
      .Subject = std::string(date),
      .Message = base::Format("DGI rejected report %d of %s (%s): %s", sequence, date, status, reasons),
      .Notice = base::Format("DGI rechazó el reporte diario del %s (secuencia %d): %s.", date, sequence, reasons),
  };
}

}  // namespace tesk::duties
