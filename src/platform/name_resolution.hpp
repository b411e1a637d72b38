#pragma once
// The system's name resolver: getaddrinfo, the same call on macOS and Linux, so it
// answers as every other program on the machine would.

#include <cstdint>
#include <string>
#include <vector>

#include <boost/asio/ip/address.hpp>

#include "foundation/result.hpp"

namespace tarvexo::platform {

// getaddrinfo, in the order it answers; its error text on failure. Blocks.
Result<std::vector<boost::asio::ip::address>> resolve_with_system(const std::string& host,
                                                                  std::uint16_t port);

}  // namespace tarvexo::platform
