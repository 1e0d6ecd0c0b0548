// The one HTTP client of tesk, over libcurl: every outside call (DGI, other
// emisores, the national PKI, the central bank, the mail service, the
// remote API, the card gateway, the model) goes through Do. The caller sets
// the time limits, the redirect limit and a cap on the bytes read; the
// context's end stops a call at once; a hook may screen every address the
// client dials (also after a redirect). TLS is always verified: there is no
// way to turn it off. Calls keep libcurl's handles between them, so a run
// reads its trust store once, again when what it read is a day old, or,
// from a directory, only the certificates a new connection needs, and a
// request that may be repeated reuses a connection to its host (dialling
// anew when the host closed it). Any other request goes out on a connection
// dialled for it: libcurl sends a request again, body and all, when a kept
// connection ends before the answer's first byte, which would post it twice
// when the server read it before closing. Calls from several threads at
// once are safe, each on a handle of its own.
#pragma once

#include <sys/socket.h>

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/context.hpp"
#include "internal/base/error.hpp"
#include "internal/base/time.hpp"

namespace tesk::sys {

// No answer at all: the connection failed, was reset or timed out.
inline constexpr base::Sentinel ErrNoAnswer{"no answer"};
// The time limit ran out (also ErrNoAnswer).
inline constexpr base::Sentinel ErrTimeout{"timed out"};
// The host name did not resolve (also ErrNoAnswer).
inline constexpr base::Sentinel ErrNoSuchHost{"no such host"};
// The answer was longer than the cap the caller set.
inline constexpr base::Sentinel ErrTooLarge{"answer too large"};
// The screening hook refused an address.
inline constexpr base::Sentinel ErrAddressRefused{"address refused"};
// More redirects than the caller allows.
inline constexpr base::Sentinel ErrTooManyRedirects{"too many redirects"};
// The other side fell below the low-speed guard (also ErrNoAnswer).
inline constexpr base::Sentinel ErrStalled{"stopped answering"};
// libcurl cannot be loaded: no outside call can be made on this machine.
inline constexpr base::Sentinel ErrNoHTTPClient{"cannot start the HTTP client"};
// The TLS certificate that answered is not valid for the host asked for, or
// not issued by an authority of the trust store: the call never went out.
// Not ErrNoAnswer: asking again changes nothing until the certificate, the
// trust store or the network between them does.
inline constexpr base::Sentinel ErrCertificateRefused{"certificate refused"};
// Beside a call's error: it failed before any byte of the request left
// the host (the name did not resolve, the connection, a proxy's tunnel or
// the TLS handshake failed, the context had ended), so the server cannot
// have it. A proxy that refused the tunnel is named with its answer
// ("CONNECT tunnel failed, response 403").
inline constexpr base::Sentinel ErrNotSent{"the request did not go out"};

using Headers = std::vector<std::pair<std::string, std::string>>;

struct HTTPRequest {
  std::string method = "GET";
  std::string url;
  Headers headers;
  std::string body;
};

struct HTTPResponse {
  int status = 0;
  Headers headers;  // names as received
  std::string body;
  // The value of the first header named `name` (case-insensitive), or "".
  std::string Header(std::string_view name) const;
};

// What a `head` hook returns to take the whole body.
inline constexpr size_t NoBodyCap = static_cast<size_t>(-1);

struct HTTPOptions {
  base::Duration timeout{0};          // whole call; 0 = no limit
  base::Duration connect_timeout{0};  // 0 = libcurl's default
  int max_redirects = 0;              // 0 = redirects are answers, not followed
  size_t max_body = 0;                // 0 = no cap; over the cap is ErrTooLarge
  // With max_body: an answer longer than the cap is not an error but is
  // cut there; the call stops reading and returns what it has.
  bool cut_at_max_body = false;
  // Called with every address about to be dialled; false refuses it. A
  // call that screens its addresses never goes through a proxy, whose
  // address would be all the hook saw; it dials every connection it uses,
  // each redirect's included, and leaves none behind.
  std::function<bool(const sockaddr* addr, socklen_t len)> allow_address;
  // The request may reach the server twice (a query that changes nothing),
  // so it may go out on a connection an earlier call left. GET and HEAD
  // always may; any other request (a posting) goes out on a connection
  // dialled for it, and a connection that ends before answering it ends
  // the call with ErrNoAnswer.
  bool may_repeat = false;
  // When set, the body goes here as it arrives instead of into the
  // response (false from the sink stops the call).
  std::function<bool(std::string_view chunk)> sink;
  // With `sink`: called once with the status and headers of the answer
  // before the first byte of its body reaches the sink (and after the call
  // when the body was empty). It returns the most bytes of the body the
  // sink takes: reading stops there, and the call ends without error
  // (NoBodyCap for the whole body).
  std::function<size_t(int status, const Headers& headers)> head;
  // The trusted roots in place of the system's store: a PEM file, or a
  // directory of them named by their subject hashes (`openssl rehash`).
  std::string ca_file;
  // Send the URL's path exactly as given: no squashing of "/../" or "/./"
  // (a signed path must be the path sent).
  bool path_as_is = false;
  // Never through a proxy, whatever the environment names (a loopback
  // address, whose traffic must stay on the machine).
  bool direct = false;
  // A guard for calls without a time limit: fewer than one byte a second on
  // average over this window (waiting for the answer included) ends the
  // call with ErrStalled. Whole seconds, at least one; 0 = no guard.
  base::Duration stall_window{0};
};

// Performs one request. Errors wrap ErrNoAnswer (and ErrTimeout or
// ErrStalled), ErrCertificateRefused (naming the host and why, as libcurl
// tells it), ErrTooLarge, ErrAddressRefused, ErrTooManyRedirects,
// ErrNoHTTPClient, or base::ErrCanceled /
// base::ErrDeadlineExceeded when the context ended first, and ErrNotSent
// too when none of the request went out; the text says what happened
// ("Post \"https://…\": timed out after 120s").
base::Result<HTTPResponse> Do(const base::Context& ctx, const HTTPRequest& req,
                              const HTTPOptions& options = {});

// Loads libcurl unless it is loaded: ok, or an error wrapping
// ErrNoHTTPClient ("cannot start the HTTP client: cannot load
// libcurl.so.4: …"). Code that reads a URL with libcurl before calling Do
// asks it first, so that a missing library reads the same on every road.
base::Status StartHTTPClient();

// Closes the idle connections and forgets the trust store read, as a
// process starts (benchmarks measure a run from there).
void ForgetConnections();

// Whether `addr` is a public unicast address: not loopback, private,
// link-local, unique-local, multicast, unspecified, documentation, carrier
// NAT or an IPv4-mapped/compatible form of one of those.
bool PublicAddress(const sockaddr* addr, socklen_t len);

}  // namespace tesk::sys
