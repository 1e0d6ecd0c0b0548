// The commands that start and look after an emisor's ledger and its CAEs:
// `ledger create`, `profile set`, `ledger show` (ledger_commands.cpp) and
// `cae import`, `cae add`, `cae annul` (cae_commands.cpp), with their result
// records, text writers and example outputs, and the pieces they share: the
// strict reading of a profile file, the profile and a CAE as results show
// them. In the server tools each works on the ledger file --ledger names;
// `profile set`, `ledger show` and `cae import` also run in the client tool,
// through the tesk API.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "internal/api/contract.hpp"
#include "internal/base/context.hpp"
#include "internal/base/error.hpp"
#include "internal/base/json.hpp"
#include "internal/base/record.hpp"
#include "internal/cfe/records.hpp"
#include "internal/cli/command.hpp"
#include "internal/cli/emisor_mode.hpp"
#include "internal/cli/server_helpers.hpp"
#include "internal/cli/streams.hpp"

namespace tesk::cli {

// ---- results ----

// The profile as results show it: the profile file's keys without its CAEs.
struct ProfileResult {
  cfe::Issuer profile;  // its caes are not shown
};
base::json::Value RecordEncode(const ProfileResult& r);
bool RecordEmpty(const ProfileResult& r);

// The result of `ledger create` and `profile set`.
struct ProfileSetResult : Record {
  std::string ledger;       // the --ledger path; left out when empty (the API's road)
  std::string environment;  // only `ledger create` fills it; left out when empty
  ProfileResult profile;
  bool dry_run = false;
  std::vector<ProblemResult> problems;  // left out when empty, unless refused
  // The API refused the profile with a list of problems, possibly empty:
  // the list is written even when empty.
  bool refused = false;
  base::json::Value ToJSON() const override;
};

// A CAE as results show it.
struct CAEResult {
  std::string id;
  int64_t type = 0;
  std::string type_name;
  std::string series;
  int64_t from = 0;
  int64_t to = 0;
  std::string expires;
};

// A CAE with the use of its numbers, as `ledger show` lists it.
struct CAEUsageResult {
  CAEResult cae;
  int64_t used = 0;
  int64_t next = 0;       // 0 when used up
  int64_t remaining = 0;  // 0 when used up
  bool expired = false;
};

template <class V, class R>
  requires base::record::RecordOf<R, CAEResult>
void Fields(V& v, R& r) {
  v("id", r.id, base::record::kAlways);
  v("type", r.type, base::record::kAlways);
  v("type_name", r.type_name, base::record::kAlways);
  v("series", r.series, base::record::kAlways);
  v("from", r.from, base::record::kAlways);
  v("to", r.to, base::record::kAlways);
  v("expires", r.expires, base::record::kAlways);
}

// A CAE row's keys followed by the use of its numbers.
template <class V, class R>
  requires base::record::RecordOf<R, CAEUsageResult>
void Fields(V& v, R& r) {
  Fields(v, r.cae);
  v("used", r.used, base::record::kAlways);
  v("next", r.next, base::record::kAlways);
  v("remaining", r.remaining, base::record::kAlways);
  v("expired", r.expired, base::record::kAlways);
}

struct LedgerShowResult : Record {
  std::string ledger;       // left out when empty
  std::string environment;  // left out when empty
  ProfileResult profile;
  std::vector<CAEUsageResult> caes;  // [] when none
  int64_t cfe_to_send = 0;
  std::vector<int64_t> envelopes_to_send;            // [] when none
  std::vector<AwaitingVerdictResult> awaiting_verdicts;  // [] when none
  base::json::Value ToJSON() const override;
};

struct CAEImportedResult {
  std::string source;  // the file argument as given
  CAEResult cae;
  bool added = false;  // false when it was on record already
};

struct CAEImportResult : Record {
  std::vector<CAEImportedResult> imported;  // [] when none
  bool dry_run = false;
  base::json::Value ToJSON() const override;
};

struct CAEAddResult : Record {
  CAEResult cae;  // as the flags give it
  bool added = false;
  bool dry_run = false;
  std::vector<ProblemResult> problems;  // left out when empty
  base::json::Value ToJSON() const override;
};

struct CAEAnnulResult : Record {
  CAEResult cae;
  int64_t first = 0;  // 0 with last when nothing was left
  int64_t last = 0;
  int64_t count = 0;
  std::string annulled_on;  // AAAA-MM-DD
  bool dry_run = false;
  base::json::Value ToJSON() const override;
};

// ---- shared pieces ----

// A profile file read strictly: the profile as read (in every case), the
// problems CheckIssuer found, and the failure, if any: `input_unreadable`
// or `input_malformed` from readJSON, `profile_invalid` without problems for
// a profile that lists CAEs, `profile_invalid` with them for a profile with
// problems.
struct ReadProfile {
  cfe::Issuer profile;
  std::vector<ProblemResult> problems;
  std::optional<base::Error> error;
};
ReadProfile readProfile(const base::Context& ctx, const std::string& source, Streams& streams);

// The profile as results show it.
ProfileResult describeProfile(const cfe::Issuer& profile);

// The row of a CAE: its code and the type's Spanish name ("CFE type %d" for
// a code without one).
CAEResult describeCAE(const cfe::CAE& cae);
// The same row from the API's record of a CAE.
CAEResult caeResultOf(const api::CAEUsage& cae);

// The text of `ledger create` and `profile set`: the problems, or the line
// of the recorded profile and, when the result names one, its environment.
void writeProfileSet(Writer& w, const Record& result);

// ---- the commands ----

RunOutcome RunLedgerCreate(const base::Context& ctx, const Invocation& inv, Streams& streams);
RecordPtr LedgerCreateExample();

RunOutcome RunProfileSet(const base::Context& ctx, const Invocation& inv, Streams& streams);

RunOutcome RunLedgerShow(const base::Context& ctx, const Invocation& inv, Streams& streams);
void WriteLedgerShow(Writer& w, const Record& result);

RunOutcome RunCAEImport(const base::Context& ctx, const Invocation& inv, Streams& streams);
void WriteCAEImport(Writer& w, const Record& result);
RecordPtr CAEImportExample();

RunOutcome RunCAEAdd(const base::Context& ctx, const Invocation& inv, Streams& streams);
void WriteCAEAdd(Writer& w, const Record& result);
RecordPtr CAEAddExample();

RunOutcome RunCAEAnnul(const base::Context& ctx, const Invocation& inv, Streams& streams);
void WriteCAEAnnul(Writer& w, const Record& result);
RecordPtr CAEAnnulExample();

// The roads through the tesk API of `profile set` (with the profile read and
// checked, in `result`, which comes back as it is, with the problems of a
// profile the API refused), `ledger show` (an emisor without profile is
// `profile_missing`) and `cae import` (each file read and sent in turn; the
// first failure ends it, beside the files imported before it).
RunOutcome remoteProfileSet(const base::Context& ctx, const Invocation& inv, const EmisorMode& mode,
                            std::shared_ptr<ProfileSetResult> result);
RunOutcome remoteLedgerShow(const base::Context& ctx, const Invocation& inv, const EmisorMode& mode);
RunOutcome remoteCAEImport(const base::Context& ctx, const Invocation& inv, const EmisorMode& mode,
                           Streams& streams);

}  // namespace tesk::cli
