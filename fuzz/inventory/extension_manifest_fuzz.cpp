// Extension manifests sit in users' browser folders: the reader must hold for any
// text and keep its cuts.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "foundation/text.hpp"
#include "inventory/browser_extensions.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tarvexo;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (!is_valid_utf8(text)) return 0;
  const auto record = inventory::read_extension_manifest("Chrome", "abcdefghijklmnop", text);
  if (!record) return 0;
  if (record->id != "abcdefghijklmnop" || record->name.empty()) std::abort();
  if (count_scalars(record->name) > inventory::kMaxExtensionNameChars) std::abort();
  if (record->version && count_scalars(*record->version) > inventory::kMaxExtensionVersionChars) {
    std::abort();
  }
  return 0;
}
