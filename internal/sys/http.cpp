#include "internal/sys/http.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/stat.h>

#include <curl/curl.h>

#include <cstring>
#include <memory>
#include <mutex>

#include "internal/base/format.hpp"
#include "internal/base/text.hpp"
#include "internal/sys/curl_library.hpp"

namespace tesk::sys {
namespace {

struct Call {
  const base::Context* ctx;
  const HTTPOptions* options;
  HTTPResponse* response;
  CURL* curl = nullptr;
  bool headed = false;           // the head hook was called
  size_t sink_cap = NoBodyCap;   // what the head hook let the sink take
  size_t sunk = 0;               // bytes given to the sink
  bool too_large = false;
  bool refused = false;
  bool sink_stopped = false;
  bool cut = false;  // the body reached the cap and was cut there
  // The bytes libcurl counted as sent when the first request was about to
  // go out (a proxy's CONNECT); -1 while no request has been about to.
  long sent_before_request = -1;
};

// Tells the head hook, if any, the status and headers of the answer.
void Head(Call& call) {
  call.headed = true;
  if (!call.options->head) return;
  long status = 0;
  curl_easy_getinfo(call.curl, CURLINFO_RESPONSE_CODE, &status);
  call.sink_cap = call.options->head(static_cast<int>(status), call.response->headers);
}

size_t OnBody(char* data, size_t size, size_t count, void* user) {
  auto* call = static_cast<Call*>(user);
  const size_t n = size * count;
  const std::string_view chunk(data, n);
  if (call->options->sink) {
    if (!call->headed) Head(*call);
    if (call->sunk + n > call->sink_cap) {
      const std::string_view part = chunk.substr(0, call->sink_cap - call->sunk);
      call->sunk += part.size();
      if (!part.empty() && !call->options->sink(part)) call->sink_stopped = true;
      if (!call->sink_stopped) call->cut = true;
      return 0;
    }
    call->sunk += n;
    if (!call->options->sink(chunk)) {
      call->sink_stopped = true;
      return 0;
    }
    return n;
  }
  const size_t cap = call->options->max_body;
  if (cap != 0 && call->response->body.size() + n > cap) {
    if (call->options->cut_at_max_body) {
      call->response->body.append(chunk.substr(0, cap - call->response->body.size()));
      call->cut = true;
    } else {
      call->too_large = true;
    }
    return 0;
  }
  call->response->body.append(chunk);
  return n;
}

size_t OnHeader(char* data, size_t size, size_t count, void* user) {
  auto* call = static_cast<Call*>(user);
  const size_t n = size * count;
  std::string_view line(data, n);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (base::HasPrefix(line, "HTTP/")) {
    call->response->headers.clear();  // a new answer (after a redirect or a 100)
    return n;
  }
  const size_t colon = line.find(':');
  if (colon != std::string_view::npos) {
    call->response->headers.emplace_back(std::string(line.substr(0, colon)),
                                         std::string(base::TrimSpace(line.substr(colon + 1))));
  }
  return n;
}

int OnProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* call = static_cast<Call*>(user);
  return call->ctx->Done() ? 1 : 0;
}

curl_socket_t OnOpenSocket(void* user, curlsocktype, curl_sockaddr* address) {
  auto* call = static_cast<Call*>(user);
  if (call->options->allow_address &&
      !call->options->allow_address(&address->addr, address->addrlen)) {
    call->refused = true;
    return CURL_SOCKET_BAD;
  }
  // Kept open between calls: no child process inherits it.
  return socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
}

// Called once a connection is ready (through any proxy's tunnel and the
// TLS handshake) and the request is about to go out. libcurl's count of
// bytes sent already holds the CONNECT sent to a proxy; what it counts
// after this is the request.
int OnRequestReady(void* user, char*, char*, int, int) {
  auto* call = static_cast<Call*>(user);
  if (call->sent_before_request < 0) curl_easy_getinfo(call->curl, CURLINFO_REQUEST_SIZE, &call->sent_before_request);
  return CURL_PREREQFUNC_OK;
}

// The host the call was talking to when it stopped (after any redirect),
// or "" when libcurl cannot tell.
std::string HostOf(CURL* c) {
  char* url = nullptr;
  if (curl_easy_getinfo(c, CURLINFO_EFFECTIVE_URL, &url) != CURLE_OK || url == nullptr) return "";
  std::unique_ptr<CURLU, void (*)(CURLU*)> parsed(curl_url(), curl_url_cleanup);
  char* host = nullptr;
  if (!parsed || curl_url_set(parsed.get(), CURLUPART_URL, url, 0) != CURLUE_OK ||
      curl_url_get(parsed.get(), CURLUPART_HOST, &host, 0) != CURLUE_OK || host == nullptr) {
    return "";
  }
  std::string out(host);
  curl_free(host);
  return out;
}

// Go names a request by its method in title case ("Post \"url\": …").
std::string MethodTitle(std::string_view method) {
  std::string out = base::ToLower(method);
  if (!out.empty()) out[0] = static_cast<char>(out[0] - 'a' + 'A');
  return out;
}

// `d` in whole milliseconds as libcurl takes a limit, at least 1.
long CurlMillis(base::Duration d) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
  return static_cast<long>(ms > 0 ? ms : 1);
}

