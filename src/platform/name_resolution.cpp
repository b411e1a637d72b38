#include "platform/name_resolution.hpp"

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>

#include <algorithm>
#include <memory>

namespace tarvexo::platform {
namespace {

namespace ip = boost::asio::ip;

struct AddrinfoFree {
  void operator()(addrinfo* list) const { ::freeaddrinfo(list); }
};

}  // namespace

Result<std::vector<ip::address>> resolve_with_system(const std::string& host, std::uint16_t port) {
  // A name with a NUL in it would be looked up as its first part only.
  if (host.find('\0') != std::string::npos) return fail("Name or service not known");
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* raw = nullptr;
  int status = ::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &raw);
  if (status != 0) return fail(::gai_strerror(status));
  std::unique_ptr<addrinfo, AddrinfoFree> list(raw);
  std::vector<ip::address> addresses;
  for (const addrinfo* entry = list.get(); entry != nullptr; entry = entry->ai_next) {
    if (entry->ai_family == AF_INET) {
      const auto* v4 = reinterpret_cast<const sockaddr_in*>(entry->ai_addr);
      addresses.emplace_back(ip::address_v4(ntohl(v4->sin_addr.s_addr)));
    } else if (entry->ai_family == AF_INET6) {
      const auto* v6 = reinterpret_cast<const sockaddr_in6*>(entry->ai_addr);
      ip::address_v6::bytes_type bytes{};
      std::copy_n(v6->sin6_addr.s6_addr, bytes.size(), bytes.begin());
      addresses.emplace_back(ip::address_v6(bytes));
    }
  }
  return addresses;
}

}  // namespace tarvexo::platform
