/*
 * Runs every check of an emisor profile in a fixed order through a Collector, so all faults are
 * listed instead of only the first. CheckIssuer fills a fresh list with the mail check on and
 * passes it to Refuse. checkIssuer files the same problems under "issuer" in a build's list, with
 * the mail check off.
 */
#include "internal/cfe/profile.hpp"

#include <algorithm>
#include <string>

#include "internal/base/format.hpp"
#include "internal/base/text.hpp"
#include "internal/cfe/checks.hpp"
#include "internal/cfe/codes.hpp"
#include "internal/ruc/ruc.hpp"

namespace tesk::cfe {

namespace {

// Limits count characters (RuneCount), not bytes, so 30 accented letters still fit.
constexpr size_t kMaxTradeName = 30;
constexpr size_t kMaxVerificationURL = 100;
constexpr size_t kMaxWebsite = 60;

// With `mailed`, an address must also be one mail can carry (the system
// mails to or from it); one only printed, or a stored profile a sale is
// built with, need not.
void CheckEmail(const std::string& field, std::string_view address, Collector& add, bool mailed) {
  if (address.empty()) return;
  if (!IsEmail(address)) {
    add.Add(field, "%q is not an email address", address);
  } else if (mailed) {
    CheckMailable(field, address, add);
  }
}

void CheckEmails(std::string_view field, const std::vector<std::string>& list, Collector& add, bool mailed) {
  for (size_t i = 0; i < list.size(); ++i) {
    const std::string at = base::Format("%s[%d]", field, i);
    // A blank list entry is a problem of its own, because CheckEmail passes over an empty address:
    // an empty single field means unset, but an empty list entry does not.
    if (list[i].empty()) add.Add(at, "%q is not an email address", list[i]);
    CheckEmail(at, list[i], add, mailed);
  }
}

// The checks with field paths relative to the profile, in the order the
// problems are reported; `mailable` checks too that mail can carry the
// addresses the system mails.
void CheckProfile(const Issuer& p, Collector& add, bool mailable) {
  if (!ruc::Valid(p.ruc)) add.Add("ruc", "%q is not a valid RUC: %s", p.ruc, ruc::Fault(p.ruc));
  const TextField required[] = {
      {"name", p.name, 150},
      {"address", p.address, 70},
      {"city", p.city, 30},
      {"department", p.department, 30},
  };
  // The four required texts are judged together by checkText, in this order, ahead of trade_name.
  checkText(required, true, add);
  if (base::RuneCount(p.trade_name) > kMaxTradeName) {
    add.Add("trade_name", "is longer than %d characters", kMaxTradeName);
  }
  checkControl("trade_name", p.trade_name, add);
  // Zero stands for the main office.
  if (p.branch_code < 0 || p.branch_code > 9999) {
    add.Add("branch_code", "must be the 1 to 4 digit code DGI gave the branch, got %d", p.branch_code);
  }
  // Empty means unset; otherwise either the resolution pattern or a date parseDate accepts is
  // enough.
  if (!p.regime_entry.empty() && !matches(resolutionPattern(), p.regime_entry) &&
      !parseDate(p.regime_entry)) {
    add.Add("regime_entry", "%q is neither a date AAAA-MM-DD nor a resolution such as \"Res. 123/2026\"",
            p.regime_entry);
  }
  CheckEmails("alert_emails", p.alert_emails, add, mailable);
  CheckEmails("testing_mail_to", p.testing_mail_to, add, mailable);
  CheckEmail("mail_from", p.mail_from, add, mailable);
  CheckEmail("mail_reply_to", p.mail_reply_to, add, mailable);
  CheckEmail("exchange_mail", p.exchange_mail, add, mailable);

  const MonthlyMail& m = p.monthly_mail;
  // The count is checked apart from the addresses, so an eleventh entry that is also malformed
  // yields both problems, the count first.
  if (m.to.size() > static_cast<size_t>(maxMonthlyRecipients)) {
    add.Add("monthly_mail.to", "lists %d addresses; at most %d", m.to.size(), maxMonthlyRecipients);
  }
  CheckEmails("monthly_mail.to", m.to, add, mailable);
  // The match is exact and case-sensitive, so "PDFS" is refused; empty leaves the detail unset.
  if (!m.detail.empty() && m.detail != "pdfs" && m.detail != "summary" && m.detail != "spreadsheet") {
    add.Add("monthly_mail.detail", "%q is none of %s, %s or %s", m.detail, "summary", "spreadsheet", "pdfs");
  }
  if (!p.reports_since.empty() && !parseDate(p.reports_since)) {
    add.Add("reports_since", "%q is not a date AAAA-MM-DD", p.reports_since);
  }
  // Only ASCII space, tab and line feed count here, so a non-breaking space passes, unlike in
  // appearance.website below.
  if (p.verification_url.find_first_of(" \t\n") != std::string::npos ||
      base::RuneCount(p.verification_url) > kMaxVerificationURL) {
    add.Add("verification_url", "must be a web address without spaces, of at most 100 characters");
  }

  const Appearance& a = p.appearance;
  const TextField optional[] = {
      {"appearance.address", a.address, 70},
      {"appearance.phone", a.phone, 30},
  };
  // Printed lines, not CFE text: no line break or tab may go either.
  for (const TextField& f : optional) {
    // One field can give both problems: 31 characters with a control among them gives the length
    // problem, then the one-line problem.
    if (base::RuneCount(f.value) > f.max) add.Add(f.field, "is longer than %d characters", f.max);
    const auto runes = base::Runes(f.value);
    if (std::ranges::any_of(runes, [](char32_t r) { return base::IsControl(r); })) {
      add.Add(f.field, "must be one line, without control characters");
    }
  }
  // The shown address is only printed, so its mailability is never checked, whatever the caller
  // asks.
  CheckEmail("appearance.email", a.email, add, false);
  bool website_spaced = false;
  // Any Unicode space or control character counts here, so a non-breaking space is refused.
  for (char32_t r : base::Runes(a.website))
    website_spaced = website_spaced || base::IsSpace(r) || base::IsControl(r);
  if (website_spaced || base::RuneCount(a.website) > kMaxWebsite) {
    add.Add("appearance.website", "must be a web address without spaces, of at most 60 characters");
  }
  checkAdenda("appearance.adenda", a.adenda, MaxEmisorAdenda, MaxEmisorAdendaLines, add);
}

}  // namespace

base::Status CheckIssuer(const Issuer& profile) {
  std::vector<Problem> problems;
  Collector add(problems);
  CheckProfile(profile, add, true);
  return Refuse(problems);
}

// Problems are appended after whatever `add` already holds, each field prefixed "issuer." by
// Under.
void checkIssuer(const Issuer& profile, Collector& add) {
  Collector under = add.Under("issuer");
  CheckProfile(profile, under, false);
}

}  // namespace tesk::cfe