// Whether a call that timed out was ended by the low-speed guard rather
// than by its time limit: it has a guard, it lasted at least the guard's
// window (the guard cannot fire sooner), and it has no limit or one not
// yet run out. The window test matters when the limit is the shorter: the
// call's measured time may read a little under a limit that did end it.
bool Stalled(CURL* c, const HTTPOptions& options, base::Duration timeout) {
  if (options.stall_window <= base::Duration::zero()) return false;
  curl_off_t took_us = 0;
  curl_easy_getinfo(c, CURLINFO_TOTAL_TIME_T, &took_us);
  const auto took = std::chrono::microseconds(took_us);
  if (took < options.stall_window) return false;
  return timeout == base::Duration::zero() || took < timeout;
}

void GlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// libcurl's handles between calls. Each keeps its connections, TLS
// sessions and the trust store it read (libcurl reads it again once it is
// a day old), so that a run's calls read the store once and reuse a
// connection to a host. A call takes an idle handle, or makes one when
// every handle is busy on another thread, and gives it back reset.
class HandlePool {
 public:
  CURL* Take() {
    {
      std::lock_guard lock(mu_);
      if (!idle_.empty()) {
        CURL* c = idle_.back();
        idle_.pop_back();
        return c;
      }
    }
    return curl_easy_init();
  }

  void Give(CURL* c) {
    curl_easy_reset(c);
    {
      std::lock_guard lock(mu_);
      if (idle_.size() < kMaxIdle) {
        idle_.push_back(c);
        return;
      }
    }
    curl_easy_cleanup(c);
  }

  void Clear() {
    std::vector<CURL*> idle;
    {
      std::lock_guard lock(mu_);
      idle.swap(idle_);
    }
    for (CURL* c : idle) curl_easy_cleanup(c);
  }

 private:
  static constexpr size_t kMaxIdle = 8;
  std::mutex mu_;
  std::vector<CURL*> idle_;
};

HandlePool& Handles() {
  static HandlePool* pool = new HandlePool;  // kept to the end of the process
  return *pool;
}

