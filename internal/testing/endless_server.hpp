// A misbehaving HTTP service on 127.0.0.1 for tests and benchmarks: every
// connection gets a 200 answer whose body is `head` followed by filler that
// never ends (up to 1 GiB a connection), to show that a client stops reading
// at its cap instead of at the server's end. It serves connections one after
// another in a thread of its own until destroyed.
#pragma once

#include <atomic>
#include <cstddef>
#include <mutex>
#include <string>
#include <thread>

namespace tesk::testing {

class EndlessServer {
 public:
  // `content_type` is the answer's Content-Type.
  explicit EndlessServer(std::string head, std::string content_type = "application/octet-stream");
  ~EndlessServer();
  EndlessServer(const EndlessServer&) = delete;
  EndlessServer& operator=(const EndlessServer&) = delete;

  // "http://127.0.0.1:<port><path>"
  std::string url(const std::string& path) const;
  // Replaces the head of the connections that come after (for a body that
  // must name the server's own address).
  void set_head(std::string head);
  // The bytes written so far, over all connections (headers included).
  size_t written() const { return written_; }

 private:
  void serve();

  std::mutex mu_;
  std::string head_, content_type_;
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<size_t> written_{0};
  std::thread thread_;
};

}  // namespace tesk::testing
