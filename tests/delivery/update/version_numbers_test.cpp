#include "delivery/update/version_numbers.hpp"

#include <gtest/gtest.h>

namespace tarvexo::delivery::update {
namespace {

TEST(VersionNumbers, Parsing) {
  struct Case {
    const char* text;
    VersionNumbers numbers;
  };
  const Case cases[] = {
      {"1.2", {1, 2}},
      {"v1.2", {1, 2}},
      {"vvv1.2", {1, 2}},
      {"V1.2", {0, 2}},
      {"1.x", {1, 0}},
      {"", {0}},
      {"+5", {5}},
      {"-5", {0}},
      {"+", {0}},
      {" 1 . 2 ", {1, 2}},
      {"1..3", {1, 0, 3}},
      {"1.2.", {1, 2, 0}},
      {"18446744073709551615.18446744073709551616", {18446744073709551615u, 0}},
      {"1.2-beta", {1, 0}},
      {"0x10", {0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(parse_version_numbers(c.text), c.numbers);
  }
}

TEST(VersionNumbers, Order) {
  auto v = parse_version_numbers;
  EXPECT_GT(v("1.2.0"), v("1.2"));
  EXPECT_EQ(v("v1.2"), v("1.2"));
  EXPECT_GT(v("1.10"), v("1.9"));
  EXPECT_LT(v("0.9.9"), v("1"));
  EXPECT_GT(v("2"), v("1.99.99"));
}

}  // namespace
}  // namespace tarvexo::delivery::update
