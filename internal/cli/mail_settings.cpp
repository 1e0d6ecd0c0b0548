/*
 * Reads the mail and AWS settings from the environment through the invocation's dependencies,
 * checks them, builds the AWS clients and turns mailing errors into command failures. mailSettings
 * gathers the sender, reply-to, operators and AWS access. It first refuses missing pieces, then
 * passes each address through settingAddress in order, stopping at the first bad one.
 * awsFromEnvironment is shared by mailSettings and exchangePostman, and exchangePostman builds its
 * mailer with sesFromEnvironment. The remaining helpers keep no state.
 */
#include "internal/cli/mail_settings.hpp"

#include <utility>

#include "internal/base/format.hpp"
#include "internal/base/text.hpp"
#include "internal/cfe/checks.hpp"
#include "internal/cli/failure.hpp"
#include "internal/cli/server_helpers.hpp"
#include "internal/sys/http.hpp"

namespace tesk::cli {

// An empty AWS_REGION falls back to "us-east-1". The keys are copied as they are, even when empty.
notify::AWSAccess awsFromEnvironment(const Dependencies& deps) {
  notify::AWSAccess access;
  access.Region = deps.Env("AWS_REGION");
  if (access.Region.empty()) access.Region = "us-east-1";
  access.AccessKeyID = deps.Env("AWS_ACCESS_KEY_ID");
  access.SecretAccessKey = deps.Env("AWS_SECRET_ACCESS_KEY");
  return access;
}

namespace {

// The pieces of `list` between its commas outside quoted strings (a display
// name may hold a comma), each trimmed, empty ones dropped.
std::vector<std::string> addressList(std::string_view list) {
  // quoted flips at each unescaped double quote, so a comma inside a quoted display name never
  // splits.
  std::vector<std::string> out;
  bool quoted = false;
  size_t start = 0;
  // The pass at i == list.size() acts as a closing comma, so the last piece is emitted. For `"A,
  // B" <p>, q` the pieces are `"A, B" <p>` and `q`.
  for (size_t i = 0; i <= list.size(); ++i) {
    if (i < list.size()) {
      // Inside quotes, a backslash skips the next character, so an escaped quote does not end the
      // quoted name.
      if (quoted && list[i] == '\\') {
        ++i;
        continue;
      }
      if (list[i] == '"') quoted = !quoted;
      if (list[i] != ',' || quoted) continue;
    }
    const std::string_view piece = base::TrimSpace(list.substr(start, i - start));
    // Pieces that are blank after trimming, as in "x,,y" or a trailing comma, are dropped.
    if (!piece.empty()) out.emplace_back(piece);
    start = i + 1;
  }
  return out;
}

}  // namespace

// Refuses missing settings before reading any address. Only then is each address checked, in
// order: sender, reply-to if set, then operators. The first bad one is returned.
base::Result<MailSettings> mailSettings(const Dependencies& deps, bool dry_run) {
  MailSettings settings{.from = std::string(base::TrimSpace(deps.Env("TESK_MAIL_FROM"))),
                        .reply_to = std::string(base::TrimSpace(deps.Env("TESK_MAIL_REPLY_TO"))),
                        .ops = addressList(deps.Env("TESK_OPS_EMAILS")),
                        .access = awsFromEnvironment(deps)};
  // Both keys must be non-empty; one without the other counts as no keys.
  const bool keys = !settings.access.AccessKeyID.empty() && !settings.access.SecretAccessKey.empty();
  // A dry run sends nothing, so it needs no keys; the sender and at least one operator address are
  // always needed.
  if (settings.from.empty() || settings.ops.empty() || (!dry_run && !keys)) {
    return base::Fail(
        Fail("mail_unconfigured", "the mail settings are not in the environment", mailSettingsHint(dry_run, true)));
  }
  // Each address is read as the mail writer reads it, the sender's and the
  // operators' alike.
  std::vector<std::pair<std::string_view, std::string>> addresses = {{"TESK_MAIL_FROM", settings.from}};
  if (!settings.reply_to.empty()) addresses.emplace_back("TESK_MAIL_REPLY_TO", settings.reply_to);
  for (const std::string& a : settings.ops) addresses.emplace_back("TESK_OPS_EMAILS", a);
  for (const auto& [name, text] : addresses) {
    if (auto st = settingAddress(name, text); !st) return base::Fail(st.error());
  }
  return settings;
}

// Parses the text as the mail writer would, then applies the mailable rule to the bare address.
base::Status settingAddress(std::string_view name, std::string_view text) {
  auto a = notify::parseAddress(text);
  if (!a) {
    return base::Fail(Fail("mail_unconfigured",
                           base::Format("%s holds %q, which is not an address: %s", name, text, a.error().message()),
                           base::Format("correct %s: an address is bare (no-reply@orvalia.example) or a display name "
                                        "and the address in <> (\"Orvalia <no-reply@orvalia.example>\"), nothing "
                                        "quoted before its @",
                                        name)));
  }
  if (auto mailable = cfe::MailAddress(a->Addr); !mailable) {
    return base::Fail(Fail("mail_unconfigured", base::Format("%s holds %s", name, mailable.error().message()),
                           base::Format("in %s, %s", name, cfe::kMailableHint)));
  }
  return base::Ok();
}

// The joining words depend on how many parts follow. With dry_run: "set …, and TESK_OPS_EMAILS to
// …". Otherwise: "set …, TESK_OPS_EMAILS to …, and AWS_ACCESS_KEY_ID and …", so the last part
// always takes "and".
std::string mailSettingsHint(bool dry_run, bool ops) {
  std::string hint = "set TESK_MAIL_FROM to an address, such as \"Orvalia <no-reply@orvalia.example>\"";
  if (ops) hint += base::Format("%s TESK_OPS_EMAILS to the operators' addresses", dry_run ? ", and" : ",");
  if (!dry_run) hint += ", and AWS_ACCESS_KEY_ID and AWS_SECRET_ACCESS_KEY";
  return hint;
}

// The checks run in order: an interruption first, then a missing HTTP client, and only then
// mail_failed. The hint comes from the service's fix when the error carries a ServiceFailure, else
// from fallback, with then appended either way.
base::Error mailFailed(const base::Error& err, std::string_view fallback, std::string_view then) {
  if (base::Is(err, base::ErrCanceled)) return Fail("internal", err.message(), InterruptedHint(err) + std::string(then));
  if (base::Is(err, sys::ErrNoHTTPClient)) return noHTTPClient(err);
  const notify::ServiceFailure* service = notify::serviceFailure(err);
  return Fail("mail_failed", err.message(), (service ? service->Fix : std::string(fallback)) + std::string(then));
}

std::optional<base::Error> stoppedRun(const base::Context& ctx, std::string_view then) {
  // An ok status from ctx.Err() means the context has not ended, so there is nothing to report.
  auto done = ctx.Err();
  if (done) return std::nullopt;
  return Fail("internal", done.error().message(), InterruptedHint(done.error()) + std::string(then));
}

notify::SES sesFromEnvironment(const Dependencies& deps, const notify::AWSAccess& access) {
  // The endpoint override goes to the client as read. The setting's name is attached only when it
  // is non-empty, so fixes never blame the region's own address.
  notify::SES ses = notify::NewSES(access, deps.Env("TESK_SES_ENDPOINT"));
  // Only an address set here may be at fault: the fixes name the setting
  // then, and never for the region's own address.
  if (!deps.Env("TESK_SES_ENDPOINT").empty()) ses.endpoint_setting = "TESK_SES_ENDPOINT";
  return ses;
}

notify::SQS sqsFromEnvironment(const Dependencies& deps, std::string queue_url, const notify::AWSAccess& access) {
  return notify::NewSQS(std::move(queue_url), access, deps.Env("TESK_SQS_ENDPOINT"));
}

notify::S3 s3FromEnvironment(const Dependencies& deps, const notify::AWSAccess& access) {
  return notify::NewS3(access, deps.Env("TESK_S3_ENDPOINT"));
}

// Without both keys there is no postman (null), and no SES client is built.
std::unique_ptr<relay::Postman> exchangePostman(const Dependencies& deps, const std::string& environment) {
  const notify::AWSAccess access = awsFromEnvironment(deps);
  if (access.AccessKeyID.empty() || access.SecretAccessKey.empty()) return nullptr;
  return std::make_unique<notify::ExchangePostman>(std::make_shared<notify::SES>(sesFromEnvironment(deps, access)),
                                                   deps.Env("TESK_SES_CONFIGURATION_SET"), environment);
}

std::vector<leftOutResult> describeLeftOut(const std::vector<notify::LeftOutAddress>& left_out) {
  std::vector<leftOutResult> out;
  for (const notify::LeftOutAddress& a : left_out) out.push_back({a.Address, a.Reason});
  return out;
}

// Controls in the address and reason are escaped, so each entry stays on one line.
std::string leftOutLines(const std::vector<leftOutResult>& left_out, std::string_view field) {
  std::string out;
  for (const leftOutResult& a : left_out) {
    out += base::Format("left out %s: %s; correct %s with tesk profile set\n", base::EscapeControls(a.address),
                        base::EscapeControls(a.reason), field);
  }
  return out;
}

// Returns nothing when there are no alerts or alerts_ok is set. Otherwise the message counts the
// alerts with the right plural and quotes the first one's message.
std::optional<base::Error> attentionNeeded(const std::vector<alertResult>& alerts, bool alerts_ok) {
  if (alerts.empty() || alerts_ok) return std::nullopt;
  return Fail("attention_needed",
              base::Format("%s, the first: %s", base::Count(static_cast<int64_t>(alerts.size()), "alert", "alerts"),
                           alerts.front().message),
              "each alert in data.alerts says what to do; the next run clears what was fixed");
}

}  // namespace tesk::cli
