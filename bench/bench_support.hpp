// Helpers shared by the benchmarks: readings of the process's resident
// memory, the count of heap allocations, instruction counts under callgrind,
// temporary directories, and a throw-away RSA key with a self-signed
// certificate to sign with.
#pragma once

#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <valgrind/callgrind.h>

#include <stdlib.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "internal/sign/credentials.hpp"

namespace tesk::bench {

// A field of /proc/self/status ("VmRSS", "VmHWM") in MiB, or -1.
inline double statusMiB(const std::string& field) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with(field + ":")) return std::stod(line.substr(field.size() + 1)) / 1024.0;  // kB
  }
  return -1;
}

// Starts the peak resident memory (VmHWM) afresh from the current size.
inline void resetPeak() { std::ofstream("/proc/self/clear_refs") << "5"; }

// The heap allocations (malloc, calloc, realloc, operator new, GMP's
// numbers) the process made so far, on any thread. Counted by
// alloc_count.cpp, which stands in for the C library's allocation calls.
int64_t Allocations();

// The instructions of a benchmark's loop, for `scripts/bench
// --instructions`, which runs the chosen benchmarks under callgrind with
// collection off. Made just before the loop, it turns collection on; Stop
// (or the end of its scope) turns it off and dumps what the loop executed
// under the label, the iterations and the units each iteration made (pages,
// CFE), for the script to divide. Outside callgrind it does nothing.
class InstructionCount {
 public:
  explicit InstructionCount(std::string label) : label_(std::move(label)) { CALLGRIND_TOGGLE_COLLECT; }
  InstructionCount(const InstructionCount&) = delete;
  InstructionCount& operator=(const InstructionCount&) = delete;
  ~InstructionCount() { Stop(0, 0); }

  void Stop(int64_t iterations, int64_t units_each = 1) {
    if (stopped_) return;
    stopped_ = true;
    CALLGRIND_TOGGLE_COLLECT;
    const std::string name = label_ + " " + std::to_string(iterations) + " " + std::to_string(units_each);
    CALLGRIND_DUMP_STATS_AT(name.c_str());
  }

 private:
  std::string label_;
  bool stopped_ = false;
};

// A temporary directory, removed with the object.
struct TempDir {
  std::string path;
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "tesk-bench-XXXXXX").string();
    if (mkdtemp(tmpl.data()) == nullptr) std::abort();
    path = tmpl;
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  ~TempDir() { std::filesystem::remove_all(path); }
};

// The n-th of a run of twelve-digit RUCs with a right check digit ("21",
// six digits, "001" and the check digit), distinct for distinct n below
// 500,000.
inline std::string validRUC(int n) {
  static constexpr int kWeights[11] = {4, 3, 2, 9, 8, 7, 6, 5, 4, 3, 2};
  for (int k = n * 2;; ++k) {
    char s[32];
    std::snprintf(s, sizeof s, "21%06d001", k);
    int sum = 0;
    for (int i = 0; i < 11; ++i) sum += (s[i] - '0') * kWeights[i];
    const int check = (11 - sum % 11) % 11;
    if (check != 10) return std::string(s, 11) + static_cast<char>('0' + check);
  }
}

// A fresh RSA-2048 key.
inline std::shared_ptr<EVP_PKEY> rsaKey() { return {EVP_RSA_gen(2048), EVP_PKEY_free}; }

// Credentials of `key` with a self-signed certificate (CN=bench, serial
// 4242, valid for a day).
inline sign::Credentials selfSigned(EVP_PKEY* key) {
  std::unique_ptr<X509, decltype(&X509_free)> x(X509_new(), X509_free);
  ASN1_INTEGER_set(X509_get_serialNumber(x.get()), 4242);
  X509_gmtime_adj(X509_getm_notBefore(x.get()), 0);
  X509_gmtime_adj(X509_getm_notAfter(x.get()), 86400);
  X509_NAME_add_entry_by_txt(X509_get_issuer_name(x.get()), "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("bench"), -1, -1, 0);
  X509_set_pubkey(x.get(), key);
  X509_sign(x.get(), key, EVP_sha256());
  unsigned char* der = nullptr;
  const int len = i2d_X509(x.get(), &der);
  auto cert = sign::X509Certificate::FromDER(std::string(reinterpret_cast<char*>(der), static_cast<size_t>(len)));
  OPENSSL_free(der);
  return *sign::NewCredentials(key, *cert);
}

}  // namespace tesk::bench
