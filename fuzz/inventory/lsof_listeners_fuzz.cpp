// The socket listing comes from another program and carries names any local user
// chooses (command names, addresses): the reader must hold for any bytes, keep its
// caps and produce rows in port order.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "foundation/text.hpp"
#include "inventory/system_status.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tarvexo;
  const std::string text = decode_utf8_lossy(std::string_view(reinterpret_cast<const char*>(data), size));
  const auto rows = inventory::parse_lsof_listeners(text, "tcp");
  if (rows.size() > inventory::kMaxOpenPorts) std::abort();
  if (!std::ranges::is_sorted(rows, std::less<>{}, &inventory::ListeningPort::port)) std::abort();
  for (const auto& row : rows) {
    if (row.addr && count_scalars(*row.addr) > inventory::kMaxPortAddressChars) std::abort();
  }
  return 0;
}
