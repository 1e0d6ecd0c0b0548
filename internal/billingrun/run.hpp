// The billing run: one pass over every emisor to bill that, for each, notes
// the day its first CFE in Production was signed, lets the planner choose the
// next step and acts on it until nothing more can be done now (charging the
// card on file, finding out how an unanswered charge ended), tells the emisor
// of a declined month by mail and in its people's chat, issues the service's
// e-Factura of every month paid from the issuer's Production ledger, and
// reports what the operators must know to the operations database. All state
// lives in the databases, so running it again does nothing twice: a month
// paid is never charged again, an attempt without a final outcome is asked
// about before anything else, and a month is invoiced under a key the
// issuer's ledger accepts once. A Runner works on one thread.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/accounts/accounts.hpp"
#include "internal/base/context.hpp"
#include "internal/base/error.hpp"
#include "internal/base/record.hpp"
#include "internal/base/time.hpp"
#include "internal/billingdb/billingdb.hpp"
#include "internal/chatlog/chatlog.hpp"
#include "internal/dlocal/dlocal.hpp"
#include "internal/notify/mail.hpp"
#include "internal/opslog/opslog.hpp"

namespace tesk::billingrun {

// Plan-and-act steps of one emisor in one run, at most.
inline constexpr int maxSteps = 24;
// An attempt the gateway does not know of may be sent again, with the same
// order id, this long after it started.
inline constexpr base::Duration settleAfter = std::chrono::minutes(10);
// An attempt still without a final outcome this long after it started is
// reported to the operators.
inline constexpr base::Duration unsettledAfter = std::chrono::hours(1);

// The runner's settings.
struct Config {
  std::string MailFrom;         // sender of the notices to emisores; empty: no mail
  std::string LedgersDir;       // the emisores' ledgers, <RUC>.<environment>.sqlite
  std::string CertsDir;         // the certificates (the issuer's signs the invoices)
  std::string IssuerRUC;        // the service's own company: issues the invoices, never billed
  std::string PortalURL;        // the portal, for the link to the card page
  std::string NotificationURL;  // where the gateway tells of a payment's changes; empty: none
  // The billing database's file, and where a line goes for the person
  // running the command (its standard error; null: nowhere): named when the
  // told stamp of a notice that went waits for another writer. No notice is
  // mailed while the disk holding the file lacks the room of a stamp.
  std::string BillingPath;
  std::function<void(const std::string& line)> Say;
};

// What a run's failure carries when an emisor was mailed the notice of a
// decline (it went, or may have gone) and the billing file could not stamp
// the decline as told: until the stamp is written, the next run mails the
// notice again.
struct UnstampedNotice : base::ErrorDetail {
  std::string OrderID;  // the declined attempt
  std::string Stamp;    // its told stamp, as the billing file keeps it
};

// One call of Run.
struct Options {
  std::string RUC;     // only this emisor; empty: all
  bool ByHand = false;  // an operator's retry: the first step charges at once
  std::string By;      // who starts the attempts; empty is "run"
  bool DryRun = false;  // plan and report only
};

// One attempt settled or made in a run.
struct ChargeReport {
  std::string PeriodStart;
  int64_t Attempt = 0;
  std::string OrderID;
  std::string Status;
  std::string PaymentID;
  std::string Detail;
};

template <class V, class R>
  requires base::record::RecordOf<R, ChargeReport>
void Fields(V& v, R& c) {
  using base::record::kAlways;
  using base::record::kOmit;
  v("period_start", c.PeriodStart, kAlways);
  v("attempt", c.Attempt, kAlways);
  v("order_id", c.OrderID, kAlways);
  v("status", c.Status, kAlways);
  v("payment_id", c.PaymentID, kOmit);
  v("detail", c.Detail, kOmit);
}

// One paid month whose invoice a run tried.
struct InvoiceReport {
  std::string PeriodStart;
  std::string Key;
  int64_t Type = 0;
  std::string Series;
  int64_t Number = 0;
  bool Replayed = false;  // the issuer's ledger had issued it under this key before
  std::string Problem;    // why it was not issued in this run
};

template <class V, class R>
  requires base::record::RecordOf<R, InvoiceReport>
void Fields(V& v, R& i) {
  using base::record::kAlways;
  using base::record::kOmit;
  v("period_start", i.PeriodStart, kAlways);
  v("key", i.Key, kAlways);
  v("type", i.Type, kOmit);
  v("series", i.Series, kOmit);
  v("number", i.Number, kOmit);
  v("replayed", i.Replayed, kOmit);
  v("problem", i.Problem, kOmit);
}

// What a run did for one emisor.
struct EmisorReport {
  std::string RUC;
  std::string Step;         // the planner's step after the run
  std::string PeriodStart;  // the period that step is about
  std::string RetryOn;      // the retry day of a "wait" step
  std::vector<ChargeReport> Charges;
  std::vector<InvoiceReport> Invoices;
  bool Told = false;                  // the emisor was told of a failed charge
  std::vector<std::string> Problems;  // lines for the operator who reads the report
};

template <class V, class R>
  requires base::record::RecordOf<R, EmisorReport>
void Fields(V& v, R& e) {
  using base::record::kAlways;
  using base::record::kList;
  using base::record::kOmit;
  v("ruc", e.RUC, kAlways);
  v("step", e.Step, kAlways);
  v("period_start", e.PeriodStart, kOmit);
  v("retry_on", e.RetryOn, kOmit);
  v("charges", e.Charges, kList);
  v("invoices", e.Invoices, kList);
  v("told", e.Told, kOmit);
  v("problems", e.Problems, kOmit);
}

// The result of a run.
struct Report {
  std::vector<EmisorReport> Emisores;  // ascending RUC
  bool DryRun = false;
};

template <class V, class R>
  requires base::record::RecordOf<R, Report>
void Fields(V& v, R& r) {
  using base::record::kAlways;
  using base::record::kOmit;
  v("emisores", r.Emisores, kAlways);
  v("dry_run", r.DryRun, kOmit);
}

// The outcome of one answer of the gateway.
struct Outcome {
  std::string Status;  // billing's attempt statuses
  std::string Detail;
};

// Classifies the answer to a charge request, or a payment the gateway gave:
// a card refusal is "declined", a refusal for the service's reasons
// "refused" (but code 5009, an order id the gateway has already, is
// "unknown"), no usable answer or any other error "unknown"; a payment by its
// status.
Outcome Classify(const base::Result<dlocal::Payment>& answer);

class Runner {
 public:
  // The databases `chat` and `ops` and the mailer may be null (no chat posts,
  // no findings stored, no mail); `people` may be null only without `chat`.
  // Everything given must outlive the runner.
  Runner(Config config, const billingdb::DB& db, const dlocal::Client& client, const accounts::DB* people,
         const chatlog::DB* chat, const opslog::DB* ops, const notify::Mailer* mailer)
      : config_(std::move(config)),
        db_(&db),
        dlocal_(&client),
        accounts_(people),
        chat_(chat),
        ops_(ops),
        mailer_(mailer) {}

  // Bills every emisor on record in the billing database or with a
  // Production ledger in LedgersDir, but the issuer, in ascending RUC (only
  // options.RUC when set). `now` is the run's instant: its Montevideo date is
  // the planner's today, and it stamps what the run writes. An error of an
  // emisor ends the run ("<RUC>: <cause>"); `report` then holds the
  // emisores finished before it. A run whose context ended fails with that
  // end, even after its last emisor. A retry by hand needs a RUC.
  base::Status Run(const base::Context& ctx, base::Time now, const Options& options, Report& report) const;

 private:
  friend class emisorRun;
  Config config_;
  const billingdb::DB* db_;
  const dlocal::Client* dlocal_;
  const accounts::DB* accounts_;
  const chatlog::DB* chat_;
  const opslog::DB* ops_;
  const notify::Mailer* mailer_;
};

}  // namespace tesk::billingrun
