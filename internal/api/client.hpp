// The client side of the remote tesk API below its operations: the Client a
// command makes once and calls through, how one request is built and sent,
// how its answer is read (the JSON envelope, or the bytes of a raw
// download), and the two errors every remote command receives: an Error the
// API reported, and ErrUnreachable, which every failure to get a usable
// answer wraps; and the 40 operations the client tool calls, each one
// request (client_methods.cpp). cli picks the server and the token. A
// Client is not changed after it is made.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/api/contract.hpp"
#include "internal/api/emisor_records.hpp"
#include "internal/api/records.hpp"
#include "internal/api/rut.hpp"
#include "internal/base/context.hpp"
#include "internal/base/error.hpp"
#include "internal/base/json.hpp"
#include "internal/base/record.hpp"
#include "internal/base/time.hpp"
#include "internal/sys/http.hpp"

namespace tesk::api {

// Every failure to get a usable answer wraps this; its text comes first
// when nothing answered.
inline constexpr base::Sentinel ErrUnreachable{"the tesk API could not be reached"};
// An answer came, and the client cannot use it: not the API's JSON, or a
// record of another shape. Such a failure wraps ErrUnreachable too, and its
// text begins with this one's.
inline constexpr base::Sentinel ErrUnusable{"the tesk API answered with something unusable"};
// `why`, an answer the client cannot use, as such a failure: "<ErrUnusable>:
// <why's text>", wrapping ErrUnusable, ErrUnreachable and `why`.
base::Error Unusable(const base::Error& why);
// A base URL that is neither https:// nor a loopback address: the token
// would travel in the clear, so nothing is sent to it.
inline constexpr base::Sentinel ErrInsecureServer{"not an https:// address of the tesk API"};

// The most bytes of a JSON answer read for its envelope.
inline constexpr size_t kMaxAnswer = 64 << 20;
// The most bytes of a raw download's error answer read.
inline constexpr size_t kMaxErrorAnswer = 1 << 20;
// The most bytes `download` takes.
inline constexpr size_t kMaxDownload = 64 << 20;
// The API sets no time limit (a ledger's export may take long), but an
// answer that brings less than one byte a second on average over this
// window has stopped: the call ends as unreachable.
inline constexpr base::Duration kStallWindow = std::chrono::minutes(5);

// What a raw download claims to be, told by its first bytes.
enum class Content {
  kSignedXML,  // a signed CFE: "<" after an optional UTF-8 BOM and blanks
  kPDF,        // "%PDF-"
  kWorkbook,   // a ZIP container: "PK"
  kLedger,     // an SQLite database: "SQLite format 3" and a zero byte
  kLogo,       // a PNG image (its eight-byte signature) or a JPEG one (FF D8 FF)
};
// Whether `bytes` (the whole download, or at least its first 16 bytes)
// begins as `kind` does.
bool Looks(Content kind, std::string_view bytes);

// An answer in which the API reported a failure; it travels as the detail
// of a base::Error whose text is Message alone.
struct Error : base::ErrorDetail {
  int Status = 0;        // the HTTP status of the answer
  std::string Code;      // the API's failure code
  std::string Message;
  std::string Hint;      // may be empty
  std::optional<std::string> Data;  // the envelope's `data`, as JSON text, when it had one
};

// The error value carrying `e`.
base::Error MakeError(Error e);
// The API's Error that `err` is or wraps, or nullptr.
const Error* AsError(const base::Error& err);

// Nothing when `server` may carry a token: an https:// URL, or an http://
// one whose host is loopback (127.0.0.0/8, ::1, localhost). Otherwise an
// error wrapping ErrInsecureServer, "<server quoted> is not an https://
// address of the tesk API"; a URL that does not parse is refused too.
// Without libcurl, which reads the URL, an error wrapping
// sys::ErrNoHTTPClient.
base::Status CheckServer(std::string_view server);

// Query parameters: each key with its values; sent in ascending byte order
// of the keys.
using Query = std::map<std::string, std::vector<std::string>>;

// The URL-query form of `q` without "?": key=value pairs joined by "&",
// both escaped for a URL query (a blank is "+").
std::string EncodeQuery(const Query& q);
// `s` escaped as one URL path segment: letters, digits and "-_.~$&+:=@"
// stay, every other byte is "%" and two upper-case hex digits.
std::string EscapeSegment(std::string_view s);
// The media type the WHATWG MIME Sniffing Standard gives `bytes` ("image/png",
// "image/jpeg", "text/plain; charset=utf-8", "application/octet-stream"...).
std::string SniffContentType(std::string_view bytes);

// What a request carries: nothing, DGI's CAE file ("application/xml"), an
// image (its sniffed type) or a JSON value ("application/json").
struct Payload {
  enum class Kind { kNone, kXML, kImage, kJSON };
  Kind kind = Kind::kNone;
  std::string bytes;

