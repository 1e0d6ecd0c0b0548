// Buyer deliveries: the mails that take an issued CFE to its buyer, with the
// printed PDF and, for most types, the signed XML. Deliver walks one
// ledger's due deliveries and mails each one, or, in a ledger of DGI's
// testing environment where no person asked for it, withholds it and mails
// copies to the profile's test addresses instead. The ledger records every
// attempt (retries, the give-up at the fourth failure and its alert). The
// texts are Spanish, followed by English for a sale in "en". One thread;
// each recording is its own ledger transaction.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.hpp"
#include "internal/base/error.hpp"
#include "internal/base/time.hpp"
#include "internal/cfe/records.hpp"
#include "internal/ledger/ledger.hpp"
#include "internal/notify/mail.hpp"
#include "internal/printout/printout.hpp"
#include "internal/sys/record_after_send.hpp"

namespace tesk::notify {

// DGI's public web site, named in the mails of every type but the e-Ticket
// and its notes (a build setting, TESK_DGI_SITE).
extern const std::string_view dgiSite;

struct DeliveryConfig {
  std::string From;  // the service's own sender (TESK_MAIL_FROM); only its address is used
  base::Duration RetryAfter{};  // the wait after a failed attempt
  std::string ConfigurationSet;  // named on every mail; empty for none
  // Where a record after a send that waits for another writer says so:
  // the ledger's file and the line's writer (the message is each mail's).
  // No mail goes while that file's disk has not the room its record needs
  // (sys::RoomToRecord).
  sys::RecordWait Wait;
};

struct FailedDelivery {
  std::string CFE;      // the CFE's name for people
  std::string Address;  // the delivery's address
  std::string Reason;   // the error's text
  bool GaveUp = false;  // this failure made the ledger give the delivery up
  // This failure counted an attempt against the mail (in a dry run, a real
  // run would count one): the mail's own.
  bool Counted = false;
  // The mail service took the request and did not confirm it: the mail
  // may have gone, and is not sent again before its retry time.
  bool MayHaveGone = false;

  bool operator==(const FailedDelivery&) const = default;
};

struct WithheldDelivery {
  std::string CFE;
  std::string Address;                 // the buyer's address withheld
  std::vector<std::string> InsteadTo;  // the profile's testing_mail_to; may be empty

  bool operator==(const WithheldDelivery&) const = default;
};

// A delivery that waits for DGI's verdict on its CFE before it is due.
struct WaitingDelivery {
  std::string CFE;
  std::string Address;

  bool operator==(const WaitingDelivery&) const = default;
};

// A delivery held for its retry time after its last try.
struct HeldMail {
  std::string CFE;
  std::string Address;
  base::Time Until;          // when it is due again
  bool MayHaveGone = false;  // that try may have gone; else it failed

