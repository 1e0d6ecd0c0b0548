/*
 * Exercises the certificate directory end to end in a fresh temporary directory whose name holds
 * glob characters. The Directory fixture builds uploads from test certificates that differ only by
 * serial, runs Replace with a verifier from TrustingVerifier, and lists the directory to check
 * exactly which files remain. The tests cover first and later installations, failing record hooks
 * and the rollback they trigger, dry runs, refusals, and two forked processes racing on one
 * directory. They also cover Load, Installed and OnFile on hand-edited files, RUC validation,
 * Remove, and the atomic-write helpers.
 */
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <re2/re2.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include "internal/base/format.hpp"
#include "internal/certs/certs.hpp"
#include "internal/certs/testing.hpp"
#include "internal/certs/internal.hpp"
#include "internal/sign/testing.hpp"
#include "internal/sign/pkcs12.hpp"
#include "internal/sys/files.hpp"
#include "internal/testing/temp_dir.hpp"

namespace tesk::certs {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testing::CertSpec;
using testing::kRUC;
using testing::kUploadPassword;
using testing::MakeCert;
using testing::Now;
using testing::P12;

// The tests compare this against installed certificates, relying on MakeCert giving the same bytes
// for the same serial.
std::string der(X509* x) {
  unsigned char* buf = nullptr;
  const int n = i2d_X509(x, &buf);
  std::string out(reinterpret_cast<char*>(buf), static_cast<size_t>(n));
  OPENSSL_free(buf);
  return out;
}

std::string slurp(const std::string& path) { return sign::testing::ReadFile(path); }

void put(const std::string& path, std::string_view data) {
  std::ofstream(path, std::ios::binary) << data;
}

// Masks off the file-type bits, keeping permission and special bits, so the result compares with
// 0600.
mode_t modeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

class Directory : public ::testing::Test {
 protected:
  void SetUp() override {
    // Characters a glob would read as a pattern: the backups must still be found.
    dir_ = temp_.path();
  }

  std::string path(std::string_view name) const { return (fs::path(dir_) / name).string(); }
  std::string p12Path() const { return path(std::string(kRUC) + ".p12"); }
  std::string passwordPath() const { return path(std::string(kRUC) + ".password"); }

  // The names in the directory, sorted.
  std::vector<std::string> names() const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir_)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }

  // Uploads differ only by serial, so two serials give two distinct certificates for the same RUC.
  Upload upload(long serial) const {
    CertSpec spec;
    spec.serial = serial;
    return Upload{kRUC, P12(MakeCert(spec).get()), kUploadPassword};
  }

  base::Result<Replacement> replace(const Upload& u, bool dryRun = false, const RecordHook& hook = nullptr,
                                    base::Time at = Now()) {
    return Replace(base::Context::Background(), dir_, *verifier_, u, at, dryRun, hook);
  }

  // The glob characters in the name are the ones SetUp's comment refers to.
  tesk::testing::TempDir temp_{"tesk-certs [*?]"};
  std::string dir_;
  std::unique_ptr<pki::Verifier> verifier_ = testing::TrustingVerifier();
};

TEST_F(Directory, FirstInstallationMakesThePasswordAndTheFile) {
  const Upload u = upload(1);
  int calls = 0;
  // The hook must run exactly once, after the file is written.
  auto r = replace(u, false, [&](const Replacement& rep) {
    ++calls;
    EXPECT_FALSE(rep.Previous.has_value());
    // The new file is in place when the hook runs.
    EXPECT_TRUE(fs::exists(p12Path()));
    return base::Ok();
  });
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(calls, 1);
  EXPECT_FALSE(r->Previous.has_value());
  EXPECT_EQ(r->Installed.DER(), der(MakeCert({.serial = 1}).get()));

  const std::string password = slurp(passwordPath());
  // 26 base32 characters and one newline, as the password is written.
  EXPECT_TRUE(RE2::FullMatch(password, "[A-Z2-7]{26}\n")) << password;
  EXPECT_EQ(modeOf(passwordPath()), 0600);
  EXPECT_EQ(modeOf(p12Path()), 0600);
  // Only the two files (and the lock): no backup, no temporary file.
  EXPECT_THAT(names(), ElementsAre(std::string(lockName), std::string(kRUC) + ".p12", std::string(kRUC) + ".password"));

  // Never the uploaded file, and never its password.
  const std::string installed = slurp(p12Path());
  EXPECT_NE(installed, u.PKCS12);
  EXPECT_FALSE(sign::LoadPKCS12(installed, kUploadPassword).has_value());

  // An independent reader opens it with the password on disk.
  auto opened = sign::testing::Run("openssl pkcs12 -info -noout -in '" + p12Path() + "' -passin 'file:" +
                                   passwordPath() + "'");
  EXPECT_EQ(opened.status, 0) << opened.output;

  auto loaded = Load(dir_, kRUC, Now());
  ASSERT_TRUE(loaded.has_value()) << loaded.error().message();
  EXPECT_EQ(loaded->Certificate().DER(), r->Installed.DER());
}

