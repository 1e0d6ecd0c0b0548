// The texts of a failed monthly charge: the mail and the chat post that tell
// the emisor (Spanish, rioplatense voice) and the findings that tell the
// service's operators (a kind, an English message and a Spanish notice).
// Who receives what, and when, is the billing run's. Pure; safe on any
// thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "internal/base/decimal.hpp"
#include "internal/billing/billing.hpp"

namespace tesk::billing {

// What the texts of a failed charge need.
struct Failure {
  std::string RUC;
  std::string Name;      // the emisor's legal name; may be empty
  billing::Period Period;  // the month that was not paid
  int64_t Failed = 0;    // declined attempts of that month
  std::string RetryOn;   // the next attempt's day; empty when no more are made on their own
  std::string Brand;     // the card's brand as the gateway names it ("VI", "MC", ...)
  std::string Last4;     // the card's last four digits
  std::string Reason;    // the gateway's reason for the last decline; may be empty
  std::string CardURL;   // the portal page where the emisor changes its card
};

// A mail's subject and text.
struct Mail {
  std::string Subject;
  std::string Text;
};

// An operators' finding: its kind, an English message and a Spanish notice.
struct Finding {
  std::string Kind;
  std::string Message;
  std::string Notice;
};

// "Visa terminada en 4242": the brand's name (looked up in upper case; an
// unknown brand as given; "tarjeta" when empty), and " terminada en " with
// the last four digits when there are any.
std::string CardName(std::string_view brand, std::string_view last4);

// The amount with two decimals, "." between groups of three digits of the
// whole part and "," before the decimals: 1218.78 is "1.218,78".
std::string pesos(const base::Decimal& amount);

// The mail to the card's holder about a failed charge.
Mail EmisorMail(const Failure& failure);

// The one-line post in the emisor's chat about a failed charge, with a
// Markdown link to the card page.
std::string ChatPost(const Failure& failure);

// The finding of a declined month: "billing_charge_failed" while retries
// remain, "billing_retries_exhausted" when none is made on its own.
Finding OpsFailure(const Failure& failure);
// The finding of a paid month whose invoice could not be issued.
Finding OpsInvoiceFailed(std::string_view ruc, const Period& period, std::string_view problem);
// The finding of a charge whose outcome is not known.
Finding OpsUnsettled(std::string_view ruc, std::string_view order_id, std::string_view problem);
// The finding of a charge the gateway refused for a reason of the service's.
Finding OpsRefused(std::string_view ruc, std::string_view order_id, std::string_view problem);
// The finding of a month owed by an emisor without a card.
Finding OpsNoCard(std::string_view ruc, const Period& period);

}  // namespace tesk::billing
