#include "collectors/source_allow_list.hpp"

#include <algorithm>
#include <optional>
#include <string_view>

#include "collectors/address_text.hpp"
#include "foundation/ip_prefix.hpp"
#include "foundation/text.hpp"

namespace tarvexo::collectors {
namespace {

std::optional<IpAddress> unmapped(const IpAddress& address) {
  if (!address.ipv6 || !is_ipv4_mapped(std::span<const std::uint8_t, 16>(address.bytes))) return std::nullopt;
  IpAddress v4;
  std::copy(address.bytes.begin() + 12, address.bytes.end(), v4.bytes.begin());
  return v4;
}

// An address item admits its own address and, across the families, the
// IPv4-mapped form of the same IPv4 address.
bool address_matches(const IpAddress& source, const IpAddress& item) {
  if (source == item) return true;
  if (source.ipv6 == item.ipv6) return false;
  return source.ipv6 ? unmapped(source) == item : unmapped(item) == source;
}

bool item_matches(const IpAddress& source, std::string_view item) {
  const auto prefix = read_ip_prefix(item);
  if (!prefix) return false;
  if (item.find('/') == std::string_view::npos) return address_matches(source, prefix->network);
  return prefix_contains(*prefix, source);
}

}  // namespace

bool is_source_allowed(const boost::asio::ip::address& source,
                       std::span<const std::string> allowed) {
  if (allowed.empty()) return true;
  const IpAddress address = ip_address_of(source);
  for (const auto& raw : allowed) {
    std::string_view item = trim(raw);
    if (item.empty()) continue;
    if (item_matches(address, item)) return true;
  }
  return false;
}

}  // namespace tarvexo::collectors
