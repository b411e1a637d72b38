// The `apply_baseline` payload comes from the portal: its reader and the rule checks
// must hold for any bytes. The run is kept to audit mode so that it only looks.
#include <cstdint>
#include <string_view>

#include "inventory/baseline.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tarvexo;
  auto payload = json::parse(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!payload) return 0;
  if (payload->is_object()) {
    (*payload)["mode"] = "audit";
    if (auto items = payload->find("items"); items != payload->end() && items->is_array()) {
      for (auto& item : *items) {
        if (item.is_object()) item.erase("mode");
      }
    }
  }
  (void)inventory::evaluate_baseline(*payload);
  return 0;
}