// After the second installation the directory again holds only the lock, .p12 and .password, so
// the backup was dropped.
TEST_F(Directory, LaterInstallationsKeepThePassword) {
  ASSERT_TRUE(replace(upload(1)).has_value());
  const std::string password = slurp(passwordPath());

  auto r = replace(upload(2), false, nullptr, Now() + 1h);
  ASSERT_TRUE(r.has_value()) << r.error().message();
  ASSERT_TRUE(r->Previous.has_value());
  EXPECT_EQ(r->Previous->DER(), der(MakeCert({.serial = 1}).get()));
  EXPECT_EQ(r->Installed.DER(), der(MakeCert({.serial = 2}).get()));
  EXPECT_EQ(slurp(passwordPath()), password);
  EXPECT_THAT(names(), ElementsAre(std::string(lockName), std::string(kRUC) + ".p12", std::string(kRUC) + ".password"));
  auto installed = Installed(dir_, kRUC);
  ASSERT_TRUE(installed.has_value());
  EXPECT_EQ(installed->DER(), r->Installed.DER());
}

// The hook fails after the new file is in place. Replace must rename the backup over it, bringing
// back the old bytes, leaving the password untouched, and leaving no backup behind.
TEST_F(Directory, AFailingHookPutsThePreviousCertificateBack) {
  ASSERT_TRUE(replace(upload(1)).has_value());
  const std::string before = slurp(p12Path());
  const std::string password = slurp(passwordPath());

  const base::Error hookErr("the audit log is full");
  auto r = replace(upload(2), false, [&](const Replacement& rep) {
    EXPECT_TRUE(rep.Previous.has_value());
    return base::Status(base::Fail(hookErr));
  });
  ASSERT_FALSE(r.has_value());
  // The hook's error comes back as is, with no prefix.
  EXPECT_EQ(r.error().message(), "the audit log is full");
  EXPECT_EQ(slurp(p12Path()), before);
  EXPECT_EQ(slurp(passwordPath()), password);
  EXPECT_THAT(names(), ElementsAre(std::string(lockName), std::string(kRUC) + ".p12", std::string(kRUC) + ".password"));
}

TEST_F(Directory, AFailingHookOnAFirstInstallationRemovesTheNewFileButKeepsThePassword) {
  auto r = replace(upload(1), false, [](const Replacement&) { return base::Status(base::Fail(base::Error("no"))); });
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "no");
  EXPECT_FALSE(fs::exists(p12Path()));
  const std::string password = slurp(passwordPath());
  EXPECT_TRUE(RE2::FullMatch(password, "[A-Z2-7]{26}\n"));

  // The next installation uses it.
  ASSERT_TRUE(replace(upload(1)).has_value());
  EXPECT_EQ(slurp(passwordPath()), password);
}

TEST_F(Directory, WhenPuttingBackFailsTheErrorNamesTheBackup) {
  ASSERT_TRUE(replace(upload(1)).has_value());
  const std::string before = slurp(p12Path());
  // The stamp comes from Now(), which the testing helpers fix, so the backup's name is known in
  // advance.
  const std::string backup = path(std::string(kRUC) + ".20260301T120000Z.p12.bak");

  auto r = replace(upload(2), false, [&](const Replacement&) {
    // The backup is a second name of the previous file while the hook runs.
    EXPECT_EQ(slurp(backup), before);
    // Moved away, so that the rename back fails.
    fs::rename(backup, backup + ".away");
    return base::Status(base::Fail(base::Error("hook failed")));
  });
  ASSERT_FALSE(r.has_value());
  // The hook's error comes first, then the backup's path and the failed rename's error.
  EXPECT_THAT(r.error().message(),
              ::testing::StartsWith("hook failed; and putting the previous certificate back failed, it is in " +
                                    backup + ": rename " + backup + " " + p12Path() + ": no such file or directory"));
  // The new certificate stayed in place.
  auto installed = Installed(dir_, kRUC);
  ASSERT_TRUE(installed.has_value());
  EXPECT_EQ(installed->DER(), der(MakeCert({.serial = 2}).get()));
}

