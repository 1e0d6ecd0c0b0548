// The commands that read or annotate what an emisor has issued: `list` (by
// day, key, buyer's document or words of its name), `show` (one CFE whole),
// `export` (a copy of the whole ledger), `apply` and `unapply` (a
// collection's payment applied to an invoice, or undone) and `items` (the
// lines already invoiced), with their result records and text writers. The
// server tools act on the ledger --ledger names; the client tool's roads
// through the tesk API answer with the same records.
#pragma once

#include <cstdint>
#include <optional>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/api/emisor_records.hpp"
#include "internal/api/records.hpp"
#include "internal/base/context.hpp"
#include "internal/base/decimal.hpp"
#include "internal/base/error.hpp"
#include "internal/base/json.hpp"
#include "internal/cfe/types.hpp"
#include "internal/cli/build_commands.hpp"
#include "internal/cli/command.hpp"
#include "internal/cli/emisor_mode.hpp"
#include "internal/ledger/ledger.hpp"

namespace tesk::cli {

// ---- results ----

// One CFE as `list` shows it.
struct ListedResult {
  cfe::Type type;
  std::string type_name;
  bool collection = false;  // left out when false
  std::string series;
  int64_t number = 0;
  std::string key;  // left out when empty
  std::string issue_date;
  std::string signed_at;
  TotalsResult totals;
  bool must_send = false;
  std::string verdict;
  std::optional<api::ReceptorExchange> receptor_exchange;  // left out when none
};

// A buyer a name search found.
struct BuyerResult {
  std::string document;  // left out when empty
  std::string name;
};

struct ListResult : Record {
  std::string date;  // the day listed; empty when listing by key, receptor or name
  std::string receptor;
  std::string from;
  std::string to;
  std::string receptor_name;
  std::vector<BuyerResult> receptors;
  std::vector<ListedResult> cfes;  // [] when none
  // A local list keeps each CFE only in the form it goes out in, in place
  // of `cfes`: its compact JSON when `rows_json`, else its text line, back
  // to back in chunks of about a mebibyte. So a long list holds about its
  // output, not a record of every CFE.
  class Rows {
   public:
    // Keeps `row`, which holds no line end (a text line's own last one
    // aside).
    void Add(std::string_view row);
    bool empty() const { return chunks_.empty(); }
    // Calls `each` with every row, in order, while it returns true.
    void Each(const std::function<bool(std::string_view)>& each) const;

   private:
    std::vector<std::string> chunks_;  // each row followed by '\n'
  };
  Rows rows;
  bool rows_json = false;
  base::json::Value ToJSON() const override;
  base::Status WriteJSON(Writer& w) const override;
};

// `show`: the API's CFE record.
struct ShowResult : Record {
  api::CFE cfe;
  base::json::Value ToJSON() const override;
};

struct ExportResult : Record {
  std::string out;
  int64_t bytes = 0;  // 0 in a dry run
  bool dry_run = false;
  base::json::Value ToJSON() const override;
};

// `apply` and `unapply`: the API's application record.
struct ApplicationCommandResult : Record {
  api::ApplicationResult applied;
  base::json::Value ToJSON() const override;
};

// `items`: the API's items record.
struct ItemsResult : Record {
  api::Items items;
  base::json::Value ToJSON() const override;
};

// ---- shared pieces ----

// The row of `list` for `issued` with `key` and `verdict`: its totals and,
// when it went toward a RUC receptor, where it stands there.
base::Result<ListedResult> describeListed(const base::Context& ctx, const ledger::Ledger& book,
                                          const ledger::Issued& issued, const std::string& key,
                                          const std::string& verdict);

// The CFE the flag `name` names as TYPE/SERIES/NUMBER (blanks around each
// part ignored, the series in capitals, type and number above 0); `usage`
// otherwise.
base::Result<ledger::CFERef> cfeNameFlag(const Invocation& inv, std::string_view name);

// The decimal the flag `name` holds (blanks around it ignored); `usage`
// with `hint` otherwise, an exponent too large to hold included.
base::Result<base::Decimal> decimalFlag(const Invocation& inv, std::string_view name, std::string_view hint);

// The text of `apply` and `unapply`.
void writeApplication(Writer& w, const Record& result);

// ---- the commands ----

RunOutcome RunList(const base::Context& ctx, const Invocation& inv, Streams& streams);
void WriteList(Writer& w, const Record& result);

RunOutcome RunShow(const base::Context& ctx, const Invocation& inv, Streams& streams);
void WriteShow(Writer& w, const Record& result);

RunOutcome RunExport(const base::Context& ctx, const Invocation& inv, Streams& streams);
void WriteExport(Writer& w, const Record& result);

RunOutcome RunApply(const base::Context& ctx, const Invocation& inv, Streams& streams);
RunOutcome RunUnapply(const base::Context& ctx, const Invocation& inv, Streams& streams);
RecordPtr UnapplyExample();

RunOutcome RunItems(const base::Context& ctx, const Invocation& inv, Streams& streams);
void WriteItems(Writer& w, const Record& result);

// ---- through the tesk API ----

// `list` with its flags checked: the CFE of `key`, of the receptor or the
// receptor name (with the receptors matched) between from and to, or of
// the day, each a row of `result`, which holds the flags' values.
RunOutcome remoteList(const base::Context& ctx, const Invocation& inv, const EmisorMode& mode, const std::string& key,
                      std::shared_ptr<ListResult> result);

// `show`: the CFE of `key` (looked up for its type, series and number), or
// the one named, whole.
RunOutcome remoteShow(const base::Context& ctx, const Invocation& inv, const EmisorMode& mode, const std::string& key,
                      cfe::Type type, std::string series, int64_t number);

// `export` (not a dry run) into the new owner-only file result->out: the
// download goes to a temporary file beside it, linked into place once
// whole. A path taken meanwhile is `output_exists` with that file
// untouched; a download cut short is `server_unavailable`, a local write
// failure itself; neither leaves anything at the path.
RunOutcome remoteExport(const base::Context& ctx, const Invocation& inv, const EmisorMode& mode,
                        std::shared_ptr<ExportResult> result);

}  // namespace tesk::cli
