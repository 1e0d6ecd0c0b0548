// The accountant's month: one ledger's month read and summed (LoadMonth),
// shown with where its mail stands (ViewMonth), written as a workbook
// (MonthSpreadsheet) or as an archive of its printed CFE (MonthPDFs), and
// mailed, at someone's request (SendMonthly) or by the hourly scheduled run
// once DGI accepted the report of the month's last day (SendDueMonthly),
// which mails each month once, tries again while the mail service refuses
// and raises monthly_mail_failed after repeated failures. Every attempt
// lives in the ledger's log of monthly mails, never in memory.
//
// Every function takes a context (the ledger's queries and the mail
// service's call watch it; rendering a PDF does not) and an open ledger the
// caller owns; each runs on the caller's thread. A month is loaded whole
// into memory.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.hpp"
#include "internal/base/error.hpp"
#include "internal/base/json.hpp"
#include "internal/base/record.hpp"
#include "internal/base/time.hpp"
#include "internal/cfe/records.hpp"
#include "internal/ledger/ledger.hpp"
#include "internal/monthly/summary.hpp"
#include "internal/notify/mail.hpp"

namespace tesk::notify {

inline constexpr base::Sentinel ErrNoAddressees{"nobody gets the monthly mail"};
// A try of the same mail may have gone in the last day: it is held.
inline constexpr base::Sentinel ErrMonthlyMailHeld{"the monthly mail is held"};

// The try of a mail could not be written before the mail was handed over,
// or its disk had too little room left for the record after it, so it was
// not sent.
inline constexpr base::Sentinel ErrMonthlyMailUnmarked{"the monthly mail was not sent"};
// A mail was handed over, and the record of what became of it failed: its
// try stays as one that may have gone, which holds the mail a day.
inline constexpr base::Sentinel ErrMonthlyMailUnrecorded{"the monthly mail's record failed"};

// The host's mail settings for the monthly mail, read by the commands.
struct MonthlyConfig {
  std::string From;       // an address, with or without display name
  std::string ReplyTo;    // empty for none
  std::string PortalURL;  // the portal the text names; empty for none
  // The ledger's file, whose disk must have room for the record of a mail
  // before it goes (sys::RoomToRecord), and where the run says, once, that
  // the record of a mail handed over waits for another writer of it
  // (sys::RecordWait).
  std::string LedgerFile;
  std::function<void(const std::string& line)> Say;
};

// What the failure of a try that may have gone begins with.
inline constexpr std::string_view kMonthMayHaveGone = "may have gone: ";

// One recorded attempt to mail a month, as a view shows it.
struct MonthMailAttempt {
  bool Final = false;
  std::string RequestedBy;  // "schedule", or the name its caller gave ("cli")
  std::vector<std::string> Recipients;
  std::string Detail;   // as sent
  std::string TriedAt;  // RFC 3339 in UTC, to the second, "Z"
  std::string Failure;  // empty when the mail service took it

  bool operator==(const MonthMailAttempt&) const = default;
};

struct MonthMailView {
  cfe::MonthlyMail Settings;  // the profile's monthly_mail as stored
  std::vector<std::string> Addressees;
  // The addressees mail cannot carry, which the mail leaves out.
  std::vector<LeftOutAddress> LeftOut;
  bool Sent = false;  // a final attempt went: the month's mail is done
  std::vector<MonthMailAttempt> Attempts;

  bool operator==(const MonthMailView&) const = default;
};

struct MonthView {
  monthly::Summary Summary;   // always with its purchases
  bool Ended = false;         // the month of `now` in Montevideo comes after it
  std::string LastDayReport;  // "AR", "BR", or empty without a receipt or a report
  MonthMailView Mail;