  static Payload None() { return {}; }
  static Payload XML(std::string bytes) { return {Kind::kXML, std::move(bytes)}; }
  static Payload Image(std::string bytes) { return {Kind::kImage, std::move(bytes)}; }
  static Payload JSON(const base::json::Value& v) { return {Kind::kJSON, base::json::Dump(v)}; }
  template <base::record::Record R>
  static Payload Of(const R& r) {
    return JSON(base::record::Encode(r));
  }
  // The Content-Type the body goes with; empty for none.
  std::string ContentType() const;
};

// Where an answer's `data` goes: a callback given the value (none: nothing
// is decoded).
using Decode = std::function<base::Status(const base::json::Value& data)>;

// Decodes `data` onto `*out`, ignoring keys the record does not have.
template <base::record::Record R>
Decode Into(R* out) {
  return [out](const base::json::Value& v) { return base::record::Decode(v, out, {}); };
}
// Keeps `data` as parsed JSON.
inline Decode Into(base::json::Value* out) {
  return [out](const base::json::Value& v) {
    *out = v;
    return base::Ok();
  };
}

// The body of a raw download answered 200, handed over as it arrives. `open`
// (optional) is called once before the first byte, `write` with each piece
// in order; an error from either stops the download and is returned as it
// stands.
struct Stream {
  std::function<base::Status()> open;
  std::function<base::Status(std::string_view chunk)> write;
};

// What CollectLogin gives: the token of a confirmed login, or that the
// login is still pending (no token).
struct Collected {
  std::string token;
  bool pending = false;
};

// What Issue gives: the CFE and the DGI environment the API worked in.
struct Issued {
  ::tesk::api::CFE cfe;
  std::string environment;
};

// The error of an answer to `method` `path` that the operation cannot use:
// Unusable("the tesk API's answer to <method> <path> <what>").
base::Error unusableAnswer(std::string_view method, std::string_view path, std::string_view what);

// The path of the emisor `ruc` (escaped) followed by `rest`.
std::string emisorPath(std::string_view ruc, std::string_view rest = "");
// The path of one CFE: the emisor's, "/cfes/<type>/<SERIES>/<number>" (the
// series upper-cased and escaped), then `rest`.
std::string cfePath(std::string_view ruc, cfe::Type type, std::string_view series, int64_t number,
                    std::string_view rest = "");

// What callNaming gives: the environment the answer names (empty when it
// names none, or nothing was answered) and the call's outcome.
struct Named {
  std::string environment;
  base::Status status;
};

class Client {
 public:
  // A client of the API at `server` (no trailing "/") sending `token` (none
  // when empty), in no DGI environment. Its HTTP client has no time limit,
  // no retry and follows no redirect: a 3xx is read as any other answer, so
  // the token never reaches another address.
  Client(std::string server, std::string token);

  // A copy that sends `environment` ("testing", "production" or "" for
  // none) as Tesk-Environment.
  Client InEnvironment(std::string environment) const;
  // A copy whose calls end as stalled after `window` of less than a byte a
  // second (kStallWindow by default).
  Client StallingAfter(base::Duration window) const;
  const std::string& Server() const { return server_; }
  const std::string& Environment() const { return environment_; }

  // Sends one request and gives the answer with its body read as `options`
  // says (into the answer, or into its sink). The URL is the server, `path`
  // and the encoded query; the headers carry the payload's type, `accept`
  // when not empty, the token and the environment. A server CheckServer
  // refuses is that error (nothing is sent); a failure to get an answer
  // wraps ErrUnreachable ("%w: %v"), and an answer that stalled says the
  // API stopped answering. A loopback server is reached without any proxy,
  // so that the token never leaves the machine.
  base::Result<sys::HTTPResponse> send(const base::Context& ctx, std::string_view method, std::string_view path,
                                       const Query& query, const Payload& payload, std::string_view accept,
                                       const sys::HTTPOptions& options = {}) const;

