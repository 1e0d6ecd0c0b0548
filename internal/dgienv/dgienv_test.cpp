/*
 * Checks that Valid takes only the two exact spellings, and that All and Receiving hold the same
 * two names in opposite orders.
 */
#include "internal/dgienv/dgienv.hpp"

#include <gtest/gtest.h>

namespace tesk::dgienv {
namespace {

TEST(DgienvTest, ValidIsExact) {
  for (const char* name : {"testing", "production"}) EXPECT_TRUE(Valid(name)) << name;
  // Empty, capitalised, padded and shortened spellings are each refused, so no trimming or case
  // folding may creep into Valid.
  for (const char* name : {"", "Testing", "PRODUCTION", "testing ", "prod", "test"}) {
    EXPECT_FALSE(Valid(name)) << name;
  }
  EXPECT_EQ(All(), (std::vector<std::string>{"testing", "production"}));
  EXPECT_EQ(Receiving(), (std::vector<std::string>{"production", "testing"}));
}

}  // namespace
}  // namespace tesk::dgienv
