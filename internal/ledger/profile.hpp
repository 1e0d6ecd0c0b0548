// The emisor's profile, the CAEs DGI granted it and the use of their
// numbers: the records and named errors of those operations, and the forms
// that run on a querier, so that issuing, the sync and the check read the
// profile and take numbers inside their own transaction. The methods that
// change them are on Ledger (ledger.hpp).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.hpp"
#include "internal/base/error.hpp"
#include "internal/base/time.hpp"
#include "internal/cfe/records.hpp"
#include "internal/cfe/types.hpp"
#include "internal/duties/duties.hpp"
#include "internal/sys/sqlite.hpp"

namespace tesk::ledger {

inline constexpr base::Sentinel ErrNoProfile{"the emisor's profile is not set"};
inline constexpr base::Sentinel ErrOtherEmisor{"belongs to another emisor"};
inline constexpr base::Sentinel ErrCAEOverlaps{"overlaps a CAE already on record"};
inline constexpr base::Sentinel ErrNoSuchCAE{"no such CAE on record"};
inline constexpr base::Sentinel ErrUnusableCAE{"not a CAE tesk can use"};
inline constexpr base::Sentinel ErrCAEInForce{"is still in force"};
inline constexpr base::Sentinel ErrNoNumbers{"no CAE in force has numbers left"};

// What annulling a CAE's unused numbers did. First and Last are 0 when no
// number was left to annul; On names the daily report the annulment
// belongs to.
struct Annulment {
  cfe::CAE CAE;
  int64_t First = 0;
  int64_t Last = 0;
  std::string On;  // AAAA-MM-DD

  bool operator==(const Annulment&) const = default;
};

// The CAE and number a new CFE takes.
struct Numbered {
  cfe::CAE CAE;
  int64_t Number = 0;
};

// The profile in force (the latest version) with every CAE on record,
// expired or not, ordered by type, series and first number.
// ErrNoProfile, unwrapped, when none was ever set.
base::Result<cfe::Issuer> profile(const base::Context& ctx, sys::Querier& q);

// The use of every CAE of the profile in force, as Numbering gives it; with
// `count_used` false, Used stays 0 and only the top of each range is read,
// not every number used.
base::Result<std::vector<duties::CAEUsage>> numbering(const base::Context& ctx, sys::Querier& q, base::Time now,
                                                      bool count_used);

// The CAE on record with `id`, or ErrNoSuchCAE naming the id.
base::Result<cfe::CAE> caeByID(const base::Context& ctx, sys::Querier& q, std::string_view id);

// The CAE and number the next CFE of `type` takes: among `caes` of the type,
// in the order of type, series and first number, the first that does not
// expire before `issue_date` (when given; a CAE is in force on its expiry
// day) and has a number after the highest one used or annulled. Numbers
// below that are never given again. ErrNoNumbers naming the type when none
// has. Run it inside the transaction that records the CFE.
base::Result<Numbered> nextNumber(const base::Context& ctx, sys::Querier& q, const std::vector<cfe::CAE>& caes,
                                  cfe::Type type, std::string_view issue_date);

}  // namespace tesk::ledger
