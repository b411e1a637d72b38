// Manifests come from the update service and from the state directory: reading,
// verifying and writing back must hold for any bytes.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "trust/manifest_verification.hpp"
#include "trust/builtin_keys.hpp"
#include "trust/manifest.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tarvexo;
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  auto manifest = trust::deserialize_manifest(bytes);
  if (!manifest) return 0;
  auto again = trust::deserialize_manifest(trust::serialize_manifest_compact(*manifest));
  if (!again || !(*again == *manifest)) std::abort();
  (void)trust::verify_update_manifest(*manifest, trust::builtin_update_key());
  return 0;
}
