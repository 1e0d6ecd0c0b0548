#include "internal/testing/temp_dir.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <sstream>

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
  static Alive* const kAlive = new Alive;
  return *kAlive;
}

}  // namespace

TempDir::TempDir(std::string_view prefix) {
  auto made = sys::MakeTempDir(prefix);
  if (!made) {
    ADD_FAILURE() << made.error().message();
    return;
  }
  path_ = std::move(*made);
  std::lock_guard<std::mutex> hold(alive().mutex);
  alive().paths.insert(path_);
}

TempDir::~TempDir() {
  if (path_.empty()) return;
  {
    std::lock_guard<std::mutex> hold(alive().mutex);
    alive().paths.erase(path_);
  }
  (void)sys::RemoveAll(path_);
}

void ExitRemovingTempDirs(int status) {
  {
    std::lock_guard<std::mutex> hold(alive().mutex);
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
  if (!out) ADD_FAILURE() << "write " << path;
}

}  // namespace tesk::testing