  bool operator==(const MonthView&) const = default;
};

// {"summary", "ended", "last_day_report", "mail": {"settings", "addressees",
// "left_out" ([{"address", "reason"}], only when some is), "sent",
// "attempts"}}: lists [] when empty, settings {} when none is set.
base::json::Value ToJSON(const MonthView& view);
// Reads that form back (as the tesk API answers it); unknown keys are
// skipped.
base::Status FromJSON(const base::json::Value& v, MonthView* out);

// What one run of a sender did.
struct MonthlySent {
  std::string Month;
  std::string Waiting;  // the scheduled run's reason for mailing nothing; empty when a mail was built
  std::optional<::tesk::notify::Mail> Mail;  // also on a dry run
  bool Final = false;
  std::string Detail;        // as sent: "spreadsheet" when the PDFs were left out
  bool PDFsLeftOut = false;  // the PDFs were asked for and left out for their size
  std::string Failure;       // the mail service's refusal, or why nobody could be mailed; empty otherwise
  std::optional<base::Error> Refusal;  // the error behind Failure
  // For a try whose mail may have gone: until when it holds the mail.
  base::Time HeldUntil{};
  // The profile's field the addressees come from ("monthly_mail.to", or
  // "testing_mail_to" outside production), and those of its addresses
  // mail cannot carry, left out of the mail.
  std::string AddressField;
  std::vector<LeftOutAddress> LeftOut;
  std::vector<ledger::Alert> Alerts;  // what the scheduled run recorded
};

struct MonthlyMailAttachment {
  std::string Name;
  int64_t Bytes = 0;

  bool operator==(const MonthlyMailAttachment&) const = default;
};

// What a monthly mail was or, on a dry run, would be.
struct MonthlyMailReport {
  bool Final = false;
  std::string Detail;
  bool PDFsLeftOut = false;
  std::vector<std::string> To;
  std::string Subject;
  std::string Text;
  std::vector<MonthlyMailAttachment> Attachments;  // [] when none
  bool DryRun = false;

