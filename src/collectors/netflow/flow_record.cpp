#include "collectors/netflow/flow_record.hpp"

#include <boost/asio/ip/address.hpp>

namespace tarvexo::collectors::netflow {

std::optional<FlowAddress> FlowAddress::from_text(std::string_view text) {
  boost::system::error_code error;
  const auto address = boost::asio::ip::make_address(text, error);
  if (error) return std::nullopt;
  if (address.is_v4()) return ipv4(address.to_v4().to_bytes());
  if (address.to_v6().scope_id() != 0) return std::nullopt;
  return ipv6(address.to_v6().to_bytes());
}

std::string FlowAddress::text() const {
  std::array<char, kAddressTextRoom> text;
  return std::string(text.data(), write_text(text.data()));
}

}  // namespace tarvexo::collectors::netflow
