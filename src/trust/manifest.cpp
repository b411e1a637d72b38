#include "trust/manifest.hpp"


namespace tarvexo::trust {

Result<Manifest> deserialize_manifest(std::string_view bytes) {
  return json::parse_as<Manifest>(bytes);
}

std::string serialize_manifest_compact(const Manifest& manifest) {
  return json::write_compact(manifest);
}

}  // namespace tarvexo::trust
