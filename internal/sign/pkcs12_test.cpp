/*
 * Tests LoadPKCS12, EncodePKCS12 and NewCredentials against the shared fixture F(), which supplies
 * ready-made PKCS#12 files, keys and certificates. BuildP12 makes further files from a p12Spec,
 * and ToBER re-encodes a file in BER. Each test walks a table of cases under SCOPED_TRACE, so a
 * failure names its case. The tests check the credentials that come back, the exact error
 * messages, and which error sentinels those errors match. EncodePKCS12's output is read back by
 * LoadPKCS12 and also by the openssl command-line tool.
 */
#include "internal/sign/pkcs12.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/provider.h>

#include <array>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <fstream>

#include "internal/base/error.hpp"
#include "internal/sign/testing.hpp"
#include "internal/testing/temp_dir.hpp"

namespace tesk::sign {
namespace {

using ::testing::HasSubstr;
using testing::BuildP12;
using testing::F;
using testing::kPassword;
using testing::p12Spec;
using testing::ToBER;

// Deterministic bytes seed + 7·i, wrapped into char. For seed 'a' (0x61) the bytes are 0x61, 0x68,
// 0x6F and so on, so equal seeds and lengths always give equal entropy.
std::string entropy(char seed, size_t n = EntropySize) {
  std::string out(n, '\0');
  for (size_t i = 0; i < n; ++i) out[i] = static_cast<char>(seed + 7 * i);
  return out;
}

std::string replaceAll(std::string s, const std::string& from, const std::string& to) {
  // The search resumes after the inserted text, so a replacement that contains `from` is not
  // replaced again and the loop ends.
  for (size_t pos = s.find(from); pos != std::string::npos; pos = s.find(from, pos + to.size())) {
    s.replace(pos, from.size(), to);
  }
  return s;
}

// Each case must give exactly the fixture's own certificate and key, whatever the encoding,
// cipher, MAC or password form.
TEST(LoadPKCS12, OpensDERAndBERFilesOfEveryKind) {
  struct {
    const char* name;
    std::string file;
    const char* password;
  } cases[] = {
      {"OpenSSL 3 defaults", F().p12, kPassword},
      {"legacy RC2-40 and 3DES", F().p12Legacy, kPassword},
      {"no MAC", F().p12NoMAC, kPassword},
      {"empty password", F().p12Empty, ""},
      {"BER", ToBER(F().p12), kPassword},
      {"legacy in BER", ToBER(F().p12Legacy), kPassword},
      {"BER with the empty password", ToBER(F().p12Empty, ""), ""},
      // Older writers key an empty password with no bytes at all.
      {"empty password as no password", BuildP12({{F().ownCert.get()}, {F().ownKey.get()}}, nullptr), ""},
  };
  // The last case builds its file with a null password, which the loader must still open when
  // given "".
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto creds = LoadPKCS12(c.file, c.password);
    ASSERT_TRUE(creds.has_value()) << creds.error().message();
    EXPECT_TRUE(creds->Certificate().DER() == F().ownDER);
    EXPECT_EQ(EVP_PKEY_eq(creds->key(), F().ownKey.get()), 1);
  }
}

// A wrong password must map to ErrWrongPassword whether the MAC or the key decryption is what
// rejects it. Only the BER file's message carries the "read PKCS#12: " prefix.
TEST(LoadPKCS12, AWrongPasswordIsAlwaysErrWrongPassword) {
  const std::string bare = "the password does not open the PKCS#12 file";
  struct {
    const char* name;
    std::string file;
    const char* password;
    std::string message;
  } cases[] = {
      {"MAC of a DER file", F().p12, "Secret", bare},
      {"MAC of a legacy file", F().p12Legacy, "Secret", bare},
      {"key that does not decrypt", F().p12NoMAC, "Secret", bare},
      {"empty password for another", F().p12, "", bare},
      {"another password for the empty one", F().p12Empty, "x", bare},
      {"MAC of a BER file", ToBER(F().p12), "Secret", "read PKCS#12: " + bare},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = LoadPKCS12(c.file, c.password);
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(base::Is(r.error(), ErrWrongPassword));
    EXPECT_EQ(r.error().message(), c.message);
  }
}

// Each fault of the file must give its own message and sentinel, and none may be taken for a wrong
// password. The fourth field of p12Spec is the iteration count, and 2097153 is one past the
// 2097152 that the messages name as the cap.
TEST(LoadPKCS12, TellsTheFaultsOfAFileApart) {
  const auto& f = F();
  p12Spec twoKeys{{f.ownCert.get()}, {f.ownKey.get(), f.caKey.get()}};
  p12Spec keyOnly{{}, {f.ownKey.get()}};
  p12Spec mismatch{{f.caCert.get()}, {f.ownKey.get()}};
  p12Spec visibleKeyCount{{f.ownCert.get()}, {f.ownKey.get()}, false, 2097153};
  // The key bag sits inside the encrypted safe, where only decryption shows
  // its count; deriving 2^31 iterations would hang the test.
  p12Spec hiddenKeyCount{{f.ownCert.get()}, {f.ownKey.get()}, true, INT_MAX};

  // A MAC count of 2,097,153 in place of the 65,536 the file was made with.
  std::string macCount = BuildP12({{f.ownCert.get()}, {f.ownKey.get()}, false, 2048, 65536});
  // The assertion guards the byte patch: if the builder's output ends differently, the test stops
  // instead of overwriting unrelated bytes.
  ASSERT_EQ(testing::Hex(macCount.substr(macCount.size() - 5)), "0203010000");
  macCount.replace(macCount.size() - 5, 5, testing::Unhex("0203200001"));

  // The key's cipher replaced by an identifier OpenSSL does not know
  // (2.16.840.1.101.3.4.1.99 for AES-256-CBC); no MAC guards the change.
  std::string unknownCipher = replaceAll(f.p12NoMAC, testing::Unhex("060960864801650304012a"),
                                         testing::Unhex("0609608648016503040163"));
  // The assertion proves that the identifier was found, so the case really tests an unknown cipher
  // and not an untouched file.
  ASSERT_NE(unknownCipher, f.p12NoMAC);

  struct {
    const char* name;
    std::string file;
    const base::Sentinel* is;
    std::string message;
  } cases[] = {
      {"EC key", f.p12EC, &ErrKeyNotRSA, "the private key is not RSA; DGI signatures need RSA: it is a key of type EC"},
      {"two key bags", BuildP12(twoKeys), &ErrSeveralKeys, "the PKCS#12 file has more than one private key"},
      {"certificates only", f.p12CertsOnly, &ErrNoPrivateKey, "the PKCS#12 file has no private key"},
      {"key without certificate", BuildP12(keyOnly), nullptr, "read PKCS#12: the file has no certificate"},
      {"no certificate for the key", BuildP12(mismatch), &ErrKeyMismatch,
       "no certificate in the PKCS#12 file is for its private key"},
      {"MAC asks for too many iterations", macCount, nullptr,
       "read PKCS#12: the PKCS#12 file asks for more than 2097152 iterations"},
      {"key bag asks for too many iterations", BuildP12(visibleKeyCount), nullptr,
       "read PKCS#12: the PKCS#12 file asks for more than 2097152 iterations"},
      {"encrypted key bag asks for 2^31 iterations", BuildP12(hiddenKeyCount), nullptr,
       "read PKCS#12: the PKCS#12 file asks for more than 2097152 iterations"},
      {"unknown cipher", unknownCipher, nullptr,
       "read PKCS#12: the file is encrypted with PBES2, which is not supported"},
      {"not PKCS#12", "hello", nullptr, "read PKCS#12: BER: truncated"},
  };
  // Cases with a null `is` check only the message, because their errors have no sentinel to match.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = LoadPKCS12(c.file, kPassword);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), c.message);
    if (c.is != nullptr) {
      EXPECT_TRUE(base::Is(r.error(), *c.is));
    }
    // This holds for every case, including ones such as the EC key where the password was right.
    EXPECT_FALSE(base::Is(r.error(), ErrWrongPassword));
  }
}

