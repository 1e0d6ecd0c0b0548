/*
 * Keeps each emisor's signing certificate in a directory as <RUC>.p12, encrypted under a generated
 * password stored beside it in <RUC>.password. Replace first runs the upload through Check and the
 * PKI verifier. Then, under a directory lock, it ensures the password, re-encodes the credentials,
 * keeps the old file under a stamped hard-link backup name, writes the new file atomically, reads
 * it back through Load, test-signs it and runs the caller's record hook; any failure after the
 * write puts the old file back. Load, Installed and OnFile read this layout, Remove deletes it
 * with its backups, and every entry point validates the RUC first because it becomes a file name.
 */
#include <openssl/err.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <system_error>

#include "internal/base/format.hpp"
#include "internal/certs/certs.hpp"
#include "internal/certs/emisor.hpp"
#include "internal/certs/internal.hpp"
#include "internal/ruc/ruc.hpp"
#include "internal/sign/pkcs12.hpp"
#include "internal/sys/files.hpp"

namespace tesk::certs {

namespace {

// Exactly 32 characters, so a byte modulo 32 always picks one of them; 256 is a multiple of 32, so
// each character is equally likely.
constexpr std::string_view kPasswordAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";  // RFC 4648 base32
// 26 characters of 5 bits each give 130 bits.
constexpr size_t kPasswordLength = 26;
// Remove recognizes backups by this ending.
constexpr std::string_view kBackupSuffix = ".p12.bak";

// The error wraps ErrInvalidRUC, so callers can test it with base::Is; the tests show this refuses
// path-like and empty values before any path is built.
base::Status checkRUC(std::string_view ruc) {
  if (!ruc::Valid(ruc)) return base::Fail(base::Errorf("%w: %q", ErrInvalidRUC, ruc));
  return base::Ok();
}

// The directory joined with the RUC: every file of the emisor is this plus
// a suffix.
std::string basePath(const std::string& dir, std::string_view ruc) {
  // Joined with std::filesystem, so a directory with or without a trailing slash gives the same
  // path.
  return (std::filesystem::path(dir) / std::filesystem::path(ruc)).string();
}

base::Result<std::string> randomBytes(size_t n) {
  std::string out(n, '\0');
  // RAND_bytes takes an int length, hence the cast. On failure the OpenSSL error queue is cleared
  // so stale entries do not surface in later OpenSSL calls.
  if (RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(n)) != 1) {
    ERR_clear_error();
    return base::Fail(base::Error("the system's random source failed"));
  }
  return out;
}

// A fresh password: 26 base32 characters, each a random byte modulo 32.
base::Result<std::string> newPassword() {
  auto bytes = randomBytes(kPasswordLength);
  if (!bytes) return bytes;
  // The cast to unsigned char keeps bytes above 127 from giving a negative index.
  for (char& c : *bytes) c = kPasswordAlphabet[static_cast<unsigned char>(c) % 32];
  return bytes;
}

// The moment of a replacement as backups are stamped: 20260301T142530Z.
std::string stamp(base::Time now) {
  // Offset 0 makes the stamp UTC, matching the trailing Z. Fixed-width fields make stamps sort by
  // time as plain strings, so Remove's sorted backups come oldest first.
  const base::Civil c = base::ToCivil(now, 0);
  return base::Format("%04d%02d%02dT%02d%02d%02dZ", c.year, c.month, c.day, c.hour, c.minute, c.second);
}

std::string fileName(const std::string& path) { return std::filesystem::path(path).filename().string(); }

// Both files must open. A missing one fails with the underlying error, which Installed turns into
// ErrNotInstalled when it is ErrNotExist.
base::Result<sign::Credentials> read(const std::string& dir, std::string_view ruc) {
  const std::string base = basePath(dir, ruc);
  auto file = readFile(base + ".p12");
  if (!file) return base::Fail(file.error());
  auto password = readPassword(base);
  if (!password) return base::Fail(password.error());
  return sign::LoadPKCS12(*file, *password);
}

// The emisor's password, made and stored when the emisor has none yet.
// Created so that it never replaces a password another process stored in
// the meantime: the one on disk always wins.
base::Result<std::string> ensurePassword(const std::string& base) {
  auto password = readPassword(base);
  // Any error other than a missing file is returned as is, so an unreadable password file is never
  // replaced.
  if (password || !base::Is(password.error(), sys::ErrNotExist)) return password;
  auto made = newPassword();
  if (!made) return made;
  // createOnce returns false when the file already exists. The password another process stored is
  // then read back and used, and the one made here is dropped.
  auto created = createOnce(base + ".password", *made + "\n");
  if (!created) return base::Fail(created.error());
  if (*created) return made;
  return readPassword(base);
}

// What is left to do after a failure once the new certificate is in place:
// the previous file back under its name (or the new one removed when there
// was none), and `err`.
base::Error putBack(const std::string& dir, const std::string& current, const std::optional<std::string>& backup,
                    base::Error err) {
  // Renaming the backup over current both restores the old file and removes the backup name in one
  // step. If it fails, the message keeps err through %w and names the backup path.
  if (backup) {
    if (int errnum = sys::DefaultEnv().Rename(*backup, current)) {
      const base::Error renameErr = sys::LinkError("rename", *backup, current, errnum);
      return base::Errorf("%w; and putting the previous certificate back failed, it is in %s: %v", err, *backup,
                          renameErr);
    }
  } else {
    (void)sys::RemoveFile(current);
  }
  // Syncs the directory so the rename or removal is durable.
  sys::SyncDir(dir);
  return err;
}

}  // namespace

