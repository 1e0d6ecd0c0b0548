// The clients' billing in the server tools: `billing show` (each emisor's
// billing status), `billing cancel` (an emisor's cancellation, and the
// deletion of its certificate when told), `billing run` (the hourly run over
// every emisor) and `billing retry` (a run by hand for one emisor), with what
// they share: opening the billing database, the card gateway's client from
// the environment, the run itself and the text form of its report. The
// command table plugs the run operations, text writers and example outputs
// into its records.
#pragma once

#include <string>

#include "internal/base/context.hpp"
#include "internal/base/json.hpp"
#include "internal/billing/billing.hpp"
#include "internal/billingdb/billingdb.hpp"
#include "internal/billingrun/run.hpp"
#include "internal/billingrun/status.hpp"
#include "internal/cli/command.hpp"
#include "internal/cli/frame_records.hpp"
#include "internal/cli/streams.hpp"
#include "internal/dlocal/dlocal.hpp"

namespace tesk::cli {

// Opens (creating when absent in a directory that exists) the billing
// database; a missing directory is the failure billing_directory_missing,
// any other error passes unchanged.
base::Result<billingdb::DB> openBilling(const std::string& path);

// The gateway's client from DLOCAL_API_URL, DLOCAL_API_KEY and
// DLOCAL_SECRET_KEY; billing_unconfigured when one is empty or the address
// is neither https nor this machine's. The keys appear in no error.
base::Result<dlocal::Client> dlocalFromEnvironment(const Dependencies& deps);

struct BillingShowResult : Record {
  std::vector<billingrun::Status> emisores;
  base::json::Value ToJSON() const override;
};

struct BillingCancelResult : Record {
  std::string ruc;
  std::string cancelled_on;
  std::string cancelled_by;
  std::optional<billing::Period> last_month;
  std::vector<std::string> removed_files;
  bool dry_run = false;
  base::json::Value ToJSON() const override;
};

struct BillingRunResult : Record {
  billingrun::Report report;
  bool failed = false;  // the run ended with an error, a stop among them: the text lists only what it billed
  base::json::Value ToJSON() const override;
};

RunOutcome RunBillingShow(const base::Context& ctx, const Invocation& inv, Streams& streams);
void WriteBillingShow(Writer& w, const Record& result);
RecordPtr BillingShowExample();

RunOutcome RunBillingCancel(const base::Context& ctx, const Invocation& inv, Streams& streams);
void WriteBillingCancel(Writer& w, const Record& result);
RecordPtr BillingCancelExample();

// The shared body of `billing run` and `billing retry` over the flags of
// `inv`; the run's report beside its error, if any.
RunOutcome runBilling(const base::Context& ctx, const Invocation& inv, const billingrun::Options& options);
RunOutcome RunBillingRun(const base::Context& ctx, const Invocation& inv, Streams& streams);
RunOutcome RunBillingRetry(const base::Context& ctx, const Invocation& inv, Streams& streams);
void writeBillingReport(Writer& w, const Record& result);
RecordPtr BillingRunExample();

}  // namespace tesk::cli
