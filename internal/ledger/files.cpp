/*
 * Maps an emisor's RUC and a DGI environment to a ledger file name "<ruc>.<environment>.sqlite" in
 * a directory, and goes the other way by finding such names on disk. Path checks the RUC, then the
 * environment, then joins. List reads a directory's names, keeps those shaped like a ledger's, and
 * judges what stands at each with LedgerFileAt, splitting them into ledgers and names left out
 * with a reason. Environments first refuses a "<ruc>.sqlite" that names no environment, then
 * probes each environment's name. ReceivingPath picks, from what Environments found, the first in
 * dgienv::Receiving's order.
 */
#include "internal/ledger/files.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <system_error>
#include <utility>

#include "internal/base/format.hpp"
#include "internal/base/shell.hpp"
#include "internal/dgienv/dgienv.hpp"
#include "internal/ledger/ledger.hpp"
#include "internal/ruc/ruc.hpp"
#include "internal/sys/files.hpp"

namespace tesk::ledger {

namespace fs = std::filesystem;

namespace {

// Ending of every ledger name; an environment and a dot go before it.
constexpr std::string_view kSuffix = ".sqlite";

// Whether `path` can be a ledger file: it exists and, following symbolic
// links, is not a directory. The rule of Environments and ReceivingPath,
// which look one emisor's names up; a look-up failure other than a missing
// file is an error.
base::Result<bool> ledgerFile(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    const int err = errno;
    // stat follows links, so a dangling link also lands here and reads as no file, with no reason
    // given, unlike in LedgerFileAt.
    if (err == ENOENT) return false;
    return base::Fail(sys::PathError("stat", path, err));
  }
  return !S_ISDIR(st.st_mode);
}

// Wraps ErrInvalidRUC so callers can test the failure with base::Is; the validity rule also keeps
// strings such as "../x" out of any joined path.
base::Status checkRUC(std::string_view ruc) {
  if (!ruc::Valid(ruc)) {
    return base::Fail(
        base::Errorf("%w: %q must be twelve digits with a right check digit", ErrInvalidRUC, ruc));
  }
  return base::Ok();
}

}  // namespace

base::Error unknownEnvironment(std::string_view environment) {
  return base::Errorf("unknown DGI environment %q: a ledger belongs to one of %v", environment,
                      dgienv::All());
}

std::string joinPath(std::string_view dir, std::string_view name) {
  // An empty dir gives `name` untouched, without lexical cleaning.
  if (dir.empty()) return std::string(name);
  std::string joined = (fs::path(dir) / fs::path(name)).lexically_normal().string();
  while (joined.size() > 1 && joined.back() == '/') joined.pop_back();
  return joined;
}

std::string_view nameEnvironment(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  const size_t slash = path.rfind('/');
  const std::string_view base = slash == std::string_view::npos ? path : path.substr(slash + 1);
  // Only the two named environments are tried, case-sensitively; the leading dot in `ending` means
  // "/a/testing.sqlite" yields the empty view.
  for (std::string_view env : {dgienv::Testing, dgienv::Production}) {
    const std::string ending = "." + std::string(env) + std::string(kSuffix);
    if (base.ends_with(ending)) return env;
  }
  return {};
}

base::Result<std::string> Path(std::string_view dir, std::string_view ruc, std::string_view environment) {
  // The RUC is checked before the environment, so input bad in both reports ErrInvalidRUC.
  if (auto st = checkRUC(ruc); !st) return base::Fail(st.error());
  if (!dgienv::Valid(environment)) return base::Fail(unknownEnvironment(environment));
  return joinPath(dir, std::string(ruc) + "." + std::string(environment) + std::string(kSuffix));
}

base::Result<bool> LedgerFileAt(const std::string& path) {
  const auto odd = [](const std::string& what) {
    const base::Error kind(ErrNoLedgerFile);
    return base::Fail(base::Error::Wrapping(what + ", not a ledger's file", {&kind}));
  };
  struct stat st {};
  // lstat sees a link itself, so ENOENT here means nothing stands at the name, which is not an
  // error.
  if (::lstat(path.c_str(), &st) != 0) {
    const int err = errno;
    if (err == ENOENT) return false;
    return base::Fail(sys::PathError("lstat", path, err));
  }
  // stat overwrites `st` with the target's data, so every check below judges the target, not the
  // link.
  if (S_ISLNK(st.st_mode) && ::stat(path.c_str(), &st) != 0) {
    const int err = errno;
    if (err == ELOOP) return odd("a loop of symbolic links");
    if (err == ENOENT) return odd("a symbolic link whose target is not there");
    if (err == EACCES) return odd("a symbolic link whose target this user may not reach");
    return odd("a symbolic link whose target cannot be reached (" + sys::PathError("stat", path, err).message() + ")");
  }
  // A directory, reached directly or through a link, is silently no ledger rather than an odd
  // name.
  if (S_ISDIR(st.st_mode)) return false;
  // Checked before the plain regular-file case, so a file with a second name fails with
  // ErrLinkedLedger instead of counting; through a link, the count is the target's.
  if (S_ISREG(st.st_mode) && st.st_nlink > 1) {
    const base::Error kind(ErrLinkedLedger);
    return base::Fail(base::Error::Wrapping(
        base::Format("one file under %d names (a hard link, as `cp -al` makes), which no command opens while it has "
                     "them: `tesk-server ledger show --ledger %s` tells which name to keep and how to remove the others",
                     static_cast<int64_t>(st.st_nlink), base::ShellWord(path)),
        {&kind}));
  }
  if (S_ISREG(st.st_mode)) return true;
  if (S_ISFIFO(st.st_mode)) return odd("a FIFO (named pipe)");
  // A link to /dev/null ends here, because its target is a character device.
  if (S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode)) return odd("a device");
  if (S_ISSOCK(st.st_mode)) return odd("a socket");
  return odd("no regular file");
}