  bool operator==(const MonthlyMailReport&) const = default;
};

// The report of `sent`, which must hold a mail.
MonthlyMailReport ReportOf(const MonthlySent& sent, bool dry_run);

template <class V, class R>
  requires base::record::RecordOf<R, MonthlyMailAttachment>
void Fields(V& v, R& r) {
  v("name", r.Name, base::record::kAlways);
  v("bytes", r.Bytes, base::record::kAlways);
}

template <class V, class R>
  requires base::record::RecordOf<R, MonthlyMailReport>
void Fields(V& v, R& r) {
  using base::record::kAlways;
  v("final", r.Final, kAlways);
  v("detail", r.Detail, kAlways);
  v("pdfs_left_out", r.PDFsLeftOut, kAlways);
  v("to", r.To, base::record::kList);
  v("subject", r.Subject, kAlways);
  v("text", r.Text, kAlways);
  v("attachments", r.Attachments, base::record::kList);
  v("dry_run", r.DryRun, kAlways);
}

template <class V, class R>
  requires base::record::RecordOf<R, MonthMailAttempt>
void Fields(V& v, R& r) {
  using base::record::kAlways;
  v("final", r.Final, kAlways);
  v("requested_by", r.RequestedBy, kAlways);
  v("recipients", r.Recipients, base::record::kList);
  v("detail", r.Detail, kAlways);
  v("tried_at", r.TriedAt, kAlways);
  v("failure", r.Failure, base::record::kOmit);
}

// The month's summary (monthly::Build) from the CFE issued in it, read
// from their rows one at a time (never their signed XML), and, with
// `with_purchases`, those received through the exchange. Without
// `keep_counted` the summary's `counted` lines are summed but not kept.
// "month %q must be AAAA-MM" before the ledger is asked; ledger and summing
// errors unchanged.
// `counted_ids`, when given, receives the ledger's row id of each counted
// line, in the order of the summary's `counted`.
base::Result<monthly::Summary> LoadMonth(const base::Context& ctx, const ledger::Ledger& l, std::string_view month,
                                         bool with_purchases, bool keep_counted = true,
                                         std::vector<int64_t>* counted_ids = nullptr);

// The month with where it and its mail stand at `now`; with `sums_only`,
// its summary's `counted` lines left out (for a view that shows the sums,
// tallies and warnings alone), and then, with `counted_ids`, where they are
// in the ledger, in order (for EachCountedLine). ErrNoProfile,
// ErrNoDGIEnvironment and every other error end it with no view.
base::Result<MonthView> ViewMonth(const base::Context& ctx, const ledger::Ledger& l, std::string_view month,
                                  base::Time now, bool sums_only = false,
                                  std::vector<int64_t>* counted_ids = nullptr);

// Reads again, one at a time, the counted lines a view left out: the CFE
// of `ids` as ViewMonth listed them, each made into its line as then.
base::Status EachCountedLine(const base::Context& ctx, const ledger::Ledger& l, std::span<const int64_t> ids,
                             const std::function<base::Status(const monthly::Line&)>& each);

// The month's workbook, always with its purchases, headed by the profile.
base::Result<std::string> MonthSpreadsheet(const base::Context& ctx, const ledger::Ledger& l,
                                           std::string_view month);

// The month's printed CFE as a ZIP archive of stored entries named
// "<type code>-<series>-<number>.pdf", in the ledger's order, without those
// DGI rejected; a month without any gives an archive with no entries. A CFE
// that cannot be printed ends it with "CFE <type name> <series>-<number>:
// %w" (printout::ErrFooterIncomplete stays recognisable).
base::Result<std::string> MonthPDFs(const base::Context& ctx, const ledger::Ledger& l, std::string_view month);

// Mails `month` now, asked for by `by`: final when DGI accepted the report
// of its last day, preliminary otherwise. The month check, then
// ErrNoAddressees (nothing recorded) when nobody gets the mail, then
// ErrMonthlyMailHeld when a try of the same mail (final or preliminary)
// may have gone less than a day before `now` ("the mail of %s may have
// gone at %s and is held until %s, so that nobody gets it twice: %s", the
// try's failure last), in a dry run too. An addressee mail cannot carry is
// left out (MonthlySent's LeftOut); with none left, nothing is sent and the
// attempt is recorded failed, naming them, and ends as a refusal does.
// Unless a dry run the mail goes through `mailer` and the attempt is
// recorded; a refusal ends with "%w: %s" of ErrNotSent and the service's
// error, a try that may have gone with ErrMayHaveGone in its place
// (recorded as such, its failure beginning "may have gone: "). A host
// without libcurl (sys::ErrNoHTTPClient) records nothing and ends with the
// mailer's error; a run stopped before the mail was handed over records
// nothing either and ends with the stop ("%s was not sent, and no try of
// it is on record: %w"). The try is written before the mail is handed
// over, as one that may have gone: when that write fails, or the disk
// holding config.LedgerFile has too little room left for the record after
// it (sys::RoomToRecord), nothing is sent (ErrMonthlyMailUnmarked); when
// the record of SES's answer fails for any reason but another writer (for
// which it waits, saying so once through config.Say) the try stays as it
// was written and holds the mail a day (ErrMonthlyMailUnrecorded, naming
// the mail). `*sent` holds the outcome whenever a mail was built, also
// beside an error.
base::Status SendMonthly(const base::Context& ctx, const ledger::Ledger& l, const Mailer& mailer,
                         const MonthlyConfig& config, std::string_view month, std::string_view by, base::Time now,
                         bool dry_run, std::optional<MonthlySent>* sent);

// The scheduled run at `now`: the month before the month of `now` in
// Montevideo, mailed as final once it is due (duties::MonthlyMail), else an
// outcome with only the month and why it waits, "may_have_gone" for a day
// after a final try whose mail may have gone. A refusal is recorded and
// becomes `Failure` (no error), and so does a try that may have gone, which
// counts as no failure; from the third failed scheduled attempt on, a run
// whose attempt failed records monthly_mail_failed for the month, in the
// attempt's own write, and any other run resolves it (the alerts of source
// "monthly"). A dry run sends and records nothing, nor does a host
// without libcurl, which ends with the mailer's error, nor a run stopped
// before its mail was handed over: a stop is never a failed try. The try
// is written before the send as SendMonthly says. `*sent` holds the
// outcome also beside an error.
base::Status SendDueMonthly(const base::Context& ctx, const ledger::Ledger& l, const Mailer& mailer,
                            const MonthlyConfig& config, base::Time now, bool dry_run,
                            std::optional<MonthlySent>* sent);

}  // namespace tesk::notify
