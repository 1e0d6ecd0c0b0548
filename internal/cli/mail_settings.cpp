#include "internal/cli/mail_settings.hpp"

#include <utility>

#include "internal/base/format.hpp"
#include "internal/base/text.hpp"
#include "internal/cli/failure.hpp"

namespace tesk::cli {

notify::AWSAccess awsFromEnvironment(const Dependencies& deps) {
  notify::AWSAccess access;
  access.Region = deps.Env("AWS_REGION");
  if (access.Region.empty()) access.Region = "us-east-1";
  access.AccessKeyID = deps.Env("AWS_ACCESS_KEY_ID");
  access.SecretAccessKey = deps.Env("AWS_SECRET_ACCESS_KEY");
  return access;
}

base::Result<MailSettings> mailSettings(const Dependencies& deps, bool dry_run) {
  MailSettings settings{.from = std::string(base::TrimSpace(deps.Env("TESK_MAIL_FROM"))),
                        .reply_to = std::string(base::TrimSpace(deps.Env("TESK_MAIL_REPLY_TO"))),
                        .ops = {},
                        .access = awsFromEnvironment(deps)};
  const std::string ops = deps.Env("TESK_OPS_EMAILS");
  for (std::string_view a : base::Split(ops, ",")) {
    a = base::TrimSpace(a);
    if (!a.empty()) settings.ops.emplace_back(a);
  }
  const bool keys = !settings.access.AccessKeyID.empty() && !settings.access.SecretAccessKey.empty();
  if (settings.from.empty() || settings.ops.empty() || (!dry_run && !keys)) {
    return base::Fail(
        Fail("mail_unconfigured", "the mail settings are not in the environment", mailSettingsHint(dry_run, true)));
  }
  return settings;
}

std::string mailSettingsHint(bool dry_run, bool ops) {
  std::string hint = "set TESK_MAIL_FROM to an address, such as \"Orvalia <no-reply@orvalia.example>\"";
  if (ops) hint += base::Format("%s TESK_OPS_EMAILS to the operators' addresses", dry_run ? ", and" : ",");
  if (!dry_run) hint += ", and AWS_ACCESS_KEY_ID and AWS_SECRET_ACCESS_KEY";
  return hint;
}

notify::SES sesFromEnvironment(const Dependencies& deps, const notify::AWSAccess& access) {
  return notify::NewSES(access, deps.Env("TESK_SES_ENDPOINT"));
}

notify::SQS sqsFromEnvironment(const Dependencies& deps, std::string queue_url, const notify::AWSAccess& access) {
  return notify::NewSQS(std::move(queue_url), access, deps.Env("TESK_SQS_ENDPOINT"));
}

notify::S3 s3FromEnvironment(const Dependencies& deps, const notify::AWSAccess& access) {
  return notify::NewS3(access, deps.Env("TESK_S3_ENDPOINT"));
}

std::unique_ptr<relay::Postman> exchangePostman(const Dependencies& deps, const std::string& environment) {
  const notify::AWSAccess access = awsFromEnvironment(deps);
  if (access.AccessKeyID.empty() || access.SecretAccessKey.empty()) return nullptr;
  return std::make_unique<notify::ExchangePostman>(std::make_shared<notify::SES>(sesFromEnvironment(deps, access)),
                                                   deps.Env("TESK_SES_CONFIGURATION_SET"), environment);
}

std::optional<base::Error> attentionNeeded(const std::vector<alertResult>& alerts, bool alerts_ok) {
  if (alerts.empty() || alerts_ok) return std::nullopt;
  return Fail("attention_needed",
              base::Format("%s, the first: %s", base::Count(static_cast<int64_t>(alerts.size()), "alert", "alerts"),
                           alerts.front().message),
              "each alert in data.alerts says what to do; the next run clears what was fixed");
}

}  // namespace tesk::cli
