#include "platform/system_values.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <array>

namespace tarvexo::platform {
namespace {

TEST(SystemValues, HostNameIsTheKernelsOwn) {
  std::array<char, 256> name{};
  ASSERT_EQ(::gethostname(name.data(), name.size() - 1), 0);
  auto value = read_system_value("kern.hostname");
  ASSERT_TRUE(value) << value.error().message;
  EXPECT_EQ(value->substr(0, value->find('\0')), std::string(name.data()));
}

TEST(SystemValues, AnUnknownValueIsAnError) {
  EXPECT_FALSE(read_system_value("kern.no_such_value"));
  EXPECT_FALSE(read_system_value(""));
}

}  // namespace
}  // namespace tarvexo::platform