// Both ends of validity are inclusive: only an instant strictly before notBefore or strictly after
// notAfter fails.
base::Result<sign::Credentials> Load(const std::string& dir, std::string_view ruc, base::Time now) {
  if (auto st = checkRUC(ruc); !st) return base::Fail(st.error());
  auto creds = read(dir, ruc);
  if (!creds) return creds;
  const base::Time from = notBefore(creds->Certificate()), until = notAfter(creds->Certificate());
  if (now < from || now > until) {
    return base::Fail(base::Errorf("valid from %s to %s", base::FormatGoDefault(from, 0, "UTC"),
                                   base::FormatGoDefault(until, 0, "UTC")));
  }
  // A file put in the directory by hand has not been through the upload's
  // checks: it still signs only for its own RUC.
  if (auto st = NamesRUC(creds->Certificate(), ruc); !st) return base::Fail(st.error());
  return creds;
}

base::Result<sign::X509Certificate> Installed(const std::string& dir, std::string_view ruc) {
  if (auto st = checkRUC(ruc); !st) return base::Fail(st.error());
  auto creds = read(dir, ruc);
  if (!creds) {
    if (base::Is(creds.error(), sys::ErrNotExist)) return base::Fail(ErrNotInstalled);
    return base::Fail(creds.error());
  }
  return creds->Certificate();
}

// Looks only for the .p12: it neither opens it nor requires the password file.
base::Result<bool> OnFile(const std::string& dir, std::string_view ruc) {
  if (auto st = checkRUC(ruc); !st) return base::Fail(st.error());
  return sys::Exists(basePath(dir, ruc) + ".p12");
}

base::Result<Replacement> Replace(const base::Context& ctx, const std::string& dir, pki::Verifier& verifier,
                                  const Upload& upload, base::Time now, bool dryRun, const RecordHook& record) {
  if (auto st = checkRUC(upload.RUC); !st) return base::Fail(st.error());

  // Check runs before any lock or disk access, so a refused upload never touches the directory.
  auto creds = Check(upload.PKCS12, upload.Password, upload.RUC, now);
  if (!creds) return base::Fail(creds.error());
  const sign::X509Certificate& uploaded = creds->Certificate();

  if (auto trusted = verifier.Verify(ctx, uploaded.get(), now); !trusted) {
    // Only ErrUntrusted becomes a Rejection with reason untrusted; other verifier failures are
    // returned unchanged.
    if (!base::Is(trusted.error(), pki::ErrUntrusted)) return base::Fail(trusted.error());
    return base::Fail(Rejection("untrusted",
                                "Uruguay's PKI does not vouch for the certificate: " + trusted.error().message(),
                                "El certificado no lo emitió un prestador acreditado ante la UCE (Abitab, Correo, "
                                "Antel y otros), o no se pudo comprobar su cadena. Tiene que ser un certificado "
                                "de firma electrónica avanzada de la empresa.")
                          .Error());
  }

  // Another replacement of the same directory waits here until this one
  // has finished, so that backups and the password are never interleaved.
  std::optional<dirLock> lock;
  // A dry run takes no lock, so it creates no lock file.
  if (!dryRun) {
    auto taken = dirLock::Take(dir);
    if (!taken) return base::Fail(taken.error());
    lock.emplace(std::move(*taken));
  }

  Replacement result{uploaded, std::nullopt};
  // Any failure of Installed, not only a missing certificate, leaves Previous empty.
  if (auto previous = Installed(dir, upload.RUC)) result.Previous = *previous;

  // The hook sees the Replacement a real run would report, but nothing is written.
  if (dryRun) {
    if (record) {
      if (auto st = record(result); !st) return base::Fail(st.error());
    }
    return result;
  }

  const std::string base = basePath(dir, upload.RUC);
  // The password is stored before the certificate, so a later failure still leaves it for the next
  // attempt.
  auto password = ensurePassword(base);
  if (!password) return base::Fail(password.error());

  // A failing random source stops the replacement before any file changes.
  auto entropy = randomBytes(sign::EntropySize);
  if (!entropy) return base::Fail(entropy.error());
  // The stored file is a fresh encoding under the emisor's password, never the uploaded bytes or
  // the upload's password.
  auto encoded = sign::EncodePKCS12(*creds, *password, *entropy);
  if (!encoded) return base::Fail(encoded.error());

  const std::string current = base + ".p12";
  // The backup is a hard link, a second name for the current file. The atomic write then replaces
  // only the .p12 name, and the old content stays reachable through the backup.
  std::optional<std::string> backup = base + "." + stamp(now) + std::string(kBackupSuffix);
  if (int err = sys::DefaultEnv().Link(current, *backup)) {
    if (err != ENOENT) {
      return base::Fail(
          base::Errorf("keep the previous certificate: %w", sys::LinkError("link", current, *backup, err)));
    }
    // ENOENT means there is no current file to keep: a first installation, so there is no backup.
    backup.reset();
  }

  if (auto st = writeAtomically(current, *encoded); !st) {
    // The old file still has its name, so only the extra backup name is dropped.
    if (backup) (void)sys::RemoveFile(*backup);
    return base::Fail(st.error());
  }

  // The new file is read back through Load, as a later signer would read it, which exercises the
  // stored password, the dates and the RUC check; then it must produce a signature.
  base::Status proved = [&]() -> base::Status {
    auto loaded = Load(dir, upload.RUC, now);
    if (!loaded) return base::Fail(loaded.error());
    // The certificate read back must be byte for byte the uploaded one.
    if (loaded->Certificate().DER() != uploaded.DER()) {
      return base::Fail(base::Error("another certificate was read back"));
    }
    return signs(*loaded);
  }();
  if (!proved) {
    return base::Fail(
        putBack(dir, current, backup, base::Errorf("the certificate written does not sign: %w", proved.error())));
  }

  // The hook runs once the new file is proved, while the backup still exists, so a hook failure
  // can still restore the old file.
  if (record) {
    if (auto st = record(result); !st) return base::Fail(putBack(dir, current, backup, st.error()));
  }

  // On success the backup name is dropped: the old certificate is not kept.
  if (backup) {
    (void)sys::RemoveFile(*backup);
    sys::SyncDir(dir);
  }
  return result;
}