// Gives a pooled handle back, and cleans up a call's own.
struct Release {
  bool pooled = true;
  void operator()(CURL* c) const {
    if (pooled) {
      Handles().Give(c);
    } else {
      curl_easy_cleanup(c);
    }
  }
};
struct SlistFree {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

// The trust store: `ca_file`, else the system's. A directory of
// certificates named by their subject hashes is looked up by OpenSSL for
// the few a connection needs; a file is read whole, once a day (libcurl
// keeps what it read when the file is the only source). The system's store
// is libcurl's directory when it was built with one (its bundle holds the
// same authorities), else its bundle.
void SetTrust(CURL* c, const std::string& ca_file) {
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
  char* dir = nullptr;
  struct stat st {};
  if (!ca_file.empty() && stat(ca_file.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
    curl_easy_setopt(c, CURLOPT_CAINFO, nullptr);
    curl_easy_setopt(c, CURLOPT_CAPATH, ca_file.c_str());
  } else if (!ca_file.empty()) {
    curl_easy_setopt(c, CURLOPT_CAINFO, ca_file.c_str());
    curl_easy_setopt(c, CURLOPT_CAPATH, nullptr);
  } else if (curl_easy_getinfo(c, CURLINFO_CAPATH, &dir) == CURLE_OK && dir != nullptr && *dir != 0) {
    curl_easy_setopt(c, CURLOPT_CAINFO, nullptr);
  } else {
    curl_easy_setopt(c, CURLOPT_CAPATH, nullptr);
  }
  curl_easy_setopt(c, CURLOPT_CA_CACHE_TIMEOUT, 24L * 60 * 60);
}

}  // namespace

std::string HTTPResponse::Header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (base::EqualFold(key, name)) return value;
  }
  return "";
}

