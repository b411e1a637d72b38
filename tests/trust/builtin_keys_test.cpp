#include "trust/builtin_keys.hpp"

#include <gtest/gtest.h>

#include "support/test_keys.hpp"

namespace tarvexo::trust {
namespace {

// Test builds compile in the public halves of the fixture keys; the tests that verify
// against the built-in keys rely on it.
TEST(BuiltinKeys, TestBuildsUseTheFixtureKeys) {
  ASSERT_EQ(trust::builtin_task_key_table().size(), 1u);
  EXPECT_EQ(trust::builtin_task_key_table()[0].id, "t1");
  EXPECT_EQ(trust::builtin_task_key_table()[0].key, test::public_key_of(test::test_task_seed()));
  EXPECT_EQ(trust::builtin_update_key(), test::public_key_of(test::test_update_seed()));
  EXPECT_TRUE(ed25519_public_key_valid(trust::builtin_update_key()));
}

}  // namespace
}  // namespace tarvexo::trust
