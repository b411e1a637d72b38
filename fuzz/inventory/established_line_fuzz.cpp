// Connection lines carry names and addresses any local user chooses: the parser must
// hold for any line and keep its cuts.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "foundation/text.hpp"
#include "inventory/security_snapshot.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tarvexo;
  const std::string line = decode_utf8_lossy(std::string_view(reinterpret_cast<const char*>(data), size));
  const auto connection = inventory::parse_established_line(line);
  if (!connection) return 0;
  if (count_scalars(connection->local_addr) > inventory::kMaxAddressChars ||
      count_scalars(connection->remote_addr) > inventory::kMaxAddressChars) {
    std::abort();
  }
  if (connection->proc_name && count_scalars(*connection->proc_name) > inventory::kMaxProcessNameChars) {
    std::abort();
  }
  return 0;
}
