#include "detection/honeypot.hpp"

#include <gtest/gtest.h>

namespace tarvexo::detection {
namespace {

TEST(HoneypotPorts, FirstEightDistinctNonZeroPorts) {
  const std::vector<std::uint16_t> ports = {22,   0,    22,   2222, 3389, 8080,
                                            8443, 9000, 9200, 9300, 11211};
  start_honeypot_listeners(ports);
  EXPECT_EQ(requested_honeypot_ports(),
            (std::vector<std::uint16_t>{22, 2222, 3389, 8080, 8443, 9000, 9200, 9300}));
  start_honeypot_listeners({});
  EXPECT_TRUE(requested_honeypot_ports().empty());
}

}  // namespace
}  // namespace tarvexo::detection