  // A JSON operation: send with accept "application/json", then
  // decodeAnswer into `out`; the answer's Tesk-Environment comes back beside
  // any outcome but a failure to send. A `data` that does not fit `out` is
  // no usable answer: "%w: the tesk API's answer to <method> <path>: %w",
  // with ErrUnreachable.
  Named callNaming(const base::Context& ctx, std::string_view method, std::string_view path, const Query& query,
                   const Payload& payload, const Decode& out) const;
  // callNaming without the environment.
  base::Status call(const base::Context& ctx, std::string_view method, std::string_view path, const Query& query,
                    const Payload& payload, const Decode& out) const;

  // Reads an envelope from `answer` (whatever its status): the first JSON
  // value of the body. ok true decodes `data` (when present) with `out`; ok
  // false with `error` is an Error; anything else wraps ErrUnreachable.
  base::Status decodeAnswer(const sys::HTTPResponse& answer, const Decode& out) const;

  // A raw download: the body of an answer 200 goes to `body` as it arrives,
  // whatever it holds; any other answer is read (at most 1 MiB) for its
  // error object: an Error without Data, or "%w: %s answered %d".
  base::Status fetch(const base::Context& ctx, std::string_view method, std::string_view path, const Query& query,
                     const Payload& payload, const Stream& body) const;
  // fetch of `method` read whole, at most `limit` bytes (more is no usable
  // answer: an error wrapping ErrUnreachable and sys::ErrTooLarge).
  base::Result<std::string> fetchAll(const base::Context& ctx, std::string_view method, std::string_view path,
                                     const Payload& payload, size_t limit = kMaxDownload) const;
  // fetch by GET with no query and no body, read whole (at most kMaxDownload).
  base::Result<std::string> download(const base::Context& ctx, std::string_view path) const;

  // {"dry_run": ["true"]} for a dry run, else no query.
  static Query dryRunQuery(bool dry_run);

  // ---- operations ----
  // Each takes the command's context, makes one request and gives the
  // decoded record, the bytes or the error of the transport unchanged.
  // `dry_run` asks the API to roll the operation back. Path segments are
  // escaped; a series travels upper-cased.

