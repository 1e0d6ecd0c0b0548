/*
 * Reads whole inputs and provides the descriptor-backed and in-memory stream forms. ReadAll pulls
 * 64 KiB chunks from any Reader until a read returns 0. FdWriter repeats write() until every byte
 * is out, and the string forms keep a read position or collect writes.
 */
#include "internal/cli/streams.hpp"

#include <cerrno>
#include <cstring>
#include <unistd.h>

#include "internal/base/format.hpp"
#include "internal/cli/run.hpp"
#include "internal/sys/files.hpp"

namespace tesk::cli {

base::Result<std::string> ReadAll(const base::Context& ctx, Reader& r, size_t limit) {
  std::string out;
  char buf[65536];
  for (;;) {
    auto n = r.Read(ctx, buf, sizeof buf);
    if (!n) return base::Fail(n.error());
    if (*n == 0) return out;
    // Subtracting instead of adding cannot overflow, even with the default maximum limit; with
    // limit 10, 8 bytes held and a 3-byte chunk, it fails.
    if (*n > limit - out.size()) {
      return base::Fail(base::Errorf("%w: more than %d bytes", sys::ErrFileTooLarge, limit));
    }
    out.append(buf, *n);
  }
}

base::Result<size_t> FdReader::Read(const base::Context& ctx, char* buf, size_t n) {
  return sys::ReadSome(ctx, fd_, name_, buf, n);
}

base::Status FdWriter::Write(std::string_view data) {
  while (!data.empty()) {
    ssize_t put = ::write(fd_, data.data(), data.size());
    if (put < 0) {
      // An interrupted write is retried; EPIPE becomes ErrOutputClosed so callers can tell a
      // closed reader apart.
      if (errno == EINTR) continue;
      if (errno == EPIPE) return base::Fail(base::Errorf("write %s: %w", name_, ErrOutputClosed));
      return base::Fail(base::Error(base::Format("write %s: %s", name_, base::ErrnoText(errno))));
    }
    // A short write drops only the bytes written and loops for the rest.
    data.remove_prefix(static_cast<size_t>(put));
  }
  return base::Ok();
}

base::Result<size_t> StringReader::Read(const base::Context& ctx, char* buf, size_t n) {
  // A cancelled context fails the read even while data remains.
  if (auto st = ctx.Err(); !st) return base::Fail(st.error());
  // pos_ never passes data_.size(), so at the end take is 0, which marks the end of input.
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
