#include "internal/testing/fake_server.hpp"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <httplib.h>
#include <netinet/in.h>
#include <poll.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <thread>

#include "internal/sys/http.hpp"
#include "internal/testing/tls.hpp"

namespace tesk::testing {

std::string FakeRequest::Header(const std::string& name) const {
  for (const auto& [k, v] : headers) {
    if (strcasecmp(k.c_str(), name.c_str()) == 0) return v;
  }
  return "";
}

namespace {

// How many requests the connection of `remote_port` carried before this
// one. A connection is served by one thread from its first request to its
// last, so the thread remembers the one it serves.
int earlierOnConnection(int remote_port) {
  thread_local int port = -1;
  thread_local int served = 0;
  if (port != remote_port) {
    port = remote_port;
    served = 0;
  }
  return served++;
}

// Calls `fn` with each descriptor of this process connected from
// `local_port` (the fake's side of its connections) and the port of its
// peer.
void forEachConnection(int local_port, const std::function<void(int fd, int remote_port)>& fn) {
  DIR* fds = ::opendir("/proc/self/fd");
  if (fds == nullptr) return;
  while (const dirent* e = ::readdir(fds)) {
    const int fd = std::atoi(e->d_name);
    sockaddr_in local{}, peer{};
    socklen_t len = sizeof local, peer_len = sizeof peer;
    if (fd <= 2 || ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len) != 0 ||
        ::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peer_len) != 0 || local.sin_family != AF_INET ||
        ntohs(local.sin_port) != local_port) {
      continue;
    }
    fn(fd, ntohs(peer.sin_port));
  }
  ::closedir(fds);
}

// Closes at once the connection from `remote_port` to `local_port`, before
// the fake writes anything: its socket becomes /dev/null, whose writes go
// nowhere and whose reads end, so the fake then ends the connection itself.
void hangUp(int local_port, int remote_port) {
  forEachConnection(local_port, [remote_port](int fd, int peer) {
    if (peer != remote_port) return;
    const int null = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    ::dup3(null, fd, O_CLOEXEC);
    ::close(null);
  });
}

}  // namespace

SilentListener::SilentListener() {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), len) != 0 || ::listen(fd_, 16) != 0) return;
  ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
  port_ = ntohs(a.sin_port);
}

SilentListener::~SilentListener() { ::close(fd_); }

bool SilentListener::WaitForDial() const {
  // A listening socket reads ready once a connection waits to be taken.
  pollfd p{fd_, POLLIN, 0};
  return ::poll(&p, 1, 60 * 1000) == 1;
}

std::string SilentListener::base_url() const { return "http://127.0.0.1:" + std::to_string(port_); }

struct FakeServer::Impl {
  std::unique_ptr<httplib::Server> server;
  std::atomic<bool> stopping{false};
  std::thread thread;
  mutable std::mutex mu;
  mutable std::condition_variable changed;  // a request came, a release, the end
  Handler handler;
  bool keep = true;
  std::vector<FakeRequest> requests;
  size_t received = 0;
  int releases = 0;
};

