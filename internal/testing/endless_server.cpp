/*
 * Accepts loopback connections one at a time in its own thread; each gets a 200 header, the head
 * current when it was accepted, and endless 64 KiB filler blocks, until the peer stops taking
 * bytes, 1 GiB has gone, or the destructor stops it.
 */
#include "internal/testing/endless_server.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <utility>

#include "internal/testing/loopback.hpp"

namespace tesk::testing {

EndlessServer::EndlessServer(std::string head, std::string content_type)
    : head_(std::move(head)), content_type_(std::move(content_type)) {
  fd_ = ListenOnLoopback(4, &port_);
  thread_ = std::thread([this] { serve(); });
}

EndlessServer::~EndlessServer() {
  stop_ = true;
  // Wakes the accept (and so the thread) on Linux.
  ::shutdown(fd_, SHUT_RDWR);
  thread_.join();
  ::close(fd_);
}

std::string EndlessServer::url(const std::string& path) const {
  return "http://127.0.0.1:" + std::to_string(port_) + path;
}

void EndlessServer::set_head(std::string head) {
  std::lock_guard lock(mu_);
  head_ = std::move(head);
}

void EndlessServer::serve() {
  const std::string filler(65536, 'x');
  while (!stop_) {
    const int conn = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (conn < 0) return;
    char buf[4096];
    (void)::recv(conn, buf, sizeof buf, 0);
    // The request is read once and never parsed.
    std::string out = "HTTP/1.1 200 OK\r\nContent-Type: " + content_type_ + "\r\nConnection: close\r\n\r\n";
    {
      std::lock_guard lock(mu_);
      out += head_;
    }
    size_t sent = 0;
    while (!stop_ && sent < (size_t{1} << 30)) {
      const ssize_t n = ::send(conn, out.data(), out.size(), MSG_NOSIGNAL);
      if (n <= 0) break;
      sent += static_cast<size_t>(n);
      written_ += static_cast<size_t>(n);
      // A partial send keeps the unsent tail for the next send, while a full one moves on to a new
      // filler block, so the head goes out once per connection.
      if (static_cast<size_t>(n) == out.size()) {
        out = filler;
      } else {
        out.erase(0, static_cast<size_t>(n));
      }
    }
    ::close(conn);
  }
}

}  // namespace tesk::testing
