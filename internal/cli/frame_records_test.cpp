#include "internal/cli/frame_records.hpp"

#include <gtest/gtest.h>

namespace tesk::cli {
namespace {

TEST(FrameRecords, EnvironmentsByName) {
  const Dependencies deps = DefaultDependencies();
  const auto& envs = deps.environments;
  ASSERT_EQ(envs.size(), 2u);
  EXPECT_TRUE(envs.at("testing").test);
  EXPECT_FALSE(envs.at("production").test);
  EXPECT_EQ(envs.at("production"), dgi::Production());
  EXPECT_EQ(&deps.verifier(), &deps.verifier());
}

}  // namespace
}  // namespace tesk::cli