  base::Result<LoginStart> StartLogin(const base::Context& ctx, const LoginStartRequest& request) const;
  // A login not yet confirmed (the API's `login_pending`) is pending, no error.
  base::Result<Collected> CollectLogin(const base::Context& ctx, const std::string& poll_secret) const;
  base::Result<::tesk::api::Me> Me(const base::Context& ctx) const;
  // Revokes the token the request carries.
  base::Status Logout(const base::Context& ctx) const;
  base::Result<std::vector<Token>> Tokens(const base::Context& ctx) const;
  base::Result<TokenCreated> CreateToken(const base::Context& ctx, const TokenRequest& request, bool dry_run) const;
  base::Status RevokeToken(const base::Context& ctx, int64_t id, bool dry_run) const;
  base::Result<std::vector<EmisorSummary>> Emisores(const base::Context& ctx) const;
  base::Result<::tesk::api::Emisor> Emisor(const base::Context& ctx, const std::string& ruc) const;
  base::Result<::tesk::api::Emisor> SetProfile(const base::Context& ctx, const std::string& ruc,
                                               const cfe::Issuer& profile, bool dry_run) const;
  // The logo's bytes (an answer that is not a PNG or JPEG image wraps
  // ErrUnreachable).
  base::Result<std::string> Logo(const base::Context& ctx, const std::string& ruc) const;
  // `image` goes with the type its bytes are sniffed as.
  base::Result<::tesk::api::Emisor> SetLogo(const base::Context& ctx, const std::string& ruc, std::string image,
                                            bool dry_run) const;
  base::Result<::tesk::api::Emisor> RemoveLogo(const base::Context& ctx, const std::string& ruc, bool dry_run) const;
  // The preview's PDF (an answer that is not one wraps ErrUnreachable).
  base::Result<std::string> Preview(const base::Context& ctx, const std::string& ruc,
                                    const PreviewRequest& request) const;
  // The preview's totals and lines (the same operation, asked for JSON).
  base::Result<::tesk::api::Preview> PreviewTotals(const base::Context& ctx, const std::string& ruc,
                                                   const PreviewRequest& request) const;
  base::Result<::tesk::api::RUT> RUT(const base::Context& ctx, const std::string& ruc, const std::string& other) const;
  // `words` and `receptor` go in the query only when not empty.
  base::Result<::tesk::api::Items> Items(const base::Context& ctx, const std::string& ruc, const std::string& words,
                                         const std::string& receptor) const;
  // DGI's CAE file, sent as it stands.
  base::Result<CAEImport> ImportCAE(const base::Context& ctx, const std::string& ruc, std::string cae_file,
                                    bool dry_run) const;
  base::Result<std::vector<Alert>> Alerts(const base::Context& ctx, const std::string& ruc) const;
  base::Result<::tesk::api::Certificate> Certificate(const base::Context& ctx, const std::string& ruc) const;
  base::Result<CertificateReplacement> ReplaceCertificate(const base::Context& ctx, const std::string& ruc,
                                                          std::string pkcs12, std::string password,
                                                          bool dry_run) const;
  base::Result<std::vector<Member>> Members(const base::Context& ctx, const std::string& ruc) const;
  base::Result<Member> Grant(const base::Context& ctx, const std::string& ruc, const std::string& email,
                             const GrantRequest& request, bool dry_run) const;
  base::Status Revoke(const base::Context& ctx, const std::string& ruc, const std::string& email, bool dry_run) const;
  // The CFE issued and the environment the answer names.
  base::Result<Issued> Issue(const base::Context& ctx, const std::string& ruc, const IssueRequest& request,
                             bool dry_run) const;
  // The CFE of a day (`date` sent also when empty).
  base::Result<std::vector<::tesk::api::CFE>> CFEsOn(const base::Context& ctx, const std::string& ruc,
                                                     const std::string& date) const;
  base::Result<std::vector<::tesk::api::CFE>> CFEsTo(const base::Context& ctx, const std::string& ruc,
                                                     const std::string& receptor, const std::string& from,
                                                     const std::string& to) const;
  // The whole answer, with the receptors the name matched.
  base::Result<CFEs> CFEsNamed(const base::Context& ctx, const std::string& ruc, const std::string& name,
                               const std::string& from, const std::string& to) const;
  // The one CFE of an idempotency key; any other count is "%w: %d CFE for
  // one key" with ErrUnreachable.
  base::Result<::tesk::api::CFE> CFEByKey(const base::Context& ctx, const std::string& ruc,
                                          const std::string& key) const;
  base::Result<::tesk::api::CFE> CFE(const base::Context& ctx, const std::string& ruc, cfe::Type type,
                                     const std::string& series, int64_t number) const;
  base::Result<::tesk::api::CFE> Mail(const base::Context& ctx, const std::string& ruc, cfe::Type type,
                                      const std::string& series, int64_t number, const std::string& to,
                                      bool dry_run) const;
  base::Result<ApplicationResult> Apply(const base::Context& ctx, const std::string& ruc, cfe::Type type,
                                        const std::string& series, int64_t number, const ApplicationRequest& request,
                                        bool dry_run) const;
  base::Result<ApplicationResult> ReverseApplication(const base::Context& ctx, const std::string& ruc, int64_t id,
                                                     bool dry_run) const;
  // The signed CFE's bytes (an answer that is not XML wraps ErrUnreachable).
  base::Result<std::string> SignedXML(const base::Context& ctx, const std::string& ruc, cfe::Type type,
                                      const std::string& series, int64_t number) const;
  // The ledger file, handed to `body` as it arrives; `body` is opened only
  // once the first bytes show an SQLite database (otherwise, or when the
  // answer ends before, an error wrapping ErrUnreachable).
  base::Status Export(const base::Context& ctx, const std::string& ruc, const Stream& body) const;
  // The CFE received on `date`, or (`unanswered`) those awaiting an answer.
  base::Result<std::vector<::tesk::api::Received>> ReceivedOn(const base::Context& ctx, const std::string& ruc,
                                                               const std::string& date, bool unanswered) const;
  base::Result<::tesk::api::Received> AnswerReceived(const base::Context& ctx, const std::string& ruc, int64_t id,
                                                     const AnswerRequest& request, bool dry_run) const;
  // The month's view and its mail report, as parsed JSON until their
  // records exist.
  base::Result<base::json::Value> Month(const base::Context& ctx, const std::string& ruc,
                                        const std::string& month) const;
  // The month's workbook's bytes (an answer that is not a ZIP container
  // wraps ErrUnreachable).
  base::Result<std::string> MonthSpreadsheet(const base::Context& ctx, const std::string& ruc,
                                             const std::string& month) const;
  // The month mail's report; one that names no recipient wraps
  // ErrUnreachable.
  base::Result<base::json::Value> MailMonth(const base::Context& ctx, const std::string& ruc,
                                            const std::string& month, bool dry_run) const;

 private:
  std::string server_;
  std::string token_;
  std::string environment_;
  base::Duration stall_window_ = kStallWindow;
};

// NewClient: Client(server, token).
inline Client NewClient(std::string server, std::string token) { return Client(std::move(server), std::move(token)); }

}  // namespace tesk::api