// Failures go into Status, while Names lists what was removed, or would be on a dry run, up to
// that point.
Removal Remove(const std::string& dir, std::string_view ruc, bool dryRun) {
  Removal out;
  if (auto st = checkRUC(ruc); !st) {
    out.Status = st;
    return out;
  }

  std::optional<dirLock> lock;
  if (!dryRun) {
    auto taken = dirLock::Take(dir);
    if (!taken) {
      out.Status = base::Fail(taken.error());
      return out;
    }
    lock.emplace(std::move(*taken));
  }

  // Backups are "<RUC>.<stamp>.p12.bak"; found by listing the directory, so
  // that nothing in the directory's own name is read as a pattern.
  const std::string prefix = std::string(ruc) + ".";
  std::vector<std::string> backups;
  std::error_code ec;
  // The error_code overloads keep directory errors from throwing; the loop stops at the first one,
  // which is reported below.
  for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    // The length test keeps prefix and suffix from overlapping. For RUC R, "R.p12.bak" starts with
    // "R." and ends with ".p12.bak", but its length is that of R plus 8, one short of prefix plus
    // suffix, so it is kept.
    if (name.size() >= prefix.size() + kBackupSuffix.size() && name.starts_with(prefix) &&
        name.ends_with(kBackupSuffix)) {
      backups.push_back(name);
    }
  }
  if (ec) {
    out.Status = base::Fail(sys::PathError("open", dir, ec.value()));
    return out;
  }
  // Sorted so that Names does not depend on listing order.
  std::sort(backups.begin(), backups.end());

  const std::string base = basePath(dir, ruc);
  // The .p12 comes first, then the password, then the backups.
  std::vector<std::string> candidates{base + ".p12", base + ".password"};
  for (const auto& name : backups) candidates.push_back((std::filesystem::path(dir) / name).string());

  for (const auto& path : candidates) {
    struct stat st {};
    // lstat does not follow symbolic links, so a link under one of these names counts as present.
    // A missing candidate is skipped, so removing an emisor with no files succeeds with no names.
    if (::lstat(path.c_str(), &st) != 0) {
      if (errno == ENOENT) continue;
      out.Status = base::Fail(sys::PathError("lstat", path, errno));
      return out;
    }
    if (!dryRun) {
      if (auto removed = sys::RemoveFile(path); !removed) {
        out.Status = base::Fail(removed.error());
        return out;
      }
    }
    out.Names.push_back(fileName(path));
  }
  // The directory is synced only after real deletions.
  if (!dryRun) sys::SyncDir(dir);
  return out;
}

}  // namespace tesk::certs
