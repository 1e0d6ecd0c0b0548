// The issued CFE as every reader of a ledger sees them: the records Issued,
// Listed, CFERef, Overcredit, Tally and Rejection, the one row reader every
// query of issued CFE goes through, and the reads that run on a querier (a
// transaction or the connection). The reads on the connection are methods of
// Ledger (ledger.hpp). None of them writes.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.hpp"
#include "internal/base/decimal.hpp"
#include "internal/base/error.hpp"
#include "internal/base/time.hpp"
#include "internal/cfe/records.hpp"
#include "internal/cfe/types.hpp"
#include "internal/sys/sqlite.hpp"

namespace tesk::ledger {

inline constexpr base::Sentinel ErrNoSuchCFE{"no such CFE on record"};

// A CFE on record that a new credit note credits beyond what remains of it.
struct Overcredit {
  cfe::Type Type;
  std::string Series;
  int64_t Number = 0;
  std::string Currency;   // as its stored totals give it; empty for pesos when they name none
  base::Decimal Balance;  // what remained of it before the note
  base::Decimal Credit;   // what the note credits it

  bool operator==(const Overcredit&) const = default;
};

// An issued CFE as recorded.
// A buyer's address that a sale named and mail cannot carry: issuing gave
// its delivery up at once.
struct GivenUpMail {
  std::string Address;
  std::string Reason;  // why mail cannot carry it (cfe::MailAddress)

  bool operator==(const GivenUpMail&) const = default;
};

struct Issued {
  int64_t ID = 0;  // row id in cfes
  cfe::Type Type;
  std::string Series;
  int64_t Number = 0;
  std::string IssueDate;  // AAAA-MM-DD
  base::Time SignedAt;
  cfe::Totals Totals;
  bool OverUIThreshold = false;
  bool MustSend = false;  // DGI must receive it in a sobre, not only in the daily report
  std::string XML;        // the signed CFE; empty in lists
  std::string Key;        // the idempotency key; empty when none
  bool Replayed = false;  // an issue answered with the CFE issued before under the same key
  std::string SaleAdenda;
  std::string EmisorAdenda;
  cfe::Language Language;
  std::vector<Overcredit> Overcredits;  // filled by issuing only
  std::optional<GivenUpMail> MailGivenUp;  // filled by issuing only

  // The adenda printed and mailed with the CFE: the sale's, then the emisor's.
  std::string Adenda() const;
  bool operator==(const Issued&) const = default;
};

// An issued CFE with the status of DGI's verdict on it ("AE", "BE", "CE",
// "FE"; empty when there is none).
struct Listed : Issued {
  std::string Verdict;

  bool operator==(const Listed&) const = default;
};

// A CFE on record named for messages and lists.
struct CFERef {
  int64_t ID = 0;
  cfe::Type Type;
  std::string Series;
  int64_t Number = 0;

  // "111 A-12": the type's code, the series and the number.
  std::string String() const;
  bool operator==(const CFERef&) const = default;
};

// The counts of one CFE type on one day, by state.
struct Tally {
  cfe::Type Type;
  int64_t ReportOnly = 0;  // reach DGI only in the daily report, no verdict
  int64_t ToSend = 0;      // must be sent, and no sobre DGI has not rejected carries them
  int64_t Awaiting = 0;    // in a sobre DGI has not rejected, without verdict
  int64_t Received = 0;    // a verdict other than "BE"
  int64_t Rejected = 0;    // the verdict "BE"

  bool operator==(const Tally&) const = default;
};

// One reason of DGI's (or a receptor's) refusal, as the ledger keeps them:
// JSON lists of objects with the keys "Code", "Description" and "Detail".
struct Rejection {
  std::string Code;
  std::string Description;
  std::string Detail;

