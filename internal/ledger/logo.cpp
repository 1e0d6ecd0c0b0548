/*
 * Keeps the emisor's logo as a history of rows in logos and turns it, with the profile, into print
 * settings. logoInForce reads only the newest row, and a newest row with no image means no logo.
 * checkedLogo runs that stored image through printout::ReadLogo again, so printSettings and
 * checkHeader always build settings from a parsed logo. SetLogo parses the upload first. Inside
 * the write transaction it checks that the header still fits the profile, when there is one,
 * before it inserts. RemoveLogo never deletes a row; it appends an image-less row that hides the
 * earlier ones.
 */
#include "internal/ledger/logo.hpp"

#include <memory>

#include "internal/base/format.hpp"
#include "internal/cfe/problems.hpp"
#include "internal/ledger/ledger.hpp"
#include "internal/ledger/profile.hpp"
#include "internal/printout/logo.hpp"

namespace tesk::ledger {

namespace {

// The logo in force checked again for printing; null for none.
base::Result<std::shared_ptr<const printout::Logo>> checkedLogo(const base::Context& ctx, sys::Querier& q) {
  auto logo = logoInForce(ctx, q);
  if (!logo) return base::Fail(logo.error());
  // An empty shared_ptr stands for "no logo" and is passed on to SettingsOf as is.
  if (!logo->has_value()) return std::shared_ptr<const printout::Logo>();
  auto checked = printout::ReadLogo((*logo)->Image);
  // The prefix tells a stored image that no longer reads apart from a bad upload, which SetLogo
  // reports unwrapped.
  if (!checked) return base::Fail(base::Errorf("the logo on record: %w", checked.error()));
  return std::make_shared<const printout::Logo>(std::move(*checked));
}

}  // namespace

base::Result<std::optional<Logo>> logoInForce(const base::Context& ctx, sys::Querier& q) {
  std::optional<std::string> image, content_type;
  std::optional<int64_t> width, height;
  std::string recorded_at;
  // The newest row is chosen by id, not by recorded_at, so the last insert wins even if its time
  // sorts earlier.
  auto st = q.QueryRow(ctx, "SELECT image, content_type, width, height, recorded_at FROM logos ORDER BY id DESC LIMIT 1")
                .Scan(image, content_type, width, height, recorded_at);
  if (!st) {
    // An empty table is not an error: the logo was simply never set.
    if (base::Is(st.error(), sys::ErrNoRows)) return std::optional<Logo>();
    return base::Fail(st.error());
  }
  // A removal row has no image, so a removal made after a logo leaves no logo in force.
  if (!image) return std::optional<Logo>();
  // recorded_at is stored as alertTime text; text that does not parse back fails the whole read.
  auto at = parseAlertTime(recorded_at);
  if (!at) return base::Fail(at.error());
  return Logo{
      .Image = std::move(*image),
      .ContentType = content_type.value_or(""),
      .Width = width.value_or(0),
      .Height = height.value_or(0),
      .RecordedAt = *at,
  };
}

base::Result<printout::Settings> printSettings(const base::Context& ctx, sys::Querier& q) {
  auto p = profile(ctx, q);
  if (!p) return base::Fail(p.error());
  auto logo = checkedLogo(ctx, q);
  if (!logo) return base::Fail(logo.error());
  return printout::SettingsOf(*p, std::move(*logo));
}

base::Status checkHeader(const base::Context& ctx, sys::Querier& q, const cfe::Issuer& profile) {
  auto logo = checkedLogo(ctx, q);
  if (!logo) return base::Fail(logo.error());
  // The failure is wrapped as a ValidationError with one problem on "appearance". The original
  // error is kept as detail so callers can still match it.
  auto st = printout::CheckHeader(profile, printout::SettingsOf(profile, std::move(*logo)));
  if (st) return st;
  auto problem = std::make_shared<const cfe::ValidationError>(
      std::vector<cfe::Problem>{{.field = "appearance", .message = st.error().message()}});
  return base::Fail(base::Error::WithDetail(problem, problem->Error(), {st.error()}));
}

base::Result<Logo> Ledger::SetLogo(const base::Context& ctx, std::string_view image, base::Time now) const {
  // The image is parsed before the transaction opens, so a bad upload fails without any write.
  auto checked = printout::ReadLogo(image);
  if (!checked) return base::Fail(checked.error());
  auto shared = std::make_shared<const printout::Logo>(std::move(*checked));
  const std::string recorded_at = alertTime(now);
  auto st = write(ctx, [&](sys::Tx& tx) -> base::Status {
    auto p = profile(ctx, tx);
    // With no profile yet (ErrNoProfile) the logo is stored unchecked; checkHeader checks it once
    // a profile is recorded. Any other profile error aborts the write.
    if (p) {
      if (auto fits = printout::CheckHeader(*p, printout::SettingsOf(*p, shared)); !fits) return fits;
    } else if (!base::Is(p.error(), ErrNoProfile)) {
      return base::Fail(p.error());
    }
    // The bytes are stored exactly as uploaded, while type and size come from the parsed logo.
    auto r = tx.Exec(ctx,
                     "INSERT INTO logos (image, content_type, width, height, recorded_at) VALUES (?, ?, ?, ?, ?)",
                     sys::Blob{image}, shared->ContentType, shared->Width, shared->Height, recorded_at);
    if (!r) return base::Fail(r.error());
    return base::Ok();
  });
  if (!st) return base::Fail(st.error());
  // Built from the inputs rather than read back, so RecordedAt is `now` itself.
  return Logo{
      .Image = std::string(image),
      .ContentType = shared->ContentType,
      .Width = shared->Width,
      .Height = shared->Height,
      .RecordedAt = now,
  };
}

base::Status Ledger::RemoveLogo(const base::Context& ctx, base::Time now) const {
  const std::string recorded_at = alertTime(now);
  return write(ctx, [&](sys::Tx& tx) -> base::Status {
    // Only recorded_at is given, leaving the image empty, which logoInForce reads as no logo in
    // force.
    auto r = tx.Exec(ctx, "INSERT INTO logos (recorded_at) VALUES (?)", recorded_at);
    if (!r) return base::Fail(r.error());
    return base::Ok();
  });
}

base::Result<printout::Settings> Ledger::PrintSettings(const base::Context& ctx) const {
  // Reads straight through db(), outside any write transaction.
  return printSettings(ctx, db());
}

}  // namespace tesk::ledger
