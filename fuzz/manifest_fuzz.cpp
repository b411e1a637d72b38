// Manifests come from the update service and from the state directory: reading,
// verifying and writing back must hold for any bytes.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "delivery/update/manifest_verification.hpp"
#include "portal/builtin_keys.hpp"
#include "portal/manifest.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tarvexo;
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  auto manifest = portal::deserialize_manifest(bytes);
  if (!manifest) return 0;
  auto again = portal::deserialize_manifest(portal::serialize_manifest_compact(*manifest));
  if (!again || !(*again == *manifest)) std::abort();
  (void)delivery::update::verify_update_manifest(*manifest, portal::builtin_update_key());
  return 0;
}
