// Result is a class only so that it can be [[nodiscard]]; it must convert and behave
// as the std::expected it derives from.
#include <gtest/gtest.h>

#include <expected>
#include <memory>
#include <string>
#include <type_traits>

#include "foundation/result.hpp"

namespace tarvexo {
namespace {

static_assert(std::is_base_of_v<std::expected<int, Error>, Result<int>>);
static_assert(std::is_convertible_v<std::expected<int, Error>, Result<int>>);
static_assert(std::is_convertible_v<std::expected<void, Error>, Result<void>>);

Result<std::string> from_plain_expected(bool ok) {
  std::expected<std::string, Error> plain = "text";
  if (!ok) plain = std::unexpected(Error{"refused"});
  return plain;
}

TEST(Result, APlainExpectedKeepsItsValueOrItsError) {
  const Result<std::string> good = from_plain_expected(true);
  ASSERT_TRUE(good);
  EXPECT_EQ(*good, "text");
  const Result<std::string> bad = from_plain_expected(false);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message, "refused");
}

TEST(Result, ValuesFailuresAndDefaultsBuildAsBefore) {
  const Result<void> done{};
  EXPECT_TRUE(done);
  const Result<int> zero;
  ASSERT_TRUE(zero);
  EXPECT_EQ(*zero, 0);
  Result<std::unique_ptr<int>> owned = std::make_unique<int>(7);
  ASSERT_TRUE(owned);
  EXPECT_EQ(**owned, 7);
  Result<int> changed = 1;
  changed = fail("later");
  ASSERT_FALSE(changed);
  EXPECT_EQ(changed.error().message, "later");
  changed = 2;
  ASSERT_TRUE(changed);
  EXPECT_EQ(*changed, 2);
}

}  // namespace
}  // namespace tarvexo