  bool operator==(const HeldMail&) const = default;
};

struct Delivered {
  // Every mail the mailer took, in order (in a dry run, every mail that
  // would be handed to it); a mail it refused or never took is only in
  // Failed.
  std::vector<Mail> Mails;
  std::vector<FailedDelivery> Failed;
  std::vector<WithheldDelivery> Withheld;
  // The deliveries left for a later run because DGI has not yet given its
  // verdict on their CFE, in real and dry runs alike.
  std::vector<WaitingDelivery> Waiting;
  // The deliveries held for their retry time when the run began.
  std::vector<HeldMail> Held;
};

// Deliver stopped at a mail whose failure was not its own: the mail
// service's, the account's or the host's (the error carries the mailer's
// ServiceFailure), or the emisor's profile's (a CFE that cannot be printed
// for want of a profile field, printout::ErrFooterIncomplete; a sender or
// reply-to that is not an address). Nothing was counted against that mail;
// the mails after it stay due, and it does too, but for a mail that may
// have gone (no answer that reads as the service's), which is recorded as
// tried and waits its retry time.
inline constexpr base::Sentinel ErrDeliveriesStopped{"deliveries stopped"};

// Deliver went through its due mails, but the account held some for their
// recipients (SES's sandbox): each is recorded as tried, counting no
// attempt, and waits its retry time. The error carries the mailer's
// ServiceFailure of the first.
inline constexpr base::Sentinel ErrRecipientsHeld{"recipients held by the mail account"};

// Deliver could not mark a mail as leaving before handing it over (a full
// or read-only disk, a ledger another writer held too long), or the
// ledger's disk had not the room to record its answer: that mail and every
// one after it were not sent. The error names the mails that went before
// it in the run, and wraps the cause.
inline constexpr base::Sentinel ErrNotMarked{"a mail could not be marked as leaving"};

// Deliver handed a mail to the mailer and could not record its answer
// (anything but another writer's hold, which it waits out): the mail keeps
// its mark and waits its retry time, never sent again before it; no mail
// after it was sent. The error names every mail of the run that went or
// may have gone, and wraps the cause.
inline constexpr base::Sentinel ErrNotRecorded{"a mail's answer could not be recorded"};

// Mails ledger `l`'s deliveries due at `now`. In a dry run nothing is sent
// or recorded: `out` lists what would be withheld and the mails, test
// copies included, that would go. A mail's own failed attempts are not
// errors: they are recorded (the fourth gives the mail up) and listed in
// Failed (in a dry run, as a real run would record them). A failure that
// is not the mail's own ends the run with ErrDeliveriesStopped, "%s to %s
// was not sent, nor any mail after it: %s" (the CFE, the address, the
// cause; "may have gone, and no mail after it was sent" when it may have
// gone), the mail in hand listed in Failed (MayHaveGone set when it may
// have gone). Each mail is marked as leaving (Ledger::MarkDeliveryLeaving),
// committed, before it is handed to the mailer, and the mark is taken away
// when the mailer says it never left; every record of a mail handed to
// the mailer is written whatever stops the run after
// (sys::RecordAfterSend, saying on config.Wait that it waits, and, for a
// mail that did not go, that it did not); a mark or a record that fails
// ends the run (ErrNotMarked, ErrNotRecorded), and so does a ledger whose
// disk has not the room to record a mail's answer (ErrNotMarked). Mails
// the account held for their recipients are listed in Failed, and the run
// goes on and ends with ErrRecipientsHeld, "%s to %s was not sent: %s" (the first; "%d
// mails were held, the first: " before it for more). Other errors: "the
// sender %q is not an address: %w"; the ledger's errors reading the
// profile, the print settings, the environment, the due deliveries or
// those awaiting a verdict (unchanged); recording an attempt or
// withholding (ledger::ErrDeliveryNotWaiting for a delivery another run
// recorded). `out` holds what was done also beside an error.
base::Status Deliver(const base::Context& ctx, const ledger::Ledger& l, const Mailer& mailer,
                     const DeliveryConfig& config, base::Time now, bool dryRun, Delivered& out);

// "e-Ticket A-1": the type's Spanish name (" Cobranza" added for a
// collection), the series and the number.
std::string cfeName(const ledger::Issued& issued);

// The mail of `delivery`: printed with the ledger's `environment` (outside
// "production" everything is marked as a test), from the emisor's display
// name with the profile's mail_from or else `senderAddress`, to the
// delivery's address, tagged with the emisor's RUC (Deliver adds the
// environment). An error of the printout is the result.
base::Result<Mail> deliveryMail(const ledger::Delivery& delivery, const cfe::Issuer& profile,
                                const printout::Settings& settings, std::string_view environment,
                                std::string_view senderAddress, std::string_view configurationSet);

// The Spanish text of the mail of `issued` from the emisor `name`; `replies`
// says whether the mail invites replies.
std::string deliveryText(const ledger::Issued& issued, std::string_view name, std::string_view verificationURL,
                         bool replies);

// The buyer mail's texts in a second language.
struct buyerMail {
  std::string_view subject;           // "%s from %s": the CFE's name, the display name
  std::string_view testing;           // the test mark
  std::string_view testingInsteadOf;  // "... at %s ...": the buyer's address
  std::string_view sent;              // CFE name, legal name, date, currency, amount
  std::string_view months[12];        // the month names of the issue date
  std::string_view pesos;             // the currency shown for pesos
  std::string_view ticket;            // with the verification URL
  std::string_view factura;           // before and after DGI's site
  std::string_view facturaEnd;
  std::string_view replies;
  std::string_view noReplies;  // with the legal name

  // The test paragraph: `testing`, `testingInsteadOf` when `insteadOf` is
  // given, then a blank line.
  std::string testingParagraph(std::string_view insteadOf) const;
  // The text of the mail in this language.
  std::string text(const ledger::Issued& issued, std::string_view name, std::string_view verificationURL,
                   bool withReplies) const;
  // The issue date as "7 March 2026", or as stored when it does not read.
  std::string date(std::string_view issueDate) const;
};

// The second languages by CFE language code: only "en".
const std::map<std::string, buyerMail, std::less<>>& buyerMails();

}  // namespace tesk::notify