TEST_F(Directory, ADryRunWritesNothingButCallsTheHook) {
  int calls = 0;
  auto r = replace(upload(1), true, [&](const Replacement& rep) {
    ++calls;
    EXPECT_FALSE(rep.Previous.has_value());
    return base::Ok();
  });
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(calls, 1);
  EXPECT_TRUE(names().empty());  // not even the lock file

  const base::Error hookErr("refused by the recorder");
  // A hook refusal is returned on a dry run too, and still nothing is written.
  r = replace(upload(1), true, [&](const Replacement&) { return base::Status(base::Fail(hookErr)); });
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "refused by the recorder");
  EXPECT_TRUE(names().empty());

  // With a certificate installed, the dry run reports it as Previous.
  ASSERT_TRUE(replace(upload(1)).has_value());
  const std::string before = slurp(p12Path());
  r = replace(upload(2), true);
  ASSERT_TRUE(r.has_value());
  ASSERT_TRUE(r->Previous.has_value());
  EXPECT_EQ(r->Previous->DER(), der(MakeCert({.serial = 1}).get()));
  EXPECT_EQ(slurp(p12Path()), before);
}

// Every refusal happens before the lock is taken, so the directory stays empty, not even a lock
// file appears, and the hook never runs.
TEST_F(Directory, RefusalsTouchNothing) {
  CertSpec personal;
  personal.subject = {{"CN", "Juana Pérez"}};
  CertSpec selfSigned;
  // Passes Check but is refused by the verifier, giving the untrusted reason.
  selfSigned.selfSigned = true;
  struct {
    const char* name;
    Upload upload;
    const char* reason;
  } cases[] = {
      {"wrong password", {kRUC, P12(MakeCert().get()), "otra"}, "wrong_password"},
      {"no RUC", {kRUC, P12(MakeCert(personal).get()), kUploadPassword}, "no_ruc"},
      {"not from the PKI", {kRUC, P12(MakeCert(selfSigned).get()), kUploadPassword}, "untrusted"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    bool called = false;
    auto r = replace(c.upload, false, [&](const Replacement&) {
      called = true;
      return base::Ok();
    });
    ASSERT_FALSE(r.has_value());
    const Rejection* rej = base::As<Rejection>(r.error());
    ASSERT_NE(rej, nullptr) << r.error().message();
    EXPECT_EQ(rej->Reason, c.reason);
    EXPECT_FALSE(called);
    EXPECT_TRUE(names().empty());
  }

  // Re-runs the self-signed case to check the untrusted message prefix and the notice.
  auto r = replace(cases[2].upload);
  ASSERT_FALSE(r.has_value());
  EXPECT_THAT(r.error().message(), ::testing::StartsWith("Uruguay's PKI does not vouch for the certificate: "));
  EXPECT_THAT(base::As<Rejection>(r.error())->Notice, HasSubstr("prestador acreditado ante la UCE"));
}

// Three rounds, each with two forked children replacing the same RUC with different serials at
// once. The pipe is a gate: both children block reading it until the parent closes the write end,
// and the read then returns end of file in both.
TEST_F(Directory, TwoProcessesReplacingAtOnceLeaveAWorkingCertificate) {
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    // A fresh directory each round, so every round starts with a first installation.
    fs::remove_all(dir_);
    fs::create_directory(dir_);
    const Upload uploads[] = {upload(1), upload(2)};
    int gate[2];
    ASSERT_EQ(::pipe(gate), 0);
    pid_t pids[2];
    for (int i = 0; i < 2; ++i) {
      pids[i] = ::fork();
      ASSERT_GE(pids[i], 0);
      if (pids[i] == 0) {
        ::close(gate[1]);
        char c;
        (void)::read(gate[0], &c, 1);  // both start when the gate closes
        // Each child makes its own verifier instead of using the fixture's.
        auto v = testing::TrustingVerifier();
        auto r = Replace(base::Context::Background(), dir_, *v, uploads[i], Now(), false, nullptr);
        ::_exit(r.has_value() ? 0 : 1);
      }
    }
    ::close(gate[0]);
    ::close(gate[1]);
    // Either child may win. The test requires only that both succeed and that the result loads,
    // with no backup or temporary file left.
    for (pid_t pid : pids) {
      int status = 0;
      ASSERT_EQ(::waitpid(pid, &status, 0), pid);
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    auto loaded = Load(dir_, kRUC, Now());
    ASSERT_TRUE(loaded.has_value()) << loaded.error().message();
    EXPECT_THAT(names(),
                ElementsAre(std::string(lockName), std::string(kRUC) + ".p12", std::string(kRUC) + ".password"));
  }
}

TEST_F(Directory, LoadInstalledAndOnFile) {
  auto onFile = OnFile(dir_, kRUC);
  ASSERT_TRUE(onFile.has_value());
  EXPECT_FALSE(*onFile);
  auto missing = Load(dir_, kRUC, Now());
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(base::Is(missing.error(), sys::ErrNotExist));
  EXPECT_EQ(missing.error().message(), "open " + p12Path() + ": no such file or directory");

  CertSpec spec;
  spec.notBefore = Now() - 24h;
  spec.notAfter = Now() + 30 * 24h;
  ASSERT_TRUE(replace({kRUC, P12(MakeCert(spec).get()), kUploadPassword}).has_value());
  onFile = OnFile(dir_, kRUC);
  ASSERT_TRUE(onFile.has_value());
  EXPECT_TRUE(*onFile);

  // Both ends of the validity are included.
  EXPECT_TRUE(Load(dir_, kRUC, spec.notAfter).has_value());
  EXPECT_TRUE(Load(dir_, kRUC, spec.notBefore).has_value());
  // The validity window runs from one day before Now() to thirty days after, printed in UTC. The
  // same message is expected for both instants outside it.
  const std::string outside = "valid from 2026-02-28 12:00:00 +0000 UTC to 2026-03-31 12:00:00 +0000 UTC";
  for (base::Time at : {spec.notAfter + 1ns, spec.notBefore - 1ns}) {
    auto late = Load(dir_, kRUC, at);
    ASSERT_FALSE(late.has_value());
    EXPECT_EQ(late.error().message(), outside);
  }
  // Installed ignores the dates.
  EXPECT_TRUE(Installed(dir_, kRUC).has_value());

  // A password with Windows line ends still opens the file.
  const std::string password = slurp(passwordPath());
  // Keeps the 26 characters and appends two CRLF line ends; Load still succeeds.
  put(passwordPath(), password.substr(0, 26) + "\r\n\r\n");
  EXPECT_TRUE(Load(dir_, kRUC, Now()).has_value());
  // A file put there by hand signs only for its own RUC, as an upload.
  const std::string uploaded = slurp(p12Path());
  const struct {
    std::vector<std::pair<std::string, std::string>> subject;
    std::string reason;
  } strangers[] = {{{{"CN", "Otra"}, {"serialNumber", std::string("RUC") + testing::kOtherRUC}}, "other_emisor"},
                   {{{"CN", "Persona"}}, "no_ruc"}};
  for (const auto& [subject, reason] : strangers) {
    CertSpec other = spec;
    other.subject = subject;
    // Written with the stored password so they open, leaving only the RUC check to refuse them.
    put(p12Path(), P12(MakeCert(other).get(), nullptr, password.substr(0, 26).c_str()));
    auto refused = Load(dir_, kRUC, Now());
    ASSERT_FALSE(refused.has_value());
    const auto* r = base::As<Rejection>(refused.error());
    ASSERT_NE(r, nullptr) << refused.error().message();
    EXPECT_EQ(r->Reason, reason);
  }
  put(p12Path(), uploaded);
  // A password changed by hand does not.
  put(passwordPath(), " " + password);
  auto wrong = Load(dir_, kRUC, Now());
  ASSERT_FALSE(wrong.has_value());
  EXPECT_TRUE(base::Is(wrong.error(), sign::ErrWrongPassword));
  auto installedWrong = Installed(dir_, kRUC);
  ASSERT_FALSE(installedWrong.has_value());
  EXPECT_FALSE(base::Is(installedWrong.error(), ErrNotInstalled));

  // Without the password the emisor is not installed.
  fs::remove(passwordPath());
  auto installed = Installed(dir_, kRUC);
  ASSERT_FALSE(installed.has_value());
  EXPECT_TRUE(base::Is(installed.error(), ErrNotInstalled));
  EXPECT_EQ(installed.error().message(), "the emisor has no certificate on the server");
}

// x.p12 is the file the RUC "x" would name. After every operation it is unchanged and nothing else
// exists, not even a lock.
TEST_F(Directory, EveryOperationRefusesARUCThatCouldNameAnotherFile) {
  put(path("x.p12"), "secret");
  // Path traversal, a bare name, an absolute path, a twelve-digit value that is refused, an empty
  // string and a trailing slash.
  for (const char* bad : {"../x", "x", "/etc/passwd", "210000000018", "", "210000000019/"}) {
    SCOPED_TRACE(bad);
    auto l = Load(dir_, bad, Now());
    ASSERT_FALSE(l.has_value());
    EXPECT_TRUE(base::Is(l.error(), ErrInvalidRUC));
    auto i = Installed(dir_, bad);
    ASSERT_FALSE(i.has_value());
    EXPECT_TRUE(base::Is(i.error(), ErrInvalidRUC));
    auto o = OnFile(dir_, bad);
    ASSERT_FALSE(o.has_value());
    EXPECT_TRUE(base::Is(o.error(), ErrInvalidRUC));
    auto r = replace({bad, P12(MakeCert().get()), kUploadPassword});
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(base::Is(r.error(), ErrInvalidRUC));
    const Removal rm = Remove(dir_, bad, false);
    ASSERT_FALSE(rm.Status.has_value());
    EXPECT_TRUE(base::Is(rm.Status.error(), ErrInvalidRUC));
    EXPECT_TRUE(rm.Names.empty());
  }
  EXPECT_EQ(slurp(path("x.p12")), "secret");
  EXPECT_EQ(names(), std::vector<std::string>{"x.p12"});
}

// Seven files: the emisor's two, two backups written out of order, another RUC's file, a
// backup-like name with no stamp, and an unrelated name of the same RUC.
TEST_F(Directory, RemoveDeletesTheEmisorsFilesAndLeftoverBackups) {
  const std::string r = kRUC;
  for (const std::string& name : {r + ".p12", r + ".password", r + ".20260302T000000Z.p12.bak",
                                  r + ".20260101T000000Z.p12.bak", std::string(testing::kOtherRUC) + ".p12",
                                  r + ".p12.bak", r + ".notes"}) {
    put(path(name), "x");
  }
  // Backups in sorted order, oldest stamp first.
  const std::vector<std::string> expected{r + ".p12", r + ".password", r + ".20260101T000000Z.p12.bak",
                                          r + ".20260302T000000Z.p12.bak"};

  Removal dry = Remove(dir_, kRUC, true);
  ASSERT_TRUE(dry.Status.has_value()) << dry.Status.error().message();
  EXPECT_EQ(dry.Names, expected);
  EXPECT_EQ(names().size(), 7u);  // nothing deleted, no lock file made

  Removal done = Remove(dir_, kRUC, false);
  ASSERT_TRUE(done.Status.has_value()) << done.Status.error().message();
  EXPECT_EQ(done.Names, expected);
  EXPECT_THAT(names(), ElementsAre(std::string(lockName), r + ".notes", r + ".p12.bak",
                                   std::string(testing::kOtherRUC) + ".p12"));

  // A second removal finds nothing and still succeeds.
  Removal again = Remove(dir_, kRUC, false);
  ASSERT_TRUE(again.Status.has_value());
  EXPECT_TRUE(again.Names.empty());
}

TEST_F(Directory, WriteAtomicallyLeavesNoTemporaryFile) {
  const std::string target = path("a.p12");
  ASSERT_TRUE(writeAtomically(target, "first").has_value());
  ASSERT_TRUE(writeAtomically(target, "second").has_value());
  EXPECT_EQ(slurp(target), "second");
  EXPECT_EQ(modeOf(target), 0600);
  EXPECT_EQ(names(), std::vector<std::string>{"a.p12"});

  // A rename that cannot happen (a non-empty directory is in the way).
  const std::string blocked = path("b.p12");
  fs::create_directory(blocked);
  put(blocked + "/inside", "x");
  auto st = writeAtomically(blocked, "data");
  ASSERT_FALSE(st.has_value());
  // The temporary file is a dot-prefixed name beside the target, and the listing shows it is gone
  // after the failed rename.
  EXPECT_THAT(st.error().message(), ::testing::StartsWith("rename " + dir_ + "/.b.p12."));
  EXPECT_THAT(names(), ElementsAre("a.p12", "b.p12"));

  // createOnce never replaces what is there.
  auto created = createOnce(path("c.password"), "one\n");
  ASSERT_TRUE(created.has_value());
  EXPECT_TRUE(*created);
  created = createOnce(path("c.password"), "two\n");
  ASSERT_TRUE(created.has_value());
  EXPECT_FALSE(*created);
  EXPECT_EQ(slurp(path("c.password")), "one\n");
  EXPECT_EQ(modeOf(path("c.password")), 0600);
  EXPECT_THAT(names(), ElementsAre("a.p12", "b.p12", "c.password"));
}

}  // namespace
}  // namespace tesk::certs
