// The exchange postman: how the sync mails an exchange document (a sobre of
// CFE made out to another electronic emisor, or the ACKSobre or ACKCFE
// answering a sobre that emisor sent) to that emisor's mailbox. The
// document becomes a Spanish mail with the signed XML attached, tagged with
// the emisor's RUC and the ledger's DGI environment, by which the mail
// service's later bounce or complaint finds its ledger.
// It fills the sync's postman (relay::Postman); the sync holds one, or none
// when the mail service is not set up where it runs.
#pragma once

#include <memory>
#include <string>
#include <utility>

#include "internal/base/context.hpp"
#include "internal/base/error.hpp"
#include "internal/notify/mail.hpp"
#include "internal/relay/outside.hpp"

namespace tesk::notify {

// The postman over a Mailer.
class ExchangePostman final : public relay::Postman {
 public:
  ExchangePostman(std::shared_ptr<const notify::Mailer> mailer, std::string configuration_set,
                  std::string environment)
      : Mailer(std::move(mailer)),
        ConfigurationSet(std::move(configuration_set)),
        Environment(std::move(environment)) {}

  // Sends the mail of exchangeMail(answer) and returns the mailer's
  // outcome; a failure of the service or the account (a ServiceFailure)
  // also is relay::ErrMailService, its fix added to the text, and one that
  // leaves no doubt the mail did not go (any but a mail that may have gone)
  // is relay::ErrMailNotSent. Nothing is checked here.
  base::Result<std::string> MailAnswer(const base::Context& ctx, const relay::AnswerMail& answer) const override;
  // The mail of `answer`: from FromName <From> to To, the subject and text
  // of its kind (an unknown kind goes as an ACKSobre), the XML attached as
  // "application/xml" under its file name, no reply address, the
  // configuration set and the tags "ruc" and "environment".
  Mail exchangeMail(const relay::AnswerMail& answer) const;

  std::shared_ptr<const notify::Mailer> Mailer;  // the sender (the SES client)
  std::string ConfigurationSet;  // empty for none
  std::string Environment;       // the ledger's DGI environment: "testing" or "production"
};

}  // namespace tesk::notify
