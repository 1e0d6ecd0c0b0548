// The mail settings that the scheduled and mail commands share, read from
// the environment through the invocation's dependencies: the AWS access,
// the SES mailer, the SQS and S3 clients with their endpoint overrides
// (TESK_SES_ENDPOINT, TESK_SQS_ENDPOINT, TESK_S3_ENDPOINT, which point
// tests and local set-ups at fakes), the exchange postman of the sync; and
// the end of a run that found alerts, which asks for a person's attention.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "internal/base/error.hpp"
#include "internal/base/record.hpp"
#include "internal/cli/frame_records.hpp"
#include "internal/notify/aws.hpp"
#include "internal/notify/exchange_postman.hpp"
#include "internal/notify/ses.hpp"
#include "internal/notify/sqs.hpp"

namespace tesk::cli {

// AWS_REGION ("us-east-1" when unset or empty), AWS_ACCESS_KEY_ID and
// AWS_SECRET_ACCESS_KEY. Never fails: each caller decides whether empty
// keys are an error (mail_unconfigured).
notify::AWSAccess awsFromEnvironment(const Dependencies& deps);

// What a command that mails the operators needs: the sender and the
// reply-to address (TESK_MAIL_FROM, TESK_MAIL_REPLY_TO, trimmed), the
// operators' addresses (TESK_OPS_EMAILS split at every "," outside a quoted
// name, each trimmed, empty pieces dropped) and the AWS access. Each is an
// address as the sender is: bare, or a display name and the address in <>.
struct MailSettings {
  std::string from;
  std::string reply_to;  // empty for none
  std::vector<std::string> ops;
  notify::AWSAccess access;
};

// The mail settings of the environment; mail_unconfigured (exit 5) without
// a sender or an operator's address, or, unless `dry_run`, without both AWS
// keys, or naming the variable and its piece that is not an address mail
// can carry (settingAddress).
base::Result<MailSettings> mailSettings(const Dependencies& deps, bool dry_run);

// Whether the address setting `name` (TESK_MAIL_FROM, TESK_OPS_EMAILS …)
// holds, `text`, reads as the mail writer reads it (a quoted part before
// the @ does not) and is one mail can carry (cfe::MailAddress, the rule of
// every mailed address); else mail_unconfigured naming the variable, what
// is wrong and how to write it.
base::Status settingAddress(std::string_view name, std::string_view text);

// The hint of mail_unconfigured: the sender with an example, the operators'
// addresses when `ops`, and the AWS keys outside a dry run, which sends
// nothing.
std::string mailSettingsHint(bool dry_run, bool ops);

// The failure of a command whose mail SES did not take (`err`):
// mail_failed, its hint the fix of the mailer's ServiceFailure when `err`
// carries one, else `fallback`, followed by `then`. An interrupted run
// reads as interrupted (internal, InterruptedHint followed by `then`), a
// host without libcurl as noHTTPClient says.
base::Error mailFailed(const base::Error& err, std::string_view fallback, std::string_view then);

// The failure of a mailing run that ended without error but was stopped
// meanwhile (its context `ctx` ended): internal, the context's error, the
// hint InterruptedHint followed by `then` (what the run left on record), so
// that a stopped run never reads as done; nothing when `ctx` did not end.
std::optional<base::Error> stoppedRun(const base::Context& ctx, std::string_view then);

// The SES mailer of `access` at TESK_SES_ENDPOINT (unset or empty: the
// region's own endpoint), its failures' fixes naming the setting when it is
// set. Checks nothing.
notify::SES sesFromEnvironment(const Dependencies& deps, const notify::AWSAccess& access);

// The SQS client of the queue `queue_url`, its calls sent to
// TESK_SQS_ENDPOINT (unset or empty: the queue URL's own scheme and host).
notify::SQS sqsFromEnvironment(const Dependencies& deps, std::string queue_url, const notify::AWSAccess& access);

// The S3 client, with path-style addresses under TESK_S3_ENDPOINT (unset or
// empty: S3's own virtual-hosted addresses).
notify::S3 s3FromEnvironment(const Dependencies& deps, const notify::AWSAccess& access);

// The sync's postman for a ledger of DGI's `environment` ("testing" or
// "production"): an ExchangePostman over sesFromEnvironment, with
// TESK_SES_CONFIGURATION_SET (empty for none). None (null) when
// AWS_ACCESS_KEY_ID or AWS_SECRET_ACCESS_KEY is empty: the sync then mails
// no exchange document.
std::unique_ptr<relay::Postman> exchangePostman(const Dependencies& deps, const std::string& environment);

// One alert as a command's result lists it.
struct alertResult {
  std::string kind;
  std::string subject;
  std::string audience;
  std::string message;  // English, for operators
  std::string notice;   // Spanish, for the emisor's people
};

template <class V, class R>
  requires base::record::RecordOf<R, alertResult>
void Fields(V& v, R& r) {
  v("kind", r.kind, base::record::kAlways);
  v("subject", r.subject, base::record::kAlways);
  v("audience", r.audience, base::record::kAlways);
  v("message", r.message, base::record::kAlways);
  v("notice", r.notice, base::record::kAlways);
}

// An address of the profile that mail cannot carry, left out of a mail:
// one recorded before the address rule refused it.
struct leftOutResult {
  std::string address;
  std::string reason;  // why mail cannot carry it
};

template <class V, class R>
  requires base::record::RecordOf<R, leftOutResult>
void Fields(V& v, R& r) {
  v("address", r.address, base::record::kAlways);
  v("reason", r.reason, base::record::kAlways);
}

// The records of `left_out`.
std::vector<leftOutResult> describeLeftOut(const std::vector<notify::LeftOutAddress>& left_out);

// One line per address of `left_out`, of the profile's `field`: "left out
// %s: %s; correct %s with tesk profile set", control characters escaped.
std::string leftOutLines(const std::vector<leftOutResult>& left_out, std::string_view field);

// The failure that ends a run which found alerts: attention_needed (exit 4)
// "%d alerts, the first: %s", with a hint that points at data.alerts. None
// when there is no alert or `alerts_ok` (--alerts-ok) is set. The command
// returns it beside its result, so the alerts are printed as data.
std::optional<base::Error> attentionNeeded(const std::vector<alertResult>& alerts, bool alerts_ok);

}  // namespace tesk::cli
