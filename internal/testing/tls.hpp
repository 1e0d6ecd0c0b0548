// Certificates for fake services that answer over TLS: an authority made
// once per test or benchmark program, the certificate it signed for the
// fakes' address, and an authority that signed nothing here. Files live in
// a directory removed at exit; safe to call from any thread.
#pragma once

#include <string>

namespace tesk::testing {

struct LocalTLS {
  std::string ca_file;        // the fakes' authority (PEM): a client's trust store
  std::string cert_file;      // the fakes' certificate, for 127.0.0.1 and localhost
  std::string key_file;       // its private key
  std::string other_ca_file;  // an authority that signed nothing: a store no fake passes
  // The system's trust store with the fakes' authority added, as one file
  // (libcurl's bundle) and as a directory named by subject hashes (libcurl's
  // directory): what a client trusts in production, and the fakes.
  std::string system_and_ca_file;
  std::string system_and_ca_dir;
};

// Made on first use; a failure to make them aborts the program.
const LocalTLS& TLS();

// Counts the times a file is opened from now on (by this process or any
// other), through inotify.
class FileOpens {
 public:
  explicit FileOpens(const std::string& path);
  ~FileOpens();
  FileOpens(const FileOpens&) = delete;
  FileOpens& operator=(const FileOpens&) = delete;

  // The opens seen so far.
  int count();

 private:
  int fd_ = -1;
  int opens_ = 0;
};

}  // namespace tesk::testing
