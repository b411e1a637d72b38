// XML Info.plist text comes from users' bundles: the reader must hold for any text
// and keep its cut.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "foundation/text.hpp"
#include "inventory/mac_inventory.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tarvexo;
  const std::string text = decode_utf8_lossy(std::string_view(reinterpret_cast<const char*>(data), size));
  const auto value = inventory::read_plist_string(text, "CFBundleShortVersionString");
  if (value && (value->empty() || count_scalars(*value) > inventory::kMaxPlistValueChars)) std::abort();
  const auto serial = inventory::parse_platform_serial(text);
  if (serial && (serial->empty() || count_scalars(*serial) > inventory::kMaxSerialChars)) std::abort();
  return 0;
}