namespace {

// One request, as Do; `went_out` tells whether any byte of it left.
base::Result<HTTPResponse> Perform(const base::Context& ctx, const HTTPRequest& req, const HTTPOptions& options,
                                   bool& went_out) {
  const std::string what = base::Format("%s %q", MethodTitle(req.method), req.url);
  if (auto st = ctx.Err(); !st) return base::Fail(base::Errorf("%s: %w", what, st.error()));
  if (auto st = StartHTTPClient(); !st) return base::Fail(base::Errorf("%s: %w", what, st.error()));
  GlobalInit();

  // Which connections the call may use. A request that may be repeated
  // takes one an earlier call left; any other goes out on a connection
  // dialled for it, and a screened call leaves none behind either. libcurl
  // dials anew for the first request of a transfer only, not for a
  // redirect, so such a call that follows redirects runs on a handle of its
  // own, which holds no connection, and closes each one it dials.
  const bool screened = static_cast<bool>(options.allow_address);
  const bool repeatable = options.may_repeat || req.method == "GET" || req.method == "HEAD";
  const bool fresh = screened || !repeatable;
  const bool own = fresh && options.max_redirects > 0;
  // libcurl's own words on a failure, which name what its code does not
  // (the host name a certificate does not match, why its issuer is not
  // trusted); it outlives the handle's use.
  char detail[CURL_ERROR_SIZE] = {};
  std::unique_ptr<CURL, Release> curl(own ? curl_easy_init() : Handles().Take(), Release{.pooled = !own});
  if (!curl) return base::Fail(base::Errorf("%s: %w", what, ErrNoHTTPClient));
  HTTPResponse response;
  Call call{&ctx, &options, &response};
  CURL* c = curl.get();
  call.curl = c;

  curl_easy_setopt(c, CURLOPT_URL, req.url.c_str());
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  if (options.path_as_is) curl_easy_setopt(c, CURLOPT_PATH_AS_IS, 1L);
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  SetTrust(c, options.ca_file);
  if (req.method == "HEAD") {
    curl_easy_setopt(c, CURLOPT_NOBODY, 1L);
  } else if (req.method != "GET" || !req.body.empty()) {
    curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, req.method.c_str());
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, req.body.data());
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body.size()));
  }
  std::unique_ptr<curl_slist, SlistFree> headers;
  bool has_expect = false;
  for (const auto& [key, value] : req.headers) {
    if (base::EqualFold(key, "Expect")) has_expect = true;
    std::string line = key + ": " + value;
    headers.reset(curl_slist_append(headers.release(), line.c_str()));
  }
  // libcurl would otherwise wait for "100 Continue" before large bodies.
  if (!has_expect) headers.reset(curl_slist_append(headers.release(), "Expect:"));
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());

  if (options.max_redirects > 0) {
    curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(c, CURLOPT_MAXREDIRS, static_cast<long>(options.max_redirects));
  }
  base::Duration timeout = options.timeout;
  if (auto deadline = ctx.Deadline()) {
    auto left = std::chrono::duration_cast<base::Duration>(*deadline - std::chrono::system_clock::now());
    if (left <= base::Duration::zero()) left = std::chrono::milliseconds(1);
    if (timeout == base::Duration::zero() || left < timeout) timeout = left;
  }
  if (timeout > base::Duration::zero()) curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, CurlMillis(timeout));
  if (options.connect_timeout > base::Duration::zero()) {
    curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, CurlMillis(options.connect_timeout));
  }
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, OnBody);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &call);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, OnHeader);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &call);
  curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, OnProgress);
  curl_easy_setopt(c, CURLOPT_XFERINFODATA, &call);
  curl_easy_setopt(c, CURLOPT_OPENSOCKETFUNCTION, OnOpenSocket);
  curl_easy_setopt(c, CURLOPT_OPENSOCKETDATA, &call);
  curl_easy_setopt(c, CURLOPT_PREREQFUNCTION, OnRequestReady);
  curl_easy_setopt(c, CURLOPT_PREREQDATA, &call);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, detail);
  if (options.allow_address || options.direct) curl_easy_setopt(c, CURLOPT_NOPROXY, "*");
  if (options.stall_window > base::Duration::zero()) {
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(options.stall_window).count();
    curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, static_cast<long>(seconds > 0 ? seconds : 1));
  }
  if (fresh) curl_easy_setopt(c, CURLOPT_FRESH_CONNECT, 1L);
  if (screened || own) curl_easy_setopt(c, CURLOPT_FORBID_REUSE, 1L);

  const CURLcode rc = curl_easy_perform(c);
  // Something of the request went out only when libcurl counted bytes after
  // it was ready to send it: a proxy's CONNECT, refused or followed by a
  // failed handshake, is no part of it.
  long request_bytes = 0;
  curl_easy_getinfo(c, CURLINFO_REQUEST_SIZE, &request_bytes);
  went_out = call.sent_before_request >= 0 && request_bytes > call.sent_before_request;
  if (ctx.Done()) {
    auto st = ctx.Err();
    return base::Fail(base::Errorf("%s: %w", what, st.error()));
  }
  if (rc != CURLE_OK && !call.cut) {
    if (call.too_large) {
      return base::Fail(base::Errorf("%s: %w: more than %d bytes", what, ErrTooLarge, options.max_body));
    }
    if (call.refused) return base::Fail(base::Errorf("%s: %w", what, ErrAddressRefused));
    if (call.sink_stopped) return base::Fail(base::Errorf("%s: the answer's reader stopped", what));
    if (rc == CURLE_TOO_MANY_REDIRECTS) {
      return base::Fail(base::Errorf("%s: %w: stopped after %d", what, ErrTooManyRedirects,
                                     options.max_redirects));
    }
    if (rc == CURLE_OPERATION_TIMEDOUT && Stalled(c, options, timeout)) {
      base::Error stalled = base::Errorf("%w", ErrStalled);
      return base::Fail(base::Errorf("%s: %w (%w: less than 1 byte a second over %s)", what, ErrNoAnswer, stalled,
                                     base::FormatDuration(options.stall_window)));
    }
    if (rc == CURLE_OPERATION_TIMEDOUT) {
      base::Error timed = base::Errorf("%w", ErrTimeout);
      return base::Fail(base::Errorf("%s: %w (%w after %s)", what, ErrNoAnswer, timed,
                                     base::FormatDuration(timeout)));
    }
    if (rc == CURLE_PEER_FAILED_VERIFICATION) {
      return base::Fail(base::Errorf("%s: %w: the TLS certificate that answered for %s is not trusted: %s", what,
                                     ErrCertificateRefused, HostOf(c),
                                     detail[0] != 0 ? detail : curl_easy_strerror(rc)));
    }
    // A proxy that refused the tunnel answered, in libcurl's words ("CONNECT
    // tunnel failed, response 403").
    long tunnel = 0;
    curl_easy_getinfo(c, CURLINFO_HTTP_CONNECTCODE, &tunnel);
    if (tunnel != 0 && (tunnel < 200 || tunnel > 299)) {
      return base::Fail(base::Errorf("%s: %w: %s", what, ErrNoAnswer,
                                     detail[0] != 0 ? std::string(detail)
                                                    : base::Format("CONNECT tunnel failed, response %d", tunnel)));
    }
    if (rc == CURLE_COULDNT_RESOLVE_HOST) {
      base::Error no_host = base::Errorf("%w", ErrNoSuchHost);
      return base::Fail(base::Errorf("%s: %w: %w", what, ErrNoAnswer, no_host));
    }
    return base::Fail(base::Errorf("%s: %w: %s", what, ErrNoAnswer, curl_easy_strerror(rc)));
  }
  long status = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  response.status = static_cast<int>(status);
  if (options.sink && !call.headed) Head(call);
  return response;
}

}  // namespace

