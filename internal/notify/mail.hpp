// The one mail record of tesk and its raw MIME form. Whatever writes a mail
// (a CFE to its buyer, an alert, a notice, the monthly summary, an exchange
// document) fills a Mail and hands it to a Mailer; the SES client is the
// one Mailer and sends a mail with attachments as the message mimeMessage
// writes: multipart/mixed, quoted-printable text, base64 attachments in
// lines of 76 characters, CR LF line ends. Pure functions, safe on any
// thread.
#pragma once

#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/context.hpp"
#include "internal/base/error.hpp"
#include "internal/base/time.hpp"

namespace tesk::notify {

struct Attachment {
  std::string Name;         // the file name shown to the recipient
  std::string ContentType;  // a media type such as "application/xml"
  std::string Data;         // the bytes
};

struct Mail {
  std::string From;     // a bare address, or a display name and the address in <>
  std::string ReplyTo;  // empty for none
  std::vector<std::string> To;
  std::string Subject;  // any Unicode text
  std::string Text;     // plain text, line ends LF or CR LF
  std::vector<Attachment> Attachments;
  // Travel beside the message to the mail service, never inside it.
  std::string ConfigurationSet;  // empty for none
  std::map<std::string, std::string> Tags;
};

// Sends one mail. On success the mail service's id of the accepted mail;
// an error means nothing was sent.
class Mailer {
 public:
  virtual ~Mailer() = default;
  virtual base::Result<std::string> Send(const base::Context& ctx, const Mail& mail) const = 0;
};

// Carried by a Mailer's error when the failure is not the mail's own but
// the service's, the account's or the host's: the key, the host's clock, a
// paused or throttled account, a sender that is not a verified identity,
// the service in trouble or not answering, an answer that is not the
// service's, an interrupted run. A caller that counts failures per mail
// counts none for it. `Fix` says what to do; `Reach` what became of this
// mail and whether other mails would fail alike.
struct ServiceFailure : base::ErrorDetail {
  enum class Reached {
    // Every other mail would fail the same way now, so the caller stops;
    // this one did not go.
    kNotSent,
    // The request went out and no answer that reads as the service's came
    // back: this mail may have gone, so it must not go again at once. The
    // caller stops.
    kMayHaveGone,
    // The account's state refuses this mail's recipients (SES's sandbox
    // takes only verified addresses): the mail did not go and waits, and
    // other mails may still go.
    kRecipientHeld,
  };
  explicit ServiceFailure(std::string fix, Reached reach = Reached::kNotSent) : Fix(std::move(fix)), Reach(reach) {}
  std::string Fix;
  Reached Reach;
};

// The service failure `err` carries, or nullptr when the failure is the
// mail's own.
inline const ServiceFailure* serviceFailure(const base::Error& err) { return base::As<ServiceFailure>(err); }

// Whether `err` leaves its mail perhaps sent: the request went out and no
// answer that reads as the service's came back. Such a mail is held before
// it goes again, so that nobody gets it twice at once.
inline bool mayHaveGone(const base::Error& err) {
  const ServiceFailure* service = serviceFailure(err);
  return service != nullptr && service->Reach == ServiceFailure::Reached::kMayHaveGone;
}

// How the refusal of a mail for want of room to record it ends once a mail
// of the same run went or may have gone before it (sys::RoomToRecord),
// where "nothing was sent" would be untrue.
inline constexpr std::string_view kThisMailNotSent = "this mail was not sent";

// One parsed address: an optional display name and the address itself.
struct Address {
  std::string Name;
  std::string Addr;
};

// Parses one RFC 5322 address (display name optional); RFC 2047 encoded
// words in the display name are decoded (UTF-8, US-ASCII, ISO-8859-1).
// Its atoms are those of the address rule (cfe::IsAtext, cfe::DotAtomFault);
// a quoted part before the @ is refused, since mail would carry it bare.
// Errors read like "mail: no angle-addr".
base::Result<Address> parseAddress(std::string_view text);

// An address of a stored list (a profile's alert_emails, monthly_mail.to,
// testing_mail_to) that mail cannot carry, and why: one recorded before the
// address rule (cfe::MailAddress) refused it.
struct LeftOutAddress {
  std::string Address;
  std::string Reason;

  bool operator==(const LeftOutAddress&) const = default;
};

// The addresses of `stored` that mail can carry, in order; each of the
// others is appended to `*left_out`, so that it stops no mail to the rest.
std::vector<std::string> mailableAddresses(const std::vector<std::string>& stored,
                                           std::vector<LeftOutAddress>* left_out);

// `text` fit for a header: every control character (line breaks, tabs and
// the rest) and line or paragraph separator becomes a blank, a CR LF one
// blank. Stored and outside text (names, subjects) goes through it before
// it reaches a header or the mail service.
std::string headerText(std::string_view text);

// `name` without one final point, to end a sentence with it: "… con
// Empresa S.A.", not "… con Empresa S.A..".
std::string_view beforePoint(std::string_view name);

// The normal form of `a`: "<addr>", preceded by the quoted name (printable
// ASCII that does not hold "=?") or RFC 2047 words in UTF-8 (any other
// name; Q-encoded only where a phrase allows it) and a blank, the name
// made fit by headerText. The first word has at most `first_word`
// characters, the others 75.
std::string addressString(const Address& a, size_t first_word = 75);

// `mail` with the domain of every address in its ASCII form, as mail
// carries it (cfe::MailAddress); nullopt when every address is plain ASCII
// already. An address that cannot be carried fails: a sender's ("from %q:
// ..." or "reply-to %q: ...") as a ServiceFailure, since every mail from it
// would fail alike; a recipient's ("to %q: ...") as the mail's own.
base::Result<std::optional<Mail>> asciiAddresses(const Mail& mail);

// The raw message of `mail` sent at `sent`, dated in the host's local zone.
// Fails only on an address that does not parse: "from %q: %w", "to %q: %w"
// or "reply-to %q: %w".
base::Result<std::string> mimeMessage(base::Time sent, const Mail& mail);

// The MIME writers the message is made of, Go's forms: Q-encoded words of
// at most 75 characters (the first at most `first_word`) for a text holding
// a byte outside printable ASCII (tab excepted) or "=?", the text itself
// otherwise;
// quoted-printable with CR LF line ends; a media type with its parameters
// (RFC 2231 for non-ASCII). The message folds every header so that none
// of its lines passes 76 characters where a blank allows a fold: the
// subject at any blank, the others outside quoted strings first.
std::string qEncodeWord(std::string_view text, size_t first_word = 75);
std::string quotedPrintable(std::string_view text);
std::string formatMediaType(std::string_view type, std::string_view param, std::string_view value);

}  // namespace tesk::notify
