// The SES client: tesk's one Mailer. It sends a mail through SES's API
// version 2 (the operation that sends one e-mail): simple content for a
// mail without attachments, else the raw message of mimeMessage; the
// request is compact JSON with sorted keys, signed with signV4. Holds no
// state that changes: calls may run at the same time.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "internal/notify/aws.hpp"
#include "internal/notify/mail.hpp"

namespace tesk::notify {

class SES final : public Mailer {
 public:
  // Sends under `access` to `endpoint` (scheme and host, optionally a port
  // and a path prefix); an empty endpoint is the region's public SES
  // endpoint over HTTPS.
  SES(AWSAccess access, std::string endpoint);

  // The message id SES gave the mail, from a 2xx answer that carries one.
  // Errors: "SES: %w" (no answer, the 30-second limit, cancellation), "SES
  // %d: %.300s" (any status but 2xx, with the answer cut to 300
  // characters), "SES answer: %w" (a 200 answer that is not SES's: not a
  // JSON object with a MessageId, or cut at 64 KiB; "SES %d: SES answer:
  // %s" for another 2xx), or the address error of mimeMessage ("from %q:
  // %w", "to %q: %w" and "reply-to %q: %w" for a simple mail too). Every
  // failure but a refusal of the mail itself (its recipient, its content)
  // and an address error carries a ServiceFailure: a refusal of the key,
  // the clock, the account or the sender, or SES's own trouble, did not
  // send the mail (AWS's common errors are placed by their type whatever
  // their status); a call that failed before the request went out did not
  // either; no answer, or an answer that is not SES's (a 2xx without a
  // usable MessageId, any other status naming no AWS error type), after the
  // request went out may have sent it; SES's sandbox refusing the
  // recipients (a "not verified" naming no identity of the sender's) holds
  // only this mail.
  base::Result<std::string> Send(const base::Context& ctx, const Mail& mail) const override;

  const std::string& endpoint() const { return endpoint_; }
  // The setting that gave the endpoint in place of the region's, as the
  // fixes of failures that may be the address's name it (with what it does
  // and that unset it is the region's); empty for the region's own address,
  // which the fixes then leave out, as it is not at fault.
  std::string endpoint_setting;
  // The clock a request is signed and dated with (tests set a fixed one).
  std::function<base::Time()> now = [] { return base::Time(std::chrono::system_clock::now()); };
  // The trust store (PEM) in place of the system's (tests' fakes over TLS).
  std::string ca_file;

 private:
  AWSAccess access_;
  std::string endpoint_;
};

SES NewSES(AWSAccess access, std::string endpoint);

// The reader of SES's 200 answer, which comes from outside: its MessageId.
// "SES answer: %w" when it is not a JSON object or the id is not a text,
// "SES answer: no MessageId" when the id is missing or empty.
base::Result<std::string> readSESAnswer(std::string_view body);

}  // namespace tesk::notify
