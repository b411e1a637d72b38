#pragma once
// The text form of IPv4 and IPv6 addresses as the collectors forward them.

#include <cstdint>
#include <span>
#include <string>

#include <boost/asio/ip/address.hpp>

namespace tarvexo::collectors {

// Dotted quad of four bytes in network order.
std::string ipv4_text(std::span<const std::uint8_t, 4> bytes);
// RFC 5952: lower-case groups without leading zeros, the longest run of two or more
// zero groups (the first of equal runs) shortened to "::", and IPv4-mapped addresses
// as "::ffff:" followed by the dotted quad.
std::string ipv6_text(std::span<const std::uint8_t, 16> bytes);

// The same texts written in place, for records written by the million: each writer
// needs kAddressTextRoom bytes at `at` (the longest text, eight groups of four digits
// with seven colons, and one byte past the end that a dotted quad's last table copy
// may touch) and gives the end of the text.
inline constexpr std::size_t kMaxAddressTextChars = 39;
inline constexpr std::size_t kAddressTextRoom = kMaxAddressTextChars + 1;
char* write_ipv4_text(char* at, std::span<const std::uint8_t, 4> bytes);
char* write_ipv6_text(char* at, std::span<const std::uint8_t, 16> bytes);
// A socket address in the same forms.
std::string address_text(const boost::asio::ip::address& address);

// The text of the address last asked for, kept: a sender at full rate sends many
// datagrams in a row, and its address is written once.
class LastAddressText {
 public:
  const std::string& of(const boost::asio::ip::address& address);

 private:
  boost::asio::ip::address last_;
  std::string text_;
};

// Ten zero bytes followed by 0xff 0xff: an IPv4 address carried in IPv6.
bool is_ipv4_mapped(std::span<const std::uint8_t, 16> bytes);

}  // namespace tarvexo::collectors