  bool operator==(const Rejection&) const = default;
};

// A list of reasons as the ledger stores it; null reads as an empty list.
base::Result<std::vector<Rejection>> readRejections(std::string_view json);
// The stored form of a list of reasons: "[]" when there are none.
std::string rejectionsJSON(const std::vector<Rejection>& reasons);
// The reasons of DGI's rejections for an alert: "code description
// (detail)", joined by "; "; "no reason given" for none.
std::string reasonsText(const std::vector<Rejection>& rejections);

// A CFE DGI accepted that was never considered for a sobre to its
// receptor, with what the exchange plans those sobres by (not its XML).
struct OutboundCandidate {
  int64_t ID = 0;  // row id in cfes
  cfe::Type Type;
  std::string Series;
  int64_t Number = 0;
  std::string IssueDate;
  std::string SaleAdenda, EmisorAdenda;  // empty when none
  std::string ReceptorRUC;  // empty when the CFE does not name its receptor by RUC
  int64_t Size = 0;         // its signed XML's length in bytes
};

// The first CFE of a ledger and how many it holds.
struct FirstCFE {
  std::optional<Listed> First;  // none in a ledger without CFE
  int64_t Count = 0;
};

// The fifteen values every read of an issued CFE selects from "cfes c", in
// the row reader's order; issuedColumnsNoXML has NULL for the XML.
extern const std::string_view issuedColumns;
extern const std::string_view issuedColumnsNoXML;

// The CFE that DGI must still receive: of "cfes c", those that must be
// sent and that no sobre without receipt, or with one other than "BS",
// carries. A query joins unsentJoin right after "FROM cfes c" (it names
// the sobres' CFE "live") and puts unsentCondition in its WHERE clause; the
// sobres' CFE are gathered once per query. The sobre builder starts instead
// from the work list cfes_to_send (envelopes.cpp).
extern const std::string_view unsentJoin;
extern const std::string_view unsentCondition;

// Reads the fifteen values of issuedColumns from the current row into an
// Issued; `sale_sha256`, when given, receives the stored sale hash. A
// signing time or totals that do not read back are the reader's error.
base::Result<Issued> scanIssued(sys::Scanner& s, std::string* sale_sha256 = nullptr);

// A scanner that reads a row holding more columns than its caller's
// destinations: the caller's first, then `extra`.
class withExtra final : public sys::Scanner {
 public:
  withExtra(sys::Scanner& inner, std::initializer_list<sys::ScanDest> extra) : inner_(inner), extra_(extra) {}
  base::Status ScanInto(std::span<const sys::ScanDest> dests) override;

 private:
  sys::Scanner& inner_;
  std::vector<sys::ScanDest> extra_;
};

// The CFE issued under `key` with its XML and stored sale hash;
// ErrNoSuchCFE naming the key when none was.
base::Result<Issued> issuedByKey(const base::Context& ctx, sys::Querier& q, std::string_view key,
                                 std::string* sale_sha256 = nullptr);

// Runs `query`, which selects issuedColumns (or issuedColumnsNoXML), and
// reads every row.
base::Result<std::vector<Issued>> queryIssued(const base::Context& ctx, sys::Querier& q, std::string_view query,
                                              std::span<const sys::SqlArg> args = {});

// The CFE of "cfes c" meeting `condition` (with `args`), by id, without
// their XML unless `with_xml`, each with its verdict.
base::Result<std::vector<Listed>> listed(const base::Context& ctx, sys::Querier& q, std::string_view condition,
                                         std::span<const sys::SqlArg> args = {}, bool with_xml = false);

// Hands one listed CFE to a caller that keeps what it needs of it; its
// error ends the read.
using ListedFn = std::function<base::Status(Listed&)>;

// The same CFE, without their XML, each handed to `each` as it is read and
// none kept; the first error, `each`'s included, ends the read.
base::Status eachListed(const base::Context& ctx, sys::Querier& q, std::string_view condition,
                        std::span<const sys::SqlArg> args, const ListedFn& each);

}  // namespace tesk::ledger