FakeServer::FakeServer(Handler handler, FakeServerOptions options)
    : impl_(std::make_unique<Impl>()), tls_(options.tls) {
  if (options.tls) {
    impl_->server = std::make_unique<httplib::SSLServer>(TLS().cert_file.c_str(), TLS().key_file.c_str());
  } else {
    impl_->server = std::make_unique<httplib::Server>();
  }
  impl_->server->set_keep_alive_timeout(options.keep_alive_seconds);
  // A client run under valgrind may take seconds between its dial and its
  // first bytes (reading a large trust store).
  if (options.tls) impl_->server->set_read_timeout(60);
  // A client on a loaded machine may leave a large answer unread for
  // seconds: the fake never cuts an answer for that (the library's
  // default gives up after 5 s), whatever the test looks at.
  impl_->server->set_write_timeout(std::chrono::minutes(10));
  impl_->handler = std::move(handler);
  auto serve = [this](const httplib::Request& req, httplib::Response& res) {
    FakeRequest r;
    r.method = req.method;
    r.path = req.path;
    r.target = req.target;
    const auto q = req.target.find('?');
    if (q != std::string::npos) r.query = req.target.substr(q + 1);
    for (const auto& [k, v] : req.headers) r.headers.emplace_back(k, v);
    r.body = req.body;
    r.remote_port = req.remote_port;
    r.earlier_on_connection = earlierOnConnection(req.remote_port);
    Handler h;
    // A release lets go every answer to a request received before it,
    // even one whose handler has not returned yet.
    int releases = 0;
    {
      std::lock_guard lock(impl_->mu);
      if (impl_->keep) impl_->requests.push_back(r);
      ++impl_->received;
      releases = impl_->releases;
      h = impl_->handler;
    }
    impl_->changed.notify_all();
    FakeResponse answer = h(r);
    if (answer.delay_ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(answer.delay_ms));
    if (answer.held) {
      std::unique_lock lock(impl_->mu);
      impl_->changed.wait_for(lock, std::chrono::minutes(1),
                              [&] { return impl_->releases != releases || impl_->stopping; });
    }
    if (answer.hang_up) {
      hangUp(port_, req.remote_port);
      return;
    }
    res.status = answer.status;
    for (const auto& [k, v] : answer.headers) res.set_header(k, v);
    if (answer.stall_after || answer.trickle_ms > 0) {
      const size_t sent = std::min(answer.stall_after.value_or(answer.body.size()), answer.body.size());
      const int every_ms = answer.trickle_ms;
      res.set_content_provider(
          answer.body.size(), answer.content_type,
          [this, body = answer.body, sent, every_ms](size_t offset, size_t, httplib::DataSink& sink) {
            // Waits `ms`, or less when the fake ends; false when it ended.
            auto pause = [this](int ms) {
              for (int waited = 0; waited < ms && !impl_->stopping; waited += 10) {
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
              }
              return !impl_->stopping;
            };
            if (offset >= sent) return pause(20);  // stalled: nothing more comes
            if (every_ms == 0) return sink.write(body.data() + offset, sent - offset);
            return sink.write(body.data() + offset, 1) && pause(every_ms);
          });
      return;
    }
    if (answer.cut_after) {
      const std::string sent = answer.body.substr(0, std::min(*answer.cut_after, answer.body.size()));
      res.set_content_provider(answer.body.size(), answer.content_type,
                               [sent](size_t offset, size_t, httplib::DataSink& sink) {
                                 if (offset < sent.size()) return sink.write(sent.data() + offset, sent.size() - offset);
                                 return false;  // drops the connection
                               });
      return;
    }
    res.set_content(answer.body, answer.content_type);
  };
  for (const char* pattern : {".*"}) {
    impl_->server->Get(pattern, serve);
    impl_->server->Post(pattern, serve);
    impl_->server->Put(pattern, serve);
    impl_->server->Delete(pattern, serve);
    impl_->server->Patch(pattern, serve);
  }
  port_ = impl_->server->bind_to_any_port("127.0.0.1");
  impl_->thread = std::thread([this] { impl_->server->listen_after_bind(); });
  while (!impl_->server->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

FakeServer::~FakeServer() {
  // The client keeps connections between calls; the fake would wait on
  // each until its keep-alive time ran out.
  sys::ForgetConnections();
  {
    std::lock_guard lock(impl_->mu);
    impl_->stopping = true;
  }
  impl_->changed.notify_all();
  impl_->server->stop();
  if (impl_->thread.joinable()) impl_->thread.join();
}

std::string FakeServer::base_url() const {
  return (tls_ ? "https://127.0.0.1:" : "http://127.0.0.1:") + std::to_string(port_);
}

std::vector<FakeRequest> FakeServer::requests() const {
  std::lock_guard lock(impl_->mu);
  return impl_->requests;
}

void FakeServer::set_handler(Handler handler) {
  std::lock_guard lock(impl_->mu);
  impl_->handler = std::move(handler);
}

void FakeServer::keep_requests(bool keep) {
  std::lock_guard lock(impl_->mu);
  impl_->keep = keep;
}

void FakeServer::CloseConnections() {
  // The fake's thread waiting on each for its next request reads its end
  // and closes it.
  forEachConnection(port_, [](int fd, int) { ::shutdown(fd, SHUT_RDWR); });
}

void FakeServer::Release() {
  {
    std::lock_guard lock(impl_->mu);
    ++impl_->releases;
  }
  impl_->changed.notify_all();
}

bool FakeServer::WaitForRequests(size_t n) const {
  std::unique_lock lock(impl_->mu);
  return impl_->changed.wait_for(lock, std::chrono::minutes(1), [&] { return impl_->received >= n; });
}

}  // namespace tesk::testing
