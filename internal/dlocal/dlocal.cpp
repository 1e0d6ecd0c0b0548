/*
 * Builds the gateway's requests and reads its answers. New checks the base URL with safeToSend and
 * fixes the answer size limit. Charge, Payment and FindOrder each build a path and an optional
 * JSON body and pass it to call. call sends one request with the Authorization header and sorts
 * the outcome through answerError: transport failures and statuses of 500 or above become
 * ErrUnanswered, statuses from 400 to 499 become an APIError, and any other status hands back the
 * body. decodeAnswer then reads that body, and a body that is not the expected JSON also counts as
 * ErrUnanswered.
 */
#include "internal/dlocal/dlocal.hpp"

#include <chrono>

#include "internal/base/format.hpp"
#include "internal/base/json.hpp"
#include "internal/base/text.hpp"
#include "internal/dlocal/internal.hpp"

namespace tesk::dlocal {

namespace json = base::json;
namespace record = base::record;

// ---- answers ----

std::string APIError::Error() const {
  // For status 422, code 5009, message "Duplicated order id" and param "order_id", this gives
  // "dLocal Go 422: code 5009: Duplicated order id (order_id)".
  std::string text = base::Format("dLocal Go %d: code %d: %s", Status, Code, Message);
  if (!Param.empty()) text += base::Format(" (%s)", Param);
  return text;
}

namespace {

// The error body of a refusal.
struct errorBody {
  // Each member is optional in the body, so one that is missing or cannot be read stays 0 or "",
  // and the error text still has a code and a message.
  int64_t Code = 0;
  std::string Message;
  std::string Param;
};

template <class V, class R>
  requires record::RecordOf<R, errorBody>
void Fields(V& v, R& e) {
  v("code", e.Code, record::kOmit);
  v("message", e.Message, record::kOmit);
  v("param", e.Param, record::kOmit);
}

// True for "" and for any run of spaces, tabs and line breaks, because find_first_not_of then
// finds nothing.
bool blank(std::string_view s) {
  return s.find_first_not_of(" \t\r\n") == std::string_view::npos;
}

// A blank body leaves `out` as the caller built it, which gives an empty record. A body that does
// not parse, or whose members have the wrong types (an "id" of 7, or JSON cut off at the size
// limit), is ErrUnanswered, because the outcome cannot be read from it.
template <class R>
base::Status decode(std::string_view body, R& out) {
  if (blank(body)) return base::Ok();
  auto v = json::Parse(body);
  base::Status st = v ? record::Decode(*v, &out, {}) : base::Fail(v.error());
  if (!st) return base::Fail(base::Errorf("%w: the answer is not its JSON: %v", ErrUnanswered, st.error()));
  return base::Ok();
}

}  // namespace

// Statuses of 500 or above are sorted out before the body is looked at. Statuses below 400, 3xx
// included, are not errors, and the caller reads their body.
std::optional<base::Error> answerError(int status, std::string_view body) {
  if (status >= 500) return base::Errorf("%w: status %d", ErrUnanswered, status);
  if (status < 400) return std::nullopt;
  auto detail = std::make_shared<APIError>();
  detail->Status = status;
  // Only a JSON object is decoded, so an HTML refusal keeps Code 0 and an empty Message.
  if (auto v = json::Parse(body); v && v->is_object()) {
    errorBody e;
    // What reads before a malformed member stands, as it would in Go.
    (void)record::Decode(*v, &e, {});
    detail->Code = e.Code;
    detail->Message = e.Message;
    detail->Param = e.Param;
  }
  // The text is taken while `detail` is still held here, before it is moved into the error.
  std::string text = detail->Error();
  return base::Error::WithDetail(std::move(detail), std::move(text));
}

base::Status decodeAnswer(std::string_view body, dlocal::Payment& out) { return decode(body, out); }
base::Status decodeAnswer(std::string_view body, searchPage& out) { return decode(body, out); }

// Any error without an APIError detail, ErrUnanswered included, is not a card refusal. Code 5000
// counts only when its lowercased message contains "card", so "Invalid CARD number" counts and
// "Invalid request" does not.
bool CardRefusal(const base::Error& err) {
  const APIError* e = base::As<APIError>(err);
  if (!e) return false;
  if (e->Code == CodeCardNotFound || e->Code == CodeCardNotActive) return true;
  return e->Code == CodeInvalidRequest && base::ToLower(e->Message).find("card") != std::string::npos;
}

// ---- the client ----

namespace {

// The charge's body: amount as a bare JSON number with two decimals.
struct amount2 {
  // Encodes as a bare JSON number fixed at two decimals, so 999 goes out as 999.00 and 1218.78
  // stays 1218.78. RecordEmpty answering false keeps the amount from ever being omitted.
  base::Decimal value;
};
json::Value RecordEncode(const amount2& a) { return json::Value::Number(a.value.StringFixed(2)); }
bool RecordEmpty(const amount2&) { return false; }

struct chargeBody {
  amount2 Amount;
  std::string CardToken, Country, Currency, Description, NotificationURL, OrderID;
};

template <class V, class R>
  requires record::RecordOf<R, chargeBody>
void Fields(V& v, R& b) {
  // Every key is sent even when its value is empty, except notification_url, so a charge carries
  // six keys, or seven when a notification URL is given.
  v("amount", b.Amount, record::kAlways);
  v("card_token", b.CardToken, record::kAlways);
  v("country", b.Country, record::kAlways);
  v("currency", b.Currency, record::kAlways);
  v("description", b.Description, record::kAlways);
  v("notification_url", b.NotificationURL, record::kOmit);
  v("order_id", b.OrderID, record::kAlways);
}

// The host of an absolute URL's authority, without brackets or port.
std::string hostOf(std::string_view rest) {
  // The authority ends at the first "/", "?" or "#". Everything up to the last "@" is user info
  // and is dropped. For example, "user@host:9/x" gives "host".
  rest = rest.substr(0, rest.find_first_of("/?#"));
  if (auto at = rest.rfind('@'); at != std::string_view::npos) rest.remove_prefix(at + 1);
  // A bracketed IPv6 host is the text inside the brackets, so "[::1]:8080" gives "::1". Without a
  // closing bracket, everything after "[" is taken.
  if (!rest.empty() && rest.front() == '[') {
    const size_t close = rest.find(']');
    return std::string(rest.substr(1, close == std::string_view::npos ? std::string_view::npos : close - 1));
  }
  return std::string(rest.substr(0, rest.find(':')));
}

// Whether the keys may travel to `url`: over TLS, or in plain http to this
// machine's loopback only.
bool safeToSend(std::string_view url) {
  // A URL with no scheme, such as "pay.example.com", is refused. The scheme is compared in
  // lowercase, so "HTTPS" passes.
  const size_t sep = url.find("://");
  if (sep == std::string_view::npos) return false;
  const std::string scheme = base::ToLower(url.substr(0, sep));
  if (scheme == "https") return !hostOf(url.substr(sep + 3)).empty();
  if (scheme != "http") return false;
  const std::string host = base::ToLower(hostOf(url.substr(sep + 3)));
  return host == "127.0.0.1" || host == "::1" || host == "localhost";
}

// Go's url.PathEscape: everything but the unreserved characters and
// "$&+:=@" is percent-encoded.
std::string pathEscape(std::string_view s) {
  // Works byte by byte: each byte outside the kept set, every byte of a multi-byte UTF-8 character
  // included, becomes "%" and two uppercase hex digits. For example, "D/1 x?" gives
  // "D%2F1%20x%3F".
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
        std::string_view("-_.~$&+:=@").find(static_cast<char>(c)) != std::string_view::npos) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

// The date `day` (AAAA-MM-DD), or nothing when it is not one.
std::optional<std::chrono::sys_days> parseDay(std::string_view day) {
  // Only exactly ten characters with dashes at offsets 4 and 7 pass, so "2026-1-01" and
  // "2026-11-30T00:00" fail on length.
  if (day.size() != 10 || day[4] != '-' || day[7] != '-') return std::nullopt;
  int y = 0, m = 0, d = 0;
  for (size_t i = 0; i < day.size(); ++i) {
    if (i == 4 || i == 7) continue;
    if (day[i] < '0' || day[i] > '9') return std::nullopt;
    const int digit = day[i] - '0';
    if (i < 4) y = y * 10 + digit;
    else if (i < 7) m = m * 10 + digit;
    else d = d * 10 + digit;
  }
  const std::chrono::year_month_day ymd{std::chrono::year(y), std::chrono::month(static_cast<unsigned>(m)),
                                        std::chrono::day(static_cast<unsigned>(d))};
  // Digits that do not form a real date, such as 2026-02-30, are refused here.
  if (!ymd.ok()) return std::nullopt;
  return std::chrono::sys_days(ymd);
}

// Zero-pads every part, so the day after 2026-12-31 is written "2027-01-01".
std::string dayText(std::chrono::sys_days day) {
  const std::chrono::year_month_day ymd{day};
  return base::Format("%04d-%02d-%02d", static_cast<int>(ymd.year()), static_cast<unsigned>(ymd.month()),
                      static_cast<unsigned>(ymd.day()));
}

// Twenty payments per page, and at most fifty pages for each day of a search's range.
constexpr int64_t kPageSize = 20;
constexpr int64_t kMaxPages = 50;

}  // namespace

base::Result<Client> Client::New(std::string base_url, std::string api_key, std::string secret_key,
                                 std::optional<sys::HTTPOptions> http) {
  while (!base_url.empty() && base_url.back() == '/') base_url.pop_back();
  if (!safeToSend(base_url)) {
    return base::Fail(base::Errorf(
        "dlocal: the gateway's address %q is not https: its keys go only over TLS (plain http only to this "
        "machine's 127.0.0.1, ::1 or localhost)",
        base_url));
  }
  // Given options keep their time limits, but the size limit, cutting and sink are always
  // overridden. A body cut at kMaxAnswer then fails to parse and becomes ErrUnanswered.
  sys::HTTPOptions options = http.value_or(sys::HTTPOptions{.timeout = std::chrono::seconds(30)});
  options.max_body = kMaxAnswer;
  options.cut_at_max_body = true;
  options.sink = nullptr;
  // Keys "k" and "s" give "Bearer k:s". The keys live only in this header value and are never put
  // into error text.
  return Client(std::move(base_url), "Bearer " + api_key + ":" + secret_key, std::move(options));
}

base::Result<std::string> Client::call(const base::Context& ctx, std::string_view method, const std::string& path,
                                       const std::string* body) const {
  sys::HTTPRequest req;
  req.method = std::string(method);
  req.url = base_ + path;
  req.headers = {{"Authorization", auth_}};
  // Content-Type goes only with a body, so a GET carries no body and no Content-Type.
  if (body) {
    req.body = *body;
    req.headers.emplace_back("Content-Type", "application/json");
  }
  auto resp = sys::Do(ctx, req, options_);
  // A transport failure, such as a timeout, a cancelled context or a refused connection, leaves
  // the outcome unknown.
  if (!resp) return base::Fail(base::Errorf("%w: %v", ErrUnanswered, resp.error()));
  if (auto err = answerError(resp->status, resp->body)) return base::Fail(std::move(*err));
  return std::move(resp->body);
}

base::Result<dlocal::Payment> Client::Charge(const base::Context& ctx, const ChargeRequest& r) const {
  // Country and currency are always "UY" and "UYU", whatever the request holds.
  const chargeBody b{{r.Amount}, r.CardToken, "UY", "UYU", r.Description, r.NotificationURL, r.OrderID};
  const std::string body = json::Dump(record::Encode(b));
  auto answer = call(ctx, "POST", "/v1/payments", &body);
  if (!answer) return base::Fail(answer.error());
  dlocal::Payment p;
  if (auto st = decodeAnswer(*answer, p); !st) return base::Fail(st.error());
  return p;
}

base::Result<dlocal::Payment> Client::Payment(const base::Context& ctx, std::string_view payment_id) const {
  // The id is escaped so that a "/" or "?" in it stays inside this one path segment instead of
  // adding segments or starting a query.
  auto answer = call(ctx, "GET", "/v1/payments/" + pathEscape(payment_id), nullptr);
  if (!answer) return base::Fail(answer.error());
  dlocal::Payment p;
  if (auto st = decodeAnswer(*answer, p); !st) return base::Fail(st.error());
  return p;
}

base::Result<std::optional<dlocal::Payment>> Client::FindOrder(const base::Context& ctx, std::string_view order_id,
                                                               std::string_view from, std::string_view to) const {
  // Both days are checked, and their order too, before any request is sent.
  const auto first = parseDay(from);
  if (!first) return base::Fail(base::Errorf("dlocal: %q is not a day", from));
  const auto last = parseDay(to);
  if (!last) return base::Fail(base::Errorf("dlocal: %q is not a day", to));
  if (*last < *first) return base::Fail(base::Errorf("dlocal: the search ends on %s, before it starts on %s", to, from));
  // As many pages for each day of the range as one day's search reads.
  const int64_t max_pages = kMaxPages * ((*last - *first).count() + 1);
  // end_date is the day after `to`, so a search of 2026-11-30 sends end_date=2026-12-01.
  const std::string end = dayText(*last + std::chrono::days(1));
  for (int64_t page = 0;; ++page) {
    const std::string path = base::Format("/v1/payments?country=UY&end_date=%s&page=%d&size=%d&start_date=%s", end,
                                          page, kPageSize, from);
    auto answer = call(ctx, "GET", path, nullptr);
    if (!answer) return base::Fail(answer.error());
    searchPage found;
    if (auto st = decodeAnswer(*answer, found); !st) return base::Fail(st.error());
    for (dlocal::Payment& p : found.Data) {
      // The first payment with that order id ends the search, even when later pages hold more.
      if (p.OrderID == order_id) return std::optional<dlocal::Payment>(std::move(p));
    }
    // The search stops when the next page would reach TotalPages or the limit. With TotalPages 80
    // and one day, it reads pages 0 through 49. With TotalPages 0 or missing, it reads only page
    // 0.
    if (page + 1 >= found.TotalPages || page + 1 >= max_pages) return std::optional<dlocal::Payment>();
  }
}

}  // namespace tesk::dlocal
