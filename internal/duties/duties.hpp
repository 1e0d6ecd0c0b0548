// The daily rules of what will stop an emisor from issuing: CAE ranges that
// run out, expire, or expired with numbers left, and a signing certificate
// near its end. The ledger gathers the facts (each CAE's use, the CFE signed
// lately) and records the alerts these rules make. Pure functions of the
// facts given; they never fail and are safe on any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/time.hpp"
#include "internal/cfe/records.hpp"
#include "internal/cfe/types.hpp"
#include "internal/sign/credentials.hpp"

namespace tesk::duties {

// One finding as a rule makes it. Kind and Subject name it; Message is for
// the service's operators (English), Notice for the emisor's people
// (Spanish).
struct Alert {
  std::string Kind;
  std::string Subject;
  std::string Message;
  std::string Notice;

  bool operator==(const Alert&) const = default;
};

// An alert named by its kind and subject.
struct AlertName {
  std::string Kind;
  std::string Subject;

  bool operator==(const AlertName&) const = default;
};

// One CAE with the use of its numbers, as the ledger's numbering fills it.
struct CAEUsage {
  cfe::CAE CAE;
  int64_t Used = 0;       // numbers of its range used by CFE or annulled
  int64_t Next = 0;       // the next number it gives; 0 when none is left
  int64_t Remaining = 0;  // numbers from Next to the range's end; 0 when none
  bool Expired = false;   // its expiry day is before today in Montevideo

  bool operator==(const CAEUsage&) const = default;
};

// The window of the issuing pace, in days.
inline constexpr int paceDays = 30;
// How far ahead a certificate's end is looked at when no horizon is given.
inline constexpr base::Duration CertificateHorizon = std::chrono::hours(24 * 60);

// The alerts of the CAEs: a cae_leftover for each expired CAE with numbers
// left, in the usages' order, then for each type (in the order its first
// CAE appears) cae_expiring when its CAEs in force all end before the
// horizon day, cae_running_out when the numbers left last fewer days than
// the horizon at the pace of `issued` (CFE of the type signed in the pace
// window), or cae_used_up when no CAE in force has numbers left.
std::vector<Alert> CAEAlerts(const std::vector<CAEUsage>& usages, const std::map<cfe::Type, int64_t>& issued,
                             base::Time now, base::Duration horizon);

// certificate_expiring when `cert` ends before `now` plus `horizon`; none
// otherwise. The subject is the certificate's common name.
std::optional<Alert> CertificateAlert(const sign::X509Certificate& cert, base::Time now, base::Duration horizon);

// The first day before the pace window: the Montevideo date of `now` less
// paceDays calendar days, AAAA-MM-DD.
std::string PaceSince(base::Time now);

// The window of the central bank's rates to fetch, three days AAAA-MM-DD:
// the currencies used since UsedSince, the rates from From to To.
struct RateWindow {
  std::string UsedSince;
  std::string From;
  std::string To;

  bool operator==(const RateWindow&) const = default;
};

// The currencies the central bank's service quotes for this system.
const std::vector<std::string>& bcuQuoted();

// When the daily report of `day` is due: 18:00 in Montevideo of the day
// after `day`'s Montevideo date.
base::Time ReportDeadline(base::Time day);

// Whether the report of `day` is urgent at `now`: `now` is not before its
// deadline less `warnBefore`.
bool ReportUrgent(base::Time day, base::Time now, base::Duration warnBefore);

// The days to report, each as 00:00 in Montevideo: from `since`'s
// Montevideo date to the day before `now`'s, both included; empty when
// `since` is later. Today never needs a report yet.
std::vector<base::Time> ReportDays(base::Time since, base::Time now);

// The alert of a day whose latest report has the receipt `status` (empty
// when none was sent): none when DGI accepted it ("AR"), report_late after
// the deadline, report_at_risk when urgent, none otherwise.
std::optional<Alert> ReportAlert(base::Time day, std::string_view status, base::Time now,
                                 base::Duration warnBefore);

// The rates to fetch on `today`: currencies used since 45 days before its
// Montevideo date, rates from 12 days before to that date.
RateWindow RatesDue(base::Time today);

// The currencies to fetch: USD and each code of `used` the central bank
// quotes (exact, case included), once each, in byte order. Never empty.
std::vector<std::string> RateCurrencies(const std::vector<std::string>& used);

// The CFE from `first` (count of them) signed with the certificate of
// serial `serial`, not with the run's (`current`): they wait for a sobre of
// that certificate, which the message says how to build and send.
Alert OtherCertificateAlert(std::string_view first, int64_t count, std::string_view serial,
                            std::string_view current);
// DGI's verdicts on sobre `id` do not fit it (`why` says how): the sobre is
// set aside for this run and asked about again by the next.
Alert VerdictsMismatchAlert(int64_t id, std::string_view why);

// Sobre `id`'s posting (`posting`), or else its verdict query, has had no
// usable answer from DGI since `first`; the last failure, at `last`, said
// `why`, and `behind` sobres wait after it.
Alert EnvelopeUnansweredAlert(int64_t id, bool posting, base::Time first, base::Time last, std::string_view why,
                              int64_t behind);

// DGI already has sobre `id` but its first answer was lost; the message
// names the command that enters the reception number DGI gives for it.
Alert EnvelopeKnownAlert(int64_t id);
// The reception number `reception` of sobre `id` was entered by hand
// without its token, so DGI cannot be asked for its verdicts: the same
// kind and subject as EnvelopeKnownAlert, so the sobre's alert stays one
// until the token is entered; the message names the command that enters it.
Alert EnvelopeTokenMissingAlert(int64_t id, int64_t reception);
// DGI rejected sobre `id` with the receipt `status`; the subject is the
// reasons text, so sobres rejected alike share one open alert.
Alert EnvelopeRejectedAlert(int64_t id, std::string_view status, std::string_view reasons);
// DGI rejected the CFE `ref` ("%d %s-%d").
Alert CFERejectedAlert(std::string_view ref, cfe::Type cfeType, std::string_view series, int64_t number,
                       std::string_view reasons);
// DGI rejected report `sequence` of `date` (AAAA-MM-DD).
Alert ReportRejectedAlert(std::string_view date, int64_t sequence, std::string_view status,
                          std::string_view reasons);

// How many failures of the scheduled monthly mail raise an alert.
inline constexpr int monthlyFailuresBeforeAlert = 3;

// The alert monthly_mail_failed of `month` (AAAA-MM), whose scheduled mail
// failed `failures` times, the last with `lastFailure`; none below
// monthlyFailuresBeforeAlert.
std::optional<Alert> MonthlyMailFailed(std::string_view month, int failures, std::string_view lastFailure);

// A date AAAA-MM-DD as dd/mm/yyyy; the text unchanged when it is not a
// real date.
std::string dayMonthYear(std::string_view date);

}  // namespace tesk::duties
