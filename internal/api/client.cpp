#include "internal/api/client.hpp"

#include <arpa/inet.h>
#include <curl/curl.h>

#include <memory>

#include "internal/base/format.hpp"
#include "internal/base/text.hpp"

namespace tesk::api {
namespace {

constexpr char kHex[] = "0123456789ABCDEF";

// The characters RFC 3986 leaves unreserved; everything else is escaped, except what each escaper
// below keeps.
bool Unreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
         c == '.' || c == '~';
}

// Writes the high nibble, then the low one, in uppercase: '/' (0x2F) becomes "%2F".
void AppendEscaped(std::string& out, unsigned char c) {
  out += '%';
  out += kHex[c >> 4];
  out += kHex[c & 15];
}

// Form encoding turns a space into '+', so a literal '+' has to be escaped: "a b+c" becomes
// "a+b%2Bc".
std::string EscapeQueryPart(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (unsigned char c : s) {
    if (Unreserved(c)) {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      AppendEscaped(out, c);
    }
  }
  return out;
}

struct CurlURLFree {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};

// A part of the parsed URL, or "" when it has none.
std::string URLPart(CURLU* u, CURLUPart part) {
  // curl allocates the text it returns, so it is copied and then released with curl_free.
  char* value = nullptr;
  if (curl_url_get(u, part, &value, 0) != CURLUE_OK || value == nullptr) return "";
  std::string out(value);
  curl_free(value);
  return out;
}

bool LoopbackHost(std::string host) {
  host = base::ToLower(host);
  if (host == "localhost" || host == "[::1]") return true;
  in_addr v4{};
  if (inet_pton(AF_INET, host.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  return false;
}

// Whether `server` is a URL whose host is a loopback address.
bool LoopbackServer(const std::string& server) {
  std::unique_ptr<CURLU, CurlURLFree> u(curl_url());
  // A server that cannot be parsed counts as not being on loopback.
  if (!u || curl_url_set(u.get(), CURLUPART_URL, server.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) {
    return false;
  }
  return LoopbackHost(URLPart(u.get(), CURLUPART_HOST));
}

// The envelope's `error` object, or nothing; false when it is not an
// object of texts.
bool ReadErrorObject(const base::json::Value& v, Error& out, bool& present) {
  // present stays false for a null error, absent or null keys leave out's fields as they were, and
  // one non-string field refuses the whole object.
  present = false;
  if (v.is_null()) return true;
  if (!v.is_object()) return false;
  for (auto [key, field] : {std::pair{"code", &out.Code}, {"message", &out.Message}, {"hint", &out.Hint}}) {
    const base::json::Value* f = v.Find(key);
    if (f == nullptr || f->is_null()) continue;
    if (!f->is_string()) return false;
    *field = f->text();
  }
  present = true;
  return true;
}

}  // namespace

base::Error MakeError(Error e) {
  // The message is copied first because e is moved into the error's detail.
  std::string message = e.Message;
  return base::Error::WithDetail(std::make_shared<const Error>(std::move(e)), std::move(message));
}

const Error* AsError(const base::Error& err) { return base::As<Error>(err); }

base::Status CheckServer(std::string_view server) {
  auto refuse = [&] {
    const base::Error named(ErrInsecureServer);
    return base::Fail(base::Error::Wrapping(base::Format("%q is not an https:// address of the tesk API", server),
                                            {&named}));
  };
  // A failure to start the HTTP client is returned as it is, not as an insecure server.
  if (auto st = sys::StartHTTPClient(); !st) return st;
  std::unique_ptr<CURLU, CurlURLFree> u(curl_url());
  if (!u) return refuse();
  const std::string text(server);
  // CURLU_NON_SUPPORT_SCHEME lets any scheme parse, so it is judged by the checks below; a parse
  // failure, an empty host, or a scheme other than https (or http to loopback) all give
  // ErrInsecureServer.
  if (curl_url_set(u.get(), CURLUPART_URL, text.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) return refuse();
  const std::string scheme = base::ToLower(URLPart(u.get(), CURLUPART_SCHEME));
  const std::string host = URLPart(u.get(), CURLUPART_HOST);
  if (host.empty()) return refuse();
  if (scheme == "https") return base::Ok();
  if (scheme == "http" && LoopbackHost(host)) return base::Ok();
  return refuse();
}

// Each value repeats its key, and a key with no values adds nothing: {"a": ["1", "2"]} becomes
// "a=1&a=2".
std::string EncodeQuery(const Query& q) {
  std::string out;
  for (const auto& [key, values] : q) {
    const std::string k = EscapeQueryPart(key);
    for (const auto& v : values) {
      if (!out.empty()) out += '&';
      out += k;
      out += '=';
      out += EscapeQueryPart(v);
    }
  }
  return out;
}

// Sub-delimiters stay as they are, but '/' is escaped, so a value cannot add path segments; a
// space becomes "%20", not '+'. For example, "a/b c" becomes "a%2Fb%20c".
std::string EscapeSegment(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (unsigned char c : s) {
    if (Unreserved(c) || c == '$' || c == '&' || c == '+' || c == ':' || c == '=' || c == '@') {
      out += static_cast<char>(c);
    } else {
      AppendEscaped(out, c);
    }
  }
  return out;
}

std::string SniffContentType(std::string_view bytes) {
  // Only the first 512 bytes are looked at. Signatures are tried in order, and a head that matches
  // none is text unless it holds a control byte other than tab, LF, FF, CR or ESC.
  const std::string_view head = bytes.substr(0, 512);
  auto starts = [&](std::string_view sig) { return base::HasPrefix(head, sig); };
  using namespace std::string_view_literals;
  if (starts("<?xml"sv)) return "text/xml; charset=utf-8";
  if (starts("%PDF-"sv)) return "application/pdf";
  if (starts("%!PS-Adobe-"sv)) return "application/postscript";
  if (starts("\xFE\xFF"sv)) return "text/plain; charset=utf-16be";
  if (starts("\xFF\xFE"sv)) return "text/plain; charset=utf-16le";
  if (starts("\xEF\xBB\xBF"sv)) return "text/plain; charset=utf-8";
  if (starts("\x00\x00\x01\x00"sv) || starts("\x00\x00\x02\x00"sv)) return "image/x-icon";
  if (starts("BM"sv)) return "image/bmp";
  if (starts("GIF87a"sv) || starts("GIF89a"sv)) return "image/gif";
  // The WEBP check needs at least 14 bytes: "RIFF", four length bytes, then "WEBPVP".
  if (head.size() >= 14 && starts("RIFF"sv) && head.substr(8, 6) == "WEBPVP"sv) return "image/webp";
  if (starts("\x89PNG\r\n\x1A\n"sv)) return "image/png";
  if (starts("\xFF\xD8\xFF"sv)) return "image/jpeg";
  if (starts("PK\x03\x04"sv)) return "application/zip";
  if (starts("\x1F\x8B\x08"sv)) return "application/x-gzip";
  for (unsigned char c : head) {
    if (c <= 0x08 || c == 0x0B || (c >= 0x0E && c <= 0x1A) || (c >= 0x1C && c <= 0x1F)) {
      return "application/octet-stream";
    }
  }
  return "text/plain; charset=utf-8";
}

std::string Payload::ContentType() const {
  switch (kind) {
    case Kind::kNone:
      return "";
    case Kind::kXML:
      return "application/xml";
    case Kind::kImage:
      // An image payload has no type of its own, so it is sniffed from its bytes; kNone gives "",
      // which send still writes as an empty header.
      return SniffContentType(bytes);
    case Kind::kJSON:
      return "application/json";
  }
  return "";
}

Client::Client(std::string server, std::string token) : server_(std::move(server)), token_(std::move(token)) {}

Client Client::InEnvironment(std::string environment) const {
  Client c = *this;
  c.environment_ = std::move(environment);
  return c;
}

Client Client::StallingAfter(base::Duration window) const {
  Client c = *this;
  c.stall_window_ = window;
  return c;
}

// Checks only the leading bytes. XML may start with a UTF-8 BOM and blanks before its '<'. The
// ledger prefix is built with its length so that its trailing NUL is compared too.
bool Looks(Content kind, std::string_view bytes) {
  switch (kind) {
    case Content::kSignedXML: {
      if (bytes.starts_with("\xEF\xBB\xBF")) bytes.remove_prefix(3);
      const size_t first = bytes.find_first_not_of(" \t\r\n");
      return first != std::string_view::npos && bytes[first] == '<';
    }
    case Content::kPDF:
      return bytes.starts_with("%PDF-");
    case Content::kWorkbook:
      return bytes.starts_with("PK");
    case Content::kLedger:
      return bytes.starts_with(std::string_view("SQLite format 3\0", 16));
    case Content::kLogo:
      return bytes.starts_with("\x89PNG\r\n\x1A\n") || bytes.starts_with("\xFF\xD8\xFF");
  }
  return false;
}

base::Error Unusable(const base::Error& why) {
  // The wrapped error matches ErrUnusable, ErrUnreachable and the cause under base::Is.
  const base::Error unusable(ErrUnusable);
  const base::Error unreachable(ErrUnreachable);
  return base::Error::Wrapping(base::Format("%s: %s", ErrUnusable.text(), why.message()),
                               {&unusable, &unreachable, &why});
}

base::Error unusableAnswer(std::string_view method, std::string_view path, std::string_view what) {
  return Unusable(base::Errorf("the tesk API's answer to %s %s %s", method, path, what));
}

Query Client::dryRunQuery(bool dry_run) {
  if (!dry_run) return {};
  return {{"dry_run", {"true"}}};
}

base::Result<sys::HTTPResponse> Client::send(const base::Context& ctx, std::string_view method,
                                             std::string_view path, const Query& query, const Payload& payload,
                                             std::string_view accept, const sys::HTTPOptions& options) const {
  // The server is checked again on every request, so a Client made with an unfit server fails here
  // before any network use.
  if (auto st = CheckServer(server_); !st) return base::Fail(st.error());
  sys::HTTPRequest req;
  req.method = std::string(method);
  // The path is appended as given; callers escape each segment with EscapeSegment.
  req.url = server_ + std::string(path);
  if (!query.empty()) req.url += "?" + EncodeQuery(query);
  req.body = payload.bytes;
  const std::string type = payload.ContentType();
  // libcurl would otherwise add a type of its own to a request with a body
  // and "Accept: */*" to every request; an empty value leaves them out.
  req.headers.emplace_back("Content-Type", type);
  req.headers.emplace_back("Accept", std::string(accept));
  if (!token_.empty()) req.headers.emplace_back("Authorization", "Bearer " + token_);
  if (!environment_.empty()) req.headers.emplace_back("Tesk-Environment", environment_);
  sys::HTTPOptions guarded = options;
  // The Client's stall window replaces whatever the caller's options held.
  guarded.stall_window = stall_window_;
  // The token must not travel to a proxy from a server on this machine.
  guarded.direct = LoopbackServer(server_);
  auto answer = sys::Do(ctx, req, guarded);
  if (!answer) {
    if (base::Is(answer.error(), sys::ErrStalled)) {
      return base::Fail(base::Errorf("%w: the tesk API stopped answering: %w", ErrUnreachable, answer.error()));
    }
    // Every transport failure is wrapped as ErrUnreachable, and a stall gets words of its own.
    return base::Fail(base::Errorf("%w: %w", ErrUnreachable, answer.error()));
  }
  return answer;
}

Named Client::callNaming(const base::Context& ctx, std::string_view method, std::string_view path,
                         const Query& query, const Payload& payload, const Decode& out) const {
  sys::HTTPOptions options;
  // A body longer than kMaxAnswer is cut rather than failing the request, and decodeAnswer reads
  // only that much.
  options.max_body = kMaxAnswer;
  options.cut_at_max_body = true;
  auto answer = send(ctx, method, path, query, payload, "application/json", options);
  if (!answer) return {"", base::Fail(answer.error())};
  Decode fitted;
  if (out) {
    // A data of another shape than the operation's record is no usable answer.
    fitted = [&](const base::json::Value& data) -> base::Status {
      if (auto st = out(data); !st) {
        return base::Fail(Unusable(base::Errorf("the tesk API's answer to %s %s: %w", method, path, st.error())));
      }
      return base::Ok();
    };
  }
  // The server's Tesk-Environment header comes back with the status, whether or not the call
  // succeeded.
  return {answer->Header("Tesk-Environment"), decodeAnswer(*answer, fitted)};
}

base::Status Client::call(const base::Context& ctx, std::string_view method, std::string_view path,
                          const Query& query, const Payload& payload, const Decode& out) const {
  return callNaming(ctx, method, path, query, payload, out).status;
}

base::Status Client::decodeAnswer(const sys::HTTPResponse& answer, const Decode& out) const {
  auto not_json = [&] {
    return base::Fail(
        Unusable(base::Errorf("%s answered %d with something that is not the API's JSON", server_, answer.status)));
  };
  // ParseFirst reads the first JSON value. The envelope may be an object or null; a null envelope
  // has no ok and no error, so it ends at the last return.
  auto envelope = base::json::ParseFirst(std::string_view(answer.body).substr(0, kMaxAnswer));
  if (!envelope) return not_json();
  if (!envelope->is_object() && !envelope->is_null()) return not_json();
  bool ok = false;
  const base::json::Value* data = nullptr;
  Error failure;
  bool has_error = false;
  if (envelope->is_object()) {
    if (const auto* v = envelope->Find("ok"); v != nullptr && !v->is_null()) {
      if (!v->is_bool()) return not_json();
      ok = v->bool_value();
    }
    data = envelope->Find("data");
    if (const auto* v = envelope->Find("error"); v != nullptr && !ReadErrorObject(*v, failure, has_error)) {
      return not_json();
    }
  }
  // An absent or null ok counts as false. With ok true the error object is ignored, and a missing
  // data or Decode still succeeds.
  if (ok) {
    if (out && data != nullptr) return out(*data);
    return base::Ok();
  }
  if (has_error) {
    failure.Status = answer.status;
    // On failure the HTTP status and any data are added to the server's error.
    if (data != nullptr) failure.Data = base::json::Dump(*data);
    return base::Fail(MakeError(std::move(failure)));
  }
  return base::Fail(Unusable(base::Errorf("answer %d without an error", answer.status)));
}

base::Status Client::fetch(const base::Context& ctx, std::string_view method, std::string_view path,
                           const Query& query, const Payload& payload, const Stream& body) const {
  bool whole = false;  // answered 200: the body is the caller's
  std::string error_body;
  std::optional<base::Error> stopped;  // the caller's own failure
  sys::HTTPOptions options;
  // The returned value is the body cap. A non-200 error body is capped at kMaxErrorAnswer and
  // collected here; a 200 opens the caller's stream and is uncapped. If opening fails, stopped is
  // set and 0 is returned.
  options.head = [&](int status, const sys::Headers&) -> size_t {
    if (status != 200) return kMaxErrorAnswer;
    whole = true;
    if (body.open) {
      if (auto st = body.open(); !st) {
        stopped = st.error();
        return 0;
      }
    }
    return sys::NoBodyCap;
  };
  options.sink = [&](std::string_view chunk) {
    if (!whole) {
      error_body.append(chunk);
      return true;
    }
    if (auto st = body.write(chunk); !st) {
      stopped = st.error();
      return false;
    }
    return true;
  };
  // An empty Accept leaves the header out, since any type may come back.
  auto answer = send(ctx, method, path, query, payload, "", options);
  // The caller's own failure is reported ahead of the transport error that aborting the body
  // causes.
  if (stopped) return base::Fail(*stopped);
  if (!answer) return base::Fail(answer.error());
  if (answer->status == 200) return base::Ok();
  auto object = base::json::ParseFirst(error_body);
  if (object && object->is_object()) {
    Error failure;
    bool has_error = false;
    if (const auto* v = object->Find("error"); v != nullptr && ReadErrorObject(*v, failure, has_error) && has_error) {
      failure.Status = answer->status;
      return base::Fail(MakeError(std::move(failure)));
    }
  }
  return base::Fail(Unusable(base::Errorf("%s answered %d", server_, answer->status)));
}

base::Result<std::string> Client::fetchAll(const base::Context& ctx, std::string_view method, std::string_view path,
                                           const Payload& payload, size_t limit) const {
  std::string out;
  Stream into;
  into.write = [&](std::string_view chunk) -> base::Status {
    // The check is written as a subtraction from limit because out.size() never exceeds limit, so
    // it cannot wrap. With limit 10, 8 bytes held and a chunk of 3, 3 > 2 is refused.
    if (chunk.size() > limit - out.size()) {
      return base::Fail(Unusable(base::Errorf("the tesk API's answer to %s %s: %w: more than %d bytes", method, path,
                                              sys::ErrTooLarge, limit)));
    }
    out.append(chunk);
    return base::Ok();
  };
  if (auto st = fetch(ctx, method, path, {}, payload, into); !st) return base::Fail(st.error());
  return out;
}

base::Result<std::string> Client::download(const base::Context& ctx, std::string_view path) const {
  return fetchAll(ctx, "GET", path, Payload::None());
}

}  // namespace tesk::api
