// Info.plist files are written by users and read as root: the binary reader must
// hold for any bytes and give only valid UTF-8.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "foundation/text.hpp"
#include "inventory/binary_plist.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tarvexo;
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  for (std::string_view key : {"CFBundleShortVersionString", "CFBundleIdentifier", ""}) {
    const auto value = inventory::read_binary_plist_string(bytes, key);
    if (value && !is_valid_utf8(*value)) std::abort();
  }
  return 0;
}
