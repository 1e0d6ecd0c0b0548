#include "internal/cli/frame_records.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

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
  // The process's own environment; a name that is not set reads as "".
  EXPECT_EQ(deps.Env("PATH"), std::getenv("PATH"));
  EXPECT_EQ(deps.Env("TESK_NO_SUCH_VARIABLE_FOR_TESTS"), "");
}

}  // namespace
}  // namespace tesk::cli
