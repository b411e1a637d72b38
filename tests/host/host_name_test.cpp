#include "host/host_name.hpp"

#include <gtest/gtest.h>

namespace tarvexo {
namespace {

TEST(HostName, CutAtTheNulAndReadByTheCallersRule) {
  struct Case {
    Result<std::string> value;
    std::string lossy;
    std::string strict;
  };
  const Case cases[] = {
      {std::string("mac-lab-07\0", 11), "mac-lab-07", "mac-lab-07"},
      {std::string("mac-lab-07"), "mac-lab-07", "mac-lab-07"},
      {std::string("ofis-bilgisayar\xc4\xb1\0junk", 22), "ofis-bilgisayar\xc4\xb1", "ofis-bilgisayar\xc4\xb1"},
      {std::string("mac\xff-07\0", 8), "mac\xef\xbf\xbd-07", ""},
      {std::string("\0mac", 4), "", ""},
      {fail("no such value"), "", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(host_name_from_system_value(c.value, HostNameBytes::lossy), c.lossy);
    EXPECT_EQ(host_name_from_system_value(c.value, HostNameBytes::strict), c.strict);
  }
}

}  // namespace
}  // namespace tarvexo
