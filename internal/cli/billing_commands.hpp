// The `billing` commands of the server tools that need no gateway: `billing
// show` (each emisor's billing status) and `billing cancel` (an emisor's
// cancellation, with the removal of its certificate when told); and
// `openBilling`, which the billing commands share. The command table plugs
// the run operations, text writers and example outputs into its records.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "internal/base/context.hpp"
#include "internal/base/error.hpp"
#include "internal/base/json.hpp"
#include "internal/billing/billing.hpp"
#include "internal/billingdb/billingdb.hpp"
#include "internal/billingrun/status.hpp"
#include "internal/cli/command.hpp"
#include "internal/cli/streams.hpp"

namespace tesk::cli {

// Opens (creating when absent) the billing database at `path`; a missing
// directory is the failure billing_directory_missing, any other error
// passes unchanged.
base::Result<billingdb::DB> openBilling(const std::string& path);

struct BillingShowResult : Record {
  std::vector<billingrun::Status> emisores;  // [] when none
  base::json::Value ToJSON() const override;
};

struct BillingCancelResult : Record {
  std::string ruc;
  std::string cancelled_on;
  std::string cancelled_by;
  std::optional<billing::Period> last_month;  // left out when none
  std::vector<std::string> removed_files;     // [] when none
  bool dry_run = false;                       // left out when false
  base::json::Value ToJSON() const override;
};

RunOutcome RunBillingShow(const base::Context& ctx, const Invocation& inv, Streams& streams);
void WriteBillingShow(Writer& w, const Record& result);
RecordPtr BillingShowExample();

RunOutcome RunBillingCancel(const base::Context& ctx, const Invocation& inv, Streams& streams);
void WriteBillingCancel(Writer& w, const Record& result);
RecordPtr BillingCancelExample();

}  // namespace tesk::cli
