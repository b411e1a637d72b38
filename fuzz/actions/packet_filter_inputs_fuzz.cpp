// The texts isolation and the block list read from outside: a URL's host, the
// resolver files, and "active-blocks.json". Each must be read without a crash, and
// what it yields must hold the shape the anchor rules and the list writer rely on.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "actions/network_isolation.hpp"
#include "actions/timed_ip_blocks.hpp"
#include "foundation/json.hpp"
#include "foundation/text.hpp"

namespace {

void require_filter(bool condition) {
  if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tarvexo::actions;
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  if (auto host = host_from_url(text)) {
    require_filter(!host->empty());
    require_filter(host->find('/') == std::string::npos && host->find('@') == std::string::npos);
    require_filter(tarvexo::trim(*host) == *host);
  }

  for (const auto& address : resolv_conf_nameservers(text)) {
    require_filter(!address.is_unspecified() && !address.is_multicast());
    // Rendered back, the text is an address again: no blank or newline reaches a rule.
    require_filter(parse_ip_address(address.to_string()) == address);
  }

  if (auto blocks = parse_active_blocks(text)) {
    std::string written = tarvexo::json::dump_compact(tarvexo::json::Value(*blocks));
    auto again = parse_active_blocks(written);
    require_filter(again && *again == *blocks);
  }
  return 0;
}
