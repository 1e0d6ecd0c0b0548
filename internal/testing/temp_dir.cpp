/*
 * Creates temporary directories for tests and keeps the path of each live TempDir in a
 * process-wide set under a mutex, so that ExitRemovingTempDirs can remove them before std::_Exit.
 * MakeSharedDir tries the system temporary directory and then /tmp, and takes the first one that
 * others may search at every level of its path. TempDir picks MakeSharedDir or sys::MakeTempDir
 * according to Reach; when creation fails, path_ stays empty and the destructor does nothing.
 * ReadFile and WriteFile are small whole-file helpers.
 */
#include "internal/testing/temp_dir.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <sstream>
#include <system_error>
#include <vector>

#include "internal/sys/files.hpp"

namespace tesk::testing {

namespace {

// The TempDirs alive in this process, for ExitRemovingTempDirs. Never
// destroyed, so that a TempDir that outlives the statics still finds it.
struct Alive {
  std::mutex mutex;
  std::set<std::string> paths;
};
Alive& alive() {
  // Allocated and never freed, so the set outlives static destruction.
  static Alive* const kAlive = new Alive;
  return *kAlive;
}

// Whether every user may enter `dir` and each folder on the way to it.
bool everyoneEnters(const std::filesystem::path& dir) {
  std::filesystem::path at;
  // Checks each prefix in turn: for "/tmp/a" these are "/", "/tmp" and "/tmp/a". S_IXOTH is search
  // permission for others.
  for (const auto& part : dir) {
    at /= part;
    struct stat st {};
    if (::stat(at.c_str(), &st) != 0 || (st.st_mode & S_IXOTH) == 0) return false;
  }
  return true;
}

}  // namespace

base::Result<std::string> MakeSharedDir(std::string_view prefix) {
  std::vector<std::filesystem::path> places;
  std::error_code ec;
  // temp_directory_path follows $TMPDIR and falls back to /tmp; an error only drops that
  // candidate.
  if (auto tmp = std::filesystem::temp_directory_path(ec); !ec) places.push_back(tmp);
  places.emplace_back("/tmp");
  for (const auto& place : places) {
    if (!place.is_absolute() || !everyoneEnters(place)) continue;
    std::string pattern = (place / (std::string(prefix) + "XXXXXX")).string();
    // A failed mkdtemp returns at once; the next place is not tried.
    if (::mkdtemp(pattern.data()) == nullptr) return base::Fail(sys::PathError("mkdir", pattern, errno));
    // mkdtemp creates the folder 0700; chmod, which ignores the umask, opens it to 0755.
    if (::chmod(pattern.c_str(), 0755) != 0) {
      const int err = errno;
      ::rmdir(pattern.c_str());
      return base::Fail(sys::PathError("chmod", pattern, err));
    }
    return pattern;
  }
  return base::Fail(base::Error(
      "no temporary folder every user may enter for a test that runs as other users: neither $TMPDIR nor /tmp is "
      "open to them"));
}

TempDir::TempDir(std::string_view prefix, Reach reach) {
  auto made = reach == Reach::kEveryUser ? MakeSharedDir(prefix) : sys::MakeTempDir(prefix);
  if (!made) {
    ADD_FAILURE() << made.error().message();
    return;
  }
  path_ = std::move(*made);
  // Registered only after the directory exists.
  std::lock_guard<std::mutex> hold(alive().mutex);
  alive().paths.insert(path_);
}

TempDir::~TempDir() {
  if (path_.empty()) return;
  {
    // Unregistered before removal, so ExitRemovingTempDirs never removes the path again.
    std::lock_guard<std::mutex> hold(alive().mutex);
    alive().paths.erase(path_);
  }
  (void)sys::RemoveAll(path_);
}

void ExitRemovingTempDirs(int status) {
  {
    std::lock_guard<std::mutex> hold(alive().mutex);
    // Removes every path while holding the lock, so no TempDir can register or unregister in the
    // meantime.
    for (const std::string& path : alive().paths) (void)sys::RemoveAll(path);
  }
  std::_Exit(status);
}

std::string TempDir::Join(std::string_view name) const {
  return (std::filesystem::path(path_) / std::filesystem::path(name)).string();
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

void WriteFile(const std::string& path, std::string_view data) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(data.data(), static_cast<std::streamsize>(data.size()));
  // The stream state also reflects a failed open, so both a failed open and a failed write are
  // reported here.
  if (!out) ADD_FAILURE() << "write " << path;
}

}  // namespace tesk::testing
