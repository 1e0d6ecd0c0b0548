// A fake HTTP service on 127.0.0.1 for tests: it listens on a free port in
// a thread of its own, answers with a handler the test gives, and records
// every request it received. Tests point the code under test at base_url().
// Over TLS, its certificate is TLS().cert_file, which a client trusting
// TLS().ca_file accepts.
#pragma once

#include <functional>
#include <optional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace tesk::testing {

struct FakeRequest {
  std::string method;
  std::string path;    // without the query, percent-decoded
  std::string target;  // the path and query exactly as sent
  std::string query;   // raw, without "?"
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  int remote_port = 0;  // the client's port: one per connection
  int earlier_on_connection = 0;  // requests its connection carried before it
  std::string Header(const std::string& name) const;
};

struct FakeResponse {
  int status = 200;
  std::string content_type = "text/plain";
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;
  // Milliseconds to wait before answering. A test of a time limit or of
  // an interruption holds the answer instead (`held`): a delay only makes
  // the answer likely to come late.
  int delay_ms = 0;
  // When set, the answer waits until the fake's Release() or its end: a
  // service that takes as long as the test needs. A minute at most, so
  // that a call that should have ended before fails rather than hangs.
  bool held = false;
  // When set, the answer announces the whole body but the connection is
  // dropped after this many of its bytes (a transfer cut short).
  std::optional<size_t> cut_after;
  // When set, the answer announces the whole body, sends this many of its
  // bytes and then nothing more, holding the connection open until the fake
  // ends (a server that stopped answering).
  std::optional<size_t> stall_after;
  // When not 0, the body goes one byte every this many milliseconds (a
  // server that trickles).
  int trickle_ms = 0;
  // When set, the connection is closed before any byte of the answer (a
  // server that read the request and went away).
  bool hang_up = false;
};

// A listener on 127.0.0.1 that never takes a connection: the system
// completes a few dials into its queue, and a client waits on them until its
// own limit or its context ends.
class SilentListener {
 public:
  SilentListener();
  ~SilentListener();
  SilentListener(const SilentListener&) = delete;
  SilentListener& operator=(const SilentListener&) = delete;

  // "http://127.0.0.1:<port>"
  std::string base_url() const;
  // Waits until a client dialled; false when a minute passed first.
  bool WaitForDial() const;

 private:
  int fd_ = -1;
  int port_ = 0;
};

struct FakeServerOptions {
  bool tls = false;  // answers over TLS; base_url() is then https
  // How long a connection kept alive waits for its next request before the
  // fake closes it (the fake closes it after its fifth request anyway, and
  // at CloseConnections()).
  int keep_alive_seconds = 5;
};

class FakeServer {
 public:
  using Handler = std::function<FakeResponse(const FakeRequest&)>;

  explicit FakeServer(Handler handler, FakeServerOptions options = {});
  ~FakeServer();
  FakeServer(const FakeServer&) = delete;
  FakeServer& operator=(const FakeServer&) = delete;

  int port() const { return port_; }
  // "http://127.0.0.1:<port>", or https over TLS
  std::string base_url() const;
  // A copy of the requests received so far.
  std::vector<FakeRequest> requests() const;
  // Replaces the handler.
  void set_handler(Handler handler);
  // Whether requests() keeps each request from now on (it does by
  // default); off, the service holds no request once it has answered.
  void keep_requests(bool keep);
  // Closes every connection the fake keeps open, as a server closes those
  // that stay idle; to be called while no request is under way.
  void CloseConnections();
  // Lets go every held answer (see FakeResponse::held) to a request
  // received before this call, even one whose handler still runs; answers
  // to requests received later wait for the next release.
  void Release();
  // Waits until the fake has received `n` requests in all; false when a
  // minute passed first. A test that interrupts a call once it is under
  // way waits for it this way.
  bool WaitForRequests(size_t n) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  int port_ = 0;
  bool tls_ = false;
};

}  // namespace tesk::testing
