/*
 * Tests ruc::Valid, Fault and InCertificate on fixed numbers and on certificates whose subjects
 * are built in code or by the openssl tool. Each table prints its case in the failure message. The
 * last test needs the openssl command and writes its key and certificate into a temporary
 * directory.
 */
#include "internal/ruc/ruc.hpp"

#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "internal/testing/temp_dir.hpp"

namespace tesk::ruc {
namespace {

TEST(Valid, GoodNumbers) {
  for (const char* s : {"210000000019", "211111110015", "219999990016"}) {
    EXPECT_TRUE(Valid(s)) << s;
    EXPECT_EQ(Fault(s), "") << s;
  }
}

// 210000000018 differs from the valid 210000000019 only in the check digit, so the message asks
// for 9. The split literal 21000000006 plus 3 has a weighted sum of 8 + 3 + 12 = 23, remainder 1,
// so the check value is 10.
TEST(Fault, SaysWhatIsWrong) {
  const std::pair<std::string, std::string> cases[] = {
      {"210000000018", "its check digit should be 9"},
      {"219999990010", "its check digit should be 6"},
      {"21000000001", "it must be 12 digits"},
      {"21000000001A", "it must be 12 digits"},
      {"2100000000190", "it must be 12 digits"},
      {"", "it must be 12 digits"},
      {"21000000006"
       "3",
       "no check digit fits its first eleven digits"},
  };
  for (const auto& [s, want] : cases) EXPECT_EQ(Fault(s), want) << s;
}

TEST(Valid, BadNumbers) {
  for (const char* s : {"210000000018", "21000000001", "21000000001A", "", "2100000000190",
                        " 10000000019", "21000000001\xd9\xa9"}) {
    EXPECT_FALSE(Valid(s)) << s;
  }
  // Check value 10 never validates, whatever the last digit.
  for (int last = 0; last <= 9; ++last) {
    std::string s = "21000000006" + std::to_string(last);
    EXPECT_FALSE(Valid(s)) << s;
  }
}

using CertPtr = std::unique_ptr<X509, decltype(&X509_free)>;

// A bare certificate whose subject holds `attrs` (field, UTF-8 value) in order,
// one relative distinguished name each.
CertPtr MakeCert(const std::vector<std::pair<std::string, std::string>>& attrs) {
  // X509_NAME_add_entry_by_txt with loc -1 appends and set 0 starts a new RDN, so the subject
  // keeps the order of attrs, which is the order InCertificate walks.
  CertPtr cert(X509_new(), &X509_free);
  X509_NAME* name = X509_get_subject_name(cert.get());
  for (const auto& [field, value] : attrs) {
    EXPECT_EQ(1, X509_NAME_add_entry_by_txt(name, field.c_str(), MBSTRING_UTF8,
                                            reinterpret_cast<const unsigned char*>(value.data()),
                                            static_cast<int>(value.size()), -1, 0));
  }
  return cert;
}

TEST(InCertificate, SubjectCases) {
  struct Case {
    const char* what;
    std::vector<std::pair<std::string, std::string>> attrs;
    std::string want;
  };
  // The dashed 2100-0000-0019 holds only short runs, so nothing is found. The other cases show the
  // first valid run winning both across values and within one value.
  const std::vector<Case> cases = {
      {"serial number with prefix", {{"serialNumber", "RUC210000000019"}, {"CN", "X"}}, "210000000019"},
      {"invalid run first, valid later",
       {{"CN", "210000000018 Empresa"}, {"O", "RUC 211111110015"}},
       "211111110015"},
      {"invalid then valid in one value", {{"CN", "210000000018-219999990016"}}, "219999990016"},
      {"groups of four", {{"serialNumber", "2100-0000-0019"}}, ""},
      {"two valid, first listed wins",
       {{"CN", "219999990016"}, {"serialNumber", "210000000019"}},
       "219999990016"},
      {"thirteen digits", {{"CN", "2100000000190"}}, ""},
      // An Arabic-Indic digit joins the run, which is then no ASCII RUC.
      {"unicode digit extends the run", {{"CN", "\xd9\xa3" "210000000019"}}, ""},
      {"no digits", {{"CN", "Empresa"}}, ""},
  };
  for (const auto& c : cases) {
    CertPtr cert = MakeCert(c.attrs);
    EXPECT_EQ(c.want, InCertificate(cert.get())) << c.what;
  }
  EXPECT_EQ("", InCertificate(nullptr));
}

// The same answer for a certificate made by the openssl tool, as DGI's
// certification authorities' subjects look.
TEST(InCertificate, OpensslRequest) {
  namespace fs = std::filesystem;
  ::tesk::testing::TempDir tmp("tesk-ruc-");
  fs::path dir = tmp.path();
  std::string pem = (dir / "c.pem").string();
  std::string cmd = "openssl req -x509 -newkey rsa:2048 -nodes -keyout '" + (dir / "k.pem").string() +
                    "' -out '" + pem +
                    "' -days 1 -subj '/serialNumber=RUC210000000019/CN=X' >/dev/null 2>&1";
  // The command must exit 0 before the file is read. Its output is discarded, so a missing openssl
  // shows up only as this failure.
  ASSERT_EQ(0, std::system(cmd.c_str()));
  FILE* f = std::fopen(pem.c_str(), "r");
  ASSERT_NE(nullptr, f);
  // CertPtr frees the certificate with X509_free, and the file is closed right after reading.
  CertPtr cert(PEM_read_X509(f, nullptr, nullptr, nullptr), &X509_free);
  std::fclose(f);
  ASSERT_NE(nullptr, cert);
  EXPECT_EQ("210000000019", InCertificate(cert.get()));
}

}  // namespace
}  // namespace tesk::ruc
