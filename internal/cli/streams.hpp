// The three standard streams of one run, as every command's run operation
// receives them: commands read "-" arguments from Stdin, and results reach
// Stdout only through the frame's printer. The file-descriptor forms serve
// the real process; the string forms serve tests.
#pragma once

#include <cstddef>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

#include "internal/base/context.hpp"
#include "internal/base/error.hpp"

namespace tesk::cli {

class Reader {
 public:
  virtual ~Reader() = default;
  // Reads up to `n` bytes into `buf`; 0 at the end of the input. A wait for
  // input ends when `ctx` does, with its error.
  virtual base::Result<size_t> Read(const base::Context& ctx, char* buf, size_t n) = 0;
};

class Writer {
 public:
  virtual ~Writer() = default;
  // Writes all of `data`, or fails.
  virtual base::Status Write(std::string_view data) = 0;
};

// Everything `r` holds, up to its end, while `ctx` lasts; past `limit`
// bytes an error wrapping sys::ErrFileTooLarge ("input too large: more
// than N bytes").
base::Result<std::string> ReadAll(const base::Context& ctx, Reader& r,
                                  size_t limit = std::numeric_limits<size_t>::max());

// A file descriptor the process does not own (standard input, output and
// error); `name` ("/dev/stdout") names it in error texts.
class FdReader : public Reader {
 public:
  FdReader(int fd, std::string name) : fd_(fd), name_(std::move(name)) {}
  base::Result<size_t> Read(const base::Context& ctx, char* buf, size_t n) override;

 private:
  int fd_;
  std::string name_;
};

class FdWriter : public Writer {
 public:
  FdWriter(int fd, std::string name) : fd_(fd), name_(std::move(name)) {}
  // Fails with "write <name>: <reason>" ("write /dev/stdout: bad file
  // descriptor").
  base::Status Write(std::string_view data) override;

 private:
  int fd_;
  std::string name_;
};

class StringReader : public Reader {
 public:
  explicit StringReader(std::string data = {}) : data_(std::move(data)) {}
  base::Result<size_t> Read(const base::Context& ctx, char* buf, size_t n) override;

 private:
  std::string data_;
  size_t pos_ = 0;
};

// Collects what is written; with a failure set, every write fails with it.
class StringWriter : public Writer {
 public:
  base::Status Write(std::string_view data) override;
  const std::string& str() const { return data_; }
  void FailWith(std::string message) { failure_ = std::move(message); }

 private:
  std::string data_;
  std::optional<std::string> failure_;
};

struct Streams {
  Reader& Stdin;
  Writer& Stdout;
  Writer& Stderr;
};

}  // namespace tesk::cli
