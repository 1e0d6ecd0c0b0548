// The client of dLocal Go, the card gateway through which the service charges
// its clients each month: it charges a saved card token, looks a payment up
// by its id and searches the payments of a range of days for an order id,
// over the gateway's REST API. It tells apart the failures the billing run
// acts on: no usable answer (ErrUnanswered: the outcome of a charge is
// unknown), a refusal (APIError), and among refusals those that are the
// card's fault (CardRefusal). It never repeats a request and holds no state
// beyond its settings, so one Client may serve several threads. Its keys
// travel only in the Authorization header, only over TLS (or to this
// machine's loopback), and appear in no error text.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/context.hpp"
#include "internal/base/decimal.hpp"
#include "internal/base/error.hpp"
#include "internal/base/record.hpp"
#include "internal/sys/http.hpp"

namespace tesk::dlocal {

// The gateway gave no usable answer: the request may or may not have taken
// effect.
inline constexpr base::Sentinel ErrUnanswered{"dLocal Go did not answer"};

// The gateway's error codes.
inline constexpr int64_t CodeInvalidCredentials = 3001;
inline constexpr int64_t CodeUnauthorized = 3003;
inline constexpr int64_t CodeCardNotFound = 4001;    // the card's fault
inline constexpr int64_t CodeCardNotActive = 4002;   // the card's fault
inline constexpr int64_t CodeInvalidRequest = 5000;  // the card's fault when its message names the card
inline constexpr int64_t CodeInvalidParameter = 5001;
inline constexpr int64_t CodeDuplicateOrder = 5009;  // the order id is on record at the gateway already
inline constexpr int64_t CodeMethodUnavailable = 5010;
inline constexpr int64_t CodeAmountTooLow = 5016;
inline constexpr int64_t CodeTooManyRequests = 6000;

// The sandbox's published test card numbers that it declines, with the
// reason it gives.
inline constexpr std::array<std::pair<std::string_view, std::string_view>, 2> DeclinedCards = {{
    {"5555555555554444", "REJECTED_BY_BANK"},
    {"4000056655665556", "INSUFFICIENT_AMOUNT"},
}};

// The gateway refused the request (an answer with a status from 400 to 499):
// nothing was charged.
struct APIError : base::ErrorDetail {
  int64_t Status = 0;  // the HTTP status
  int64_t Code = 0;    // the gateway's error code; 0 when the answer gave none
  std::string Message;
  std::string Param;
  // "dLocal Go %d: code %d: %s", and " (<param>)" when there is a param.
  std::string Error() const;
};

// A charge of a saved card.
struct ChargeRequest {
  std::string CardToken;  // the token stored with the card
  base::Decimal Amount;   // pesos with VAT
  std::string OrderID;
  std::string Description;
  std::string NotificationURL;  // may be empty
};

// A payment as the gateway answers it.
struct Payment {
  std::string ID;
  base::Decimal Amount;
  std::string Currency;
  std::string Country;
  std::string Status;  // "PAID", "PENDING", "REJECTED", "CANCELLED", "EXPIRED", ...
  std::string StatusDetail;
  std::string RejectedReason;
  std::string OrderID;
  std::string CheckoutToken;
  std::string CreatedDate;
};

template <class V, class R>
  requires base::record::RecordOf<R, Payment>
void Fields(V& v, R& p) {
  using base::record::kOmit;
  v("id", p.ID, kOmit);
  v("amount", p.Amount, kOmit);
  v("currency", p.Currency, kOmit);
  v("country", p.Country, kOmit);
  v("status", p.Status, kOmit);
  v("status_detail", p.StatusDetail, kOmit);
  v("rejected_reason", p.RejectedReason, kOmit);
  v("order_id", p.OrderID, kOmit);
  v("merchant_checkout_token", p.CheckoutToken, kOmit);
  v("created_date", p.CreatedDate, kOmit);
}

class Client {
 public:
  // A client of the gateway at `base_url` (any trailing "/" dropped) with
  // its API and secret keys. `http` sets the time limits (default: 30 s for
  // the whole request and answer); answers are always read to at most 1 MiB.
  // The keys go only over TLS: a base URL whose scheme is not https is
  // refused unless it is plain http to a loopback host (127.0.0.1, ::1,
  // localhost).
  static base::Result<Client> New(std::string base_url, std::string api_key, std::string secret_key,
                                  std::optional<sys::HTTPOptions> http = std::nullopt);

  // Charges the card: POST /v1/payments.
  base::Result<dlocal::Payment> Charge(const base::Context& ctx, const ChargeRequest& req) const;
  // The payment with that id: GET /v1/payments/<id>. A blank answer is an
  // empty payment.
  base::Result<dlocal::Payment> Payment(const base::Context& ctx, std::string_view payment_id) const;
  // The payment filed from day `from` through day `to` (both AAAA-MM-DD)
  // whose order id is `order_id`, in one search of that range, reading at
  // most 50 pages of 20 for each day of it; none when no page holds it. A day
  // that is not a date: "dlocal: %q is not a day", and nothing is sent.
  base::Result<std::optional<dlocal::Payment>> FindOrder(const base::Context& ctx, std::string_view order_id,
                                                         std::string_view from, std::string_view to) const;

 private:
  Client(std::string base_url, std::string auth, sys::HTTPOptions options)
      : base_(std::move(base_url)), auth_(std::move(auth)), options_(std::move(options)) {}
  // One exchange: the answer's body for a 2xx (or other non-error) status,
  // else ErrUnanswered (no answer, a status of 500 or above) or an APIError.
  base::Result<std::string> call(const base::Context& ctx, std::string_view method, const std::string& path,
                                 const std::string* body) const;

  std::string base_;
  std::string auth_;  // the Authorization header's value
  sys::HTTPOptions options_;
};

// Whether `err` is the gateway's refusal because of the card: an APIError of
// code 4001 or 4002, or 5000 with a message that mentions the card in any
// case.
bool CardRefusal(const base::Error& err);

}  // namespace tesk::dlocal