// The CA certificate comes first in the file, so taking the first certificate would fail. The
// check runs on the DER file and on its BER form.
TEST(LoadPKCS12, ChoosesTheCertificateOfTheKey) {
  const auto& f = F();
  auto file = BuildP12({{f.caCert.get(), f.ownCert.get()}, {f.ownKey.get()}});
  for (const std::string& p12 : {file, ToBER(file)}) {
    auto creds = LoadPKCS12(p12, kPassword);
    ASSERT_TRUE(creds.has_value()) << creds.error().message();
    EXPECT_TRUE(creds->Certificate().DER() == f.ownDER);
  }
}

// scrypt's cost grows with N, r and p together: a small file asking for a
// large product is refused before anything is derived, whether its key bag
// lies in plain sight or inside the encrypted safe. The files are encrypted
// with cheap parameters and then state the costly ones, so that making them
// costs nothing; a fault here would show as a test that runs for minutes.
TEST(LoadPKCS12, CapsScryptWorkAndMemory) {
  // In the work case "N r p just above the work cap", N·r·p = 1024·8·2049 = 16,785,408. With 2048
  // lanes the product would be exactly 16,777,216 = 8·2,097,152.
  const auto& f = F();
  const std::string work = "read PKCS#12: the PKCS#12 file asks for more than 2097152 iterations";
  const std::string memory = "read PKCS#12: the PKCS#12 file asks for more than 33554432 bytes of memory";
  // The memory cases follow from 128·N·r. For N 65536 and r 8 that is 64 MiB. For N 32768 and r 8
  // it is exactly 32 MiB, which is still refused, as the case name says, because OpenSSL adds
  // buffers of its own.
  struct {
    const char* name;
    std::array<uint64_t, 3> stated;
    std::string message;
  } cases[] = {
      {"p 8000", {16384, 8, 8000}, work},
      {"r 2^21", {16, 2097152, 1}, work},
      {"N r p just above the work cap", {1024, 8, 2049}, work},
      {"128 N r above 32 MiB", {65536, 8, 1}, memory},
      {"32 MiB with OpenSSL's own buffers", {32768, 8, 1}, memory},
  };
  for (bool hidden : {false, true}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (hidden ? ", key bag encrypted" : ", key bag in plain sight"));
      p12Spec spec{{f.ownCert.get()}, {f.ownKey.get()}, hidden};
      // `scrypt` is what the file is really encrypted with, and `scryptStated` is what it claims.
      // A loader that trusted the claim would try the costly derivation.
      spec.scrypt = {1024, 1, 1};
      spec.scryptStated = c.stated;
      auto r = LoadPKCS12(BuildP12(spec), kPassword);
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().message(), c.message);
    }
  }
  // What OpenSSL writes by default opens, and so does a cheap file with lanes.
  for (std::array<uint64_t, 3> params : {std::array<uint64_t, 3>{16384, 8, 1}, {1024, 2, 16}}) {
    p12Spec spec{{f.ownCert.get()}, {f.ownKey.get()}};
    spec.scrypt = params;
    const std::string file = BuildP12(spec);
    for (const std::string& p12 : {file, ToBER(file)}) {
      auto creds = LoadPKCS12(p12, kPassword);
      ASSERT_TRUE(creds.has_value()) << params[0] << ": " << creds.error().message();
      EXPECT_TRUE(creds->Certificate().DER() == f.ownDER);
    }
  }
}

