#include "internal/duties/duties.hpp"

#include <openssl/asn1.h>
#include <openssl/objects.h>
#include <openssl/x509.h>

#include <ctime>

#include "internal/base/format.hpp"
#include "internal/calendar/calendar.hpp"

namespace tesk::duties {

namespace {

// What the CAEs in force of one type still give.
struct TypeLeft {
  cfe::Type type;
  int64_t left = 0;
  std::string last_day;  // the latest expiry among its CAEs in force with numbers left
};

Alert leftover(const CAEUsage& u) {
  const cfe::CAE& c = u.CAE;
  return Alert{
      .Kind = "cae_leftover",
      .Subject = "CAE " + c.id,
      .Message = base::Format("CAE %s (%s, series %s) expired on %s with %d numbers unused, %d to %d: tesk sync "
                              "annuls them, or tesk cae annul",
                              c.id, c.type, c.series, c.expires, u.Remaining, u.Next, c.to),
      .Notice = base::Format("La constancia (CAE) %s de %s venció el %s con %d números sin usar ni anular. tesk "
                             "sync debería haberlos anulado: revisar que esté corriendo.",
                             c.id, c.type, dayMonthYear(c.expires), u.Remaining),
  };
}

}  // namespace

std::vector<Alert> CAEAlerts(const std::vector<CAEUsage>& usages, const std::map<cfe::Type, int64_t>& issued,
                             base::Time now, base::Duration horizon) {
  const std::string horizon_day = calendar::Day(now + horizon);
  std::vector<Alert> out;
  std::vector<TypeLeft> types;
  for (const CAEUsage& u : usages) {
    TypeLeft* t = nullptr;
    for (TypeLeft& seen : types) {
      if (seen.type == u.CAE.type) t = &seen;
    }
    if (t == nullptr) t = &types.emplace_back(TypeLeft{.type = u.CAE.type});
    if (u.Remaining <= 0) continue;
    if (u.Expired) {
      out.push_back(leftover(u));
      continue;
    }
    t->left += u.Remaining;
    if (u.CAE.expires > t->last_day) t->last_day = u.CAE.expires;
  }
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
      continue;
    }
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
    if (found == issued.end() || found->second <= 0) continue;
    const double days = static_cast<double>(t.left) / (static_cast<double>(found->second) / paceDays);
    if (horizon_days > days) {
      out.push_back(Alert{
          .Kind = "cae_running_out",
          .Subject = code,
          .Message = base::Format(
              "%d numbers of %s left: about %.0f days at the pace of the last 30; request a new CAE in DGI's portal",
              t.left, t.type, days),
          .Notice = base::Format("Quedan %d números de %s, unos %.0f días al ritmo del último mes. Pedí una nueva "
                                 "constancia (CAE) en el portal de DGI, Servicios en línea.",
                                 t.left, t.type, days),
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
  if (cert == nullptr || ASN1_TIME_to_tm(X509_get0_notAfter(cert), &tm) != 1) return base::Time{};
  return base::FromCivil(tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, 0, 0);
}

std::string commonName(X509* cert) {
  if (cert == nullptr) return "";
  X509_NAME* subject = X509_get_subject_name(cert);
  const int at = X509_NAME_get_index_by_NID(subject, NID_commonName, -1);
  if (at < 0) return "";
  unsigned char* utf8 = nullptr;
  const int n = ASN1_STRING_to_UTF8(&utf8, X509_NAME_ENTRY_get_data(X509_NAME_get_entry(subject, at)));
  if (n < 0) return "";
  std::string name(reinterpret_cast<char*>(utf8), static_cast<size_t>(n));
  OPENSSL_free(utf8);
  return name;
}

}  // namespace

std::optional<Alert> CertificateAlert(const sign::X509Certificate& cert, base::Time now, base::Duration horizon) {
  const base::Time end = notAfter(cert.get());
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
  const base::Time since = base::FromCivil(c.year, c.month, c.day - paceDays, 12, 0, 0, 0,
                                           calendar::Montevideo.offset_seconds);
  return calendar::Day(since);
}

std::string dayMonthYear(std::string_view date) {
  if (!calendar::IsDay(date)) return std::string(date);
  return std::string(date.substr(8, 2)) + "/" + std::string(date.substr(5, 2)) + "/" +
         std::string(date.substr(0, 4));
}

}  // namespace tesk::duties
