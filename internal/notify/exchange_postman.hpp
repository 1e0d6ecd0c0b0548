// The exchange postman: how the sync mails an exchange document (a sobre of
// CFE made out to another electronic emisor, or the ACKSobre or ACKCFE
// answering a sobre that emisor sent) to that emisor's mailbox. The
// document becomes a Spanish mail with the signed XML attached, tagged with
// the emisor's RUC and the ledger's DGI environment, by which the mail
// service's later bounce or complaint finds its ledger.
//
// AnswerMail and Postman are the sync's side of the handover: the record
// the sync fills and the one operation it calls. The sync holds a Postman,
// or none when the mail service is not set up where it runs.
#pragma once

#include <memory>
#include <string>
#include <utility>

#include "internal/base/context.hpp"
#include "internal/base/error.hpp"
#include "internal/notify/mail.hpp"

namespace tesk::notify {

// An exchange document to mail to another electronic emisor.
struct AnswerMail {
  std::string From;        // the emisor's exchange mailbox
  std::string FromName;    // the emisor's legal name
  std::string IssuerRUC;   // the emisor's RUC
  std::string To;          // the receptor's mailbox
  std::string PartnerRUC;  // the receptor's RUC
  std::string Kind;        // "sobre", "envelope_ack" or "cfe_ack"
  std::string FileName;
  std::string XML;  // the signed document
};

// Mails exchange documents for the sync.
class Postman {
 public:
  virtual ~Postman() = default;
  // The mail service's message id of the mail, or an error when the mail
  // was not taken (the sync records its text as the attempt's failure).
  virtual base::Result<std::string> MailAnswer(const base::Context& ctx, const AnswerMail& answer) const = 0;
};

// The postman over a Mailer.
class ExchangePostman final : public Postman {
 public:
  ExchangePostman(std::shared_ptr<const notify::Mailer> mailer, std::string configuration_set,
                  std::string environment)
      : Mailer(std::move(mailer)),
        ConfigurationSet(std::move(configuration_set)),
        Environment(std::move(environment)) {}

  // Sends the mail of exchangeMail(answer) and returns the mailer's
  // outcome unchanged; nothing is checked here.
  base::Result<std::string> MailAnswer(const base::Context& ctx, const AnswerMail& answer) const override;
  // The mail of `answer`: from FromName <From> to To, the subject and text
  // of its kind (an unknown kind goes as an ACKSobre), the XML attached as
  // "application/xml" under its file name, no reply address, the
  // configuration set and the tags "ruc" and "environment".
  Mail exchangeMail(const AnswerMail& answer) const;

  std::shared_ptr<const notify::Mailer> Mailer;  // the sender (the SES client)
  std::string ConfigurationSet;  // empty for none
  std::string Environment;       // the ledger's DGI environment: "testing" or "production"
};

}  // namespace tesk::notify