base::Result<Listing> List(const std::string& dir) {
  std::vector<std::string> names;
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  // Iteration stops at the first error; the names read so far are discarded below.
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) names.push_back(it->path().filename().string());
  if (ec) {
    const int err = ec.value();
    base::Error failed = sys::PathError("open", dir, err);
    // A folder this user may look at but not read is told as itself: the
    // look-up of a name in it would blame its parent, which may not take
    // a file, and send the operator to mend the wrong folder. One that
    // cannot be looked at lies under a folder that may not be entered,
    // which the look-up names.
    struct stat st {};
    // stat succeeding means the folder itself is reachable, so the denial is reported as a
    // DiskFault marked as a listing fault.
    if ((err == EACCES || err == EPERM) && ::stat(dir.c_str(), &st) == 0) {
      sys::DiskFault fault{.kind = sys::DiskFault::Kind::kDenied, .path = dir};
      fault.listing = true;
      return base::Fail(sys::FaultError(failed.message(), std::move(fault)));
    }
    return base::Fail(std::move(failed));
  }
  std::sort(names.begin(), names.end());

  Listing out;
  // Ledgers are gathered one environment at a time in dgienv::All's order; the stable sort below
  // keeps that order among one RUC's ledgers.
  for (const std::string& env : dgienv::All()) {
    const std::string ending = "." + env + std::string(kSuffix);
    for (const std::string& name : names) {
      // Exactly twelve characters must precede the ending; "0219999990016.testing.sqlite" has
      // thirteen and is skipped.
      if (name.size() != 12 + ending.size() || !name.ends_with(ending)) continue;
      const std::string ruc = name.substr(0, 12);
      if (!ruc::Valid(ruc)) continue;
      const std::string path = joinPath(dir, name);
      auto file = LedgerFileAt(path);
      // A failing judgement goes to LeftOut with its error; a false one (directory, nothing there)
      // is dropped without a word.
      if (!file) {
        out.LeftOut.push_back({ruc, env, path, file.error()});
      } else if (*file) {
        out.Ledgers.push_back({ruc, env, path});
      }
    }
  }
  std::stable_sort(out.Ledgers.begin(), out.Ledgers.end(),
                   [](const Located& a, const Located& b) { return a.RUC < b.RUC; });
  // LeftOut is ordered by path.
  std::sort(out.LeftOut.begin(), out.LeftOut.end(), [](const OddName& a, const OddName& b) { return a.Path < b.Path; });
  return out;
}

base::Result<std::vector<std::string>> Environments(const std::string& dir, std::string_view ruc) {
  if (auto st = checkRUC(ruc); !st) return base::Fail(st.error());
  // "<ruc>.sqlite", which names no environment, is looked for before any environment's name, and
  // its presence fails the whole call.
  const std::string unnamed = joinPath(dir, std::string(ruc) + std::string(kSuffix));
  auto found = ledgerFile(unnamed);
  if (!found) return base::Fail(found.error());
  if (*found) {
    return base::Fail(base::Errorf("%w: rename %s to %s", ErrUnnamedEnvironment, unnamed,
                                   std::string(ruc) + ".<environment>" + std::string(kSuffix)));
  }
  std::vector<std::string> out;
  for (const std::string& env : dgienv::All()) {
    // Path repeats the RUC check and cannot fail on an environment from dgienv::All.
    auto path = Path(dir, ruc, env);
    if (!path) return base::Fail(path.error());
    auto there = ledgerFile(*path);
    if (!there) return base::Fail(there.error());
    // The result follows dgienv::All's order and holds only environments whose name is a
    // non-directory.
    if (*there) out.push_back(env);
  }
  return out;
}

base::Result<std::string> ReceivingPath(const std::string& dir, std::string_view ruc) {
  auto envs = Environments(dir, ruc);
  if (!envs) return base::Fail(envs.error());
  // The first receiving environment found wins; with both present, the test below shows production
  // chosen over testing.
  for (const std::string& env : dgienv::Receiving()) {
    if (std::find(envs->begin(), envs->end(), env) != envs->end()) return Path(dir, ruc, env);
  }
  return base::Fail(base::Errorf("%w: emisor %s has none in %s", ErrNotFound, ruc, dir));
}

}  // namespace tesk::ledger
