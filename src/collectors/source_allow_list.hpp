#pragma once
// Which senders a collector accepts: a list of addresses and prefixes given on the
// command line, read afresh on every call.

#include <span>
#include <string>

#include <boost/asio/ip/address.hpp>

namespace tarvexo::collectors {

// Whether the list admits the source address (the sender's port plays no part).
// Items are IPv4 or IPv6 addresses or "address/length" prefixes, white space allowed
// around each part. An empty list admits everyone; an item that cannot be read
// admits nobody. An IPv4 address item also admits its IPv4-mapped IPv6 form and an
// IPv4-mapped IPv6 address item its IPv4 form; prefixes never cross families.
bool is_source_allowed(const boost::asio::ip::address& source,
                       std::span<const std::string> allowed);

}  // namespace tarvexo::collectors
