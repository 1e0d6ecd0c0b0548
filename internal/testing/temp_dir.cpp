#include "internal/testing/temp_dir.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "internal/sys/files.hpp"

namespace tesk::testing {

TempDir::TempDir(std::string_view prefix) {
  auto made = sys::MakeTempDir(prefix);
  if (!made) {
    ADD_FAILURE() << made.error().message();
    return;
  }
  path_ = std::move(*made);
}

TempDir::~TempDir() {
  if (!path_.empty()) (void)sys::RemoveAll(path_);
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