base::Result<HTTPResponse> Do(const base::Context& ctx, const HTTPRequest& req, const HTTPOptions& options) {
  bool went_out = false;
  auto resp = Perform(ctx, req, options, went_out);
  if (resp || went_out) return resp;
  const base::Error not_sent(ErrNotSent);
  return base::Fail(base::Error::Wrapping(resp.error().message(), {&resp.error(), &not_sent}));
}

base::Status StartHTTPClient() {
  if (auto st = LoadCurl(); !st) return base::Fail(base::Errorf("%w: %w", ErrNoHTTPClient, st.error()));
  return base::Ok();
}

void ForgetConnections() { Handles().Clear(); }

bool PublicAddress(const sockaddr* addr, socklen_t len) {
  auto v4_public = [](uint32_t a) {  // host order
    auto in = [a](uint32_t net, int bits) {
      return bits == 0 || (a >> (32 - bits)) == (net >> (32 - bits));
    };
    return !(in(0x00000000, 8) || in(0x0A000000, 8) || in(0x64400000, 10) ||
             in(0x7F000000, 8) || in(0xA9FE0000, 16) || in(0xAC100000, 12) ||
             in(0xC0000000, 24) || in(0xC0000200, 24) || in(0xC0A80000, 16) ||
             in(0xC6120000, 15) || in(0xC6336400, 24) || in(0xCB007100, 24) ||
             in(0xE0000000, 4) || in(0xF0000000, 4));
  };
  if (addr->sa_family == AF_INET && len >= static_cast<socklen_t>(sizeof(sockaddr_in))) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(addr);
    return v4_public(ntohl(in->sin_addr.s_addr));
  }
  if (addr->sa_family == AF_INET6 && len >= static_cast<socklen_t>(sizeof(sockaddr_in6))) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(addr);
    const uint8_t* b = in6->sin6_addr.s6_addr;
    auto embedded_v4 = [b] {
      return (uint32_t{b[12]} << 24) | (uint32_t{b[13]} << 16) | (uint32_t{b[14]} << 8) | b[15];
    };
    static const uint8_t mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
    static const uint8_t zeros[12] = {};
    static const uint8_t nat64[12] = {0, 0x64, 0xFF, 0x9B, 0, 0, 0, 0, 0, 0, 0, 0};
    if (std::memcmp(b, mapped, 12) == 0 || std::memcmp(b, nat64, 12) == 0) {
      return v4_public(embedded_v4());
    }
    if (std::memcmp(b, zeros, 12) == 0) return false;  // ::, ::1 and v4-compatible forms
    if (b[0] == 0xFF) return false;                    // multicast
    if ((b[0] & 0xFE) == 0xFC) return false;           // unique local fc00::/7
    if (b[0] == 0xFE && (b[1] & 0xC0) == 0x80) return false;  // link-local fe80::/10
    if (b[0] == 0xFE && (b[1] & 0xC0) == 0xC0) return false;  // site-local fec0::/10
    if (b[0] == 0x20 && b[1] == 0x01 && b[2] == 0x0D && b[3] == 0xB8) return false;  // documentation
    return true;
  }
  return false;
}

}  // namespace tesk::sys
