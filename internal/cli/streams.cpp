#include "internal/cli/streams.hpp"

#include <cerrno>
#include <cstring>
#include <unistd.h>

#include "internal/base/format.hpp"

namespace tesk::cli {

base::Result<std::string> ReadAll(Reader& r) {
  std::string out;
  char buf[65536];
  for (;;) {
    auto n = r.Read(buf, sizeof buf);
    if (!n) return base::Fail(n.error());
    if (*n == 0) return out;
    out.append(buf, *n);
  }
}

base::Result<size_t> FdReader::Read(char* buf, size_t n) {
  for (;;) {
    ssize_t got = ::read(fd_, buf, n);
    if (got >= 0) return static_cast<size_t>(got);
    if (errno == EINTR) continue;
    return base::Fail(base::Error(base::Format("read %s: %s", name_, base::ErrnoText(errno))));
  }
}

base::Status FdWriter::Write(std::string_view data) {
  while (!data.empty()) {
    ssize_t put = ::write(fd_, data.data(), data.size());
    if (put < 0) {
      if (errno == EINTR) continue;
      return base::Fail(base::Error(base::Format("write %s: %s", name_, base::ErrnoText(errno))));
    }
    data.remove_prefix(static_cast<size_t>(put));
  }
  return base::Ok();
}

base::Result<size_t> StringReader::Read(char* buf, size_t n) {
  size_t take = std::min(n, data_.size() - pos_);
  std::memcpy(buf, data_.data() + pos_, take);
  pos_ += take;
  return take;
}

base::Status StringWriter::Write(std::string_view data) {
  if (failure_) return base::Fail(base::Error(*failure_));
  data_.append(data);
  return base::Ok();
}

}  // namespace tesk::cli