// Each file is re-encoded under kPassword and opened with another password, so every attempt
// fails. The password must not leak into the resulting message.
TEST(LoadPKCS12, NoSecretInAnyError) {
  const std::string password = "hunter2-very-secret";
  for (const std::string* file : {&F().p12, &F().p12NoMAC, &F().p12EC}) {
    auto r = LoadPKCS12(ToBER(*file, kPassword), password);
    ASSERT_FALSE(r.has_value());
    EXPECT_THAT(r.error().message(), ::testing::Not(HasSubstr("hunter2")));
  }
}

TEST(EncodePKCS12, NeedsItsEntropy) {
  auto creds = LoadPKCS12(F().p12, kPassword);
  ASSERT_TRUE(creds.has_value());
  // One byte short of what the message says is needed, and the call must refuse rather than pad
  // the entropy.
  auto r = EncodePKCS12(*creds, "pw", entropy('a', 127));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "encode PKCS#12: 127 bytes of entropy, 128 needed");
}

// OpenSSL's legacy provider (a module that brings the shared libcrypto with
// it) is loaded by the first file that needs it, not before: checked in a
// fresh process, since other tests load such files.
TEST(LoadPKCS12, LoadsTheLegacyProviderOnlyForAFileThatNeedsIt) {
  // The threadsafe style re-runs the test binary for the death test, so the child starts with no
  // provider loaded by earlier tests. The child exits 0 only if all five checks hold.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        const bool modern = LoadPKCS12(F().p12, kPassword).has_value();
        const bool before = OSSL_PROVIDER_available(nullptr, "legacy") == 1;
        const bool legacy = LoadPKCS12(F().p12Legacy, kPassword).has_value();
        const bool after = OSSL_PROVIDER_available(nullptr, "legacy") == 1;
        const bool again = LoadPKCS12(F().p12Legacy, kPassword).has_value();
        tesk::testing::ExitRemovingTempDirs(modern && !before && legacy && after && again ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

// Equal entropy must give byte-identical files and different entropy different files. The password
// holds a UTF-8 "ñ", and its ASCII spelling must count as a wrong password.
TEST(EncodePKCS12, IsDeterministicAndReadsBack) {
  auto creds = LoadPKCS12(F().p12Legacy, kPassword);
  ASSERT_TRUE(creds.has_value());
  const std::string password = "contrase\xC3\xB1" "a";
  auto a = EncodePKCS12(*creds, password, entropy('a'));
  auto b = EncodePKCS12(*creds, password, entropy('a'));
  auto c = EncodePKCS12(*creds, password, entropy('b', 200));
  ASSERT_TRUE(a.has_value() && b.has_value() && c.has_value());
  EXPECT_TRUE(*a == *b);
  EXPECT_FALSE(*a == *c);

  auto back = LoadPKCS12(*a, password);
  ASSERT_TRUE(back.has_value()) << back.error().message();
  EXPECT_TRUE(back->Certificate().DER() == F().ownDER);
  EXPECT_EQ(EVP_PKEY_eq(back->key(), F().ownKey.get()), 1);
  auto wrong = LoadPKCS12(*a, "contrasena");
  ASSERT_FALSE(wrong.has_value());
  EXPECT_TRUE(base::Is(wrong.error(), ErrWrongPassword));

  // OpenSSL reads it on its own and finds the profile we promise.
  const std::string path = F().dir + "/encoded.p12";
  // The file is written to disk so that the external openssl tool can read it without any of this
  // library's code.
  std::ofstream(path, std::ios::binary) << *a;
  auto info = testing::Run("openssl pkcs12 -info -noout -in " + path + " -passin pass:" + password);
  ASSERT_EQ(info.status, 0) << info.output;
  EXPECT_THAT(info.output, HasSubstr("MAC: sha256, Iteration 2048"));
  EXPECT_THAT(info.output, HasSubstr("MAC length: 32, salt length: 16"));
  EXPECT_THAT(info.output, HasSubstr("PKCS7 Encrypted data: PBES2, PBKDF2, AES-256-CBC, Iteration 2048, PRF hmacWithSHA256"));
  EXPECT_THAT(info.output, HasSubstr("Shrouded Keybag: PBES2, PBKDF2, AES-256-CBC, Iteration 2048, PRF hmacWithSHA256"));
  auto keys = testing::Run("openssl pkcs12 -in " + path + " -nodes -passin pass:" + password);
  ASSERT_EQ(keys.status, 0) << keys.output;
  EXPECT_THAT(keys.output, HasSubstr("BEGIN PRIVATE KEY"));
  EXPECT_THAT(keys.output, HasSubstr("BEGIN CERTIFICATE"));
}

TEST(EncodePKCS12, EmptyPasswordRoundTrips) {
  auto creds = LoadPKCS12(F().p12, kPassword);
  ASSERT_TRUE(creds.has_value());
  auto file = EncodePKCS12(*creds, "", entropy('z'));
  ASSERT_TRUE(file.has_value());
  auto back = LoadPKCS12(*file, "");
  ASSERT_TRUE(back.has_value()) << back.error().message();
  EXPECT_TRUE(back->Certificate().DER() == F().ownDER);
}

// A matching key and certificate make credentials. A mismatched certificate, a non-RSA pair and a
// key with only a public half all fail with one and the same message.
TEST(NewCredentials, AcceptsOnlyTheCertificateOfTheKey) {
  const auto& f = F();
  auto own = X509Certificate::FromDER(f.ownDER);
  ASSERT_TRUE(own.has_value());
  ASSERT_TRUE(NewCredentials(f.ownKey.get(), *own).has_value());

  // Converts a fixture X509 to an X509Certificate through its DER encoding, taking the parse
  // result as present.
  auto certOf = [](X509* x) {
    unsigned char* der = nullptr;
    int len = i2d_X509(x, &der);
    std::string s(reinterpret_cast<char*>(der), static_cast<size_t>(len));
    OPENSSL_free(der);
    return *X509Certificate::FromDER(s);
  };
  // The public half of the right key is not a private key.
  pkeyPtr publicOnly(X509_get_pubkey(f.ownCert.get()));
  struct {
    const char* name;
    EVP_PKEY* key;
    X509Certificate cert;
  } cases[] = {
      {"another key's certificate", f.ownKey.get(), certOf(f.caCert.get())},
      {"EC key and certificate", f.ecKey.get(), certOf(f.ecCert.get())},
      {"public key only", publicOnly.get(), *own},
  };
  for (const auto& c : cases) {
    auto r = NewCredentials(c.key, c.cert);
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_EQ(r.error().message(), "certificate is not for this private key") << c.name;
  }
}

}  // namespace
}  // namespace tesk::sign
