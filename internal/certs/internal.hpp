// What the checks and the certificates directory share inside package certs:
// a certificate's dates, the test signature, and the file operations the
// directory is built on (over package sys: whole-file reads, atomic writes,
// a file created only once; and the directory's lock). Internal to package certs.
#pragma once

#include <string>
#include <string_view>

#include "internal/base/error.hpp"
#include "internal/base/time.hpp"
#include "internal/sign/credentials.hpp"

namespace tesk::certs {

// The certificate's validity bounds.
base::Time notBefore(const sign::X509Certificate& cert);
base::Time notAfter(const sign::X509Certificate& cert);

// The document every test signature signs.
inline constexpr std::string_view testDocument =
    "<CFE xmlns=\"http://cfe.dgi.gub.uy\" version=\"1.0\"><Prueba>tesk</Prueba></CFE>";

// Signs testDocument with `creds` as a CFE and verifies the result against
// the credentials' own certificate; the first error.
base::Status signs(const sign::Credentials& creds);

// The whole file at `path` (a missing one wraps sys::ErrNotExist).
base::Result<std::string> readFile(const std::string& path);

// The password of the emisor whose files start with `base` (the directory
// joined with the RUC): `base`.password with its trailing CR and LF cut.
base::Result<std::string> readPassword(const std::string& base);

// Replaces `path` with `data` in one step, mode 0600 (sys::ReplaceFile).
base::Status writeAtomically(const std::string& path, std::string_view data);

// Creates `path` with `data`, mode 0600, never over an existing file
// (sys::WriteNewFile). False when `path` already existed (it is left as it
// was).
base::Result<bool> createOnce(const std::string& path, std::string_view data);

// An exclusive advisory lock on the directory's lock file, held until the
// value is destroyed.
class dirLock {
 public:
  static base::Result<dirLock> Take(const std::string& dir);
  dirLock(dirLock&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
  dirLock& operator=(dirLock&&) = delete;
  dirLock(const dirLock&) = delete;
  ~dirLock();

 private:
  explicit dirLock(int fd) : fd_(fd) {}
  int fd_;
};

// The name of the lock file inside the directory.
inline constexpr std::string_view lockName = ".lock";

}  // namespace tesk::certs
