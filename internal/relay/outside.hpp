// The four ways the scheduled run reaches the world beside DGI's own
// reception and query services: a directory of electronic emisores (DGI's
// list), a courier to other emisores' exchange web services, a postman to
// their exchange mailboxes, and a source of the central bank's rates. The
// sync command binds each to its client; tests bind fakes. The adapters
// below fill three of them from the clients of packages dgi, exchange and
// bcu; the postman is the mail side's (notify::ExchangePostman).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.hpp"
#include "internal/base/error.hpp"
#include "internal/bcu/bcu.hpp"
#include "internal/dgi/client.hpp"
#include "internal/dgi/registry.hpp"
#include "internal/exchange/service.hpp"

namespace tesk::relay {

// DGI's list of electronic emisores.
class Directory {
 public:
  virtual ~Directory() = default;
  // The entry of `ruc`; nullopt and no error when it is not listed; an
  // error when the list could not be read.
  virtual base::Result<std::optional<dgi::Issuer>> LookupIssuer(const base::Context& ctx,
                                                                std::string_view ruc) const = 0;
};

// Other emisores' exchange web services.
class Courier {
 public:
  virtual ~Courier() = default;
  // Sends `document` to the service at `serviceURL` as `operation`; the
  // service's reply (judged by the caller), or an error when none was had.
  virtual base::Result<exchange::Reply> Send(const base::Context& ctx, std::string_view serviceURL,
                                             exchange::Operation operation, std::string_view document) const = 0;
};

// A sobre or an answer to be mailed to another electronic emisor.
struct AnswerMail {
  std::string From;        // the emisor's exchange mailbox (the profile's exchange_mail)
  std::string FromName;    // the emisor's name
  std::string IssuerRUC;   // the emisor's RUC
  std::string To;          // the other emisor's exchange mailbox
  std::string PartnerRUC;  // the other emisor's RUC
  std::string Kind;        // the outbox item's kind: "sobre", "envelope_ack" or "cfe_ack"
  std::string FileName;    // the attachment's name
  std::string XML;         // the document, byte for byte
};

// A mail the mail service did not take for a reason of the service's or
// of the account's (a refused key, a paused account, an unverified sender,
// throttling, no answer), not of the mail's: every other mail would fail
// alike now.
inline constexpr base::Sentinel ErrMailService{"the mail service failed"};

// A mail that never left: refused (for its own reason or the service's),
// or not handed over because the run was stopped. A postman's error
// without it leaves its mail as one that may have gone.
inline constexpr base::Sentinel ErrMailNotSent{"the mail did not go"};

// Other emisores' exchange mailboxes.
class Postman {
 public:
  virtual ~Postman() = default;
  // The mail service's message id, or an error when the mail was not taken;
  // the error is ErrMailService when the failure is the service's, and
  // ErrMailNotSent too when the mail surely did not go.
  virtual base::Result<std::string> MailAnswer(const base::Context& ctx, const AnswerMail& answer) const = 0;
};

// The central bank's closing rates.
class RateSource {
 public:
  virtual ~RateSource() = default;
  // The rates of `currencies` from `from` to `to` (AAAA-MM-DD), or an error.
  virtual base::Result<std::vector<bcu::Rate>> Rates(const base::Context& ctx,
                                                     const std::vector<std::string>& currencies,
                                                     std::string_view from, std::string_view to) const = 0;
};

// The directory through `client`, which must outlive it.
class ClientDirectory final : public Directory {
 public:
  explicit ClientDirectory(const dgi::Client& client) : client_(client) {}
  base::Result<std::optional<dgi::Issuer>> LookupIssuer(const base::Context& ctx,
                                                        std::string_view ruc) const override {
    return client_.LookupIssuer(ctx, ruc);
  }

 private:
  const dgi::Client& client_;
};

// The courier through `client`, which must outlive it.
class ClientCourier final : public Courier {
 public:
  explicit ClientCourier(const exchange::Client& client) : client_(client) {}
  base::Result<exchange::Reply> Send(const base::Context& ctx, std::string_view serviceURL,
                                     exchange::Operation operation, std::string_view document) const override {
    return client_.Send(ctx, serviceURL, operation, document);
  }

 private:
  const exchange::Client& client_;
};

// The rate source through the central bank's `client`, which must outlive it.
class BCURates final : public RateSource {
 public:
  explicit BCURates(const bcu::Client& client) : client_(client) {}
  base::Result<std::vector<bcu::Rate>> Rates(const base::Context& ctx, const std::vector<std::string>& currencies,
                                             std::string_view from, std::string_view to) const override {
    return client_.Rates(ctx, currencies, from, to);
  }

 private:
  const bcu::Client& client_;
};

}  // namespace tesk::relay
